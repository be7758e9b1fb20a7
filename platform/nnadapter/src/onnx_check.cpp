// The subset of ONNX the host adapter hands to OpenCV: its importer trusts a model's structure, so anything
// outside what the project's models use is refused here, with the reason.
#include <cmath>
#include <map>
#include <set>

#include "onnx_info.h"

namespace nnadapter {
namespace {

constexpr int64_t kMinOpset = 7;
constexpr int64_t kMaxOpset = 18;
// The limits bound how much work and memory a model can ask for before any of it reaches the
// importer.
constexpr size_t kMaxNodes = 512;
constexpr size_t kMaxInitializers = 1024;
// 2^24 floats, that is 64 MiB for a single initialiser.
constexpr int64_t kMaxElements = int64_t{1} << 24;
constexpr int32_t kFloat = 1;

// Attribute types of AttributeProto.
enum : int32_t { kAttrFloat = 1, kAttrInt = 2, kAttrString = 3, kAttrFloats = 6, kAttrInts = 7 };

// Its result is false in every case, which lets callers write "condition || Refuse(...)": the text
// is set only when the condition fails, and the expression then yields false.
bool Refuse(std::string *error, const std::string &why)
{
    *error = why;
    return false;
}

// ONNX writes its default domain either as an empty string or as "ai.onnx".
bool DefaultDomain(const std::string &d) { return d.empty() || d == "ai.onnx"; }

// A scalar has no dimensions and counts as one value, and so does a shape of 1, 1, 1, 1; the Add
// and Mul rule depends on that.
int64_t ElementCount(const OnnxInitializer &t)
{
    int64_t n = 1;
    for (int64_t d : t.dims) n *= d;  // each dimension already checked to be in 1..kMaxElements, at most 4
    return n;
}

// Made for one Run over one model. It keeps a reference to the info and pointers into its
// initialisers, so the info must stay unchanged while the check lasts.
class GraphCheck {
public:
    GraphCheck(const OnnxInfo &info, std::string *error) : info_(info), error_(error) {}

    // The order matters: names from initialisers and graph inputs must be in defined_ before the
    // nodes are walked, and the nodes must have filled produced_ before the outputs are looked up.
    // The first refusal ends the check, so error holds the first reason.
    bool Run()
    {
        if (info_.unsupported) return Refuse(error_, "sparse initialisers, functions or training information");
        if (!Opsets() || !Initializers()) return false;
        for (const OnnxValueInfo &in : info_.inputs) {
            // Initialisers were entered before, so a model that also lists an initialiser as a
            // graph input is refused as defined twice.
            if (in.name.empty() || !defined_.insert(in.name).second) {
                return Refuse(error_, "graph input '" + in.name + "' is unnamed or defined twice");
            }
        }
        if (info_.nodes.empty() || info_.nodes.size() > kMaxNodes) {
            return Refuse(error_, "graph of " + std::to_string(info_.nodes.size()) + " nodes");
        }
        for (const OnnxNode &n : info_.nodes) {
            if (!Node(n)) return false;
        }
        for (const OnnxValueInfo &out : info_.outputs) {
            // Asks produced_ and not defined_, so a graph that passes an input or an initialiser
            // straight through as its output is refused.
            if (produced_.count(out.name) == 0) {
                return Refuse(error_, "graph output '" + out.name + "' is made by no node");
            }
        }
        return true;
    }

private:
    bool Opsets()
    {
        bool found = false;
        for (const auto &o : info_.opsets) {
            if (!DefaultDomain(o.first)) return Refuse(error_, "operator set of domain '" + o.first + "'");
            if (o.second < kMinOpset || o.second > kMaxOpset) {
                return Refuse(error_, "operator set version " + std::to_string(o.second));
            }
            found = true;
        }
        return found || Refuse(error_, "no operator set");
    }

    bool Initializers()
    {
        if (info_.initializers.size() > kMaxInitializers) return Refuse(error_, "too many initialisers");
        for (const OnnxInitializer &t : info_.initializers) {
            const std::string what = "initialiser '" + t.name + "'";
            if (t.name.empty() || !defined_.insert(t.name).second) return Refuse(error_, what + " unnamed or twice");
            if (t.dataType != kFloat || t.otherData) return Refuse(error_, what + " is not plain float data");
            if (t.dims.size() > 4) return Refuse(error_, what + " has more than 4 dimensions");
            int64_t n = 1;
            for (int64_t d : t.dims) {
                // Both factors are at most 2^24 when multiplied, so the product stays within 2^48
                // and cannot overflow. 4096 by 4096 is exactly the limit and passes; 4096 by 4097
                // does not.
                if (d < 1 || d > kMaxElements || n * d > kMaxElements) {
                    return Refuse(error_, what + " has a dimension out of range");
                }
                n *= d;
            }
            // Values come either as raw bytes or as a float list, not both. Dimensions 16, 3, 3, 3
            // make 432 values, so raw data must be 1728 bytes long.
            const bool sizeOk = t.hasRaw ? (t.floatCount == 0 && t.rawBytes == static_cast<uint64_t>(n) * 4)
                                         : t.floatCount == static_cast<uint64_t>(n);
            if (!sizeOk) return Refuse(error_, what + " holds data of another size than its dimensions");
            constants_[t.name] = &t;
        }
        return true;
    }

