// W from Lambda: both rules on diagonal Lambdas (the same bits), the inverse
// of full ones (times Lambda the identity, exactly symmetric, its log
// determinant against a long-double elimination), the refusals with their
// entry or pivot, the messages, and the portable logarithm against long double.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "summed/weights.h"

namespace tarvex_test {
namespace {

using tarvex::Definiteness;
using tarvex::WeightRule;

// Flattens M so that entry (i, j) lands at i + size1 * j, the layout weightFromLambda reads
// through a bare pointer. The vector owns the storage, so callers keep it in a named variable for
// as long as the pointer is used.
std::vector<double> columns(const Matrix& M) {
    std::vector<double> out(M.size1() * M.size2());
    tarvex::storeColumnMajor(M, out.data());
    return out;
}

// log |det M| by Gaussian elimination with partial pivoting in long double.
long double logAbsDeterminant(const Matrix& M) {
    const size_t n = M.size1();
    std::vector<long double> a(n * n);
    // The working copy is row-major, entry (i, j) at i * n + j, unlike the column-major arrays
    // given to the engine.
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) a[i * n + j] = M(i, j);
    long double sum = 0.0L;
    for (size_t k = 0; k < n; ++k) {
        size_t best = k;
        for (size_t i = k + 1; i < n; ++i)
            if (std::fabs(a[i * n + k]) > std::fabs(a[best * n + k])) best = i;
        // A row swap flips only the sign of the determinant, which the absolute value below
        // discards, so swaps need not be counted. When best equals k the row is swapped with
        // itself and stays the same.
        for (size_t j = 0; j < n; ++j) std::swap(a[k * n + j], a[best * n + j]);
        // The determinant is the product of the pivots, so their logarithms add up: for rows (2,
        // 1) and (1, 2) the pivots are 2 and 1.5, giving log 3. A singular M would reach log 0
        // here and then a division by zero below, so callers pass nonsingular matrices.
        sum += std::log(std::fabs(a[k * n + k]));
        for (size_t i = k + 1; i < n; ++i) {
            // Taken before the inner loop, because its first step, j = k, overwrites the entry the
            // factor is computed from.
            const long double factor = a[i * n + k] / a[k * n + k];
            for (size_t j = k; j < n; ++j) a[i * n + j] -= factor * a[k * n + j];
        }
    }
    return sum;
}

// An SPD matrix with eigenvalues from 1 down to 1 / condition: Q diag Q', Q
// from Gram-Schmidt on a random matrix, made exactly symmetric.
Matrix spdWithCondition(std::mt19937_64& rng, size_t n, double condition) {
    Matrix Q = randomMatrix(rng, n, n);
    for (size_t j = 0; j < n; ++j) {
        // The projection d uses column j as the earlier steps left it, which loses less
        // orthogonality to rounding than projecting the original column. Columns before j already
        // have unit length, so d needs no division.
        for (size_t k = 0; k < j; ++k) {
            double d = 0.0;
            for (size_t i = 0; i < n; ++i) d += Q(i, j) * Q(i, k);
            for (size_t i = 0; i < n; ++i) Q(i, j) -= d * Q(i, k);
        }
        double norm = 0.0;
        for (size_t i = 0; i < n; ++i) norm += Q(i, j) * Q(i, j);
        for (size_t i = 0; i < n; ++i) Q(i, j) /= std::sqrt(norm);
    }
    Matrix S(n, n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j <= i; ++j) {
            double s = 0.0;
            for (size_t k = 0; k < n; ++k) {
                // The exponents run evenly from 0 to -1: n = 3 with condition 1e8 gives 1, 1e-4
                // and 1e-8. The case n = 1 is separate because 0 / 0 would make the exponent NaN.
                const double lambda = n == 1 ? 1.0 : std::pow(condition, -static_cast<double>(k) / static_cast<double>(n - 1));
                s += Q(i, k) * lambda * Q(j, k);
            }
            // One sum fills both halves; computing (j, i) separately could round differently and
            // break the exact symmetry.
            S(i, j) = S(j, i) = s;
        }
    return S;
}

TEST(WeightRules, AgreeBitForBitOnADiagonalLambda) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(0.01, 100.0);
    for (size_t dim = 1; dim <= 6; ++dim) {
        Matrix Lambda = zeros(dim, dim);
        double logDet = 0.0;
        for (size_t i = 0; i < dim; ++i) {
            // Entries on both sides of 1 give logarithms of both signs, so their sum can come
            // close to zero; the 1 + |logDet| in the tolerance below keeps the bound from
            // vanishing then.
            Lambda(i, i) = u(rng);
            logDet += std::log(Lambda(i, i));
        }
        const std::vector<double> L = columns(Lambda);
        const tarvex::WeightResult reciprocal = tarvex::weightFromLambda(L.data(), dim, WeightRule::reciprocalDiagonal);
        const tarvex::WeightResult inverse = tarvex::weightFromLambda(L.data(), dim, WeightRule::inverse);
        ASSERT_TRUE(inverse.ok());
        // Equality of bits demands more than a small error: an inverse formed by squaring 1 /
        // sqrt(x), for instance, can differ from 1 / x in the last place.
        EXPECT_TRUE(bitwiseEqual(inverse.W, reciprocal.W)) << "dim " << dim;
        EXPECT_NEAR(inverse.logDeterminant, logDet, 1e-14 * (1.0 + std::fabs(logDet)));
    }
}

