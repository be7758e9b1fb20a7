// Host NPU adapter: runs ONNX models on the CPU with OpenCV's dnn module behind the adapter's calls.
#include "nnadapter/nn_adapter_host.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include "onnx_info.h"

// Nonzero results of the calls.
enum NNHostError : int {
    // Zero means success in the calls that return an int, so the codes start at 1. An injected
    // unload failure returns the host's own number, which need not be one of these.
    kNNBadArgument = 1,
    kNNNotLoaded = 2,
    // Covers each way a load can refuse the model itself: parsing, the graph check, the declared
    // inputs and outputs, the quantisation metadata and OpenCV's import.
    kNNBadModel = 3,
    kNNShapeMismatch = 4,
    kNNUnknownTensor = 5,
    kNNRunFailed = 6,
    kNNAlreadyLoaded = 7,
    kNNUnsupportedCmd = 8,
};

// A tensor keeps its size for life: dims and data are set at creation and later calls change the
// contents of data alone. Channels are interleaved, so element (b, y, x, ch) sits at ((b * height
// + y) * width + x) * channels + ch.
struct NNTensorBuffer {
    std::string name;
    int32_t dims[4] = {0, 0, 0, 0};  // batch, channels, width, height
    std::vector<uint16_t> data;
    NNModelManager *manager = nullptr;  // the manager it was made on, while that lives (registry lock)
};

// The fields from loaded to outputZeroPoint belong to mu, while tensors belongs to the registry
// lock. A failed load or an unload can leave old text in info and modelName, so they mean
// something only while loaded is true.
struct NNModelManager {
    std::mutex mu;  // one call at a time per manager
    // Set as the last step of a load and cleared by unload. Run, unload and the quantisation
    // command refuse to go on without it.
    bool loaded = false;
    std::string modelName;
    cv::dnn::Net net;
    nnadapter::OnnxInfo info;
    // These five defaults stand only until a load: ReadQuantisation replaces them together before
    // loaded can become true.
    int inputBits = 16;
    float inputMin = 0.0f;
    float inputRange = 1.0f;
    float outputStep = 1.0f;
    int32_t outputZeroPoint = 0;
    std::vector<NNTensorBuffer *> tensors;  // made on this manager and not yet destroyed (registry lock)
};

namespace {

// Guards both sets below, the tensors list of each manager and the manager pointer of each tensor.
// Where both locks are needed, a manager's mu is taken first and this one second, as load and the
// quantisation command do; taking them the other way round could deadlock.
std::mutex g_registryMu;
// The sets hold addresses without owning the objects. Handles are looked up by address before they
// are dereferenced, so an unknown pointer ends in an error code or null.
std::unordered_set<const NNModelManager *> g_managers;
std::unordered_set<const NNTensorBuffer *> g_tensors;
// Moves together with the loaded flag of a manager: up at the end of a load, down in unload, or in
// destroy when a model is still held. It is atomic because different managers change it under
// different locks.
std::atomic<int64_t> g_loadedModels{0};

int InitialUnloadFailure()
{
    // Text that does not start with a number gives 0 from atoi, which leaves the injection off.
    const char *env = std::getenv("VXNN_UNLOAD_FAIL");
    return env != nullptr ? std::atoi(env) : 0;
}
std::atomic<int> g_unloadFailure{InitialUnloadFailure()};

std::atomic<bool> g_quiet{false};

void Log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Log(const char *fmt, ...)
{
    // Relaxed order is enough, since the flag guards no other data; a line already on its way may
    // still appear after quiet is set.
    if (g_quiet.load(std::memory_order_relaxed)) return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    // A message longer than 511 characters is cut here, which matters for long OpenCV exception
    // texts.
    std::vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "E/VxNNAdapter: %s\n", line);
}

// The host's NPU: one long-lived thread does every step that builds, runs or drops an OpenCV network, as a
// device works away from its callers' threads. OpenCV's large layer buffers (about 180 MB for the default
// model) then always come from that thread's heap arena and are reused model after model; made on the callers'
// threads, which come and go (the framework starts its workers at every Init), they would be spread over the
// C heap's arenas and kept in each, so that the resident set grew with every opening of the camera.
class NpuThread {
public:
    static NpuThread &Get()
    {
        static NpuThread *t = new NpuThread();  // never destroyed: callers may come during exit
        return *t;
    }

