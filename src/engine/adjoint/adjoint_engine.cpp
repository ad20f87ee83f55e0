// Adjoint engine: plan (powers, invLambda, covariance stacks) and the per-step
// reverse accumulation. Derivation, with P_k = A^k, W = invLambda, C the
// posCovE page, X_(m,n) block (m, n) of X, and the identity
// trace(M * D_m(i, j)) = (sum_{r<m} A^(m-1-r) * M * A^r)(j, i):
//
//   residual terms:  M_numLag = xt * (W * Atilde * mu - W * res)'
//   cross term:      M_l     -= mu_l * (W * res)',            l = 1 .. numLag-1
//   covariance term, numLag != 2 (symmetrised blocks, S = (C + C') / 2):
//                    M_m     += sum_n S_(m,n) * V_(m,n),
//                    V_(m,n) = P_n' W' (n > m),  P_n' W (n < m),  P_n' (W + W') / 2 (n = m)
//   covariance term, numLag == 2 (the closed form [[0, W J], [J' W, A' W J + J' W A]]):
//                    M_1     += (C_(1,0) W + C_(0,1)' W' + C_(1,1) A' W + C_(1,1)' A' W') / 2
//
// The covariance cotangent of power m is one product: a dim x stackRows matrix
// read from the page times the plan's stack m. M_0 drops out (D_0 = 0).
#include "adjoint/adjoint_engine.h"
#include "adjoint/adjoint_nonfinite.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>
#include <stdexcept>
#include <utility>

#include "interrupt.h"
#include "portability.h"

