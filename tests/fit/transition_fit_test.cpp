// fitTransition on the summed objective.
#include <cmath>
#include <limits>
#include <vector>

#include "engine_test_support.h"
#include "moments/moments.h"
#include "transition_fit.h"

namespace tarvex_test {
namespace {

std::vector<double> columnMajor(const Matrix& M) {
    std::vector<double> out(M.size1() * M.size2());
    tarvex::storeColumnMajor(M, out.data());
    return out;
}

// T steps of a lag-K system: xt random, xtp1 = A_true^K xt + noise * e,
// posMeanE = 0 and posCovE = 0 when noise is 0, otherwise noisy latent means
// and second-moment pages.
struct Problem {
    Matrix A_true, W;
    StepData data;
};

Problem makeProblem(size_t dim, size_t K, size_t T, double noise, std::uint64_t seed, double scale = 1.0) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> n(0.0, 1.0);
    Problem p;
    // Eigenvalues near 0.7, away from 0: A -> A^K is well conditioned there.
    p.A_true = add(scaled(identity(dim), 0.7), randomStableMatrix(rng, dim, 0.2));
    p.W = randomSpdMatrix(rng, dim);
    const Matrix AK = power(p.A_true, K);
    const size_t dimE = dim * K;
    p.data.dim = dim;
    p.data.K = K;
    p.data.T = T;
    for (size_t t = 0; t < T; ++t) {
        std::vector<double> x(dim);
        for (double& v : x) v = scale * n(rng);
        const std::vector<double> next = matVec(AK, x.data());
        for (size_t i = 0; i < dim; ++i) {
            p.data.xt.push_back(x[i]);
            p.data.xtp1.push_back(next[i] + noise * n(rng));
        }
        std::vector<double> mu(dimE);
        for (double& v : mu) v = noise * n(rng);
        p.data.posMeanE.insert(p.data.posMeanE.end(), mu.begin(), mu.end());
        const Matrix C = noise > 0 ? scaled(randomPsdMatrix(rng, dimE), noise * noise) : zeros(dimE, dimE);
        for (size_t s = 0; s < dimE; ++s)
            for (size_t q = 0; q < dimE; ++q) p.data.posCovE.push_back(C(q, s) + mu[q] * mu[s]);
    }
    return p;
}

tarvex::SummedPlan planOf(const Problem& p) {
    return tarvex::planSummed(tarvex::computeMoments(stepArrays(p.data), p.data.dim, p.data.K, false, 1), p.W);
}

Matrix perturbed(const Matrix& A, double size, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    return add(A, scaled(randomMatrix(rng, A.size1(), A.size2()), size));
}

tarvex::FitResult fit(const tarvex::SummedPlan& plan, const Matrix& A0, tarvex::FitOptions options = {},
                      const tarvex::FitObserver& observer = nullptr) {
    const std::vector<double> a0 = columnMajor(A0);
    return tarvex::fitTransition(plan, a0.data(), options, observer);
}

TEST(Fit, RecoversATrueOnNoiseFreeData) {
    for (size_t K : {1, 2, 3}) {
        for (size_t dim : {2, 5}) {
            SCOPED_TRACE("dim " + std::to_string(dim) + ", K " + std::to_string(K));
            const Problem p = makeProblem(dim, K, 300, 0.0, 10 * dim + K);
            const tarvex::FitResult r = fit(planOf(p), perturbed(p.A_true, 0.05, K));
            EXPECT_EQ(r.exit, tarvex::FitExit::gradientTolerance) << r.exitMessage;
            const Matrix A = fromColumnMajor(r.A.data(), dim, dim);
            EXPECT_LE(maxAbs(add(A, scaled(p.A_true, -1.0))), 1e-8);
            EXPECT_EQ(r.fHistory.size(), r.iterations + 1);
            EXPECT_GE(r.evaluations, r.iterations + 1);
        }
    }
}

// States 30 times their usual size: f's large sums round at 1e-16 of T * 900,
// more than f changes over the last steps; the fit then takes f from its
// changes and still reaches the tolerance, with A to the last digits.
TEST(Fit, LargeStatesStillReachTheTolerance) {
    const Problem p = makeProblem(4, 3, 5000, 0.0, 21, 30.0);
    const tarvex::FitResult r = fit(planOf(p), perturbed(p.A_true, 0.05, 3));
    EXPECT_EQ(r.exit, tarvex::FitExit::gradientTolerance) << r.exitMessage;
    EXPECT_LE(maxAbs(add(fromColumnMajor(r.A.data(), 4, 4), scaled(p.A_true, -1.0))), 1e-12);
    for (size_t k = 1; k < r.fHistory.size(); ++k) EXPECT_LT(r.fHistory[k], r.fHistory[k - 1]);
}

// The default GradientTolerance stops within 1e-9 relative of the minimum: the
// minimum here is what the fit reaches when it runs on until no step helps.
TEST(Fit, DefaultToleranceEndsWithin1e9OfTheMinimum) {
    for (size_t K : {2, 3}) {
        for (size_t dim : {3, 8}) {
            SCOPED_TRACE("dim " + std::to_string(dim) + ", K " + std::to_string(K));
            const Problem p = makeProblem(dim, K, 2000, 0.3, 100 * dim + K);
            const tarvex::SummedPlan plan = planOf(p);
            const Matrix A0 = perturbed(p.A_true, 0.1, dim);
            const tarvex::FitResult r = fit(plan, A0);
            EXPECT_EQ(r.exit, tarvex::FitExit::gradientTolerance) << r.exitMessage;
            tarvex::FitOptions tight;
            tight.gradientTolerance = 1e-14;
            tight.maxIterations = 5000;
            const tarvex::FitResult best = fit(plan, A0, tight);
            EXPECT_LE(best.f, r.f);
            EXPECT_LE(r.f - best.f, 1e-9 * std::fabs(best.f)) << "f " << r.f << ", minimum " << best.f;
            for (size_t k = 1; k < r.fHistory.size(); ++k) EXPECT_LE(r.fHistory[k], r.fHistory[k - 1]);
        }
    }
}

TEST(Fit, MaxIterationsEndsTheFit) {
    const Problem p = makeProblem(4, 3, 200, 0.3, 5);
    tarvex::FitOptions options;
    options.maxIterations = 3;
    const tarvex::FitResult r = fit(planOf(p), perturbed(p.A_true, 0.2, 1), options);
    EXPECT_EQ(r.exit, tarvex::FitExit::maxIterations);
    EXPECT_EQ(r.iterations, 3u);
    EXPECT_EQ(r.fHistory.size(), 4u);
    EXPECT_STREQ(tarvex::fitExitName(r.exit), "maxIterations");
    EXPECT_FALSE(r.exitMessage.empty());

    options.maxIterations = 0;
    const tarvex::FitResult none = fit(planOf(p), p.A_true, options);
    EXPECT_EQ(none.exit, tarvex::FitExit::maxIterations);
    EXPECT_EQ(none.iterations, 0u);
}

// A NaN in the moments makes f NaN everywhere: the fit ends at once; an
// objective that overflows on the way ends with the last finite point.
TEST(Fit, NonFiniteObjectiveEndsWithNonFinite) {
    const Problem p = makeProblem(3, 2, 100, 0.3, 6);
    tarvex::Moments moments = tarvex::computeMoments(stepArrays(p.data), 3, 2, false, 1);
    moments.xt_xt(1, 2) = std::numeric_limits<double>::quiet_NaN();
    const tarvex::FitResult r = fit(tarvex::planSummed(moments, p.W), p.A_true);
    EXPECT_EQ(r.exit, tarvex::FitExit::nonFinite);
    EXPECT_EQ(r.iterations, 0u);
    EXPECT_STREQ(tarvex::fitExitName(r.exit), "nonFinite");

    // Huge moments: f is finite at A0 = 0 but overflows a step away.
    tarvex::Moments huge = tarvex::computeMoments(stepArrays(p.data), 3, 2, false, 1);
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) huge.xt_xt(i, j) *= 1e300;
    const tarvex::FitResult h = fit(tarvex::planSummed(huge, p.W), zeros(3, 3));
    EXPECT_TRUE(h.exit == tarvex::FitExit::nonFinite || h.exit == tarvex::FitExit::noProgress)
        << tarvex::fitExitName(h.exit);
    for (double v : h.A) EXPECT_TRUE(std::isfinite(v));
    EXPECT_TRUE(std::isfinite(h.f));
}

TEST(Fit, ObserverSeesEveryIterationAndCanInterrupt) {
    const Problem p = makeProblem(3, 3, 200, 0.3, 7);
    const tarvex::SummedPlan plan = planOf(p);
    std::vector<tarvex::FitIteration> seen;
    const tarvex::FitResult all = fit(plan, perturbed(p.A_true, 0.1, 2), {}, [&](const tarvex::FitIteration& it) {
        seen.push_back(it);
        return true;
    });
    ASSERT_EQ(seen.size(), all.iterations);
    for (size_t k = 0; k < seen.size(); ++k) {
        EXPECT_EQ(seen[k].iteration, k + 1);
        EXPECT_EQ(seen[k].f, all.fHistory[k + 1]);
        EXPECT_GT(seen[k].step, 0.0);
    }

    size_t calls = 0;
    EXPECT_THROW(fit(plan, perturbed(p.A_true, 0.1, 2), {},
                     [&](const tarvex::FitIteration&) { return ++calls < 2; }),
                 tarvex::CallInterrupted);
    EXPECT_EQ(calls, 2u);
}

}  // namespace
}  // namespace tarvex_test
