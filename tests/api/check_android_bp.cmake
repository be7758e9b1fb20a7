# Fails unless the srcs of Android.bp (BP) are exactly the library sources the CMake build compiles (SOURCES,
# one path a line, relative to the source tree).
file(READ ${BP} bp)
if(NOT bp MATCHES "\n    srcs: \\[([^]]*)\\]")
  message(FATAL_ERROR "${BP}: no srcs list")
endif()
string(REGEX MATCHALL "\"[^\"]+\"" listed "${CMAKE_MATCH_1}")
list(TRANSFORM listed REPLACE "\"" "")
list(SORT listed)
file(STRINGS ${SOURCES} built)
list(SORT built)
set(missing ${built})
list(REMOVE_ITEM missing ${listed})
set(extra ${listed})
list(REMOVE_ITEM extra ${built})
if(missing OR extra)
  message(FATAL_ERROR "Android.bp srcs differ from the CMake build's sources (the phone build compiles that list: "
    "name a new, moved or removed source there too)\n"
    "  missing from Android.bp: ${missing}\n  listed but not built: ${extra}")
endif()
list(LENGTH built n)
message(STATUS "Android.bp lists the ${n} library sources")
