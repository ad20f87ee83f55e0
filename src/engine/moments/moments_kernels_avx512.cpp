// The moments' AVX-512 kernels from the shared body moments_kernel_body.h.
// This is the only unit of the moments compiled for AVX-512 (-mavx512f with
// GCC and Clang, /arch:AVX512 with Microsoft C++), entered only through
// momentsKernels once the processor check said yes. AVX-512 F has fused
// multiply-adds, and Clang announces them (__FMA__); the body asks for
// separate multiplies and adds, and the build forbids contracting them
// (-ffp-contract=off; portability.h for Microsoft C++). It includes nothing
// with inline functions of external linkage that it would use, and its
// helpers have internal linkage: no copy of a function compiled here can be
// merged into the baseline code.
#include <immintrin.h>

#include "moments/moments_kernels.h"
#include "portability.h"

#if !defined(__AVX512F__)
#error "moments_kernels_avx512.cpp must be compiled for AVX-512: -mavx512f (GCC, Clang) or /arch:AVX512 (Microsoft C++)"
#endif
#if defined(__FAST_MATH__)
#error "moments_kernels_avx512.cpp must not be compiled with fast-math"
#endif

namespace tarvex {
namespace moments_detail {
namespace avx512_kernels {

namespace {
typedef __m512d V;
constexpr std::size_t kWidth = 8;
inline V zero() { return _mm512_setzero_pd(); }
inline V broadcast(double a) { return _mm512_set1_pd(a); }
inline V load(const double* p) { return _mm512_loadu_pd(p); }
inline void store(double* p, V v) { _mm512_storeu_pd(p, v); }
inline V add(V a, V b) { return _mm512_add_pd(a, b); }
inline V mul(V a, V b) { return _mm512_mul_pd(a, b); }
}  // namespace

#include "moments/moments_kernel_body.h"

}  // namespace avx512_kernels
}  // namespace moments_detail
}  // namespace tarvex
