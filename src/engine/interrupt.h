// Stopping a running call (Ctrl-C). The gateway hands computeCall a
// CallInterrupt, made on the thread that calls computeCall; the call's
// workers (CallWorkers, worker_ranges.h) carry a pointer to it, and every run
// of an engine's steps is handed it. At the engines' interruption points that
// thread asks the host through the gateway's poll function (at most once per
// poll interval) and every other thread of the call reads the flag; an
// interrupted call ends in CallInterrupted once every worker has stopped.
// Interruption points only read the flag: they change no bit of a result.
#ifndef TARVEX_INTERRUPT_H
#define TARVEX_INTERRUPT_H

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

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

    // The calling thread is the one that constructs the interrupt.
    explicit CallInterrupt(HostPoll poll = nullptr, void* context = nullptr,
                           std::chrono::milliseconds interval = std::chrono::milliseconds(10));
    CallInterrupt(const CallInterrupt&) = delete;
    CallInterrupt& operator=(const CallInterrupt&) = delete;

    // Any thread.
    void request() noexcept { requested_.store(true, std::memory_order_relaxed); }
    bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }
    bool onCallingThread() const noexcept { return std::this_thread::get_id() == callingThread_; }

    // The calling thread: asks the host when the last question is at least one
    // interval old (or none was asked yet); returns requested().
    bool pollHost() noexcept;

private:
    std::atomic<bool> requested_{false};
    std::thread::id callingThread_;
    HostPoll poll_;
    void* context_;
    std::chrono::steady_clock::duration interval_;
    bool polled_ = false;
    std::chrono::steady_clock::time_point lastPoll_;
};

// Throws CallInterrupted when the call was asked to stop; on the calling
// thread the host is asked first (rate-limited). Nothing happens for a null
// interrupt (a call that has none).
void interruptionPoint(CallInterrupt* interrupt);

}  // namespace tarvex

#endif
