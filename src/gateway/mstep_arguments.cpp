#include "mstep_arguments.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "host_arrays.h"
#include "option_table.h"

namespace tarvex {

namespace {

const DataPositions momentsPositions{0, 1, -1, 2, 3, 4, 5, -1};  // xtp1, xt, posMeanE, posCovE, dim, numLag

const double largestSize = INT32_MAX;                // host dimensions are 32-bit
const double largestStepCount = 9007199254740992.0;  // 2^53: every count below is exact

// Every fault of a moments struct has the one identifier.
const MatrixFaults momentsFaults{"Tarvex:badMoments", "Tarvex:badMoments"};

const mxArray* fieldOf(const mxArray* M, MomentsField field) { return mxGetField(M, 0, momentsFieldNames[field]); }

// A whole number from `least` to `largest` in field `field` of M.
bool readCountField(const mxArray* M, InputName input, MomentsField field, double least, double largest,
                    std::size_t& count, CallError& error) {
    double number = -1.0;
    readRealScalar(fieldOf(M, field), ScalarClasses::numeric, number);
    if (!(number >= least && number <= largest && number == std::trunc(number)))
        return fail(error, "Tarvex:badMoments", "%s.%s (input %d) must be a whole number from %.0f to %.0f.",
                    input.name, momentsFieldNames[field], input.number, least, largest);
    count = static_cast<std::size_t>(number);
    return true;
}

// T: the steps summed, or with step weights the sum of the weights.
bool readStepsField(const mxArray* M, InputName input, double& T, CallError& error) {
    double number = -1.0;
    readRealScalar(fieldOf(M, M_T), ScalarClasses::numeric, number);
    if (!(number >= 0 && std::isfinite(number)))
        return fail(error, "Tarvex:badMoments", "%s.T (input %d) must be a finite number of at least 0.", input.name,
                    input.number);
    T = number;
    return true;
}

bool readCenteredField(const mxArray* M, InputName input, bool& centered, CallError& error) {
    double value = -1.0;
    readRealScalar(fieldOf(M, M_CENTERED), ScalarClasses::numericOrLogical, value);
    if (value != 0.0 && value != 1.0)
        return fail(error, "Tarvex:badMoments", "%s.centered (input %d) must be true or false.", input.name,
                    input.number);
    centered = value == 1.0;
    return true;
}

// The rule 'InvLambda' names; -1 until a call gives it.
const OptionChoice weightRules[] = {{"reciprocalDiagonal", static_cast<int>(WeightRule::reciprocalDiagonal)},
                                    {"inverse", static_cast<int>(WeightRule::inverse)}};

OptionRow invLambdaOption(int& rule) { return choiceOption("InvLambda", weightRules, rule, -1); }

WeightChoice weightChoiceOf(int rule) {
    return rule < 0 ? WeightChoice{WeightRule::reciprocalDiagonal, false}
                    : WeightChoice{static_cast<WeightRule>(rule), true};
}

// M, then dim x dim matrices named by `squares` in the inputs after it.
bool readMomentsAndSquares(const mxArray* const prhs[], MomentsInput& moments,
                           std::initializer_list<const char*> squares, CallError& error) {
    if (!readMomentsInput(prhs[0], InputName{"M", 1}, moments, error)) return false;
    const std::size_t dim = moments.view.dim;
    int position = 1;
    for (const char* name : squares) {
        if (!checkMatrix(prhs[position], InputName{name, position + 1}, dim, dim, "dim x dim", inputFaults, error))
            return false;
        ++position;
    }
    return true;
}

}  // namespace

bool readMomentsInput(const mxArray* M, InputName input, MomentsInput& moments, CallError& error) {
    if (!mxIsStruct(M) || mxGetNumberOfElements(M) != 1)
        return fail(error, "Tarvex:badMoments", "%s (input %d) must be a 1 x 1 struct made by tarvex_moments.",
                    input.name, input.number);
    for (int field = 0; field < M_FIELD_COUNT; ++field)
        if (field != M_SKIPPED && fieldOf(M, static_cast<MomentsField>(field)) == nullptr)
            return fail(error, "Tarvex:badMoments",
                        "%s (input %d) has no field '%s': it is not a struct made by tarvex_moments.", input.name,
                        input.number, momentsFieldNames[field]);
    MomentsView& view = moments.view;
    view = MomentsView{};
    moments.skipped = 0;
    if (!readCountField(M, input, M_DIM, 0, largestSize, view.dim, error) ||
        !readCountField(M, input, M_NUMLAG, 1, largestSize, view.numLag, error) ||
        !readStepsField(M, input, view.T, error) ||
        (fieldOf(M, M_SKIPPED) != nullptr &&
         !readCountField(M, input, M_SKIPPED, 0, largestStepCount, moments.skipped, error)) ||
        !readCenteredField(M, input, moments.centered, error))
        return false;

    const std::size_t dimE = saturatingProduct(view.dim, view.numLag);
    if (dimE > static_cast<std::size_t>(largestSize))
        return fail(error, "Tarvex:badMoments", "%s (input %d): dimE = dim * numLag = %zu x %zu is too large.",
                    input.name, input.number, view.dim, view.numLag);
    for (int f = firstSumField; f < M_FIELD_COUNT; ++f) {
        const MomentsField field = static_cast<MomentsField>(f);
        std::size_t rows, cols;
        const char* what;
        sumFieldShape(field, view.dim, dimE, rows, cols, what);
        char name[64];
        std::snprintf(name, sizeof name, "%s.%s", input.name, momentsFieldNames[field]);
        const mxArray* sum = fieldOf(M, field);
        if (!checkMatrix(sum, InputName{name, input.number}, rows, cols, what, momentsFaults, error)) return false;
        setViewSum(view, field, mxGetPr(sum));
    }
    return true;
}

bool readMomentsArguments(int nlhs, int nrhs, const mxArray* const prhs[], MomentsArguments& args,
                          CallError& error) {
    const int dataInputs = momentsPositions.numLag + 1;
    if (nrhs < dataInputs)
        return fail(error, "Tarvex:nrhs",
                    "tarvex_moments expects 6 inputs (xtp1, xt, posMeanE, posCovE, dim, numLag) and name-value "
                    "options, got %d inputs.",
                    nrhs);
    if (!checkOutputCount(nlhs, 1, "tarvex_moments", "M", error) ||
        !readCallData(prhs, momentsPositions, LeastLag::one, args.data, error))
        return false;
    const mxArray* weights;
    const OptionRow options[] = {
        threadsOption(args.threads),
        flagOption("Centered", args.centered, false),
        matrixOption("StepWeights", 1, args.data.T, "1 x T", weights),
        flagOption("SkipNonFinite", args.skipNonFinite, false),
    };
    if (!readOptions(nrhs, prhs, dataInputs, options, error)) return false;
    args.stepWeights = weights != nullptr ? mxGetPr(weights) : nullptr;
    for (std::size_t t = 0; args.stepWeights != nullptr && t < args.data.T; ++t)
        if (!(args.stepWeights[t] >= 0))
            return fail(error, "Tarvex:badOption", "The value of 'StepWeights' must be at least 0: entry %zu is %g.",
                        t + 1, args.stepWeights[t]);
    return true;
}

bool readMomentsAddArguments(int nlhs, int nrhs, const mxArray* const prhs[], std::vector<MomentsInput>& inputs,
                             CallError& error) {
    if (nrhs < 2)
        return fail(error, "Tarvex:nrhs", "tarvex_moments_add expects 2 or more moments structs, got %d inputs.",
                    nrhs);
    if (!checkOutputCount(nlhs, 1, "tarvex_moments_add", "M", error)) return false;
    inputs.resize(static_cast<std::size_t>(nrhs));
    double T = 0;
    double skipped = 0;
    for (int k = 0; k < nrhs; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "M%d", k + 1);
        MomentsInput& moments = inputs[k];
        if (!readMomentsInput(prhs[k], InputName{name, k + 1}, moments, error)) return false;
        const MomentsInput& first = inputs[0];
        const MomentsView &a = first.view, &b = moments.view;
        if (b.dim != a.dim || b.numLag != a.numLag || moments.centered != first.centered)
            return fail(error, "Tarvex:momentsMismatch",
                        "M%d (input %d) has dim %zu, numLag %zu, centered %s; M1 has dim %zu, numLag %zu, centered %s: "
                        "only moments of the same model and kind can be added.",
                        k + 1, k + 1, b.dim, b.numLag, moments.centered ? "true" : "false", a.dim, a.numLag,
                        first.centered ? "true" : "false");
        // In the order the sum adds them.
        T += b.T;
        skipped += static_cast<double>(moments.skipped);
        if (!std::isfinite(T))
            return fail(error, "Tarvex:tooLarge", "The T of the moments add up to more than the largest double.");
        if (skipped > largestStepCount)
            return fail(error, "Tarvex:tooLarge", "The moments skip more than 2^53 steps in all.");
    }
    return true;
}

