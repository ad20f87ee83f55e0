// The vector operations of AVX-512 F (eight doubles), for the kernel bodies of
// every family, in the one unit of each family compiled for AVX-512
// (*_avx512.cpp). Included inside that unit's avx512_kernels namespace, in an
// anonymous namespace, once, before the body (no include guard on purpose):
// nothing defined here has external linkage. AVX-512 F includes fused
// multiply-adds (Clang then defines __FMA__); they stay unused, because the
// build forbids contraction (-ffp-contract=off; /fp:precise with portability.h's
// fp_contract off) and every operation below is one intrinsic, a separate
// multiply and add (the bit-for-bit tests against the baseline would see a
// fused one). loadFirst and storeFirst touch the first count (< 8) lanes only.
#if !defined(__AVX512F__)
#error "an AVX-512 kernel unit must be compiled for AVX-512 F: -mavx512f (GCC, Clang) or /arch:AVX512 (Microsoft C++)"
#endif
#if defined(__FAST_MATH__)
#error "an AVX-512 kernel unit must not be compiled with fast-math"
#endif
typedef __m512d V;
constexpr std::size_t kWidth = 8;
inline V zero() { return _mm512_setzero_pd(); }
inline V broadcast(double a) { return _mm512_set1_pd(a); }
inline V load(const double* p) { return _mm512_loadu_pd(p); }
inline void store(double* p, V v) { _mm512_storeu_pd(p, v); }
inline __mmask8 firstLanes(std::size_t count) { return static_cast<__mmask8>((1u << count) - 1u); }
inline V loadFirst(const double* p, std::size_t count) { return _mm512_maskz_loadu_pd(firstLanes(count), p); }
inline void storeFirst(double* p, V v, std::size_t count) { _mm512_mask_storeu_pd(p, firstLanes(count), v); }
inline V add(V a, V b) { return _mm512_add_pd(a, b); }
inline V sub(V a, V b) { return _mm512_sub_pd(a, b); }
inline V mul(V a, V b) { return _mm512_mul_pd(a, b); }
