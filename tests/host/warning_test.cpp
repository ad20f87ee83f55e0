// Warnings as the gateway raises them, through the stand-in host: an entry
// point that works as the module's functions do (it records warnings and an
// error while it holds C++ objects, sets its outputs, returns) and ends with
// the gateway's own finishCall, as mexFunction does. A warning comes once
// per identifier, with its text, after the outputs are set and before the
// error; a warning the host makes an error ends the call leaving nothing
// behind (no host array here; no heap block under ASan or valgrind).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call_error.h"
#include "host_call.h"

namespace {

using standin::CallReport;

// What the entry point does, told by its first input: how many distinct
// identifiers it warns with, and whether it fails.
struct Plan {
    int identifiers;
    bool fails;
};

// The work of a call: holds heap objects (a skipped destructor would leak
// them), warns each identifier twice with different texts, sets plhs[0].
bool work(int, mxArray* plhs[], const Plan& plan, tarvex::CallError& error, tarvex::CallWarnings& warnings) {
    std::vector<double> held(1000, 1.0);
    const std::string label = "held " + std::to_string(held.size()) + " values";
    for (int repeat = 0; repeat < 2; ++repeat)
        for (int k = 0; k < plan.identifiers; ++k)
            tarvex::warn(warnings, ("Tarvex:warning" + std::to_string(k)).c_str(), "text %d of warning %d (%s)",
                         repeat, k, label.c_str());
    if (plan.fails) return tarvex::fail(error, "Tarvex:failed", "the call failed after %d warnings", plan.identifiers);
    plhs[0] = mxCreateDoubleScalar(held.back());
    return plhs[0] != nullptr;
}

void warningCall(int nlhs, mxArray* plhs[], int, const mxArray* prhs[]) {
    tarvex::CallError error;
    tarvex::CallWarnings warnings = {};
    const double* p = mxGetPr(prhs[0]);
    const bool done = work(nlhs, plhs, Plan{static_cast<int>(p[0]), p[1] != 0}, error, warnings);
    tarvex::finishCall(done, error, warnings);
}

CallReport callWith(Plan plan, bool warningsAsErrors) {
    standinWarningsAsErrors(warningsAsErrors ? 1 : 0);
    const CallReport report = standin::callModule(
        warningCall, {standin::doubleArray({1, 2}, {static_cast<double>(plan.identifiers), plan.fails ? 1.0 : 0.0})},
        1);
    standinWarningsAsErrors(0);
    EXPECT_EQ(report.leakedArrays, 0);
    return report;
}

std::string firstText(int k) { return "text 0 of warning " + std::to_string(k) + " (held 1000 values)"; }

TEST(CallWarnings, EachIdentifierOnceWithItsFirstTextAfterTheOutputs) {
    const CallReport report = callWith(Plan{3, false}, false);
    ASSERT_TRUE(report.result.succeeded) << standin::describe(report.result);
    ASSERT_EQ(report.warnings.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(report.warnings[k].id, "Tarvex:warning" + std::to_string(k));
        EXPECT_EQ(report.warnings[k].message, firstText(k));
        EXPECT_EQ(report.warnings[k].outputsSet, 1) << "raised before the output was set";
    }
    EXPECT_EQ(report.result.outputs[0].value.real, std::vector<double>{1.0});
}

TEST(CallWarnings, AFailedCallWarnsBeforeItsError) {
    const CallReport report = callWith(Plan{1, true}, false);
    EXPECT_FALSE(report.result.succeeded);
    EXPECT_EQ(report.result.id, "Tarvex:failed");
    ASSERT_EQ(report.warnings.size(), 1u);
    EXPECT_EQ(report.warnings[0].message, firstText(0));
}

TEST(CallWarnings, MoreIdentifiersThanTheCapacityKeepTheFirst) {
    const int many = static_cast<int>(tarvex::CallWarnings::capacity) + 3;
    const CallReport report = callWith(Plan{many, false}, false);
    ASSERT_TRUE(report.result.succeeded);
    ASSERT_EQ(report.warnings.size(), tarvex::CallWarnings::capacity);
    EXPECT_EQ(report.warnings.back().id, "Tarvex:warning" + std::to_string(many - 4));
}

// MATLAB's warning('error', id): the first warning ends the call in its
// identifier and text; the output already set is destroyed by the host, and
// what the work held is gone (ASan and valgrind report a block that is not).
TEST(CallWarnings, AWarningMadeAnErrorEndsTheCallCleanly) {
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing call" : "succeeding call");
        const CallReport report = callWith(Plan{2, fails}, true);
        EXPECT_FALSE(report.result.succeeded);
        EXPECT_EQ(report.result.id, "Tarvex:warning0");
        EXPECT_EQ(report.result.message, firstText(0));
        EXPECT_TRUE(report.errorFromWarning);
        EXPECT_TRUE(report.warnings.empty());
    }
    const CallReport after = callWith(Plan{0, false}, false);
    EXPECT_TRUE(after.result.succeeded) << "a call after the warning made an error";
}

TEST(CallWarnings, NoWarningNoneRaised) {
    const CallReport report = callWith(Plan{0, false}, true);
    EXPECT_TRUE(report.result.succeeded) << standin::describe(report.result);
    EXPECT_TRUE(report.warnings.empty());
}

}  // namespace
