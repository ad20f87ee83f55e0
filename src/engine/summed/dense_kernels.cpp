// SSE2 register tiles of 4 rows x 6 columns (twelve two-double accumulators) with
// the left rows packed as duplicated pairs, so that the inner loop has only
// loads, multiplies and adds. Edges fall back to narrower tiles and to scalar
// code with the same sums. The AVX2 products are dense_kernels_avx2.cpp.
#include "summed/dense_kernels.h"

#include <emmintrin.h>

#include <cstdint>

#include "portability.h"

namespace tarvex {

namespace {

constexpr std::size_t tileRows = 4;

// pack[(k * 4 + r) * 2 + {0, 1}] = X(i + r, k), r < 4.
void packRows(ConstView X, std::size_t i, std::size_t inner, double* pack) {
    for (std::size_t k = 0; k < inner; ++k)
        for (std::size_t r = 0; r < tileRows; ++r) {
            const double x = X.data[(i + r) * X.ld + k];
            pack[(k * tileRows + r) * 2] = x;
            pack[(k * tileRows + r) * 2 + 1] = x;
        }
}

inline __m128d startValue(const double* z, Accumulate accumulate) {
    return accumulate == Accumulate::yes ? _mm_loadu_pd(z) : _mm_setzero_pd();
}

// Rows i .. i+3, columns j .. j+5.
void tile4x6(const double* pack, ConstView Y, View Z, std::size_t i, std::size_t j, std::size_t inner,
             Accumulate accumulate) {
    double* z0 = Z.data + i * Z.ld + j;
    double* z1 = z0 + Z.ld;
    double* z2 = z1 + Z.ld;
    double* z3 = z2 + Z.ld;
    __m128d c00 = startValue(z0, accumulate), c01 = startValue(z0 + 2, accumulate), c02 = startValue(z0 + 4, accumulate);
    __m128d c10 = startValue(z1, accumulate), c11 = startValue(z1 + 2, accumulate), c12 = startValue(z1 + 4, accumulate);
    __m128d c20 = startValue(z2, accumulate), c21 = startValue(z2 + 2, accumulate), c22 = startValue(z2 + 4, accumulate);
    __m128d c30 = startValue(z3, accumulate), c31 = startValue(z3 + 2, accumulate), c32 = startValue(z3 + 4, accumulate);
    const double* y = Y.data + j;
    for (std::size_t k = 0; k < inner; ++k, y += Y.ld, pack += 2 * tileRows) {
        const __m128d y0 = _mm_loadu_pd(y), y1 = _mm_loadu_pd(y + 2), y2 = _mm_loadu_pd(y + 4);
        __m128d x = _mm_load_pd(pack);
        c00 = _mm_add_pd(c00, _mm_mul_pd(x, y0));
        c01 = _mm_add_pd(c01, _mm_mul_pd(x, y1));
        c02 = _mm_add_pd(c02, _mm_mul_pd(x, y2));
        x = _mm_load_pd(pack + 2);
        c10 = _mm_add_pd(c10, _mm_mul_pd(x, y0));
        c11 = _mm_add_pd(c11, _mm_mul_pd(x, y1));
        c12 = _mm_add_pd(c12, _mm_mul_pd(x, y2));
        x = _mm_load_pd(pack + 4);
        c20 = _mm_add_pd(c20, _mm_mul_pd(x, y0));
        c21 = _mm_add_pd(c21, _mm_mul_pd(x, y1));
        c22 = _mm_add_pd(c22, _mm_mul_pd(x, y2));
        x = _mm_load_pd(pack + 6);
        c30 = _mm_add_pd(c30, _mm_mul_pd(x, y0));
        c31 = _mm_add_pd(c31, _mm_mul_pd(x, y1));
        c32 = _mm_add_pd(c32, _mm_mul_pd(x, y2));
    }
    _mm_storeu_pd(z0, c00), _mm_storeu_pd(z0 + 2, c01), _mm_storeu_pd(z0 + 4, c02);
    _mm_storeu_pd(z1, c10), _mm_storeu_pd(z1 + 2, c11), _mm_storeu_pd(z1 + 4, c12);
    _mm_storeu_pd(z2, c20), _mm_storeu_pd(z2 + 2, c21), _mm_storeu_pd(z2 + 4, c22);
    _mm_storeu_pd(z3, c30), _mm_storeu_pd(z3 + 2, c31), _mm_storeu_pd(z3 + 4, c32);
}

// Rows i .. i+3, columns j .. j+1.
void tile4x2(const double* pack, ConstView Y, View Z, std::size_t i, std::size_t j, std::size_t inner,
             Accumulate accumulate) {
    double* z0 = Z.data + i * Z.ld + j;
    double* z1 = z0 + Z.ld;
    double* z2 = z1 + Z.ld;
    double* z3 = z2 + Z.ld;
    __m128d c0 = startValue(z0, accumulate), c1 = startValue(z1, accumulate);
    __m128d c2 = startValue(z2, accumulate), c3 = startValue(z3, accumulate);
    const double* y = Y.data + j;
    for (std::size_t k = 0; k < inner; ++k, y += Y.ld, pack += 2 * tileRows) {
        const __m128d y0 = _mm_loadu_pd(y);
        c0 = _mm_add_pd(c0, _mm_mul_pd(_mm_load_pd(pack), y0));
        c1 = _mm_add_pd(c1, _mm_mul_pd(_mm_load_pd(pack + 2), y0));
        c2 = _mm_add_pd(c2, _mm_mul_pd(_mm_load_pd(pack + 4), y0));
        c3 = _mm_add_pd(c3, _mm_mul_pd(_mm_load_pd(pack + 6), y0));
    }
    _mm_storeu_pd(z0, c0), _mm_storeu_pd(z1, c1), _mm_storeu_pd(z2, c2), _mm_storeu_pd(z3, c3);
}

// One entry, scalar.
inline void entry(ConstView X, ConstView Y, View Z, std::size_t i, std::size_t j, std::size_t inner,
                  Accumulate accumulate) {
    double sum = accumulate == Accumulate::yes ? Z.data[i * Z.ld + j] : 0.0;
    for (std::size_t k = 0; k < inner; ++k) sum += X.data[i * X.ld + k] * Y.data[k * Y.ld + j];
    Z.data[i * Z.ld + j] = sum;
}

// One row, columns j .. j+1, the row's values broadcast.
void row1x2(ConstView X, ConstView Y, View Z, std::size_t i, std::size_t j, std::size_t inner,
            Accumulate accumulate) {
    double* z = Z.data + i * Z.ld + j;
    __m128d c = startValue(z, accumulate);
    const double* x = X.data + i * X.ld;
    const double* y = Y.data + j;
    for (std::size_t k = 0; k < inner; ++k, y += Y.ld) c = _mm_add_pd(c, _mm_mul_pd(_mm_set1_pd(x[k]), _mm_loadu_pd(y)));
    _mm_storeu_pd(z, c);
}

// The SSE2 baseline, every x86-64 processor.
void multiplyBaseline(ConstView X, ConstView Y, View Z, std::size_t rows, std::size_t inner, std::size_t cols,
                      Accumulate accumulate, double* pack) {
    // 16-byte alignment of the packed pairs.
    double* aligned = pack + ((reinterpret_cast<std::uintptr_t>(pack) / sizeof(double)) & 1);
    std::size_t i = 0;
    for (; i + tileRows <= rows; i += tileRows) {
        packRows(X, i, inner, aligned);
        std::size_t j = 0;
        for (; j + 6 <= cols; j += 6) tile4x6(aligned, Y, Z, i, j, inner, accumulate);
        for (; j + 2 <= cols; j += 2) tile4x2(aligned, Y, Z, i, j, inner, accumulate);
        for (; j < cols; ++j)
            for (std::size_t r = 0; r < tileRows; ++r) entry(X, Y, Z, i + r, j, inner, accumulate);
    }
    for (; i < rows; ++i) {
        std::size_t j = 0;
        for (; j + 2 <= cols; j += 2) row1x2(X, Y, Z, i, j, inner, accumulate);
        for (; j < cols; ++j) entry(X, Y, Z, i, j, inner, accumulate);
    }
}

}  // namespace

std::size_t packedDoubles(std::size_t inner) { return 2 * tileRows * inner + 2; }

bool denseAvx2Available() {
    static const bool available = portability::cpuHasAvx2();
    return available;
}

void multiplyIntoWith(DenseIsa isa, ConstView X, ConstView Y, View Z, std::size_t rows, std::size_t inner,
                      std::size_t cols, Accumulate accumulate, double* pack) {
    if (isa == DenseIsa::avx2 && denseAvx2Available())
        dense_detail::avx2_kernels::multiplyInto(X, Y, Z, rows, inner, cols, accumulate == Accumulate::yes, pack);
    else
        multiplyBaseline(X, Y, Z, rows, inner, cols, accumulate, pack);
}

void multiplyInto(ConstView X, ConstView Y, View Z, std::size_t rows, std::size_t inner, std::size_t cols,
                  Accumulate accumulate, double* pack) {
    static const DenseIsa chosen = denseAvx2Available() ? DenseIsa::avx2 : DenseIsa::baseline;
    multiplyIntoWith(chosen, X, Y, Z, rows, inner, cols, accumulate, pack);
}

}  // namespace tarvex
