// A whole call: plan the chosen engine once, then run contiguous ranges of
// steps on worker threads. Each step's result depends only on its own data
// and the plan, so the bits are the same for every thread count.
#include "tarvex_engine.h"

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "adjoint/adjoint_engine.h"
#include "adjoint/adjoint_nonfinite.h"
#include "block_sums.h"
#include "exact/exact_engine.h"
#include "interrupt.h"
#include "worker_ranges.h"

namespace tarvex {

unsigned workerCount(unsigned threads, std::size_t T) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(T, 1)));
}

namespace {

// dim 0 or no steps: nothing to plan, whatever numLag asks for.
bool isEmptyCall(std::size_t dim, std::size_t T) { return dim == 0 || T == 0; }

// Steps of a block of a per-step call: the workers take them as they come
// free (StepBlocks), so that one the machine slows down holds up no other.
constexpr std::size_t kFewestBlockSteps = 4, kMostBlockSteps = 64;

template <class Plan, class Steps>
void runPlanned(const Plan& plan, Steps engineSteps, const CallModel& model, const StepArrays& steps, double* out,
                double* f, unsigned threads, CallInterrupt* interrupt = nullptr) {
    const bool wantObjective = f != nullptr;
    ObjectivePlan objective = wantObjective ? planObjective(model) : ObjectivePlan{};
    objective.interrupt = interrupt;
    const unsigned workers = workerCount(threads, steps.T);
    StepBlocks blocks(0, steps.T, workers, kFewestBlockSteps, workers == 1 ? steps.T : kMostBlockSteps);
    CallWorkers pool(workers, interrupt);
    pool.run(workers, [&](unsigned) {
        std::size_t tBegin = 0, tEnd = 0;
        while (blocks.next(tBegin, tEnd)) {
            engineSteps(plan, steps, tBegin, tEnd, out);
            if (wantObjective) objectiveValues(objective, steps, tBegin, tEnd, f);
        }
    });
}

// Steps [t0, t0 + count) as a call of their own, step 0 first.
StepArrays stepsFrom(const StepArrays& steps, std::size_t dim, std::size_t numLag, std::size_t t0, std::size_t count) {
    const std::size_t dimE = dim * numLag;
    return StepArrays{steps.xtp1 + t0 * dim, steps.xt + t0 * dim, steps.posMeanE + t0 * dimE,
                      steps.posCovE + t0 * dimE * dimE, count};
}

// Per-step results of one block at a time into a worker's buffer, summed in
// ascending t into the block's slot (the gradient, then f).
template <class Plan, class Steps>
void runSummed(const Plan& plan, Steps engineSteps, const CallModel& model, const StepArrays& steps, double* gradA,
               double* f, unsigned threads, CallInterrupt* interrupt) {
    const bool wantObjective = f != nullptr;
    ObjectivePlan objective = wantObjective ? planObjective(model) : ObjectivePlan{};
    objective.interrupt = interrupt;
    const std::size_t square = model.dim * model.dim, values = square + (wantObjective ? 1 : 0);
    const std::size_t blocks = blockCount(steps.T, summedCallBlockSteps);
    std::vector<double> total(values);
    sumBlocksInOrder(
        blocks, values, roundBlocks(blocks, values, workerCount(threads, blocks)),
        [&](std::size_t count, const std::function<void(std::size_t, std::size_t)>& run) {
            forEachRange(count, workerCount(threads, count), run, interrupt);
        },
        [&](std::size_t bBegin, std::size_t bEnd, double* slots) {
            std::vector<double> stepGradients(summedCallBlockSteps * square), stepValues(summedCallBlockSteps);
            for (std::size_t b = bBegin; b < bEnd; ++b) {
                const std::size_t t0 = b * summedCallBlockSteps, count = std::min(summedCallBlockSteps, steps.T - t0);
                const StepArrays block = stepsFrom(steps, model.dim, model.numLag, t0, count);
                engineSteps(plan, block, 0, count, stepGradients.data());
                if (wantObjective) objectiveValues(objective, block, 0, count, stepValues.data());
                double* slot = slots + (b - bBegin) * values;
                std::fill(slot, slot + values, 0.0);
                for (std::size_t s = 0; s < count; ++s) {
                    const double* g = stepGradients.data() + s * square;
                    for (std::size_t e = 0; e < square; ++e) slot[e] += g[e];
                    if (wantObjective) slot[square] += stepValues[s];
                }
            }
        },
        total.data());
    std::copy(total.begin(), total.begin() + square, gradA);
    if (wantObjective) *f = total[square];
}

}  // namespace

