/*
 * Computes the ridge and L1 penalties over the whole matrix, fixed entries included, with the same
 * sums in the same order as evaluatePoint.
 */
#include "fit_penalty.h"

#include <cmath>

namespace tarvex {

bool penalised(const FitOptions& options) { return options.ridge > 0 || options.l1 > 0; }

double fitPenalty(const FitOptions& options, const double* A, std::size_t dim) {
    double ridgeSum = 0.0, l1Sum = 0.0;
    const std::size_t count = dim * dim;
    for (std::size_t k = 0; k < count; ++k) {
        // An empty prior counts as zeros, so the ridge then shrinks A toward 0.
        const double d = A[k] - (options.prior.empty() ? 0.0 : options.prior[k]);
        ridgeSum += d * d;
        l1Sum += std::fabs(A[k]);
    }
    double penalty = 0.0;
    if (options.ridge > 0) penalty += 0.5 * options.ridge * ridgeSum;
    if (options.l1 > 0) penalty += options.l1 * l1Sum;
    return penalty;
}

}  // namespace tarvex
