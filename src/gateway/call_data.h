// The data of a call, the checklist that Tarvex and tarvex_moments share:
// the class of every array input, dim and numLag, the lag rules, T from the
// second dimension of xt, then every array's shape. Plain data: raw pointers
// into the host's arrays and sizes; no destructor.
#ifndef TARVEX_CALL_DATA_H
#define TARVEX_CALL_DATA_H

#include <cstddef>

#include "call_error.h"
#include "host.h"

namespace tarvex {

// Where a function takes the data of a call among its inputs: 0-based
// positions, -1 for an input the function does not take.
struct DataPositions {
    int xtp1, xt, A, posMeanE, posCovE, dim, numLag, Lambda;
};

// The smallest numLag a function takes. The gradient call refuses 1 with the
// message "k must be larger than 2." and no identifier; the M-step functions
// take 1 (Atilde = I, dimE = dim).
enum class LeastLag { two, one };

// The checked data of a call. Pointers of inputs the function does not take
// are null.
struct CallData {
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
};

// Reads no array data before every check on that array has passed.
bool readCallData(const mxArray* const prhs[], const DataPositions& at, LeastLag leastLag, CallData& data,
                  CallError& error);

}  // namespace tarvex

#endif
