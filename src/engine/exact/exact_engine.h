// Exact engine of Tarvex: the reference engine's gradients, bit for bit, at
// about (numLag^2 + numLag + 1) * dim^4 multiply-adds per step instead of
// numLag * (numLag + 1) * dim^7.
//
// Why the bits agree. The reference builds, for every entry (i, j) of A, the
// power derivatives D_m(i, j) and the block derivative G(i, j) from products
// with unit matrices; in IEEE double arithmetic (round to nearest, no
// contraction) a product with an exact zero is +-0 and a sum that starts at +0
// is unchanged by adding +-0, so while every skipped factor is finite those
// products reduce to the few terms that are not multiplied by a unit matrix's
// zeros, summed in the reference's order. The tables depend on A and
// invLambda only and are built once per call. Per step only traces of
// products are read, and each trace is evaluated in full, term by term in the
// reference's order (inner sum over s from +0, outer sum over p from +0), with
// the per-step left factors formed in the reference's order too.
//
// NaNs and infinities. Where A, invLambda, the power table, the D tables or
// invLambda * A^n, (A^m)' * invLambda hold a non-finite value, a skipped
// product can be 0 * inf or 0 * NaN; the tables are then built with every
// skipped product put back (at dim^5 instead of dim^4 per call). Where two
// NaNs meet, the result is the first operand's NaN, so the operand order of
// the reference's compiled sums counts too: a step whose data or left factors
// are not finite forms its factors with the reference's own expressions, and
// each of its traces that ends in NaN is evaluated again term by term in the
// reference's operand order (exact_nonfinite.h).
//
// The per-step contractions are vectorised across independent outputs (eight
// entries at a time, several steps per register tile), never across the terms
// of one sum, so the AVX2 and the SSE2 paths give the same bits.
#ifndef TARVEX_EXACT_ENGINE_H
#define TARVEX_EXACT_ENGINE_H

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "tarvex_engine.h"

namespace tarvex {

// Instruction set of the contractions. Every choice gives the same bits;
// `automatic` takes AVX2 (without FMA) when the processor and the system
// support it, otherwise the SSE2 baseline; `avx2` where it cannot run is the
// baseline too.
enum class ExactKernel { automatic, baseline, avx2 };

// True when the AVX2 path can run on this machine.
bool exactAvx2Available();

// Sizes that bound the engine's memory. Defaults are what planExact uses and
// what exactPlanBytes / exactStepsScratchBytes report.
struct ExactTuning {
    ExactKernel kernel = ExactKernel::automatic;
    // The plan keeps the whole table set when it fits; otherwise a call
    // builds the tables chunk by chunk (exactCallSteps: each chunk once, for
    // all its workers).
    std::size_t tableCacheBytes = std::size_t(256) << 20;
    // Tables built at once by a call when they are not kept, shared by its
    // workers (rounded down to a multiple of them, one panel per worker at
    // least, by exactCallSteps). The larger the chunk, the fewer times each
    // step's left factors are formed again.
    std::size_t chunkBytes = std::size_t(256) << 20;
    // Per-step left factors held at once (a block of steps): every block
    // reads the tables once. Where the tables fit sharedCacheBytes, they stay
    // in the cache the workers share and blocks of stepBlockBytes leave them
    // room (blocks as large as the tables, 256 KiB at least, where those are
    // smaller); larger tables come from memory, and blocks of
    // memoryStepBlockBytes read them less often.
    std::size_t stepBlockBytes = std::size_t(2) << 20;
    std::size_t memoryStepBlockBytes = std::size_t(8) << 20;
    std::size_t sharedCacheBytes = std::size_t(24) << 20;
    // The call's interrupt (interrupt.h), read while planning and by every
    // exactSteps / exactCallSteps call; null when the call has none.
    CallInterrupt* interrupt = nullptr;
};

// 64-byte aligned array of doubles; move-only.
class AlignedDoubles {
public:
    AlignedDoubles() = default;
    explicit AlignedDoubles(std::size_t count);  // zero-filled
    // Not filled, for arrays that are written in full before any read (the
    // tables: each worker then touches its own panels first).
    static AlignedDoubles uninitialized(std::size_t count);
    double* data() { return data_; }
    const double* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<double[]> storage_;
    double* data_ = nullptr;
    std::size_t size_ = 0;
};

// Step-invariant part of a call. Matrices are stored row-major as plain
// arrays (element (a, b) of a dim x dim matrix at a * dim + b).
struct ExactPlan {
    ReferencePlan reference;  // power table, Atilde, A and invLambda
    ExactTuning tuning;
    // A, invLambda or the tables hold a NaN or an infinity: the tables are
    // built with every product of the reference (exact_nonfinite.h).
    bool fullOrderTables = false;
    // The NaNs (exact_nonfinite.h) that A^numLag, invLambda and Atilde bring
    // into a step's factors, and those the tables bring into its traces (all
    // kinds when the tables are not kept).
    bool modelNaNsMixed = true;
    unsigned long long modelNaN = 0;
    bool modelHasNaN = false;
    bool tableNaNsMixed = true;
    unsigned long long tableNaN = 0;
    bool tableHasNaN = false;
    std::size_t dim = 0, numLag = 0, dimE = 0;
    std::size_t entries = 0;     // dim * dim
    std::size_t panels = 0;      // groups of eight entries
    std::size_t panelStride = 0; // doubles per panel of tables
    std::size_t stepBlock = 0;   // steps per block of left factors
    std::size_t chunkPanels = 0; // panels built at once when not kept

