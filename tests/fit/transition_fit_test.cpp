// fitTransition: recovery of A, the stopping test and its promise, starts
// far from the minimum, every exit and its message, the lag-1 closed form,
// and the options' checks.
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

#include "fit_test_support.h"

namespace tarvex_test {
namespace {

// The stopping test as the header states it, from what the fit returns.
bool meetsTheStoppingTest(const tarvex::FitResult& r, double tolerance = tarvex::defaultGradientTolerance) {
    const double normA = scaledNormOf(r.A);
    return r.gradientNorm * std::max(1.0, normA) <= tolerance * std::max(1.0, std::fabs(r.f));
}

TEST(Fit, RecoversATrueOnNoiseFreeData) {
    for (size_t K : {1, 2, 3}) {
        for (size_t dim : {2, 5}) {
            SCOPED_TRACE("dim " + std::to_string(dim) + ", K " + std::to_string(K));
            const System p = makeSystem(dim, K, 300, 0.0, 10 * dim + K);
            const tarvex::FitResult r = fitFrom(planOf(p), perturbed(p.A_true, 0.05, K));
            EXPECT_EQ(r.exit, tarvex::FitExit::gradientTolerance) << r.exitMessage;
            EXPECT_LE(maxAbs(difference(resultMatrix(r, dim), p.A_true)), 1e-8);
            EXPECT_EQ(r.fHistory.size(), r.iterations + 1);
            EXPECT_GE(r.evaluations, r.iterations + 1);
        }
    }
}

// States 30 times their usual size: f's large sums round at 1e-16 of T * 900,
// more than f changes over the last steps; the fit then takes f from its
// changes and still reaches the tolerance, with A to the last digits, and
// reports f evaluated at A (not the sum of the changes).
TEST(Fit, LargeStatesStillReachTheTolerance) {
    const System p = makeSystem(4, 3, 5000, 0.0, 21, false, 30.0);
    const tarvex::SummedPlan plan = planOf(p);
    const tarvex::FitResult r = fitFrom(plan, perturbed(p.A_true, 0.05, 3));
    EXPECT_EQ(r.exit, tarvex::FitExit::gradientTolerance) << r.exitMessage;
    EXPECT_LE(maxAbs(difference(resultMatrix(r, 4), p.A_true)), 1e-12);
    // The history is f evaluated at each A: down by more than f's rounding
    // (a few ulps of the large sums that make f, whose constant part is the
    // plan's c0) or at that rounding, and its last is info.f.
    for (size_t k = 1; k < r.fHistory.size(); ++k)
        EXPECT_LT(r.fHistory[k], r.fHistory[k - 1] + 1e-15 * std::fabs(plan.c0)) << "k " << k;
    EXPECT_EQ(r.fHistory.back(), r.f);
    std::vector<double> g(16);
    const double f = tarvex::evaluateSummed(plan, r.A.data(), g.data());
    EXPECT_EQ(std::memcmp(&f, &r.f, sizeof f), 0) << r.f << " against " << f;
    EXPECT_EQ(std::memcmp(&f, &r.objective, sizeof f), 0);
}

// The promise of the header: with the default GradientTolerance, f ends within
// 1e-10 relative of the minimum, here the lowest f a fit from the same start
// reaches when it runs on until no step helps (GradientTolerance 1e-13), on
// simulated systems and on systems with random latent moments, from starts
// near the truth and far from it.
TEST(Fit, DefaultToleranceEndsWithin1e10OfTheMinimum) {
    struct Case {
        size_t dim, K;
        bool simulated;
        double start;  // 0: near the truth; otherwise A0 = start * ones
    };
    const Case cases[] = {{3, 1, true, 0},  {8, 1, false, 0},  {3, 2, true, 0},   {8, 2, true, 0},
                          {3, 3, false, 0}, {8, 3, false, 0},  {3, 5, true, 0},   {3, 2, true, 1e7},
                          {3, 5, true, 300}, {8, 3, true, 100}, {8, 1, true, 1e7}, {5, 4, false, 0}};
    double worst = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("dim " + std::to_string(c.dim) + ", K " + std::to_string(c.K) + ", start " +
                     std::to_string(c.start));
        const System p = c.simulated ? simulateSystem(c.dim, c.K, 2000, 0.5, 0.3, 100 * c.dim + c.K)
                                     : makeSystem(c.dim, c.K, 2000, 0.3, 100 * c.dim + c.K);
        const tarvex::SummedPlan plan = planOf(p);
        const Matrix A0 = c.start == 0 ? perturbed(p.A_true, 0.1, c.dim) : filled(c.dim, c.start);
        const tarvex::FitResult r = fitFrom(plan, A0);
        ASSERT_EQ(r.exit, tarvex::FitExit::gradientTolerance) << r.exitMessage;
        EXPECT_TRUE(meetsTheStoppingTest(r));
        tarvex::FitOptions tight;
        tight.gradientTolerance = 1e-13;
        tight.maxIterations = 5000;
        const tarvex::FitResult best = fitFrom(plan, A0, tight);
        EXPECT_LE(best.f, r.f + 1e-13 * std::fabs(r.f)) << "f " << r.f << ", minimum " << best.f;
        EXPECT_LE(r.f - best.f, 1e-10 * std::fabs(best.f)) << "f " << r.f << ", minimum " << best.f;
        worst = std::max(worst, (r.f - best.f) / std::fabs(best.f));
        EXPECT_EQ(r.fHistory.back(), r.f);
        for (size_t k = 1; k < r.fHistory.size(); ++k) EXPECT_LE(r.fHistory[k], r.fHistory[k - 1]);
    }
    std::ostringstream text;
    text << worst;
    RecordProperty("worstRelativeGap", text.str());
}

// Starts far out (simulated dim 3 systems, T 1000, diagonal W): the fit ends
// at the f it reaches from a start near the truth, within 1e-6 relative
// (measured: 1e-13), with a stopping test that these starts do not fool.
TEST(Fit, FarStartsEndAtTheMinimumFromNearTheTruth) {
    struct Case {
        size_t K;
        double start;
    };
    for (const Case& c : {Case{2, 1e7}, Case{5, 300}, Case{1, 1e7}, Case{3, 1e3}, Case{2, -1e4}}) {
        for (std::uint64_t seed : {1, 2, 3}) {
            SCOPED_TRACE("K " + std::to_string(c.K) + ", A0 " + std::to_string(c.start) + " * ones, seed " +
                         std::to_string(seed));
            const System p = simulateSystem(3, c.K, 1000, 0.5, 0.3, seed);
            const tarvex::SummedPlan plan = planOf(p);
            const tarvex::FitResult near = fitFrom(plan, perturbed(p.A_true, 0.05, 9));
            const tarvex::FitResult far = fitFrom(plan, filled(3, c.start));
            ASSERT_EQ(near.exit, tarvex::FitExit::gradientTolerance) << near.exitMessage;
            ASSERT_EQ(far.exit, tarvex::FitExit::gradientTolerance) << far.exitMessage;
            EXPECT_GT(far.iterations, 0u);
            EXPECT_LE(std::fabs(far.f - near.f), 1e-6 * near.f) << far.f << " against " << near.f;
        }
    }
}

// A start so far out that f's rounding hides every step it can take along
// the ray to 0 (A0 = 1e50 * ones): the gradient norm is finite (1e154 per
// entry: its plain square overflows), and the fit says it reached no minimum.
TEST(Fit, ExtremeStartsEndHonestly) {
    const System p = simulateSystem(3, 2, 1000, 0.5, 0.3, 1);
    const tarvex::FitResult r = fitFrom(planOf(p), filled(3, 1e50));
    EXPECT_TRUE(std::isfinite(r.gradientNorm));
    EXPECT_GT(r.gradientNorm, 1e50);
    EXPECT_NE(r.exit, tarvex::FitExit::gradientTolerance);
    EXPECT_NE(r.exitMessage.find("not a minimum"), std::string::npos) << r.exitMessage;
    for (double v : r.A) EXPECT_TRUE(std::isfinite(v));
}

// A gradient of 2e300 per entry: the norm of the stopping test is finite.
TEST(Fit, GradientNormDoesNotOverflow) {
    tarvex::FitObjective huge;
    huge.dim = 3;
    huge.evaluate = [](const double* A, double* g) {
        double f = 0;
        for (int k = 0; k < 9; ++k) {
            f += 1e300 * A[k] * A[k];
            if (g != nullptr) g[k] = 2e300 * A[k];
        }
        return f;
    };
    tarvex::FitOptions once;
    once.maxIterations = 0;
    const tarvex::FitResult r = fitFrom(huge, filled(3, 1.0), once);
    EXPECT_EQ(r.exit, tarvex::FitExit::maxIterations);
    EXPECT_NEAR(r.gradientNorm, 6e300, 1e286);
}

// Every exit but gradientTolerance says that A is not a minimum, with the
// gradient norm it reached; none has an empty reason; and gradientTolerance
// is only claimed where the stopping test holds.
TEST(Fit, MessagesNeverClaimAMinimumTheGradientDoesNotShow) {
    const System p = makeSystem(4, 3, 200, 0.3, 5);
    const tarvex::SummedPlan plan = planOf(p);
    struct Case {
        const char* name;
        size_t maxIterations;
        double tolerance;
    };
    for (const Case& c : {Case{"three iterations", 3, 0}, Case{"tolerance 1e-12", 1000, 1e-12},
                          Case{"tolerance 1e-15", 1000, 1e-15}, Case{"default", 1000, 0}}) {
        SCOPED_TRACE(c.name);
        tarvex::FitOptions options;
        options.maxIterations = c.maxIterations;
        options.gradientTolerance = c.tolerance;
        const tarvex::FitResult r = fitFrom(plan, perturbed(p.A_true, 0.2, 1), options);
        EXPECT_FALSE(r.exitMessage.empty());
        EXPECT_EQ(r.exitMessage.find("()"), std::string::npos) << r.exitMessage;
        const double G = c.tolerance > 0 ? c.tolerance : tarvex::defaultGradientTolerance;
        if (r.exit == tarvex::FitExit::gradientTolerance) {
            EXPECT_TRUE(meetsTheStoppingTest(r, G)) << exitText(r);
            EXPECT_NE(r.exitMessage.find("is a minimum"), std::string::npos) << r.exitMessage;
        } else {
            EXPECT_FALSE(meetsTheStoppingTest(r, G)) << exitText(r);
            EXPECT_NE(r.exitMessage.find("not a minimum"), std::string::npos) << r.exitMessage;
            EXPECT_EQ(r.exitMessage.find("is a minimum"), std::string::npos) << r.exitMessage;
        }
    }
}

TEST(Fit, MaxIterationsEndsTheFit) {
    const System p = makeSystem(4, 3, 200, 0.3, 5);
    tarvex::FitOptions options;
    options.maxIterations = 3;
    const tarvex::FitResult r = fitFrom(planOf(p), perturbed(p.A_true, 0.2, 1), options);
    EXPECT_EQ(r.exit, tarvex::FitExit::maxIterations);
    EXPECT_EQ(r.iterations, 3u);
    EXPECT_EQ(r.fHistory.size(), 4u);
    EXPECT_STREQ(tarvex::fitExitName(r.exit), "maxIterations");

    options.maxIterations = 0;
    const tarvex::FitResult none = fitFrom(planOf(p), p.A_true, options);
    EXPECT_EQ(none.exit, tarvex::FitExit::maxIterations);
    EXPECT_EQ(none.iterations, 0u);
    EXPECT_EQ(none.A, columnMajor(p.A_true));
}

// A NaN in the moments makes f NaN everywhere: the fit ends at once; an
// objective that overflows on the way ends with the last finite point.
TEST(Fit, NonFiniteObjectiveEndsWithNonFinite) {
    const System p = makeSystem(3, 2, 100, 0.3, 6);
    tarvex::Moments moments = momentsOf(p);
    moments.xt_xt(1, 2) = std::numeric_limits<double>::quiet_NaN();
    const tarvex::FitResult r = fitFrom(tarvex::planSummed(moments, p.W), p.A_true);
    EXPECT_EQ(r.exit, tarvex::FitExit::nonFinite);
    EXPECT_EQ(r.iterations, 0u);
    EXPECT_STREQ(tarvex::fitExitName(r.exit), "nonFinite");
    EXPECT_FALSE(r.exitMessage.empty());

    // Huge moments: f is finite at A0 = 0 but overflows a step away.
    tarvex::Moments huge = momentsOf(p);
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) huge.xt_xt(i, j) *= 1e300;
    const tarvex::FitResult h = fitFrom(tarvex::planSummed(huge, p.W), zeros(3, 3));
    EXPECT_NE(h.exit, tarvex::FitExit::gradientTolerance) << exitText(h);
    for (double v : h.A) EXPECT_TRUE(std::isfinite(v));
    EXPECT_TRUE(std::isfinite(h.f));
}

