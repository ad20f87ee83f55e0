// Ctrl-C through the host: the module finds the stand-in libut's
// utIsInterruptPending at run time and asks it on the calling thread only; a
// press ends a running call in Tarvex:interrupted, after which the module
// asks no more, takes the press back once every array is released and the
// next call works. The press comes at a planned question, not at a moment, so
// that nothing depends on how fast the machine is (the engines' own tests
// bound the work between two questions; bench/ measures the time). (The other
// host tests run without libut: there the module simply cannot be
// interrupted.)
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "host_call.h"
#include "mstep_cases.h"
#include "standin_ut.h"
#include "tarvex_cases.h"
#include "tarvex_module.h"

namespace {

using standin::ArrayDescription;
using standin::CallReport;

// What every interrupted call shows: the identifier, the host asked on the
// calling thread only and never again after the press, the press taken back,
// nothing leaked.
void expectInterrupted(const CallReport& report) {
    EXPECT_FALSE(report.result.succeeded);
    EXPECT_EQ(report.result.id, "Tarvex:interrupted") << standin::describe(report.result);
    EXPECT_TRUE(standinInterruptPressed());
    EXPECT_EQ(standinInterruptQueriesAfterPress(), 0) << "the module asked again after the host said stop";
    EXPECT_EQ(standinInterruptQueriesOffThread(), 0) << "a worker thread asked the host";
    EXPECT_TRUE(standinInterruptTakenBack()) << "the module did not take the press back";
    EXPECT_FALSE(utIsInterruptPending()) << "the interrupt that ended the call is still pending";
    EXPECT_EQ(report.leakedArrays, 0);
}

// The call pressed at the host's query-th question; at its first, should the
// call end before that one (the module asks at most once per 10 ms, so a fast
// machine asks a short call less often).
CallReport pressedCall(const std::vector<ArrayDescription>& inputs, int nlhs, long query) {
    for (;; query = 1) {
        standinInterruptAtQuery(query);
        const CallReport report = standin::callModule(standin::tarvexModule(), inputs, nlhs);
        if (standinInterruptPressed() || query == 1) return report;
        EXPECT_TRUE(report.result.succeeded) << standin::describe(report.result);
    }
}

struct LongCall {
    const char* name;
    const char* method;
    std::size_t dim, numLag, T;
    double threads;
    int nlhs;
    bool sum;
};

std::ostream& operator<<(std::ostream& os, const LongCall& c) { return os << c.name; }

// Without the press each call runs for some tens of milliseconds (adjoint,
// exact) to several seconds (reference) on a 2026 server core; the press
// comes at the third question, some 20 ms in.
const LongCall kLongCalls[] = {
    {"reference_one_thread", "reference", 12, 3, 2, 1, 1, false},
    {"reference_four_threads", "reference", 12, 3, 8, 4, 2, false},
    {"exact_one_thread", "exact", 40, 2, 800, 1, 2, false},
    {"exact_four_threads", "exact", 40, 2, 1200, 4, 1, false},
    {"exact_summed_four_threads", "exact", 40, 2, 1200, 4, 2, true},
    {"adjoint_one_thread", "adjoint", 32, 3, 600, 1, 2, false},
    {"adjoint_summed_four_threads", "adjoint", 32, 3, 600, 4, 1, true},
};

class InterruptedHostCall : public testing::TestWithParam<LongCall> {};

TEST_P(InterruptedHostCall, EndsInTarvexInterruptedAndTheNextCallWorks) {
    const LongCall c = GetParam();
    std::vector<ArrayDescription> inputs = standin::goodInputs(c.dim, c.numLag, c.T, 800 + c.dim);
    inputs.push_back(standin::textArray("Method"));
    inputs.push_back(standin::textArray(c.method));
    inputs.push_back(standin::textArray("Threads"));
    inputs.push_back(standin::scalarOf(mxDOUBLE_CLASS, c.threads));
    inputs.push_back(standin::textArray("Sum"));
    inputs.push_back(standin::scalarOf(mxLOGICAL_CLASS, c.sum ? 1 : 0));

    expectInterrupted(pressedCall(inputs, c.nlhs, 3));

    standinInterruptAtQuery(0);
    const std::vector<ArrayDescription> small = standin::goodInputs(3, 3, 2, 810);
    const CallReport next = standin::callModule(standin::tarvexModule(), small, 1);
    ASSERT_TRUE(next.result.succeeded) << standin::describe(next.result);
    EXPECT_TRUE(standin::sameArray(next.result.outputs[0].value, standin::referenceOutput(small)));
    EXPECT_EQ(next.leakedArrays, 0);
    EXPECT_FALSE(standinInterruptPressed());
}

std::string longCallName(const testing::TestParamInfo<LongCall>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Methods, InterruptedHostCall, testing::ValuesIn(kLongCalls), longCallName);

// A press at the module's first question still ends the call; a call with no
// press pending runs to its end however often the module asks.
TEST(HostInterrupt, PressedAtOnceAndNeverPressed) {
    const std::vector<ArrayDescription> inputs = standin::goodInputs(3, 3, 4, 820);
    standinInterruptAtQuery(1);
    expectInterrupted(standin::callModule(standin::tarvexModule(), inputs, 1));

    standinInterruptAtQuery(0);
    const CallReport quiet = standin::callModule(standin::tarvexModule(), inputs, 1);
    ASSERT_TRUE(quiet.result.succeeded) << standin::describe(quiet.result);
    EXPECT_TRUE(standin::sameArray(quiet.result.outputs[0].value, standin::referenceOutput(inputs)));
    EXPECT_GT(standinInterruptQueries(), 0);
    EXPECT_FALSE(standinInterruptTakenBack()) << "the module took back a press that never came";
}

// The fit asks the host after every iteration (at most once per 10 ms): a
// press ends it in Tarvex:interrupted with nothing left behind, and without
// one it runs to its own exit.
TEST(HostInterrupt, FitEndsInTarvexInterrupted) {
    const std::vector<ArrayDescription> data = standin::momentsInputs(3, 3, 30, 830);
    const ArrayDescription M = standin::momentsStruct(data);
    const ArrayDescription A0 = standin::doubleArray({3, 3}, standin::generatedValues(9, 831, 0.4));
    const ArrayDescription Lambda = standin::doubleArray({3, 3}, {2, 0, 0, 0, 1, 0, 0, 0, 0.5});
    const std::vector<ArrayDescription> inputs = standin::namedInputs("fit", {M, A0, Lambda});

    standinInterruptAtQuery(1);
    expectInterrupted(standin::callModule(standin::tarvexModule(), inputs, 2));

    standinInterruptAtQuery(0);
    const CallReport quiet = standin::callModule(standin::tarvexModule(), inputs, 2);
    ASSERT_TRUE(quiet.result.succeeded) << standin::describe(quiet.result);
    EXPECT_GT(standinInterruptQueries(), 0);
    EXPECT_EQ(quiet.leakedArrays, 0);
}

// tarvex_moments asks the host once per block of steps, on one thread and on
// several: a press ends it in Tarvex:interrupted with nothing left behind.
TEST(HostInterrupt, MomentsEndInTarvexInterrupted) {
    for (double threads : {1.0, 4.0}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        std::vector<ArrayDescription> inputs = standin::momentsInputs(4, 3, 700, 840);
        inputs.push_back(standin::textArray("Threads"));
        inputs.push_back(standin::scalarOf(mxDOUBLE_CLASS, threads));
        inputs = standin::namedInputs("moments", inputs);

        standinInterruptAtQuery(1);
        expectInterrupted(standin::callModule(standin::tarvexModule(), inputs, 1));

        standinInterruptAtQuery(0);
        const CallReport quiet = standin::callModule(standin::tarvexModule(), inputs, 1);
        ASSERT_TRUE(quiet.result.succeeded) << standin::describe(quiet.result);
        EXPECT_GT(standinInterruptQueries(), 0);
        EXPECT_EQ(quiet.leakedArrays, 0);
    }
}

// The joint fit asks after every iteration and every round, the Hessian
// between its columns (on one thread and several): a press ends either in
// Tarvex:interrupted with nothing left behind.
TEST(HostInterrupt, JointFitAndHessianEndInTarvexInterrupted) {
    const std::vector<ArrayDescription> data = standin::momentsInputs(3, 2, 40, 850);
    const ArrayDescription M = standin::momentsStruct(data);
    const ArrayDescription I = standin::doubleArray({3, 3}, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    const ArrayDescription big = standin::momentsStruct(standin::momentsInputs(8, 3, 10, 851));
    std::vector<double> identity8(64, 0.0);
    for (std::size_t k = 0; k < 8; ++k) identity8[k * 9] = 1.0;
    const ArrayDescription I8 = standin::doubleArray({8, 8}, identity8);
    struct Call {
        const char* name;
        std::vector<ArrayDescription> inputs;
        int nlhs;
    };
    const Call calls[] = {
        {"joint fit", standin::namedInputs("fit", {M, I, I, standin::textArray("Noise"), standin::textArray("full")}), 2},
        {"Hessian", standin::namedInputs("hessian", {big, I8, I8}), 1},
        {"Hessian on 4 threads",
         standin::namedInputs("hessian", {big, I8, I8, standin::textArray("Threads"), standin::scalarOf(mxDOUBLE_CLASS, 4)}),
         1},
    };
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        standinInterruptAtQuery(1);
        expectInterrupted(standin::callModule(standin::tarvexModule(), call.inputs, call.nlhs));

        standinInterruptAtQuery(0);
        const CallReport quiet = standin::callModule(standin::tarvexModule(), call.inputs, call.nlhs);
        ASSERT_TRUE(quiet.result.succeeded) << standin::describe(quiet.result);
        EXPECT_GT(standinInterruptQueries(), 0);
        EXPECT_EQ(quiet.leakedArrays, 0);
    }
}

}  // namespace
