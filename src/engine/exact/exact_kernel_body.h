// Body of the exact engine's contractions, included by exact_kernels.cpp once
// per instruction set (no include guard on purpose). The including namespace
// defines V (the vector type), VU (its unaligned, aliasing view), broadcast()
// and kTileSteps. Each output is one sum in a fixed order: the vectors hold
// independent outputs, never terms of one sum.

constexpr std::size_t kWidth = sizeof(V) / sizeof(double);

inline __attribute__((always_inline)) V load(const double* p) { return *reinterpret_cast<const VU*>(p); }

inline __attribute__((always_inline)) void store(double* p, V v) { *reinterpret_cast<VU*>(p) = v; }

// Register tile: kTileSteps steps x eight entries. The inner sums live in
// registers; the running traces live in out, touched once per row p.
void traceTile(const double* const* left, std::size_t rows, std::size_t n, const double* table, double* out) {
    constexpr std::size_t MR = kTileSteps, NV = kLanes / kWidth;
    const double* lp[MR];
#pragma GCC unroll 8
    for (std::size_t r = 0; r < MR; ++r) lp[r] = left[r];
    for (std::size_t k = 0; k < MR * kLanes; ++k) out[k] = 0.0;
    for (std::size_t p = 0; p < rows; ++p) {
        V x[MR][NV];
#pragma GCC unroll 8
        for (std::size_t r = 0; r < MR; ++r)
#pragma GCC unroll 8
            for (std::size_t v = 0; v < NV; ++v) x[r][v] = V{};
        const double* tp = table + p * n * kLanes;
        const std::size_t base = p * n;
        for (std::size_t s = 0; s < n; ++s) {
            V t[NV];
#pragma GCC unroll 8
            for (std::size_t v = 0; v < NV; ++v) t[v] = load(tp + s * kLanes + v * kWidth);
#pragma GCC unroll 8
            for (std::size_t r = 0; r < MR; ++r) {
                const V a = broadcast(lp[r][base + s]);
#pragma GCC unroll 8
                for (std::size_t v = 0; v < NV; ++v) x[r][v] = x[r][v] + a * t[v];
            }
        }
#pragma GCC unroll 8
        for (std::size_t r = 0; r < MR; ++r)
#pragma GCC unroll 8
            for (std::size_t v = 0; v < NV; ++v) {
                double* o = out + r * kLanes + v * kWidth;
                store(o, load(o) + x[r][v]);
            }
        // The running traces stay in memory: in registers beside the inner
        // sums they would be spilled.
        __asm__ __volatile__("" ::: "memory");
    }
}

void combineRows(const double* rows, std::size_t stride, const double* coef, std::size_t count, std::size_t n,
                 double* out) {
    constexpr std::size_t NV = 4;
    std::size_t c = 0;
    for (; c + NV * kWidth <= n; c += NV * kWidth) {
        V acc[NV];
#pragma GCC unroll 4
        for (std::size_t v = 0; v < NV; ++v) acc[v] = V{};
        for (std::size_t k = 0; k < count; ++k) {
            const V b = broadcast(coef[k]);
            const double* rp = rows + k * stride + c;
#pragma GCC unroll 4
            for (std::size_t v = 0; v < NV; ++v) acc[v] = acc[v] + load(rp + v * kWidth) * b;
        }
#pragma GCC unroll 4
        for (std::size_t v = 0; v < NV; ++v) store(out + c + v * kWidth, acc[v]);
    }
    for (; c + kWidth <= n; c += kWidth) {
        V acc = V{};
        for (std::size_t k = 0; k < count; ++k) acc = acc + load(rows + k * stride + c) * broadcast(coef[k]);
        store(out + c, acc);
    }
    for (; c < n; ++c) {
        double acc = 0.0;
        for (std::size_t k = 0; k < count; ++k) acc = acc + rows[k * stride + c] * coef[k];
        out[c] = acc;
    }
}
