// The face list of quelon-run (JSON: box, five landmarks and head angles per face, in photo pixels and
// degrees): reading a hand-made or corrected list, and writing what the detector found.
#ifndef QUELON_RUN_FACE_LIST_H
#define QUELON_RUN_FACE_LIST_H

#include <string>
#include <vector>

#include "quelon/quelon.h"

namespace qrun {

// Reads the list for a photo of width x height; false with the reason when the file is missing or
// malformed, a face lies outside the photo, or the list is empty or longer than 1000 faces.
bool ReadFaceList(const std::string &path, int width, int height, std::vector<QuelonFaceInfo> *faces,
                  std::string *error);

// Writes the faces in the same format; scores (one per face, or empty) go into a "score" field that
// the reader ignores. The file appears complete or not at all; false with the reason.
bool WriteFaceList(const std::string &path, const std::vector<QuelonFaceInfo> &faces, const std::vector<float> &scores,
                   bool overwrite, std::string *error);

}  // namespace qrun

#endif
