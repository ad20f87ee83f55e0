// The Hessian of the summed objective from the model's structure. Notation as
// in summed_objective.cpp (row-major, P_n = A^n, K = numLag, R10 = sum x1 x',
// R00 = sum x x', Q1 = sum x1 mu', Q0 = sum x mu', C = sum posCovE,
// S = (C + C') / 2, Ka = (C - C') / 2, blocks of width dim indexed by the lag,
// Wsym = (W + W') / 2, Wa = (W - W') / 2). The gradient is
//   g = sum_n dP_n*(M_n),  dP_n*(M) = sum_(r < n) P_r' M P_(n-1-r)',
// with the cotangents
//   M_K = W (P_K R00x - R10 + sum_b P_b Q0_b'),
//   M_m = W (sum_b P_b S_bm + P_K Q0_m - Q1_m)                      (symmetric W),
//   M_m = Wsym (AS_m - Y_m) + Wa (Hi_m - Lo_m - Y_m)               (K >= 3),
//   M_1 = Wsym (AS_1 - Y_1) + Wa (AKa_1 - Y_1)                     (K = 2),
// R00x = (R00 + R00') / 2 for a symmetric W (the Hessian of f) and R00' for
// any other (the Jacobian of evaluateSummed's g). Each M_n is a constant plus
// terms U P_b V with U one of W, W', Wsym, Wa. Differentiating g in
// E_q = e_k e_l' gives, at p = (i, j):
//   <M_n, d2P_n[E_p, E_q]> = TA(p, q) + TA(q, p),
//       TA(p, q) = sum_s Z_s(l, i) P_s(j, k),  Z_s = sum_n sum_(r+t = n-2-s) P_t M_n' P_r;
//   <dP_n[E_p], U dP_b[E_q] V> = TB(p, q),
//       TB(p, q) = sum_(r<n, s<b) X_rs(i, k) V_rs(l, j),  X_rs = P_r' U P_s,
//       V_rs = sum of P_(b-1-s) V P_(n-1-r)' over the terms.
// For a symmetric W the terms of the M_n pair up as mirror images (each
// quadratic part of f appears once with V and once with V'), so the Hessian
// is T + T' with T = TA + TB over one of each pair (with V halved where a
// term is its own mirror); otherwise H = TA + TA' + TB over all terms.
#include "summed/hessian.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

#include "buffer_placer.h"
#include "interrupt.h"
#include "summed/dense_kernels.h"

