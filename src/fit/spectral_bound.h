// The spectral radius of A and what a bounded fit needs of it: its gradient,
// and the cases where fixed entries make a bound impossible.
#ifndef TARVEX_SPECTRAL_BOUND_H
#define TARVEX_SPECTRAL_BOUND_H

#include <cstddef>
#include <string>
#include <vector>

namespace tarvex {

// max |eig(A)| of the column-major dim x dim A (Eigen's EigenSolver);
// NaN when A is not finite or the solver does not converge.
double spectralRadius(const double* A, std::size_t dim);

// The gradient of max |eig(A)| (column-major dim * dim into gradient) for
// an eigenvalue of largest modulus lambda with right and left eigenvectors v
// and w: d|lambda| / dA(i, j) = Re(conj(lambda) w(i) v(j)) / |lambda|, with w
// the row of inv(V) that belongs to lambda. False where it cannot be formed
// (radius 0, eigenvectors that are not independent, non-finite results).
bool spectralRadiusGradient(const double* A, std::size_t dim, std::vector<double>& gradient);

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
