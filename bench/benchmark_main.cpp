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
//     thread counts running the peak kernel at once (what the machine gives),
//     also in paired rounds (a call, then the peak kernel on as many threads)
//     whose within-round shares of the ceiling cancel the machine's drift;
//   - the M-step at dim 50, numLag 3: the summed objective against the peak
//     and against one adjoint call at T 1000, the moments against the
//     memory bandwidth (a streaming sum, same run) on 1, 2, 4 and 8 threads,
//     and an M-step of 100 evaluations and fits at dim 8 and dim 30;
//   - the moments against the same bandwidth at dim 10 and dim 50 on 1, 2
//     and 4 threads, and what their options cost (moments_benchmark.cpp);
//   - time per step against dim (exact 2..100, reference 2..8, adjoint
//     2..100, numLag 3, one thread), written to a CSV file for
//     bench/plot_scaling.m; past dim 40 the exact engine's time per step
//     comes from two whole calls (it builds its tables in every call).
// A summary follows Google Benchmark's table; --summary=FILE writes it to a
// file as well, and --threads-csv=FILE the thread scaling beside the
// machine's ceiling (the second panel of bench/plot_scaling.m).
//
//   tarvex_engine_benchmark [--csv=FILE] [--threads-csv=FILE] [--summary=FILE] [Google Benchmark flags]
//
// The parts: bench_support.* (engines, inputs, peak, bandwidth, results),
// step_engines_benchmark.cpp, thread_scaling_benchmark.cpp, mstep_benchmark.cpp,
// moments_benchmark.cpp.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"

namespace tarvexbench {
namespace {

std::string summaryText(const Results& results, const std::string& loadBefore) {
    Text text;
    text.add("\n==== Summary ====\n");
    text.add("machine: %s, %d cores available (nproc), AVX2 %s; run %s\n", cpuModel().c_str(), availableCores(),
             peakUsesAvx2() ? "yes" : "no", utcNow().c_str());
    text.add("load average (1, 5, 15 min) before the run %s, after it %s\n", loadBefore.c_str(),
             loadAverage().c_str());
    addStepEngineSections(text, results);
    addThreadSection(text, results);
    addMstepSection(text, results);
    addMomentsSection(text, results);
    return text.str();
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
}  // namespace tarvexbench

int main(int argc, char** argv) {
    using namespace tarvexbench;
    std::string csvPath = "engine_scaling.csv", threadsCsvPath = "engine_threads.csv", summaryPath;
    std::vector<char*> args;
    for (int k = 0; k < argc; ++k) {
        if (std::strncmp(argv[k], "--csv=", 6) == 0)
            csvPath = argv[k] + 6;
        else if (std::strncmp(argv[k], "--threads-csv=", 14) == 0)
            threadsCsvPath = argv[k] + 14;
        else if (std::strncmp(argv[k], "--summary=", 10) == 0)
            summaryPath = argv[k] + 10;
        else
            args.push_back(argv[k]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    registerPeak();
    registerBandwidth();
    registerStepEngineCases();
    registerThreadCases();
    registerMstepCases();
    registerMomentsCases();
    registerScalingCases();

    const std::string loadBefore = loadAverage();
    // Colours only on a terminal, so that saved output stays plain text.
    CollectingReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                      : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::string summary = summaryText(reporter.results, loadBefore);
    std::fputs(summary.c_str(), stdout);
    writeScalingCsv(reporter.results, csvPath);
    writeThreadCsv(reporter.results, threadsCsvPath);
    if (!summaryPath.empty()) writeText(summary.substr(1), summaryPath);  // without the leading blank line
    benchmark::Shutdown();
    return 0;
}
