// Speed of Tarvex's engines (Google Benchmark). One run measures:
//   - time per step of the reference, the exact and the adjoint engine at
//     dim 10, numLag 3, and the speedups (exact against reference, adjoint
//     against exact);
//   - the adjoint engine against the exact engine at dim 50, numLag 3, where
//     the exact engine's tables do not fit its cache and every exactSteps call
//     rebuilds them: a call of all T = 120 steps per iteration carries the
//     rebuild once, and a call of one step measures the rebuild itself;
//   - the exact engine's throughput at dim 20, numLag 3, T 1000, and the
//     adjoint engine's at dim 20 and dim 50, T 1000, in multiply-adds per
//     second (each engine's own count per step, see exactMaddsPerStep and
//     adjointMaddsPerStep), against this machine's peak of separate vector
//     multiplies and adds, measured in the same run;
//   - thread scaling of whole calls through computeCall at T 2000 for 1, 2, 4
//     and 8 threads (exact at dim 20, adjoint at dim 50, numLag 3), in wall
//     clock time, plan included, each plan's time on its own, and the same
//     thread counts running the peak kernel at once (what the machine gives);
//   - time per step against dim (exact 2..20, reference 2..8, adjoint 2..64,
//     numLag 3), written to a CSV file for bench/plot_scaling.m.
// A summary follows Google Benchmark's table; --summary=FILE writes it to a
// file as well.
//
//   tarvex_engine_benchmark [--csv=FILE] [--summary=FILE] [Google Benchmark flags]
//
// An engine is one entry of engines(); a new kind of case is one more
// register...() function called from main.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "adjoint/adjoint_engine.h"
#include "exact/exact_engine.h"
#include "tarvex_engine.h"

