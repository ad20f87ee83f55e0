// The MEX entry point:
//   [gradA, f] = Tarvex(xtp1, xt, A, posMeanE, posCovE, dim, numLag, Lambda, 'Method', M, 'Threads', N)
// and the named functions, Tarvex('name', ...) (named_functions.cpp).
//
// A host may end a call inside its error function by a long jump (MATLAB) or
// an exception (Octave). So the work runs in functions that hold every C++
// object and return before the error is raised: when raiseCallError runs, no
// destructor is pending and nothing the call took is still held.
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "call_arguments.h"
#include "call_error.h"
#include "host.h"
#include "host_arrays.h"
#include "host_interrupt.h"
#include "interrupt.h"
#include "machine_memory.h"
#include "named_functions.h"
#include "tarvex_engine.h"

namespace tarvex {

namespace {

// The numerical work of a checked call into the host's output data (f may be
// null). Catches every exception; returns false with error filled in. Ctrl-C
// in the host ends it in Tarvex:interrupted once every worker has stopped.
bool computeGradients(const CallArguments& args, double* plhsGRADA, double* f, CallError& error) noexcept {
    HostInterrupt host = findHostInterrupt();
    try {
        CallInterrupt interrupt(hostInterruptPending, &host);
        const CallModel model{squareFromHost(args.A1, args.dim), invLambdaFromHost(args.Lambda, args.dim),
                              args.dim, args.numLag};
        const StepArrays steps{args.xtp1, args.xt, args.posMeanE, args.posCovE, args.T};
        const std::size_t values = args.dim * args.dim * args.T;
        // The steps fill a staging buffer, copied to the host's array in one block.
        std::unique_ptr<double[]> gradA_all(new double[values]);
        computeCall(args.method, model, steps, gradA_all.get(), f, args.threads, &interrupt);
        if (values != 0) std::memcpy(plhsGRADA, gradA_all.get(), values * sizeof(double));
        return true;
    } catch (const CallInterrupted&) {
        clearHostInterrupt(host);
        return fail(error, "Tarvex:interrupted", "The call was interrupted (Ctrl-C).");
    } catch (const std::bad_alloc&) {
        return fail(error, "Tarvex:outOfMemory", "Out of memory while computing the gradient.");
    } catch (const std::exception& e) {
        return fail(error, "Tarvex:internal", "Internal error: %s", e.what());
    } catch (...) {
        return fail(error, "Tarvex:internal", "Internal error of unknown kind.");
    }
}

bool runCall(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], CallError& error) {
    CallArguments args;
    if (!readCallArguments(nlhs, nrhs, prhs, args, error)) return false;

    // What the call will hold, worked out before anything is allocated: the
    // outputs, the staging buffer, the method's plan and the workers' scratch.
    const std::size_t gradABytes = saturatingProduct(saturatingProduct(args.dim * args.dim, args.T), sizeof(double));
    std::size_t needed = saturatingSum(saturatingProduct(gradABytes, 2),
                                       callWorkingBytes(args.method, args.dim, args.numLag, args.T, args.threads,
                                                        args.wantObjective));
    if (args.wantObjective) needed = saturatingSum(needed, saturatingProduct(args.T, sizeof(double)));
    if (needed == SIZE_MAX)
        return fail(error, "Tarvex:tooLarge", "The call needs more than %zu bytes of memory.", SIZE_MAX - 1);
    const MemoryLimit available = machineMemoryLimit();
    if (needed > available.bytes)
        return fail(error, "Tarvex:tooLarge", "The call needs %zu bytes of memory; %s.", needed,
                    available.what.c_str());

    const mwSize dims[3] = {static_cast<mwSize>(args.dim), static_cast<mwSize>(args.dim),
                            static_cast<mwSize>(args.T)};
    plhs[0] = mxCreateNumericArray(3, dims, mxDOUBLE_CLASS, mxREAL);
    if (plhs[0] == nullptr) return fail(error, "Tarvex:outOfMemory", "The host could not create gradA.");
    double* f = nullptr;
    if (args.wantObjective) {
        plhs[1] = mxCreateDoubleMatrix(1, static_cast<mwSize>(args.T), mxREAL);
        if (plhs[1] == nullptr) return fail(error, "Tarvex:outOfMemory", "The host could not create f.");
        f = mxGetPr(plhs[1]);
    }
    return computeGradients(args, mxGetPr(plhs[0]), f, error);
}

}  // namespace

}  // namespace tarvex

TARVEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    tarvex::CallError error;
    const bool done = tarvex::callsNamedFunction(nrhs, prhs) ? tarvex::runNamedFunction(nlhs, plhs, nrhs, prhs, error)
                                                             : tarvex::runCall(nlhs, plhs, nrhs, prhs, error);
    if (!done) tarvex::raiseCallError(error);
}
