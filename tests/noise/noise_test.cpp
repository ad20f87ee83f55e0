// The noise update against one written here from the raw steps (per step
// E[(x1 - A^K x - Atilde e)(...)'] from posMeanE and posCovE, summed), its
// symmetry bit for bit, its floor on moments that make S(A) indefinite, its
// outcomes on bad input, and the negative log-likelihood (against the
// per-step objective, and minimised over Lambda by the update).
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "moments/moments.h"
#include "summed/noise.h"
#include "summed/summed_objective.h"
#include "summed/weights.h"

namespace tarvex_test {
namespace {

using tarvex::NoiseFailure;
using tarvex::NoiseForm;

// Flattens M to the column-major layout the library calls take: entry (i, j) lands at i + j *
// size1.
std::vector<double> columns(const Matrix& M) {
    std::vector<double> out(M.size1() * M.size2());
    tarvex::storeColumnMajor(M, out.data());
    return out;
}

// Steps whose pages are second moments, Cov + mu mu' (so that S(A) is
// positive definite), or, with skew, pages plus a skew-symmetric part (which
// S(A) does not see).
StepData secondMomentSteps(std::mt19937_64& rng, size_t dim, size_t K, size_t T, bool skew) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const size_t dimE = dim * K;
    StepData data;
    data.dim = dim;
    data.K = K;
    data.T = T;
    // The next state is drawn without regard to any A, so the residuals are large and S(A) stays
    // well away from the floor. The order of the draws fixes the data that a seed gives.
    for (size_t t = 0; t < T; ++t) {
        for (size_t i = 0; i < dim; ++i) data.xt.push_back(u(rng));
        for (size_t i = 0; i < dim; ++i) data.xtp1.push_back(u(rng));
        std::vector<double> mu(dimE);
        for (double& v : mu) v = u(rng);
        data.posMeanE.insert(data.posMeanE.end(), mu.begin(), mu.end());
        const Matrix cov = scaled(randomPsdMatrix(rng, dimE), 0.2);
        // Drawn even without skew, so the random sequence, and with it the later steps, does not
        // depend on the flag.
        const Matrix twist = randomMatrix(rng, dimE, dimE);
        // Column-major, so the column index s is the outer loop. The skew term changes sign when p
        // and s swap and is 0 at p == s; after Atilde C Atilde' it is still skew-symmetric, so the
        // symmetric part of the update loses it.
        for (size_t s = 0; s < dimE; ++s)
            for (size_t p = 0; p < dimE; ++p)
                data.posCovE.push_back(cov(p, s) + mu[p] * mu[s] + (skew ? 0.3 * (twist(p, s) - twist(s, p)) : 0.0));
    }
    return data;
}

// sum_t E[(x1 - A^K x - Atilde e)(x1 - A^K x - Atilde e)'] / T from the raw
// steps: res res' - res (Atilde mu)' - (Atilde mu) res' + Atilde C Atilde'.
Matrix rawStepsUpdate(const StepData& data, const Matrix& A) {
    // The cross terms need the latent's mean alone, while the quadratic term needs its second
    // moment C, which already contains mu mu'. With skewed pages the result is not symmetric, so
    // callers pass it through symmetricPart before comparing.
    const size_t dim = data.dim, K = data.K, dimE = dim * K;
    const Matrix At = stackedPowers(A, K);
    Matrix S = zeros(dim, dim);
    for (size_t t = 0; t < data.T; ++t) {
        const Step step = stepAt(data, t);
        const std::vector<double> res = residual(A, K, step.xtp1, step.xt);
        const std::vector<double> Amu = matVec(At, step.posMeanE);
        const Matrix ACA = multiply(multiply(At, fromColumnMajor(step.posCovE, dimE, dimE)), transpose(At));
        for (size_t i = 0; i < dim; ++i)
            for (size_t j = 0; j < dim; ++j)
                S(i, j) += res[i] * res[j] - res[i] * Amu[j] - Amu[i] * res[j] + ACA(i, j);
    }
    return scaled(S, 1.0 / static_cast<double>(data.T));
}

// Entries (i, j) and (j, i) come from the same two numbers added in either order, so the result is
// symmetric to the last bit as well.
Matrix symmetricPart(const Matrix& M) { return scaled(add(M, transpose(M)), 0.5); }

// The solver reads one triangle of E, so M must be symmetric already. The floor test relies on the
// ascending order to match eigenvalues by index.
std::vector<double> eigenvalues(const Matrix& M) {
    const size_t n = M.size1();
    Eigen::MatrixXd E(n, n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) E(i, j) = M(i, j);
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(E, Eigen::EigenvaluesOnly);
    std::vector<double> values(n);
    for (size_t k = 0; k < n; ++k) values[k] = solver.eigenvalues()[static_cast<Eigen::Index>(k)];
    return values;  // ascending
}

// Compares the pairs above the diagonal with their mirrors by bits, with no tolerance, and names
// the first pair that differs. At dim 1 there are no pairs and it succeeds.
testing::AssertionResult exactlySymmetric(const std::vector<double>& L, size_t dim) {
    for (size_t j = 0; j < dim; ++j)
        for (size_t i = 0; i < j; ++i)
            if (!sameBits(L[i + j * dim], L[j + i * dim]))
                return testing::AssertionFailure() << "Lambda(" << i << "," << j << ") differs from its mirror";
    return testing::AssertionSuccess();
}

struct UpdateCase {
    size_t dim, K;
    NoiseForm form;
    bool skew;
};

// GoogleTest needs a distinct name of letters, digits and underscores for each case, for example
// dim3_K2_full_skewPages. All four fields enter the name, so no two cases collide.
std::string updateCaseName(const testing::TestParamInfo<UpdateCase>& info) {
    return "dim" + std::to_string(info.param.dim) + "_K" + std::to_string(info.param.K) +
           (info.param.form == NoiseForm::full ? "_full" : "_diagonal") + (info.param.skew ? "_skewPages" : "");
}

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes. The index 0 is a filler that updateCaseName does not read.
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << updateCaseName({c, 0}); }

