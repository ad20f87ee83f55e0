// The Tarvex module under test, loaded into this process.
#ifndef TARVEX_TARVEX_MODULE_H
#define TARVEX_TARVEX_MODULE_H

#include <string>

#include "standin_host.h"

namespace standin {

// $TARVEX_MODULE when set, else the module file of this build.
std::string tarvexModulePath();

// Loads the module once; throws std::runtime_error when it cannot be loaded.
StandinMexFunction tarvexModule();

}  // namespace standin

#endif
