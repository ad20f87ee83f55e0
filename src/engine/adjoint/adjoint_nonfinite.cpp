// Steps with NaNs or infinities in the adjoint engine (adjoint_nonfinite.h).
#include "adjoint/adjoint_nonfinite.h"

#include <cmath>
#include <vector>

#include "exact/exact_engine.h"

namespace tarvex {

namespace {

bool allFinite(const double* v, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k)
        if (!std::isfinite(v[k])) return false;
    return true;
}

// The exact engine keeps no table set: what it needs is built chunk by chunk
// in each exactSteps call, so a call with finite data pays nothing for it.
ExactTuning streamedTuning() {
    ExactTuning tuning;
    tuning.tableCacheBytes = 0;
    return tuning;
}

Matrix squareFromRowMajor(const double* values, std::size_t dim) {
    Matrix M(dim, dim);
    for (std::size_t a = 0; a < dim; ++a)
        for (std::size_t b = 0; b < dim; ++b) M(a, b) = values[a * dim + b];
    return M;
}

}  // namespace

void redoNonFiniteSteps(const AdjointPlan& plan, const StepArrays& steps, std::size_t tBegin, std::size_t tEnd,
                        double* out) {
    const std::size_t dim = plan.dim, numLag = plan.numLag, dimE = dim * numLag, square = dim * dim;
    if (dim == 0 || tBegin >= tEnd) return;
    const bool modelFinite = allFinite(plan.powers.data(), plan.powers.size()) &&
                             allFinite(plan.weight.data(), plan.weight.size());
    auto needsExact = [&](std::size_t t) {
        return !modelFinite || !allFinite(out + t * square, square) || !allFinite(steps.xtp1 + t * dim, dim) ||
               !allFinite(steps.xt + t * dim, dim) || !allFinite(steps.posMeanE + t * dimE, dimE) ||
               !allFinite(steps.posCovE + t * dimE * dimE, dimE * dimE);
    };
    std::unique_ptr<ExactPlan> exact;
    for (std::size_t t = tBegin; t < tEnd;) {
        if (!needsExact(t)) {
            ++t;
            continue;
        }
        std::size_t end = t + 1;  // a run of such steps in one exactSteps call
        while (end < tEnd && needsExact(end)) ++end;
        if (!exact) {
            const CallModel model{squareFromRowMajor(plan.powers.data() + square, dim),
                                  squareFromRowMajor(plan.weight.data(), dim), dim, numLag};
            exact.reset(new ExactPlan(planExact(model, streamedTuning())));
        }
        exactSteps(*exact, steps, t, end, out);
        t = end;
    }
}

std::size_t adjointNonFiniteBytes(std::size_t dim, std::size_t numLag) {
    const std::size_t model = saturatingProduct(saturatingProduct(dim, dim), 2 * sizeof(double));
    return saturatingSum(saturatingSum(model, exactPlanBytes(dim, numLag, streamedTuning())),
                         exactStepsScratchBytes(dim, numLag, streamedTuning()));
}

}  // namespace tarvex
