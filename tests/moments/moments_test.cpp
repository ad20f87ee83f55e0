// computeMoments and addMoments: every sum against the order written out
// below (bits), with step weights, skipped non-finite steps and centred
// pages; the counts of what the data cannot be; equal bits on every
// instruction set and every thread count; chunks added against the whole;
// and a pass stopped by its interrupt.
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_support.h"
#include "instruction_sets.h"
#include "interrupt.h"
#include "moments/moments.h"
#include "worker_ranges.h"

namespace tarvex_test {
namespace {

using tarvex::InstructionSet;
using tarvex::Moments;
using tarvex::MomentsChecks;
using tarvex::MomentsOptions;

const size_t kBlock = tarvex::momentsBlockSteps;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

Moments momentsOf(const StepData& data, bool centered = false, unsigned threads = 1) {
    return tarvex::computeMoments(stepArrays(data), data.dim, data.K, centered, threads);
}

// The pass with options on `threads` workers of its own and the kernels of `set`.
Moments momentsWith(const StepData& data, const MomentsOptions& options, unsigned threads = 1,
                    MomentsChecks* checks = nullptr, InstructionSet set = tarvex::widestInstructionSet()) {
    tarvex::CallWorkers workers(threads, nullptr);
    return tarvex::computeMomentsWith(set, stepArrays(data), data.dim, data.K, options, workers, checks);
}

MomentsOptions optionsOf(bool centered, const std::vector<double>* weights, bool skipNonFinite) {
    MomentsOptions options;
    options.centered = centered;
    options.stepWeights = weights != nullptr ? weights->data() : nullptr;
    options.skipNonFinite = skipNonFinite;
    return options;
}

// Steps [t0, t1) of data as data of their own.
StepData stepsBetween(const StepData& data, size_t t0, size_t t1) {
    const size_t dim = data.dim, dimE = dim * data.K;
    StepData part;
    part.dim = dim;
    part.K = data.K;
    part.T = t1 - t0;
    part.xtp1.assign(data.xtp1.begin() + t0 * dim, data.xtp1.begin() + t1 * dim);
    part.xt.assign(data.xt.begin() + t0 * dim, data.xt.begin() + t1 * dim);
    part.posMeanE.assign(data.posMeanE.begin() + t0 * dimE, data.posMeanE.begin() + t1 * dimE);
    part.posCovE.assign(data.posCovE.begin() + t0 * dimE * dimE, data.posCovE.begin() + t1 * dimE * dimE);
    return part;
}

typedef Matrix Moments::*Field;
const Field kFields[] = {&Moments::xtp1_xtp1, &Moments::xtp1_xt, &Moments::xt_xt,
                         &Moments::xtp1_posMeanE, &Moments::xt_posMeanE, &Moments::posCovE};

testing::AssertionResult sameBytes(const Moments& a, const Moments& b) {
    if (a.dim != b.dim || a.numLag != b.numLag || a.centered != b.centered)
        return testing::AssertionFailure() << "dim, numLag or centered differ";
    if (!sameBits(a.T, b.T)) return testing::AssertionFailure() << "T " << a.T << " vs " << b.T;
    if (a.skipped != b.skipped) return testing::AssertionFailure() << "skipped " << a.skipped << " vs " << b.skipped;
    for (Field field : kFields) {
        testing::AssertionResult r = bitwiseEqual(a.*field, b.*field);
        if (!r) return r;
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult closeTo(const Moments& a, const Moments& b, double rtol) {
    for (Field field : kFields) {
        testing::AssertionResult r = matricesClose(a.*field, b.*field, rtol);
        if (!r) return r;
    }
    return testing::AssertionSuccess();
}

bool finiteValues(const double* p, size_t n) {
    for (size_t k = 0; k < n; ++k)
        if (!std::isfinite(p[k])) return false;
    return true;
}

bool finiteStep(const StepData& data, size_t t) {
    const size_t dim = data.dim, dimE = dim * data.K;
    const Step s = stepAt(data, t);
    return finiteValues(s.xtp1, dim) && finiteValues(s.xt, dim) && finiteValues(s.posMeanE, dimE) &&
           finiteValues(s.posCovE, dimE * dimE);
}

// The sums written out in the documented order: blocks of momentsBlockSteps
// steps, each summed from +0 in ascending t, the block sums added to the
// total in ascending order. Step t with weight w (1 without weights) adds,
// for a <= b, (w * x1(a)) * x1(b), (w * x1(a)) * x(b) (every a, b),
// (w * x(a)) * x(b), (w * x1(a)) * mu(p), (w * x(a)) * mu(p) and
// w * C(p, q), centred w * (C(p, q) + mu(q) * mu(p)); T takes w. A step of
// weight 0 is not read; with skipNonFinite a step with a non-finite value is
// left out and counted.
Moments writtenOutMoments(const StepData& data, const MomentsOptions& options) {
    const size_t dim = data.dim, dimE = dim * data.K;
    Moments total;
    total.dim = dim;
    total.numLag = data.K;
    total.centered = options.centered;
    const auto zeroSums = [&](Moments& m) {
        m.xtp1_xtp1 = m.xtp1_xt = m.xt_xt = zeros(dim, dim);
        m.xtp1_posMeanE = m.xt_posMeanE = zeros(dim, dimE);
        m.posCovE = zeros(dimE, dimE);
    };
    zeroSums(total);
    for (size_t b0 = 0; b0 < data.T; b0 += kBlock) {
        Moments block;
        zeroSums(block);
        double blockT = 0.0;
        for (size_t t = b0; t < std::min(data.T, b0 + kBlock); ++t) {
            const double w = options.stepWeights != nullptr ? options.stepWeights[t] : 1.0;
            if (w == 0.0) continue;
            if (options.skipNonFinite && !finiteStep(data, t)) {
                ++total.skipped;
                continue;
            }
            blockT += w;
            const Step s = stepAt(data, t);
            for (size_t a = 0; a < dim; ++a) {
                for (size_t b = a; b < dim; ++b) {
                    block.xtp1_xtp1(a, b) += (w * s.xtp1[a]) * s.xtp1[b];
                    block.xt_xt(a, b) += (w * s.xt[a]) * s.xt[b];
                }
                for (size_t b = 0; b < dim; ++b) block.xtp1_xt(a, b) += (w * s.xtp1[a]) * s.xt[b];
                for (size_t p = 0; p < dimE; ++p) {
                    block.xtp1_posMeanE(a, p) += (w * s.xtp1[a]) * s.posMeanE[p];
                    block.xt_posMeanE(a, p) += (w * s.xt[a]) * s.posMeanE[p];
                }
            }
            for (size_t p = 0; p < dimE; ++p)
                for (size_t q = 0; q < dimE; ++q) {
                    const double c = s.posCovE[p + q * dimE];
                    block.posCovE(p, q) += options.centered ? w * (c + s.posMeanE[q] * s.posMeanE[p]) : w * c;
                }
        }
        total.T += blockT;
        for (Field field : kFields) total.*field = add(total.*field, block.*field);
    }
    for (Field field : {&Moments::xtp1_xtp1, &Moments::xt_xt})
        for (size_t a = 0; a < dim; ++a)
            for (size_t b = 0; b < a; ++b) (total.*field)(a, b) = (total.*field)(b, a);
    return total;
}

struct MomentsShape {
    size_t dim, K, T;
};
// Lag 1 included; dims that leave every kind of vector tail; T short of,
// on and past block edges.
const MomentsShape kShapes[] = {{1, 1, 1},   {1, 2, 64},  {2, 2, 65}, {3, 1, 130}, {3, 3, 200},
                                {5, 2, 129}, {4, 4, 300}, {7, 1, 71}, {10, 3, 140}, {13, 2, 67}};

std::string shapeText(const MomentsShape& s) {
    return "dim " + std::to_string(s.dim) + ", numLag " + std::to_string(s.K) + ", T " + std::to_string(s.T);
}

StepData shapeData(const MomentsShape& s) {
    std::mt19937_64 rng = seededRng(Shape{s.dim, s.K}, s.T);
    return randomSteps(rng, s.dim, s.K, s.T);
}

// Weights in (0, 2) with about one in five exactly 0.
std::vector<double> someWeights(size_t T, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 2.0);
    std::vector<double> w(T);
    for (double& x : w) x = u(rng) < 0.4 ? 0.0 : u(rng);
    return w;
}

// Step t's values of one kind, for writing a NaN or an infinity into them.
enum class Input { xtp1, xt, posMeanE, posCovE };
const Input kInputs[] = {Input::xtp1, Input::xt, Input::posMeanE, Input::posCovE};
const char* inputName(Input input) {
    switch (input) {
        case Input::xtp1: return "xtp1";
        case Input::xt: return "xt";
        case Input::posMeanE: return "posMeanE";
        case Input::posCovE: return "posCovE";
    }
    return "";
}

double& valueOf(StepData& data, Input input, size_t t, size_t k) {
    const size_t dim = data.dim, dimE = dim * data.K;
    switch (input) {
        case Input::xtp1: return data.xtp1[t * dim + k % dim];
        case Input::xt: return data.xt[t * dim + k % dim];
        case Input::posMeanE: return data.posMeanE[t * dimE + k % dimE];
        case Input::posCovE: break;
    }
    return data.posCovE[t * dimE * dimE + k % (dimE * dimE)];
}

TEST(Moments, EverySumIsTheOrderWrittenOut) {
    for (const MomentsShape& s : kShapes) {
        const StepData data = shapeData(s);
        const std::vector<double> weights = someWeights(s.T, s.dim * 7 + s.T);
        for (bool centered : {false, true})
            for (const std::vector<double>* w : {static_cast<const std::vector<double>*>(nullptr), &weights}) {
                SCOPED_TRACE(shapeText(s) + (centered ? ", centred" : "") + (w ? ", weighted" : ""));
                const MomentsOptions options = optionsOf(centered, w, false);
                const Moments m = momentsWith(data, options);
                EXPECT_TRUE(sameBytes(m, writtenOutMoments(data, options)));
                EXPECT_EQ(m.centered, centered);
            }
        // Without options, the convenience overload gives the same bits.
        EXPECT_TRUE(sameBytes(momentsOf(data), writtenOutMoments(data, MomentsOptions{})));
    }
}

// Weights scale each step's terms: with all weights 1 the bits of no
// weights, with all weights 2 exactly twice the sums (a power of two
// scales without rounding), and T is the sum of the weights.
TEST(Moments, WeightsScaleTheTermsAndSumIntoT) {
    const StepData data = shapeData(MomentsShape{4, 3, 3 * kBlock + 9});
    const std::vector<double> ones(data.T, 1.0), twos(data.T, 2.0);
    const Moments plain = momentsWith(data, MomentsOptions{});
    EXPECT_TRUE(sameBytes(momentsWith(data, optionsOf(false, &ones, false)), plain));
    const Moments doubled = momentsWith(data, optionsOf(false, &twos, false));
    EXPECT_EQ(doubled.T, 2.0 * static_cast<double>(data.T));
    for (Field field : kFields) EXPECT_TRUE(bitwiseEqual(doubled.*field, scaled(plain.*field, 2.0)));
}

// A step of weight 0 is not read: NaNs and infinities there change no bit,
// and the result is the written-out sums of the other steps.
TEST(Moments, WeightZeroStepsAreNotRead) {
    const MomentsShape shapes[] = {{3, 2, 2 * kBlock + 5}, {10, 3, 100}, {2, 1, 9}};
    for (const MomentsShape& s : shapes) {
        const StepData clean = shapeData(s);
        std::vector<double> weights = someWeights(s.T, s.T);
        weights[0] = 0.0;
        StepData poisoned = clean;
        for (size_t t = 0; t < s.T; ++t) {
            if (weights[t] != 0.0) continue;
            for (Input input : kInputs)
                for (size_t k = 0; k < 3; ++k) valueOf(poisoned, input, t, k * 5 + t) = (k % 2 == 0) ? kNaN : -kInf;
        }
        for (bool centered : {false, true})
            for (bool skip : {false, true}) {
                SCOPED_TRACE(shapeText(s) + (centered ? ", centred" : "") + (skip ? ", skipping" : ""));
                const MomentsOptions options = optionsOf(centered, &weights, skip);
                const Moments m = momentsWith(poisoned, options, 2);
                EXPECT_TRUE(sameBytes(m, writtenOutMoments(clean, options)));
                EXPECT_EQ(m.skipped, 0u) << "weight-0 steps are not counted as skipped";
                double sum = 0.0;
                for (size_t b0 = 0; b0 < s.T; b0 += kBlock) {
                    double blockSum = 0.0;
                    for (size_t t = b0; t < std::min(s.T, b0 + kBlock); ++t) blockSum += weights[t];
                    sum += blockSum;
                }
                EXPECT_TRUE(sameBits(m.T, sum));
            }
    }
}

// A NaN or an infinity in any of a step's inputs leaves that step out, with
// the bits of the written-out sums of the others, counted in skipped; one
// step in every block (each block summed again), steps in consecutive
// blocks (the next block checked first) and clean blocks after them.
TEST(Moments, SkipNonFiniteLeavesOutEveryKindOfBadStep) {
    const MomentsShape s{3, 3, 6 * kBlock + 11};
    const StepData clean = shapeData(s);
    const std::vector<size_t> badSteps = {0, kBlock + 5, 2 * kBlock + 63, 3 * kBlock, 3 * kBlock + 1, 6 * kBlock + 10};
    const std::vector<double> weights = someWeights(s.T, 99);
    for (Input input : kInputs)
        for (double bad : {kNaN, kInf, -kInf}) {
            StepData data = clean;
            size_t n = 0;
            for (size_t t : badSteps) valueOf(data, input, t, 7 * n++) = bad;
            for (bool centered : {false, true})
                for (const std::vector<double>* w : {static_cast<const std::vector<double>*>(nullptr), &weights}) {
                    SCOPED_TRACE(std::string(inputName(input)) + " " + std::to_string(bad) +
                                 (centered ? ", centred" : "") + (w ? ", weighted" : ""));
                    const MomentsOptions options = optionsOf(centered, w, true);
                    const Moments m = momentsWith(data, options);
                    const Moments expected = writtenOutMoments(data, options);
                    EXPECT_TRUE(sameBytes(m, expected));
                    size_t kept = 0;
                    for (size_t t : badSteps) kept += (w == nullptr || (*w)[t] != 0.0) ? 1 : 0;
                    EXPECT_EQ(m.skipped, kept);
                    EXPECT_TRUE(sameBytes(momentsWith(data, options, 4), m)) << "4 workers";
                }
        }
    // Without the option, the non-finite values reach the sums.
    StepData data = clean;
    data.xt[5] = kNaN;
    const Moments summed = momentsWith(data, MomentsOptions{});
    EXPECT_EQ(summed.skipped, 0u);
    EXPECT_TRUE(std::isnan(summed.xt_xt(2, 2)));  // xt(2) of step 1
}

// Finite values whose products overflow are not left out: the sums are
// infinite, as without the option.
TEST(Moments, SkipNonFiniteKeepsFiniteStepsThatOverflow) {
    StepData data = shapeData(MomentsShape{2, 2, 70});
    data.xtp1[2 * 3] = 1e200;
    const MomentsOptions skip = optionsOf(false, nullptr, true);
    const Moments m = momentsWith(data, skip);
    EXPECT_EQ(m.skipped, 0u);
    EXPECT_EQ(m.T, 70.0);
    EXPECT_TRUE(std::isinf(m.xtp1_xtp1(0, 0)));
    EXPECT_TRUE(sameBytes(m, momentsWith(data, MomentsOptions{})));
}

// ---- What the data cannot be --------------------------------------------------------

// Second moments Cov + mu mu' formed in several ways a user would: never
// counted. Covariances in their place: counted exactly where the test's own
// reading of the tolerance says so.
StepData secondMomentData(size_t dim, size_t K, size_t T, std::mt19937_64& rng, int how) {
    StepData data = randomSteps(rng, dim, K, T);
    const size_t dimE = dim * K;
    std::normal_distribution<double> n(0.0, 1.0);
    for (size_t t = 0; t < T; ++t) {
        double* mu = data.posMeanE.data() + t * dimE;
        double* page = data.posCovE.data() + t * dimE * dimE;
        for (size_t p = 0; p < dimE; ++p) mu[p] = 1e3 * n(rng);
        if (how == 0) {  // a PSD covariance plus the mean's outer product, in double
            for (size_t q = 0; q < dimE; ++q)
                for (size_t p = 0; p < dimE; ++p) page[p + q * dimE] += mu[p] * mu[q];
        } else if (how == 1) {  // no variance at all: exactly mu mu'
            for (size_t q = 0; q < dimE; ++q)
                for (size_t p = 0; p < dimE; ++p) page[p + q * dimE] = mu[p] * mu[q];
        } else {  // the sample second moment of samples tightly around their mean
            const size_t samples = 40;
            std::vector<double> x(samples * dimE);
            for (size_t i = 0; i < samples; ++i)
                for (size_t p = 0; p < dimE; ++p) x[i * dimE + p] = mu[p] * (1.0 + 1e-9 * n(rng));
            for (size_t p = 0; p < dimE; ++p) {
                double mean = 0.0;
                for (size_t i = 0; i < samples; ++i) mean += x[i * dimE + p];
                mu[p] = mean / static_cast<double>(samples);
            }
            for (size_t q = 0; q < dimE; ++q)
                for (size_t p = 0; p < dimE; ++p) {
                    double sum = 0.0;
                    for (size_t i = 0; i < samples; ++i) sum += x[i * dimE + p] * x[i * dimE + q];
                    page[p + q * dimE] = sum / static_cast<double>(samples);
                }
        }
    }
    return data;
}

TEST(MomentsChecks, ValidSecondMomentsNeverCount) {
    std::mt19937_64 rng(2024);
    for (int how : {0, 1, 2})
        for (const MomentsShape& s : {MomentsShape{3, 2, 150}, MomentsShape{5, 1, 70}, MomentsShape{2, 4, 66}}) {
            SCOPED_TRACE("formed " + std::to_string(how) + ", " + shapeText(s));
            const StepData data = secondMomentData(s.dim, s.K, s.T, rng, how);
            for (unsigned threads : {1u, 3u}) {
                MomentsChecks checks;
                momentsWith(data, MomentsOptions{}, threads, &checks);
                EXPECT_EQ(checks.notSecondMoment, 0u);
                EXPECT_EQ(checks.negativeVariance, 0u);
            }
        }
}

// posCovE(p, p) below mu(p)^2 by more than the tolerance of the entry's size.
bool belowSquaredMean(double c, double mu) {
    const double m2 = mu * mu;
    return m2 - c > tarvex::kSecondMomentTolerance * std::max(m2, std::fabs(c));
}

TEST(MomentsChecks, CovariancesWhereSecondMomentsBelongCount) {
    std::mt19937_64 rng(7);
    const size_t dim = 3, K = 2, dimE = dim * K, T = 3 * kBlock + 20;
    StepData data = randomSteps(rng, dim, K, T);  // PSD pages with entries of about 0.3
    std::normal_distribution<double> n(0.0, 1.0);
    size_t expected = 0;
    for (size_t t = 0; t < T; ++t) {
        double* mu = data.posMeanE.data() + t * dimE;
        // Means of a size that puts some diagonals below mu^2 and not others.
        for (size_t p = 0; p < dimE; ++p) mu[p] = 0.35 * n(rng);
        bool below = false;
        const double* page = data.posCovE.data() + t * dimE * dimE;
        for (size_t p = 0; p < dimE; ++p) below |= belowSquaredMean(page[p * (dimE + 1)], mu[p]);
        expected += below ? 1 : 0;
    }
    ASSERT_GT(expected, 10u);
    ASSERT_LT(expected, T - 10);
    for (unsigned threads : {1u, 4u}) {
        MomentsChecks checks;
        momentsWith(data, MomentsOptions{}, threads, &checks);
        EXPECT_EQ(checks.notSecondMoment, expected) << threads << " threads";
        EXPECT_EQ(checks.negativeVariance, 0u);
    }
}

// The tolerance's edge: a shortfall of twice the tolerance counts, half of
// it does not; a negative second-moment diagonal counts.
TEST(MomentsChecks, TheToleranceIsRelativeToTheEntry) {
    std::mt19937_64 rng(11);
    StepData data = randomSteps(rng, 1, 1, 4);
    const double tol = tarvex::kSecondMomentTolerance;
    const double mu[] = {3.0, 3.0, 1e-150, 0.0};
    const double c[] = {9.0 * (1.0 - 2.0 * tol), 9.0 * (1.0 - 0.5 * tol), 1e-300 * (1.0 - 0.5 * tol), -1e-300};
    const bool counts[] = {true, false, false, true};
    for (size_t t = 0; t < 4; ++t) {
        data.posMeanE[t] = mu[t];
        data.posCovE[t] = c[t];
        MomentsChecks checks;
        momentsWith(stepsBetween(data, t, t + 1), MomentsOptions{}, 1, &checks);
        EXPECT_EQ(checks.notSecondMoment, counts[t] ? 1u : 0u) << "step " << t;
    }
}

// Centred: a negative covariance diagonal counts (once per step), valid
// covariances never; neither do the steps left out.
TEST(MomentsChecks, CentredCountsNegativeVariancesOfTheStepsSummed) {
    std::mt19937_64 rng(5);
    const size_t dim = 2, K = 2, dimE = dim * K, T = 2 * kBlock + 3;
    StepData data = randomSteps(rng, dim, K, T);
    const MomentsOptions centered = optionsOf(true, nullptr, false);
    MomentsChecks checks;
    momentsWith(data, centered, 1, &checks);
    EXPECT_EQ(checks.negativeVariance, 0u);
    EXPECT_EQ(checks.notSecondMoment, 0u);

    const std::vector<size_t> negative = {1, 2, kBlock + 7, 2 * kBlock + 2};
    for (size_t t : negative) {
        data.posCovE[t * dimE * dimE + 1 * (dimE + 1)] = -1e-3;
        data.posCovE[t * dimE * dimE + 3 * (dimE + 1)] = -2.0;
    }
    std::vector<double> weights(T, 1.0);
    weights[2] = 0.0;                            // not read
    data.xt[(kBlock + 7) * dim] = kNaN;          // skipped
    MomentsChecks summedOnly;
    momentsWith(data, optionsOf(true, &weights, true), 2, &summedOnly);
    EXPECT_EQ(summedOnly.negativeVariance, 2u);
    EXPECT_EQ(summedOnly.notSecondMoment, 0u);
}

// ---- Instruction sets, threads, chunks -----------------------------------------------

void expectSetMatchesSse2(InstructionSet set) {
    if (!tarvex::instructionSetAvailable(set))
        GTEST_SKIP() << "this processor (or system) cannot run " << tarvex::instructionSetName(set)
                     << ": its kernels are not compared here";
    for (const MomentsShape& s : kShapes) {
        StepData data = shapeData(s);
        const std::vector<double> weights = someWeights(s.T, s.T + 3);
        valueOf(data, Input::posCovE, s.T / 2, 3) = kNaN;
        for (bool centered : {false, true})
            for (const std::vector<double>* w : {static_cast<const std::vector<double>*>(nullptr), &weights})
                for (bool skip : {false, true}) {
                    SCOPED_TRACE(shapeText(s) + (centered ? ", centred" : "") + (w ? ", weighted" : "") +
                                 (skip ? ", skipping" : ""));
                    const MomentsOptions options = optionsOf(centered, w, skip);
                    MomentsChecks wide, sse2;
                    const Moments m = momentsWith(data, options, 1, &wide, set);
                    EXPECT_TRUE(sameBytes(m, momentsWith(data, options, 1, &sse2, InstructionSet::sse2)));
                    EXPECT_EQ(wide.notSecondMoment, sse2.notSecondMoment);
                    EXPECT_EQ(wide.negativeVariance, sse2.negativeVariance);
                }
    }
}

TEST(MomentsInstructionSets, Avx2GivesTheBitsOfSse2) { expectSetMatchesSse2(InstructionSet::avx2); }
TEST(MomentsInstructionSets, Avx512GivesTheBitsOfSse2) { expectSetMatchesSse2(InstructionSet::avx512); }

TEST(Moments, ThreadCountsGiveEqualBytes) {
    for (const MomentsShape& s : kShapes) {
        StepData data = shapeData(s);
        const std::vector<double> weights = someWeights(s.T, s.T + 1);
        valueOf(data, Input::xtp1, s.T - 1, 0) = kInf;
        for (const MomentsOptions& options : {MomentsOptions{}, optionsOf(true, &weights, true)}) {
            MomentsChecks one;
            const Moments m = momentsWith(data, options, 1, &one);
            for (unsigned threads : {2u, 3u, 7u}) {
                MomentsChecks many;
                EXPECT_TRUE(sameBytes(momentsWith(data, options, threads, &many), m))
                    << shapeText(s) << ", threads " << threads;
                EXPECT_EQ(many.notSecondMoment, one.notSecondMoment);
                EXPECT_EQ(many.negativeVariance, one.negativeVariance);
            }
        }
        for (unsigned threads : {2u, 0u})
            EXPECT_TRUE(sameBytes(momentsOf(data, false, threads), momentsOf(data))) << "threads " << threads;
    }
}

// The call's workers serve one pass after another, with the bits of fresh ones.
TEST(Moments, WorkersServeOnePassAfterAnother) {
    const StepData a = shapeData(MomentsShape{4, 3, 5 * kBlock}), b = shapeData(MomentsShape{2, 1, 3 * kBlock + 1});
    tarvex::CallWorkers workers(3, nullptr);
    for (int round = 0; round < 2; ++round) {
        for (const StepData* data : {&a, &b}) {
            const Moments m = tarvex::computeMoments(stepArrays(*data), data->dim, data->K, MomentsOptions{}, workers);
            EXPECT_TRUE(sameBytes(m, momentsOf(*data))) << "round " << round;
        }
    }
}

// The whole is the sum of its blocks added in order, so a first chunk ending on
// a block edge plus a last chunk of at most one block gives the whole's bytes
// (T and skipped too); any other cut regroups the additions and agrees to
// rounding.
TEST(Moments, ChunksAddedEqualTheWhole) {
    StepData data = shapeData(MomentsShape{3, 3, 5 * kBlock + 17});
    std::vector<double> weights = someWeights(data.T, 17);
    const size_t bad[] = {2 * kBlock + 1, 5 * kBlock + 3};
    valueOf(data, Input::posMeanE, bad[0], 0) = kNaN;
    valueOf(data, Input::posCovE, bad[1], 0) = kNaN;
    weights[bad[0]] = weights[bad[1]] = 0.5;
    const size_t lastEdge = 5 * kBlock;
    const std::vector<double>* noWeights = nullptr;
    for (const std::vector<double>* w : {noWeights, static_cast<const std::vector<double>*>(&weights)}) {
        MomentsOptions options = optionsOf(false, w, true);
        const Moments whole = momentsWith(data, options);
        const Moments first = momentsWith(stepsBetween(data, 0, lastEdge), options, 3);
        if (w != nullptr) options.stepWeights = w->data() + lastEdge;
        const Moments last = momentsWith(stepsBetween(data, lastEdge, data.T), options);
        const Moments onEdge = tarvex::addMoments(first, last);
        EXPECT_TRUE(sameBytes(onEdge, whole));
        EXPECT_EQ(onEdge.skipped, 2u);
    }
    data = shapeData(MomentsShape{3, 3, 5 * kBlock + 17});
    const Moments whole = momentsOf(data);
    for (size_t cut : {size_t(1), 2 * kBlock, 3 * kBlock + 5, 4 * kBlock + 17}) {
        const Moments joined =
            tarvex::addMoments(momentsOf(stepsBetween(data, 0, cut)), momentsOf(stepsBetween(data, cut, data.T)));
        EXPECT_EQ(joined.T, whole.T);
        EXPECT_TRUE(closeTo(joined, whole, 1e-14)) << "cut " << cut;
    }
}

// 'Centered' adds mu * mu' to every page: the same bytes as the plain moments
// of pages made second moments beforehand.
TEST(Moments, CenteredAddsTheMeanOuterProduct) {
    const StepData data = shapeData(MomentsShape{3, 2, 150});
    StepData second = data;
    const size_t dimE = data.dim * data.K;
    for (size_t t = 0; t < data.T; ++t)
        for (size_t s = 0; s < dimE; ++s)
            for (size_t p = 0; p < dimE; ++p) {
                const double* mu = data.posMeanE.data() + t * dimE;
                second.posCovE[t * dimE * dimE + p + s * dimE] += mu[s] * mu[p];
            }
    const Moments centered = momentsOf(data, true, 2);
    Moments expected = momentsOf(second);
    EXPECT_TRUE(centered.centered);
    expected.centered = true;
    EXPECT_TRUE(sameBytes(centered, expected));
    EXPECT_FALSE(bitwiseEqual(centered.posCovE, momentsOf(data).posCovE));
}

// At lag 1, dimE = dim and the sums are those of the definitions.
TEST(Moments, LagOneAgreesWithPlainSums) {
    const StepData data = shapeData(MomentsShape{4, 1, 2 * kBlock + 30});
    const Moments m = momentsOf(data);
    EXPECT_EQ(m.posCovE.size1(), 4u);
    EXPECT_EQ(m.xtp1_posMeanE.size2(), 4u);
    Matrix x1x = zeros(4, 4), C = zeros(4, 4);
    for (size_t t = 0; t < data.T; ++t) {
        const Step s = stepAt(data, t);
        for (size_t a = 0; a < 4; ++a)
            for (size_t b = 0; b < 4; ++b) {
                x1x(a, b) += s.xtp1[a] * s.xt[b];
                C(a, b) += s.posCovE[a + 4 * b];
            }
    }
    EXPECT_TRUE(matricesClose(m.xtp1_xt, x1x, 1e-13));
    EXPECT_TRUE(matricesClose(m.posCovE, C, 1e-13));
}

TEST(Moments, ContractAndEmptyData) {
    const StepData data = shapeData(kShapes[2]);
    EXPECT_THROW(tarvex::computeMoments(stepArrays(data), 2, 0, false, 1), std::invalid_argument);
    tarvex::CallWorkers workers(2, nullptr);
    EXPECT_THROW(tarvex::computeMoments(stepArrays(data), 2, 0, MomentsOptions{}, workers), std::invalid_argument);

    StepData none = data;
    none.T = 0;
    const Moments empty = momentsOf(none);
    EXPECT_EQ(empty.T, 0.0);
    EXPECT_EQ(empty.posCovE.size1(), 4u);
    EXPECT_TRUE(bitwiseEqual(empty.posCovE, zeros(4, 4)));
    EXPECT_TRUE(sameBytes(tarvex::addMoments(momentsOf(data), empty), momentsOf(data)));

    // Every weight 0: nothing summed, T 0.
    const std::vector<double> nothing(data.T, 0.0);
    const Moments unweighted = momentsWith(data, optionsOf(false, &nothing, true));
    EXPECT_EQ(unweighted.T, 0.0);
    EXPECT_TRUE(bitwiseEqual(unweighted.xtp1_xt, zeros(2, 2)));

    Moments other = momentsOf(data, true);
    EXPECT_THROW(tarvex::addMoments(momentsOf(data), other), std::invalid_argument);
    other = momentsOf(data);
    other.numLag = 3;
    EXPECT_THROW(tarvex::addMoments(momentsOf(data), other), std::invalid_argument);

    EXPECT_GT(tarvex::momentsWorkingBytes(50, 3, 2000, 4), tarvex::momentsWorkingBytes(50, 3, 2000, 1));
    EXPECT_EQ(tarvex::momentsBytes(SIZE_MAX / 4, 3), SIZE_MAX);
    EXPECT_EQ(tarvex::momentsWorkingBytes(SIZE_MAX / 4, 3, 1000, 2), SIZE_MAX);
}

// A host whose Ctrl-C is already pressed, or never; it counts who asks.
struct CountingHost {
    bool pressed;
    std::thread::id callingThread = std::this_thread::get_id();
    std::atomic<long> polls{0}, offThreadPolls{0};
};

bool countingPoll(void* context) {
    CountingHost& host = *static_cast<CountingHost*>(context);
    ++host.polls;
    if (std::this_thread::get_id() != host.callingThread) ++host.offThreadPolls;
    return host.pressed;
}

// Every block asks: a press ends the pass in CallInterrupted on one thread and
// on several, through the convenience overload and through the call's
// workers; no press leaves the bytes as without an interrupt. Only the
// calling thread asks the host.
TEST(Moments, InterruptStopsThePassAndNoPressChangesNoByte) {
    const StepData data = shapeData(MomentsShape{4, 3, 20 * kBlock + 3});
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        CountingHost pressed{true};
        tarvex::CallInterrupt stop(countingPoll, &pressed, std::chrono::milliseconds(0));
        EXPECT_THROW(tarvex::computeMoments(stepArrays(data), data.dim, data.K, false, threads, &stop),
                     tarvex::CallInterrupted);
        EXPECT_GT(pressed.polls.load(), 0);
        EXPECT_EQ(pressed.offThreadPolls.load(), 0);

        CountingHost pressedToo{true};
        tarvex::CallInterrupt stopToo(countingPoll, &pressedToo, std::chrono::milliseconds(0));
        tarvex::CallWorkers workers(threads, &stopToo);
        const MomentsOptions skipping = optionsOf(true, nullptr, true);
        EXPECT_THROW(tarvex::computeMoments(stepArrays(data), data.dim, data.K, skipping, workers),
                     tarvex::CallInterrupted);
        EXPECT_GT(pressedToo.polls.load(), 0);
        EXPECT_EQ(pressedToo.offThreadPolls.load(), 0);

        CountingHost quiet{false};
        tarvex::CallInterrupt asked(countingPoll, &quiet, std::chrono::milliseconds(0));
        const Moments withInterrupt =
            tarvex::computeMoments(stepArrays(data), data.dim, data.K, false, threads, &asked);
        EXPECT_TRUE(sameBytes(withInterrupt, momentsOf(data, false, threads)));
        EXPECT_GT(quiet.polls.load(), 0);
        EXPECT_EQ(quiet.offThreadPolls.load(), 0);
    }
}

}  // namespace
}  // namespace tarvex_test
