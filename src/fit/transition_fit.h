// Fitting A: a quasi-Newton fit of the summed objective (or any FitObjective)
// from a starting A0, with fixed entries, a ridge penalty towards a prior, an
// L1 penalty and a bound on the spectral radius. Runs on the calling thread;
// host-free like the engine.
//
// What is minimised, over the entries of A that are not fixed:
//
//   f(A) + ridge / 2 * ||A - prior||_F^2 + l1 * sum |A(i, j)|
//
// with the sums over all entries (the fixed ones add a constant), subject to
// max |eig(A)| <= maxSpectralRadius. Without l1 the fit is L-BFGS with a
// strong-Wolfe line search (our own: bracketing, then safeguarded cubic
// interpolation, a point where f is not finite counting as a step too long);
// with l1 > 0 it is orthant-wise L-BFGS (OWL-QN, Andrew and Gao 2007): each
// step stays in the orthant of A's signs, an entry that would change sign
// becomes exactly 0, and an entry at 0 leaves it only where the gradient of f
// exceeds l1 in size, so the answer has exact zeros where the minimiser has
// them. A start far out (where the value falls by more than itself, to first
// order, as A shrinks to 0) first takes a line search along the ray to 0.
//
// Stopping: the fit ends with gradientTolerance when
//
//   ||g||_F * max(1, ||A||_F) <= G * max(1, |f|),
//
// g the gradient over the free entries (with l1: the smallest subgradient,
// zero at a zero entry where |gradient| <= l1), f the minimised value and G
// GradientTolerance. Both sides change alike when A0 is far from the minimum
// (f of degree 2 numLag in A: ||g|| ||A|| is about 2 numLag f there), so the
// test does not depend on the scale of A0. Near a minimum f - f_min is about
// |g|^2 / (2 h), h the Hessian's smallest eigenvalue: with the default G =
// 1e-6, f ends within 1e-10 relative of the minimum it approaches (measured
// on the tests' systems, dim 3 to 8, numLag 1 to 5, from starts near the
// truth and from A0 = 1e7 * ones and the like: at most 1.6e-12), more where
// h is small against |f| (an ill-conditioned problem). Every other exit says
// that no minimum was reached to that tolerance.
#ifndef TARVEX_TRANSITION_FIT_H
#define TARVEX_TRANSITION_FIT_H

#include <cstddef>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "interrupt.h"
#include "summed/summed_objective.h"

