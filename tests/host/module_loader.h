// Loading a MEX module file and finding its entry point, and unloading it as
// the host does: the one piece of platform code of the stand-in host's tools.
#ifndef TARVEX_MODULE_LOADER_H
#define TARVEX_MODULE_LOADER_H

#include <string>

#include "standin_host.h"

namespace standin {

// Loads the module at path (kept loaded for the life of the process) and
// returns its mexFunction; null with a reason in error when that fails.
StandinMexFunction loadMexFunction(const std::string& path, std::string& error);

// A module loaded until unloadModule.
struct LoadedModule {
    void* library = nullptr;
    StandinMexFunction mexFunction = nullptr;
};

// Loads the module at path; mexFunction null with a reason in error when
// that fails.
LoadedModule loadModule(const std::string& path, std::string& error);

// Unloads the module as MATLAB's clear mex does: first the function it
// registered with mexAtExit (standinRunExitFunction) when runExitFunction,
// then the library itself (dlclose, FreeLibrary), as a host that skips the
// exit function would. False with a reason in error when the library could
// not be closed.
bool unloadModule(LoadedModule& module, bool runExitFunction, std::string& error);

}  // namespace standin

#endif
