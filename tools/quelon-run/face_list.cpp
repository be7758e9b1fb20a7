// The face list of quelon-run.
#include "face_list.h"

#include "atomic_file.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace qrun {

namespace {

// Turns a JSON text into face records and back. Both directions share this name table and
// LandmarkSlots, so entry k here and slot k there must stay the same landmark. ReadFaceList parses
// the whole document first, then checks and appends one face at a time, and stops with a reason at
// the first that fails. WriteFaceList builds the whole text in memory and gives it to
// WriteFileAtomic in one piece.
const char *const kLandmarkNames[5] = {"leftEye", "rightEye", "noseTip", "leftMouth", "rightMouth"};

// The pointer leads into the caller's record, so it is good only as long as that record; i must be
// 0 to 4, as nothing checks it.
QuelonPoint *LandmarkSlots(QuelonFaceInfo &f, int i)
{
    QuelonPoint *slots[5] = {&f.faceLM.ptLeftEye, &f.faceLM.ptRightEye, &f.faceLM.ptNoseTip, &f.faceLM.ptLeftMouth,
                             &f.faceLM.ptRightMouth};
    return slots[i];
}

}  // namespace

bool ReadFaceList(const std::string &path, int width, int height, std::vector<QuelonFaceInfo> *faces,
                  std::string *error)
{
    // A FIFO or a device would be waited on.
    std::error_code ec;
    std::ifstream in;
    // The error_code overload makes a missing path answer false instead of throwing, so it ends in
    // the same message as a file that does not open.
    if (std::filesystem::is_regular_file(path, ec)) in.open(path);
    if (!in.is_open() || !in) {
        *error = "cannot read the face list " + path;
        return false;
    }
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(in);
    } catch (const std::exception &e) {
        *error = "malformed face list " + path + ": " + e.what();
        return false;
    }
    // Cleared only once the text has parsed: an unreadable or malformed file leaves the caller's
    // vector as it was, while a bad face further on leaves the faces before it in there.
    faces->clear();
    // at() throws a json exception for a missing key or a wrong type, and the checks here throw
    // runtime_error. Neither class derives from the other, hence the two handlers below.
    try {
        const auto &list = doc.at("faces");
        if (!list.is_array()) throw std::runtime_error("\"faces\" must be an array");
        if (list.size() > 1000) throw std::runtime_error("more than 1000 faces");
        for (size_t i = 0; i < list.size(); ++i) {
            const auto &f = list[i];
            QuelonFaceInfo info;
            // Fields that the list does not carry go to the library as zero rather than as stack
            // contents.
            std::memset(&info, 0, sizeof(info));
            auto num = [&](const nlohmann::json &v) -> float {
                if (!v.is_number()) throw std::runtime_error("expected a number");
                const double d = v.get<double>();
                if (!std::isfinite(d)) throw std::runtime_error("expected a finite number");
                return static_cast<float>(d);
            };
            const auto &box = f.at("box");
            if (!box.is_array() || box.size() != 4) throw std::runtime_error("box must be [x1, y1, x2, y2]");
            info.ptLeftTop = {num(box[0]), num(box[1])};
            info.ptRightBottom = {num(box[2]), num(box[3])};
            for (int k = 0; k < 5; ++k) {
                const auto &p = f.at("landmarks").at(kLandmarkNames[k]);
                if (!p.is_array() || p.size() != 2)
                    throw std::runtime_error(std::string(kLandmarkNames[k]) + " must be [x, y]");
                *LandmarkSlots(info, k) = QuelonPoint{num(p[0]), num(p[1])};
            }
            // An angle may be absent and is then 0, but one that is present must be a number: null
            // is refused. The const operator[] needs an existing key, which contains() ensures.
            info.faceAG.pitch = f.contains("pitch") ? num(f["pitch"]) : 0.0f;
            info.faceAG.yaw = f.contains("yaw") ? num(f["yaw"]) : 0.0f;
            info.faceAG.roll = f.contains("roll") ? num(f["roll"]) : 0.0f;
            const QuelonPoint &a = info.ptLeftTop, &b = info.ptRightBottom;
            // The right and bottom edges are exclusive, so in a photo 640 wide x2 = 640 passes and
            // 641 fails. A box without width or height is refused too; the landmarks are not
            // compared with the photo.
            if (a.x < 0 || a.y < 0 || b.x > width || b.y > height || !(a.x < b.x) || !(a.y < b.y)) {
                char msg[256];
                std::snprintf(msg, sizeof(msg),
                              "face %zu: box (%.1f, %.1f)-(%.1f, %.1f) is not inside the %d x %d photo", i, a.x, a.y,
                              b.x, b.y, width, height);
                *error = msg;
                return false;
            }
            faces->push_back(info);
        }
    } catch (const nlohmann::json::exception &e) {
        *error = "face list " + path + ": " + e.what();
        return false;
    } catch (const std::runtime_error &e) {
        *error = "face list " + path + ": " + e.what();
        return false;
    }
    if (faces->empty()) {
        *error = "face list " + path + " has no face";
        return false;
    }
    return true;
}

bool WriteFaceList(const std::string &path, const std::vector<QuelonFaceInfo> &faces, const std::vector<float> &scores,
                   bool overwrite, std::string *error)
{
    // One face a block, compact arrays; %.9g gives every float back exactly when read.
    std::string text = "{\n  \"faces\": [";
    // Large enough for each piece: %.9g takes at most 15 characters for a finite float, so the
    // longest, the box line, stays near 110.
    char buf[256];
    for (size_t i = 0; i < faces.size(); ++i) {
        // A copy, because LandmarkSlots takes a non-const reference.
        QuelonFaceInfo f = faces[i];
        std::snprintf(buf, sizeof(buf), "%s\n    {\n      \"box\": [%.9g, %.9g, %.9g, %.9g],\n      \"landmarks\": {",
                      i ? "," : "", f.ptLeftTop.x, f.ptLeftTop.y, f.ptRightBottom.x, f.ptRightBottom.y);
        text += buf;
        for (int k = 0; k < 5; ++k) {
            std::snprintf(buf, sizeof(buf), "%s\"%s\": [%.9g, %.9g]", k ? ", " : "", kLandmarkNames[k],
                          LandmarkSlots(f, k)->x, LandmarkSlots(f, k)->y);
            text += buf;
        }
        std::snprintf(buf, sizeof(buf), "},\n      \"pitch\": %.9g, \"yaw\": %.9g, \"roll\": %.9g", f.faceAG.pitch,
                      f.faceAG.yaw, f.faceAG.roll);
        text += buf;
        // Faces beyond the end of scores simply get no score field.
        if (i < scores.size()) {
            std::snprintf(buf, sizeof(buf), ", \"score\": %.4f", scores[i]);
            text += buf;
        }
        text += "\n    }";
    }
    // Without faces this gives an empty array, valid JSON that ReadFaceList nevertheless refuses.
    text += faces.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return WriteFileAtomic(path, text.data(), text.size(), overwrite, error);
}

}  // namespace qrun
