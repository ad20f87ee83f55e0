// Body of the exact engine's contractions, included once per instruction set
// (exact_kernels.cpp for SSE2, exact_kernels_avx2.cpp for AVX2; no include
// guard on purpose). The including namespace defines the vector type V, its
// width kWidth in doubles, kTileSteps, and the operations zero(), broadcast(),
// load() and store() (unaligned), add() and mul(): one intrinsic each, a
// separate multiply and add, never a fused one. Each output is one sum in a
// fixed order: the vectors hold independent outputs, never terms of one sum.
// The including unit includes <atomic> for std::atomic_signal_fence.

namespace {

// Register tile: kTileSteps steps x eight entries. The inner sums live in
// registers; the running traces live in out, touched once per row p and
// carried over from the caller (who zeroes them before a trace's first row).
// leftAt(q, r) is Left_r's value q = p * n + s.
template <class LeftAt>
inline void traceTileRows(const LeftAt& leftAt, std::size_t rows, std::size_t n, const double* table, double* out) {
    constexpr std::size_t MR = kTileSteps, NV = kLanes / kWidth;
    for (std::size_t p = 0; p < rows; ++p) {
        V x[MR][NV];
        TARVEX_UNROLL(8)
        for (std::size_t r = 0; r < MR; ++r)
            TARVEX_UNROLL(8)
            for (std::size_t v = 0; v < NV; ++v) x[r][v] = zero();
        const double* tp = table + p * n * kLanes;
        const std::size_t base = p * n;
        for (std::size_t s = 0; s < n; ++s) {
            V t[NV];
            TARVEX_UNROLL(8)
            for (std::size_t v = 0; v < NV; ++v) t[v] = load(tp + s * kLanes + v * kWidth);
            TARVEX_UNROLL(8)
            for (std::size_t r = 0; r < MR; ++r) {
                const V a = broadcast(leftAt(base + s, r));
                TARVEX_UNROLL(8)
                for (std::size_t v = 0; v < NV; ++v) x[r][v] = add(x[r][v], mul(a, t[v]));
            }
        }
        TARVEX_UNROLL(8)
        for (std::size_t r = 0; r < MR; ++r)
            TARVEX_UNROLL(8)
            for (std::size_t v = 0; v < NV; ++v) {
                double* o = out + r * kLanes + v * kWidth;
                store(o, add(load(o), x[r][v]));
            }
        // The running traces stay in memory: in registers beside the inner
        // sums they would be spilled. The fence keeps the compiler from
        // carrying them across rows (it emits no instruction and changes no
        // operation or its order).
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
}

}  // namespace

void traceTile(const double* const* left, std::size_t rows, std::size_t n, const double* table, double* out) {
    const double* lp[kTileSteps];
    TARVEX_UNROLL(8)
    for (std::size_t r = 0; r < kTileSteps; ++r) lp[r] = left[r];
    traceTileRows([&lp](std::size_t q, std::size_t r) { return lp[r][q]; }, rows, n, table, out);
}

// The left factors packed by step: packed[q * kTileSteps + r] holds
// left[r][q], so that a tile reads one contiguous stream.
void traceTilePacked(const double* packed, std::size_t rows, std::size_t n, const double* table, double* out) {
    traceTileRows([packed](std::size_t q, std::size_t r) { return packed[q * kTileSteps + r]; }, rows, n, table,
                  out);
}

void combineRows(const double* rows, std::size_t stride, const double* coef, std::size_t count, std::size_t n,
                 double* out) {
    constexpr std::size_t NV = 4;
    std::size_t c = 0;
    for (; c + NV * kWidth <= n; c += NV * kWidth) {
        V acc[NV];
        TARVEX_UNROLL(4)
        for (std::size_t v = 0; v < NV; ++v) acc[v] = zero();
        for (std::size_t k = 0; k < count; ++k) {
            const V b = broadcast(coef[k]);
            const double* rp = rows + k * stride + c;
            TARVEX_UNROLL(4)
            for (std::size_t v = 0; v < NV; ++v) acc[v] = add(acc[v], mul(load(rp + v * kWidth), b));
        }
        TARVEX_UNROLL(4)
        for (std::size_t v = 0; v < NV; ++v) store(out + c + v * kWidth, acc[v]);
    }
    for (; c + kWidth <= n; c += kWidth) {
        V acc = zero();
        for (std::size_t k = 0; k < count; ++k) acc = add(acc, mul(load(rows + k * stride + c), broadcast(coef[k])));
        store(out + c, acc);
    }
    for (; c < n; ++c) {
        double acc = 0.0;
        for (std::size_t k = 0; k < count; ++k) acc = acc + rows[k * stride + c] * coef[k];
        out[c] = acc;
    }
}
