// The M-step functions: each checks its inputs (mstep_arguments), works out
// the memory it needs before it allocates, then computes with the engine's
// moments, summed objective, noise update, Hessian and fits, and hands the
// results to the host through host_arrays.
#include "mstep_functions.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "block_sums.h"
#include "fit_penalty.h"
#include "host_arrays.h"
#include "host_interrupt.h"
#include "joint_fit.h"
#include "memory_check.h"
#include "moments/moments.h"
#include "mstep_arguments.h"
#include "summed/hessian.h"
#include "summed/negative_objective.h"
#include "summed/noise.h"
#include "summed/summed_objective.h"
#include "summed/weights.h"
#include "transition_fit.h"
#include "worker_ranges.h"

namespace tarvex {

namespace {

bool hostRefused(CallError& error, const char* what) {
    return fail(error, "Tarvex:outOfMemory", "The host could not create %s.", what);
}

std::size_t squareBytes(std::size_t dim) {
    return saturatingProduct(saturatingProduct(dim, dim), sizeof(double));
}

// The moments of a checked struct, for adding: copies of its sums.
Moments momentsOf(const MomentsInput& input) {
    Moments moments = momentsFromView(input.view);
    moments.skipped = input.skipped;
    moments.centered = input.centered;
    return moments;
}

// ---- W from Lambda ------------------------------------------------------------------

const char* ruleName(WeightRule rule) {
    return rule == WeightRule::inverse ? "inverse" : "reciprocalDiagonal";
}

// What forming W holds: Lambda's factor, its pivots, the inverse and W.
std::size_t weightBytes(std::size_t dim) { return saturatingProduct(squareBytes(dim), 4); }

// The inverse rule's refusal, naming what the call needs Lambda for.
bool badLambda(const DefinitenessCheck& check, const char* needs, CallError& error) {
    const std::string found = describeCheck(check, "Lambda");
    return fail(error, "Tarvex:badLambda", "Lambda (input 3) must be symmetric positive definite %s: %s", needs,
                found.c_str());
}

// W under the call's rule; the inverse rule refuses a Lambda that is not
// symmetric positive definite (the reciprocal rule takes any Lambda).
bool weightOf(const double* Lambda, std::size_t dim, WeightRule rule, Matrix& W, CallError& error) {
    WeightResult weight = weightFromLambda(Lambda, dim, rule);
    if (!weight.ok()) return badLambda(weight.check, "for 'InvLambda', 'inverse' (W = inv(Lambda))", error);
    W = weight.W;
    return true;
}

bool hasOffDiagonal(const double* Lambda, std::size_t dim) {
    for (std::size_t j = 0; j < dim; ++j)
        for (std::size_t i = 0; i < dim; ++i)
            if (i != j && Lambda[i + j * dim] != 0.0) return true;
    return false;
}

// A fit needs a symmetric positive definite W: for any other, f has no
// minimum or g is not its gradient. The message names the rule and, for a
// full covariance under the reciprocal rule, the inverse one.
bool checkFitWeight(const Matrix& W, const double* Lambda, std::size_t dim, WeightRule rule, CallError& error) {
    const DefinitenessCheck check = checkSymmetricPositiveDefinite(W);
    if (check.passed()) return true;
    std::string found = describeCheck(check, "W");
    if (check.result == Definiteness::nonFinite && check.row == check.column &&
        Lambda[check.row * (dim + 1)] == 0.0)
        found.insert(found.size() - 1,
                     " (Lambda(" + std::to_string(check.row + 1) + "," + std::to_string(check.row + 1) + ") is 0)");
    const bool full = rule == WeightRule::reciprocalDiagonal && hasOffDiagonal(Lambda, dim);
    return fail(error, "Tarvex:badLambda",
                "tarvex_fit needs a symmetric positive definite W (for any other W, f has no minimum or g is not "
                "its gradient); W from Lambda (input 3) under 'InvLambda', '%s'%s is not: %s%s",
                ruleName(rule),
                rule == WeightRule::reciprocalDiagonal ? " (each diagonal entry replaced by its reciprocal)" : "",
                found.c_str(),
                full ? " For a full noise covariance, give 'InvLambda', 'inverse' (W = inv(Lambda))." : "");
}

// ---- Warnings -------------------------------------------------------------------------

// Tarvex:negativeObjective for an f below 0 beyond rounding, where W is
// symmetric positive definite (f then cannot be negative with valid moments).
void warnNegativeObjective(const MomentsView& moments, const Matrix& W, const double* A, double f,
                           CallWarnings& warnings) {
    if (!(f < 0.0) || !checkSymmetricPositiveDefinite(W).passed()) return;
    const NegativeObjective judged = judgeNegativeObjective(moments, W, A, f);
    if (judged.beyondRounding)
        warn(warnings, "Tarvex:negativeObjective",
             "f = %.6g is negative beyond rounding (below -%.3g): f is half an expected squared norm, which valid "
             "moments cannot make negative. posCovE must hold second moments; for covariances, make M with "
             "tarvex_moments(..., 'Centered', true).",
             f, judged.threshold);
}

void warnNoiseFloor(CallWarnings& warnings, const char* which, std::size_t raised, NoiseForm form, double floor) {
    if (raised == 0) return;
    const bool full = form == NoiseForm::full;
    warn(warnings, "Tarvex:noiseFloor",
         "%s raised %zu %s of Lambda to the floor %.6g (1e-12 of the mean of its diagonal, or above), where S(A) / "
         "M.T had them lower: no residual left in that direction, or moments that are not second moments.",
         which, raised, full ? (raised == 1 ? "eigenvalue" : "eigenvalues")
                             : (raised == 1 ? "diagonal entry" : "diagonal entries"),
         floor);
}

// What the moments' checks found: once per call, the count of the steps.
void warnMoments(const MomentsChecks& checks, bool centered, CallWarnings& warnings) {
    if (!centered && checks.notSecondMoment > 0)
        warn(warnings, "Tarvex:notSecondMoment",
             "In %zu step%s, a diagonal entry of posCovE is below posMeanE.^2 beyond rounding: posCovE must hold "
             "second moments E[e*e'] = covariance + posMeanE*posMeanE'. If it holds covariances, give "
             "'Centered', true.",
             checks.notSecondMoment, checks.notSecondMoment == 1 ? "" : "s");
    if (centered && checks.negativeVariance > 0)
        warn(warnings, "Tarvex:negativeVariance",
             "In %zu step%s, a diagonal entry of posCovE is negative: with 'Centered', true posCovE must hold "
             "covariances, whose diagonal is never negative.",
             checks.negativeVariance, checks.negativeVariance == 1 ? "" : "s");
}

// ---- Memory -------------------------------------------------------------------------

// What an evaluation holds: the plan, what planning takes besides (a copy of
// the sums at most and a dimE x dimE page), and the gradient.
std::size_t evaluationBytes(const MomentsView& moments) {
    const std::size_t dim = moments.dim, numLag = moments.numLag;
    const std::size_t dimE = saturatingProduct(dim, numLag);
    const std::size_t planning =
        saturatingSum(momentsBytes(dim, numLag), saturatingProduct(saturatingProduct(dimE, dimE), sizeof(double)));
    return saturatingSum(saturatingSum(planning, summedPlanBytes(dim, numLag)), squareBytes(dim));
}

// Besides the evaluation: W, and the judgement of a negative f.
std::size_t objectiveBytes(const MomentsView& moments) {
    return saturatingSum(saturatingSum(evaluationBytes(moments), weightBytes(moments.dim)),
                         negativeObjectiveBytes(moments.dim, moments.numLag));
}

NoiseForm noiseFormOf(const FitArguments& args) {
    return args.noise == NoiseFit::full ? NoiseForm::full : NoiseForm::diagonal;
}

// The joint fit's options for the fit's own: the penalty, when there is one,
// joins its negative log-likelihood.
JointFitOptions jointOptionsOf(const FitArguments& args, const FitOptions& fit) {
    JointFitOptions joint;
    joint.form = noiseFormOf(args);
    joint.fit = fit;
    const std::size_t dim = args.moments.view.dim;
    if (penalised(fit)) joint.penalty = [&fit, dim](const double* A) { return fitPenalty(fit, A, dim); };
    return joint;
}

// The fit holds its own vectors and L-BFGS's pairs besides the plan, and its
// result: A and f of every iteration (for info); the joint fit its rounds.
std::size_t fitBytes(const FitArguments& args) {
    const MomentsView& m = args.moments.view;
    const std::size_t history = saturatingProduct(saturatingSum(args.options.maxIterations, 1), sizeof(double));
    const std::size_t fit =
        args.noise == NoiseFit::fixed
            ? saturatingSum(saturatingSum(evaluationBytes(m), fitWorkingBytes(m.dim)),
                            saturatingSum(squareBytes(m.dim), history))
            : saturatingSum(saturatingSum(jointFitBytes(m.dim, m.numLag, jointOptionsOf(args, args.options)),
                                          evaluationBytes(m)),
                            noiseBytes(m.dim, m.numLag));
    // Besides: W, the judgement of a negative f, and the copies of 'Fixed' and 'Prior'.
    const std::size_t options = saturatingProduct(squareBytes(m.dim), 2);
    return saturatingSum(saturatingSum(fit, weightBytes(m.dim)),
                         saturatingSum(negativeObjectiveBytes(m.dim, m.numLag), options));
}

// ---- The fit's report ------------------------------------------------------------

FitInfo plainFitInfo(const FitResult& fit, const double* Lambda, std::size_t dim) {
    FitInfo info;
    info.iterations = fit.iterations;
    info.evaluations = fit.evaluations;
    info.f = fit.f;
    info.objective = fit.objective;
    info.gradientNorm = fit.gradientNorm;
    info.boundActive = fit.boundActive;
    info.exitReason = fitExitName(fit.exit);
    info.exitMessage = fit.exitMessage.c_str();
    info.fHistory = &fit.fHistory;
    info.Lambda = Lambda;
    info.dim = dim;
    return info;
}

// f is the minimised value at A for the last W: f plus the penalty.
FitInfo jointFitInfo(const JointFitResult& joint, const FitOptions& options, std::size_t dim) {
    FitInfo info;
    info.iterations = joint.iterations;
    info.evaluations = joint.evaluations;
    info.f = penalised(options) ? joint.f + fitPenalty(options, joint.A.data(), dim) : joint.f;
    info.objective = joint.f;
    info.gradientNorm = joint.gradientNorm;
    info.boundActive = joint.lastFit.boundActive;
    info.exitReason = jointExitName(joint.exit);
    info.exitMessage = joint.exitMessage.c_str();
    info.fHistory = &joint.lastFit.fHistory;
    info.Lambda = joint.Lambda.data();
    info.dim = dim;
    info.negLogLikelihood = &joint.negLogLikelihood;
    info.noiseRounds = joint.rounds;
    return info;
}

bool storeFit(const std::vector<double>& A, const FitInfo& info, bool wantInfo, mxArray* plhs[],
              CallError& error) {
    if (!storeHostMatrix(A.data(), info.dim, info.dim, &plhs[0])) return hostRefused(error, "A");
    return !wantInfo || storeFitInfo(info, &plhs[1]) || hostRefused(error, "info");
}

}  // namespace

// M = tarvex_moments(xtp1, xt, posMeanE, posCovE, dim, numLag, 'Threads', N, 'Centered', C,
//                    'StepWeights', w, 'SkipNonFinite', S)
bool runMoments(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], CallError& error,
                CallWarnings& warnings) {
    MomentsArguments args;
    if (!readMomentsArguments(nlhs, nrhs, prhs, args, error)) return false;
    const CallData& data = args.data;
    const std::size_t needed = saturatingSum(momentsWorkingBytes(data.dim, data.numLag, data.T, args.threads),
                                             saturatingProduct(momentsBytes(data.dim, data.numLag), 2));
    if (!checkMemory(needed, "tarvex_moments", error)) return false;
    return guarded("computing the moments", error, [&] {
        return runInterruptible(error, [&](CallInterrupt* interrupt) {
            const StepArrays steps{data.xtp1, data.xt, data.posMeanE, data.posCovE, data.T};
            MomentsOptions options;
            options.centered = args.centered;
            options.stepWeights = args.stepWeights;
            options.skipNonFinite = args.skipNonFinite;
            CallWorkers workers(workerCount(args.threads, blockCount(data.T, momentsBlockSteps)), interrupt);
            MomentsChecks checks;
            const Moments moments = computeMoments(steps, data.dim, data.numLag, options, workers, &checks);
            warnMoments(checks, args.centered, warnings);
            return storeMoments(moments, &plhs[0]) || hostRefused(error, "M");
        });
    });
}

