// The summed objective from the moments against the per-step engines summed
// over the steps, against finite differences, and on data whose means are
// large against the residuals (where the summed form loses digits).
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "summed_test_support.h"

namespace tarvex_test {
namespace {

constexpr double kRelative = 1e-12;

std::vector<SummedCase> caseTable() {
    std::vector<SummedCase> cases;
    for (size_t dim = 1; dim <= 6; ++dim)
        for (size_t K = 1; K <= 5; ++K)
            for (WeightKind w : {WeightKind::symmetric, WeightKind::diagonal, WeightKind::general})
                for (bool generalC : {false, true}) cases.push_back(SummedCase{dim, K, w, generalC});
    return cases;
}

class AgainstPerStepSums : public testing::TestWithParam<SummedCase> {};

// f within 1e-12 of the summed |f_t| (f sums terms of either sign), the
// gradient normwise within 1e-12 of the summed per-step gradient.
TEST_P(AgainstPerStepSums, AgreesWithAdjointAndReference) {
    const CaseData d = summedCaseData(GetParam(), 6, 1);
    const Summed summed = summedFromMoments(d.model, d.data);
    for (tarvex::Method method : {tarvex::Method::adjoint, tarvex::Method::reference}) {
        SCOPED_TRACE(method == tarvex::Method::adjoint ? "adjoint" : "reference");
        const Summed expected = perStepSum(method, d.model, d.data);
        std::vector<double> f(d.data.T);
        std::vector<double> unused(d.data.T * d.model.dim * d.model.dim);
        tarvex::computeCall(tarvex::Method::adjoint, callModel(d.model), stepArrays(d.data), unused.data(), f.data(), 1);
        double fScale = 0.0;
        for (double v : f) fScale += std::fabs(v);
        EXPECT_TRUE(valuesClose(summed.f, expected.f, kRelative, fScale));
        EXPECT_TRUE(matricesClose(summed.gradient, expected.gradient, kRelative, 1e-300));
    }
}

// f(A) - f(B) from evaluateSummedChange against the difference of two
// evaluations, for a B far enough from A that the evaluations resolve it.
TEST_P(AgainstPerStepSums, ChangeAgreesWithTheDifferenceOfEvaluations) {
    const CaseData d = summedCaseData(GetParam(), 6, 4);
    const tarvex::SummedPlan plan =
        tarvex::planSummed(tarvex::computeMoments(stepArrays(d.data), d.model.dim, d.model.K, false, 1), d.model.W);
    std::mt19937_64 rng(GetParam().dim * 10 + GetParam().K);
    const std::vector<double> A = columnMajor(d.model.A);
    const std::vector<double> B = columnMajor(add(d.model.A, scaled(randomMatrix(rng, d.model.dim, d.model.dim), 0.1)));
    const double fA = tarvex::evaluateSummed(plan, A.data(), nullptr), fB = tarvex::evaluateSummed(plan, B.data(), nullptr);
    EXPECT_TRUE(valuesClose(tarvex::evaluateSummedChange(plan, B.data(), A.data()), fA - fB, 1e-12,
                            std::fabs(fA) + std::fabs(fB)));
    EXPECT_EQ(tarvex::evaluateSummedChange(plan, A.data(), A.data()), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, AgainstPerStepSums, testing::ValuesIn(caseTable()), summedCaseName);

// The same at the sizes the benchmarks use, against the adjoint engine only.
TEST(SummedLargerShapes, AgreesWithAdjointAtDim20) {
    for (size_t K : {2, 3}) {
        const CaseData d = summedCaseData(SummedCase{20, K, WeightKind::general, true}, 40, 2);
        const Summed summed = summedFromMoments(d.model, d.data);
        const Summed expected = perStepSum(tarvex::Method::adjoint, d.model, d.data);
        EXPECT_TRUE(matricesClose(summed.gradient, expected.gradient, kRelative)) << "K " << K;
        EXPECT_TRUE(valuesClose(summed.f, expected.f, kRelative, std::fabs(expected.f))) << "K " << K;
    }
}

// ---- Finite differences ----------------------------------------------------------

// For a symmetric invLambda and symmetric pages the gradient is the derivative
// of f; the check is shown to catch one entry off by 1e-5 of the gradient's size.
TEST(SummedFiniteDifference, MatchesAndCatchesAPerturbedGradient) {
    for (size_t K : {1, 2, 3, 4}) {
        SCOPED_TRACE("K " + std::to_string(K));
        const CaseData d = summedCaseData(SummedCase{4, K, WeightKind::symmetric, false}, 30, 3);
        const tarvex::Moments moments = tarvex::computeMoments(stepArrays(d.data), 4, K, false, 1);
        const tarvex::SummedPlan plan = tarvex::planSummed(moments, d.model.W);
        const ScalarOfMatrix f = [&](const Matrix& A) {
            const std::vector<double> a = columnMajor(A);
            return tarvex::evaluateSummed(plan, a.data(), nullptr);
        };
        std::vector<double> g(16);
        const std::vector<double> a = columnMajor(d.model.A);
        tarvex::evaluateSummed(plan, a.data(), g.data());
        const Matrix gradient = fromColumnMajor(g.data(), 4, 4);
        EXPECT_TRUE(matchesFiniteDifference(gradient, f, d.model.A));

        Matrix perturbed = gradient;
        perturbed(2, 1) += 1e-5 * maxAbs(gradient);
        EXPECT_FALSE(matchesFiniteDifference(perturbed, f, d.model.A));
    }
}

// ---- Large means, small residuals ------------------------------------------------

// States x = m * c + noise with a fixed direction c, x1 = A^K x + r with
// residuals r, latent means and covariances of size 1: the moments of x grow
// like m^2 while f stays of the size of the residuals. Against the per-step
// sum (itself rounded), f loses digits like 1e-17 * m^2 and the gradient like
// 1e-14 * m here; summed_stacked_test.cpp measures against long double the
// bounds summed_objective.h quotes.
struct LargeMeanErrors {
    double f, gradient;
};

LargeMeanErrors largeMeanErrors(double m, size_t dim, size_t K, size_t T) {
    std::mt19937_64 rng(0x5ca1ab1eULL + K);
    std::normal_distribution<double> n(0.0, 1.0);
    Model model = randomModel(rng, dim, K, true);
    const Matrix AK = power(model.A, K);
    StepData data;
    data.dim = dim;
    data.K = K;
    data.T = T;
    const size_t dimE = dim * K;
    std::vector<double> direction(dim);
    for (double& v : direction) v = n(rng);
    for (size_t t = 0; t < T; ++t) {
        std::vector<double> x(dim);
        for (size_t i = 0; i < dim; ++i) x[i] = m * direction[i] + n(rng);
        const std::vector<double> predicted = matVec(AK, x.data());
        for (size_t i = 0; i < dim; ++i) {
            data.xt.push_back(x[i]);
            data.xtp1.push_back(predicted[i] + n(rng));
        }
        for (size_t p = 0; p < dimE; ++p) data.posMeanE.push_back(n(rng));
        const Matrix C = randomPsdMatrix(rng, dimE);
        for (size_t s = 0; s < dimE; ++s)
            for (size_t p = 0; p < dimE; ++p) data.posCovE.push_back(C(p, s));
    }
    // The model A is the one that made the data: f and the gradient are what
    // the residuals give, not what the means give.
    const Summed summed = summedFromMoments(model, data);
    const Summed expected = perStepSum(tarvex::Method::adjoint, model, data);
    double gradientError = 0.0;
    for (size_t i = 0; i < dim; ++i)
        for (size_t j = 0; j < dim; ++j)
            gradientError = std::max(gradientError, std::fabs(summed.gradient(i, j) - expected.gradient(i, j)));
    return LargeMeanErrors{std::fabs(summed.f - expected.f) / std::fabs(expected.f),
                           gradientError / maxAbs(expected.gradient)};
}

TEST(SummedLargeMeans, AccuracyFollowsTheMeanToResidualRatio) {
    for (size_t K : {2, 3}) {
        for (double m : {1.0, 1e2, 1e4, 1e6}) {
            const LargeMeanErrors e = largeMeanErrors(m, 4, K, 400);
            EXPECT_LE(e.f, 2e-17 * m * m + 1e-14) << "K " << K << ", mean " << m;
            EXPECT_LE(e.gradient, 1e-14 * m + 1e-14) << "K " << K << ", mean " << m;
            if (m >= 1e6) {
                EXPECT_GT(e.f, 1e-10) << "the loss of digits the help text warns of";
            }
            std::printf("K %zu  mean/residual %8.0e  relative error f %9.2e  gradient %9.2e\n", K, m, e.f,
                        e.gradient);
        }
    }
}

// ---- Contract ----------------------------------------------------------------------

TEST(SummedContract, RejectsBadPlansAndHandlesEmptyData) {
    tarvex::Moments moments;
    moments.dim = 2;
    moments.numLag = 0;
    EXPECT_THROW(tarvex::planSummed(moments, identity(2)), std::invalid_argument);

    StepData none;
    none.dim = 2;
    none.K = 3;
    none.T = 0;
    const tarvex::Moments empty = tarvex::computeMoments(stepArrays(none), 2, 3, false, 1);
    EXPECT_THROW(tarvex::planSummed(empty, identity(3)), std::invalid_argument);
    tarvex::Moments wrong = empty;
    wrong.posCovE = zeros(5, 6);
    EXPECT_THROW(tarvex::planSummed(wrong, identity(2)), std::invalid_argument);

    // No steps: every sum is empty, f = 0 and the gradient 0.
    const tarvex::SummedPlan plan = tarvex::planSummed(empty, identity(2));
    const std::vector<double> A = {0.5, 0.1, -0.2, 0.3};
    std::vector<double> g(4, 1.0);
    EXPECT_EQ(tarvex::evaluateSummed(plan, A.data(), g.data()), 0.0);
    for (double v : g) EXPECT_EQ(v, 0.0);
    EXPECT_GE(tarvex::summedPlanBytes(2, 3), plan.buffer.doubles() * sizeof(double));
    EXPECT_EQ(tarvex::summedPlanBytes(SIZE_MAX, 3), SIZE_MAX);
}

}  // namespace
}  // namespace tarvex_test
