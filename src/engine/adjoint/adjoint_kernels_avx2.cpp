// The adjoint engine's AVX2 kernels from the shared body
// adjoint_kernel_body.h. This unit alone is compiled for AVX2 (-mavx2 with GCC
// and Clang, /arch:AVX2 with Microsoft C++; never an FMA flag), and it is
// entered only through adjoint_detail::avx2Isa() once the processor check
// (instruction_sets.h) said yes. It uses no inline function of external linkage and its helpers
// have internal linkage: no copy of a function compiled here for AVX2 can be
// merged into the baseline code.
#include <immintrin.h>

#include <cstdint>

#include "adjoint/adjoint_kernels.h"
#include "portability.h"

#if !defined(__AVX2__)
#error "adjoint_kernels_avx2.cpp must be compiled for AVX2: -mavx2 (GCC, Clang) or /arch:AVX2 (Microsoft C++)"
#endif
#if defined(__FMA__)
#error "adjoint_kernels_avx2.cpp must not be compiled with FMA (-mfma, -march=haswell and later)"
#endif

namespace tarvex {
namespace adjoint_detail {
namespace avx2_kernels {

namespace {
typedef __m256d V;
constexpr std::size_t kWidth = 4;
// Six rows of eight columns: twelve accumulators, two row vectors, the
// broadcast and a product fill the sixteen registers. Shorter tiles take more
// columns.
constexpr std::size_t kTileRows = 6;
constexpr std::size_t tileVectors(std::size_t rows) { return rows >= 4 ? 2 : rows == 3 ? 3 : rows == 2 ? 4 : 6; }
inline V zero() { return _mm256_setzero_pd(); }
inline V broadcast(double a) { return _mm256_set1_pd(a); }
inline V load(const double* p) { return _mm256_loadu_pd(p); }
inline void store(double* p, V v) { _mm256_storeu_pd(p, v); }
// Lanes [0, count) all ones: the mask of the first count doubles.
const std::int64_t kLaneMasks[8] = {-1, -1, -1, -1, 0, 0, 0, 0};
inline __m256i firstLanes(std::size_t count) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLaneMasks + 4 - count));
}
inline V loadPart(const double* p, std::size_t count) { return _mm256_maskload_pd(p, firstLanes(count)); }
inline void storePart(double* p, V v, std::size_t count) { _mm256_maskstore_pd(p, firstLanes(count), v); }
inline V add(V a, V b) { return _mm256_add_pd(a, b); }
inline V sub(V a, V b) { return _mm256_sub_pd(a, b); }
inline V mul(V a, V b) { return _mm256_mul_pd(a, b); }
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