namespace {

using tarvex::CallModel;
using tarvex::Method;
using tarvex::StepArrays;

// ---- Work per step ---------------------------------------------------------------

double exactMaddsPerStep(std::size_t dim, std::size_t numLag) {
    const double d = static_cast<double>(dim), L = static_cast<double>(numLag);
    return (L * L + L + 1.0) * d * d * d * d;
}

// The multiply-adds adjointSteps performs per step, counted from its loops
// (a product or a sum alone is not counted: the rank-one start of the
// gradient, the 0.5 * page entries for numLag 2, the final N_1 sum):
//   vectors      A^numLag xt, A^l mu_l (l = 1 .. numLag-1), W res, W Atilde mu,
//                (A^(numLag-1))' r, and for numLag >= 2 A xt   (numLag + 3 or + 4) dim^2
//   outer products  one added, numLag-1 subtracted              numLag dim^2
//   page rows       (numLag >= 3) 2 (numLag-1) numLag dim^2
//   covariance      numLag-1 products dim x stackRows x dim, stackRows = numLag dim
//                   (2 numLag dim = 4 dim for numLag 2)
//   chain           A * N_(k+1), numLag-2 products of dim^3
//   gradient        N_k * A^(k-1) for k >= 2, numLag-2 products of dim^3
// For numLag >= 3 the cubic part is (numLag^2 + numLag - 4) dim^3; numLag 2
// takes 4 dim^3 and numLag 1 none.
double adjointMaddsPerStep(std::size_t dim, std::size_t numLag) {
    const double d = static_cast<double>(dim), L = static_cast<double>(numLag);
    double quadratic = L + 3.0;
    double cubic = 0.0;
    if (numLag >= 2) {
        quadratic += 1.0 + L;
        if (numLag >= 3) quadratic += 2.0 * (L - 1.0) * L;
        const double stackRowsPerDim = numLag == 2 ? 4.0 : L;
        cubic = (L - 1.0) * stackRowsPerDim + 2.0 * (L - 2.0);
    }
    return cubic * d * d * d + quadratic * d * d;
}

// ---- Engines ---------------------------------------------------------------------

// Runs steps [tBegin, tEnd) of a planned call into out.
typedef std::function<void(const StepArrays&, std::size_t, std::size_t, double*)> StepRunner;

struct Engine {
    std::string name;
    Method method;                                      // the same engine through computeCall
    double (*maddsPerStep)(std::size_t, std::size_t);   // nullptr: no throughput counted
    std::function<StepRunner(const CallModel&)> plan;  // the call's step-invariant work
};

const std::vector<Engine>& engines() {
    static const std::vector<Engine> list = {
        {"reference", Method::reference, nullptr,
         [](const CallModel& model) -> StepRunner {
             auto plan = std::make_shared<tarvex::ReferencePlan>(tarvex::planReference(model));
             return [plan](const StepArrays& s, std::size_t a, std::size_t b, double* out) {
                 tarvex::referenceSteps(*plan, s, a, b, out);
             };
         }},
        {"exact", Method::exact, exactMaddsPerStep,
         [](const CallModel& model) -> StepRunner {
             auto plan = std::make_shared<tarvex::ExactPlan>(tarvex::planExact(model));
             return [plan](const StepArrays& s, std::size_t a, std::size_t b, double* out) {
                 tarvex::exactSteps(*plan, s, a, b, out);
             };
         }},
        {"adjoint", Method::adjoint, adjointMaddsPerStep,
         [](const CallModel& model) -> StepRunner {
             auto plan = std::make_shared<tarvex::AdjointPlan>(tarvex::planAdjoint(model));
             return [plan](const StepArrays& s, std::size_t a, std::size_t b, double* out) {
                 tarvex::adjointSteps(*plan, s, a, b, out);
             };
         }},
    };
    return list;
}

const Engine& engineNamed(const std::string& name) {
    for (const Engine& e : engines())
        if (e.name == name) return e;
    throw std::invalid_argument("no engine " + name);
}

// ---- Inputs ----------------------------------------------------------------------

// A stable model and T steps of data; fixed seed per shape.
struct Call {
    CallModel model;
    std::vector<double> xtp1, xt, posMeanE, posCovE;
    std::size_t T;
    StepArrays steps() const { return {xtp1.data(), xt.data(), posMeanE.data(), posCovE.data(), T}; }
};

std::shared_ptr<Call> makeCall(std::size_t dim, std::size_t numLag, std::size_t T) {
    std::mt19937_64 rng(dim * 1000 + numLag * 10 + T);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    tarvex::Matrix A(dim, dim), W(dim, dim);
    for (std::size_t i = 0; i < dim; ++i)
        for (std::size_t j = 0; j < dim; ++j) {
            A(i, j) = 0.9 * u(rng) / static_cast<double>(dim);
            W(i, j) = (i == j ? 2.0 : 0.0) + 0.1 * u(rng);
        }
    const std::size_t dimE = dim * numLag;
    auto call = std::make_shared<Call>(Call{CallModel{A, W, dim, numLag}, std::vector<double>(T * dim),
                                            std::vector<double>(T * dim), std::vector<double>(T * dimE),
                                            std::vector<double>(T * dimE * dimE), T});
    for (std::vector<double>* v : {&call->xtp1, &call->xt, &call->posMeanE, &call->posCovE})
        for (double& x : *v) x = u(rng);
    return call;
}

// ---- Cases -----------------------------------------------------------------------

struct CaseInfo {
    std::string group;  // "compare", "versus", "percall", "throughput", "threads", "plan", "scaling"
    std::string engine;
    std::size_t dim, numLag, T;
    std::size_t stepsPerIteration;
};

std::map<std::string, CaseInfo>& cases() {
    static std::map<std::string, CaseInfo> all;
    return all;
}

std::string shapeName(std::size_t dim, std::size_t numLag) {
    return "dim:" + std::to_string(dim) + "/numLag:" + std::to_string(numLag);
}

std::string caseName(const std::string& group, const std::string& engineName, std::size_t dim, std::size_t numLag,
                     std::size_t T) {
    return group + "/" + engineName + "/" + shapeName(dim, numLag) + "/T:" + std::to_string(T);
}

std::string threadCaseName(const std::string& engineName, std::size_t dim, std::size_t numLag, std::size_t T,
                           unsigned threads) {
    return caseName("threads", engineName, dim, numLag, T) + "/threads:" + std::to_string(threads);
}

// Outputs of the comparisons (dim 10 and dim 50), keyed "group/engine", to
// check the engines agree.
struct Output {
    std::vector<double> values;
    std::size_t steps;  // steps written from step 0 on
};

std::map<std::string, Output>& comparisonOutputs() {
    static std::map<std::string, Output> all;
    return all;
}

void setStepCounters(benchmark::State& state, const Engine& engine, std::size_t dim, std::size_t numLag,
                     std::size_t stepsPerIteration) {
    const double steps = static_cast<double>(stepsPerIteration);
    state.counters["s/step"] =
        benchmark::Counter(steps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    if (engine.maddsPerStep != nullptr)
        state.counters["madd/s"] = benchmark::Counter(steps * engine.maddsPerStep(dim, numLag),
                                                      benchmark::Counter::kIsIterationInvariantRate);
}

// One case: plan once (untimed), then each iteration computes
// stepsPerIteration steps, cycling through the call's T steps. The caller sets
// the minimum time or the number of iterations.
benchmark::internal::Benchmark* registerStepCase(const std::string& group, const std::string& engineName,
                                                 std::size_t dim, std::size_t numLag, std::size_t T,
                                                 std::size_t stepsPerIteration) {
    const std::string name = caseName(group, engineName, dim, numLag, T);
    cases()[name] = CaseInfo{group, engineName, dim, numLag, T, stepsPerIteration};
    return benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
        const std::shared_ptr<Call> call = makeCall(dim, numLag, T);
        const Engine& engine = engineNamed(engineName);
        const StepRunner run = engine.plan(call->model);
        std::vector<double> out(T * dim * dim);
        std::size_t t = 0, written = 0;
        for (auto _ : state) {
            const std::size_t end = std::min(T, t + stepsPerIteration);
            run(call->steps(), t, end, out.data());
            written = std::max(written, end);
            t = (end == T) ? 0 : end;
            benchmark::ClobberMemory();
        }
        setStepCounters(state, engine, dim, numLag, stepsPerIteration);
        if (group == "compare" || group == "versus") comparisonOutputs()[group + "/" + engineName] = Output{out, written};
    })->UseRealTime()->Unit(benchmark::kMillisecond);
}

