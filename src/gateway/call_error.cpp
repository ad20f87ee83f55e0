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
    if (error.identifier[0] == '\0')
        mexErrMsgTxt(error.message);
    else
        mexErrMsgIdAndTxt(error.identifier, "%s", error.message);
    std::abort();  // a host's error function does not return
}

}  // namespace tarvex
