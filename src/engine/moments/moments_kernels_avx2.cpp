// The moments' AVX2 kernels from the shared body moments_kernel_body.h. This
// is the only unit of the moments compiled for AVX2 (-mavx2 with GCC and
// Clang, /arch:AVX2 with Microsoft C++; never an FMA flag), entered only
// through momentsKernels once the processor check said yes. It includes
// nothing with inline functions of external linkage that it would use, and
// its helpers have internal linkage: no copy of a function compiled here for
// AVX2 can be merged into the baseline code.
#include <immintrin.h>

#include "moments/moments_kernels.h"
#include "portability.h"

#if !defined(__AVX2__)
#error "moments_kernels_avx2.cpp must be compiled for AVX2: -mavx2 (GCC, Clang) or /arch:AVX2 (Microsoft C++)"
#endif
#if defined(__FMA__)
#error "moments_kernels_avx2.cpp must not be compiled with FMA (-mfma, -march=haswell and later)"
#endif

namespace tarvex {
namespace moments_detail {
namespace avx2_kernels {

namespace {
typedef __m256d V;
constexpr std::size_t kWidth = 4;
inline V zero() { return _mm256_setzero_pd(); }
inline V broadcast(double a) { return _mm256_set1_pd(a); }
inline V load(const double* p) { return _mm256_loadu_pd(p); }
inline void store(double* p, V v) { _mm256_storeu_pd(p, v); }
inline V add(V a, V b) { return _mm256_add_pd(a, b); }
inline V mul(V a, V b) { return _mm256_mul_pd(a, b); }
}  // namespace

#include "moments/moments_kernel_body.h"

}  // namespace avx2_kernels
}  // namespace moments_detail
}  // namespace tarvex
