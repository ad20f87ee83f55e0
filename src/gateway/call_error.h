// How a call ends: a failed call's stable identifier and message, and the
// warnings a call raises. Plain character buffers, no destructor, so that
// they can outlive everything a call took and be handed to the host, whose
// error function ends the call by a long jump (MATLAB) or by an exception
// (Octave), and whose warning function may do the same when the user has
// turned a warning into an error (MATLAB's warning('error', id)).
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

// The warnings of one call, each identifier once (with the text it was first
// given), in the order they were first recorded. Start empty: CallWarnings
// warnings = {}.
struct CallWarning {
    char identifier[64];
    char message[512];
};
struct CallWarnings {
    static constexpr std::size_t capacity = 8;  // more identifiers than any function has
    std::size_t count;
    CallWarning recorded[capacity];
};

// Records a warning (identifier "Tarvex:mnemonic", printf-style message) to be
// raised when the call ends; a second warning of the same identifier, or one
// beyond capacity, is dropped.
void warn(CallWarnings& warnings, const char* identifier, const char* format, ...) TARVEX_PRINTF_FORMAT(3, 4);

// The end of every call, once the work has returned and every C++ object of
// the call is gone: raises the recorded warnings (after the outputs are set,
// when the call is done), then, when it is not done, the error. Any of them
// may end the call inside the host.
void finishCall(bool done, const CallError& error, const CallWarnings& warnings);

}  // namespace tarvex

#endif
