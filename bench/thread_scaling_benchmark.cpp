// Thread scaling of whole calls through computeCall (exact at dim 20, adjoint
// at dim 50, numLag 3, T 2000), against the machine's own ceiling: the peak
// kernel on the same numbers of threads, in the same run. writeThreadCsv
// writes the rows for a plot.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <map>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"

namespace tarvexbench {

namespace {

constexpr std::size_t kThreadT = 2000;
// The target: a speedup of at least this share of the machine's ceiling.
constexpr double kCeilingShare = 0.9;

struct ThreadShape {
    const char* engine;
    std::size_t dim, numLag;
};
// Exact at dim 20 (its tables are kept), adjoint at dim 50 (about 1e6
// multiply-adds per step, a few hundred microseconds).
const ThreadShape kThreadShapes[] = {{"exact", 20, 3}, {"adjoint", 50, 3}};

std::string threadCaseName(const std::string& engineName, std::size_t dim, std::size_t numLag, std::size_t T,
                           unsigned threads) {
    return caseName("threads", engineName, dim, numLag, T) + "/threads:" + std::to_string(threads);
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


// ---- Paired rounds ----------------------------------------------------------------
// On a shared host the machine's speed drifts (the peak kernel alone moves by
// up to a fifth within one run), and the ceiling cases run minutes before the
// engines' cases. A paired round times, for each thread count in turn, one
// call of the engine and then one run of the peak kernel on as many threads;
// the engine's speedup over the ceiling is taken within each round, and the
// median over the rounds is the figure, so drift slower than a round cancels.
constexpr int kPairedRounds = 15;
constexpr long kPairedPeakPasses = 10000000;  // some 20 ms per run
constexpr std::size_t kThreadCountCount = sizeof kThreadCounts / sizeof kThreadCounts[0];

// Medians over the rounds, per entry of kThreadCounts.
struct PairedFigures {
    double speedup[kThreadCountCount] = {}, ceiling[kThreadCountCount] = {}, ratio[kThreadCountCount] = {};
};

std::map<std::string, PairedFigures>& pairedFigures() {
    static std::map<std::string, PairedFigures> all;
    return all;
}

std::string pairedCaseName(const ThreadShape& shape) {
    return caseName("paired", shape.engine, shape.dim, shape.numLag, kThreadT);
}

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void registerPairedCase(const ThreadShape& shape) {
    const std::string name = pairedCaseName(shape);
    cases()[name] = CaseInfo{"paired", shape.engine, shape.dim, shape.numLag, kThreadT, kThreadT};
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
        const std::shared_ptr<Call> call = makeCall(shape.dim, shape.numLag, kThreadT);
        const Engine& engine = engineNamed(shape.engine);
        std::vector<double> out(kThreadT * shape.dim * shape.dim);
        std::vector<double> speedups[kThreadCountCount], ceilings[kThreadCountCount], ratios[kThreadCountCount];
        for (auto _ : state) {
            for (int round = 0; round < kPairedRounds; ++round) {
                double engineSeconds[kThreadCountCount], peakSeconds[kThreadCountCount];
                for (std::size_t k = 0; k < kThreadCountCount; ++k) {
                    const auto start = std::chrono::steady_clock::now();
                    tarvex::computeCall(engine.method, call->model, call->steps(), out.data(), nullptr,
                                        kThreadCounts[k]);
                    benchmark::ClobberMemory();
                    engineSeconds[k] = secondsSince(start);
                    peakSeconds[k] = peakSecondsOnThreads(kThreadCounts[k], kPairedPeakPasses);
                }
                for (std::size_t k = 0; k < kThreadCountCount; ++k) {
                    const double speedup = engineSeconds[0] / engineSeconds[k];
                    const double ceiling = kThreadCounts[k] * peakSeconds[0] / peakSeconds[k];
                    speedups[k].push_back(speedup);
                    ceilings[k].push_back(ceiling);
                    ratios[k].push_back(speedup / ceiling);
                }
            }
        }
        PairedFigures figures;
        for (std::size_t k = 0; k < kThreadCountCount; ++k) {
            figures.speedup[k] = median(speedups[k]);
            figures.ceiling[k] = median(ceilings[k]);
            figures.ratio[k] = median(ratios[k]);
        }
        pairedFigures()[name] = figures;
    })->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

void registerThreadCases() {
    for (const ThreadShape& shape : kThreadShapes) {
        registerPlanCase(shape.engine, shape.dim, shape.numLag);
        for (unsigned threads : kThreadCounts) registerThreadCase(shape.engine, shape.dim, shape.numLag, kThreadT, threads);
    }
    for (const ThreadShape& shape : kThreadShapes) registerPairedCase(shape);
}


namespace {

// The machine's ceiling on N threads: N copies of the peak kernel against one
// (N times the work in the same wall time gives N), from the mean and from the
// fastest run; 0 when the peak cases did not run.
struct Ceiling {
    double mean = 0.0, fastest = 0.0;
};

Ceiling ceilingOn(const Results& results, unsigned threads) {
    Ceiling c;
    const double one = secondsPerIteration(results, peakThreadsName(1)), oneFastest = fastestSeconds(peakThreadsName(1));
    const double n = secondsPerIteration(results, peakThreadsName(threads)), nFastest = fastestSeconds(peakThreadsName(threads));
    if (one > 0.0 && n > 0.0) c.mean = threads * one / n;
    if (oneFastest > 0.0 && nFastest > 0.0) c.fastest = threads * oneFastest / nFastest;
    return c;
}

// One engine shape on N threads against the same shape on one.
struct ThreadRow {
    unsigned threads = 0;
    double seconds = 0.0, fastest = 0.0;  // mean and fastest call
    double speedup = 0.0, speedupFastest = 0.0;
    double cores = 0.0;                   // process CPU time over wall time
    Ceiling ceiling;
};

std::vector<ThreadRow> threadRows(const Results& results, const ThreadShape& shape) {
    std::vector<ThreadRow> rows;
    const std::string oneName = threadCaseName(shape.engine, shape.dim, shape.numLag, kThreadT, 1);
    const double one = secondsPerIteration(results, oneName), oneFastest = fastestSeconds(oneName);
    if (one <= 0.0) return rows;
    for (unsigned threads : kThreadCounts) {
        const std::string name = threadCaseName(shape.engine, shape.dim, shape.numLag, kThreadT, threads);
        ThreadRow row;
        row.threads = threads;
        row.seconds = secondsPerIteration(results, name);
        if (row.seconds <= 0.0) continue;
        row.fastest = fastestSeconds(name);
        row.speedup = one / row.seconds;
        row.speedupFastest = row.fastest > 0.0 ? oneFastest / row.fastest : 0.0;
        row.cores = results.find(name)->second.cpuSecondsPerIteration / row.seconds;
        row.ceiling = ceilingOn(results, threads);
        rows.push_back(row);
    }
    return rows;
}

// "0.93 met" against a ceiling, "-" without one.
void addCeilingRatio(Text& text, double speedup, double ceiling) {
    if (ceiling > 0.0)
        text.add("  %4.2f %-7s", speedup / ceiling, verdict(speedup >= kCeilingShare * ceiling));
    else
        text.add("  %4s %-7s", "-", "");
}

}  // namespace

// Speedups against one thread, from the mean call (Google Benchmark's time)
// and from the fastest call, each against the machine's ceiling from the
// same run; cores used is process CPU time over wall time.
void addThreadSection(Text& text, const Results& results) {
    text.add("threads: computeCall, T %zu, a whole call per iteration (plan included), wall clock;\n", kThreadT);
    text.add("  speedup against 1 thread; target >= %.1f of the machine's ceiling, N copies of the peak kernel\n",
             kCeilingShare);
    text.add("  on N threads at once (N times the work) against 1 thread, measured in this run:\n");
    text.add("   ");
    for (unsigned threads : kThreadCounts) {
        const Ceiling c = ceilingOn(results, threads);
        if (c.mean > 0.0) text.add(" %u: %.2f x (fastest %.2f x);", threads, c.mean, c.fastest);
    }
    text.add("\n");
    for (const ThreadShape& shape : kThreadShapes) {
        const std::vector<ThreadRow> rows = threadRows(results, shape);
        if (rows.empty()) continue;
        const double plan = secondsPerIteration(results, planCaseName(shape.engine, shape.dim, shape.numLag));
        text.add("  %s, dim %zu, numLag %zu (plan alone %.3g s on 1 thread, %.1f %% of the one-thread call):\n",
                 shape.engine, shape.dim, shape.numLag, plan, 100.0 * plan / rows.front().seconds);
        text.add("    threads  mean call  speedup  ceiling  /ceiling          fastest call  speedup  ceiling  "
                 "/ceiling          >= 0.7 x threads  cores used\n");
        for (const ThreadRow& row : rows) {
            text.add("    %-7u %9.4g s  %6.2f   %6.2f", row.threads, row.seconds, row.speedup, row.ceiling.mean);
            addCeilingRatio(text, row.speedup, row.ceiling.mean);
            text.add("  %9.4g s   %6.2f   %6.2f", row.fastest, row.speedupFastest, row.ceiling.fastest);
            addCeilingRatio(text, row.speedupFastest, row.ceiling.fastest);
            text.add("  %-16s  %5.2f\n", verdict(row.speedup >= 0.7 * row.threads), row.cores);
        }
    }
    bool anyPaired = false;
    for (const ThreadShape& shape : kThreadShapes) {
        const auto found = pairedFigures().find(pairedCaseName(shape));
        if (found == pairedFigures().end()) continue;
        if (!anyPaired)
            text.add("  paired rounds (median of %d rounds; each round times, per thread count, one call and then the\n"
                     "  peak kernel on as many threads, so that the machine's drift cancels): speedup / ceiling = ratio\n",
                     kPairedRounds);
        anyPaired = true;
        const PairedFigures& p = found->second;
        text.add("    %-7s dim %-3zu", shape.engine, shape.dim);
        for (std::size_t k = 1; k < kThreadCountCount; ++k)
            text.add("  %u: %.2f / %.2f = %.2f %-7s", kThreadCounts[k], p.speedup[k], p.ceiling[k], p.ratio[k],
                     verdict(p.ratio[k] >= kCeilingShare));
        text.add("\n");
    }
}

void writeThreadCsv(const Results& results, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return;
    }
    // paired_*: the medians of the paired rounds, NaN where they did not run.
    std::fprintf(f, "engine,dim,numLag,T,threads,seconds_mean,seconds_fastest,speedup,speedup_fastest,ceiling,"
                    "ceiling_fastest,paired_speedup,paired_ceiling,paired_ratio\n");
    std::size_t count = 0;
    for (const ThreadShape& shape : kThreadShapes) {
        const auto paired = pairedFigures().find(pairedCaseName(shape));
        for (const ThreadRow& row : threadRows(results, shape)) {
            double pairedSpeedup = NAN, pairedCeiling = NAN, pairedRatio = NAN;
            const std::size_t k = static_cast<std::size_t>(
                std::find(std::begin(kThreadCounts), std::end(kThreadCounts), row.threads) - std::begin(kThreadCounts));
            if (paired != pairedFigures().end() && k < kThreadCountCount) {
                pairedSpeedup = paired->second.speedup[k];
                pairedCeiling = paired->second.ceiling[k];
                pairedRatio = paired->second.ratio[k];
            }
            std::fprintf(f, "%s,%zu,%zu,%zu,%u,%.6g,%.6g,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f\n", shape.engine,
                         shape.dim, shape.numLag, kThreadT, row.threads, row.seconds, row.fastest, row.speedup,
                         row.speedupFastest, row.ceiling.mean, row.ceiling.fastest, pairedSpeedup, pairedCeiling,
                         pairedRatio);
            ++count;
        }
    }
    std::fclose(f);
    std::printf("threads: %zu rows in %s\n", count, path.c_str());
}

}  // namespace tarvexbench