std::size_t callWorkingBytes(Method method, std::size_t dim, std::size_t numLag, std::size_t T, unsigned threads,
                             bool wantObjective) {
    if (isEmptyCall(dim, T)) return 0;
    std::size_t plan = 0, scratch = 0;
    switch (method) {
        case Method::reference:
            plan = referencePlanBytes(dim, numLag);
            scratch = referenceStepsScratchBytes(dim, numLag);
            break;
        case Method::exact:
            // Every path: NaNs and infinities change how the tables and a
            // step's factors are formed, not who forms them, and both sizes
            // count the larger way.
            // The chunk of streamed tables is shared by the workers.
            plan = saturatingSum(exactPlanBytes(dim, numLag, workerCount(threads, T), ExactTuning{}),
                                 exactSharedChunkBytes(dim, numLag, workerCount(threads, T)));
            scratch = exactWorkerScratchBytes(dim, numLag);
            break;
        case Method::adjoint:
            // The plan, and three dim x dim matrices while it is made.
            plan = saturatingSum(adjointPlanBytes(dim, numLag),
                                 saturatingProduct(saturatingProduct(dim, dim), 3 * sizeof(double)));
            // and, for steps with NaNs or infinities, the exact engine's.
            scratch = saturatingSum(adjointStepsScratchBytes(dim, numLag), adjointNonFiniteBytes(dim, numLag));
            break;
    }
    std::size_t bytes = saturatingSum(plan, saturatingProduct(workerCount(threads, T), scratch));
    if (wantObjective) {
        // A^numLag, Atilde, invLambda and the stacked form, and a power table while planning.
        const std::size_t dimE = saturatingProduct(dim, numLag);
        const std::size_t values = saturatingSum(saturatingProduct(saturatingProduct(dim, dim), 2),
                                                 saturatingSum(saturatingProduct(dim, dimE),
                                                               saturatingProduct(dimE, dimE)));
        bytes = saturatingSum(bytes, saturatingProduct(values, sizeof(double)));
        bytes = saturatingSum(bytes, referencePlanBytes(dim, numLag));
    }
    return bytes;
}

namespace {

ExactTuning exactCallTuning(CallInterrupt* interrupt) {
    ExactTuning tuning;
    tuning.interrupt = interrupt;
    return tuning;
}

ExactWorkerRun exactWorkerRun(CallWorkers& workers) {
    return [&workers](unsigned count, const std::function<void(unsigned)>& work) { workers.run(count, work); };
}

// Steps per round of a summed exact call whose tables stream: the per-step
// results of whole blocks in at most summedRoundBytes (one block at least).
constexpr std::size_t summedRoundBytes = std::size_t(64) << 20;

std::size_t summedRoundSteps(std::size_t dim) {
    const std::size_t stepBytes = saturatingProduct(saturatingSum(saturatingProduct(dim, dim), 1), sizeof(double));
    return std::max<std::size_t>(1, summedRoundBytes / stepBytes / summedCallBlockSteps) * summedCallBlockSteps;
}

void runExactSummedRounds(const ExactPlan& plan, CallWorkers& pool, unsigned workers, const CallModel& model,
                          const StepArrays& steps, double* gradA, double* f, CallInterrupt* interrupt) {
    const bool wantObjective = f != nullptr;
    ObjectivePlan objective = wantObjective ? planObjective(model) : ObjectivePlan{};
    objective.interrupt = interrupt;
    const std::size_t square = model.dim * model.dim;
    std::vector<double> total(square + (wantObjective ? 1 : 0));
    sumStepsInRounds(
        steps.T, summedCallBlockSteps, summedRoundSteps(model.dim), square, wantObjective,
        [&](std::size_t t0, std::size_t count, double* gradients, double* values) {
            const StepArrays round = stepsFrom(steps, model.dim, model.numLag, t0, count);
            exactCallSteps(plan, round, gradients, workers, exactWorkerRun(pool));
            if (wantObjective) {
                const unsigned n = workerCount(workers, count);
                pool.run(n, [&](unsigned w) { objectiveValues(objective, round, count * w / n, count * (w + 1) / n, values); });
            }
        },
        total.data());
    std::copy(total.begin(), total.begin() + square, gradA);
    if (wantObjective) *f = total[square];
}

}  // namespace

