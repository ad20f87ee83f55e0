// The checklists of the M-step functions: counts, then each argument by name,
// then shapes and options, with the checks of call_arguments.
#include "mstep_arguments.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "host_arrays.h"

namespace tarvex {

namespace {

const double largestSize = INT32_MAX;            // host dimensions are 32-bit
const double largestStepCount = 9007199254740992.0;  // 2^53: every count below is exact

bool badMoments(CallError& error, InputName input, const char* problem) {
    return fail(error, "Tarvex:badMoments", "%s (input %d) %s", input.name, input.number, problem);
}

// A whole number from `least` to `largest` in field `field` of M.
bool readCountField(const mxArray* M, InputName input, MomentsField field, double least, double largest,
                    std::size_t& count, CallError& error) {
    const mxArray* value = mxGetField(M, 0, momentsFieldNames[field]);
    const bool scalar = mxIsNumeric(value) && !mxIsComplex(value) && mxGetNumberOfElements(value) == 1;
    const double number = scalar ? mxGetScalar(value) : -1.0;
    if (!(number >= least && number <= largest && number == std::trunc(number)))
        return fail(error, "Tarvex:badMoments", "%s.%s (input %d) must be a whole number from %.0f to %.0f.",
                    input.name, momentsFieldNames[field], input.number, least, largest);
    count = static_cast<std::size_t>(number);
    return true;
}

bool checkNoMoreOutputs(int nlhs, int most, const char* function, const char* outputs, CallError& error) {
    if (nlhs <= most) return true;
    return fail(error, "Tarvex:nlhs", "%s returns at most %d output%s (%s), %d requested.", function, most,
                most == 1 ? "" : "s", outputs, nlhs);
}

}  // namespace

bool readMomentsInput(const mxArray* M, InputName input, MomentsInput& moments, CallError& error) {
    if (!mxIsStruct(M) || mxGetNumberOfElements(M) != 1)
        return badMoments(error, input, "must be a 1 x 1 struct made by tarvex_moments.");
    for (int field = 0; field < M_FIELD_COUNT; ++field)
        if (mxGetField(M, 0, momentsFieldNames[field]) == nullptr)
            return fail(error, "Tarvex:badMoments",
                        "%s (input %d) has no field '%s': it is not a struct made by tarvex_moments.", input.name,
                        input.number, momentsFieldNames[field]);
    moments.array = M;
    if (!readCountField(M, input, M_DIM, 0, largestSize, moments.dim, error) ||
        !readCountField(M, input, M_NUMLAG, 2, largestSize, moments.numLag, error) ||
        !readCountField(M, input, M_T, 0, largestStepCount, moments.T, error))
        return false;
    const mxArray* centered = mxGetField(M, 0, momentsFieldNames[M_CENTERED]);
    const bool flag = (mxIsLogical(centered) || mxIsNumeric(centered)) && !mxIsComplex(centered) &&
                      mxGetNumberOfElements(centered) == 1;
    const double value = flag ? mxGetScalar(centered) : -1.0;
    if (value != 0.0 && value != 1.0)
        return fail(error, "Tarvex:badMoments", "%s.centered (input %d) must be true or false.", input.name,
                    input.number);
    moments.centered = value == 1.0;

    const std::size_t dimE = saturatingProduct(moments.dim, moments.numLag);
    if (dimE > static_cast<std::size_t>(largestSize))
        return fail(error, "Tarvex:badMoments", "%s (input %d): dimE = dim * numLag = %zu x %zu is too large.",
                    input.name, input.number, moments.dim, moments.numLag);
    for (int field = firstSumField; field < M_FIELD_COUNT; ++field) {
        std::size_t rows, cols;
        const char* what;
        sumFieldShape(static_cast<MomentsField>(field), moments.dim, dimE, rows, cols, what);
        char name[64];
        std::snprintf(name, sizeof name, "%s.%s", input.name, momentsFieldNames[field]);
        const mxArray* sum = mxGetField(M, 0, momentsFieldNames[field]);
        if (!checkMatrix(sum, InputName{name, input.number}, rows, cols, what, error)) {
            // every fault of a moments struct has the one identifier
            std::snprintf(error.identifier, sizeof error.identifier, "%s", "Tarvex:badMoments");
            return false;
        }
    }
    return true;
}

bool readMomentsArguments(int nlhs, int nrhs, const mxArray* const prhs[], MomentsArguments& args,
                          CallError& error) {
    const int inputs = momentsPositions.numLag + 1;
    if (nrhs < inputs)
        return fail(error, "Tarvex:nrhs",
                    "tarvex_moments expects 6 inputs (xtp1, xt, posMeanE, posCovE, dim, numLag) and name-value "
                    "options, got %d inputs.",
                    nrhs);
    if (!checkNoMoreOutputs(nlhs, 1, "tarvex_moments", "M", error)) return false;
    if (!readCallData(prhs, momentsPositions, args.data, error)) return false;

    const char* const known = "'Threads' or 'Centered'";
    args.threads = 1;
    args.centered = false;
    for (int position = inputs; position < nrhs; position += 2) {
        char name[32];
        if (!readOptionName(nrhs, prhs, position, known, name, sizeof name, error)) return false;
        if (sameName(name, "Threads")) {
            if (!readThreadsOption(prhs[position + 1], args.threads, error)) return false;
        } else if (sameName(name, "Centered")) {
            if (!readFlagOption("Centered", prhs[position + 1], args.centered, error)) return false;
        } else {
            return unknownOption(name, known, error);
        }
    }
    return true;
}

bool readMomentsAddArguments(int nlhs, int nrhs, const mxArray* const prhs[], MomentsAddArguments& args,
                             CallError& error) {
    if (nrhs < 2)
        return fail(error, "Tarvex:nrhs", "tarvex_moments_add expects 2 or more moments structs, got %d inputs.",
                    nrhs);
    if (!checkNoMoreOutputs(nlhs, 1, "tarvex_moments_add", "M", error)) return false;
    args.count = nrhs;
    args.inputs = prhs;
    for (int k = 0; k < nrhs; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "M%d", k + 1);
        MomentsInput moments;
        if (!readMomentsInput(prhs[k], InputName{name, k + 1}, moments, error)) return false;
        if (k == 0) {
            args.first = moments;
            continue;
        }
        const MomentsInput& first = args.first;
        if (moments.dim != first.dim || moments.numLag != first.numLag || moments.centered != first.centered)
            return fail(error, "Tarvex:momentsMismatch",
                        "M%d (input %d) has dim %zu, numLag %zu, centered %s; M1 has dim %zu, numLag %zu, centered %s: "
                        "only moments of the same model and kind can be added.",
                        k + 1, k + 1, moments.dim, moments.numLag, moments.centered ? "true" : "false", first.dim,
                        first.numLag, first.centered ? "true" : "false");
        if (static_cast<double>(first.T) + static_cast<double>(moments.T) > largestStepCount)
            return fail(error, "Tarvex:tooLarge", "The moments hold more than 2^53 steps in all.");
    }
    return true;
}

