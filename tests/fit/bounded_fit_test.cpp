// The spectral-radius bound: on systems whose unbounded fit leaves it, the
// answer is inside, at the bound, and no worse than the unbounded answer
// scaled into the bound (the tests' own scaling); a bound the fit does not
// reach changes nothing; fixed entries that keep every A outside are refused
// where that can be shown, and reported unreached where it cannot.
#include <cmath>
#include <cstring>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include "fit_test_support.h"
#include "spectral_bound.h"

namespace tarvex_test {
namespace {

// max |eig(A)|, the tests' own call of Eigen's solver.
double radiusOf(const std::vector<double>& A, size_t dim) {
    const Eigen::Map<const Eigen::MatrixXd> M(A.data(), static_cast<Eigen::Index>(dim), static_cast<Eigen::Index>(dim));
    const Eigen::VectorXcd values = Eigen::EigenSolver<Eigen::MatrixXd>(M, false).eigenvalues();
    double r = 0;
    for (Eigen::Index k = 0; k < values.size(); ++k) r = std::max(r, std::abs(values[k]));
    return r;
}

// The free entries of A scaled by the largest s in [0, 1] (bisection) that
// leaves max |eig| <= rho; A itself when it is inside.
std::vector<double> scaledInto(const std::vector<double>& A, const std::vector<bool>& fixed, size_t dim, double rho) {
    auto scaledBy = [&](double s) {
        std::vector<double> B = A;
        for (size_t k = 0; k < B.size(); ++k)
            if (fixed.empty() || !fixed[k]) B[k] *= s;
        return B;
    };
    if (radiusOf(A, dim) <= rho) return A;
    double lo = 0, hi = 1;
    for (int k = 0; k < 80; ++k) {
        const double mid = 0.5 * (lo + hi);
        (radiusOf(scaledBy(mid), dim) <= rho ? lo : hi) = mid;
    }
    return scaledBy(lo);
}

double penalisedValue(const tarvex::FitObjective& f, const std::vector<double>& A, const tarvex::FitOptions& o) {
    Penalties pen;
    pen.ridge = o.ridge;
    pen.l1 = o.l1;
    pen.prior = o.prior;
    return tarvex_test::penalisedValue(f, A, pen, nullptr);
}

struct Variant {
    const char* name;
    bool fixed;
    double ridge, l1;
};

TEST(BoundedFit, StaysInsideAtTheBoundAndBeatsTheScaledAnswer) {
    const double rho = 0.55;
    for (size_t K : {1, 2, 3}) {
        for (size_t dim : {3, 5}) {
            for (const Variant& v : {Variant{"plain", false, 0, 0}, Variant{"fixed", true, 0, 0},
                                     Variant{"ridge", false, 30, 0}, Variant{"L1", false, 0, 20},
                                     Variant{"all", true, 30, 20}}) {
                SCOPED_TRACE("K " + std::to_string(K) + ", dim " + std::to_string(dim) + ", " + v.name);
                const System p = simulateSystem(dim, K, 1000, 0.5, 0.3, 7 + dim + K);
                const tarvex::Moments m = momentsOf(p);
                const tarvex::SummedPlan plan = tarvex::planSummed(m, p.W);
                const tarvex::FitObjective f = K == 1 ? lagOneObjective(m, p.W) : tarvex::summedFitObjective(plan);
                const Matrix A0 = perturbed(p.A_true, 0.05, 3);
                tarvex::FitOptions o;
                o.ridge = v.ridge;
                o.l1 = v.l1;
                if (v.fixed) {
                    o.fixed.assign(dim * dim, false);
                    o.fixed[1] = o.fixed[dim] = o.fixed[2 * dim + 2] = true;
                }
                const tarvex::FitResult unbounded = fitFrom(f, A0, o);
                ASSERT_GT(radiusOf(unbounded.A, dim), rho + 0.05);
                o.maxSpectralRadius = rho;
                const tarvex::FitResult r = fitFrom(f, A0, o);
                const double radius = radiusOf(r.A, dim);
                EXPECT_LE(radius, rho);
                EXPECT_TRUE(r.boundActive);
                EXPECT_GE(radius, rho * (1 - tarvex::boundActiveTolerance));
                const double scaled = penalisedValue(f, scaledInto(unbounded.A, o.fixed, dim, rho), o);
                EXPECT_LT(r.f, scaled) << "the bounded phase should improve on its start";
                EXPECT_NEAR(r.f, penalisedValue(f, r.A, o), 1e-12 * r.f);
                const std::vector<double> a0 = columnMajor(A0);
                for (size_t k = 0; k < o.fixed.size(); ++k) {
                    if (o.fixed[k]) {
                        EXPECT_EQ(std::memcmp(&r.A[k], &a0[k], sizeof(double)), 0);
                    }
                }
                // The history: the unbounded phase, then the bounded one from its start.
                EXPECT_EQ(r.fHistory.size(), r.iterations + 2);
                EXPECT_EQ(std::vector<double>(r.fHistory.begin(), r.fHistory.begin() + unbounded.iterations + 1),
                          unbounded.fHistory);
                EXPECT_NE(r.exitMessage.find("MaxSpectralRadius"), std::string::npos) << r.exitMessage;
                if (r.exit != tarvex::FitExit::gradientTolerance) {
                    EXPECT_NE(r.exitMessage.find("not a minimum"), std::string::npos) << r.exitMessage;
                }
            }
        }
    }
}

// A bound the unbounded answer stays inside changes nothing, bit for bit.
TEST(BoundedFit, ABoundTheFitStaysInsideChangesNothing) {
    const System p = simulateSystem(4, 2, 1000, 0.5, 0.3, 21);
    const tarvex::SummedPlan plan = planOf(p);
    const Matrix A0 = perturbed(p.A_true, 0.05, 1);
    const tarvex::FitResult plain = fitFrom(plan, A0);
    tarvex::FitOptions o;
    o.maxSpectralRadius = 0.99;
    const tarvex::FitResult r = fitFrom(plan, A0, o);
    EXPECT_LT(radiusOf(plain.A, 4), 0.99);
    EXPECT_EQ(r.A, plain.A);
    EXPECT_EQ(r.iterations, plain.iterations);
    EXPECT_EQ(r.fHistory, plain.fHistory);
    EXPECT_FALSE(r.boundActive);
    EXPECT_EQ(r.exit, tarvex::FitExit::gradientTolerance);
}

// A0 far outside the bound (radius 2.1 against 0.6): the answer is inside and
// no worse than A0 or the unbounded answer, each scaled in.
TEST(BoundedFit, AStartOutsideTheBoundIsMovedInside) {
    const System p = simulateSystem(3, 2, 1000, 0.5, 0.3, 22);
    const tarvex::SummedPlan plan = planOf(p);
    const tarvex::FitObjective f = tarvex::summedFitObjective(plan);
    const Matrix A0 = scaled(p.A_true, 3.0);
    tarvex::FitOptions o;
    const tarvex::FitResult unbounded = fitFrom(f, A0, o);
    o.maxSpectralRadius = 0.6;
    const tarvex::FitResult r = fitFrom(f, A0, o);
    EXPECT_LE(radiusOf(r.A, 3), 0.6);
    EXPECT_LE(r.f, penalisedValue(f, scaledInto(columnMajor(A0), {}, 3, 0.6), o));
    EXPECT_LE(r.f, penalisedValue(f, scaledInto(unbounded.A, {}, 3, 0.6), o));
}

// Fixed entries that keep every A outside the bound, shown from the fixed
// entries alone, are refused with InfeasibleSpectralBound; one the fit
// cannot show but does not reach ends in SpectralBoundUnreached; fixed
// entries that only look bad are fitted.
TEST(BoundedFit, FixedEntriesThatKeepEveryAOutsideAreRefused) {
    const System p = simulateSystem(3, 1, 300, 0.5, 0.3, 23);
    const tarvex::FitObjective f = lagOneObjective(momentsOf(p), p.W);
    struct Case {
        const char* name;
        std::vector<double> A0;   // 3 x 3 column-major
        std::vector<bool> fixed;  // column-major
        double rho;
    };
    const bool T = true, F = false;
    const Case shown[] = {
        {"every entry fixed", {0.9, 0, 0, 0.1, 0.2, 0, 0, 0.3, 0.1}, std::vector<bool>(9, true), 0.5},
        {"the fixed diagonal's trace", {0.9, 0.1, 0.1, 0.1, 0.9, 0.1, 0.1, 0.1, 0.9}, {T, F, F, F, T, F, F, F, T}, 0.8},
        {"a fixed row of zeros beside a fixed diagonal entry", {2.0, 0.1, 0.1, 0, 0.5, 0.1, 0, 0.1, 0.5},
         {T, F, F, T, F, F, T, F, F}, 1.0},
        {"a wholly fixed irreducible block", {0.5, 1.0, 0.3, 1.0, 0.5, 0.3, 0, 0, 0.2},
         {T, T, F, T, T, F, T, T, F}, 1.0},
    };
    for (const Case& c : shown) {
        SCOPED_TRACE(c.name);
        tarvex::FitOptions o;
        o.fixed = c.fixed;
        o.maxSpectralRadius = c.rho;
        try {
            fitFrom(f, fromColumnMajor(c.A0.data(), 3, 3), o);
            ADD_FAILURE() << "not refused";
        } catch (const tarvex::InfeasibleSpectralBound& e) {
            EXPECT_NE(std::string(e.what()).find("MaxSpectralRadius"), std::string::npos) << e.what();
        }
    }

    // [a 1; 1 b] has radius at least 1 for every a, b: not shown, not reached.
    tarvex::FitOptions o;
    o.maxSpectralRadius = 0.5;
    const std::vector<double> symmetric = {0.3, 1.0, 0.0, 1.0, 0.2, 0.0, 0.0, 0.0, 0.1};
    o.fixed = {F, T, T, T, F, T, T, T, F};
    EXPECT_THROW(fitFrom(f, fromColumnMajor(symmetric.data(), 3, 3), o), tarvex::SpectralBoundUnreached);

    // A fixed diagonal entry 1 with the rest free: [1 x; y z] can be
    // nilpotent, so the fit finds A inside although the fixed entries alone are not.
    o.fixed = {T, F, F, F, F, F, F, F, F};
    const std::vector<double> start = {1.0, 0.3, 0.1, -0.2, 0.4, 0.1, 0.1, 0.2, 0.3};
    const tarvex::FitResult r = fitFrom(f, fromColumnMajor(start.data(), 3, 3), o);
    EXPECT_LE(radiusOf(r.A, 3), 0.5);
    EXPECT_EQ(r.A[0], 1.0);

    // Every entry fixed and inside: A0 itself.
    o.fixed.assign(9, true);
    o.maxSpectralRadius = 2 * radiusOf(start, 3);
    const tarvex::FitResult all = fitFrom(f, fromColumnMajor(start.data(), 3, 3), o);
    EXPECT_EQ(all.A, start);
    EXPECT_FALSE(all.boundActive);
}

// The barrier of the bounded phase: finite exactly while the radius is below
// t (at 0.5 t up to 1 - 1e-9 of it, also for a defective eigenvalue, and not
// from 1 + 1e-9 of it on), and its gradient that of central differences.
TEST(BoundedFit, StabilityBarrierIsFiniteInsideWithItsGradient) {
    std::mt19937_64 rng(31);
    for (size_t dim : {2, 4, 6}) {
        for (bool defective : {false, true}) {
            SCOPED_TRACE("dim " + std::to_string(dim) + (defective ? ", a Jordan block" : ""));
            Matrix B = randomMatrix(rng, dim, dim);
            if (defective) {
                B = scaled(B, 0.01);
                for (size_t i = 0; i < dim; ++i) B(i, i) += 0.5;
                B(0, 1) += 1.0;
            }
            const std::vector<double> b = columnMajor(B);
            const double radius = radiusOf(b, dim);
            for (double share : {0.5, 0.9, 0.999, 1 - 1e-6, 1 - 1e-9}) {
                double value = 0;
                std::vector<double> g(dim * dim);
                const double t = radius / share;
                ASSERT_TRUE(tarvex::stabilityBarrier(b.data(), dim, t, value, g.data())) << "share " << share;
                EXPECT_TRUE(std::isfinite(value));
                if (share > 0.99) continue;
                // Central differences with a step far inside the distance to the bound.
                const double h = 1e-6 * (t - radius);
                for (size_t k = 0; k < dim * dim; ++k) {
                    std::vector<double> up = b, down = b;
                    up[k] += h;
                    down[k] -= h;
                    double vu = 0, vd = 0;
                    ASSERT_TRUE(tarvex::stabilityBarrier(up.data(), dim, t, vu, nullptr));
                    ASSERT_TRUE(tarvex::stabilityBarrier(down.data(), dim, t, vd, nullptr));
                    const double difference = (vu - vd) / (up[k] - down[k]);
                    EXPECT_NEAR(g[k], difference, 1e-6 * std::max(1.0, std::fabs(difference))) << "entry " << k;
                }
            }
            for (double share : {1 + 1e-9, 1 + 1e-6, 2.0}) {
                double value = 0;
                EXPECT_FALSE(tarvex::stabilityBarrier(b.data(), dim, radius / share, value, nullptr)) << share;
            }
        }
    }
}

}  // namespace
}  // namespace tarvex_test