void registerComparison() {
    // The reference takes a tenth of a second or more per step here: three steps.
    registerStepCase("compare", "reference", 10, 3, 64, 1)->Iterations(3);
    registerStepCase("compare", "exact", 10, 3, 64, 64)->MinTime(0.5);
    registerStepCase("compare", "adjoint", 10, 3, 64, 64)->MinTime(0.5);
}

// dim 50: the exact engine's tables (about 600 MB) exceed its cache, so each
// exactSteps call rebuilds them. An iteration is one call of all 120 steps, so
// the rebuild is paid once per 120 steps, as in a call of T = 120; the one-step
// calls of "percall" pay it every step and so measure it.
constexpr std::size_t kVersusDim = 50, kVersusT = 120;

void registerVersus() {
    registerStepCase("versus", "exact", kVersusDim, 3, kVersusT, kVersusT)->Iterations(3);
    registerStepCase("percall", "exact", kVersusDim, 3, kVersusT, 1)->Iterations(3);
    registerStepCase("versus", "adjoint", kVersusDim, 3, kVersusT, kVersusT)->MinTime(1.0);
}

void registerThroughput() {
    registerStepCase("throughput", "exact", 20, 3, 1000, 1000)->MinTime(2.0);
    registerStepCase("throughput", "adjoint", 20, 3, 1000, 1000)->MinTime(2.0);
    registerStepCase("throughput", "adjoint", 50, 3, 1000, 1000)->MinTime(2.0);
}

// ---- Threads ----------------------------------------------------------------------

constexpr std::size_t kThreadT = 2000;
const unsigned kThreadCounts[] = {1, 2, 4, 8};

struct ThreadShape {
    const char* engine;
    std::size_t dim, numLag;
};
// Exact at dim 20 (its tables are kept), adjoint at dim 50 (about 1e6
// multiply-adds per step, a few hundred microseconds).
const ThreadShape kThreadShapes[] = {{"exact", 20, 3}, {"adjoint", 50, 3}};

// The fastest single call of every threaded case, over all its runs: on a
// machine shared with other work the mean includes the time other processes
// held the cores, the fastest call much less of it.
std::map<std::string, double>& fastestCallSeconds() {
    static std::map<std::string, double> all;
    return all;
}

void recordFastest(const std::string& name, double seconds) {
    const auto known = fastestCallSeconds().find(name);
    fastestCallSeconds()[name] = known == fastestCallSeconds().end() ? seconds : std::min(known->second, seconds);
}

double fastestSeconds(const std::string& name) {
    const auto known = fastestCallSeconds().find(name);
    return known == fastestCallSeconds().end() ? 0.0 : known->second;
}

// A whole call per iteration, as the module makes it: plan, split the steps
// over `threads` workers, join. Wall clock time; the CPU column is the
// process's (all workers), so CPU / wall is the number of cores the call got.
void registerThreadCase(const std::string& engineName, std::size_t dim, std::size_t numLag, std::size_t T,
                        unsigned threads) {
    const std::string name = threadCaseName(engineName, dim, numLag, T, threads);
    cases()[name] = CaseInfo{"threads", engineName, dim, numLag, T, T};
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
        const std::shared_ptr<Call> call = makeCall(dim, numLag, T);
        const Engine& engine = engineNamed(engineName);
        std::vector<double> out(T * dim * dim);
        double fastest = HUGE_VAL;
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            tarvex::computeCall(engine.method, call->model, call->steps(), out.data(), nullptr, threads);
            benchmark::ClobberMemory();
            fastest = std::min(fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        recordFastest(name, fastest);
        setStepCounters(state, engine, dim, numLag, T);
        state.SetLabel(std::to_string(tarvex::workerCount(threads, T)) + " workers");
    })->MinTime(2.0)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
}

