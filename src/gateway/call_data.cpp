#include "call_data.h"

#include <cmath>
#include <cstdint>

#include "argument_checks.h"
#include "tarvex_engine.h"

namespace tarvex {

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
    double given;
    if (!readRealScalar(array, ScalarClasses::numeric, given))
        return fail(error, "Tarvex:badSize", "%s (input %d) must be a real numeric scalar.", input.name,
                    input.number);
    const double value = std::trunc(given);
    if (!std::isfinite(value) || value < 0)
        return fail(error, "Tarvex:badSize", "%s (input %d) must be finite and not negative, got %g.", input.name,
                    input.number, given);
    size = value;
    return true;
}

bool checkSizeRange(const char* name, double value, std::size_t& size, CallError& error) {
    if (value > static_cast<double>(maxDimension))
        return fail(error, "Tarvex:tooLarge", "%s = %.17g is larger than %zu.", name, value, maxDimension);
    size = static_cast<std::size_t>(value);
    return true;
}

// numLag 1 is the gradient call's own refusal; 0 cannot form the power table.
bool checkLag(double numLag, InputName input, LeastLag leastLag, CallError& error) {
    if (numLag == 1 && leastLag == LeastLag::two) return fail(error, "", "k must be larger than 2.");
    if (numLag == 0)
        return fail(error, "Tarvex:badLag", "numLag (input %d) must be at least %d; 0 cannot form the power table.",
                    input.number, leastLag == LeastLag::two ? 2 : 1);
    return true;
}

bool tooLarge(CallError& error, const char* what) {
    return fail(error, "Tarvex:tooLarge", "The size of %s overflows.", what);
}

// The product of the dimensions from the k-th on (the columns of a matrix
// for k = 1, the pages for k = 2).
std::size_t trailing(const mxArray* array, int k) {
    std::size_t product = 1;
    for (int d = k; d < mxGetNumberOfDimensions(array); ++d)
        product = saturatingProduct(product, arrayDimension(array, d));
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
    const bool leading = arrayDimension(array, 0) == rows && (!paged || arrayDimension(array, 1) == cols);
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

}  // namespace

bool readCallData(const mxArray* const prhs[], const DataPositions& at, LeastLag leastLag, CallData& data,
                  CallError& error) {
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
        if (input.position >= 0 && !checkRealFullDouble(prhs[input.position], inputAt(input.name, input.position),
                                                         inputFaults.notRealDouble, error))
            return false;
    }
    const InputName dimInput = inputAt("dim", at.dim), numLagInput = inputAt("numLag", at.numLag);
    double dim, numLag;
    if (!readSize(prhs[at.dim], dimInput, dim, error) || !readSize(prhs[at.numLag], numLagInput, numLag, error) ||
        !checkLag(numLag, numLagInput, leastLag, error))
        return false;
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
        (at.A >= 0 &&
         !checkMatrix(prhs[at.A], inputAt("A", at.A), dimension, dimension, "dim x dim", inputFaults, error)) ||
        !checkSteps(prhs[at.posMeanE], inputAt("posMeanE", at.posMeanE), dimE, 0, false, T, "dimE x T", error) ||
        !checkSteps(prhs[at.posCovE], inputAt("posCovE", at.posCovE), dimE, dimE, true, T, "dimE x dimE x T",
                    error) ||
        (at.Lambda >= 0 && !checkMatrix(prhs[at.Lambda], inputAt("Lambda", at.Lambda), dimension, dimension,
                                        "dim x dim", inputFaults, error)))
        return false;

    for (const ArrayInput& input : arrays)
        if (input.position >= 0) *input.pointer = mxGetPr(prhs[input.position]);
    return true;
}

}  // namespace tarvex