void computeCall(Method method, const CallModel& model, const StepArrays& steps, double* out, double* f,
                 unsigned threads, CallInterrupt* interrupt) {
    if (isEmptyCall(model.dim, steps.T)) {
        // No gradient values to compute; with dim 0 every sum of the objective
        // is empty, so f(t) = 0.5 * ((0 - 2 * 0) + 0) = +0.
        if (f != nullptr) std::fill(f, f + steps.T, 0.0);
        return;
    }
    switch (method) {
        case Method::reference: {
            ReferencePlan plan = planReference(model);
            plan.interrupt = interrupt;
            runPlanned(plan, referenceSteps, model, steps, out, f, threads, interrupt);
            return;
        }
        case Method::exact: {
            const unsigned workers = workerCount(threads, steps.T);
            CallWorkers pool(workers, interrupt);
            const ExactWorkerRun onWorkers = exactWorkerRun(pool);
            // The tables are built by the same workers that then share them.
            const ExactPlan plan = planExact(model, exactCallTuning(interrupt), workers, onWorkers);
            exactCallSteps(plan, steps, out, workers, onWorkers);
            if (f != nullptr) {  // the objective, on the same workers
                ObjectivePlan objective = planObjective(model);
                objective.interrupt = interrupt;
                pool.run(workers, [&](unsigned w) {
                    objectiveValues(objective, steps, steps.T * w / workers, steps.T * (w + 1) / workers, f);
                });
            }
            return;
        }
        case Method::adjoint: {
            AdjointPlan plan = planAdjoint(model);
            plan.interrupt = interrupt;
            runPlanned(plan, adjointSteps, model, steps, out, f, threads, interrupt);
            return;
        }
    }
}

std::size_t callSummedWorkingBytes(Method method, std::size_t dim, std::size_t numLag, std::size_t T,
                                   unsigned threads, bool wantObjective) {
    if (isEmptyCall(dim, T)) return 0;
    const std::size_t blocks = blockCount(T, summedCallBlockSteps);
    const unsigned workers = workerCount(threads, blocks);
    const std::size_t square = saturatingProduct(dim, dim), values = saturatingSum(square, wantObjective ? 1 : 0);
    // The method's plan and scratch per worker, each worker's block of
    // per-step results, the total and a round of block slots.
    const std::size_t buffers =
        saturatingProduct(workers, saturatingProduct(summedCallBlockSteps, saturatingSum(square, 1)));
    const std::size_t slots = saturatingProduct(saturatingSum(1, roundBlocks(blocks, values, workers)), values);
    std::size_t bytes = saturatingSum(callWorkingBytes(method, dim, numLag, blocks, threads, wantObjective),
                                      saturatingProduct(saturatingSum(buffers, slots), sizeof(double)));
    if (method == Method::exact && !exactKeepsTables(dim, numLag)) {
        // Rounds of steps instead: the results of a round, a block sum and the
        // total, on workers that share one chunk of tables (counted once by
        // callWorkingBytes).
        const std::size_t roundSteps = std::min(summedRoundSteps(dim), saturatingProduct(blocks, summedCallBlockSteps));
        const std::size_t rounds = saturatingProduct(roundSteps, saturatingSum(square, 1));
        bytes = saturatingSum(callWorkingBytes(method, dim, numLag, blocks, threads, wantObjective),
                              saturatingProduct(saturatingSum(rounds, saturatingProduct(2, values)), sizeof(double)));
    }
    return bytes;
}

void computeSummedCall(Method method, const CallModel& model, const StepArrays& steps, double* gradA, double* f,
                       unsigned threads, CallInterrupt* interrupt) {
    if (isEmptyCall(model.dim, steps.T)) {
        std::fill(gradA, gradA + model.dim * model.dim, 0.0);
        if (f != nullptr) *f = 0.0;
        return;
    }
    switch (method) {
        case Method::reference: {
            ReferencePlan plan = planReference(model);
            plan.interrupt = interrupt;
            runSummed(plan, referenceSteps, model, steps, gradA, f, threads, interrupt);
            return;
        }
        case Method::exact: {
            const unsigned workers = workerCount(threads, blockCount(steps.T, summedCallBlockSteps));
            CallWorkers pool(workers, interrupt);
            const ExactPlan plan =
                planExact(model, exactCallTuning(interrupt), workers, exactWorkerRun(pool));
            if (plan.tablesKept) {
                runSummed(plan, exactSteps, model, steps, gradA, f, threads, interrupt);
                return;
            }
            // Tables that stream: a round of steps at a time, as one call whose
            // workers share each chunk of tables, so that the tables are built
            // once per round rather than once per block.
            runExactSummedRounds(plan, pool, workers, model, steps, gradA, f, interrupt);
            return;
        }
        case Method::adjoint: {
            AdjointPlan plan = planAdjoint(model);
            plan.interrupt = interrupt;
            runSummed(plan, adjointSteps, model, steps, gradA, f, threads, interrupt);
            return;
        }
    }
}

}  // namespace tarvex