std::string planCaseName(const std::string& engineName, std::size_t dim, std::size_t numLag) {
    return "plan/" + engineName + "/" + shapeName(dim, numLag);
}

// The serial part of a threaded call: planning alone.
void registerPlanCase(const std::string& engineName, std::size_t dim, std::size_t numLag) {
    const std::string name = planCaseName(engineName, dim, numLag);
    cases()[name] = CaseInfo{"plan", engineName, dim, numLag, 0, 0};
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
        const std::shared_ptr<Call> call = makeCall(dim, numLag, 1);
        const Engine& engine = engineNamed(engineName);
        for (auto _ : state) {
            StepRunner run = engine.plan(call->model);
            benchmark::DoNotOptimize(run);
        }
    })->MinTime(0.5)->UseRealTime()->Unit(benchmark::kMillisecond);
}

void registerThreads() {
    for (const ThreadShape& shape : kThreadShapes) {
        registerPlanCase(shape.engine, shape.dim, shape.numLag);
        for (unsigned threads : kThreadCounts) registerThreadCase(shape.engine, shape.dim, shape.numLag, kThreadT, threads);
    }
}

// ---- Scaling ----------------------------------------------------------------------

void registerScaling() {
    for (std::size_t dim = 2; dim <= 20; ++dim) registerStepCase("scaling", "exact", dim, 3, 200, 200)->MinTime(0.2);
    for (std::size_t dim = 2; dim <= 8; ++dim) registerStepCase("scaling", "reference", dim, 3, 4, 1)->MinTime(0.2);
    for (std::size_t dim = 2; dim <= 64; dim += dim < 16 ? 1 : 4)
        registerStepCase("scaling", "adjoint", dim, 3, 200, 200)->MinTime(0.2);
}

// ---- Peak of separate vector multiply and add -------------------------------------

typedef double v2d __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));

// Six independent multiply chains and six independent add chains, twelve of
// each per pass: the throughput, not the latency, of the two kinds of unit.
// The factors m1 and m2 are reciprocal, so the products stay near 1.
#define TARVEX_PEAK_BODY(V)                                                                          \
    const V m1 = V{} + c1, m2 = V{} + c2, e = V{} + c3;                                               \
    V p0 = m1, p1 = m1 + e, p2 = p1 + e, p3 = m2, p4 = m2 + e, p5 = p4 + e;                           \
    V a0 = e, a1 = e + e, a2 = a1 + e, a3 = a2 + e, a4 = a3 + e, a5 = a4 + e;                         \
    for (long k = 0; k < passes; ++k) {                                                               \
        p0 = p0 * m1; a0 = a0 + e; p1 = p1 * m1; a1 = a1 + e; p2 = p2 * m1; a2 = a2 + e;              \
        p3 = p3 * m1; a3 = a3 + e; p4 = p4 * m1; a4 = a4 + e; p5 = p5 * m1; a5 = a5 + e;              \
        p0 = p0 * m2; a0 = a0 + e; p1 = p1 * m2; a1 = a1 + e; p2 = p2 * m2; a2 = a2 + e;              \
        p3 = p3 * m2; a3 = a3 + e; p4 = p4 * m2; a4 = a4 + e; p5 = p5 * m2; a5 = a5 + e;              \
    }                                                                                                 \
    const V sum = ((p0 + p1) + (p2 + p3)) + ((p4 + p5) + (a0 + a1)) + ((a2 + a3) + (a4 + a5));        \
    double total = 0.0;                                                                               \
    for (std::size_t k = 0; k < sizeof(V) / sizeof(double); ++k) total += sum[k];                     \
    return total;

__attribute__((noinline)) double peakPassesSse2(long passes, double c1, double c2, double c3) {
    TARVEX_PEAK_BODY(v2d)
}

__attribute__((noinline, target("avx2"))) double peakPassesAvx2(long passes, double c1, double c2, double c3) {
    TARVEX_PEAK_BODY(v4d)
}

bool peakUsesAvx2() { return tarvex::exactAvx2Available(); }