namespace tarvex {

namespace {

enum Part { partW, partWt, partWsym, partWa, partCount };

// Where a term's V comes from: halfR00 is (R00 + R00') / 4, the rest blocks
// (row, col) of the named moment, halfS = S / 2.
enum class Source { halfR00, R00t, Q0tBlock, Q0Block, halfSBlock, SBlock, KaBlock };

// U P_b V in M_n.
struct Term {
    std::size_t n;
    Part U;
    std::size_t b;
    Source source;
    std::size_t row, col;
};

// The terms whose derivatives make TB (see the comment at the top).
std::vector<Term> termsFor(std::size_t K, bool symmetricWeight) {
    std::vector<Term> terms;
    if (symmetricWeight) {
        terms.push_back(Term{K, partW, K, Source::halfR00, 0, 0});
        for (std::size_t b = 1; b < K; ++b) terms.push_back(Term{K, partW, b, Source::Q0tBlock, b, 0});
        for (std::size_t m = 1; m < K; ++m)
            for (std::size_t b = 1; b < K; ++b) terms.push_back(Term{m, partW, b, Source::halfSBlock, b, m});
        return terms;
    }
    terms.push_back(Term{K, partW, K, Source::R00t, 0, 0});
    for (std::size_t b = 1; b < K; ++b) terms.push_back(Term{K, partW, b, Source::Q0tBlock, b, 0});
    if (K == 2) {
        terms.push_back(Term{1, partWsym, 1, Source::SBlock, 1, 1});
        terms.push_back(Term{1, partWa, 1, Source::KaBlock, 1, 1});
        terms.push_back(Term{1, partW, 2, Source::Q0Block, 0, 1});
        return terms;
    }
    for (std::size_t m = 1; m < K; ++m) {
        for (std::size_t b = 1; b < K; ++b)
            terms.push_back(Term{m, b > m ? partW : b == m ? partWsym : partWt, b, Source::SBlock, b, m});
        terms.push_back(Term{m, partW, K, Source::Q0Block, 0, m});
    }
    return terms;
}

// The pairs (U, r, s) with some term of U, n > r and b > s: the inner index
// of TB, in order of U, r, s.
struct Pair {
    Part U;
    std::size_t r, s;
};

std::vector<Pair> pairsFor(const std::vector<Term>& terms, std::size_t K) {
    std::vector<Pair> pairs;
    for (int u = 0; u < partCount; ++u)
        for (std::size_t r = 0; r < K; ++r)
            for (std::size_t s = 0; s < K; ++s)
                for (const Term& t : terms)
                    if (t.U == u && t.n > r && t.b > s) {
                        pairs.push_back(Pair{static_cast<Part>(u), r, s});
                        break;
                    }
    return pairs;
}

// Offsets of the working doubles; one description for summedHessian and
// hessianWorkingBytes.
struct Layout {
    std::size_t dim, numLag, dimE, square, wide, big, pairs, lagPairs, workers, packDoubles;
    // moments and weights, row-major
    std::size_t R10, R00m, R00v, Q0, Q0t, Q1, S, Sv, Ka, Wparts;
    // powers, cotangents and the factors of TA and TB
    std::size_t P, Pt, M, tmp, sum, Z, X, V;
    // the factors packed per column
    std::size_t LA, RA, LB, RB, packs, doubles;
};

Layout layoutFor(std::size_t dim, std::size_t numLag, std::size_t pairs, unsigned workers) {
    Layout L;
    L.dim = dim;
    L.numLag = numLag;
    L.dimE = saturatingProduct(dim, numLag);
    L.square = saturatingProduct(dim, dim);
    L.wide = saturatingProduct(dim, L.dimE);
    L.big = saturatingProduct(L.dimE, L.dimE);
    L.pairs = pairs;
    L.lagPairs = numLag - 1;  // the inner size of TA
    L.workers = std::max(1u, workers);
    L.packDoubles = packedDoubles(std::max(dim, std::max(pairs, L.lagPairs)));
    BufferPlacer placer;
    const std::size_t powers = saturatingProduct(saturatingSum(numLag, 1), L.square);
    L.R10 = placer.take(L.square);
    L.R00m = placer.take(L.square);
    L.R00v = placer.take(L.square);
    L.Q0 = placer.take(L.wide);
    L.Q0t = placer.take(L.wide);
    L.Q1 = placer.take(L.wide);
    L.S = placer.take(L.big);
    L.Sv = placer.take(L.big);
    L.Ka = placer.take(L.big);
    L.Wparts = placer.take(saturatingProduct(partCount, L.square));
    L.P = placer.take(powers);
    L.Pt = placer.take(powers);
    L.M = placer.take(saturatingProduct(numLag, L.square));
    L.tmp = placer.take(saturatingProduct(2, L.square));
    L.sum = placer.take(L.square);
    L.Z = placer.take(saturatingProduct(L.lagPairs, L.square));
    L.X = placer.take(saturatingProduct(pairs, L.square));
    L.V = placer.take(saturatingProduct(pairs, L.square));
    L.LA = placer.take(saturatingProduct(L.lagPairs, L.square));
    L.RA = placer.take(saturatingProduct(L.lagPairs, L.square));
    L.LB = placer.take(saturatingProduct(pairs, L.square));
    L.RB = placer.take(saturatingProduct(pairs, L.square));
    L.packs = placer.take(saturatingProduct(L.workers, L.packDoubles));
    L.doubles = placer.total();
    return L;
}

void rowMajorFrom(const double* columns, std::size_t rows, std::size_t cols, double* out) {
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) out[i * cols + j] = columns[i + j * rows];
}

void transposeInto(const double* M, std::size_t rows, std::size_t cols, double* out) {
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) out[j * rows + i] = M[i * cols + j];
}

