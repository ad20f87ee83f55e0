/*
 * Tests a covariance matrix and turns it into a weight matrix, together with its log determinant.
 * Under the inverse rule data passes through finiteness and symmetry tests, a factorisation, the
 * inverse and a last finiteness test, and the first failure ends the path. The order matters
 * because choleskyFactor reads only the lower triangle and so cannot notice a differing upper one.
 * Its pivots serve twice, for the log determinant and for locating an overflow in the inverse.
 * Failures travel as zero-based positions and become one-based only in describeCheck's text.
 */
#include "summed/weights.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace tarvex {

namespace {

bool allFinite(const double* x, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        if (!std::isfinite(x[k])) return false;
    return true;
}

DefinitenessCheck found(Definiteness result, std::size_t row, std::size_t column) {
    DefinitenessCheck check;
    check.result = result;
    check.row = row;
    check.column = column;
    return check;
}

// The finiteness and symmetry parts of the test, in column order.
DefinitenessCheck checkFiniteSymmetric(const double* M, std::size_t dim) {
    // The whole matrix is scanned for finiteness before any mirror is compared, so a NaN is
    // reported as nonFinite and not as an asymmetry.
    for (std::size_t j = 0; j < dim; ++j)
        for (std::size_t i = 0; i < dim; ++i)
            if (!std::isfinite(M[i + j * dim])) return found(Definiteness::nonFinite, i, j);
    for (std::size_t j = 0; j < dim; ++j)
        for (std::size_t i = j + 1; i < dim; ++i)
            if (!(M[i + j * dim] == M[j + i * dim])) return found(Definiteness::notSymmetric, i, j);
    return DefinitenessCheck();
}

// Exact comparison without a tolerance: an off-diagonal 1e-300 already sends weightFromLambda down
// the Cholesky path.
bool offDiagonalZero(const double* M, std::size_t dim) {
    for (std::size_t j = 0; j < dim; ++j)
        for (std::size_t i = 0; i < dim; ++i)
            if (i != j && M[i + j * dim] != 0.0) return false;
    return true;
}

std::string oneBased(std::size_t index) { return std::to_string(index + 1); }

}  // namespace

std::string describeCheck(const DefinitenessCheck& check, const std::string& name) {
    const std::string entry = name + "(" + oneBased(check.row) + "," + oneBased(check.column) + ")";
    switch (check.result) {
        case Definiteness::positiveDefinite: return "";
        case Definiteness::nonFinite: return name + " holds a NaN or an infinity at " + entry + ".";
        case Definiteness::notSymmetric:
            return name + " is not symmetric: " + entry + " differs from " + name + "(" + oneBased(check.column) +
                   "," + oneBased(check.row) + ").";
        case Definiteness::notPositiveDefinite:
            return name + " is not positive definite: its Cholesky factorisation fails at pivot " +
                   oneBased(check.row) + ".";
        case Definiteness::inverseNotFinite:
            return name + " is too close to singular: its inverse is not finite (from pivot " + oneBased(check.row) +
                   " of its Cholesky factorisation on).";
    }
    // Reached only for a value outside the enumeration.
    return "";
}

bool choleskyFactor(const double* M, std::size_t dim, std::vector<double>& L, std::vector<double>& pivots,
                    std::size_t* failedPivot) {
    L.assign(dim * dim, 0.0);
    pivots.assign(dim, 0.0);
    // Column j needs columns 0 to j-1 complete. For M = [4 2; 2 3]: d = 4 gives L(0,0) = 2 and
    // L(1,0) = 2 / 2 = 1, then d = 3 - 1 = 2 gives L(1,1) = sqrt(2); the pivots 4 and 2 multiply
    // to det M = 8.
    for (std::size_t j = 0; j < dim; ++j) {
        double d = M[j + j * dim];
        for (std::size_t k = 0; k < j; ++k) d -= L[j + k * dim] * L[j + k * dim];
        // Also false for NaN.
        if (!(d > 0.0) || !std::isfinite(d)) {
            // On failure L holds only the columns before j, and the pivots from j on are still 0.
            if (failedPivot != nullptr) *failedPivot = j;
            return false;
        }
        pivots[j] = d;
        const double root = std::sqrt(d);
        L[j + j * dim] = root;
        for (std::size_t i = j + 1; i < dim; ++i) {
            double s = M[i + j * dim];
            for (std::size_t k = 0; k < j; ++k) s -= L[i + k * dim] * L[j + k * dim];
            L[i + j * dim] = s / root;
        }
    }
    return true;
}

void inverseFromCholesky(const std::vector<double>& L, std::size_t dim, double* inverse) {
    // Linv = inv(L), lower triangular, by forward substitution column by column.
    std::vector<double> Linv(dim * dim, 0.0);
    for (std::size_t j = 0; j < dim; ++j) {
        Linv[j + j * dim] = 1.0 / L[j + j * dim];
        for (std::size_t i = j + 1; i < dim; ++i) {
            double s = 0.0;
            // Starts at j because Linv is zero above its diagonal; the entries j to i-1 of this
            // column were set by earlier passes. For L = [2 0; 1 sqrt(2)], Linv(1,0) = -(1 * 0.5)
            // / sqrt(2), about -0.354.
            for (std::size_t k = j; k < i; ++k) s += L[i + k * dim] * Linv[k + j * dim];
            Linv[i + j * dim] = -s / L[i + i * dim];
        }
    }
    // inv(M) = Linv' Linv: entry (i, j) = sum_{k >= max(i, j)} Linv(k, i) Linv(k, j).
    for (std::size_t j = 0; j < dim; ++j)
        for (std::size_t i = 0; i <= j; ++i) {
            double s = 0.0;
            for (std::size_t k = j; k < dim; ++k) s += Linv[k + i * dim] * Linv[k + j * dim];
            inverse[i + j * dim] = s;
            inverse[j + i * dim] = s;
        }
}

