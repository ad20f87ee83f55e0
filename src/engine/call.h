// The call driver: a whole call of one engine over all its steps, per step or
// summed over the steps, on the call's workers. The engines are chosen from
// one table (callEngines), which the driver and the benchmark read.
//
// A call owns one CallWorkers (worker_ranges.h), its call context: every
// engine plans and runs its steps on those workers, and reads the call's
// interrupt from them. Each step's result depends only on its own data and
// the plan, so the bits are the same for every thread count.
#ifndef TARVEX_CALL_H
#define TARVEX_CALL_H

#include <cstddef>
#include <memory>

#include "tarvex_engine.h"
#include "worker_ranges.h"

namespace tarvex {

// One engine planned for a call. Applying a plan only reads it.
class EnginePlan {
public:
    virtual ~EnginePlan() = default;
    // Gradients of steps [tBegin, tEnd) on the calling thread alone: step t's
    // result column-major at out + t * dim * dim (as referenceSteps).
    virtual void steps(const StepArrays& steps, std::size_t tBegin, std::size_t tEnd, double* out,
                       CallInterrupt* interrupt) const = 0;
    // Gradients of all steps on the call's workers, the same bits. By
    // default the workers take blocks of steps as they come free.
    virtual void callSteps(const StepArrays& steps, double* out, CallWorkers& workers) const;
};

// A method's entry: its name, its plan and its steps (through EnginePlan),
// and the heap bytes a call of it holds besides its outputs.
struct CallEngine {
    Method method;
    const char* name;  // as 'Method' takes it
    // The plan, its step-invariant work on the call's workers. Throws
    // std::invalid_argument for numLag 0.
    std::unique_ptr<EnginePlan> (*plan)(const CallModel& model, CallWorkers& workers);
    // What the workers of a call of `workers` share (the plan, at its peak
    // while it is made), and what each worker holds; saturating at SIZE_MAX.
    std::size_t (*sharedBytes)(std::size_t dim, std::size_t numLag, unsigned workers);
    std::size_t (*workerBytes)(std::size_t dim, std::size_t numLag);
    // Whether the engine shares work among all the steps of a call at this
    // size (callSteps is then far cheaper than steps on pieces of it): a call
    // summed over the steps takes rounds of whole calls instead of blocks.
    bool (*sumsInRounds)(std::size_t dim, std::size_t numLag);
};

// Every engine, in the order of Method (a static table: asking for it
// allocates nothing); and the one of a method.
struct CallEngineTable {
    const CallEngine* first;
    std::size_t count;
    const CallEngine* begin() const { return first; }
    const CallEngine* end() const { return first + count; }
};
CallEngineTable callEngines();
const CallEngine& callEngine(Method method);

// Heap bytes a call holds besides its outputs and staging buffer: the
// method's plan, each worker's scratch and, when f is wanted, the objective's
// plan. Saturates at SIZE_MAX.
std::size_t callWorkingBytes(Method method, std::size_t dim, std::size_t numLag, std::size_t T, unsigned threads,
                             bool wantObjective);

// A whole call with the chosen method: gradients of all steps to out (as
// referenceSteps), objective values to f when f is not null; the steps are
// split over `threads` workers (0: one per core). The bits do not depend on
// the number of threads. With an interrupt (interrupt.h), the calling thread
// asks the host whether to stop and the call may end in CallInterrupted.
void computeCall(Method method, const CallModel& model, const StepArrays& steps, double* out, double* f,
                 unsigned threads, CallInterrupt* interrupt = nullptr);

// Steps per block of computeSummedCall: each block's per-step results are
// summed in ascending t, and the block sums added in ascending block order.
constexpr std::size_t summedCallBlockSteps = 16;

// A whole call summed over its steps: gradA (dim * dim, column-major) gets the
// sum of the per-step gradients, *f the sum of the per-step objective values
// when f is not null. No per-step output is held beyond one block per worker;
// an engine that sums in rounds (the exact method past its table budget)
// holds the results of a round of steps instead (at most 64 MiB), whose
// workers share each chunk of tables. For the exact and the reference method
// the sum is the fixed-order sum of the reference's per-step bits; the bits
// never depend on `threads`. An interrupt works as in computeCall.
void computeSummedCall(Method method, const CallModel& model, const StepArrays& steps, double* gradA, double* f,
                       unsigned threads, CallInterrupt* interrupt = nullptr);

// Heap bytes computeSummedCall holds besides gradA and f; saturates at SIZE_MAX.
std::size_t callSummedWorkingBytes(Method method, std::size_t dim, std::size_t numLag, std::size_t T,
                                   unsigned threads, bool wantObjective);

}  // namespace tarvex

#endif
