// The M-step. The summed objective's evaluation (f and gradient from the
// moments, the stacked form) at dim 8, 20, 50 and 100, numLag 3 (and 1, 5 at
// dim 50), with a full and a diagonal invLambda, on 1, 2 and 4 workers kept
// through the run (as a fit keeps them), in multiply-adds per second by the
// form's own count and against the peak of the widest vectors measured in the
// same run; the plan's cost against an evaluation. At dim 50, numLag 3: the
// summed objective of both forms against one adjoint call of T = 1000 steps;
// computeMoments against the memory bandwidth measured in the same run, on 1,
// 2, 4 and 8 threads; an M-step of 100 evaluations; and fits at dim 8 and dim
// 30 (moments once, then fitTransition).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "bench_support.h"
#include "moments/moments.h"
#include "summed/summed_objective.h"
#include "transition_fit.h"
#include "worker_ranges.h"

namespace tarvexbench {

namespace {

// Registers the M-step timings with Google Benchmark and, once they have run, turns their results
// into a text section. The two halves meet only through case names: the same small name functions
// build the string a case is registered under and the string its result is looked up by, so a name
// must be changed in one place for both. Per-call minima travel by the same names through
// recordFastest and fastestSeconds, and the outcomes of the fits through a static map that the
// cases fill. The section therefore has to be written after the run, and a case that did not run
// has its row left out.
constexpr std::size_t kDim = 50, kLag = 3, kCallT = 1000, kMomentsT = 1500, kEvaluations = 100;

// A call of makeCall's data with invLambda and every page made symmetric (as
// Lambda and second moments are), or left general.
std::shared_ptr<Call> mstepCall(std::size_t T, bool symmetric) {
    std::shared_ptr<Call> call = makeCall(kDim, kLag, T);
    if (!symmetric) return call;
    tarvex::Matrix& W = call->model.invLambda;
    // The upper triangle is copied onto the lower one, so the two halves are equal to the last
    // bit, not merely close. W(1, 0) takes the value of W(0, 1); the diagonal stays as it was
    // made.
    for (std::size_t i = 0; i < kDim; ++i)
        for (std::size_t j = 0; j < i; ++j) W(i, j) = W(j, i);
    const std::size_t dimE = kDim * kLag;
    for (std::size_t t = 0; t < T; ++t) {
        double* page = call->posCovE.data() + t * dimE * dimE;
        // Reads and writes fall in opposite triangles, so no value is overwritten before it is
        // read. With dimE 150, the element at index 1 (p 1, s 0) takes the value at index 150.
        for (std::size_t p = 0; p < dimE; ++p)
            for (std::size_t s = 0; s < p; ++s) page[p + s * dimE] = page[s + p * dimE];
    }
    return call;
}

// The flag in the name is what was asked of the data. What the plan made of them is shown by the
// case's label.
std::string summedName(bool symmetric) {
    return std::string("mstep/summed/") + (symmetric ? "symmetric" : "general") + "/" + shapeName(kDim, kLag);
}
std::string adjointCallName() { return caseName("mstep", "adjoint", kDim, kLag, kCallT); }
std::string momentsName(unsigned threads) {
    return caseName("mstep/moments", "moments", kDim, kLag, kMomentsT) + "/threads:" + std::to_string(threads);
}
std::string stepName() { return caseName("mstep/100evaluations", "moments+summed", kDim, kLag, kCallT); }
// The 2000 steps in the name are written out again where registerFitCase makes its problem and in
// the text of addMstepSection; the three must be changed together.
std::string fitName(std::size_t dim) { return caseName("mstep/fit", "fit", dim, kLag, 2000); }

// One evaluation of f and the gradient per iteration.
void registerSummedCase(bool symmetric) {
    // The data and the plan are made before the loop, so neither is in the measured time. An
    // iteration is one evaluateSummed call without workers, writing into the same g each time.
    benchmark::RegisterBenchmark(summedName(symmetric).c_str(), [symmetric](benchmark::State& state) {
        const std::shared_ptr<Call> call = mstepCall(kCallT, symmetric);
        const tarvex::SummedPlan plan =
            tarvex::planSummed(tarvex::computeMoments(call->steps(), kDim, kLag, false, 1), call->model.invLambda);
        std::vector<double> A(kDim * kDim), g(kDim * kDim);
        tarvex::storeColumnMajor(call->model.A, A.data());
        for (auto _ : state) {
            benchmark::DoNotOptimize(tarvex::evaluateSummed(plan, A.data(), g.data()));
            // Nothing reads g after the call. The clobber makes its contents count as used, so the
            // gradient's stores cannot be dropped from the timed work.
            benchmark::ClobberMemory();
        }
        // The counter holds the work of one iteration; the flag has the library multiply it by the
        // iterations and divide by the elapsed time, which is wall time here because of
        // UseRealTime.
        state.counters["madd/s"] =
            benchmark::Counter(tarvex::summedMultiplyAdds(kDim, kLag, plan.form, plan.diagonalWeight,
                                                          plan.symmetricCovariance),
                               benchmark::Counter::kIsIterationInvariantRate);
        // The label is taken from the plan and not from the flag passed in, so it shows which form
        // was really timed.
        state.SetLabel(std::string(plan.form == tarvex::SummedForm::stacked ? "symmetric" : "general") + " invLambda, " +
                       (plan.symmetricCovariance ? "symmetric" : "general") + " pages");
    })->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

// One whole adjoint call of T = 1000 steps on one thread (gradients only).
void registerAdjointCallCase() {
    // The output holds one dim x dim block per step: 1000 * 50 * 50 doubles, 20 MB, allocated once
    // before the loop. The data are the symmetric ones, and this one time is the yardstick for
    // both the symmetric and the general summed objective in the report.
    benchmark::RegisterBenchmark(adjointCallName().c_str(), [](benchmark::State& state) {
        const std::shared_ptr<Call> call = mstepCall(kCallT, true);
        std::vector<double> out(kCallT * kDim * kDim);
        for (auto _ : state) {
            tarvex::computeCall(Method::adjoint, call->model, call->steps(), out.data(), nullptr, 1);
            benchmark::ClobberMemory();
        }
    })->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMillisecond);
}

// The moments' data, made once for all thread counts.
std::shared_ptr<Call> momentsData() {
    // The static holds a weak pointer and so does not keep the data alive. Callers that overlap
    // share one copy; when the last holder lets go the memory is freed, and the next call makes
    // the data again. At 1500 steps that is about 273 MB, which would otherwise stay allocated
    // during the later cases.
    static std::weak_ptr<Call> shared;
    std::shared_ptr<Call> call = shared.lock();
    if (!call) shared = call = mstepCall(kMomentsT, false);
    return call;
}

// Counts the doubles read per step: dim each for xtp1 and xt, dimE for posMeanE and dimE * dimE
// for posCovE. At dim 50, numLag 3 that is 100 + 150 + 22500 = 22750 doubles, or 182000 bytes,
// nearly all of it posCovE.
double stepBytes(std::size_t dim, std::size_t numLag) {
    const double dimE = static_cast<double>(dim * numLag);
    return (2.0 * static_cast<double>(dim) + dimE + dimE * dimE) * sizeof(double);
}

// Two times are taken of the same calls. The library's mean covers the whole loop body, including
// the release of m at its end; the case's own clock stops before that release and keeps the
// shortest call. The thread count is passed to computeMoments itself, with no worker pool held
// between calls.
void registerMomentsCase(unsigned threads) {
    const std::string name = momentsName(threads);
    benchmark::RegisterBenchmark(name.c_str(), [threads, name](benchmark::State& state) {
        const std::shared_ptr<Call> call = momentsData();
        // Starting from the largest value lets the first call set the minimum without a special
        // case.
        double fastest = HUGE_VAL;
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            tarvex::Moments m = tarvex::computeMoments(call->steps(), kDim, kLag, false, threads);
            benchmark::DoNotOptimize(m.posCovE.data().begin());
            fastest = std::min(fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        recordFastest(name, fastest);
        state.counters["bytes/s"] = benchmark::Counter(static_cast<double>(kMomentsT) * stepBytes(kDim, kLag),
                                                       benchmark::Counter::kIsIterationInvariantRate);
    })->MinTime(1.0)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
}

// An M-step as a fit makes it: the moments once, then 100 evaluations.
void registerStepCase() {
    // The plan is built inside the loop on purpose: an iteration pays for the moments and the plan
    // once and then for kEvaluations evaluations, so the time shows how far the one pass over the
    // data is spread.
    benchmark::RegisterBenchmark(stepName().c_str(), [](benchmark::State& state) {
        const std::shared_ptr<Call> call = mstepCall(kCallT, true);
        std::vector<double> A(kDim * kDim), g(kDim * kDim);
        tarvex::storeColumnMajor(call->model.A, A.data());
        for (auto _ : state) {
            const tarvex::SummedPlan plan =
                tarvex::planSummed(tarvex::computeMoments(call->steps(), kDim, kLag, false, 1), call->model.invLambda);
            for (std::size_t e = 0; e < kEvaluations; ++e) {
                // Each evaluation sees a slightly different A, so none repeats the one before it.
                // A has 2500 entries and e stays below 100, so the shifts land on entries 0 to 99.
                // They add up over the iterations: after 1000 of them each of these entries has
                // moved by 1e-6.
                A[e % A.size()] += 1e-9;
                benchmark::DoNotOptimize(tarvex::evaluateSummed(plan, A.data(), g.data()));
            }
        }
    })->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMillisecond);
}

// A lag-3 system with noisy latent values: xtp1 = A_true^3 xt + noise,
// posMeanE noisy, posCovE = s^2 I + mu mu' (second moments).
struct FitProblem {
    tarvex::SummedPlan plan;
    // The starting point for the fit, column-major, as fitTransition is given it through a plain
    // pointer.
    std::vector<double> A0;
};

// The generator is seeded from the shape, so a shape gets the same problem in every run of the
// program. The order of the draws is part of that: moving or adding a draw changes all the data
// after it, and with them the iteration counts the report prints.
std::shared_ptr<FitProblem> fitProblem(std::size_t dim, std::size_t T) {
    std::mt19937_64 rng(dim * 7919 + T);
    std::normal_distribution<double> n(0.0, 1.0);
    tarvex::Matrix A(dim, dim), W(dim, dim);
    for (std::size_t i = 0; i < dim; ++i)
        for (std::size_t j = 0; j < dim; ++j) {
            // The diagonal lies near 0.7 and the noise shrinks with dim (standard deviation 0.025
            // at dim 8, 0.0067 at dim 30), so that the row sums of the noise do not grow with dim
            // and the powers of A stay moderate.
            A(i, j) = (i == j ? 0.7 : 0.0) + 0.2 * n(rng) / static_cast<double>(dim);
            W(i, j) = i == j ? 1.0 : 0.0;
        }
    tarvex::Matrix AK = A;
    // With kLag 3 the loop runs twice and leaves the cube of A. AK may stand on both sides because
    // a plain uBLAS assignment evaluates the product into a temporary first.
    for (std::size_t k = 1; k < kLag; ++k) AK = tarvex::ublas::prod(AK, A);
    const std::size_t dimE = dim * kLag;
    std::vector<double> xtp1(T * dim), xt(T * dim), mu(T * dimE), C(T * dimE * dimE, 0.0);
    for (std::size_t t = 0; t < T; ++t) {
        // The whole of xt for the step is drawn before xtp1 is formed, since each entry of xtp1
        // sums over all of xt.
        for (std::size_t i = 0; i < dim; ++i) xt[t * dim + i] = n(rng);
        for (std::size_t i = 0; i < dim; ++i) {
            double s = 0.0;
            for (std::size_t j = 0; j < dim; ++j) s += AK(i, j) * xt[t * dim + j];
            xtp1[t * dim + i] = s + 0.3 * n(rng);
        }
        double* m = mu.data() + t * dimE;
        for (std::size_t p = 0; p < dimE; ++p) m[p] = 0.3 * n(rng);
        double* page = C.data() + t * dimE * dimE;
        // The page is symmetric by construction. Its diagonal is 0.01 + m[p] * m[p], so with m[p]
        // = 0.3 the entry is 0.1; off the diagonal only the product of the two means is left.
        for (std::size_t s = 0; s < dimE; ++s)
            for (std::size_t p = 0; p < dimE; ++p) page[p + s * dimE] = (p == s ? 0.01 : 0.0) + m[p] * m[s];
    }
    // Only pointers to the local vectors are passed on, so the moments have to be computed before
    // this function returns.
    const StepArrays steps{xtp1.data(), xt.data(), mu.data(), C.data(), T};
    auto problem = std::make_shared<FitProblem>();
    problem->plan = tarvex::planSummed(tarvex::computeMoments(steps, dim, kLag, false, 1), W);
    problem->A0.resize(dim * dim);
    // The start is the A that made the data plus noise of standard deviation 0.05 per entry, so
    // the fit begins near the answer and its time says little about a far start.
    for (std::size_t j = 0; j < dim; ++j)
        for (std::size_t i = 0; i < dim; ++i) problem->A0[i + j * dim] = A(i, j) + 0.05 * n(rng);
    return problem;
}

// What a fit reached, as opposed to how long it took. The timing results do not carry these values
// to the report, so they are kept beside them under the case's name.
struct FitFigures {
    std::size_t iterations = 0, evaluations = 0;
    double f = 0.0;
    std::string exit;
};

// The map is made on first use and lives to the end of the program, so a case can write to it and
// the report can read it later with no set-up order to observe.
std::map<std::string, FitFigures>& fitFigures() {
    static std::map<std::string, FitFigures> all;
    return all;
}

void registerFitCase(std::size_t dim) {
    const std::string name = fitName(dim);
    // The problem and its plan are made outside the loop, and each iteration starts again from the
    // same A0. The result is declared before the loop so that the last fit's figures outlive it.
    benchmark::RegisterBenchmark(name.c_str(), [dim, name](benchmark::State& state) {
        const std::shared_ptr<FitProblem> problem = fitProblem(dim, 2000);
        tarvex::FitResult r;
        for (auto _ : state) {
            r = tarvex::fitTransition(problem->plan, problem->A0.data(), tarvex::FitOptions{}, nullptr);
            benchmark::DoNotOptimize(r);
        }
        // If the library calls the case several times while it settles on an iteration count, the
        // later call overwrites the earlier entry.
        fitFigures()[name] = FitFigures{r.iterations, r.evaluations, r.f, tarvex::fitExitName(r.exit)};
        state.SetLabel(std::to_string(r.iterations) + " iterations, " + std::to_string(r.evaluations) +
                       " evaluations, " + tarvex::fitExitName(r.exit));
    })->MinTime(0.5)->UseRealTime()->Unit(benchmark::kMillisecond);
}

// ---- The evaluation across shapes and workers ----------------------------------------

struct EvaluationShape {
    std::size_t dim, numLag;
};
// One sweep over dim at numLag 3 and one over numLag at dim 50, sharing the shape {50, 3}. The
// stacked dimension dim * numLag runs from 24 to 300.
const EvaluationShape kEvaluationShapes[] = {{8, 3}, {20, 3}, {50, 3}, {100, 3}, {50, 1}, {50, 5}};
constexpr unsigned kEvaluationWorkers[] = {1, 2, 4};

// Sums of a plausible size made directly (seeded): symmetric positive
// definite R00 and posCovE, a symmetric positive definite or diagonal W.
struct SummedProblem {
    tarvex::ColumnMajorMoments columns;
    tarvex::Matrix W;
    std::vector<double> A;
};

// Entries are drawn row by row, so the loop order decides which draw lands where.
tarvex::Matrix randomMatrix(std::mt19937_64& rng, std::size_t rows, std::size_t cols) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    tarvex::Matrix M(rows, cols);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) M(i, j) = u(rng);
    return M;
}

