// The summed objective's dense products (src/engine/summed/dense_kernels.h)
// on the shapes the objective multiplies, for every instruction set that runs
// here, in multiply-adds per second and as a share of that set's own peak of
// separate vector multiplies and adds (peak_kernels.h):
//   - numLag 1: dim x dim times dim x dim (also every product of the powers);
//   - numLag K = 2 .. 5: dim x (K dim) times (K dim) x (K dim) (the stacked
//     powers times the stacked second moments);
//   - both as Z = X * Y and as Z += X * Y, dim 8 to 100;
//   - dim 50, numLag 3, Z += X * Y by blocks of kDenseRowTile and of 2
//     kDenseRowTile rows, the last block with the rows left over, each block
//     one call (as a product split over threads runs it).
// Each case times its products and its set's peak kernel in alternating
// samples (runDenseCase), so a share compares two rates of the same moments
// of a shared machine. The cases are registered when the program starts
// (they run before the other cases of tarvex_engine_benchmark, some 60 s);
// the last one, "dense/summary", prints the shares by set. Only these cases:
//   tarvex_engine_benchmark --benchmark_filter=^dense/
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "instruction_sets.h"
#include "peak_kernels.h"
#include "summed/dense_kernels.h"

namespace tarvexbench {
namespace {

using tarvex::Accumulate;
using tarvex::InstructionSet;

constexpr InstructionSet kSets[] = {InstructionSet::sse2, InstructionSet::avx2, InstructionSet::avx512};
constexpr std::size_t kDims[] = {8, 10, 12, 16, 20, 30, 40, 50, 64, 100};
constexpr std::size_t kLags[] = {1, 2, 3, 4, 5};

// One case: Z (dim x K dim) = X (dim x K dim) * Y (K dim x K dim), or +=,
// computed by blocks of `block` rows (0: one call).
struct DenseCase {
    InstructionSet set;
    std::size_t dim, numLag, block;
    Accumulate accumulate;

