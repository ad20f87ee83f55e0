// The noise and the Hessian against the summed objective, each a ratio of
// times measured in one run, back to back in every iteration (so the
// machine's drift cancels):
//   - the noise update ('full' and 'diagonal') against one evaluation of f
//     and its gradient, dim 50, numLag 3 (target: at most 2x);
//   - a joint fit ('Noise', 'diagonal') against the A fit from the same
//     start (A0, Lambda0 = I), dim 20, numLag 3 (target: at most 5x);
//   - the Hessian at dim 20, numLag 3 against evaluations of f and its
//     gradient (target: at most dim^2 = 400), one thread.
// Each case prints its ratio as the counter "ratio" and its verdict in the
// label. Registered when the program starts (tarvex_engine_benchmark
// --benchmark_filter=noise/ runs these alone).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "joint_fit.h"
#include "moments/moments.h"
#include "summed/hessian.h"
#include "summed/noise.h"
#include "summed/summed_objective.h"
#include "summed/weights.h"
#include "transition_fit.h"

namespace tarvexbench {

namespace {

constexpr std::size_t kLag = 3, kSteps = 2000;
// The sizes of the targets: the update at dim 50, the fits and the Hessian at dim 20.
constexpr std::size_t kUpdateDim = 50, kFitDim = 20;

// A lag-3 system: x1 = A^3 x + Atilde mu + noise of diagonal covariance,
// posMeanE noisy, posCovE = s^2 I + mu mu' (second moments); A0 near A.
struct NoiseProblem {
    tarvex::Moments moments;
    std::vector<double> A, A0, Lambda0;
};

std::shared_ptr<NoiseProblem> noiseProblem(std::size_t dim) {
    std::mt19937_64 rng(dim * 104729 + kLag);
    std::normal_distribution<double> n(0.0, 1.0);
    tarvex::Matrix A(dim, dim);
    for (std::size_t i = 0; i < dim; ++i)
        for (std::size_t j = 0; j < dim; ++j) A(i, j) = (i == j ? 0.7 : 0.0) + 0.2 * n(rng) / static_cast<double>(dim);
    std::vector<tarvex::Matrix> P(kLag + 1, tarvex::Matrix(dim, dim));
    P[0] = tarvex::ublas::identity_matrix<double>(dim);
    for (std::size_t k = 1; k <= kLag; ++k) P[k] = tarvex::ublas::prod(P[k - 1], A);
    const std::size_t dimE = dim * kLag;
    std::vector<double> xtp1(kSteps * dim), xt(kSteps * dim), mu(kSteps * dimE), C(kSteps * dimE * dimE, 0.0);
    for (std::size_t t = 0; t < kSteps; ++t) {
        double* m = mu.data() + t * dimE;
        for (std::size_t p = 0; p < dimE; ++p) m[p] = 0.3 * n(rng);
        for (std::size_t i = 0; i < dim; ++i) xt[t * dim + i] = n(rng);
        for (std::size_t i = 0; i < dim; ++i) {
            double s = 0.0;
            for (std::size_t j = 0; j < dim; ++j) s += P[kLag](i, j) * xt[t * dim + j];
            for (std::size_t k = 0; k < kLag; ++k)
                for (std::size_t j = 0; j < dim; ++j) s += P[k](i, j) * m[k * dim + j];
            xtp1[t * dim + i] = s + 0.1 * (1.0 + static_cast<double>(i % 3)) * n(rng);
        }
        double* page = C.data() + t * dimE * dimE;
        for (std::size_t s = 0; s < dimE; ++s)
            for (std::size_t p = 0; p < dimE; ++p) page[p + s * dimE] = (p == s ? 1e-4 : 0.0) + m[p] * m[s];
    }
    auto problem = std::make_shared<NoiseProblem>();
    problem->moments = tarvex::computeMoments(tarvex::StepArrays{xtp1.data(), xt.data(), mu.data(), C.data(), kSteps},
                                              dim, kLag, false, 1);
    problem->A.resize(dim * dim);
    problem->A0.resize(dim * dim);
    problem->Lambda0.assign(dim * dim, 0.0);
    for (std::size_t j = 0; j < dim; ++j) {
        problem->Lambda0[j + j * dim] = 1.0;
        for (std::size_t i = 0; i < dim; ++i) {
            problem->A[i + j * dim] = A(i, j);
            problem->A0[i + j * dim] = A(i, j) + 0.05 * n(rng) / std::sqrt(static_cast<double>(dim));
        }
    }
    return problem;
}

double secondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string verdictLabel(const std::string& what, double ratio, double target) {
    char text[200];
    std::snprintf(text, sizeof text, "%s %.3g x (target <= %g x: %s)", what.c_str(), ratio, target,
                  verdict(ratio <= target));
    return text;
}

// The noise update against one evaluation of f and its gradient, at A.
void registerNoiseUpdateCase(tarvex::NoiseForm form) {
    const std::string name = std::string("noise/update/") + (form == tarvex::NoiseForm::full ? "full" : "diagonal") +
                             "/" + shapeName(kUpdateDim, kLag);
    benchmark::RegisterBenchmark(name.c_str(), [form](benchmark::State& state) {
        const std::size_t dim = kUpdateDim;
        const std::shared_ptr<NoiseProblem> p = noiseProblem(dim);
        const tarvex::ColumnMajorMoments view = tarvex::columnMajorMoments(p->moments);
        const tarvex::NoiseUpdate start = tarvex::updateNoise(view.view, p->A.data(), form);
        const tarvex::SummedPlan plan = tarvex::planSummed(p->moments, start.W);
        std::vector<double> g(dim * dim);
        constexpr int kRepeats = 20;
        double noiseSeconds = 0.0, evaluationSeconds = 0.0;
        std::size_t raised = 0;
        for (auto _ : state) {
            noiseSeconds += secondsOf([&] {
                for (int r = 0; r < kRepeats; ++r) {
                    const tarvex::NoiseUpdate u = tarvex::updateNoise(view.view, p->A.data(), form);
                    raised += u.raised;
                    benchmark::DoNotOptimize(u.Lambda.data());
                }
            });
            evaluationSeconds += secondsOf([&] {
                for (int r = 0; r < kRepeats; ++r) benchmark::DoNotOptimize(tarvex::evaluateSummed(plan, p->A.data(), g.data()));
            });
        }
        const double ratio = noiseSeconds / evaluationSeconds;
        state.counters["ratio"] = ratio;
        state.SetLabel(verdictLabel("update / evaluation", ratio, 2.0) + (raised > 0 ? ", floor raised" : ""));
    })->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMillisecond);
}

// A joint fit ('diagonal') against the A fit from the same A0 and Lambda0.
void registerJointFitCase() {
    const std::string name = "noise/jointfit/diagonal/" + shapeName(kFitDim, kLag);
    benchmark::RegisterBenchmark(name.c_str(), [](benchmark::State& state) {
        const std::size_t dim = kFitDim;
        const std::shared_ptr<NoiseProblem> p = noiseProblem(dim);
        const tarvex::ColumnMajorMoments view = tarvex::columnMajorMoments(p->moments);
        const tarvex::WeightResult W0 = tarvex::weightFromLambda(p->Lambda0.data(), dim, tarvex::WeightRule::inverse);
        tarvex::JointFitOptions options;
        options.form = tarvex::NoiseForm::diagonal;
        double jointSeconds = 0.0, fitSeconds = 0.0;
        tarvex::JointFitResult joint;
        tarvex::FitResult fit;
        for (auto _ : state) {
            fitSeconds += secondsOf([&] {
                const tarvex::SummedPlan plan = tarvex::planSummed(view.view, W0.W);
                fit = tarvex::fitTransition(plan, p->A0.data(), options.fit, nullptr);
            });
            jointSeconds += secondsOf([&] {
                joint = tarvex::fitJoint(view.view, p->A0.data(), p->Lambda0.data(), options, nullptr);
            });
        }
        const double ratio = jointSeconds / fitSeconds;
        state.counters["ratio"] = ratio;
        state.SetLabel(verdictLabel("joint fit / A fit", ratio, 5.0) + "; " + std::to_string(joint.rounds) +
                       " rounds, " + std::to_string(joint.iterations) + " iterations (A fit " +
                       std::to_string(fit.iterations) + "), " + tarvex::jointExitName(joint.exit));
    })->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMillisecond);
}

