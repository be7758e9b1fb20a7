# QUELON_FUZZ: coverage instrumentation for libFuzzer on every target of the tree; the fuzz targets themselves
# (tests/fuzz) link the fuzzer's main.
if(QUELON_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUELON_FUZZ needs clang (libFuzzer): configure with CC=clang CXX=clang++")
  endif()
  if(NOT QUELON_BUILD_TESTS OR NOT QUELON_BUILD_TOOLS)
    message(FATAL_ERROR "QUELON_FUZZ needs QUELON_BUILD_TESTS and QUELON_BUILD_TOOLS (models, kernels)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
