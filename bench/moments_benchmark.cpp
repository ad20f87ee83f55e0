// The moments (computeMoments) against the memory bandwidth of the same run
// (the streaming sum of bench_support, "bandwidth/read/threads:N"), at dim 10
// and dim 50, numLag 3: bytes of step data (xtp1, xt, posMeanE and posCovE)
// read per second on 1, 2 and 4 threads, the call's workers kept from call to
// call as the module keeps them. The data are about as large as the
// streaming sum's array (256 MB), far beyond the caches. The machine's
// bandwidth drifts with its other tenants, so the same shares are also taken
// in paired rounds (a streaming sum, then the moments, on as many threads,
// back to back; the median of the rounds' shares). dim 10 also runs at
// T 1000, where the data fit in the last-level cache, once per instruction
// set. And the options against the plain pass on one thread, in paired
// rounds (step weights, skipping non-finite steps on finite data, and on data
// with a NaN in one step of every block): the median of the rounds' ratios.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "instruction_sets.h"
#include "moments/moments.h"
#include "worker_ranges.h"

namespace tarvexbench {

namespace {

using tarvex::InstructionSet;

constexpr std::size_t kLag = 3;
constexpr std::size_t kDims[] = {10, 50};
constexpr unsigned kMomentsThreads[] = {1, 2, 4};
constexpr double kBeyondCacheBytes = 256.0 * (1 << 20);
constexpr std::size_t kInCacheT = 1000;
// Targets: the share of the streaming sum's bandwidth on one thread, and the
// most an option may cost against the plain pass.
constexpr double kBandwidthShare = 0.85, kOptionCost = 1.2;

double stepBytes(std::size_t dim) {
    const double dimE = static_cast<double>(dim * kLag);
    return (2.0 * static_cast<double>(dim) + dimE + dimE * dimE) * sizeof(double);
}

std::size_t beyondCacheT(std::size_t dim) { return static_cast<std::size_t>(kBeyondCacheBytes / stepBytes(dim)); }

// The data of one shape, made once for all its cases.
std::shared_ptr<Call> momentsData(std::size_t dim, std::size_t T) {
    static std::map<std::pair<std::size_t, std::size_t>, std::weak_ptr<Call>> made;
    std::weak_ptr<Call>& slot = made[{dim, T}];
    std::shared_ptr<Call> call = slot.lock();
    if (!call) slot = call = makeCall(dim, kLag, T);
    return call;
}

std::string momentsName(const std::string& variant, std::size_t dim, std::size_t T, unsigned threads) {
    return caseName("moments/" + variant, "moments", dim, kLag, T) + "/threads:" + std::to_string(threads);
}

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One pass over all T steps per iteration.
void registerPassCase(const std::string& variant, InstructionSet set, std::size_t dim, std::size_t T,
                      unsigned threads) {
    const std::string name = momentsName(variant, dim, T, threads);
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
        const std::shared_ptr<Call> call = momentsData(dim, T);
        tarvex::CallWorkers workers(threads, nullptr);
        const tarvex::MomentsOptions options;
        double fastest = HUGE_VAL;
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            tarvex::Moments m = tarvex::computeMomentsWith(set, call->steps(), dim, kLag, options, workers);
            benchmark::DoNotOptimize(m.posCovE.data().begin());
            fastest = std::min(fastest, seconds(start));
        }
        recordFastest(name, fastest);
        state.counters["bytes/s"] = benchmark::Counter(static_cast<double>(T) * stepBytes(dim),
                                                       benchmark::Counter::kIsIterationInvariantRate);
        state.SetLabel(tarvex::instructionSetName(tarvex::runnableInstructionSet(set)));
    })->MinTime(1.0)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
}

// ---- The share of the bandwidth in paired rounds -----------------------------------

struct PairedShare {
    double median = 0.0, lowQuartile = 0.0, highQuartile = 0.0;
    std::size_t rounds = 0;
};

