// A minimal protobuf walk over ONNX bytes: graph inputs and outputs with their shapes, and the metadata.
#include "onnx_info.h"

#include <cstring>
#include <set>

namespace nnadapter {
namespace {

// Bounds-checked walk over protobuf wire format.
class Reader {
public:
    // Holds pointers only: the bytes belong to the caller and must outlive this reader and each
    // sub-reader cut from it. A null pointer with size 0 gives a reader that is already done,
    // which the parsers below use as the starting value of sub.
    Reader(const uint8_t *p, size_t n) : p_(p), end_(p + n) {}
    bool done() const { return p_ >= end_; }

    // Takes seven bits per byte, lowest group first, until a byte has its top bit clear: AC 02
    // gives 0x2c + (2 << 7) = 300. Fails when the range ends in mid-value or when ten bytes pass
    // without a final one; *v then keeps its old value, although the bytes are consumed.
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
        // A key of 0x3a splits into field 7, wire type 2. Only one of the two results is written:
        // sub for wire type 2, value for the others. The other one keeps what an earlier field
        // left there, so callers must test the wire type before they use either.
        uint64_t key = 0;
        if (!Varint(&key)) return false;
        *number = static_cast<uint32_t>(key >> 3);
        *wire = static_cast<uint32_t>(key & 7);
        switch (*wire) {
            case 0:
                return Varint(value);
            case 1:
                return Fixed(8, value);
            case 5:
                return Fixed(4, value);
            case 2: {
                uint64_t len = 0;
                // The length is compared with the bytes left before the pointer moves, so a huge
                // length cannot carry p_ past end_, and a nested reader never reaches beyond its
                // parent. Length 0 is valid and gives a sub that is done at once.
                if (!Varint(&len) || len > static_cast<uint64_t>(end_ - p_)) return false;
                *sub = Reader(p_, static_cast<size_t>(len));
                p_ += len;
                return true;
            }
            default:
                return false;  // groups are not used by ONNX
        }
    }

    // Copies the unread bytes, embedded zeros included, without advancing, so the string does not
    // depend on the buffer's lifetime.
    std::string Text() const { return std::string(reinterpret_cast<const char *>(p_), end_ - p_); }
    const uint8_t *data() const { return p_; }
    size_t size() const { return static_cast<size_t>(end_ - p_); }

private:
    // A little-endian fixed-size value.
    bool Fixed(size_t n, uint64_t *value)
    {
        if (n > static_cast<size_t>(end_ - p_)) return false;
        uint64_t v = 0;
        // Byte k lands at bit 8 * k whatever the host's byte order: 00 00 80 3f becomes
        // 0x3f800000, which FloatFromBits turns into 1.0.
        for (size_t k = 0; k < n; ++k) v |= static_cast<uint64_t>(p_[k]) << (8 * k);
        *value = v;
        p_ += n;
        return true;
    }
    const uint8_t *p_;
    const uint8_t *end_;
};

// The result starts at -1 and changes only on a varint in field 1, so a dimension given by name,
// or an empty one, stays -1.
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
            // An unknown dimension is pushed too, which keeps the length of shape equal to the
            // rank: a symbolic batch followed by 3, 224, 224 gives {-1, 3, 224, 224}.
            shape->push_back(d);
        }
    }
    return true;
}

// A tensor type without a shape field succeeds and leaves shape empty, exactly as a present shape
// with no dimensions does; the two cannot be told apart afterwards.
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

// Only field 1, the tensor kind, is followed. A value of another kind still succeeds, but with
// elemType 0 and an empty shape.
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

// Lists longer than this are kept only as a flag: no attribute or constant the adapter accepts is that long.
constexpr size_t kMaxListValues = 64;

float FloatFromBits(uint64_t bits)
{
    const uint32_t b = static_cast<uint32_t>(bits);
    float f;
    // Copying the bits avoids the undefined behaviour of reading an integer through a float
    // pointer.
    std::memcpy(&f, &b, sizeof(f));
    return f;
}

