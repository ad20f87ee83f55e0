// Stand-in libut: a pending Ctrl-C that becomes true at a planned moment.
#define STANDIN_BUILDING_UT
#include "standin_ut.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

typedef std::chrono::steady_clock Clock;

long long nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Delay of the press after the next query, in nanoseconds; -1: none planned.
std::atomic<long long> pressDelay{-1};
// When Ctrl-C is pressed (clock nanoseconds); -1: not yet planned.
std::atomic<long long> pressedAt{-1};
std::atomic<long long> clearedAt{-1};
std::atomic<bool> pending{false};
std::atomic<long> queries{0}, queriesOffThread{0};
std::atomic<std::thread::id> askingThread{std::thread::id()};

}  // namespace

extern "C" {

bool utIsInterruptPending(void) {
    ++queries;
    if (std::this_thread::get_id() != askingThread.load()) ++queriesOffThread;
    const long long now = nowNanoseconds();
    const long long delay = pressDelay.exchange(-1);
    if (delay >= 0) pressedAt = now + delay;
    const long long at = pressedAt.load();
    if (at >= 0 && now >= at && clearedAt.load() < 0) pending = true;
    return pending.load();
}

bool utSetInterruptPending(bool value) {
    const bool was = pending.exchange(value);
    if (!value && was) clearedAt = nowNanoseconds();
    return was;
}

void standinInterruptAfter(double seconds) {
    askingThread = std::this_thread::get_id();
    queries = 0;
    queriesOffThread = 0;
    pending = false;
    pressedAt = -1;
    clearedAt = -1;
    pressDelay = seconds < 0 ? -1 : static_cast<long long>(seconds * 1e9);
}

double standinInterruptLatency(void) {
    const long long pressed = pressedAt.load(), cleared = clearedAt.load();
    return pressed < 0 || cleared < 0 ? -1.0 : static_cast<double>(cleared - pressed) * 1e-9;
}

long standinInterruptQueries(void) { return queries.load(); }
long standinInterruptQueriesOffThread(void) { return queriesOffThread.load(); }

}  // extern "C"