// The Hessian against evaluations of f and its gradient, one thread.
void registerHessianCase(bool symmetricWeight) {
    const std::string name =
        std::string("noise/hessian/") + (symmetricWeight ? "symmetric" : "general") + "W/" + shapeName(kFitDim, kLag);
    benchmark::RegisterBenchmark(name.c_str(), [symmetricWeight](benchmark::State& state) {
        const std::size_t dim = kFitDim;
        const std::shared_ptr<NoiseProblem> p = noiseProblem(dim);
        const tarvex::ColumnMajorMoments view = tarvex::columnMajorMoments(p->moments);
        tarvex::Matrix W = tarvex::ublas::identity_matrix<double>(dim);
        for (std::size_t i = 0; i + 1 < dim; ++i) {
            W(i, i + 1) = 0.1;
            W(i + 1, i) = symmetricWeight ? 0.1 : -0.05;
        }
        const tarvex::SummedPlan plan = tarvex::planSummed(view.view, W);
        std::vector<double> H(dim * dim * dim * dim), g(dim * dim);
        constexpr int kEvaluations = 40;
        double hessianSeconds = 0.0, evaluationSeconds = 0.0;
        for (auto _ : state) {
            hessianSeconds += secondsOf([&] { tarvex::summedHessian(view.view, W, p->A.data(), 0.0, nullptr, H.data()); });
            evaluationSeconds += secondsOf([&] {
                for (int r = 0; r < kEvaluations; ++r)
                    benchmark::DoNotOptimize(tarvex::evaluateSummed(plan, p->A.data(), g.data()));
            });
            benchmark::DoNotOptimize(H.data());
        }
        const double ratio = hessianSeconds / (evaluationSeconds / kEvaluations);
        state.counters["ratio"] = ratio;
        state.SetLabel(verdictLabel("Hessian / evaluation", ratio, static_cast<double>(dim * dim)));
    })->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMillisecond);
}

[[maybe_unused]] const bool registered = [] {
    registerNoiseUpdateCase(tarvex::NoiseForm::full);
    registerNoiseUpdateCase(tarvex::NoiseForm::diagonal);
    registerJointFitCase();
    registerHessianCase(true);
    registerHessianCase(false);
    return true;
}();

}  // namespace

}  // namespace tarvexbench
