// Arbitrary bytes as one call of Tarvex through the stand-in host, and what
// such a call may end in.
//
// Most inputs decode to a call of natural shape (the eight inputs sized from
// a small dim, numLag and T, so that good calls are common), with single
// inputs bent out of shape: another class, complex, sparse, too few
// elements, 3-D, empty with a huge dimension, a cell or struct; dim and
// numLag replaced by huge, negative, non-integral or non-finite values or
// given in another class; 'Method' / 'Threads' pairs, some of them wrong.
// Calls of the named functions take moments structs of the fields
// tarvex_moments gives (skipped missing in some, as in earlier versions; T
// whole or not), bent now and then, and the options of each function (W's
// rule, the noise, masks, priors, penalties, bounds, step weights), some of
// them wrong.
// The others decode to 0 to 10 inputs of free class and shape. Element
// counts stay small (at most kMaxElements per array), whatever the sizes
// the call asks for, so every call is cheap unless the module makes it
// expensive.
#ifndef TARVEX_FUZZ_GATEWAY_CALL_H
#define TARVEX_FUZZ_GATEWAY_CALL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host_call.h"

namespace tarvexfuzz {

constexpr std::size_t kMaxElements = 8192;

struct GatewayCall {
    int nlhs = 1;
    std::vector<standin::ArrayDescription> inputs;
    // Ctrl-C pending in the host when the call starts (one input in eight,
    // told by the last byte, whatever the rest decodes to).
    bool pressCtrlC = false;
    // Every warning made an error, as MATLAB's warning('error', ...) does
    // (told by the last byte too, in another one in eight).
    bool warningsAsErrors = false;
};

GatewayCall decodeGatewayCall(const std::uint8_t* data, std::size_t size);

// "" when the call ended as a call of Tarvex may end: outputs of the right
// class and shape, or an error with one of the module's identifiers (or the
// numLag = 1 message; Tarvex:interrupted only when Ctrl-C was pressed; a
// Tarvex warning's identifier only when warnings are errors); warnings with
// Tarvex identifiers, each once and, when the call succeeds, after its
// outputs; and in every case no array leaked and no input altered. Otherwise
// what went wrong.
std::string gatewayOutcomeFault(const GatewayCall& call, const standin::CallReport& report);

// The call in a few lines: class, shape, flags and leading values per input.
std::string describeGatewayCall(const GatewayCall& call);

}  // namespace tarvexfuzz

#endif
