// Thread scaling of whole calls through computeCall (exact at dim 20, adjoint
// at dim 50, numLag 3, T 2000), against the machine's own ceiling: the peak
// kernel on the same numbers of threads.
#include <chrono>
#include <cmath>
#include <vector>

#include "bench_support.h"

namespace tarvexbench {

namespace {

constexpr std::size_t kThreadT = 2000;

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


}  // namespace

void registerThreadCases() {
    for (const ThreadShape& shape : kThreadShapes) {
        registerPlanCase(shape.engine, shape.dim, shape.numLag);
        for (unsigned threads : kThreadCounts) registerThreadCase(shape.engine, shape.dim, shape.numLag, kThreadT, threads);
    }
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

}  // namespace tarvexbench
