// Reads what the adapter needs from ONNX bytes: graph inputs and outputs with shapes, and metadata.
#ifndef NNADAPTER_ONNX_INFO_H
#define NNADAPTER_ONNX_INFO_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nnadapter {

struct OnnxValueInfo {
    std::string name;
    int32_t elemType = 0;          // 1 is float
    std::vector<int64_t> shape;    // -1 for a symbolic or missing dimension
};

struct OnnxInfo {
    std::vector<OnnxValueInfo> inputs;   // initialisers excluded
    std::vector<OnnxValueInfo> outputs;
    std::map<std::string, std::string> metadata;
};

// False when the bytes are not a well-formed ONNX model with a graph; error says why.
bool ParseOnnxInfo(const uint8_t *data, size_t size, OnnxInfo *info, std::string *error);

}  // namespace nnadapter

#endif
