// Body of the peak kernels (peak_kernels.h), included once per vector width
// (no include guard on purpose). The including unit defines, in an unnamed
// namespace, the vector type V and set1(), mul(), add() and sumLanes(): one
// intrinsic or a short fixed sequence each.
double peakPasses(long passes, double c1, double c2, double c3) {
    const V m1 = set1(c1), m2 = set1(c2), e = set1(c3);
    V p0 = m1, p1 = add(m1, e), p2 = add(p1, e), p3 = m2, p4 = add(m2, e), p5 = add(p4, e);
    V a0 = e, a1 = add(e, e), a2 = add(a1, e), a3 = add(a2, e), a4 = add(a3, e), a5 = add(a4, e);
    for (long k = 0; k < passes; ++k) {
        p0 = mul(p0, m1); a0 = add(a0, e); p1 = mul(p1, m1); a1 = add(a1, e); p2 = mul(p2, m1); a2 = add(a2, e);
        p3 = mul(p3, m1); a3 = add(a3, e); p4 = mul(p4, m1); a4 = add(a4, e); p5 = mul(p5, m1); a5 = add(a5, e);
        p0 = mul(p0, m2); a0 = add(a0, e); p1 = mul(p1, m2); a1 = add(a1, e); p2 = mul(p2, m2); a2 = add(a2, e);
        p3 = mul(p3, m2); a3 = add(a3, e); p4 = mul(p4, m2); a4 = add(a4, e); p5 = mul(p5, m2); a5 = add(a5, e);
    }
    const V sum = add(add(add(add(p0, p1), add(p2, p3)), add(add(p4, p5), add(a0, a1))), add(add(a2, a3), add(a4, a5)));
    return sumLanes(sum);
}
