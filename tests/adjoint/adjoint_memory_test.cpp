// Heap use of the adjoint engine against what it reports: the bytes a plan
// holds, the peak of one adjointSteps call and the transient use of planning,
// measured by counting every operator new of this program; and the reported
// sizes saturate instead of wrapping.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "adjoint/adjoint_engine.h"
#include "adjoint/adjoint_nonfinite.h"
#include "counting_heap.h"
#include "tarvex_fixtures.h"

using counting_heap::HeapWatch;

namespace {

using tarvex_test::randomCall;
using tarvex_test::RandomCall;

struct Shape {
    std::size_t dim, numLag;
};

std::string shapeName(const testing::TestParamInfo<Shape>& info) {
    return "dim" + std::to_string(info.param.dim) + "_K" + std::to_string(info.param.numLag);
}

class AdjointHeap : public testing::TestWithParam<Shape> {};

TEST_P(AdjointHeap, ReportedBytesAreWhatPlanAndStepsHold) {
    const std::size_t dim = GetParam().dim, numLag = GetParam().numLag, T = 3;
    const RandomCall call = randomCall(dim, numLag, T);
    const tarvex::CallModel& model = call.model;
    const tarvex::StepArrays steps = call.steps();
    std::vector<double> out(T * dim * dim);

    std::size_t planHeld = 0, planningPeak = 0;
    HeapWatch planning;
    {
        const tarvex::AdjointPlan plan = tarvex::planAdjoint(model);
        planHeld = planning.held();
        planningPeak = planning.peak();

        HeapWatch stepping;
        tarvex::adjointSteps(plan, steps, 0, T, out.data());
        EXPECT_EQ(stepping.peak(), tarvex::adjointStepsScratchBytes(dim, numLag)) << "peak of adjointSteps";
        EXPECT_EQ(stepping.held(), 0u) << "adjointSteps keeps heap memory";
    }
    EXPECT_EQ(planHeld, tarvex::adjointPlanBytes(dim, numLag)) << "bytes the plan holds";
    EXPECT_LE(planningPeak, planHeld + dim * dim * sizeof(double)) << "transient use of planning";
    EXPECT_EQ(planning.held(), 0u) << "the plan's memory is not released";
}

INSTANTIATE_TEST_SUITE_P(Shapes, AdjointHeap,
                         testing::Values(Shape{0, 2}, Shape{1, 1}, Shape{4, 1}, Shape{3, 2}, Shape{7, 2}, Shape{5, 3},
                                         Shape{6, 6}, Shape{13, 4}),
                         shapeName);

// Steps with NaNs or infinities go to the exact engine: what that takes stays
// within adjointNonFiniteBytes, for scattered steps and for a non-finite A,
// and nothing is kept.
TEST(AdjointHeapNonFinite, NonFiniteStepsStayWithinTheReportedBytes) {
    const std::size_t dim = 6, numLag = 3, dimE = dim * numLag, T = 7;
    for (const bool badModel : {false, true}) {
        RandomCall call = randomCall(dim, numLag, T);
        if (badModel) call.model.A(1, 4) = std::numeric_limits<double>::quiet_NaN();
        call.xt[2 * dim] = std::numeric_limits<double>::infinity();
        call.posCovE[5 * dimE * dimE + 3] = std::numeric_limits<double>::quiet_NaN();
        const tarvex::StepArrays steps = call.steps();
        std::vector<double> out(T * dim * dim);
        const tarvex::AdjointPlan plan = tarvex::planAdjoint(call.model);
        HeapWatch stepping;
        tarvex::adjointSteps(plan, steps, 0, T, out.data());
        EXPECT_LE(stepping.peak(),
                  tarvex::adjointStepsScratchBytes(dim, numLag) + tarvex::adjointNonFiniteBytes(dim, numLag))
            << (badModel ? "NaN in A" : "scattered steps");
        EXPECT_GT(stepping.peak(), tarvex::adjointStepsScratchBytes(dim, numLag)) << "the exact engine did not run";
        EXPECT_EQ(stepping.held(), 0u);
    }
}

// Sizes whose products wrap around in size_t report SIZE_MAX: dim^2 for a
// dim of 2^(bits/2) wraps to exactly 0, and a huge numLag overflows even for
// a tiny dim.
TEST(AdjointHeapSizes, SaturateInsteadOfWrapping) {
    const std::size_t rootOfRange = std::size_t(1) << (sizeof(std::size_t) * 4);
    EXPECT_EQ(tarvex::adjointPlanBytes(rootOfRange, 1), SIZE_MAX);  // its scratch is six vectors
    for (const Shape s : {Shape{rootOfRange, 3}, Shape{2, SIZE_MAX}, Shape{2, SIZE_MAX / 3},
                          Shape{SIZE_MAX, 2}, Shape{rootOfRange / 4, 6}}) {
        SCOPED_TRACE("dim " + std::to_string(s.dim) + ", numLag " + std::to_string(s.numLag));
        EXPECT_EQ(tarvex::adjointPlanBytes(s.dim, s.numLag), SIZE_MAX);
        EXPECT_EQ(tarvex::adjointStepsScratchBytes(s.dim, s.numLag), SIZE_MAX);
    }
    // Just below the limits the sizes are finite and grow with both arguments.
    const std::size_t big = std::size_t(1) << (sizeof(std::size_t) * 2);
    EXPECT_LT(tarvex::adjointPlanBytes(big, 3), SIZE_MAX);
    EXPECT_LT(tarvex::adjointPlanBytes(big, 3), tarvex::adjointPlanBytes(2 * big, 3));
    EXPECT_LT(tarvex::adjointPlanBytes(big, 3), tarvex::adjointPlanBytes(big, 4));
    EXPECT_LT(tarvex::adjointStepsScratchBytes(big, 3), tarvex::adjointStepsScratchBytes(big, 4));
}

}  // namespace
