// Ctrl-C inside the engines: a call handed a CallInterrupt asks its poll
// function on the calling thread only, and once the poll says stop, every
// engine ends within 0.5 s with CallInterrupted, on one thread and on
// several, also while the calling thread waits for its workers. A call whose
// poll never says stop gives the same bits as a call without interrupt.
#include "engine_test_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "exact/exact_engine.h"
#include "interrupt.h"

namespace tarvex_test {
namespace {

typedef std::chrono::steady_clock Clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// A host whose Ctrl-C is pressed at a planned moment; it records who asks.
struct PlannedHost {
    Clock::time_point pressAt;
    std::thread::id callingThread = std::this_thread::get_id();
    std::atomic<long> polls{0}, offThreadPolls{0}, pollsAfterPress{0};
};

bool plannedHostPoll(void* context) {
    PlannedHost& host = *static_cast<PlannedHost*>(context);
    ++host.polls;
    if (std::this_thread::get_id() != host.callingThread) ++host.offThreadPolls;
    const bool pressed = Clock::now() >= host.pressAt;
    if (pressed) ++host.pollsAfterPress;
    return pressed;
}

// T steps whose data repeat with a short period. The posCovE pages, the
// bulk of the data, are one small shared buffer mapped over and over into
// one contiguous range, so that a call of seconds needs megabytes, not
// gigabytes.
class RepeatingSteps {
public:
    RepeatingSteps(std::mt19937_64& rng, size_t dim, size_t K, size_t T) : T_(T) {
        const size_t dimE = dim * K, pageBytes = dimE * dimE * sizeof(double);
        const size_t systemPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t period = systemPage / std::gcd(systemPage, pageBytes);  // pages per whole system pages
        const StepData block = randomSteps(rng, dim, K, period);
        for (size_t t = 0; t < T; ++t) {
            const size_t b = t % period;
            xtp1_.insert(xtp1_.end(), block.xtp1.begin() + b * dim, block.xtp1.begin() + (b + 1) * dim);
            xt_.insert(xt_.end(), block.xt.begin() + b * dim, block.xt.begin() + (b + 1) * dim);
            posMeanE_.insert(posMeanE_.end(), block.posMeanE.begin() + b * dimE,
                             block.posMeanE.begin() + (b + 1) * dimE);
        }
        blockBytes_ = period * pageBytes;
        copies_ = (T + period - 1) / period;
        const int fd = memfd_create("tarvex-pages", 0);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(blockBytes_)) != 0 ||
            write(fd, block.posCovE.data(), blockBytes_) != static_cast<ssize_t>(blockBytes_))
            throw std::runtime_error("memfd for the repeated pages");
        void* range = mmap(nullptr, blockBytes_ * copies_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (range == MAP_FAILED) throw std::runtime_error("mmap of the page range");
        pages_ = static_cast<double*>(range);
        for (size_t c = 0; c < copies_; ++c)
            if (mmap(reinterpret_cast<char*>(range) + c * blockBytes_, blockBytes_, PROT_READ, MAP_SHARED | MAP_FIXED,
                     fd, 0) == MAP_FAILED)
                throw std::runtime_error("mmap of a page copy");
        close(fd);
    }
    ~RepeatingSteps() { munmap(pages_, blockBytes_ * copies_); }
    RepeatingSteps(const RepeatingSteps&) = delete;
    RepeatingSteps& operator=(const RepeatingSteps&) = delete;