bool readObjectiveArguments(int nlhs, int nrhs, const mxArray* const prhs[], ObjectiveArguments& args,
                            CallError& error) {
    const int dataInputs = 3;
    if (nrhs < dataInputs)
        return fail(error, "Tarvex:nrhs",
                    "tarvex_objective expects 3 inputs (M, A, Lambda) and name-value options, got %d inputs.", nrhs);
    if (!checkOutputCount(nlhs, 2, "tarvex_objective", "f, g", error) ||
        !readMomentsAndSquares(prhs, args.moments, {"A", "Lambda"}, error))
        return false;
    args.wantGradient = nlhs == 2;
    int rule;
    const OptionRow options[] = {
        invLambdaOption(rule),
        threadsOption(args.threads),
    };
    if (!readOptions(nrhs, prhs, dataInputs, options, error)) return false;
    args.weight = weightChoiceOf(rule);
    args.A = mxGetPr(prhs[1]);
    args.Lambda = mxGetPr(prhs[2]);
    return true;
}

bool readNoiseArguments(int nlhs, int nrhs, const mxArray* const prhs[], NoiseArguments& args, CallError& error) {
    const int dataInputs = 2;
    if (nrhs < dataInputs)
        return fail(error, "Tarvex:nrhs", "tarvex_noise expects 2 inputs (M, A) and name-value options, got %d inputs.",
                    nrhs);
    if (!checkOutputCount(nlhs, 1, "tarvex_noise", "Lambda", error) ||
        !readMomentsAndSquares(prhs, args.moments, {"A"}, error))
        return false;
    const OptionChoice forms[] = {{"diagonal", static_cast<int>(NoiseForm::diagonal)},
                                  {"full", static_cast<int>(NoiseForm::full)}};
    const OptionRow options[] = {
        choiceOption("Form", forms, args.form, NoiseForm::diagonal),
        threadsOption(args.threads),
    };
    if (!readOptions(nrhs, prhs, dataInputs, options, error)) return false;
    args.A = mxGetPr(prhs[1]);
    return true;
}

