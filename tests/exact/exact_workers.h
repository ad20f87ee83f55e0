// Worker runners for tarvex::exactCallSteps in tests: one thread per worker
// (worker 0 on the calling thread, the first failure rethrown after all have
// joined, as computeCall does), or every worker in turn on the calling thread.
#ifndef TARVEX_TEST_EXACT_WORKERS_H
#define TARVEX_TEST_EXACT_WORKERS_H

#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "exact/exact_engine.h"

namespace tarvex_test {

inline void onThreads(unsigned workers, const std::function<void(unsigned)>& work) {
    std::vector<std::exception_ptr> failures(workers);
    auto guarded = [&](unsigned w) {
        try {
            work(w);
        } catch (...) {
            failures[w] = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    for (unsigned w = 1; w < workers; ++w) pool.emplace_back(guarded, w);
    guarded(0);
    for (std::thread& thread : pool) thread.join();
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

inline void inTurn(unsigned workers, const std::function<void(unsigned)>& work) {
    for (unsigned w = 0; w < workers; ++w) work(w);
}

}  // namespace tarvex_test

#endif