// Repeated varints, packed (wire 2) or one by one (wire 0).
bool ReadInts(uint32_t wire, uint64_t v, Reader sub, std::vector<int64_t> *out, bool *tooLong)
{
    // Past the limit values are dropped and the flag is set, yet the packed loop below goes on
    // decoding, so a malformed tail still makes the call fail.
    auto add = [&](uint64_t x) {
        if (out->size() < kMaxListValues) {
            out->push_back(static_cast<int64_t>(x));
        } else {
            *tooLong = true;
        }
    };
    if (wire == 0) {
        add(v);
        return true;
    }
    if (wire != 2) return false;
    while (!sub.done()) {
        uint64_t x = 0;
        if (!sub.Varint(&x)) return false;
        add(x);
    }
    return true;
}

// Repeated floats, packed (wire 2) or one by one (wire 5); count counts them all.
bool ReadFloats(uint32_t wire, uint64_t v, Reader sub, std::vector<float> *out, uint64_t *count)
{
    if (wire == 5) {
        if (out->size() < kMaxListValues) out->push_back(FloatFromBits(v));
        ++*count;
        return true;
    }
    if (wire != 2 || sub.size() % 4 != 0) return false;
    const uint8_t *p = sub.data();
    // Reads through data() and leaves sub where it is. Storage stops at the limit while the count
    // takes in the whole block: 400 bytes store 64 values and count 100.
    for (size_t k = 0; k < sub.size() / 4; ++k) {
        if (out->size() < kMaxListValues) {
            uint32_t b = static_cast<uint32_t>(p[4 * k]) | static_cast<uint32_t>(p[4 * k + 1]) << 8 |
                         static_cast<uint32_t>(p[4 * k + 2]) << 16 | static_cast<uint32_t>(p[4 * k + 3]) << 24;
            out->push_back(FloatFromBits(b));
        }
    }
    *count += sub.size() / 4;
    return true;
}

bool ParseTensor(Reader r, OnnxInitializer *t)
{
    uint32_t num, wire;
    uint64_t v = 0;
    Reader sub(nullptr, 0);
    bool dimsTooLong = false;
    // Typed floats are collected apart from t->values because the raw field may come before or
    // after them; the choice is made once the whole tensor is read.
    std::vector<float> floatData;
    while (!r.done()) {
        if (!r.Field(&num, &wire, &v, &sub)) return false;
        switch (num) {
            case 1:
                if (!ReadInts(wire, v, sub, &t->dims, &dimsTooLong)) return false;
                break;
            case 2:
                if (wire == 0) t->dataType = static_cast<int32_t>(v);
                break;
            case 4:
                if (!ReadFloats(wire, v, sub, &floatData, &t->floatCount)) return false;
                break;
            case 8:
                if (wire == 2) t->name = sub.Text();
                break;
            case 9:
                if (wire == 2) {
                    t->hasRaw = true;
                    t->rawBytes = sub.size();
                    uint64_t ignored = 0;
                    // Raw bytes are decoded without looking at dataType, so values has a meaning
                    // only for float tensors. The count goes to a throwaway variable, which keeps
                    // floatCount to the typed float field alone. A size that is no multiple of 4
                    // is no error here: only rawBytes records it.
                    if (sub.size() % 4 == 0 && !ReadFloats(2, 0, sub, &t->values, &ignored)) return false;
                }
                break;
            case 14:
                if (wire == 0 && v != 0) t->otherData = true;  // stored outside the model
                break;
            case 3: case 5: case 6: case 7: case 10: case 11: case 13:
                t->otherData = true;  // segments, external data, or data fields of other element types
                break;
            default:
                break;
        }
    }
    if (dimsTooLong) t->otherData = true;
    // Raw data wins over typed floats whatever their order in the bytes.
    if (!t->hasRaw) t->values = floatData;
    return true;
}