// "peak/mul+add" is the machine's peak (AVX2 where it runs); the adjoint
// engine's products use two-double vectors, whose ceiling "peak/mul+add/sse2"
// measures.
void registerPeakCase(const std::string& name, bool allowAvx2) {
    benchmark::RegisterBenchmark(name.c_str(), [allowAvx2](benchmark::State& state) {
        const bool avx2 = allowAvx2 && peakUsesAvx2();
        const long passes = 1000000;
        volatile double c1 = 1.0000001, c3 = 1e-9;
        const double c2 = 1.0 / c1;
        for (auto _ : state) {
            const double r = avx2 ? peakPassesAvx2(passes, c1, c2, c3) : peakPassesSse2(passes, c1, c2, c3);
            benchmark::DoNotOptimize(r);
        }
        // Per pass: twelve vector multiplies and twelve vector adds.
        const double perPass = 12.0 * (avx2 ? 4.0 : 2.0);
        state.counters["madd/s"] = benchmark::Counter(perPass * static_cast<double>(passes),
                                                      benchmark::Counter::kIsIterationInvariantRate);
        state.SetLabel(avx2 ? "avx2" : "sse2");
    })->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMillisecond);
}

std::string peakThreadsName(unsigned threads) { return "peak/mul+add/threads:" + std::to_string(threads); }

// The same kernel on `threads` threads at once, each doing a whole pass count:
// how much compute the machine gives several threads, the ceiling of the
// engines' thread scaling. Wall clock time.
void registerPeakThreadsCase(unsigned threads) {
    const std::string name = peakThreadsName(threads);
    benchmark::RegisterBenchmark(name.c_str(), [threads, name](benchmark::State& state) {
        const bool avx2 = peakUsesAvx2();
        // Some 40 ms per thread, so starting the threads does not count.
        const long passes = 20000000;
        volatile double c1 = 1.0000001, c3 = 1e-9;
        const double m1 = c1, m2 = 1.0 / m1, e = c3;
        std::vector<double> sums(threads);
        double fastest = HUGE_VAL;
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            auto work = [&](unsigned w) {
                sums[w] = avx2 ? peakPassesAvx2(passes, m1, m2, e) : peakPassesSse2(passes, m1, m2, e);
            };
            std::vector<std::thread> pool;
            for (unsigned w = 1; w < threads; ++w) pool.emplace_back(work, w);
            work(0);
            for (std::thread& thread : pool) thread.join();
            benchmark::DoNotOptimize(sums.data());
            fastest = std::min(fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        recordFastest(name, fastest);
        const double perPass = 12.0 * (avx2 ? 4.0 : 2.0);
        state.counters["madd/s"] = benchmark::Counter(perPass * static_cast<double>(passes) * threads,
                                                      benchmark::Counter::kIsIterationInvariantRate);
        state.SetLabel(avx2 ? "avx2" : "sse2");
    })->MinTime(0.5)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
}

void registerPeak() {
    registerPeakCase("peak/mul+add", true);
    registerPeakCase("peak/mul+add/sse2", false);
    for (unsigned threads : kThreadCounts) registerPeakThreadsCase(threads);
}

// ---- Results ---------------------------------------------------------------------

struct Result {
    double secondsPerIteration = 0.0;     // wall clock
    double cpuSecondsPerIteration = 0.0;  // the process's for the thread cases, else the main thread's
    double maddPerSecond = 0.0;
};

// Keeps the last run of every benchmark beside the console output.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;
    std::map<std::string, Result> results;

    void ReportRuns(const std::vector<Run>& reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
            Result r;
            r.secondsPerIteration = run.real_accumulated_time / static_cast<double>(run.iterations);
            r.cpuSecondsPerIteration = run.cpu_accumulated_time / static_cast<double>(run.iterations);
            const auto rate = run.counters.find("madd/s");
            if (rate != run.counters.end()) r.maddPerSecond = rate->second.value;
            results[run.run_name.function_name] = r;
        }
    }
};

double secondsPerIteration(const std::map<std::string, Result>& results, const std::string& name) {
    const auto r = results.find(name);
    return r == results.end() ? 0.0 : r->second.secondsPerIteration;
}

double maddPerSecond(const std::map<std::string, Result>& results, const std::string& name) {
    const auto r = results.find(name);
    return r == results.end() ? 0.0 : r->second.maddPerSecond;
}

double secondsPerStep(const std::map<std::string, Result>& results, const std::string& name) {
    const auto r = results.find(name);
    if (r == results.end()) return 0.0;
    return r->second.secondsPerIteration / static_cast<double>(cases().at(name).stepsPerIteration);
}

// The summary, printed and optionally written to a file.
class Text {
public:
    __attribute__((format(printf, 2, 3))) void add(const char* format, ...) {
        char line[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        text_ += line;
    }
    const std::string& str() const { return text_; }

private:
    std::string text_;
};

std::string cpuModel() {
    FILE* f = std::fopen("/proc/cpuinfo", "r");
    if (f == nullptr) return "unknown processor";
    char line[512];
    std::string model = "unknown processor";
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "model name", 10) != 0) continue;
        const char* colon = std::strchr(line, ':');
        if (colon == nullptr) continue;
        model = colon + 1;
        model.erase(0, model.find_first_not_of(" \t"));
        model.erase(model.find_last_not_of(" \t\n") + 1);
        break;
    }
    std::fclose(f);
    return model;
}