namespace tarvex {

namespace {

// ---- Sizes ------------------------------------------------------------------

// Rows of one covariance stack: numLag blocks of dim (the symmetrised page
// row), or for numLag 2 twice that (a page row and a page column side by side).
std::size_t stackRowsFor(std::size_t dim, std::size_t numLag) {
    const std::size_t dimE = saturatingProduct(dim, numLag);
    return numLag == 2 ? saturatingProduct(2, dimE) : dimE;
}

// Doubles of a plan's three arrays. numLag >= 1.
struct PlanSizes {
    std::size_t powers, weight, stacks;
};

PlanSizes planSizes(std::size_t dim, std::size_t numLag) {
    const std::size_t square = saturatingProduct(dim, dim);
    const std::size_t stack = saturatingProduct(stackRowsFor(dim, numLag), dim);
    return PlanSizes{saturatingProduct(saturatingSum(numLag, 1), square), square,
                     saturatingProduct(numLag - 1, stack)};
}

// Doubles of one adjointSteps call's scratch: six vectors of dim, and for
// numLag >= 2 two chain matrices and the page rows of the covariance products
// (dim x stackRows per stack).
constexpr std::size_t scratchVectorCount = 6;

std::size_t scratchDoubles(std::size_t dim, std::size_t numLag) {
    const std::size_t vectors = saturatingProduct(scratchVectorCount, dim);
    if (numLag < 2) return vectors;
    const std::size_t chain = saturatingProduct(2, saturatingProduct(dim, dim));
    const std::size_t rows = saturatingProduct(saturatingProduct(numLag - 1, dim), stackRowsFor(dim, numLag));
    return saturatingSum(vectors, saturatingSum(chain, rows));
}

std::size_t bytesOf(std::size_t doubles) { return saturatingProduct(doubles, sizeof(double)); }

// ---- Dense products -----------------------------------------------------------
// Row-major, contiguous. Every entry of a product is accumulated over the
// inner index in ascending order, starting from 0 or from the entry's old
// value; the tiling below only decides which entries are computed together,
// so the result does not depend on it (and without contraction no FMA can
// enter). Two doubles per vector: the x86-64 baseline, and what MinGW builds
// get as well.

typedef __m128d Pair;

inline Pair loadPair(const double* p) { return _mm_loadu_pd(p); }

inline void storePair(double* p, Pair v) { _mm_storeu_pd(p, v); }

enum class Update { assign, accumulate };

// Rows [i, i + R) x columns [j, j + 2 * NP) of Z, the accumulators in
// registers for the whole inner loop.
template <std::size_t R, std::size_t NP>
inline void productTile(const double* X, const double* Y, double* Z, std::size_t inner, std::size_t cols,
                        std::size_t i, std::size_t j, Update update) {
    Pair sum[R][NP];
    TARVEX_UNROLL(8)
    for (std::size_t r = 0; r < R; ++r)
        TARVEX_UNROLL(8)
        for (std::size_t p = 0; p < NP; ++p)
            sum[r][p] = update == Update::accumulate ? loadPair(Z + (i + r) * cols + j + 2 * p) : _mm_setzero_pd();
    const double* x = X + i * inner;
    const double* y = Y + j;
    for (std::size_t k = 0; k < inner; ++k, y += cols) {
        Pair yk[NP];
        TARVEX_UNROLL(8)
        for (std::size_t p = 0; p < NP; ++p) yk[p] = loadPair(y + 2 * p);
        TARVEX_UNROLL(8)
        for (std::size_t r = 0; r < R; ++r) {
            const Pair xr = _mm_set1_pd(x[r * inner + k]);
            TARVEX_UNROLL(8)
            for (std::size_t p = 0; p < NP; ++p) sum[r][p] = _mm_add_pd(sum[r][p], _mm_mul_pd(xr, yk[p]));
        }
    }
    TARVEX_UNROLL(8)
    for (std::size_t r = 0; r < R; ++r)
        TARVEX_UNROLL(8)
        for (std::size_t p = 0; p < NP; ++p) storePair(Z + (i + r) * cols + j + 2 * p, sum[r][p]);
}

template <std::size_t R>
void productRows(const double* X, const double* Y, double* Z, std::size_t inner, std::size_t cols, std::size_t i,
                 Update update) {
    std::size_t j = 0;
    for (; j + 8 <= cols; j += 8) productTile<R, 4>(X, Y, Z, inner, cols, i, j, update);
    if (j + 4 <= cols) {
        productTile<R, 2>(X, Y, Z, inner, cols, i, j, update);
        j += 4;
    }
    if (j + 2 <= cols) {
        productTile<R, 1>(X, Y, Z, inner, cols, i, j, update);
        j += 2;
    }
    if (j < cols)
        for (std::size_t r = i; r < i + R; ++r) {
            double sum = update == Update::accumulate ? Z[r * cols + j] : 0.0;
            for (std::size_t k = 0; k < inner; ++k) sum += X[r * inner + k] * Y[k * cols + j];
            Z[r * cols + j] = sum;
        }
}

// Z (rows x cols) = or += X (rows x inner) * Y (inner x cols). Z must not
// overlap X or Y.
void multiply(const double* X, const double* Y, double* Z, std::size_t rows, std::size_t inner, std::size_t cols,
              Update update) {
    constexpr std::size_t rowBlock = 3;
    std::size_t i = 0;
    for (; i + rowBlock <= rows; i += rowBlock) productRows<rowBlock>(X, Y, Z, inner, cols, i, update);
    for (; i < rows; ++i) productRows<1>(X, Y, Z, inner, cols, i, update);
}

// ---- Vectors ----------------------------------------------------------------

// y = M * x, M n x n row-major.
void timesVector(const double* M, const double* x, double* y, std::size_t n) {
    for (std::size_t a = 0; a < n; ++a) {
        double sum = 0.0;
        for (std::size_t b = 0; b < n; ++b) sum += M[a * n + b] * x[b];
        y[a] = sum;
    }
}

// y = M' * x, M n x n row-major.
void transposeTimesVector(const double* M, const double* x, double* y, std::size_t n) {
    for (std::size_t b = 0; b < n; ++b) y[b] = 0.0;
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = 0; b < n; ++b) y[b] += x[a] * M[a * n + b];
}

// Z += u * v', Z n x n row-major.
void addOuter(double* Z, const double* u, const double* v, std::size_t n) {
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = 0; b < n; ++b) Z[a * n + b] += u[a] * v[b];
}

// Z -= u * v', Z n x n row-major.
void subtractOuter(double* Z, const double* u, const double* v, std::size_t n) {
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = 0; b < n; ++b) Z[a * n + b] -= u[a] * v[b];
}

// ---- Plan -----------------------------------------------------------------------

std::vector<double> rowMajor(const Matrix& M) {
    std::vector<double> flat(M.size1() * M.size2());
    for (std::size_t a = 0; a < M.size1(); ++a)
        for (std::size_t b = 0; b < M.size2(); ++b) flat[a * M.size2() + b] = M(a, b);
    return flat;
}

std::vector<double> transposed(const double* M, std::size_t n) {
    std::vector<double> T(n * n);
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = 0; b < n; ++b) T[b * n + a] = M[a * n + b];
    return T;
}

}  // namespace

std::size_t adjointPlanBytes(std::size_t dim, std::size_t numLag) {
    if (numLag == 0) return 0;
    const PlanSizes s = planSizes(dim, numLag);
    return bytesOf(saturatingSum(s.powers, saturatingSum(s.weight, s.stacks)));
}

