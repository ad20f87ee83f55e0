// The penalties of a fit's options at A, as the fit adds them to f: ridge / 2
// * ||A - prior||_F^2 + l1 * sum |A(i, j)|, over all entries in ascending
// column-major order (the fixed ones add a constant). The joint fit adds it
// to its negative log-likelihood (JointFitOptions::penalty), so that its
// rounds lower the objective the A fits minimise.
#ifndef TARVEX_FIT_PENALTY_H
#define TARVEX_FIT_PENALTY_H

#include <cstddef>

#include "transition_fit.h"

namespace tarvex {

// Whether the options penalise A at all.
bool penalised(const FitOptions& options);

// The penalty at A (column-major dim x dim); 0 without one.
double fitPenalty(const FitOptions& options, const double* A, std::size_t dim);

}  // namespace tarvex

#endif
