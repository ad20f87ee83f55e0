// The worker set: a call's workers (every phase on every worker, failures
// back on the calling thread, no work after the call), the threads the module
// keeps between calls (reused, grown, stopped, forgotten in a forked child,
// joined at exit), contiguous ranges, claimed items and blocks of steps.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "worker_ranges.h"

namespace tarvex_test {
namespace {

using tarvex::CallWorkers;

// The process's threads, by kernel id.
std::set<long> processThreads() {
    std::set<long> ids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return ids;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ids.insert(std::atol(entry->d_name));
    closedir(dir);
    return ids;
}

// The thread count once it has not changed for 20 ms (a joined thread leaves
// /proc a moment after its join returns), at most some seconds on.
std::size_t settledThreadCount() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::size_t count = processThreads().size();
    for (int still = 0; still < 20 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::size_t now = processThreads().size();
        still = now == count ? still + 1 : 0;
        count = now;
    }
    return count;
}

// The thread count once it has settled at `expected`, or what it is after
// some seconds.
std::size_t threadCountSettlingAt(std::size_t expected) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::size_t count = processThreads().size();
    while (count != expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = processThreads().size();
    }
    return count;
}

// The thread each item of one phase ran on.
std::vector<std::thread::id> phaseThreads(CallWorkers& workers, unsigned count) {
    std::vector<std::thread::id> ran(count);
    workers.run(count, [&](unsigned k) { ran[k] = std::this_thread::get_id(); });
    return ran;
}

// ---- A call's workers ---------------------------------------------------------------

// Item k of every phase runs on worker k mod size(): worker 0 is the calling
// thread, the others are distinct threads, each the same one in every phase
// of the call.
TEST(CallWorkers, EveryPhaseRunsOnEveryWorker) {
    for (const unsigned size : {2u, 3u, 8u}) {
        SCOPED_TRACE(std::to_string(size) + " workers");
        CallWorkers workers(size, nullptr);
        const std::vector<std::thread::id> first = phaseThreads(workers, size);
        EXPECT_EQ(first[0], std::this_thread::get_id());
        EXPECT_EQ(std::set<std::thread::id>(first.begin(), first.end()).size(), size);
        for (const unsigned count : {size, 2 * size + 1, size - 1}) {
            const std::vector<std::thread::id> phase = phaseThreads(workers, count);
            for (unsigned k = 0; k < count; ++k) EXPECT_EQ(phase[k], first[k % size]) << "item " << k;
        }
    }
}

// A failure on a worker thread comes back on the calling thread, once every
// item of the phase has finished, and the first in order of k wins; the
// workers then run the next phase as before.
TEST(CallWorkers, AFailureComesBackOnTheCallingThread) {
    CallWorkers workers(4, nullptr);
    std::atomic<int> finished{0};
    try {
        workers.run(8, [&](unsigned k) {
            if (k == 3) throw std::runtime_error("item 3");
            if (k == 5) throw std::logic_error("item 5");
            std::this_thread::sleep_for(std::chrono::milliseconds(k == 1 ? 30 : 1));
            ++finished;
        });
        ADD_FAILURE() << "no failure came back";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "item 3");
    }
    EXPECT_EQ(finished.load(), 6) << "the failure came back before every item had finished";
    std::atomic<int> again{0};
    workers.run(4, [&](unsigned) { ++again; });
    EXPECT_EQ(again.load(), 4);
}

// When run returns, no item of its phase is still running, and once the
// call's workers are gone none of their work runs again.
TEST(CallWorkers, NoThreadRunsWorkAfterTheCallReturns) {
    std::atomic<int> running{0}, ran{0};
    {
        CallWorkers workers(6, nullptr);
        for (int phase = 0; phase < 20; ++phase) {
            workers.run(12, [&](unsigned k) {
                ++running;
                if (k % 3 == 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
                ++ran;
                --running;
            });
            ASSERT_EQ(running.load(), 0) << "phase " << phase;
        }
    }
    EXPECT_EQ(ran.load(), 20 * 12);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ran.load(), 20 * 12);
}

// A worker may run a call of its own (its own workers, other threads of the
// set): neither waits for the other.
TEST(CallWorkers, ACallInsideAWorker) {
    CallWorkers outer(3, nullptr);
    std::vector<int> sums(3, 0);
    outer.run(3, [&](unsigned w) {
        CallWorkers inner(4, nullptr);
        std::vector<int> parts(4, 0);
        inner.run(4, [&](unsigned k) { parts[k] = static_cast<int>(k + 1); });
        for (int part : parts) sums[w] += part;
    });
    EXPECT_EQ(sums, std::vector<int>(3, 10));
}

// ---- The threads kept between calls ------------------------------------------------------

