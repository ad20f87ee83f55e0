// Ctrl-C as the host reports it, asked on the calling thread only.
//  - MATLAB: utIsInterruptPending of the host's libut, looked up at run time
//    (dlsym on Linux, GetProcAddress of libut.dll on Windows), so that the
//    module loads, and runs uninterruptibly, where the host has none;
//    utSetInterruptPending, when present, clears the request once the call
//    has ended in Tarvex:interrupted.
//  - Octave: its interrupt state (octave_interrupt_state of quit.h), set when
//    SIGINT arrives; cleared the same way, so that the call ends in
//    Tarvex:interrupted, which a try/catch can catch, rather than in Octave's
//    own interrupt after the module returns.
#ifndef TARVEX_HOST_INTERRUPT_H
#define TARVEX_HOST_INTERRUPT_H

namespace tarvex {

// The host's functions for this call; empty where the host has none.
struct HostInterrupt {
    bool (*isPending)() = nullptr;
    bool (*setPending)(bool) = nullptr;  // returns the previous state
};

HostInterrupt findHostInterrupt();

// CallInterrupt's poll function: context is a const HostInterrupt*.
bool hostInterruptPending(void* context);

// Takes back the host's pending interrupt that ended the call.
void clearHostInterrupt(const HostInterrupt& host);

}  // namespace tarvex

#endif
