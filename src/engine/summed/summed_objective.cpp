// The summed objective from the moments: the plan (both forms), the stacked
// form for a symmetric W, and the choice between the forms and the non-finite
// path. Notation as in summed_objective.h; K = numLag, d = dim, row-major
// matrices with padded leading dimensions (ldD for rows of d, ldE for rows of
// dimE = K d). z = [e_1 .. e_(K-1); x] indexes Szz_s (the stacked sums without
// the first latent block), and with mu, C, x1, x the step's values:
//   Szz_s = [[S_ee, Q0_e'], [Q0_e, R00]] (S the symmetrised posCovE sum over
//   blocks 1 .. K-1, Q0 = sum x mu', R00 = sum x x', symmetrised),
//   N = [S_0e - Q1_e, Q0_0' - R10] (the first block's rows; Q1 = sum x1 mu',
//   R10 = sum x1 x'), D = W N,
//   c0 = <W, R11 - Q1_0 - Q1_0' + C_00>.
// An evaluation, its rows split over the workers (phase 1):
//   Ys = [A, .., A^K] by A^k = A^(k-1) A; X = W Ys by X_k = X_(k-1) A (or W's
//   diagonal times Ys); G = D + X Szz_s; the rows' parts of <Ys, G + D>; then
//   B_K = G_K, B_k = G_k + B_(k+1) A' in place;
// and the rows of H' (phase 2): H = B_K, H = B_k + A' H for k = K-1 .. 1 as
// H' = B_k' + H' A, and gradA = H (H' row-major is gradA column-major). In
// all K - 1 + K + K^2 + 2 (K - 1) products of d^3.
#include "summed/summed_objective.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "buffer_placer.h"
#include "summed/dense_kernels.h"
#include "summed/summed_internal.h"
#include "worker_ranges.h"

namespace tarvex {

namespace summed_detail {

std::size_t padded(std::size_t doubles) {
    if (doubles > SIZE_MAX - kPad) return SIZE_MAX;
    return (doubles + kPad - 1) / kPad * kPad;
}

void transposeInto(const double* M, std::size_t rows, std::size_t cols, double* out) {
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) out[j * rows + i] = M[i * cols + j];
}

PlanLayout planLayout(std::size_t dim, std::size_t numLag, SummedForm form) {
    PlanLayout L{};
    L.form = form;
    L.dim = dim;
    L.numLag = numLag;
    L.dimE = saturatingProduct(dim, numLag);
    L.ldD = padded(dim);
    L.ldE = padded(L.dimE);
    L.workers = summedWorkers(dim, numLag);
    L.packStride = padded(packedDoubles(std::max(dim, L.dimE)));
    const std::size_t square = saturatingProduct(dim, dim), wide = saturatingProduct(dim, L.dimE);
    const std::size_t big = saturatingProduct(L.dimE, L.dimE);
    BufferPlacer placer(kPad);
    L.infinities = placer.take(saturatingSum(big, sizeof(double) - 1) / sizeof(double));
    if (form == SummedForm::stacked) {
        const std::size_t rowsD = saturatingProduct(dim, L.ldD), rowsE = saturatingProduct(dim, L.ldE);
        L.Szz = placer.take(saturatingProduct(L.dimE, L.ldE));
        L.D = placer.take(rowsE);
        L.W = placer.take(rowsD);
        L.work = placer.total();
        L.Ar = placer.take(rowsD);
        L.Ys = placer.take(rowsE);
        L.Yb = placer.take(rowsE);
        L.X = placer.take(rowsE);
        L.G = placer.take(rowsE);
        L.H = placer.take(saturatingProduct(2, rowsD));
        L.fRow = placer.take(dim);
        L.packs = placer.take(saturatingProduct(L.workers, L.packStride));
    } else {
        const std::size_t powers = saturatingProduct(saturatingSum(numLag, 1), square);
        L.R11t = placer.take(square);
        L.R10 = placer.take(square);
        L.R10t = placer.take(square);
        L.R00t = placer.take(square);
        L.Q1 = placer.take(wide);
        L.Q0 = placer.take(wide);
        L.Q0t = placer.take(wide);
        L.S = placer.take(big);
        L.Ka = placer.take(big);
        L.Wg = placer.take(square);
        L.Wsym = placer.take(square);
        L.Wa = placer.take(square);
        L.work = placer.total();
        L.At = placer.take(square);
        L.P = placer.take(powers);
        L.Pt = placer.take(powers);
        L.Et = placer.take(square);
        L.Rrt = placer.take(square);
        L.tmp = placer.take(square);
        L.Y = placer.take(wide);
        L.F = placer.take(wide);
        L.AS = placer.take(wide);
        L.AKa = placer.take(wide);
        L.Dg = placer.take(wide);
        L.lo = placer.take(square);
        L.mid = placer.take(square);
        L.hi = placer.take(square);
        L.Zt = placer.take(square);
        L.Mt = placer.take(saturatingProduct(numLag, square));
        L.chain = placer.take(saturatingProduct(2, square));
        L.Gt = placer.take(square);
        L.packs = placer.take(saturatingProduct(L.workers, L.packStride));
        L.PB = placer.take(powers);
        L.Dn = placer.take(saturatingProduct(numLag, square));
        L.FA = placer.take(wide);
    }
    // The non-finite path never runs the evaluation: it may use the same space.
    const std::size_t scratch = nonFiniteScratchDoubles(dim, numLag);
    if (placer.total() - L.work < scratch) placer.take(scratch - (placer.total() - L.work));
    L.workDoubles = placer.total() - L.work;
    L.doubles = placer.total();
    return L;
}

}  // namespace summed_detail

