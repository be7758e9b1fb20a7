#include "onnx_info.h"

#include <set>

namespace nnadapter {
namespace {

// Bounds-checked walk over protobuf wire format.
class Reader {
public:
    Reader(const uint8_t *p, size_t n) : p_(p), end_(p + n) {}
    bool done() const { return p_ >= end_; }

    bool Varint(uint64_t *v)
    {
        uint64_t r = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p_ >= end_) return false;
            uint8_t b = *p_++;
            r |= static_cast<uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) {
                *v = r;
                return true;
            }
        }
        return false;
    }

    // Reads one field header and, for length-delimited fields, the sub-range.
    bool Field(uint32_t *number, uint32_t *wire, uint64_t *value, Reader *sub)
    {
        uint64_t key = 0;
        if (!Varint(&key)) return false;
        *number = static_cast<uint32_t>(key >> 3);
        *wire = static_cast<uint32_t>(key & 7);
        switch (*wire) {
            case 0:
                return Varint(value);
            case 1:
                return Skip(8);
            case 5:
                return Skip(4);
            case 2: {
                uint64_t len = 0;
                if (!Varint(&len) || len > static_cast<uint64_t>(end_ - p_)) return false;
                *sub = Reader(p_, static_cast<size_t>(len));
                p_ += len;
                return true;
            }
            default:
                return false;  // groups are not used by ONNX
        }
    }

    std::string Text() const { return std::string(reinterpret_cast<const char *>(p_), end_ - p_); }

private:
    bool Skip(size_t n)
    {
        if (n > static_cast<size_t>(end_ - p_)) return false;
        p_ += n;
        return true;
    }
    const uint8_t *p_;
    const uint8_t *end_;
};

bool ParseDim(Reader r, int64_t *dim)
{
    *dim = -1;
    uint32_t num, wire;
    uint64_t v = 0;
    Reader sub(nullptr, 0);
    while (!r.done()) {
        if (!r.Field(&num, &wire, &v, &sub)) return false;
        if (num == 1 && wire == 0) *dim = static_cast<int64_t>(v);
    }
    return true;
}

bool ParseShape(Reader r, std::vector<int64_t> *shape)
{
    uint32_t num, wire;
    uint64_t v = 0;
    Reader sub(nullptr, 0);
    while (!r.done()) {
        if (!r.Field(&num, &wire, &v, &sub)) return false;
        if (num == 1 && wire == 2) {
            int64_t d = -1;
            if (!ParseDim(sub, &d)) return false;
            shape->push_back(d);
        }
    }
    return true;
}

bool ParseTensorType(Reader r, OnnxValueInfo *info)
{
    uint32_t num, wire;
    uint64_t v = 0;
    Reader sub(nullptr, 0);
    while (!r.done()) {
        if (!r.Field(&num, &wire, &v, &sub)) return false;
        if (num == 1 && wire == 0) info->elemType = static_cast<int32_t>(v);
        if (num == 2 && wire == 2 && !ParseShape(sub, &info->shape)) return false;
    }
    return true;
}

bool ParseType(Reader r, OnnxValueInfo *info)
{
    uint32_t num, wire;
    uint64_t v = 0;
    Reader sub(nullptr, 0);
    while (!r.done()) {
        if (!r.Field(&num, &wire, &v, &sub)) return false;
        if (num == 1 && wire == 2 && !ParseTensorType(sub, info)) return false;
    }
    return true;
}

bool ParseValueInfo(Reader r, OnnxValueInfo *info)
{
    uint32_t num, wire;
    uint64_t v = 0;
    Reader sub(nullptr, 0);
    while (!r.done()) {
        if (!r.Field(&num, &wire, &v, &sub)) return false;
        if (num == 1 && wire == 2) info->name = sub.Text();
        if (num == 2 && wire == 2 && !ParseType(sub, info)) return false;
    }
    return true;
}

bool ParseInitializerName(Reader r, std::string *name)
{
    uint32_t num, wire;
    uint64_t v = 0;
    Reader sub(nullptr, 0);
    while (!r.done()) {
        if (!r.Field(&num, &wire, &v, &sub)) return false;
        if (num == 8 && wire == 2) *name = sub.Text();
    }
    return true;
}

bool ParseGraph(Reader r, OnnxInfo *info)
{
    uint32_t num, wire;
    uint64_t v = 0;
    Reader sub(nullptr, 0);
    std::vector<OnnxValueInfo> inputs;
    std::set<std::string> initializers;
    while (!r.done()) {
        if (!r.Field(&num, &wire, &v, &sub)) return false;
        if (wire != 2) continue;
        if (num == 5) {
            std::string name;
            if (!ParseInitializerName(sub, &name)) return false;
            initializers.insert(name);
        } else if (num == 11 || num == 12) {
            OnnxValueInfo vi;
            if (!ParseValueInfo(sub, &vi)) return false;
            (num == 11 ? inputs : info->outputs).push_back(vi);
        }
    }
    for (auto &in : inputs) {
        if (initializers.count(in.name) == 0) info->inputs.push_back(in);
    }
    return true;
}

bool ParseMetadata(Reader r, OnnxInfo *info)
{
    uint32_t num, wire;
    uint64_t v = 0;
    Reader sub(nullptr, 0);
    std::string key, value;
    while (!r.done()) {
        if (!r.Field(&num, &wire, &v, &sub)) return false;
        if (num == 1 && wire == 2) key = sub.Text();
        if (num == 2 && wire == 2) value = sub.Text();
    }
    info->metadata[key] = value;
    return true;
}

}  // namespace

bool ParseOnnxInfo(const uint8_t *data, size_t size, OnnxInfo *info, std::string *error)
{
    *info = OnnxInfo();
    if (data == nullptr || size == 0) {
        *error = "empty buffer";
        return false;
    }
    Reader r(data, size);
    uint32_t num, wire;
    uint64_t v = 0;
    Reader sub(nullptr, 0);
    bool haveGraph = false, haveIrVersion = false;
    while (!r.done()) {
        if (!r.Field(&num, &wire, &v, &sub)) {
            *error = "malformed protobuf";
            return false;
        }
        if (num == 1 && wire == 0) haveIrVersion = true;
        if (num == 7 && wire == 2) {
            if (!ParseGraph(sub, info)) {
                *error = "malformed graph";
                return false;
            }
            haveGraph = true;
        }
        if (num == 14 && wire == 2 && !ParseMetadata(sub, info)) {
            *error = "malformed metadata";
            return false;
        }
    }
    if (!haveIrVersion || !haveGraph) {
        *error = "no ir_version or no graph";
        return false;
    }
    if (info->inputs.empty() || info->outputs.empty()) {
        *error = "graph without inputs or outputs";
        return false;
    }
    return true;
}

}  // namespace nnadapter
