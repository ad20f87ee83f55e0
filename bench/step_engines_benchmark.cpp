// The per-step engines against each other (reference, exact, adjoint at dim
// 10 and dim 50), their throughput against the measured peak, and time per
// step against dim for bench/plot_scaling.m.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bench_support.h"
#include "exact/exact_engine.h"

namespace tarvexbench {

namespace {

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
        text.add("  peak, 2 doubles    %12.4g madd/s  (SSE2 vectors, the width of the baseline kernels)\n",
                 peakSse2);
    struct Row {
        const char* engine;
        std::size_t dim;
        double target;  // fraction of peak, 0: none
    };
    const Row rows[] = {{"exact", 20, 0.40}, {"adjoint", 20, 0.40}, {"adjoint", 50, 0.50}};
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

}  // namespace

void registerStepEngineCases() {
    registerComparison();
    registerVersus();
    registerThroughput();
}

// ---- Scaling ----------------------------------------------------------------------
// Time per step against dim, one thread, numLag 3, plan excluded. Where the
// exact engine keeps its tables (dim <= 40 at numLag 3), the plan holds them
// and one call of T steps per iteration is timed. Past that, every call
// builds the tables again; two whole calls, of kShortCall and kLongCall
// steps, give the time per step as their difference over the steps between
// them, and the rest of the short call is the tables' cost per call.

namespace {

constexpr std::size_t kScalingLag = 3, kScalingT = 200;
constexpr std::size_t kShortCall = 12, kLongCall = 132;  // whole tiles of steps

const std::vector<std::size_t>& exactScalingDims() {
    static const std::vector<std::size_t> dims = {2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                                  17, 18, 19, 20, 24, 28, 32, 40, 50, 64, 80, 100};
    return dims;
}

std::vector<std::size_t> adjointScalingDims() {
    std::vector<std::size_t> dims;
    for (std::size_t dim = 2; dim < 16; ++dim) dims.push_back(dim);
    for (std::size_t dim = 16; dim < 64; dim += 4) dims.push_back(dim);
    for (std::size_t dim = 64; dim < 100; dim += 8) dims.push_back(dim);
    dims.push_back(100);
    return dims;
}

std::string callCaseName(std::size_t dim, std::size_t T) {
    return caseName("scaling-call", "exact", dim, kScalingLag, T);
}

// One whole exactSteps call of T steps per iteration, the tables' build
// included; planning the rest (powers, factors of the model) is not timed.
void registerWholeCallCase(std::size_t dim, std::size_t T) {
    const std::string name = callCaseName(dim, T);
    cases()[name] = CaseInfo{"scaling-call", "exact", dim, kScalingLag, T, T};
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
        const std::shared_ptr<Call> call = makeCall(dim, kScalingLag, T);
        const tarvex::ExactPlan plan = tarvex::planExact(call->model);
        std::vector<double> out(T * dim * dim);
        for (auto _ : state) {
            tarvex::exactSteps(plan, call->steps(), 0, T, out.data());
            benchmark::ClobberMemory();
        }
    })->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

// Time per step from two whole calls, and the rest of the short one; zeros
// when either did not run.
struct CallSplit {
    double perStep = 0.0, perCall = 0.0;
};

CallSplit splitWholeCalls(const Results& results, std::size_t dim) {
    const double shortCall = secondsPerIteration(results, callCaseName(dim, kShortCall));
    const double longCall = secondsPerIteration(results, callCaseName(dim, kLongCall));
    CallSplit split;
    if (shortCall <= 0.0 || longCall <= 0.0) return split;
    split.perStep = (longCall - shortCall) / static_cast<double>(kLongCall - kShortCall);
    split.perCall = shortCall - static_cast<double>(kShortCall) * split.perStep;
    return split;
}

}  // namespace

void registerScalingCases() {
    for (std::size_t dim : exactScalingDims()) {
        if (tarvex::exactKeepsTables(dim, kScalingLag)) {
            registerStepCase("scaling", "exact", dim, kScalingLag, kScalingT, kScalingT)->MinTime(0.2);
        } else {
            registerWholeCallCase(dim, kShortCall);
            registerWholeCallCase(dim, kLongCall);
        }
    }
    for (std::size_t dim = 2; dim <= 8; ++dim)
        registerStepCase("scaling", "reference", dim, kScalingLag, 4, 1)->MinTime(0.2);
    for (std::size_t dim : adjointScalingDims())
        registerStepCase("scaling", "adjoint", dim, kScalingLag, kScalingT, kScalingT)->MinTime(0.2);
}

void writeScalingCsv(const Results& results, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return;
    }
    struct Row {
        std::string engine;
        std::size_t dim, T;
        double perStep, perCall;  // perCall: NaN where the plan keeps what a call needs
    };
    std::vector<Row> rows;
    for (const auto& entry : cases())
        if (entry.second.group == "scaling" && results.find(entry.first) != results.end())
            rows.push_back(Row{entry.second.engine, entry.second.dim, entry.second.T,
                               secondsPerStep(results, entry.first), NAN});
    for (std::size_t dim : exactScalingDims()) {
        const CallSplit split = splitWholeCalls(results, dim);
        if (split.perStep > 0.0) rows.push_back(Row{"exact", dim, kLongCall, split.perStep, split.perCall});
    }
    // By engine, then by dim.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.engine != b.engine ? a.engine < b.engine : a.dim < b.dim;
    });
    // engine_madds_per_step: the engine's own count, NaN where none is kept;
    // tables_seconds_per_call: what every call adds to its steps (the exact
    // engine's tables where the plan does not keep them).
    std::fprintf(f, "engine,dim,numLag,T,seconds_per_step,exact_madds_per_step,engine_madds_per_step,"
                    "tables_seconds_per_call\n");
    for (const Row& row : rows) {
        const Engine& engine = engineNamed(row.engine);
        const double own = engine.maddsPerStep != nullptr ? engine.maddsPerStep(row.dim, kScalingLag) : NAN;
        std::fprintf(f, "%s,%zu,%zu,%zu,%.9g,%.9g,%.9g,%.9g\n", row.engine.c_str(), row.dim, kScalingLag, row.T,
                     row.perStep, exactMaddsPerStep(row.dim, kScalingLag), own, row.perCall);
    }
    std::fclose(f);
    std::printf("scaling: %zu rows in %s (plot: octave-cli bench/plot_scaling.m %s scaling.png)\n", rows.size(),
                path.c_str(), path.c_str());
}

void addStepEngineSections(Text& text, const Results& results) {
    addCompareSection(text, results);
    addVersusSection(text, results);
    addThroughputSection(text, results);
}

}  // namespace tarvexbench