bool readHessianArguments(int nlhs, int nrhs, const mxArray* const prhs[], HessianArguments& args,
                          CallError& error) {
    const int dataInputs = 3;
    if (nrhs < dataInputs)
        return fail(error, "Tarvex:nrhs",
                    "tarvex_hessian expects 3 inputs (M, A, Lambda) and name-value options, got %d inputs.", nrhs);
    if (!checkOutputCount(nlhs, 1, "tarvex_hessian", "H", error) ||
        !readMomentsAndSquares(prhs, args.moments, {"A", "Lambda"}, error))
        return false;
    int rule;
    const OptionRow options[] = {
        invLambdaOption(rule),
        numberOption("Ridge", Bound::atLeast, 0, args.ridge, 0.0),
        threadsOption(args.threads),
    };
    if (!readOptions(nrhs, prhs, dataInputs, options, error)) return false;
    // H is dim^2 x dim^2, whose dimensions the host holds in 32 bits.
    const std::size_t dim = args.moments.view.dim;
    if (dim > 46340)
        return fail(error, "Tarvex:tooLarge", "H would be %zu x %zu: dim^2 is larger than %d.", dim * dim, dim * dim,
                    INT32_MAX);
    args.weight = weightChoiceOf(rule);
    args.A = mxGetPr(prhs[1]);
    args.Lambda = mxGetPr(prhs[2]);
    return true;
}

