// Shared parts of the engine benchmark program; see bench_support.h.
#include "bench_support.h"

#include <sched.h>
#include <unistd.h>

#include <emmintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <stdexcept>
#include <thread>

#include "instruction_sets.h"
#include "peak_kernels.h"

namespace tarvexbench {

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

const std::vector<Engine>& engines() {
    static const std::vector<Engine> list = [] {
        std::vector<Engine> all;
        for (const tarvex::CallEngine& entry : tarvex::callEngines()) {
            const auto plan = entry.plan;
            auto planned = [plan](const CallModel& model) -> StepRunner {
                tarvex::CallWorkers one(1, nullptr);
                const std::shared_ptr<tarvex::EnginePlan> engine(plan(model, one));
                return [engine](const StepArrays& s, std::size_t a, std::size_t b, double* out) {
                    engine->steps(s, a, b, out, nullptr);
                };
            };
            double (*madds)(std::size_t, std::size_t) = entry.method == Method::exact     ? exactMaddsPerStep
                                                        : entry.method == Method::adjoint ? adjointMaddsPerStep
                                                                                          : nullptr;
            all.push_back(Engine{entry.name, entry.method, madds, planned});
        }
        return all;
    }();
    return list;
}

const Engine& engineNamed(const std::string& name) {
    for (const Engine& e : engines())
        if (e.name == name) return e;
    throw std::invalid_argument("no engine " + name);
}

std::shared_ptr<Call> makeCall(std::size_t dim, std::size_t numLag, std::size_t T) {
    return std::make_shared<Call>(tarvex_test::randomCall(dim, numLag, T));
}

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

void setStepCounters(benchmark::State& state, const Engine& engine, std::size_t dim, std::size_t numLag,
                     std::size_t stepsPerIteration) {
    const double steps = static_cast<double>(stepsPerIteration);
    state.counters["s/step"] =
        benchmark::Counter(steps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    if (engine.maddsPerStep != nullptr)
        state.counters["madd/s"] = benchmark::Counter(steps * engine.maddsPerStep(dim, numLag),
                                                      benchmark::Counter::kIsIterationInvariantRate);
}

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

// ---- Peak of separate vector multiply and add -------------------------------------

bool peakUsesAvx2() { return tarvex::instructionSetAvailable(tarvex::InstructionSet::avx2); }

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
        const double perPass = 12.0 * (avx2 ? kAvx2Lanes : kSse2Lanes);
        state.counters["madd/s"] = benchmark::Counter(perPass * static_cast<double>(passes),
                                                      benchmark::Counter::kIsIterationInvariantRate);
        state.SetLabel(avx2 ? "avx2" : "sse2");
    })->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMillisecond);
}

std::string peakThreadsName(unsigned threads) { return "peak/mul+add/threads:" + std::to_string(threads); }

