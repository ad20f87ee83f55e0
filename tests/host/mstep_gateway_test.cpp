// The M-step functions through the stand-in host: what a table row cannot
// show (thread counts, agreement with the per-step call, the fit's exits and
// printing, the host refusing arrays half way). Every call is checked for
// leaked arrays and altered inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "checked_call.h"
#include "host_call.h"
#include "mstep_cases.h"
#include "tarvex_cases.h"
#include "tarvex_module.h"

namespace {

using standin::ArrayDescription;
using standin::ArrayValue;
using standin::CallReport;

using standin::callTarvex;

// The outputs of a call that must succeed.
std::vector<ArrayValue> outputsOf(const std::vector<ArrayDescription>& inputs, int nlhs) {
    const CallReport report = callTarvex(inputs, nlhs);
    EXPECT_TRUE(report.result.succeeded) << standin::describe(report.result);
    std::vector<ArrayValue> values;
    for (const standin::OutputSlot& slot : report.result.outputs) values.push_back(slot.value);
    if (!report.result.succeeded) values.assign(nlhs > 1 ? nlhs : 1, ArrayValue{});
    return values;
}

std::vector<ArrayDescription> plus(std::vector<ArrayDescription> in, std::vector<ArrayDescription> more) {
    in.insert(in.end(), more.begin(), more.end());
    return in;
}

ArrayDescription number(double value) { return standin::scalarOf(mxDOUBLE_CLASS, value); }

double relativeDifference(const std::vector<double>& a, const std::vector<double>& b) {
    double diff = 0, scale = 0;
    for (std::size_t k = 0; k < a.size() && k < b.size(); ++k) {
        diff = std::fmax(diff, std::fabs(a[k] - b[k]));
        scale = std::fmax(scale, std::fabs(b[k]));
    }
    return a.size() == b.size() ? diff / scale : INFINITY;
}

// Sum over the third dimension of a dim x dim x T gradient.
std::vector<double> summedPages(const ArrayValue& gradA, std::size_t dim) {
    std::vector<double> sum(dim * dim, 0.0);
    for (std::size_t k = 0; k < gradA.real.size(); ++k) sum[k % (dim * dim)] += gradA.real[k];
    return sum;
}

TEST(TarvexMoments, TheBitsDoNotDependOnTheThreads) {
    const std::vector<ArrayDescription> data = standin::momentsInputs(4, 3, 37, 400);
    const ArrayValue one = outputsOf(standin::namedInputs("moments", data), 1)[0];
    for (double threads : {0.0, 2.0, 3.0, 8.0}) {
        const ArrayValue other =
            outputsOf(standin::namedInputs("moments", plus(data, {standin::textArray("Threads"), number(threads)})), 1)[0];
        EXPECT_TRUE(standin::sameArray(one, other)) << "Threads " << threads;
    }
}

// tarvex_objective against Tarvex itself: g is sum(gradA, 3) and f sum(f)
// of the per-step call, up to rounding; 'Sum', true gives the same sums.
TEST(TarvexObjective, AgreesWithThePerStepCall) {
    for (std::size_t numLag : {2u, 3u, 4u}) {
        SCOPED_TRACE(numLag);
        standin::DataStyle style;
        style.diagonalLambda = false;
        const std::vector<ArrayDescription> in = standin::goodInputs(3, numLag, 9, 410 + numLag, style);
        const std::vector<ArrayValue> perStep = outputsOf(plus(in, {standin::textArray("Method"), standin::textArray("reference")}), 2);
        const std::vector<ArrayDescription> data = {in[standin::kXtp1], in[standin::kXt], in[standin::kPosMeanE],
                                                    in[standin::kPosCovE], in[standin::kDim], in[standin::kNumLag]};
        const ArrayDescription M = standin::asInput(outputsOf(standin::namedInputs("moments", data), 1)[0]);
        const std::vector<ArrayValue> fg =
            outputsOf(standin::namedInputs("objective", {M, in[standin::kA], in[standin::kLambda]}), 2);
        double fSum = 0;
        for (double f : perStep[1].real) fSum += f;
        EXPECT_LE(relativeDifference(fg[1].real, summedPages(perStep[0], 3)), 1e-11);
        EXPECT_LE(relativeDifference(fg[0].real, {fSum}), 1e-11);
        EXPECT_EQ(fg[0].dims, (std::vector<int>{1, 1}));
        EXPECT_EQ(fg[1].dims, (std::vector<int>{3, 3}));
    }
}

TEST(TarvexSum, SumsTheStepsWithEveryMethodAndThreadCount) {
    const std::vector<ArrayDescription> in = standin::goodInputs(3, 3, 11, 420);
    for (const char* method : {"exact", "reference", "adjoint"}) {
        SCOPED_TRACE(method);
        const std::vector<ArrayDescription> withMethod = plus(in, {standin::textArray("Method"), standin::textArray(method)});
        const std::vector<ArrayValue> perStep = outputsOf(withMethod, 2);
        const std::vector<ArrayValue> summed =
            outputsOf(plus(withMethod, {standin::textArray("Sum"), standin::scalarOf(mxLOGICAL_CLASS, 1)}), 2);
        EXPECT_EQ(summed[0].dims, (std::vector<int>{3, 3}));
        EXPECT_EQ(summed[1].dims, (std::vector<int>{1, 1}));
        EXPECT_LE(relativeDifference(summed[0].real, summedPages(perStep[0], 3)), 1e-13);
        double fSum = 0;
        for (double f : perStep[1].real) fSum += f;
        EXPECT_LE(relativeDifference(summed[1].real, {fSum}), 1e-13);
        for (double threads : {0.0, 3.0}) {
            const std::vector<ArrayValue> threaded = outputsOf(
                plus(withMethod, {standin::textArray("sum"), number(1), standin::textArray("Threads"), number(threads)}), 2);
            EXPECT_TRUE(standin::sameArray(threaded[0], summed[0]) && standin::sameArray(threaded[1], summed[1]))
                << "Threads " << threads;
        }
        const std::vector<ArrayValue> off = outputsOf(plus(withMethod, {standin::textArray("Sum"), number(0)}), 2);
        EXPECT_TRUE(standin::sameArray(off[0], perStep[0])) << "'Sum', false is the per-step call";
    }
    const CallReport bad = callTarvex(plus(in, {standin::textArray("Sum"), number(2)}), 1);
    EXPECT_EQ(bad.result.id, "Tarvex:badOption");
}

// Noise-free data of a known A: posMeanE = 0, posCovE = 0 and xtp1 =
// A_true^numLag * xt. The fit from a perturbed A_true comes back to it.
struct NoiseFree {
    std::vector<ArrayDescription> moments;  // inputs of tarvex_moments
    std::vector<double> Atrue;
};

NoiseFree noiseFreeData(std::size_t dim, std::size_t numLag, std::size_t T) {
    std::vector<double> A = standin::generatedValues(dim * dim, 430, 0.5);
    const std::vector<double> xt = standin::generatedValues(dim * T, 431, 1.0);
    std::vector<double> xtp1(dim * T);
    for (std::size_t t = 0; t < T; ++t) {
        std::vector<double> x(xt.begin() + t * dim, xt.begin() + (t + 1) * dim);
        for (std::size_t k = 0; k < numLag; ++k) {
            std::vector<double> next(dim, 0.0);
            for (std::size_t i = 0; i < dim; ++i)
                for (std::size_t j = 0; j < dim; ++j) next[i] += A[i + j * dim] * x[j];
            x = next;
        }
        std::copy(x.begin(), x.end(), xtp1.begin() + t * dim);
    }
    const int d = static_cast<int>(dim), n = static_cast<int>(T), e = static_cast<int>(dim * numLag);
    NoiseFree data;
    data.moments = {standin::doubleArray({d, n}, xtp1), standin::doubleArray({d, n}, xt),
                    standin::doubleArray({e, n}, std::vector<double>(dim * numLag * T, 0.0)),
                    standin::doubleArray({e, e, n}, std::vector<double>(dim * numLag * dim * numLag * T, 0.0)),
                    number(static_cast<double>(dim)), number(static_cast<double>(numLag))};
    data.Atrue = A;
    return data;
}

TEST(TarvexFit, RecoversATrueOnNoiseFreeData) {
    const std::size_t dim = 3;
    const NoiseFree data = noiseFreeData(dim, 3, 100);
    const ArrayDescription M = standin::asInput(outputsOf(standin::namedInputs("moments", data.moments), 1)[0]);
    std::vector<double> A0 = data.Atrue;
    const std::vector<double> shift = standin::generatedValues(dim * dim, 432, 0.02);
    for (std::size_t k = 0; k < A0.size(); ++k) A0[k] += shift[k];
    const ArrayDescription Lambda = standin::doubleArray({3, 3}, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    // f goes to 0 here, so the tolerance (relative to max(1, |f|)) is an
    // absolute one on the gradient: tighter than the default, for 1e-8 in A.
    const std::vector<ArrayValue> fit = outputsOf(
        standin::namedInputs("fit", {M, standin::doubleArray({3, 3}, A0), Lambda, standin::textArray("GradientTolerance"),
                                     number(1e-10)}),
        2);
    double error = 0;
    for (std::size_t k = 0; k < data.Atrue.size() && k < fit[0].real.size(); ++k)
        error = std::fmax(error, std::fabs(fit[0].real[k] - data.Atrue[k]));
    EXPECT_LE(error, 1e-8);
    const ArrayValue* reason = standin::fieldValue(fit[1], "exitReason");
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(reason->classId, mxCHAR_CLASS);
}

TEST(TarvexFit, MaxIterationsEndsWithItsReasonAndDisplayPrintsEachIteration) {
    const std::vector<ArrayDescription> data = standin::momentsInputs(3, 2, 20, 440);
    const ArrayDescription M = standin::asInput(outputsOf(standin::namedInputs("moments", data), 1)[0]);
    const ArrayDescription A0 = standin::doubleArray({3, 3}, standin::generatedValues(9, 441, 0.4));
    const ArrayDescription Lambda = standin::doubleArray({3, 3}, {2, 0, 0, 0, 1, 0, 0, 0, 0.5});
    standinClearPrinted();
    const std::vector<ArrayValue> fit = outputsOf(
        standin::namedInputs("fit", {M, A0, Lambda, standin::textArray("MaxIterations"), number(2),
                                     standin::textArray("Display"), standin::textArray("iter")}),
        2);
    const std::string printed = standinPrintedText();
    const ArrayValue* iterations = standin::fieldValue(fit[1], "iterations");
    const ArrayValue* reason = standin::fieldValue(fit[1], "exitReason");
    const ArrayValue* history = standin::fieldValue(fit[1], "fHistory");
    ASSERT_TRUE(iterations != nullptr && reason != nullptr && history != nullptr);
    EXPECT_EQ(iterations->real, std::vector<double>{2.0});
    std::string reasonText;
    for (double c : reason->real) reasonText += static_cast<char>(c);
    EXPECT_EQ(reasonText, "maxIterations");
    EXPECT_EQ(history->dims, (std::vector<int>{1, 3}));
    std::size_t lines = 0;
    for (char ch : printed) lines += ch == '\n';
    EXPECT_EQ(lines, 4u) << "a header, two iterations and the exit line:\n" << printed;
    EXPECT_NE(printed.find("Iteration"), std::string::npos) << printed;

    standinClearPrinted();
    outputsOf(standin::namedInputs("fit", {M, A0, Lambda, standin::textArray("MaxIterations"), number(2)}), 1);
    EXPECT_EQ(std::string(standinPrintedText()), "") << "'Display' is 'off' by default";
}

// No steps, so empty arrays will do, but the sums of dim 2^20 would need
// terabytes: refused before anything is allocated, stating the bytes. (Not
// in the shared table: the message names this machine's memory.)
TEST(TarvexMoments, MoreThanTheMachineHasIsTooLarge) {
    const ArrayDescription empty = standin::doubleArray({0, 0}, {});
    const CallReport report =
        callTarvex(standin::namedInputs("moments", {empty, empty, empty, empty, number(1048576), number(2)}), 1);
    EXPECT_EQ(report.result.id, "Tarvex:tooLarge");
    EXPECT_NE(report.result.message.find("tarvex_moments needs"), std::string::npos) << report.result.message;
}

// The host refusing an array at any point of a call ends it with
// Tarvex:outOfMemory and leaves nothing behind.
TEST(TarvexNamedFunctions, HostOutOfMemoryAtAnyCreationEndsCleanly) {
    const std::vector<ArrayDescription> data = standin::momentsInputs(2, 2, 5, 450);
    const ArrayDescription M = standin::momentsStruct(data);
    const ArrayDescription A = standin::doubleArray({2, 2}, {0.5, 0.1, -0.2, 0.3});
    const ArrayDescription Lambda = standin::doubleArray({2, 2}, {1, 0, 0, 2});
    const std::vector<std::pair<std::vector<ArrayDescription>, int>> calls = {
        {standin::namedInputs("moments", data), 1},
        {standin::namedInputs("moments_add", {M, M}), 1},
        {standin::namedInputs("objective", {M, A, Lambda}), 2},
        {standin::namedInputs("fit", {M, A, Lambda, standin::textArray("MaxIterations"), number(3)}), 2},
    };
    for (const auto& call : calls) {
        bool succeeded = false;
        for (long successes = 0; successes < 40 && !succeeded; ++successes) {
            standinFailCreationsAfter(successes);
            const CallReport report = callTarvex(call.first, call.second);
            standinFailCreationsAfter(-1);
            succeeded = report.result.succeeded;
            if (!succeeded) {
                EXPECT_EQ(report.result.id, "Tarvex:outOfMemory") << report.result.message;
            }
        }
        EXPECT_TRUE(succeeded) << standin::describe(callTarvex(call.first, call.second).result);
    }
}

}  // namespace
