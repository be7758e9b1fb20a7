// The faces of a photo for quelon-run: the host detector and 68-point landmark network, their decoding
// and the face records made from them (a host tool only; the library takes its faces from the caller).
#ifndef QUELON_RUN_FACE_FINDER_H
#define QUELON_RUN_FACE_FINDER_H

#include <array>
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

// The face record of a box and its 68 landmarks (iBUG order): eye centres as the means of the six
// points of each eye, nose tip 30, mouth corners 48 and 54, roll from the eye line, pitch and yaw 0.
QuelonFaceInfo MakeFaceRecord(const Box &box, const std::array<cv::Point2f, 68> &pts);

// Grows the record's box, within the photo, until the five landmarks lie strictly inside it (with a
// margin of 2 % of its size), as the library requires; the two networks may disagree at the box's edge.
void GrowToLandmarks(QuelonFaceInfo *f, int width, int height);

// The library's landmark test: the five landmarks strictly inside the box, and the rectangle they
// span overlapping the box by an IoU of at least 0.1. A detection failing it is most likely no face.
bool LandmarksFitBox(const QuelonFaceInfo &f);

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

struct FoundFace {
    Detection det;
    std::array<cv::Point2f, 68> landmarks;
    QuelonFaceInfo info;
};

struct FindTimes {
    double detectMs = 0, landmarksMs = 0;
    int detectorPasses = 0;
};

// Loads the two converted networks and finds the faces of RGB photos with them.
class FaceFinder {
public:
    // False with a reason when a model is missing or unreadable.
    bool Load(const std::string &detectorPath, const std::string &landmarksPath, std::string *error);
    // The detector runs on each of DetectorTiles, scaled to its input, and the boxes of all of them go
    // through one suppression; the landmark network on each face's square crop of the full photo. Faces
    // are sorted by score, best first; at most kMaxFaces, the most the library considers in a frame.
    std::vector<FoundFace> Find(const cv::Mat &rgb, float minScore, FindTimes *times);

    static constexpr int kDetectorInput = 416;
    static constexpr int kLandmarkInput = 112;
    static constexpr size_t kMaxFaces = 50;
    // Tiles of 1000 pixels find faces of about 100, the library's default smallest face.
    static constexpr int kFinestTile = 1000;

private:
    std::array<cv::Point2f, 68> Landmarks(const cv::Mat &rgb, const Box &box);
    // The detections of one tile, in photo pixels.
    std::vector<Detection> DetectTile(const cv::Mat &rgb, const DetectorTile &tile, float minScore);

    cv::dnn::Net detector_, landmarks_;
};

}  // namespace qrun

#endif