using namespace summed_detail;

namespace {

// Rows of a worker's share are whole register tiles of the widest products
// (six rows); every row starts a cache line, so no line has two writers.
constexpr std::size_t kRowTile = 6;
// A worker's share of phase 1 is at least this many multiply-adds (some 10
// microseconds): waking a worker and waiting for it costs a few, more on a
// busy machine.
constexpr double kLeastShare = 2e5;
constexpr unsigned kMostWorkers = 16;

struct Range {
    std::size_t begin, end;
};

// Share w of n of [0, count) in whole units.
Range share(std::size_t count, std::size_t unit, unsigned n, unsigned w) {
    const std::size_t units = (count + unit - 1) / unit;
    const std::size_t u0 = units * w / n, u1 = units * (w + 1) / n;
    return Range{std::min(count, u0 * unit), std::min(count, u1 * unit)};
}

unsigned workersFor(const PlanLayout& L, CallWorkers* workers) {
    if (workers == nullptr) return 1;
    const std::size_t tiles = (L.dim + kRowTile - 1) / kRowTile;
    return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>({workers->size(), L.workers, tiles})));
}

// Runs work(w) for w < n: on the workers, or on the calling thread alone.
template <class Work>
void onWorkers(CallWorkers* workers, unsigned n, const Work& work) {
    if (n <= 1) {
        work(0u);
        return;
    }
    workers->run(n, [&work](unsigned w) { work(w); });
}

// W == W' exactly, and no non-zero entry off the diagonal.
struct WeightShape {
    bool symmetric, diagonal, finite;
};

WeightShape weightShape(const Matrix& invLambda) {
    const std::size_t dim = invLambda.size1();
    const double* W = invLambda.data().begin();  // row-major
    WeightShape shape{true, true, allFinite(W, dim * dim)};
    for (std::size_t a = 0; a < dim; ++a)
        for (std::size_t b = a + 1; b < dim; ++b) {
            const double w = W[a * dim + b], wt = W[b * dim + a];
            shape.symmetric = shape.symmetric && w == wt;
            shape.diagonal = shape.diagonal && w == 0.0 && wt == 0.0;
        }
    return shape;
}

// The plan's non-finite class; writes the infinity map for `covariance`.
SummedNonFinite classifyNonFinite(const MomentsView& m, const WeightShape& weight, const PlanLayout& L,
                                  double* base) {
    const std::size_t dim = L.dim, dimE = L.dimE;
    const bool states = allFinite(m.xtp1_xtp1, dim * dim) && allFinite(m.xtp1_xt, dim * dim) &&
                        allFinite(m.xt_xt, dim * dim) && allFinite(m.xtp1_posMeanE, dim * dimE) &&
                        allFinite(m.xt_posMeanE, dim * dimE);
    if (!weight.finite || !states) return SummedNonFinite::everything;
    if (allFinite(m.posCovE, dimE * dimE)) return SummedNonFinite::none;
    unsigned char* map = reinterpret_cast<unsigned char*>(base + L.infinities);
    for (std::size_t e = 0; e < dimE * dimE; ++e) {
        const double c = m.posCovE[e];
        if (std::isnan(c)) return SummedNonFinite::everything;
        map[e] = std::isinf(c) ? (c > 0 ? kPlusInfinity : kMinusInfinity) : kFinite;
    }
    return SummedNonFinite::covariance;
}

