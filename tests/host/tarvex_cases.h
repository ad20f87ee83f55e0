// Calls of Tarvex described as data: generated good calls, the shared table
// of good and bad calls (in-process tests and case files alike), and the
// expected outcome of a call, computed from the reference engine.
//
//   gradA = Tarvex(xtp1, xt, A, posMeanE, posCovE, dim, numLag, Lambda)
#ifndef TARVEX_TARVEX_CASES_H
#define TARVEX_TARVEX_CASES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "call_case.h"
#include "result_file.h"

namespace standin {

// Argument positions and the names the module's messages use for them.
enum Argument : std::size_t { kXtp1, kXt, kA, kPosMeanE, kPosCovE, kDim, kNumLag, kLambda, kArgumentCount };
extern const char* const kArgumentNames[kArgumentCount];

struct DataStyle {
    bool symmetric = false;          // A, Lambda and every posCovE page symmetric
    bool diagonalLambda = true;      // Lambda zero off the diagonal
    bool zerosAndNegatives = false;  // exact zeros (and -0.0) spread through the data, sign-mixed values
};

// The eight inputs of a call with data of the natural shapes: xtp1 and xt
// dim x T, A and Lambda dim x dim, posMeanE dimE x T, posCovE dimE x dimE x T.
// Values come from a fixed generator, so the same seed gives the same bits on
// every platform.
std::vector<ArrayDescription> goodInputs(std::size_t dim, std::size_t numLag, std::size_t T, std::uint64_t seed,
                                  DataStyle style = DataStyle{});

// Deterministic values in [-scale, scale) (exactly representable, portable).
std::vector<double> generatedValues(std::size_t count, std::uint64_t seed, double scale);

std::vector<CallCase> goodCallCases();
std::vector<CallCase> badCallCases();
// goodCallCases(), badCallCases() and the calls of the M-step functions
// (namedCallCases, mstep_cases.h): the table written to case files.
std::vector<CallCase> tarvexCaseTable();

// Writes cases as <directory>/<NNN>-<name>.case plus an index cases.txt that
// lists the file names without extension, one a line. Returns a process exit
// status (0 written, 1 a file could not be written); `program` names the
// caller in messages.
int writeCaseDirectory(const char* program, const std::string& directory, const std::vector<CallCase>& cases);

// The expected output of a call the module must accept: dim and numLag read
// with mxGetScalar and truncated toward zero, T the second dimension of xt,
// invLambda = Lambda with each diagonal entry inverted, then Tarvex_Elem of
// the reference engine per step. Dims are {dim, dim, T} as the host reports
// them (a trailing T = 1 dropped).
ArrayValue referenceOutput(const std::vector<ArrayDescription>& inputs);

// "" when the raised warnings are `expected` (their identifiers, in order);
// otherwise what differs.
std::string warningMismatch(const std::vector<std::string>& expected, const CallResult& result);

// "" when the result is what the case expects (for a successful call: the
// reference output, bit for bit; the warnings the case names); otherwise
// what differs.
std::string outcomeMismatch(const CallCase& call, const CallResult& result);

}  // namespace standin

#endif
