// Stand-in libut: a pending Ctrl-C that becomes true at a planned moment.
#define STANDIN_BUILDING_UT
#include "standin_ut.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

typedef std::chrono::steady_clock Clock;

// Nanoseconds since the clock's epoch at which Ctrl-C is pressed; -1: never.
std::atomic<long long> pressedAt{-1};
std::atomic<bool> pending{false};
std::atomic<long> queries{0}, queriesOffThread{0};
std::atomic<std::thread::id> askingThread{std::thread::id()};

long long nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

extern "C" {

bool utIsInterruptPending(void) {
    ++queries;
    if (std::this_thread::get_id() != askingThread.load()) ++queriesOffThread;
    const long long at = pressedAt.load();
    if (at >= 0 && nowNanoseconds() >= at) {
        pending = true;
        pressedAt = -1;
    }
    return pending.load();
}

void utSetInterruptPending(bool value) { pending = value; }

void standinInterruptAfter(double seconds) {
    askingThread = std::this_thread::get_id();
    queries = 0;
    queriesOffThread = 0;
    pending = false;
    pressedAt = seconds < 0 ? -1 : nowNanoseconds() + static_cast<long long>(seconds * 1e9);
}

long standinInterruptQueries(void) { return queries.load(); }
long standinInterruptQueriesOffThread(void) { return queriesOffThread.load(); }

}  // extern "C"
