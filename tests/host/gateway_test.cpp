// The Tarvex module as a host sees it, called through the stand-in host:
// every call of the shared case table (argument checks in their order, good
// calls against the reference engine bit for bit), plus the behaviours a
// single table row cannot show. Every call is also checked for leaked arrays
// and altered inputs.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "checked_call.h"
#include "host_call.h"
#include "mstep_cases.h"
#include "tarvex_cases.h"
#include "tarvex_module.h"

namespace standin {

// Test names carry the case; print its name rather than its bytes.
void PrintTo(const CallCase& call, std::ostream* os) { *os << call.name; }

}  // namespace standin

namespace {

using standin::ArrayDescription;
using standin::ArrayValue;
using standin::CallCase;
using standin::CallReport;

using standin::callTarvex;

// The output of a call that must succeed.
ArrayValue gradientOf(const std::vector<ArrayDescription>& inputs) {
    const CallReport report = callTarvex(inputs);
    EXPECT_TRUE(report.result.succeeded) << standin::describe(report.result);
    if (!report.result.succeeded || !report.result.outputs[0].assigned) return ArrayValue{};
    return report.result.outputs[0].value;
}

bool bitsEqual(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

std::string testName(const testing::TestParamInfo<CallCase>& info) {
    std::string name = std::to_string(info.index) + "_" + info.param.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

// ---- The shared table --------------------------------------------------------------

class TarvexCase : public testing::TestWithParam<CallCase> {};

TEST_P(TarvexCase, OutcomeAsExpected) {
    const CallCase& call = GetParam();
    const CallReport report = callTarvex(call.inputs, call.nlhs);
    EXPECT_EQ(standin::outcomeMismatch(call, report.result), "") << standin::describe(report.result);
    EXPECT_NE(report.result.id, "standin:uncaughtException");

    if (!call.expected.succeeds) {
        // A failed call leaves nothing behind that disturbs the next one.
        const std::vector<ArrayDescription> good = standin::goodInputs(2, 2, 2, 5);
        const ArrayValue next = gradientOf(good);
        EXPECT_TRUE(standin::sameArray(next, standin::referenceOutput(good))) << "good call after a bad one";
    }
}

INSTANTIATE_TEST_SUITE_P(GoodCalls, TarvexCase, testing::ValuesIn(standin::goodCallCases()), testName);
INSTANTIATE_TEST_SUITE_P(BadCalls, TarvexCase, testing::ValuesIn(standin::badCallCases()), testName);
INSTANTIATE_TEST_SUITE_P(NamedCalls, TarvexCase, testing::ValuesIn(standin::namedCallCases()), testName);

// ---- Behaviours beyond single rows -----------------------------------------------

std::vector<double> transposedPages(const std::vector<double>& values, size_t n) {
    std::vector<double> out(values.size());
    for (size_t page = 0; page < values.size() / (n * n); ++page)
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) out[page * n * n + i + j * n] = values[page * n * n + j + i * n];
    return out;
}

// The reference comparison would also pass for a module that read A or Lambda
// transposed if the data could not tell: check that it does tell, and that the
// output's entry (r, c) is the gradient's entry (r, c).
TEST(TarvexLayout, TranspositionWouldShow) {
    standin::DataStyle style;
    style.diagonalLambda = false;
    const std::vector<ArrayDescription> inputs = standin::goodInputs(3, 3, 2, 41, style);
    const ArrayValue out = gradientOf(inputs);
    ASSERT_TRUE(standin::sameArray(out, standin::referenceOutput(inputs)));

    for (size_t argument : {standin::kA, standin::kLambda}) {
        std::vector<ArrayDescription> transposed = inputs;
        transposed[argument].real = transposedPages(inputs[argument].real, 3);
        EXPECT_FALSE(bitsEqual(out.real, standin::referenceOutput(transposed).real))
            << standin::kArgumentNames[argument] << " read transposed would go unnoticed";
    }
    EXPECT_FALSE(bitsEqual(out.real, transposedPages(out.real, 3))) << "a transposed output would go unnoticed";
}

TEST(TarvexShapes, ZeroStepsGiveAnEmptyThirdDimension) {
    for (size_t numLag : {2u, 3u}) {
        const ArrayValue out = gradientOf(standin::goodInputs(3, numLag, 0, 42));
        EXPECT_EQ(out.classId, mxDOUBLE_CLASS);
        EXPECT_EQ(out.dims, (std::vector<int>{3, 3, 0}));
        EXPECT_TRUE(out.real.empty());
        EXPECT_FALSE(out.isComplex);
        EXPECT_FALSE(out.isSparse);
    }
}

TEST(TarvexShapes, DimensionsOfTheOutput) {
    struct Row {
        std::vector<ArrayDescription> inputs;
        std::vector<int> dims;
    };
    std::vector<ArrayDescription> truncated = standin::goodInputs(3, 2, 2, 43);
    truncated[standin::kDim] = standin::scalarOf(mxDOUBLE_CLASS, 3.9);
    std::vector<ArrayDescription> threeD = standin::goodInputs(2, 2, 3, 44);
    threeD[standin::kXt].dims = {2, 3, 2};
    threeD[standin::kXt].real.resize(12, 0.25);
    const Row rows[] = {
        {standin::goodInputs(4, 2, 3, 45), {4, 4, 3}},
        {standin::goodInputs(4, 3, 1, 46), {4, 4}},  // MATLAB drops the trailing singleton
        {truncated, {3, 3, 2}},
        {threeD, {2, 2, 3}},                         // T from the second dimension of xt
    };
    for (const Row& row : rows) {
        const ArrayValue out = gradientOf(row.inputs);
        EXPECT_EQ(out.dims, row.dims);
        EXPECT_TRUE(standin::sameArray(out, standin::referenceOutput(row.inputs)));
    }
}

// Only the first T columns of xtp1 and posMeanE and the first T pages of
// posCovE are read.
TEST(TarvexInputs, DataBeyondWhatIsReadIsIgnored) {
    standin::DataStyle style;
    style.diagonalLambda = false;
    const std::vector<ArrayDescription> natural = standin::goodInputs(3, 2, 2, 47, style);
    const ArrayValue expected = standin::referenceOutput(natural);

    auto padded = [&](double fill) {
        std::vector<ArrayDescription> in = natural;
        auto widen = [fill](ArrayDescription& desc, std::vector<int> dims) {
            desc.real.resize(standin::elementCount(dims), fill);
            desc.dims = std::move(dims);
        };
        widen(in[standin::kXtp1], {3, 5});
        widen(in[standin::kPosMeanE], {6, 4});
        widen(in[standin::kPosCovE], {6, 6, 3});
        return in;
    };
    for (double fill : {0.0, 1e300, std::nan("")}) {
        SCOPED_TRACE(fill);
        EXPECT_TRUE(standin::sameArray(gradientOf(padded(fill)), expected));
    }
}

TEST(TarvexInputs, OffDiagonalLambdaIsKept) {
    standin::DataStyle full;
    full.diagonalLambda = false;
    const std::vector<ArrayDescription> inputs = standin::goodInputs(3, 3, 2, 48, full);
    std::vector<ArrayDescription> diagonalOnly = inputs;
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j)
            if (i != j) diagonalOnly[standin::kLambda].real[i + 3 * j] = 0.0;
    const ArrayValue out = gradientOf(inputs);
    EXPECT_TRUE(standin::sameArray(out, standin::referenceOutput(inputs)));
    EXPECT_FALSE(bitsEqual(out.real, gradientOf(diagonalOnly).real));
}

TEST(TarvexInputs, ZeroOnLambdasDiagonalGivesWhatTheEngineGives) {
    for (size_t numLag : {2u, 3u, 4u}) {
        SCOPED_TRACE(numLag);
        std::vector<ArrayDescription> inputs = standin::goodInputs(3, numLag, 2, 49);
        inputs[standin::kLambda].real[0] = 0.0;
        const ArrayValue out = gradientOf(inputs);
        EXPECT_TRUE(standin::sameArray(out, standin::referenceOutput(inputs)));
        bool nonFinite = false;
        for (double v : out.real) nonFinite = nonFinite || !std::isfinite(v);
        EXPECT_TRUE(nonFinite) << "1/0 on the diagonal should reach the gradient";
    }
}

TEST(TarvexCalls, RepeatedCallsGiveTheSameBits) {
    standin::DataStyle style;
    style.zerosAndNegatives = true;
    const std::vector<ArrayDescription> inputs = standin::goodInputs(4, 3, 3, 50, style);
    const ArrayValue first = gradientOf(inputs);
    const std::vector<ArrayDescription> other = standin::goodInputs(4, 3, 3, 51);
    gradientOf(other);
    EXPECT_TRUE(standin::sameArray(gradientOf(inputs), first));
}

TEST(TarvexCalls, NoOutputRequestedStillSucceeds) {
    const std::vector<ArrayDescription> inputs = standin::goodInputs(2, 2, 2, 52);
    const CallReport report = callTarvex(inputs, 0);
    ASSERT_TRUE(report.result.succeeded) << standin::describe(report.result);
    if (report.result.outputs[0].assigned) {
        EXPECT_TRUE(standin::sameArray(report.result.outputs[0].value, standin::referenceOutput(inputs)));
    }
}

// The host may refuse the output array, as MATLAB out of memory would.
TEST(TarvexCalls, HostOutOfMemoryEndsTheCallCleanly) {
    standinFailCreationsAfter(0);
    const CallReport report = callTarvex(standin::goodInputs(3, 2, 2, 53));
    standinFailCreationsAfter(-1);
    EXPECT_FALSE(report.result.succeeded);
    EXPECT_EQ(report.result.id, "Tarvex:outOfMemory") << report.result.message;
    const std::vector<ArrayDescription> good = standin::goodInputs(2, 2, 2, 54);
    EXPECT_TRUE(standin::sameArray(gradientOf(good), standin::referenceOutput(good)));
}

}  // namespace
