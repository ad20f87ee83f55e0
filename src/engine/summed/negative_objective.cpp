/*
 * Decides whether a negative objective value exceeds what rounding can explain. Cheap traces of
 * the moments give a first threshold, and only an f below it pays for a zero-padded copy of the
 * moments, a plan and an evaluation that widen the threshold. A separate function bounds the heap
 * this takes, so it must follow the copy's layout.
 */
#include "summed/negative_objective.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "summed/summed_objective.h"

namespace tarvex {

namespace {

// tr(W X) over the leading dim x dim block of the column-major X (`rows` rows).
double traceWith(const Matrix& W, const double* X, std::size_t rows) {
    const std::size_t dim = W.size1();
    double sum = 0.0;
    // W(i, j) meets X(j, i), stored at j + i * rows; passing rows = dimE therefore reads just the
    // first block of posCovE.
    for (std::size_t i = 0; i < dim; ++i)
        for (std::size_t j = 0; j < dim; ++j) sum += W(i, j) * X[j + i * rows];
    return sum;
}

// The sums with x1 and the first latent block left out: what f_A is made of.
struct PartOfA {
    std::vector<double> values;
    // Points into values, so it is usable only while that buffer lives; a copied PartOfA would
    // still point at the original's buffer.
    MomentsView view;
};

PartOfA partOfA(const MomentsView& m) {
    const std::size_t dim = m.dim, dimE = dim * m.numLag, square = dim * dim, wide = dim * dimE;
    PartOfA part;
    // The zero fill does the leaving out: sums with x1 are never written afterwards.
    part.values.assign(3 * square + 2 * wide + dimE * dimE, 0.0);
    double* at = part.values.data();
    MomentsView& v = part.view;
    v.dim = dim;
    v.numLag = m.numLag;
    v.T = m.T;
    v.xtp1_xtp1 = at;
    v.xtp1_xt = at + square;
    double* xt_xt = at + 2 * square;
    double* xtp1_posMeanE = at + 3 * square;
    double* xt_posMeanE = xtp1_posMeanE + wide;
    double* posCovE = xt_posMeanE + wide;
    std::copy(m.xt_xt, m.xt_xt + square, xt_xt);
    for (std::size_t c = dim; c < dimE; ++c)
        std::copy(m.xt_posMeanE + c * dim, m.xt_posMeanE + (c + 1) * dim, xt_posMeanE + c * dim);
    // With dim 2 and numLag 3, rows and columns 2 to 5 are copied; rows and columns 0 and 1 stay
    // zero.
    for (std::size_t c = dim; c < dimE; ++c)
        std::copy(m.posCovE + c * dimE + dim, m.posCovE + (c + 1) * dimE, posCovE + c * dimE + dim);
    v.xt_xt = xt_xt;
    v.xtp1_posMeanE = xtp1_posMeanE;
    v.xt_posMeanE = xt_posMeanE;
    v.posCovE = posCovE;
    return part;
}

}  // namespace

NegativeObjective judgeNegativeObjective(const MomentsView& moments, const Matrix& W, const double* A, double f) {
    NegativeObjective judged;
    if (!(f < 0.0)) return judged;
    const std::size_t dimE = moments.dim * moments.numLag;
    const double s0 = 0.5 * (std::fabs(traceWith(W, moments.xtp1_xtp1, moments.dim)) +
                             2.0 * std::fabs(traceWith(W, moments.xtp1_posMeanE, moments.dim)) +
                             std::fabs(traceWith(W, moments.posCovE, dimE)));
    judged.threshold = negativeObjectiveTolerance * s0;
    // |fA| can only raise the threshold, so an f that stops here could not pass the full test.
    if (!(f < -judged.threshold)) return judged;
    const PartOfA part = partOfA(moments);
    const double fA = evaluateSummed(planSummed(part.view, W), A, nullptr);
    judged.threshold = negativeObjectiveTolerance * (s0 + std::fabs(fA));
    // With s0 = 50 and |fA| = 100 the threshold grows from 5e-7 to 1.5e-6, so f = -1e-6 counts as
    // rounding. A NaN fA also gives false.
    judged.beyondRounding = f < -judged.threshold;
    return judged;
}

std::size_t negativeObjectiveBytes(std::size_t dim, std::size_t numLag) {
    const std::size_t dimE = saturatingProduct(dim, numLag);
    const std::size_t values = saturatingSum(saturatingSum(saturatingProduct(3, saturatingProduct(dim, dim)),
                                                           saturatingProduct(2, saturatingProduct(dim, dimE))),
                                             saturatingProduct(dimE, dimE));
    // The copy, its plan, and what planning holds besides.
    return saturatingSum(saturatingProduct(saturatingSum(values, saturatingProduct(dimE, dimE)), sizeof(double)),
                         summedPlanBytes(dim, numLag));
}

}  // namespace tarvex
