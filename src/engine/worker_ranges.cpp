// The worker set of the module and the calls that borrow from it.
//
// Kept threads. Each is idle (parked: spinning briefly, then asleep on its own
// condition) or lent to one CallWorkers, for which it serves that call's
// phases until the call ends; then it is idle again. A call takes idle
// threads first and starts new ones only when none is idle, so the set grows
// to the most threads that calls have held at once. Each kept thread has its
// own lock and conditions, owned by the set, so that a call that ends waits
// for its threads on state that outlives it.
//
// Ends of the module. stopKeptWorkers (the host's exit handler) joins the idle
// threads. Where the host unloads the module or the process exits without it,
// the set's static destructor stops them: on Linux it joins them; on Windows
// it cannot (the loader lock is held while a library's destructors run, and a
// thread that exits needs it; at process exit the threads are already gone),
// so it waits a moment for each to be asleep and leaves them so, on memory
// that is never freed: nothing wakes them, and the process ends them. A forked
// child inherits none of the threads: the set notices that its process
// changed and forgets them.
#include "worker_ranges.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace tarvex {

namespace {

// Spins (yielding) while `waiting` holds, for a short while at most.
template <class Waiting>
void spinWhile(Waiting waiting) {
    constexpr std::chrono::microseconds kSpin(50);
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (waiting() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

// Which process this is: a forked child has the parent's memory but none of
// its other threads. Windows has no fork.
unsigned long currentProcess() {
#if defined(_WIN32)
    return 0;
#else
    return static_cast<unsigned long>(getpid());
#endif
}

}  // namespace

namespace worker_detail {

struct KeptThread {
    std::mutex mutex;
    std::condition_variable wake, finished;
    // Changed under mutex; read without it while the thread spins.
    std::atomic<bool> hasTask{false}, stop{false};
    // Asleep on `wake` (for the module's unload on Windows).
    std::atomic<bool> parked{false};
    // The task: task(context, worker), until it returns.
    void (*task)(void*, unsigned) = nullptr;
    void* context = nullptr;
    unsigned worker = 0;
    // Set by stopKeptWorkers while the thread is lent: joined when given back.
    bool retire = false;
    std::thread thread;
};

}  // namespace worker_detail

using worker_detail::KeptThread;

namespace {

void keptThreadMain(KeptThread* t) {
    for (;;) {
        spinWhile([t] { return !t->hasTask.load() && !t->stop.load(); });
        void (*task)(void*, unsigned) = nullptr;
        void* context = nullptr;
        unsigned worker = 0;
        {
            std::unique_lock<std::mutex> lock(t->mutex);
            while (!t->hasTask && !t->stop) {
                t->parked = true;
                t->wake.wait(lock);
                t->parked = false;
            }
            if (!t->hasTask) return;
            task = t->task;
            context = t->context;
            worker = t->worker;
        }
        task(context, worker);
        std::lock_guard<std::mutex> lock(t->mutex);
        t->hasTask = false;
        t->finished.notify_all();
    }
}

void stopAndJoin(std::unique_ptr<KeptThread> t) noexcept {
    {
        std::lock_guard<std::mutex> lock(t->mutex);
        t->stop = true;
    }
    t->wake.notify_all();
    t->thread.join();
}

// The module's threads between calls.
class KeptThreads {
public:
    KeptThreads() : process_(currentProcess()) {}
    KeptThreads(const KeptThreads&) = delete;
    KeptThreads& operator=(const KeptThreads&) = delete;
    ~KeptThreads() { unload(); }

    // A thread that runs task(context, worker) at once: an idle one, or a new
    // one. Throws what starting a thread throws.
    KeptThread* lend(void (*task)(void*, unsigned), void* context, unsigned worker) {
        std::unique_lock<std::mutex> lock(mutex_);
        forgetIfForked();
        if (!idle_.empty()) {
            KeptThread* t = idle_.back();
            idle_.pop_back();
            lock.unlock();
            {
                std::lock_guard<std::mutex> threadLock(t->mutex);
                t->task = task;
                t->context = context;
                t->worker = worker;
                t->hasTask = true;
            }
            t->wake.notify_one();
            return t;
        }
        // Room first, so that nothing can fail once the thread runs.
        all_.reserve(all_.size() + 1);
        idle_.reserve(all_.size() + 1);
        std::unique_ptr<KeptThread> fresh(new KeptThread);
        fresh->task = task;
        fresh->context = context;
        fresh->worker = worker;
        fresh->hasTask = true;
        KeptThread* t = fresh.get();
        fresh->thread = std::thread(keptThreadMain, t);
        all_.push_back(std::move(fresh));
        return t;
    }

    // Back from a call: waits until the thread's task has returned.
    void giveBack(KeptThread* t) noexcept {
        {
            std::unique_lock<std::mutex> threadLock(t->mutex);
            t->finished.wait(threadLock, [t] { return !t->hasTask; });
        }
        std::unique_ptr<KeptThread> retired;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!t->retire) {
                idle_.push_back(t);  // never reallocates (lend reserved room)
                return;
            }
            retired = take(t);
        }
        if (retired) stopAndJoin(std::move(retired));
    }

    // One idle thread at a time (nothing to allocate: the host's exit
    // handler calls this); the lent ones are joined when given back.
    void stop() noexcept {
        for (;;) {
            std::unique_ptr<KeptThread> idle;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                forgetIfForked();
                if (idle_.empty()) {
                    for (const std::unique_ptr<KeptThread>& t : all_) t->retire = true;
                    return;
                }
                idle = take(idle_.back());
                idle_.pop_back();
            }
            stopAndJoin(std::move(idle));
        }
    }

private:
    // The owning pointer of t, out of all_.
    std::unique_ptr<KeptThread> take(KeptThread* t) {
        for (std::unique_ptr<KeptThread>& owned : all_)
            if (owned.get() == t) {
                std::unique_ptr<KeptThread> out = std::move(owned);
                owned = std::move(all_.back());
                all_.pop_back();
                return out;
            }
        return nullptr;
    }

