// The upscaling coefficient table, generated once from the cubic rule.
#include "gpu/lanczos_table.h"

#include <cmath>

namespace quelon {

// Computes integer filter weights for resampling at steps of an eighth of a sample. The cubic
// weight is sampled at four taps for each of eight phases, then every pair of phases is multiplied
// into a 4x4 record.
double CubicWeight(double x)
{
    double a = std::fabs(x);
    if (a <= 1.0) return 1.2 * a * a * a - 2.2 * a * a + 1.0;
    if (a < 2.0) return -0.8 * a * a * a + 4.0 * a * a - 6.4 * a + 3.2;
    return 0.0;
}

LanczosTable MakeLanczosNoSharpen()
{
    // Taps at -1, 0, +1, +2 samples for phase t, each rounded to single precision.
    float w[8][4];
    for (int p = 0; p < 8; ++p) {
        double t = p / 8.0;
        w[p][0] = static_cast<float>(CubicWeight(t + 1.0));
        w[p][1] = static_cast<float>(CubicWeight(t));
        w[p][2] = static_cast<float>(CubicWeight(1.0 - t));
        w[p][3] = static_cast<float>(CubicWeight(2.0 - t));
    }
    LanczosTable table{};
    for (int p = 0; p < 8; ++p) {
        for (int q = 0; q < 8; ++q) {
            int16_t *rec = &table[static_cast<size_t>(8 * p + q) * kLanczosRecordLen];
            int sum = 0;
            for (int i = 0; i < 4; ++i) {
                for (int j = 0; j < 4; ++j) {
                    float prod = w[p][i] * w[q][j];
                    float scaled = prod * 4096.0f;
                    // Truncation drops fractions toward zero, so a sum can miss 4096: record 0 has
                    // the single tap 4096, but record 9 adds up to 4095.
                    auto v = static_cast<int16_t>(std::trunc(scaled));
                    rec[i * 4 + j] = v;
                    sum += v;
                }
            }
            rec[16] = static_cast<int16_t>(sum);
        }
    }
    return table;
}

// Filled during static initialisation, so initialisers in other source files must not rely on its
// contents.
const LanczosTable g_dLanczosNoSharpen = MakeLanczosNoSharpen();

}  // namespace quelon
