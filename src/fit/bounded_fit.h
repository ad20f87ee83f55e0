// The bounded phase of a fit with MaxSpectralRadius: where the unbounded
// answer leaves the bound, an interior-point method inside it. The value
// gets a barrier of weight mu (spectral_bound.h: log det of the Stein
// equation's solution, finite exactly inside the bound and smooth there, also
// where eigenvalues meet), minimised by the same iterations for mu falling
// by 100 from 1e-3 |value| to 1e-11 |value|, each from the last one's answer.
// Its start is the lower of A0 and the unbounded answer, each moved inside
// by scaling its free entries towards an anchor (0 when the fixed entries
// alone are inside, else a point a search finds) to 0.999 of the bound; its
// answer is compared with both scaled onto the bound itself, and the lowest
// of the three is the answer, so it is never worse than the unbounded answer
// scaled into the bound.
#ifndef TARVEX_BOUNDED_FIT_H
#define TARVEX_BOUNDED_FIT_H

#include <cstddef>
#include <vector>

#include "descent.h"
#include "fit_problem.h"

namespace tarvex {

// max |eig(A)| at the free entries x.
double radiusAt(const FitProblem& problem, const Vector1& x);

// Where points move to get inside: anchor + s (x - anchor).
struct BoundAnchor {
    Vector1 anchor;            // free entries of an A inside the bound
    bool homogeneous = false;  // anchor 0 and nothing fixed: the radius scales with A
};

// Moves x to the point anchor + s (x - anchor), s in [0, 1] the largest found
// with a spectral radius at most target (x itself when it is inside).
void moveInsideBound(const FitProblem& problem, const BoundAnchor& anchor, double target, Vector1& x);

// Free entries x of an A with a spectral radius at most target, searched
// from each start in turn by making ||A^m||_F small (m = dim, at most 32: a
// smooth bound on the radius^m that is 0 at nilpotent A); false when none
// was found.
bool searchInsideBound(const FitProblem& problem, double target, const std::vector<Vector1>& starts, Vector1& x);

// The bounded phase from A0 (start) and the unbounded answer, outside the
// bound rho. Throws SpectralBoundUnreached when no A inside is found.
DescentEnd fitInsideBound(const FitProblem& problem, const FitPoint& start, const FitPoint& unbounded, double rho,
                          double tolerance, DescentProgress& progress);

// Heap bytes fitInsideBound holds at most besides the problem it is given,
// for a dim x dim A (its own copy of the problem, points, the stages'
// answers, the barrier's and the eigenvalue solver's matrices, the search's
// powers and its iterations); saturates.
std::size_t boundedPhaseBytes(std::size_t dim);

}  // namespace tarvex

#endif
