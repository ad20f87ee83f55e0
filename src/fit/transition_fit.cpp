// L-BFGS on the summed objective: LBFGSpp's limited-memory matrix (BFGSMat)
// and its backtracking strong-Wolfe line search, driven by a loop of our own
// that mirrors LBFGSSolver::minimize but reports every iteration and says why
// it stopped. Every loop is bounded: the iterations by maxIterations, each line
// search by LBFGSParam::max_linesearch.
#include "transition_fit.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

#include <Eigen/Core>
// Param.h first: the other two use its types without including it.
#include <LBFGSpp/Param.h>
#include <LBFGSpp/BFGSMat.h>
#include <LBFGSpp/LineSearchBacktracking.h>

namespace tarvex {

namespace {

typedef Eigen::VectorXd Vector1;

// The objective as LBFGSpp calls it, counting evaluations. With a base
// point, f is the base's value plus the objective's change from the base:
// used once f itself no longer resolves the steps (its large sums' rounding).
struct CountedFunction {
    const FitObjective& objective;
    std::size_t evaluations = 0;
    const double* base = nullptr;
    double baseValue = 0.0;
    double operator()(const Vector1& x, Vector1& grad) {
        ++evaluations;
        const double f = objective.evaluate(x.data(), grad.data());
        return base == nullptr ? f : baseValue + objective.change(base, x.data());
    }
};

bool allFinite(const Vector1& v) {
    for (Eigen::Index k = 0; k < v.size(); ++k)
        if (!std::isfinite(v[k])) return false;
    return true;
}

LBFGSpp::LBFGSParam<double> lineSearchParameters() {
    LBFGSpp::LBFGSParam<double> param;
    param.m = 8;
    param.linesearch = LBFGSpp::LBFGS_LINESEARCH_BACKTRACKING_STRONG_WOLFE;
    param.max_linesearch = 60;
    param.ftol = 1e-4;
    param.wolfe = 0.9;
    param.min_step = 1e-30;
    param.max_step = 1e30;
    param.check_param();
    return param;
}

std::string formatted(const char* format, double value) {
    char text[160];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

std::size_t fitWorkingBytes(std::size_t dim) {
    // Seven vectors of the driver (three to spare) and the limited-memory
    // pairs: 2 m vectors of dim^2 doubles and 2 m scalars.
    const std::size_t n = saturatingProduct(dim, dim);
    const std::size_t m = static_cast<std::size_t>(lineSearchParameters().m);
    const std::size_t vectors = saturatingSum(10, saturatingProduct(2, m));
    return saturatingSum(saturatingProduct(saturatingProduct(vectors, n), sizeof(double)),
                         saturatingProduct(2 * m, sizeof(double)));
}

const char* fitExitName(FitExit exit) {
    switch (exit) {
        case FitExit::gradientTolerance: return "gradientTolerance";
        case FitExit::maxIterations: return "maxIterations";
        case FitExit::noProgress: return "noProgress";
        case FitExit::nonFinite: return "nonFinite";
        case FitExit::interrupted: return "interrupted";
    }
    return "unknown";
}

FitObjective summedFitObjective(const SummedPlan& plan) {
    FitObjective objective;
    objective.dim = plan.dim;
    objective.evaluate = [&plan](const double* A, double* gradA) { return evaluateSummed(plan, A, gradA); };
    objective.change = [&plan](const double* B, const double* A) { return evaluateSummedChange(plan, B, A); };
    return objective;
}

FitResult fitTransition(const SummedPlan& plan, const double* A0, const FitOptions& options,
                        const FitObserver& observer) {
    return fitTransition(summedFitObjective(plan), A0, options, observer);
}

FitResult fitTransition(const FitObjective& fitObjective, const double* A0, const FitOptions& options,
                        const FitObserver& observer) {
    const std::size_t dim = fitObjective.dim;
    // LBFGSpp counts the unknowns in an int.
    if (dim > 0 && saturatingProduct(dim, dim) > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::length_error("fitTransition: dim^2 exceeds the optimiser's index range");
    const Eigen::Index n = static_cast<Eigen::Index>(dim * dim);
    const double tolerance = options.gradientTolerance > 0 ? options.gradientTolerance : defaultGradientTolerance;
    const LBFGSpp::LBFGSParam<double> param = lineSearchParameters();

    CountedFunction objective{fitObjective};
    Vector1 x = Eigen::Map<const Vector1>(A0, n), grad(n), xp(n), gradp(n), drt(n);
    double fx = objective(x, grad);

    FitResult result;
    auto finish = [&](FitExit exit, const std::string& message) {
        result.A.assign(x.data(), x.data() + n);
        result.evaluations = objective.evaluations;
        result.f = fx;
        result.gradientNorm = grad.norm();
        result.exit = exit;
        result.exitMessage = message;
        return result;
    };
    auto converged = [&](double gnorm) { return gnorm <= tolerance * std::max(1.0, std::fabs(fx)); };

    result.fHistory.push_back(fx);
    if (!std::isfinite(fx) || !allFinite(grad))
        return finish(FitExit::nonFinite, "The objective or its gradient is not finite at A0.");
    if (converged(grad.norm()))
        return finish(FitExit::gradientTolerance, "The gradient norm at A0 is within GradientTolerance.");
    if (options.maxIterations == 0) return finish(FitExit::maxIterations, "MaxIterations is 0.");

    LBFGSpp::BFGSMat<double> bfgs;
    bfgs.reset(static_cast<int>(n), param.m);
    drt = -grad;
    double step = 1.0 / drt.norm();
    // Once a line search fails or f stops decreasing, f is taken from its
    // changes (relative to each iteration's start) for the rest of the fit.
    bool fromChanges = false;
    std::string failure;
    auto lineSearch = [&](double firstStep) {
        objective.base = fromChanges ? xp.data() : nullptr;
        step = firstStep;
        try {
            LBFGSpp::LineSearchBacktracking<double>::LineSearch(objective, fx, x, grad, step, drt, xp, param);
        } catch (const std::exception& e) {
            failure = e.what();
            return false;
        }
        return true;
    };
    for (std::size_t k = 1;; ++k) {
        xp = x;
        gradp = grad;
        const double fp = fx, firstStep = step;
        objective.baseValue = fp;
        bool found = lineSearch(firstStep) && (fx < fp || !std::isfinite(fx) || !allFinite(grad));
        if (!found && !fromChanges && fitObjective.change) {
            x = xp;
            grad = gradp;
            fx = fp;
            fromChanges = true;
            found = lineSearch(firstStep);
        }
        if (!found || (std::isfinite(fx) && !(fx < fp))) {
            x = xp;
            grad = gradp;
            fx = fp;
            const std::string why = found ? std::string("no lower f along the step") : failure;
            return finish(FitExit::noProgress,
                          "The line search found no lower f (" + why +
                              "), also from f's changes: f is at its minimum to rounding. A is the last point "
                              "reached; its gradient norm is " + formatted("%.3g", grad.norm()) +
                              ", GradientTolerance asked for " +
                              formatted("%.3g.", tolerance * std::max(1.0, std::fabs(fx))));
        }
        if (!std::isfinite(fx) || !allFinite(grad)) {
            x = xp;
            grad = gradp;
            fx = fp;
            return finish(FitExit::nonFinite,
                          "The objective or its gradient became non-finite; A is the last finite point.");
        }
        result.iterations = k;
        result.fHistory.push_back(fx);
        const double gnorm = grad.norm();
        if (observer && !observer(FitIteration{k, fx, gnorm, (x - xp).norm()}))
            return finish(FitExit::interrupted, "The fit was interrupted.");
        if (converged(gnorm))
            return finish(FitExit::gradientTolerance,
                          formatted("The gradient norm is within GradientTolerance (%g relative).", tolerance));
        if (k >= options.maxIterations)
            return finish(FitExit::maxIterations, "MaxIterations was reached.");

        // The next direction; a correction that is not positive is left out,
        // and a direction that does not descend restarts from the gradient.
        const Vector1 s = x - xp, y = grad - gradp;
        if (s.dot(y) > 0.0) bfgs.add_correction(s, y);
        bfgs.apply_Hv(grad, -1.0, drt);
        step = 1.0;
        if (!(grad.dot(drt) < 0.0) || !allFinite(drt)) {
            bfgs.reset(static_cast<int>(n), param.m);
            drt = -grad;
            step = 1.0 / drt.norm();
        }
    }
}

}  // namespace tarvex
