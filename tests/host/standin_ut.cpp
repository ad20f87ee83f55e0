// Stand-in libut: a pending Ctrl-C that becomes true at a planned query, or a
// planned moment.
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

// The query that presses Ctrl-C (counted from 1); 0: none planned by count.
std::atomic<long> pressQuery{0};
// Delay of the press after the next query, in nanoseconds; -1: none planned.
std::atomic<long long> pressDelay{-1};
// When Ctrl-C is pressed (clock nanoseconds); -1: not yet planned.
std::atomic<long long> pressedAt{-1};
std::atomic<bool> pending{false}, pressed{false}, takenBack{false};
std::atomic<long> queries{0}, queriesOffThread{0}, queriesAfterPress{0};
std::atomic<std::thread::id> askingThread{std::thread::id()};

void reset() {
    askingThread = std::this_thread::get_id();
    queries = 0;
    queriesOffThread = 0;
    queriesAfterPress = 0;
    pending = false;
    pressed = false;
    takenBack = false;
    pressQuery = 0;
    pressDelay = -1;
    pressedAt = -1;
}

}  // namespace

extern "C" {

bool utIsInterruptPending(void) {
    const long query = ++queries;
    if (std::this_thread::get_id() != askingThread.load()) ++queriesOffThread;
    if (pressed.load()) {
        ++queriesAfterPress;
        return pending.load();
    }
    const long long delay = pressDelay.exchange(-1);
    const long long now = delay >= 0 || pressedAt.load() >= 0 ? nowNanoseconds() : 0;
    if (delay >= 0) pressedAt = now + delay;
    const long long at = pressedAt.load();
    if (query == pressQuery.load() || (at >= 0 && now >= at)) {
        pressed = true;
        pending = true;
    }
    return pending.load();
}

bool utSetInterruptPending(bool value) {
    const bool was = pending.exchange(value);
    if (!value && was) takenBack = true;
    return was;
}

void standinInterruptAfter(double seconds) {
    reset();
    pressDelay = seconds < 0 ? -1 : static_cast<long long>(seconds * 1e9);
}

void standinInterruptAtQuery(long query) {
    reset();
    pressQuery = query > 0 ? query : 0;
}

bool standinInterruptPressed(void) { return pressed.load(); }
bool standinInterruptTakenBack(void) { return takenBack.load(); }
long standinInterruptQueries(void) { return queries.load(); }
long standinInterruptQueriesOffThread(void) { return queriesOffThread.load(); }
long standinInterruptQueriesAfterPress(void) { return queriesAfterPress.load(); }

}  // extern "C"
