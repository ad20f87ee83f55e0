// The checklists of the M-step functions, each reached as Tarvex('name', ...):
//   M = tarvex_moments(xtp1, xt, posMeanE, posCovE, dim, numLag, 'Threads', N, 'Centered', C,
//                      'StepWeights', w, 'SkipNonFinite', S)
//   M = tarvex_moments_add(M1, M2, ...)
//   [f, g] = tarvex_objective(M, A, Lambda, 'InvLambda', R, 'Threads', N)
//   Lambda = tarvex_noise(M, A, 'Form', F, 'Threads', N)
//   H = tarvex_hessian(M, A, Lambda, 'InvLambda', R, 'Ridge', r, 'Threads', N)
//   [A, info] = tarvex_fit(M, A0, Lambda, 'MaxIterations', K, 'GradientTolerance', G, 'Display', D,
//                          'InvLambda', R, 'Noise', N, 'Threads', T, 'Fixed', F, 'Ridge', r, 'Prior', P,
//                          'L1', l, 'MaxSpectralRadius', rho)
// Each receives the inputs after the function's name, numbered as the .m
// function numbers them: counts, then each argument by name, then shapes,
// then one table of options. The moments and the array options are views of
// the host's arrays; reading allocates nothing.
#ifndef TARVEX_MSTEP_ARGUMENTS_H
#define TARVEX_MSTEP_ARGUMENTS_H

#include <cstddef>
#include <vector>

#include "argument_checks.h"
#include "call_data.h"
#include "call_error.h"
#include "host.h"
#include "moments/moments.h"
#include "summed/noise.h"
#include "summed/weights.h"
#include "transition_fit.h"

namespace tarvex {

// A checked moments struct, read once: its sizes, T and sums in place (the
// view points into the host's arrays), and its skipped steps and kind.
struct MomentsInput {
    MomentsView view;
    std::size_t skipped;
    bool centered;
};

// Whether M is a struct as tarvex_moments makes it: 1 x 1, every field
// (skipped may be missing, in structs of earlier versions: 0 skipped); dim,
// numLag (at least 1) and skipped whole numbers, T a finite number of at
// least 0, centered true or false, the sums real double matrices of their
// shapes. Tarvex:badMoments otherwise.
bool readMomentsInput(const mxArray* M, InputName input, MomentsInput& moments, CallError& error);

struct MomentsArguments {
    CallData data;
    unsigned threads;
    bool centered;
    const double* stepWeights;  // 'StepWeights' (1 x T, finite, at least 0), or null
    bool skipNonFinite;
};
bool readMomentsArguments(int nlhs, int nrhs, const mxArray* const prhs[], MomentsArguments& args,
                          CallError& error);

// Two or more moments of the same dim, numLag and centered (else
// Tarvex:momentsMismatch), each read once into inputs. It allocates: call it
// where an allocation failure is caught (guarded).
bool readMomentsAddArguments(int nlhs, int nrhs, const mxArray* const prhs[], std::vector<MomentsInput>& inputs,
                             CallError& error);

// 'InvLambda': the rule that forms W from Lambda (weights.h), and whether the
// call named it (a joint fit refuses an explicit 'reciprocalDiagonal').
struct WeightChoice {
    WeightRule rule;
    bool given;
};

struct ObjectiveArguments {
    MomentsInput moments;
    const double* A;
    const double* Lambda;
    WeightChoice weight;
    unsigned threads;
    bool wantGradient;
};
bool readObjectiveArguments(int nlhs, int nrhs, const mxArray* const prhs[], ObjectiveArguments& args,
                            CallError& error);

//   Lambda = tarvex_noise(M, A, 'Form', F, 'Threads', N)
struct NoiseArguments {
    MomentsInput moments;
    const double* A;
    NoiseForm form;
    unsigned threads;
};
bool readNoiseArguments(int nlhs, int nrhs, const mxArray* const prhs[], NoiseArguments& args, CallError& error);

//   H = tarvex_hessian(M, A, Lambda, 'InvLambda', R, 'Ridge', r, 'Threads', N)
struct HessianArguments {
    MomentsInput moments;
    const double* A;
    const double* Lambda;
    WeightChoice weight;
    double ridge;
    unsigned threads;
};
bool readHessianArguments(int nlhs, int nrhs, const mxArray* const prhs[], HessianArguments& args,
                          CallError& error);

// 'Noise': 'fixed' keeps Lambda as given; 'diagonal' and 'full' fit it with A.
enum class NoiseFit { fixed, diagonal, full };

// The fit's options as read: FitOptions' numbers, and the host's arrays of
// 'Fixed' and 'Prior' (null when not given), which fitOptionsOf copies.
struct FitArguments {
    MomentsInput moments;
    const double* A0;
    const double* Lambda;
    WeightChoice weight;
    NoiseFit noise;
    FitOptions options;  // maxIterations, gradientTolerance, ridge, l1, maxSpectralRadius
    const mxArray* fixed;
    const mxArray* prior;
    unsigned threads;
    bool display;  // 'Display', 'iter'
    bool wantInfo;
};
bool readFitArguments(int nlhs, int nrhs, const mxArray* const prhs[], FitArguments& args, CallError& error);

// The whole FitOptions of checked arguments, 'Fixed' and 'Prior' copied. It
// allocates: call it where an allocation failure is caught (guarded).
FitOptions fitOptionsOf(const FitArguments& args);

// The largest 'MaxIterations' (f of every iteration is kept for info).
const double maxFitIterations = 1e7;

}  // namespace tarvex

#endif
