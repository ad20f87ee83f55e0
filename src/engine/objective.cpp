// Objective values per step, for line searches and gradient checks. One fixed
// order of operations per step, whatever the engine or thread count.
#include "tarvex_engine.h"

#include <vector>

#include "interrupt.h"

namespace tarvex {

namespace {

// y = M * v over the first M.size2() values of v, each entry ascending from 0.
std::vector<double> times(const Matrix& M, const double* v) {
    std::vector<double> y(M.size1(), 0.0);
    for (std::size_t p = 0; p < M.size1(); ++p) {
        double sum = 0.0;
        for (std::size_t s = 0; s < M.size2(); ++s) sum += M(p, s) * v[s];
        y[p] = sum;
    }
    return y;
}

// The length comes from u alone, so v must be at least as long.
double dot(const std::vector<double>& u, const std::vector<double>& v) {
    double sum = 0.0;
    for (std::size_t k = 0; k < u.size(); ++k) sum += u[k] * v[k];
    return sum;
}

}  // namespace

ObjectivePlan planObjective(const CallModel& model) {
    // The table runs one power past Atilde, which stacks A^0 to A^(numLag-1); the last entry,
    // A^numLag, goes into the plan as AK and predicts xtp1 from xt.
    const MatrixArray A_k = A_PowerK(model.A, model.dim, model.numLag);
    Matrix Atilde = atilde(A_k.get(), model.dim, model.numLag);
    const Matrix weighted = ublas::prod(model.invLambda, Atilde);
    // Formed here, once for all steps, and before Atilde is moved into the plan below.
    Matrix stackedForm = ublas::prod(ublas::trans(Atilde), weighted);
    return ObjectivePlan{model.dim, model.numLag, A_k[model.numLag], std::move(Atilde), model.invLambda,
                         std::move(stackedForm)};
}

// Both the inputs and f are indexed by the absolute step t, not by t - tBegin, so calls over
// disjoint ranges write disjoint entries of the same f.
void objectiveValues(const ObjectivePlan& plan, const StepArrays& steps, std::size_t tBegin, std::size_t tEnd,
                     double* f, CallInterrupt* interrupt) {
    const std::size_t dim = plan.dim, dimE = dim * plan.numLag;
    for (std::size_t t = tBegin; t < tEnd; ++t) {
        // Counted from tBegin, so the first step polls too: a range starting at 5 polls at 5, 13,
        // 21.
        if ((t - tBegin) % 8 == 0) interruptionPoint(interrupt);
        const double* xtp1 = steps.xtp1 + t * dim;
        const double* posMeanE = steps.posMeanE + t * dimE;
        const double* posCovE = steps.posCovE + t * dimE * dimE;

        const std::vector<double> predicted = times(plan.AK, steps.xt + t * dim);
        std::vector<double> res(dim);
        for (std::size_t k = 0; k < dim; ++k) res[k] = xtp1[k] - predicted[k];
        const std::vector<double> weightedRes = times(plan.invLambda, res.data());
        const std::vector<double> latentMean = times(plan.Atilde, posMeanE);
        const std::vector<double> weightedMean = times(plan.invLambda, latentMean.data());

        // trace(posCovE * stackedForm): posCovE(p, s) at p + s * dimE.
        double trace = 0.0;
        // Only the diagonal of the product is computed, which takes dimE * dimE multiplications
        // instead of the dimE cubed of a full matrix product.
        for (std::size_t p = 0; p < dimE; ++p) {
            double diagonal = 0.0;
            for (std::size_t s = 0; s < dimE; ++s) diagonal += posCovE[p + s * dimE] * plan.stackedForm(s, p);
            trace += diagonal;
        }
        // With dim and numLag 1, res 2, invLambda 1, latentMean 1 and trace 3 this gives 0.5 * ((4
        // - 4) + 3) = 1.5. The parentheses fix the rounding order, so regrouping can change the
        // last bits.
        f[t] = 0.5 * ((dot(res, weightedRes) - 2.0 * dot(res, weightedMean)) + trace);
    }
}

}  // namespace tarvex
