# Cross build for aarch64 Linux with Debian's cross compiler and the arm64 libraries installed beside the
# host's (multiarch); ctest runs each test program under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries and packages of the target only; programs (python, the emulator) of the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# libopencv-dev:arm64 (the only package with OpenCV's CMake file) replaces the host's; the component
# packages install beside it, and this folder's OpenCVConfig.cmake finds their libraries.
set(OpenCV_DIR "${CMAKE_CURRENT_LIST_DIR}/aarch64" CACHE PATH "OpenCV package file for the arm64 components")

# The emulator runs the programs with the multiarch loader and C library (libc6:arm64). No -L prefix: with
# -L /usr/aarch64-linux-gnu the loader comes from the cross toolchain's copy of glibc and the C library from
# multiarch, two builds that do not match, and every program hangs in its first thread start.
find_program(QUELON_QEMU NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
# The CPU of the whole suite: "max" has NEON, SVE and SVE2; 128-bit vectors as on current phone cores, so the
# dispatch picks SVE2_128 and every other target is compared with the C rows too.
set(QUELON_QEMU_CPU "max,sve-default-vector-length=16" CACHE STRING "qemu-aarch64 -cpu for the test programs")
set(CMAKE_CROSSCOMPILING_EMULATOR "${QUELON_QEMU};-cpu;${QUELON_QEMU_CPU}" CACHE STRING "" FORCE)
# Highway targets that CPU must offer, best first, for the check that no vector row goes untested.
set(QUELON_EXPECT_HWY_TARGETS "SVE2_128,SVE2,SVE,NEON" CACHE STRING "")
# The programs that compare vector rows run again on these CPUs (name|cpu|targets): 256- and 512-bit SVE,
# and a core with NEON only, where the dispatch takes the NEON rows for the frame-level results as well.
set(QUELON_VECTOR_CPUS
  "sve256|max,sve-default-vector-length=32|SVE_256,SVE2,SVE,NEON"
  "sve512|max,sve-default-vector-length=64|SVE2,SVE,NEON"
  "neon|max,sve=off|NEON"
  CACHE STRING "")
