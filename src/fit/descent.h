// The fit's iterations on a FitProblem: L-BFGS with a strong-Wolfe line
// search for the smooth, unbounded problem; orthant-wise L-BFGS (OWL-QN) with
// a backtracking search along the projected path for L1; and, inside a
// spectral-radius bound, the same with every trial point moved inside the
// bound (towards an anchor point) and, where the bound is active, steps and
// the stopping test's gradient cut to the bound's tangent.
#ifndef TARVEX_DESCENT_H
#define TARVEX_DESCENT_H

#include <cstddef>
#include <string>
#include <vector>

#include "fit_problem.h"

namespace tarvex {

// A spectral-radius bound as the iterations keep it.
struct BoundGeometry {
    double target = 0;        // keep max |eig(A)| <= target
    double activeRadius = 0;  // the bound is active at and above this radius
    Vector1 anchor;           // free entries of an A inside the bound: trial points move towards it
    bool homogeneous = false; // anchor 0 and nothing fixed: the radius scales with A
};

// max |eig(A)| at the free entries x.
double radiusAt(const FitProblem& problem, const Vector1& x);

// Moves x inside the bound along the segment towards the anchor (the point
// anchor + s (x - anchor) with the largest s in [0, 1] found inside); false
// when no such point was found.
bool moveInsideBound(const FitProblem& problem, const BoundGeometry& bound, Vector1& x);

// Free entries of an A inside the bound, searched from the free entries
// all 0 by steps that lower the spectral radius; false when none was found.
bool searchInsideBound(const FitProblem& problem, double target, Vector1& x);

// What the phases of one fit share: the iteration budget and count, the
// history and the observer.
struct DescentProgress {
    std::size_t maxIterations = 0;
    std::size_t iterations = 0;
    std::vector<double>* history = nullptr;
    const FitObserver* observer = nullptr;
};

struct DescentEnd {
    FitPoint point;
    FitExit exit = FitExit::maxIterations;
    std::string message;
    double gradientNorm = 0;  // of the stopping test at point
};

// Iterates from start (evaluated, finite or not) until the stopping test
// holds, the budget is spent, or no step lowers the value. bound null: no bound.
DescentEnd descend(const FitProblem& problem, const FitPoint& start, double tolerance, const BoundGeometry* bound,
                   DescentProgress& progress);

// Heap bytes descend and the bound's helpers hold at most (vectors of
// the free entries, the limited-memory pairs, the eigenvalue solver's work),
// for free entries of a dim x dim A; saturates.
std::size_t descentWorkingBytes(std::size_t dim);

}  // namespace tarvex

#endif
