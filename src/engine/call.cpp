// A whole call: plan the chosen engine once on the call's workers, then run
// its steps on them (call.h). The engines come from one table; the driver
// itself knows none of them.
#include "call.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

#include "adjoint/adjoint_engine.h"
#include "adjoint/adjoint_nonfinite.h"
#include "block_sums.h"
#include "exact/exact_engine.h"
#include "interrupt.h"

namespace tarvex {

namespace {

// Steps of a block of a per-step call: the workers take them as they come
// free (StepBlocks), so that one the machine slows down holds up no other.
constexpr std::size_t kFewestBlockSteps = 4, kMostBlockSteps = 64;

// run(t0, t1) over blocks of [0, T) on the workers, taken as they come free;
// one worker takes all steps at once.
void onBlocksOfSteps(CallWorkers& workers, std::size_t T, const std::function<void(std::size_t, std::size_t)>& run) {
    const unsigned count = workerCount(workers.size(), T);
    StepBlocks blocks(0, T, count, kFewestBlockSteps, count == 1 ? T : kMostBlockSteps);
    workers.run(count, [&](unsigned) {
        std::size_t t0 = 0, t1 = 0;
        while (blocks.next(t0, t1)) run(t0, t1);
    });
}

// ---- The engines ------------------------------------------------------------------

class ReferenceCallPlan : public EnginePlan {
public:
    explicit ReferenceCallPlan(const CallModel& model) : plan_(planReference(model)) {}
    void steps(const StepArrays& steps, std::size_t tBegin, std::size_t tEnd, double* out,
               CallInterrupt* interrupt) const override {
        referenceSteps(plan_, steps, tBegin, tEnd, out, interrupt);
    }

private:
    ReferencePlan plan_;
};

class ExactCallPlan : public EnginePlan {
public:
    // The tables are built by the same workers that then share them.
    ExactCallPlan(const CallModel& model, CallWorkers& workers) : plan_(planExact(model, ExactTuning{}, workers)) {}
    void steps(const StepArrays& steps, std::size_t tBegin, std::size_t tEnd, double* out,
               CallInterrupt* interrupt) const override {
        exactSteps(plan_, steps, tBegin, tEnd, out, interrupt);
    }
    void callSteps(const StepArrays& steps, double* out, CallWorkers& workers) const override {
        exactCallSteps(plan_, steps, out, workers);
    }

private:
    ExactPlan plan_;
};

class AdjointCallPlan : public EnginePlan {
public:
    explicit AdjointCallPlan(const CallModel& model) : plan_(planAdjoint(model)) {}
    void steps(const StepArrays& steps, std::size_t tBegin, std::size_t tEnd, double* out,
               CallInterrupt* interrupt) const override {
        adjointSteps(plan_, steps, tBegin, tEnd, out, interrupt);
    }

private:
    AdjointPlan plan_;
};

std::unique_ptr<EnginePlan> planReferenceCall(const CallModel& model, CallWorkers&) {
    return std::unique_ptr<EnginePlan>(new ReferenceCallPlan(model));
}

std::unique_ptr<EnginePlan> planExactCall(const CallModel& model, CallWorkers& workers) {
    return std::unique_ptr<EnginePlan>(new ExactCallPlan(model, workers));
}

std::unique_ptr<EnginePlan> planAdjointCall(const CallModel& model, CallWorkers&) {
    return std::unique_ptr<EnginePlan>(new AdjointCallPlan(model));
}

std::size_t referenceSharedBytes(std::size_t dim, std::size_t numLag, unsigned) {
    return referencePlanBytes(dim, numLag);
}

// Every path: NaNs and infinities change how the tables and a step's factors
// are formed, not who forms them, and both sizes count the larger way. The
// chunk of streamed tables is shared by the workers.
std::size_t exactSharedBytes(std::size_t dim, std::size_t numLag, unsigned workers) {
    return saturatingSum(exactPlanBytes(dim, numLag, workers), exactSharedChunkBytes(dim, numLag, workers));
}

std::size_t exactWorkerBytes(std::size_t dim, std::size_t numLag) { return exactWorkerScratchBytes(dim, numLag); }

// The plan, and three dim x dim matrices while it is made.
std::size_t adjointSharedBytes(std::size_t dim, std::size_t numLag, unsigned) {
    return saturatingSum(adjointPlanBytes(dim, numLag), saturatingProduct(saturatingProduct(dim, dim), 3 * sizeof(double)));
}

// And, for steps with NaNs or infinities, the exact engine's.
std::size_t adjointWorkerBytes(std::size_t dim, std::size_t numLag) {
    return saturatingSum(adjointStepsScratchBytes(dim, numLag), adjointNonFiniteBytes(dim, numLag));
}

bool neverInRounds(std::size_t, std::size_t) { return false; }

// Streamed tables are built once per exactCallSteps call, for all its steps.
bool exactSumsInRounds(std::size_t dim, std::size_t numLag) { return !exactKeepsTables(dim, numLag); }

// ---- Calls ------------------------------------------------------------------------

// dim 0 or no steps: nothing to plan, whatever numLag asks for.
bool isEmptyCall(std::size_t dim, std::size_t T) { return dim == 0 || T == 0; }

// Objective values of all steps into f, on the workers.
void objectiveOnWorkers(const CallModel& model, const StepArrays& steps, double* f, CallWorkers& workers) {
    const ObjectivePlan objective = planObjective(model);
    onBlocksOfSteps(workers, steps.T, [&](std::size_t t0, std::size_t t1) {
        objectiveValues(objective, steps, t0, t1, f, workers.interrupt());
    });
}

// Steps [t0, t0 + count) as a call of their own, step 0 first.
StepArrays stepsFrom(const StepArrays& steps, std::size_t dim, std::size_t numLag, std::size_t t0, std::size_t count) {
    const std::size_t dimE = dim * numLag;
    return StepArrays{steps.xtp1 + t0 * dim, steps.xt + t0 * dim, steps.posMeanE + t0 * dimE,
                      steps.posCovE + t0 * dimE * dimE, count};
}

// The summed total (square values, then f) into the call's outputs.
void storeTotal(const std::vector<double>& total, std::size_t square, double* gradA, double* f) {
    std::copy(total.begin(), total.begin() + square, gradA);
    if (f != nullptr) *f = total[square];
}

// Per-step results of one block at a time into a worker's buffer, summed in
// ascending t into the block's slot (the gradient, then f).
void sumInBlocks(const EnginePlan& plan, const CallModel& model, const StepArrays& steps, double* gradA, double* f,
                 CallWorkers& workers) {
    const bool wantObjective = f != nullptr;
    const ObjectivePlan objective = wantObjective ? planObjective(model) : ObjectivePlan{};
    const std::size_t square = model.dim * model.dim, values = square + (wantObjective ? 1 : 0);
    const std::size_t blocks = blockCount(steps.T, summedCallBlockSteps);
    std::vector<double> total(values);
    sumBlocksInOrder(
        blocks, values, roundBlocks(blocks, values, workers.size()), workers,
        [&](std::size_t bBegin, std::size_t bEnd, double* slots) {
            std::vector<double> stepGradients(summedCallBlockSteps * square), stepValues(summedCallBlockSteps);
            for (std::size_t b = bBegin; b < bEnd; ++b) {
                const std::size_t t0 = b * summedCallBlockSteps, count = std::min(summedCallBlockSteps, steps.T - t0);
                const StepArrays block = stepsFrom(steps, model.dim, model.numLag, t0, count);
                plan.steps(block, 0, count, stepGradients.data(), workers.interrupt());
                if (wantObjective) objectiveValues(objective, block, 0, count, stepValues.data(), workers.interrupt());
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
    storeTotal(total, square, gradA, f);
}

// Steps per round of a call summed in rounds: the per-step results of whole
// blocks in at most summedRoundBytes (one block at least).
constexpr std::size_t summedRoundBytes = std::size_t(64) << 20;

std::size_t summedRoundSteps(std::size_t dim) {
    const std::size_t stepBytes = saturatingProduct(saturatingSum(saturatingProduct(dim, dim), 1), sizeof(double));
    return std::max<std::size_t>(1, summedRoundBytes / stepBytes / summedCallBlockSteps) * summedCallBlockSteps;
}

// A round of steps at a time, as one call on all the workers, so that what
// the engine shares among the steps of a call is made once per round rather
// than once per block.
void sumInRounds(const EnginePlan& plan, const CallModel& model, const StepArrays& steps, double* gradA, double* f,
                 CallWorkers& workers) {
    const bool wantObjective = f != nullptr;
    const ObjectivePlan objective = wantObjective ? planObjective(model) : ObjectivePlan{};
    const std::size_t square = model.dim * model.dim;
    std::vector<double> total(square + (wantObjective ? 1 : 0));
    sumStepsInRounds(
        steps.T, summedCallBlockSteps, summedRoundSteps(model.dim), square, wantObjective,
        [&](std::size_t t0, std::size_t count, double* gradients, double* values) {
            const StepArrays round = stepsFrom(steps, model.dim, model.numLag, t0, count);
            plan.callSteps(round, gradients, workers);
            if (wantObjective)
                onBlocksOfSteps(workers, count, [&](std::size_t r0, std::size_t r1) {
                    objectiveValues(objective, round, r0, r1, values, workers.interrupt());
                });
        },
        total.data());
    storeTotal(total, square, gradA, f);
}

}  // namespace

void EnginePlan::callSteps(const StepArrays& steps, double* out, CallWorkers& workers) const {
    onBlocksOfSteps(workers, steps.T,
                    [&](std::size_t t0, std::size_t t1) { this->steps(steps, t0, t1, out, workers.interrupt()); });
}

namespace {

const CallEngine kCallEngines[] = {
    {Method::exact, "exact", planExactCall, exactSharedBytes, exactWorkerBytes, exactSumsInRounds},
    {Method::reference, "reference", planReferenceCall, referenceSharedBytes, referenceStepsScratchBytes,
     neverInRounds},
    {Method::adjoint, "adjoint", planAdjointCall, adjointSharedBytes, adjointWorkerBytes, neverInRounds},
};

}  // namespace

CallEngineTable callEngines() { return CallEngineTable{kCallEngines, sizeof kCallEngines / sizeof kCallEngines[0]}; }

const CallEngine& callEngine(Method method) {
    for (const CallEngine& engine : callEngines())
        if (engine.method == method) return engine;
    throw std::invalid_argument("callEngine: no engine for this method");
}

std::size_t callWorkingBytes(Method method, std::size_t dim, std::size_t numLag, std::size_t T, unsigned threads,
                             bool wantObjective) {
    if (isEmptyCall(dim, T)) return 0;
    const CallEngine& engine = callEngine(method);
    const unsigned workers = workerCount(threads, T);
    std::size_t bytes = saturatingSum(engine.sharedBytes(dim, numLag, workers),
                                      saturatingProduct(workers, engine.workerBytes(dim, numLag)));
    if (wantObjective) bytes = saturatingSum(bytes, objectivePlanBytes(dim, numLag));
    return bytes;
}

void computeCall(Method method, const CallModel& model, const StepArrays& steps, double* out, double* f,
                 unsigned threads, CallInterrupt* interrupt) {
    if (isEmptyCall(model.dim, steps.T)) {
        // No gradient values to compute; with dim 0 every sum of the objective
        // is empty, so f(t) = 0.5 * ((0 - 2 * 0) + 0) = +0.
        if (f != nullptr) std::fill(f, f + steps.T, 0.0);
        return;
    }
    CallWorkers workers(workerCount(threads, steps.T), interrupt);
    const std::unique_ptr<EnginePlan> plan = callEngine(method).plan(model, workers);
    plan->callSteps(steps, out, workers);
    if (f != nullptr) objectiveOnWorkers(model, steps, f, workers);
}

std::size_t callSummedWorkingBytes(Method method, std::size_t dim, std::size_t numLag, std::size_t T,
                                   unsigned threads, bool wantObjective) {
    if (isEmptyCall(dim, T)) return 0;
    const std::size_t blocks = blockCount(T, summedCallBlockSteps);
    const unsigned workers = workerCount(threads, blocks);
    const std::size_t square = saturatingProduct(dim, dim), values = saturatingSum(square, wantObjective ? 1 : 0);
    const std::size_t engineBytes = callWorkingBytes(method, dim, numLag, blocks, threads, wantObjective);
    if (callEngine(method).sumsInRounds(dim, numLag)) {
        // The results of a round, a block sum and the total, on workers that
        // share what the engine shares (counted once by callWorkingBytes).
        const std::size_t roundSteps = std::min(summedRoundSteps(dim), saturatingProduct(blocks, summedCallBlockSteps));
        const std::size_t rounds = saturatingProduct(roundSteps, saturatingSum(square, 1));
        return saturatingSum(engineBytes,
                             saturatingProduct(saturatingSum(rounds, saturatingProduct(2, values)), sizeof(double)));
    }
    // Each worker's block of per-step results, the total and a round of block
    // slots.
    const std::size_t buffers =
        saturatingProduct(workers, saturatingProduct(summedCallBlockSteps, saturatingSum(square, 1)));
    const std::size_t slots = saturatingProduct(saturatingSum(1, roundBlocks(blocks, values, workers)), values);
    return saturatingSum(engineBytes, saturatingProduct(saturatingSum(buffers, slots), sizeof(double)));
}

void computeSummedCall(Method method, const CallModel& model, const StepArrays& steps, double* gradA, double* f,
                       unsigned threads, CallInterrupt* interrupt) {
    if (isEmptyCall(model.dim, steps.T)) {
        std::fill(gradA, gradA + model.dim * model.dim, 0.0);
        if (f != nullptr) *f = 0.0;
        return;
    }
    const CallEngine& engine = callEngine(method);
    CallWorkers workers(workerCount(threads, blockCount(steps.T, summedCallBlockSteps)), interrupt);
    const std::unique_ptr<EnginePlan> plan = engine.plan(model, workers);
    if (engine.sumsInRounds(model.dim, model.numLag))
        sumInRounds(*plan, model, steps, gradA, f, workers);
    else
        sumInBlocks(*plan, model, steps, gradA, f, workers);
}

}  // namespace tarvex