// ---- The stacked form ------------------------------------------------------------

// Szz_s, N (into X, free until an evaluation) and c0 from the sums, each
// worker its rows (c0 its columns' sums, added in order afterwards); false
// when a value read or made is not finite.
bool readStacked(SummedPlan& plan, const PlanLayout& L, const MomentsView& m, CallWorkers* workers) {
    const std::size_t dim = L.dim, K = L.numLag, dimE = L.dimE, ldE = L.ldE, ldD = L.ldD;
    const std::size_t lead = (K - 1) * dim;  // rows of Szz_s that belong to e_1 .. e_(K-1)
    double* base = plan.buffer.data();
    double* Szz = base + L.Szz;
    double* N = base + L.X;
    double* columnSums = base + L.fRow;
    const double* W = base + L.W;
    const double* C = m.posCovE;       // C(p, s) at p + s * dimE
    const double* Q0 = m.xt_posMeanE;  // Q0(c, p) at c + p * dim
    const double* Q1 = m.xtp1_posMeanE;
    const double* R11 = m.xtp1_xtp1;
    struct Found {
        bool finite, asymmetric;
    };
    Found found[kMostWorkers];
    const unsigned n = workersFor(L, workers);
    onWorkers(workers, n, [&](unsigned w) {
        SumReader read;
        bool asymmetric = false;
        // [[S_ee, Q0_e'], [Q0_e, R00]], rows [u0, u1).
        const Range rows = share(dimE, 2, n, w);
        const std::size_t e0 = rows.begin, e1 = std::min(rows.end, lead);
        if (e0 < e1) {
            asymmetric = read.symmetrised(C, dimE, dim + e0, dim, e1 - e0, lead, Szz + e0 * ldE, ldE);
            read.columns(Q0, dim, 0, dim + e0, e1 - e0, dim, Szz + e0 * ldE + lead, ldE);
        }
        const std::size_t x0 = std::max(rows.begin, lead), x1 = rows.end;
        if (x0 < x1) {
            read.rows(Q0, dim, x0 - lead, dim, x1 - x0, lead, Szz + x0 * ldE, ldE, false);
            read.symmetrised(m.xt_xt, dim, x0 - lead, 0, x1 - x0, dim, Szz + x0 * ldE + lead, ldE);
        }
        // [S_0e - Q1_e, Q0_0' - R10], rows [a0, a1).
        const Range nRows = share(dim, 2, n, w);
        const std::size_t a0 = nRows.begin, na = nRows.end - nRows.begin;
        if (na > 0) {
            double* out = N + a0 * ldE;
            asymmetric = read.symmetrised(C, dimE, a0, dim, na, lead, out, ldE) || asymmetric;
            read.rows(Q1, dim, a0, dim, na, lead, out, ldE, true);
            read.columns(Q0, dim, 0, a0, na, dim, out + lead, ldE);
            read.rows(m.xtp1_xt, dim, a0, 0, na, dim, out + lead, ldE, true);
        }
        // c0 = <W, R11 - Q1_0 - Q1_0' + C_00> by columns (W(a, b) == W(b, a)); a
        // non-finite term leaves its column's sum non-finite.
        const Range cols = share(dim, 1, n, w);
        for (std::size_t b = cols.begin; b < cols.end; ++b) {
            double sum = 0.0;
            for (std::size_t a = 0; a < dim; ++a) {
                const double c = C[a + b * dimE];
                asymmetric = asymmetric || c != C[b + a * dimE];
                sum += W[b * ldD + a] * (((R11[a + b * dim] - Q1[a + b * dim]) - Q1[b + a * dim]) + c);
            }
            columnSums[b] = read(sum);
        }
        found[w] = Found{read.finite(), asymmetric};
    });
    bool finite = true, asymmetric = false;
    for (unsigned w = 0; w < n; ++w) {
        finite = finite && found[w].finite;
        asymmetric = asymmetric || found[w].asymmetric;
    }
    double c0 = 0.0;
    for (std::size_t b = 0; b < dim; ++b) c0 += columnSums[b];
    plan.c0 = c0;
    plan.symmetricCovariance = !asymmetric;
    return finite;
}