// 5 dims, 4 lags, 2 forms and 2 kinds of page: 80 cases.
std::vector<UpdateCase> updateCases() {
    std::vector<UpdateCase> cases;
    for (size_t dim = 1; dim <= 5; ++dim)
        for (size_t K = 1; K <= 4; ++K)
            for (NoiseForm form : {NoiseForm::diagonal, NoiseForm::full})
                for (bool skew : {false, true}) cases.push_back(UpdateCase{dim, K, form, skew});
    return cases;
}

class NoiseUpdateCases : public testing::TestWithParam<UpdateCase> {};

// Within 1e-12 of the raw-steps update (its diagonal for 'diagonal', whose
// off-diagonal entries are exact zeros), symmetric bit for bit, no floor,
// its W the inverse and its log determinant that of Lambda.
TEST_P(NoiseUpdateCases, AgreesWithTheUpdateFromTheRawSteps) {
    const UpdateCase c = GetParam();
    // dim 3, K 2 with skew gives seed 321. The form is left out, so the diagonal and the full
    // update of one shape are tested on the same steps and the same A.
    std::mt19937_64 rng(100 * c.dim + 10 * c.K + (c.skew ? 1 : 0));
    const StepData data = secondMomentSteps(rng, c.dim, c.K, 40, c.skew);
    const Matrix A = randomStableMatrix(rng, c.dim);
    const std::vector<double> a = columns(A);
    const tarvex::Moments moments = tarvex::computeMoments(stepArrays(data), c.dim, c.K, false, 1);
    const tarvex::NoiseUpdate update = tarvex::updateNoise(moments, a.data(), c.form);
    ASSERT_TRUE(update.ok()) << tarvex::describeNoiseFailure(update.failure);
    EXPECT_EQ(update.raised, 0u);
    EXPECT_TRUE(exactlySymmetric(update.Lambda, c.dim));

    // The reference is built from the steps and not from the moments, so an error in
    // computeMoments would show here as well as one in the update.
    const Matrix expected = symmetricPart(rawStepsUpdate(data, A));
    const Matrix got = fromColumnMajor(update.Lambda.data(), c.dim, c.dim);
    if (c.form == NoiseForm::full) {
        EXPECT_TRUE(matricesClose(got, expected, 1e-12));
    } else {
        for (size_t i = 0; i < c.dim; ++i)
            for (size_t j = 0; j < c.dim; ++j) {
                // The diagonal is held to a tolerance relative to each entry. The other entries
                // must equal 0 exactly, since the diagonal form sets them and does not compute
                // them.
                if (i == j)
                    EXPECT_NEAR(got(i, i), expected(i, i), 1e-12 * expected(i, i));
                else
                    EXPECT_EQ(got(i, j), 0.0);
            }
    }
    EXPECT_TRUE(matricesClose(multiply(update.W, got), identity(c.dim), 1e-12));
    // The sum of the eigenvalues' logs is a second route to log det Lambda. The 1 in the tolerance
    // keeps it usable when the determinant is near 1 and its log near 0.
    double logDet = 0.0;
    for (double v : eigenvalues(got)) logDet += std::log(v);
    EXPECT_NEAR(update.logDeterminant, logDet, 1e-12 * (1.0 + std::fabs(logDet)));
    // The floor is set from the matrix as formed. Since nothing was raised, that matrix has the
    // trace of the returned Lambda, and the floor can be recomputed from it.
    EXPECT_NEAR(update.floor, tarvex::noiseFloorRelative * trace(got) / static_cast<double>(c.dim),
                1e-14 * trace(got));
}

