// The AVX-512 peak kernel (peak_kernels.h): the only benchmark unit built
// with the AVX-512 F flag. That set has fused multiply-adds; the build's
// -ffp-contract=off keeps the multiplies and adds below apart.
#include "peak_kernels.h"

#include <immintrin.h>

#include "portability.h"

namespace tarvexbench {
namespace {

// Twelve chains of one multiply and one add a pass (27 of the 32 registers).
constexpr int kChains = 12;
typedef __m512d V;
inline V set1(double x) { return _mm512_set1_pd(x); }
inline V mul(V a, V b) { return _mm512_mul_pd(a, b); }
inline V add(V a, V b) { return _mm512_add_pd(a, b); }
inline double sumLanes(V v) {
    double lanes[8];
    _mm512_storeu_pd(lanes, v);
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

#include "peak_kernel_body.h"

}  // namespace

double peakPassesAvx512(long passes, double c1, double c2, double c3) { return peakPasses(passes, c1, c2, c3); }

}  // namespace tarvexbench
