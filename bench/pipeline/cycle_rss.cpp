// Memory over many Init/Process/Destroy cycles on the sample photo with the host model, as a camera that is
// opened and closed for every shot would drive the library. At the chosen cycles it prints the resident set
// split by kind, the C heap as the allocator sees it (in use in its arenas, in mmapped chunks, and free but kept
// in the arenas), threads, descriptors and the
// camera pool's live blocks, so that growth can be told apart: blocks or heap in use that grow are held by
// someone, heap that is free but kept is the allocator's retention. Not a pass/fail test: it reports.
//
// usage: pipeline_cycle_rss [--cycles N] [--at a,b,c] [--trim-each-cycle] [--arenas N]
#include <dirent.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "campool/campool.h"
#include "campool/records.h"
#include "nnadapter/nn_adapter_host.h"
#include "quelon/quelon.h"
#include "quelon_host/android_host.h"

namespace {

// The kB value of a /proc/self/status line, in MB.
double StatusMb(const char *key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') {
            return std::atof(line.c_str() + n + 1) / 1024.0;
        }
    }
    return -1;
}

int CountEntries(const char *dir)
{
    DIR *d = opendir(dir);
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
    return n;
}

// Arenas of the C heap: the <heap nr=...> entries of malloc_info.
int HeapArenas()
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    if (f == nullptr) return -1;
    malloc_info(0, f);
    std::fclose(f);
    int n = 0;
    for (const char *p = buf; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++n;
    std::free(buf);
    return n;
}

void Report(int cycle)
{
    const struct mallinfo2 mi = mallinfo2();
    const double mb = 1024.0 * 1024.0;
    const NNHostCounts nn = NNHostGetCounts();
    std::printf("%6d %8.1f %8.1f %8.1f %8.1f %9.1f %9.1f %9.1f %7d %7d %5d %6zu %6lld\n", cycle,
                StatusMb("VmRSS"), StatusMb("RssAnon"), StatusMb("RssFile"), StatusMb("RssShmem"),
                static_cast<double>(mi.uordblks) / mb, static_cast<double>(mi.hblkhd) / mb,
                static_cast<double>(mi.fordblks) / mb,
                HeapArenas(), CountEntries("/proc/self/task"), CountEntries("/proc/self/fd"),
                campool::GetStats().liveBlocks, static_cast<long long>(nn.managers + nn.tensors + nn.loadedModels));
    std::fflush(stdout);
}

struct Face {
    float box[4];
    float lm[10];
    float angles[3];
};

// The sample photo's one face, as its face list gives it.
QuelonFaceInfo SampleFace()
{
    const Face f = {{172.0f, 68.0f, 276.0f, 190.0f},
                    {202.5f, 101.0f, 246.0f, 103.0f, 223.0f, 122.0f, 204.0f, 140.0f, 242.5f, 141.0f},
                    {0.0f, 0.0f, 2.5f}};
    QuelonFaceInfo q;
    std::memset(&q, 0, sizeof(q));
    q.ptLeftTop = {f.box[0], f.box[1]};
    q.ptRightBottom = {f.box[2], f.box[3]};
    q.faceLM.ptLeftEye = {f.lm[0], f.lm[1]};
    q.faceLM.ptRightEye = {f.lm[2], f.lm[3]};
    q.faceLM.ptNoseTip = {f.lm[4], f.lm[5]};
    q.faceLM.ptLeftMouth = {f.lm[6], f.lm[7]};
    q.faceLM.ptRightMouth = {f.lm[8], f.lm[9]};
    q.faceAG.pitch = f.angles[0];
    q.faceAG.yaw = f.angles[1];
    q.faceAG.roll = f.angles[2];
    return q;
}