INSTANTIATE_TEST_SUITE_P(Shapes, NoiseUpdateCases, testing::ValuesIn(updateCases()), updateCaseName);

// Moments that cannot be second moments (zero pages under large means) make
// S(A) indefinite. 'full' raises exactly the eigenvalues below the floor to
// it and keeps the others; 'diagonal' raises the diagonal entries below it.
TEST(NoiseFloor, RaisesWhatRoundingOrBadMomentsPushBelowIt) {
    for (size_t K : {1, 2, 3}) {
        SCOPED_TRACE("K " + std::to_string(K));
        std::mt19937_64 rng(200 + K);
        const size_t dim = 4;
        StepData data = secondMomentSteps(rng, dim, K, 30, false);
        // With C = 0 a step adds res res' - res m' - m res', where m = Atilde mu, which equals
        // (res - m)(res - m)' - m m'. The last part pulls S(A) below zero: in one dimension res =
        // 1 and m = 6 give 1 - 12 = -11.
        for (double& v : data.posMeanE) v *= 6.0;
        std::fill(data.posCovE.begin(), data.posCovE.end(), 0.0);
        const Matrix A = randomStableMatrix(rng, dim);
        const std::vector<double> a = columns(A);
        const tarvex::Moments moments = tarvex::computeMoments(stepArrays(data), dim, K, false, 1);
        const Matrix formed = symmetricPart(rawStepsUpdate(data, A));
        // Taken from the trace before any eigenvalue is raised, as the update does it. The trace
        // must be positive, or there is no scale for a floor and the update would fail with
        // noScale.
        const double floor = tarvex::noiseFloorRelative * trace(formed) / dim;
        ASSERT_GT(trace(formed), 0.0);

        const std::vector<double> before = eigenvalues(formed);
        // The eigenvalues ascend, so the ones to be raised are the first `below` of them. If there
        // were none, the rest of the test would prove nothing.
        const size_t below = static_cast<size_t>(std::count_if(before.begin(), before.end(), [&](double v) { return v < floor; }));
        ASSERT_GT(below, 0u) << "the case must make S(A) indefinite";
        const tarvex::NoiseUpdate full = tarvex::updateNoise(moments, a.data(), NoiseForm::full);
        ASSERT_TRUE(full.ok());
        EXPECT_EQ(full.raised, below);
        EXPECT_NEAR(full.floor, floor, 1e-12 * floor);
        EXPECT_TRUE(exactlySymmetric(full.Lambda, dim));
        EXPECT_TRUE(tarvex::checkSymmetricPositiveDefinite(full.Lambda.data(), dim).passed());
        const std::vector<double> after = eigenvalues(fromColumnMajor(full.Lambda.data(), dim, dim));
        const double largest = std::fabs(before.back());
        // Index k means the same eigenvalue before and after: the raised ones sit at the floor and
        // the kept ones were at or above it, so the order holds.
        for (size_t k = 0; k < dim; ++k) {
            // The raised values get a wide tolerance of 1 percent because rounding in an
            // eigenvalue scales with the largest one, beside which the floor is tiny. The kept
            // ones are measured against that largest value.
            if (k < below)
                EXPECT_NEAR(after[k], floor, 1e-2 * floor) << "eigenvalue " << k;
            else
                EXPECT_NEAR(after[k], before[k], 1e-12 * largest) << "eigenvalue " << k;
        }

        // 'diagonal': the diagonal entries below the floor are raised to it,
        // the others stay as formed.
        const tarvex::NoiseUpdate diagonal = tarvex::updateNoise(moments, a.data(), NoiseForm::diagonal);
        ASSERT_TRUE(diagonal.ok());
        // Counted from the raw-steps matrix and compared with the update's own count. It may
        // differ from `below`, since an indefinite matrix can still have a positive diagonal.
        size_t raised = 0;
        for (size_t i = 0; i < dim; ++i) {
            const double got = diagonal.Lambda[i + i * dim];
            if (formed(i, i) < floor) {
                ++raised;
                // Exact, because a raised entry is the floor itself and not the result of further
                // arithmetic.
                EXPECT_EQ(got, diagonal.floor);
            } else {
                EXPECT_NEAR(got, formed(i, i), 1e-12 * std::fabs(formed(i, i)));
            }
        }
        EXPECT_EQ(diagonal.raised, raised);
    }
}

