// Functions reached through the module's one entry point by a leading name,
// Tarvex('name', ...): each has a thin .m file that carries its help. The
// eight-input gradient call has no name.
#ifndef TARVEX_NAMED_FUNCTIONS_H
#define TARVEX_NAMED_FUNCTIONS_H

#include "call_error.h"
#include "host.h"

namespace tarvex {

// True when the call names a function (its first input is text).
bool callsNamedFunction(int nrhs, const mxArray* const prhs[]);

// Runs the named function, which records its warnings; on failure fills
// error and returns false, having released everything it took (outputs
// already stored in plhs belong to the host, which destroys them when the
// call ends in an error).
bool runNamedFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], CallError& error,
                      CallWarnings& warnings);

}  // namespace tarvex

#endif