double peakSecondsOnThreads(unsigned threads, long passes) {
    const bool avx2 = peakUsesAvx2();
    volatile double c1 = 1.0000001, c3 = 1e-9;
    const double m1 = c1, m2 = 1.0 / m1, e = c3;
    std::vector<double> sums(threads);
    const auto start = std::chrono::steady_clock::now();
    auto work = [&](unsigned w) {
        sums[w] = avx2 ? peakPassesAvx2(passes, m1, m2, e) : peakPassesSse2(passes, m1, m2, e);
    };
    std::vector<std::thread> pool;
    for (unsigned w = 1; w < threads; ++w) pool.emplace_back(work, w);
    work(0);
    for (std::thread& thread : pool) thread.join();
    benchmark::DoNotOptimize(sums.data());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same kernel on `threads` threads at once, each doing a whole pass count:
// how much compute the machine gives several threads, the ceiling of the
// engines' thread scaling. Wall clock time.
void registerPeakThreadsCase(unsigned threads) {
    const std::string name = peakThreadsName(threads);
    benchmark::RegisterBenchmark(name.c_str(), [threads, name](benchmark::State& state) {
        const bool avx2 = peakUsesAvx2();
        // Some 40 ms per thread, so starting the threads does not count.
        const long passes = 20000000;
        double fastest = HUGE_VAL;
        for (auto _ : state) fastest = std::min(fastest, peakSecondsOnThreads(threads, passes));
        recordFastest(name, fastest);
        const double perPass = 12.0 * (avx2 ? kAvx2Lanes : kSse2Lanes);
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

double bytesPerSecond(const Results& results, const std::string& name) {
    const auto r = results.find(name);
    return r == results.end() ? 0.0 : r->second.bytesPerSecond;
}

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

void addTime(Text& text, const char* label, double seconds) {
    if (seconds > 0.0) text.add("  %-10s %12.6g s\n", label, seconds);
}

const char* verdict(bool met) { return met ? "met" : "NOT MET"; }

void addSpeedup(Text& text, const char* label, double slow, double fast, double target) {
    if (slow <= 0.0 || fast <= 0.0) return;
    const double speedup = slow / fast;
    text.add("  %-22s %10.1f x   (target >= %g x: %s)\n", label, speedup, target, verdict(speedup >= target));
}

// ---- Memory bandwidth ------------------------------------------------------------

namespace {

// 256 MB: far beyond the last-level cache of the machines this runs on.
constexpr std::size_t kBandwidthDoubles = std::size_t(32) << 20;

const std::vector<double>& bandwidthArray() {
    static const std::vector<double> data = [] {
        std::vector<double> v(kBandwidthDoubles);
        for (std::size_t k = 0; k < v.size(); ++k) v[k] = 1.0 + static_cast<double>(k & 1023) * 1e-9;
        return v;
    }();
    return data;
}

// Sum of [begin, end) with four independent two-double accumulators: the
// loads, not the adds, limit it.
double streamingSum(const double* begin, const double* end) {
    __m128d s0 = _mm_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    const double* p = begin;
    for (; p + 8 <= end; p += 8) {
        s0 = _mm_add_pd(s0, _mm_loadu_pd(p));
        s1 = _mm_add_pd(s1, _mm_loadu_pd(p + 2));
        s2 = _mm_add_pd(s2, _mm_loadu_pd(p + 4));
        s3 = _mm_add_pd(s3, _mm_loadu_pd(p + 6));
    }
    double pair[2];
    _mm_storeu_pd(pair, _mm_add_pd(_mm_add_pd(s0, s1), _mm_add_pd(s2, s3)));
    double sum = pair[0] + pair[1];
    for (; p < end; ++p) sum += *p;
    return sum;
}

}  // namespace

double streamingSumSeconds(unsigned threads) {
    const std::vector<double>& data = bandwidthArray();
    std::vector<double> sums(threads);
    const auto start = std::chrono::steady_clock::now();
    auto work = [&](unsigned w) {
        const std::size_t n = data.size();
        sums[w] = streamingSum(data.data() + n * w / threads, data.data() + n * (w + 1) / threads);
    };
    std::vector<std::thread> pool;
    for (unsigned w = 1; w < threads; ++w) pool.emplace_back(work, w);
    work(0);
    for (std::thread& thread : pool) thread.join();
    benchmark::DoNotOptimize(sums.data());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double streamingSumBytes() { return static_cast<double>(bandwidthArray().size() * sizeof(double)); }

namespace {

void registerBandwidthCase(unsigned threads) {
    const std::string name = bandwidthThreadsName(threads);
    benchmark::RegisterBenchmark(name.c_str(), [threads, name](benchmark::State& state) {
        double fastest = HUGE_VAL;
        for (auto _ : state) fastest = std::min(fastest, streamingSumSeconds(threads));
        recordFastest(name, fastest);
        state.counters["bytes/s"] =
            benchmark::Counter(streamingSumBytes(), benchmark::Counter::kIsIterationInvariantRate);
    })->MinTime(0.5)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

std::string bandwidthThreadsName(unsigned threads) { return "bandwidth/read/threads:" + std::to_string(threads); }

void registerBandwidth() {
    for (unsigned threads : kThreadCounts) registerBandwidthCase(threads);
}

}  // namespace tarvexbench
