// Body of the adjoint engine's kernels, included once per instruction set
// (adjoint_kernels.cpp for SSE2, adjoint_kernels_avx2.cpp for AVX2; no include
// guard on purpose). The including namespace defines the vector type V, its
// width kWidth in doubles, the rows of a product tile kTileRows and
// tileVectors(rows) (vectors per tile row), and the operations zero(),
// broadcast(), load() and store() (unaligned), loadFirst() and storeFirst() (the
// first count < kWidth doubles only; the other lanes of a load are 0 and are
// neither read nor written), add(), sub(), mul() (one intrinsic each, never a
// fused multiply-add) and transposeSquare() (a kWidth x kWidth block held in
// kWidth vectors, moved only); its intrinsics header gives _mm_prefetch.
//
// Every output entry is one sum over its inner index in ascending order,
// from 0 or from the entry's old value, exactly as the plain loop
//   z = 0 (or old z);  for k ascending: z = z + x_k * y_k
// computes it: vectors hold independent entries, never terms of one sum, and
// the tiling only decides which entries are computed together.

namespace {

// ---- Prefetching ------------------------------------------------------------------------
// Each page is read once, in formPageRows. While a step runs its products, the
// next step's page is fetched into the cache a few lines per row block, so
// the page rows read it from the cache and the memory traffic of a call is
// spread over its compute (which also keeps workers from meeting at the
// memory together).

constexpr std::size_t kLineBytes = 64;

// Lines [line, lines) of the page are still to be fetched; every address
// touched lies inside it.
struct PagePrefetch {
    const char* page;
    std::size_t line, lines, linesPerBlock;
};

inline void prefetchSome(PagePrefetch* prefetch) {
    if (prefetch == nullptr) return;
    for (std::size_t l = 0; l < prefetch->linesPerBlock && prefetch->line < prefetch->lines; ++l, ++prefetch->line)
        _mm_prefetch(prefetch->page + prefetch->line * kLineBytes, _MM_HINT_T0);
}

// ---- Dense products -------------------------------------------------------------------

// Rows [i, i + R) x NV vectors of columns from j of Z, the accumulators in
// registers for the whole inner loop; with Partial the last vector holds
// only `last` columns.
template <std::size_t R, std::size_t NV, bool Partial>
inline void productTile(const double* X, const double* Y, double* Z, std::size_t inner, std::size_t cols,
                        std::size_t i, std::size_t j, bool accumulate, std::size_t last) {
    V sum[R][NV];
    TARVEX_UNROLL(8)
    for (std::size_t r = 0; r < R; ++r)
        TARVEX_UNROLL(8)
        for (std::size_t v = 0; v < NV; ++v) {
            const double* z = Z + (i + r) * cols + j + v * kWidth;
            sum[r][v] = !accumulate ? zero() : Partial && v + 1 == NV ? loadFirst(z, last) : load(z);
        }
    const double* x = X + i * inner;
    const double* y = Y + j;
    for (std::size_t k = 0; k < inner; ++k, y += cols) {
        V yk[NV];
        TARVEX_UNROLL(8)
        for (std::size_t v = 0; v < NV; ++v)
            yk[v] = Partial && v + 1 == NV ? loadFirst(y + v * kWidth, last) : load(y + v * kWidth);
        TARVEX_UNROLL(8)
        for (std::size_t r = 0; r < R; ++r) {
            const V xr = broadcast(x[r * inner + k]);
            TARVEX_UNROLL(8)
            for (std::size_t v = 0; v < NV; ++v) sum[r][v] = add(sum[r][v], mul(xr, yk[v]));
        }
    }
    TARVEX_UNROLL(8)
    for (std::size_t r = 0; r < R; ++r)
        TARVEX_UNROLL(8)
        for (std::size_t v = 0; v < NV; ++v) {
            double* z = Z + (i + r) * cols + j + v * kWidth;
            if (Partial && v + 1 == NV)
                storeFirst(z, sum[r][v], last);
            else
                store(z, sum[r][v]);
        }
}

// The last columns of a row block: `vectors` <= NV vectors, the last of them
// `last` columns wide.
template <std::size_t R, std::size_t NV>
void productTail(const double* X, const double* Y, double* Z, std::size_t inner, std::size_t cols, std::size_t i,
                 std::size_t j, bool accumulate, std::size_t vectors, std::size_t last) {
    if constexpr (NV > 1) {
        if (vectors < NV) {
            productTail<R, NV - 1>(X, Y, Z, inner, cols, i, j, accumulate, vectors, last);
            return;
        }
    }
    if (last == kWidth)
        productTile<R, NV, false>(X, Y, Z, inner, cols, i, j, accumulate, last);
    else
        productTile<R, NV, true>(X, Y, Z, inner, cols, i, j, accumulate, last);
}

template <std::size_t R>
void productRows(const double* X, const double* Y, double* Z, std::size_t inner, std::size_t cols, std::size_t i,
                 bool accumulate) {
    constexpr std::size_t NV = tileVectors(R), width = NV * kWidth;
    std::size_t j = 0;
    for (; j + width <= cols; j += width) productTile<R, NV, false>(X, Y, Z, inner, cols, i, j, accumulate, kWidth);
    if (j == cols) return;
    const std::size_t rest = cols - j, vectors = (rest + kWidth - 1) / kWidth;
    productTail<R, NV>(X, Y, Z, inner, cols, i, j, accumulate, vectors, rest - (vectors - 1) * kWidth);
}

// The last rows - i < kTileRows rows.
template <std::size_t R>
void productRemainder(const double* X, const double* Y, double* Z, std::size_t inner, std::size_t cols,
                      std::size_t i, std::size_t rows, bool accumulate) {
    if constexpr (R > 0) {
        if (rows - i == R)
            productRows<R>(X, Y, Z, inner, cols, i, accumulate);
        else
            productRemainder<R - 1>(X, Y, Z, inner, cols, i, rows, accumulate);
    }
}

void multiplyMatrices(const double* X, const double* Y, double* Z, std::size_t rows, std::size_t inner,
                      std::size_t cols, bool accumulate, PagePrefetch* prefetch = nullptr) {
    std::size_t i = 0;
    for (; i + kTileRows <= rows; i += kTileRows) {
        prefetchSome(prefetch);
        productRows<kTileRows>(X, Y, Z, inner, cols, i, accumulate);
    }
    prefetchSome(prefetch);
    productRemainder<kTileRows - 1>(X, Y, Z, inner, cols, i, rows, accumulate);
}

// multiplyMatrices as a MultiplyFn (without prefetching).
void multiplyOnly(const double* X, const double* Y, double* Z, std::size_t rows, std::size_t inner, std::size_t cols,
                  bool accumulate) {
    multiplyMatrices(X, Y, Z, rows, inner, cols, accumulate);
}

// ---- Vectors --------------------------------------------------------------------------

// out[c] = (0 + coef[0] * rows[c]) + coef[1] * rows[stride + c] + ... for
// c < n, ascending over count rows: M * x with the rows of M' (coef = x), or
// M' * x with the rows of M.
template <std::size_t NV, bool Partial>
inline void combineBlock(const double* rows, std::size_t stride, const double* coef, std::size_t count,
                         std::size_t c, double* out, std::size_t last) {
    V acc[NV];
    TARVEX_UNROLL(8)
    for (std::size_t v = 0; v < NV; ++v) acc[v] = zero();
    for (std::size_t k = 0; k < count; ++k) {
        const V b = broadcast(coef[k]);
        const double* rp = rows + k * stride + c;
        TARVEX_UNROLL(8)
        for (std::size_t v = 0; v < NV; ++v)
            acc[v] = add(acc[v], mul(b, Partial && v + 1 == NV ? loadFirst(rp + v * kWidth, last) : load(rp + v * kWidth)));
    }
    TARVEX_UNROLL(8)
    for (std::size_t v = 0; v < NV; ++v) {
        if (Partial && v + 1 == NV)
            storeFirst(out + c + v * kWidth, acc[v], last);
        else
            store(out + c + v * kWidth, acc[v]);
    }
}

void combineRows(const double* rows, std::size_t stride, const double* coef, std::size_t count, std::size_t n,
                 double* out) {
    constexpr std::size_t NV = 4;
    std::size_t c = 0;
    for (; c + NV * kWidth <= n; c += NV * kWidth) combineBlock<NV, false>(rows, stride, coef, count, c, out, kWidth);
    for (; c + kWidth <= n; c += kWidth) combineBlock<1, false>(rows, stride, coef, count, c, out, kWidth);
    if (c < n) combineBlock<1, true>(rows, stride, coef, count, c, out, n - c);
}

// y = M * x from the rows of M' (n x n).
inline void timesVector(const double* transposedM, const double* x, double* y, std::size_t n) {
    combineRows(transposedM, n, x, n, n, y);
}

// y = M' * x from the rows of M (n x n).
inline void transposeTimesVector(const double* M, const double* x, double* y, std::size_t n) {
    combineRows(M, n, x, n, n, y);
}

// z[c] = a[c] - b[c], z[c] = a[c] + b[c]; z may be a or b.
void difference(const double* a, const double* b, double* z, std::size_t n) {
    std::size_t c = 0;
    for (; c + kWidth <= n; c += kWidth) store(z + c, sub(load(a + c), load(b + c)));
    for (; c < n; ++c) z[c] = a[c] - b[c];
}

void total(const double* a, const double* b, double* z, std::size_t n) {
    std::size_t c = 0;
    for (; c + kWidth <= n; c += kWidth) store(z + c, add(load(a + c), load(b + c)));
    for (; c < n; ++c) z[c] = a[c] + b[c];
}

enum class Outer { assign, add, subtract };

// Z = u * v', Z += u * v' or Z -= u * v' (Z n x n row-major): each entry one
// product, and one sum with the old value.
template <Outer op>
void outer(double* Z, const double* u, const double* v, std::size_t n) {
    for (std::size_t a = 0; a < n; ++a) {
        double* z = Z + a * n;
        const V ua = broadcast(u[a]);
        std::size_t b = 0;
        for (; b + kWidth <= n; b += kWidth) {
            const V p = mul(ua, load(v + b));
            store(z + b, op == Outer::assign ? p : op == Outer::add ? add(load(z + b), p) : sub(load(z + b), p));
        }
        for (; b < n; ++b) {
            const double p = u[a] * v[b];
            z[b] = op == Outer::assign ? p : op == Outer::add ? z[b] + p : z[b] - p;
        }
    }
}

// ---- Page rows ------------------------------------------------------------------------

// The page rows that multiply the stacks, from the column-major posCovE page
// (C(p, s) at page[p + s * dimE]). Reading a row of C across columns goes
// through kWidth x kWidth transposes.
// numLag 2: the dim x 2 dimE matrix [C_(1,0) C_(1,1) | C_(0,1)' C_(1,1)'] / 2.
// Otherwise: rows dim .. dimE-1 of (C + C') / 2, dimE wide (block m of them
// multiplies stack m), entry (p, s) being (0 + C(p, s) / 2) + C(s, p) / 2.
void formPageRows(const double* page, std::size_t dim, std::size_t numLag, double* rows) {
    const std::size_t dimE = dim * numLag;
    const V half = broadcast(0.5);
    if (numLag == 2) {
        const std::size_t width = 2 * dimE;
        // Left half: rows[a][s] = C(dim + a, s) / 2.
        std::size_t a = 0;
        for (; a + kWidth <= dim; a += kWidth) {
            std::size_t s = 0;
            for (; s + kWidth <= dimE; s += kWidth) {
                V block[kWidth];
                TARVEX_UNROLL(4)
                for (std::size_t q = 0; q < kWidth; ++q) block[q] = load(page + dim + a + (s + q) * dimE);
                transposeSquare(block);
                TARVEX_UNROLL(4)
                for (std::size_t r = 0; r < kWidth; ++r) store(rows + (a + r) * width + s, mul(half, block[r]));
            }
            for (; s < dimE; ++s)
                for (std::size_t r = 0; r < kWidth; ++r) rows[(a + r) * width + s] = 0.5 * page[dim + a + r + s * dimE];
        }
        for (; a < dim; ++a)
            for (std::size_t s = 0; s < dimE; ++s) rows[a * width + s] = 0.5 * page[dim + a + s * dimE];
        // Right half: rows[s - dim][dimE + q] = C(q, s) / 2, a column each.
        for (std::size_t s = dim; s < dimE; ++s) {
            const double* column = page + s * dimE;
            double* row = rows + (s - dim) * width + dimE;
            std::size_t q = 0;
            for (; q + kWidth <= dimE; q += kWidth) store(row + q, mul(half, load(column + q)));
            for (; q < dimE; ++q) row[q] = 0.5 * column[q];
        }
        return;
    }
    std::size_t p = dim;
    for (; p + kWidth <= dimE; p += kWidth) {
        double* row = rows + (p - dim) * dimE;
        std::size_t s = 0;
        for (; s + kWidth <= dimE; s += kWidth) {
            V across[kWidth];  // across[q] = C(p .. p + kWidth - 1, s + q), then C(p + q, s .. s + kWidth - 1)
            TARVEX_UNROLL(4)
            for (std::size_t q = 0; q < kWidth; ++q) across[q] = load(page + p + (s + q) * dimE);
            transposeSquare(across);
            TARVEX_UNROLL(4)
            for (std::size_t r = 0; r < kWidth; ++r) {
                const V down = load(page + s + (p + r) * dimE);  // C(s .. s + kWidth - 1, p + r)
                store(row + r * dimE + s, add(add(zero(), mul(half, across[r])), mul(half, down)));
            }
        }
        for (; s < dimE; ++s)
            for (std::size_t r = 0; r < kWidth; ++r)
                row[r * dimE + s] = (0.0 + 0.5 * page[p + r + s * dimE]) + 0.5 * page[s + (p + r) * dimE];
    }
    for (; p < dimE; ++p)
        for (std::size_t s = 0; s < dimE; ++s)
            rows[(p - dim) * dimE + s] = (0.0 + 0.5 * page[p + s * dimE]) + 0.5 * page[s + p * dimE];
}

// ---- One step -------------------------------------------------------------------------

void stepGradient(const PlanView& plan, const StepView& in, double* scratch, double* G) {
    const std::size_t dim = plan.dim, numLag = plan.numLag, square = dim * dim;
    double* res = scratch;                   // xtp1 - A^numLag * xt
    double* weightedRes = res + dim;         // W * res
    double* latentMean = weightedRes + dim;  // Atilde * mu, then W * Atilde * mu - W * res
    double* weightedMean = latentMean + dim;
    double* topRow = weightedMean + dim;  // (A^(numLag-1))' * residualCotangent
    double* nextXt = topRow + dim;        // A * xt
    double* chain = nextXt + dim;         // N_(k+1)
    double* cotangent = chain + square;   // N_k being formed
    double* pageRows = cotangent + square;

    const double* powers = plan.powers;
    const double* A = powers + square;
    const double* mu = in.mean;

    timesVector(plan.transposedPowers + (numLag - 1) * square, in.xt, res, dim);
    difference(in.xtp1, res, res, dim);
    for (std::size_t a = 0; a < dim; ++a) latentMean[a] = mu[a];
    for (std::size_t l = 1; l < numLag; ++l) {
        timesVector(plan.transposedPowers + (l - 1) * square, mu + l * dim, weightedMean, dim);
        total(latentMean, weightedMean, latentMean, dim);
    }
    timesVector(plan.transposedWeight, res, weightedRes, dim);
    timesVector(plan.transposedWeight, latentMean, weightedMean, dim);
    double* residualCotangent = latentMean;  // M_numLag = xt * residualCotangent'
    difference(weightedMean, weightedRes, residualCotangent, dim);

    // N_numLag * A^(numLag-1), rank one.
    transposeTimesVector(powers + (numLag - 1) * square, residualCotangent, topRow, dim);
    outer<Outer::assign>(G, in.xt, topRow, dim);
    if (numLag == 1) return;

    formPageRows(in.page, dim, numLag, pageRows);
    timesVector(plan.transposedPowers, in.xt, nextXt, dim);
    const std::size_t stackSize = plan.stackRows * dim;

    // The next page, spread over the row blocks (and remainders) of the
    // 3 numLag - 5 products below.
    const std::size_t dimE = dim * numLag, pageBytes = dimE * dimE * sizeof(double);
    const std::size_t products = 3 * numLag - 5, blocks = products * (dim / kTileRows + 1);
    const std::size_t lines = (pageBytes + kLineBytes - 1) / kLineBytes;
    PagePrefetch next{reinterpret_cast<const char*>(in.nextPage), 0, lines, (lines + blocks - 1) / blocks};
    PagePrefetch* prefetch = in.nextPage != nullptr ? &next : nullptr;
    for (std::size_t k = numLag - 1; k >= 1; --k) {
        // N_k = M_k + A * N_(k+1); N_numLag = xt * residualCotangent'.
        multiplyMatrices(pageRows + (k - 1) * dim * plan.stackRows, plan.stacks + (k - 1) * stackSize, cotangent, dim,
                         plan.stackRows, dim, false, prefetch);
        if (k == numLag - 1)
            outer<Outer::add>(cotangent, nextXt, residualCotangent, dim);
        else
            multiplyMatrices(A, chain, cotangent, dim, dim, dim, true, prefetch);
        outer<Outer::subtract>(cotangent, mu + k * dim, weightedRes, dim);

        if (k >= 2)
            multiplyMatrices(cotangent, powers + (k - 1) * square, G, dim, dim, dim, true, prefetch);
        else
            total(G, cotangent, G, square);
        double* formed = cotangent;
        cotangent = chain;
        chain = formed;
    }
}

}  // namespace