namespace tarvex {

// GradientTolerance when FitOptions::gradientTolerance is 0 (the stopping
// test above): f within 1e-10 relative of the minimum it ends at.
constexpr double defaultGradientTolerance = 1e-6;

// Spectral-radius bound: the fit keeps max |eig(A)| (Eigen's EigenSolver) at
// most maxSpectralRadius * (1 - boundMargin), a margin against another
// eigenvalue solver's rounding, and reports the bound active when the
// answer's spectral radius is at least maxSpectralRadius * (1 - boundActiveTolerance).
constexpr double boundMargin = 1e-12;
constexpr double boundActiveTolerance = 1e-6;

// Every field has a default that leaves the plain fit; validateFitOptions
// (called by fitTransition) refuses values outside the ranges given.
struct FitOptions {
    std::size_t maxIterations = 1000;  // iterations in all (all phases of a bounded fit)
    double gradientTolerance = 0;      // G >= 0 of the stopping test, finite; 0 picks the default
    // Empty (nothing fixed) or dim * dim column-major: true keeps A0's entry,
    // bit for bit; the others are fitted.
    std::vector<bool> fixed;
    double ridge = 0;           // r >= 0, finite: adds r / 2 * ||A - prior||_F^2
    std::vector<double> prior;  // empty (zeros) or dim * dim column-major, finite
    double l1 = 0;              // l >= 0, finite: adds l * sum |A(i, j)|
    // rho > 0, or infinity (the default: no bound). With a bound the fit
    // first runs without it from A0; when that answer's spectral radius is
    // within the bound, it is the answer. Otherwise a bounded phase follows
    // (bounded_fit.h): it starts from the lower of A0 and that answer, each
    // moved inside by scaling its free entries towards the fixed ones (A =
    // fixed part + s * free part, s in [0, 1]; s = 0.999 bound / radius when
    // nothing is fixed), minimises the value plus a barrier that keeps the
    // radius below the bound, and compares its answer with A0 and the
    // unbounded answer scaled onto the bound: the lowest is the answer, so its
    // f is no worse than the unbounded answer scaled into the bound.
    double maxSpectralRadius = std::numeric_limits<double>::infinity();
};

// Throws std::invalid_argument, naming the option, when a field is outside
// its range or has the wrong size for dim.
void validateFitOptions(const FitOptions& options, std::size_t dim);

// One finished iteration, as 'Display', 'iter' prints it.
struct FitIteration {
    std::size_t iteration;
    double f;             // the minimised value at the iteration's A, as fHistory holds it
    double gradientNorm;  // of the stopping test, at the iteration's end
    double step;          // norm of the change of A in this iteration
};

// Why a fit stopped. Only gradientTolerance says that a minimum was reached.
enum class FitExit { gradientTolerance, maxIterations, noProgress, nonFinite };

struct FitResult {
    std::vector<double> A;  // column-major dim x dim
    std::size_t iterations = 0;
    std::size_t evaluations = 0;
    double f = 0;             // the minimised value (penalties included), evaluated at A
    double objective = 0;     // f(A) alone, evaluated at A
    // ||g||_F of the stopping test at A (scaled: never overflows for a finite
    // g); after a bounded phase, of its last barrier problem.
    double gradientNorm = 0;
    bool boundActive = false; // max |eig(A)| >= maxSpectralRadius * (1 - boundActiveTolerance)
    FitExit exit = FitExit::maxIterations;
    std::string exitMessage;  // why the fit stopped, never empty
    // The minimised value at A0, then after each iteration (a bounded phase
    // adds its start, then the value, without the barrier, after each of its
    // iterations), each evaluated at that iteration's A: the last is f above
    // when the fit ends on its last iteration. Once f's rounding hides the
    // decrease of a step the fit measures it from f's changes
    // (FitObjective::change); the values evaluated can then rise by f's
    // rounding while the fit still goes down.
    std::vector<double> fHistory;
};

// Called after every iteration on the calling thread; returning false stops
// the fit, which then throws CallInterrupted (interrupt.h): the caller learns
// it from the exception, as from every other interrupted call.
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

// What a bounded fit throws when no A inside the bound is at hand. Its two
// kinds: InfeasibleSpectralBound, where the fixed entries alone keep every A
// outside the bound, shown (an irreducible block of A that the fixed entries
// and zeros leave wholly fixed has eigenvalues outside it, or its fixed
// diagonal's trace exceeds its size times the bound); SpectralBoundUnreached,
// where the fit found no A inside the bound, neither with the free entries 0
// nor by a search from there, A0 and the unbounded answer that makes
// ||A^dim||_F small (a smooth bound on the radius), but could not show that
// none exists. A gateway maps each kind to an identifier of its own.
class SpectralBoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class InfeasibleSpectralBound : public SpectralBoundError {
public:
    using SpectralBoundError::SpectralBoundError;
};
class SpectralBoundUnreached : public SpectralBoundError {
public:
    using SpectralBoundError::SpectralBoundError;
};

// Minimises the objective above from A0 (column-major dim x dim). Never
// loops without end: every exit is one of FitExit, with a message; the
// iterations are bounded by maxIterations and each line search by a fixed
// number of trial points. Throws std::invalid_argument for bad options
// (validateFitOptions), a SpectralBoundError as above, CallInterrupted when
// the observer stops the fit, and std::length_error when dim^2 exceeds
// INT_MAX (the limited-memory matrix's index).
FitResult fitTransition(const FitObjective& objective, const double* A0, const FitOptions& options,
                        const FitObserver& observer);
// The same on the summed objective of plan.
FitResult fitTransition(const SummedPlan& plan, const double* A0, const FitOptions& options,
                        const FitObserver& observer);

// Heap bytes fitTransition holds besides the objective and its result, with
// any options (vectors of dim^2 doubles, L-BFGS's pairs, the eigenvalue
// solver's work); saturates at SIZE_MAX.
std::size_t fitWorkingBytes(std::size_t dim);

// Short name of an exit, as info.exitReason holds it ("gradientTolerance", ...).
const char* fitExitName(FitExit exit);

}  // namespace tarvex

#endif
