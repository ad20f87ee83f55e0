// The general form of the summed objective, for an invLambda W that is not
// symmetric: the sum of the per-step values by the per-step engines' own
// formulas. Notation: P_n = A^n, K = numLag, blocks of width dim indexed by
// the lag, and the moments
//   R11 = sum x1 x1', R10 = sum x1 x', R00 = sum x x', Q1 = sum x1 mu',
//   Q0 = sum x mu', C = sum posCovE, S = (C + C') / 2, Ka = (C - C') / 2.
// Summed over the steps, with res = x1 - P_K x:
//   E' = sum res x' = R10 - P_K R00',      Y = sum res mu' = Q1 - P_K Q0,
//   sum res res' = R11 - R10 P_K' - P_K E,
//   f = 0.5 * (trace(W sum res res') - 2 <Y, W Atilde> + trace(C Atilde' W Atilde)),
//   trace(C Atilde' W Atilde) = <W Atilde, Atilde S> - <W Atilde, Atilde Ka>
// (<X, Y> the sum of the entrywise products). Every cotangent of the adjoint
// engine (adjoint_engine.cpp) is linear in the step's outer products; summed,
// and transposed (Mt_m = M_m'):
//   Mt_K = W (Atilde Q0' - E'),
//   Mt_m = W (Hi_m - Y_m) + W' Lo_m + Wsym Mid_m        (K >= 3, m = 1 .. K-1)
//        = Wsym (AS_m - Y_m) + Wa (Hi_m - Lo_m - Y_m),
//   Mt_1 = Wsym (AS_1 - Y_1) + Wa (AKa_1 - Y_1)          (K = 2, the closed form)
// with Lo_m, Mid_m, Hi_m the parts n < m, n = m, n > m of AS_m = sum_n P_n S_(n,m),
// AKa = Atilde Ka, Wsym = (W + W') / 2, Wa = (W - W') / 2. Then, as in the
// engine, Nt_K = Mt_K, Nt_k = Mt_k + Nt_(k+1) A', and the gradient is
// sum_k P_(k-1)' Nt_k. Each product's rows are split over the call's workers
// where that pays (the products follow each other, one phase each).
#include <algorithm>

#include "summed/summed_internal.h"

namespace tarvex {
namespace summed_detail {

namespace {

// A^0 .. A^numLag row-major at P + k * dim * dim, from A column-major (which
// is A' row-major): the identity, A, then A^k = A^(k-1) * A.
void powersInto(const double* A1, std::size_t dim, std::size_t numLag, double* P, const SplitProducts& multiply) {
    const std::size_t square = dim * dim;
    std::fill(P, P + square, 0.0);
    for (std::size_t a = 0; a < dim; ++a) P[a * dim + a] = 1.0;
    transposeInto(A1, dim, dim, P + square);
    for (std::size_t k = 2; k <= numLag; ++k)
        multiply(ConstView{P + (k - 1) * square, dim}, ConstView{P + square, dim}, View{P + k * square, dim}, dim, dim,
                 dim, Accumulate::no);
}

// Sum of the entrywise products of two rows x cols views, row by row ascending.
double innerProduct(ConstView X, ConstView Y, std::size_t rows, std::size_t cols) {
    double sum = 0.0;
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) sum += X.data[i * X.ld + j] * Y.data[i * Y.ld + j];
    return sum;
}

void copyView(ConstView X, View Z, std::size_t rows, std::size_t cols) {
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) Z.data[i * Z.ld + j] = X.data[i * X.ld + j];
}

void fillView(View Z, std::size_t rows, std::size_t cols, double value) {
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) Z.data[i * Z.ld + j] = value;
}

bool allZero(const double* x, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        if (x[k] != 0.0) return false;
    return true;
}

}  // namespace

