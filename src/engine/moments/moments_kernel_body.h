// Body of the moments' kernels (moments_kernels.h), included once per
// instruction set (moments_kernels.cpp for SSE2, moments_kernels_avx2.cpp,
// moments_kernels_avx512.cpp; no include guard on purpose). The including
// namespace defines the vector type V, its width kWidth in doubles, and the
// operations zero(), broadcast(), load() and store() (unaligned), add() and
// mul(): one intrinsic each, a separate multiply and add, never a fused one.
// Each entry is one sum, its terms added in the order of the group's steps;
// loops run several vectors side by side (independent entries, so the adders
// are kept busy) and a scalar tail does on one double what a vector does on
// each lane.

namespace {

static_assert(kRowPadding % kWidth == 0, "padded rows are whole vectors");
static_assert(kMaxGroupSteps == 8, "the dispatch below writes out groups of 1 to 8 steps");

// Vectors side by side in the main loops.
constexpr std::size_t kSideBySide = 4;

// The row products, row by row.
template <std::size_t G>
void rowProducts(const GroupTerms& t) {
    constexpr std::size_t U = kSideBySide;
    const std::size_t rows = t.rows, width = t.width, zs = t.zStride;
    for (std::size_t r = 0; r < rows; ++r) {
        V s[G];
        TARVEX_UNROLL(8)
        for (std::size_t g = 0; g < G; ++g) s[g] = broadcast(t.scales[g * rows + r]);
        double* a = t.rowSums + r * t.stride;
        std::size_t j = r / kWidth * kWidth;
        for (; j + U * kWidth <= width; j += U * kWidth) {
            V v[U];
            TARVEX_UNROLL(8)
            for (std::size_t u = 0; u < U; ++u) v[u] = load(a + j + u * kWidth);
            TARVEX_UNROLL(8)
            for (std::size_t g = 0; g < G; ++g)
                TARVEX_UNROLL(8)
                for (std::size_t u = 0; u < U; ++u) v[u] = add(v[u], mul(s[g], load(t.z + g * zs + j + u * kWidth)));
            TARVEX_UNROLL(8)
            for (std::size_t u = 0; u < U; ++u) store(a + j + u * kWidth, v[u]);
        }
        for (; j < width; j += kWidth) {
            V v = load(a + j);
            TARVEX_UNROLL(8)
            for (std::size_t g = 0; g < G; ++g) v = add(v, mul(s[g], load(t.z + g * zs + j)));
            store(a + j, v);
        }
    }
}

// The group's pages and weights, held in registers.
template <std::size_t G, bool kWeighted>
struct PageFactors {
    const double* page[G];
    double weight[G];
    V weights[G];

    explicit PageFactors(const GroupTerms& t) {
        TARVEX_UNROLL(8)
        for (std::size_t g = 0; g < G; ++g) {
            page[g] = t.pages[g];
            weight[g] = kWeighted ? t.weights[g] : 1.0;
            weights[g] = broadcast(weight[g]);
        }
    }