    // Null means the attribute was left out. Most callers then accept the operator's default;
    // Concat insists on its axis.
    const OnnxAttribute *Attr(const OnnxNode &n, const char *name) const
    {
        for (const OnnxAttribute &a : n.attributes) {
            if (a.name == name) return &a;
        }
        return nullptr;
    }

    // Every attribute is one of the allowed names, of its type, given once.
    bool Attributes(const OnnxNode &n, const std::map<std::string, int32_t> &allowed)
    {
        std::set<std::string> seen;
        for (const OnnxAttribute &a : n.attributes) {
            auto it = allowed.find(a.name);
            // The insert into seen comes last in the test and fails for a repeated name. Later
            // lookups take the first match, so a second value must not slip by unnoticed.
            if (it == allowed.end() || a.other || a.type != it->second || !seen.insert(a.name).second) {
                return Refuse(error_, n.opType + " attribute '" + a.name + "' is not accepted");
            }
        }
        return true;
    }

    // Checks an optional list: absent passes, present must have exactly count values between lo
    // and hi inclusive. Attributes has to run first, as it makes sure that the value really is an
    // integer list.
    bool Ints(const OnnxNode &n, const char *name, size_t count, int64_t lo, int64_t hi)
    {
        const OnnxAttribute *a = Attr(n, name);
        if (a == nullptr) return true;
        if (a->ints.size() != count) return Refuse(error_, n.opType + " " + name + " of another length");
        for (int64_t v : a->ints) {
            if (v < lo || v > hi) return Refuse(error_, n.opType + " " + name + " out of range");
        }
        return true;
    }

    const OnnxInitializer *Constant(const std::string &name) const
    {
        auto it = constants_.find(name);
        return it != constants_.end() ? it->second : nullptr;
    }

    // Weights are laid out as output channels, input channels per group, kernel height, kernel
    // width, so dims[0] sizes the bias and dims[2] and dims[3] give the kernel.
    bool Conv(const OnnxNode &n)
    {
        if (n.inputs.size() < 2 || n.inputs.size() > 3) return Refuse(error_, "Conv with other than 2 or 3 inputs");
        if (Constant(n.inputs[0]) != nullptr) return Refuse(error_, "Conv of a constant");
        const OnnxInitializer *w = Constant(n.inputs[1]);
        if (w == nullptr || w->dims.size() != 4) return Refuse(error_, "Conv weights are not a 4-D initialiser");
        if (n.inputs.size() == 3) {
            const OnnxInitializer *b = Constant(n.inputs[2]);
            if (b == nullptr || b->dims.size() != 1 || b->dims[0] != w->dims[0]) {
                return Refuse(error_, "Conv bias is not an initialiser of one value per output channel");
            }
        }
        if (!Attributes(n, {{"kernel_shape", kAttrInts}, {"pads", kAttrInts}, {"strides", kAttrInts},
                            {"dilations", kAttrInts}, {"group", kAttrInt}})) {
            return false;
        }
        const OnnxAttribute *kernel = Attr(n, "kernel_shape");
        if (kernel != nullptr &&
            (kernel->ints.size() != 2 || kernel->ints[0] != w->dims[2] || kernel->ints[1] != w->dims[3])) {
            return Refuse(error_, "Conv kernel_shape differs from its weights");
        }
        if (w->dims[2] > 31 || w->dims[3] > 31) return Refuse(error_, "Conv kernel larger than 31");
        if (!Ints(n, "pads", 4, 0, 31) || !Ints(n, "strides", 2, 1, 8) || !Ints(n, "dilations", 2, 1, 8)) {
            return false;
        }
        const OnnxAttribute *group = Attr(n, "group");
        // The test for less than 1 comes first and keeps the remainder from dividing by zero. With
        // 32 output channels, group 32 passes, while 5 leaves a remainder of 2 and is refused.
        if (group != nullptr && (group->i < 1 || group->i > w->dims[0] || w->dims[0] % group->i != 0)) {
            return Refuse(error_, "Conv group does not divide its output channels");
        }
        return true;
    }

