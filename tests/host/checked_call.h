// A call of the module through the stand-in host that every gateway test
// makes: it must leave no array behind and must not write into its inputs.
#ifndef TARVEX_TESTS_CHECKED_CALL_H
#define TARVEX_TESTS_CHECKED_CALL_H

#include <gtest/gtest.h>

#include <vector>

#include "host_call.h"
#include "tarvex_module.h"

namespace standin {

inline CallReport callTarvex(const std::vector<ArrayDescription>& inputs, int nlhs = 1) {
    CallReport report = callModule(tarvexModule(), inputs, nlhs);
    EXPECT_EQ(report.leakedArrays, 0) << "arrays leaked by the call";
    EXPECT_TRUE(report.alteredInputs.empty()) << "the call wrote into its inputs";
    return report;
}

}  // namespace standin

#endif