// Runs work(k, pack) for k < count on the workers (pack: the worker's
// multiplyInto buffer), or on the calling thread.
void runWork(CallWorkers* workers, const Layout& L, double* w, unsigned count,
             const std::function<void(unsigned, double*)>& work) {
    if (workers == nullptr) {
        for (unsigned k = 0; k < count; ++k) work(k, w + L.packs);
        return;
    }
    const unsigned size = workers->size();
    workers->run(count, [&](unsigned k) { work(k, w + L.packs + (k % size) * L.packDoubles); });
}

void checkpoint(CallWorkers* workers) {
    if (workers != nullptr) interruptionPoint(workers->interrupt());
}

// Everything the columns need, on the calling thread.
struct Factors {
    const Layout& L;
    double* w;
    bool symmetricWeight;
    const std::vector<Term>& terms;
    const std::vector<Pair>& pairs;

    double* at(std::size_t offset) const { return w + offset; }
    double* power(std::size_t k) const { return w + L.P + k * L.square; }
    double* powerT(std::size_t k) const { return w + L.Pt + k * L.square; }
    double* weight(Part U) const { return w + L.Wparts + static_cast<std::size_t>(U) * L.square; }
    double* pack() const { return w + L.packs; }

    void mul(ConstView X, ConstView Y, View Z, std::size_t cols, Accumulate acc) const {
        multiplyInto(X, Y, Z, L.dim, L.dim, cols, acc, pack());
    }
    ConstView square(const double* p) const { return ConstView{p, L.dim}; }
    ConstView blockOf(std::size_t offset, std::size_t row, std::size_t col) const {
        return ConstView{w + offset + row * L.dim * L.dimE + col * L.dim, L.dimE};
    }
    ConstView source(const Term& t) const {
        switch (t.source) {
            case Source::halfR00:
            case Source::R00t: return square(at(L.R00v));
            case Source::Q0tBlock: return square(at(L.Q0t) + t.row * L.square);
            case Source::Q0Block: return ConstView{at(L.Q0) + t.col * L.dim, L.dimE};
            case Source::halfSBlock: return blockOf(L.Sv, t.row, t.col);
            case Source::SBlock: return blockOf(L.S, t.row, t.col);
            case Source::KaBlock: return blockOf(L.Ka, t.row, t.col);
        }
        return square(at(L.R00v));
    }
};

void loadMoments(const MomentsView& m, const Matrix& W, const double* A, const Factors& F) {
    const Layout& L = F.L;
    const std::size_t dim = L.dim, dimE = L.dimE, square = L.square;
    double* w = F.w;
    rowMajorFrom(m.xtp1_xt, dim, dim, w + L.R10);
    std::vector<double> R00(square);
    rowMajorFrom(m.xt_xt, dim, dim, R00.data());
    for (std::size_t a = 0; a < dim; ++a)
        for (std::size_t b = 0; b < dim; ++b) {
            const double x = R00[a * dim + b], xt = R00[b * dim + a];
            if (F.symmetricWeight) {
                w[L.R00m + a * dim + b] = 0.5 * (x + xt);
                w[L.R00v + a * dim + b] = 0.25 * (x + xt);
            } else {
                w[L.R00m + a * dim + b] = xt;
                w[L.R00v + a * dim + b] = xt;
            }
        }
    rowMajorFrom(m.xt_posMeanE, dim, dimE, w + L.Q0);
    transposeInto(w + L.Q0, dim, dimE, w + L.Q0t);
    rowMajorFrom(m.xtp1_posMeanE, dim, dimE, w + L.Q1);
    std::vector<double> C(L.big);
    rowMajorFrom(m.posCovE, dimE, dimE, C.data());
    for (std::size_t p = 0; p < dimE; ++p)
        for (std::size_t s = 0; s < dimE; ++s) {
            const double c = C[p * dimE + s], ct = C[s * dimE + p];
            const double sym = 0.5 * (c + ct);
            w[L.S + p * dimE + s] = sym;
            w[L.Sv + p * dimE + s] = F.symmetricWeight ? 0.5 * sym : sym;
            w[L.Ka + p * dimE + s] = 0.5 * (c - ct);
        }
    std::copy(W.data().begin(), W.data().end(), F.weight(partW));
    transposeInto(F.weight(partW), dim, dim, F.weight(partWt));
    for (std::size_t e = 0; e < square; ++e) {
        const double x = F.weight(partW)[e], xt = F.weight(partWt)[e];
        F.weight(partWsym)[e] = 0.5 * (x + xt);
        F.weight(partWa)[e] = 0.5 * (x - xt);
    }
    // Powers, from A column-major.
    double* P = F.power(0);
    std::fill(P, P + square, 0.0);
    for (std::size_t a = 0; a < dim; ++a) P[a * dim + a] = 1.0;
    rowMajorFrom(A, dim, dim, F.power(1));
    for (std::size_t k = 2; k <= L.numLag; ++k)
        F.mul(F.square(F.power(k - 1)), F.square(F.power(1)), View{F.power(k), dim}, dim, Accumulate::no);
    for (std::size_t k = 0; k <= L.numLag; ++k) transposeInto(F.power(k), dim, dim, F.powerT(k));
}

