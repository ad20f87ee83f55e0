// The vector operations of the SSE2 baseline (two doubles, every x86-64
// processor), for the kernel bodies of every family (exact, adjoint, summed,
// moments). Included inside the namespace of the unit's SSE2 kernels, once
// per unit, before the body (no include guard on purpose). One intrinsic per
// operation: a separate multiply and add, never a fused one; unaligned loads
// and stores; loadFirst and storeFirst touch the first count lanes only
// (count is 1 here).
typedef __m128d V;
constexpr std::size_t kWidth = 2;
inline V zero() { return _mm_setzero_pd(); }
inline V broadcast(double a) { return _mm_set1_pd(a); }
inline V load(const double* p) { return _mm_loadu_pd(p); }
inline void store(double* p, V v) { _mm_storeu_pd(p, v); }
inline V loadFirst(const double* p, std::size_t) { return _mm_load_sd(p); }
inline void storeFirst(double* p, V v, std::size_t) { _mm_store_sd(p, v); }
inline V add(V a, V b) { return _mm_add_pd(a, b); }
inline V sub(V a, V b) { return _mm_sub_pd(a, b); }
inline V mul(V a, V b) { return _mm_mul_pd(a, b); }