std::size_t adjointStepsScratchBytes(std::size_t dim, std::size_t numLag) {
    if (numLag == 0) return 0;
    return bytesOf(scratchDoubles(dim, numLag));
}

AdjointPlan planAdjoint(const CallModel& model) {
    const std::size_t dim = model.dim, numLag = model.numLag;
    if (numLag == 0)
        throw std::invalid_argument("planAdjoint: numLag must be at least 1 (the table holds A^0 and A^1)");
    if (model.A.size1() != dim || model.A.size2() != dim || model.invLambda.size1() != dim ||
        model.invLambda.size2() != dim)
        throw std::invalid_argument("planAdjoint: A and invLambda must be dim x dim");

    const PlanSizes sizes = planSizes(dim, numLag);
    const std::size_t square = dim * dim;
    AdjointPlan plan;
    plan.dim = dim;
    plan.numLag = numLag;
    plan.stackRows = stackRowsFor(dim, numLag);
    plan.powers.assign(sizes.powers, 0.0);
    plan.weight = rowMajor(model.invLambda);
    plan.covarianceStacks.assign(sizes.stacks, 0.0);

    const Matrix& A = model.A;
    double* powers = plan.powers.data();
    for (std::size_t a = 0; a < dim; ++a) powers[a * dim + a] = 1.0;
    for (std::size_t a = 0; a < dim; ++a)
        for (std::size_t b = 0; b < dim; ++b) powers[square + a * dim + b] = A(a, b);
    for (std::size_t k = 2; k <= numLag; ++k)
        multiply(powers + (k - 1) * square, powers + square, powers + k * square, dim, dim, dim, Update::assign);

    // Stack blocks are P_n' times W, W' or (W + W') / 2; planning holds three
    // more dim x dim arrays while it builds them.
    const double* W = plan.weight.data();
    const std::vector<double> WT = transposed(W, dim);
    std::vector<double> Wsym(square);
    for (std::size_t e = 0; e < square; ++e) Wsym[e] = 0.5 * (W[e] + WT[e]);
    std::vector<double> PnT(square);
    const std::size_t stackSize = plan.stackRows * dim;
    for (std::size_t n = 0; n < numLag; ++n) {
        for (std::size_t a = 0; a < dim; ++a)
            for (std::size_t b = 0; b < dim; ++b) PnT[b * dim + a] = powers[n * square + a * dim + b];
        if (numLag == 2) {
            // [W; A' W; W'; A' W'] against [C_(1,0) C_(1,1) | C_(0,1)' C_(1,1)'] / 2.
            double* stack = plan.covarianceStacks.data();
            multiply(PnT.data(), W, stack + n * square, dim, dim, dim, Update::assign);
            multiply(PnT.data(), WT.data(), stack + (2 + n) * square, dim, dim, dim, Update::assign);
            continue;
        }
        for (std::size_t m = 1; m < numLag; ++m) {
            const double* right = n > m ? WT.data() : n < m ? W : Wsym.data();
            multiply(PnT.data(), right, plan.covarianceStacks.data() + (m - 1) * stackSize + n * square, dim, dim,
                     dim, Update::assign);
        }
    }
    return plan;
}

namespace {

// The page rows that multiply the stacks, from the column-major posCovE page
// (C(p, s) at page[p + s * dimE]), in one pass over the page in memory order.
// numLag 2: the dim x 2 dimE matrix [C_(1,0) C_(1,1) | C_(0,1)' C_(1,1)'] / 2.
// Otherwise: rows dim .. dimE-1 of (C + C') / 2, dimE wide (block m of them
// multiplies stack m); each entry is the sum of its two halves, added to zero
// in either order with the same result.
void formPageRows(const double* page, std::size_t dim, std::size_t numLag, double* rows) {
    const std::size_t dimE = dim * numLag;
    if (numLag == 2) {
        const std::size_t width = 2 * dimE;
        for (std::size_t s = 0; s < dimE; ++s) {
            const double* column = page + s * dimE;
            for (std::size_t a = 0; a < dim; ++a) rows[a * width + s] = 0.5 * column[dim + a];
            if (s >= dim)
                for (std::size_t q = 0; q < dimE; ++q) rows[(s - dim) * width + dimE + q] = 0.5 * column[q];
        }
        return;
    }
    const std::size_t count = (dimE - dim) * dimE;
    for (std::size_t e = 0; e < count; ++e) rows[e] = 0.0;
    for (std::size_t s = 0; s < dimE; ++s) {
        const double* column = page + s * dimE;
        for (std::size_t p = dim; p < dimE; ++p) rows[(p - dim) * dimE + s] += 0.5 * column[p];
        if (s >= dim)
            for (std::size_t q = 0; q < dimE; ++q) rows[(s - dim) * dimE + q] += 0.5 * column[q];
    }
}

}  // namespace