    std::size_t rows() const { return dim; }
    std::size_t inner() const { return numLag * dim; }
    std::size_t cols() const { return numLag * dim; }
};

std::string denseName(const DenseCase& c) {
    std::string name = std::string("dense/") + tarvex::instructionSetName(c.set) + "/" + shapeName(c.dim, c.numLag) +
                       "/" + std::to_string(c.rows()) + "x" + std::to_string(c.inner()) + "x" +
                       std::to_string(c.cols()) + (c.accumulate == Accumulate::yes ? "/accumulate" : "/assign");
    if (c.block != 0) name += "/rows:" + std::to_string(c.block);
    return name;
}

double peakPassesOf(InstructionSet set, long passes, double c1, double c2, double c3) {
    switch (set) {
        case InstructionSet::avx512: return peakPassesAvx512(passes, c1, c2, c3);
        case InstructionSet::avx2: return peakPassesAvx2(passes, c1, c2, c3);
        case InstructionSet::sse2: break;
    }
    return peakPassesSse2(passes, c1, c2, c3);
}

double lanesOf(InstructionSet set) {
    return set == InstructionSet::avx512 ? kAvx512Lanes : set == InstructionSet::avx2 ? kAvx2Lanes : kSse2Lanes;
}

// Seconds of `passes` passes of the set's peak kernel.
double peakSeconds(InstructionSet set, long passes) {
    volatile double c1 = 1.0000001, c3 = 1e-9;
    const double m1 = c1, m2 = 1.0 / m1, e = c3;
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(peakPassesOf(set, passes, m1, m2, e));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The share of the peak of each case that ran, for the summary.
std::map<std::string, double>& shares() {
    static std::map<std::string, double> byName;
    return byName;
}

std::vector<double> randomValues(std::size_t count, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> value(0.5, 1.5);
    std::vector<double> v(count);
    for (double& x : v) x = value(rng);
    return v;
}

// Every iteration is one round: a sample of products (some 10^6 multiply-adds,
// the data in the cache from the rounds before), then a sample of the set's
// peak kernel of about as many multiply-adds. The rates are those of the
// fastest sample of each: the machine is shared, and whatever else runs on
// it only ever slows a sample down. The share of the means is given too.
void runDenseCase(benchmark::State& state, const DenseCase& c, const std::string& name) {
    const std::size_t rows = c.rows(), inner = c.inner(), cols = c.cols();
    std::mt19937_64 rng(rows * 1000003 + inner);
    const std::vector<double> X = randomValues(rows * inner, rng), Y = randomValues(inner * cols, rng);
    // Accumulated sums grow by about inner per call and stay far from overflow.
    std::vector<double> Z = randomValues(rows * cols, rng);
    std::vector<double> pack(tarvex::packedDoubles(inner));
    // Blocks of `block` rows, the last one also taking the rows left over.
    const std::size_t block = c.block == 0 ? rows : c.block;
    auto product = [&] {
        for (std::size_t first = 0; first < rows; first += block) {
            const std::size_t blockRows = rows - first < 2 * block ? rows - first : block;
            tarvex::multiplyIntoWith(c.set, tarvex::ConstView{X.data() + first * inner, inner},
                                     tarvex::ConstView{Y.data(), cols}, tarvex::View{Z.data() + first * cols, cols},
                                     blockRows, inner, cols, c.accumulate, pack.data());
            first += blockRows - block;
        }
    };
    const double madds = tarvex::multiplyAdds(rows, inner, cols);
    const std::size_t calls = std::max<std::size_t>(1, static_cast<std::size_t>(1e6 / madds));
    const double sampleMadds = madds * static_cast<double>(calls);
    // Twelve vector multiply-adds a pass.
    const long passes = static_cast<long>(sampleMadds / (12.0 * lanesOf(c.set))) + 1;
    const double passMadds = 12.0 * lanesOf(c.set) * static_cast<double>(passes);
    double fastest = HUGE_VAL, fastestPeak = HUGE_VAL, total = 0.0, totalPeak = 0.0;
    product();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t n = 0; n < calls; ++n) product();
        benchmark::ClobberMemory();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double peak = peakSeconds(c.set, passes);
        fastest = std::min(fastest, seconds);
        fastestPeak = std::min(fastestPeak, peak);
        total += seconds;
        totalPeak += peak;
    }
    const double rate = sampleMadds / fastest, peak = passMadds / fastestPeak;
    state.counters["madd/s"] = benchmark::Counter(rate);
    state.counters["peak"] = benchmark::Counter(peak);
    state.counters["share"] = benchmark::Counter(rate / peak);
    state.counters["share_mean"] = benchmark::Counter((sampleMadds / total) / (passMadds / totalPeak));
    shares()[name] = rate / peak;
}

void registerDenseCase(const DenseCase& c) {
    const std::string name = denseName(c);
    benchmark::RegisterBenchmark(name.c_str(), [c, name](benchmark::State& state) {
        if (!tarvex::instructionSetAvailable(c.set)) {
            state.SkipWithError((std::string(tarvex::instructionSetName(c.set)) + " does not run here").c_str());
            return;
        }
        runDenseCase(state, c, name);
    })->MinTime(0.1)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

// The shares by set: a table of dim against numLag for each of assign and
// accumulate, the row blocks, then the smallest, the median and the largest
// share and the count below 0.85.
void printSummary() {
    std::printf("\n==== Dense products: share of each set's peak of separate vector mul and add (fastest samples) ====\n");
    std::printf("  numLag 1: dim x dim times dim x dim; numLag K: dim x (K dim) times (K dim) x (K dim)\n");
    bool aboveOne = false;
    for (InstructionSet set : kSets) {
        std::vector<double> all;
        for (Accumulate accumulate : {Accumulate::no, Accumulate::yes}) {
            bool header = false;
            for (std::size_t dim : kDims) {
                std::string line;
                for (std::size_t K : kLags) {
                    const auto found = shares().find(denseName(DenseCase{set, dim, K, 0, accumulate}));
                    if (found == shares().end()) continue;
                    char cell[16];
                    std::snprintf(cell, sizeof cell, " %5.2f", found->second);
                    line += cell;
                    all.push_back(found->second);
                }
                if (line.empty()) continue;
                if (!header)
                    std::printf("  %s, %s: dim | numLag 1     2     3     4     5\n", tarvex::instructionSetName(set),
                                accumulate == Accumulate::yes ? "Z += X * Y" : "Z = X * Y");
                header = true;
                std::printf("  %3zu |   %s\n", dim, line.c_str());
            }
        }
        for (std::size_t block : {tarvex::kDenseRowTile, 2 * tarvex::kDenseRowTile}) {
            const auto found = shares().find(denseName(DenseCase{set, 50, 3, block, Accumulate::yes}));
            if (found == shares().end()) continue;
            std::printf("  %s, dim 50, numLag 3, Z += X * Y by blocks of %zu rows: %.2f\n",
                        tarvex::instructionSetName(set), block, found->second);
            all.push_back(found->second);
        }
        if (all.empty()) continue;
        std::sort(all.begin(), all.end());
        const auto below = std::count_if(all.begin(), all.end(), [](double share) { return share < 0.85; });
        std::printf("  %s: %zu cases, smallest %.2f, median %.2f, largest %.2f; %ld below 0.85\n",
                    tarvex::instructionSetName(set), all.size(), all.front(), all[all.size() / 2], all.back(),
                    static_cast<long>(below));
        aboveOne = aboveOne || all.back() > 1.0;
    }
    if (aboveOne)
        std::printf("  A share above 1: that set's peak kernel (six chains, all its sixteen registers hold) waits\n"
                    "  on the multiply latency on this processor and measures less than the peak.\n");
}

void registerDenseCases() {
    for (InstructionSet set : kSets) {
        for (Accumulate accumulate : {Accumulate::no, Accumulate::yes})
            for (std::size_t dim : kDims)
                for (std::size_t K : kLags) registerDenseCase(DenseCase{set, dim, K, 0, accumulate});
        for (std::size_t block : {tarvex::kDenseRowTile, 2 * tarvex::kDenseRowTile})
            registerDenseCase(DenseCase{set, 50, 3, block, Accumulate::yes});
    }
    benchmark::RegisterBenchmark("dense/summary", [](benchmark::State& state) {
        static bool printed = false;
        for (auto _ : state) benchmark::DoNotOptimize(printed);
        if (!printed) printSummary();
        printed = true;
    })->Iterations(1);
}

// Registered when the program starts, so that tarvex_engine_benchmark's main
// runs them with its other cases.
const bool kRegistered = (registerDenseCases(), true);

}  // namespace
}  // namespace tarvexbench
