// The fit's driver: checks the options, runs the iterations (descent.h)
// without the bound and, where the answer leaves a spectral-radius bound,
// again inside it, and reports what was reached.
#include "transition_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "bounded_fit.h"
#include "descent.h"
#include "fit_problem.h"
#include "spectral_bound.h"

namespace tarvex {

namespace {

// b may be left out for a format with one conversion, as snprintf ignores surplus arguments. The
// result is cut at 239 characters.
std::string formatted(const char* format, double a, double b = 0.0) {
    char text[240];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// The message is built before the call even when the condition holds, so callers' arguments must
// be valid to format either way.
void require(bool holds, const std::string& message) {
    if (!holds) throw std::invalid_argument(message);
}

void requireMatrixSize(std::size_t given, std::size_t dim, const char* name) {
    const double square = static_cast<double>(dim) * static_cast<double>(dim);
    // Size 0 means the option was not given. fitTransition rules out an overflowing dim * dim
    // before it validates; for dim = 3 just 0 or 9 entries pass.
    require(given == 0 || given == dim * dim,
            std::string("'") + name + "' must be dim x dim: " + formatted("%.0f entries, not %.0f.", square,
                                                                          static_cast<double>(given)));
}

}  // namespace

// Checks run in a fixed order and the first fault throws, so one option is reported at a time.
void validateFitOptions(const FitOptions& options, std::size_t dim) {
    require(std::isfinite(options.gradientTolerance) && options.gradientTolerance >= 0,
            formatted("'GradientTolerance' must be finite and at least 0 (0 picks the default); it is %g.",
                      options.gradientTolerance));
    requireMatrixSize(options.fixed.size(), dim, "Fixed");
    require(std::isfinite(options.ridge) && options.ridge >= 0,
            formatted("'Ridge' must be finite and at least 0; it is %g.", options.ridge));
    requireMatrixSize(options.prior.size(), dim, "Prior");
    // A loop over the entries given, so an empty prior passes. The message counts from 1, as
    // MATLAB's linear index does.
    for (std::size_t k = 0; k < options.prior.size(); ++k)
        require(std::isfinite(options.prior[k]),
                formatted("'Prior' must be finite; its entry %.0f (linear index) is %g.", static_cast<double>(k + 1),
                          options.prior[k]));
    require(std::isfinite(options.l1) && options.l1 >= 0,
            formatted("'L1' must be finite and at least 0; it is %g.", options.l1));
    // Infinity passes and means no bound, so finiteness is not asked here; NaN fails the
    // comparison.
    require(options.maxSpectralRadius > 0,
            formatted("'MaxSpectralRadius' must be greater than 0 (Inf: no bound); it is %g.",
                      options.maxSpectralRadius));
}

std::size_t fitWorkingBytes(std::size_t dim) {
    // The problem's matrices (A0, the prior, four working matrices, the free
    // entries' positions), the driver's points: 16 vectors of dim^2; the
    // iterations' own or a bounded phase's (which holds one descent); and room
    // for the messages.
    const std::size_t square = saturatingProduct(dim, dim);
    // For dim = 10 this is 16 * 100 * 8 = 12800 bytes. The saturating products keep a huge dim
    // from wrapping round to a small estimate.
    const std::size_t driver = saturatingProduct(saturatingProduct(16, square), sizeof(double));
    return saturatingSum(saturatingSum(driver, std::max(descentWorkingBytes(dim), boundedPhaseBytes(dim))), 4096);
}

const char* fitExitName(FitExit exit) {
    switch (exit) {
        case FitExit::gradientTolerance: return "gradientTolerance";
        case FitExit::maxIterations: return "maxIterations";
        case FitExit::noProgress: return "noProgress";
        case FitExit::nonFinite: return "nonFinite";
    }
    // Reached just for a value outside the enumerators; every named exit returns above.
    return "unknown";
}

FitObjective summedFitObjective(const SummedPlan& plan) {
    FitObjective objective;
    objective.dim = plan.dim;
    // The lambdas hold a reference to plan, not a copy, and change keeps the argument order B, A:
    // the result is f(A) - f(B).
    objective.evaluate = [&plan](const double* A, double* gradA) { return evaluateSummed(plan, A, gradA); };
    objective.change = [&plan](const double* B, const double* A) { return evaluateSummedChange(plan, B, A); };
    return objective;
}

FitResult fitTransition(const SummedPlan& plan, const double* A0, const FitOptions& options,
                        const FitObserver& observer) {
    // The temporary objective lives until the call returns, so its reference to plan stays valid
    // throughout.
    return fitTransition(summedFitObjective(plan), A0, options, observer);
}

FitResult fitTransition(const FitObjective& objective, const double* A0, const FitOptions& options,
                        const FitObserver& observer) {
    const std::size_t dim = objective.dim;
    // The limited-memory matrix counts the unknowns in an int.
    if (dim > 0 && saturatingProduct(dim, dim) > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::length_error("fitTransition: dim^2 exceeds the optimiser's index range");
    validateFitOptions(options, dim);
    const double tolerance = options.gradientTolerance > 0 ? options.gradientTolerance : defaultGradientTolerance;
    const double rho = options.maxSpectralRadius;
    const bool bounded = std::isfinite(rho);
    if (bounded) {
        // Comes before the first evaluation, so a bound that is provably out of reach costs no
        // iterations.
        const std::string why = boundInfeasibility(A0, options.fixed, dim, rho);
        if (!why.empty()) throw InfeasibleSpectralBound("No A inside 'MaxSpectralRadius' exists: " + why + ".");
    }

    const FitProblem problem = makeFitProblem(objective, A0, options);
    FitResult result;
    // One progress object serves both phases: the iteration count and the history run on from the
    // first into the second. It points into result and at observer, which must both stay in place
    // until the fit ends.
    DescentProgress progress;
    progress.maxIterations = options.maxIterations;
    progress.history = &result.fHistory;
    progress.observer = &observer;

    // Kept beside the descent's end point because the bounded phase needs both as candidates to
    // start from.
    FitPoint start;
    evaluatePoint(problem, freeEntries(problem, A0), start);
    result.fHistory.push_back(start.value);
    DescentEnd end = descend(problem, start, tolerance, progress);

    if (bounded) {
        const double radius = radiusAt(problem, end.point.x);
        // Every entry fixed: A0 is the answer where it keeps the bound itself.
        const bool onlyA0 = problem.free.empty() && radius <= rho;
        // Negated so that a NaN radius counts as outside. With rho = 1 a radius of 1 - 1e-13 lies
        // inside the bound but not inside the margin, so it still leads to the bounded phase,
        // unless no entry is free and nothing could be moved.
        if (!(radius <= rho * (1.0 - boundMargin)) && !onlyA0) {
            const std::string before =
                formatted("Without the bound the fit ended at spectral radius %.6g, above 'MaxSpectralRadius' %.6g; "
                          "inside the bound, ",
                          radius, rho);
            end = fitInsideBound(problem, start, end.point, rho, tolerance, progress);
            // The bounded phase replaces end as a whole, so the message on the first phase is put
            // in front here or its outcome would be lost.
            end.message = before + end.message;
        }
        // Taken at the final point, whichever phase gave it. For rho = 0.95 the flag is set from a
        // radius of 0.94999905 upwards.
        result.boundActive = radiusAt(problem, end.point.x) >= rho * (1.0 - boundActiveTolerance);
    }

    fillMatrix(problem, end.point.x, result.A);
    result.iterations = progress.iterations;
    // Read after both phases, so the count covers them together.
    result.evaluations = problem.evaluations;
    result.f = end.point.value;
    result.objective = end.point.f;
    result.gradientNorm = end.gradientNorm;
    result.exit = end.exit;
    result.exitMessage = end.message;
    return result;
}

}  // namespace tarvex
