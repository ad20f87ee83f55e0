// Moments of a call's data: the six sums over the steps through which the
// summed objective and its gradient depend on xtp1, xt, posMeanE and posCovE.
// One pass over the data; afterwards an evaluation costs no time per step.
#ifndef TARVEX_MOMENTS_H
#define TARVEX_MOMENTS_H

#include <cstddef>
#include <vector>

#include "instruction_sets.h"
#include "interrupt.h"
#include "tarvex_engine.h"
#include "worker_ranges.h"

namespace tarvex {

// Sums over steps t = 0 .. T-1 (x1 = xtp1(:, t), x = xt(:, t), mu =
// posMeanE(:, t), C = posCovE(:, :, t)). A value: copies are independent.
struct Moments {
    std::size_t dim = 0;
    std::size_t numLag = 0;
    double T = 0;             // the steps summed (with step weights: the sum of the weights)
    std::size_t skipped = 0;  // steps left out for non-finite data
    bool centered = false;    // posCovE held covariances; mu * mu' was added to each page
    Matrix xtp1_xtp1;         // dim x dim:   sum x1 * x1'
    Matrix xtp1_xt;           // dim x dim:   sum x1 * x'
    Matrix xt_xt;             // dim x dim:   sum x * x'
    Matrix xtp1_posMeanE;     // dim x dimE:  sum x1 * mu'
    Matrix xt_posMeanE;       // dim x dimE:  sum x * mu'
    Matrix posCovE;           // dimE x dimE: sum C (+ sum mu * mu' when centered)
};

// The six sums as column-major arrays (element (i, j) at i + j * rows), the
// layout in which the host holds them: what the M-step's functions read, with
// no copy. The arrays must outlive the view.
struct MomentsView {
    std::size_t dim = 0;
    std::size_t numLag = 0;
    double T = 0;
    const double* xtp1_xtp1 = nullptr;      // dim x dim
    const double* xtp1_xt = nullptr;        // dim x dim
    const double* xt_xt = nullptr;          // dim x dim
    const double* xtp1_posMeanE = nullptr;  // dim x dimE
    const double* xt_posMeanE = nullptr;    // dim x dimE
    const double* posCovE = nullptr;        // dimE x dimE
};

// Column-major copies of the sums of a Moments and the view of them.
struct ColumnMajorMoments {
    std::vector<double> values;
    MomentsView view;
};
ColumnMajorMoments columnMajorMoments(const Moments& moments);

// The same into the caller's values, the six sums one after the other
// (momentsValueCount doubles); returns the view of them.
std::size_t momentsValueCount(const Moments& moments);
MomentsView storeColumnMajorMoments(const Moments& moments, double* values);

// A Moments holding copies of a view's sums.
Moments momentsFromView(const MomentsView& view);

// Steps per block of computeMoments: moments of chunks that start on block
// edges are sums of whole blocks.
constexpr std::size_t momentsBlockSteps = 64;

// What a pass sums. Weights are the caller's to check: T of them, each
// finite and at least 0.
struct MomentsOptions {
    // posCovE holds covariances: mu * mu' is added to each page.
    bool centered = false;
    // Null: every step counts once. Otherwise step t's terms are scaled by
    // stepWeights[t], and a step of weight 0 is left out, its values not
    // read (a NaN there is harmless).
    const double* stepWeights = nullptr;
    // A step with a NaN or an infinity in its xtp1 or xt column, its
    // posMeanE column or its posCovE page is left out and counted in
    // Moments::skipped (steps of weight 0 are neither read nor counted).
    // Free while the data are finite; a block that holds such a step is
    // summed a second time, each step checked first.
    bool skipNonFinite = false;
};

// What the summed steps say the data cannot be, for the caller's warnings.
constexpr double kSecondMomentTolerance = 1e-8;
struct MomentsChecks {
    // Not centred: steps with some posCovE(p, p) below mu(p)^2 beyond
    // rounding, that is mu(p)^2 - posCovE(p, p) > kSecondMomentTolerance *
    // max(mu(p)^2, |posCovE(p, p)|): not a second moment (a covariance,
    // perhaps, where the second moment belongs). A second moment
    // Cov + mu * mu' formed in double precision never counts.
    std::size_t notSecondMoment = 0;
    // Centred: steps with some posCovE(p, p) < 0, not a covariance.
    std::size_t negativeVariance = 0;
};

// The moments of the steps that `options` keeps. The steps are cut into fixed
// blocks of momentsBlockSteps; each block is summed from 0 in ascending t and
// the block sums are added in ascending order, so the bits depend neither on
// the number of workers nor on the instruction set. The terms of step t, with
// w = stepWeights[t] (1 without weights), for a <= b:
//   xtp1_xtp1(a, b) = xtp1_xtp1(b, a)   takes (w * x1(a)) * x1(b)
//   xtp1_xt(a, b)                       takes (w * x1(a)) * x(b)
//   xt_xt(a, b) = xt_xt(b, a)           takes (w * x(a)) * x(b)
//   xtp1_posMeanE(a, p), xt_posMeanE    take  (w * x1(a)) * mu(p), (w * x(a)) * mu(p)
//   posCovE(p, q)                       takes w * C(p, q), centred w * (C(p, q) + mu(q) * mu(p))
// (without weights the bare product, the bare page entry: the same bits as
// w = 1), and T sums w (1 per step without weights) in the same order.
// The blocks are shared out among `workers`; every block is an
// interruption point of workers.interrupt(), so an interrupted pass ends in
// CallInterrupted. `checks`, when not null, receives the counts above over
// the steps summed. Throws std::invalid_argument for numLag 0.
Moments computeMoments(const StepArrays& steps, std::size_t dim, std::size_t numLag, const MomentsOptions& options,
                       CallWorkers& workers, MomentsChecks* checks = nullptr);

// The same with the kernels of one instruction set (runnableInstructionSet:
// the widest narrower set where the processor lacks it), for the tests;
// computeMoments uses the widest set that runs.
Moments computeMomentsWith(InstructionSet set, const StepArrays& steps, std::size_t dim, std::size_t numLag,
                           const MomentsOptions& options, CallWorkers& workers, MomentsChecks* checks = nullptr);

// All steps, every weight 1, on workerCount(threads, blocks) workers of
// their own (threads 0: one per core) with `interrupt` (null: none).
Moments computeMoments(const StepArrays& steps, std::size_t dim, std::size_t numLag, bool centered,
                       unsigned threads, CallInterrupt* interrupt = nullptr);

// The moments of the steps of a and of b together (T and skipped added, sums
// added entry by entry). Throws std::invalid_argument when dim, numLag or centered differ.
Moments addMoments(const Moments& a, const Moments& b);

// Heap bytes computeMoments holds besides its result on `threads` workers
// (as the convenience overload counts them; 0: one per core), and the
// result's own; both saturate at SIZE_MAX.
std::size_t momentsWorkingBytes(std::size_t dim, std::size_t numLag, std::size_t T, unsigned threads);
std::size_t momentsBytes(std::size_t dim, std::size_t numLag);

}  // namespace tarvex

#endif
