// Work on threads of their own: the one thread mechanism of the engines, the
// call driver and the M-step. A call owns one CallWorkers (its call context:
// the workers and the interrupt) and runs every phase of its work on it.
#ifndef TARVEX_WORKER_RANGES_H
#define TARVEX_WORKER_RANGES_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "interrupt.h"

namespace tarvex {

// The number of workers a call with `threads` (0: one per core) uses for
// `items` independent pieces of work (steps, blocks): at least one, at most
// one per piece.
unsigned workerCount(unsigned threads, std::size_t items);

// Range w of `parts` contiguous ranges of [0, count): [count * w / parts,
// count * (w + 1) / parts). The ranges cover [0, count) in order.
struct WorkRange {
    std::size_t begin, end;
};
WorkRange workRange(std::size_t count, unsigned parts, unsigned w);

namespace worker_detail {
struct KeptThread;
}

// The workers of one call. Worker 0 is the calling thread; the others are
// threads the module keeps between calls (started when first needed, grown to
// the most that calls have asked for at once, parked between calls), which a
// call borrows at its first phase and owns until it ends: a repeated call
// pays no thread start. run(count, work) calls work(k) for every k < count,
// worker w taking k = w, w + size(), ..., returns once all have finished and
// then rethrows the first failure, in order of k. With an interrupt, the
// calling thread keeps asking the host while it waits, and a failure to
// start a thread asks the others to stop (run waits for them, then rethrows
// that failure). Once the CallWorkers is gone no thread runs any of its work.
class CallWorkers {
public:
    CallWorkers(unsigned workers, CallInterrupt* interrupt);
    CallWorkers(const CallWorkers&) = delete;
    CallWorkers& operator=(const CallWorkers&) = delete;
    ~CallWorkers();

    void run(unsigned count, const std::function<void(unsigned)>& work);

    // The number of workers (the calling thread included) and the call's
    // interrupt (null when the call has none).
    unsigned size() const { return workers_; }
    CallInterrupt* interrupt() const { return interrupt_; }

private:
    static void serveOn(void* self, unsigned w);
    void start();
    void share(unsigned w, const std::function<void(unsigned)>& work, std::vector<std::exception_ptr>& failures);
    void serve(unsigned w);
    void waitForPhase();
    void release() noexcept;

    const unsigned workers_;
    CallInterrupt* const interrupt_;
    std::vector<worker_detail::KeptThread*> borrowed_;
    bool started_ = false, threadsFailed_ = false;
    // Changed under mutex_ only; read without it while a thread spins
    // briefly before it sleeps on a condition (waking a sleeping thread
    // costs tens of microseconds on some machines, each phase).
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long long> phase_{0};
    const std::function<void(unsigned)>* work_ = nullptr;
    std::atomic<unsigned> busy_{0};
    std::vector<std::exception_ptr>* failures_ = nullptr;
};

// Joins the threads the module keeps between calls; the next call that needs
// threads starts them again. For the host's exit handler (mexAtExit): call it
// when no call is running (a thread that a running call owns is joined when
// that call ends).
void stopKeptWorkers() noexcept;

// One phase of `workers` over [0, count) in min(size(), count) contiguous
// ranges (workRange), range 0 on the calling thread: run(begin, end) for each
// non-empty range; failures and the interrupt as in CallWorkers::run.
void forEachRange(CallWorkers& workers, std::size_t count, const std::function<void(std::size_t, std::size_t)>& run);

// The same for code that has no call context: the ranges on a CallWorkers of
// its own, of `workers` workers.
void forEachRange(std::size_t count, unsigned workers, const std::function<void(std::size_t, std::size_t)>& run,
                  CallInterrupt* interrupt = nullptr);

// Items [0, count) for the workers of one phase: worker w's first item is w,
// then each takes the next one nobody holds as it comes free, so that a
// worker that starts or runs late takes fewer. Safe to call from every worker:
//   for (std::size_t k = items.first(w); k < items.count(); k = items.next()) ...
class ClaimedItems {
public:
    ClaimedItems(std::size_t count, unsigned workers) : count_(count), next_(workers) {}
    std::size_t count() const { return count_; }
    std::size_t first(unsigned w) const { return w; }
    std::size_t next() { return next_.fetch_add(1, std::memory_order_relaxed); }

private:
    const std::size_t count_;
    std::atomic<std::size_t> next_;
};

// Blocks of [begin, end) for the workers of one phase, taken as they come
// free, so that a worker the machine slows down takes fewer. Each block is
// about half of an even share of what is left (blocks shrink towards the end,
// so the workers finish together), a multiple of `fewest` steps (the exact
// engine's register tile: a shorter block would leave part of a tile idle)
// and at most `most`, but for the one that ends the range; one worker takes
// blocks of `most`. Safe to call from every worker.
class StepBlocks {
public:
    StepBlocks(std::size_t begin, std::size_t end, unsigned workers, std::size_t fewest, std::size_t most);
    // The next block into [t0, t1); false once every step is taken.
    bool next(std::size_t& t0, std::size_t& t1);

private:
    std::atomic<std::size_t> next_;
    const std::size_t end_, shareDivisor_, fewest_, most_;
};

}  // namespace tarvex

#endif
