// A call under a resource limit of the process, as a batch system or
// `ulimit -v` sets it: tarvex_run runs under prlimit, and a call that the
// machine could hold but the limit cannot ends in Tarvex:tooLarge, naming the
// limit, instead of failing half-way; without the limit the same call works.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "call_case.h"
#include "result_file.h"
#include "tarvex_cases.h"

namespace {

struct Limit {
    const char* option;  // of prlimit
    const char* name;    // as the message names it
};

const Limit kLimits[] = {{"--as", "RLIMIT_AS"}, {"--data", "RLIMIT_DATA"}};

std::string workFile(const std::string& name) { return std::string(TARVEX_TEST_WORK_DIR) + "/" + name; }

// The exact engine's tables at dim 40, numLag 3: about 250 MB, from inputs of a few kilobytes.
standin::CallCase largePlanCase() {
    standin::CallCase call;
    call.name = "large-plan";
    call.inputs = standin::goodInputs(40, 3, 2, 900);
    return call;
}

standin::CallResult runLimited(const std::string& prefix, const std::string& stem) {
    const std::string casePath = workFile(stem + ".case"), outPath = workFile(stem + ".out");
    {
        std::ofstream out(casePath, std::ios::binary);
        standin::writeCase(out, largePlanCase());
    }
    const std::string command = prefix + " '" TARVEX_RUN_PATH "' '" TARVEX_MODULE_FILE "' '" + casePath + "' '" +
                                outPath + "'";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << ": status " << status;
    standin::CallResult result;
    std::ifstream in(outPath, std::ios::binary);
    std::string error;
    EXPECT_TRUE(standin::readResult(in, result, error)) << error;
    return result;
}

TEST(ProcessLimit, TheCallFitsWithoutALimit) {
    const standin::CallResult result = runLimited("", "unlimited");
    EXPECT_TRUE(result.succeeded) << result.id << ": " << result.message;
}

class UnderLimit : public testing::TestWithParam<Limit> {};

TEST_P(UnderLimit, TooLargeNamingTheLimit) {
    const Limit limit = GetParam();
    const std::string prefix = std::string("'" TARVEX_PRLIMIT "' ") + limit.option + "=134217728";
    const standin::CallResult result = runLimited(prefix, std::string("limited-") + (limit.option + 2));
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.id, "Tarvex:tooLarge") << result.message;
    EXPECT_NE(result.message.find(std::string("(") + limit.name + ") allows 134217728, of which "), std::string::npos)
        << result.message;
}

std::string limitName(const testing::TestParamInfo<Limit>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Limits, UnderLimit, testing::ValuesIn(kLimits), limitName);

}  // namespace