// Processors this process may run on (what nproc prints).
int availableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(std::thread::hardware_concurrency());
    return CPU_COUNT(&set);
}

std::string loadAverage() {
    FILE* f = std::fopen("/proc/loadavg", "r");
    if (f == nullptr) return "unknown";
    double one = 0.0, five = 0.0, fifteen = 0.0;
    const int read = std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen);
    std::fclose(f);
    if (read != 3) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
    return text;
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
    return text;
}

// Largest |a - b| over the steps both wrote, and the largest |b|.
struct Difference {
    std::size_t steps = 0;
    double largest = 0.0, scale = 0.0;
    bool identical = false;
};

Difference compareOutputs(const Output& a, const Output& b, std::size_t dim) {
    Difference d;
    d.steps = std::min(a.steps, b.steps);
    const std::size_t values = d.steps * dim * dim;
    d.identical = d.steps > 0 && std::memcmp(a.values.data(), b.values.data(), values * sizeof(double)) == 0;
    for (std::size_t e = 0; e < values; ++e) {
        d.largest = std::max(d.largest, std::fabs(a.values[e] - b.values[e]));
        d.scale = std::max(d.scale, std::fabs(b.values[e]));
    }
    return d;
}

void addValueAgreement(Text& text, const std::string& label, const Difference& d) {
    if (d.steps == 0) return;
    text.add("  %-22s largest |difference| %.3g, %.3g of the largest |entry| (%zu step(s))\n", label.c_str(),
             d.largest, d.scale > 0.0 ? d.largest / d.scale : 0.0, d.steps);
}

// A measured time; cases left out by --benchmark_filter are not printed.
void addTime(Text& text, const char* label, double seconds) {
    if (seconds > 0.0) text.add("  %-10s %12.6g s\n", label, seconds);
}

const char* verdict(bool met) { return met ? "met" : "NOT MET"; }

void addSpeedup(Text& text, const char* label, double slow, double fast, double target) {
    if (slow <= 0.0 || fast <= 0.0) return;
    const double speedup = slow / fast;
    text.add("  %-22s %10.1f x   (target >= %g x: %s)\n", label, speedup, target, verdict(speedup >= target));
}

void addCompareSection(Text& text, const std::map<std::string, Result>& results) {
    const double ref = secondsPerStep(results, caseName("compare", "reference", 10, 3, 64));
    const double exact = secondsPerStep(results, caseName("compare", "exact", 10, 3, 64));
    const double adjoint = secondsPerStep(results, caseName("compare", "adjoint", 10, 3, 64));
    text.add("dim 10, numLag 3, time per step (plan excluded):\n");
    addTime(text, "reference", ref);
    addTime(text, "exact", exact);
    addTime(text, "adjoint", adjoint);
    if (ref > 0.0 && exact > 0.0) text.add("  exact vs reference %8.0f x   (target >= 2000 x)\n", ref / exact);
    addSpeedup(text, "adjoint vs exact", exact, adjoint, 3.0);
    const auto& outputs = comparisonOutputs();
    if (outputs.count("compare/reference") && outputs.count("compare/exact")) {
        const Difference d = compareOutputs(outputs.at("compare/exact"), outputs.at("compare/reference"), 10);
        text.add("  exact bits %s over the %zu step(s) both computed\n", d.identical ? "identical" : "DIFFERENT",
                 d.steps);
    }
    if (outputs.count("compare/reference") && outputs.count("compare/adjoint"))
        addValueAgreement(text, "adjoint vs reference",
                          compareOutputs(outputs.at("compare/adjoint"), outputs.at("compare/reference"), 10));
}

