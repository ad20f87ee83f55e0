// The vector operations of AVX2 (four doubles), for the kernel bodies of
// every family, in the one unit of each family compiled for AVX2 (*_avx2.cpp).
// Included inside that unit's avx2_kernels namespace, in an anonymous
// namespace, once, before the body (no include guard on purpose): nothing
// defined here has external linkage, so no copy compiled for AVX2 can replace
// a baseline one. One intrinsic per operation: a separate multiply and add,
// never a fused one; loadFirst and storeFirst touch the first count (< 4)
// lanes only, so nothing past the end of a row is read or written.
#if !defined(__AVX2__)
#error "an AVX2 kernel unit must be compiled for AVX2: -mavx2 (GCC, Clang) or /arch:AVX2 (Microsoft C++)"
#endif
#if defined(__FMA__)
#error "an AVX2 kernel unit must not be compiled with FMA (-mfma, -march=haswell and later)"
#endif
typedef __m256d V;
constexpr std::size_t kWidth = 4;
inline V zero() { return _mm256_setzero_pd(); }
inline V broadcast(double a) { return _mm256_set1_pd(a); }
inline V load(const double* p) { return _mm256_loadu_pd(p); }
inline void store(double* p, V v) { _mm256_storeu_pd(p, v); }
const std::int64_t kLaneMasks[8] = {-1, -1, -1, -1, 0, 0, 0, 0};
inline __m256i firstLanes(std::size_t count) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLaneMasks + kWidth - count));
}
inline V loadFirst(const double* p, std::size_t count) { return _mm256_maskload_pd(p, firstLanes(count)); }
inline void storeFirst(double* p, V v, std::size_t count) { _mm256_maskstore_pd(p, firstLanes(count), v); }
inline V add(V a, V b) { return _mm256_add_pd(a, b); }
inline V sub(V a, V b) { return _mm256_sub_pd(a, b); }
inline V mul(V a, V b) { return _mm256_mul_pd(a, b); }
