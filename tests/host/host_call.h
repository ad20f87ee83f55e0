// Running one MEX call in this process through the stand-in host: the inputs
// are built from their descriptions, the outputs copied out, every array
// destroyed again, and the host checked for what a call must not do.
#ifndef TARVEX_HOST_CALL_H
#define TARVEX_HOST_CALL_H

#include <cstddef>
#include <string>
#include <vector>

#include "call_case.h"
#include "result_file.h"

namespace standin {

// A warning of the call, and how many output slots held an array when it
// was raised.
struct CallWarning {
    std::string id;
    std::string message;
    int outputsSet;
};

struct CallReport {
    CallResult result;
    // mexWarnMsgIdAndTxt of the call, in order (a warning made an error is
    // the call's error instead).
    std::vector<CallWarning> warnings;
    // The call's error is a warning made an error (standinWarningsAsErrors).
    bool errorFromWarning = false;
    // Arrays still alive once the inputs and the outputs are destroyed: arrays
    // the module created and neither returned nor destroyed.
    std::ptrdiff_t leakedArrays = 0;
    // Inputs whose class, shape or values differ after the call.
    std::vector<std::size_t> alteredInputs;
};

CallReport callModule(StandinMexFunction mexFunction, const std::vector<ArrayDescription>& inputs, int nlhs);

// Bitwise equality of two copied arrays (class, dims, flags, value bits).
bool sameArray(const ArrayValue& a, const ArrayValue& b);

// An output as the input of a further call (M of tarvex_moments into
// tarvex_fit, say). Sparse outputs are not supported.
ArrayDescription asInput(const ArrayValue& value);

// A short description of the result (status, identifier, message, dims).
std::string describe(const CallResult& result);

}  // namespace standin

#endif