// inv(Lambda) * Lambda = I to rounding (about condition * eps), exactly
// symmetric, and log det Lambda as a long-double elimination gives it.
TEST(WeightRules, InverseOfAFullLambdaTimesLambdaIsTheIdentity) {
    std::mt19937_64 rng(12);
    for (double condition : {1.0, 1e3, 1e8})
        for (size_t dim : {1, 2, 3, 5, 8, 20}) {
            SCOPED_TRACE("dim " + std::to_string(dim) + ", condition " + std::to_string(condition));
            const Matrix Lambda = spdWithCondition(rng, dim, condition);
            const std::vector<double> L = columns(Lambda);
            const tarvex::WeightResult r = tarvex::weightFromLambda(L.data(), dim, WeightRule::inverse);
            // Must stop the test on failure: a refused result has an empty W, which the product
            // below could not use.
            ASSERT_TRUE(r.ok()) << tarvex::describeCheck(r.check, "Lambda");
            // The bound grows with the condition number and the size: for dim 20 and condition 1e8
            // it is 50 * 1e8 * 2.2e-16 * 20 = 2.2e-5.
            EXPECT_TRUE(matricesClose(multiply(r.W, Lambda), identity(dim), 50.0 * condition * 2.2e-16 * static_cast<double>(dim)));
            EXPECT_TRUE(bitwiseEqual(r.W, transpose(r.W)));
            const double expected = static_cast<double>(logAbsDeterminant(Lambda));
            EXPECT_NEAR(r.logDeterminant, expected, 1e-13 * (1.0 + std::fabs(expected)) * condition);
            EXPECT_TRUE(tarvex::checkSymmetricPositiveDefinite(r.W).passed());
        }
}

// The reciprocal rule: off-diagonal entries kept, reciprocal diagonal, any Lambda.
TEST(WeightRules, ReciprocalDiagonalKeepsOffDiagonalEntriesAndNeverRefuses) {
    // Has what the inverse rule refuses: it is not symmetric (-0.5 against 0.3), and its diagonal
    // 2, 0, -3 holds a zero and a negative entry.
    const std::vector<double> L = {2.0, -0.5, 0.25, 0.3, 0.0, 1.5, 7.0, 4.0, -3.0};  // column-major 3 x 3
    const tarvex::WeightResult r = tarvex::weightFromLambda(L.data(), 3, WeightRule::reciprocalDiagonal);
    EXPECT_TRUE(r.ok());
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j)
            EXPECT_TRUE(sameBits(r.W(i, j), i == j ? 1.0 / L[i + 3 * j] : L[i + 3 * j])) << i << "," << j;
    // The zero at L[4] becomes an infinity in W while ok() stays true, so under this rule ok()
    // does not promise finite entries.
    EXPECT_TRUE(std::isinf(r.W(1, 1)));
}

// One matrix with the verdicts expected of it. The two verdicts are kept apart because a matrix
// can be positive definite and still have an inverse too large for a double.
struct Refusal {
    const char* name;
    size_t dim;
    std::vector<double> Lambda;  // column-major
    Definiteness inverseRule;    // what the inverse rule finds
    // Zero-based, unlike the messages; a failed pivot k is reported as row = column = k.
    size_t row, column;
    bool spd;                    // what checkSymmetricPositiveDefinite finds
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The expected positions follow from the elimination: "indefinite" has pivots 1 and 1 - 2 * 2 =
// -3, so it fails at 1, and "singular" reaches exactly 0 there. Off-diagonal faults are expected
// in the lower triangle, (1, 0). In "inverseOverflows", 1 / 1e-310 exceeds the largest double,
// about 1.8e308.
std::vector<Refusal> refusals() {
    return {
        {"notSymmetric", 2, {2.0, 0.5, 0.4, 2.0}, Definiteness::notSymmetric, 1, 0, false},
        {"indefinite", 2, {1.0, 2.0, 2.0, 1.0}, Definiteness::notPositiveDefinite, 1, 1, false},
        {"singular", 2, {1.0, 1.0, 1.0, 1.0}, Definiteness::notPositiveDefinite, 1, 1, false},
        {"negativeDiagonal", 2, {1.0, 0.0, 0.0, -1.0}, Definiteness::notPositiveDefinite, 1, 1, false},
        {"zeroDiagonal", 2, {0.0, 0.0, 0.0, 1.0}, Definiteness::notPositiveDefinite, 0, 0, false},
        {"minusIdentity", 3, {-1, 0, 0, 0, -1, 0, 0, 0, -1}, Definiteness::notPositiveDefinite, 0, 0, false},
        {"indefiniteLater", 3, {4, 1, 1, 1, 4, 1, 1, 1, -4}, Definiteness::notPositiveDefinite, 2, 2, false},
        {"NaN", 2, {1.0, 0.0, 0.0, kNaN}, Definiteness::nonFinite, 1, 1, false},
        {"infinity", 2, {1.0, kInf, kInf, 1.0}, Definiteness::nonFinite, 1, 0, false},
        {"inverseOverflows", 2, {1.0, 0.0, 0.0, 1e-310}, Definiteness::inverseNotFinite, 1, 1, true},
        {"fullInverseOverflows", 2, {1e-309, 1e-310, 1e-310, 1e-309}, Definiteness::inverseNotFinite, 0, 0, true},
    };
}

TEST(WeightRules, InverseRefusesWhatIsNotSymmetricPositiveDefinite) {
    for (const Refusal& c : refusals()) {
        SCOPED_TRACE(c.name);
        const tarvex::WeightResult r = tarvex::weightFromLambda(c.Lambda.data(), c.dim, WeightRule::inverse);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.check.result, c.inverseRule);
        EXPECT_EQ(r.check.row, c.row);
        EXPECT_EQ(r.check.column, c.column);
        EXPECT_EQ(r.W.size1(), 0u);
        EXPECT_EQ(tarvex::checkSymmetricPositiveDefinite(c.Lambda.data(), c.dim).passed(), c.spd);
        // The same input passes under the reciprocal rule, NaN and infinite entries included.
        EXPECT_TRUE(tarvex::weightFromLambda(c.Lambda.data(), c.dim, WeightRule::reciprocalDiagonal).ok());
    }
    // A matrix that is not square throws instead of returning a verdict, while an empty one
    // passes.
    EXPECT_THROW(tarvex::checkSymmetricPositiveDefinite(zeros(2, 3)), std::invalid_argument);
    EXPECT_TRUE(tarvex::checkSymmetricPositiveDefinite(Matrix(0, 0)).passed());
}

