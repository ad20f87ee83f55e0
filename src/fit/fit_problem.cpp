/*
 * Translates between the full matrix A and the vector x of its free entries, and builds the
 * penalised value, its gradient and differences of values on top of the objective's f.
 * makeFitProblem settles which entry of A each x[k] stands for, and the other functions go through
 * that map. evaluatePoint and valueChange write the mutable working matrices of a const
 * FitProblem, so two threads must not use one problem at the same time.
 */
#include "fit_problem.h"

#include <algorithm>
#include <limits>
#include <cmath>

#include "spectral_bound.h"

namespace tarvex {

// Leaves barrierWeight at its default of 0, so a new problem has no barrier. The objective is kept
// as a pointer and must outlive the problem.
FitProblem makeFitProblem(const FitObjective& objective, const double* A0, const FitOptions& options) {
    FitProblem problem;
    problem.objective = &objective;
    problem.dim = objective.dim;
    const std::size_t square = objective.dim * objective.dim;
    problem.base.assign(A0, A0 + square);
    // x[k] stands for A[free[k]]: for dim 2 with positions 0 and 3 fixed, free is {1, 2}, so x[0]
    // is A(1, 0) and x[1] is A(0, 1).
    for (std::size_t k = 0; k < square; ++k)
        if (options.fixed.empty() || !options.fixed[k]) problem.free.push_back(k);
    problem.prior = options.prior.empty() ? std::vector<double>(square, 0.0) : options.prior;
    problem.ridge = options.ridge;
    problem.l1 = options.l1;
    problem.A = problem.base;
    problem.gradA.assign(square, 0.0);
    problem.gradB.assign(square, 0.0);
    problem.B = problem.base;
    return problem;
}

void fillMatrix(const FitProblem& problem, const Vector1& x, std::vector<double>& A) {
    A = problem.base;
    for (std::size_t k = 0; k < problem.free.size(); ++k) A[problem.free[k]] = x[static_cast<Eigen::Index>(k)];
}

Vector1 freeEntries(const FitProblem& problem, const double* A) {
    Vector1 x(static_cast<Eigen::Index>(problem.free.size()));
    for (std::size_t k = 0; k < problem.free.size(); ++k) x[static_cast<Eigen::Index>(k)] = A[problem.free[k]];
    return x;
}

void evaluatePoint(const FitProblem& problem, const Vector1& x, FitPoint& point) {
    point.x = x;
    fillMatrix(problem, x, problem.A);
    // Outside the barrier's radius the point is not finite, and f is not evaluated.
    double barrier = 0.0;
    if (problem.barrierWeight > 0 &&
        !stabilityBarrier(problem.A.data(), problem.dim, problem.barrierRadius, barrier, problem.gradB.data())) {
        point.finite = false;
        point.outside = true;
        point.f = point.value = std::numeric_limits<double>::infinity();
        point.barrier = 0.0;
        // The caller's point may still hold the gradient of an earlier x, so it is cleared here.
        point.g.setZero(x.size());
        return;
    }
    point.outside = false;
    ++problem.evaluations;
    point.f = problem.objective->evaluate(problem.A.data(), problem.gradA.data());
    // The penalties over all entries, in ascending order.
    double ridgeSum = 0.0, l1Sum = 0.0;
    for (std::size_t k = 0; k < problem.A.size(); ++k) {
        const double d = problem.A[k] - problem.prior[k];
        ridgeSum += d * d;
        l1Sum += std::fabs(problem.A[k]);
    }
    point.value = point.f;
    if (problem.ridge > 0) point.value += 0.5 * problem.ridge * ridgeSum;
    if (problem.l1 > 0) point.value += problem.l1 * l1Sum;
    point.barrier = problem.barrierWeight > 0 ? problem.barrierWeight * barrier : 0.0;
    point.value += point.barrier;
    point.g.resize(x.size());
    for (std::size_t k = 0; k < problem.free.size(); ++k) {
        const std::size_t at = problem.free[k];
        double gk = problem.gradA[at];
        if (problem.ridge > 0) gk += problem.ridge * (problem.A[at] - problem.prior[at]);
        if (problem.barrierWeight > 0) gk += problem.barrierWeight * problem.gradB[at];
        point.g[static_cast<Eigen::Index>(k)] = gk;
    }
    // A finite value whose gradient overflowed also counts as not finite.
    point.finite = std::isfinite(point.value) && allFinite(point.g);
}

// Both points must have been evaluated, since their value or barrier is read here. The change path
// overwrites problem.A and problem.B, so neither keeps its earlier contents.
double valueChange(const FitProblem& problem, const FitPoint& from, const FitPoint& to, bool fromChanges) {
    if (!fromChanges || !problem.objective->change) return to.value - from.value;
    fillMatrix(problem, from.x, problem.B);
    fillMatrix(problem, to.x, problem.A);
    double change = problem.objective->change(problem.B.data(), problem.A.data());
    // The fixed entries add the same to both values; the free ones' terms
    // are differenced term by term: (a1 - p)^2 - (a0 - p)^2 = (a1 - a0)(a1 + a0 - 2p).
    double ridgeChange = 0.0, l1Change = 0.0;
    for (std::size_t k = 0; k < problem.free.size(); ++k) {
        const std::size_t at = problem.free[k];
        const double a0 = problem.B[at], a1 = problem.A[at];
        // With a0 = 1, a1 = 3 and p = 0.5 this adds 2 * (2.5 + 0.5) = 6, the same as 6.25 - 0.25,
        // but a small step does not subtract two nearly equal squares.
        ridgeChange += (a1 - a0) * ((a1 - problem.prior[at]) + (a0 - problem.prior[at]));
        l1Change += std::fabs(a1) - std::fabs(a0);
    }
    if (problem.ridge > 0) change += 0.5 * problem.ridge * ridgeChange;
    if (problem.l1 > 0) change += problem.l1 * l1Change;
    return change + (to.barrier - from.barrier);
}

namespace {

template <class Values>
double scaledNormOf(const Values& v, std::size_t n) {
    double largest = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double a = std::fabs(v[k]);
        if (!(a <= largest)) largest = a;  // also takes a NaN
    }
    // A largest entry of 0 must return here, since the division below would be 0 / 0.
    if (largest == 0.0 || !std::isfinite(largest)) return largest;
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double r = v[k] / largest;
        sum += r * r;
    }
    // For {3e200, 4e200} the plain squares would overflow; scaled they are 0.5625 and 1, and 4e200
    // * 1.25 gives 5e200.
    return largest * std::sqrt(sum);
}

}  // namespace

double scaledNorm(const Vector1& v) {
    return scaledNormOf(v, static_cast<std::size_t>(v.size()));
}

double scaledNorm(const std::vector<double>& v) {
    return scaledNormOf(v, v.size());
}

bool allFinite(const Vector1& v) {
    for (Eigen::Index k = 0; k < v.size(); ++k)
        if (!std::isfinite(v[k])) return false;
    return true;
}

}  // namespace tarvex
