// Reads what the adapter needs from ONNX bytes: graph inputs and outputs with shapes, and metadata.
#ifndef NNADAPTER_ONNX_INFO_H
#define NNADAPTER_ONNX_INFO_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace nnadapter {

struct OnnxValueInfo {
    std::string name;
    int32_t elemType = 0;          // 1 is float
    std::vector<int64_t> shape;    // -1 for a symbolic or missing dimension
};

// One attribute of a node; `other` marks kinds the adapter never accepts (tensors, graphs, strings lists).
struct OnnxAttribute {
    std::string name;
    int32_t type = 0;  // AttributeProto.AttributeType: 1 float, 2 int, 3 string, 6 floats, 7 ints
    float f = 0.0f;
    int64_t i = 0;
    std::string s;
    std::vector<float> floats;
    std::vector<int64_t> ints;
    bool other = false;
};

struct OnnxNode {
    std::string opType;
    std::string domain;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::vector<OnnxAttribute> attributes;
};

// An initialiser as stored: its element type, dimensions and how many data bytes or values it carries.
struct OnnxInitializer {
    std::string name;
    int32_t dataType = 0;
    std::vector<int64_t> dims;
    uint64_t rawBytes = 0;
    uint64_t floatCount = 0;
    bool hasRaw = false;
    bool otherData = false;  // external data, segments, or data fields of other element types
    std::vector<float> values;  // the first few float values (raw or not), for small constants
};

struct OnnxInfo {
    std::vector<OnnxValueInfo> inputs;   // initialisers excluded
    std::vector<OnnxValueInfo> outputs;
    std::map<std::string, std::string> metadata;
    std::vector<std::pair<std::string, int64_t>> opsets;  // domain and version of every opset import
    std::vector<OnnxNode> nodes;
    std::vector<OnnxInitializer> initializers;
    bool unsupported = false;  // sparse initialisers, functions or training information
};

// False when the bytes are not a well-formed ONNX model with a graph; error says why.
bool ParseOnnxInfo(const uint8_t *data, size_t size, OnnxInfo *info, std::string *error);

// False when a parsed model uses more than the small, checked subset the host adapter runs: the operators of
// the project's models with their attributes, float initialisers whose data matches their dimensions, and every
// node input defined before it is used. error says what is refused.
bool CheckOnnxGraph(const OnnxInfo &info, std::string *error);

}  // namespace nnadapter

#endif