    std::vector<double> powers;     // (numLag + 1) matrices A^k
    std::vector<double> powerLastT; // transpose of A^numLag
    std::vector<double> invLambda;  // invLambda
    std::vector<double> invLambdaT; // its transpose
    std::vector<double> atildeT;    // dimE x dim: row k is column k of Atilde
    std::vector<double> lambdaAnT;  // numLag matrices (invLambda * A^n)'
    std::vector<double> lambdaAm;   // numLag matrices (A^m)' * invLambda

    bool tablesKept = false;
    AlignedDoubles tables;  // every panel, when kept
};

// Runs work(w) for every w in [0, workers), each on a thread of its own,
// and returns once all have finished, rethrowing the first exception of any.
using ExactWorkerRun = std::function<void(unsigned workers, const std::function<void(unsigned)>& work)>;

// Plans a call; throws std::invalid_argument for numLag 0, as A_PowerK does.
ExactPlan planExact(const CallModel& model);
ExactPlan planExact(const CallModel& model, const ExactTuning& tuning);
// The same plan, bit for bit, with its step-invariant work split over
// `workers` workers (at most one per panel), one `run` phase each. Where the
// plan keeps the tables: their panels, worker w building panel w and then
// the workers taking the others as they come free (and a second phase that
// builds them in the full order if a power derivative is not finite). Where
// it does not: the check of the power derivatives, worker w taking the w-th
// of as many contiguous ranges.
ExactPlan planExact(const CallModel& model, const ExactTuning& tuning, unsigned workers, const ExactWorkerRun& run);

// Gradients of steps [tBegin, tEnd) to out + t * dim * dim, column-major, the
// same bits as referenceSteps. Reads the plan only (scratch is local), so
// disjoint ranges may run concurrently.
void exactSteps(const ExactPlan& plan, const StepArrays& steps, std::size_t tBegin, std::size_t tEnd,
                double* out);

// Gradients of all steps, the same bits as exactSteps, on `workers` workers
// (at most one per step). Where the plan keeps the tables, one `run` phase:
// the workers take blocks of steps as they come free (smaller ones towards
// the end). Where it does not, worker w takes the w-th of as many contiguous
// ranges of steps and the tables are built a chunk at a time, once per call:
// the chunk's panels are split over the workers, then every worker applies
// the chunk to all its steps before the next one is built (two `run` phases
// per chunk).
void exactCallSteps(const ExactPlan& plan, const StepArrays& steps, double* out, unsigned workers,
                    const ExactWorkerRun& run);

// Heap bytes planExact holds at its peak, and one exactSteps call, with the
// default tuning, on every path (non-finite inputs included); SIZE_MAX when
// the count does not fit.
std::size_t exactPlanBytes(std::size_t dim, std::size_t numLag);
std::size_t exactStepsScratchBytes(std::size_t dim, std::size_t numLag);
// For exactCallSteps: what its workers share (the chunk of tables, counted
// once) and what each worker holds. One exactSteps call holds both, for one
// worker.
std::size_t exactSharedChunkBytes(std::size_t dim, std::size_t numLag, unsigned workers);
std::size_t exactWorkerScratchBytes(std::size_t dim, std::size_t numLag);

// Whether a plan with the default tuning keeps its tables whole.
bool exactKeepsTables(std::size_t dim, std::size_t numLag);

// The same sizes for a given tuning.
std::size_t exactPlanBytes(std::size_t dim, std::size_t numLag, const ExactTuning& tuning);
// planExact on `workers` workers: each worker that builds kept tables holds
// the scratch of building them while it does.
std::size_t exactPlanBytes(std::size_t dim, std::size_t numLag, unsigned workers, const ExactTuning& tuning);
std::size_t exactStepsScratchBytes(std::size_t dim, std::size_t numLag, const ExactTuning& tuning);
std::size_t exactSharedChunkBytes(std::size_t dim, std::size_t numLag, unsigned workers, const ExactTuning& tuning);
std::size_t exactWorkerScratchBytes(std::size_t dim, std::size_t numLag, const ExactTuning& tuning);

}  // namespace tarvex

#endif