std::map<std::string, PairedShare>& pairedShares() {
    static std::map<std::string, PairedShare> all;
    return all;
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// Each iteration is one round: the streaming sum on `threads` threads, then
// one pass on as many workers.
void registerPairedCase(std::size_t dim, std::size_t T, unsigned threads) {
    const std::string name = momentsName("paired", dim, T, threads);
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
        const std::shared_ptr<Call> call = momentsData(dim, T);
        tarvex::CallWorkers workers(threads, nullptr);
        std::vector<double> shares;
        for (auto _ : state) {
            const double sumRate = streamingSumBytes() / streamingSumSeconds(threads);
            const auto start = std::chrono::steady_clock::now();
            tarvex::Moments m = tarvex::computeMoments(call->steps(), dim, kLag, tarvex::MomentsOptions{}, workers);
            benchmark::DoNotOptimize(m.posCovE.data().begin());
            shares.push_back(static_cast<double>(T) * stepBytes(dim) / seconds(start) / sumRate);
        }
        PairedShare& share = pairedShares()[name];
        share.rounds = shares.size();
        share.median = quantile(shares, 0.5);
        share.lowQuartile = quantile(shares, 0.25);
        share.highQuartile = quantile(shares, 0.75);
    })->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
}

// ---- Options in paired rounds --------------------------------------------------------

enum Variant { kPlain, kWeights, kSkip, kSkipWithNaN, kVariants };
const char* const kVariantNames[kVariants] = {"plain", "StepWeights", "SkipNonFinite",
                                              "SkipNonFinite, a NaN in one step of every block"};

struct OptionFigures {
    double plainSeconds = 0.0;
    double ratio[kVariants] = {};  // median over the rounds of variant / plain
    std::size_t rounds = 0;
};

std::map<std::size_t, OptionFigures>& optionFigures() {
    static std::map<std::size_t, OptionFigures> all;
    return all;
}

std::string optionsName(std::size_t dim, std::size_t T) { return caseName("moments/options", "moments", dim, kLag, T); }

