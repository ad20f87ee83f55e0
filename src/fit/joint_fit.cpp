/*
 * Alternates between fitting A under a fixed weight and updating the noise at the new A, until the
 * negative log-likelihood settles or the rounds run out. Lambda gives W, W gives the plan, and the
 * plan is the objective the next A fit sees, so these three must change together. fitJoint
 * therefore replaces them only after a noise update has succeeded, and then evaluates the
 * likelihood again under the new weight. The result is filled in as the rounds go, so an early
 * return still carries the last state reached.
 */
#include "joint_fit.h"

#include <cmath>
#include <cstdio>

#include "interrupt.h"

namespace tarvex {

namespace {

// sqrt(sum g^2) through the largest entry, so that a finite g has a finite norm.
double scaledNorm(const std::vector<double>& g) {
    double largest = 0.0;
    for (double v : g) largest = std::fmax(largest, std::fabs(v));
    if (!(largest > 0.0) || !std::isfinite(largest)) return largest;
    double sum = 0.0;
    for (double v : g) sum += (v / largest) * (v / largest);
    return largest * std::sqrt(sum);
}

// format must take exactly one double. snprintf cuts the text at 199 characters, so a longer
// message is shortened and does not overrun the buffer.
std::string formatted(const char* format, double value) {
    char text[200];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Used for the messages only; a scale of 0 gives the absolute change instead of a division by
// zero.
double relative(double change, double scale) { return scale > 0.0 ? change / scale : change; }

// L's parts at (A, W): f, its gradient norm and the penalty.
struct Likelihood {
    double value = 0, f = 0, penalty = 0, gradientNorm = 0, scale = 0;
};

Likelihood likelihoodAt(const SummedPlan& plan, double T, double logDeterminant, const std::vector<double>& A,
                        const JointFitOptions& options) {
    Likelihood L;
    std::vector<double> g(A.size());
    L.f = evaluateSummed(plan, A.data(), g.data(), options.workers);
    L.gradientNorm = scaledNorm(g);
    L.penalty = options.penalty ? options.penalty(A.data()) : 0.0;
    const double logPart = 0.5 * T * logDeterminant;
    L.value = (logPart + L.f) + L.penalty;
    // The scale adds magnitudes, so parts that cancel in value do not shrink the stopping
    // tolerance: a log part of -500 and an f of 500.5 give the value 0.5 but the scale 1000.5, and
    // the rounding error follows the latter.
    L.scale = (std::fabs(logPart) + std::fabs(L.f)) + std::fabs(L.penalty);
    return L;
}

}  // namespace

// The lambdas hold plan by reference; fitJoint assigns a new plan only after the A fit using the
// old one has returned.
FitObjective summedFitObjective(const SummedPlan& plan, CallWorkers* workers) {
    FitObjective objective;
    objective.dim = plan.dim;
    objective.evaluate = [&plan, workers](const double* A, double* gradA) {
        return evaluateSummed(plan, A, gradA, workers);
    };
    // B is the point moved from and A the point moved to, the order in which valueChange passes
    // them.
    objective.change = [&plan, workers](const double* B, const double* A) {
        return evaluateSummedChange(plan, B, A, workers);
    };
    return objective;
}

const char* jointExitName(JointExit exit) {
    switch (exit) {
        case JointExit::converged: return "converged";
        case JointExit::maxRounds: return "maxRounds";
        case JointExit::fitFailed: return "fitFailed";
        case JointExit::noiseFailed: return "noiseFailed";
        case JointExit::badLambda: return "badLambda";
    }
    return "unknown";
}

std::size_t jointFitBytes(std::size_t dim, std::size_t numLag, const JointFitOptions& options) {
    const std::size_t square = saturatingProduct(dim, dim);
    // One more than the rounds, because negLogLikelihood also holds the value at the start.
    const std::size_t rounds = saturatingSum(options.maxRounds > 0 ? options.maxRounds : defaultJointMaxRounds, 1);
    const std::size_t maxIterations = options.fit.maxIterations;
    // A vector that grows holds up to twice its entries.
    const std::size_t fitResult = saturatingSum(square, saturatingProduct(2, saturatingSum(maxIterations, 1)));
    // With dim 10, 99 iterations and the default 200 rounds, one fit result is 100 + 2 * 100 = 300
    // doubles, so the sum runs 600, then 1100 with the matrices, then 1904 with the vectors per
    // round.
    std::size_t doubles = saturatingProduct(2, fitResult);
    doubles = saturatingSum(doubles, saturatingProduct(5, square));  // A, Lambda, W, the start's W, a gradient
    doubles = saturatingSum(doubles, saturatingProduct(4, rounds));  // negLogLikelihood and raised
    std::size_t bytes = saturatingProduct(doubles, sizeof(double));
    bytes = saturatingSum(bytes, saturatingProduct(2, summedPlanBytes(dim, numLag)));
    bytes = saturatingSum(bytes, fitWorkingBytes(dim));
    bytes = saturatingSum(bytes, noiseBytes(dim, numLag));
    // The objective's function objects and the messages.
    return saturatingSum(bytes, 4096);
}

JointFitResult fitJoint(const MomentsView& moments, const double* A0, const double* Lambda0,
                        const JointFitOptions& options, const FitObserver& observer,
                        const JointRoundObserver& roundObserver) {
    const std::size_t dim = moments.dim, square = dim * dim;
    // Zero, negative and NaN tolerances all pick the default.
    const double tolerance = options.tolerance > 0 ? options.tolerance : defaultJointTolerance;
    const std::size_t maxRounds = options.maxRounds > 0 ? options.maxRounds : defaultJointMaxRounds;
    JointFitResult result;
    result.A.assign(A0, A0 + square);
    result.Lambda.assign(Lambda0, Lambda0 + square);

    WeightResult start = weightFromLambda(Lambda0, dim, WeightRule::inverse);
    if (!start.ok()) {
        result.startCheck = start.check;
        result.exit = JointExit::badLambda;
        result.exitMessage = describeCheck(start.check, "Lambda") +
                             " The joint fit weights f with inv(Lambda) from its first round on.";
        return result;
    }
    result.W = start.W;
    SummedPlan plan = planSummed(moments, result.W, options.workers);
    Likelihood current = likelihoodAt(plan, moments.T, start.logDeterminant, result.A, options);
    result.f = current.f;
    result.gradientNorm = current.gradientNorm;
    result.negLogLikelihood.push_back(current.value);
    // Written as a negation so that a NaN T is caught too. It comes after the first evaluation, so
    // this exit still reports f and its gradient norm at the start.
    if (!(moments.T > 0.0)) {
        result.exit = JointExit::noiseFailed;
        result.noiseFailure = std::isnan(moments.T) ? NoiseFailure::nonFinite : NoiseFailure::noSteps;
        result.exitMessage = describeNoiseFailure(result.noiseFailure);
        return result;
    }

    // A round that stops before its noise update: f and its gradient where
    // the A fit stopped, under the round's weight.
    auto stopBeforeUpdate = [&](JointExit exit, const std::string& message) {
        // The log determinant is passed as 0 because only f and the gradient norm are read. plan
        // still belongs to the round's Lambda, since it is replaced only after a successful
        // update.
        const Likelihood at = likelihoodAt(plan, moments.T, 0.0, result.A, options);
        result.f = at.f;
        result.gradientNorm = at.gradientNorm;
        result.exit = exit;
        result.exitMessage = message;
        return result;
    };
    for (std::size_t round = 1; round <= maxRounds; ++round) {
        // Each A fit starts from the A of the round before, so later rounds continue the descent
        // instead of repeating it.
        result.lastFit = fitTransition(summedFitObjective(plan, options.workers), result.A.data(), options.fit, observer);
        const FitResult& fit = result.lastFit;
        result.iterations += fit.iterations;
        result.evaluations += fit.evaluations;
        result.A = fit.A;
        // Other exits do not end the joint fit: an A fit that used up its iterations still gets
        // its noise update, and the next round resumes from its A.
        if (fit.exit == FitExit::nonFinite)
            return stopBeforeUpdate(JointExit::fitFailed,
                                    "The fit of A in round " + std::to_string(round) + " stopped: " + fit.exitMessage);
        const NoiseUpdate update = updateNoise(moments, result.A.data(), options.form, options.workers);
        if (!update.ok()) {
            result.noiseFailure = update.failure;
            return stopBeforeUpdate(JointExit::noiseFailed, "The noise update in round " + std::to_string(round) +
                                                                " failed: " + describeNoiseFailure(update.failure));
        }
        result.Lambda = update.Lambda;
        result.W = update.W;
        // The new plan is built while the old one still exists, which is why jointFitBytes counts
        // two.
        plan = planSummed(moments, result.W, options.workers);
        const Likelihood next = likelihoodAt(plan, moments.T, update.logDeterminant, result.A, options);
        result.f = next.f;
        result.gradientNorm = next.gradientNorm;
        result.negLogLikelihood.push_back(next.value);
        // Grows together with negLogLikelihood, which stays one entry longer: raised[r - 1] and
        // negLogLikelihood[r] both belong to round r.
        result.raised.push_back(update.raised);
        result.rounds = round;
        const double change = std::fabs(next.value - current.value);
        current = next;
        // This must come before the convergence test: when f overflows, change and scale are both
        // infinite, and inf <= inf would pass as converged.
        if (!std::isfinite(next.value)) {
            result.exit = JointExit::fitFailed;
            result.exitMessage = "The negative log-likelihood is not finite after round " + std::to_string(round) +
                                 " (f overflows at A).";
            return result;
        }
        // Called before the stopping tests, so the observer also sees the round that converges or
        // is the last one allowed.
        if (roundObserver &&
            !roundObserver(JointRound{round, next.value, fit.iterations, fit.exit, update.raised}))
            throw CallInterrupted();
        // The first round is compared with the value at A0 and Lambda0, so a start that is already
        // a fixed point can stop after one round. A last round that meets the tolerance counts as
        // converged, not as maxRounds.
        if (change <= tolerance * next.scale) {
            result.exit = JointExit::converged;
            result.exitMessage = "The negative log-likelihood changed by " +
                                 formatted("%.3g relative in the last round, within Tolerance ",
                                           relative(change, next.scale)) +
                                 formatted("(%g): A and Lambda are a fixed point of the two updates.", tolerance);
            return result;
        }
        if (round == maxRounds) {
            result.exit = JointExit::maxRounds;
            result.exitMessage = "MaxRounds was reached; the negative log-likelihood still changed by " +
                                 formatted("%.3g relative in the last round.", relative(change, next.scale));
            return result;
        }
    }
    result.exit = JointExit::maxRounds;
    result.exitMessage = "MaxRounds was reached.";
    return result;
}

JointFitResult fitJoint(const Moments& moments, const double* A0, const double* Lambda0,
                        const JointFitOptions& options, const FitObserver& observer,
                        const JointRoundObserver& roundObserver) {
    // Held in a named local so that it lives until the fit over its view has returned.
    const ColumnMajorMoments columns = columnMajorMoments(moments);
    return fitJoint(columns.view, A0, Lambda0, options, observer, roundObserver);
}

}  // namespace tarvex
