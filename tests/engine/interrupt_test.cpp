// Ctrl-C inside the engines, in counts rather than seconds (how long a press
// takes to end a call is the figure of bench/interrupt_latency_benchmark.cpp).
// A call handed a CallInterrupt that asks at every interruption point
// (interval 0):
//  - asks its poll function on the calling thread only;
//  - on one thread, asks at least once per bounded piece of work: between
//    two questions it writes at most one step's outputs (reference), eight
//    small steps or one large one (adjoint), one block of steps (exact,
//    which combines a block's traces once its panels are read), and it asks
//    at least once per eight steps before its gradients are done;
//  - once the poll says stop, ends in CallInterrupted and never asks again;
//    on one thread it writes nothing more, on several each thread finishes
//    at most the pieces it had begun;
//  - whose poll never says stop, gives the same bits as a call without one.
// Summed calls ('Sum') and the calling thread's wait for its workers are held
// to the same questions.
#include "engine_test_support.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <thread>

#include "exact/exact_engine.h"
#include "interrupt.h"
#include "worker_ranges.h"

namespace tarvex_test {
namespace {

// Interruption points ask the host every time.
constexpr std::chrono::milliseconds kAskEveryTime(0);

// A NaN that no engine computes from finite data: an entry that still holds
// it has not been written.
double unwrittenValue() {
    const std::uint64_t bits = 0x7ff80000deadbeefULL;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

bool isUnwritten(double value) {
    const double unwritten = unwrittenValue();
    return std::memcmp(&value, &unwritten, sizeof value) == 0;
}

// The outputs of a per-step call, pre-filled so that the entries written so
// far can be counted while the call runs. The count is read on the calling
// thread while workers write (aligned doubles: each read sees the old value
// or the new one).
struct CallOutputs {
    CallOutputs(size_t dim, size_t T) : gradA(dim * dim * T, unwrittenValue()), f(T, unwrittenValue()) {}
    size_t written() const {
        size_t count = 0;
        for (const std::vector<double>* v : {&gradA, &f})
            for (const double& x : *v) count += isUnwritten(*static_cast<const volatile double*>(&x)) ? 0 : 1;
        return count;
    }
    std::vector<double> gradA, f;
};

// A host whose Ctrl-C is pressed at its n-th question (0: never). It records
// who asks, whether it is asked again once it said stop, and how many entries
// of the watched outputs were written at each question.
struct CountingHost {
    explicit CountingHost(long pressAtQuestion, const CallOutputs* watched = nullptr)
        : pressAt(pressAtQuestion), outputs(watched) {}

    const long pressAt;
    const CallOutputs* const outputs;
    const std::thread::id callingThread = std::this_thread::get_id();
    std::atomic<long> polls{0}, offThreadPolls{0}, pollsAfterPress{0};
    bool pressed = false;
    std::vector<size_t> writtenAtPolls;  // calling thread only
    size_t writtenAtPress = 0;
};

bool countingHostPoll(void* context) {
    CountingHost& host = *static_cast<CountingHost*>(context);
    if (std::this_thread::get_id() != host.callingThread) {
        ++host.offThreadPolls;
        return false;
    }
    if (host.pressed) {
        ++host.pollsAfterPress;
        return true;
    }
    const long poll = ++host.polls;
    const size_t written = host.outputs != nullptr ? host.outputs->written() : 0;
    host.writtenAtPolls.push_back(written);
    if (poll == host.pressAt) {
        host.pressed = true;
        host.writtenAtPress = written;
    }
    return host.pressed;
}

struct EngineCall {
    const char* name;
    tarvex::Method method;
    size_t dim, K, T;
};

std::ostream& operator<<(std::ostream& os, const EngineCall& c) { return os << c.name; }

// Entries of the outputs a call writes between two of its questions, at
// most, on one thread.
size_t entriesPerQuestion(const EngineCall& c, const Model& model) {
    const size_t square = c.dim * c.dim;
    switch (c.method) {
        case tarvex::Method::reference: return square;
        case tarvex::Method::adjoint: return square * (c.dim >= 16 ? 1 : 8);
        case tarvex::Method::exact: return square * tarvex::planExact(callModel(model)).layout.stepBlock;
    }
    return 0;
}

// Steps whose gradients fill the bound above.
size_t stepsPerQuestion(const EngineCall& c, const Model& model) {
    return entriesPerQuestion(c, model) / (c.dim * c.dim);
}

// Each call is several times the work that four threads may finish after a
// press; the exact engine's steps are forty blocks and a part (planned below).
const EngineCall kEngineCalls[] = {
    {"reference", tarvex::Method::reference, 4, 3, 48},
    {"exact", tarvex::Method::exact, 8, 3, 0},
    {"adjoint_large_steps", tarvex::Method::adjoint, 24, 3, 40},
    {"adjoint_small_steps", tarvex::Method::adjoint, 6, 3, 480},
};

class InterruptedCall : public testing::TestWithParam<EngineCall> {
protected:
    void SetUp() override {
        c = GetParam();
        std::mt19937_64 rng(700 + c.dim);
        model = randomModel(rng, c.dim, c.K);
        if (c.T == 0) c.T = 40 * tarvex::planExact(callModel(model)).layout.stepBlock + 5;
        data = randomSteps(rng, c.dim, c.K, c.T);
    }

    // The call with `host` asked at every interruption point; true when it
    // ended in CallInterrupted.
    bool interruptedCall(CountingHost& host, CallOutputs& out, unsigned threads) const {
        tarvex::CallInterrupt interrupt(countingHostPoll, &host, kAskEveryTime);
        try {
            tarvex::computeCall(c.method, callModel(model), stepArrays(data), out.gradA.data(), out.f.data(), threads,
                                &interrupt);
        } catch (const tarvex::CallInterrupted&) {
            return true;
        }
        return false;
    }

    // The questions a whole call on one thread, never pressed, asks before
    // its last output is written.
    long questionsWhileWriting() const {
        CallOutputs out(c.dim, c.T);
        CountingHost host(0, &out);
        EXPECT_FALSE(interruptedCall(host, out, 1));
        const size_t total = out.gradA.size() + out.f.size();
        return std::count_if(host.writtenAtPolls.begin(), host.writtenAtPolls.end(),
                             [total](size_t written) { return written < total; });
    }

    EngineCall c;
    Model model;
    StepData data;
};

TEST_P(InterruptedCall, OneThreadAsksAtLeastOncePerBoundedWork) {
    CallOutputs out(c.dim, c.T);
    CountingHost host(0, &out);
    ASSERT_FALSE(interruptedCall(host, out, 1));
    EXPECT_EQ(host.offThreadPolls.load(), 0);

    const size_t bound = entriesPerQuestion(c, model);
    std::vector<size_t> marks = host.writtenAtPolls;
    marks.insert(marks.begin(), 0);
    marks.push_back(out.written());
    EXPECT_EQ(marks.back(), out.gradA.size() + out.f.size()) << "the call left entries unwritten";
    size_t most = 0, at = 0;
    for (size_t k = 1; k < marks.size(); ++k)
        if (marks[k] - marks[k - 1] > most) {
            most = marks[k] - marks[k - 1];
            at = k;
        }
    EXPECT_LE(most, bound) << most << " entries written between question " << at - 1 << " and " << at << " of "
                           << host.polls.load() << "; at most " << bound << " (" << stepsPerQuestion(c, model)
                           << " steps of " << c.dim * c.dim << ")";
    // Where a whole block is written at once, the questions while it is
    // formed count: one per eight steps at least, before the gradients are done.
    const long whileGradients = std::count_if(host.writtenAtPolls.begin(), host.writtenAtPolls.end(),
                                              [&](size_t written) { return written < out.gradA.size(); });
    EXPECT_GE(static_cast<size_t>(whileGradients), (c.T + 7) / 8) << "questions before the gradients were done";

    // Asking changes no bit.
    std::vector<double> plain(out.gradA.size()), fPlain(c.T);
    tarvex::computeCall(c.method, callModel(model), stepArrays(data), plain.data(), fPlain.data(), 1);
    EXPECT_EQ(std::memcmp(plain.data(), out.gradA.data(), plain.size() * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(fPlain.data(), out.f.data(), fPlain.size() * sizeof(double)), 0);
}

TEST_P(InterruptedCall, OneThreadPressedHalfWayStopsAtThatQuestion) {
    const long questions = questionsWhileWriting();
    ASSERT_GE(questions, 2);
    CallOutputs out(c.dim, c.T);
    CountingHost host(questions / 2, &out);
    EXPECT_TRUE(interruptedCall(host, out, 1));
    EXPECT_EQ(host.polls.load(), questions / 2);
    EXPECT_EQ(host.pollsAfterPress.load(), 0) << "asked again after the host said stop";
    EXPECT_EQ(host.offThreadPolls.load(), 0);
    EXPECT_EQ(out.written(), host.writtenAtPress) << "entries written after the press";
    EXPECT_LT(host.writtenAtPress, out.gradA.size() + out.f.size()) << "pressed after the outputs were done";
}

// On four threads the calling thread asks for its own work and, once that is
// done, while it waits for the workers, so the number of its questions
// depends on the machine: the press comes at an early one, and at the first
// should the call end before it.
TEST_P(InterruptedCall, FourThreadsPressedMidCallStopEveryWorker) {
    constexpr unsigned kThreads = 4;
    const long questions = questionsWhileWriting();
    bool pressed = false;
    for (long pressAt = std::max(1L, questions / (2 * kThreads)); !pressed; pressAt = std::max(1L, pressAt / 2)) {
        CallOutputs out(c.dim, c.T);
        CountingHost host(pressAt, &out);
        const bool interrupted = interruptedCall(host, out, kThreads);
        EXPECT_EQ(host.offThreadPolls.load(), 0) << "a worker asked the host";
        pressed = host.pressed;
        if (!pressed) {
            ASSERT_FALSE(interrupted);
            ASSERT_GT(pressAt, 1) << "the call ended without asking the host";
            continue;
        }
        SCOPED_TRACE("pressed at question " + std::to_string(pressAt));
        EXPECT_TRUE(interrupted);
        EXPECT_EQ(host.pollsAfterPress.load(), 0) << "asked again after the host said stop";
        // Each thread finishes at most the piece it had begun and one it began
        // while the host was being asked.
        const size_t late = out.written() - host.writtenAtPress;
        EXPECT_LE(late, 2 * kThreads * entriesPerQuestion(c, model)) << late << " entries written after the press";
    }
}

// Calls summed over the steps keep nothing per step to count: their
// questions are counted instead, at least one per bounded number of steps on
// one thread, and a press ends them at that question on one thread and on four.
TEST_P(InterruptedCall, SummedCallsAskAndStop) {
    std::vector<double> gradA(c.dim * c.dim);
    double f = 0.0;
    const auto summedCall = [&](CountingHost& host, unsigned threads) {
        tarvex::CallInterrupt interrupt(countingHostPoll, &host, kAskEveryTime);
        try {
            tarvex::computeSummedCall(c.method, callModel(model), stepArrays(data), gradA.data(), &f, threads,
                                      &interrupt);
        } catch (const tarvex::CallInterrupted&) {
            return true;
        }
        return false;
    };
    CountingHost whole(0);
    ASSERT_FALSE(summedCall(whole, 1));
    const size_t steps = stepsPerQuestion(c, model);
    EXPECT_GE(static_cast<size_t>(whole.polls.load()), (c.T + steps - 1) / steps)
        << "fewer questions than one per " << steps << " steps";

    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        CountingHost host(threads == 1 ? whole.polls.load() / 2 : 1);
        EXPECT_TRUE(summedCall(host, threads));
        EXPECT_EQ(host.polls.load(), host.pressAt);
        EXPECT_EQ(host.pollsAfterPress.load(), 0) << "asked again after the host said stop";
        EXPECT_EQ(host.offThreadPolls.load(), 0) << "a worker asked the host";
    }
}

std::string engineCallName(const testing::TestParamInfo<EngineCall>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Engines, InterruptedCall, testing::ValuesIn(kEngineCalls), engineCallName);

// The calling thread's own share ends at once and its worker's only when the
// call is interrupted: the press can only come while the calling thread
// waits, and it must still ask, and then stop the worker. The worker gives
// up after far more interruption points than the wait needs, so that a
// calling thread that does not ask fails the test rather than hanging it.
TEST(InterruptWhileWaiting, TheCallingThreadKeepsAsking) {
    for (const long pressAt : {1L, 3L}) {
        SCOPED_TRACE("pressed at question " + std::to_string(pressAt));
        std::atomic<bool> workerGaveUp{false};
        CountingHost host(pressAt);
        tarvex::CallInterrupt interrupt(countingHostPoll, &host, kAskEveryTime);
        tarvex::CallWorkers workers(2, &interrupt);
        // Share 0 is the calling thread's: it asks nothing itself, so every
        // question comes from its wait.
        EXPECT_THROW(workers.run(2,
                                 [&](unsigned k) {
                                     if (k == 0) return;
                                     for (long long n = 0; n < (1LL << 32); ++n) tarvex::interruptionPoint(&interrupt);
                                     workerGaveUp = true;
                                 }),
                     tarvex::CallInterrupted);
        EXPECT_FALSE(workerGaveUp.load()) << "the calling thread did not ask while it waited";
        EXPECT_EQ(host.polls.load(), pressAt);
        EXPECT_EQ(host.pollsAfterPress.load(), 0);
        EXPECT_EQ(host.offThreadPolls.load(), 0);
    }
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
        CountingHost host(1);
        tarvex::CallInterrupt interrupt(countingHostPoll, &host, kAskEveryTime);
        tarvex::CallWorkers callWorkers(workers, &interrupt);
        tarvex::ExactPlan plan;
        EXPECT_THROW(plan = tarvex::planExact(callModel(model), tarvex::ExactTuning{}, callWorkers),
                     tarvex::CallInterrupted);
        EXPECT_EQ(host.polls.load(), host.pressAt);
        EXPECT_EQ(host.pollsAfterPress.load(), 0);
        EXPECT_EQ(host.offThreadPolls.load(), 0);
    }

    // Without a press, one worker asks once per panel at least.
    CountingHost quiet(0);
    tarvex::CallInterrupt interrupt(countingHostPoll, &quiet, kAskEveryTime);
    tarvex::CallWorkers one(1, &interrupt);
    const tarvex::ExactPlan plan = tarvex::planExact(callModel(model), tarvex::ExactTuning{}, one);
    EXPECT_GE(static_cast<size_t>(quiet.polls.load()), plan.layout.panels);
}

// A call whose poll never says stop gives the bits of a call without one, on
// one thread and on several.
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
            CountingHost host(0);
            tarvex::CallInterrupt interrupt(countingHostPoll, &host, kAskEveryTime);
            tarvex::computeCall(method, callModel(model), stepArrays(data), asked.data(), fAsked.data(), threads,
                                &interrupt);
            EXPECT_GT(host.polls.load(), 0);
            EXPECT_EQ(std::memcmp(plain.data(), asked.data(), plain.size() * sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(fPlain.data(), fAsked.data(), fPlain.size() * sizeof(double)), 0);
        }
}

// An interruption point does nothing without an interrupt; on the thread
// that made the interrupt it asks the host, on any other it only reads the
// flag; once the host said stop, it is not asked again.
TEST(InterruptionPoint, AsksOnTheCallingThreadOnly) {
    EXPECT_NO_THROW(tarvex::interruptionPoint(nullptr));
    CountingHost host(1);
    tarvex::CallInterrupt interrupt(countingHostPoll, &host, kAskEveryTime);
    std::thread other([&] { EXPECT_NO_THROW(tarvex::interruptionPoint(&interrupt)); });
    other.join();
    EXPECT_EQ(host.polls.load(), 0);
    EXPECT_THROW(tarvex::interruptionPoint(&interrupt), tarvex::CallInterrupted);
    EXPECT_EQ(host.polls.load(), 1);
    std::thread after([&] { EXPECT_THROW(tarvex::interruptionPoint(&interrupt), tarvex::CallInterrupted); });
    after.join();
    EXPECT_THROW(tarvex::interruptionPoint(&interrupt), tarvex::CallInterrupted);
    EXPECT_EQ(host.polls.load(), 1);
    EXPECT_EQ(host.pollsAfterPress.load(), 0);
    EXPECT_EQ(host.offThreadPolls.load(), 0);
}

}  // namespace
}  // namespace tarvex_test
