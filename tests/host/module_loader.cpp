#include "module_loader.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace standin {

StandinMexFunction loadMexFunction(const std::string& path, std::string& error) {
#if defined(_WIN32)
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
        error = "LoadLibrary failed for " + path + " (error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    FARPROC entry = GetProcAddress(module, "mexFunction");
    if (entry == nullptr) {
        error = "no mexFunction in " + path;
        return nullptr;
    }
    return reinterpret_cast<StandinMexFunction>(reinterpret_cast<void*>(entry));
#else
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* reason = dlerror();
        error = "dlopen failed: " + std::string(reason != nullptr ? reason : path);
        return nullptr;
    }
    void* entry = dlsym(module, "mexFunction");
    if (entry == nullptr) {
        error = "no mexFunction in " + path;
        return nullptr;
    }
    return reinterpret_cast<StandinMexFunction>(entry);
#endif
}

}  // namespace standin
