// The module file of this build (or $TARVEX_MODULE), loaded once.
#include "fuzzed_module.h"

#include "tarvex_module.h"

namespace tarvexfuzz {

StandinMexFunction fuzzedModule() { return standin::tarvexModule(); }

}  // namespace tarvexfuzz