// Steps between two interruption points: eight small steps, or every step
// from dim 16 on, where one step costs far more than the check.
namespace {
std::size_t interruptSteps(std::size_t dim) { return dim >= 16 ? 1 : 8; }
}  // namespace

void adjointSteps(const AdjointPlan& plan, const StepArrays& steps, std::size_t tBegin, std::size_t tEnd,
                  double* out) {
    const std::size_t dim = plan.dim, numLag = plan.numLag, dimE = dim * numLag, square = dim * dim;
    if (dim == 0 || tBegin >= tEnd) return;

    std::vector<double> scratch(scratchDoubles(dim, numLag));
    double* res = scratch.data();           // xtp1 - A^numLag * xt
    double* weightedRes = res + dim;        // W * res
    double* latentMean = weightedRes + dim; // Atilde * mu, then W * Atilde * mu - W * res
    double* weightedMean = latentMean + dim;
    double* topRow = weightedMean + dim;    // (A^(numLag-1))' * residualCotangent
    double* nextXt = topRow + dim;          // A * xt
    double* chain = nextXt + dim;           // N_(k+1)
    double* cotangent = chain + square;     // N_k being formed
    double* pageRows = cotangent + square;  // the page rows of every stack

    const double* A = plan.powers.data() + square;
    const double* top = plan.powers.data() + numLag * square;
    const double* W = plan.weight.data();
    const std::size_t stackSize = plan.stackRows * dim;

    const std::size_t stepsPerCheck = interruptSteps(dim);
    for (std::size_t t = tBegin; t < tEnd; ++t) {
        if ((t - tBegin) % stepsPerCheck == 0) interruptionPoint(plan.interrupt);
        const double* xtp1 = steps.xtp1 + t * dim;
        const double* xt = steps.xt + t * dim;
        const double* mu = steps.posMeanE + t * dimE;
        const double* page = steps.posCovE + t * dimE * dimE;
        double* Gt = out + t * square;  // row-major Gt is the column-major gradient

        timesVector(top, xt, res, dim);
        for (std::size_t a = 0; a < dim; ++a) res[a] = xtp1[a] - res[a];
        for (std::size_t a = 0; a < dim; ++a) latentMean[a] = mu[a];
        for (std::size_t l = 1; l < numLag; ++l) {
            timesVector(plan.powers.data() + l * square, mu + l * dim, weightedMean, dim);
            for (std::size_t a = 0; a < dim; ++a) latentMean[a] += weightedMean[a];
        }
        timesVector(W, res, weightedRes, dim);
        timesVector(W, latentMean, weightedMean, dim);
        double* residualCotangent = latentMean;  // M_numLag = xt * residualCotangent'
        for (std::size_t a = 0; a < dim; ++a) residualCotangent[a] = weightedMean[a] - weightedRes[a];

        // N_numLag * A^(numLag-1), rank one.
        transposeTimesVector(plan.powers.data() + (numLag - 1) * square, residualCotangent, topRow, dim);
        for (std::size_t a = 0; a < dim; ++a)
            for (std::size_t b = 0; b < dim; ++b) Gt[a * dim + b] = xt[a] * topRow[b];
        if (numLag == 1) continue;

        formPageRows(page, dim, numLag, pageRows);
        timesVector(A, xt, nextXt, dim);
        for (std::size_t k = numLag - 1; k >= 1; --k) {
            // N_k = M_k + A * N_(k+1); N_numLag = xt * residualCotangent'.
            multiply(pageRows + (k - 1) * dim * plan.stackRows, plan.covarianceStacks.data() + (k - 1) * stackSize,
                     cotangent, dim, plan.stackRows, dim, Update::assign);
            if (k == numLag - 1)
                addOuter(cotangent, nextXt, residualCotangent, dim);
            else
                multiply(A, chain, cotangent, dim, dim, dim, Update::accumulate);
            subtractOuter(cotangent, mu + k * dim, weightedRes, dim);

            if (k >= 2)
                multiply(cotangent, plan.powers.data() + (k - 1) * square, Gt, dim, dim, dim, Update::accumulate);
            else
                for (std::size_t e = 0; e < square; ++e) Gt[e] += cotangent[e];
            std::swap(chain, cotangent);
        }
    }
    redoNonFiniteSteps(plan, steps, tBegin, tEnd, out);
}

}  // namespace tarvex
