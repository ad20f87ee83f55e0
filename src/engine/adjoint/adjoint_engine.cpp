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
// The per-step work and the products run in adjoint_kernels.* (SSE2 or AVX2,
// chosen at run time through instruction_sets.h, the same bits); this unit
// plans and drives the steps.
#include "adjoint/adjoint_engine.h"
#include "adjoint/adjoint_kernels.h"
#include "adjoint/adjoint_nonfinite.h"

#include <cstddef>
#include <stdexcept>
#include <vector>

#include "interrupt.h"

namespace tarvex {

namespace {

// ---- Sizes ------------------------------------------------------------------

// Rows of one covariance stack: numLag blocks of dim (the symmetrised page
// row), or for numLag 2 twice that (a page row and a page column side by side).
std::size_t stackRowsFor(std::size_t dim, std::size_t numLag) {
    const std::size_t dimE = saturatingProduct(dim, numLag);
    return numLag == 2 ? saturatingProduct(2, dimE) : dimE;
}

// Doubles of a plan's arrays: powers, their transposes, the weight and its
// transpose, the stacks. numLag >= 1.
struct PlanSizes {
    std::size_t powers, transposedPowers, weight, stacks;
};

PlanSizes planSizes(std::size_t dim, std::size_t numLag) {
    const std::size_t square = saturatingProduct(dim, dim);
    const std::size_t stack = saturatingProduct(stackRowsFor(dim, numLag), dim);
    return PlanSizes{saturatingProduct(saturatingSum(numLag, 1), square), saturatingProduct(numLag, square), square,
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

// ---- Plan -----------------------------------------------------------------------

std::vector<double> rowMajor(const Matrix& M) {
    std::vector<double> flat(M.size1() * M.size2());
    for (std::size_t a = 0; a < M.size1(); ++a)
        for (std::size_t b = 0; b < M.size2(); ++b) flat[a * M.size2() + b] = M(a, b);
    return flat;
}

void transpose(const double* M, std::size_t n, double* T) {
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = 0; b < n; ++b) T[b * n + a] = M[a * n + b];
}

}  // namespace

std::size_t adjointPlanBytes(std::size_t dim, std::size_t numLag) {
    if (numLag == 0) return 0;
    const PlanSizes s = planSizes(dim, numLag);
    return bytesOf(saturatingSum(saturatingSum(s.powers, s.transposedPowers),
                                 saturatingSum(saturatingProduct(2, s.weight), s.stacks)));
}

std::size_t adjointStepsScratchBytes(std::size_t dim, std::size_t numLag) {
    if (numLag == 0) return 0;
    return bytesOf(scratchDoubles(dim, numLag));
}

AdjointPlan planAdjoint(const CallModel& model, InstructionSet instructionSet) {
    const std::size_t dim = model.dim, numLag = model.numLag;
    if (numLag == 0)
        throw std::invalid_argument("planAdjoint: numLag must be at least 1 (the table holds A^0 and A^1)");
    if (model.A.size1() != dim || model.A.size2() != dim || model.invLambda.size1() != dim ||
        model.invLambda.size2() != dim)
        throw std::invalid_argument("planAdjoint: A and invLambda must be dim x dim");

    const adjoint_detail::MultiplyFn multiply = adjoint_detail::kernelsFor(instructionSet).multiply;
    const PlanSizes sizes = planSizes(dim, numLag);
    const std::size_t square = dim * dim;
    AdjointPlan plan;
    plan.dim = dim;
    plan.numLag = numLag;
    plan.instructionSet = instructionSet;
    plan.stackRows = stackRowsFor(dim, numLag);
    plan.powers.assign(sizes.powers, 0.0);
    plan.transposedPowers.assign(sizes.transposedPowers, 0.0);
    plan.weight = rowMajor(model.invLambda);
    plan.transposedWeight.assign(sizes.weight, 0.0);
    plan.covarianceStacks.assign(sizes.stacks, 0.0);

    const Matrix& A = model.A;
    double* powers = plan.powers.data();
    for (std::size_t a = 0; a < dim; ++a) powers[a * dim + a] = 1.0;
    for (std::size_t a = 0; a < dim; ++a)
        for (std::size_t b = 0; b < dim; ++b) powers[square + a * dim + b] = A(a, b);
    for (std::size_t k = 2; k <= numLag; ++k)
        multiply(powers + (k - 1) * square, powers + square, powers + k * square, dim, dim, dim, false);
    for (std::size_t k = 1; k <= numLag; ++k)
        transpose(powers + k * square, dim, plan.transposedPowers.data() + (k - 1) * square);
    const double* W = plan.weight.data();
    const double* WT = plan.transposedWeight.data();
    transpose(W, dim, plan.transposedWeight.data());

    // Stack blocks are P_n' times W, W' or (W + W') / 2; planning holds the
    // last one while it builds them.
    std::vector<double> Wsym(square);
    for (std::size_t e = 0; e < square; ++e) Wsym[e] = 0.5 * (W[e] + WT[e]);
    const std::size_t stackSize = plan.stackRows * dim;
    for (std::size_t n = 0; n < numLag; ++n) {
        const double* PnT = n == 0 ? powers : plan.transposedPowers.data() + (n - 1) * square;  // P_0 = I
        if (numLag == 2) {
            // [W; A' W; W'; A' W'] against [C_(1,0) C_(1,1) | C_(0,1)' C_(1,1)'] / 2.
            double* stack = plan.covarianceStacks.data();
            multiply(PnT, W, stack + n * square, dim, dim, dim, false);
            multiply(PnT, WT, stack + (2 + n) * square, dim, dim, dim, false);
            continue;
        }
        for (std::size_t m = 1; m < numLag; ++m) {
            const double* right = n > m ? WT : n < m ? W : Wsym.data();
            multiply(PnT, right, plan.covarianceStacks.data() + (m - 1) * stackSize + n * square, dim, dim, dim,
                     false);
        }
    }
    return plan;
}

// Steps between two interruption points: eight small steps, or every step
// from dim 16 on, where one step costs far more than the check.
namespace {
std::size_t interruptSteps(std::size_t dim) { return dim >= 16 ? 1 : 8; }
}  // namespace

void adjointSteps(const AdjointPlan& plan, const StepArrays& steps, std::size_t tBegin, std::size_t tEnd,
                  double* out, CallInterrupt* interrupt) {
    const std::size_t dim = plan.dim, numLag = plan.numLag, dimE = dim * numLag, square = dim * dim;
    if (dim == 0 || tBegin >= tEnd) return;

    std::vector<double> scratch(scratchDoubles(dim, numLag));
    const adjoint_detail::StepFn step = adjoint_detail::kernelsFor(plan.instructionSet).step;
    const adjoint_detail::PlanView view{dim,
                                        numLag,
                                        plan.stackRows,
                                        plan.powers.data(),
                                        plan.transposedPowers.data(),
                                        plan.weight.data(),
                                        plan.transposedWeight.data(),
                                        plan.covarianceStacks.data()};
    const std::size_t stepsPerCheck = interruptSteps(dim);
    for (std::size_t t = tBegin; t < tEnd; ++t) {
        if ((t - tBegin) % stepsPerCheck == 0) interruptionPoint(interrupt);
        const double* page = steps.posCovE + t * dimE * dimE;
        const adjoint_detail::StepView in{steps.xtp1 + t * dim, steps.xt + t * dim, steps.posMeanE + t * dimE, page,
                                          t + 1 < tEnd ? page + dimE * dimE : nullptr};
        step(view, in, scratch.data(), out + t * square);  // row-major is the column-major gradient
    }
    redoNonFiniteSteps(plan, steps, tBegin, tEnd, out, interrupt);
}

}  // namespace tarvex