// The observer sees every iteration; returning false stops the fit with
// CallInterrupted, which the caller maps to its interrupted error.
TEST(Fit, ObserverSeesEveryIterationAndCanInterrupt) {
    const System p = makeSystem(3, 3, 200, 0.3, 7);
    const tarvex::SummedPlan plan = planOf(p);
    std::vector<tarvex::FitIteration> seen;
    const tarvex::FitResult all = fitFrom(plan, perturbed(p.A_true, 0.1, 2), {}, [&](const tarvex::FitIteration& it) {
        seen.push_back(it);
        return true;
    });
    ASSERT_EQ(seen.size(), all.iterations);
    for (size_t k = 0; k < seen.size(); ++k) {
        EXPECT_EQ(seen[k].iteration, k + 1);
        EXPECT_EQ(seen[k].f, all.fHistory[k + 1]);
        EXPECT_GT(seen[k].step, 0.0);
    }
    EXPECT_EQ(seen.back().gradientNorm, all.gradientNorm);

    size_t calls = 0;
    EXPECT_THROW(fitFrom(plan, perturbed(p.A_true, 0.1, 2), {},
                         [&](const tarvex::FitIteration&) { return ++calls < 2; }),
                 tarvex::CallInterrupted);
    EXPECT_EQ(calls, 2u);
}

