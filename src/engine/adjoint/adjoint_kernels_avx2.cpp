// The adjoint engine's AVX2 kernels from the shared body
// adjoint_kernel_body.h. This unit alone is compiled for AVX2 (-mavx2 with GCC
// and Clang, /arch:AVX2 with Microsoft C++; never an FMA flag), and it is
// entered only through adjoint_detail::avx2Isa() once the processor check
// (instruction_sets.h) said yes. It uses no inline function of external linkage and its helpers
// have internal linkage: no copy of a function compiled here for AVX2 can be
// merged into the baseline code.
#include <immintrin.h>

#include <cstddef>

#include <cstdint>

#include "adjoint/adjoint_kernels.h"
#include "portability.h"

namespace tarvex {
namespace adjoint_detail {
namespace avx2_kernels {

namespace {
#include "vector_ops_avx2.h"
// Six rows of eight columns: twelve accumulators, two row vectors, the
// broadcast and a product fill the sixteen registers. Shorter tiles take more
// columns.
constexpr std::size_t kTileRows = 6;
constexpr std::size_t tileVectors(std::size_t rows) { return rows >= 4 ? 2 : rows == 3 ? 3 : rows == 2 ? 4 : 6; }
inline void transposeSquare(V* v) {
    const V t0 = _mm256_unpacklo_pd(v[0], v[1]), t1 = _mm256_unpackhi_pd(v[0], v[1]);
    const V t2 = _mm256_unpacklo_pd(v[2], v[3]), t3 = _mm256_unpackhi_pd(v[2], v[3]);
    v[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    v[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    v[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    v[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}
}  // namespace

#include "adjoint/adjoint_kernel_body.h"

void multiply(const double* X, const double* Y, double* Z, std::size_t rows, std::size_t inner, std::size_t cols,
              bool accumulate) {
    multiplyOnly(X, Y, Z, rows, inner, cols, accumulate);
}

void step(const PlanView& plan, const StepView& in, double* scratch, double* G) {
    stepGradient(plan, in, scratch, G);
}

}  // namespace avx2_kernels
}  // namespace adjoint_detail
}  // namespace tarvex
