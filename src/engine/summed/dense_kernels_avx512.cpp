// The summed objective's AVX-512 products from the shared body
// dense_kernel_body.h. This unit alone is compiled for AVX-512 F (-mavx512f
// with GCC and Clang, /arch:AVX512 with Microsoft C++), and it is entered only
// through multiplyIntoWith once instruction_sets.h said AVX-512 runs. That
// set includes fused multiply-adds; they stay unused because the build
// forbids contraction (-ffp-contract=off, /fp:precise with fp_contract off in
// portability.h) and the intrinsics below are a separate multiply and add
// (the bit-for-bit tests against the plain loop would see a fused one). It
// uses no inline function of external linkage and its helpers have internal
// linkage: no copy of a function compiled here can be merged into the
// baseline code.
#include <immintrin.h>

#include <cstddef>

#include "portability.h"
#include "summed/dense_kernels.h"

namespace tarvex {
namespace dense_detail {
namespace avx512_kernels {

namespace {
#include "vector_ops_avx512.h"
// Eight rows of 24 columns: 24 accumulators, the three right vectors, a
// broadcast and a product in the 32 registers. The last tile takes up to
// eleven rows (two vectors wide), tiles of fewer rows take more columns.
constexpr std::size_t kTileRows = 8;
constexpr std::size_t kMaxTileRows = 11;
constexpr std::size_t tileVectors(std::size_t rows) {
    return rows >= 9 ? 2 : rows >= 7 ? 3 : rows >= 5 ? 4 : rows == 4 ? 5 : rows == 3 ? 6 : 8;
}
}  // namespace

#include "summed/dense_kernel_body.h"

void multiplyInto(ConstView X, ConstView Y, View Z, std::size_t rows, std::size_t inner, std::size_t cols,
                  bool accumulate) {
    multiplyMatrices(X, Y, Z, rows, inner, cols, accumulate);
}

}  // namespace avx512_kernels
}  // namespace dense_detail
}  // namespace tarvex
