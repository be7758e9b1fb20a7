// Timing and trace scope of one operation: a trace section while it runs, a timing line when it completes.
#ifndef QUELON_DIAG_TIME_SCOPE_H
#define QUELON_DIAG_TIME_SCOPE_H

#include <sys/time.h>

namespace quelon {

// Opens a trace section named label (pmuWithTrace on) at construction and closes it on every exit.
// Done() marks the normal completion: it logs "[ALGOTIME] ..." (pmuEnable on) and closes the section;
// a scope left without Done() (a failure return) logs no timing line.
class AlgoTimeScope {
public:
    // label must outlive the scope (a string literal or __func__).
    explicit AlgoTimeScope(const char *label);
    ~AlgoTimeScope();
    AlgoTimeScope(const AlgoTimeScope &) = delete;
    AlgoTimeScope &operator=(const AlgoTimeScope &) = delete;

    void Done();

    // Elapsed milliseconds between two readings, in single precision as the timing line prints it.
    static float ElapsedMs(const timeval &start, const timeval &end);

private:
    void EndTrace();

    const char *label_;
    timeval start_{};
    bool traceOpen_ = false;
    bool done_ = false;
};

}  // namespace quelon

#endif
