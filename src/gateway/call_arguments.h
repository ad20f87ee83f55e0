// The checked arguments of one call. Plain data: raw pointers into the
// host's arrays and sizes; no destructor.
#ifndef TARVEX_CALL_ARGUMENTS_H
#define TARVEX_CALL_ARGUMENTS_H

#include <cstddef>

#include "call_error.h"
#include "host.h"
#include "tarvex_engine.h"

namespace tarvex {

// Input positions of Tarvex(xtp1, xt, A, posMeanE, posCovE, dim, numLag, Lambda, ...).
enum InputPosition {
    IN_XTP1 = 0,
    IN_XT,
    IN_A,
    IN_POSMEANE,
    IN_POSCOVE,
    IN_DIM,
    IN_NUMLAG,
    IN_LAMBDA,
    IN_END  // first name-value option
};

struct CallArguments {
    std::size_t dim;
    std::size_t numLag;
    std::size_t dimE;
    std::size_t T;
    const double* xtp1;
    const double* xt;
    const double* A1;
    const double* posMeanE;
    const double* posCovE;
    const double* Lambda;
    Method method;
    unsigned threads;  // 0: one per core
    bool wantObjective;
};

// A char row vector as a NUL-terminated string; false if it is not one or does
// not fit in capacity bytes.
bool readText(const mxArray* array, char* text, std::size_t capacity);

// Option and function names match without regard to case, as in MATLAB.
bool sameName(const char* given, const char* name);

// Runs the whole checklist of a call; on failure fills error and returns false.
// Reads no array data before every check on that array has passed.
bool readCallArguments(int nlhs, int nrhs, const mxArray* const prhs[], CallArguments& args,
                       CallError& error);

}  // namespace tarvex

#endif