// Lag 1: the minimiser is A = (sum xtp1 xt' - sum posMeanE xt') inv(sum xt
// xt'). The fit reaches it on the tests' own lag-1 objective written from the
// sums, and on the summed objective, which agrees with that objective.
TEST(Fit, LagOneReachesTheClosedForm) {
    for (size_t dim : {1, 3, 6}) {
        for (bool simulated : {true, false}) {
            SCOPED_TRACE("dim " + std::to_string(dim) + (simulated ? ", simulated" : ", random latent moments"));
            const System p = simulated ? simulateSystem(dim, 1, 800, 0.5, 0.3, 40 + dim)
                                       : makeSystem(dim, 1, 800, 0.3, 40 + dim, true);
            const tarvex::Moments m = momentsOf(p);
            const Matrix closed = lagOneClosedForm(m);
            const tarvex::FitObjective written = lagOneObjective(m, p.W);
            const tarvex::SummedPlan plan = planOf(p);
            const Matrix A0 = perturbed(p.A_true, 0.3, dim);
            for (const Matrix& A : {A0, closed}) {
                std::vector<double> a = columnMajor(A), g1(dim * dim), g2(dim * dim);
                const double f1 = written.evaluate(a.data(), g1.data());
                const double f2 = tarvex::evaluateSummed(plan, a.data(), g2.data());
                EXPECT_NEAR(f2, f1, 1e-12 * std::fabs(f1));
                for (size_t k = 0; k < dim * dim; ++k) EXPECT_NEAR(g2[k], g1[k], 1e-10 * std::max(1.0, std::fabs(f1)));
            }
            // A to what the stopping test resolves (|g| / h, about 1e-7 here),
            // f to its rounding.
            std::vector<double> closedA = columnMajor(closed);
            const double fClosed = written.evaluate(closedA.data(), nullptr);
            for (const tarvex::FitResult& r : {fitFrom(written, A0), fitFrom(plan, A0), fitFrom(plan, filled(dim, 1e6))}) {
                EXPECT_EQ(r.exit, tarvex::FitExit::gradientTolerance) << r.exitMessage;
                EXPECT_LE(maxAbs(difference(resultMatrix(r, dim), closed)), 1e-6 * std::max(1.0, maxAbs(closed)));
                EXPECT_LE(r.f - fClosed, 1e-12 * fClosed);
                EXPECT_GE(r.f - fClosed, -1e-12 * fClosed);
            }
        }
    }
}

