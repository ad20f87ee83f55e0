// The objective and its gradient summed over all steps, from the moments:
// f = sum_t f_t and gradA = sum_t gradA_t with the per-step engines' f_t and
// gradA_t, in O(numLag^2 * dim^3) whatever T. Lag 1 included (Atilde = I,
// dimE = dim), which the per-step engines also compute.
//
// Two forms. For a symmetric invLambda W (exactly: W == W'; any posCovE, whose
// sum is symmetrised) the stacked form: with z = [e; x] per step, Szz = sum E[z
// z'], S1z = sum x1 z', Ys = [A, A^2, .., A^K] and Szz_s, the part of Szz
// without the first latent block,
//   G = W Ys Szz_s + D,  D = W (Szz(1:dim, s) - S1z(:, s)),  2 f = c0 + <Ys, G + D>,
// and the gradient is the chain rule through the powers by Horner's scheme:
// K^2 + 4K - 3 products of dim^3 per evaluation (K^2 + 3K - 3 for a diagonal
// W, whose product is a row scaling), D and c0 made once by the plan. For any
// other W the general form: the sum of the per-step values by the per-step
// engines' own formulas (their treatment of a non-symmetric invLambda).
//
// Accuracy. The summed form subtracts large sums (sum x1 x1' against A^K sum x
// x1' ...): it degrades with the ratio r of the states' magnitude (their
// means) to the residuals'. Measured against a long-double per-step reference
// (tests/summed/summed_stacked_test.cpp: dim 2 and 4, T 400 and 3000, numLag 1
// to 3, six seeds, states of mean r along one direction, residuals and latent
// moments of size 1, at the A that made the data, r from 1 to 1e6), the
// stacked form keeps f within 1.5e-15 * r^2 relative and the gradient within
// 2e-13 * r of its largest entry (largest errors 1.2e-15 r^2 and 1.6e-13 r,
// at dim 2 and T 3000; at dim 4 to 10 below 6e-17 r^2 and 1e-14 r): at r =
// 1e4 f keeps about 7 digits and the gradient 9, at r = 1e6 f about 3. The
// general form measures the same within a factor 1.5. Where the means dwarf
// the residuals, work with states measured from a fixed offset if the model
// allows it, or use a per-step method.
//
// Non-finite data follow the per-step engines' pattern (isnan / isinf of f
// and of each gradient entry): a NaN anywhere (the sums, A, W), or an
// infinity in A, W or the sums of the states and means, gives NaN for f and
// every entry; infinities in the posCovE sum alone give f and each entry the
// infinity or the NaN that the per-step engines' trace with posCovE gives
// (NaN where the infinite entry meets an exact zero of the weight or of its
// derivative, or infinities of both signs meet). One exception, which the
// moments cannot tell: an infinite state or mean whose step's terms all
// happen to have one sign gives the per-step f an infinity where this gives
// NaN (the gradient is NaN in both).
//
// Threads: an evaluation of the stacked form splits its products over the
// call's workers in two phases, each by rows of whole register tiles (the
// general form splits each product's rows, where a share has 2e5
// multiply-adds); every entry is the same fixed-order sum on any worker, so
// the bits do not depend on the worker count.
// Memory: a plan's buffers (its sums and the evaluation's working space) are
// one block from a cache kept between calls (summed_buffers.h), so repeated
// plans of the same sizes touch no new pages.
#ifndef TARVEX_SUMMED_OBJECTIVE_H
#define TARVEX_SUMMED_OBJECTIVE_H

#include <cstddef>

#include "moments/moments.h"
#include "summed/summed_buffers.h"
#include "tarvex_engine.h"

namespace tarvex {

class CallWorkers;

enum class SummedForm { stacked, general };

// What planSummed found non-finite in the sums and W.
enum class SummedNonFinite { none, covariance, everything };

// Everything an evaluation needs that does not depend on A: the sums and W in
// the layout the evaluation reads, and its working space, in one block. A
// plan is made once per fit and evaluated many times, one evaluation at a
// time (the working space is shared). Move-only.
struct SummedPlan {
    std::size_t dim = 0;
    std::size_t numLag = 0;
    SummedForm form = SummedForm::stacked;
    bool diagonalWeight = false;       // W has no non-zero entry off its diagonal
    bool symmetricCovariance = false;  // the posCovE sum equals its transpose exactly
    SummedNonFinite nonFinite = SummedNonFinite::none;
    double c0 = 0.0;                   // the stacked form's constant
    SummedBuffer buffer;               // laid out by planSummed
};

// Throws std::invalid_argument for numLag 0, when invLambda is not dim x dim
// or when a sum of the view is missing. Reads the column-major sums (the
// host's arrays) in place, once. With workers, the reading and the plan's one
// product (D) are split over them; the bits do not depend on their number.
SummedPlan planSummed(const MomentsView& moments, const Matrix& invLambda, CallWorkers* workers = nullptr);
// The same from a Moments (its sums copied column-major first, into a block
// of the buffer cache); also throws std::invalid_argument when a sum has the
// wrong size.
SummedPlan planSummed(const Moments& moments, const Matrix& invLambda);

// f at A (column-major dim x dim, A(i, j) at i + j * dim); the summed gradient
// column-major into gradA (dim * dim values) when gradA is not null. With
// workers (null: the calling thread alone) the products are split over them.
double evaluateSummed(const SummedPlan& plan, const double* A, double* gradA, CallWorkers* workers = nullptr);

// f(A) - f(B) (both column-major) without subtracting the large sums that
// make f: in the stacked form <Ys_A - Ys_B, W (Ys_A + Ys_B)/2 Szz_s + D>, whose
// rounding vanishes with A - B, so the difference is accurate where f itself
// no longer resolves it (near the minimum of data whose states dwarf its
// residuals). About one evaluation's work; the fit uses it once f stops
// resolving its steps. NaN when A, B or the plan is not finite.
double evaluateSummedChange(const SummedPlan& plan, const double* B, const double* A, CallWorkers* workers = nullptr);

// Heap bytes of a plan of either form (the larger), and of a plan of one
// form; saturate at SIZE_MAX. A plan's block stays in the buffer cache once
// the plan is gone (summed_buffers.h). While the Moments overload of
// planSummed runs, it holds a column-major copy of the sums besides (a block
// that also stays in the cache); evaluateSummed and evaluateSummedChange
// allocate nothing of their own.
std::size_t summedPlanBytes(std::size_t dim, std::size_t numLag);
std::size_t summedPlanBytes(std::size_t dim, std::size_t numLag, SummedForm form);

// The most workers an evaluation of these sizes uses (its split stops where a
// share would cost less than waking a worker).
unsigned summedWorkers(std::size_t dim, std::size_t numLag);

// The multiply-adds of one evaluation with the gradient by the form's own
// count of its products (for the benchmarks).
double summedMultiplyAdds(std::size_t dim, std::size_t numLag, SummedForm form, bool diagonalWeight,
                          bool symmetricCovariance);

}  // namespace tarvex

#endif
