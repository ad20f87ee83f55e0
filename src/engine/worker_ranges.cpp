#include "worker_ranges.h"

#include <algorithm>
#include <chrono>

namespace tarvex {

namespace {

// Spins (yielding) while `waiting` holds, for a short while at most.
template <class Waiting>
void spinWhile(Waiting waiting) {
    constexpr std::chrono::microseconds kSpin(50);
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (waiting() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

}  // namespace

CallWorkers::CallWorkers(unsigned workers, CallInterrupt* interrupt)
    : workers_(std::max(1u, workers)), interrupt_(interrupt) {}

CallWorkers::~CallWorkers() { stopAll(); }

void CallWorkers::run(unsigned count, const std::function<void(unsigned)>& work) {
    if (count <= 1 || workers_ == 1) {
        for (unsigned k = 0; k < count; ++k) work(k);
        return;
    }
    std::vector<std::exception_ptr> failures(count);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work_ = &work;
        failures_ = &failures;
        busy_ = workers_ - 1;
        ++phase_;
    }
    wake_.notify_all();
    // Threads started now take their share of this phase at once, while
    // the calling thread starts the others (some tens of microseconds each).
    start();
    share(0, work, failures);
    waitForPhase();
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

void CallWorkers::start() {
    if (!pool_.empty()) return;
    pool_.reserve(workers_ - 1);
    try {
        for (unsigned w = 1; w < workers_; ++w) pool_.emplace_back([this, w] { serve(w); });
    } catch (...) {
        if (interrupt_ != nullptr) interrupt_->request();
        stopAll();
        throw;
    }
}

// Thread w's share of a phase, each failure kept in its place.
void CallWorkers::share(unsigned w, const std::function<void(unsigned)>& work,
                        std::vector<std::exception_ptr>& failures) {
    for (std::size_t k = w; k < failures.size(); k += workers_) {
        try {
            work(static_cast<unsigned>(k));
        } catch (...) {
            failures[k] = std::current_exception();
        }
    }
}

void CallWorkers::serve(unsigned w) {
    unsigned long long seen = 0;
    for (;;) {
        const std::function<void(unsigned)>* work = nullptr;
        std::vector<std::exception_ptr>* failures = nullptr;
        spinWhile([&] { return !stop_.load() && phase_.load() == seen; });
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || phase_ != seen; });
            if (stop_) return;
            seen = phase_;
            work = work_;
            failures = failures_;
        }
        share(w, *work, *failures);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --busy_;
        }
        done_.notify_all();
    }
}

void CallWorkers::waitForPhase() {
    spinWhile([this] { return busy_.load() != 0; });
    std::unique_lock<std::mutex> lock(mutex_);
    if (interrupt_ == nullptr) {
        done_.wait(lock, [this] { return busy_ == 0; });
        return;
    }
    while (busy_ != 0) {
        lock.unlock();
        interrupt_->pollHost();
        lock.lock();
        done_.wait_for(lock, std::chrono::milliseconds(5), [this] { return busy_ == 0; });
    }
}

void CallWorkers::stopAll() noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : pool_) thread.join();
    pool_.clear();
}

StepBlocks::StepBlocks(std::size_t begin, std::size_t end, unsigned workers, std::size_t fewest, std::size_t most)
    : next_(begin),
      end_(end),
      shareDivisor_(2 * std::size_t(std::max(1u, workers))),
      fewest_(workers <= 1 ? std::max<std::size_t>(1, most) : std::max<std::size_t>(1, fewest)),
      most_(std::max<std::size_t>(1, most)) {}

bool StepBlocks::next(std::size_t& t0, std::size_t& t1) {
    std::size_t start = next_.load(std::memory_order_relaxed), stop = start;
    do {
        if (start >= end_) return false;
        const std::size_t share = (end_ - start) / shareDivisor_;
        const std::size_t size = std::max(fewest_, std::min(most_, share) / fewest_ * fewest_);
        stop = std::min(end_, start + std::min(most_, size));
    } while (!next_.compare_exchange_weak(start, stop, std::memory_order_relaxed));
    t0 = start;
    t1 = stop;
    return true;
}

void forEachRange(std::size_t count, unsigned workers, const std::function<void(std::size_t, std::size_t)>& run,
                  CallInterrupt* interrupt) {
    if (workers <= 1) {
        run(0, count);
        return;
    }
    CallWorkers pool(workers, interrupt);
    pool.run(workers, [&](unsigned w) { run(count * w / workers, count * (w + 1) / workers); });
}

}  // namespace tarvex
