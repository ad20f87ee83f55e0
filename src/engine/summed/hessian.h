// The exact dim^2 x dim^2 Hessian of the summed objective (summed_objective.h)
// at A, rows and columns in the order of A(:) (entry (i, j) of A is index
// i + j * dim), column-major: H(p, q) at H[p + q * dim^2].
//
// For a symmetric invLambda W (W == W' bit for bit) it is the Hessian of f
// (which sees only the symmetric parts of sum x x' and of posCovE's sum),
// exactly symmetric: both triangles hold the one value T(p, q) + T(q, p). For
// any other W it is the Jacobian of the gradient evaluateSummed returns
// (which, as the per-step call's, is then not f's gradient): H(p, q) is the
// derivative of g(p) in A(q), not symmetric in general.
//
// How: the gradient is g = sum_n dP_n*(M_n), P_n = A^n, dP_n* the adjoint of
// the derivative of A^n, and the cotangents M_n are affine in the powers. Its
// derivative has two parts, each a sum of Kronecker-like products of dim x dim
// matrices formed once (O(numLag^3 dim^3)):
//   <M_n, d2P_n[E_p, E_q]>  = sum_s Z_s(l, i) P_s(j, k) + the same with p, q swapped,
//   <dP_n[E_p], dM_n[E_q]>  = sum_(U, r, s) X_(U,r,s)(i, k) V_(U,r,s)(l, j),
// with p = (i, j), q = (k, l); every column of H is then two small products
// (multiplyInto, inner size numLag - 1 and about numLag^2 per part of W), so
// the whole costs O(numLag^2 dim^4), no finite difference anywhere. The bits
// do not depend on the number of workers: each entry is one fixed sum.
//
// A ridge r adds r to every diagonal entry (the Hessian of f + r/2 |A - P|^2).
#ifndef TARVEX_HESSIAN_H
#define TARVEX_HESSIAN_H

#include <cstddef>

#include "moments/moments.h"
#include "tarvex_engine.h"
#include "worker_ranges.h"

namespace tarvex {

// H (dim^4 doubles, the caller's) at A (column-major dim x dim) for the
// moments and W. workers: the call's threads (their interrupt is polled
// between columns, so an interrupted call ends in CallInterrupted); null: the
// calling thread alone, with no interruption point. Throws
// std::invalid_argument for numLag 0 or a W that is not dim x dim. NaNs and
// infinities in the input reach H and nothing else.
void summedHessian(const MomentsView& moments, const Matrix& W, const double* A, double ridge,
                   CallWorkers* workers, double* H);
void summedHessian(const Moments& moments, const Matrix& W, const double* A, double ridge, CallWorkers* workers,
                   double* H);

// Heap bytes summedHessian holds besides H (dim^4 doubles, not counted) on
// `workers` workers; saturates at SIZE_MAX.
std::size_t hessianWorkingBytes(std::size_t dim, std::size_t numLag, bool symmetricWeight, unsigned workers);

}  // namespace tarvex

#endif