// out = block(row 0) + sum_(b >= 1) P_b block(row b) of a dimE-wide moment,
// column block col: sum_b P_b X_(b, col).
void stackedTimes(const Factors& F, std::size_t offset, std::size_t col, std::size_t firstB, std::size_t endB,
                  double* out, bool accumulate) {
    const std::size_t dim = F.L.dim;
    if (!accumulate) std::fill(out, out + F.L.square, 0.0);
    for (std::size_t b = firstB; b < endB; ++b) {
        const ConstView X = F.blockOf(offset, b, col);
        if (b == 0) {
            for (std::size_t a = 0; a < dim; ++a)
                for (std::size_t c = 0; c < dim; ++c) out[a * dim + c] += X.data[a * X.ld + c];
        } else {
            F.mul(F.square(F.power(b)), X, View{out, dim}, dim, Accumulate::yes);
        }
    }
}

// The cotangents M_1 .. M_K (see the comment at the top).
void cotangents(const Factors& F) {
    const Layout& L = F.L;
    const std::size_t dim = L.dim, K = L.numLag, square = L.square;
    double* inner = F.w + L.sum;
    double* other = F.w + L.tmp;
    auto M = [&](std::size_t n) { return F.w + L.M + (n - 1) * square; };
    // M_K = W (P_K R00x - R10 + sum_b P_b Q0_b').
    F.mul(F.square(F.power(K)), F.square(F.at(L.R00m)), View{inner, dim}, dim, Accumulate::no);
    const double* Q0t = F.at(L.Q0t);
    for (std::size_t e = 0; e < square; ++e) inner[e] = (inner[e] - F.w[L.R10 + e]) + Q0t[e];
    for (std::size_t b = 1; b < K; ++b)
        F.mul(F.square(F.power(b)), F.square(Q0t + b * square), View{inner, dim}, dim, Accumulate::yes);
    F.mul(F.square(F.weight(partW)), F.square(inner), View{M(K), dim}, dim, Accumulate::no);

    // Y_m's part P_K Q0_m - Q1_m, added to out.
    auto addMinusY = [&](std::size_t m, double* out) {
        F.mul(F.square(F.power(K)), ConstView{F.at(L.Q0) + m * dim, L.dimE}, View{out, dim}, dim, Accumulate::yes);
        for (std::size_t a = 0; a < dim; ++a)
            for (std::size_t c = 0; c < dim; ++c) out[a * dim + c] -= F.w[L.Q1 + a * L.dimE + m * dim + c];
    };
    for (std::size_t m = 1; m < K; ++m) {
        stackedTimes(F, L.S, m, 0, K, inner, false);  // AS_m
        addMinusY(m, inner);
        if (F.symmetricWeight) {
            F.mul(F.square(F.weight(partW)), F.square(inner), View{M(m), dim}, dim, Accumulate::no);
            continue;
        }
        F.mul(F.square(F.weight(partWsym)), F.square(inner), View{M(m), dim}, dim, Accumulate::no);
        if (K == 2) {
            stackedTimes(F, L.Ka, m, 0, K, other, false);  // AKa_m
        } else {
            // Hi_m - Lo_m.
            stackedTimes(F, L.S, m, 0, m, inner, false);
            stackedTimes(F, L.S, m, m + 1, K, other, false);
            for (std::size_t e = 0; e < square; ++e) other[e] -= inner[e];
        }
        addMinusY(m, other);
        F.mul(F.square(F.weight(partWa)), F.square(other), View{M(m), dim}, dim, Accumulate::yes);
    }
}

