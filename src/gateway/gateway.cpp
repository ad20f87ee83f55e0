// The MEX entry point:
//   [gradA, f] = Tarvex(xtp1, xt, A, posMeanE, posCovE, dim, numLag, Lambda, 'Method', M, 'Threads', N, 'Sum', S)
// and the named functions, Tarvex('name', ...) (named_functions.cpp).
//
// The threads the module keeps between calls (worker_ranges.h) are joined by
// the host's exit handler, registered at every call (mexAtExit).
//
// A host may end a call inside its error function by a long jump (MATLAB) or
// an exception (Octave), and inside its warning function too when a warning
// is made an error. So the work runs in functions that hold every C++ object
// and return before the warnings and the error are raised: when finishCall
// runs, no destructor is pending and nothing the call took is still held.
#include <cstdint>
#include <cstring>
#include <memory>

#include "call.h"
#include "call_arguments.h"
#include "call_data.h"
#include "call_error.h"
#include "host.h"
#include "host_arrays.h"
#include "host_interrupt.h"
#include "interrupt.h"
#include "memory_check.h"
#include "named_functions.h"
#include "worker_ranges.h"

namespace tarvex {

namespace {

StepArrays stepsOf(const CallData& data) {
    return StepArrays{data.xtp1, data.xt, data.posMeanE, data.posCovE, data.T};
}

// The gradient (or, with 'Sum', its sum over the steps) into the host's output.
bool computeInto(const CallArguments& args, double* plhsGRADA, double* f, CallInterrupt* interrupt) {
    const CallData& data = args.data;
    const CallModel model{squareFromHost(data.A1, data.dim), invLambdaFromHost(data.Lambda, data.dim), data.dim,
                          data.numLag};
    if (args.sum) {
        computeSummedCall(args.method, model, stepsOf(data), plhsGRADA, f, args.threads, interrupt);
        return true;
    }
    const std::size_t values = data.dim * data.dim * data.T;
    // The steps fill a staging buffer, copied to the host's array in one block.
    std::unique_ptr<double[]> gradA_all(new double[values]);
    computeCall(args.method, model, stepsOf(data), gradA_all.get(), f, args.threads, interrupt);
    if (values != 0) std::memcpy(plhsGRADA, gradA_all.get(), values * sizeof(double));
    return true;
}

// The numerical work of a checked call into the host's output data (f may be
// null). Catches every exception; returns false with error filled in. Ctrl-C
// in the host ends it in Tarvex:interrupted once every worker has stopped.
bool computeGradients(const CallArguments& args, double* plhsGRADA, double* f, CallError& error) noexcept {
    return guarded("computing the gradient", error, [&] {
        return runInterruptible(error, [&](CallInterrupt* interrupt) {
            return computeInto(args, plhsGRADA, f, interrupt);
        });
    });
}

// What the call will hold, worked out before anything is allocated: the
// outputs, the staging buffer, the method's plan and the workers' scratch
// (with 'Sum', the dim x dim output, f and the summing workers' own).
std::size_t callBytes(const CallArguments& args) {
    const CallData& data = args.data;
    const std::size_t square = saturatingProduct(data.dim, data.dim);
    if (args.sum)
        return saturatingSum(saturatingProduct(saturatingSum(square, 1), sizeof(double)),
                             callSummedWorkingBytes(args.method, data.dim, data.numLag, data.T, args.threads,
                                                    args.wantObjective));
    const std::size_t gradABytes = saturatingProduct(saturatingProduct(square, data.T), sizeof(double));
    std::size_t needed = saturatingSum(saturatingProduct(gradABytes, 2),
                                       callWorkingBytes(args.method, data.dim, data.numLag, data.T, args.threads,
                                                        args.wantObjective));
    if (args.wantObjective) needed = saturatingSum(needed, saturatingProduct(data.T, sizeof(double)));
    return needed;
}

bool runCall(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], CallError& error) {
    CallArguments args;
    if (!readCallArguments(nlhs, nrhs, prhs, args, error)) return false;
    if (!checkMemory(callBytes(args), "The call", error)) return false;

    const CallData& data = args.data;
    const mwSize dims[3] = {static_cast<mwSize>(data.dim), static_cast<mwSize>(data.dim),
                            static_cast<mwSize>(args.sum ? 1 : data.T)};
    plhs[0] = mxCreateNumericArray(args.sum ? 2 : 3, dims, mxDOUBLE_CLASS, mxREAL);
    if (plhs[0] == nullptr) return fail(error, "Tarvex:outOfMemory", "The host could not create gradA.");
    double* f = nullptr;
    if (args.wantObjective) {
        plhs[1] = mxCreateDoubleMatrix(1, static_cast<mwSize>(args.sum ? 1 : data.T), mxREAL);
        if (plhs[1] == nullptr) return fail(error, "Tarvex:outOfMemory", "The host could not create f.");
        f = mxGetPr(plhs[1]);
    }
    return computeGradients(args, mxGetPr(plhs[0]), f, error);
}

}  // namespace

}  // namespace tarvex

extern "C" {
// The host calls this before it unloads the module (clear mex, exit).
static void stopKeptWorkersAtExit(void) { tarvex::stopKeptWorkers(); }
}

TARVEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    mexAtExit(stopKeptWorkersAtExit);
    tarvex::CallError error;
    tarvex::CallWarnings warnings = {};
    const bool done = tarvex::callsNamedFunction(nrhs, prhs)
                          ? tarvex::runNamedFunction(nlhs, plhs, nrhs, prhs, error, warnings)
                          : tarvex::runCall(nlhs, plhs, nrhs, prhs, error);
    tarvex::finishCall(done, error, warnings);
}
