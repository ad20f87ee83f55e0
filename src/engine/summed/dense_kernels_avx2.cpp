// The summed objective's AVX2 products from the shared body
// dense_kernel_body.h. This unit alone is compiled for AVX2 (-mavx2 with GCC
// and Clang, /arch:AVX2 with Microsoft C++; never an FMA flag), and it is
// entered only through multiplyIntoWith once instruction_sets.h said AVX2
// runs. It uses no inline function of external linkage and its helpers have
// internal linkage: no copy of a function compiled here for AVX2 can be
// merged into the baseline code.
#include <immintrin.h>

#include <cstdint>

#include "portability.h"
#include "summed/dense_kernels.h"

#if !defined(__AVX2__)
#error "dense_kernels_avx2.cpp must be compiled for AVX2: -mavx2 (GCC, Clang) or /arch:AVX2 (Microsoft C++)"
#endif
#if defined(__FMA__)
#error "dense_kernels_avx2.cpp must not be compiled with FMA (-mfma, -march=haswell and later)"
#endif

namespace tarvex {
namespace dense_detail {
namespace avx2_kernels {

namespace {
typedef __m256d V;
constexpr std::size_t kWidth = 4;
// Four rows of twelve columns: twelve accumulators, two right vectors, the
// broadcast and a product in the sixteen registers (the compiler takes the
// third right vector from memory). The last tile takes up to six rows; tiles
// of fewer rows take more columns.
constexpr std::size_t kTileRows = 4;
constexpr std::size_t kMaxTileRows = 6;
constexpr std::size_t tileVectors(std::size_t rows) { return rows >= 5 ? 2 : rows >= 3 ? 3 : rows == 2 ? 4 : 6; }
inline V zero() { return _mm256_setzero_pd(); }
inline V broadcast(double a) { return _mm256_set1_pd(a); }
inline V load(const double* p) { return _mm256_loadu_pd(p); }
inline void store(double* p, V v) { _mm256_storeu_pd(p, v); }
// Lanes [0, count) all ones: the mask of the first count doubles.
const std::int64_t kLaneMasks[8] = {-1, -1, -1, -1, 0, 0, 0, 0};
inline __m256i firstLanes(std::size_t count) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLaneMasks + kWidth - count));
}
inline V loadFirst(const double* p, std::size_t count) { return _mm256_maskload_pd(p, firstLanes(count)); }
inline void storeFirst(double* p, V v, std::size_t count) { _mm256_maskstore_pd(p, firstLanes(count), v); }
inline V add(V a, V b) { return _mm256_add_pd(a, b); }
inline V mul(V a, V b) { return _mm256_mul_pd(a, b); }
}  // namespace

#include "summed/dense_kernel_body.h"

void multiplyInto(ConstView X, ConstView Y, View Z, std::size_t rows, std::size_t inner, std::size_t cols,
                  bool accumulate) {
    multiplyMatrices(X, Y, Z, rows, inner, cols, accumulate);
}

}  // namespace avx2_kernels
}  // namespace dense_detail
}  // namespace tarvex
