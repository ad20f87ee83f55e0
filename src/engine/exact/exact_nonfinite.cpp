// The exact engine's step factors and tables where NaNs and infinities occur
// (see exact_nonfinite.h). Every sum runs as the reference's uBLAS runs it,
// from +0 in ascending index order, with each skipped product in its place.
// Where the operand order of the reference's compiled code is known to
// matter (two NaNs meeting) it is written out with plusFirst and its kin:
// the residual factors, the zero rows of J * P, the traces and the final
// combination; the other sums keep the reference's order of terms and, as the
// test tables show, its operand order too.
//
// Notation as in exact_plan.cpp: d = dim, L = numLag, E = d * L, x = d * i + j
// the entry of A, J its unit matrix, P_k = A^k. Scratch comes from the
// layout (ExactLayout::build, WorkerLayout).
#include "exact/exact_nonfinite.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "exact/exact_internal.h"
#include "exact/exact_kernels.h"

namespace tarvex {
namespace exact_detail {

namespace {

// a + b, a - b and a * b as x86 addsd / subsd / mulsd do them with a in the
// first operand: where both are NaN, a's NaN (quieted) is the result. Written
// out, because the compiler may put either operand of a + b first.
double plusFirst(double a, double b) { return std::isnan(a) ? a + 0.0 : a + b; }
double minusFirst(double a, double b) { return std::isnan(a) ? a + 0.0 : a - b; }
double timesFirst(double a, double b) { return std::isnan(a) ? a + 0.0 : a * b; }

// Power derivative of terms 1 to 3, as Tarvex_Elem forms it:
//   D = 0;  for r < m:  temp = J * P_(m-1-r);  D = D + P_r * temp.
// Row a != i of temp is sum_c 0 * P(c, b) (a NaN where column b of P is not
// finite), row i is sum_c J(i, c) * P(c, b). Out: D(s, p) at [p * d + s].
void unitPowerDerivative(const ExactPlan& plan, std::size_t m, std::size_t i, std::size_t j, double* D,
                         double* zeroRow, double* unitRow) {
    const std::size_t d = plan.layout.dim;
    std::fill(D, D + d * d, 0.0);
    for (std::size_t r = 0; r < m; ++r) {
        const double* P = plan.power(m - 1 - r);
        const double* R = plan.power(r);
        for (std::size_t b = 0; b < d; ++b) {
            double zero = 0.0, unit = 0.0;
            for (std::size_t c = 0; c < d; ++c) zero = plusFirst(timesFirst(0.0, P[c * d + b]), zero);
            for (std::size_t c = 0; c < d; ++c) unit = plusFirst(timesFirst(c == j ? 1.0 : 0.0, P[c * d + b]), unit);
            zeroRow[b] = zero;
            unitRow[b] = unit;
        }
        for (std::size_t s = 0; s < d; ++s) {
            bool rowFinite = true;
            for (std::size_t c = 0; c < d && rowFinite; ++c) rowFinite = std::isfinite(R[s * d + c]);
            for (std::size_t p = 0; p < d; ++p) {
                // The product's sum before D's entry, each product before its
                // sum. With a finite row of P_r against a +0 row of temp the
                // sum is +0 plus its one term through J.
                double t = 0.0;
                if (rowFinite && zeroRow[p] == 0.0) {
                    t = plusFirst(timesFirst(R[s * d + i], unitRow[p]), 0.0);
                } else {
                    for (std::size_t c = 0; c < d; ++c)
                        t = plusFirst(timesFirst(R[s * d + c], c == i ? unitRow[p] : zeroRow[p]), t);
                }
                D[p * d + s] = plusFirst(t, D[p * d + s]);
            }
        }
    }
}

// Power derivative of gradAU, from outer products (no zeros skipped there).
// Out row-major, D(s, p) at [s * d + p].
void outerPowerDerivative(const ExactPlan& plan, std::size_t m, std::size_t i, std::size_t j, double* D) {
    const std::size_t d = plan.layout.dim;
    for (std::size_t s = 0; s < d; ++s)
        for (std::size_t p = 0; p < d; ++p) D[s * d + p] = powerDerivativeEntry(plan, m, i, j, s, p);
}

// gradAU for one entry x, numLag != 2. In block (m, n), m <= n:
//   U1(k, l) = trace(Left1[k, l]' * D_m),  Left1[k, l] = column k: column l of invLambda P_n,
//   U2(k, l) = trace(Left2[k, l]' * D_n),  Left2[k, l] = column l: row k of P_m' invLambda,
// every other column of a selector zero. Diagonal entry p of the product is
// sum_s Left(s, p) * D(s, p): for the columns that are zero it is the same
// for every (k, l), the column sum zero(p) = sum_s 0 * D(s, p).
// Out: G(s, p) at [p * E + s].
void selectorBlockDerivative(const ExactPlan& plan, std::size_t i, std::size_t j, double* G, double* build) {
    const ExactLayout& layout = plan.layout;
    const std::size_t d = layout.dim, L = layout.numLag, E = layout.dimE, N = layout.entries;
    double* upper = build + layout.build.fullUpper;
    double* Dm = build + layout.build.Dm;
    double* Dn = build + layout.build.Dn;
    double* DmT = build + layout.build.DmT;
    double* zeroM = build + layout.build.rowA;
    double* zeroN = build + layout.build.rowB;
    double* prefixM = build + layout.build.prefixM;
    double* prefixN = build + layout.build.prefixN;
    std::fill(upper, upper + E * E, 0.0);
    auto columnZeros = [&](const double* D, double* zero) {
        for (std::size_t p = 0; p < d; ++p) {
            double t = 0.0;
            for (std::size_t s = 0; s < d; ++s) t += 0.0 * D[s * d + p];
            zero[p] = t;
        }
    };
    // The trace ((+0 + zero(0)) + zero(1)) + ... with `value` in place of
    // zero(at), the sum first as matrixTrace adds: from the sum of the zeros
    // before `at`, and where every zero after it is +0 (zero(q) == 0 for q
    // from `plain` on) one last + 0.
    auto prepare = [&](const double* zero, double* prefix) {
        prefix[0] = 0.0;
        for (std::size_t p = 0; p < d; ++p) prefix[p + 1] = plusFirst(prefix[p], zero[p]);
        std::size_t plain = d;
        while (plain > 0 && zero[plain - 1] == 0.0) --plain;
        return plain;
    };
    auto traceWith = [&](const double* zero, const double* prefix, std::size_t plain, std::size_t at, double value) {
        double trace = plusFirst(prefix[at], value);
        if (at + 1 >= plain) return at + 1 < d ? plusFirst(trace, 0.0) : trace;
        for (std::size_t p = at + 1; p < d; ++p) trace = plusFirst(trace, zero[p]);
        return trace;
    };
    for (std::size_t m = 0; m < L; ++m) {
        outerPowerDerivative(plan, m, i, j, Dm);
        columnZeros(Dm, zeroM);
        const std::size_t plainM = prepare(zeroM, prefixM);
        for (std::size_t s = 0; s < d; ++s)
            for (std::size_t k = 0; k < d; ++k) DmT[k * d + s] = Dm[s * d + k];
        // (P_m' invLambda)(a, b) at a * d + b
        const double* lambdaAm = plan.modelPart(layout.model.lambdaAm) + m * N;
        for (std::size_t n = m; n < L; ++n) {
            outerPowerDerivative(plan, n, i, j, Dn);
            columnZeros(Dn, zeroN);
            const std::size_t plainN = prepare(zeroN, prefixN);
            // (invLambda P_n)(a, b) at b * d + a
            const double* lambdaAnT = plan.modelPart(layout.model.lambdaAnT) + n * N;
            for (std::size_t k = 0; k < d; ++k)
                for (std::size_t l = 0; l < d; ++l) {
                    double first = 0.0, second = 0.0;
                    for (std::size_t s = 0; s < d; ++s) first += lambdaAnT[l * d + s] * DmT[k * d + s];
                    for (std::size_t s = 0; s < d; ++s) second += lambdaAm[k * d + s] * Dn[s * d + l];
                    const double u1 = traceWith(zeroM, prefixM, plainM, k, first);
                    const double u2 = traceWith(zeroN, prefixN, plainN, l, second);
                    const double sum = u1 + u2;
                    upper[(d * m + k) * E + d * n + l] = (m == n) ? sum * 0.5 : sum;
                }
        }
    }
    for (std::size_t p = 0; p < E; ++p)
        for (std::size_t s = 0; s < E; ++s) G[p * E + s] = upper[s * E + p] + upper[p * E + s];
}

// Tarvex_Elem's closed form for numLag 2, [[0, W J], [J' W, A' W J + J' W A]],
// every product in full. Out: G(s, p) at [p * E + s].
void closedFormBlockDerivative(const ExactPlan& plan, std::size_t i, std::size_t j, double* G, double* sub1,
                               double* sub2) {
    const std::size_t d = plan.layout.dim, E = plan.layout.dimE;
    const double* A = plan.power(1);
    const double* W = plan.modelPart(plan.layout.model.invLambda);
    auto unit = [&](std::size_t a, std::size_t b) { return (a == i && b == j) ? 1.0 : 0.0; };
    for (std::size_t a = 0; a < d; ++a)
        for (std::size_t b = 0; b < d; ++b) {
            double first = 0.0, second = 0.0;
            for (std::size_t c = 0; c < d; ++c) first += W[a * d + c] * unit(c, b);
            for (std::size_t c = 0; c < d; ++c) second += unit(c, a) * W[c * d + b];
            sub1[a * d + b] = first;
            sub2[a * d + b] = second;
        }
    for (std::size_t r = 0; r < E; ++r)
        for (std::size_t c = 0; c < E; ++c) {
            const std::size_t br = r / d, bc = c / d, r1 = r % d, c1 = c % d;
            double value = 0.0;
            if (br == 0 && bc == 1) {
                value = sub1[r1 * d + c1];
            } else if (br == 1 && bc == 0) {
                value = sub2[r1 * d + c1];
            } else if (br == 1 && bc == 1) {
                double first = 0.0, second = 0.0;
                for (std::size_t k = 0; k < d; ++k) first += A[k * d + r1] * sub1[k * d + c1];
                for (std::size_t k = 0; k < d; ++k) second += sub2[r1 * d + k] * A[k * d + c1];
                value = first + second;
            }
            G[c * E + r] = value;
        }
}

}  // namespace

void buildFullOrderPanel(const ExactPlan& plan, std::size_t b, double* panel, double* build) {
    const ExactLayout& layout = plan.layout;
    const std::size_t d = layout.dim, L = layout.numLag, E = layout.dimE, N = layout.entries;
    std::fill(panel, panel + layout.panelStride, 0.0);
    double* one = build + layout.build.one;
    const std::size_t firstEntry = b * kLanes;
    for (std::size_t lane = 0; lane < kLanes && firstEntry + lane < N; ++lane) {
        const std::size_t i = (firstEntry + lane) / d, j = (firstEntry + lane) % d;
        for (std::size_t m = 1; m <= L; ++m) {
            unitPowerDerivative(plan, m, i, j, one, build + layout.build.rowA, build + layout.build.rowB);
            double* Dtable = panel + (m - 1) * layout.powerDerivativeStride;
            for (std::size_t e = 0; e < N; ++e) Dtable[e * kLanes + lane] = one[e];
        }
        if (L == 2)
            closedFormBlockDerivative(plan, i, j, one, build + layout.build.Dm, build + layout.build.Dn);
        else
            selectorBlockDerivative(plan, i, j, one, build);
        double* G = panel + layout.blockDerivative;
        for (std::size_t e = 0; e < E * E; ++e) G[e * kLanes + lane] = one[e];
    }
}

void fullOrderStepFactors(const ExactPlan& plan, const StepArrays& steps, std::size_t t, double* slot, double* res,
                          double* temp) {
    const ExactLayout& layout = plan.layout;
    const std::size_t dim = layout.dim, numLag = layout.numLag, dimE = layout.dimE;
    const double* xtp11 = steps.xtp1 + t * dim;
    const double* xt1 = steps.xt + t * dim;
    const double* posMeanE1 = steps.posMeanE + t * dimE;
    const double* page = steps.posCovE + t * dimE * dimE;

    // invLambda * outer(xtp1 - A^numLag * xt, v), the product of the first and
    // third factors, as the reference's compiled product evaluates it: the
    // residual (formed again for each entry there, the same value each time)
    // as xtp1(k) minus a sum that keeps its running value first, each term
    // (res(k) * v(b)) * invLambda(a, k) put before the running sum.
    const double* AL = plan.power(numLag);
    const double* W = plan.modelPart(layout.model.invLambda);
    for (std::size_t k = 0; k < dim; ++k) {
        double product = 0.0;
        for (std::size_t c = 0; c < dim; ++c) product = plusFirst(product, timesFirst(AL[k * dim + c], xt1[c]));
        res[k] = minusFirst(xtp11[k], product);
    }
    auto weightedOuter = [&](std::size_t a, const double* v, std::size_t b) {
        double sum = 0.0;
        for (std::size_t k = 0; k < dim; ++k) sum = plusFirst(timesFirst(timesFirst(res[k], v[b]), W[a * dim + k]), sum);
        return sum;
    };
    // gradA1Left = -2 * trans(...): entry (p, s) from entry (s, p).
    for (std::size_t p = 0; p < dim; ++p)
        for (std::size_t s = 0; s < dim; ++s) slot[p * dim + s] = -2.0 * weightedOuter(s, xt1, p);
    // gradA2Left = -trans(invLambda * temp), temp = Atilde * outer(posMeanE,
    // xt): each term (mu(k) * xt(b)) * Atilde(a, k), then invLambda(a, k) *
    // temp(k, b), before the running sum.
    {
        const double* atildeT = plan.modelPart(layout.model.atildeT);  // Atilde(a, k) at k * dim + a
        for (std::size_t a = 0; a < dim; ++a)
            for (std::size_t b = 0; b < dim; ++b) {
                double sum = 0.0;
                for (std::size_t k = 0; k < dimE; ++k)
                    sum = plusFirst(timesFirst(timesFirst(posMeanE1[k], xt1[b]), atildeT[k * dim + a]), sum);
                temp[a * dim + b] = sum;
            }
        for (std::size_t a = 0; a < dim; ++a)
            for (std::size_t b = 0; b < dim; ++b) {
                double sum = 0.0;
                for (std::size_t k = 0; k < dim; ++k) sum = plusFirst(timesFirst(W[a * dim + k], temp[k * dim + b]), sum);
                slot[layout.slotG2 + b * dim + a] = -sum;
            }
    }
    double* G3 = slot + layout.slotG3;
    if (numLag == 2) {
        const double* part = posMeanE1 + dim;
        for (std::size_t a = 0; a < dim; ++a)
            for (std::size_t b = 0; b < dim; ++b) G3[a * dim + b] = weightedOuter(a, part, b);
    } else {
        for (std::size_t l = 1; l < numLag; ++l) {
            const double* part = posMeanE1 + dim * l;
            double* G3l = G3 + (l - 1) * layout.entries;
            for (std::size_t p = 0; p < dim; ++p)
                for (std::size_t s = 0; s < dim; ++s) G3l[p * dim + s] = weightedOuter(s, part, p);
        }
    }
    double* C = slot + layout.slotC;
    for (std::size_t p = 0; p < dimE; ++p)
        for (std::size_t s = 0; s < dimE; ++s) C[p * dimE + s] = page[p + s * dimE];
}

// The reference's trace of a product: each diagonal entry of the product
// accumulates as product + sum (the product first), matrixTrace as sum +
// entry.
double fullOrderTrace(const double* left, std::size_t n, const double* table, std::size_t lane) {
    double trace = 0.0;
    for (std::size_t p = 0; p < n; ++p) {
        double t = 0.0;
        for (std::size_t s = 0; s < n; ++s)
            t = plusFirst(timesFirst(left[p * n + s], table[(p * n + s) * kLanes + lane]), t);
        trace = plusFirst(trace, t);
    }
    return trace;
}

// Tarvex_Elem gathers term 3 as trace + sum so far.
double fullOrderTermSum(double sum, double trace) { return plusFirst(trace, sum); }

double fullOrderCombination(double g1, double g2, double g3, double g4) {
    // The reference's compiled combination: (g2 + g3) * 2, then g1 minus
    // that, then plus g4, then times 0.5, each with the left one first.
    return plusFirst(minusFirst(g1, plusFirst(g2, g3) * 2.0), g4) * 0.5;
}

}  // namespace exact_detail

void NanKinds::addPattern(unsigned long long bits) {
    if (any && bits != pattern) mixed = true;
    any = true;
    pattern = bits;
}

void NanKinds::addValues(const double* v, std::size_t count, double modest) {
    const std::uint64_t quietBit = std::uint64_t(1) << 51, defaultNaN = 0xfff8000000000000ULL;
    // Tables are scanned whole: blocks of modest values (no NaN among them)
    // are passed over with a loop the compiler can keep in vectors.
    constexpr std::size_t kBlock = 32;
    for (std::size_t k0 = 0; k0 < count && !mixed; k0 += kBlock) {
        const std::size_t end = std::min(count, k0 + kBlock);
        if (end - k0 == kBlock) {
            unsigned modestCount = 0;
            for (std::size_t k = 0; k < kBlock; ++k) modestCount += std::fabs(v[k0 + k]) <= modest ? 1u : 0u;
            if (modestCount == kBlock) continue;
        }
        for (std::size_t k = k0; k < end && !mixed; ++k) {
            const double x = v[k];
            if (std::isnan(x)) {
                std::uint64_t bits;
                std::memcpy(&bits, &x, sizeof bits);
                addPattern(bits | quietBit);
            } else if (!(std::fabs(x) <= modest)) {
                addPattern(defaultNaN);
            }
        }
    }
}

void NanKinds::add(const NanKinds& other) {
    if (other.mixed) mixed = true;
    if (other.any) addPattern(other.pattern);
}

}  // namespace tarvex
