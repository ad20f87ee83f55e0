// Speed of Tarvex's engines (Google Benchmark). One run measures:
//   - time per step of the reference and the exact engine at dim 10, numLag 3,
//     and the speedup of the exact engine;
//   - the exact engine's throughput at dim 20, numLag 3, T 1000, in
//     multiply-adds per second ((numLag^2 + numLag + 1) * dim^4 per step),
//     against this machine's peak of separate vector multiplies and adds,
//     measured in the same run;
//   - time per step against dim (exact 2..20, reference 2..8, numLag 3),
//     written to a CSV file for bench/plot_scaling.m.
// A summary follows Google Benchmark's table.
//
//   tarvex_engine_benchmark [--csv=FILE] [Google Benchmark flags]
//
// An engine is one entry of engines(); a new kind of case (threads, say) is
// one more register...() function called from main.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "exact_engine.h"
#include "tarvex_engine.h"

namespace {

using tarvex::CallModel;
using tarvex::StepArrays;

// ---- Engines ---------------------------------------------------------------------

// Runs steps [tBegin, tEnd) of a planned call into out.
typedef std::function<void(const StepArrays&, std::size_t, std::size_t, double*)> StepRunner;

struct Engine {
    std::string name;
    std::function<StepRunner(const CallModel&)> plan;  // the call's step-invariant work
};

const std::vector<Engine>& engines() {
    static const std::vector<Engine> list = {
        {"reference",
         [](const CallModel& model) -> StepRunner {
             auto plan = std::make_shared<tarvex::ReferencePlan>(tarvex::planReference(model));
             return [plan](const StepArrays& s, std::size_t a, std::size_t b, double* out) {
                 tarvex::referenceSteps(*plan, s, a, b, out);
             };
         }},
        {"exact",
         [](const CallModel& model) -> StepRunner {
             auto plan = std::make_shared<tarvex::ExactPlan>(tarvex::planExact(model));
             return [plan](const StepArrays& s, std::size_t a, std::size_t b, double* out) {
                 tarvex::exactSteps(*plan, s, a, b, out);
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

double exactMaddsPerStep(std::size_t dim, std::size_t numLag) {
    const double d = static_cast<double>(dim), L = static_cast<double>(numLag);
    return (L * L + L + 1.0) * d * d * d * d;
}

// ---- Cases -----------------------------------------------------------------------

struct CaseInfo {
    std::string group;  // "compare", "throughput", "scaling"
    std::string engine;
    std::size_t dim, numLag, T;
    std::size_t stepsPerIteration;
};

std::map<std::string, CaseInfo>& cases() {
    static std::map<std::string, CaseInfo> all;
    return all;
}

// Outputs of the dim 10 comparison, to check the engines agree bit for bit.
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
    const std::string name = group + "/" + engineName + "/dim:" + std::to_string(dim) +
                             "/numLag:" + std::to_string(numLag) + "/T:" + std::to_string(T);
    cases()[name] = CaseInfo{group, engineName, dim, numLag, T, stepsPerIteration};
    return benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
        const std::shared_ptr<Call> call = makeCall(dim, numLag, T);
        const StepRunner run = engineNamed(engineName).plan(call->model);
        std::vector<double> out(T * dim * dim);
        std::size_t t = 0, written = 0;
        for (auto _ : state) {
            const std::size_t end = std::min(T, t + stepsPerIteration);
            run(call->steps(), t, end, out.data());
            written = std::max(written, end);
            t = (end == T) ? 0 : end;
            benchmark::ClobberMemory();
        }
        const double steps = static_cast<double>(stepsPerIteration);
        state.counters["s/step"] =
            benchmark::Counter(steps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
        state.counters["madd/s"] = benchmark::Counter(steps * exactMaddsPerStep(dim, numLag),
                                                      benchmark::Counter::kIsIterationInvariantRate);
        if (group == "compare") comparisonOutputs()[engineName] = Output{out, written};
    })->UseRealTime()->Unit(benchmark::kMillisecond);
}

void registerComparison() {
    // The reference takes a tenth of a second or more per step here: three steps.
    registerStepCase("compare", "reference", 10, 3, 64, 1)->Iterations(3);
    registerStepCase("compare", "exact", 10, 3, 64, 64)->MinTime(0.5);
}

void registerThroughput() { registerStepCase("throughput", "exact", 20, 3, 1000, 1000)->MinTime(2.0); }

void registerScaling() {
    for (std::size_t dim = 2; dim <= 20; ++dim) registerStepCase("scaling", "exact", dim, 3, 200, 200)->MinTime(0.2);
    for (std::size_t dim = 2; dim <= 8; ++dim) registerStepCase("scaling", "reference", dim, 3, 4, 1)->MinTime(0.2);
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

void registerPeak() {
    benchmark::RegisterBenchmark("peak/mul+add", [](benchmark::State& state) {
        const bool avx2 = peakUsesAvx2();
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

// ---- Results ---------------------------------------------------------------------

struct Result {
    double secondsPerIteration = 0.0;
    double maddPerSecond = 0.0;
};

// Keeps the last run of every benchmark beside the console output.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, Result> results;

    void ReportRuns(const std::vector<Run>& reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
            Result r;
            r.secondsPerIteration = run.real_accumulated_time / static_cast<double>(run.iterations);
            const auto rate = run.counters.find("madd/s");
            if (rate != run.counters.end()) r.maddPerSecond = rate->second.value;
            results[run.run_name.function_name] = r;
        }
    }
};

double secondsPerStep(const std::map<std::string, Result>& results, const std::string& name) {
    const auto r = results.find(name);
    if (r == results.end()) return 0.0;
    return r->second.secondsPerIteration / static_cast<double>(cases().at(name).stepsPerIteration);
}

void printSummary(const std::map<std::string, Result>& results) {
    std::printf("\n==== Summary ====\n");
    const double ref = secondsPerStep(results, "compare/reference/dim:10/numLag:3/T:64");
    const double exact = secondsPerStep(results, "compare/exact/dim:10/numLag:3/T:64");
    std::printf("dim 10, numLag 3, time per step:\n");
    std::printf("  reference  %12.6g s\n  exact      %12.6g s\n", ref, exact);
    if (ref > 0.0 && exact > 0.0) std::printf("  speedup    %12.0f x   (target >= 2000 x)\n", ref / exact);
    const auto& outputs = comparisonOutputs();
    if (outputs.count("reference") && outputs.count("exact")) {
        const Output& a = outputs.at("reference");
        const Output& b = outputs.at("exact");
        const std::size_t steps = std::min(a.steps, b.steps), values = steps * 10 * 10;
        const bool same = steps > 0 && std::memcmp(a.values.data(), b.values.data(), values * sizeof(double)) == 0;
        std::printf("  bits       %s over the %zu step(s) both computed\n", same ? "identical" : "DIFFERENT", steps);
    }

    const auto peak = results.find("peak/mul+add");
    const auto thr = results.find("throughput/exact/dim:20/numLag:3/T:1000");
    std::printf("dim 20, numLag 3, T 1000, exact engine:\n");
    if (thr != results.end())
        std::printf("  throughput %12.4g madd/s  (%.4g s per call of 1000 steps)\n", thr->second.maddPerSecond,
                    thr->second.secondsPerIteration);
    if (peak != results.end())
        std::printf("  peak       %12.4g madd/s  (%s: separate vector multiply and add, no FMA)\n",
                    peak->second.maddPerSecond, peakUsesAvx2() ? "AVX2" : "SSE2");
    if (thr != results.end() && peak != results.end() && peak->second.maddPerSecond > 0.0)
        std::printf("  fraction   %11.1f %%        (target >= 40 %%)\n",
                    100.0 * thr->second.maddPerSecond / peak->second.maddPerSecond);
}

void writeScalingCsv(const std::map<std::string, Result>& results, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return;
    }
    std::fprintf(f, "engine,dim,numLag,T,seconds_per_step,exact_madds_per_step\n");
    std::size_t rows = 0;
    for (const auto& entry : cases()) {
        const CaseInfo& c = entry.second;
        if (c.group != "scaling" || results.find(entry.first) == results.end()) continue;
        std::fprintf(f, "%s,%zu,%zu,%zu,%.9g,%.9g\n", c.engine.c_str(), c.dim, c.numLag, c.T,
                     secondsPerStep(results, entry.first), exactMaddsPerStep(c.dim, c.numLag));
        ++rows;
    }
    std::fclose(f);
    std::printf("scaling: %zu rows in %s (plot: octave-cli bench/plot_scaling.m %s scaling.png)\n", rows,
                path.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string csvPath = "exact_scaling.csv";
    std::vector<char*> args;
    for (int k = 0; k < argc; ++k) {
        if (std::strncmp(argv[k], "--csv=", 6) == 0)
            csvPath = argv[k] + 6;
        else
            args.push_back(argv[k]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    registerPeak();
    registerComparison();
    registerThroughput();
    registerScaling();

    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printSummary(reporter.results);
    writeScalingCsv(reporter.results, csvPath);
    benchmark::Shutdown();
    return 0;
}
