// The spectral radius of A and what a bounded fit needs of it: a smooth
// barrier inside the bound, and the cases where fixed entries make a bound
// impossible.
#ifndef TARVEX_SPECTRAL_BOUND_H
#define TARVEX_SPECTRAL_BOUND_H

#include <cstddef>
#include <string>
#include <vector>

namespace tarvex {

// max |eig(A)| of the column-major dim x dim A (Eigen's EigenSolver);
// NaN when A is not finite or the solver does not converge.
double spectralRadius(const double* A, std::size_t dim);

// A smooth barrier for max |eig(A)| < t: log det P, P = sum_k (M')^k M^k
// the solution of the Stein equation P - M' P M = I for M = A / t, which is
// finite exactly while the spectral radius of M is below 1 and grows without
// bound as it nears 1 (P is analytic in A there, also where eigenvalues meet,
// where the spectral radius itself is not smooth). Its gradient (2 / t) P M Q,
// Q = sum_k M^k inv(P) (M')^k, goes column-major into gradA when not null.
// Both sums by doubling (Smith's method: 2^j terms after j products), at
// most 64 doublings. False when the sum does not converge (the radius is t
// or more, to rounding) or P is not positive definite.
bool stabilityBarrier(const double* A, std::size_t dim, double t, double& value, double* gradA);

// Why no A with these fixed entries (A0's values where fixed is true) can
// have a spectral radius at most rho, or an empty string where that cannot
// be shown. Shown: the entries that are free or nonzero form a graph whose
// strongly connected components are A's diagonal blocks in a block-triangular
// order, so a block wholly fixed keeps its eigenvalues in every A (its
// spectral radius exceeds rho), and a block whose diagonal is fixed keeps its
// trace, the sum of its eigenvalues (|trace| exceeds its size times rho).
// Both by more than a relative 1e-8, well beyond the eigenvalues' rounding.
std::string boundInfeasibility(const double* A0, const std::vector<bool>& fixed, std::size_t dim, double rho);

}  // namespace tarvex

#endif