// M = tarvex_moments_add(M1, M2, ...)
bool runMomentsAdd(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], CallError& error, CallWarnings&) {
    return guarded("adding the moments", error, [&] {
        std::vector<MomentsInput> inputs;
        if (!readMomentsAddArguments(nlhs, nrhs, prhs, inputs, error)) return false;
        // The sum so far, the next operand, their sum and the host's copy.
        const MomentsView& first = inputs.front().view;
        const std::size_t needed = saturatingProduct(momentsBytes(first.dim, first.numLag), 4);
        if (!checkMemory(needed, "tarvex_moments_add", error)) return false;
        Moments sum = momentsOf(inputs.front());
        for (std::size_t k = 1; k < inputs.size(); ++k) sum = addMoments(sum, momentsOf(inputs[k]));
        return storeMoments(sum, &plhs[0]) || hostRefused(error, "M");
    });
}

// [f, g] = tarvex_objective(M, A, Lambda, 'InvLambda', R, 'Threads', N)
bool runObjective(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], CallError& error,
                  CallWarnings& warnings) {
    ObjectiveArguments args;
    if (!readObjectiveArguments(nlhs, nrhs, prhs, args, error)) return false;
    const MomentsView& moments = args.moments.view;
    if (!checkMemory(objectiveBytes(moments), "tarvex_objective", error)) return false;
    const mwSize dim = static_cast<mwSize>(moments.dim);
    double* g = nullptr;
    if (args.wantGradient) {
        plhs[1] = mxCreateDoubleMatrix(dim, dim, mxREAL);
        if (plhs[1] == nullptr) return hostRefused(error, "g");
        g = mxGetPr(plhs[1]);
    }
    double f = 0;
    if (!guarded("evaluating the objective", error, [&] {
            Matrix W;
            if (!weightOf(args.Lambda, moments.dim, args.weight.rule, W, error)) return false;
            CallWorkers workers(workerCount(args.threads, summedWorkers(moments.dim, moments.numLag)), nullptr);
            f = evaluateSummed(planSummed(moments, W, &workers), args.A, g, &workers);
            warnNegativeObjective(moments, W, args.A, f, warnings);
            return true;
        }))
        return false;
    return storeScalar(f, &plhs[0]) || hostRefused(error, "f");
}

