// Shared parts of the engine benchmark program (tarvex_engine_benchmark):
// the engines and their inputs, the case registry, this machine's peak of
// separate vector multiplies and adds and its memory bandwidth, the results
// collected beside Google Benchmark's table, and the summary's text helpers.
// Each *_benchmark.cpp registers its cases and writes its summary section.
#ifndef TARVEX_BENCH_SUPPORT_H
#define TARVEX_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "call.h"
#include "portability.h"
#include "tarvex_engine.h"
#include "tarvex_fixtures.h"

namespace tarvexbench {

using tarvex::CallModel;
using tarvex::Method;
using tarvex::StepArrays;

// ---- Work per step ---------------------------------------------------------------

double exactMaddsPerStep(std::size_t dim, std::size_t numLag);
double adjointMaddsPerStep(std::size_t dim, std::size_t numLag);

// ---- Engines ---------------------------------------------------------------------

// Runs steps [tBegin, tEnd) of a planned call into out.
typedef std::function<void(const StepArrays&, std::size_t, std::size_t, double*)> StepRunner;

// An engine of the call driver's table (tarvex::callEngines, call.h), with
// its count of work per step.
struct Engine {
    std::string name;
    Method method;                                      // the same engine through computeCall
    double (*maddsPerStep)(std::size_t, std::size_t);   // nullptr: no throughput counted
    std::function<StepRunner(const CallModel&)> plan;  // the call's step-invariant work, on one worker
};

const std::vector<Engine>& engines();
const Engine& engineNamed(const std::string& name);

// ---- Inputs ----------------------------------------------------------------------

// A stable model and T steps of data; fixed seed per shape (the one call
// generator of the benchmarks and the memory tests, tarvex_fixtures.h).
using Call = tarvex_test::RandomCall;

std::shared_ptr<Call> makeCall(std::size_t dim, std::size_t numLag, std::size_t T);

// ---- Cases -----------------------------------------------------------------------

struct CaseInfo {
    std::string group;  // "compare", "versus", "percall", "throughput", "threads", "plan", "scaling"
    std::string engine;
    std::size_t dim, numLag, T;
    std::size_t stepsPerIteration;
};

std::map<std::string, CaseInfo>& cases();
std::string shapeName(std::size_t dim, std::size_t numLag);
std::string caseName(const std::string& group, const std::string& engineName, std::size_t dim, std::size_t numLag,
                     std::size_t T);
void setStepCounters(benchmark::State& state, const Engine& engine, std::size_t dim, std::size_t numLag,
                     std::size_t stepsPerIteration);

// ---- Threads and the machine's ceilings ------------------------------------------

constexpr unsigned kThreadCounts[] = {1, 2, 4, 8};

// The fastest single call of a case over all its runs (see bench_support.cpp).
void recordFastest(const std::string& name, double seconds);
double fastestSeconds(const std::string& name);

// "peak/mul+add" (AVX2 where it runs), "peak/mul+add/sse2" and
// peakThreadsName(N) for N in kThreadCounts.
bool peakUsesAvx2();
// Wall-clock seconds of the peak kernel run on `threads` threads at once,
// `passes` passes each (the ceiling's measure, for cases that time it
// themselves).
double peakSecondsOnThreads(unsigned threads, long passes);
std::string peakThreadsName(unsigned threads);
void registerPeak();

// "bandwidth/read" on one thread and bandwidthThreadsName(N): a streaming sum
// over an array far beyond the caches, in bytes read per second.
std::string bandwidthThreadsName(unsigned threads);
void registerBandwidth();
// Wall-clock seconds of one streaming sum over that array on `threads`
// threads at once, and the bytes it reads (for cases that pair it with their
// own runs).
double streamingSumSeconds(unsigned threads);
double streamingSumBytes();

// ---- Results ---------------------------------------------------------------------

struct Result {
    double secondsPerIteration = 0.0;     // wall clock
    double cpuSecondsPerIteration = 0.0;  // the process's for the thread cases, else the main thread's
    double maddPerSecond = 0.0;
    double bytesPerSecond = 0.0;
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
            const auto bytes = run.counters.find("bytes/s");
            if (bytes != run.counters.end()) r.bytesPerSecond = bytes->second.value;
            results[run.run_name.function_name] = r;
        }
    }
};

typedef std::map<std::string, Result> Results;

double secondsPerIteration(const Results& results, const std::string& name);
double maddPerSecond(const Results& results, const std::string& name);
double secondsPerStep(const Results& results, const std::string& name);
// The "bytes/s" counter of a case, 0 when it did not run.
double bytesPerSecond(const Results& results, const std::string& name);

// The summary, printed and optionally written to a file.
class Text {
public:
    TARVEX_PRINTF_FORMAT(2, 3) void add(const char* format, ...) {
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

std::string cpuModel();
int availableCores();
std::string loadAverage();
std::string utcNow();

// A measured time; cases left out by --benchmark_filter are not printed.
void addTime(Text& text, const char* label, double seconds);
const char* verdict(bool met);
void addSpeedup(Text& text, const char* label, double slow, double fast, double target);

// ---- The parts of the program ------------------------------------------------------

// step_engines_benchmark.cpp: engines against each other, throughput, time
// per step against dim (the CSV for bench/plot_scaling.m).
void registerStepEngineCases();
void registerScalingCases();
void addStepEngineSections(Text& text, const Results& results);
void writeScalingCsv(const Results& results, const std::string& path);

// thread_scaling_benchmark.cpp: whole calls on 1, 2, 4 and 8 threads.
void registerThreadCases();
void addThreadSection(Text& text, const Results& results);
// One row per engine shape and thread count: engine,dim,numLag,T,threads,
// seconds_mean,seconds_fastest,speedup,speedup_fastest,ceiling (the mean
// ceiling of the same run; 0 when the peak cases did not run).
void writeThreadCsv(const Results& results, const std::string& path);

// mstep_benchmark.cpp: moments, the summed objective and the fit.
void registerMstepCases();
void addMstepSection(Text& text, const Results& results);

// moments_benchmark.cpp: the moments against the memory bandwidth at dim 10
// and dim 50, and the cost of their options.
void registerMomentsCases();
void addMomentsSection(Text& text, const Results& results);

}  // namespace tarvexbench

#endif