// D = W N (a row scaling for a diagonal W), rows over the workers.
void weightedN(SummedPlan& plan, const PlanLayout& L, CallWorkers* workers) {
    const std::size_t dim = L.dim, dimE = L.dimE, ldE = L.ldE, ldD = L.ldD;
    double* base = plan.buffer.data();
    const double* W = base + L.W;
    const double* N = base + L.X;
    double* D = base + L.D;
    const unsigned n = workersFor(L, workers);
    onWorkers(workers, n, [&](unsigned w) {
        const Range rows = share(dim, kRowTile, n, w);
        if (rows.begin == rows.end) return;
        if (plan.diagonalWeight) {
            for (std::size_t a = rows.begin; a < rows.end; ++a)
                for (std::size_t u = 0; u < dimE; ++u) D[a * ldE + u] = W[a * ldD + a] * N[a * ldE + u];
        } else {
            multiplyInto(ConstView{W + rows.begin * ldD, ldD}, ConstView{N, ldE}, View{D + rows.begin * ldE, ldE},
                         rows.end - rows.begin, dim, dimE, Accumulate::no, base + L.packs + w * L.packStride);
        }
    });
}

// What one evaluation's phases share.
struct StackedCall {
    const PlanLayout& L;
    double* base;
    const double* A1;  // A column-major: A' row-major
    double* gradA;
    bool diagonal;
    unsigned workers;
};

// Phase 1 on rows [r0, r1): powers, X, G, the rows' parts of f, then the chain of B_k.
void stackedRows(const StackedCall& call, unsigned w) {
    const PlanLayout& L = call.L;
    const Range rows = share(L.dim, kRowTile, call.workers, w);
    if (rows.begin == rows.end) return;
    const std::size_t dim = L.dim, K = L.numLag, dimE = L.dimE, ldE = L.ldE, ldD = L.ldD;
    const std::size_t r0 = rows.begin, nr = rows.end - rows.begin;
    double* base = call.base;
    double* pack = base + L.packs + w * L.packStride;
    const double* Ar = base + L.Ar;
    const double* W = base + L.W;
    const double* Szz = base + L.Szz;
    const double* D = base + L.D;
    double* Ys = base + L.Ys + r0 * ldE;
    double* X = base + L.X + r0 * ldE;
    double* G = base + L.G + r0 * ldE;
    auto mulRows = [&](ConstView left, ConstView right, View out, std::size_t inner, std::size_t cols, Accumulate acc) {
        multiplyInto(left, right, out, nr, inner, cols, acc, pack);
    };

    for (std::size_t a = 0; a < nr; ++a) std::copy(Ar + (r0 + a) * ldD, Ar + (r0 + a) * ldD + dim, Ys + a * ldE);
    for (std::size_t k = 2; k <= K; ++k)
        mulRows(ConstView{Ys + (k - 2) * dim, ldE}, ConstView{Ar, ldD}, View{Ys + (k - 1) * dim, ldE}, dim, dim,
                Accumulate::no);
    if (call.diagonal) {
        for (std::size_t a = 0; a < nr; ++a) {
            const double wa = W[(r0 + a) * ldD + r0 + a];
            for (std::size_t u = 0; u < dimE; ++u) X[a * ldE + u] = wa * Ys[a * ldE + u];
        }
    } else {
        mulRows(ConstView{W + r0 * ldD, ldD}, ConstView{Ar, ldD}, View{X, ldE}, dim, dim, Accumulate::no);
        for (std::size_t k = 2; k <= K; ++k)
            mulRows(ConstView{X + (k - 2) * dim, ldE}, ConstView{Ar, ldD}, View{X + (k - 1) * dim, ldE}, dim, dim,
                    Accumulate::no);
    }
    for (std::size_t a = 0; a < nr; ++a) std::copy(D + (r0 + a) * ldE, D + (r0 + a) * ldE + dimE, G + a * ldE);
    mulRows(ConstView{X, ldE}, ConstView{Szz, ldE}, View{G, ldE}, dimE, dimE, Accumulate::yes);

    double* fRow = base + L.fRow;
    for (std::size_t a = 0; a < nr; ++a) {
        const double* y = Ys + a * ldE;
        const double* g = G + a * ldE;
        const double* e = D + (r0 + a) * ldE;
        double sum = 0.0;
        for (std::size_t u = 0; u < dimE; ++u) sum += y[u] * (g[u] + e[u]);
        fRow[r0 + a] = sum;
    }
    if (call.gradA == nullptr) return;

    for (std::size_t k = K - 1; k >= 1; --k)
        mulRows(ConstView{G + k * dim, ldE}, ConstView{call.A1, dim}, View{G + (k - 1) * dim, ldE}, dim, dim,
                Accumulate::yes);
    if (K == 1)
        for (std::size_t a = 0; a < nr; ++a)
            for (std::size_t b = 0; b < dim; ++b) call.gradA[(r0 + a) + b * dim] = G[a * ldE + b];
}