// Forms I + B B' / n. The second term has no negative eigenvalues, so all eigenvalues of S are at
// least 1 up to rounding, whatever was drawn. Dividing by n keeps the size alike across shapes: a
// diagonal entry averages 1 + 1/3. Both halves take the same sum, so S is exactly symmetric.
tarvex::Matrix randomSpd(std::mt19937_64& rng, std::size_t n) {
    const tarvex::Matrix B = randomMatrix(rng, n, n);
    tarvex::Matrix S(n, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j <= i; ++j) {
            double sum = i == j ? 1.0 : 0.0;
            for (std::size_t k = 0; k < n; ++k) sum += B(i, k) * B(j, k) / static_cast<double>(n);
            S(i, j) = S(j, i) = sum;
        }
    return S;
}

// The seed leaves out the diagonal flag, and the off-diagonal of W is cleared only after all of W
// has been drawn. The full and the diagonal problem of a shape thus share the same sums, the same
// A and the same diagonal of W, and differ in nothing else. As the cache holds weak pointers, a
// problem lasts only as long as some case holds it.
std::shared_ptr<SummedProblem> summedProblem(std::size_t dim, std::size_t numLag, bool diagonal) {
    static std::map<std::string, std::weak_ptr<SummedProblem>> made;
    const std::string key = shapeName(dim, numLag) + (diagonal ? "/diagonal" : "/full");
    std::shared_ptr<SummedProblem> problem = made[key].lock();
    if (problem) return problem;
    std::mt19937_64 rng(dim * 101 + numLag);
    const std::size_t dimE = dim * numLag;
    tarvex::Moments m;
    m.dim = dim;
    m.numLag = numLag;
    // A plain number set by hand: no step data lie behind these sums.
    m.T = 1000;
    m.xtp1_xtp1 = randomSpd(rng, dim);
    m.xtp1_xt = randomMatrix(rng, dim, dim);
    m.xt_xt = randomSpd(rng, dim);
    m.xtp1_posMeanE = randomMatrix(rng, dim, dimE);
    m.xt_posMeanE = randomMatrix(rng, dim, dimE);
    m.posCovE = randomSpd(rng, dimE);
    problem = std::make_shared<SummedProblem>();
    problem->columns = tarvex::columnMajorMoments(m);
    problem->W = randomSpd(rng, dim);
    if (diagonal)
        for (std::size_t i = 0; i < dim; ++i)
            for (std::size_t j = 0; j < dim; ++j)
                if (i != j) problem->W(i, j) = 0.0;
    problem->A.resize(dim * dim);
    const tarvex::Matrix A = randomMatrix(rng, dim, dim);
    // Dividing by the root of dim keeps the spectral radius near 0.17 at any dim, so the powers of
    // A shrink instead of growing. At dim 100 no entry exceeds 0.03 in size.
    for (std::size_t j = 0; j < dim; ++j)
        for (std::size_t i = 0; i < dim; ++i) problem->A[i + j * dim] = 0.3 * A(i, j) / std::sqrt(static_cast<double>(dim));
    made[key] = problem;
    return problem;
}

