// The mexFunction a gateway fuzz target calls: the gateway linked into the
// fuzzer itself (libFuzzer build) or the module file loaded at run time
// (replay build).
#ifndef TARVEX_FUZZED_MODULE_H
#define TARVEX_FUZZED_MODULE_H

#include "standin_host.h"

namespace tarvexfuzz {

StandinMexFunction fuzzedModule();

}  // namespace tarvexfuzz

#endif
