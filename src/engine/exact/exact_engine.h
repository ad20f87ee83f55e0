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
//
// The units: exact_layout.* (the one description of every buffer and the byte
// counts), exact_plan.cpp (the plan: the model's arrays and the tables),
// exact_steps.cpp (per step: the left factors, the traces and the workers),
// exact_nonfinite.* (the full order) and exact_kernels* (the contractions).
#ifndef TARVEX_EXACT_ENGINE_H
#define TARVEX_EXACT_ENGINE_H

#include <cstddef>
#include <memory>

#include "exact/exact_layout.h"
#include "instruction_sets.h"
#include "tarvex_engine.h"
#include "worker_ranges.h"

namespace tarvex {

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

// The NaNs a computation can meet: none, one (its bits once quieted), or
// several. An infinity, and a value large enough to overflow on the way,
// bring the default NaN of 0 * inf and inf - inf. Where at most one kind can
// meet, the order of operands cannot change which NaN a result is.
struct NanKinds {
    bool any = false;
    bool mixed = false;
    unsigned long long pattern = 0;
    void addPattern(unsigned long long bits);
    // Each value; those beyond `modest` in magnitude count as overflowing.
    void addValues(const double* v, std::size_t count, double modest);
    void add(const NanKinds& other);
};

// Step-invariant part of a call: the layout of everything, the model's arrays
// (ExactLayout::model, row-major dim x dim matrices: element (a, b) at
// a * dim + b), the kept tables, and what the non-finite path needs to know.
struct ExactPlan {
    ExactLayout layout;
    // The instruction set the contractions use (ExactTuning::instructionSet).
    InstructionSet instructionSet = InstructionSet::avx512;
    // A, invLambda or the tables hold a NaN or an infinity: the tables are
    // built with every product of the reference (exact_nonfinite.h).
    bool fullOrderTables = false;
    // The NaNs (exact_nonfinite.h) that A^numLag, invLambda and Atilde bring
    // into a step's factors, and those the tables bring into its traces (all
    // kinds when the tables are not kept).
    NanKinds modelNaNs, tableNaNs;
    AlignedDoubles model;
    AlignedDoubles tables;  // every panel, when kept

    const double* power(std::size_t k) const { return model.data() + layout.model.powers + k * layout.entries; }
    const double* modelPart(std::size_t offset) const { return model.data() + offset; }
};

// Plans a call on one worker with no interrupt, or on the call's workers;
// throws std::invalid_argument for numLag 0, as A_PowerK does. On several
// workers the plan is the same, bit for bit, with its step-invariant work
// shared out (at most one worker per panel): where the plan keeps the tables,
// their panels, worker w building panel w and then the workers taking the
// others as they come free (and a second phase that builds them in the full
// order if a power derivative is not finite); where it does not, the check of
// the power derivatives, worker w taking the w-th of as many contiguous
// ranges. The call's interrupt is read while planning.
ExactPlan planExact(const CallModel& model, const ExactTuning& tuning = ExactTuning{});
ExactPlan planExact(const CallModel& model, const ExactTuning& tuning, CallWorkers& workers);

// Gradients of steps [tBegin, tEnd) to out + t * dim * dim, column-major, the
// same bits as referenceSteps, on the calling thread. Reads the plan only
// (scratch is local), so disjoint ranges may run concurrently. The interrupt
// is the call's (interrupt.h), or null.
void exactSteps(const ExactPlan& plan, const StepArrays& steps, std::size_t tBegin, std::size_t tEnd,
                double* out, CallInterrupt* interrupt = nullptr);

// Gradients of all steps, the same bits as exactSteps, on the call's workers
// (at most one per step). Where the plan keeps the tables, one phase: the
// workers take blocks of steps as they come free (smaller ones towards the
// end). Where it does not, worker w takes the w-th of as many contiguous
// ranges of steps and the tables are built a chunk at a time, once per call:
// the chunk's panels are split over the workers, then every worker applies
// the chunk to all its steps before the next one is built (two phases per
// chunk).
void exactCallSteps(const ExactPlan& plan, const StepArrays& steps, double* out, CallWorkers& workers);

// Heap bytes, from the layout (exact_layout.h), on every path (non-finite
// inputs included); SIZE_MAX when a count does not fit:
// - planExact at its peak, on `workers` workers (each worker that builds kept
//   tables holds the scratch of building them while it does);
// - for exactCallSteps: what its workers share (the chunk of tables, counted
//   once) and what each worker holds;
// - one exactSteps call (both, for one worker).
std::size_t exactPlanBytes(std::size_t dim, std::size_t numLag, unsigned workers = 1,
                           const ExactTuning& tuning = ExactTuning{});
std::size_t exactSharedChunkBytes(std::size_t dim, std::size_t numLag, unsigned workers,
                                  const ExactTuning& tuning = ExactTuning{});
std::size_t exactWorkerScratchBytes(std::size_t dim, std::size_t numLag, const ExactTuning& tuning = ExactTuning{});
std::size_t exactStepsScratchBytes(std::size_t dim, std::size_t numLag, const ExactTuning& tuning = ExactTuning{});

// Whether a plan with the default tuning keeps its tables whole.
bool exactKeepsTables(std::size_t dim, std::size_t numLag);

}  // namespace tarvex

#endif