void fillGeneral(SummedPlan& plan, const PlanLayout& L, const MomentsView& m, const Matrix& invLambda) {
    const std::size_t dim = L.dim, dimE = L.dimE, square = dim * dim;
    double* d = plan.buffer.data();
    // Column-major arrays are the transposes of row-major ones.
    std::copy(m.xtp1_xtp1, m.xtp1_xtp1 + square, d + L.R11t);
    transposeInto(m.xtp1_xt, dim, dim, d + L.R10);
    std::copy(m.xtp1_xt, m.xtp1_xt + square, d + L.R10t);
    std::copy(m.xt_xt, m.xt_xt + square, d + L.R00t);
    transposeInto(m.xtp1_posMeanE, dimE, dim, d + L.Q1);
    transposeInto(m.xt_posMeanE, dimE, dim, d + L.Q0);
    std::copy(m.xt_posMeanE, m.xt_posMeanE + dim * dimE, d + L.Q0t);
    for (std::size_t p = 0; p < dimE; ++p)
        for (std::size_t s = 0; s < dimE; ++s) {
            const double c = m.posCovE[p + s * dimE], ct = m.posCovE[s + p * dimE];
            d[L.S + p * dimE + s] = 0.5 * (c + ct);
            d[L.Ka + p * dimE + s] = 0.5 * (c - ct);
        }
    std::copy(invLambda.data().begin(), invLambda.data().end(), d + L.Wg);
    for (std::size_t a = 0; a < dim; ++a)
        for (std::size_t b = 0; b < dim; ++b) {
            const double w = d[L.Wg + a * dim + b], wt = d[L.Wg + b * dim + a];
            d[L.Wsym + a * dim + b] = 0.5 * (w + wt);
            d[L.Wa + a * dim + b] = 0.5 * (w - wt);
        }
    plan.symmetricCovariance = allZero(d + L.Ka, dimE * dimE);
}

