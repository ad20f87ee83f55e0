#include "call_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "host.h"

namespace tarvex {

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
    // Octave's mexErrMsgTxt and mexErrMsgIdAndTxt put "Tarvex: " before the
    // message; its own error function, called through the host, raises the
    // message as MATLAB does. Should that fail, the calls below still end the call.
    mxArray* arguments[3];
    int count = 0;
    if (error.identifier[0] != '\0') arguments[count++] = mxCreateString(error.identifier);
    arguments[count++] = mxCreateString("%s");
    arguments[count++] = mxCreateString(error.message);
    bool created = true;
    for (int k = 0; k < count; ++k) created = created && arguments[k] != nullptr;
    if (created) mexCallMATLAB(0, nullptr, count, arguments, "error");
#endif
    if (error.identifier[0] == '\0')
        mexErrMsgTxt(error.message);
    else
        mexErrMsgIdAndTxt(error.identifier, "%s", error.message);
    std::abort();  // a host's error function does not return
}

}  // namespace tarvex