void addVersusSection(Text& text, const std::map<std::string, Result>& results) {
    const double T = static_cast<double>(kVersusT);
    const double exactCall = secondsPerIteration(results, caseName("versus", "exact", kVersusDim, 3, kVersusT));
    const double oneStepCall = secondsPerIteration(results, caseName("percall", "exact", kVersusDim, 3, kVersusT));
    const double adjoint = secondsPerStep(results, caseName("versus", "adjoint", kVersusDim, 3, kVersusT));
    text.add("dim %zu, numLag 3, T %zu, time per step (plan excluded):\n", kVersusDim, kVersusT);
    if (exactCall > 0.0) {
        text.add("  exact      %12.6g s  (one exactSteps call of %zu steps: %.4g s, tables rebuilt once)\n",
                 exactCall / T, kVersusT, exactCall);
        if (oneStepCall > 0.0) {
            // call(T steps) = rebuild + T * step, call(1 step) = rebuild + step.
            const double step = (exactCall - oneStepCall) / (T - 1.0);
            text.add("  exact      %12.6g s  without the rebuild; the rebuild takes %.3g s per exactSteps call\n",
                     step, oneStepCall - step);
            text.add("             (from a one-step call, %.4g s: rebuild + one step)\n", oneStepCall);
        }
    }
    addTime(text, "adjoint", adjoint);
    addSpeedup(text, "adjoint vs exact", exactCall / T, adjoint, 30.0);
    if (oneStepCall > 0.0 && exactCall > oneStepCall && adjoint > 0.0)
        text.add("  %-22s %10.1f x   (against the exact engine without its rebuild)\n", "",
                 (exactCall - oneStepCall) / (T - 1.0) / adjoint);
    const auto& outputs = comparisonOutputs();
    if (outputs.count("versus/exact") && outputs.count("versus/adjoint"))
        addValueAgreement(text, "adjoint vs exact",
                          compareOutputs(outputs.at("versus/adjoint"), outputs.at("versus/exact"), kVersusDim));
}

void addThroughputSection(Text& text, const std::map<std::string, Result>& results) {
    const double peak = maddPerSecond(results, "peak/mul+add");
    const double peakSse2 = maddPerSecond(results, "peak/mul+add/sse2");
    text.add("throughput, numLag 3, T 1000 (one call of 1000 steps per iteration):\n");
    if (peak > 0.0)
        text.add("  peak               %12.4g madd/s  (%s: separate vector multiply and add, no FMA)\n", peak,
                 peakUsesAvx2() ? "AVX2" : "SSE2");
    if (peakSse2 > 0.0)
        text.add("  peak, 2 doubles    %12.4g madd/s  (SSE2 vectors, the width of the adjoint engine's products)\n",
                 peakSse2);
    struct Row {
        const char* engine;
        std::size_t dim;
        double target;  // fraction of peak, 0: none
    };
    const Row rows[] = {{"exact", 20, 0.40}, {"adjoint", 20, 0.0}, {"adjoint", 50, 0.0}};
    for (const Row& row : rows) {
        const std::string name = caseName("throughput", row.engine, row.dim, 3, 1000);
        const double rate = maddPerSecond(results, name);
        if (rate <= 0.0) continue;
        text.add("  %-7s dim %-3zu    %12.4g madd/s  (%.4g s per call)", row.engine, row.dim, rate,
                 secondsPerIteration(results, name));
        if (peak > 0.0) text.add(", %5.1f %% of peak", 100.0 * rate / peak);
        if (row.target > 0.0 && peak > 0.0)
            text.add(" (target >= %.0f %%: %s)", 100.0 * row.target, verdict(rate >= row.target * peak));
        else if (peakSse2 > 0.0)
            text.add(", %5.1f %% of the 2-double peak", 100.0 * rate / peakSse2);
        text.add("\n");
    }
    text.add("  counts per step: exact (numLag^2+numLag+1) dim^4; adjoint (numLag^2+numLag-4) dim^3\n");
    text.add("  + (2 numLag^2 + 4) dim^2 for numLag >= 3 (%.4g at dim 20, %.4g at dim 50)\n",
             adjointMaddsPerStep(20, 3), adjointMaddsPerStep(50, 3));
}

