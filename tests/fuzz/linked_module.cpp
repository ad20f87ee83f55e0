// The gateway compiled into the fuzzer: its mexFunction, called directly.
#include "fuzzed_module.h"

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

namespace tarvexfuzz {

StandinMexFunction fuzzedModule() { return &mexFunction; }

}  // namespace tarvexfuzz