bool readFitArguments(int nlhs, int nrhs, const mxArray* const prhs[], FitArguments& args, CallError& error) {
    const int dataInputs = 3;
    if (nrhs < dataInputs)
        return fail(error, "Tarvex:nrhs",
                    "tarvex_fit expects 3 inputs (M, A0, Lambda) and name-value options, got %d inputs.", nrhs);
    if (!checkOutputCount(nlhs, 2, "tarvex_fit", "A, info", error) ||
        !readMomentsAndSquares(prhs, args.moments, {"A0", "Lambda"}, error))
        return false;
    args.wantInfo = nlhs == 2;
    const std::size_t dim = args.moments.view.dim;

    const FitOptions defaults;
    args.options = defaults;
    int rule;
    const OptionChoice displays[] = {{"off", 0}, {"iter", 1}};
    const OptionChoice noises[] = {{"fixed", static_cast<int>(NoiseFit::fixed)},
                                   {"diagonal", static_cast<int>(NoiseFit::diagonal)},
                                   {"full", static_cast<int>(NoiseFit::full)}};
    const OptionRow options[] = {
        countOption("MaxIterations", 0, maxFitIterations, args.options.maxIterations, defaults.maxIterations),
        numberOption("GradientTolerance", Bound::above, 0, args.options.gradientTolerance, defaults.gradientTolerance),
        choiceOption("Display", displays, args.display, false),
        invLambdaOption(rule),
        choiceOption("Noise", noises, args.noise, NoiseFit::fixed),
        threadsOption(args.threads),
        maskOption("Fixed", dim, dim, "dim x dim", args.fixed),
        numberOption("Ridge", Bound::atLeast, 0, args.options.ridge, defaults.ridge),
        matrixOption("Prior", dim, dim, "dim x dim", args.prior),
        numberOption("L1", Bound::atLeast, 0, args.options.l1, defaults.l1),
        numberOption("MaxSpectralRadius", Bound::above, 0, args.options.maxSpectralRadius,
                     defaults.maxSpectralRadius),
    };
    if (!readOptions(nrhs, prhs, dataInputs, options, error)) return false;
    args.weight = weightChoiceOf(rule);
    if (args.noise != NoiseFit::fixed && args.weight.given && args.weight.rule != WeightRule::inverse)
        return fail(error, "Tarvex:badOption",
                    "'Noise', '%s' fits Lambda with W = inv(Lambda): it does not go with 'InvLambda', "
                    "'reciprocalDiagonal' (leave 'InvLambda' out, or give 'inverse').",
                    args.noise == NoiseFit::diagonal ? "diagonal" : "full");
    if (args.noise != NoiseFit::fixed) args.weight.rule = WeightRule::inverse;
    args.A0 = mxGetPr(prhs[1]);
    args.Lambda = mxGetPr(prhs[2]);
    return true;
}

FitOptions fitOptionsOf(const FitArguments& args) {
    FitOptions options = args.options;
    const std::size_t count = args.moments.view.dim * args.moments.view.dim;
    if (args.fixed != nullptr) {
        const mxLogical* mask = mxGetLogicals(args.fixed);
        options.fixed.assign(count, false);
        for (std::size_t k = 0; k < count; ++k) options.fixed[k] = mask[k] != 0;
    }
    if (args.prior != nullptr) {
        const double* prior = mxGetPr(args.prior);
        options.prior.assign(prior, prior + count);
    }
    return options;
}

}  // namespace tarvex
