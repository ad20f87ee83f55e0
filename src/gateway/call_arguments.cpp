/*
 * Turns the raw inputs of a gradient call into a filled CallArguments, stopping at the first
 * failed check. Counts come first, then the data, then the options, each stage relying on the one
 * before.
 */
#include "call_arguments.h"

#include "argument_checks.h"
#include "option_table.h"

namespace tarvex {

namespace {

const DataPositions tarvexPositions{IN_XTP1, IN_XT, IN_A, IN_POSMEANE, IN_POSCOVE, IN_DIM, IN_NUMLAG, IN_LAMBDA};

const OptionChoice methods[] = {
    {"exact", static_cast<int>(Method::exact)},
    {"reference", static_cast<int>(Method::reference)},
    {"adjoint", static_cast<int>(Method::adjoint)},
};

}  // namespace

bool readCallArguments(int nlhs, int nrhs, const mxArray* const prhs[], CallArguments& args,
                       CallError& error) {
    // Must precede readCallData, which indexes prhs at positions 0 to 7 without looking at nrhs.
    if (nrhs < IN_END)
        return fail(error, "Tarvex:nrhs",
                    "Tarvex expects 8 inputs (xtp1, xt, A, posMeanE, posCovE, dim, numLag, Lambda) "
                    "and name-value options, got %d inputs.",
                    nrhs);
    if (!checkOutputCount(nlhs, 2, "Tarvex", "gradA, f", error)) return false;
    args.wantObjective = nlhs == 2;
    // LeastLag::two makes numLag 1 an error here.
    if (!readCallData(prhs, tarvexPositions, LeastLag::two, args.data, error)) return false;
    const OptionRow options[] = {
        choiceOption("Method", methods, args.method, Method::exact, "method"),
        threadsOption(args.threads),
        flagOption("Sum", args.sum, false),
    };
    // Option names start at prhs[8], right after Lambda.
    return readOptions(nrhs, prhs, IN_END, options, error);
}

}  // namespace tarvex
