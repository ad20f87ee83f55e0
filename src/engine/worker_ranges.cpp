#include "worker_ranges.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvex {

namespace {

// Workers still running; the calling thread waits on it while asking the host.
class WorkerCountdown {
public:
    explicit WorkerCountdown(unsigned running) : running_(running) {}
    void finished() {
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
        done_.notify_all();
    }
    void waitAsking(CallInterrupt& interrupt) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (running_ != 0) {
            lock.unlock();
            interrupt.pollHost();
            lock.lock();
            done_.wait_for(lock, std::chrono::milliseconds(5), [this] { return running_ == 0; });
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    unsigned running_;
};

}  // namespace

void forEachRange(std::size_t count, unsigned workers, const std::function<void(std::size_t, std::size_t)>& run,
                  CallInterrupt* interrupt) {
    if (workers <= 1) {
        run(0, count);
        return;
    }
    WorkerCountdown countdown(workers - 1);
    std::vector<std::exception_ptr> failures(workers);
    auto guarded = [&](unsigned w) {
        try {
            run(count * w / workers, count * (w + 1) / workers);
        } catch (...) {
            failures[w] = std::current_exception();
        }
    };
    auto worker = [&](unsigned w) {
        guarded(w);
        countdown.finished();
    };
    std::vector<std::thread> pool;
    pool.reserve(workers - 1);
    try {
        for (unsigned w = 1; w < workers; ++w) pool.emplace_back(worker, w);
    } catch (...) {
        if (interrupt != nullptr) interrupt->request();
        for (std::thread& thread : pool) thread.join();
        throw;
    }
    guarded(0);
    if (interrupt != nullptr) countdown.waitAsking(*interrupt);
    for (std::thread& thread : pool) thread.join();
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

}  // namespace tarvex
