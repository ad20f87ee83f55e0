#include "call_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host.h"

namespace tarvex {

namespace {

#ifdef TARVEX_OCTAVE
// Octave's mexErrMsgTxt, mexErrMsgIdAndTxt and mexWarnMsgIdAndTxt put
// "Tarvex: " before the message; its own error and warning functions, called
// through the host, give the message as MATLAB does. True when the call was
// made (an error does not come back from it).
bool callOctave(const char* function, const char* identifier, const char* message) {
    mxArray* arguments[3];
    int count = 0;
    if (identifier[0] != '\0') arguments[count++] = mxCreateString(identifier);
    arguments[count++] = mxCreateString("%s");
    arguments[count++] = mxCreateString(message);
    bool created = true;
    for (int k = 0; k < count; ++k) created = created && arguments[k] != nullptr;
    const bool called = created && mexCallMATLAB(0, nullptr, count, arguments, function) == 0;
    for (int k = 0; k < count; ++k)
        if (arguments[k] != nullptr) mxDestroyArray(arguments[k]);
    return called;
}
#endif

void raiseCallWarning(const CallWarning& warning) {
#ifdef TARVEX_OCTAVE
    if (callOctave("warning", warning.identifier, warning.message)) return;
#endif
    mexWarnMsgIdAndTxt(warning.identifier, "%s", warning.message);
}

}  // namespace

bool fail(CallError& error, const char* identifier, const char* format, ...) {
    std::snprintf(error.identifier, sizeof error.identifier, "%s", identifier);
    va_list args;
    va_start(args, format);
    std::vsnprintf(error.message, sizeof error.message, format, args);
    va_end(args);
    return false;
}

void raiseCallError(const CallError& error) {
#ifdef TARVEX_OCTAVE
    // Should the call through the host fail, the calls below still end the call.
    callOctave("error", error.identifier, error.message);
#endif
    if (error.identifier[0] == '\0')
        mexErrMsgTxt(error.message);
    else
        mexErrMsgIdAndTxt(error.identifier, "%s", error.message);
    std::abort();  // a host's error function does not return
}

void warn(CallWarnings& warnings, const char* identifier, const char* format, ...) {
    for (std::size_t k = 0; k < warnings.count; ++k)
        if (std::strcmp(warnings.recorded[k].identifier, identifier) == 0) return;
    if (warnings.count == CallWarnings::capacity) return;
    CallWarning& warning = warnings.recorded[warnings.count++];
    std::snprintf(warning.identifier, sizeof warning.identifier, "%s", identifier);
    va_list args;
    va_start(args, format);
    std::vsnprintf(warning.message, sizeof warning.message, format, args);
    va_end(args);
}

void finishCall(bool done, const CallError& error, const CallWarnings& warnings) {
    for (std::size_t k = 0; k < warnings.count; ++k) raiseCallWarning(warnings.recorded[k]);
    if (!done) raiseCallError(error);
}

}  // namespace tarvex
