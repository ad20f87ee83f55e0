// Heap use of the M-step against what it reports, measured by counting every
// operator new of this program: computeMoments within momentsWorkingBytes plus
// its result, a summed plan holding summedPlanBytes (its block then kept by
// the buffer cache) and evaluating without the heap, and computeSummedCall
// within callSummedWorkingBytes.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "call.h"
#include "counting_heap.h"
#include "tarvex_fixtures.h"
#include "moments/moments.h"
#include "summed/summed_objective.h"
#include "tarvex_engine.h"
#include "transition_fit.h"
#include "worker_ranges.h"

using counting_heap::HeapWatch;

namespace {

using tarvex_test::startKeptWorkers;

// Thread objects and their shared state are not counted by the reports.
constexpr std::size_t kPerThreadSlack = 1024;

struct Data {
    std::size_t dim, numLag, T;
    std::vector<double> xtp1, xt, mean, covariance;
    tarvex::StepArrays steps() const { return {xtp1.data(), xt.data(), mean.data(), covariance.data(), T}; }
};

Data makeData(std::size_t dim, std::size_t numLag, std::size_t T) {
    const std::size_t dimE = dim * numLag;
    return Data{dim, numLag, T, std::vector<double>(T * dim, 0.5), std::vector<double>(T * dim, -0.25),
                std::vector<double>(T * dimE, 0.125), std::vector<double>(T * dimE * dimE, 0.0625)};
}

tarvex::Matrix diagonal(std::size_t dim, double value) {
    tarvex::Matrix M(dim, dim);
    for (std::size_t i = 0; i < dim; ++i)
        for (std::size_t j = 0; j < dim; ++j) M(i, j) = i == j ? value : 0.1;
    return M;
}

struct Shape {
    std::size_t dim, numLag, T;
};
const Shape kShapes[] = {{1, 1, 3}, {3, 2, 70}, {5, 3, 200}, {4, 4, 17}};

TEST(MstepHeap, MomentsStayWithinTheirReport) {
    startKeptWorkers(3);
    for (const Shape& s : kShapes)
        for (unsigned threads : {1u, 3u}) {
            const Data data = makeData(s.dim, s.numLag, s.T);
            HeapWatch watch;
            {
                const tarvex::Moments m = tarvex::computeMoments(data.steps(), s.dim, s.numLag, false, threads);
                EXPECT_LE(watch.held(), tarvex::momentsBytes(s.dim, s.numLag)) << "dim " << s.dim;
            }
            EXPECT_LE(watch.peak(), tarvex::momentsWorkingBytes(s.dim, s.numLag, s.T, threads) +
                                        tarvex::momentsBytes(s.dim, s.numLag) + threads * kPerThreadSlack)
                << "dim " << s.dim << ", threads " << threads;
            EXPECT_EQ(watch.held(), 0u);
        }
}

// A plan from the host's column-major sums holds its form's report (at most
// the report for any form) while it lives; afterwards its block stays in the
// cache, which releaseSummedBuffers empties. From a Moments, the plan holds
// the same and the cache keeps the column-major copy's block besides.
TEST(MstepHeap, SummedPlanHoldsItsReportAndEvaluatesWithoutTheHeap) {
    for (const Shape& s : kShapes)
        for (const bool symmetric : {true, false}) {
            const Data data = makeData(s.dim, s.numLag, s.T);
            const tarvex::Moments m = tarvex::computeMoments(data.steps(), s.dim, s.numLag, false, 1);
            const tarvex::ColumnMajorMoments columns = tarvex::columnMajorMoments(m);
            tarvex::Matrix W = diagonal(s.dim, 2.0);
            if (!symmetric && s.dim > 1) W(0, 1) = -0.1;
            tarvex::releaseSummedBuffers();
            HeapWatch watch;
            {
                const tarvex::SummedPlan plan = tarvex::planSummed(columns.view, W);
                EXPECT_EQ(plan.form, symmetric || s.dim == 1 ? tarvex::SummedForm::stacked
                                                             : tarvex::SummedForm::general);
                EXPECT_EQ(watch.held(), tarvex::summedPlanBytes(s.dim, s.numLag, plan.form)) << "dim " << s.dim;
                EXPECT_LE(watch.held(), tarvex::summedPlanBytes(s.dim, s.numLag));
                std::vector<double> A(s.dim * s.dim, 0.1), B(A), g(s.dim * s.dim);
                B[0] = 0.2;
                HeapWatch evaluation;
                tarvex::evaluateSummed(plan, A.data(), g.data());
                tarvex::evaluateSummedChange(plan, B.data(), A.data());
                EXPECT_EQ(evaluation.peak(), 0u) << "evaluateSummed or evaluateSummedChange allocates";
            }
            EXPECT_EQ(watch.held(), tarvex::summedCachedBytes());
            tarvex::releaseSummedBuffers();
            EXPECT_EQ(watch.held(), 0u);
            {
                const tarvex::SummedPlan plan = tarvex::planSummed(m, W);
                EXPECT_EQ(watch.held(), tarvex::summedPlanBytes(s.dim, s.numLag, plan.form) +
                                            tarvex::summedBufferBytes(columns.values.size()));
            }
            tarvex::releaseSummedBuffers();
            EXPECT_EQ(watch.held(), 0u);
        }
}

// The fit holds fitWorkingBytes besides its result (A, the f history as a
// growing vector, the message).
TEST(MstepHeap, FitStaysWithinItsReport) {
    for (std::size_t dim : {1, 3, 6}) {
        Data data = makeData(dim, 2, 50);
        for (std::size_t t = 0; t < 50 * dim; ++t) {
            data.xt[t] = 0.1 * static_cast<double>(t % 7) - 0.3;
            data.xtp1[t] = 0.05 * static_cast<double>(t % 5);
        }
        const tarvex::SummedPlan plan =
            tarvex::planSummed(tarvex::computeMoments(data.steps(), dim, 2, false, 1), diagonal(dim, 2.0));
        const std::vector<double> A0(dim * dim, 0.05);
        std::size_t resultBytes = 0, peak = 0;
        HeapWatch watch;
        {
            const tarvex::FitResult r = tarvex::fitTransition(plan, A0.data(), tarvex::FitOptions{}, nullptr);
            peak = watch.peak();
            resultBytes = (r.A.size() + 2 * r.fHistory.size() + 1) * sizeof(double) + r.exitMessage.size() + 1;
        }
        EXPECT_LE(peak, tarvex::fitWorkingBytes(dim) + resultBytes) << "dim " << dim;
        EXPECT_EQ(watch.held(), 0u);
    }
    EXPECT_EQ(tarvex::fitWorkingBytes(SIZE_MAX / 2), SIZE_MAX);
}

TEST(MstepHeap, SummedCallsStayWithinTheirReport) {
    startKeptWorkers(4);
    for (const Shape& s : kShapes)
        for (tarvex::Method method : {tarvex::Method::adjoint, tarvex::Method::exact, tarvex::Method::reference})
            for (unsigned threads : {1u, 4u}) {
                if (method == tarvex::Method::reference && s.dim * s.numLag > 12) continue;
                const Data data = makeData(s.dim, s.numLag, s.T);
                const tarvex::CallModel model{diagonal(s.dim, 0.3), diagonal(s.dim, 2.0), s.dim, s.numLag};
                std::vector<double> g(s.dim * s.dim);
                double f = 0.0;
                HeapWatch watch;
                tarvex::computeSummedCall(method, model, data.steps(), g.data(), &f, threads);
                EXPECT_LE(watch.peak(), tarvex::callSummedWorkingBytes(method, s.dim, s.numLag, s.T, threads, true) +
                                            threads * kPerThreadSlack)
                    << "dim " << s.dim << ", method " << static_cast<int>(method) << ", threads " << threads;
                EXPECT_EQ(watch.held(), 0u);
            }
}

// Past the exact engine's table budget a summed call holds a round of
// per-step results and one chunk of tables that its workers share.
TEST(MstepHeap, SummedExactCallWithStreamedTablesStaysWithinItsReport) {
    const std::size_t dim = 41, numLag = 3, T = 37;
    const Data data = makeData(dim, numLag, T);
    const tarvex::CallModel model{diagonal(dim, 0.3), diagonal(dim, 2.0), dim, numLag};
    startKeptWorkers(4);
    for (unsigned threads : {1u, 4u}) {
        std::vector<double> g(dim * dim);
        double f = 0.0;
        HeapWatch watch;
        tarvex::computeSummedCall(tarvex::Method::exact, model, data.steps(), g.data(), &f, threads);
        const std::size_t reported = tarvex::callSummedWorkingBytes(tarvex::Method::exact, dim, numLag, T, threads, true);
        EXPECT_LE(watch.peak(), reported + threads * kPerThreadSlack) << threads << " threads";
        EXPECT_GE(2 * watch.peak(), reported) << threads << " threads: the report is far too large";
        EXPECT_EQ(watch.held(), 0u);
    }
}

}  // namespace
