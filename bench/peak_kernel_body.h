// Body of the peak kernels (peak_kernels.h), included once per vector width
// (no include guard on purpose). The including unit defines, in an unnamed
// namespace, the vector type V, kChains (a divisor of 12) and set1(), mul(),
// add() and sumLanes(): one intrinsic or a short fixed sequence each.
//
// A pass is twelve vector multiplies and twelve vector adds over kChains
// independent multiply chains and kChains independent add chains, 12 /
// kChains of each per chain, the multiplier alternating between c1 and c2.
// The chains must outnumber what the units' latency needs to be kept busy:
// six chains of two multiplies a pass are just enough where a multiply takes
// three cycles and two start each cycle, with no slack at all, and measure
// about a quarter below the peak on AMD Zen 5; twelve chains of one reach
// it, but they need 27 registers, which only AVX-512 has (SSE2 and AVX2 keep
// six, all that their sixteen registers hold).
namespace chains {

inline void round(V* p, V* a, V m, V e) {
    TARVEX_UNROLL(12)
    for (int c = 0; c < kChains; ++c) {
        p[c] = mul(p[c], m);
        a[c] = add(a[c], e);
    }
}

}  // namespace chains

double peakPasses(long passes, double c1, double c2, double c3) {
    static_assert(12 % kChains == 0, "a pass is twelve multiplies and twelve adds");
    const V m1 = set1(c1), m2 = set1(c2), e = set1(c3);
    V p[kChains], a[kChains];
    p[0] = m1;
    a[0] = e;
    TARVEX_UNROLL(12)
    for (int c = 1; c < kChains; ++c) {
        p[c] = add(p[c - 1], e);
        a[c] = add(a[c - 1], e);
    }
    const long rounds = passes * (12 / kChains);
    long r = 0;
    for (; r + 1 < rounds; r += 2) {
        chains::round(p, a, m1, e);
        chains::round(p, a, m2, e);
    }
    if (r < rounds) chains::round(p, a, m1, e);
    V sum = add(p[0], a[0]);
    TARVEX_UNROLL(12)
    for (int c = 1; c < kChains; ++c) sum = add(sum, add(p[c], a[c]));
    return sumLanes(sum);
}
