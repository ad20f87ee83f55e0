// The fit's options at dim 20, numLag 3, T 2000 (moments made beforehand):
// the plain fit, 'L1', 'Fixed', 'Ridge' and 'MaxSpectralRadius' from the
// same start, each a case of its own (time per fit, iterations and
// evaluations in the label), and one case that runs all of them back to
// back in every iteration and reports, as counters, the ratios of that run:
//   l1/plain            time of the L1 fit over the plain fit (target <= 10)
//   fixed/plain/eval    time per evaluation of the fit with fixed entries over
//                       the plain fit's (target <= 1, to the timing's noise)
//   ridge/plain/eval    the same for 'Ridge' (target <= 1)
//   fixed/plain, ridge/plain   the whole fits' times (no target: their
//                       iteration counts differ)
//   bound/plain         time of the bounded fit over the plain fit (no target)
// Registered statically; runs with the rest of tarvex_engine_benchmark
// (--benchmark_filter=fit/options selects these alone).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include "moments/moments.h"
#include "summed/summed_objective.h"
#include "transition_fit.h"

namespace {

constexpr std::size_t kDim = 20, kLag = 3, kT = 2000;

// A system simulated from the model: xtp1 = A^K xt + Atilde e + noise, the
// latent moments those of a posterior that knows e up to a small covariance.
struct OptionsProblem {
    tarvex::SummedPlan plan;
    std::vector<double> A0;
    tarvex::FitOptions l1, fixed, ridge, bound;
};

double spectralRadiusOf(const std::vector<double>& A, std::size_t dim) {
    const Eigen::Map<const Eigen::MatrixXd> M(A.data(), static_cast<Eigen::Index>(dim), static_cast<Eigen::Index>(dim));
    const Eigen::VectorXcd values = Eigen::EigenSolver<Eigen::MatrixXd>(M, false).eigenvalues();
    double r = 0;
    for (Eigen::Index k = 0; k < values.size(); ++k) r = std::max(r, std::abs(values[k]));
    return r;
}

std::shared_ptr<OptionsProblem> makeProblem() {
    const std::size_t dim = kDim, K = kLag, dimE = kDim * kLag;
    std::mt19937_64 rng(2024);
    std::normal_distribution<double> n(0.0, 1.0);
    Eigen::MatrixXd A = 0.7 * Eigen::MatrixXd::Identity(dim, dim);
    // A sparse coupling: a few off-diagonal entries, the rest 0.
    for (std::size_t i = 0; i < dim; ++i) A(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>((i + 1) % dim)) = 0.15;
    std::vector<Eigen::MatrixXd> P(K + 1, Eigen::MatrixXd::Identity(dim, dim));
    for (std::size_t k = 1; k <= K; ++k) P[k] = P[k - 1] * A;
    std::vector<double> xtp1(kT * dim), xt(kT * dim), mu(kT * dimE), C(kT * dimE * dimE, 0.0);
    Eigen::VectorXd x = Eigen::VectorXd::NullaryExpr(static_cast<Eigen::Index>(dim), [&] { return n(rng); });
    for (std::size_t t = 0; t < kT; ++t) {
        Eigen::VectorXd e = Eigen::VectorXd::NullaryExpr(static_cast<Eigen::Index>(dimE), [&] { return 0.5 * n(rng); });
        Eigen::VectorXd next = P[K] * x;
        for (std::size_t k = 0; k < K; ++k)
            next += P[k] * e.segment(static_cast<Eigen::Index>(k * dim), static_cast<Eigen::Index>(dim));
        for (std::size_t i = 0; i < dim; ++i) next[static_cast<Eigen::Index>(i)] += 0.3 * n(rng);
        for (std::size_t i = 0; i < dim; ++i) {
            xt[t * dim + i] = x[static_cast<Eigen::Index>(i)];
            xtp1[t * dim + i] = next[static_cast<Eigen::Index>(i)];
        }
        double* m = mu.data() + t * dimE;
        for (std::size_t p = 0; p < dimE; ++p) m[p] = e[static_cast<Eigen::Index>(p)];
        double* page = C.data() + t * dimE * dimE;
        for (std::size_t s = 0; s < dimE; ++s)
            for (std::size_t p = 0; p < dimE; ++p) page[p + s * dimE] = (p == s ? 0.0225 : 0.0) + m[p] * m[s];
        x = next;
    }
    tarvex::Matrix W(dim, dim);
    for (std::size_t i = 0; i < dim; ++i)
        for (std::size_t j = 0; j < dim; ++j) W(i, j) = i == j ? 1.0 / 0.09 : 0.0;
    const tarvex::StepArrays steps{xtp1.data(), xt.data(), mu.data(), C.data(), kT};
    auto problem = std::make_shared<OptionsProblem>();
    problem->plan = tarvex::planSummed(tarvex::computeMoments(steps, dim, K, false, 1), W);
    problem->A0.resize(dim * dim);
    for (std::size_t j = 0; j < dim; ++j)
        for (std::size_t i = 0; i < dim; ++i)
            problem->A0[i + j * dim] = A(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) + 0.05 * n(rng);

    // L1 of a size that zeroes most of the coupling's absent entries: a
    // tenth of the largest gradient entry at A = 0.
    std::vector<double> zero(dim * dim, 0.0), g(dim * dim);
    tarvex::evaluateSummed(problem->plan, zero.data(), g.data());
    double largest = 0;
    for (double v : g) largest = std::max(largest, std::fabs(v));
    problem->l1.l1 = 0.1 * largest;
    problem->fixed.fixed.assign(dim * dim, false);
    for (std::size_t k = 0; k < dim * dim; k += 3) problem->fixed.fixed[k] = true;
    problem->ridge.ridge = 0.01 * largest;
    const tarvex::FitResult plain = tarvex::fitTransition(problem->plan, problem->A0.data(), {}, nullptr);
    problem->bound.maxSpectralRadius = 0.95 * spectralRadiusOf(plain.A, dim);
    return problem;
}

const std::shared_ptr<OptionsProblem>& sharedProblem() {
    static const std::shared_ptr<OptionsProblem> problem = makeProblem();
    return problem;
}

struct Timed {
    double seconds = 0;
    tarvex::FitResult result;
};

Timed timedFit(const tarvex::FitOptions& options) {
    const OptionsProblem& p = *sharedProblem();
    const auto start = std::chrono::steady_clock::now();
    Timed t;
    t.result = tarvex::fitTransition(p.plan, p.A0.data(), options, nullptr);
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return t;
}

std::size_t zerosOf(const std::vector<double>& A) {
    std::size_t count = 0;
    for (double a : A) count += a == 0.0;
    return count;
}

std::string label(const tarvex::FitResult& r) {
    return std::to_string(r.iterations) + " iterations, " + std::to_string(r.evaluations) + " evaluations, " +
           tarvex::fitExitName(r.exit) + ", " + std::to_string(zerosOf(r.A)) + " zeros";
}

// One fit of the given options per iteration.
void registerOption(const char* name, tarvex::FitOptions OptionsProblem::*member) {
    benchmark::RegisterBenchmark((std::string("fit/options/") + name + "/dim:20/numLag:3/T:2000").c_str(),
                                 [member](benchmark::State& state) {
                                     const tarvex::FitOptions options =
                                         member == nullptr ? tarvex::FitOptions{} : (*sharedProblem()).*member;
                                     Timed t;
                                     for (auto _ : state) {
                                         t = timedFit(options);
                                         benchmark::DoNotOptimize(t.result);
                                     }
                                     state.SetLabel(label(t.result));
                                     state.counters["evaluations"] = static_cast<double>(t.result.evaluations);
                                 })
        ->MinTime(0.5)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

// All of them back to back in every iteration; the ratios of the summed times.
void registerRatios() {
    benchmark::RegisterBenchmark("fit/options/ratios/dim:20/numLag:3/T:2000", [](benchmark::State& state) {
        const OptionsProblem& p = *sharedProblem();
        double plain = 0, l1 = 0, fixed = 0, ridge = 0, bound = 0;
        double plainEval = 0, fixedEval = 0, ridgeEval = 0;
        for (auto _ : state) {
            const Timed a = timedFit({}), b = timedFit(p.l1), c = timedFit(p.fixed), d = timedFit(p.ridge),
                        e = timedFit(p.bound);
            plain += a.seconds;
            l1 += b.seconds;
            fixed += c.seconds;
            ridge += d.seconds;
            bound += e.seconds;
            plainEval += a.seconds / static_cast<double>(a.result.evaluations);
            fixedEval += c.seconds / static_cast<double>(c.result.evaluations);
            ridgeEval += d.seconds / static_cast<double>(d.result.evaluations);
        }
        state.counters["l1/plain"] = l1 / plain;
        state.counters["fixed/plain"] = fixed / plain;
        state.counters["ridge/plain"] = ridge / plain;
        state.counters["fixed/plain/eval"] = fixedEval / plainEval;
        state.counters["ridge/plain/eval"] = ridgeEval / plainEval;
        state.counters["bound/plain"] = bound / plain;
    })->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
}

struct Registration {
    Registration() {
        registerOption("plain", nullptr);
        registerOption("l1", &OptionsProblem::l1);
        registerOption("fixed", &OptionsProblem::fixed);
        registerOption("ridge", &OptionsProblem::ridge);
        registerOption("maxSpectralRadius", &OptionsProblem::bound);
        registerRatios();
    }
} registration;

}  // namespace
