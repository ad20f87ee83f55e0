// The gateway's checklist: counts, then each argument by name, then sizes.
#include "call_arguments.h"

#include <cctype>
#include <cmath>
#include <cstdint>

namespace tarvex {

namespace {

const char* const inputNames[IN_END] = {"xtp1", "xt", "A", "posMeanE", "posCovE", "dim", "numLag", "Lambda"};

const std::size_t maxDimension = INT32_MAX;  // output dimensions are 32-bit

bool multiply(std::size_t a, std::size_t b, std::size_t& product) {
    if (a != 0 && b > SIZE_MAX / a) return false;
    product = a * b;
    return true;
}

bool isRealFullDouble(const mxArray* array) {
    return mxIsDouble(array) && !mxIsComplex(array) && !mxIsSparse(array);
}

bool checkRealFullDouble(const mxArray* const prhs[], int position, CallError& error) {
    if (isRealFullDouble(prhs[position])) return true;
    return fail(error, "Tarvex:notRealDouble", "%s (input %d) must be a real, full double array.",
                inputNames[position], position + 1);
}

// dim and numLag: a real numeric scalar, finite, not negative once truncated
// toward zero (3.9 is 3, -0.5 is 0). The value stays a double until its range
// is checked.
bool readSize(const mxArray* const prhs[], int position, double& size, CallError& error) {
    const mxArray* array = prhs[position];
    const char* name = inputNames[position];
    if (!mxIsNumeric(array) || mxIsComplex(array) || mxGetNumberOfElements(array) != 1)
        return fail(error, "Tarvex:badSize", "%s (input %d) must be a real numeric scalar.", name, position + 1);
    const double value = std::trunc(mxGetScalar(array));
    if (!std::isfinite(value) || value < 0)
        return fail(error, "Tarvex:badSize", "%s (input %d) must be finite and not negative, got %g.", name,
                    position + 1, mxGetScalar(array));
    size = value;
    return true;
}

bool checkSizeRange(int position, double value, std::size_t& size, CallError& error) {
    if (value > static_cast<double>(maxDimension))
        return fail(error, "Tarvex:tooLarge", "%s = %.17g is larger than %zu.", inputNames[position], value,
                    maxDimension);
    size = static_cast<std::size_t>(value);
    return true;
}

bool checkHolds(const mxArray* const prhs[], int position, std::size_t needed, const char* shape,
                CallError& error) {
    const std::size_t given = mxGetNumberOfElements(prhs[position]);
    if (given >= needed) return true;
    return fail(error, "Tarvex:tooSmall", "%s (input %d) must hold at least %zu values (%s), has %zu.",
                inputNames[position], position + 1, needed, shape, given);
}

bool tooLarge(CallError& error, const char* what) {
    return fail(error, "Tarvex:tooLarge", "The size of %s overflows.", what);
}

const unsigned maxThreads = 1024;

// Name-value options after the eight inputs: 'Method' ('exact', 'reference',
// 'adjoint') and 'Threads' (0 = one per core). Names and values are matched
// without regard to case, as MATLAB does; a later pair overrides an earlier.
bool readOptions(int nrhs, const mxArray* const prhs[], CallArguments& args, CallError& error) {
    args.method = Method::exact;
    args.threads = 1;
    for (int position = IN_END; position < nrhs; position += 2) {
        char name[32], value[32];
        if (!readText(prhs[position], name, sizeof name))
            return fail(error, "Tarvex:badOption", "Input %d must be an option name ('Method' or 'Threads').",
                        position + 1);
        if (position + 1 >= nrhs)
            return fail(error, "Tarvex:badOption", "Option '%s' (input %d) has no value.", name, position + 1);
        const mxArray* optionValue = prhs[position + 1];
        if (sameName(name, "Method")) {
            if (!readText(optionValue, value, sizeof value))
                return fail(error, "Tarvex:badOption",
                            "The value of 'Method' must be 'exact', 'reference' or 'adjoint'.");
            if (sameName(value, "exact"))
                args.method = Method::exact;
            else if (sameName(value, "reference"))
                args.method = Method::reference;
            else if (sameName(value, "adjoint"))
                args.method = Method::adjoint;
            else
                return fail(error, "Tarvex:badOption",
                            "Unknown method '%s': use 'exact', 'reference' or 'adjoint'.", value);
        } else if (sameName(name, "Threads")) {
            const bool scalar = mxIsNumeric(optionValue) && !mxIsComplex(optionValue) &&
                                mxGetNumberOfElements(optionValue) == 1;
            const double threads = scalar ? mxGetScalar(optionValue) : -1.0;
            if (!(threads >= 0 && threads <= maxThreads && threads == std::trunc(threads)))
                return fail(error, "Tarvex:badOption",
                            "The value of 'Threads' must be an integer from 0 (one per core) to %u.", maxThreads);
            args.threads = static_cast<unsigned>(threads);
        } else {
            return fail(error, "Tarvex:badOption", "Unknown option '%s': use 'Method' or 'Threads'.", name);
        }
    }
    return true;
}

}  // namespace

bool readText(const mxArray* array, char* text, std::size_t capacity) {
    if (!mxIsChar(array) || mxGetM(array) > 1 || mxGetNumberOfElements(array) >= capacity) return false;
    return mxGetString(array, text, static_cast<mwSize>(capacity)) == 0;
}

bool sameName(const char* given, const char* name) {
    for (; *given != '\0' && *name != '\0'; ++given, ++name)
        if (std::tolower(static_cast<unsigned char>(*given)) != std::tolower(static_cast<unsigned char>(*name)))
            return false;
    return *given == '\0' && *name == '\0';
}

bool readCallArguments(int nlhs, int nrhs, const mxArray* const prhs[], CallArguments& args,
                       CallError& error) {
    if (nrhs < IN_END)
        return fail(error, "Tarvex:nrhs",
                    "Tarvex expects 8 inputs (xtp1, xt, A, posMeanE, posCovE, dim, numLag, Lambda) "
                    "and name-value options, got %d inputs.",
                    nrhs);
    if (nlhs > 2) return fail(error, "Tarvex:nlhs", "Tarvex returns at most 2 outputs (gradA, f), %d requested.", nlhs);
    args.wantObjective = nlhs == 2;

    for (int position : {IN_XTP1, IN_XT, IN_A, IN_POSMEANE, IN_POSCOVE, IN_LAMBDA})
        if (!checkRealFullDouble(prhs, position, error)) return false;
    double dim, numLag;
    if (!readSize(prhs, IN_DIM, dim, error) || !readSize(prhs, IN_NUMLAG, numLag, error)) return false;

    if (numLag == 1) return fail(error, "", "k must be larger than 2.");
    if (numLag == 0)
        return fail(error, "Tarvex:badLag", "numLag (input 7) must be at least 2; 0 cannot form the power table.");
    if (!checkSizeRange(IN_DIM, dim, args.dim, error) || !checkSizeRange(IN_NUMLAG, numLag, args.numLag, error))
        return false;

    // T from the second dimension of xt, also for a 3-D xt.
    const mwSize* xtDims = mxGetDimensions(prhs[IN_XT]);
    const mwSize xtColumns = mxGetNumberOfDimensions(prhs[IN_XT]) >= 2 ? xtDims[1] : 1;
    if (xtColumns < 0 || static_cast<std::size_t>(xtColumns) > maxDimension)
        return fail(error, "Tarvex:tooLarge", "xt has %lld columns; at most %zu time steps are supported.",
                    static_cast<long long>(xtColumns), maxDimension);
    args.T = static_cast<std::size_t>(xtColumns);

    std::size_t dimSquare, stateValues, meanValues, covPage, covValues;
    if (!multiply(args.dim, args.numLag, args.dimE)) return tooLarge(error, "dimE = dim * numLag");
    if (!multiply(args.dim, args.dim, dimSquare)) return tooLarge(error, "A (dim x dim)");
    if (!multiply(args.dim, args.T, stateValues)) return tooLarge(error, "xt (dim x T)");
    if (!multiply(args.dimE, args.T, meanValues)) return tooLarge(error, "posMeanE (dimE x T)");
    if (!multiply(args.dimE, args.dimE, covPage) || !multiply(covPage, args.T, covValues))
        return tooLarge(error, "posCovE (dimE x dimE x T)");
    std::size_t outputValues;
    if (!multiply(dimSquare, args.T, outputValues)) return tooLarge(error, "the output (dim x dim x T)");

    if (!checkHolds(prhs, IN_XTP1, stateValues, "dim x T", error) ||
        !checkHolds(prhs, IN_XT, stateValues, "dim x T", error) ||
        !checkHolds(prhs, IN_A, dimSquare, "dim x dim", error) ||
        !checkHolds(prhs, IN_POSMEANE, meanValues, "dimE x T", error) ||
        !checkHolds(prhs, IN_POSCOVE, covValues, "dimE x dimE x T", error) ||
        !checkHolds(prhs, IN_LAMBDA, dimSquare, "dim x dim", error))
        return false;

    if (!readOptions(nrhs, prhs, args, error)) return false;

    args.xtp1 = mxGetPr(prhs[IN_XTP1]);
    args.xt = mxGetPr(prhs[IN_XT]);
    args.A1 = mxGetPr(prhs[IN_A]);
    args.posMeanE = mxGetPr(prhs[IN_POSMEANE]);
    args.posCovE = mxGetPr(prhs[IN_POSCOVE]);
    args.Lambda = mxGetPr(prhs[IN_LAMBDA]);
    return true;
}

}  // namespace tarvex
