// A call of the module through the stand-in host that every gateway test
// makes: it must leave no array behind, must not write into its inputs, and
// may warn only with Tarvex identifiers, each once, after the outputs of a
// call that succeeds.
#ifndef TARVEX_TESTS_CHECKED_CALL_H
#define TARVEX_TESTS_CHECKED_CALL_H

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "host_call.h"
#include "tarvex_module.h"

namespace standin {

inline CallReport callTarvex(const std::vector<ArrayDescription>& inputs, int nlhs = 1) {
    CallReport report = callModule(tarvexModule(), inputs, nlhs);
    EXPECT_EQ(report.leakedArrays, 0) << "arrays leaked by the call";
    EXPECT_TRUE(report.alteredInputs.empty()) << "the call wrote into its inputs";
    int outputsSet = 0;
    for (const OutputSlot& slot : report.result.outputs) outputsSet += slot.assigned;
    std::set<std::string> identifiers;
    for (const CallWarning& warning : report.warnings) {
        EXPECT_EQ(warning.id.rfind("Tarvex:", 0), 0u) << warning.id;
        EXPECT_FALSE(warning.message.empty()) << warning.id;
        EXPECT_TRUE(identifiers.insert(warning.id).second) << warning.id << " raised twice";
        if (report.result.succeeded) {
            EXPECT_EQ(warning.outputsSet, outputsSet) << warning.id << " raised before the outputs were set";
        }
    }
    return report;
}

}  // namespace standin

#endif