// Phase 2 on rows [r0, r1) of H': Horner's scheme transposed, H' = B_K', H' =
// B_k' + H' A, so that every worker writes rows of its own (no cache line is
// written by two workers) and H' is gradA column-major.
void stackedTransposedRows(const StackedCall& call, unsigned w) {
    const PlanLayout& L = call.L;
    const Range rows = share(L.dim, kRowTile, call.workers, w);
    if (rows.begin == rows.end) return;
    const std::size_t dim = L.dim, K = L.numLag, ldE = L.ldE, ldD = L.ldD;
    const std::size_t r0 = rows.begin, nr = rows.end - rows.begin;
    double* base = call.base;
    double* pack = base + L.packs + w * L.packStride;
    const double* B = base + L.G;  // B_k in column block k - 1
    // out(b, a) = B_k(a, b) for b in [r0, r1).
    auto transposedBlock = [&](std::size_t k, double* out) {
        for (std::size_t a = 0; a < dim; ++a) {
            const double* row = B + a * ldE + (k - 1) * dim;
            for (std::size_t b = r0; b < r0 + nr; ++b) out[b * ldD + a] = row[b];
        }
    };
    double* H = base + L.H;
    transposedBlock(K, H);
    for (std::size_t k = K - 1; k >= 1; --k) {
        double* next = H == base + L.H ? H + dim * ldD : base + L.H;
        transposedBlock(k, next);
        multiplyInto(ConstView{H + r0 * ldD, ldD}, ConstView{base + L.Ar, ldD}, View{next + r0 * ldD, ldD}, nr, dim, dim,
                     Accumulate::yes, pack);
        H = next;
    }
    for (std::size_t b = r0; b < r0 + nr; ++b) std::copy(H + b * ldD, H + b * ldD + dim, call.gradA + b * dim);
}

void transposeToRows(const double* A1, std::size_t dim, std::size_t ld, double* out) {
    for (std::size_t a = 0; a < dim; ++a)
        for (std::size_t b = 0; b < dim; ++b) out[a * ld + b] = A1[a + b * dim];
}

double evaluateStacked(const SummedPlan& plan, const PlanLayout& L, const double* A1, double* gradA,
                       CallWorkers* workers) {
    double* base = plan.buffer.data();
    transposeToRows(A1, L.dim, L.ldD, base + L.Ar);
    const StackedCall call{L, base, A1, gradA, plan.diagonalWeight, workersFor(L, workers)};
    onWorkers(workers, call.workers, [&call](unsigned w) { stackedRows(call, w); });
    if (gradA != nullptr && L.numLag > 1)
        onWorkers(workers, call.workers, [&call](unsigned w) { stackedTransposedRows(call, w); });
    double sum = plan.c0;
    for (std::size_t a = 0; a < L.dim; ++a) sum += base[L.fRow + a];
    return 0.5 * sum;
}

