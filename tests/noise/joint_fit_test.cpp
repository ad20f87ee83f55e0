// The joint fit of A and Lambda on simulated systems: at the answer Lambda is
// the noise update at A (bit for bit) and A is stationary for inv(Lambda); the
// negative log-likelihood falls round by round; lag 1 meets its closed form;
// and every other exit (a refused Lambda, a failed update, a failed A fit,
// the interrupt, the round cap) says so.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "joint_fit.h"
#include "moments/moments.h"
#include "summed/noise.h"

namespace tarvex_test {
namespace {

using tarvex::JointExit;
using tarvex::NoiseForm;

std::vector<double> columns(const Matrix& M) {
    std::vector<double> out(M.size1() * M.size2());
    tarvex::storeColumnMajor(M, out.data());
    return out;
}

// x1 = A^K x + Atilde (mu + d) + noise, d ~ N(0, s^2 I) given to the fit as
// the latent's mean mu and second moment s^2 I + mu mu', noise ~ N(0, Lambda).
struct System {
    Matrix A, Lambda;
    StepData data;
    tarvex::Moments moments;
};

System simulate(size_t dim, size_t K, size_t T, bool fullNoise, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> n(0.0, 1.0);
    System s;
    s.A = add(scaled(identity(dim), 0.7), randomStableMatrix(rng, dim, 0.2));
    s.Lambda = fullNoise ? scaled(randomSpdMatrix(rng, dim), 0.2) : zeros(dim, dim);
    if (!fullNoise)
        for (size_t i = 0; i < dim; ++i) s.Lambda(i, i) = 0.05 * static_cast<double>(i + 1);
    // The noise through a Cholesky factor of Lambda.
    Matrix C = zeros(dim, dim);
    for (size_t j = 0; j < dim; ++j) {
        double d = s.Lambda(j, j);
        for (size_t k = 0; k < j; ++k) d -= C(j, k) * C(j, k);
        C(j, j) = std::sqrt(d);
        for (size_t i = j + 1; i < dim; ++i) {
            double v = s.Lambda(i, j);
            for (size_t k = 0; k < j; ++k) v -= C(i, k) * C(j, k);
            C(i, j) = v / C(j, j);
        }
    }
    const Matrix AK = power(s.A, K), At = stackedPowers(s.A, K);
    const size_t dimE = dim * K;
    const double spread = 0.02;
    s.data.dim = dim;
    s.data.K = K;
    s.data.T = T;
    for (size_t t = 0; t < T; ++t) {
        std::vector<double> x(dim), mu(dimE), e(dimE), z(dim);
        for (double& v : x) v = n(rng);
        for (size_t p = 0; p < dimE; ++p) {
            mu[p] = 0.5 * n(rng);
            e[p] = mu[p] + spread * n(rng);
        }
        for (double& v : z) v = n(rng);
        const std::vector<double> next = matVec(AK, x.data()), latent = matVec(At, e.data()),
                                  noise = matVec(C, z.data());
        for (size_t i = 0; i < dim; ++i) {
            s.data.xt.push_back(x[i]);
            s.data.xtp1.push_back(next[i] + latent[i] + noise[i]);
        }
        s.data.posMeanE.insert(s.data.posMeanE.end(), mu.begin(), mu.end());
        for (size_t q = 0; q < dimE; ++q)
            for (size_t p = 0; p < dimE; ++p) s.data.posCovE.push_back((p == q ? spread * spread : 0.0) + mu[p] * mu[q]);
    }
    s.moments = tarvex::computeMoments(stepArrays(s.data), dim, K, false, 1);
    return s;
}

Matrix start(const System& s, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    return add(s.A, scaled(randomMatrix(rng, s.A.size1(), s.A.size2()), 0.05));
}

double gradientNorm(const tarvex::Moments& m, const Matrix& W, const std::vector<double>& A, double* f) {
    const tarvex::SummedPlan plan = tarvex::planSummed(m, W);
    std::vector<double> g(A.size());
    *f = tarvex::evaluateSummed(plan, A.data(), g.data());
    double sum = 0.0;
    for (double v : g) sum += v * v;
    return std::sqrt(sum);
}

struct JointCase {
    size_t dim, K;
    NoiseForm form;
};

std::string jointCaseName(const testing::TestParamInfo<JointCase>& info) {
    return "dim" + std::to_string(info.param.dim) + "_K" + std::to_string(info.param.K) +
           (info.param.form == NoiseForm::full ? "_full" : "_diagonal");
}

void PrintTo(const JointCase& c, std::ostream* os) { *os << jointCaseName({c, 0}); }

std::vector<JointCase> jointCases() {
    std::vector<JointCase> cases;
    for (size_t K : {1, 2, 3, 4})
        for (NoiseForm form : {NoiseForm::diagonal, NoiseForm::full}) cases.push_back(JointCase{3, K, form});
    cases.push_back(JointCase{6, 2, NoiseForm::full});
    return cases;
}

class JointFitCases : public testing::TestWithParam<JointCase> {};

TEST_P(JointFitCases, BothUpdatesHoldAtTheAnswerAndTheObjectiveFalls) {
    const JointCase c = GetParam();
    const System s = simulate(c.dim, c.K, 800, c.form == NoiseForm::full, 10 * c.dim + c.K);
    const std::vector<double> A0 = columns(start(s, c.K)), Lambda0 = columns(identity(c.dim));
    tarvex::JointFitOptions options;
    options.form = c.form;
    size_t observedIterations = 0, observedRounds = 0;
    const tarvex::JointRoundObserver rounds = [&](const tarvex::JointRound& r) {
        observedIterations += r.fitIterations;
        EXPECT_EQ(r.round, ++observedRounds);
        return true;
    };
    const tarvex::JointFitResult r = tarvex::fitJoint(s.moments, A0.data(), Lambda0.data(), options, nullptr, rounds);
    ASSERT_EQ(r.exit, JointExit::converged) << r.exitMessage;

    // Lambda is the update at A, bit for bit, and W its inverse.
    const tarvex::NoiseUpdate update = tarvex::updateNoise(s.moments, r.A.data(), c.form);
    ASSERT_TRUE(update.ok());
    for (size_t e = 0; e < r.Lambda.size(); ++e) ASSERT_TRUE(sameBits(r.Lambda[e], update.Lambda[e])) << e;
    EXPECT_TRUE(bitwiseEqual(r.W, update.W));
    // A is stationary for inv(Lambda): the gradient within the A fit's own
    // tolerance (1e-6 max(1, |f|)), and the reported figures are its.
    double f = 0.0;
    const double g = gradientNorm(s.moments, r.W, r.A, &f);
    EXPECT_LE(g, 1e-6 * std::max(1.0, std::fabs(f)));
    EXPECT_NEAR(r.gradientNorm, g, 1e-12 * std::max(1.0, g) + 1e-3 * g);
    EXPECT_EQ(r.f, f);

    // One value per round after the start, each no higher than the last.
    ASSERT_EQ(r.negLogLikelihood.size(), r.rounds + 1);
    EXPECT_EQ(r.raised.size(), r.rounds);
    EXPECT_EQ(observedRounds, r.rounds);
    EXPECT_EQ(observedIterations, r.iterations);
    EXPECT_GE(r.iterations, r.lastFit.iterations);
    for (size_t k = 1; k < r.negLogLikelihood.size(); ++k)
        EXPECT_LE(r.negLogLikelihood[k], r.negLogLikelihood[k - 1] + 1e-12 * std::fabs(r.negLogLikelihood[k - 1]))
            << "round " << k;
    EXPECT_LT(r.negLogLikelihood.back(), r.negLogLikelihood.front());
    for (size_t raised : r.raised) EXPECT_EQ(raised, 0u);

    // And it is the noise that made the data, to the sampling error of 800 steps.
    const Matrix Lambda = fromColumnMajor(r.Lambda.data(), c.dim, c.dim);
    Matrix expected = s.Lambda;
    if (c.form == NoiseForm::diagonal)
        for (size_t i = 0; i < c.dim; ++i)
            for (size_t j = 0; j < c.dim; ++j)
                if (i != j) expected(i, j) = 0.0;
    EXPECT_TRUE(matricesClose(Lambda, expected, 0.2));
}

INSTANTIATE_TEST_SUITE_P(Systems, JointFitCases, testing::ValuesIn(jointCases()), jointCaseName);

// At lag 1 the minimiser over A does not depend on W: A = (sum x1 x' - sum
// mu x') (sum x x')^-1, and the joint fit reaches it.
TEST(JointFitLagOne, MeetsTheClosedForm) {
    const size_t dim = 4;
    const System s = simulate(dim, 1, 500, true, 77);
    Matrix Q0t = transpose(s.moments.xt_posMeanE);
    const Matrix right = add(s.moments.xtp1_xt, scaled(Q0t, -1.0));
    // Solve A R00 = right by Gauss-Jordan on R00 (symmetric positive definite).
    Matrix R = s.moments.xt_xt, inverse = identity(dim);
    for (size_t k = 0; k < dim; ++k) {
        const double pivot = R(k, k);
        for (size_t j = 0; j < dim; ++j) {
            R(k, j) /= pivot;
            inverse(k, j) /= pivot;
        }
        for (size_t i = 0; i < dim; ++i)
            if (i != k) {
                const double factor = R(i, k);
                for (size_t j = 0; j < dim; ++j) {
                    R(i, j) -= factor * R(k, j);
                    inverse(i, j) -= factor * inverse(k, j);
                }
            }
    }
    const Matrix closed = multiply(right, inverse);
    const std::vector<double> A0 = columns(start(s, 1)), Lambda0 = columns(identity(dim));
    for (NoiseForm form : {NoiseForm::diagonal, NoiseForm::full}) {
        tarvex::JointFitOptions options;
        options.form = form;
        options.fit.gradientTolerance = 1e-12;
        const tarvex::JointFitResult r = tarvex::fitJoint(s.moments, A0.data(), Lambda0.data(), options, nullptr);
        ASSERT_EQ(r.exit, JointExit::converged) << r.exitMessage;
        EXPECT_TRUE(matricesClose(fromColumnMajor(r.A.data(), dim, dim), closed, 1e-9));
    }
}

TEST(JointFitExits, RefusesALambdaThatIsNotSymmetricPositiveDefinite) {
    const System s = simulate(3, 2, 100, false, 5);
    const std::vector<double> A0 = columns(s.A);
    for (const std::vector<double>& Lambda0 :
         {columns(scaled(identity(3), -1.0)), std::vector<double>{1, 0, 0, 0.5, 1, 0, 0, 0, 1},
          std::vector<double>{1, 0, 0, 0, 0, 0, 0, 0, 1}}) {
        const tarvex::JointFitResult r = tarvex::fitJoint(s.moments, A0.data(), Lambda0.data(), {}, nullptr);
        EXPECT_EQ(r.exit, JointExit::badLambda);
        EXPECT_FALSE(r.startCheck.passed());
        EXPECT_EQ(r.exitMessage.rfind("Lambda is not", 0), 0u) << r.exitMessage;
        EXPECT_EQ(r.iterations, 0u);
        EXPECT_EQ(r.A, A0);
    }
}

TEST(JointFitExits, EveryOtherExitSaysWhy) {
    const System s = simulate(3, 2, 200, false, 6);
    const std::vector<double> A0 = columns(start(s, 3)), Lambda0 = columns(identity(3));
    auto run = [&](const tarvex::Moments& m, tarvex::JointFitOptions options, const tarvex::FitObserver& observer,
                   const tarvex::JointRoundObserver& rounds) {
        return tarvex::fitJoint(m, A0.data(), Lambda0.data(), options, observer, rounds);
    };
    // No steps: the first update cannot be made, and nothing is fitted.
    tarvex::Moments none = s.moments;
    none.T = 0.0;
    tarvex::JointFitResult r = run(none, {}, nullptr, nullptr);
    EXPECT_EQ(r.exit, JointExit::noiseFailed);
    EXPECT_EQ(r.noiseFailure, tarvex::NoiseFailure::noSteps);
    EXPECT_EQ(r.iterations, 0u);
    // Pages that cannot be second moments: at lag 1 the A fit is untouched
    // by them, but S(A) has a negative diagonal and the update fails.
    {
        const System lagOne = simulate(3, 1, 200, false, 9);
        tarvex::Moments negative = lagOne.moments;
        negative.posCovE = scaled(identity(3), -1e4);
        const std::vector<double> start1 = columns(lagOne.A);
        r = tarvex::fitJoint(negative, start1.data(), Lambda0.data(), {}, nullptr);
        EXPECT_EQ(r.exit, JointExit::noiseFailed);
        EXPECT_EQ(r.noiseFailure, tarvex::NoiseFailure::noScale);
        EXPECT_NE(r.exitMessage.find("round 1"), std::string::npos) << r.exitMessage;
        EXPECT_EQ(r.rounds, 0u);
    }
    // A moment that is not finite: the A fit fails and says so.
    tarvex::Moments broken = s.moments;
    broken.xtp1_xt(0, 1) = std::numeric_limits<double>::quiet_NaN();
    r = run(broken, {}, nullptr, nullptr);
    EXPECT_EQ(r.exit, JointExit::fitFailed);
    EXPECT_NE(r.exitMessage.find("round 1"), std::string::npos) << r.exitMessage;
    // Ctrl-C within an A fit, or between rounds.
    EXPECT_THROW(run(s.moments, {}, [](const tarvex::FitIteration&) { return false; }, nullptr),
                 tarvex::CallInterrupted);
    std::size_t roundsSeen = 0;
    EXPECT_THROW(run(s.moments, {}, nullptr,
                     [&roundsSeen](const tarvex::JointRound& round) {
                         roundsSeen = round.round;
                         return round.round < 2;
                     }),
                 tarvex::CallInterrupted);
    EXPECT_EQ(roundsSeen, 2u);
    // The round cap.
    tarvex::JointFitOptions capped;
    capped.maxRounds = 1;
    r = run(s.moments, capped, nullptr, nullptr);
    EXPECT_EQ(r.exit, JointExit::maxRounds);
    EXPECT_EQ(r.rounds, 1u);
    EXPECT_NE(r.exitMessage.find("MaxRounds"), std::string::npos);
    for (JointExit e : {JointExit::converged, JointExit::maxRounds, JointExit::fitFailed, JointExit::noiseFailed,
                        JointExit::badLambda})
        EXPECT_STRNE(tarvex::jointExitName(e), "unknown");
}

// A penalty is part of the objective the rounds lower: a constant one shifts
// every value by itself and changes no bit of the answer.
TEST(JointFitPenalty, IsAddedToTheObjective) {
    const System s = simulate(3, 2, 200, true, 8);
    const std::vector<double> A0 = columns(start(s, 4)), Lambda0 = columns(identity(3));
    tarvex::JointFitOptions options;
    options.form = NoiseForm::full;
    const tarvex::JointFitResult plain = tarvex::fitJoint(s.moments, A0.data(), Lambda0.data(), options, nullptr);
    options.penalty = [](const double*) { return 0.125; };
    const tarvex::JointFitResult shifted = tarvex::fitJoint(s.moments, A0.data(), Lambda0.data(), options, nullptr);
    ASSERT_EQ(plain.rounds, shifted.rounds);
    EXPECT_EQ(plain.A, shifted.A);
    for (size_t k = 0; k < plain.negLogLikelihood.size(); ++k)
        EXPECT_NEAR(shifted.negLogLikelihood[k], plain.negLogLikelihood[k] + 0.125,
                    1e-15 * std::fabs(plain.negLogLikelihood[k]) + 1e-15);
}

}  // namespace
}  // namespace tarvex_test
