// The AVX2 peak kernel (peak_kernels.h): the only benchmark unit built with
// the AVX2 flag, never with an FMA one.
#include "peak_kernels.h"

#include <immintrin.h>

#include "portability.h"

namespace tarvexbench {
namespace {

// Six chains: with the two multipliers and the increment, 15 of the 16
// registers.
constexpr int kChains = 6;
typedef __m256d V;
inline V set1(double x) { return _mm256_set1_pd(x); }
inline V mul(V a, V b) { return _mm256_mul_pd(a, b); }
inline V add(V a, V b) { return _mm256_add_pd(a, b); }
inline double sumLanes(V v) {
    double lanes[4];
    _mm256_storeu_pd(lanes, v);
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

#include "peak_kernel_body.h"

}  // namespace

double peakPassesAvx2(long passes, double c1, double c2, double c3) { return peakPasses(passes, c1, c2, c3); }

}  // namespace tarvexbench