// <Ys_A - Ys_B, W Ybar Szz_s + D>, Ybar = (Ys_A + Ys_B) / 2: phase 1 on rows
// forms both powers, Ybar (in X) and the difference (in Yb); phase 2 (with a
// full W, which needs all of Ybar's rows) W Ybar (in G), then V = D + W Ybar
// Szz_s (in Ys) and the rows' parts of the inner product.
void changeRows(const StackedCall& call, const double* Br, unsigned phase, unsigned w) {
    const PlanLayout& L = call.L;
    const Range rows = share(L.dim, kRowTile, call.workers, w);
    if (rows.begin == rows.end) return;
    const std::size_t dim = L.dim, K = L.numLag, dimE = L.dimE, ldE = L.ldE, ldD = L.ldD;
    const std::size_t r0 = rows.begin, nr = rows.end - rows.begin;
    double* base = call.base;
    double* pack = base + L.packs + w * L.packStride;
    const double* Ar = base + L.Ar;
    const double* W = base + L.W;
    double* Ya = base + L.Ys + r0 * ldE;
    double* Yb = base + L.Yb + r0 * ldE;
    double* Ybar = base + L.X;
    double* WYbar = base + L.G + r0 * ldE;
    auto mulRows = [&](ConstView left, ConstView right, View out, std::size_t inner, std::size_t cols, Accumulate acc) {
        multiplyInto(left, right, out, nr, inner, cols, acc, pack);
    };
    if (phase == 1) {
        for (std::size_t a = 0; a < nr; ++a) {
            std::copy(Ar + (r0 + a) * ldD, Ar + (r0 + a) * ldD + dim, Ya + a * ldE);
            std::copy(Br + (r0 + a) * ldD, Br + (r0 + a) * ldD + dim, Yb + a * ldE);
        }
        for (std::size_t k = 2; k <= K; ++k) {
            mulRows(ConstView{Ya + (k - 2) * dim, ldE}, ConstView{Ar, ldD}, View{Ya + (k - 1) * dim, ldE}, dim, dim,
                    Accumulate::no);
            mulRows(ConstView{Yb + (k - 2) * dim, ldE}, ConstView{Br, ldD}, View{Yb + (k - 1) * dim, ldE}, dim, dim,
                    Accumulate::no);
        }
        for (std::size_t a = 0; a < nr; ++a)
            for (std::size_t u = 0; u < dimE; ++u) {
                const double ya = Ya[a * ldE + u], yb = Yb[a * ldE + u];
                Ybar[(r0 + a) * ldE + u] = 0.5 * (ya + yb);
                Yb[a * ldE + u] = ya - yb;
            }
        if (!call.diagonal) return;
        for (std::size_t a = 0; a < nr; ++a) {
            const double wa = W[(r0 + a) * ldD + r0 + a];
            for (std::size_t u = 0; u < dimE; ++u) WYbar[a * ldE + u] = wa * Ybar[(r0 + a) * ldE + u];
        }
    } else {
        mulRows(ConstView{W + r0 * ldD, ldD}, ConstView{Ybar, ldE}, View{WYbar, ldE}, dim, dimE, Accumulate::no);
    }
    const double* D = base + L.D;
    double* V = Ya;  // the powers of A are no longer read
    for (std::size_t a = 0; a < nr; ++a) std::copy(D + (r0 + a) * ldE, D + (r0 + a) * ldE + dimE, V + a * ldE);
    mulRows(ConstView{WYbar, ldE}, ConstView{base + L.Szz, ldE}, View{V, ldE}, dimE, dimE, Accumulate::yes);
    double* fRow = base + L.fRow;
    for (std::size_t a = 0; a < nr; ++a) {
        double sum = 0.0;
        for (std::size_t u = 0; u < dimE; ++u) sum += Yb[a * ldE + u] * V[a * ldE + u];
        fRow[r0 + a] = sum;
    }
}

double changeStacked(const SummedPlan& plan, const PlanLayout& L, const double* B1, const double* A1,
                     CallWorkers* workers) {
    double* base = plan.buffer.data();
    double* Br = base + L.H;  // the Horner buffers are free
    transposeToRows(A1, L.dim, L.ldD, base + L.Ar);
    transposeToRows(B1, L.dim, L.ldD, Br);
    const StackedCall call{L, base, A1, nullptr, plan.diagonalWeight, workersFor(L, workers)};
    onWorkers(workers, call.workers, [&call, Br](unsigned w) { changeRows(call, Br, 1, w); });
    if (!plan.diagonalWeight) onWorkers(workers, call.workers, [&call, Br](unsigned w) { changeRows(call, Br, 2, w); });
    double sum = 0.0;
    for (std::size_t a = 0; a < L.dim; ++a) sum += base[L.fRow + a];
    return sum;
}

}  // namespace

