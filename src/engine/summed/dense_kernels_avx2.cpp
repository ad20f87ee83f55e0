// The summed objective's AVX2 products from the shared body
// dense_kernel_body.h. This unit alone is compiled for AVX2 (-mavx2 with GCC
// and Clang, /arch:AVX2 with Microsoft C++; never an FMA flag), and it is
// entered only through multiplyIntoWith once instruction_sets.h said AVX2
// runs. It uses no inline function of external linkage and its helpers have
// internal linkage: no copy of a function compiled here for AVX2 can be
// merged into the baseline code.
#include <immintrin.h>

#include <cstddef>

#include <cstdint>

#include "portability.h"
#include "summed/dense_kernels.h"

namespace tarvex {
namespace dense_detail {
namespace avx2_kernels {

namespace {
#include "vector_ops_avx2.h"
// Four rows of twelve columns: twelve accumulators, two right vectors, the
// broadcast and a product in the sixteen registers (the compiler takes the
// third right vector from memory). The last tile takes up to six rows; tiles
// of fewer rows take more columns.
constexpr std::size_t kTileRows = 4;
constexpr std::size_t kMaxTileRows = 6;
constexpr std::size_t tileVectors(std::size_t rows) { return rows >= 5 ? 2 : rows >= 3 ? 3 : rows == 2 ? 4 : 6; }
}  // namespace

#include "summed/dense_kernel_body.h"

void multiplyInto(ConstView X, ConstView Y, View Z, std::size_t rows, std::size_t inner, std::size_t cols,
                  bool accumulate) {
    multiplyMatrices(X, Y, Z, rows, inner, cols, accumulate);
}

}  // namespace avx2_kernels
}  // namespace dense_detail
}  // namespace tarvex