// Calls borrow the same threads again (no thread is started for a repeated
// call), the set grows to the most threads asked for and no further, and
// stopKeptWorkers ends every one of them; the next call starts them again.
TEST(KeptWorkers, ReusedGrownAndStopped) {
    tarvex::stopKeptWorkers();
    const std::size_t base = settledThreadCount();
    auto callOn = [](unsigned size) {
        CallWorkers workers(size, nullptr);
        workers.run(size, [](unsigned) {});
    };
    callOn(4);
    const std::set<long> afterFirst = processThreads();
    EXPECT_EQ(afterFirst.size(), base + 3);
    for (int call = 0; call < 5; ++call) callOn(4);
    callOn(2);
    EXPECT_EQ(processThreads(), afterFirst) << "a repeated call started threads";
    callOn(6);
    EXPECT_EQ(processThreads().size(), base + 5);
    callOn(3);
    EXPECT_EQ(processThreads().size(), base + 5);
    tarvex::stopKeptWorkers();
    EXPECT_EQ(threadCountSettlingAt(base), base) << "threads of the set outlive stopKeptWorkers";
    callOn(3);
    EXPECT_EQ(processThreads().size(), base + 2);
    tarvex::stopKeptWorkers();
    EXPECT_EQ(threadCountSettlingAt(base), base);
}

// A thread a running call holds is not joined under it: it ends when the
// call gives it back.
TEST(KeptWorkers, StoppedWhileACallHoldsThem) {
    tarvex::stopKeptWorkers();
    const std::size_t base = settledThreadCount();
    {
        CallWorkers workers(3, nullptr);
        workers.run(3, [](unsigned) {});
        tarvex::stopKeptWorkers();
        std::atomic<int> ran{0};
        workers.run(6, [&](unsigned) { ++ran; });
        EXPECT_EQ(ran.load(), 6);
    }
    EXPECT_EQ(threadCountSettlingAt(base), base);
}

// Runs `child` in a forked process and returns its exit status, or -1 when
// it has not ended within ten seconds (it is then killed).
int statusOfChild(void (*child)()) {
    const pid_t pid = fork();
    if (pid == 0) {
        child();
        _exit(99);  // child() ends the process itself
    }
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// A forked child has none of its parent's threads: its calls start their own
// instead of waiting for threads that do not exist.
TEST(KeptWorkers, AForkedChildStartsItsOwn) {
    {
        CallWorkers workers(4, nullptr);
        workers.run(4, [](unsigned) {});
    }
    const int status = statusOfChild([] {
        std::atomic<int> ran{0};
        {
            CallWorkers workers(4, nullptr);
            workers.run(8, [&](unsigned) { ++ran; });
        }
        _exit(ran.load() == 8 ? 0 : 1);
    });
    EXPECT_EQ(status, 0) << (status == -1 ? "the child hung" : "the child failed");
}

// A process that exits (static destruction included) with threads of the
// set parked, or just back from a call, ends at once.
TEST(KeptWorkers, ExitWithThreadsParked) {
    const int status = statusOfChild([] {
        for (int call = 0; call < 3; ++call) {
            CallWorkers workers(5, nullptr);
            workers.run(5, [](unsigned) {});
        }
        std::exit(0);
    });
    EXPECT_EQ(status, 0) << (status == -1 ? "exit hung" : "exit failed");
}

// ---- Ranges -------------------------------------------------------------------------

// Contiguous ranges cover [0, count) in order, range w being
// [count * w / parts, count * (w + 1) / parts).
TEST(WorkRanges, CoverTheItemsInOrder) {
    for (const std::size_t count : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(1000)})
        for (const unsigned parts : {1u, 3u, 8u}) {
            std::size_t next = 0;
            for (unsigned w = 0; w < parts; ++w) {
                const tarvex::WorkRange r = tarvex::workRange(count, parts, w);
                EXPECT_EQ(r.begin, next);
                EXPECT_EQ(r.begin, count * w / parts);
                EXPECT_EQ(r.end, count * (w + 1) / parts);
                next = r.end;
            }
            EXPECT_EQ(next, count);
        }
}

// forEachRange on a call's workers: one range per worker at most, none
// empty when there are at least as many items, range 0 on the calling
// thread; every item once.
TEST(WorkRanges, ForEachRangeOnTheCallsWorkers) {
    CallWorkers workers(4, nullptr);
    for (const std::size_t count : {std::size_t(1), std::size_t(3), std::size_t(4), std::size_t(50)}) {
        SCOPED_TRACE(std::to_string(count) + " items");
        std::mutex mutex;
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
        std::thread::id firstOn;
        tarvex::forEachRange(workers, count, [&](std::size_t begin, std::size_t end) {
            std::lock_guard<std::mutex> lock(mutex);
            ranges.emplace_back(begin, end);
            if (begin == 0) firstOn = std::this_thread::get_id();
        });
        std::sort(ranges.begin(), ranges.end());
        EXPECT_EQ(ranges.size(), std::min<std::size_t>(count, 4));
        std::size_t next = 0;
        for (const auto& r : ranges) {
            EXPECT_EQ(r.first, next);
            EXPECT_LT(r.first, r.second);
            next = r.second;
        }
        EXPECT_EQ(next, count);
        EXPECT_EQ(firstOn, std::this_thread::get_id());
    }
}

