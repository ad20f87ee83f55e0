// The M-step functions: each checks its inputs (mstep_arguments), works out
// the memory it needs before it allocates, then computes with the engine's
// moments, summed objective and fit, and hands the results to the host
// through host_arrays.
#include "mstep_functions.h"

#include <vector>

#include "host_arrays.h"
#include "host_interrupt.h"
#include "memory_check.h"
#include "moments/moments.h"
#include "mstep_arguments.h"
#include "summed/summed_objective.h"
#include "transition_fit.h"

namespace tarvex {

namespace {

bool hostRefused(CallError& error, const char* what) {
    return fail(error, "Tarvex:outOfMemory", "The host could not create %s.", what);
}

// The moments of a checked struct, for adding: copies of its sums.
Moments momentsOf(const MomentsInput& input) {
    Moments moments = momentsFromView(input.view);
    moments.skipped = input.skipped;
    moments.centered = input.centered;
    return moments;
}

// The plan reads the sums in place from the host's arrays.
SummedPlan summedPlanOf(const MomentsInput& moments, const double* Lambda) {
    return planSummed(moments.view, invLambdaFromHost(Lambda, moments.view.dim));
}

// What an evaluation holds: the plan, what planning takes besides (a copy of
// the sums at most and a dimE x dimE page), and the gradient.
std::size_t evaluationBytes(const MomentsInput& moments) {
    const std::size_t dim = moments.view.dim, numLag = moments.view.numLag;
    const std::size_t dimE = saturatingProduct(dim, numLag);
    const std::size_t square = saturatingProduct(saturatingProduct(dim, dim), sizeof(double));
    const std::size_t planning =
        saturatingSum(momentsBytes(dim, numLag), saturatingProduct(saturatingProduct(dimE, dimE), sizeof(double)));
    return saturatingSum(saturatingSum(planning, summedPlanBytes(dim, numLag)), square);
}

// The fit holds its own vectors and L-BFGS's pairs besides the plan, and its
// result: A and f of every iteration (for info).
std::size_t fitBytes(const FitArguments& args) {
    const std::size_t dim = args.moments.view.dim;
    const std::size_t square = saturatingProduct(saturatingProduct(dim, dim), sizeof(double));
    const std::size_t history = saturatingProduct(saturatingSum(args.options.maxIterations, 1), sizeof(double));
    return saturatingSum(saturatingSum(evaluationBytes(args.moments), fitWorkingBytes(dim)),
                         saturatingSum(square, history));
}

}  // namespace

// M = tarvex_moments(xtp1, xt, posMeanE, posCovE, dim, numLag, 'Threads', N, 'Centered', C)
bool runMoments(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], CallError& error, CallWarnings&) {
    MomentsArguments args;
    if (!readMomentsArguments(nlhs, nrhs, prhs, args, error)) return false;
    const CallData& data = args.data;
    const std::size_t needed = saturatingSum(momentsWorkingBytes(data.dim, data.numLag, data.T, args.threads),
                                             saturatingProduct(momentsBytes(data.dim, data.numLag), 2));
    if (!checkMemory(needed, "tarvex_moments", error)) return false;
    return guarded("computing the moments", error, [&] {
        return runInterruptible(error, [&](CallInterrupt* interrupt) {
            const StepArrays steps{data.xtp1, data.xt, data.posMeanE, data.posCovE, data.T};
            const Moments moments =
                computeMoments(steps, data.dim, data.numLag, args.centered, args.threads, interrupt);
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

// [f, g] = tarvex_objective(M, A, Lambda)
bool runObjective(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], CallError& error, CallWarnings&) {
    ObjectiveArguments args;
    if (!readObjectiveArguments(nlhs, nrhs, prhs, args, error)) return false;
    if (!checkMemory(evaluationBytes(args.moments), "tarvex_objective", error)) return false;
    const mwSize dim = static_cast<mwSize>(args.moments.view.dim);
    double* g = nullptr;
    if (args.wantGradient) {
        plhs[1] = mxCreateDoubleMatrix(dim, dim, mxREAL);
        if (plhs[1] == nullptr) return hostRefused(error, "g");
        g = mxGetPr(plhs[1]);
    }
    double f = 0;
    if (!guarded("evaluating the objective", error, [&] {
            f = evaluateSummed(summedPlanOf(args.moments, args.Lambda), args.A, g);
            return true;
        }))
        return false;
    return storeScalar(f, &plhs[0]) || hostRefused(error, "f");
}

// [A, info] = tarvex_fit(M, A0, Lambda, 'MaxIterations', K, 'GradientTolerance', G, 'Display', D)
bool runFit(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], CallError& error, CallWarnings&) {
    FitArguments args;
    if (!readFitArguments(nlhs, nrhs, prhs, args, error)) return false;
    if (!checkMemory(fitBytes(args), "tarvex_fit", error)) return false;
    return guarded("fitting A", error, [&] {
        return runInterruptible(error, [&](CallInterrupt* interrupt) {
            const SummedPlan plan = summedPlanOf(args.moments, args.Lambda);
            // The fit calls the observer on this thread, the one that may
            // print and ask the host for Ctrl-C.
            const bool display = args.display;
            const FitObserver observer = [display, interrupt](const FitIteration& step) {
                if (display)
                    mexPrintf("%10zu  %22.15e  %13.6e  %13.6e\n", step.iteration, step.f, step.gradientNorm,
                              step.step);
                return !interrupt->pollHost();
            };
            if (display) mexPrintf("%10s  %22s  %13s  %13s\n", "Iteration", "f(A)", "|gradient|", "step");
            const FitResult fit = fitTransition(plan, args.A0, args.options, observer);
            if (display) mexPrintf("tarvex_fit: %s\n", fit.exitMessage.c_str());
            const std::size_t dim = args.moments.view.dim;
            if (!storeHostMatrix(fit.A.data(), dim, dim, &plhs[0]))
                return hostRefused(error, "A");
            return !args.wantInfo || storeFitInfo(fit, &plhs[1]) || hostRefused(error, "info");
        });
    });
}

}  // namespace tarvex