    bool Resize(const OnnxNode &n)
    {
        if (n.inputs.size() != 3) return Refuse(error_, "Resize with other than 3 inputs (sizes are refused)");
        // An empty name stands for an omitted optional input in ONNX, and Node lets it through for
        // this one position.
        if (!n.inputs[1].empty() && Constant(n.inputs[1]) == nullptr) {
            return Refuse(error_, "Resize roi is not an initialiser");
        }
        const OnnxInitializer *scales = Constant(n.inputs[2]);
        // Both sizes are tested: the first comes from the dimensions, the second is the number of
        // values actually kept, which the indexing below relies on.
        if (scales == nullptr || ElementCount(*scales) != 4 || scales->values.size() != 4) {
            return Refuse(error_, "Resize scales are not four constant values");
        }
        const std::vector<float> &sv = scales->values;
        if (sv[0] != 1.0f || sv[1] != 1.0f) return Refuse(error_, "Resize changes batch or channels");
        for (int k = 2; k < 4; ++k) {
            // Written as a negated range so that NaN, which fails both comparisons, is refused
            // too. The limits are a sixteenth and sixteen times.
            if (!(sv[k] >= 0.0625f && sv[k] <= 16.0f)) return Refuse(error_, "Resize scale out of range");
        }
        if (!Attributes(n, {{"mode", kAttrString},
                            {"coordinate_transformation_mode", kAttrString},
                            {"nearest_mode", kAttrString}})) {
            return false;
        }
        const std::map<std::string, std::set<std::string>> values = {
            {"mode", {"nearest", "linear"}},
            {"coordinate_transformation_mode", {"asymmetric", "half_pixel", "align_corners", "pytorch_half_pixel"}},
            {"nearest_mode", {"floor", "round_prefer_floor", "round_prefer_ceil", "ceil"}}};
        for (const OnnxAttribute &a : n.attributes) {
            // The call to at cannot throw here, because Attributes has just refused every name
            // other than the three keys of this map.
            if (values.at(a.name).count(a.s) == 0) return Refuse(error_, "Resize " + a.name + " '" + a.s + "'");
        }
        return true;
    }

    // Outputs are entered into defined_ only after the node has passed, so a node cannot read its
    // own output or that of a later node. Nodes must therefore be listed in order of use, which
    // also rules out cycles.
    bool Node(const OnnxNode &n)
    {
        if (!DefaultDomain(n.domain)) return Refuse(error_, "operator of domain '" + n.domain + "'");
        // Inputs: defined before use; only the roi of Resize may be left out.
        for (size_t k = 0; k < n.inputs.size(); ++k) {
            const std::string &in = n.inputs[k];
            if (in.empty() && n.opType == "Resize" && k == 1) continue;
            if (defined_.count(in) == 0) return Refuse(error_, n.opType + " input '" + in + "' is not defined yet");
        }
        bool ok = false;
        if (n.opType == "Conv") {
            ok = Conv(n);
        } else if (n.opType == "Resize") {
            ok = Resize(n);
        } else if (n.opType == "Relu" || n.opType == "GlobalAveragePool") {
            ok = (n.inputs.size() == 1 && Constant(n.inputs[0]) == nullptr) ||
                 Refuse(error_, n.opType + " takes one computed input");
            ok = ok && Attributes(n, {});
        } else if (n.opType == "Add" || n.opType == "Mul") {
            // A constant operand is a single value; the other operand is computed.
            ok = n.inputs.size() == 2 || Refuse(error_, n.opType + " takes two inputs");
            int constants = 0;
            // The loop stops once ok is false, so the first reason is not overwritten by a later
            // one.
            for (size_t k = 0; ok && k < n.inputs.size(); ++k) {
                const OnnxInitializer *c = Constant(n.inputs[k]);
                if (c == nullptr) continue;
                ++constants;
                if (ElementCount(*c) != 1) ok = Refuse(error_, n.opType + " constant of more than one value");
            }
            if (ok && constants > 1) ok = Refuse(error_, n.opType + " of two constants");
            ok = ok && Attributes(n, {});
        } else if (n.opType == "Concat") {
            ok = (n.inputs.size() >= 2 && n.inputs.size() <= 16) || Refuse(error_, "Concat of 2 to 16 inputs only");
            for (size_t k = 0; ok && k < n.inputs.size(); ++k) {
                if (Constant(n.inputs[k]) != nullptr) ok = Refuse(error_, "Concat of a constant");
            }
            // May be null or of the wrong type at this point; it is read only after Attributes has
            // accepted the node. For 4-D data -4 and 0 mean the same axis, and 3 is the last one.
            const OnnxAttribute *axis = Attr(n, "axis");
            ok = ok && Attributes(n, {{"axis", kAttrInt}});
            ok = ok && ((axis != nullptr && axis->i >= -4 && axis->i <= 3) || Refuse(error_, "Concat axis"));
        } else {
            return Refuse(error_, "operator '" + n.opType + "' is not supported");
        }
        if (!ok) return false;
        if (n.outputs.size() != 1) return Refuse(error_, n.opType + " with other than one output");
        for (const std::string &out : n.outputs) {
            if (out.empty() || !defined_.insert(out).second) {
                return Refuse(error_, n.opType + " output '" + out + "' is unnamed or defined twice");
            }
            produced_.insert(out);
        }
        return true;
    }

    const OnnxInfo &info_;
    std::string *error_;
    // Initialisers, graph inputs and node outputs share this one set of names, so a clash between
    // any two kinds is caught by a failing insert.
    std::set<std::string> defined_;
    std::set<std::string> produced_;
    // Points into info_.initializers, by name. A name that is missing here but present in defined_
    // is a graph input or a computed value.
    std::map<std::string, const OnnxInitializer *> constants_;
};

}  // namespace

// Expects info as filled in by the parser. On success error is left as it was; on refusal it holds
// one reason for the caller to log.
bool CheckOnnxGraph(const OnnxInfo &info, std::string *error)
{
    return GraphCheck(info, error).Run();
}

}  // namespace nnadapter
