// The checked arguments of one call, and the checks the gateway's functions
// share. Plain data: raw pointers into the host's arrays and sizes; no
// destructor.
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

// An input as the user wrote it: the name its help gives it and its number
// among the inputs of the function (from 1; a named function's own name is
// not counted).
struct InputName {
    const char* name;
    int number;
};

// Where a function takes the data of a call among its inputs: 0-based
// positions, -1 for an input the function does not take.
struct DataPositions {
    int xtp1, xt, A, posMeanE, posCovE, dim, numLag, Lambda;
};

extern const DataPositions tarvexPositions;   // Tarvex(xtp1, xt, A, posMeanE, posCovE, dim, numLag, Lambda)
extern const DataPositions momentsPositions;  // tarvex_moments(xtp1, xt, posMeanE, posCovE, dim, numLag)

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

struct CallArguments {
    CallData data;
    Method method;
    unsigned threads;  // 0: one per core
    bool wantObjective;
    bool sum;          // 'Sum', true: gradA and f summed over the steps
};

// A char row vector as a NUL-terminated string; false if it is not one or does
// not fit in capacity bytes.
bool readText(const mxArray* array, char* text, std::size_t capacity);

// Option and function names match without regard to case, as in MATLAB.
bool sameName(const char* given, const char* name);

// The data checklist: the class of every array input, dim and numLag, the
// lag rules, T from the second dimension of xt, then every array's shape
// (see the definition). Reads no array data before every check on that array
// has passed.
bool readCallData(const mxArray* const prhs[], const DataPositions& at, CallData& data, CallError& error);

// ---- Checks shared by the functions' checklists ---------------------------------

// A real, full (not sparse) double array.
bool isRealFullDouble(const mxArray* array);
bool checkRealFullDouble(const mxArray* array, InputName input, CallError& error);

// A real, full double array of exactly rows x cols (what says what the size
// stands for, as "dim x dim"); Tarvex:notRealDouble or Tarvex:badShape.
bool checkMatrix(const mxArray* array, InputName input, std::size_t rows, std::size_t cols, const char* what,
                 CallError& error);

// The dimensions of an array as "3 x 4 x 2".
void shapeText(const mxArray* array, char* text, std::size_t capacity);

// Name-value options from input `first` on. Each function walks its pairs
// with readOptionName and reads each value with one of the readers below;
// `known` lists its options for the messages ("'Method', 'Threads' or 'Sum'").
bool readOptionName(int nrhs, const mxArray* const prhs[], int position, const char* known, char* name,
                    std::size_t capacity, CallError& error);
bool unknownOption(const char* name, const char* known, CallError& error);

// 'Threads': an integer from 0 (one per core) to 1024.
bool readThreadsOption(const mxArray* value, unsigned& threads, CallError& error);
// A true/false option: a logical or real numeric scalar, 0 or 1.
bool readFlagOption(const char* option, const mxArray* value, bool& flag, CallError& error);
// An integer count from 0 to largest.
bool readCountOption(const char* option, const mxArray* value, double largest, std::size_t& count,
                     CallError& error);
// A finite real scalar above zero.
bool readPositiveOption(const char* option, const mxArray* value, double& number, CallError& error);

// Runs the whole checklist of a gradient call; on failure fills error and
// returns false.
bool readCallArguments(int nlhs, int nrhs, const mxArray* const prhs[], CallArguments& args,
                       CallError& error);

}  // namespace tarvex

#endif
