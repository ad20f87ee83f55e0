// The objective and its gradient summed over all steps, from the moments:
// f = sum_t f_t and gradA = sum_t gradA_t with the per-step engines' f_t and
// gradA_t (the same invLambda, the same numLag 2 closed form and the same
// treatment of a non-symmetric invLambda), in O(numLag^2 * dim^3) whatever T.
//
// The summed form subtracts large sums (sum x1 * x1' against A^numLag * sum x *
// x1', ...): its accuracy relative to the sum of the per-step values degrades
// with the ratio r of the states' magnitude (their means) to the residuals'.
// Measured (tests/summed, states of mean r, residuals and latent moments of
// size 1): f agrees to about 1e-17 * r^2 relative and the gradient to about
// 1e-14 * r, that is to 1e-14 / 1e-13 at r = 100, 1e-10 / 1e-11 at r = 1e4,
// and only 1e-6 / 1e-9 at r = 1e6. Where the means dwarf the residuals, work
// with states measured from a fixed offset if the model allows it, or use a
// per-step method.
#ifndef TARVEX_SUMMED_OBJECTIVE_H
#define TARVEX_SUMMED_OBJECTIVE_H

#include <cstddef>
#include <vector>

#include "moments/moments.h"
#include "tarvex_engine.h"

namespace tarvex {

// Everything an evaluation needs that does not depend on A: the moments and
// invLambda, in the layout the evaluation reads, and its working space. A
// plan is made once per fit and evaluated many times on the calling thread.
struct SummedPlan {
    std::size_t dim = 0;
    std::size_t numLag = 0;
    std::vector<double> data;               // moments and invLambda, laid out by planSummed
    bool symmetricWeight = false;           // invLambda == invLambda' exactly
    bool symmetricCovariance = false;       // the posCovE sum equals its transpose exactly
    mutable std::vector<double> workspace;  // reused by every evaluation
};

// Throws std::invalid_argument for numLag 0 or when invLambda is not dim x dim.
SummedPlan planSummed(const Moments& moments, const Matrix& invLambda);
// The same plan from column-major sums (the host's arrays, read in place).
SummedPlan planSummed(const MomentsView& moments, const Matrix& invLambda);

// f at A (column-major dim x dim, A(i, j) at i + j * dim); the summed gradient
// column-major into gradA (dim * dim values) when gradA is not null.
double evaluateSummed(const SummedPlan& plan, const double* A, double* gradA);

// f(A) - f(B) (both column-major) without subtracting the large sums that
// make f: the rounding of those sums at B is a constant and drops out, so the
// difference is accurate where f itself no longer resolves it (near the
// minimum of data whose states dwarf its residuals). About twice the work
// of an evaluation; the fit uses it once f stops resolving its steps.
double evaluateSummedChange(const SummedPlan& plan, const double* B, const double* A);

// Heap bytes of a plan (data and workspace); saturates at SIZE_MAX. While
// planSummed runs it holds (dim * numLag)^2 doubles more; evaluateSummed
// allocates nothing.
std::size_t summedPlanBytes(std::size_t dim, std::size_t numLag);

}  // namespace tarvex

#endif
