// The faces of a photo for quelon-run: the host detector and 68-point landmark network, their decoding
// and the face records made from them (a host tool only; the library takes its faces from the caller).
#ifndef QUELON_RUN_FACE_FINDER_H
#define QUELON_RUN_FACE_FINDER_H

#include <array>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

#include "quelon/quelon.h"

namespace qrun {

struct Box {
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    float Width() const { return x2 - x1; }
    float Height() const { return y2 - y1; }
};

struct Detection {
    Box box;
    float score = 0;
};

using Landmarks68 = std::array<cv::Point2f, 68>;

// A prior box of the detector, in grid cells.
struct Anchor {
    float w, h;
};

// The detector's five anchors and its overlap limit (its architecture's constants).
extern const Anchor kDetectorAnchors[5];
constexpr int kDetectorAnchorCount = 5;
constexpr float kDetectorIouThreshold = 0.4f;

// Decodes the detector's output, NCHW [1][5 * anchors][cells][cells] with x, y, w, h, objectness per
// anchor, into boxes in pixels of a square of side `side` whose grid it covers; keeps scores > minScore.
std::vector<Detection> DecodeDetector(const float *out, int cells, const Anchor *anchors, int anchorCount, float side,
                                      float minScore);

// Intersection over union; 0 for boxes without area.
float Iou(const Box &a, const Box &b);

// Greedy non-maximum suppression: the best box first, then every box overlapping a kept one by more
// than iouThreshold goes. Returns the kept boxes, best first.
std::vector<Detection> NonMaxSuppression(std::vector<Detection> dets, float iouThreshold);

// The box a camera reports for a face: the extent of its 68 landmarks grown by kBoxSide of its width
// on the left and right, kBoxTop of its height above (the forehead) and kBoxBottom below. In the
// axes of an upright face.
constexpr float kBoxSide = 0.05f, kBoxTop = 0.2f, kBoxBottom = 0.1f;
Box BoxFromLandmarks(const Landmarks68 &pts);

// The face record of a box and its 68 landmarks (iBUG order): eye centres as the means of the six
// points of each eye, nose tip 30, mouth corners 48 and 54, roll from the eye line, pitch and yaw 0.
// The left eye is points 36..41, the one on the left of the upright face.
QuelonFaceInfo MakeFaceRecord(const Box &box, const Landmarks68 &pts);

// The library's landmark test: the five landmarks strictly inside the box, and the rectangle they
// span overlapping the box by an IoU of at least 0.1.
bool LandmarksFitBox(const QuelonFaceInfo &f);

// Head angles in degrees, relative to the line of sight through the face: pitch positive when the face
// looks up, yaw positive when it turns toward the photo's right (its nose points right), roll positive
// when it leans clockwise (its eye line falling to the right), applied in the order pitch, yaw, roll.
struct HeadPose {
    float pitch = 0, yaw = 0, roll = 0;
    // Root mean square distance of the eye and nose landmarks (27..47) from those of the model fitted
    // to them alone, in eye distances of the model at the face's depth: how far they are from a face.
    float residual = 0;
    bool ok = false;  // false when the fit did not converge to a face in front of the camera
};

// A generic adult face in 3D: x to the right, y down, z away from the camera, in units of the distance
// between the eye centres (about 63 mm), the origin between the eyes. `index` is its point in the 68.
struct ModelPoint {
    int index;
    cv::Point3f p;
};
constexpr int kFaceModelPoints = 34;
extern const ModelPoint kFaceModel[kFaceModelPoints];

// The focal length assumed for a photo of that size, in pixels: a phone's main camera, whose field of
// view across the longer side is about 67 degrees.
double AssumedFocal(cv::Size photo);

// Rotation from the camera to the face for the angles of HeadPose, for a face on the optical axis.
cv::Matx33d PoseRotation(float pitch, float yaw, float roll);

// Fits the generic face to the landmarks with a pinhole camera of the assumed focal length centred on
// the photo, and reads the angles off the fit. The contour's points are left out (they slide with the
// yaw), and so are the lips (they move with the expression).
HeadPose EstimateHeadPose(const Landmarks68 &pts, cv::Size photo);

// The residual above which the landmarks do not form a face: real faces stay below about half of it,
// the network's answer on other things mostly lies well above.
constexpr float kMaxPoseResidual = 0.09f;

// Why a detection's landmarks cannot be a face, or null when they can: `pts` in the axes in which
// the face was detected (upright there), `crop` the square the landmark network looked at.
const char *ImplausibleLandmarks(const Landmarks68 &pts, const cv::Rect &crop, const HeadPose &pose);

// A photo region the detector looks at: `rect` (within the photo) at the top left of a square of
// `side` photo pixels that is scaled to the detector's input.
struct DetectorTile {
    cv::Rect rect;
    int side;
};

// The whole photo, then level by level square tiles of half the previous side, each overlapping its
// neighbours by a quarter, until the tiles are at most `finest` pixels or kMaxTileLevels levels are
// made (which bounds the passes: 156 at most, on a 16384-pixel square). The detector finds faces down
// to about a tenth of what it looks at, and every face up to a quarter of a tile lies wholly inside
// one of them, so each level takes over where the coarser one stops.
constexpr int kMaxTileLevels = 3;
std::vector<DetectorTile> DetectorTiles(int width, int height, int finest);

// Whether a box reaches within `margin` of an edge of the tile that is not an edge of the photo: such
// a box is most likely part of a face that the tile cuts.
bool TouchesInnerEdge(const Box &box, const cv::Rect &tile, int width, int height, float margin);

// A point of the photo turned clockwise by `turn` degrees (0, 90, 180 or 270; the turned photo's
// pixels those of cv::rotate) back in the axes of the photo of size `photo`, as stored; and a box.
cv::Point2f TurnBack(cv::Point2f p, int turn, cv::Size photo);
Box TurnBack(const Box &b, int turn, cv::Size photo);

// Which turned copies of the photo the finder looks at: `kAuto` the photo as it is, then, when that
// finds no face and the photo carries no orientation tag, turned by 90, 270 and 180 degrees until one
// finds a face; `kNone` the photo as it is; `kAll` all four, their faces merged.
enum class Turns { kAuto, kNone, kAll };
// "auto", "0" or "all"; false for anything else.
bool ParseTurns(const std::string &text, Turns *turns);

struct FindSettings {
    float minScore = 0.5f;           // detector threshold
    Turns turns = Turns::kAuto;
    bool orientationTagged = false;  // an orientation tag turned the photo upright: no turn is tried
    // The detector's tiles and the faces' landmarks at the same time, on OpenCV's threads (each network
    // run then on one thread); false: one after the other. The faces are the same either way.
    bool parallel = true;
};

struct FoundFace {
    Detection det;          // the detector's box and score, in the photo's axes
    Landmarks68 landmarks;  // in the photo's axes
    QuelonFaceInfo info;    // the record for the library: the box of the landmarks, five points, angles
    HeadPose pose;          // in the axes of the turned copy where it was found (its roll not turned)
    int turn = 0;           // the clockwise turn of the copy of the photo where the face was found
    // Why the face is not handed to the library (its landmarks cannot be a face, or do not lie in the
    // photo); null when it is.
    const char *leftOut = nullptr;
};

struct FindTimes {
    double detectMs = 0, landmarksMs = 0;
    int detectorPasses = 0;  // the detector's runs, over all turns and tiles
    int turnsLooked = 0;     // turned copies looked at, the photo as it is included
};

// Copies of one network for runs at the same time: a network object runs one input at a time.
class NetPool {
public:
    // False with a reason when the model does not load.
    bool Load(const std::string &path, std::string *error);
    // A copy no other caller holds, made when none is spare; back to the pool when the holder goes.
    struct Deleter {
        NetPool *pool;
        void operator()(cv::dnn::Net *net) const;
    };
    using Held = std::unique_ptr<cv::dnn::Net, Deleter>;
    Held Take();
    // Lets go of every spare copy but one (each holds its buffers, tens of MB for the detector).
    void Shrink();

private:
    std::vector<char> model_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<cv::dnn::Net>> spare_;
};

// Loads the two converted networks and finds the faces of RGB photos with them.
class FaceFinder {
public:
    // False with a reason when a model is missing or unreadable.
    bool Load(const std::string &detectorPath, const std::string &landmarksPath, std::string *error);
    // On each turned copy that `settings` asks for: the detector runs on each of DetectorTiles, scaled
    // to its input, and the boxes of all of them go through one suppression; the landmark network on
    // each face's square crop. The faces handed over come first, best score first, at most kMaxFaces,
    // the most the library considers in a frame; then those left out, each with its reason.
    std::vector<FoundFace> Find(const cv::Mat &rgb, const FindSettings &settings, FindTimes *times);
    // After the last photo: the copies the parallel runs made go (not while a Find runs).
    void ReleaseCopies();

    static constexpr int kDetectorInput = 416;
    static constexpr int kLandmarkInput = 112;
    static constexpr size_t kMaxFaces = 50;
    // Tiles of 1000 pixels find faces of about 100, the library's default smallest face.
    static constexpr int kFinestTile = 1000;

private:
    // The faces of one copy of the photo, in its own axes, each with its record and, when it is left
    // out, the reason.
    std::vector<FoundFace> FindUpright(const cv::Mat &rgb, float minScore, bool parallel, FindTimes *times);
    // The 68 landmarks of the face in `box`, and the square the network looked at.
    Landmarks68 Landmarks(const cv::Mat &rgb, const Box &box, cv::Rect *crop);
    // The detections of one tile, in photo pixels.
    std::vector<Detection> DetectTile(const cv::Mat &rgb, const DetectorTile &tile, float minScore);
    // The face of one detection with its landmarks, pose and record, or false for a box without area.
    bool MakeFace(const cv::Mat &rgb, const Detection &d, FoundFace *f);

    NetPool detector_, landmarks_;
};

}  // namespace qrun

#endif
