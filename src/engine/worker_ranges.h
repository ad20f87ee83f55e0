// Work on threads of their own: the one thread mechanism of the call driver
// and the moments.
#ifndef TARVEX_WORKER_RANGES_H
#define TARVEX_WORKER_RANGES_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "interrupt.h"

namespace tarvex {

// The threads of one call, started once (at the first phase that needs them)
// and given every phase of it: starting threads costs up to a few hundred
// microseconds a time on some machines. Each thread takes its share of that
// first phase as soon as it is started, while the calling thread starts the
// next. Worker 0 is the calling thread; run(count, work) calls work(k) for
// every k < count, thread w taking k = w, w + workers, ..., returns once all
// have finished and then rethrows the first failure, in order of k. With an
// interrupt, the calling thread keeps asking the host while it waits, and a
// failure to start a thread asks the started ones to stop (run waits for
// them, then rethrows that failure).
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
    void start();
    void share(unsigned w, const std::function<void(unsigned)>& work, std::vector<std::exception_ptr>& failures);
    void serve(unsigned w);
    void waitForPhase();
    void stopAll() noexcept;

    const unsigned workers_;
    CallInterrupt* const interrupt_;
    std::vector<std::thread> pool_;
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

// Splits [0, count) into `workers` contiguous ranges, range w being
// [count * w / workers, count * (w + 1) / workers), as one phase of
// CallWorkers (range 0 on the calling thread; failures and the interrupt as
// there).
void forEachRange(std::size_t count, unsigned workers, const std::function<void(std::size_t, std::size_t)>& run,
                  CallInterrupt* interrupt = nullptr);

}  // namespace tarvex

#endif