std::string evaluationName(const EvaluationShape& s, bool diagonal, unsigned workers) {
    return std::string("mstep/evaluation/") + (diagonal ? "diagonal" : "full") + "/" + shapeName(s.dim, s.numLag) +
           "/workers:" + std::to_string(workers);
}
std::string planName(const EvaluationShape& s, bool diagonal, unsigned workers) {
    return std::string("mstep/plan/") + (diagonal ? "diagonal" : "full") + "/" + shapeName(s.dim, s.numLag) +
           "/workers:" + std::to_string(workers);
}

// The arguments state what summedProblem builds: a symmetric W, full or diagonal, and a symmetric
// posCovE. If that data changes, this count must follow. It does not depend on the number of
// workers.
double evaluationMadds(const EvaluationShape& s, bool diagonal) {
    return tarvex::summedMultiplyAdds(s.dim, s.numLag, tarvex::SummedForm::stacked, diagonal, true);
}

// One evaluation with the gradient per iteration, on workers kept through the case.
void registerEvaluationCase(const EvaluationShape& shape, bool diagonal, unsigned workers) {
    const std::string name = evaluationName(shape, diagonal, workers);
    // The pool and the plan are made before the loop, so starting threads is never timed. With one
    // worker a null pointer is passed in place of the pool, and the baseline of the speedups is
    // then a call that uses no pool at all.
    benchmark::RegisterBenchmark(name.c_str(), [shape, diagonal, workers, name](benchmark::State& state) {
        const std::shared_ptr<SummedProblem> problem = summedProblem(shape.dim, shape.numLag, diagonal);
        tarvex::CallWorkers pool(workers, nullptr);
        tarvex::CallWorkers* use = workers > 1 ? &pool : nullptr;
        const tarvex::SummedPlan plan = tarvex::planSummed(problem->columns.view, problem->W, use);
        std::vector<double> g(shape.dim * shape.dim);
        double fastest = HUGE_VAL;
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(tarvex::evaluateSummed(plan, problem->A.data(), g.data(), use));
            benchmark::ClobberMemory();
            fastest = std::min(fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        recordFastest(name, fastest);
        state.counters["madd/s"] =
            benchmark::Counter(evaluationMadds(shape, diagonal), benchmark::Counter::kIsIterationInvariantRate);
        // The label gives the smaller of the workers asked for and the limit summedWorkers sets
        // for the shape. With 4 asked for and a limit of 2 it reads 2, which explains a speedup
        // that stops growing.
        state.SetLabel(std::to_string(std::min(workers, tarvex::summedWorkers(shape.dim, shape.numLag))) +
                       " workers used");
    })->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

// A plan from the column-major sums per iteration (its block from the cache).
void registerPlanCase(const EvaluationShape& shape, bool diagonal, unsigned workers) {
    const std::string name = planName(shape, diagonal, workers);
    // Here the plan itself is the timed work, so it is made inside the loop from sums prepared
    // beforehand. The case's own minimum stops before the plan is destroyed; the library's mean
    // includes that.
    benchmark::RegisterBenchmark(name.c_str(), [shape, diagonal, workers, name](benchmark::State& state) {
        const std::shared_ptr<SummedProblem> problem = summedProblem(shape.dim, shape.numLag, diagonal);
        tarvex::CallWorkers pool(workers, nullptr);
        tarvex::CallWorkers* use = workers > 1 ? &pool : nullptr;
        double fastest = HUGE_VAL;
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            const tarvex::SummedPlan plan = tarvex::planSummed(problem->columns.view, problem->W, use);
            benchmark::DoNotOptimize(plan.c0);
            fastest = std::min(fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        recordFastest(name, fastest);
    })->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

void addEvaluationSection(Text& text, const Results& results) {
    const double peak = maddPerSecond(results, "peak/mul+add");
    const double peakOne = secondsPerIteration(results, peakThreadsName(1));
    // The one-worker evaluations decide whether the section appears. If a filter left them all
    // out, nothing is printed, not even the headings.
    bool any = false;
    for (const EvaluationShape& s : kEvaluationShapes)
        for (bool diagonal : {false, true})
            any = any || secondsPerIteration(results, evaluationName(s, diagonal, 1)) > 0.0;
    if (!any) return;
    text.add("  summed objective, stacked form (symmetric invLambda), one evaluation of f and the gradient;\n"
             "  multiply-adds by the form's count, %% of the %s peak (%.3g madd/s, separate mul and add),\n"
             "  speedup against 1 worker (mean; fastest call) beside the peak kernel's on as many threads:\n",
             peakUsesAvx2() ? "AVX2" : "SSE2", peak);
    text.add("    invLambda  dim numLag workers   us/eval  (fastest)     madd/s   %% peak   speedup (fastest)  ceiling\n");
    for (const EvaluationShape& s : kEvaluationShapes)
        for (bool diagonal : {false, true}) {
            const double one = secondsPerIteration(results, evaluationName(s, diagonal, 1));
            const double oneFast = fastestSeconds(evaluationName(s, diagonal, 1));
            for (unsigned workers : kEvaluationWorkers) {
                const std::string name = evaluationName(s, diagonal, workers);
                const double seconds = secondsPerIteration(results, name), rate = maddPerSecond(results, name);
                if (seconds <= 0.0) continue;
                // The ceiling is the speedup the peak kernel itself reached, its time on several
                // threads being counted as that many times the work. If it takes 1.0 s on one
                // thread and 1.25 s on four, the ceiling is 4 * 1.0 / 1.25 = 3.2. A zero time for
                // the threaded run gives infinity, which is printed as 0.
                const double ceiling = workers > 1 && peakOne > 0.0 ? static_cast<double>(workers) * peakOne /
                                                                          secondsPerIteration(results, peakThreadsName(workers))
                                                                    : 1.0;
                // The mean speedup divides the one-worker mean by this row's mean, and the figure
                // in brackets does the same with the fastest calls. 8 us on one worker and 2.5 us
                // on four give 3.20.
                text.add("    %-9s %4zu %6zu %7u %9.2f  (%7.2f)  %9.3g  %6.1f   %5.2f  (%5.2f)       %5.2f\n",
                         diagonal ? "diagonal" : "full", s.dim, s.numLag, workers, 1e6 * seconds,
                         1e6 * fastestSeconds(name), rate, peak > 0.0 ? 100.0 * rate / peak : 0.0,
                         one > 0.0 ? one / seconds : 0.0, oneFast > 0.0 ? oneFast / fastestSeconds(name) : 0.0,
                         std::isfinite(ceiling) ? ceiling : 0.0);
            }
        }
    text.add("  the plan from the column-major sums (reading them, Szz_s, D = W N, c0) against one evaluation:\n");
    text.add("    invLambda  dim numLag   plan us (4 workers)   evaluation us (4 workers)   plan/evaluation (4 workers)\n");
    for (const EvaluationShape& s : kEvaluationShapes)
        for (bool diagonal : {false, true}) {
            // Plans are registered for 1 and 4 workers only, so the comparison is made at those
            // two counts. A row needs both one-worker times; the ratio says how many evaluations a
            // plan costs.
            const double plan1 = secondsPerIteration(results, planName(s, diagonal, 1));
            const double plan4 = secondsPerIteration(results, planName(s, diagonal, 4));
            const double eval1 = secondsPerIteration(results, evaluationName(s, diagonal, 1));
            const double eval4 = secondsPerIteration(results, evaluationName(s, diagonal, 4));
            if (plan1 <= 0.0 || eval1 <= 0.0) continue;
            text.add("    %-9s %4zu %6zu   %8.2f (%8.2f)      %8.2f (%8.2f)            %5.2f (%5.2f)\n",
                     diagonal ? "diagonal" : "full", s.dim, s.numLag, 1e6 * plan1, 1e6 * plan4, 1e6 * eval1,
                     1e6 * eval4, plan1 / eval1, eval4 > 0.0 ? plan4 / eval4 : 0.0);
        }
}

}  // namespace

// Each list of shapes and counts used here is walked again when the report is written. A shape
// added to kEvaluationShapes reaches both, but the plan's worker counts and the fit dims are
// written out in each place and must be kept equal by hand.
void registerMstepCases() {
    for (const EvaluationShape& shape : kEvaluationShapes)
        for (bool diagonal : {false, true}) {
            for (unsigned workers : kEvaluationWorkers) registerEvaluationCase(shape, diagonal, workers);
            for (unsigned workers : {1u, 4u}) registerPlanCase(shape, diagonal, workers);
        }
    registerSummedCase(true);
    registerSummedCase(false);
    registerAdjointCallCase();
    for (unsigned threads : kThreadCounts) registerMomentsCase(threads);
    registerStepCase();
    for (std::size_t dim : {8, 30}) registerFitCase(dim);
}

// Reads the results by name only, so it also relies on the peak and bandwidth cases, which are not
// registered by registerMstepCases. Where one of these is absent, most figures built on it are
// left out or printed as 0.
void addMstepSection(Text& text, const Results& results) {
    const double peak = maddPerSecond(results, "peak/mul+add");
    const double peakSse2 = maddPerSecond(results, "peak/mul+add/sse2");
    const double adjointCall = secondsPerIteration(results, adjointCallName());
    text.add("M-step:\n");
    addEvaluationSection(text, results);
    text.add("  at dim %zu, numLag %zu:\n", kDim, kLag);
    for (bool symmetric : {true, false}) {
        const std::string name = summedName(symmetric);
        const double seconds = secondsPerIteration(results, name), rate = maddPerSecond(results, name);
        if (seconds <= 0.0) continue;
        text.add("  summed objective, %s invLambda and pages: %.4g s per evaluation (f and gradient), %.4g madd/s\n",
                 symmetric ? "symmetric" : "general", seconds, rate);
        if (peak > 0.0)
            text.add("    %5.1f %% of the peak (target >= 30 %%: %s), %5.1f %% of the 2-double peak\n",
                     100.0 * rate / peak, verdict(rate >= 0.3 * peak), peakSse2 > 0 ? 100.0 * rate / peakSse2 : 0.0);
        // The ratio is how many evaluations fit into the time of one adjoint call: 2 s against 5
        // ms gives 400, which meets the target of 200.
        if (adjointCall > 0.0)
            text.add("    %7.0f x faster than one adjoint call of T %zu (%.4g s; target >= 200 x: %s)\n",
                     adjointCall / seconds, kCallT, adjointCall, verdict(adjointCall / seconds >= 200.0));
    }
    // These counts are computed from the shape, not measured, so they are printed even when no
    // case of the section ran.
    text.add("  counted per evaluation: %.4g madd (symmetric, the stacked form), %.4g (general)\n",
             tarvex::summedMultiplyAdds(kDim, kLag, tarvex::SummedForm::stacked, false, true),
             tarvex::summedMultiplyAdds(kDim, kLag, tarvex::SummedForm::general, false, false));

    const double bandwidthOne = bytesPerSecond(results, bandwidthThreadsName(1));
    const double momentsOne = bytesPerSecond(results, momentsName(1));
    // The one-thread case is the base of the speedup column, so without it the whole table is
    // dropped, even if cases on more threads did run.
    if (momentsOne > 0.0) {
        text.add("  moments, T %zu (%.3g GB of data, read once):\n", kMomentsT,
                 static_cast<double>(kMomentsT) * stepBytes(kDim, kLag) / 1e9);
        text.add("    threads   moments      bandwidth (streaming sum)   moments/bandwidth   "
                 "speedup: moments  bandwidth  (fastest runs)\n");
        for (unsigned threads : kThreadCounts) {
            const double m = bytesPerSecond(results, momentsName(threads));
            const double b = bytesPerSecond(results, bandwidthThreadsName(threads));
            if (m <= 0.0) continue;
            const double mFast = fastestSeconds(momentsName(1)) / fastestSeconds(momentsName(threads));
            const double bFast = fastestSeconds(bandwidthThreadsName(1)) / fastestSeconds(bandwidthThreadsName(threads));
            // The target of half the bandwidth is judged on one thread only; the other rows get
            // blanks of about the same width to keep the columns in line.
            text.add("    %-7u %8.3g GB/s  %8.3g GB/s                %5.1f %%%s       %5.2f  %5.2f     (%.2f %.2f)\n",
                     threads, m / 1e9, b / 1e9, b > 0 ? 100.0 * m / b : 0.0,
                     threads == 1 ? (m >= 0.5 * b ? " (>= 50 %: met)" : " (>= 50 %: NOT MET)") : "               ",
                     m / momentsOne, bandwidthOne > 0 ? b / bandwidthOne : 0.0, mFast, bFast);
        }
    }
    const double step = secondsPerIteration(results, stepName());
    if (step > 0.0) {
        text.add("  M-step of %zu evaluations, T %zu (moments once, one thread): %.4g s", kEvaluations, kCallT, step);
        // Sets the M-step, moments included, against as many adjoint calls. With 0.5 s for the
        // step and 2 s per call, 100 calls take 200 s, a factor of 400.
        if (adjointCall > 0.0)
            text.add("; %zu adjoint calls take %.4g s (%.0f x)", kEvaluations, kEvaluations * adjointCall,
                     kEvaluations * adjointCall / step);
        text.add("\n");
    }
    for (std::size_t dim : {8, 30}) {
        const std::string name = fitName(dim);
        const double seconds = secondsPerIteration(results, name);
        // The figures are looked up with at, which throws for a name that is not there, so a row
        // is printed only if the case has both a time and an entry in the map.
        if (seconds <= 0.0 || !fitFigures().count(name)) continue;
        const FitFigures& fit = fitFigures().at(name);
        text.add("  fit, dim %zu, numLag %zu, T 2000 (moments made beforehand): %.4g s, %zu iterations, %zu "
                 "evaluations, f %.12g, %s\n",
                 dim, kLag, seconds, fit.iterations, fit.evaluations, fit.f, fit.exit.c_str());
    }
}

}  // namespace tarvexbench
