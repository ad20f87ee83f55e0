/*
 * Resolves the module's path from the environment or the build, and caches the entry point loaded
 * from it for later callers.
 */
#include "tarvex_module.h"

#include <cstdlib>
#include <stdexcept>

#include "module_loader.h"

#ifndef TARVEX_MODULE_PATH
#define TARVEX_MODULE_PATH ""
#endif

namespace standin {

std::string tarvexModulePath() {
    const char* fromEnvironment = std::getenv("TARVEX_MODULE");
    // A variable that is set but empty counts as unset.
    return fromEnvironment != nullptr && *fromEnvironment != '\0' ? fromEnvironment : TARVEX_MODULE_PATH;
}

StandinMexFunction tarvexModule() {
    // A throw leaves this static uninitialised, so the next call tries the load again.
    static const StandinMexFunction entry = [] {
        std::string error;
        const std::string path = tarvexModulePath();
        StandinMexFunction f = path.empty() ? nullptr : loadMexFunction(path, error);
        if (f == nullptr) throw std::runtime_error("cannot load the Tarvex module '" + path + "': " + error);
        return f;
    }();
    return entry;
}

}  // namespace standin
