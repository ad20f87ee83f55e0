// The M-step functions of the module, reached through the table of named
// functions (named_functions.cpp). Each receives the inputs after the
// function's name; it records its warnings, and on failure it fills error and
// returns false, holding nothing (outputs already stored in plhs belong to
// the host).
#ifndef TARVEX_MSTEP_FUNCTIONS_H
#define TARVEX_MSTEP_FUNCTIONS_H

#include "call_error.h"
#include "host.h"

namespace tarvex {

bool runMoments(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], CallError& error,
                CallWarnings& warnings);
bool runMomentsAdd(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], CallError& error,
                   CallWarnings& warnings);
bool runObjective(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], CallError& error,
                  CallWarnings& warnings);
bool runNoise(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], CallError& error,
              CallWarnings& warnings);
bool runHessian(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], CallError& error,
                CallWarnings& warnings);
bool runFit(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], CallError& error, CallWarnings& warnings);

}  // namespace tarvex

#endif
