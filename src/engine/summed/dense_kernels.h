// Small dense products of the summed objective, row-major with leading
// dimensions. Every output entry is one sum over the inner index in ascending
// order, started from 0 or from the entry's old value; blocking and vector
// width only decide which entries are computed together, so the bits are the
// same on every compiler and machine (no FMA: the builds forbid contraction).
#ifndef TARVEX_DENSE_KERNELS_H
#define TARVEX_DENSE_KERNELS_H

#include <cstddef>

namespace tarvex {

// A row-major view: element (i, j) at data[i * ld + j].
struct ConstView {
    const double* data;
    std::size_t ld;
};
struct View {
    double* data;
    std::size_t ld;
};

enum class Accumulate { no, yes };

// Z (rows x cols) = X (rows x inner) * Y (inner x cols), or Z += X * Y. Z must
// not overlap X or Y. `pack` holds packedDoubles(inner) doubles. Runs the
// AVX2 products where the processor has them (chosen once), otherwise SSE2.
void multiplyInto(ConstView X, ConstView Y, View Z, std::size_t rows, std::size_t inner, std::size_t cols,
                  Accumulate accumulate, double* pack);

// The pack both instruction sets need: 8 * inner + 2 doubles (SSE2: four rows
// as duplicated pairs and one double for alignment; AVX2: six rows, 6 * inner).
std::size_t packedDoubles(std::size_t inner);

// The products of one instruction set (the tests compare them). `avx2` runs
// the AVX2 products only where denseAvx2Available(), elsewhere the baseline.
enum class DenseIsa { baseline, avx2 };
bool denseAvx2Available();
void multiplyIntoWith(DenseIsa isa, ConstView X, ConstView Y, View Z, std::size_t rows, std::size_t inner,
                      std::size_t cols, Accumulate accumulate, double* pack);

// The AVX2 products (dense_kernels_avx2.cpp, compiled for AVX2 alone): reached
// through multiplyIntoWith only.
namespace dense_detail {
namespace avx2_kernels {
void multiplyInto(ConstView X, ConstView Y, View Z, std::size_t rows, std::size_t inner, std::size_t cols,
                  bool accumulate, double* pack);
}  // namespace avx2_kernels
}  // namespace dense_detail

// The multiply-adds of one multiplyInto call (for the benchmarks).
inline double multiplyAdds(std::size_t rows, std::size_t inner, std::size_t cols) {
    return static_cast<double>(rows) * static_cast<double>(inner) * static_cast<double>(cols);
}

}  // namespace tarvex

#endif