// Each value kind has its own member, which keeps its default when the field is absent. An f of 0
// therefore does not show whether a float was given; the stored type has to be consulted.
bool ParseAttribute(Reader r, OnnxAttribute *a)
{
    uint32_t num, wire;
    uint64_t v = 0;
    Reader sub(nullptr, 0);
    bool tooLong = false;
    uint64_t floatCount = 0;
    while (!r.done()) {
        if (!r.Field(&num, &wire, &v, &sub)) return false;
        switch (num) {
            case 1:
                if (wire == 2) a->name = sub.Text();
                break;
            case 2:
                if (wire == 5) a->f = FloatFromBits(v);
                break;
            case 3:
                if (wire == 0) a->i = static_cast<int64_t>(v);
                break;
            case 4:
                if (wire == 2) a->s = sub.Text();
                break;
            case 7:
                if (!ReadFloats(wire, v, sub, &a->floats, &floatCount)) return false;
                break;
            case 8:
                if (!ReadInts(wire, v, sub, &a->ints, &tooLong)) return false;
                break;
            case 20:
                if (wire == 0) a->type = static_cast<int32_t>(v);
                break;
            case 5: case 6: case 9: case 10: case 11: case 21: case 22: case 23:
                a->other = true;  // tensors, graphs, string lists, references
                break;
            default:
                break;
        }
    }
    // ReadFloats cuts a long list without setting a flag, so its count is tested here: 64 floats
    // pass, 65 set other. For ints tooLong says the same.
    if (tooLong || floatCount > kMaxListValues) a->other = true;
    return true;
}

bool ParseNode(Reader r, OnnxNode *n)
{
    uint32_t num, wire;
    uint64_t v = 0;
    Reader sub(nullptr, 0);
    while (!r.done()) {
        if (!r.Field(&num, &wire, &v, &sub)) return false;
        // The fields used below are all length-delimited. Skipping the rest here means sub was
        // filled by this very field and is not left over from an earlier one.
        if (wire != 2) continue;
        // An empty name is pushed as well, so the inputs after it keep their positions.
        if (num == 1) n->inputs.push_back(sub.Text());
        if (num == 2) n->outputs.push_back(sub.Text());
        if (num == 4) n->opType = sub.Text();
        if (num == 7) n->domain = sub.Text();
        if (num == 5) {
            OnnxAttribute a;
            if (!ParseAttribute(sub, &a)) return false;
            n->attributes.push_back(a);
        }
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
        if (num == 1) {
            OnnxNode n;
            if (!ParseNode(sub, &n)) return false;
            info->nodes.push_back(n);
        } else if (num == 5) {
            OnnxInitializer t;
            if (!ParseTensor(sub, &t)) return false;
            initializers.insert(t.name);
            info->initializers.push_back(t);
        } else if (num == 15) {
            info->unsupported = true;  // sparse initialiser
        } else if (num == 11 || num == 12) {
            OnnxValueInfo vi;
            if (!ParseValueInfo(sub, &vi)) return false;
            (num == 11 ? inputs : info->outputs).push_back(vi);
        }
    }
    // Initialisers may follow the inputs in the bytes, so the filter has to wait until the whole
    // graph is read. With inputs x and w and an initialiser w only x remains; the order of the
    // others is kept.
    for (auto &in : inputs) {
        if (initializers.count(in.name) == 0) info->inputs.push_back(in);
    }
    return true;
}

bool ParseOpset(Reader r, OnnxInfo *info)
{
    uint32_t num, wire;
    uint64_t v = 0;
    Reader sub(nullptr, 0);
    std::string domain;
    // Stays -1 in the stored pair when the entry carries no version.
    int64_t version = -1;
    while (!r.done()) {
        if (!r.Field(&num, &wire, &v, &sub)) return false;
        if (num == 1 && wire == 2) domain = sub.Text();
        if (num == 2 && wire == 0) version = static_cast<int64_t>(v);
    }
    info->opsets.emplace_back(domain, version);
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
    // A repeated key keeps the last value, and an entry without a value is stored with an empty
    // one.
    info->metadata[key] = value;
    return true;
}

}  // namespace

// Clears info first, so a reused object carries nothing over. After a failure info may hold
// whatever was parsed up to that point, and error is written only then.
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
    // Protobuf bytes carry no signature, so a clean walk alone does not show that they are a
    // model; these two fields must also have been seen.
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
        if (num == 8 && wire == 2 && !ParseOpset(sub, info)) {
            *error = "malformed opset import";
            return false;
        }
        if ((num == 20 || num == 25) && wire == 2) info->unsupported = true;  // training information, functions
    }
    if (!haveIrVersion || !haveGraph) {
        *error = "no ir_version or no graph";
        return false;
    }
    // The inputs have already lost the initialisers, so a graph whose listed inputs are all
    // constants is refused here too.
    if (info->inputs.empty() || info->outputs.empty()) {
        *error = "graph without inputs or outputs";
        return false;
    }
    return true;
}

}  // namespace nnadapter
