// The summed objective's SSE2 products (every x86-64 processor) from the
// shared body dense_kernel_body.h, and the choice of a set at run time
// through instruction_sets.h. The AVX2 and AVX-512 copies of the body are
// dense_kernels_avx2.cpp and dense_kernels_avx512.cpp, the only units of the
// summed objective compiled for those sets, so everything else stays
// baseline x86-64. Separate multiply and add (never FMA).
#include "summed/dense_kernels.h"

#include <emmintrin.h>

#include "portability.h"

namespace tarvex {
namespace dense_detail {

namespace {

namespace sse2 {
#include "vector_ops_sse2.h"
// Four rows of six columns: twelve accumulators. The last tile takes up to
// six rows; tiles of fewer rows take more columns.
constexpr std::size_t kTileRows = 4;
constexpr std::size_t kMaxTileRows = 6;
constexpr std::size_t tileVectors(std::size_t rows) { return rows >= 5 ? 2 : rows >= 3 ? 3 : rows == 2 ? 4 : 6; }
#include "summed/dense_kernel_body.h"

void multiplyInto(ConstView X, ConstView Y, View Z, std::size_t rows, std::size_t inner, std::size_t cols,
                  bool accumulate) {
    multiplyMatrices(X, Y, Z, rows, inner, cols, accumulate);
}
}  // namespace sse2

typedef void (*MultiplyFn)(ConstView, ConstView, View, std::size_t, std::size_t, std::size_t, bool);

MultiplyFn productsOf(InstructionSet set) {
    switch (runnableInstructionSet(set)) {
        case InstructionSet::avx512: return avx512_kernels::multiplyInto;
        case InstructionSet::avx2: return avx2_kernels::multiplyInto;
        case InstructionSet::sse2: break;
    }
    return sse2::multiplyInto;
}

}  // namespace

}  // namespace dense_detail

std::size_t packedDoubles(std::size_t) { return 0; }

void multiplyIntoWith(InstructionSet set, ConstView X, ConstView Y, View Z, std::size_t rows, std::size_t inner,
                      std::size_t cols, Accumulate accumulate, double*) {
    dense_detail::productsOf(set)(X, Y, Z, rows, inner, cols, accumulate == Accumulate::yes);
}

void multiplyInto(ConstView X, ConstView Y, View Z, std::size_t rows, std::size_t inner, std::size_t cols,
                  Accumulate accumulate, double*) {
    static const dense_detail::MultiplyFn widest = dense_detail::productsOf(widestInstructionSet());
    widest(X, Y, Z, rows, inner, cols, accumulate == Accumulate::yes);
}

}  // namespace tarvex