void summed_detail::SplitProducts::operator()(ConstView X, ConstView Y, View Z, std::size_t rows, std::size_t inner,
                                              std::size_t cols, Accumulate accumulate) const {
    const double madds = static_cast<double>(rows) * static_cast<double>(inner) * static_cast<double>(cols);
    const unsigned worth = static_cast<unsigned>(std::min(static_cast<double>(kMostWorkers), madds / kLeastShare));
    const unsigned n = std::max(1u, std::min(workersFor(L, workers), worth));
    onWorkers(workers, n, [&](unsigned w) {
        const Range r = share(rows, kRowTile, n, w);
        if (r.begin == r.end) return;
        multiplyInto(ConstView{X.data + r.begin * X.ld, X.ld}, Y, View{Z.data + r.begin * Z.ld, Z.ld}, r.end - r.begin,
                     inner, cols, accumulate, packs + w * L.packStride);
    });
}

namespace {

void fillNaN(double* gradA, std::size_t dim) {
    if (gradA != nullptr) std::fill(gradA, gradA + dim * dim, std::numeric_limits<double>::quiet_NaN());
}

ConstView weightView(const SummedPlan& plan, const PlanLayout& L) {
    return plan.form == SummedForm::stacked ? ConstView{plan.buffer.data() + L.W, L.ldD}
                                            : ConstView{plan.buffer.data() + L.Wg, L.dim};
}

void requireShape(const Matrix& M, std::size_t rows, std::size_t cols, const char* what) {
    if (M.size1() != rows || M.size2() != cols)
        throw std::invalid_argument(std::string("planSummed: ") + what + " has the wrong size");
}

}  // namespace

unsigned summedWorkers(std::size_t dim, std::size_t numLag) {
    if (dim == 0) return 1;
    const double d = static_cast<double>(dim), K = static_cast<double>(numLag);
    const double perRow = (K * K + 3.0 * K - 2.0) * d * d;
    const double rows = std::max(static_cast<double>(kRowTile), std::ceil(kLeastShare / perRow));
    return static_cast<unsigned>(std::min<double>(kMostWorkers, std::max(1.0, std::floor(d / rows))));
}

double summedMultiplyAdds(std::size_t dim, std::size_t numLag, SummedForm form, bool diagonalWeight,
                          bool symmetricCovariance) {
    const double d = static_cast<double>(dim), k = static_cast<double>(numLag);
    if (form == SummedForm::stacked) {
        // powers K-1, X = W Ys K (a row scaling for a diagonal W), G K^2,
        // the chain 2 (K-1); f's inner product d dimE.
        const double cubes = (k - 1) + (diagonalWeight ? 0.0 : k) + k * k + 2 * (k - 1);
        return cubes * d * d * d + (diagonalWeight ? 2.0 : 1.0) * d * d * k;
    }
    // powers K-1; E' and sum res res' 3; Y = Q1 - P_K Q0 K; F = W Atilde K-1;
    // Atilde S K(K-1) (and Atilde Ka K(K-1) for non-symmetric pages);
    // Atilde Q0' K-1; Mt_K 1; Mt_m 2 (K-1); chain K-1; gradient K-1;
    // the inner products of f: dim^2 + 2 dim dimE (+ dim dimE).
    double cubes = (k - 1) + 3 + k + (k - 1) + k * (k - 1) + (k - 1) + 1 + 2 * (k - 1) + 2 * (k - 1);
    if (!symmetricCovariance) cubes += k * (k - 1);
    const double squares = 1 + 2 * k + (symmetricCovariance ? 0 : k);
    return cubes * d * d * d + squares * d * d;
}

std::size_t summedPlanBytes(std::size_t dim, std::size_t numLag, SummedForm form) {
    if (numLag == 0) return 0;
    return summedBufferBytes(planLayout(dim, numLag, form).doubles);
}

std::size_t summedPlanBytes(std::size_t dim, std::size_t numLag) {
    return std::max(summedPlanBytes(dim, numLag, SummedForm::stacked),
                    summedPlanBytes(dim, numLag, SummedForm::general));
}