bool readObjectiveArguments(int nlhs, int nrhs, const mxArray* const prhs[], ObjectiveArguments& args,
                            CallError& error) {
    if (nrhs != 3)
        return fail(error, "Tarvex:nrhs", "tarvex_objective expects 3 inputs (M, A, Lambda), got %d.", nrhs);
    if (!checkNoMoreOutputs(nlhs, 2, "tarvex_objective", "f, g", error)) return false;
    args.wantGradient = nlhs == 2;
    if (!readMomentsInput(prhs[0], InputName{"M", 1}, args.moments, error)) return false;
    const std::size_t dim = args.moments.dim;
    if (!checkMatrix(prhs[1], InputName{"A", 2}, dim, dim, "dim x dim", error) ||
        !checkMatrix(prhs[2], InputName{"Lambda", 3}, dim, dim, "dim x dim", error))
        return false;
    args.A = mxGetPr(prhs[1]);
    args.Lambda = mxGetPr(prhs[2]);
    return true;
}

bool readFitArguments(int nlhs, int nrhs, const mxArray* const prhs[], FitArguments& args, CallError& error) {
    if (nrhs < 3)
        return fail(error, "Tarvex:nrhs",
                    "tarvex_fit expects 3 inputs (M, A0, Lambda) and name-value options, got %d inputs.", nrhs);
    if (!checkNoMoreOutputs(nlhs, 2, "tarvex_fit", "A, info", error)) return false;
    args.wantInfo = nlhs == 2;
    if (!readMomentsInput(prhs[0], InputName{"M", 1}, args.moments, error)) return false;
    const std::size_t dim = args.moments.dim;
    if (!checkMatrix(prhs[1], InputName{"A0", 2}, dim, dim, "dim x dim", error) ||
        !checkMatrix(prhs[2], InputName{"Lambda", 3}, dim, dim, "dim x dim", error))
        return false;

    const char* const known = "'MaxIterations', 'GradientTolerance' or 'Display'";
    args.options = FitOptions{};
    args.display = false;
    for (int position = 3; position < nrhs; position += 2) {
        char name[32], value[32];
        if (!readOptionName(nrhs, prhs, position, known, name, sizeof name, error)) return false;
        const mxArray* optionValue = prhs[position + 1];
        if (sameName(name, "MaxIterations")) {
            if (!readCountOption("MaxIterations", optionValue, maxFitIterations, args.options.maxIterations, error))
                return false;
        } else if (sameName(name, "GradientTolerance")) {
            if (!readPositiveOption("GradientTolerance", optionValue, args.options.gradientTolerance, error))
                return false;
        } else if (sameName(name, "Display")) {
            const bool text = readText(optionValue, value, sizeof value);
            if (!text || (!sameName(value, "off") && !sameName(value, "iter")))
                return fail(error, "Tarvex:badOption", "The value of 'Display' must be 'off' or 'iter'.");
            args.display = sameName(value, "iter");
        } else {
            return unknownOption(name, known, error);
        }
    }
    args.A0 = mxGetPr(prhs[1]);
    args.Lambda = mxGetPr(prhs[2]);
    return true;
}

}  // namespace tarvex
