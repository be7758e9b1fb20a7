// The algorithm configuration: every tuning key with its type and default, in record order.
#ifndef QUELON_CONFIG_ALGO_CONFIG_H
#define QUELON_CONFIG_ALGO_CONFIG_H

#include <cstdint>
#include <iterator>
#include <string>

namespace quelon {

// One keyed entry; constructed with its key and default, so a fresh record holds the defaults.
struct ConfigInt {
    // The key pointer is stored, not the characters, so it has to outlive the record; the string
    // literals used below do. Copies of a record share the same key pointers.
    ConfigInt(const char *k, int32_t v) : key(k), value(v) {}
    const char *key;
    int32_t value;
};

// Kept as a type of its own, instead of one entry with a kind tag, so that a visitor picks its
// parsing or printing by overload on the entry's type.
struct ConfigFloat {
    ConfigFloat(const char *k, float v) : key(k), value(v) {}
    const char *key;
    float value;
};

// The value owns its characters, unlike the key, so text from the file can be assigned and its
// buffer dropped. The default v must not be null, since std::string cannot be built from a null
// pointer.
struct ConfigText {
    ConfigText(const char *k, const char *v) : key(k), value(v) {}
    const char *key;
    std::string value;
};

// A new file key needs three edits: the member here, its entry in kConfigFileKeys and the count.
// With the member alone the build still passes, and the key silently keeps its default because the
// walk never reaches it.
struct AlgoConfig {
    ConfigText modelNamePath{"modelNamePath", "/odm/etc/camera/cnnmodel/"};
    ConfigInt minFaceSizeThresh{"minFaceSizeThresh", 100};
    ConfigInt maxFaceSizeThresh{"maxFaceSizeThresh", 1200};
    // An angle expressed within -180 to 180 degrees does not exceed these three limits at their
    // defaults.
    ConfigFloat maxFacePitchAngleThresh{"maxFacePitchAngleThresh", 180.0f};
    ConfigFloat maxFaceYawAngleThresh{"maxFaceYawAngleThresh", 180.0f};
    ConfigFloat maxFaceRollAngleThresh{"maxFaceRollAngleThresh", 180.0f};
    ConfigInt bitwidth{"bitwidth", 16};
    ConfigInt saveInputFacesInfoEnabled{"saveInputFacesInfoEnabled", 0};
    // It has no entry in kConfigFileKeys, so a walk over the keys leaves it at 250.
    ConfigInt resizedFaceSize{"resizedFaceSize", 250};  // never read from the file
    // Zero point and step of a 16-bit quantisation: element 32767 stands for 0 and each count
    // above it adds 1.5259e-05, so 0 to 65535 covers about -0.5 to 0.5.
    ConfigInt nnEquivalentTo0_1{"nnEquivalentTo0_1", 32767};
    ConfigFloat nnQuantizedStepSize{"nnQuantizedStepSize", 1.5259e-05f};
    ConfigText srModelName{"srModelName", "gfpgan_512.bin"};
    ConfigText srModelInputTensorName{"srModelInputTensorName", "Placeholder"};
    ConfigInt srModelInputSize{"srModelInputSize", 512};
    ConfigInt srModelInputBatch{"srModelInputBatch", 1};
    ConfigInt srModelInputChannel{"srModelInputChannel", 3};
    ConfigText srModelInput2TensorName{"srModelInput2TensorName", "scale"};
    ConfigInt srModelInput2Size{"srModelInput2Size", 1};
    ConfigInt srModelInput2Batch{"srModelInput2Batch", 1};
    ConfigInt srModelInput2Channel{"srModelInput2Channel", 1};
    ConfigInt srModelInputPixelShuffle{"srModelInputPixelShuffle", 1};
    ConfigText srModelOutput0TensorName{"srModelOutput0TensorName", "output"};
    ConfigInt srModelOutput0Batch{"srModelOutput0Batch", 1};
    ConfigInt srModelOutput0Channel{"srModelOutput0Channel", 3};
    ConfigInt srModelOutput0Size{"srModelOutput0Size", 512};
    ConfigText srModelOutput1TensorName{"srModelOutput1TensorName", "lable"};
    ConfigInt srModelOutput1Batch{"srModelOutput1Batch", 1};
    ConfigInt srModelOutput1Channel{"srModelOutput1Channel", 1};
    ConfigInt srModelOutput1Size{"srModelOutput1Size", 1};
    ConfigFloat srFaceBlurringThresh{"srFaceBlurringThresh", 0.15f};
    ConfigFloat srFaceFusionFactor{"srFaceFusionFactor", 1.0f};
    ConfigInt srRectangularControl{"srRectangularControl", 1};
    ConfigInt srRectangularWidth{"srRectangularWidth", 512};
    ConfigInt srRectangularHeight{"srRectangularHeight", 768};
    // The 36 entries from here to srTaki10_10_2 are as many as kZoomParaNum. In record order
    // srRuvo takes positions 0 to 11, srSefa 12 to 23 and srTaki10 24 to 35, and the constants 24
    // and 35 in quelon_handle.h depend on that, so inserting or moving an entry shifts what they
    // select.
    ConfigFloat srRuvo_0_5_1{"srRuvo_0_5_1", 1.0f};
    ConfigFloat srRuvo_0_5_2{"srRuvo_0_5_2", 1.0f};
    ConfigFloat srRuvo_2_5_1{"srRuvo_2_5_1", 1.0f};
    ConfigFloat srRuvo_2_5_2{"srRuvo_2_5_2", 1.0f};
    ConfigFloat srRuvo_5_1{"srRuvo_5_1", 1.0f};
    ConfigFloat srRuvo_5_2{"srRuvo_5_2", 1.0f};
    ConfigFloat srRuvo_6_1{"srRuvo_6_1", 1.0f};
    ConfigFloat srRuvo_6_2{"srRuvo_6_2", 1.0f};
    ConfigFloat srRuvo_10_1{"srRuvo_10_1", 1.0f};
    ConfigFloat srRuvo_10_2{"srRuvo_10_2", 1.0f};
    ConfigFloat srRuvo_15_1{"srRuvo_15_1", 1.0f};
    ConfigFloat srRuvo_15_2{"srRuvo_15_2", 1.0f};
    // The file order has this block before srRuvo: srSefa_0_5_1 is key 34 and srRuvo_0_5_1 is key
    // 46. A position in one order is therefore no index into the other.
    ConfigFloat srSefa_0_5_1{"srSefa_0_5_1", 85.0f};
    ConfigFloat srSefa_0_5_2{"srSefa_0_5_2", 110.0f};
    ConfigFloat srSefa_3_5_1{"srSefa_3_5_1", 140.0f};
    ConfigFloat srSefa_3_5_2{"srSefa_3_5_2", 230.0f};
    ConfigFloat srSefa_5_1{"srSefa_5_1", 170.0f};
    ConfigFloat srSefa_5_2{"srSefa_5_2", 280.0f};
    ConfigFloat srSefa_6_1{"srSefa_6_1", 180.0f};
    ConfigFloat srSefa_6_2{"srSefa_6_2", 280.0f};
    ConfigFloat srSefa_10_1{"srSefa_10_1", 250.0f};
    ConfigFloat srSefa_10_2{"srSefa_10_2", 300.0f};
    ConfigFloat srSefa_15_1{"srSefa_15_1", 300.0f};
    ConfigFloat srSefa_15_2{"srSefa_15_2", 360.0f};
    // Together with srTaki10_10_2 this also supplies the minface and maxface of the output
    // smoothing. Both default to 1.0, so the two ends of that ramp coincide until the file sets
    // them apart.
    ConfigFloat srTaki10_0_5_1{"srTaki10_0_5_1", 1.0f};
    ConfigFloat srTaki10_0_5_2{"srTaki10_0_5_2", 1.0f};
    ConfigFloat srTaki10_1_1{"srTaki10_1_1", 1.0f};
    ConfigFloat srTaki10_1_2{"srTaki10_1_2", 1.0f};
    ConfigFloat srTaki10_2_5_1{"srTaki10_2_5_1", 1.0f};
    ConfigFloat srTaki10_2_5_2{"srTaki10_2_5_2", 1.0f};
    ConfigFloat srTaki10_5_1{"srTaki10_5_1", 1.0f};
    ConfigFloat srTaki10_5_2{"srTaki10_5_2", 1.0f};
    ConfigFloat srTaki10_6_1{"srTaki10_6_1", 1.0f};
    ConfigFloat srTaki10_6_2{"srTaki10_6_2", 1.0f};
    ConfigFloat srTaki10_10_1{"srTaki10_10_1", 1.0f};
    ConfigFloat srTaki10_10_2{"srTaki10_10_2", 1.0f};
    ConfigInt isBlur{"isBlur", 1};
    ConfigFloat blur_sigmax{"blur_sigmax", 0.7f};
    ConfigFloat blur_sigmin{"blur_sigmin", 0.2f};
    // At 0 all faces of a frame form a single group, as FaceGroupCount defines it.
    ConfigInt AGroupFaceNum{"AGroupFaceNum", 0};