// A diagonal entry pushed below the floor: the count and the raised value.
TEST(NoiseFloor, DiagonalFormRaisesANegativeEntry) {
    // Zero steps give moments of the right shape for dim 2, lag 1 without any data; the entries
    // that matter are then set by hand.
    tarvex::Moments m = tarvex::computeMoments(tarvex::StepArrays{nullptr, nullptr, nullptr, nullptr, 0}, 2, 1,
                                               false, 1);
    // R11 = diag(4, 1), the rest zero but a posCovE sum of diag(0, -3): S(A)
    // at A = 0 is diag(4, -2), Lambda as formed diag(2, -1).
    m.T = 2.0;
    m.xtp1_xtp1(0, 0) = 4.0;
    m.xtp1_xtp1(1, 1) = 1.0;
    m.posCovE(1, 1) = -3.0;
    const std::vector<double> A(4, 0.0);
    // At A = 0 the terms with A^K vanish, and at lag 1 Atilde is the identity, so posCovE adds
    // straight to R11: 4 + 0 = 4 and 1 - 3 = -2. Division by T = 2 gives 2 and -1, all exact in
    // binary, hence the exact comparisons.
    const tarvex::NoiseUpdate d = tarvex::updateNoise(m, A.data(), NoiseForm::diagonal);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d.raised, 1u);
    EXPECT_EQ(d.Lambda[0], 2.0);
    EXPECT_EQ(d.floor, tarvex::noiseFloorRelative * 0.5);  // the mean of diag(2, -1)
    EXPECT_EQ(d.Lambda[3], d.floor);
    EXPECT_EQ(d.Lambda[1], 0.0);
    EXPECT_EQ(d.Lambda[2], 0.0);
    const tarvex::NoiseUpdate f = tarvex::updateNoise(m, A.data(), NoiseForm::full);
    ASSERT_TRUE(f.ok());
    // The eigenvalues are 2 and -1, so one is raised here too. Lambda is rebuilt from eigenvectors
    // in this form, so the entry is compared with a tolerance.
    EXPECT_EQ(f.raised, 1u);
    EXPECT_NEAR(f.Lambda[3], f.floor, 1e-3 * f.floor);
}

// What a case is called and the failure it must report, stored beside the update it gave so that
// one loop can check them all.
struct Outcome {
    const char* name;
    NoiseFailure failure;
};