// Z_s = sum_(n >= s + 2) sum_(r + t = n - 2 - s) P_t M_n' P_r, s = 0 .. K - 2.
void secondPowerFactors(const Factors& F) {
    const Layout& L = F.L;
    const std::size_t dim = L.dim, K = L.numLag, square = L.square;
    double* Mt = F.w + L.sum;
    double* product = F.w + L.tmp;
    for (std::size_t s = 0; s + 2 <= K; ++s) {
        double* Z = F.w + L.Z + s * square;
        std::fill(Z, Z + square, 0.0);
        for (std::size_t n = s + 2; n <= K; ++n) {
            transposeInto(F.w + L.M + (n - 1) * square, dim, dim, Mt);
            for (std::size_t r = 0; r + 2 + s <= n; ++r) {
                const std::size_t t = n - 2 - s - r;
                F.mul(F.square(Mt), F.square(F.power(r)), View{product, dim}, dim, Accumulate::no);
                F.mul(F.square(F.power(t)), F.square(product), View{Z, dim}, dim, Accumulate::yes);
            }
        }
    }
}

std::size_t pairIndex(const std::vector<Pair>& pairs, Part U, std::size_t r, std::size_t s) {
    for (std::size_t c = 0; c < pairs.size(); ++c)
        if (pairs[c].U == U && pairs[c].r == r && pairs[c].s == s) return c;
    return pairs.size();
}

// X_c = P_r' U P_s and V_c = sum over the terms of U of P_(b-1-s) V P_(n-1-r)'.
void firstPowerFactors(const Factors& F) {
    const Layout& L = F.L;
    const std::size_t dim = L.dim, K = L.numLag, square = L.square;
    double* UP = F.w + L.tmp;
    double* left = F.w + L.sum;
    std::fill(F.w + L.V, F.w + L.V + L.pairs * square, 0.0);
    for (int u = 0; u < partCount; ++u) {
        const Part U = static_cast<Part>(u);
        for (std::size_t s = 0; s < K; ++s) {
            bool any = false;
            for (std::size_t r = 0; r < K; ++r) any = any || pairIndex(F.pairs, U, r, s) < F.pairs.size();
            if (!any) continue;
            F.mul(F.square(F.weight(U)), F.square(F.power(s)), View{UP, dim}, dim, Accumulate::no);
            for (std::size_t r = 0; r < K; ++r) {
                const std::size_t c = pairIndex(F.pairs, U, r, s);
                if (c < F.pairs.size())
                    F.mul(F.square(F.powerT(r)), F.square(UP), View{F.w + L.X + c * square, dim}, dim,
                          Accumulate::no);
            }
        }
        for (std::size_t n = 1; n <= K; ++n)
            for (std::size_t s = 0; s < K; ++s) {
                bool any = false;
                for (const Term& t : F.terms) {
                    if (t.U != U || t.n != n || t.b <= s) continue;
                    F.mul(F.square(F.power(t.b - 1 - s)), F.source(t), View{left, dim}, dim,
                          any ? Accumulate::yes : Accumulate::no);
                    any = true;
                }
                if (!any) continue;
                for (std::size_t r = 0; r < n; ++r)
                    F.mul(F.square(left), F.square(F.powerT(n - 1 - r)),
                          View{F.w + L.V + pairIndex(F.pairs, U, r, s) * square, dim}, dim, Accumulate::yes);
            }
    }
}