// Lambda = tarvex_noise(M, A, 'Form', F, 'Threads', N)
bool runNoise(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], CallError& error,
              CallWarnings& warnings) {
    NoiseArguments args;
    if (!readNoiseArguments(nlhs, nrhs, prhs, args, error)) return false;
    const MomentsView& moments = args.moments.view;
    const std::size_t needed = saturatingSum(noiseBytes(moments.dim, moments.numLag), squareBytes(moments.dim));
    if (!checkMemory(needed, "tarvex_noise", error)) return false;
    return guarded("updating the noise", error, [&] {
        CallWorkers workers(workerCount(args.threads, noiseWorkers(moments.dim, moments.numLag)), nullptr);
        const NoiseUpdate update = updateNoise(moments, args.A, args.form, &workers);
        if (!update.ok())
            return fail(error, "Tarvex:noiseFailed", "No noise covariance can be formed: %s",
                        describeNoiseFailure(update.failure).c_str());
        warnNoiseFloor(warnings, "tarvex_noise", update.raised, args.form, update.floor);
        return storeHostMatrix(update.Lambda.data(), moments.dim, moments.dim, &plhs[0]) ||
               hostRefused(error, "Lambda");
    });
}

// H = tarvex_hessian(M, A, Lambda, 'InvLambda', R, 'Ridge', r, 'Threads', N)
bool runHessian(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], CallError& error, CallWarnings&) {
    HessianArguments args;
    if (!readHessianArguments(nlhs, nrhs, prhs, args, error)) return false;
    const MomentsView& moments = args.moments.view;
    const std::size_t dim = moments.dim, entries = dim * dim;
    const unsigned workers = workerCount(args.threads, entries);
    const std::size_t working = std::max(hessianWorkingBytes(dim, moments.numLag, true, workers),
                                         hessianWorkingBytes(dim, moments.numLag, false, workers));
    const std::size_t needed = saturatingSum(saturatingSum(saturatingProduct(squareBytes(dim), entries), working),
                                             weightBytes(dim));
    if (!checkMemory(needed, "tarvex_hessian", error)) return false;
    // W first: a refused Lambda allocates no H.
    Matrix W;
    if (!guarded("forming W", error, [&] { return weightOf(args.Lambda, dim, args.weight.rule, W, error); }))
        return false;
    plhs[0] = mxCreateDoubleMatrix(static_cast<mwSize>(entries), static_cast<mwSize>(entries), mxREAL);
    if (plhs[0] == nullptr) return hostRefused(error, "H");
    double* H = mxGetPr(plhs[0]);
    return guarded("computing the Hessian", error, [&] {
        return runInterruptible(error, [&](CallInterrupt* interrupt) {
            CallWorkers callWorkers(workers, interrupt);
            summedHessian(moments, W, args.A, args.ridge, &callWorkers, H);
            return true;
        });
    });
}