    V term(std::size_t g, std::size_t k) const {
        const V u = load(page[g] + k);
        if constexpr (kWeighted) return mul(weights[g], u);
        return u;
    }
    double scalarTerm(std::size_t g, std::size_t k) const {
        const double u = page[g][k];
        if constexpr (kWeighted) return weight[g] * u;
        return u;
    }
};

// The flat pages (not centred), entry by entry.
template <std::size_t G, bool kWeighted>
void flatPages(const GroupTerms& t) {
    constexpr std::size_t U = kSideBySide;
    const PageFactors<G, kWeighted> f(t);
    double* acc = t.pageSums;
    const std::size_t n = t.dimE * t.dimE;
    std::size_t k = 0;
    for (; k + U * kWidth <= n; k += U * kWidth) {
        V v[U];
        TARVEX_UNROLL(8)
        for (std::size_t u = 0; u < U; ++u) v[u] = load(acc + k + u * kWidth);
        TARVEX_UNROLL(8)
        for (std::size_t g = 0; g < G; ++g)
            TARVEX_UNROLL(8)
            for (std::size_t u = 0; u < U; ++u) v[u] = add(v[u], f.term(g, k + u * kWidth));
        TARVEX_UNROLL(8)
        for (std::size_t u = 0; u < U; ++u) store(acc + k + u * kWidth, v[u]);
    }
    for (; k + kWidth <= n; k += kWidth) {
        V v = load(acc + k);
        TARVEX_UNROLL(8)
        for (std::size_t g = 0; g < G; ++g) v = add(v, f.term(g, k));
        store(acc + k, v);
    }
    for (; k < n; ++k) {
        double v = acc[k];
        for (std::size_t g = 0; g < G; ++g) v = v + f.scalarTerm(g, k);
        acc[k] = v;
    }
}

// The centred pages, column by column (each column's mean entry broadcast).
template <std::size_t G, bool kWeighted>
void centeredPages(const GroupTerms& t) {
    const PageFactors<G, kWeighted> f(t);
    const std::size_t dimE = t.dimE;
    for (std::size_t q = 0; q < dimE; ++q) {
        const double* column[G];
        const double* mu[G];
        double mq[G];
        V m[G];
        TARVEX_UNROLL(8)
        for (std::size_t g = 0; g < G; ++g) {
            column[g] = f.page[g] + q * dimE;
            mu[g] = t.means[g];
            mq[g] = mu[g][q];
            m[g] = broadcast(mq[g]);
        }
        double* a = t.pageSums + q * dimE;
        std::size_t p = 0;
        for (; p + kWidth <= dimE; p += kWidth) {
            V v = load(a + p);
            TARVEX_UNROLL(8)
            for (std::size_t g = 0; g < G; ++g) {
                V u = add(load(column[g] + p), mul(m[g], load(mu[g] + p)));
                if constexpr (kWeighted) u = mul(f.weights[g], u);
                v = add(v, u);
            }
            store(a + p, v);
        }
        for (; p < dimE; ++p) {
            double v = a[p];
            for (std::size_t g = 0; g < G; ++g) {
                double u = column[g][p] + mq[g] * mu[g][p];
                if constexpr (kWeighted) u = f.weight[g] * u;
                v = v + u;
            }
            a[p] = v;
        }
    }
}

template <std::size_t G, bool kWeighted>
void groupOf(const GroupTerms& t) {
    rowProducts<G>(t);
    if (t.centered)
        centeredPages<G, kWeighted>(t);
    else
        flatPages<G, kWeighted>(t);
}

template <bool kWeighted>
void groupWith(const GroupTerms& t) {
    switch (t.steps) {
        case 1: groupOf<1, kWeighted>(t); break;
        case 2: groupOf<2, kWeighted>(t); break;
        case 3: groupOf<3, kWeighted>(t); break;
        case 4: groupOf<4, kWeighted>(t); break;
        case 5: groupOf<5, kWeighted>(t); break;
        case 6: groupOf<6, kWeighted>(t); break;
        case 7: groupOf<7, kWeighted>(t); break;
        case 8: groupOf<8, kWeighted>(t); break;
        default: break;
    }
}

}  // namespace

void addGroup(const GroupTerms& group) {
    if (group.weights != nullptr)
        groupWith<true>(group);
    else
        groupWith<false>(group);
}

// x * 0 is +-0 for every finite x and NaN for an infinity or a NaN, and a NaN
// stays NaN through every later addition.
bool allFinite(const double* p, std::size_t n) {
    const V nought = zero();
    V s0 = zero(), s1 = zero(), s2 = zero(), s3 = zero();
    std::size_t k = 0;
    for (; k + 4 * kWidth <= n; k += 4 * kWidth) {
        s0 = add(s0, mul(load(p + k), nought));
        s1 = add(s1, mul(load(p + k + kWidth), nought));
        s2 = add(s2, mul(load(p + k + 2 * kWidth), nought));
        s3 = add(s3, mul(load(p + k + 3 * kWidth), nought));
    }
    for (; k + kWidth <= n; k += kWidth) s0 = add(s0, mul(load(p + k), nought));
    double lanes[kWidth];
    store(lanes, add(add(s0, s1), add(s2, s3)));
    double s = 0.0;
    for (std::size_t l = 0; l < kWidth; ++l) s = s + lanes[l];
    for (; k < n; ++k) s = s + p[k] * 0.0;
    return s == s;
}

void copy(double* to, const double* from, std::size_t n) {
    std::size_t k = 0;
    for (; k + kWidth <= n; k += kWidth) store(to + k, load(from + k));
    for (; k < n; ++k) to[k] = from[k];
}
