// Ctrl-C through the host: the module finds the stand-in libut's
// utIsInterruptPending at run time, asks it on the calling thread only, and a
// long call ends within 0.5 s of the press in Tarvex:interrupted with every
// array released; the host's pending interrupt is taken back and the next
// call works. (The other host tests run without libut: there the module
// simply cannot be interrupted.)
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "host_call.h"
#include "standin_ut.h"
#include "tarvex_cases.h"
#include "tarvex_module.h"

namespace {

using standin::ArrayDescription;
using standin::CallReport;

ArrayDescription text(const std::string& s) {
    ArrayDescription array;
    array.classId = mxCHAR_CLASS;
    array.dims = {1, static_cast<int>(s.size())};
    for (char ch : s) array.real.push_back(static_cast<double>(ch));
    return array;
}

struct LongCall {
    const char* name;
    const char* method;
    std::size_t dim, numLag, T;
    double threads;
    int nlhs;
};

std::ostream& operator<<(std::ostream& os, const LongCall& c) { return os << c.name; }

// Without the press each call runs for about half a second (exact) or
// several seconds (reference) on a 2026 server core.
const LongCall kLongCalls[] = {
    {"reference_one_thread", "reference", 12, 3, 2, 1, 1},
    {"reference_four_threads", "reference", 12, 3, 8, 4, 2},
    {"exact_one_thread", "exact", 40, 2, 800, 1, 2},
    {"exact_four_threads", "exact", 40, 2, 1200, 4, 1},
};

class InterruptedHostCall : public testing::TestWithParam<LongCall> {};

TEST_P(InterruptedHostCall, EndsInTarvexInterruptedAndTheNextCallWorks) {
    const LongCall c = GetParam();
    std::vector<ArrayDescription> inputs = standin::goodInputs(c.dim, c.numLag, c.T, 800 + c.dim);
    inputs.push_back(text("Method"));
    inputs.push_back(text(c.method));
    inputs.push_back(text("Threads"));
    inputs.push_back(standin::scalarOf(mxDOUBLE_CLASS, c.threads));

    // Pressed 0.15 s into the call; the module takes the press back once
    // every worker has stopped and everything is released.
    standinInterruptAfter(0.15);
    const CallReport report = standin::callModule(standin::tarvexModule(), inputs, c.nlhs);

    EXPECT_FALSE(report.result.succeeded);
    EXPECT_EQ(report.result.id, "Tarvex:interrupted") << standin::describe(report.result);
    EXPECT_GE(standinInterruptLatency(), 0.0);
    EXPECT_LT(standinInterruptLatency(), 0.5);
    EXPECT_EQ(report.leakedArrays, 0);
    EXPECT_GT(standinInterruptQueries(), 0);
    EXPECT_EQ(standinInterruptQueriesOffThread(), 0) << "a worker thread asked the host";
    EXPECT_FALSE(utIsInterruptPending()) << "the interrupt that ended the call is still pending";

    standinInterruptAfter(-1);
    const std::vector<ArrayDescription> small = standin::goodInputs(3, 3, 2, 810);
    const CallReport next = standin::callModule(standin::tarvexModule(), small, 1);
    ASSERT_TRUE(next.result.succeeded) << standin::describe(next.result);
    EXPECT_TRUE(standin::sameArray(next.result.outputs[0].value, standin::referenceOutput(small)));
    EXPECT_EQ(next.leakedArrays, 0);
}

std::string longCallName(const testing::TestParamInfo<LongCall>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Methods, InterruptedHostCall, testing::ValuesIn(kLongCalls), longCallName);

// A press at the module's first question still ends the call; a call with no press
// pending runs to its end however often the module asks.
TEST(HostInterrupt, PressedAtOnceAndNeverPressed) {
    const std::vector<ArrayDescription> inputs = standin::goodInputs(3, 3, 4, 820);
    standinInterruptAfter(0);
    const CallReport pressed = standin::callModule(standin::tarvexModule(), inputs, 1);
    EXPECT_EQ(pressed.result.id, "Tarvex:interrupted") << standin::describe(pressed.result);
    EXPECT_EQ(pressed.leakedArrays, 0);

    standinInterruptAfter(-1);
    const CallReport quiet = standin::callModule(standin::tarvexModule(), inputs, 1);
    ASSERT_TRUE(quiet.result.succeeded) << standin::describe(quiet.result);
    EXPECT_TRUE(standin::sameArray(quiet.result.outputs[0].value, standin::referenceOutput(inputs)));
    EXPECT_GT(standinInterruptQueries(), 0);
}

}  // namespace
