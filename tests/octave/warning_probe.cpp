// tarvex_warning_probe(fails): a MEX function built on the gateway's own end
// of a call, for Octave's side of the warnings (no function of the module
// warns yet). Its work holds a C++ object, warns Tarvex:probe twice with two
// texts, and either sets its output to 2 or fails with Tarvex:probeFailed;
// then finishCall raises the warnings and the error, as mexFunction does.
#include <vector>

#include "call_error.h"
#include "host.h"

namespace {

bool work(mxArray* plhs[], int nrhs, const mxArray* prhs[], tarvex::CallError& error,
          tarvex::CallWarnings& warnings) {
    std::vector<double> held(100, 2.0);
    tarvex::warn(warnings, "Tarvex:probe", "probe warning %d", 1);
    tarvex::warn(warnings, "Tarvex:probe", "probe warning %d", 2);
    if (nrhs > 0 && mxGetScalar(prhs[0]) != 0) return tarvex::fail(error, "Tarvex:probeFailed", "probe failed");
    plhs[0] = mxCreateDoubleScalar(held.back());
    return plhs[0] != nullptr;
}

}  // namespace

TARVEX_EXPORT void mexFunction(int, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    tarvex::CallError error;
    tarvex::CallWarnings warnings = {};
    const bool done = work(plhs, nrhs, prhs, error, warnings);
    tarvex::finishCall(done, error, warnings);
}
