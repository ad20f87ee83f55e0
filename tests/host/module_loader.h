// Loading a MEX module file and finding its entry point: the one piece of
// platform code of the stand-in host's tools.
#ifndef TARVEX_MODULE_LOADER_H
#define TARVEX_MODULE_LOADER_H

#include <string>

#include "standin_host.h"

namespace standin {

// Loads the module at path (kept loaded for the life of the process) and
// returns its mexFunction; null with a reason in error when that fails.
StandinMexFunction loadMexFunction(const std::string& path, std::string& error);

}  // namespace standin

#endif
