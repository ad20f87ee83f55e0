// Stopping a running call (Ctrl-C). The gateway hands computeCall a
// CallInterrupt: the thread that called computeCall asks the host through the
// gateway's poll function (at most once per poll interval), every thread of
// the call reads the flag at the engines' interruption points, and an
// interrupted call ends in CallInterrupted once every worker has stopped.
// Interruption points only read the flag: they change no bit of a result.
#ifndef TARVEX_INTERRUPT_H
#define TARVEX_INTERRUPT_H

#include <atomic>
#include <chrono>
#include <exception>

namespace tarvex {

// What an interrupted call throws.
class CallInterrupted : public std::exception {
public:
    const char* what() const noexcept override { return "the call was interrupted"; }
};

class CallInterrupt {
public:
    // True when the host asks the call to stop; called on the calling thread only.
    typedef bool (*HostPoll)(void* context);

    explicit CallInterrupt(HostPoll poll = nullptr, void* context = nullptr,
                           std::chrono::milliseconds interval = std::chrono::milliseconds(10));
    CallInterrupt(const CallInterrupt&) = delete;
    CallInterrupt& operator=(const CallInterrupt&) = delete;

    // Any thread.
    void request() noexcept { requested_.store(true, std::memory_order_relaxed); }
    bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }

    // The calling thread: asks the host when the last question is at least one
    // interval old (or none was asked yet); returns requested().
    bool pollHost() noexcept;

private:
    std::atomic<bool> requested_{false};
    HostPoll poll_;
    void* context_;
    std::chrono::steady_clock::duration interval_;
    bool polled_ = false;
    std::chrono::steady_clock::time_point lastPoll_;
};

// Makes `interrupt` (null: none) the current thread's for the scope's
// lifetime; callingThread says whether this thread may ask the host.
class InterruptScope {
public:
    InterruptScope(CallInterrupt* interrupt, bool callingThread) noexcept;
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    CallInterrupt* previous_;
    bool previousCalling_;
};

// The current thread's interrupt (null outside a call that has one).
CallInterrupt* currentInterrupt() noexcept;

// Throws CallInterrupted when the current thread's call was asked to stop;
// on the calling thread the host is asked first (rate-limited). Nothing
// happens outside an InterruptScope.
void interruptionPoint();

}  // namespace tarvex

#endif
