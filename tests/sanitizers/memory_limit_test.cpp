// Calls whose sizes no host could hold, made with arrays that are small or
// empty: the gateway must settle them from the sizes alone, before it
// allocates anything (an allocation attempt would end in Tarvex:outOfMemory or
// take the process down), state the bytes when memory is the reason, and
// leave no array behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "checked_call.h"
#include "host_call.h"
#include "tarvex_cases.h"
#include "tarvex_module.h"

namespace {

using standin::ArrayDescription;
using standin::CallReport;

using standin::callTarvex;

ArrayDescription zeros(std::vector<int> dims) {
    ArrayDescription array;
    array.dims = std::move(dims);
    array.real.assign(standin::elementCount(array.dims), 0.0);
    return array;
}

ArrayDescription text(const std::string& s) {
    ArrayDescription array;
    array.classId = mxCHAR_CLASS;
    array.dims = {1, static_cast<int>(s.size())};
    for (char ch : s) array.real.push_back(static_cast<double>(ch));
    return array;
}

// The eight inputs with every array of the given shape (xt's second
// dimension is T) and dim, numLag as doubles.
std::vector<ArrayDescription> callWith(double dim, double numLag, const std::vector<int>& arrayDims,
                                       const std::vector<int>& xtDims) {
    return {zeros(arrayDims),
            zeros(xtDims),
            zeros(arrayDims),
            zeros(arrayDims),
            zeros(arrayDims),
            standin::scalarOf(mxDOUBLE_CLASS, dim),
            standin::scalarOf(mxDOUBLE_CLASS, numLag),
            zeros(arrayDims)};
}

std::size_t physicalMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize);
}

// The first run of digits in the message as a number (0 when there is none).
std::uint64_t firstNumber(const std::string& message) {
    const std::size_t begin = message.find_first_of("0123456789");
    if (begin == std::string::npos) return 0;
    std::uint64_t value = 0;
    for (std::size_t k = begin; k < message.size() && message[k] >= '0' && message[k] <= '9'; ++k)
        value = value * 10 + static_cast<std::uint64_t>(message[k] - '0');
    return value;
}

// dim * numLag, dimE^2 or dim^2 * T overflow (or at least outgrow the 2 x 2
// arrays by far): refused from the sizes or the shapes, whichever check
// comes first.
TEST(TarvexMemoryLimits, HugeSizesWithTinyArraysAreRefusedFromTheSizes) {
    struct Row {
        double dim, numLag;
        std::vector<int> xtDims;  // T is the second dimension
    };
    const double big = 2147483647.0;  // 2^31 - 1, the largest size a host dimension can carry
    const Row rows[] = {
        {65536.0, 1048576.0, {2, 2}},    // dimE^2 = 2^72
        {big, big, {2, 2}},              // dimE = 2^62, dimE^2 overflows
        {big, 2.0, {0, 2147483647}},     // dim^2 * T about 2^93, with an empty xt
        {1048576.0, 2.0, {2, 2}},
        {3.0, big, {2, 2}},              // dimE^2 just over 2^64
        {1048576.0, 1048576.0, {2, 0}},  // overflow even with no time step
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("dim " + std::to_string(row.dim) + ", numLag " + std::to_string(row.numLag) + ", T " +
                     std::to_string(row.xtDims[1]));
        for (int nlhs : {1, 2}) {
            const CallReport report = callTarvex(callWith(row.dim, row.numLag, {2, 2}, row.xtDims), nlhs);
            ASSERT_FALSE(report.result.succeeded);
            EXPECT_TRUE(report.result.id == "Tarvex:tooSmall" || report.result.id == "Tarvex:tooLarge" ||
                        report.result.id == "Tarvex:badShape")
                << standin::describe(report.result);
        }
    }
}

// dim 2^20 leaves every table in range, but xtp1 does not have dim rows.
TEST(TarvexMemoryLimits, LargeDimWithSmallArraysIsRefusedByItsShape) {
    const CallReport report = callTarvex(callWith(1048576.0, 2.0, {4, 4}, {4, 3}), 1);
    ASSERT_FALSE(report.result.succeeded);
    EXPECT_EQ(report.result.id, "Tarvex:badShape") << report.result.message;
    EXPECT_NE(report.result.message.find("xtp1"), std::string::npos) << report.result.message;
}

// dim 0 makes every array empty whatever numLag and T are, so a call with
// the largest step count or lag is valid and its output the empty
// 0 x 0 x T array, for every method (a numLag whose power table alone
// exceeds the machine may instead be refused as too large).
TEST(TarvexMemoryLimits, ZeroDimGivesAnEmptyOutputForAnyStepCountAndLag) {
    struct Row {
        double numLag;
        int T;
        bool mayBeTooLarge;
    };
    const Row rows[] = {
        {2.0, 2147483647, false},
        {65536.0, 2, false},
        {2147483647.0, 2, true},
    };
    for (const char* method : {"exact", "reference", "adjoint"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(method) + ", numLag " + std::to_string(row.numLag) + ", T " +
                         std::to_string(row.T));
            // The per-step arrays are empty 0 x T (0 x 0 x T) arrays.
            std::vector<ArrayDescription> inputs = callWith(0.0, row.numLag, {0, 0}, {0, row.T});
            inputs[0] = zeros({0, row.T});
            inputs[3] = zeros({0, row.T});
            inputs[4] = zeros({0, 0, row.T});
            inputs.push_back(text("Method"));
            inputs.push_back(text(method));
            const CallReport report = callTarvex(inputs, 1);
            if (row.mayBeTooLarge && report.result.id == "Tarvex:tooLarge") continue;
            ASSERT_TRUE(report.result.succeeded) << standin::describe(report.result);
            ASSERT_TRUE(report.result.outputs[0].assigned);
            const standin::ArrayValue& out = report.result.outputs[0].value;
            EXPECT_EQ(out.classId, mxDOUBLE_CLASS);
            EXPECT_EQ(out.dims, (std::vector<int>{0, 0, row.T}));
            EXPECT_TRUE(out.real.empty());
            EXPECT_FALSE(out.isComplex);
        }
    }
}

// Arrays of a few megabytes whose call would need terabytes: the reference
// method keeps dim^2 block derivatives of dimE x dimE per worker, here
// 400^2 * 1200^2 doubles (about 1.8e12 bytes), far beyond any test machine.
TEST(TarvexMemoryLimits, MoreThanTheMachineHasIsTooLargeWithTheBytes) {
    const int dim = 400, numLag = 3, dimE = dim * numLag;
    std::vector<ArrayDescription> inputs = {zeros({dim, 1}),
                                            zeros({dim, 1}),
                                            zeros({dim, dim}),
                                            zeros({dimE, 1}),
                                            zeros({dimE, dimE, 1}),
                                            standin::scalarOf(mxDOUBLE_CLASS, dim),
                                            standin::scalarOf(mxDOUBLE_CLASS, numLag),
                                            zeros({dim, dim})};
    inputs.push_back(text("Method"));
    inputs.push_back(text("reference"));
    for (int nlhs : {1, 2}) {
        SCOPED_TRACE(nlhs);
        const CallReport report = callTarvex(inputs, nlhs);
        ASSERT_FALSE(report.result.succeeded);
        EXPECT_EQ(report.result.id, "Tarvex:tooLarge") << report.result.message;
        EXPECT_GT(firstNumber(report.result.message), physicalMemoryBytes())
            << "the message should state the bytes the call needs: " << report.result.message;
    }
}

}  // namespace