TEST(NoiseOutcomes, BadInputGivesAFailureNotACrash) {
    std::mt19937_64 rng(300);
    const size_t dim = 3, K = 2;
    const StepData data = secondMomentSteps(rng, dim, K, 20, false);
    const tarvex::Moments good = tarvex::computeMoments(stepArrays(data), dim, K, false, 1);
    const std::vector<double> A = columns(randomStableMatrix(rng, dim));
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();

    std::vector<std::pair<Outcome, tarvex::NoiseUpdate>> results;
    // The moments and A are taken by value, so a case keeps the state m had at its call and m can
    // be changed for the next one. Both forms are run, giving two results per case.
    auto run = [&](const char* name, NoiseFailure expected, tarvex::Moments m, std::vector<double> a) {
        for (NoiseForm form : {NoiseForm::diagonal, NoiseForm::full})
            results.push_back({Outcome{name, expected}, tarvex::updateNoise(m, a.data(), form)});
    };
    tarvex::Moments m = good;
    m.T = 0.0;
    run("no steps", NoiseFailure::noSteps, m, A);
    m.T = -1.0;
    run("negative T", NoiseFailure::noSteps, m, A);
    // NaN compares false with everything, so a test for T <= 0 does not catch it; it must be
    // reported as nonFinite and not as noSteps.
    m.T = nan;
    run("NaN T", NoiseFailure::nonFinite, m, A);
    m = good;
    m.xt_xt(1, 2) = inf;
    run("infinite moment", NoiseFailure::nonFinite, m, A);
    std::vector<double> badA = A;
    badA[3] = nan;
    run("NaN in A", NoiseFailure::nonFinite, good, badA);
    // A itself is still finite here, but at lag 2 its square reaches far beyond the largest double
    // (about 1.8e308), so the overflow appears only while S(A) is formed.
    std::vector<double> hugeA = A;
    for (double& v : hugeA) v *= 1e200;
    run("S(A) overflows", NoiseFailure::nonFinite, good, hugeA);
    // T stays positive, but S(A) is exactly zero. Its trace gives no scale from which to take a
    // floor.
    m = good;
    for (tarvex::Matrix* M : {&m.xtp1_xtp1, &m.xtp1_xt, &m.xt_xt, &m.xtp1_posMeanE, &m.xt_posMeanE, &m.posCovE})
        *M = zeros(M->size1(), M->size2());
    run("no residual at all", NoiseFailure::noScale, m, A);
    // With the other moments still zero, S(A) is -Atilde Atilde', whose trace is negative: finite
    // input, yet again no scale for a floor.
    m.posCovE = scaled(identity(dim * K), -1.0);
    run("negative scatter", NoiseFailure::noScale, m, A);
    // A failed update must leave Lambda empty, so a caller cannot mistake a half-formed matrix for
    // an answer, and its failure must have a text.
    for (const auto& r : results) {
        SCOPED_TRACE(r.first.name);
        EXPECT_EQ(r.second.failure, r.first.failure);
        EXPECT_TRUE(r.second.Lambda.empty());
        EXPECT_FALSE(tarvex::describeNoiseFailure(r.second.failure).empty());
    }

    m = good;
    // A lag of 0 is a misuse of the call and not bad data, so it throws where the cases above
    // return a failure.
    m.numLag = 0;
    EXPECT_THROW(tarvex::updateNoise(m, A.data(), NoiseForm::full), std::invalid_argument);
    const tarvex::Moments none = tarvex::computeMoments(tarvex::StepArrays{nullptr, nullptr, nullptr, nullptr, 0}, 0,
                                                        2, false, 1);
    tarvex::Moments empty = none;
    // T is made positive so that the step count does not decide the outcome. With dim 0 there is
    // nothing to estimate: the null A is accepted and the empty Lambda counts as success.
    empty.T = 3.0;
    const tarvex::NoiseUpdate zeroDim = tarvex::updateNoise(empty, nullptr, NoiseForm::full);
    EXPECT_TRUE(zeroDim.ok());
    EXPECT_TRUE(zeroDim.Lambda.empty());
}

// ---- The negative log-likelihood ----------------------------------------------------

struct LikelihoodProblem {
    // The raw steps are kept beside their moments, so a value from the summed moments can be
    // compared with one added up step by step.
    StepData data;
    tarvex::Moments moments;
    tarvex::ColumnMajorMoments view;
    std::vector<double> A;
};

LikelihoodProblem likelihoodProblem(size_t dim, size_t K, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    LikelihoodProblem p;
    p.data = secondMomentSteps(rng, dim, K, 50, false);
    p.moments = tarvex::computeMoments(stepArrays(p.data), dim, K, false, 1);
    p.view = tarvex::columnMajorMoments(p.moments);
    p.A = columns(randomStableMatrix(rng, dim));
    return p;
}

