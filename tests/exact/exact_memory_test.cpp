// The sizes the exact engine reports for the gateway's memory check bound
// what planExact and exactSteps really allocate, closely enough to be worth
// checking against, a call's scratch does not grow with the number of steps,
// and a worker that runs out of memory ends the plan or the call with
// everything released. This program counts every operator new of the
// process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "counting_heap.h"
#include "exact/exact_engine.h"
#include "tarvex_fixtures.h"

using counting_heap::liveBytes;
using counting_heap::peakBytes;

namespace {

using tarvex::CallWorkers;
using tarvex::ExactTuning;
using tarvex_test::randomCall;
using tarvex_test::RandomCall;

// Heap bytes held at the peak of f beyond what was held before it.
template <class F>
std::size_t peakOf(F&& f) {
    const std::size_t before = liveBytes.load();
    peakBytes.store(before);
    f();
    return peakBytes.load() - before;
}

// The bound holds and is not loose by more than a factor of two (plus a small
// allowance for the fixed-size parts).
testing::AssertionResult boundsTightly(std::size_t measured, std::size_t reported) {
    const std::size_t slack = 64 * 1024;
    if (measured <= reported && reported <= 2 * measured + slack) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "measured " << measured << " bytes, reported " << reported;
}

// Default tuning, or chunks and blocks small enough that small shapes stream.
enum class Sizing { defaults, small };

struct SizeCase {
    std::size_t dim, numLag, T;
    Sizing sizing;
    bool kept;  // whether the plan keeps the tables
};

class ExactMemory : public testing::TestWithParam<SizeCase> {};

TEST_P(ExactMemory, ReportedBytesBoundTheHeapPeak) {
    const SizeCase c = GetParam();
    ExactTuning tuning;
    if (c.sizing == Sizing::small) {
        tuning.tableCacheBytes = 0;
        tuning.chunkBytes = 200 * 1024;
        tuning.stepBlockBytes = 64 * 1024;
    }
    const RandomCall in = randomCall(c.dim, c.numLag, c.T);
    std::vector<double> out(c.T * c.dim * c.dim);

    tarvex::ExactPlan plan;
    const std::size_t planPeak = peakOf([&] { plan = tarvex::planExact(in.model, tuning); });
    ASSERT_FALSE(plan.fullOrderTables);
    ASSERT_EQ(plan.layout.tablesKept, c.kept);
    EXPECT_TRUE(boundsTightly(planPeak, tarvex::exactPlanBytes(c.dim, c.numLag, 1, tuning))) << "plan";

    const std::size_t stepsPeak = peakOf([&] { tarvex::exactSteps(plan, in.steps(), 0, c.T, out.data()); });
    EXPECT_LE(stepsPeak, tarvex::exactStepsScratchBytes(c.dim, c.numLag, tuning)) << "steps";
    // A range longer than a block reaches the full scratch.
    if (c.T > plan.layout.stepBlock) {
        EXPECT_TRUE(boundsTightly(stepsPeak, tarvex::exactStepsScratchBytes(c.dim, c.numLag, tuning))) << "steps";
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ExactMemory,
                         testing::Values(SizeCase{20, 3, 200, Sizing::defaults, true},
                                         SizeCase{50, 3, 30, Sizing::defaults, false},
                                         SizeCase{12, 3, 40, Sizing::small, false},
                                         SizeCase{9, 2, 30, Sizing::defaults, true},
                                         SizeCase{9, 2, 30, Sizing::small, false},
                                         SizeCase{6, 4, 30, Sizing::small, false},
                                         SizeCase{1, 1, 20, Sizing::defaults, true},
                                         SizeCase{3, 6, 20, Sizing::small, false}),
                         [](const testing::TestParamInfo<SizeCase>& param) {
                             return "dim" + std::to_string(param.param.dim) + "_K" +
                                    std::to_string(param.param.numLag) + (param.param.sizing == Sizing::small ? "_small" : "") +
                                    (param.param.kept ? "_kept" : "_streamed");
                         });

// A call on several workers holds one chunk of tables for all of them and
// each worker's scratch (each keeps it to the end of the call): the reported
// sizes bound it closely, tables streamed or kept.
TEST(ExactMemoryWorkers, SharedChunkCountedOnceScratchPerWorker) {
    for (const bool streamed : {true, false})
        for (const unsigned workers : {1u, 3u, 4u}) {
            SCOPED_TRACE(std::to_string(workers) + " workers" + (streamed ? ", streamed" : ", kept"));
            ExactTuning tuning;
            if (streamed) {
                tuning.tableCacheBytes = 0;
                tuning.chunkBytes = 400 * 1024;
            }
            tuning.stepBlockBytes = 64 * 1024;
            const std::size_t d = 12, L = 3, T = 120;
            const RandomCall in = randomCall(d, L, T);
            const tarvex::ExactPlan plan = tarvex::planExact(in.model, tuning);
            ASSERT_EQ(plan.layout.tablesKept, !streamed);
            std::vector<double> out(T * d * d);
            CallWorkers callWorkers(workers, nullptr);
            callWorkers.run(workers, [](unsigned) {});  // the workers' threads before the count
            const std::size_t peak = peakOf([&] { tarvex::exactCallSteps(plan, in.steps(), out.data(), callWorkers); });
            const std::size_t reported =
                tarvex::saturatingSum(tarvex::exactSharedChunkBytes(d, L, workers, tuning),
                                      tarvex::saturatingProduct(workers, tarvex::exactWorkerScratchBytes(d, L, tuning)));
            EXPECT_TRUE(boundsTightly(peak, reported));
        }
}

// A plan made on several workers holds, besides what one worker's plan
// holds, the scratch of building kept tables once more for every other worker
// that builds (each keeps it to the end of the plan).
TEST(ExactMemoryWorkers, PlanOnSeveralWorkersCountsTheirBuildScratch) {
    for (const bool streamed : {false, true})
        for (const unsigned workers : {1u, 3u, 8u}) {
            SCOPED_TRACE(std::to_string(workers) + " workers" + (streamed ? ", streamed" : ", kept"));
            ExactTuning tuning;
            if (streamed) tuning.tableCacheBytes = 0;
            const std::size_t d = 12, L = 3;
            const RandomCall in = randomCall(d, L, 1);
            tarvex::ExactPlan plan;
            CallWorkers callWorkers(workers, nullptr);
            callWorkers.run(workers, [](unsigned) {});  // the workers' threads before the count
            const std::size_t peak = peakOf([&] { plan = tarvex::planExact(in.model, tuning, callWorkers); });
            ASSERT_EQ(plan.layout.tablesKept, !streamed);
            EXPECT_TRUE(boundsTightly(peak, tarvex::exactPlanBytes(d, L, workers, tuning)));
        }
}

// Scratch is per block of steps: ten times the steps, the same peak.
TEST(ExactMemoryGrowth, ScratchDoesNotGrowWithTheSteps) {
    ExactTuning tuning;
    tuning.stepBlockBytes = 1;  // blocks of the fewest steps
    const RandomCall few = randomCall(6, 3, 24), many = randomCall(6, 3, 240);
    const tarvex::ExactPlan plan = tarvex::planExact(few.model, tuning);
    std::vector<double> out(240 * 36);
    const std::size_t peakFew = peakOf([&] { tarvex::exactSteps(plan, few.steps(), 0, 24, out.data()); });
    const std::size_t peakMany = peakOf([&] { tarvex::exactSteps(plan, many.steps(), 0, 240, out.data()); });
    EXPECT_EQ(peakMany, peakFew);
}

// Non-finite inputs take other paths (tables with every product, step
// factors from the reference's expressions); the reported sizes bound them
// too, with the tables kept and streamed.
TEST(ExactMemoryNonFinite, ReportedBytesBoundTheNonFinitePaths) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (const std::size_t L : {std::size_t(2), std::size_t(3)})
        for (const bool streamed : {false, true})
            for (const bool badModel : {false, true}) {
                SCOPED_TRACE("numLag " + std::to_string(L) + (streamed ? " streamed" : " kept") +
                             (badModel ? " NaN in A" : " finite model"));
                ExactTuning tuning;
                if (streamed) {
                    tuning.tableCacheBytes = 0;
                    tuning.chunkBytes = 200 * 1024;
                }
                RandomCall in = randomCall(7, L, 30);
                if (badModel) in.model.A(2, 5) = nan;
                for (std::size_t t = 0; t < 30; t += 3) in.xt[t * 7 + 1] = inf;
                in.posCovE[5] = nan;
                std::vector<double> out(30 * 49);
                tarvex::ExactPlan plan;
                const std::size_t planPeak = peakOf([&] { plan = tarvex::planExact(in.model, tuning); });
                ASSERT_EQ(plan.fullOrderTables, badModel);
                EXPECT_LE(planPeak, tarvex::exactPlanBytes(7, L, 1, tuning));
                const std::size_t stepsPeak =
                    peakOf([&] { tarvex::exactSteps(plan, in.steps(), 0, 30, out.data()); });
                EXPECT_LE(stepsPeak, tarvex::exactStepsScratchBytes(7, L, tuning));
            }
}

// A worker that cannot allocate what it needs ends the plan (building kept
// tables) or the call (its scratch, tables kept or streamed) in std::bad_alloc
// on the calling thread, with everything the plan or the call took released;
// the same workers then make the call as if nothing had happened.
TEST(ExactMemoryFailure, AWorkerOutOfMemoryEndsThePlanOrTheCall) {
    const std::size_t d = 12, L = 3, T = 60;
    const RandomCall in = randomCall(d, L, T);
    std::vector<double> expected(T * d * d), out(T * d * d);
    tarvex::exactSteps(tarvex::planExact(in.model), in.steps(), 0, T, expected.data());
    for (const bool streamed : {false, true})
        for (const bool inPlan : {false, true}) {
            if (streamed && inPlan) continue;  // the check of streamed tables allocates nothing
            SCOPED_TRACE(std::string(inPlan ? "plan" : "call") + (streamed ? ", streamed" : ", kept"));
            ExactTuning tuning;
            if (streamed) {
                tuning.tableCacheBytes = 0;
                tuning.chunkBytes = 400 * 1024;
            }
            CallWorkers callWorkers(3, nullptr);
            callWorkers.run(3, [](unsigned) {});
            tarvex::ExactPlan plan = inPlan ? tarvex::ExactPlan{} : tarvex::planExact(in.model, tuning);
            const counting_heap::HeapWatch watch;
            counting_heap::failOffThreadAllocation(0);
            if (inPlan)
                EXPECT_THROW(plan = tarvex::planExact(in.model, tuning, callWorkers), std::bad_alloc);
            else
                EXPECT_THROW(tarvex::exactCallSteps(plan, in.steps(), out.data(), callWorkers), std::bad_alloc);
            counting_heap::stopFailing();
            EXPECT_EQ(watch.held(), 0u) << "held after the failure";
            if (inPlan) plan = tarvex::planExact(in.model, tuning, callWorkers);
            tarvex::exactCallSteps(plan, in.steps(), out.data(), callWorkers);
            EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(double)), 0);
        }
}

}  // namespace
