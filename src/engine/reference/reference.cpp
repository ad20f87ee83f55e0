// Reference engine over a whole call: the power table and Atilde once, then
// one Tarvex_Elem per step in ascending t.
#include "tarvex_engine.h"

#include "reference/reference_steps.h"

namespace tarvex {

ReferencePlan planReference(const CallModel& model) {
    // A_PowerK throws for numLag 0, so no plan exists without at least one lag. Atilde must be
    // built before the table is moved into the plan.
    MatrixArray A_k = A_PowerK(model.A, model.dim, model.numLag);
    Matrix Atilde = atilde(A_k.get(), model.dim, model.numLag);
    return ReferencePlan{model, std::move(A_k), std::move(Atilde)};
}

void referenceSteps(const ReferencePlan& plan, const StepArrays& steps, std::size_t tBegin, std::size_t tEnd,
                    double* out, CallInterrupt* interrupt) {
    const std::size_t dim = plan.model.dim, numLag = plan.model.numLag, dimE = dim * numLag;
    for (std::size_t t = tBegin; t < tEnd; ++t) {
        const Matrix gradA = stepGradient(plan.model.A, plan.Atilde, plan.A_k.get(), plan.model.invLambda,
                                          steps.xtp1 + t * dim, steps.xt + t * dim, steps.posMeanE + t * dimE,
                                          steps.posCovE + t * dimE * dimE, dim, dimE, numLag, interrupt);
        // Each gradient takes dim * dim doubles at the absolute step t, not relative to tBegin:
        // with dim 2, step 3 starts at out + 12.
        storeColumnMajor(gradA, out + t * dim * dim);
    }
}

void referenceGradients(const CallModel& model, const StepArrays& steps, double* out) {
    // Covers all steps from 0, so out needs room for steps.T * dim * dim doubles.
    referenceSteps(planReference(model), steps, 0, steps.T, out);
}

}  // namespace tarvex