    tarvex::StepArrays arrays() const { return {xtp1_.data(), xt_.data(), posMeanE_.data(), pages_, T_}; }

private:
    size_t T_;
    std::vector<double> xtp1_, xt_, posMeanE_;
    double* pages_ = nullptr;
    size_t blockBytes_ = 0, copies_ = 0;
};

struct LongCall {
    const char* name;
    tarvex::Method method;
    size_t dim, K, T;
    unsigned threads;
};

std::ostream& operator<<(std::ostream& os, const LongCall& c) { return os << c.name; }

// Each call takes about two seconds or more on a 2026 server core without
// the interrupt (a reference step at dim 12 takes two seconds by itself).
const LongCall kLongCalls[] = {
    {"reference_one_thread", tarvex::Method::reference, 12, 3, 2, 1},
    {"reference_four_threads", tarvex::Method::reference, 12, 3, 8, 4},
    {"exact_one_thread", tarvex::Method::exact, 48, 3, 250, 1},
    {"exact_four_threads", tarvex::Method::exact, 48, 3, 1000, 4},
    {"adjoint_one_thread", tarvex::Method::adjoint, 64, 8, 300, 1},
    {"adjoint_four_threads", tarvex::Method::adjoint, 64, 8, 1200, 4},
};

class InterruptedCall : public testing::TestWithParam<LongCall> {};

TEST_P(InterruptedCall, EndsWithinHalfASecondOfThePress) {
    const LongCall c = GetParam();
    std::mt19937_64 rng(700 + c.dim);
    const Model model = randomModel(rng, c.dim, c.K);
    const RepeatingSteps data(rng, c.dim, c.K, c.T);
    std::vector<double> out(c.dim * c.dim * c.T), f(c.T);

    PlannedHost host;
    host.pressAt = Clock::now() + std::chrono::milliseconds(200);
    tarvex::CallInterrupt interrupt(plannedHostPoll, &host);
    bool interrupted = false;
    try {
        tarvex::computeCall(c.method, callModel(model), data.arrays(), out.data(), f.data(), c.threads, &interrupt);
    } catch (const tarvex::CallInterrupted&) {
        interrupted = true;
    }
    const Clock::time_point end = Clock::now();
    ASSERT_TRUE(interrupted) << "the call ended before the press (make it longer) or ignored it";
    EXPECT_LT(secondsBetween(host.pressAt, end), 0.5);
    EXPECT_EQ(host.offThreadPolls.load(), 0) << "a worker asked the host";
    EXPECT_EQ(host.pollsAfterPress.load(), 1) << "asked again after the host said stop";
}

std::string longCallName(const testing::TestParamInfo<LongCall>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Engines, InterruptedCall, testing::ValuesIn(kLongCalls), longCallName);

// The calling thread's own steps end long before its worker's: the press
// then comes while it waits, and it must still see it.
TEST(InterruptWhileWaiting, TheCallingThreadKeepsAsking) {
    std::mt19937_64 rng(710);
    const size_t dim = 10, K = 3;
    const Model model = randomModel(rng, dim, K);
    const StepData one = randomSteps(rng, dim, K, 1);
    const StepData data = randomSteps(rng, dim, K, 5);
    std::vector<double> out(dim * dim * 8);

    // A call that ends before the press shows nothing (a busy machine can run
    // the call faster than the step measured just before): measure and try again.
    bool conclusive = false;
    for (int attempt = 0; attempt < 3 && !conclusive; ++attempt) {
        const Clock::time_point start = Clock::now();
        tarvex::computeCall(tarvex::Method::reference, callModel(model), stepArrays(one), out.data(), nullptr, 1);
        const double stepSeconds = secondsBetween(start, Clock::now());

        // Two workers over 5 steps: the calling thread runs steps 0-1, its worker 2-4.
        PlannedHost host;
        host.pressAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(2.4 * stepSeconds));
        tarvex::CallInterrupt interrupt(plannedHostPoll, &host);
        bool interrupted = false;
        try {
            tarvex::computeCall(tarvex::Method::reference, callModel(model), stepArrays(data), out.data(), nullptr,
                                2, &interrupt);
        } catch (const tarvex::CallInterrupted&) {
            interrupted = true;
        }
        const Clock::time_point end = Clock::now();
        if (!interrupted && end < host.pressAt) continue;
        conclusive = true;
        EXPECT_TRUE(interrupted) << "the call ran on after the press";
        const double late = secondsBetween(host.pressAt, end);
        EXPECT_LT(late, std::min(0.5, 0.5 * stepSeconds)) << "one step takes " << stepSeconds << " s";
        EXPECT_EQ(host.offThreadPolls.load(), 0);
    }
    EXPECT_TRUE(conclusive) << "every call ended before its press";
}

