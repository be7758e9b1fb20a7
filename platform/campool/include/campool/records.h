// The records a camera pipeline hands the library, built over host frames for tests, benchmarks and tools.
#ifndef CAMPOOL_RECORDS_H
#define CAMPOOL_RECORDS_H

#include <map>
#include <string>

#include "campool/campool.h"
#include "quelon/quelon.h"

namespace campool {

// The parameter record of a frame from the input and the output frame (the same frame twice for in-place
// work): the process-wide pool's allocator, each frame's own geometry and camera buffer, a zoom ratio of 1
// and a tiny preview of a quarter of the input's sides (at least 1); every other field is zero. The frames
// must outlive the record.
QuelonParam FrameParam(const Nv12Frame &in, const Nv12Frame &out);
// Puts the frames' geometry and camera buffers into a record, leaving its other fields as they are.
void SetFrames(QuelonParam *p, const Nv12Frame &in, const Nv12Frame &out);
// Puts count faces from `faces` into a record; faceNum counts at least one, as Init requires.
void SetFaces(QuelonParam *p, QuelonFaceInfo *faces, int count);

// A face box at (x, y) of w x h with five credible landmarks inside it (eyes, nose tip and mouth corners where
// a frontal face has them) and level head angles.
QuelonFaceInfo FaceRecord(float x, float y, float w, float h);

// Writes the configuration file `from` to `to` with the text of each key's first element replaced (a relative
// modelNamePath left as it is becomes absolute, so the copy still finds the models). False,
// with the reason in *error, when `from` cannot be read, a key has no element there or `to` cannot be
// written; `to` is then not written.
bool WriteConfig(const std::string &from, const std::string &to, const std::map<std::string, std::string> &keys,
                 std::string *error);

}  // namespace campool

#endif