// The photo as NV12 in a pool frame.
bool LoadPhoto(const std::string &path, std::unique_ptr<campool::Nv12Frame> *frame)
{
    cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
    if (bgr.empty() || bgr.cols % 2 != 0 || bgr.rows % 2 != 0) return false;
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    const int w = bgr.cols, h = bgr.rows;
    *frame = std::make_unique<campool::Nv12Frame>(w, h, w, h);
    if (!**frame) return false;
    campool::Nv12Frame &f = **frame;
    std::memcpy(f.y(), i420.data, static_cast<size_t>(w) * h);
    const uint8_t *u = i420.data + static_cast<size_t>(w) * h;
    const uint8_t *v = u + static_cast<size_t>(w / 2) * (h / 2);
    for (int y = 0; y < h / 2; ++y) {
        for (int x = 0; x < w / 2; ++x) {
            f.uv()[static_cast<size_t>(y) * w + 2 * x] = u[y * (w / 2) + x];
            f.uv()[static_cast<size_t>(y) * w + 2 * x + 1] = v[y * (w / 2) + x];
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    int cycles = 1000;
    std::set<int> at = {1, 10, 100, 1000};
    bool trimEachCycle = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--cycles" && i + 1 < argc) {
            cycles = std::atoi(argv[++i]);
        } else if (a == "--at" && i + 1 < argc) {
            at.clear();
            std::stringstream ss(argv[++i]);
            std::string item;
            while (std::getline(ss, item, ',')) at.insert(std::atoi(item.c_str()));
        } else if (a == "--trim-each-cycle") {
            trimEachCycle = true;
        } else if (a == "--arenas" && i + 1 < argc) {
            mallopt(M_ARENA_MAX, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--cycles N] [--at a,b,c] [--trim-each-cycle] [--arenas N]\n", argv[0]);
            return 2;
        }
    }
    setenv("OPENCL_LAYERS", QUELON_BENCH_GPU_PROFILE_LIB, 0);
    setenv("POCL_CACHE_DIR", QUELON_BENCH_POCL_CACHE, 0);
    quelon_host::SetLogSink([](int, const std::string &, const std::string &) {});

    std::unique_ptr<campool::Nv12Frame> in;
    const std::string photo = std::string(QUELON_BENCH_SOURCE_DIR) + "/data/default/astronaut.png";
    if (!LoadPhoto(photo, &in)) {
        std::fprintf(stderr, "cannot read %s\n", photo.c_str());
        return 1;
    }
    campool::Nv12Frame out(in->width(), in->height(), in->stride(), in->sliceHeight());
    const std::string config = std::string(QUELON_BENCH_BINARY_DIR) + "/config";
    QuelonFaceInfo face = SampleFace();

    std::printf("# %d cycles of QuelonInit, one QuelonProcess and QuelonDestroy on %s (%dx%d) with %s%s\n", cycles,
                photo.c_str(), in->width(), in->height(), config.c_str(), trimEachCycle ? ", malloc_trim each cycle" : "");
    std::printf("# cycle    VmRSS  RssAnon  RssFile RssShmem heapInUse heapMmap  heapFree  arenas threads   fds"
                " blocks nnObjs  (MB)\n");
    Report(0);
    int failures = 0;
    for (int c = 1; c <= cycles; ++c) {
        QuelonParam p = campool::FrameParam(*in, out);
        p.configPath = config.c_str();
        campool::SetFaces(&p, &face, 1);
        p.tinyWidth = 320;
        p.tinyHeight = 240;
        p.timeStamp = "cycles_";
        QuelonHandle *h = nullptr;
        if (QuelonInit(&h, &p, sizeof(p)) != 0 || QuelonProcess(h, &p, sizeof(p)) != 0) ++failures;
        if (h != nullptr && QuelonDestroy(&h) != 0) ++failures;
        if (trimEachCycle) malloc_trim(0);
        if (at.count(c) != 0) Report(c);
    }
    malloc_trim(0);
    std::printf("# after malloc_trim(0):\n");
    Report(cycles);
    std::printf("# failed calls: %d\n", failures);
    return failures == 0 ? 0 : 1;
}