// The factors laid out per column: LA[k](j, s) = P_s(j, k), RA[l](s, i) =
// Z_s(l, i), LB[l](j, c) = V_c(l, j), RB[k](c, i) = X_c(i, k).
void packFactors(const Factors& F) {
    const Layout& L = F.L;
    const std::size_t dim = L.dim, square = L.square, lags = L.lagPairs, nc = L.pairs;
    double* w = F.w;
    for (std::size_t k = 0; k < dim; ++k)
        for (std::size_t j = 0; j < dim; ++j)
            for (std::size_t s = 0; s < lags; ++s) w[L.LA + k * dim * lags + j * lags + s] = F.power(s)[j * dim + k];
    for (std::size_t l = 0; l < dim; ++l)
        for (std::size_t s = 0; s < lags; ++s)
            for (std::size_t i = 0; i < dim; ++i)
                w[L.RA + l * lags * dim + s * dim + i] = w[L.Z + s * square + l * dim + i];
    for (std::size_t l = 0; l < dim; ++l)
        for (std::size_t j = 0; j < dim; ++j)
            for (std::size_t c = 0; c < nc; ++c) w[L.LB + l * dim * nc + j * nc + c] = w[L.V + c * square + l * dim + j];
    for (std::size_t k = 0; k < dim; ++k)
        for (std::size_t c = 0; c < nc; ++c)
            for (std::size_t i = 0; i < dim; ++i)
                w[L.RB + k * nc * dim + c * dim + i] = w[L.X + c * square + i * dim + k];
}

// Columns [q0, q1) of TA (when withA) and then TB (when withB), accumulated
// onto what the column holds when neither starts it.
void columns(const Layout& L, const double* w, double* H, std::size_t q0, std::size_t q1, bool withA, bool withB,
             bool accumulate, double* pack, CallWorkers* workers) {
    const std::size_t dim = L.dim, N = L.square, lags = L.lagPairs, nc = L.pairs;
    for (std::size_t q = q0; q < q1; ++q) {
        checkpoint(workers);
        const std::size_t k = q % dim, l = q / dim;
        const View out{H + q * N, dim};
        Accumulate acc = accumulate ? Accumulate::yes : Accumulate::no;
        if (withA && lags > 0) {
            multiplyInto(ConstView{w + L.LA + k * dim * lags, lags}, ConstView{w + L.RA + l * lags * dim, dim}, out,
                         dim, lags, dim, acc, pack);
            acc = Accumulate::yes;
        }
        if (withB && nc > 0) {
            multiplyInto(ConstView{w + L.LB + l * dim * nc, nc}, ConstView{w + L.RB + k * nc * dim, dim}, out, dim,
                         nc, dim, acc, pack);
            acc = Accumulate::yes;
        }
        if (acc == Accumulate::no) std::fill(H + q * N, H + (q + 1) * N, 0.0);
    }
}

// H(p, q) = H(q, p) = H(p, q) + H(q, p) over tiles of the upper triangle,
// the diagonal doubled and then given `ridge` when addRidge.
constexpr std::size_t kTile = 32;

// Tiles of the upper triangle of an N x N matrix, the diagonal's included.
std::size_t tileCount(std::size_t N) {
    const std::size_t side = N / kTile + (N % kTile != 0 ? 1 : 0);
    return saturatingProduct(side, saturatingSum(side, 1)) / 2;
}

void symmetrize(std::size_t N, double* H, std::size_t tileRow, std::size_t tileCol, bool addRidge, double ridge) {
    const std::size_t p0 = tileRow * kTile, p1 = std::min(N, p0 + kTile);
    const std::size_t q0 = tileCol * kTile, q1 = std::min(N, q0 + kTile);
    for (std::size_t q = q0; q < q1; ++q)
        for (std::size_t p = p0; p < std::min(p1, q + 1); ++p) {
            if (p == q) {
                const double v = H[p + q * N] + H[p + q * N];
                H[p + q * N] = addRidge ? v + ridge : v;
            } else {
                const double v = H[p + q * N] + H[q + p * N];
                H[p + q * N] = v;
                H[q + p * N] = v;
            }
        }
}

void requireSizes(const MomentsView& m, const Matrix& W) {
    if (m.numLag == 0) throw std::invalid_argument("summedHessian: numLag must be at least 1");
    if (W.size1() != m.dim || W.size2() != m.dim) throw std::invalid_argument("summedHessian: W must be dim x dim");
}

