// The gateway's checklist: counts, then each argument by name, then sizes and
// shapes; and the checks the named functions share with it.
#include "call_arguments.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace tarvex {

const DataPositions tarvexPositions{IN_XTP1, IN_XT, IN_A, IN_POSMEANE, IN_POSCOVE, IN_DIM, IN_NUMLAG, IN_LAMBDA};
const DataPositions momentsPositions{0, 1, -1, 2, 3, 4, 5, -1};

namespace {

const std::size_t maxDimension = INT32_MAX;  // output dimensions are 32-bit

bool multiply(std::size_t a, std::size_t b, std::size_t& product) {
    product = saturatingProduct(a, b);
    return product != SIZE_MAX;
}

InputName inputAt(const char* name, int position) { return InputName{name, position + 1}; }

// dim and numLag: a real numeric scalar, finite, not negative once truncated
// toward zero (3.9 is 3, -0.5 is 0). The value stays a double until its range
// is checked.
bool readSize(const mxArray* array, InputName input, double& size, CallError& error) {
    if (!mxIsNumeric(array) || mxIsComplex(array) || mxGetNumberOfElements(array) != 1)
        return fail(error, "Tarvex:badSize", "%s (input %d) must be a real numeric scalar.", input.name,
                    input.number);
    const double value = std::trunc(mxGetScalar(array));
    if (!std::isfinite(value) || value < 0)
        return fail(error, "Tarvex:badSize", "%s (input %d) must be finite and not negative, got %g.", input.name,
                    input.number, mxGetScalar(array));
    size = value;
    return true;
}

bool checkSizeRange(const char* name, double value, std::size_t& size, CallError& error) {
    if (value > static_cast<double>(maxDimension))
        return fail(error, "Tarvex:tooLarge", "%s = %.17g is larger than %zu.", name, value, maxDimension);
    size = static_cast<std::size_t>(value);
    return true;
}

bool tooLarge(CallError& error, const char* what) {
    return fail(error, "Tarvex:tooLarge", "The size of %s overflows.", what);
}

std::size_t dimension(const mxArray* array, int k) {
    const mwSize count = mxGetNumberOfDimensions(array);
    return k < count ? static_cast<std::size_t>(mxGetDimensions(array)[k]) : 1;
}

// The product of the dimensions from the k-th on (the columns of a matrix
// for k = 1, the pages for k = 2).
std::size_t trailing(const mxArray* array, int k) {
    std::size_t product = 1;
    for (int d = k; d < mxGetNumberOfDimensions(array); ++d)
        product = saturatingProduct(product, dimension(array, d));
    return product;
}

// A per-step array: the leading dimensions fixed (rows, and for posCovE the
// columns of a page), at least T steps along the rest, steps beyond T
// ignored. With no steps, an empty array of any shape will do.
bool checkSteps(const mxArray* array, InputName input, std::size_t rows, std::size_t cols, bool paged,
                std::size_t T, const char* what, CallError& error) {
    if (T == 0 && mxGetNumberOfElements(array) == 0) return true;
    char shape[96];
    shapeText(array, shape, sizeof shape);
    const bool leading = dimension(array, 0) == rows && (!paged || dimension(array, 1) == cols);
    const std::size_t steps = trailing(array, paged ? 2 : 1);
    if (leading && steps >= T) return true;
    const char* beyond = paged ? "pages" : "columns";
    if (paged)
        return fail(error, leading ? "Tarvex:tooSmall" : "Tarvex:badShape",
                    "%s (input %d) must be %s = %zu x %zu x %zu (%s beyond T are ignored), is %s.", input.name,
                    input.number, what, rows, cols, T, beyond, shape);
    return fail(error, leading ? "Tarvex:tooSmall" : "Tarvex:badShape",
                "%s (input %d) must be %s = %zu x %zu (%s beyond T are ignored), is %s.", input.name, input.number,
                what, rows, T, beyond, shape);
}

const unsigned maxThreads = 1024;

// Name-value options after the eight inputs: 'Method' ('exact', 'reference',
// 'adjoint'), 'Threads' (0 = one per core) and 'Sum'. Names and values are
// matched without regard to case, as MATLAB does; a later pair overrides an
// earlier.
bool readOptions(int nrhs, const mxArray* const prhs[], CallArguments& args, CallError& error) {
    const char* const known = "'Method', 'Threads' or 'Sum'";
    args.method = Method::exact;
    args.threads = 1;
    args.sum = false;
    for (int position = IN_END; position < nrhs; position += 2) {
        char name[32], value[32];
        if (!readOptionName(nrhs, prhs, position, known, name, sizeof name, error)) return false;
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
            if (!readThreadsOption(optionValue, args.threads, error)) return false;
        } else if (sameName(name, "Sum")) {
            if (!readFlagOption("Sum", optionValue, args.sum, error)) return false;
        } else {
            return unknownOption(name, known, error);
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

bool isRealFullDouble(const mxArray* array) {
    return mxIsDouble(array) && !mxIsComplex(array) && !mxIsSparse(array);
}

bool checkRealFullDouble(const mxArray* array, InputName input, CallError& error) {
    if (isRealFullDouble(array)) return true;
    return fail(error, "Tarvex:notRealDouble", "%s (input %d) must be a real, full double array.", input.name,
                input.number);
}

void shapeText(const mxArray* array, char* text, std::size_t capacity) {
    std::size_t used = 0;
    text[0] = '\0';
    for (int d = 0; d < mxGetNumberOfDimensions(array) && used < capacity; ++d) {
        const int written = std::snprintf(text + used, capacity - used, d == 0 ? "%zu" : " x %zu", dimension(array, d));
        if (written < 0) break;
        used += static_cast<std::size_t>(written);
    }
}

bool checkMatrix(const mxArray* array, InputName input, std::size_t rows, std::size_t cols, const char* what,
                 CallError& error) {
    if (!checkRealFullDouble(array, input, error)) return false;
    if (mxGetNumberOfDimensions(array) == 2 && dimension(array, 0) == rows && dimension(array, 1) == cols)
        return true;
    char shape[96];
    shapeText(array, shape, sizeof shape);
    return fail(error, "Tarvex:badShape", "%s (input %d) must be %s = %zu x %zu, is %s.", input.name, input.number,
                what, rows, cols, shape);
}

bool readOptionName(int nrhs, const mxArray* const prhs[], int position, const char* known, char* name,
                    std::size_t capacity, CallError& error) {
    if (!readText(prhs[position], name, capacity))
        return fail(error, "Tarvex:badOption", "Input %d must be an option name (%s).", position + 1, known);
    if (position + 1 >= nrhs)
        return fail(error, "Tarvex:badOption", "Option '%s' (input %d) has no value.", name, position + 1);
    return true;
}

bool unknownOption(const char* name, const char* known, CallError& error) {
    return fail(error, "Tarvex:badOption", "Unknown option '%s': use %s.", name, known);
}

bool readThreadsOption(const mxArray* value, unsigned& threads, CallError& error) {
    const bool scalar = mxIsNumeric(value) && !mxIsComplex(value) && mxGetNumberOfElements(value) == 1;
    const double count = scalar ? mxGetScalar(value) : -1.0;
    if (!(count >= 0 && count <= maxThreads && count == std::trunc(count)))
        return fail(error, "Tarvex:badOption",
                    "The value of 'Threads' must be an integer from 0 (one per core) to %u.", maxThreads);
    threads = static_cast<unsigned>(count);
    return true;
}

bool readFlagOption(const char* option, const mxArray* value, bool& flag, CallError& error) {
    const bool scalar = (mxIsLogical(value) || mxIsNumeric(value)) && !mxIsComplex(value) &&
                        mxGetNumberOfElements(value) == 1;
    const double number = scalar ? mxGetScalar(value) : -1.0;
    if (number != 0.0 && number != 1.0)
        return fail(error, "Tarvex:badOption", "The value of '%s' must be true or false.", option);
    flag = number == 1.0;
    return true;
}

bool readCountOption(const char* option, const mxArray* value, double largest, std::size_t& count,
                     CallError& error) {
    const bool scalar = mxIsNumeric(value) && !mxIsComplex(value) && mxGetNumberOfElements(value) == 1;
    const double number = scalar ? mxGetScalar(value) : -1.0;
    if (!(number >= 0 && number <= largest && number == std::trunc(number)))
        return fail(error, "Tarvex:badOption", "The value of '%s' must be an integer from 0 to %.0f.", option,
                    largest);
    count = static_cast<std::size_t>(number);
    return true;
}

bool readPositiveOption(const char* option, const mxArray* value, double& number, CallError& error) {
    const bool scalar = mxIsNumeric(value) && !mxIsComplex(value) && mxGetNumberOfElements(value) == 1;
    const double given = scalar ? mxGetScalar(value) : -1.0;
    if (!(given > 0 && std::isfinite(given)))
        return fail(error, "Tarvex:badOption", "The value of '%s' must be a finite number above 0.", option);
    number = given;
    return true;
}

bool readCallData(const mxArray* const prhs[], const DataPositions& at, CallData& data, CallError& error) {
    struct ArrayInput {
        int position;
        const char* name;
        const double** pointer;
    };
    const ArrayInput arrays[] = {{at.xtp1, "xtp1", &data.xtp1},         {at.xt, "xt", &data.xt},
                                 {at.A, "A", &data.A1},                 {at.posMeanE, "posMeanE", &data.posMeanE},
                                 {at.posCovE, "posCovE", &data.posCovE}, {at.Lambda, "Lambda", &data.Lambda}};
    for (const ArrayInput& input : arrays) {
        *input.pointer = nullptr;
        if (input.position >= 0 && !checkRealFullDouble(prhs[input.position], inputAt(input.name, input.position), error))
            return false;
    }
    const InputName dimInput = inputAt("dim", at.dim), numLagInput = inputAt("numLag", at.numLag);
    double dim, numLag;
    if (!readSize(prhs[at.dim], dimInput, dim, error) || !readSize(prhs[at.numLag], numLagInput, numLag, error))
        return false;

    if (numLag == 1) return fail(error, "", "k must be larger than 2.");
    if (numLag == 0)
        return fail(error, "Tarvex:badLag", "numLag (input %d) must be at least 2; 0 cannot form the power table.",
                    numLagInput.number);
    if (!checkSizeRange("dim", dim, data.dim, error) || !checkSizeRange("numLag", numLag, data.numLag, error))
        return false;

    // T from the second dimension of xt, also for a 3-D xt.
    const mxArray* xt = prhs[at.xt];
    const mwSize* xtDims = mxGetDimensions(xt);
    const mwSize xtColumns = mxGetNumberOfDimensions(xt) >= 2 ? xtDims[1] : 1;
    if (xtColumns < 0 || static_cast<std::size_t>(xtColumns) > maxDimension)
        return fail(error, "Tarvex:tooLarge", "xt has %lld columns; at most %zu time steps are supported.",
                    static_cast<long long>(xtColumns), maxDimension);
    data.T = static_cast<std::size_t>(xtColumns);

    std::size_t dimSquare, stateValues, meanValues, covPage, covValues;
    if (!multiply(data.dim, data.numLag, data.dimE)) return tooLarge(error, "dimE = dim * numLag");
    if (!multiply(data.dim, data.dim, dimSquare)) return tooLarge(error, "A (dim x dim)");
    if (!multiply(data.dim, data.T, stateValues)) return tooLarge(error, "xt (dim x T)");
    if (!multiply(data.dimE, data.T, meanValues)) return tooLarge(error, "posMeanE (dimE x T)");
    if (!multiply(data.dimE, data.dimE, covPage) || !multiply(covPage, data.T, covValues))
        return tooLarge(error, "posCovE (dimE x dimE x T)");
    std::size_t outputValues;
    if (at.A >= 0 && !multiply(dimSquare, data.T, outputValues)) return tooLarge(error, "the output (dim x dim x T)");

    // Shapes, in the order of the inputs. T comes from xt's second dimension;
    // a 3-D xt still has to hold that many columns in all.
    const std::size_t dimension = data.dim, dimE = data.dimE, T = data.T;
    if (!checkSteps(prhs[at.xtp1], inputAt("xtp1", at.xtp1), dimension, 0, false, T, "dim x T", error) ||
        !checkSteps(xt, inputAt("xt", at.xt), dimension, 0, false, T, "dim x T", error) ||
        (at.A >= 0 && !checkMatrix(prhs[at.A], inputAt("A", at.A), dimension, dimension, "dim x dim", error)) ||
        !checkSteps(prhs[at.posMeanE], inputAt("posMeanE", at.posMeanE), dimE, 0, false, T, "dimE x T", error) ||
        !checkSteps(prhs[at.posCovE], inputAt("posCovE", at.posCovE), dimE, dimE, true, T, "dimE x dimE x T",
                    error) ||
        (at.Lambda >= 0 &&
         !checkMatrix(prhs[at.Lambda], inputAt("Lambda", at.Lambda), dimension, dimension, "dim x dim", error)))
        return false;

    for (const ArrayInput& input : arrays)
        if (input.position >= 0) *input.pointer = mxGetPr(prhs[input.position]);
    return true;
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
    if (!readCallData(prhs, tarvexPositions, args.data, error)) return false;
    return readOptions(nrhs, prhs, args, error);
}

}  // namespace tarvex