TEST(WeightRules, MessagesNameTheMatrixAndTheEntryOneBased) {
    tarvex::DefinitenessCheck check;
    // A default-constructed check counts as passed and has no message.
    EXPECT_EQ(tarvex::describeCheck(check, "Lambda"), "");
    check.result = Definiteness::notSymmetric;
    check.row = 1;
    check.column = 0;
    EXPECT_EQ(tarvex::describeCheck(check, "Lambda"), "Lambda is not symmetric: Lambda(2,1) differs from Lambda(1,2).");
    check.result = Definiteness::notPositiveDefinite;
    check.row = check.column = 2;
    EXPECT_EQ(tarvex::describeCheck(check, "W"),
              "W is not positive definite: its Cholesky factorisation fails at pivot 3.");
    // Row and column still hold 2 from the case above, hence Lambda(3,3) in the text.
    check.result = Definiteness::nonFinite;
    EXPECT_EQ(tarvex::describeCheck(check, "Lambda"), "Lambda holds a NaN or an infinity at Lambda(3,3).");
    check.result = Definiteness::inverseNotFinite;
    EXPECT_NE(tarvex::describeCheck(check, "Lambda").find("too close to singular"), std::string::npos);
}

// Within 2 ulp of the long-double logarithm, over the whole range of doubles.
TEST(PortableLog, IsWithinTwoUlpOfTheTrueLogarithm) {
    // Covers both ends of the range, subnormals, values near sqrt(1/2) and sqrt(2), and the two
    // neighbours of 1.
    std::vector<double> xs = {1.0, 2.0, 0.5, 3.0, 10.0, 0.1, 0.7071067811865476, 1.4142135623730951,
                              std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                              std::numeric_limits<double>::denorm_min(), 4.9e-320, 1.0 + 2.2e-16, 1.0 - 1.1e-16};
    std::mt19937_64 rng(13);
    std::uniform_real_distribution<double> exponent(-300.0, 300.0), near(-1e-3, 1e-3);
    for (int k = 0; k < 20000; ++k) xs.push_back(std::pow(10.0, exponent(rng)));
    // Close to 1 the logarithm is close to 0, so a small absolute error is already many ulp;
    // random exponents would hardly ever land here.
    for (int k = 0; k < 5000; ++k) xs.push_back(1.0 + near(rng));
    for (double x : xs) {
        const double got = tarvex::portableLog(x);
        // The cast selects the long double overload. The reference is better than the tested
        // result only where long double is wider than double.
        const long double truth = std::log(static_cast<long double>(x));
        const double ulp = std::nextafter(std::fabs(static_cast<double>(truth)), kInf) - std::fabs(static_cast<double>(truth));
        // Only x = 1 gets here, and its logarithm must be exactly zero.
        if (truth == 0.0L) {
            EXPECT_EQ(got, 0.0);
            continue;
        }
        ASSERT_LE(std::fabs(static_cast<long double>(got) - truth), 2.0L * ulp) << "x = " << x;
    }
    EXPECT_EQ(tarvex::portableLog(0.0), -kInf);
    EXPECT_EQ(tarvex::portableLog(kInf), kInf);
    EXPECT_TRUE(std::isnan(tarvex::portableLog(-1.0)));
    EXPECT_TRUE(std::isnan(tarvex::portableLog(kNaN)));
}

}  // namespace
}  // namespace tarvex_test