    // Runs fn there and waits; runs it here when already there or when the thread could not be started.
    void Run(const std::function<void()> &fn)
    {
        // A step already on the NPU thread must run in place: queued, it would wait for a thread
        // that is itself waiting. Both fields read here are written by the constructor alone,
        // which ends before Get hands out the object, so no lock is needed.
        if (!started_ || std::this_thread::get_id() == id_) {
            fn();
            return;
        }
        // The job lives on the caller's stack and the queue holds just its address. That works
        // because this function does not return before done is set, after which the loop no longer
        // touches the job.
        Job job;
        job.fn = &fn;
        {
            std::unique_lock<std::mutex> lock(mu_);
            queue_.push_back(&job);
            wake_.notify_one();
            // Waiting releases mu_, so the loop can take the job. The test looks at this caller's
            // own job, because done_ is shared and a wake-up may belong to another caller.
            done_.wait(lock, [&job] { return job.done; });
        }
        // Whatever fn threw is thrown again on the caller's thread, so callers handle errors as if
        // fn had run there. The error is written before done is set under the lock, so it is
        // complete when read here.
        if (job.error) std::rethrow_exception(job.error);
    }

private:
    struct Job {
        const std::function<void()> *fn = nullptr;
        bool done = false;
        std::exception_ptr error;
    };

    NpuThread()
    {
        try {
            // Detached because the object is never destroyed and nobody would join the thread. If
            // the system cannot start one, the constructor throws and the catch below selects the
            // fallback in Run.
            std::thread t([this] { Loop(); });
            id_ = t.get_id();
            t.detach();
            started_ = true;
        } catch (const std::exception &) {
            started_ = false;  // callers then run their steps themselves
        }
    }

    void Loop()
    {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            wake_.wait(lock, [this] { return !queue_.empty(); });
            Job *job = queue_.front();
            queue_.pop_front();
            // The lock is dropped while the job runs, so other callers can queue theirs during a
            // long inference. Jobs still run one at a time, in the order they were queued.
            lock.unlock();
            try {
                (*job->fn)();
            } catch (...) {
                // An exception leaving the thread function would end the process, so it is stored
                // in the job for Run to throw again.
                job->error = std::current_exception();
            }
            lock.lock();
            job->done = true;
            // Several callers may be waiting on done_, and notify_one could wake one whose job is
            // not finished while the right one sleeps on.
            done_.notify_all();
        }
    }

    // Guards queue_ and the done flag of each queued job.
    std::mutex mu_;
    std::condition_variable wake_, done_;
    std::deque<Job *> queue_;
    std::thread::id id_;
    bool started_ = false;
};

// Releases a manager's network (and OpenCV's buffers with it) where it was built.
void DropNet(NNModelManager *m)
{
    try {
        NpuThread::Get().Run([m] { m->net = cv::dnn::Net(); });
    } catch (const std::exception &) {
        m->net = cv::dnn::Net();
    }
}

// Compares the address alone and does not look into the object, so a pointer to a destroyed
// manager can be passed. Null is simply not a manager.
bool IsManager(const NNModelManager *m)
{
    std::lock_guard<std::mutex> lock(g_registryMu);
    return m != nullptr && g_managers.count(m) != 0;
}

bool IsTensor(const NNTensorBuffer *t)
{
    std::lock_guard<std::mutex> lock(g_registryMu);
    return t != nullptr && g_tensors.count(t) != 0;
}

