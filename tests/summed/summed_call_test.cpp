// computeSummedCall: the per-step results of a whole call summed over the
// steps in fixed blocks. For the exact and reference methods the result is
// the blocked sum of the reference's per-step bits; no method's bits depend
// on the thread count.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "block_sums.h"
#include "exact/exact_engine.h"
#include "summed_test_support.h"

namespace tarvex_test {
namespace {

// One whole call's outputs: gradient is a dim by dim matrix stored column by column, f the
// objective. Tests compare both together, so a result counts as equal only if the two agree.
struct CallSums {
    std::vector<double> gradient;
    double f;
};

// Both outputs start as NaN, so an entry that the call leaves unwritten, or adds to instead of
// setting, stays NaN and fails the comparison with finite sums.
CallSums summedCall(tarvex::Method method, const Model& model, const StepData& data, unsigned threads) {
    CallSums sums{std::vector<double>(model.dim * model.dim, std::numeric_limits<double>::quiet_NaN()),
                  std::numeric_limits<double>::quiet_NaN()};
    tarvex::computeSummedCall(method, callModel(model), stepArrays(data), sums.gradient.data(), &sums.f, threads);
    return sums;
}

// The reference's per-step bits added as computeSummedCall documents it:
// each block of summedCallBlockSteps steps from 0 in ascending t, the block
// sums from 0 in ascending order.
CallSums blockedReferenceSum(const Model& model, const StepData& data) {
    const size_t square = model.dim * model.dim, B = tarvex::summedCallBlockSteps;
    // The per-step call writes T matrices one after another, so entry e of step t is at t * square
    // + e. f has one value per step.
    std::vector<double> out(data.T * square), f(data.T);
    tarvex::computeCall(tarvex::Method::reference, callModel(model), stepArrays(data), out.data(), f.data(), 1);
    CallSums total{std::vector<double>(square, 0.0), 0.0};
    for (size_t t0 = 0; t0 < data.T; t0 += B) {
        // Each block gets its own sum from zero because floating-point addition depends on
        // grouping: adding the steps straight into total would round differently and break the
        // byte comparison. With blocks of 16, for instance, T = 33 gives steps 0 to 15, 16 to 31
        // and then 32 alone.
        std::vector<double> block(square, 0.0);
        double fBlock = 0.0;
        for (size_t t = t0; t < std::min(data.T, t0 + B); ++t) {
            for (size_t e = 0; e < square; ++e) block[e] += out[t * square + e];
            fBlock += f[t];
        }
        for (size_t e = 0; e < square; ++e) total.gradient[e] += block[e];
        total.f += fBlock;
    }
    return total;
}

// Stricter than ==: memcmp tells 0.0 from -0.0 and allows no rounding difference. The sizes are
// compared first because memcmp reads a's length from both vectors.
bool sameBytes(const CallSums& a, const CallSums& b) {
    return a.gradient.size() == b.gradient.size() &&
           std::memcmp(a.gradient.data(), b.gradient.data(), a.gradient.size() * sizeof(double)) == 0 &&
           sameBits(a.f, b.f);
}

struct CallCase {
    size_t dim, K, T;
    bool generalW;
};

// WithoutObjectiveAndWithNothingToSum takes entry 2 and uses arrays of 9 values, so that entry
// must keep dim 3. The step counts run from a single step to 70.
const CallCase kCases[] = {{1, 2, 1, false}, {2, 2, 33, true}, {3, 3, 50, false}, {3, 4, 16, true},
                           {4, 3, 47, true}, {2, 5, 70, false}};

// generalW sets both the weight kind and the fourth member of SummedCase, so the two change
// together.
CaseData callCaseData(const CallCase& c) {
    return summedCaseData(SummedCase{c.dim, c.K, c.generalW ? WeightKind::general : WeightKind::symmetric, c.generalW},
                          c.T, 7);
}

// Runs on one thread only. ThreadCountsGiveEqualBytes compares other thread counts with one thread
// on the same cases, so the two tests together tie those counts to the blocked sum as well.
TEST(SummedCall, ExactAndReferenceGiveTheBlockedSumOfTheReferenceBits) {
    for (const CallCase& c : kCases) {
        SCOPED_TRACE("dim " + std::to_string(c.dim) + ", K " + std::to_string(c.K) + ", T " + std::to_string(c.T));
        const CaseData d = callCaseData(c);
        const CallSums expected = blockedReferenceSum(d.model, d.data);
        EXPECT_TRUE(sameBytes(summedCall(tarvex::Method::reference, d.model, d.data, 1), expected));
        EXPECT_TRUE(sameBytes(summedCall(tarvex::Method::exact, d.model, d.data, 1), expected));
    }
}

TEST(SummedCall, ThreadCountsGiveEqualBytes) {
    for (const CallCase& c : kCases) {
        SCOPED_TRACE("dim " + std::to_string(c.dim) + ", K " + std::to_string(c.K) + ", T " + std::to_string(c.T));
        const CaseData d = callCaseData(c);
        for (tarvex::Method method : {tarvex::Method::exact, tarvex::Method::reference, tarvex::Method::adjoint}) {
            const CallSums one = summedCall(method, d.model, d.data, 1);
            // A count of 0 must give the same bytes too. The case with T = 1 also asks for more
            // threads than there are steps.
            for (unsigned threads : {2u, 3u, 7u, 0u})
                EXPECT_TRUE(sameBytes(summedCall(method, d.model, d.data, threads), one))
                    << "method " << static_cast<int>(method) << ", threads " << threads;
        }
    }
}

// Rounds of steps give the total that blocks of steps give: per-step values
// of mixed magnitudes (so that another order of additions shows), rounds of
// one block, several, a part of one (rounded down to one) and of all steps,
// with and without the objective.
TEST(SummedRounds, RoundsGiveTheTotalOfTheBlocks) {
    std::mt19937_64 rng(91);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const size_t square = 3, B = tarvex::summedCallBlockSteps;
    for (const size_t T : {size_t(1), size_t(15), size_t(16), size_t(17), size_t(100)}) {
        std::vector<double> g(T * square), f(T);
        // Factors from 1e-8 to 1e8 make the order visible in the bits: 1e8 + 1e-9 rounds back to
        // 1e8, so a small term survives only if it meets other small terms first.
        for (double& v : g) v = u(rng) * std::pow(10.0, 8.0 * u(rng));
        for (double& v : f) v = u(rng) * std::pow(10.0, 8.0 * u(rng));
        for (const bool withObjective : {false, true}) {
            // The objective, when wanted, takes the slot behind the gradient: 3 values without it,
            // 4 with it, f at index 3.
            const size_t values = square + (withObjective ? 1 : 0);
            std::vector<double> blocked(values);
            tarvex::sumBlocksInOrder(
                tarvex::blockCount(T, B), values, 3,
                [](size_t count, const std::function<void(size_t, size_t)>& run) { run(0, count); },
                [&](size_t bBegin, size_t bEnd, double* slots) {
                    for (size_t b = bBegin; b < bEnd; ++b) {
                        // slots covers only the blocks of this range, so the index counts from
                        // bBegin and not from block 0.
                        double* slot = slots + (b - bBegin) * values;
                        std::fill(slot, slot + values, 0.0);
                        for (size_t t = b * B; t < std::min(T, (b + 1) * B); ++t) {
                            for (size_t e = 0; e < square; ++e) slot[e] += g[t * square + e];
                            if (withObjective) slot[square] += f[t];
                        }
                    }
                },
                blocked.data());
            // With blocks of 16, 2 * B + 5 would be 37 steps, which is no whole number of blocks,
            // yet each round must still start on a block boundary. 1000 exceeds every T here, so
            // one round can hold all steps.
            for (const size_t roundSteps : {size_t(1), B, 2 * B + 5, 3 * B, size_t(1000)}) {
                SCOPED_TRACE("T " + std::to_string(T) + ", rounds of " + std::to_string(roundSteps) + " steps" +
                             (withObjective ? ", with f" : ""));
                std::vector<double> got(values, std::numeric_limits<double>::quiet_NaN());
                // End of the last round delivered. The callback checks each start against it, so a
                // gap, an overlap or a round out of order fails, and the check after the call
                // shows that the rounds reached T.
                size_t next = 0;
                tarvex::sumStepsInRounds(
                    T, B, roundSteps, square, withObjective,
                    [&](size_t t0, size_t count, double* gradients, double* fValues) {
                        EXPECT_EQ(t0, next);
                        // A round that began inside a block would split that block's sum in two
                        // and change its rounding.
                        EXPECT_EQ(t0 % B, 0u);
                        next = t0 + count;
                        // The round's buffers are indexed from its own first step, so step t0 goes
                        // to position 0.
                        std::copy(g.begin() + t0 * square, g.begin() + (t0 + count) * square, gradients);
                        if (withObjective) std::copy(f.begin() + t0, f.begin() + t0 + count, fValues);
                    },
                    got.data());
                EXPECT_EQ(next, T);
                EXPECT_EQ(std::memcmp(got.data(), blocked.data(), values * sizeof(double)), 0);
            }
        }
    }
}

// Past the exact engine's table budget (dim 41 at numLag 3), a summed call
// forms its steps a round at a time, on workers that share each chunk of
// tables: the blocked sum of the per-step call's bits, on any thread count.
TEST(SummedCall, ExactWithStreamedTablesGivesTheBlockedSumOfItsSteps) {
    const size_t dim = 41, K = 3, T = 37, square = dim * dim, B = tarvex::summedCallBlockSteps;
    // Without this the test could pass on kept tables and never reach the rounds, for instance
    // after a larger table budget. Dim must then grow.
    ASSERT_FALSE(tarvex::exactKeepsTables(dim, K));
    std::mt19937_64 rng(92);
    const Model model = randomModel(rng, dim, K);
    const StepData data = randomSteps(rng, dim, K, T);
    std::vector<double> out(T * square), f(T);
    // The expected steps come from the exact method itself, so this test pins how steps are formed
    // in rounds and summed, not their agreement with the reference.
    tarvex::computeCall(tarvex::Method::exact, callModel(model), stepArrays(data), out.data(), f.data(), 4);
    CallSums expected{std::vector<double>(square, 0.0), 0.0};
    for (size_t t0 = 0; t0 < T; t0 += B) {
        std::vector<double> block(square, 0.0);
        double fBlock = 0.0;
        for (size_t t = t0; t < std::min(T, t0 + B); ++t) {
            for (size_t e = 0; e < square; ++e) block[e] += out[t * square + e];
            fBlock += f[t];
        }
        for (size_t e = 0; e < square; ++e) expected.gradient[e] += block[e];
        expected.f += fBlock;
    }
    for (const unsigned threads : {1u, 3u})
        EXPECT_TRUE(sameBytes(summedCall(tarvex::Method::exact, model, data, threads), expected)) << threads << " threads";
}

// Adjoint results are held to a tolerance of 1e-12 here, not to the reference's bytes.
TEST(SummedCall, AdjointAgreesWithTheReferenceToRounding) {
    for (const CallCase& c : kCases) {
        const CaseData d = callCaseData(c);
        const CallSums expected = blockedReferenceSum(d.model, d.data);
        const CallSums got = summedCall(tarvex::Method::adjoint, d.model, d.data, 3);
        EXPECT_TRUE(matricesClose(fromColumnMajor(got.gradient.data(), c.dim, c.dim),
                                  fromColumnMajor(expected.gradient.data(), c.dim, c.dim), 1e-12))
            << "dim " << c.dim << ", K " << c.K;
        EXPECT_TRUE(valuesClose(got.f, expected.f, 1e-12, std::fabs(expected.f)));
    }
}

TEST(SummedCall, WithoutObjectiveAndWithNothingToSum) {
    const CaseData d = callCaseData(kCases[2]);
    std::vector<double> g(9), gWithF(9);
    double f = 0.0;
    // A null f asks for the gradient alone, whose bits must match those of a call that also
    // returns the objective.
    tarvex::computeSummedCall(tarvex::Method::adjoint, callModel(d.model), stepArrays(d.data), g.data(), nullptr, 2);
    tarvex::computeSummedCall(tarvex::Method::adjoint, callModel(d.model), stepArrays(d.data), gWithF.data(), &f, 2);
    EXPECT_EQ(0, std::memcmp(g.data(), gWithF.data(), g.size() * sizeof(double)));

    // No steps: zero sums, whatever the method.
    StepData none = d.data;
    none.T = 0;
    for (tarvex::Method method : {tarvex::Method::exact, tarvex::Method::reference, tarvex::Method::adjoint}) {
        // Starts at 1.0 so that the zeros must be written by the call even when there are no
        // steps.
        std::vector<double> zero(9, 1.0);
        double fZero = 1.0;
        tarvex::computeSummedCall(method, callModel(d.model), stepArrays(none), zero.data(), &fZero, 4);
        for (double v : zero) EXPECT_EQ(v, 0.0);
        EXPECT_EQ(fZero, 0.0);
    }
    EXPECT_EQ(tarvex::callSummedWorkingBytes(tarvex::Method::adjoint, 3, 3, 0, 4, true), 0u);
    EXPECT_GT(tarvex::callSummedWorkingBytes(tarvex::Method::adjoint, 3, 3, 50, 4, true),
              tarvex::callSummedWorkingBytes(tarvex::Method::adjoint, 3, 3, 50, 1, true));
    // dim * dim overflows here: with a 64-bit size_t, (2^63 - 1) squared wraps to 1. The report
    // must saturate at SIZE_MAX instead of returning a small number.
    EXPECT_EQ(tarvex::callSummedWorkingBytes(tarvex::Method::exact, SIZE_MAX / 2, 3, 50, 4, true), SIZE_MAX);
}

}  // namespace
}  // namespace tarvex_test
