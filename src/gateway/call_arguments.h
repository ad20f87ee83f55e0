// The checklist of the gradient call
//   [gradA, f] = Tarvex(xtp1, xt, A, posMeanE, posCovE, dim, numLag, Lambda, 'Method', M, 'Threads', N, 'Sum', S):
// the counts, the data (call_data.h), then the options. Plain data, no
// destructor.
#ifndef TARVEX_CALL_ARGUMENTS_H
#define TARVEX_CALL_ARGUMENTS_H

#include "call_data.h"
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
    CallData data;
    Method method;
    unsigned threads;  // 0: one per core
    bool wantObjective;
    bool sum;          // 'Sum', true: gradA and f summed over the steps
};

// On failure fills error and returns false.
bool readCallArguments(int nlhs, int nrhs, const mxArray* const prhs[], CallArguments& args,
                       CallError& error);

}  // namespace tarvex

#endif
