// One failed call: a stable identifier and a message. Plain character
// buffers, no destructor, so that it can outlive everything a call took and
// be handed to the host's error function, which may end the call by a long
// jump (MATLAB) or by an exception (Octave).
#ifndef TARVEX_CALL_ERROR_H
#define TARVEX_CALL_ERROR_H

#include <cstddef>
#include <exception>
#include <new>

#include "../engine/portability.h"

namespace tarvex {

struct CallError {
    char identifier[64];
    char message[512];
};

// Records identifier and a printf-style message; returns false so that a
// check can end with `return fail(error, ...)`.
bool fail(CallError& error, const char* identifier, const char* format, ...) TARVEX_PRINTF_FORMAT(3, 4);

// Runs work() (returning bool) and turns every exception it throws into an
// identified error: Tarvex:outOfMemory for an allocation failure ("while
// <doing>"), Tarvex:internal otherwise. The C++ objects of work are gone when
// it returns, so that the error can then be raised.
template <class Work>
bool guarded(const char* doing, CallError& error, Work work) noexcept {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return fail(error, "Tarvex:outOfMemory", "Out of memory while %s.", doing);
    } catch (const std::exception& e) {
        return fail(error, "Tarvex:internal", "Internal error: %s", e.what());
    } catch (...) {
        return fail(error, "Tarvex:internal", "Internal error of unknown kind.");
    }
}

// Ends the call through the host. An empty identifier uses mexErrMsgTxt.
[[noreturn]] void raiseCallError(const CallError& error);

}  // namespace tarvex

#endif
