// Calls of the M-step functions, Tarvex('moments' | 'moments_add' |
// 'objective' | 'fit', ...), described as data: good and bad calls for the
// shared table (in-process tests, case files, the Windows comparison), and
// the outcome a good call must have, computed with the engine directly.
#ifndef TARVEX_MSTEP_CASES_H
#define TARVEX_MSTEP_CASES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "call_case.h"
#include "result_file.h"

namespace standin {

// The inputs of tarvex_moments for data of the natural shapes (goodInputs
// without A and Lambda).
std::vector<ArrayDescription> momentsInputs(std::size_t dim, std::size_t numLag, std::size_t T,
                                            std::uint64_t seed);

// The struct tarvex_moments makes for those inputs, built from the engine's
// moments (the documented fields and their order).
ArrayDescription momentsStruct(const std::vector<ArrayDescription>& inputs, bool centered = false);

// Tarvex('name', inputs...).
std::vector<ArrayDescription> namedInputs(const std::string& name, std::vector<ArrayDescription> inputs);

std::vector<CallCase> namedCallCases();

// True when the case calls a named function (its first input is text).
bool callsNamedFunction(const CallCase& call);

// "" when a successful named call returned what the engine gives for its
// inputs (bit for bit); otherwise what differs.
std::string namedOutputMismatch(const CallCase& call, const CallResult& result);

}  // namespace standin

#endif