// (T/2) log det Lambda + the per-step objective with W = inv(Lambda), summed.
TEST(NegativeLogLikelihood, AgreesWithThePerStepObjective) {
    for (size_t K : {1, 2, 3}) {
        const size_t dim = 3;
        const LikelihoodProblem p = likelihoodProblem(dim, K, 400 + K);
        std::mt19937_64 rng(K);
        const Matrix Lambda = randomSpdMatrix(rng, dim);
        const std::vector<double> L = columns(Lambda);
        const tarvex::LikelihoodResult r = tarvex::negativeLogLikelihood(p.view.view, p.A.data(), L.data());
        ASSERT_TRUE(r.ok());
        // Eigen supplies the inverse and the determinant, so the expected value shares no
        // factorisation code with negativeLogLikelihood.
        Eigen::MatrixXd E(dim, dim);
        for (size_t i = 0; i < dim; ++i)
            for (size_t j = 0; j < dim; ++j) E(i, j) = Lambda(i, j);
        const Eigen::MatrixXd inverse = E.inverse();
        Matrix W(dim, dim);
        for (size_t i = 0; i < dim; ++i)
            for (size_t j = 0; j < dim; ++j) W(i, j) = inverse(i, j);
        const Matrix A = fromColumnMajor(p.A.data(), dim, dim);
        double f = 0.0;
        for (size_t t = 0; t < p.data.T; ++t) {
            const Step s = stepAt(p.data, t);
            f += objective(A, W, K, s.xtp1, s.xt, s.posMeanE, s.posCovE);
        }
        const double expected = 0.5 * static_cast<double>(p.data.T) * std::log(E.determinant()) + f;
        // The log determinant can be negative and cancel much of f, leaving a small sum of large
        // terms. Adding f to the scale keeps the tolerance in line with the terms that were
        // rounded.
        EXPECT_NEAR(r.value, expected, 1e-11 * (std::fabs(expected) + f)) << "K " << K;
    }
    const LikelihoodProblem p = likelihoodProblem(2, 2, 499);
    // Symmetric with eigenvalues 3 and -1, so the refusal must name definiteness and not a lack of
    // symmetry.
    const std::vector<double> indefinite = {1.0, 2.0, 2.0, 1.0};
    const tarvex::LikelihoodResult refused = tarvex::negativeLogLikelihood(p.view.view, p.A.data(), indefinite.data());
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.check.result, tarvex::Definiteness::notPositiveDefinite);
}

// The update minimises L over Lambda at fixed A: every nearby Lambda of the
// same form gives a larger L; at a 'full' update f itself is T dim / 2.
TEST(NegativeLogLikelihood, TheUpdateMinimisesItOverLambda) {
    for (NoiseForm form : {NoiseForm::diagonal, NoiseForm::full})
        for (size_t K : {1, 3}) {
            SCOPED_TRACE(std::string(form == NoiseForm::full ? "full" : "diagonal") + ", K " + std::to_string(K));
            const size_t dim = 4;
            const LikelihoodProblem p = likelihoodProblem(dim, K, 500 + K);
            const tarvex::NoiseUpdate u = tarvex::updateNoise(p.view.view, p.A.data(), form);
            ASSERT_TRUE(u.ok());
            const tarvex::LikelihoodResult best = tarvex::negativeLogLikelihood(p.view.view, p.A.data(), u.Lambda.data());
            ASSERT_TRUE(best.ok());
            if (form == NoiseForm::full) {
                // Without the log determinant what remains is f = tr(W S(A)) / 2. At the full
                // update S(A) = T Lambda and W = inv(Lambda), so f = T dim / 2: with T = 50 and
                // dim = 4, 100. This needs an update in which nothing was raised.
                const double f = best.value - 0.5 * p.moments.T * u.logDeterminant;
                EXPECT_NEAR(f, 0.5 * p.moments.T * dim, 1e-10 * p.moments.T * dim);
            }
            std::mt19937_64 rng(K + 7);
            for (int trial = 0; trial < 20; ++trial) {
                // The step is scaled by an entry of Lambda and kept small, so that the moved
                // matrix stays positive definite; a refused one would stop the test at the ok()
                // check.
                Matrix D = scaled(randomMatrix(rng, dim, dim), 0.02 * u.Lambda[0]);
                D = symmetricPart(D);
                // The diagonal update is the minimum among diagonal matrices alone. A step with
                // off-diagonal entries could reach a lower value, so they are cleared.
                if (form == NoiseForm::diagonal)
                    for (size_t i = 0; i < dim; ++i)
                        for (size_t j = 0; j < dim; ++j)
                            if (i != j) D(i, j) = 0.0;
                const Matrix other = add(fromColumnMajor(u.Lambda.data(), dim, dim), D);
                const std::vector<double> o = columns(symmetricPart(other));
                const tarvex::LikelihoodResult r = tarvex::negativeLogLikelihood(p.view.view, p.A.data(), o.data());
                ASSERT_TRUE(r.ok());
                // Strictly greater, since the minimum over Lambda of one form is unique when the
                // update needed no floor.
                EXPECT_GT(r.value, best.value) << "trial " << trial;
            }
        }
}

}  // namespace
}  // namespace tarvex_test
