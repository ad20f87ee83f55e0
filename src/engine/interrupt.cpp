#include "interrupt.h"

namespace tarvex {

namespace {

struct ThreadInterrupt {
    CallInterrupt* interrupt = nullptr;
    bool callingThread = false;
};

thread_local ThreadInterrupt current;

}  // namespace

CallInterrupt::CallInterrupt(HostPoll poll, void* context, std::chrono::milliseconds interval)
    : poll_(poll), context_(context), interval_(interval) {}

bool CallInterrupt::pollHost() noexcept {
    if (requested()) return true;
    if (poll_ == nullptr) return false;
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    if (polled_ && now - lastPoll_ < interval_) return false;
    polled_ = true;
    lastPoll_ = now;
    if (poll_(context_)) request();
    return requested();
}

InterruptScope::InterruptScope(CallInterrupt* interrupt, bool callingThread) noexcept
    : previous_(current.interrupt), previousCalling_(current.callingThread) {
    current.interrupt = interrupt;
    current.callingThread = callingThread;
}

InterruptScope::~InterruptScope() {
    current.interrupt = previous_;
    current.callingThread = previousCalling_;
}

CallInterrupt* currentInterrupt() noexcept { return current.interrupt; }

void interruptionPoint() {
    CallInterrupt* interrupt = current.interrupt;
    if (interrupt == nullptr) return;
    const bool stop = current.callingThread ? interrupt->pollHost() : interrupt->requested();
    if (stop) throw CallInterrupted();
}

}  // namespace tarvex