double portableLog(double x) {
    // The special values leave first, since frexp gives no usable exponent for a NaN or an
    // infinity. Negative zero is not below 0.0 and takes the next branch.
    if (std::isnan(x) || x < 0.0) return std::numeric_limits<double>::quiet_NaN();
    if (x == 0.0) return -std::numeric_limits<double>::infinity();
    if (std::isinf(x)) return x;
    // x = m 2^e with m in [sqrt(1/2), sqrt(2)): both exact.
    int e = 0;
    double m = std::frexp(x, &e);
    // frexp returns m in [0.5, 1); doubling the small ones centres m around 1, which keeps |s|
    // small. For x = 8, m = 0.5 and e = 4 become m = 1 and e = 3, so s = 0 and the result is 3 log
    // 2.
    if (m < 0.70710678118654752440) {
        m *= 2.0;
        --e;
    }
    // log m = 2 atanh(s) = 2 (s + s^3/3 + s^5/5 + ...), s = (m - 1) / (m + 1),
    // |s| <= 0.1716: the terms beyond s^23 / 23 are below 2^-60 of the sum.
    const double s = (m - 1.0) / (m + 1.0), z = s * s;
    double p = 1.0 / 23.0;
    // Horner's scheme from the highest term down; p ends as 1/3 + z/5 + ... + z^10/23.
    for (int k = 21; k >= 3; k -= 2) p = p * z + 1.0 / static_cast<double>(k);
    const double logM = 2.0 * s + 2.0 * s * (z * p);
    // log 2 in two parts: e * ln2High is exact for every exponent of a double.
    const double ln2High = 6.93147180369123816490e-01, ln2Low = 1.90821492927058770002e-10;
    const double exponent = static_cast<double>(e);
    // The small parts are added together before they meet the large one, so the low part of log 2
    // is not rounded away.
    return exponent * ln2High + (logM + exponent * ln2Low);
}

double logDeterminant(const std::vector<double>& pivots) {
    double sum = 0.0;
    // Summing logarithms avoids the overflow or underflow that the product of the pivots could
    // meet.
    for (double d : pivots) sum += portableLog(d);
    return sum;
}

DefinitenessCheck checkSymmetricPositiveDefinite(const double* M, std::size_t dim) {
    const DefinitenessCheck basic = checkFiniteSymmetric(M, dim);
    // Without this return [1 5; 0 1] would pass, as its lower triangle is that of the identity.
    if (!basic.passed()) return basic;
    std::vector<double> L, pivots;
    std::size_t pivot = 0;
    if (!choleskyFactor(M, dim, L, pivots, &pivot)) return found(Definiteness::notPositiveDefinite, pivot, pivot);
    return DefinitenessCheck();
}

DefinitenessCheck checkSymmetricPositiveDefinite(const Matrix& M) {
    if (M.size1() != M.size2()) throw std::invalid_argument("checkSymmetricPositiveDefinite: M is not square");
    std::vector<double> columns(M.size1() * M.size2());
    storeColumnMajor(M, columns.data());
    return checkSymmetricPositiveDefinite(columns.data(), M.size1());
}

WeightResult weightFromLambda(const double* Lambda, std::size_t dim, WeightRule rule) {
    WeightResult result;
    // No test runs here: a zero on the diagonal yields an infinity in W while the check still
    // reads as passed.
    if (rule == WeightRule::reciprocalDiagonal) {
        result.W = matrixFromColumnMajor(Lambda, dim, dim);
        for (std::size_t i = 0; i < dim; ++i) result.W(i, i) = 1.0 / Lambda[i + i * dim];
        return result;
    }
    result.check = checkFiniteSymmetric(Lambda, dim);
    if (!result.check.passed()) return result;
    std::vector<double> inverse(dim * dim, 0.0);
    std::vector<double> L, pivots;
    // A separate path because squaring 1 / sqrt(d), as the factorised inverse does, can round
    // differently from 1 / d.
    if (offDiagonalZero(Lambda, dim)) {
        // The reciprocals themselves, as the other rule forms them.
        for (std::size_t i = 0; i < dim; ++i) {
            const double d = Lambda[i + i * dim];
            if (!(d > 0.0)) {
                result.check = found(Definiteness::notPositiveDefinite, i, i);
                return result;
            }
            // For a diagonal matrix these are the pivots choleskyFactor would find, so the code
            // after both branches can use them alike.
            pivots.push_back(d);
            inverse[i + i * dim] = 1.0 / d;
        }
    } else {
        std::size_t pivot = 0;
        if (!choleskyFactor(Lambda, dim, L, pivots, &pivot)) {
            result.check = found(Definiteness::notPositiveDefinite, pivot, pivot);
            return result;
        }
        inverseFromCholesky(L, dim, inverse.data());
    }
    // Positive finite pivots do not ensure a finite inverse: 1 / 1e-310 overflows. An empty
    // inverse passes this test, so dim - 1 below cannot wrap.
    if (!allFinite(inverse.data(), inverse.size())) {
        // The first pivot whose reciprocal overflows, or the last when only
        // the products do.
        std::size_t pivot = dim - 1;
        for (std::size_t j = 0; j < dim; ++j)
            if (!std::isfinite(1.0 / pivots[j])) {
                pivot = j;
                break;
            }
        result.check = found(Definiteness::inverseNotFinite, pivot, pivot);
        return result;
    }
    result.W = matrixFromColumnMajor(inverse.data(), dim, dim);
    result.logDeterminant = logDeterminant(pivots);
    return result;
}

}  // namespace tarvex