    // Calls f on the 73 keys the file must hold, in reading order (kConfigFileKeys); f returns false to stop.
    // Returns false when f stopped the walk.
    template <typename F>
    bool ForEachFileKey(F &&f) { return Walk(*this, f); }
    // On a const record f receives const entries, so it can read or print them but not assign; the
    // overload above is the one for filling values.
    template <typename F>
    bool ForEachFileKey(F &&f) const { return Walk(*this, f); }

private:
    // Templated on the record type so that one body serves both the const and the non-const walk.
    // It is defined further down because it needs the key table, which in turn needs the members
    // of this struct.
    template <typename Self, typename F>
    static bool Walk(Self &c, F &f);
};

// Number of keys read from the file.
constexpr int kConfigFileKeyCount = 73;

// One key of the file: the entry of the record it fills, of one of the three kinds.
struct ConfigFileKey {
    // These constructors are deliberately not explicit: the table lists plain member pointers, and
    // the member's type selects which of the three fields is set while the other two stay null.
    constexpr ConfigFileKey(ConfigInt AlgoConfig::*e) : asInt(e) {}
    constexpr ConfigFileKey(ConfigFloat AlgoConfig::*e) : asFloat(e) {}
    constexpr ConfigFileKey(ConfigText AlgoConfig::*e) : asText(e) {}
    // A null member pointer differs from a pointer to any real member, so even modelNamePath, the
    // first member, tests as present.
    ConfigInt AlgoConfig::*asInt = nullptr;
    ConfigFloat AlgoConfig::*asFloat = nullptr;
    ConfigText AlgoConfig::*asText = nullptr;
};

// The keys the file must hold, in the order they are read (which differs from the record's in two places).
inline constexpr ConfigFileKey kConfigFileKeys[] = {
    // 1-8
    &AlgoConfig::modelNamePath, &AlgoConfig::minFaceSizeThresh, &AlgoConfig::maxFaceSizeThresh,
    &AlgoConfig::maxFacePitchAngleThresh, &AlgoConfig::maxFaceYawAngleThresh, &AlgoConfig::maxFaceRollAngleThresh,
    &AlgoConfig::bitwidth, &AlgoConfig::saveInputFacesInfoEnabled,
    // 9-33: the network and the blend
    &AlgoConfig::nnEquivalentTo0_1, &AlgoConfig::nnQuantizedStepSize, &AlgoConfig::srModelName,
    &AlgoConfig::srModelInputTensorName, &AlgoConfig::srModelInputSize, &AlgoConfig::srModelInputBatch,
    &AlgoConfig::srModelInputChannel, &AlgoConfig::srModelInput2TensorName, &AlgoConfig::srModelInput2Size,
    &AlgoConfig::srModelInput2Batch, &AlgoConfig::srModelInput2Channel, &AlgoConfig::srModelInputPixelShuffle,
    &AlgoConfig::srModelOutput0TensorName, &AlgoConfig::srModelOutput0Batch, &AlgoConfig::srModelOutput0Channel,
    &AlgoConfig::srModelOutput0Size, &AlgoConfig::srModelOutput1TensorName, &AlgoConfig::srModelOutput1Batch,
    &AlgoConfig::srModelOutput1Channel, &AlgoConfig::srModelOutput1Size, &AlgoConfig::srFaceBlurringThresh,
    &AlgoConfig::srFaceFusionFactor, &AlgoConfig::srRectangularControl, &AlgoConfig::srRectangularWidth,
    &AlgoConfig::srRectangularHeight,
    // 34-69: the zoom bands of three device models
    &AlgoConfig::srSefa_0_5_1, &AlgoConfig::srSefa_0_5_2, &AlgoConfig::srSefa_3_5_1, &AlgoConfig::srSefa_3_5_2,
    &AlgoConfig::srSefa_5_1, &AlgoConfig::srSefa_5_2, &AlgoConfig::srSefa_6_1, &AlgoConfig::srSefa_6_2,
    &AlgoConfig::srSefa_10_1, &AlgoConfig::srSefa_10_2, &AlgoConfig::srSefa_15_1, &AlgoConfig::srSefa_15_2,
    &AlgoConfig::srRuvo_0_5_1, &AlgoConfig::srRuvo_0_5_2, &AlgoConfig::srRuvo_2_5_1, &AlgoConfig::srRuvo_2_5_2,
    &AlgoConfig::srRuvo_5_1, &AlgoConfig::srRuvo_5_2, &AlgoConfig::srRuvo_6_1, &AlgoConfig::srRuvo_6_2,
    &AlgoConfig::srRuvo_10_1, &AlgoConfig::srRuvo_10_2, &AlgoConfig::srRuvo_15_1, &AlgoConfig::srRuvo_15_2,
    &AlgoConfig::srTaki10_0_5_1, &AlgoConfig::srTaki10_0_5_2, &AlgoConfig::srTaki10_1_1, &AlgoConfig::srTaki10_1_2,
    &AlgoConfig::srTaki10_2_5_1, &AlgoConfig::srTaki10_2_5_2, &AlgoConfig::srTaki10_5_1, &AlgoConfig::srTaki10_5_2,
    &AlgoConfig::srTaki10_6_1, &AlgoConfig::srTaki10_6_2, &AlgoConfig::srTaki10_10_1, &AlgoConfig::srTaki10_10_2,
    // 70-73: the output blur and the group size
    &AlgoConfig::isBlur, &AlgoConfig::blur_sigmax, &AlgoConfig::blur_sigmin, &AlgoConfig::AGroupFaceNum,
};

// Catches an entry added or dropped without changing the count, but not a key listed twice in
// place of another.
static_assert(std::size(kConfigFileKeys) == kConfigFileKeyCount, "one table entry per file key");

// f is taken by reference and called once per key, so counters or error state inside it last
// through the whole walk and remain with the caller.
template <typename Self, typename F>
bool AlgoConfig::Walk(Self &c, F &f)
{
    // The walk is not undone on a stop: if f returns false on srModelName, the 11th key, the ten
    // before it keep what f did to them and the 62 after it are not visited.
    for (const ConfigFileKey &k : kConfigFileKeys) {
        // Each table entry has just one non-null field, so the text branch needs no test of its
        // own. All three calls are compiled for every visitor, so f must accept each entry type
        // and give a result usable as bool.
        const bool more = k.asInt != nullptr ? f(c.*k.asInt) : k.asFloat != nullptr ? f(c.*k.asFloat) : f(c.*k.asText);
        if (!more) return false;
    }
    return true;
}

}  // namespace quelon

#endif
