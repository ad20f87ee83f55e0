// The summed objective's dense products for AVX2: register tiles of 6 rows x
// 8 columns (twelve four-double accumulators), the left rows packed by inner
// index so that each step broadcasts six consecutive doubles. Column edges
// take one or two vectors, the last one masked (_mm256_maskload_pd and
// _mm256_maskstore_pd), so nothing past a row of Y or Z is read or written;
// row edges take tiles of fewer rows. Every entry is the same sum as in the
// baseline (z = 0 or old z; for k ascending: z = z + x_k * y_k), with the
// multiply and the add as separate instructions.
//
// This unit alone is compiled for AVX2 (never with an FMA flag) and is entered
// only through multiplyIntoWith once denseAvx2Available() said yes. Its
// helpers have internal linkage and it uses no inline function of external
// linkage, so no copy compiled here can replace a baseline one.
#include <immintrin.h>

#include <cstdint>

#include "portability.h"
#include "summed/dense_kernels.h"

#if !defined(__AVX2__)
#error "dense_kernels_avx2.cpp must be compiled for AVX2: -mavx2 (GCC, Clang) or /arch:AVX2 (Microsoft C++)"
#endif
#if defined(__FMA__)
#error "dense_kernels_avx2.cpp must not be compiled with FMA (-mfma, -march=haswell and later)"
#endif

namespace tarvex {
namespace dense_detail {
namespace avx2_kernels {

namespace {

constexpr std::size_t kTileRows = 6;
constexpr std::size_t kWidth = 4;

// Lanes [0, count) all ones: the mask of the first count doubles.
const std::int64_t kLaneMasks[8] = {-1, -1, -1, -1, 0, 0, 0, 0};
inline __m256i firstLanes(std::size_t count) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLaneMasks + kWidth - count));
}

// pack[k * R + r] = X(i + r, k), r < R.
template <std::size_t R>
void packRows(ConstView X, std::size_t i, std::size_t inner, double* pack) {
    const double* x = X.data + i * X.ld;
    for (std::size_t k = 0; k < inner; ++k)
        TARVEX_UNROLL(6)
        for (std::size_t r = 0; r < R; ++r) pack[k * R + r] = x[r * X.ld + k];
}

// Rows i .. i+R-1 x NV vectors of columns from j; with Partial the last
// vector holds only the first `last` (< 4) columns.
template <std::size_t R, std::size_t NV, bool Partial>
void tile(const double* pack, ConstView Y, View Z, std::size_t i, std::size_t j, std::size_t inner, bool accumulate,
          std::size_t last) {
    const __m256i mask = firstLanes(Partial ? last : kWidth);
    __m256d sum[R][NV];
    TARVEX_UNROLL(6)
    for (std::size_t r = 0; r < R; ++r)
        TARVEX_UNROLL(2)
        for (std::size_t v = 0; v < NV; ++v) {
            const double* z = Z.data + (i + r) * Z.ld + j + v * kWidth;
            sum[r][v] = !accumulate ? _mm256_setzero_pd()
                        : Partial && v + 1 == NV ? _mm256_maskload_pd(z, mask) : _mm256_loadu_pd(z);
        }
    const double* y = Y.data + j;
    for (std::size_t k = 0; k < inner; ++k, y += Y.ld, pack += R) {
        __m256d yk[NV];
        TARVEX_UNROLL(2)
        for (std::size_t v = 0; v < NV; ++v)
            yk[v] = Partial && v + 1 == NV ? _mm256_maskload_pd(y + v * kWidth, mask) : _mm256_loadu_pd(y + v * kWidth);
        TARVEX_UNROLL(6)
        for (std::size_t r = 0; r < R; ++r) {
            const __m256d xr = _mm256_broadcast_sd(pack + r);
            TARVEX_UNROLL(2)
            for (std::size_t v = 0; v < NV; ++v) sum[r][v] = _mm256_add_pd(sum[r][v], _mm256_mul_pd(xr, yk[v]));
        }
    }
    TARVEX_UNROLL(6)
    for (std::size_t r = 0; r < R; ++r)
        TARVEX_UNROLL(2)
        for (std::size_t v = 0; v < NV; ++v) {
            double* z = Z.data + (i + r) * Z.ld + j + v * kWidth;
            if (Partial && v + 1 == NV)
                _mm256_maskstore_pd(z, mask, sum[r][v]);
            else
                _mm256_storeu_pd(z, sum[r][v]);
        }
}

// Rows i .. i+R-1 over all columns: eight at a time, then the 1 .. 7 left.
template <std::size_t R>
void rowBlock(ConstView X, ConstView Y, View Z, std::size_t i, std::size_t inner, std::size_t cols, bool accumulate,
              double* pack) {
    packRows<R>(X, i, inner, pack);
    std::size_t j = 0;
    for (; j + 2 * kWidth <= cols; j += 2 * kWidth) tile<R, 2, false>(pack, Y, Z, i, j, inner, accumulate, 0);
    const std::size_t rest = cols - j;
    if (rest == 0) return;
    if (rest < kWidth)
        tile<R, 1, true>(pack, Y, Z, i, j, inner, accumulate, rest);
    else if (rest == kWidth)
        tile<R, 1, false>(pack, Y, Z, i, j, inner, accumulate, 0);
    else
        tile<R, 2, true>(pack, Y, Z, i, j, inner, accumulate, rest - kWidth);
}

}  // namespace

void multiplyInto(ConstView X, ConstView Y, View Z, std::size_t rows, std::size_t inner, std::size_t cols,
                  bool accumulate, double* pack) {
    std::size_t i = 0;
    for (; i + kTileRows <= rows; i += kTileRows) rowBlock<6>(X, Y, Z, i, inner, cols, accumulate, pack);
    switch (rows - i) {
        case 5: rowBlock<5>(X, Y, Z, i, inner, cols, accumulate, pack); break;
        case 4: rowBlock<4>(X, Y, Z, i, inner, cols, accumulate, pack); break;
        case 3: rowBlock<3>(X, Y, Z, i, inner, cols, accumulate, pack); break;
        case 2: rowBlock<2>(X, Y, Z, i, inner, cols, accumulate, pack); break;
        case 1: rowBlock<1>(X, Y, Z, i, inner, cols, accumulate, pack); break;
        default: break;
    }
}

}  // namespace avx2_kernels
}  // namespace dense_detail
}  // namespace tarvex
