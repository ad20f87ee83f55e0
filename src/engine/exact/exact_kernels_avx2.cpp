// The exact engine's AVX2 contractions from the shared body
// exact_kernel_body.h. This is the only unit compiled for AVX2 (-mavx2 with
// GCC and Clang, /arch:AVX2 with Microsoft C++; never an FMA flag), and it is
// entered only through exact_detail::avx2Isa() once the processor check
// (instruction_sets.h) said yes. It includes nothing with inline functions of external linkage that it
// would use, and its helpers have internal linkage: no copy of a function
// compiled here for AVX2 can be merged into the baseline code.
#include <immintrin.h>

#include <atomic>

#include "exact/exact_kernels.h"
#include "portability.h"

#if !defined(__AVX2__)
#error "exact_kernels_avx2.cpp must be compiled for AVX2: -mavx2 (GCC, Clang) or /arch:AVX2 (Microsoft C++)"
#endif
#if defined(__FMA__)
#error "exact_kernels_avx2.cpp must not be compiled with FMA (-mfma, -march=haswell and later)"
#endif

namespace tarvex {
namespace exact_detail {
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

#include "exact/exact_kernel_body.h"

}  // namespace avx2_kernels
}  // namespace exact_detail
}  // namespace tarvex
