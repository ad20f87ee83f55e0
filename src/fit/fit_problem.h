// The problem the fit's iterations see: the free entries of A as one vector
// x, and the minimised value
//
//   value(x) = f(A) + ridge / 2 * ||A - prior||_F^2 + l1 * sum |A(i, j)|
//              [+ barrierWeight * stabilityBarrier(A, barrierRadius)]
//
// with A holding A0's fixed entries and x in the free ones (column-major
// order). The smooth part's gradient is over the free entries; the L1 term is
// the iterations' own business (orthant-wise steps). With a barrier (a
// bounded fit's interior phase) a point outside the radius is not finite.
#ifndef TARVEX_FIT_PROBLEM_H
#define TARVEX_FIT_PROBLEM_H

#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "transition_fit.h"

namespace tarvex {

typedef Eigen::VectorXd Vector1;

struct FitProblem {
    const FitObjective* objective = nullptr;
    std::size_t dim = 0;
    std::vector<std::size_t> free;  // column-major positions of the fitted entries, ascending
    std::vector<double> base;       // A0: its fixed entries are A's
    std::vector<double> prior;      // dim * dim (zeros when not given)
    double ridge = 0;
    double l1 = 0;
    double barrierWeight = 0;  // 0: no barrier
    double barrierRadius = 0;
    // Working matrices of evaluate, change and the barrier (dim * dim each).
    mutable std::vector<double> A, gradA, B, gradB;
    mutable std::size_t evaluations = 0;
};

FitProblem makeFitProblem(const FitObjective& objective, const double* A0, const FitOptions& options);

// One evaluated point.
struct FitPoint {
    Vector1 x;         // the free entries
    Vector1 g;         // gradient of f + ridge term over the free entries
    double f = 0;        // f(A), evaluated at A
    double value = 0;    // the minimised value, evaluated at A
    double barrier = 0;  // barrierWeight times the barrier, part of value
    bool finite = false;
    bool outside = false;  // outside the barrier's radius (not evaluated)
};

// A (column-major dim x dim) for the free entries x.
void fillMatrix(const FitProblem& problem, const Vector1& x, std::vector<double>& A);
// The free entries of a column-major A.
Vector1 freeEntries(const FitProblem& problem, const double* A);

// Evaluates f and its gradient at x into point (point.x = x); counts the
// evaluation. Outside a barrier's radius: point.finite false, f not evaluated.
void evaluatePoint(const FitProblem& problem, const Vector1& x, FitPoint& point);

// value(to.x) - value(from.x): the difference of the two values, or, with
// fromChanges and where the objective has one, from f's change (which
// keeps the digits f's rounding loses), the penalties' exact differences and
// the barrier's.
double valueChange(const FitProblem& problem, const FitPoint& from, const FitPoint& to, bool fromChanges);

// ||v||_2 scaled by its largest entry: finite for every finite v.
double scaledNorm(const Vector1& v);
double scaledNorm(const std::vector<double>& v);

bool allFinite(const Vector1& v);

}  // namespace tarvex

#endif