// [A, info] = tarvex_fit(M, A0, Lambda, 'MaxIterations', K, 'GradientTolerance', G, 'Display', D,
//                        'InvLambda', R, 'Noise', N, 'Threads', T, 'Fixed', F, 'Ridge', r, 'Prior', P,
//                        'L1', l, 'MaxSpectralRadius', rho)
bool runFit(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], CallError& error, CallWarnings& warnings) {
    FitArguments args;
    if (!readFitArguments(nlhs, nrhs, prhs, args, error)) return false;
    if (!checkMemory(fitBytes(args), "tarvex_fit", error)) return false;
    const MomentsView& moments = args.moments.view;
    const std::size_t dim = moments.dim;
    return guarded("fitting A", error, [&] {
        Matrix W;
        if (args.noise == NoiseFit::fixed) {
            if (!weightOf(args.Lambda, dim, args.weight.rule, W, error) ||
                !checkFitWeight(W, args.Lambda, dim, args.weight.rule, error))
                return false;
        } else {
            const WeightResult start = weightFromLambda(args.Lambda, dim, WeightRule::inverse);
            if (!start.ok())
                return badLambda(start.check, args.noise == NoiseFit::full
                                                  ? "for 'Noise', 'full' (the fit starts from W = inv(Lambda))"
                                                  : "for 'Noise', 'diagonal' (the fit starts from W = inv(Lambda))",
                                 error);
        }
        const FitOptions options = fitOptionsOf(args);
        return runInterruptible(error, [&](CallInterrupt* interrupt) {
            // One set of workers for every evaluation (and noise update) of the fit.
            const std::size_t numLag = moments.numLag;
            const unsigned most = args.noise == NoiseFit::fixed
                                      ? summedWorkers(dim, numLag)
                                      : std::max(summedWorkers(dim, numLag), noiseWorkers(dim, numLag));
            CallWorkers workers(workerCount(args.threads, most), interrupt);
            // The fit calls the observers on this thread, the one that may
            // print and ask the host for Ctrl-C.
            const bool display = args.display;
            const FitObserver observer = [display, interrupt](const FitIteration& step) {
                if (display)
                    mexPrintf("%10zu  %22.15e  %13.6e  %13.6e\n", step.iteration, step.f, step.gradientNorm,
                              step.step);
                return !interrupt->pollHost();
            };
            if (display) mexPrintf("%10s  %22s  %13s  %13s\n", "Iteration", "f(A)", "|gradient|", "step");
            try {
                if (args.noise == NoiseFit::fixed) {
                    const SummedPlan plan = planSummed(moments, W, &workers);
                    const FitResult fit = fitTransition(summedFitObjective(plan, &workers), args.A0, options, observer);
                    if (display) mexPrintf("tarvex_fit: %s\n", fit.exitMessage.c_str());
                    warnNegativeObjective(moments, W, fit.A.data(), fit.objective, warnings);
                    return storeFit(fit.A, plainFitInfo(fit, args.Lambda, dim), args.wantInfo, plhs, error);
                }
                const JointRoundObserver rounds = [display, interrupt](const JointRound& round) {
                    if (display)
                        mexPrintf("Round %zu: negative log-likelihood %.15e after %zu iterations\n", round.round,
                                  round.negLogLikelihood, round.fitIterations);
                    return !interrupt->pollHost();
                };
                JointFitOptions jointOptions = jointOptionsOf(args, options);
                jointOptions.workers = &workers;
                const JointFitResult joint = fitJoint(moments, args.A0, args.Lambda, jointOptions, observer, rounds);
                if (joint.exit == JointExit::badLambda)
                    return badLambda(joint.startCheck, "for a joint fit of the noise", error);
                if (display) mexPrintf("tarvex_fit: %s\n", joint.exitMessage.c_str());
                if (!joint.raised.empty() && joint.raised.back() > 0) {
                    // Lambda is the noise update at A, bit for bit: again, for its floor.
                    const NoiseUpdate last = updateNoise(moments, joint.A.data(), noiseFormOf(args), &workers);
                    warnNoiseFloor(warnings, "The fit's last noise update", last.raised, noiseFormOf(args),
                                   last.floor);
                }
                warnNegativeObjective(moments, joint.W, joint.A.data(), joint.f, warnings);
                return storeFit(joint.A, jointFitInfo(joint, options, dim), args.wantInfo, plhs, error);
            } catch (const InfeasibleSpectralBound& refused) {
                return fail(error, "Tarvex:infeasibleBound", "%s", refused.what());
            } catch (const SpectralBoundUnreached& refused) {
                return fail(error, "Tarvex:boundUnreached", "%s", refused.what());
            }
        });
    });
}

}  // namespace tarvex