double evaluateGeneral(const SummedPlan& plan, const PlanLayout& L, const double* A1, double* gradA,
                       const SplitProducts& multiply) {
    const std::size_t dim = L.dim, K = L.numLag;
    const std::size_t dimE = L.dimE, square = dim * dim;
    double* const base = plan.buffer.data();
    const double* d = base;
    double* w = base;

    auto c = [](const double* p, std::size_t ld) { return ConstView{p, ld}; };
    auto v = [](double* p, std::size_t ld) { return View{p, ld}; };
    auto mul = [&](ConstView X, ConstView Y, View Z, std::size_t rows, std::size_t cols, Accumulate acc) {
        multiply(X, Y, Z, rows, dim, cols, acc);
    };
    const double* W = d + L.Wg;
    double* P = w + L.P;    // P_k at P + k * square
    double* Pt = w + L.Pt;  // P_k'
    auto power = [&](std::size_t k) { return P + k * square; };
    auto powerT = [&](std::size_t k) { return Pt + k * square; };

    // Powers and their transposes; the input is column-major, so it is A' row-major.
    std::copy(A1, A1 + square, w + L.At);
    powersInto(A1, dim, K, P, multiply);
    for (std::size_t k = 0; k <= K; ++k) transposeInto(power(k), dim, dim, powerT(k));
    const double* PK = power(K);

    // E' = R10 - P_K R00', sum res res' transposed = R11' - (P_K R10' + E' P_K').
    double* Et = w + L.Et;
    double* tmp = w + L.tmp;
    mul(c(PK, dim), c(d + L.R00t, dim), v(tmp, dim), dim, dim, Accumulate::no);
    for (std::size_t e = 0; e < square; ++e) Et[e] = d[L.R10 + e] - tmp[e];
    mul(c(PK, dim), c(d + L.R10t, dim), v(tmp, dim), dim, dim, Accumulate::no);
    mul(c(Et, dim), c(powerT(K), dim), v(tmp, dim), dim, dim, Accumulate::yes);
    double* Rrt = w + L.Rrt;
    for (std::size_t e = 0; e < square; ++e) Rrt[e] = d[L.R11t + e] - tmp[e];
    const double f1 = innerProduct(c(Rrt, dim), c(W, dim), dim, dim);

    // Y = Q1 - P_K Q0 and F = W Atilde.
    double* Y = w + L.Y;
    mul(c(PK, dim), c(d + L.Q0, dimE), v(Y, dimE), dim, dimE, Accumulate::no);
    for (std::size_t e = 0; e < dim * dimE; ++e) Y[e] = d[L.Q1 + e] - Y[e];
    double* F = w + L.F;
    copyView(c(W, dim), v(F, dimE), dim, dim);
    for (std::size_t n = 1; n < K; ++n) mul(c(W, dim), c(power(n), dim), v(F + n * dim, dimE), dim, dim, Accumulate::no);
    const double f2 = innerProduct(c(Y, dimE), c(F, dimE), dim, dimE);

    // AS = Atilde S by blocks, in its parts below, on and above the diagonal block.
    double* AS = w + L.AS;
    double* D = w + L.Dg;
    double* lo = w + L.lo;
    double* mid = w + L.mid;
    double* hi = w + L.hi;
    auto block = [&](std::size_t offset, std::size_t n, std::size_t m) {
        return c(d + offset + n * dim * dimE + m * dim, dimE);
    };
    for (std::size_t m = 0; m < K; ++m) {
        fillView(v(lo, dim), dim, dim, 0.0);
        for (std::size_t n = 0; n < m; ++n) {
            if (n == 0)
                copyView(block(L.S, 0, m), v(lo, dim), dim, dim);
            else
                mul(c(power(n), dim), block(L.S, n, m), v(lo, dim), dim, dim, Accumulate::yes);
        }
        if (m == 0)
            copyView(block(L.S, 0, 0), v(mid, dim), dim, dim);
        else
            mul(c(power(m), dim), block(L.S, m, m), v(mid, dim), dim, dim, Accumulate::no);
        fillView(v(hi, dim), dim, dim, 0.0);
        for (std::size_t n = m + 1; n < K; ++n)
            mul(c(power(n), dim), block(L.S, n, m), v(hi, dim), dim, dim, n == m + 1 ? Accumulate::no : Accumulate::yes);
        for (std::size_t a = 0; a < dim; ++a)
            for (std::size_t b = 0; b < dim; ++b) {
                const std::size_t e = a * dim + b, o = a * dimE + m * dim + b;
                AS[o] = (lo[e] + mid[e]) + hi[e];
                D[o] = hi[e] - lo[e];
            }
    }
    double f3 = innerProduct(c(F, dimE), c(AS, dimE), dim, dimE);
    double* AKa = w + L.AKa;
    if (!plan.symmetricCovariance) {
        for (std::size_t m = 0; m < K; ++m) {
            copyView(block(L.Ka, 0, m), v(AKa + m * dim, dimE), dim, dim);
            for (std::size_t n = 1; n < K; ++n)
                mul(c(power(n), dim), block(L.Ka, n, m), v(AKa + m * dim, dimE), dim, dim, Accumulate::yes);
        }
        f3 -= innerProduct(c(F, dimE), c(AKa, dimE), dim, dimE);
    } else {
        std::fill(AKa, AKa + dim * dimE, 0.0);
    }
    const double f = 0.5 * ((f1 - 2.0 * f2) + f3);
    if (gradA == nullptr) return f;

    // Cotangents, transposed: Mt_K = W (Atilde Q0' - E').
    double* Zt = w + L.Zt;
    double* Mt = w + L.Mt;  // Mt_m at Mt + (m - 1) * square
    copyView(c(d + L.Q0t, dim), v(Zt, dim), dim, dim);
    for (std::size_t n = 1; n < K; ++n)
        mul(c(power(n), dim), c(d + L.Q0t + n * square, dim), v(Zt, dim), dim, dim, Accumulate::yes);
    for (std::size_t e = 0; e < square; ++e) Zt[e] -= Et[e];
    mul(c(W, dim), c(Zt, dim), v(Mt + (K - 1) * square, dim), dim, dim, Accumulate::no);
    for (std::size_t m = 1; m < K; ++m) {
        double* Mm = Mt + (m - 1) * square;
        for (std::size_t a = 0; a < dim; ++a)
            for (std::size_t b = 0; b < dim; ++b) {
                const std::size_t o = a * dimE + m * dim + b;
                tmp[a * dim + b] = AS[o] - Y[o];
            }
        mul(c(d + L.Wsym, dim), c(tmp, dim), v(Mm, dim), dim, dim, Accumulate::no);
        const double* U = K == 2 ? AKa : D;
        for (std::size_t a = 0; a < dim; ++a)
            for (std::size_t b = 0; b < dim; ++b) {
                const std::size_t o = a * dimE + m * dim + b;
                tmp[a * dim + b] = U[o] - Y[o];
            }
        mul(c(d + L.Wa, dim), c(tmp, dim), v(Mm, dim), dim, dim, Accumulate::yes);
    }

    // Nt_K = Mt_K, Nt_k = Mt_k + Nt_(k+1) A'; the gradient is sum_k P_(k-1)' Nt_k.
    double* Gt = w + L.Gt;
    double* next = w + L.chain;
    double* current = next + square;
    const double* At = w + L.At;
    std::copy(Mt + (K - 1) * square, Mt + K * square, next);
    std::fill(Gt, Gt + square, 0.0);
    for (std::size_t k = K; k >= 1; --k) {
        if (k < K) {
            std::copy(Mt + (k - 1) * square, Mt + k * square, current);
            mul(c(next, dim), c(At, dim), v(current, dim), dim, dim, Accumulate::yes);
            std::swap(next, current);
        }
        // next holds Nt_k.
        if (k == 1)
            for (std::size_t e = 0; e < square; ++e) Gt[e] += next[e];
        else
            mul(c(powerT(k - 1), dim), c(next, dim), v(Gt, dim), dim, dim, Accumulate::yes);
    }
    // The gradient is Gt itself; column-major out.
    transposeInto(Gt, dim, dim, gradA);
    return f;
}