// Claimed items: every item once, worker w's first is w.
TEST(ClaimedItems, EveryItemOnceEachWorkerFirstItsOwn) {
    for (const std::size_t count : {std::size_t(3), std::size_t(40)}) {
        CallWorkers workers(3, nullptr);
        tarvex::ClaimedItems items(count, 3);
        std::vector<std::atomic<int>> taken(count);
        std::vector<std::size_t> firsts(3);
        workers.run(3, [&](unsigned w) {
            bool first = true;
            for (std::size_t k = items.first(w); k < items.count(); k = items.next()) {
                if (first) firsts[w] = k;
                first = false;
                ++taken[k];
            }
        });
        for (std::size_t k = 0; k < count; ++k) EXPECT_EQ(taken[k].load(), 1) << "item " << k;
        EXPECT_EQ(firsts, (std::vector<std::size_t>{0, 1, 2}));
    }
}

// ---- Blocks of steps ------------------------------------------------------------------

using Block = std::pair<std::size_t, std::size_t>;

// All blocks that `threads` threads take from one StepBlocks at once, sorted.
std::vector<Block> takeAll(tarvex::StepBlocks& blocks, unsigned threads) {
    std::vector<Block> taken;
    std::mutex mutex;
    std::vector<std::thread> pool;
    for (unsigned k = 0; k < threads; ++k)
        pool.emplace_back([&] {
            std::size_t t0 = 0, t1 = 0;
            while (blocks.next(t0, t1)) {
                std::lock_guard<std::mutex> lock(mutex);
                taken.emplace_back(t0, t1);
            }
        });
    for (std::thread& thread : pool) thread.join();
    std::sort(taken.begin(), taken.end());
    return taken;
}

// Every step is taken once, in blocks of at most `most` and of a multiple
// of `fewest` (but the one that ends the range), whatever the number of
// threads taking them; one worker takes blocks of `most`.
TEST(StepBlocks, EveryStepOnceInBlocksWithinTheBounds) {
    struct Case {
        std::size_t begin, end;
        unsigned workers;
        std::size_t fewest, most;
    };
    const Case cases[] = {{0, 2000, 8, 6, 48}, {5, 6, 8, 6, 48}, {3, 100, 1, 6, 16}, {0, 0, 4, 1, 8},
                          {10, 1000, 15, 4, 64}, {0, 37, 2, 12, 12}, {0, 500, 3, 1, 1},
                          {0, 1000, 4, 6, 16}};
    for (const Case& c : cases)
        for (const unsigned threads : {1u, 4u, 16u}) {
            SCOPED_TRACE("[" + std::to_string(c.begin) + ", " + std::to_string(c.end) + "), " +
                         std::to_string(c.workers) + " workers, " + std::to_string(threads) + " threads");
            tarvex::StepBlocks blocks(c.begin, c.end, c.workers, c.fewest, c.most);
            const std::vector<Block> taken = takeAll(blocks, threads);
            std::size_t next = c.begin;
            for (const Block& b : taken) {
                EXPECT_EQ(b.first, next);
                EXPECT_LT(b.first, b.second);
                EXPECT_LE(b.second - b.first, c.most);
                const std::size_t fewest = c.workers == 1 ? c.most : c.fewest;
                if (b.second != c.end) {
                    EXPECT_GE(b.second - b.first, fewest);
                    EXPECT_EQ((b.second - b.first) % fewest, 0u);
                }
                next = b.second;
            }
            EXPECT_EQ(next, c.end);
            std::size_t t0 = 0, t1 = 0;
            EXPECT_FALSE(blocks.next(t0, t1));
        }
}

// Blocks shrink towards the end of the range, so that workers finish
// together: the first is as large as allowed, the last as small.
TEST(StepBlocks, BlocksShrinkTowardsTheEnd) {
    tarvex::StepBlocks blocks(0, 2000, 8, 6, 48);
    const std::vector<Block> taken = takeAll(blocks, 1);
    ASSERT_GE(taken.size(), 3u);
    EXPECT_EQ(taken.front().second - taken.front().first, 48u);
    EXPECT_EQ(taken[taken.size() - 2].second - taken[taken.size() - 2].first, 6u);
    for (std::size_t k = 1; k < taken.size(); ++k)
        EXPECT_LE(taken[k].second - taken[k].first, taken[k - 1].second - taken[k - 1].first);
}

}  // namespace
}  // namespace tarvex_test