SummedPlan planSummed(const MomentsView& moments, const Matrix& invLambda, CallWorkers* workers) {
    const std::size_t dim = moments.dim, numLag = moments.numLag;
    if (numLag == 0) throw std::invalid_argument("planSummed: numLag must be at least 1");
    if (invLambda.size1() != dim || invLambda.size2() != dim)
        throw std::invalid_argument("planSummed: invLambda must be dim x dim");
    if (dim > 0 && (moments.xtp1_xtp1 == nullptr || moments.xtp1_xt == nullptr || moments.xt_xt == nullptr ||
                    moments.xtp1_posMeanE == nullptr || moments.xt_posMeanE == nullptr || moments.posCovE == nullptr))
        throw std::invalid_argument("planSummed: a sum of the moments is missing");

    const WeightShape weight = weightShape(invLambda);
    SummedPlan plan;
    plan.dim = dim;
    plan.numLag = numLag;
    plan.form = weight.symmetric ? SummedForm::stacked : SummedForm::general;
    plan.diagonalWeight = weight.symmetric && weight.diagonal;
    if (dim == 0) return plan;
    const PlanLayout L = planLayout(dim, numLag, plan.form);
    plan.buffer = SummedBuffer(L.doubles);
    double* base = plan.buffer.data();
    if (plan.form == SummedForm::general) {
        plan.nonFinite = classifyNonFinite(moments, weight, L, base);
        fillGeneral(plan, L, moments, invLambda);
        return plan;
    }
    const double* W = invLambda.data().begin();
    for (std::size_t a = 0; a < dim; ++a) std::copy(W + a * dim, W + (a + 1) * dim, base + L.W + a * L.ldD);
    // Finite sums can still overflow in the plan; the plan is then made as it is.
    if (!readStacked(plan, L, moments, workers) || !weight.finite)
        plan.nonFinite = classifyNonFinite(moments, weight, L, base);
    if (plan.nonFinite == SummedNonFinite::none) weightedN(plan, L, workers);
    return plan;
}

SummedPlan planSummed(const Moments& moments, const Matrix& invLambda) {
    const std::size_t dim = moments.dim, numLag = moments.numLag;
    if (numLag == 0) throw std::invalid_argument("planSummed: numLag must be at least 1");
    if (invLambda.size1() != dim || invLambda.size2() != dim)
        throw std::invalid_argument("planSummed: invLambda must be dim x dim");
    const std::size_t dimE = dim * numLag;
    requireShape(moments.xtp1_xtp1, dim, dim, "xtp1_xtp1");
    requireShape(moments.xtp1_xt, dim, dim, "xtp1_xt");
    requireShape(moments.xt_xt, dim, dim, "xt_xt");
    requireShape(moments.xtp1_posMeanE, dim, dimE, "xtp1_posMeanE");
    requireShape(moments.xt_posMeanE, dim, dimE, "xt_posMeanE");
    requireShape(moments.posCovE, dimE, dimE, "posCovE");
    // The column-major copy in a cached block too, so that repeated plans
    // from Moments touch no new pages either.
    const SummedBuffer copy(momentsValueCount(moments));
    const MomentsView view = storeColumnMajorMoments(moments, copy.data());
    return planSummed(view, invLambda);
}

double evaluateSummed(const SummedPlan& plan, const double* A1, double* gradA, CallWorkers* workers) {
    const std::size_t dim = plan.dim;
    if (dim == 0) return 0.0;
    const PlanLayout L = planLayout(dim, plan.numLag, plan.form);
    if (plan.nonFinite == SummedNonFinite::everything || !allFinite(A1, dim * dim)) {
        fillNaN(gradA, dim);
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (plan.nonFinite == SummedNonFinite::covariance)
        return nonFiniteCovariance(plan, L, weightView(plan, L), A1, gradA);
    if (plan.form == SummedForm::general)
        return evaluateGeneral(plan, L, A1, gradA, SplitProducts{workers, L, plan.buffer.data() + L.packs});
    return evaluateStacked(plan, L, A1, gradA, workers);
}

double evaluateSummedChange(const SummedPlan& plan, const double* B1, const double* A1, CallWorkers* workers) {
    const std::size_t dim = plan.dim;
    if (dim == 0) return 0.0;
    if (plan.nonFinite != SummedNonFinite::none || !allFinite(A1, dim * dim) || !allFinite(B1, dim * dim))
        return std::numeric_limits<double>::quiet_NaN();
    const PlanLayout L = planLayout(dim, plan.numLag, plan.form);
    if (plan.form == SummedForm::general)
        return changeGeneral(plan, L, B1, A1, SplitProducts{workers, L, plan.buffer.data() + L.packs});
    return changeStacked(plan, L, B1, A1, workers);
}

}  // namespace tarvex
