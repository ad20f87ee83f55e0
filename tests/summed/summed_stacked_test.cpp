// The stacked form of the summed objective (a symmetric invLambda): lag 1
// against a plain loop over the steps (and the per-step engines at lag 1
// against the same loop), the bits on any number of workers, plans that reuse
// a cached block returning what a fresh one returns, and its accuracy against
// a long-double per-step reference as the states' means grow against the
// residuals.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "summed_test_support.h"
#include "worker_ranges.h"

namespace tarvex_test {
namespace {

using tarvex::SummedForm;

std::vector<double> gradientOf(const tarvex::SummedPlan& plan, const std::vector<double>& A, double& f,
                               tarvex::CallWorkers* workers = nullptr) {
    std::vector<double> g(plan.dim * plan.dim, std::numeric_limits<double>::quiet_NaN());
    f = tarvex::evaluateSummed(plan, A.data(), g.data(), workers);
    return g;
}

bool sameBytes(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// ---- Lag 1 ------------------------------------------------------------------------

// f and the gradient at lag 1 (Atilde = I, e of dim values) by a plain loop
// over the steps, for a symmetric W:
//   f = 1/2 sum_t ((x1 - A x)' W (x1 - A x) - 2 (x1 - A x)' W mu + trace(C W)),
//   g = W sum_t (A x - x1 + mu) x' = W (A Sxx - Sx1x + Smux).
Summed lagOneLoop(const Model& model, const StepData& data) {
    const size_t dim = model.dim;
    Matrix inner = zeros(dim, dim);
    double f = 0.0;
    for (size_t t = 0; t < data.T; ++t) {
        const Step s = stepAt(data, t);
        const std::vector<double> Ax = matVec(model.A, s.xt);
        std::vector<double> res(dim), residualOfMean(dim);
        for (size_t i = 0; i < dim; ++i) {
            res[i] = s.xtp1[i] - Ax[i];
            residualOfMean[i] = Ax[i] - s.xtp1[i] + s.posMeanE[i];
        }
        const Matrix C = fromColumnMajor(s.posCovE, dim, dim);
        f += 0.5 * (dot(res, matVec(model.W, res.data())) - 2.0 * dot(res, matVec(model.W, s.posMeanE)) +
                    trace(multiply(C, model.W)));
        for (size_t i = 0; i < dim; ++i)
            for (size_t j = 0; j < dim; ++j) inner(i, j) += residualOfMean[i] * s.xt[j];
    }
    return Summed{multiply(model.W, inner), f};
}

// The per-step engines run lag 1 (which the eight-input host call refuses) and
// agree with the loop; so does the summed form, whose plan takes the stacked
// form for symmetric and diagonal W.
TEST(SummedLagOne, EnginesAndSummedFormAgreeWithThePlainLoop) {
    for (size_t dim : {1, 2, 5, 9})
        for (WeightKind w : {WeightKind::symmetric, WeightKind::diagonal}) {
            SCOPED_TRACE("dim " + std::to_string(dim) + (w == WeightKind::diagonal ? ", diagonal W" : ", full W"));
            const CaseData d = summedCaseData(SummedCase{dim, 1, w, false}, 25, 11);
            const Summed expected = lagOneLoop(d.model, d.data);
            const double fScale = std::fabs(expected.f) + 1.0;
            for (tarvex::Method method : {tarvex::Method::reference, tarvex::Method::exact, tarvex::Method::adjoint}) {
                if (method == tarvex::Method::reference && dim > 5) continue;  // dim^7 per step
                const Summed perStep = perStepSum(method, d.model, d.data);
                EXPECT_TRUE(matricesClose(perStep.gradient, expected.gradient, 1e-12)) << static_cast<int>(method);
                EXPECT_TRUE(valuesClose(perStep.f, expected.f, 1e-12, fScale)) << static_cast<int>(method);
            }
            const tarvex::SummedPlan plan =
                tarvex::planSummed(tarvex::computeMoments(stepArrays(d.data), dim, 1, false, 1), d.model.W);
            EXPECT_EQ(plan.form, SummedForm::stacked);
            EXPECT_EQ(plan.diagonalWeight, w == WeightKind::diagonal || dim == 1);
            const Summed summed = summedFromMoments(d.model, d.data);
            EXPECT_TRUE(matricesClose(summed.gradient, expected.gradient, 1e-12));
            EXPECT_TRUE(valuesClose(summed.f, expected.f, 1e-12, fScale));
        }
}

// ---- Workers ----------------------------------------------------------------------

struct WorkerShape {
    size_t dim, K;
};

struct WorkerCase {
    WorkerShape shape;
    WeightKind weight;
};

// Shapes whose evaluation splits over at least seven workers, lag 1 included;
// the general form splits each product where it has 2e5 multiply-adds per
// worker (dim 100: five workers).
const WorkerCase kWorkerCases[] = {
    {{50, 3}, WeightKind::symmetric}, {{50, 3}, WeightKind::diagonal}, {{44, 5}, WeightKind::symmetric},
    {{44, 5}, WeightKind::diagonal},  {{100, 1}, WeightKind::symmetric}, {{100, 1}, WeightKind::diagonal},
    {{100, 3}, WeightKind::general},  {{100, 1}, WeightKind::general},
};

TEST(SummedWorkers, BitsDoNotDependOnTheWorkerCount) {
    for (const WorkerCase& c : kWorkerCases) {
        const WorkerShape& s = c.shape;
        const WeightKind w = c.weight;
        ASSERT_GE(tarvex::summedWorkers(s.dim, s.K), 7u) << "dim " << s.dim << ", K " << s.K;
        SCOPED_TRACE("dim " + std::to_string(s.dim) + ", K " + std::to_string(s.K) +
                     (w == WeightKind::diagonal ? ", diagonal W" : w == WeightKind::general ? ", general W" : ", full W"));
        std::mt19937_64 rng(s.dim * 31 + s.K);
        const tarvex::Moments moments = randomMoments(rng, s.dim, s.K);
        Matrix W = randomSpdMatrix(rng, s.dim);
        for (size_t i = 0; i < s.dim; ++i)
            for (size_t j = 0; j < s.dim; ++j) {
                if (w == WeightKind::diagonal && i != j) W(i, j) = 0.0;
                if (w == WeightKind::general && i < j) W(i, j) += 0.25;
            }
        const tarvex::ColumnMajorMoments columns = tarvex::columnMajorMoments(moments);
        const std::vector<double> A = columnMajor(randomStableMatrix(rng, s.dim));
        const std::vector<double> B = columnMajor(randomStableMatrix(rng, s.dim));

        const tarvex::SummedPlan alone = tarvex::planSummed(columns.view, W);
        EXPECT_EQ(alone.form, w == WeightKind::general ? SummedForm::general : SummedForm::stacked);
        double f1 = 0.0;
        const std::vector<double> g1 = gradientOf(alone, A, f1);
        EXPECT_TRUE(sameBits(tarvex::evaluateSummed(alone, A.data(), nullptr), f1)) << "f without the gradient";
        const double change1 = tarvex::evaluateSummedChange(alone, B.data(), A.data());
        for (unsigned count : {1u, 2u, 3u, 4u, 7u}) {
            tarvex::CallWorkers workers(count, nullptr);
            const tarvex::SummedPlan plan = tarvex::planSummed(columns.view, W, &workers);
            double f = 0.0;
            const std::vector<double> g = gradientOf(plan, A, f, &workers);
            EXPECT_TRUE(sameBits(f, f1)) << count << " workers";
            EXPECT_TRUE(sameBytes(g, g1)) << count << " workers";
            EXPECT_TRUE(sameBits(tarvex::evaluateSummed(plan, A.data(), nullptr, &workers), f1)) << count;
            EXPECT_TRUE(sameBits(tarvex::evaluateSummedChange(plan, B.data(), A.data(), &workers), change1))
                << count << " workers";
            // The plan made on workers, evaluated alone.
            double fAlone = 0.0;
            EXPECT_TRUE(sameBytes(gradientOf(plan, A, fAlone), g1)) << count << " workers";
        }
    }
}

// ---- No state between calls ---------------------------------------------------------

// A plan whose block comes back from the cache holding another's values (here
// NaNs) returns the bits of a plan made with an empty cache, and evaluations
// leave nothing that the next one reads; so do finite sums that overflow in
// the plan (a mirrored pair of posCovE near the largest double).
TEST(SummedBuffers, ReusedBlocksGiveTheBitsOfFreshOnes) {
    struct Case {
        WorkerShape shape;
        bool overflow;
    };
    for (const Case& c : {Case{{7, 3}, false}, Case{{50, 3}, false}, Case{{20, 1}, false}, Case{{7, 3}, true}}) {
        const WorkerShape& s = c.shape;
        SCOPED_TRACE("dim " + std::to_string(s.dim) + ", K " + std::to_string(s.K) + (c.overflow ? ", overflow" : ""));
        std::mt19937_64 rng(s.dim + 100 * s.K);
        tarvex::Moments moments = randomMoments(rng, s.dim, s.K);
        if (c.overflow) {
            moments.posCovE(s.dim, s.dim + 1) = 1.5e308;
            moments.posCovE(s.dim + 1, s.dim) = 1.7e308;
        }
        const tarvex::ColumnMajorMoments columns = tarvex::columnMajorMoments(moments);
        const Matrix W = randomSpdMatrix(rng, s.dim);
        const std::vector<double> A = columnMajor(randomStableMatrix(rng, s.dim));
        const std::vector<double> B = columnMajor(randomStableMatrix(rng, s.dim));
        tarvex::CallWorkers workers(3, nullptr);

        tarvex::releaseSummedBuffers();
        double fFresh = 0.0, changeFresh = 0.0;
        std::vector<double> gFresh;
        {
            const tarvex::SummedPlan fresh = tarvex::planSummed(columns.view, W, &workers);
            EXPECT_EQ(fresh.nonFinite, tarvex::SummedNonFinite::none);
            gFresh = gradientOf(fresh, A, fFresh, &workers);
            changeFresh = tarvex::evaluateSummedChange(fresh, B.data(), A.data(), &workers);
            EXPECT_EQ(std::isfinite(fFresh), !c.overflow);
        }
        tarvex::releaseSummedBuffers();
        const std::size_t doubles = tarvex::summedPlanBytes(s.dim, s.K, SummedForm::stacked) / sizeof(double);
        {
            tarvex::SummedBuffer poisoned(doubles);
            std::fill(poisoned.data(), poisoned.data() + poisoned.doubles(), std::numeric_limits<double>::quiet_NaN());
        }
        const tarvex::SummedPlan reused = tarvex::planSummed(columns.view, W, &workers);
        double f = 0.0;
        EXPECT_TRUE(sameBytes(gradientOf(reused, A, f, &workers), gFresh));
        EXPECT_TRUE(sameBits(f, fFresh));
        // Another A in between changes nothing for the next call.
        double fB = 0.0;
        gradientOf(reused, B, fB, &workers);
        EXPECT_TRUE(sameBytes(gradientOf(reused, A, f, &workers), gFresh));
        EXPECT_TRUE(sameBits(tarvex::evaluateSummedChange(reused, B.data(), A.data(), &workers), changeFresh));
    }
}

// ---- Accuracy -------------------------------------------------------------------------

typedef long double Real;

// f and the gradient summed over the steps in long double, step by step from
// the residual (no large sums): with r = x1 - A^K x - Atilde e,
//   f_t = 1/2 E[r' W r], and dF/dA^n = -W E[r e_n'] (n < K), -W E[r x'] (n = K),
// then the chain rule through the powers.
struct Reference {
    std::vector<Real> g;  // column-major
    Real f;
};

Reference longDoubleReference(const Model& model, const StepData& data) {
    const size_t dim = model.dim, K = model.K, dimE = dim * K;
    auto at = [dim](std::vector<Real>& M, size_t i, size_t j) -> Real& { return M[i * dim + j]; };
    std::vector<std::vector<Real>> P(K + 1, std::vector<Real>(dim * dim, 0));  // row-major powers
    for (size_t i = 0; i < dim; ++i) at(P[0], i, i) = 1;
    for (size_t k = 1; k <= K; ++k)
        for (size_t i = 0; i < dim; ++i)
            for (size_t j = 0; j < dim; ++j) {
                Real s = 0;
                for (size_t c = 0; c < dim; ++c) s += P[k - 1][i * dim + c] * static_cast<Real>(model.A(c, j));
                at(P[k], i, j) = s;
            }
    std::vector<std::vector<Real>> G(K + 1, std::vector<Real>(dim * dim, 0));  // dF/dA^n, n = 1 .. K
    Real f = 0;
    for (size_t t = 0; t < data.T; ++t) {
        const Step s = stepAt(data, t);
        std::vector<Real> res(dim), mean(dim, 0);  // x1 - A^K x, and res - Atilde mu
        for (size_t i = 0; i < dim; ++i) {
            Real v = s.xtp1[i];
            for (size_t c = 0; c < dim; ++c) v -= at(P[K], i, c) * s.xt[c];
            res[i] = v;
        }
        for (size_t i = 0; i < dim; ++i) {
            Real v = res[i];
            for (size_t n = 0; n < K; ++n)
                for (size_t c = 0; c < dim; ++c) v -= at(P[n], i, c) * s.posMeanE[n * dim + c];
            mean[i] = v;
        }
        // E[r r'] = res res' - res (Atilde mu)' - (Atilde mu) res' + Atilde C Atilde'.
        auto C = [&](size_t p, size_t q) { return static_cast<Real>(s.posCovE[p + q * dimE]); };
        std::vector<Real> AC(dim * dimE, 0);  // Atilde C
        for (size_t i = 0; i < dim; ++i)
            for (size_t q = 0; q < dimE; ++q) {
                Real v = 0;
                for (size_t n = 0; n < K; ++n)
                    for (size_t c = 0; c < dim; ++c) v += at(P[n], i, c) * C(n * dim + c, q);
                AC[i * dimE + q] = v;
            }
        std::vector<Real> Amu(dim);
        for (size_t i = 0; i < dim; ++i) Amu[i] = res[i] - mean[i];
        Real quadratic = 0;
        for (size_t i = 0; i < dim; ++i)
            for (size_t j = 0; j < dim; ++j) {
                Real ACA = 0;
                for (size_t n = 0; n < K; ++n)
                    for (size_t c = 0; c < dim; ++c) ACA += AC[i * dimE + n * dim + c] * at(P[n], j, c);
                const Real Err = res[i] * res[j] - res[i] * Amu[j] - Amu[i] * res[j] + ACA;
                quadratic += static_cast<Real>(model.W(i, j)) * Err;
            }
        f += quadratic / 2;
        // E[r e_n'] = res mu_n' - Atilde C_(:, n); E[r x'] = (res - Atilde mu) x'.
        for (size_t n = 1; n <= K; ++n) {
            std::vector<Real> E(dim * dim);
            for (size_t i = 0; i < dim; ++i)
                for (size_t j = 0; j < dim; ++j)
                    E[i * dim + j] = n < K ? res[i] * s.posMeanE[n * dim + j] - AC[i * dimE + n * dim + j]
                                           : mean[i] * s.xt[j];
            for (size_t i = 0; i < dim; ++i)
                for (size_t j = 0; j < dim; ++j) {
                    Real v = 0;
                    for (size_t c = 0; c < dim; ++c) v -= static_cast<Real>(model.W(i, c)) * E[c * dim + j];
                    G[n][i * dim + j] += v;
                }
        }
    }
    // gradA = sum_n sum_{r<n} (A^r)' G_n (A^(n-1-r))'.
    Reference out{std::vector<Real>(dim * dim, 0), f};
    for (size_t n = 1; n <= K; ++n)
        for (size_t r = 0; r < n; ++r)
            for (size_t i = 0; i < dim; ++i)
                for (size_t j = 0; j < dim; ++j) {
                    Real v = 0;
                    for (size_t a = 0; a < dim; ++a)
                        for (size_t b = 0; b < dim; ++b) v += P[r][a * dim + i] * G[n][a * dim + b] * P[n - 1 - r][j * dim + b];
                    out.g[i + j * dim] += v;
                }
    return out;
}

// States x = r c + noise with a fixed direction c, x1 = A^K x + residuals,
// latent means and second moments of size 1, at the A that made the data:
// f and the gradient are what the residuals give, while the sums grow like r^2.
struct Errors {
    double f, gradient;
};

Errors largeMeanErrors(double r, size_t dim, size_t K, size_t T, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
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
        for (size_t i = 0; i < dim; ++i) x[i] = r * direction[i] + n(rng);
        const std::vector<double> predicted = matVec(AK, x.data());
        for (size_t i = 0; i < dim; ++i) {
            data.xt.push_back(x[i]);
            data.xtp1.push_back(predicted[i] + n(rng));
        }
        std::vector<double> mu(dimE);
        for (double& v : mu) v = n(rng);
        const Matrix C = randomPsdMatrix(rng, dimE);
        for (size_t p = 0; p < dimE; ++p) data.posMeanE.push_back(mu[p]);
        for (size_t q = 0; q < dimE; ++q)
            for (size_t p = 0; p < dimE; ++p) data.posCovE.push_back(C(p, q) + mu[p] * mu[q]);
    }
    const Summed summed = summedFromMoments(model, data);
    const Reference reference = longDoubleReference(model, data);
    Real worst = 0, largest = 0;
    for (size_t i = 0; i < dim; ++i)
        for (size_t j = 0; j < dim; ++j) {
            const Real expected = reference.g[i + j * dim];
            worst = std::max(worst, std::fabs(static_cast<Real>(summed.gradient(i, j)) - expected));
            largest = std::max(largest, std::fabs(expected));
        }
    return Errors{static_cast<double>(std::fabs(static_cast<Real>(summed.f) - reference.f) / std::fabs(reference.f)),
                  static_cast<double>(worst / largest)};
}

// The bounds of summed_objective.h: f within kF r^2 and the gradient within
// kG r (relative to its largest entry), a quarter above the largest errors
// measured on these cases (dim 2, T 3000: 1.2e-15 r^2 and 1.6e-13 r; at dim
// 4 some ten times less). The bits do not depend on the machine, so neither
// do the errors.
constexpr double kF = 1.5e-15, kG = 2e-13;

TEST(SummedAccuracy, LossFollowsTheMeanToResidualRatio) {
    if (std::numeric_limits<Real>::digits <= std::numeric_limits<double>::digits)
        GTEST_SKIP() << "long double is no wider than double here: no reference";
    double worstF = 0.0, worstG = 0.0, largestAtMillion = 0.0;
    for (size_t dim : {2, 4})
        for (size_t T : {400, 3000})
            for (size_t K : {1, 2, 3})
                for (std::uint64_t seed = 1; seed <= 6; ++seed)
                    for (double r : {1.0, 1e2, 1e4, 1e6}) {
                        const Errors e = largeMeanErrors(r, dim, K, T, 0x5ca1ab1eULL + 17 * K + seed);
                        const std::string where = "dim " + std::to_string(dim) + ", T " + std::to_string(T) + ", K " +
                                                  std::to_string(K) + ", seed " + std::to_string(seed) + ", r " +
                                                  std::to_string(r);
                        EXPECT_LE(e.f, kF * r * r) << where;
                        EXPECT_LE(e.gradient, kG * r) << where;
                        worstF = std::max(worstF, e.f / (r * r));
                        worstG = std::max(worstG, e.gradient / r);
                        if (r >= 1e6) largestAtMillion = std::max(largestAtMillion, e.f);
                    }
    // The loss the help text warns of is real: at r = 1e6 f keeps few digits.
    EXPECT_GT(largestAtMillion, 1e-6);
    std::printf("largest relative error of f over r^2: %.3g; of the gradient over r: %.3g\n", worstF, worstG);
}

}  // namespace
}  // namespace tarvex_test
