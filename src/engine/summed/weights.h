// The weight W (invLambda) from the noise covariance Lambda, and the test a W
// must pass before a fit can trust it. Every factorisation here is our own
// fixed-order loop (no blocked library kernel), and the logarithm is our own
// series, so the bits are the same on every compiler and machine.
#ifndef TARVEX_WEIGHTS_H
#define TARVEX_WEIGHTS_H

#include <cstddef>
#include <string>
#include <vector>

#include "tarvex_engine.h"

namespace tarvex {

// How W is formed from Lambda:
//   reciprocalDiagonal: the eight-input call's rule, each diagonal entry
//     replaced by its reciprocal and the off-diagonal entries kept (the
//     inverse only for a diagonal Lambda); any Lambda is accepted;
//   inverse: inv(Lambda) through a Cholesky factorisation, exactly symmetric;
//     Lambda must be symmetric positive definite. For a diagonal Lambda it is
//     1 / Lambda(i, i) on the diagonal, bit for bit the other rule's W.
enum class WeightRule { reciprocalDiagonal, inverse };

// What a test of symmetric positive definiteness found. `row` and `column`
// (zero-based) locate the first entry that is not finite or whose mirror
// differs (row > column), or the pivot at which the factorisation fails
// (row == column).
enum class Definiteness { positiveDefinite, nonFinite, notSymmetric, notPositiveDefinite, inverseNotFinite };

struct DefinitenessCheck {
    Definiteness result = Definiteness::positiveDefinite;
    std::size_t row = 0, column = 0;
    bool passed() const { return result == Definiteness::positiveDefinite; }
};

// One sentence naming the matrix as `name` and the entry or pivot (one-based),
// e.g. "Lambda is not symmetric: Lambda(2,1) differs from Lambda(1,2)."; empty
// for a check that passed.
std::string describeCheck(const DefinitenessCheck& check, const std::string& name);

// Whether M (column-major dim x dim) is exactly symmetric (M(i, j) == M(j, i)
// bit for bit, NaN never equal), finite, and positive definite: every pivot of
// its Cholesky factorisation is positive. What tarvex_fit requires of W. The
// Matrix form throws std::invalid_argument for a matrix that is not square.
DefinitenessCheck checkSymmetricPositiveDefinite(const double* M, std::size_t dim);
DefinitenessCheck checkSymmetricPositiveDefinite(const Matrix& M);

// The Cholesky factorisation M = L L' of the lower triangle of M (column-major
// dim x dim): L column-major lower triangular (upper entries 0) and the pivots
// d_j = L(j, j)^2 as computed before their square root (det M = prod d_j).
// Each sum runs over k ascending. False, with *failedPivot when not null, at
// the first pivot that is not positive or not finite.
bool choleskyFactor(const double* M, std::size_t dim, std::vector<double>& L, std::vector<double>& pivots,
                    std::size_t* failedPivot = nullptr);

// inv(L L') from the factor, row- and column-major alike: computed on one
// triangle and mirrored, so exactly symmetric.
void inverseFromCholesky(const std::vector<double>& L, std::size_t dim, double* inverse);

// log det M = sum_j log d_j (ascending j) from the pivots of choleskyFactor.
double logDeterminant(const std::vector<double>& pivots);

// The natural logarithm from basic operations only (frexp, +, *, /), within
// 2 ulp of the true value; the same bits on every platform, which the
// libraries' log does not promise. Inf for +Inf, -Inf for 0, NaN below 0.
double portableLog(double x);

// W under `rule` from Lambda (column-major dim x dim). `check` says why the
// inverse rule refused (W is then empty); the reciprocal rule never refuses.
// logDeterminant is log det Lambda where the inverse rule formed W, else 0.
struct WeightResult {
    Matrix W;
    DefinitenessCheck check;
    double logDeterminant = 0;
    bool ok() const { return check.passed(); }
};
WeightResult weightFromLambda(const double* Lambda, std::size_t dim, WeightRule rule);

}  // namespace tarvex

#endif