// Every option outside its range is refused before any work, naming it.
TEST(Fit, BadOptionsAreRefused) {
    const System p = makeSystem(3, 2, 50, 0.3, 8);
    const tarvex::SummedPlan plan = planOf(p);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* option;
        std::function<void(tarvex::FitOptions&)> set;
    };
    const Case cases[] = {
        {"GradientTolerance", [&](tarvex::FitOptions& o) { o.gradientTolerance = -1e-6; }},
        {"GradientTolerance", [&](tarvex::FitOptions& o) { o.gradientTolerance = nan; }},
        {"GradientTolerance", [&](tarvex::FitOptions& o) { o.gradientTolerance = inf; }},
        {"Fixed", [&](tarvex::FitOptions& o) { o.fixed.assign(8, false); }},
        {"Fixed", [&](tarvex::FitOptions& o) { o.fixed.assign(10, true); }},
        {"Ridge", [&](tarvex::FitOptions& o) { o.ridge = -1; }},
        {"Ridge", [&](tarvex::FitOptions& o) { o.ridge = nan; }},
        {"Ridge", [&](tarvex::FitOptions& o) { o.ridge = inf; }},
        {"Prior", [&](tarvex::FitOptions& o) { o.prior.assign(4, 0.0); }},
        {"Prior", [&](tarvex::FitOptions& o) {
             o.prior.assign(9, 0.0);
             o.prior[4] = nan;
         }},
        {"L1", [&](tarvex::FitOptions& o) { o.l1 = -0.5; }},
        {"L1", [&](tarvex::FitOptions& o) { o.l1 = nan; }},
        {"L1", [&](tarvex::FitOptions& o) { o.l1 = inf; }},
        {"MaxSpectralRadius", [&](tarvex::FitOptions& o) { o.maxSpectralRadius = 0; }},
        {"MaxSpectralRadius", [&](tarvex::FitOptions& o) { o.maxSpectralRadius = -1; }},
        {"MaxSpectralRadius", [&](tarvex::FitOptions& o) { o.maxSpectralRadius = nan; }},
        {"MaxSpectralRadius", [&](tarvex::FitOptions& o) { o.maxSpectralRadius = -inf; }},
    };
    for (const Case& c : cases) {
        tarvex::FitOptions options;
        c.set(options);
        size_t observed = 0;
        try {
            fitFrom(plan, p.A_true, options, [&](const tarvex::FitIteration&) { return ++observed > 0; });
            ADD_FAILURE() << c.option << ": not refused";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("'") + c.option + "'"), std::string::npos) << e.what();
        }
        EXPECT_EQ(observed, 0u) << c.option;
        EXPECT_THROW(tarvex::validateFitOptions(options, 3), std::invalid_argument) << c.option;
    }
    // The defaults and the edges of each range are taken.
    tarvex::FitOptions edges;
    edges.fixed.assign(9, false);
    edges.prior.assign(9, 0.0);
    edges.maxSpectralRadius = inf;
    EXPECT_NO_THROW(tarvex::validateFitOptions(edges, 3));
    EXPECT_NO_THROW(tarvex::validateFitOptions(tarvex::FitOptions{}, 3));
}

}  // namespace
}  // namespace tarvex_test