double changeGeneral(const SummedPlan& plan, const PlanLayout& L, const double* B1, const double* A1,
                     const SplitProducts& multiply) {
    const std::size_t dim = L.dim, K = L.numLag;
    const std::size_t dimE = L.dimE, square = dim * dim;
    double* const base = plan.buffer.data();
    const double* d = base;
    double* w = base;
    auto c = [](const double* p, std::size_t ld) { return ConstView{p, ld}; };
    auto v = [](double* p, std::size_t ld) { return View{p, ld}; };
    auto mul = [&](ConstView X, ConstView Y, View Z, std::size_t cols, Accumulate acc) {
        multiply(X, Y, Z, dim, dim, cols, acc);
    };
    const double* W = d + L.Wg;
    double* tmp = w + L.tmp;
    double* lo = w + L.lo;
    double* mid = w + L.mid;
    double* hi = w + L.hi;

    // Powers of A and of B (both column-major in), and D_n = A^n - B^n.
    powersInto(A1, dim, K, w + L.P, multiply);
    powersInto(B1, dim, K, w + L.PB, multiply);
    const double* PA = w + L.P;
    const double* PB = w + L.PB;
    double* Dn = w + L.Dn;  // D_n at Dn + (n - 1) * square
    for (std::size_t n = 1; n <= K; ++n)
        for (std::size_t e = 0; e < square; ++e) Dn[(n - 1) * square + e] = PA[n * square + e] - PB[n * square + e];
    const double* DK = Dn + (K - 1) * square;

    // Residual term: sum res_A res_A' - sum res_B res_B' = -X1' - X1 + D_K R00 D_K',
    // X1 = D_K E_B, E_B = sum x res_B' (whose rounding at B is a constant).
    double* EBt = w + L.Et;
    mul(c(PB + K * square, dim), c(d + L.R00t, dim), v(tmp, dim), dim, Accumulate::no);
    for (std::size_t e = 0; e < square; ++e) EBt[e] = d[L.R10 + e] - tmp[e];
    transposeInto(EBt, dim, dim, hi);  // E_B
    double* X1 = w + L.Rrt;
    mul(c(DK, dim), c(hi, dim), v(X1, dim), dim, Accumulate::no);
    transposeInto(d + L.R00t, dim, dim, hi);  // R00
    mul(c(DK, dim), c(hi, dim), v(lo, dim), dim, Accumulate::no);
    transposeInto(DK, dim, dim, mid);
    mul(c(lo, dim), c(mid, dim), v(tmp, dim), dim, Accumulate::no);  // D_K R00 D_K'
    double df1 = 0.0;
    for (std::size_t a = 0; a < dim; ++a)
        for (std::size_t b = 0; b < dim; ++b)
            df1 += W[a * dim + b] * ((-X1[b * dim + a] - X1[a * dim + b]) + tmp[b * dim + a]);

    // Cross term: <Y_B, W dAtilde> - <D_K Q0, F_A>, Y_B = Q1 - B^K Q0.
    double* YB = w + L.Y;
    mul(c(PB + K * square, dim), c(d + L.Q0, dimE), v(YB, dimE), dimE, Accumulate::no);
    for (std::size_t e = 0; e < dim * dimE; ++e) YB[e] = d[L.Q1 + e] - YB[e];
    double* FB = w + L.F;
    double* dF = w + L.AS;
    double* FA = w + L.FA;
    copyView(c(W, dim), v(FB, dimE), dim, dim);
    fillView(v(dF, dimE), dim, dim, 0.0);
    for (std::size_t n = 1; n < K; ++n) {
        mul(c(W, dim), c(PB + n * square, dim), v(FB + n * dim, dimE), dim, Accumulate::no);
        mul(c(W, dim), c(Dn + (n - 1) * square, dim), v(dF + n * dim, dimE), dim, Accumulate::no);
    }
    for (std::size_t e = 0; e < dim * dimE; ++e) FA[e] = FB[e] + dF[e];
    double df2 = innerProduct(c(YB, dimE), c(dF, dimE), dim, dimE);
    for (std::size_t n = 0; n < K; ++n) {
        mul(c(DK, dim), c(d + L.Q0 + n * dim, dimE), v(lo, dim), dim, Accumulate::no);
        df2 -= innerProduct(c(lo, dim), c(FA + n * dim, dimE), dim, dim);
    }

    // Covariance term: <W dAtilde, Atilde_A C'> + <F_B, dAtilde C'>, C' = S - Ka.
    auto block = [&](std::size_t offset, std::size_t n, std::size_t m) {
        return c(d + offset + n * dim * dimE + m * dim, dimE);
    };
    double df3 = 0.0;
    for (std::size_t m = 0; m < K; ++m) {
        for (std::size_t part = 0; part < (plan.symmetricCovariance ? 1u : 2u); ++part) {
            const std::size_t offset = part == 0 ? L.S : L.Ka;
            const double sign = part == 0 ? 1.0 : -1.0;
            copyView(block(offset, 0, m), v(lo, dim), dim, dim);  // (Atilde_A X)_m, X = S or Ka
            fillView(v(hi, dim), dim, dim, 0.0);                   // (dAtilde X)_m
            for (std::size_t n = 1; n < K; ++n) {
                mul(c(PA + n * square, dim), block(offset, n, m), v(lo, dim), dim, Accumulate::yes);
                mul(c(Dn + (n - 1) * square, dim), block(offset, n, m), v(hi, dim), dim, Accumulate::yes);
            }
            df3 += sign * (innerProduct(c(dF + m * dim, dimE), c(lo, dim), dim, dim) +
                           innerProduct(c(FB + m * dim, dimE), c(hi, dim), dim, dim));
        }
    }
    return 0.5 * ((df1 - 2.0 * df2) + df3);
}

}  // namespace summed_detail
}  // namespace tarvex
