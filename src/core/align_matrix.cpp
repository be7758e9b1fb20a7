// Least-squares alignment of five landmarks to the network template, and the float 3 x 3 inverse.
#include "core/align_matrix.h"

#include <cfloat>
#include <cmath>
#include <memory>
#include <new>

#include "diag/log.h"

namespace quelon {

// Entry i is paired with lm[i] in GetWarpMatix, so reordering one list alone would fit mismatched
// points.
const QuelonPoint kFaceTemplate512[kLandmarkCount] = {
    {192.98138427734375f, 239.94708251953125f},
    {318.90277099609375f, 240.193603515625f},
    {256.6341552734375f, 314.01934814453125f},
    {201.26116943359375f, 371.4104309082031f},
    {313.08905029296875f, 371.15118408203125f},
};

namespace {
// Both limits are absolute, not relative to the size of the entries, so scaling a matrix can
// change whether it is refused.
constexpr float kPivotEps = 2.220446e-16f;
constexpr float kDetEps = 2.220446e-16f;

// Converting a double outside float's range is undefined behaviour, so coefficients are tested
// here before the cast.
bool FitsFloat(double v) { return std::isfinite(v) && std::fabs(v) <= static_cast<double>(FLT_MAX); }
}  // namespace

// Forward elimination, then back substitution. x is written only in the second phase, so a return
// of -1 leaves it untouched, while a and r may already be changed. For rows (2 1), (4 5) and r =
// (3, 9), t is 2, the second row becomes 3 with r = 3, and x = (1, 1).
int32_t SolveLinearSystem(double *a, double *r, double *x, int32_t n)
{
    if (a == nullptr || r == nullptr || x == nullptr || n < 1) {
        return -1;
    }
    for (int32_t i = 0; i < n; ++i) {
        float p = static_cast<float>(a[i * n + i]);
        // The negated comparison also catches a NaN pivot. Rows are exchanged only when the
        // diagonal entry fails this test, and the first usable row below is taken, not the
        // largest.
        if (!(std::fabs(p) >= kPivotEps)) {
            int32_t j = i + 1;
            while (j < n && !(std::fabs(static_cast<float>(a[j * n + i])) >= kPivotEps)) {
                ++j;
            }
            if (j == n) {
                return -1;
            }
            // What moves up passes through float; what moves down keeps its precision.
            for (int32_t k = 0; k < n; ++k) {
                const double down = a[i * n + k];
                a[i * n + k] = static_cast<double>(static_cast<float>(a[j * n + k]));
                a[j * n + k] = down;
            }
            const double down = r[i];
            r[i] = static_cast<double>(static_cast<float>(r[j]));
            r[j] = down;
            // The pivot has to be read again after the exchange, since inv is derived from it.
            p = static_cast<float>(a[i * n + i]);
        }
        const float inv = 1.0f / p;
        for (int32_t j = i + 1; j < n; ++j) {
            const double t = static_cast<double>(static_cast<float>(a[j * n + i] * static_cast<double>(inv)));
            // Starts right of the pivot: entries below it are not cleared, and their stale values
            // are never used by later steps or by the back substitution.
            for (int32_t k = i + 1; k < n; ++k) {
                a[j * n + k] = std::fma(-t, a[i * n + k], a[j * n + k]);
            }
            r[j] = std::fma(-t, r[i], r[j]);
        }
    }
    // Runs upwards because row j needs every x[k] with k > j.
    for (int32_t j = n - 1; j >= 0; --j) {
        double s = 0.0;
        for (int32_t k = j + 1; k < n; ++k) {
            s += a[j * n + k] * x[k];
        }
        x[j] = (r[j] - s) / a[j * n + j];
    }
    return 0;
}

// Builds the normal equations of the fit and solves them for all six coefficients. Fewer than
// three points, or points on one line, make the system singular in exact arithmetic.
int32_t FitAffineLeastSquares(const QuelonPoint *from, const QuelonPoint *to, int32_t count, double *coef)
{
    if (from == nullptr || to == nullptr || coef == nullptr || count < 1) {
        return -1;
    }
    double sxx = 0, sxy = 0, syy = 0, sx = 0, sy = 0;
    double rhs[6] = {0, 0, 0, 0, 0, 0};
    for (int32_t i = 0; i < count; ++i) {
        // Coordinates are widened to double first, so the products and sums are not rounded to
        // float.
        const double px = from[i].x, py = from[i].y, qx = to[i].x, qy = to[i].y;
        sxx += px * px;
        sxy += px * py;
        syy += py * py;
        sx += px;
        sy += py;
        rhs[0] += qx * px;
        rhs[1] += qx * py;
        rhs[2] += qx;
        rhs[3] += qy * px;
        rhs[4] += qy * py;
        rhs[5] += qy;
    }
    const double block[3][3] = {{sxx, sxy, sx}, {sxy, syy, sy}, {sx, sy, static_cast<double>(count)}};
    double a[36] = {};
    // The x and y outputs share the same 3 x 3 block but not their unknowns, so it is placed twice
    // on the diagonal with zeros elsewhere: block[1][2] lands in a[8] and a[29].
    for (int32_t rI = 0; rI < 3; ++rI) {
        for (int32_t c = 0; c < 3; ++c) {
            a[rI * 6 + c] = block[rI][c];
            a[(rI + 3) * 6 + (c + 3)] = block[rI][c];
        }
    }
    return SolveLinearSystem(a, rhs, coef, 6);
}

int32_t GetWarpMatix(float *matrix, const QuelonFaceLandmarks &landmarks, int32_t startX, int32_t startY,
                     int32_t netType, int32_t rectangularFlag, int32_t isUnWarp)
{
    if (matrix == nullptr) {
        QLOGE("nullptr! mRighthomgraphy = %p\n", static_cast<void *>(matrix));
        return RC_NullPointer;
    }
    // Returns up to the allocation check leave matrix unwritten; a failed fit further down does
    // overwrite it.
    if (netType != kFaceNetType) {
        QLOGE("QuelonCore::GetWarpMatix unknown network type %d", netType);
        return RC_InvalidArgument;
    }
    std::unique_ptr<QuelonPoint[]> source(new (std::nothrow) QuelonPoint[kLandmarkCount]);
    std::unique_ptr<QuelonPoint[]> target(new (std::nothrow) QuelonPoint[kLandmarkCount]);
    if (!source || !target) {
        QLOGE("QuelonCore::GetWarpMatix point arrays malloc failed");
        return RC_OutOfMemory;
    }
    const QuelonPoint lm[kLandmarkCount] = {landmarks.ptLeftEye, landmarks.ptRightEye, landmarks.ptNoseTip,
                                            landmarks.ptLeftMouth, landmarks.ptRightMouth};
    for (int32_t i = 0; i < kLandmarkCount; ++i) {
        // Moves the landmarks from image coordinates to those of the expanded face, whose corner
        // is at startX, startY.
        source[i].x = lm[i].x - static_cast<float>(startX);
        source[i].y = lm[i].y - static_cast<float>(startY);
        target[i] = kFaceTemplate512[i];
    }
    QLOGI("QuelonCore::GetWarpMatix rectangularFlag=%d, isUnWarp=%d", rectangularFlag, isUnWarp);
    if (rectangularFlag == 1) {
        QLOGD("QuelonCore::GetWarpMatix rectangularFlag open.");
        for (int32_t i = 0; i < kLandmarkCount; ++i) {
            if (isUnWarp != 0) {
                // Centres the 512-high template in 768 rows: (768 - 512) / 2 = 128. x stays as it
                // is because the width is still 512.
                target[i].y = target[i].y + 128.0f;
            } else {
                // Halves the template to 256 x 256 and centres it in 384 rows: (384 - 256) / 2 =
                // 64. The nose tip (256.63, 314.02) becomes about (128.32, 221.01).
                target[i].x = target[i].x * 0.5f;
                target[i].y = std::fmaf(target[i].y, 0.5f, 64.0f);
            }
            QLOGD("QuelonCore::GetWarpMatix, R[%d].x: %f, R[%d].y: %f", i, static_cast<double>(target[i].x), i,
                  static_cast<double>(target[i].y));
        }
    }
    double coef[6] = {0, 0, 0, 0, 0, 0};
    // The template is the source and the landmarks are the destination, which gives the
    // network-to-face direction. Swapping them would yield the opposite mapping.
    const int32_t fit = FitAffineLeastSquares(target.get(), source.get(), kLandmarkCount, coef);
    bool usable = fit == 0;
    for (int32_t i = 0; i < 6 && usable; ++i) {
        usable = FitsFloat(coef[i]);
    }
    if (!usable) {
        // No fit: hand on a matrix that the inversion refuses rather than undefined values.
        QLOGE("QuelonCore::GetWarpMatix landmarks admit no affine fit, ret = %d", fit);
        const float rejected[9] = {0, 0, 0, 0, 0, 0, 0, 0, 1};
        for (int32_t i = 0; i < 9; ++i) {
            matrix[i] = rejected[i];
        }
        return RC_Error;
    }
    for (int32_t i = 0; i < 6; ++i) {
        // The coefficients are already in row-major order and fill the top two rows; the fixed
        // last row 0 0 1 keeps the map affine.
        matrix[i] = static_cast<float>(coef[i]);
    }
    matrix[6] = 0.0f;
    matrix[7] = 0.0f;
    matrix[8] = 1.0f;
    return 0;
}

int32_t DoInvert3x3Float(float *inverse, const float *m)
{
    if (inverse == nullptr || m == nullptr) {
        QLOGE("DoInvert3x3Float: nullptr! inverse = %p, m = %p", static_cast<void *>(inverse),
              static_cast<const void *>(m));
        return -1;
    }
    // The three positive products of the determinant are summed here and the three negative ones
    // in minus.
    const float plus = std::fmaf(m[2] * m[3], m[7], std::fmaf(m[1] * m[5], m[6], m[0] * m[4] * m[8]));
    const float minus = std::fmaf(m[2] * m[4], m[6], std::fmaf(m[1] * m[3], m[8], m[0] * m[5] * m[7]));
    const float det = plus - minus;
    // Written negated so that a NaN determinant is refused as well.
    if (!(std::fabs(det) > kDetEps)) {
        return -1;
    }
    // An infinite determinant gives an all-zero or NaN inverse: refused like a singular one.
    if (!std::isfinite(det)) {
        QLOGE("DoInvert3x3Float: determinant %f is not finite", static_cast<double>(det));
        return -1;
    }
    const float s = 1.0f / det;
    // This is the adjugate, already transposed, so scaling by 1 / det gives the inverse directly.
    // For diagonal (2, 4, 1), det is 8 and adj[0] is 4, giving 0.5.
    const float adj[9] = {
        m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
        m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
        m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3],
    };
    // Results are collected here so that a refusal midway leaves inverse unchanged. As m is fully
    // read before the final copy, inverse may also be the same array as m.
    float out[9];
    for (int32_t i = 0; i < 9; ++i) {
        out[i] = adj[i] * s;
        if (!std::isfinite(out[i])) {
            QLOGE("DoInvert3x3Float: inverse entry %d is not finite", static_cast<int>(i));
            return -1;
        }
    }
    for (int32_t i = 0; i < 9; ++i) {
        inverse[i] = out[i];
    }
    return 0;
}

}  // namespace quelon
