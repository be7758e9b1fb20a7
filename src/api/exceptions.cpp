// The one handler that turns an exception at the library's edge into a result code and a log line.
#include "api/exceptions.h"

#include <exception>
#include <new>

#include "diag/log.h"
#include "quelon/quelon.h"

namespace quelon {

int32_t CaughtResult(const char *where) noexcept
{
    const char *name = where != nullptr ? where : "";
    try {
        throw;
    } catch (const std::bad_alloc &) {
        QLOG_AS(kLogError, name, "out of memory!");
        return RC_OutOfMemory;
    } catch (const std::exception &e) {
        QLOG_AS(kLogError, name, "exception: %s", e.what());
        return RC_Error;
    } catch (...) {
        QLOG_AS(kLogError, name, "unknown exception");
        return RC_Error;
    }
}

}  // namespace quelon
