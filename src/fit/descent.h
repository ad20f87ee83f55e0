// The fit's iterations on a FitProblem: L-BFGS with a strong-Wolfe line
// search for a smooth value, orthant-wise L-BFGS (OWL-QN) with a
// backtracking search along the projected path where the value has an L1
// term. A point outside a barrier's radius counts as a step too long.
#ifndef TARVEX_DESCENT_H
#define TARVEX_DESCENT_H

#include <cstddef>
#include <string>
#include <vector>

#include "fit_problem.h"

namespace tarvex {

// What the phases of one fit share: the iteration budget and count, the
// history and the observer.
struct DescentProgress {
    std::size_t maxIterations = 0;
    std::size_t iterations = 0;
    std::vector<double>* history = nullptr;  // gets the value after each iteration, less a barrier's part
    const FitObserver* observer = nullptr;   // null: none
};

struct DescentEnd {
    FitPoint point;
    FitExit exit = FitExit::maxIterations;
    std::string message;
    double gradientNorm = 0;  // of the stopping test at point
};

// Iterates from start (evaluated, finite or not) until the stopping test
// holds, the budget is spent, or no step lowers the value.
DescentEnd descend(const FitProblem& problem, const FitPoint& start, double tolerance, DescentProgress& progress);

// Heap bytes descend holds at most (vectors of the free entries of a dim x
// dim A, the limited-memory pairs); saturates.
std::size_t descentWorkingBytes(std::size_t dim);

}  // namespace tarvex

#endif
