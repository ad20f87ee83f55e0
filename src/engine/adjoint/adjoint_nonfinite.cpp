// Steps with NaNs or infinities in the adjoint engine (adjoint_nonfinite.h).
#include "adjoint/adjoint_nonfinite.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "exact/exact_engine.h"

namespace tarvex {

namespace {

// Returns at the first NaN or infinity. An empty range counts as finite, so with numLag 0 the mean
// and covariance never force a redo.
bool allFinite(const double* v, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k)
        if (!std::isfinite(v[k])) return false;
    return true;
}

// The exact engine keeps no table set: what it needs is built chunk by chunk
// in each exactSteps call, so a call with finite data pays nothing for it.
ExactTuning streamedTuning(InstructionSet instructionSet = InstructionSet::avx512) {
    ExactTuning tuning;
    // A redo passes the plan's own instruction set; the byte count below has no plan at hand and
    // takes the default.
    tuning.instructionSet = instructionSet;
    tuning.tableCacheBytes = 0;
    return tuning;
}

Matrix squareFromRowMajor(const double* values, std::size_t dim) {
    Matrix M(dim, dim);
    for (std::size_t a = 0; a < dim; ++a)
        for (std::size_t b = 0; b < dim; ++b) M(a, b) = values[a * dim + b];
    return M;
}

// Steps gathered for one exactSteps call (each call builds the tables it
// streams): as many as fit this many bytes of step data, at least one.
constexpr std::size_t kBatchBytes = std::size_t(8) << 20;

// Doubles counted for one gathered step: for dim 2 and numLag 3, dimE is 6 and the sum 6 + 6 + 36
// = 48. Saturation keeps an impossible size from wrapping round to a small one.
std::size_t stepDoubles(std::size_t dim, std::size_t numLag) {
    const std::size_t dimE = saturatingProduct(dim, numLag);
    return saturatingSum(saturatingSum(saturatingProduct(3, dim), dimE), saturatingProduct(dimE, dimE));
}

// With those 48 doubles a step takes 384 bytes, so 8388608 / 384 gives 21845 steps. A step larger
// than the budget gives 0, raised to 1; the inner max avoids dividing by zero when dim is 0.
std::size_t batchSteps(std::size_t dim, std::size_t numLag) {
    const std::size_t bytes = saturatingProduct(stepDoubles(dim, numLag), sizeof(double));
    return std::max<std::size_t>(1, kBatchBytes / std::max<std::size_t>(1, bytes));
}

}  // namespace

void redoNonFiniteSteps(const AdjointPlan& plan, const StepArrays& steps, std::size_t tBegin, std::size_t tEnd,
                        double* out, CallInterrupt* interrupt) {
    const std::size_t dim = plan.dim, numLag = plan.numLag, dimE = dim * numLag, square = dim * dim;
    if (dim == 0 || tBegin >= tEnd) return;
    // Tests the powers, not just A: a finite A whose higher power overflows also sends every step
    // to the exact engine.
    const bool modelFinite = allFinite(plan.powers.data(), plan.powers.size()) &&
                             allFinite(plan.weight.data(), plan.weight.size());
    // The result is tested as well as the inputs, because finite inputs can still overflow during
    // the accumulation.
    auto stepFinite = [&](std::size_t t) {
        return allFinite(out + t * square, square) && allFinite(steps.xtp1 + t * dim, dim) &&
               allFinite(steps.xt + t * dim, dim) && allFinite(steps.posMeanE + t * dimE, dimE) &&
               allFinite(steps.posCovE + t * dimE * dimE, dimE * dimE);
    };
    // If all is finite, the return below comes before any planning or allocation. A non-finite
    // model stops this scan at tBegin.
    std::size_t first = tBegin;
    while (first < tEnd && modelFinite && stepFinite(first)) ++first;
    if (first == tEnd) return;

    // A is the second matrix in powers, one square in, after A^0.
    const CallModel model{squareFromRowMajor(plan.powers.data() + square, dim),
                          squareFromRowMajor(plan.weight.data(), dim), dim, numLag};
    // A single worker, which is also the worker count adjointNonFiniteBytes passes to
    // exactPlanBytes.
    CallWorkers one(1, interrupt);
    const ExactPlan exact = planExact(model, streamedTuning(plan.instructionSet), one);
    if (!modelFinite) {  // every step, in one call
        exactSteps(exact, steps, tBegin, tEnd, out, interrupt);
        return;
    }
    // Scattered steps, gathered into contiguous batches.
    const std::size_t batch = std::min(batchSteps(dim, numLag), tEnd - first);
    std::vector<std::size_t> index(batch);
    std::vector<double> xtp1(batch * dim), xt(batch * dim), mean(batch * dimE), cov(batch * dimE * dimE),
        result(batch * square);
    std::size_t count = 0;
    auto flush = [&] {
        // Row r of the batch stands for step index[r] of the call; the last batch may fill only
        // part of the buffers, hence count and not batch.
        const StepArrays gathered{xtp1.data(), xt.data(), mean.data(), cov.data(), count};
        exactSteps(exact, gathered, 0, count, result.data(), interrupt);
        for (std::size_t r = 0; r < count; ++r)
            std::copy(result.begin() + r * square, result.begin() + (r + 1) * square, out + index[r] * square);
        count = 0;
    };
    for (std::size_t t = first; t < tEnd; ++t) {
        // A flush overwrites only steps already passed, so this test still sees the adjoint's
        // result for t.
        if (stepFinite(t)) continue;
        index[count] = t;
        std::copy(steps.xtp1 + t * dim, steps.xtp1 + (t + 1) * dim, xtp1.begin() + count * dim);
        std::copy(steps.xt + t * dim, steps.xt + (t + 1) * dim, xt.begin() + count * dim);
        std::copy(steps.posMeanE + t * dimE, steps.posMeanE + (t + 1) * dimE, mean.begin() + count * dimE);
        std::copy(steps.posCovE + t * dimE * dimE, steps.posCovE + (t + 1) * dimE * dimE,
                  cov.begin() + count * dimE * dimE);
        // Flushing as soon as the batch is full keeps count below batch at the next write.
        if (++count == batch) flush();
    }
    if (count > 0) flush();
}

std::size_t adjointNonFiniteBytes(std::size_t dim, std::size_t numLag) {
    // The copies of A and the weight handed to the exact engine's planner.
    const std::size_t model = saturatingProduct(saturatingProduct(dim, dim), 2 * sizeof(double));
    std::size_t bytes = saturatingSum(saturatingSum(model, exactPlanBytes(dim, numLag, 1, streamedTuning())),
                                      exactStepsScratchBytes(dim, numLag, streamedTuning()));
    // A batch of gathered steps, their results and their indices.
    const std::size_t perStep = saturatingSum(stepDoubles(dim, numLag), saturatingSum(saturatingProduct(dim, dim), 1));
    // Uses the batch size before it is cut to the steps left, so short ranges hold less.
    bytes = saturatingSum(bytes, saturatingProduct(saturatingProduct(batchSteps(dim, numLag), perStep), sizeof(double)));
    return bytes;
}

}  // namespace tarvex
