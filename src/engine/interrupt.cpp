/*
 * Turns a host's stop request into a sticky flag and the flag into an exception on whichever
 * thread reaches an interruption point.
 */
#include "interrupt.h"

namespace tarvex {

CallInterrupt::CallInterrupt(HostPoll poll, void* context, std::chrono::milliseconds interval)
    : callingThread_(std::this_thread::get_id()), poll_(poll), context_(context), interval_(interval) {}

bool CallInterrupt::pollHost() noexcept {
    if (requested()) return true;
    if (poll_ == nullptr) return false;
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    // polled_ lets the first question through; after that, with a 10 ms interval, a call 4 ms
    // later returns false unasked.
    if (polled_ && now - lastPoll_ < interval_) return false;
    polled_ = true;
    lastPoll_ = now;
    if (poll_(context_)) request();
    return requested();
}

void interruptionPoint(CallInterrupt* interrupt) {
    if (interrupt == nullptr) return;
    const bool stop = interrupt->onCallingThread() ? interrupt->pollHost() : interrupt->requested();
    if (stop) throw CallInterrupted();
}

}  // namespace tarvex