// The whole text must be one finite number. "8" passes; an empty text, "8 bits", "1e999" (errno is
// set) and "nan" do not. On failure out keeps its old value.
bool ParseNumber(const std::map<std::string, std::string> &meta, const char *key, double *out)
{
    auto it = meta.find(key);
    if (it == meta.end()) return false;
    const char *s = it->second.c_str();
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an older error would
    // otherwise be taken for this one.
    errno = 0;
    double v = std::strtod(s, &end);
    if (end == s || *end != '\0' || errno != 0 || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Reads the quantisation that the model declares for its inputs and outputs.
bool ReadQuantisation(NNModelManager *m)
{
    double bits = 0, minV = 0, range = 0, step = 0, zp = 0;
    const auto &meta = m->info.metadata;
    if (!ParseNumber(meta, "nn.input.bitwidth", &bits) || !ParseNumber(meta, "nn.input.encoding_min", &minV) ||
        !ParseNumber(meta, "nn.input.encoding_range", &range) || !ParseNumber(meta, "nn.output.step", &step) ||
        !ParseNumber(meta, "nn.output.zero_point", &zp)) {
        Log("model metadata lacks a quantisation key (nn.input.bitwidth, nn.input.encoding_min, "
            "nn.input.encoding_range, nn.output.step, nn.output.zero_point)");
        return false;
    }
    // The step and the range are used as floats, and the step also by its reciprocal.
    if (bits < 1 || bits > 16 || bits != std::floor(bits) || !(static_cast<float>(range) > 0.0f) ||
        !(static_cast<float>(step) > 0.0f) || !std::isfinite(1.0f / static_cast<float>(step)) || zp < 0 ||
        zp > 65535 || zp != std::floor(zp)) {
        Log("model quantisation out of range: bits %g, range %g, step %g, zero point %g", bits, range, step, zp);
        return false;
    }
    m->inputBits = static_cast<int>(bits);
    m->inputMin = static_cast<float>(minV);
    m->inputRange = static_cast<float>(range);
    m->outputStep = static_cast<float>(step);
    m->outputZeroPoint = static_cast<int32_t>(zp);
    return true;
}

// Later code indexes shape[0] to shape[3] without asking again, so the load runs this on each
// input and output before it compares any tensor.
bool CheckValueInfo(const nnadapter::OnnxValueInfo &v)
{
    if (v.elemType != 1 || v.shape.size() != 4) {
        Log("tensor %s: only 4-D float tensors are supported (type %d, rank %zu)", v.name.c_str(), v.elemType,
            v.shape.size());
        return false;
    }
    for (int64_t d : v.shape) {
        if (d <= 0 || d > (1 << 20)) {
            Log("tensor %s: dimensions must be fixed and positive", v.name.c_str());
            return false;
        }
    }
    return true;
}

// Returns the first entry of that name, or null. The pointer leads into the list and holds only
// while the list is unchanged.
const nnadapter::OnnxValueInfo *Find(const std::vector<nnadapter::OnnxValueInfo> &list, const std::string &name)
{
    for (const auto &v : list) {
        if (v.name == name) return &v;
    }
    return nullptr;
}

// Tensor dims are batch, channels, width, height; the model's are N, C, H, W.
bool SameShape(const NNTensorBuffer *t, int64_t n, int64_t c, int64_t h, int64_t w)
{
    return t->dims[0] == n && t->dims[1] == c && t->dims[2] == w && t->dims[3] == h;
}

size_t ElementCount(const int32_t dims[4])
{
    // The cast on the first factor makes the whole product run in size_t rather than in 32-bit
    // int.
    return static_cast<size_t>(dims[0]) * dims[1] * dims[2] * dims[3];
}

// Every tensor made on the manager before the load must be an input or output of the model, of its shape: a
// description that disagrees with the model is refused here rather than at its first run.
int CheckTensorsAgainstModel(const NNModelManager *m, const nnadapter::OnnxInfo &info, const char *modelName)
{
    // Tensors can be created or destroyed on other threads during a load, and both change this
    // list under the registry lock.
    std::lock_guard<std::mutex> lock(g_registryMu);
    for (const NNTensorBuffer *t : m->tensors) {
        const nnadapter::OnnxValueInfo *v = Find(info.inputs, t->name);
        if (v == nullptr) v = Find(info.outputs, t->name);
        if (v == nullptr) {
            Log("NNModelLoadFromBuffer: tensor %s is no input or output of model %s", t->name.c_str(), modelName);
            return kNNUnknownTensor;
        }
        if (!SameShape(t, v->shape[0], v->shape[1], v->shape[2], v->shape[3])) {
            Log("NNModelLoadFromBuffer: tensor %s is %d %d %d %d (N C W H), model %s has %lld %lld %lld %lld (N C H W)",
                t->name.c_str(), t->dims[0], t->dims[1], t->dims[2], t->dims[3], modelName,
                static_cast<long long>(v->shape[0]), static_cast<long long>(v->shape[1]),
                static_cast<long long>(v->shape[2]), static_cast<long long>(v->shape[3]));
            return kNNShapeMismatch;
        }
    }
    return 0;
}

// Interleaved u16 rows into a float NCHW blob, dequantised with the model's input encoding.
void ToBlob(const NNTensorBuffer *t, const NNModelManager *m, cv::Mat *blob)
{
    const int n = t->dims[0], c = t->dims[1], w = t->dims[2], h = t->dims[3];
    const int sizes[4] = {n, c, h, w};
    blob->create(4, sizes, CV_32F);
    // The largest code of the declared width: 255 for 8 bits, 65535 for 16. The shift stays within
    // int because ReadQuantisation limits the width to 16.
    const float maxQ = static_cast<float>((1 << m->inputBits) - 1);
    const float scale = m->inputRange / maxQ;
    const float offset = m->inputMin;
    const size_t plane = static_cast<size_t>(h) * w;
    float *dst = blob->ptr<float>();
    const uint16_t *src = t->data.data();
    for (int b = 0; b < n; ++b) {
        float *img = dst + static_cast<size_t>(b) * c * plane;
        const uint16_t *s = src + static_cast<size_t>(b) * c * plane;
        for (size_t i = 0; i < plane; ++i) {
            for (int ch = 0; ch < c; ++ch) {
                img[ch * plane + i] = static_cast<float>(s[i * c + ch]) * scale + offset;
            }
        }
    }
}

// With step 0.5 (invStep 2) and zero point 100, 1.3 gives 2.6, rounded to 3, and so 103. In the
// default rounding mode exact halves go to the even neighbour, so 2.5 becomes 2.
uint16_t Quantise(float v, float invStep, int32_t zp)
{
    float q = std::nearbyint(v * invStep) + static_cast<float>(zp);
    // This test has to come before the limits: NaN compares false with both and would reach the
    // cast, which is undefined for it.
    if (std::isnan(q)) return static_cast<uint16_t>(zp);  // a NaN value, or zero times an infinite step
    if (q <= 0.0f) return 0;
    // Saturates instead of wrapping, since converting a float outside the u16 range is undefined.
    if (q >= 65535.0f) return 65535;
    return static_cast<uint16_t>(q);
}

// Float NCHW result into interleaved u16 rows with the output quantisation.
void FromBlob(const cv::Mat &blob, const NNModelManager *m, NNTensorBuffer *t)
{
    const int n = t->dims[0], c = t->dims[1], w = t->dims[2], h = t->dims[3];
    const size_t plane = static_cast<size_t>(h) * w;
    const float invStep = 1.0f / m->outputStep;
    const float *src = blob.ptr<float>();
    uint16_t *dst = t->data.data();
    for (int b = 0; b < n; ++b) {
        const float *img = src + static_cast<size_t>(b) * c * plane;
        uint16_t *d = dst + static_cast<size_t>(b) * c * plane;
        for (size_t i = 0; i < plane; ++i) {
            for (int ch = 0; ch < c; ++ch) {
                d[i * c + ch] = Quantise(img[ch * plane + i], invStep, m->outputZeroPoint);
            }
        }
    }
}

// Runs with the manager's mu held by the caller of NNModelRun, who is waiting for this job, so it
// must not lock that mutex again. Everything about names and shapes is settled before the network
// is touched, and outputs are written last.
int RunLocked(NNModelManager *m, NNTensorBuffer **inputs, uint32_t inputCount, NNTensorBuffer **outputs,
              uint32_t outputCount)
{
    // Every declared input must be fed exactly by one tensor of the same name and shape.
    for (const auto &in : m->info.inputs) {
        const NNTensorBuffer *found = nullptr;
        for (uint32_t i = 0; i < inputCount; ++i) {
            if (inputs[i]->name == in.name) found = inputs[i];
        }
        if (found == nullptr) {
            Log("NNModelRun: model input %s has no tensor", in.name.c_str());
            return kNNUnknownTensor;
        }
    }
    // The opposite direction of the loop above: that one finds model inputs without a tensor, this
    // one finds tensors that the model does not know or that differ in shape.
    for (uint32_t i = 0; i < inputCount; ++i) {
        const auto *in = Find(m->info.inputs, inputs[i]->name);
        if (in == nullptr) {
            Log("NNModelRun: input tensor %s is not an input of model %s", inputs[i]->name.c_str(),
                m->modelName.c_str());
            return kNNUnknownTensor;
        }
        if (!SameShape(inputs[i], in->shape[0], in->shape[1], in->shape[2], in->shape[3])) {
            Log("NNModelRun: input %s is %d %d %d %d (N C W H), model wants %lld %lld %lld %lld (N C H W)",
                in->name.c_str(), inputs[i]->dims[0], inputs[i]->dims[1], inputs[i]->dims[2], inputs[i]->dims[3],
                static_cast<long long>(in->shape[0]), static_cast<long long>(in->shape[1]),
                static_cast<long long>(in->shape[2]), static_cast<long long>(in->shape[3]));
            return kNNShapeMismatch;
        }
    }
    // Filled in the caller's order, so results[i] belongs to outputs[i] however the model lists
    // its outputs.
    std::vector<cv::String> outNames;
    for (uint32_t i = 0; i < outputCount; ++i) {
        const auto *out = Find(m->info.outputs, outputs[i]->name);
        if (out == nullptr) {
            Log("NNModelRun: output tensor %s is not an output of model %s", outputs[i]->name.c_str(),
                m->modelName.c_str());
            return kNNUnknownTensor;
        }
        if (!SameShape(outputs[i], out->shape[0], out->shape[1], out->shape[2], out->shape[3])) {
            Log("NNModelRun: output %s is %d %d %d %d (N C W H), model gives %lld %lld %lld %lld (N C H W)",
                out->name.c_str(), outputs[i]->dims[0], outputs[i]->dims[1], outputs[i]->dims[2],
                outputs[i]->dims[3], static_cast<long long>(out->shape[0]), static_cast<long long>(out->shape[1]),
                static_cast<long long>(out->shape[2]), static_cast<long long>(out->shape[3]));
            return kNNShapeMismatch;
        }
        outNames.push_back(out->name);
    }
    try {
        // Setting the count re-creates OpenCV's thread pool under any network running on it from another
        // manager: only when someone changed it, and one thread at a time.
        {
            static std::mutex threadsMu;
            std::lock_guard<std::mutex> threadsLock(threadsMu);
            if (cv::getNumThreads() != cv::getNumberOfCPUs()) cv::setNumThreads(cv::getNumberOfCPUs());
        }
        std::vector<cv::Mat> blobs(inputCount);
        for (uint32_t i = 0; i < inputCount; ++i) {
            ToBlob(inputs[i], m, &blobs[i]);
            m->net.setInput(blobs[i], inputs[i]->name);
        }
        std::vector<cv::Mat> results;
        m->net.forward(results, outNames);
        if (results.size() != outputCount) {
            Log("NNModelRun: network gave %zu outputs, %u asked", results.size(), outputCount);
            return kNNRunFailed;
        }
        for (uint32_t i = 0; i < outputCount; ++i) {
            const cv::Mat &r = results[i];
            // FromBlob relies on these three facts. Only the number of elements is compared here;
            // the declared shape was compared with the tensor above.
            if (r.type() != CV_32F || !r.isContinuous() || r.total() != ElementCount(outputs[i]->dims)) {
                Log("NNModelRun: output %s has %zu elements, tensor holds %zu", outputs[i]->name.c_str(),
                    static_cast<size_t>(r.total()), ElementCount(outputs[i]->dims));
                return kNNShapeMismatch;
            }
        }
        // A separate loop after the checks: if the second result does not fit, the first output
        // tensor has not been overwritten either.
        for (uint32_t i = 0; i < outputCount; ++i) FromBlob(results[i], m, outputs[i]);
    } catch (const cv::Exception &e) {
        Log("NNModelRun: network failed: %s", e.what());
        return kNNRunFailed;
    } catch (const std::exception &e) {
        Log("NNModelRun: network failed: %s", e.what());
        return kNNRunFailed;
    }
    return 0;
}

}  // namespace

extern "C" {

NNModelManager *NNModelManagerCreateWithConfig(NNModelManagerConfig *config)
{
    if (config == nullptr) {
        Log("NNModelManagerCreateWithConfig: config is null");
        return nullptr;
    }
    NNModelManager *m = new (std::nothrow) NNModelManager();
    if (m == nullptr) {
        Log("NNModelManagerCreateWithConfig: out of memory");
        return nullptr;
    }
    // Written back to the caller's config once the manager has been allocated; the failing paths
    // above leave config untouched.
    config->sdkVersion = NN_SDK_VERSION;
    std::lock_guard<std::mutex> lock(g_registryMu);
    g_managers.insert(m);
    return m;
}

// The tensor starts zero-filled and belongs to the caller, who releases it with
// NNTensorBufferDestroy. One made after a model was loaded is not compared with that model here; a
// mismatch then shows up at the run.
NNTensorBuffer *NNTensorBufferCreateWithConfig(NNModelManager *manager, const NNTensorBufferDesc *desc)
{
    if (!IsManager(manager) || desc == nullptr) {
        Log("NNTensorBufferCreateWithConfig: unknown manager %p or null desc %p", static_cast<void *>(manager),
            static_cast<const void *>(desc));
        return nullptr;
    }
    if (desc->dataType != NN_TENSOR_TYPE_U16) {
        Log("NNTensorBufferCreateWithConfig: element type %u unsupported (only %u, u16)", desc->dataType,
            NN_TENSOR_TYPE_U16);
        return nullptr;
    }
    if (desc->name == nullptr || desc->name[0] == '\0' || std::strlen(desc->name) > 255) {
        Log("NNTensorBufferCreateWithConfig: tensor name missing or too long");
        return nullptr;
    }
    // The limit is tested after each factor, so the product cannot overflow a 64-bit size_t: at
    // most 2^28 times 2^20 is 2^48. Exactly 2^28 elements, 512 MiB of u16, still passes.
    size_t count = 1;
    for (int i = 0; i < 4; ++i) {
        if (desc->dims[i] <= 0 || desc->dims[i] > (1 << 20)) {
            Log("NNTensorBufferCreateWithConfig: %s dimension %d is %d", desc->name, i, desc->dims[i]);
            return nullptr;
        }
        count *= static_cast<size_t>(desc->dims[i]);
        if (count > (static_cast<size_t>(1) << 28)) {
            Log("NNTensorBufferCreateWithConfig: %s is too large", desc->name);
            return nullptr;
        }
    }
    NNTensorBuffer *t = new (std::nothrow) NNTensorBuffer();
    if (t == nullptr) return nullptr;
    // The name and the buffer can throw for lack of memory, and callers of this C interface expect
    // null instead. Nothing is registered yet, so deleting the tensor undoes everything.
    try {
        t->name = desc->name;
        t->data.assign(count, 0);
    } catch (const std::exception &) {
        delete t;
        Log("NNTensorBufferCreateWithConfig: out of memory for %s", desc->name);
        return nullptr;
    }
    std::memcpy(t->dims, desc->dims, sizeof(t->dims));
    std::lock_guard<std::mutex> lock(g_registryMu);
    try {
        // If the second insertion throws, the first must be taken back, or the manager would keep
        // a pointer to a deleted tensor. If push_back itself threw, the removal below finds
        // nothing and does no harm.
        manager->tensors.push_back(t);
        g_tensors.insert(t);
    } catch (const std::exception &) {
        manager->tensors.erase(std::remove(manager->tensors.begin(), manager->tensors.end(), t),
                               manager->tensors.end());
        delete t;
        Log("NNTensorBufferCreateWithConfig: out of memory for %s", desc->name);
        return nullptr;
    }
    t->manager = manager;
    return t;
}

// The checks run from cheap to costly and each prepares the next: parsing, graph subset, value
// shapes, tensors, quantisation, and at last OpenCV's import. A refusal at any step leaves loaded
// false, so the same manager can try another model.
int NNModelLoadFromBuffer(NNModelManager *manager, const NNModelLoadConfig *config, uint32_t count)
{
    if (!IsManager(manager) || config == nullptr || count != 1) {
        Log("NNModelLoadFromBuffer: unknown manager, null config or count %u (only 1)", count);
        return kNNBadArgument;
    }
    if (config->magic != NN_LOAD_MAGIC || config->modelName == nullptr || config->modelData == nullptr ||
        config->modelSize == 0) {
        Log("NNModelLoadFromBuffer: bad load config (magic 0x%08x, name %p, data %p, size %u)", config->magic,
            static_cast<const void *>(config->modelName), config->modelData, config->modelSize);
        return kNNBadArgument;
    }
    std::lock_guard<std::mutex> lock(manager->mu);
    if (manager->loaded) {
        Log("NNModelLoadFromBuffer: manager already holds model %s", manager->modelName.c_str());
        return kNNAlreadyLoaded;
    }
    std::string error;
    nnadapter::OnnxInfo info;
    if (!nnadapter::ParseOnnxInfo(static_cast<const uint8_t *>(config->modelData), config->modelSize, &info,
                                  &error)) {
        Log("NNModelLoadFromBuffer: %s is not an ONNX model: %s", config->modelName, error.c_str());
        return kNNBadModel;
    }
    // OpenCV's importer trusts the graph's structure: only the checked subset reaches it.
    if (!nnadapter::CheckOnnxGraph(info, &error)) {
        Log("NNModelLoadFromBuffer: %s is refused: %s", config->modelName, error.c_str());
        return kNNBadModel;
    }
    for (const auto &v : info.inputs) {
        if (!CheckValueInfo(v)) return kNNBadModel;
    }
    for (const auto &v : info.outputs) {
        if (!CheckValueInfo(v)) return kNNBadModel;
    }
    const int tensorsOk = CheckTensorsAgainstModel(manager, info, config->modelName);
    if (tensorsOk != 0) return tensorsOk;
    // Stored first because ReadQuantisation takes its metadata from the manager. If that fails,
    // the next load attempt that gets this far overwrites it.
    manager->info = info;
    if (!ReadQuantisation(manager)) return kNNBadModel;
    int rc = 0;
    try {
        // The job may use the locals by reference and write to the manager without locking,
        // because this thread holds mu and stays in Run until the job is done.
        NpuThread::Get().Run([&] {
            try {
                cv::dnn::Net net = cv::dnn::readNetFromONNX(static_cast<const char *>(config->modelData),
                                                            config->modelSize);
                if (net.empty()) {
                    Log("NNModelLoadFromBuffer: %s holds no network", config->modelName);
                    rc = kNNBadModel;
                    return;
                }
                net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
                net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
                manager->net = net;
                manager->modelName = config->modelName;
            } catch (const cv::Exception &e) {
                // Only OpenCV's own exceptions are handled on the NPU thread. Others, such as a
                // failed allocation, travel through Run to the outer catch and give the same code.
                Log("NNModelLoadFromBuffer: %s does not load: %s", config->modelName, e.what());
                rc = kNNBadModel;
            }
        });
    } catch (const std::exception &e) {
        Log("NNModelLoadFromBuffer: %s does not load: %s", config->modelName, e.what());
        rc = kNNBadModel;
    }
    if (rc != 0) return rc;
    manager->loaded = true;
    ++g_loadedModels;
    return 0;
}

// The pointer leads straight into the tensor's buffer and stays valid until the tensor is
// destroyed, as the buffer is not resized after creation. No manager lock is taken, so a caller
// must order its own reads and writes against a run on another thread.
void *NNTensorBufferGetData(NNTensorBuffer *tensor)
{
    if (!IsTensor(tensor)) {
        Log("NNTensorBufferGetData: unknown tensor %p", static_cast<void *>(tensor));
        return nullptr;
    }
    return tensor->data.data();
}

// Tensors have to be registered and to match the model by name and shape; they need not have been
// made on this manager. The model name must equal the one given at load.
int NNModelRun(NNModelManager *manager, const char *modelName, NNTensorBuffer **inputs, uint32_t inputCount,
               NNTensorBuffer **outputs, uint32_t outputCount, int32_t timeoutMs)
{
    (void)timeoutMs;  // the CPU run always completes
    if (!IsManager(manager) || modelName == nullptr || inputs == nullptr || outputs == nullptr ||
        inputCount == 0 || outputCount == 0 || inputCount > 16 || outputCount > 16) {
        Log("NNModelRun: bad arguments (manager %p, name %p, %u inputs, %u outputs)", static_cast<void *>(manager),
            static_cast<const void *>(modelName), inputCount, outputCount);
        return kNNBadArgument;
    }
    // The whole array is checked before RunLocked reads names and dims through these pointers;
    // IsTensor also refuses null entries.
    for (uint32_t i = 0; i < inputCount; ++i) {
        if (!IsTensor(inputs[i])) {
            Log("NNModelRun: input %u is not a tensor", i);
            return kNNBadArgument;
        }
    }
    for (uint32_t i = 0; i < outputCount; ++i) {
        if (!IsTensor(outputs[i])) {
            Log("NNModelRun: output %u is not a tensor", i);
            return kNNBadArgument;
        }
    }
    std::lock_guard<std::mutex> lock(manager->mu);
    if (!manager->loaded) {
        Log("NNModelRun: no model loaded");
        return kNNNotLoaded;
    }
    if (manager->modelName != modelName) {
        Log("NNModelRun: model %s is not loaded (manager holds %s)", modelName, manager->modelName.c_str());
        return kNNBadArgument;
    }
    // Starts as a failure, so only a RunLocked that reached its end can report success.
    int rc = kNNRunFailed;
    try {
        NpuThread::Get().Run([&] { rc = RunLocked(manager, inputs, inputCount, outputs, outputCount); });
    } catch (const std::exception &e) {
        Log("NNModelRun: network failed: %s", e.what());
        rc = kNNRunFailed;
    }
    return rc;
}

// Fills the request's entries in order and stops at the first bad one, so after an error the
// entries before it have already been written.
int NNSendRequestCmd(NNModelManager *manager, int32_t cmd, void *reserved, void *request)
{
    (void)reserved;
    if (!IsManager(manager)) {
        Log("NNSendRequestCmd: unknown manager %p", static_cast<void *>(manager));
        return kNNBadArgument;
    }
    if (cmd != NN_CMD_QUANT_PARAM) {
        Log("NNSendRequestCmd: command %d unsupported", cmd);
        return kNNUnsupportedCmd;
    }
    auto *req = static_cast<NNQuantParamRequest *>(request);
    if (req == nullptr || req->count == 0 || req->count > 16 || req->entrySize != NN_QUANT_PARAM_ENTRY_SIZE ||
        req->params == nullptr) {
        Log("NNSendRequestCmd: bad quantisation request");
        return kNNBadArgument;
    }
    std::lock_guard<std::mutex> lock(manager->mu);
    if (!manager->loaded) {
        Log("NNSendRequestCmd: no model loaded");
        return kNNNotLoaded;
    }
    for (uint32_t i = 0; i < req->count; ++i) {
        NNQuantParam &p = req->params[i];
        if (!IsTensor(p.tensor)) {
            Log("NNSendRequestCmd: entry %u names no tensor", i);
            return kNNBadArgument;
        }
        // An output reports the metadata values that Quantise works with, so the caller recovers a
        // real value as (q - equivalentTo0) * quantizedStepSize.
        if (Find(manager->info.outputs, p.tensor->name) != nullptr) {
            p.equivalentTo0 = manager->outputZeroPoint;
            p.quantizedStepSize = manager->outputStep;
        } else if (Find(manager->info.inputs, p.tensor->name) != nullptr) {
            // Inputs declare a minimum and a range, so step and zero are derived with the same
            // scale as in ToBlob. With 8 bits, minimum -51 and range 255 the step is 1 and the
            // zero 51, and ToBlob turns 51 back into 0. A positive minimum gives a negative zero.
            const float maxQ = static_cast<float>((1 << manager->inputBits) - 1);
            p.quantizedStepSize = manager->inputRange / maxQ;
            p.equivalentTo0 = static_cast<int32_t>(std::lround(-manager->inputMin / p.quantizedStepSize));
        } else {
            Log("NNSendRequestCmd: tensor %s is not part of model %s", p.tensor->name.c_str(),
                manager->modelName.c_str());
            return kNNUnknownTensor;
        }
    }
    return 0;
}

// The manager stays usable and can load again. Its tensors stay as they are, but the next load
// compares them with the new model.
int NNModelUnload(NNModelManager *manager)
{
    if (!IsManager(manager)) {
        Log("NNModelUnload: unknown manager %p", static_cast<void *>(manager));
        return kNNBadArgument;
    }
    std::lock_guard<std::mutex> lock(manager->mu);
    if (!manager->loaded) {
        Log("NNModelUnload: no model loaded");
        return kNNNotLoaded;
    }
    DropNet(manager);
    manager->loaded = false;
    --g_loadedModels;
    // Read after the release, so an injected code reports failure for a model that is already
    // gone; a second unload then returns kNNNotLoaded.
    const int injected = g_unloadFailure.load();
    if (injected != 0) {
        Log("NNModelUnload: failing with %d as the host setting asks", injected);
        return injected;
    }
    return 0;
}

// Erasing from the registry is both the test and the claim: when two threads pass the same tensor,
// just one gets a count of 1 and goes on to delete it.
void NNTensorBufferDestroy(NNTensorBuffer *tensor)
{
    {
        std::lock_guard<std::mutex> lock(g_registryMu);
        if (tensor == nullptr || g_tensors.erase(tensor) == 0) {
            Log("NNTensorBufferDestroy: unknown tensor %p", static_cast<void *>(tensor));
            return;
        }
        // Null when the manager was destroyed first; then there is no list left to clean up.
        if (tensor->manager != nullptr) {
            auto &list = tensor->manager->tensors;
            list.erase(std::remove(list.begin(), list.end(), tensor), list.end());
        }
    }
    delete tensor;
}

// Works with a model still loaded, so an unload beforehand is optional. It does not take mu, so no
// other call may be running on this manager. Its tensors are not deleted; the caller still
// destroys each of them.
void NNModelManagerDestroy(NNModelManager *manager)
{
    {
        std::lock_guard<std::mutex> lock(g_registryMu);
        if (manager == nullptr || g_managers.erase(manager) == 0) {
            Log("NNModelManagerDestroy: unknown manager %p", static_cast<void *>(manager));
            return;
        }
        // Without this, destroying such a tensor later would edit the list of a deleted manager.
        for (NNTensorBuffer *t : manager->tensors) t->manager = nullptr;  // tensors may outlive their manager
    }
    if (manager->loaded) --g_loadedModels;
    // Done before the delete, whose member destructors would otherwise drop the network on the
    // caller's thread.
    DropNet(manager);
    delete manager;
}

// The two set sizes are read under one lock and belong to the same moment. The model count changes
// outside that lock, so it can differ by a load or unload in progress.
NNHostCounts NNHostGetCounts(void)
{
    std::lock_guard<std::mutex> lock(g_registryMu);
    NNHostCounts c;
    c.managers = static_cast<int64_t>(g_managers.size());
    c.tensors = static_cast<int64_t>(g_tensors.size());
    c.loadedModels = g_loadedModels.load();
    return c;
}

void NNHostSetUnloadFailure(int code)
{
    g_unloadFailure.store(code);
}

// Turning quiet off sets OpenCV's level to warning, whatever level was in force before.
void NNHostSetQuiet(int quiet)
{
    g_quiet.store(quiet != 0);
    // OpenCV's importer reports what it refuses on its own.
    cv::utils::logging::setLogLevel(quiet != 0 ? cv::utils::logging::LOG_LEVEL_SILENT
                                               : cv::utils::logging::LOG_LEVEL_WARNING);
}

}  // extern "C"