// Speedups against one thread, from the mean call (Google Benchmark's time)
// and from the fastest call; cores used is process CPU time over wall time.
void addThreadSection(Text& text, const std::map<std::string, Result>& results) {
    text.add("threads: computeCall, T %zu, a whole call per iteration (plan included), wall clock;\n", kThreadT);
    text.add("  speedup against 1 thread, target >= 0.7 * threads:\n");
    // The machine's own ceiling: N copies of the peak kernel against one.
    const double peakOne = secondsPerIteration(results, peakThreadsName(1));
    if (peakOne > 0.0) {
        text.add("  machine ceiling, the peak kernel on N threads at once (N times the work) against 1 thread:\n");
        text.add("   ");
        for (unsigned threads : kThreadCounts) {
            const std::string name = peakThreadsName(threads);
            const double mean = secondsPerIteration(results, name), best = fastestSeconds(name);
            if (mean > 0.0 && best > 0.0)
                text.add(" %u: %.2f x (fastest %.2f x);", threads, threads * peakOne / mean,
                         threads * fastestSeconds(peakThreadsName(1)) / best);
        }
        text.add("\n");
    }
    for (const ThreadShape& shape : kThreadShapes) {
        const std::string oneName = threadCaseName(shape.engine, shape.dim, shape.numLag, kThreadT, 1);
        const double one = secondsPerIteration(results, oneName);
        if (one <= 0.0) continue;
        const double oneFastest = fastestSeconds(oneName);
        const double plan = secondsPerIteration(results, planCaseName(shape.engine, shape.dim, shape.numLag));
        text.add("  %s, dim %zu, numLag %zu (plan alone %.3g s, %.1f %% of the one-thread call):\n", shape.engine,
                 shape.dim, shape.numLag, plan, 100.0 * plan / one);
        text.add("    threads   mean call   madd/s     speedup            fastest call  speedup   cores used\n");
        for (unsigned threads : kThreadCounts) {
            const std::string name = threadCaseName(shape.engine, shape.dim, shape.numLag, kThreadT, threads);
            const double seconds = secondsPerIteration(results, name);
            if (seconds <= 0.0) continue;
            const double speedup = one / seconds, target = 0.7 * threads;
            const double best = fastestSeconds(name);
            const double bestSpeedup = best > 0.0 ? oneFastest / best : 0.0;
            const auto r = results.find(name);
            const double cores = r->second.cpuSecondsPerIteration / seconds;
            text.add("    %-7u %9.4g s  %9.4g  %5.2f %-10s %9.4g s    %5.2f %-9s %5.2f\n", threads, seconds,
                     maddPerSecond(results, name), speedup, speedup >= target ? "met" : "NOT MET", best,
                     bestSpeedup, bestSpeedup >= target ? "met" : "NOT MET", cores);
        }
    }
}

std::string summaryText(const std::map<std::string, Result>& results, const std::string& loadBefore) {
    Text text;
    text.add("\n==== Summary ====\n");
    text.add("machine: %s, %d cores available (nproc), AVX2 %s; run %s\n", cpuModel().c_str(), availableCores(),
             peakUsesAvx2() ? "yes" : "no", utcNow().c_str());
    text.add("load average (1, 5, 15 min) before the run %s, after it %s\n", loadBefore.c_str(),
             loadAverage().c_str());
    addCompareSection(text, results);
    addVersusSection(text, results);
    addThroughputSection(text, results);
    addThreadSection(text, results);
    return text.str();
}

void writeScalingCsv(const std::map<std::string, Result>& results, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return;
    }
    // engine_madds_per_step: the engine's own count, NaN where none is kept.
    std::fprintf(f, "engine,dim,numLag,T,seconds_per_step,exact_madds_per_step,engine_madds_per_step\n");
    std::vector<std::string> names;
    for (const auto& entry : cases())
        if (entry.second.group == "scaling" && results.find(entry.first) != results.end()) names.push_back(entry.first);
    // By engine, then by dim.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const CaseInfo &x = cases().at(a), &y = cases().at(b);
        return x.engine != y.engine ? x.engine < y.engine : x.dim < y.dim;
    });
    for (const std::string& name : names) {
        const CaseInfo& c = cases().at(name);
        const Engine& engine = engineNamed(c.engine);
        const double own = engine.maddsPerStep != nullptr ? engine.maddsPerStep(c.dim, c.numLag) : NAN;
        std::fprintf(f, "%s,%zu,%zu,%zu,%.9g,%.9g,%.9g\n", c.engine.c_str(), c.dim, c.numLag, c.T,
                     secondsPerStep(results, name), exactMaddsPerStep(c.dim, c.numLag), own);
    }
    const std::size_t rows = names.size();
    std::fclose(f);
    std::printf("scaling: %zu rows in %s (plot: octave-cli bench/plot_scaling.m %s scaling.png)\n", rows,
                path.c_str(), path.c_str());
}

void writeText(const std::string& text, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return;
    }
    std::fputs(text.c_str(), f);
    std::fclose(f);
    std::printf("summary: written to %s\n", path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string csvPath = "engine_scaling.csv", summaryPath;
    std::vector<char*> args;
    for (int k = 0; k < argc; ++k) {
        if (std::strncmp(argv[k], "--csv=", 6) == 0)
            csvPath = argv[k] + 6;
        else if (std::strncmp(argv[k], "--summary=", 10) == 0)
            summaryPath = argv[k] + 10;
        else
            args.push_back(argv[k]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    registerPeak();
    registerComparison();
    registerVersus();
    registerThroughput();
    registerThreads();
    registerScaling();

    const std::string loadBefore = loadAverage();
    // Colours only on a terminal, so that saved output stays plain text.
    CollectingReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                      : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::string summary = summaryText(reporter.results, loadBefore);
    std::fputs(summary.c_str(), stdout);
    writeScalingCsv(reporter.results, csvPath);
    if (!summaryPath.empty()) writeText(summary.substr(1), summaryPath);  // without the leading blank line
    benchmark::Shutdown();
    return 0;
}
