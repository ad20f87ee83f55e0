#include "tarvex_engine.h"

#include <cstdint>

namespace tarvex {

std::size_t saturatingProduct(std::size_t a, std::size_t b) {
    return a != 0 && b > SIZE_MAX / a ? SIZE_MAX : a * b;
}

std::size_t saturatingSum(std::size_t a, std::size_t b) { return b > SIZE_MAX - a ? SIZE_MAX : a + b; }

namespace {

std::size_t matrixBytes(std::size_t rows, std::size_t cols) {
    return saturatingSum(sizeof(Matrix), saturatingProduct(saturatingProduct(rows, cols), sizeof(double)));
}

}  // namespace

std::size_t referencePlanBytes(std::size_t dim, std::size_t numLag) {
    // numLag + 1 powers and Atilde.
    return saturatingSum(saturatingProduct(saturatingSum(numLag, 1), matrixBytes(dim, dim)),
                         matrixBytes(dim, saturatingProduct(dim, numLag)));
}

std::size_t referenceStepsScratchBytes(std::size_t dim, std::size_t numLag) {
    // One step's copies of A, Atilde, invLambda and posCovE, and the block
    // derivatives: dim^2 results of dimE x dimE plus four dim^2 arrays of
    // dim x dim working matrices.
    const std::size_t dimE = saturatingProduct(dim, numLag);
    const std::size_t entries = saturatingProduct(dim, dim);
    std::size_t bytes = saturatingProduct(entries, matrixBytes(dimE, dimE));
    bytes = saturatingSum(bytes, saturatingProduct(saturatingProduct(4, entries), matrixBytes(dim, dim)));
    bytes = saturatingSum(bytes, saturatingProduct(16, matrixBytes(dim, dim)));
    bytes = saturatingSum(bytes, matrixBytes(dim, dimE));
    return saturatingSum(bytes, matrixBytes(dimE, dimE));
}

std::size_t objectivePlanBytes(std::size_t dim, std::size_t numLag) {
    // A^numLag, invLambda, Atilde and the stacked form, and the power table
    // (with an Atilde) while the plan is made.
    const std::size_t dimE = saturatingProduct(dim, numLag);
    const std::size_t values = saturatingSum(saturatingProduct(saturatingProduct(dim, dim), 2),
                                             saturatingSum(saturatingProduct(dim, dimE), saturatingProduct(dimE, dimE)));
    return saturatingSum(saturatingProduct(values, sizeof(double)), referencePlanBytes(dim, numLag));
}

}  // namespace tarvex
