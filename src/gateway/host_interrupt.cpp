#include "host_interrupt.h"

#if defined(TARVEX_OCTAVE)
#include <octave/quit.h>
#elif defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace tarvex {

namespace {

#if !defined(TARVEX_OCTAVE)
// The address of a host function, or null.
void* hostFunction(const char* name) {
#if defined(_WIN32)
    HMODULE libut = GetModuleHandleA("libut.dll");  // loaded by the host, or absent
    if (libut == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(libut, name));
#else
    void* address = dlsym(RTLD_DEFAULT, name);
    if (address == nullptr) {
        // A failed lookup leaves a message behind: the first dlerror hands it
        // out, the second frees it.
        dlerror();
        dlerror();
    }
    return address;
#endif
}

// Host functions come back untyped.
template <class Function>
Function asFunction(void* address) {
    return reinterpret_cast<Function>(address);
}
#endif

#if defined(TARVEX_OCTAVE)
bool octaveInterruptPending() { return octave_interrupt_state > 0; }
bool octaveSetInterruptPending(bool pending) {
    const bool was = octave_interrupt_state > 0;
    if (!pending && was) octave_interrupt_state = 0;
    return was;
}
#endif

}  // namespace

HostInterrupt findHostInterrupt() {
    HostInterrupt host;
#if defined(TARVEX_OCTAVE)
    host.isPending = octaveInterruptPending;
    host.setPending = octaveSetInterruptPending;
#else
    host.isPending = asFunction<bool (*)()>(hostFunction("utIsInterruptPending"));
    host.setPending = asFunction<bool (*)(bool)>(hostFunction("utSetInterruptPending"));
#endif
    return host;
}

bool hostInterruptPending(void* context) {
    const HostInterrupt* host = static_cast<const HostInterrupt*>(context);
    return host->isPending != nullptr && host->isPending();
}

void clearHostInterrupt(const HostInterrupt& host) {
    if (host.setPending != nullptr) host.setPending(false);
}

}  // namespace tarvex
