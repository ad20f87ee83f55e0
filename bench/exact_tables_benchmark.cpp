// The exact engine where its tables do not fit their 256 MiB budget (dim 100,
// numLag 3: some 9.6 GB of tables, built a chunk at a time once per call and
// shared by the workers): whole calls (computeCall, plan included, no
// objective) on one thread and on all threads, at T 10 (building the tables
// is nearly all of the call) and T 1000, beside the same pair at dim 20, whose
// tables are kept. Each figure is the median of --repeats calls (default 1 at
// dim 100, 5 at dim 20); the ratios are of the same run. A program, not a
// test:
//   tarvex_exact_tables_benchmark [--repeats=N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "call.h"
#include "tarvex_fixtures.h"

namespace {

using Call = tarvex_test::RandomCall;

Call makeCall(std::size_t d, std::size_t L, std::size_t T) { return tarvex_test::randomCall(d, L, T); }

double medianSeconds(const Call& c, int repeats, unsigned threads, std::vector<double>& out) {
    std::vector<double> times;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        tarvex::computeCall(tarvex::Method::exact, c.model, c.steps(), out.data(), nullptr, threads);
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void printLoad(const char* when) {
    double load[3] = {0.0, 0.0, 0.0};
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = load[1] = load[2] = -1.0;
        std::fclose(f);
    }
    std::printf("load average (1, 5, 15 min) %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

struct Pair {
    double one, all;
    bool sameBits;
};

// One thread against all threads on the same call; the outputs compared byte
// for byte.
Pair measure(std::size_t d, std::size_t L, std::size_t T, int repeats) {
    const Call c = makeCall(d, L, T);
    std::vector<double> outOne(T * d * d), outAll(T * d * d);
    Pair p{};
    p.one = medianSeconds(c, repeats, 1, outOne);
    p.all = medianSeconds(c, repeats, 0, outAll);
    p.sameBits = std::memcmp(outOne.data(), outAll.data(), outOne.size() * sizeof(double)) == 0;
    const unsigned workers = tarvex::workerCount(0, T);
    std::printf("  dim %3zu, T %4zu: 1 thread %9.3f s, %2u threads %8.3f s: %.3f x the one-thread time "
                "(speedup %.2f), bits %s\n",
                d, T, p.one, workers, p.all, p.all / p.one, p.one / p.all, p.sameBits ? "identical" : "DIFFER");
    std::printf("             working memory: 1 thread %.1f MiB, %u threads %.1f MiB\n",
                static_cast<double>(tarvex::callWorkingBytes(tarvex::Method::exact, d, L, T, 1, false)) / 1048576.0, workers,
                static_cast<double>(tarvex::callWorkingBytes(tarvex::Method::exact, d, L, T, 0, false)) / 1048576.0);
    std::fflush(stdout);
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    int repeats = 0;
    for (int a = 1; a < argc; ++a)
        if (std::strncmp(argv[a], "--repeats=", 10) == 0) repeats = std::max(1, std::atoi(argv[a] + 10));
    const std::size_t L = 3;
    std::printf("Exact engine, whole calls (computeCall, plan included), numLag %zu, %u threads available\n", L,
                std::max(1u, std::thread::hardware_concurrency()));
    printLoad("before the run");
    const Pair small = measure(20, L, 1000, repeats > 0 ? repeats : 5);
    const Pair few = measure(100, L, 10, repeats > 0 ? repeats : 1);
    const Pair many = measure(100, L, 1000, repeats > 0 ? repeats : 1);
    printLoad("after the run");
    std::printf("dim 100, T 10: all threads take %.3f x the one-thread time (target <= 0.3 x: %s)\n",
                few.all / few.one, few.all <= 0.3 * few.one ? "met" : "NOT MET");
    std::printf("dim 100, T 1000: speedup %.2f against %.2f at dim 20, T 1000 (%.0f %% of it; target: like dim 20, "
                "%s)\n",
                many.one / many.all, small.one / small.all, 100.0 * (many.one / many.all) / (small.one / small.all),
                (many.one / many.all) >= 0.9 * (small.one / small.all) ? "met" : "NOT MET");
    return (small.sameBits && few.sameBits && many.sameBits) ? 0 : 1;
}