// A host whose Ctrl-C is pressed at its n-th question.
struct CountingHost {
    long pressAt;
    std::thread::id callingThread = std::this_thread::get_id();
    std::atomic<long> polls{0}, offThreadPolls{0};
};

bool countingHostPoll(void* context) {
    CountingHost& host = *static_cast<CountingHost*>(context);
    if (std::this_thread::get_id() != host.callingThread) ++host.offThreadPolls;
    return ++host.polls >= host.pressAt;
}

// Ctrl-C while four workers build the kept tables of a plan. At dim 16 the
// calling thread asks once per panel it builds (the first panel is its own,
// of 32 in all): the press comes at its first. The plan ends in
// CallInterrupted, asked on the calling thread only and not again after the
// press.
TEST(InterruptWhilePlanning, TheWorkersStopBuildingTheTables) {
    std::mt19937_64 rng(730);
    const Model model = randomModel(rng, 16, 3);
    for (const unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        CountingHost host;
        host.pressAt = 1;
        tarvex::CallInterrupt interrupt(countingHostPoll, &host, std::chrono::milliseconds(0));
        tarvex::CallWorkers callWorkers(workers, &interrupt);
        tarvex::ExactPlan plan;
        EXPECT_THROW(plan = tarvex::planExact(callModel(model), tarvex::ExactTuning{}, callWorkers),
                     tarvex::CallInterrupted);
        EXPECT_EQ(host.polls.load(), host.pressAt);
        EXPECT_EQ(host.offThreadPolls.load(), 0);
    }
}

bool neverPressed(void* context) {
    ++*static_cast<long*>(context);
    return false;
}

TEST(InterruptNeverPressed, SameBitsAsWithoutInterrupt) {
    const tarvex::Method methods[] = {tarvex::Method::reference, tarvex::Method::exact, tarvex::Method::adjoint};
    std::mt19937_64 rng(720);
    const size_t dim = 4, K = 3, T = 40;
    const Model model = randomModel(rng, dim, K, false);
    const StepData data = randomSteps(rng, dim, K, T);
    for (const tarvex::Method method : methods)
        for (const unsigned threads : {1u, 3u}) {
            SCOPED_TRACE("method " + std::to_string(static_cast<int>(method)) + ", threads " +
                         std::to_string(threads));
            std::vector<double> plain(dim * dim * T), asked(dim * dim * T), fPlain(T), fAsked(T);
            tarvex::computeCall(method, callModel(model), stepArrays(data), plain.data(), fPlain.data(), threads);
            long polls = 0;
            tarvex::CallInterrupt interrupt(neverPressed, &polls, std::chrono::milliseconds(0));
            tarvex::computeCall(method, callModel(model), stepArrays(data), asked.data(), fAsked.data(), threads,
                                &interrupt);
            EXPECT_GT(polls, 0);
            EXPECT_EQ(std::memcmp(plain.data(), asked.data(), plain.size() * sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(fPlain.data(), fAsked.data(), fPlain.size() * sizeof(double)), 0);
        }
}

// An interruption point does nothing without an interrupt; on the thread
// that made the interrupt it asks the host, on any other it only reads the
// flag.
TEST(InterruptionPoint, AsksOnTheCallingThreadOnly) {
    EXPECT_NO_THROW(tarvex::interruptionPoint(nullptr));
    PlannedHost host;
    host.pressAt = Clock::now();
    tarvex::CallInterrupt interrupt(plannedHostPoll, &host);
    std::thread other([&] { EXPECT_NO_THROW(tarvex::interruptionPoint(&interrupt)); });
    other.join();
    EXPECT_EQ(host.polls.load(), 0);
    EXPECT_THROW(tarvex::interruptionPoint(&interrupt), tarvex::CallInterrupted);
    EXPECT_EQ(host.polls.load(), 1);
    std::thread after([&] { EXPECT_THROW(tarvex::interruptionPoint(&interrupt), tarvex::CallInterrupted); });
    after.join();
    EXPECT_EQ(host.polls.load(), 1);
}

}  // namespace
}  // namespace tarvex_test
