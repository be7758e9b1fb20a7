// Host trace markers: sections as Chrome trace-event JSON in the file named by QUELON_TRACE_FILE.
#include <cutils/trace.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "quelon_host/android_host.h"

// Writes begin and end markers from all threads into one JSON array. atrace_setup opens the file
// and its array once, Emit appends one comma-ended object per marker, and CloseTraceChecked adds
// the last object and the bracket. The file pointer, guarded by the mutex, doubles as the state:
// while it is null, markers are dropped. Closing happens through FinishTrace or at exit, whichever
// comes first.
std::atomic<bool> atrace_is_ready{false};
uint64_t atrace_enabled_tags = 0;

namespace {

struct TraceFile {
    std::mutex mutex;
    FILE *file = nullptr;
    std::set<long> namedThreads;
};

TraceFile &Trace()
{
    static TraceFile *t = new TraceFile;  // outlives every thread that may still trace at exit
    return *t;
}

std::once_flag g_setupOnce;

long ThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

double NowMicros()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    // Present-day times are near 1.8e15 microseconds, below 2^53 (about 9e15), so a double holds
    // them exactly.
    return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec);
}

void WriteEscaped(FILE *f, const char *s)
{
    for (; *s != '\0'; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c == '"' || c == '\\') {
            std::fputc('\\', f);
            std::fputc(c, f);
        } else if (c < 0x20) {
            std::fprintf(f, "\\u%04x", c);
        } else {
            std::fputc(c, f);
        }
    }
}

// 1 when the file was written and closed without error, 0 when none was open, minus the error number of
// a failed write.
int CloseTraceChecked()
{
    TraceFile &t = Trace();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.file == nullptr) return 0;
    // This entry ends without a comma, which lets every earlier one end with a comma and the array
    // still parse.
    std::fprintf(t.file, "{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":%d,\"args\":{\"name\":\"quelon\"}}]\n",
                 static_cast<int>(getpid()));
    // The flush repeats the write that failed, if one did, and tells why.
    int err = std::fflush(t.file) != 0 ? errno : 0;
    // An earlier write may have failed even though this flush succeeds; its errno is gone by now,
    // so EIO stands in.
    if (err == 0 && std::ferror(t.file) != 0) err = EIO;
    if (std::fclose(t.file) != 0 && err == 0) err = errno;
    // The stream is gone even when fclose fails. Null makes later markers, flushes and the exit
    // handler do nothing.
    t.file = nullptr;
    return err != 0 ? -err : 1;
}

void CloseTrace() { CloseTraceChecked(); }

void Emit(char phase, const char *name)
{
    TraceFile &t = Trace();
    long tid = ThreadId();
    // Taken before the lock so that waiting for other threads doesn't shift the time; entries of
    // different threads can therefore land slightly out of time order.
    double ts = NowMicros();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.file == nullptr) return;
    int pid = static_cast<int>(getpid());
    // insert reports true only for a thread id not seen before, so each thread's name is written
    // once, ahead of its first event.
    if (t.namedThreads.insert(tid).second) {
        char tname[32] = "thread";
        pthread_getname_np(pthread_self(), tname, sizeof(tname));
        std::fprintf(t.file, "{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":%d,\"tid\":%ld,\"args\":{\"name\":\"", pid,
                     tid);
        WriteEscaped(t.file, tname);
        std::fputs("\"}},\n", t.file);
    }
    std::fprintf(t.file, "{\"ph\":\"%c\",\"pid\":%d,\"tid\":%ld,\"ts\":%.0f", phase, pid, tid, ts);
    if (name != nullptr) {
        std::fputs(",\"cat\":\"camera\",\"name\":\"", t.file);
        WriteEscaped(t.file, name);
        std::fputc('"', t.file);
    }
    std::fputs("},\n", t.file);
}

}  // namespace

extern "C" void atrace_setup(void)
{
    std::call_once(g_setupOnce, [] {
        const char *path = std::getenv("QUELON_TRACE_FILE");
        if (path != nullptr && *path != '\0') {
            FILE *f = std::fopen(path, "we");
            if (f == nullptr) {
                std::fprintf(stderr, "trace: cannot open %s\n", path);
            } else {
                std::fputs("[\n", f);
                Trace().file = f;
                atrace_enabled_tags = ATRACE_TAG_CAMERA;
                std::atexit(CloseTrace);
            }
        }
        // Stored last, with release order, so a thread that loads true with acquire also sees the
        // mask. It is set without a file too, and the mask then stays 0.
        atrace_is_ready.store(true, std::memory_order_release);
    });
}

// A null name becomes an empty string because Emit takes null to mean an event without a name, the
// form used for section ends.
extern "C" void atrace_begin_body(const char *name) { Emit('B', name != nullptr ? name : ""); }

extern "C" void atrace_end_body(void) { Emit('E', nullptr); }

namespace quelon_host {

void FlushTrace()
{
    TraceFile &t = Trace();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.file != nullptr) std::fflush(t.file);
}

int FinishTrace() { return CloseTraceChecked(); }

}  // namespace quelon_host