    // In a forked child the threads of the parent do not exist: their state
    // is left as it is (never freed, never joined) and the set starts empty.
    void forgetIfForked() {
        const unsigned long process = currentProcess();
        if (process == process_) return;
        for (std::unique_ptr<KeptThread>& t : all_) t.release();
        all_.clear();
        idle_.clear();
        process_ = process;
    }

    void unload() noexcept {
#if defined(_WIN32)
        // No join (see the top of this file): a moment for every idle thread
        // to fall asleep, then every thread is left as it is.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        for (KeptThread* t : idle_)
            while (!t->parked.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        for (std::unique_ptr<KeptThread>& t : all_) t.release();
#else
        if (currentProcess() != process_) {
            for (std::unique_ptr<KeptThread>& t : all_) t.release();
            return;
        }
        for (KeptThread* t : idle_) stopAndJoin(take(t));
        // Threads a running call still holds are left to it.
        for (std::unique_ptr<KeptThread>& t : all_) t.release();
#endif
        all_.clear();
        idle_.clear();
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<KeptThread>> all_;  // idle and lent
    std::vector<KeptThread*> idle_;
    unsigned long process_;
};

// Whether the set exists (it is made at first use and destroyed with the
// module's statics): a host that runs its exit handler after that finds
// nothing to stop.
std::atomic<bool> keptThreadsAlive{false};

KeptThreads& keptThreads() {
    struct Set : KeptThreads {
        Set() { keptThreadsAlive = true; }
        ~Set() { keptThreadsAlive = false; }
    };
    static Set set;
    return set;
}

}  // namespace

unsigned workerCount(unsigned threads, std::size_t items) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(items, 1)));
}

WorkRange workRange(std::size_t count, unsigned parts, unsigned w) {
    const std::size_t n = std::max(1u, parts);
    return WorkRange{count * w / n, count * (w + 1) / n};
}

void stopKeptWorkers() noexcept {
    if (keptThreadsAlive.load()) keptThreads().stop();
}

CallWorkers::CallWorkers(unsigned workers, CallInterrupt* interrupt)
    : workers_(std::max(1u, workers)), interrupt_(interrupt) {}

CallWorkers::~CallWorkers() { release(); }

void CallWorkers::run(unsigned count, const std::function<void(unsigned)>& work) {
    if (count <= 1 || workers_ == 1 || threadsFailed_) {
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
    // Threads borrowed now take their share of this phase at once, while the
    // calling thread borrows the others.
    start();
    share(0, work, failures);
    waitForPhase();
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

void CallWorkers::serveOn(void* self, unsigned w) { static_cast<CallWorkers*>(self)->serve(w); }

void CallWorkers::start() {
    if (started_) return;
    started_ = true;
    try {
        borrowed_.reserve(workers_ - 1);
        for (unsigned w = 1; w < workers_; ++w) borrowed_.push_back(keptThreads().lend(&CallWorkers::serveOn, this, w));
    } catch (...) {
        // The threads that run finish their share of this phase; the call
        // ends in the failure, and later phases (if the caller goes on) run
        // on the calling thread.
        threadsFailed_ = true;
        if (interrupt_ != nullptr) interrupt_->request();
        release();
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

void CallWorkers::release() noexcept {
    if (borrowed_.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (KeptThread* t : borrowed_) keptThreads().giveBack(t);
    borrowed_.clear();
}

void forEachRange(CallWorkers& workers, std::size_t count, const std::function<void(std::size_t, std::size_t)>& run) {
    const unsigned parts = workerCount(workers.size(), count);
    if (parts <= 1) {
        run(0, count);
        return;
    }
    workers.run(parts, [&](unsigned w) {
        const WorkRange range = workRange(count, parts, w);
        run(range.begin, range.end);
    });
}

void forEachRange(std::size_t count, unsigned workers, const std::function<void(std::size_t, std::size_t)>& run,
                  CallInterrupt* interrupt) {
    CallWorkers own(workers, interrupt);
    forEachRange(own, count, run);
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

}  // namespace tarvex
