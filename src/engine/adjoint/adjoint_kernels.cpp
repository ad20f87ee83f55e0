// The adjoint engine's SSE2 kernels (every x86-64 processor) from the shared
// body adjoint_kernel_body.h, the table of each kernel set and the choice
// among them (instruction_sets.h makes the processor check). The AVX2 copy of the body is adjoint_kernels_avx2.cpp, the one unit
// of this engine compiled for AVX2, so everything else stays baseline x86-64
// and the choice is made at run time. Separate multiply and add (never FMA).
#include "adjoint/adjoint_kernels.h"

#include <emmintrin.h>

#include "portability.h"

namespace tarvex {
namespace adjoint_detail {

namespace {

namespace sse2 {
#include "vector_ops_sse2.h"
// Three rows of eight columns: twelve accumulators.
constexpr std::size_t kTileRows = 3;
constexpr std::size_t tileVectors(std::size_t rows) { return rows == 1 ? 6 : 4; }
inline void transposeSquare(V* v) {
    const V low = _mm_unpacklo_pd(v[0], v[1]), high = _mm_unpackhi_pd(v[0], v[1]);
    v[0] = low;
    v[1] = high;
}
#include "adjoint/adjoint_kernel_body.h"
}  // namespace sse2

}  // namespace

const AdjointIsa& baselineIsa() {
    static const AdjointIsa isa{"sse2", sse2::multiplyOnly, sse2::stepGradient};
    return isa;
}

const AdjointIsa& avx2Isa() {
    static const AdjointIsa isa{"avx2", avx2_kernels::multiply, avx2_kernels::step};
    return isa;
}

const AdjointIsa& kernelsFor(InstructionSet wanted) {
    return runnableInstructionSet(wanted) == InstructionSet::sse2 ? baselineIsa() : avx2Isa();
}

}  // namespace adjoint_detail

}  // namespace tarvex