bool exactlySymmetric(const Matrix& W) {
    for (std::size_t i = 0; i < W.size1(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (!(W(i, j) == W(j, i))) return false;
    return true;
}

}  // namespace

std::size_t hessianWorkingBytes(std::size_t dim, std::size_t numLag, bool symmetricWeight, unsigned workers) {
    if (numLag == 0) return 0;
    const std::vector<Term> terms = termsFor(numLag, symmetricWeight);
    const std::vector<Pair> pairs = pairsFor(terms, numLag);
    const Layout L = layoutFor(dim, numLag, pairs.size(), workers);
    // Besides the layout: loadMoments' row-major copies of R00 and C, the
    // terms and pairs, the tiles' list, and the phases' bookkeeping.
    std::size_t bytes = saturatingProduct(saturatingSum(L.doubles, saturatingSum(L.square, L.big)), sizeof(double));
    bytes = saturatingSum(bytes, saturatingSum(terms.size() * sizeof(Term), pairs.size() * sizeof(Pair)));
    bytes = saturatingSum(bytes, saturatingProduct(tileCount(L.square), 2 * sizeof(std::size_t)));
    return saturatingSum(bytes, saturatingProduct(L.workers, 64));
}

void summedHessian(const MomentsView& moments, const Matrix& W, const double* A, double ridge,
                   CallWorkers* workers, double* H) {
    requireSizes(moments, W);
    const std::size_t dim = moments.dim, K = moments.numLag;
    if (dim == 0) return;
    const bool symmetricWeight = exactlySymmetric(W);
    const std::vector<Term> terms = termsFor(K, symmetricWeight);
    const std::vector<Pair> pairs = pairsFor(terms, K);
    const unsigned size = workers == nullptr ? 1u : workers->size();
    const Layout L = layoutFor(dim, K, pairs.size(), size);
    std::vector<double> work(L.doubles, 0.0);
    const Factors F{L, work.data(), symmetricWeight, terms, pairs};

    loadMoments(moments, W, A, F);
    cotangents(F);
    checkpoint(workers);
    secondPowerFactors(F);
    checkpoint(workers);
    firstPowerFactors(F);
    checkpoint(workers);
    packFactors(F);

    // Contiguous ranges of columns, several per worker.
    const std::size_t N = L.square;
    const unsigned ranges = static_cast<unsigned>(std::min<std::size_t>(N, 4 * static_cast<std::size_t>(size)));
    auto columnPhase = [&](bool withA, bool withB, bool accumulate) {
        runWork(workers, L, work.data(), ranges, [&](unsigned r, double* pack) {
            columns(L, work.data(), H, N * r / ranges, N * (r + 1) / ranges, withA, withB, accumulate, pack, workers);
        });
    };
    const std::size_t tiles = (N + kTile - 1) / kTile;
    std::vector<std::size_t> tileRows, tileCols;
    tileRows.reserve(tileCount(N));
    tileCols.reserve(tileCount(N));
    for (std::size_t tc = 0; tc < tiles; ++tc)
        for (std::size_t tr = 0; tr <= tc; ++tr) {
            tileRows.push_back(tr);
            tileCols.push_back(tc);
        }
    auto symmetrizePhase = [&](bool addRidge) {
        const unsigned count = static_cast<unsigned>(std::min<std::size_t>(tileRows.size(), 4 * static_cast<std::size_t>(size)));
        runWork(workers, L, work.data(), count, [&](unsigned r, double*) {
            for (std::size_t t = r; t < tileRows.size(); t += count) {
                checkpoint(workers);
                symmetrize(N, H, tileRows[t], tileCols[t], addRidge, ridge);
            }
        });
    };
    if (symmetricWeight) {
        // H = T + T', T = TA + TB.
        columnPhase(true, true, false);
        symmetrizePhase(true);
        return;
    }
    // H = (TA + TA') + TB.
    columnPhase(true, false, false);
    symmetrizePhase(false);
    columnPhase(false, true, true);
    for (std::size_t q = 0; q < N; ++q) H[q + q * N] += ridge;
}

void summedHessian(const Moments& moments, const Matrix& W, const double* A, double ridge, CallWorkers* workers,
                   double* H) {
    summedHessian(columnMajorMoments(moments).view, W, A, ridge, workers, H);
}

}  // namespace tarvex
