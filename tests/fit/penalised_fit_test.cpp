// Fixed entries, ridge with a prior and L1, against the tests' own
// accelerated proximal gradient from the same start: on the convex lag-1
// objective (the tests' own, written from the sums, and the summed one) and
// at lag 2 and 3 from starts near the truth, where both reach the same
// minimum.
#include <cmath>
#include <cstring>
#include <vector>

#include "fit_test_support.h"

namespace tarvex_test {
namespace {

struct Setting {
    const char* name;
    size_t dim, K;
    bool written;  // the tests' lag-1 objective, not the summed one
};

const Setting kSettings[] = {
    {"lag 1, written objective, dim 3", 3, 1, true}, {"lag 1, written objective, dim 6", 6, 1, true},
    {"lag 1, summed, dim 4", 4, 1, false},           {"lag 2, summed, dim 3", 3, 2, false},
    {"lag 2, summed, dim 5", 5, 2, false},           {"lag 3, summed, dim 4", 4, 3, false},
};

// A setting's system, objective and start (near the truth).
struct Fixture {
    System system;
    tarvex::Moments moments;
    tarvex::SummedPlan plan;
    tarvex::FitObjective objective;
    Matrix A0;
};

Fixture fixtureFor(const Setting& s, std::uint64_t seed) {
    Fixture x;
    x.system = simulateSystem(s.dim, s.K, 1000, 0.5, 0.3, seed + 10 * s.dim + s.K);
    x.moments = momentsOf(x.system);
    x.plan = tarvex::planSummed(x.moments, x.system.W);
    x.objective = s.written ? lagOneObjective(x.moments, x.system.W) : tarvex::summedFitObjective(x.plan);
    x.A0 = perturbed(x.system.A_true, 0.05, seed);
    return x;
}

std::vector<double> randomPrior(size_t dim, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    return columnMajor(scaled(randomMatrix(rng, dim, dim), 0.5));
}

// A pattern of fixed entries: every third entry, the diagonal's first.
std::vector<bool> somePattern(size_t dim) {
    std::vector<bool> fixed(dim * dim, false);
    for (size_t k = 0; k < dim * dim; k += 3) fixed[k] = true;
    return fixed;
}

size_t zerosOf(const std::vector<double>& A) {
    size_t count = 0;
    for (double a : A) count += a == 0.0;
    return count;
}

// The minimised value as the header defines it, from the fit's A and the
// objective evaluated there.
double penalisedFromParts(const tarvex::FitResult& r, const tarvex::FitOptions& o) {
    double ridge = 0, l1 = 0;
    for (size_t k = 0; k < r.A.size(); ++k) {
        const double p = o.prior.empty() ? 0.0 : o.prior[k];
        ridge += (r.A[k] - p) * (r.A[k] - p);
        l1 += std::fabs(r.A[k]);
    }
    return r.objective + 0.5 * o.ridge * ridge + o.l1 * l1;
}

// Checks the fit against the reference: the same value within tolerance, the
// same zeros (where the value has L1), the reported parts consistent, and the
// fixed entries A0's.
void expectLikeTheReference(const Fixture& x, const tarvex::FitOptions& o, double tolerance) {
    const tarvex::FitResult r = fitFrom(x.objective, x.A0, o);
    Penalties pen;
    pen.ridge = o.ridge;
    pen.l1 = o.l1;
    pen.prior = o.prior;
    pen.fixed = o.fixed;
    const Reference ref = proximalGradient(x.objective, x.A0, pen);
    EXPECT_EQ(r.exit, tarvex::FitExit::gradientTolerance) << r.exitMessage;
    EXPECT_LE(std::fabs(r.f - ref.value), tolerance * std::fabs(ref.value))
        << "fit " << r.f << ", reference " << ref.value << " after " << ref.iterations << " iterations";
    if (o.l1 > 0) {
        for (size_t k = 0; k < r.A.size(); ++k)
            EXPECT_EQ(r.A[k] == 0.0, ref.A[k] == 0.0) << "entry " << k << ": fit " << r.A[k] << ", reference " << ref.A[k];
    }
    std::vector<double> g(r.A.size());
    const double f = x.objective.evaluate(r.A.data(), g.data());
    EXPECT_EQ(std::memcmp(&f, &r.objective, sizeof f), 0);
    EXPECT_NEAR(r.f, penalisedFromParts(r, o), 1e-13 * std::fabs(r.f));
    const std::vector<double> a0 = columnMajor(x.A0);
    for (size_t k = 0; k < o.fixed.size(); ++k) {
        if (o.fixed[k]) {
            EXPECT_EQ(std::memcmp(&r.A[k], &a0[k], sizeof(double)), 0) << "fixed entry " << k;
        }
    }
}

TEST(PenalisedFit, RidgeMatchesTheTestsOwnOptimiser) {
    for (const Setting& s : kSettings) {
        for (double ridge : {1.0, 300.0, 1e5}) {
            for (bool withPrior : {false, true}) {
                SCOPED_TRACE(std::string(s.name) + ", ridge " + std::to_string(ridge) + (withPrior ? ", prior" : ""));
                const Fixture x = fixtureFor(s, 1);
                tarvex::FitOptions o;
                o.ridge = ridge;
                if (withPrior) o.prior = randomPrior(s.dim, 2);
                expectLikeTheReference(x, o, 1e-9);
            }
        }
    }
}

// A ridge far above the data's curvature holds A at the prior.
TEST(PenalisedFit, LargeRidgeHoldsAAtThePrior) {
    const Fixture x = fixtureFor(kSettings[3], 3);
    tarvex::FitOptions o;
    o.ridge = 1e12;
    o.prior = randomPrior(3, 4);
    const tarvex::FitResult r = fitFrom(x.objective, x.A0, o);
    EXPECT_EQ(r.exit, tarvex::FitExit::gradientTolerance) << r.exitMessage;
    for (size_t k = 0; k < 9; ++k) EXPECT_NEAR(r.A[k], o.prior[k], 1e-6);
}

TEST(PenalisedFit, L1MatchesProximalGradient) {
    size_t zeros = 0;
    for (const Setting& s : kSettings) {
        for (double l1 : {3.0, 40.0, 150.0}) {
            SCOPED_TRACE(std::string(s.name) + ", L1 " + std::to_string(l1));
            const Fixture x = fixtureFor(s, 5);
            tarvex::FitOptions o;
            o.l1 = l1;
            expectLikeTheReference(x, o, 1e-7);
            zeros += zerosOf(fitFrom(x.objective, x.A0, o).A);
        }
    }
    EXPECT_GT(zeros, 50u) << "the cases should have exact zeros to compare";
}

// At lag 1 (convex), an L1 weight beyond every |g(0)| makes A = 0 the
// minimiser: the fit ends there, every entry exactly 0.
TEST(PenalisedFit, L1BeyondTheGradientAtZeroGivesExactZeros) {
    for (const Setting& s : {kSettings[0], kSettings[2]}) {
        SCOPED_TRACE(s.name);
        const Fixture x = fixtureFor(s, 6);
        std::vector<double> zero(s.dim * s.dim, 0.0), g(s.dim * s.dim);
        x.objective.evaluate(zero.data(), g.data());
        double largest = 0;
        for (double v : g) largest = std::max(largest, std::fabs(v));
        tarvex::FitOptions o;
        o.l1 = 1.01 * largest;
        const tarvex::FitResult r = fitFrom(x.objective, x.A0, o);
        EXPECT_EQ(r.exit, tarvex::FitExit::gradientTolerance) << r.exitMessage;
        EXPECT_EQ(zerosOf(r.A), s.dim * s.dim);
        o.l1 = 0.9 * largest;
        EXPECT_LT(zerosOf(fitFrom(x.objective, x.A0, o).A), s.dim * s.dim);
    }
}

// Fixed entries keep A0's bits (signed zeros and subnormal values too) under
// every option, and the free ones reach the constrained minimum.
TEST(PenalisedFit, FixedEntriesKeepA0sBits) {
    for (const Setting& s : {kSettings[0], kSettings[3], kSettings[5]}) {
        Fixture x = fixtureFor(s, 7);
        const std::vector<bool> fixed = somePattern(s.dim);
        x.A0(0, 0) = -0.0;
        x.A0(0, 1) = 4.9406564584124654e-320;  // a subnormal
        x.A0(1, 1) = 0.1 + 1e-17;
        struct Variant {
            const char* name;
            double ridge, l1;
            bool prior;
        };
        for (const Variant& v : {Variant{"plain", 0, 0, false}, Variant{"ridge and prior", 50, 0, true},
                                 Variant{"L1", 0, 20, false}, Variant{"all three", 50, 20, true}}) {
            SCOPED_TRACE(std::string(s.name) + ", " + v.name);
            tarvex::FitOptions o;
            o.fixed = fixed;
            o.ridge = v.ridge;
            o.l1 = v.l1;
            if (v.prior) o.prior = randomPrior(s.dim, 8);
            // The mask fixes (0, 0) and (1, 1)'s neighbours by the pattern;
            // fix the two hand-set entries too.
            o.fixed[0] = o.fixed[s.dim] = o.fixed[1 + s.dim] = true;
            expectLikeTheReference(x, o, v.l1 > 0 ? 1e-7 : 1e-9);
            const tarvex::FitResult r = fitFrom(x.objective, x.A0, o);
            EXPECT_TRUE(std::signbit(r.A[0]));
            size_t moved = 0;
            const std::vector<double> a0 = columnMajor(x.A0);
            for (size_t k = 0; k < r.A.size(); ++k) moved += !o.fixed[k] && r.A[k] != a0[k];
            EXPECT_GT(moved, 0u);
        }
    }
}

TEST(PenalisedFit, EveryEntryFixedReturnsA0) {
    const Fixture x = fixtureFor(kSettings[3], 9);
    tarvex::FitOptions o;
    o.fixed.assign(9, true);
    o.ridge = 2;
    o.l1 = 3;
    const tarvex::FitResult r = fitFrom(x.objective, x.A0, o);
    EXPECT_EQ(r.A, columnMajor(x.A0));
    EXPECT_EQ(r.exit, tarvex::FitExit::gradientTolerance);
    EXPECT_EQ(r.iterations, 0u);
    EXPECT_NE(r.exitMessage.find("Every entry"), std::string::npos) << r.exitMessage;
    EXPECT_NEAR(r.f, penalisedFromParts(r, o), 1e-13 * r.f);
}

// Ridge and L1 from a start far out: the penalised fits reach what they
// reach from near the truth.
TEST(PenalisedFit, PenalisedFitsFromFarStarts) {
    const Fixture x = fixtureFor(kSettings[3], 10);
    for (double l1 : {0.0, 30.0}) {
        SCOPED_TRACE("L1 " + std::to_string(l1));
        tarvex::FitOptions o;
        o.ridge = 10;
        o.l1 = l1;
        const tarvex::FitResult near = fitFrom(x.objective, x.A0, o);
        const tarvex::FitResult far = fitFrom(x.objective, filled(3, 1e7), o);
        EXPECT_EQ(far.exit, tarvex::FitExit::gradientTolerance) << far.exitMessage;
        EXPECT_LE(std::fabs(far.f - near.f), 1e-6 * near.f);
    }
}

}  // namespace
}  // namespace tarvex_test
