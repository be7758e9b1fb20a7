// Coefficient table of the GPU frame upscaling: 64 phase records of a 4x4 cubic kernel in Q12 plus their sum.
#ifndef QUELON_GPU_LANCZOS_TABLE_H
#define QUELON_GPU_LANCZOS_TABLE_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace quelon {

constexpr size_t kLanczosRecords = 64;
constexpr size_t kLanczosRecordLen = 17;  // 16 taps, then their sum
constexpr size_t kLanczosTableBytes = kLanczosRecords * kLanczosRecordLen * sizeof(int16_t);

using LanczosTable = std::array<int16_t, kLanczosRecords * kLanczosRecordLen>;

// Cubic convolution weight with a = -0.8, in double precision.
double CubicWeight(double x);

// Builds the table: record 8p+q is vertical phase p/8 by horizontal phase q/8.
LanczosTable MakeLanczosNoSharpen();

extern const LanczosTable g_dLanczosNoSharpen;

}  // namespace quelon

#endif