// Each iteration is one round: every variant once, in turn.
void registerOptionsCase(std::size_t dim, std::size_t T) {
    benchmark::RegisterBenchmark(optionsName(dim, T).c_str(), [=](benchmark::State& state) {
        const std::shared_ptr<Call> call = momentsData(dim, T);
        std::mt19937_64 rng(dim * 31 + T);
        std::uniform_real_distribution<double> u(0.5, 1.5);
        std::vector<double> weights(T);
        for (double& w : weights) w = u(rng);
        // The same data with a NaN in xt of one step of every block.
        Call withNaN = *call;
        for (std::size_t t = 17; t < T; t += tarvex::momentsBlockSteps)
            withNaN.xt[t * dim] = std::numeric_limits<double>::quiet_NaN();
        tarvex::CallWorkers workers(1, nullptr);
        tarvex::MomentsOptions options[kVariants];
        options[kWeights].stepWeights = weights.data();
        options[kSkip].skipNonFinite = options[kSkipWithNaN].skipNonFinite = true;
        std::vector<double> ratios[kVariants];
        double plainTotal = 0.0;
        for (auto _ : state) {
            double time[kVariants];
            for (int v = 0; v < kVariants; ++v) {
                const Call& data = v == kSkipWithNaN ? withNaN : *call;
                const auto start = std::chrono::steady_clock::now();
                tarvex::Moments m = tarvex::computeMoments(data.steps(), dim, kLag, options[v], workers);
                benchmark::DoNotOptimize(m.posCovE.data().begin());
                time[v] = seconds(start);
            }
            plainTotal += time[kPlain];
            for (int v = 0; v < kVariants; ++v) ratios[v].push_back(time[v] / time[kPlain]);
        }
        OptionFigures& figures = optionFigures()[dim];
        figures.rounds = ratios[kPlain].size();
        figures.plainSeconds = figures.rounds > 0 ? plainTotal / static_cast<double>(figures.rounds) : 0.0;
        for (int v = 0; v < kVariants; ++v) figures.ratio[v] = quantile(ratios[v], 0.5);
    })->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

void registerMomentsCases() {
    for (std::size_t dim : kDims)
        for (unsigned threads : kMomentsThreads)
            registerPassCase("pass", tarvex::widestInstructionSet(), dim, beyondCacheT(dim), threads);
    for (std::size_t dim : kDims)
        for (unsigned threads : kMomentsThreads) registerPairedCase(dim, beyondCacheT(dim), threads);
    for (InstructionSet set : {InstructionSet::sse2, InstructionSet::avx2, InstructionSet::avx512})
        if (tarvex::instructionSetAvailable(set))
            registerPassCase(tarvex::instructionSetName(set), set, 10, kInCacheT, 1);
    for (std::size_t dim : kDims) registerOptionsCase(dim, beyondCacheT(dim));
}

void addMomentsSection(Text& text, const Results& results) {
    text.add("moments, numLag %zu (computeMoments, kernels %s; bytes of step data read per second):\n", kLag,
             tarvex::instructionSetName(tarvex::widestInstructionSet()));
    const double bandwidthOne = bytesPerSecond(results, bandwidthThreadsName(1));
    for (std::size_t dim : kDims) {
        const std::size_t T = beyondCacheT(dim);
        const double momentsOne = bytesPerSecond(results, momentsName("pass", dim, T, 1));
        if (momentsOne <= 0.0) continue;
        text.add("  dim %zu, T %zu (%.3g GB, beyond the caches):\n", dim, T,
                 static_cast<double>(T) * stepBytes(dim) / 1e9);
        text.add("    threads   moments      streaming sum   moments/sum   speedup: moments  streaming sum  "
                 "(fastest runs)   paired rounds: median share (quartiles)\n");
        for (unsigned threads : kMomentsThreads) {
            const std::string name = momentsName("pass", dim, T, threads);
            const double m = bytesPerSecond(results, name);
            const double b = bytesPerSecond(results, bandwidthThreadsName(threads));
            if (m <= 0.0) continue;
            const double share = b > 0.0 ? m / b : 0.0;
            const double mFast = fastestSeconds(momentsName("pass", dim, T, 1)) / fastestSeconds(name);
            const double bFast =
                fastestSeconds(bandwidthThreadsName(1)) / fastestSeconds(bandwidthThreadsName(threads));
            text.add("    %-7u %8.3g GB/s  %8.3g GB/s   %5.1f %%   %5.2f  %5.2f  (%.2f %.2f)", threads, m / 1e9,
                     b / 1e9, 100.0 * share, m / momentsOne, bandwidthOne > 0.0 ? b / bandwidthOne : 0.0, mFast,
                     bFast);
            const auto paired = pairedShares().find(momentsName("paired", dim, T, threads));
            if (paired != pairedShares().end() && paired->second.rounds > 0) {
                const PairedShare& p = paired->second;
                text.add("   %5.1f %% (%.1f to %.1f %%, %zu rounds)%s", 100.0 * p.median, 100.0 * p.lowQuartile,
                         100.0 * p.highQuartile, p.rounds,
                         threads == 1 ? (p.median >= kBandwidthShare ? " (>= 85 %: met)" : " (>= 85 %: NOT MET)") : "");
            }
            text.add("\n");
        }
    }
    bool inCache = false;
    for (InstructionSet set : {InstructionSet::sse2, InstructionSet::avx2, InstructionSet::avx512}) {
        const double m = bytesPerSecond(results, momentsName(tarvex::instructionSetName(set), 10, kInCacheT, 1));
        if (m <= 0.0) continue;
        if (!inCache) text.add("  dim 10, T %zu (%.3g MB, in the last-level cache), one thread:", kInCacheT,
                               static_cast<double>(kInCacheT) * stepBytes(10) / 1e6);
        inCache = true;
        text.add(" %s %.3g GB/s (%.0f %% of the streaming sum)", tarvex::instructionSetName(set), m / 1e9,
                 bandwidthOne > 0.0 ? 100.0 * m / bandwidthOne : 0.0);
    }
    if (inCache) text.add("\n");
    for (const auto& entry : optionFigures()) {
        const OptionFigures& f = entry.second;
        if (f.rounds == 0) continue;
        text.add("  options, dim %zu, T %zu, one thread, %zu paired rounds (plain pass %.4g s), median time / plain:\n",
                 entry.first, beyondCacheT(entry.first), f.rounds, f.plainSeconds);
        for (int v = kWeights; v < kVariants; ++v)
            text.add("    %-50s %5.3f x%s\n", kVariantNames[v], f.ratio[v],
                     v == kSkipWithNaN ? ""
                                       : (f.ratio[v] <= kOptionCost ? " (<= 1.2 x: met)" : " (<= 1.2 x: NOT MET)"));
    }
}

}  // namespace tarvexbench
