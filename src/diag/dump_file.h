// Debug dump files: the file writer with its path rule, dump names and the time-stamp prefix.
#ifndef QUELON_DIAG_DUMP_FILE_H
#define QUELON_DIAG_DUMP_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace quelon {

// Directory of every dump file, ending with '/' (a build setting; the phone's path by default).
const char *DumpDir();

// True (and logged) for a null path or one holding "./" anywhere ("../" included).
bool IsRelativePath(const char *path);

// Writes length bytes of data to path, replacing the file: 0, RC_OpenFailed, RC_RWFailed or RC_NullPointer.
int32_t WriteFile(const char *path, const void *data, size_t length);

// DumpDir() + prefix + stage + "_width_" + width + "_height_" + height + ".nv12".
std::string MakeDumpPath(const std::string &prefix, const char *stage, int width, int height);

// Local time as "Y-M-D-h-m-s-n_" (plain decimals; n = milliseconds of the clock modulo 100000).
std::string MakeLocalTimeStamp();

}  // namespace quelon

#endif
