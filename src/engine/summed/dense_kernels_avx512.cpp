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

#include "portability.h"
#include "summed/dense_kernels.h"

#if !defined(__AVX512F__)
#error "dense_kernels_avx512.cpp must be compiled for AVX-512 F: -mavx512f (GCC, Clang) or /arch:AVX512 (Microsoft C++)"
#endif

namespace tarvex {
namespace dense_detail {
namespace avx512_kernels {

namespace {
typedef __m512d V;
constexpr std::size_t kWidth = 8;
// Eight rows of 24 columns: 24 accumulators, the three right vectors, a
// broadcast and a product in the 32 registers. The last tile takes up to
// eleven rows (two vectors wide), tiles of fewer rows take more columns.
constexpr std::size_t kTileRows = 8;
constexpr std::size_t kMaxTileRows = 11;
constexpr std::size_t tileVectors(std::size_t rows) {
    return rows >= 9 ? 2 : rows >= 7 ? 3 : rows >= 5 ? 4 : rows == 4 ? 5 : rows == 3 ? 6 : 8;
}
inline V zero() { return _mm512_setzero_pd(); }
inline V broadcast(double a) { return _mm512_set1_pd(a); }
inline V load(const double* p) { return _mm512_loadu_pd(p); }
inline void store(double* p, V v) { _mm512_storeu_pd(p, v); }
// The first count lanes: masked-off lanes are not touched in memory.
inline __mmask8 firstLanes(std::size_t count) { return static_cast<__mmask8>((1u << count) - 1u); }
inline V loadFirst(const double* p, std::size_t count) { return _mm512_maskz_loadu_pd(firstLanes(count), p); }
inline void storeFirst(double* p, V v, std::size_t count) { _mm512_mask_storeu_pd(p, firstLanes(count), v); }
inline V add(V a, V b) { return _mm512_add_pd(a, b); }
inline V mul(V a, V b) { return _mm512_mul_pd(a, b); }
}  // namespace

#include "summed/dense_kernel_body.h"

void multiplyInto(ConstView X, ConstView Y, View Z, std::size_t rows, std::size_t inner, std::size_t cols,
                  bool accumulate) {
    multiplyMatrices(X, Y, Z, rows, inner, cols, accumulate);
}

}  // namespace avx512_kernels
}  // namespace dense_detail
}  // namespace tarvex
