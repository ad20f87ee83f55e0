/*
 * Loads a MEX module through LoadLibrary or dlopen, looks up its mexFunction, and closes it again.
 * Failures come back as text in error together with an empty result, and a library without the
 * entry point is closed before returning. Unloading runs the exit function while the module's code
 * is still mapped, then drops the handle.
 */
#include "module_loader.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace standin {

LoadedModule loadModule(const std::string& path, std::string& error) {
    LoadedModule module;
#if defined(_WIN32)
    HMODULE library = LoadLibraryA(path.c_str());
    if (library == nullptr) {
        error = "LoadLibrary failed for " + path + " (error " + std::to_string(GetLastError()) + ")";
        return module;
    }
    FARPROC entry = GetProcAddress(library, "mexFunction");
    if (entry == nullptr) {
        error = "no mexFunction in " + path;
        FreeLibrary(library);
        return module;
    }
    module.library = reinterpret_cast<void*>(library);
    module.mexFunction = reinterpret_cast<StandinMexFunction>(reinterpret_cast<void*>(entry));
#else
    // RTLD_NOW resolves the symbols at load time, so a missing one fails here and not in the
    // middle of a call.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        error = "dlopen failed: " + std::string(reason != nullptr ? reason : path);
        return module;
    }
    void* entry = dlsym(library, "mexFunction");
    if (entry == nullptr) {
        error = "no mexFunction in " + path;
        dlclose(library);
        return module;
    }
    module.library = library;
    module.mexFunction = reinterpret_cast<StandinMexFunction>(entry);
#endif
    return module;
}

StandinMexFunction loadMexFunction(const std::string& path, std::string& error) {
    return loadModule(path, error).mexFunction;
}

bool unloadModule(LoadedModule& module, bool runExitFunction, std::string& error) {
    if (runExitFunction) standinRunExitFunction();
    void* library = module.library;
    // Cleared before the close, so the caller holds no stale pointers even when closing fails, and
    // a second unload returns true.
    module = LoadedModule{};
    if (library == nullptr) return true;
#if defined(_WIN32)
    if (FreeLibrary(reinterpret_cast<HMODULE>(library)) == 0) {
        error = "FreeLibrary failed (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
#else
    if (dlclose(library) != 0) {
        const char* reason = dlerror();
        error = "dlclose failed: " + std::string(reason != nullptr ? reason : "");
        return false;
    }
#endif
    return true;
}

}  // namespace standin
