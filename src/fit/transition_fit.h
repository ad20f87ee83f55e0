// Fitting A: L-BFGS (LBFGSpp over Eigen) on the summed objective, from a
// starting A0. Runs on the calling thread; host-free like the engine.
#ifndef TARVEX_TRANSITION_FIT_H
#define TARVEX_TRANSITION_FIT_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "summed/summed_objective.h"

namespace tarvex {

// The default GradientTolerance: the fit stops once the gradient norm is at
// most 1e-6 * max(1, |f|). Near the minimum f - f_min is about |g|^2 / (2 h),
// h the Hessian's smallest eigenvalue, so the default leaves f within
// 5e-13 * |f| / h relative of the minimum: within 1e-9 unless |f| / h exceeds
// 2000 (on the tests' problems the gap is 1e-12 or less). Where f's own
// rounding (its large sums, see summed_objective.h) hides the last steps'
// decrease, the line search takes f from its changes (evaluateSummedChange);
// a tolerance below what the gradient itself resolves ends with noProgress.
constexpr double defaultGradientTolerance = 1e-6;

struct FitOptions {
    std::size_t maxIterations = 1000;
    double gradientTolerance = 0;  // on the gradient norm relative to max(1, |f|); 0 picks the documented default
};

// One finished iteration, as 'Display', 'iter' prints it.
struct FitIteration {
    std::size_t iteration;
    double f;
    double gradientNorm;
    double step;  // norm of the change of A in this iteration
};

enum class FitExit { gradientTolerance, maxIterations, noProgress, nonFinite, interrupted };

struct FitResult {
    std::vector<double> A;  // column-major dim x dim
    std::size_t iterations = 0;
    std::size_t evaluations = 0;
    double f = 0;
    double gradientNorm = 0;
    FitExit exit = FitExit::maxIterations;
    std::string exitMessage;      // one sentence saying why the fit stopped
    std::vector<double> fHistory; // f at A0, then after each iteration
};

// Called after every iteration on the calling thread; returning false stops
// the fit with FitExit::interrupted (Ctrl-C).
typedef std::function<bool(const FitIteration&)> FitObserver;

// What the fit minimises, over column-major dim x dim matrices A.
struct FitObjective {
    std::size_t dim = 0;
    // f at A, and its gradient into gradA (dim * dim values) when gradA is
    // not null.
    std::function<double(const double* A, double* gradA)> evaluate;
    // f(A) - f(B) without the rounding of f's own large sums (see
    // evaluateSummedChange); empty when f has no such form.
    std::function<double(const double* B, const double* A)> change;
};

// The summed objective of a plan as a FitObjective (the plan must outlive it).
FitObjective summedFitObjective(const SummedPlan& plan);

// Minimises objective.evaluate from A0 (column-major dim x dim).
// Never loops without end: every exit is one of FitExit, with a message.
// Throws std::length_error when dim^2 exceeds INT_MAX (LBFGSpp's index).
FitResult fitTransition(const FitObjective& objective, const double* A0, const FitOptions& options,
                        const FitObserver& observer);
// The same on the summed objective of plan.
FitResult fitTransition(const SummedPlan& plan, const double* A0, const FitOptions& options,
                        const FitObserver& observer);

// Heap bytes fitTransition holds besides the plan and its result (vectors of
// dim^2 doubles and L-BFGS's pairs); saturates at SIZE_MAX.
std::size_t fitWorkingBytes(std::size_t dim);

// Short name of an exit, as info.exitReason holds it ("gradientTolerance", ...).
const char* fitExitName(FitExit exit);

}  // namespace tarvex

#endif
