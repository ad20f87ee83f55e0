// Whether a negative f of the summed objective is more than rounding. With
// valid moments (posCovE's sums second moments) and a symmetric positive
// definite W, f = 1/2 sum_t E[|z0 - Ys z|^2_W] cannot be negative: z0 = x1 - e0
// is the part of the residual that does not depend on A (e0 the first block of
// the latent vector) and Ys z = A^K x + A e1 + ... + A^(K-1) e(K-1) the part
// that does. Rounding can still leave a computed f a little below 0 where f
// itself is about 0, by about eps times the size of f's terms, never more.
//
// So f counts as negative beyond rounding when
//
//   f < -negativeObjectiveTolerance * (s0 + |fA|),
//
// s0 = 1/2 (|tr(W R11)| + 2 |tr(W Q1_0)| + |tr(W C_00)|) the size of the terms
// of f at A = 0 (R11 = sum x1 x1', Q1_0 = sum x1 mu0', C_00 = sum of posCovE's
// first dim x dim block), and fA = 1/2 sum_t E[|Ys z|^2_W], the part of f
// that depends on A alone, evaluated from the moments with x1 and e0 left out.
// The tolerance is 1e-8, eight orders of magnitude above the summed form's
// measured rounding (summed_objective.h); moments that are not second
// moments (covariances, say) drive f far below it.
#ifndef TARVEX_NEGATIVE_OBJECTIVE_H
#define TARVEX_NEGATIVE_OBJECTIVE_H

#include <cstddef>

#include "moments/moments.h"
#include "tarvex_engine.h"

namespace tarvex {

constexpr double negativeObjectiveTolerance = 1e-8;

struct NegativeObjective {
    bool beyondRounding = false;
    double threshold = 0;  // negativeObjectiveTolerance * (s0 + |fA|); 0 unless f < 0 was examined
};

// Judges f, computed at A (column-major) from the moments with W. Only a
// negative f costs more than a few traces (fA is one more plan and evaluation,
// when f is below -tolerance * s0). A NaN f is never negative.
NegativeObjective judgeNegativeObjective(const MomentsView& moments, const Matrix& W, const double* A, double f);

// Heap bytes judgeNegativeObjective holds at most; saturates at SIZE_MAX.
std::size_t negativeObjectiveBytes(std::size_t dim, std::size_t numLag);

}  // namespace tarvex

#endif
