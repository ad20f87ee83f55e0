// The exact engine returns the reference engine's bytes (signed zeros and NaN
// payloads included) for every input, on any sub-range of steps, with the
// tables kept in the plan or rebuilt chunk by chunk, on the SSE2 and the AVX2
// path alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_support.h"
#include "exact/exact_engine.h"

namespace tarvex_test {
namespace {

using tarvex::CallModel;
using tarvex::CallWorkers;
using tarvex::ExactTuning;
using tarvex::InstructionSet;

const double kSentinel = -7.0e-77;
const size_t kGuard = 5;

std::vector<double> referenceOutput(const CallModel& model, const StepData& data) {
    std::vector<double> out(data.T * model.dim * model.dim + kGuard, kSentinel);
    const tarvex::ReferencePlan plan = tarvex::planReference(model);
    tarvex::referenceSteps(plan, stepArrays(data), 0, data.T, out.data());
    return out;
}

std::vector<double> exactOutput(const tarvex::ExactPlan& plan, const StepData& data) {
    std::vector<double> out(data.T * plan.layout.entries + kGuard, kSentinel);
    tarvex::exactSteps(plan, stepArrays(data), 0, data.T, out.data());
    return out;
}

// ---- Inputs ------------------------------------------------------------------

enum class ModelKind {
    symmetric,       // symmetric positive definite invLambda
    nonSymmetric,    // non-symmetric, non-diagonal invLambda
    diagonal,        // diagonal invLambda, exact zeros off the diagonal
    signedZeros,     // exact zeros and negative zeros in A and invLambda
    subnormal,       // subnormal entries in A and invLambda
    largeA,          // A ~ 1e100: high powers overflow
    hugeA,           // A ~ 1e110: A^3 overflows
    overflowingG,    // A ~ 1e100, invLambda ~ 1e10: the block derivative overflows, the rest is finite
    infA,
    nanA,
    infInvLambda,    // a zero on Lambda's diagonal
    nanInvLambda,
};

enum class DataKind {
    random,
    signedZeros,  // exact zeros and negative zeros throughout
    subnormal,    // subnormal values throughout
    large,        // ~1e153, posCovE ~1e308: finite left factors, traces that overflow
    huge,         // ~1e200: the left factors overflow
    tinyXt,       // xt ~ 1e-300 (keeps the left factors finite for overflowingG)
    nonFinite,    // step 1: NaN in posCovE, step 2: inf in xt, step 3: NaN in posMeanE, step 4: -inf in xtp1
};

enum class Path { exact, reference, either };

Model makeModel(ModelKind kind, size_t dim, size_t K, std::mt19937_64& rng) {
    Model m = randomModel(rng, dim, K, kind != ModelKind::nonSymmetric);
    std::uniform_int_distribution<int> pick(0, 3);
    auto scaleAll = [&](Matrix& M, double s) {
        for (size_t i = 0; i < dim; ++i)
            for (size_t j = 0; j < dim; ++j) M(i, j) *= s;
    };
    auto setSome = [&](Matrix& M, double v) {
        if (dim == 0) return;
        M(dim - 1, 0) = v;
    };
    switch (kind) {
        case ModelKind::symmetric:
        case ModelKind::nonSymmetric:
            break;
        case ModelKind::diagonal:
            for (size_t i = 0; i < dim; ++i)
                for (size_t j = 0; j < dim; ++j)
                    if (i != j) m.W(i, j) = 0.0;
            break;
        case ModelKind::signedZeros:
            for (size_t i = 0; i < dim; ++i)
                for (size_t j = 0; j < dim; ++j) {
                    const int a = pick(rng), w = pick(rng);
                    if (a == 0) m.A(i, j) = 0.0;
                    if (a == 1) m.A(i, j) = -0.0;
                    if (w == 0 && i != j) m.W(i, j) = -0.0;
                    if (w == 1 && i != j) m.W(i, j) = 0.0;
                }
            break;
        case ModelKind::subnormal:
            for (size_t i = 0; i < dim; ++i)
                for (size_t j = 0; j < dim; ++j) {
                    if (pick(rng) == 0) m.A(i, j) = (i + j) % 2 ? kSubnormal : -kSubnormal;
                    if (pick(rng) == 0 && i != j) m.W(i, j) = kSubnormal;
                }
            break;
        case ModelKind::largeA:
            scaleAll(m.A, 1e100);
            break;
        case ModelKind::hugeA:
            scaleAll(m.A, 1e110);
            break;
        case ModelKind::overflowingG:
            scaleAll(m.A, 1e100);
            scaleAll(m.W, 1e10);
            break;
        case ModelKind::infA:
            setSome(m.A, -kInf);
            break;
        case ModelKind::nanA:
            setSome(m.A, kQuietNaNPayload);
            break;
        case ModelKind::infInvLambda:
            if (dim > 0) m.W(0, 0) = kInf;
            break;
        case ModelKind::nanInvLambda:
            setSome(m.W, kNegativeNaNPayload);
            break;
    }
    return m;
}

StepData makeData(DataKind kind, size_t dim, size_t K, size_t T, std::mt19937_64& rng) {
    StepData data = randomSteps(rng, dim, K, T);
    std::uniform_int_distribution<int> pick(0, 3);
    auto each = [&](std::vector<double>& v, auto&& f) {
        for (double& x : v) f(x);
    };
    auto eachStepValue = [&](auto&& f) {
        for (std::vector<double>* v : {&data.xtp1, &data.xt, &data.posMeanE, &data.posCovE}) each(*v, f);
    };
    switch (kind) {
        case DataKind::random:
            break;
        case DataKind::signedZeros: {
            auto zeros = [&](double& x) {
                const int c = pick(rng);
                if (c == 0) x = 0.0;
                if (c == 1) x = -0.0;
            };
            eachStepValue(zeros);
            break;
        }
        case DataKind::subnormal: {
            auto tiny = [&](double& x) {
                if (pick(rng) < 2) x *= 1e-310;
            };
            eachStepValue(tiny);
            break;
        }
        case DataKind::large: {
            auto big = [&](double& x) { x *= 1e153; };
            each(data.xtp1, big);
            each(data.xt, big);
            each(data.posMeanE, big);
            each(data.posCovE, [&](double& x) { x *= 1e308; });
            break;
        }
        case DataKind::huge: {
            auto big = [&](double& x) { x *= 1e200; };
            each(data.xtp1, big);
            each(data.xt, big);
            each(data.posMeanE, big);
            break;
        }
        case DataKind::tinyXt:
            each(data.xt, [&](double& x) { x *= 1e-300; });
            break;
        case DataKind::nonFinite: {
            const size_t dimE = dim * K;
            if (dim == 0) break;
            if (T > 1) data.posCovE[1 * dimE * dimE + dimE - 1] = kQuietNaNPayload;
            if (T > 2) data.xt[2 * dim] = kInf;
            if (T > 3) data.posMeanE[3 * dimE + dimE - 1] = kSignalingNaN;
            if (T > 4) data.xtp1[4 * dim + dim - 1] = -kInf;
            if (T > 5) data.posCovE[5 * dimE * dimE] = kNegativeNaNPayload;
            break;
        }
    }
    return data;
}

// ---- The table ---------------------------------------------------------------

struct Shape3 {
    size_t dim, K, T;
};

struct Case {
    size_t dim, K, T;
    ModelKind model;
    DataKind data;
    Path path;
};

std::string caseName(const testing::TestParamInfo<Case>& info) {
    static const char* models[] = {"Sym",   "NonSym",    "DiagW", "ZerosW", "SubnW", "LargeA",
                                   "HugeA", "OverflowG", "InfA",  "NanA",   "InfW",  "NanW"};
    static const char* datas[] = {"Random", "Zeros", "Subnormal", "Large", "Huge", "TinyXt", "NonFinite"};
    const Case& c = info.param;
    return models[static_cast<int>(c.model)] + std::string("_") + datas[static_cast<int>(c.data)] + "_d" +
           std::to_string(c.dim) + "_K" + std::to_string(c.K) + "_T" + std::to_string(c.T) + "_" +
           std::to_string(info.index);
}

std::vector<Case> cases() {
    std::vector<Case> table;
    // Every shape on ordinary data, alternating the kind of invLambda.
    for (size_t dim = 0; dim <= 6; ++dim)
        for (size_t K : {1, 2, 3, 4, 6})
            for (size_t T = 0; T <= 3; ++T) {
                if (dim >= 5 && K == 6 && T > 1) continue;  // the reference is slow there
                const ModelKind kind = (dim + K + T) % 2 ? ModelKind::nonSymmetric : ModelKind::symmetric;
                table.push_back({dim, K, T, kind, DataKind::random, dim == 0 ? Path::either : Path::exact});
            }
    // Zeros, subnormals, overflow and non-finite values on a spread of shapes.
    const Shape3 shapes[] = {{1, 1, 3}, {2, 2, 3}, {3, 3, 3}, {4, 2, 2}, {3, 4, 2}, {5, 3, 2}, {2, 6, 2}};
    for (const Shape3& s : shapes) {
        auto add = [&](ModelKind m, DataKind d, Path p, size_t T) { table.push_back({s.dim, s.K, T, m, d, p}); };
        add(ModelKind::diagonal, DataKind::random, Path::exact, s.T);
        add(ModelKind::signedZeros, DataKind::signedZeros, Path::exact, s.T);
        add(ModelKind::symmetric, DataKind::signedZeros, Path::exact, s.T);
        add(ModelKind::subnormal, DataKind::subnormal, Path::exact, s.T);
        add(ModelKind::nonSymmetric, DataKind::large, Path::exact, s.T);
        add(ModelKind::nonSymmetric, DataKind::huge, Path::exact, s.T);
        add(ModelKind::largeA, DataKind::random, Path::either, s.T);
        add(ModelKind::hugeA, DataKind::random, s.K >= 3 ? Path::reference : Path::either, s.T);
        add(ModelKind::infA, DataKind::random, Path::reference, s.T);
        add(ModelKind::nanA, DataKind::random, Path::reference, s.T);
        add(ModelKind::infInvLambda, DataKind::random, Path::reference, s.T);
        add(ModelKind::nanInvLambda, DataKind::random, Path::reference, s.T);
        add(ModelKind::nonSymmetric, DataKind::nonFinite, Path::exact, s.dim <= 3 ? 6 : 4);
    }
    // The block derivative overflows while everything the shortcut needs is finite.
    for (const Shape3& s : {Shape3{2, 3, 3}, Shape3{3, 3, 2}, Shape3{3, 1, 2}})
        table.push_back({s.dim, s.K, s.T, ModelKind::overflowingG, DataKind::tinyXt, Path::exact});
    return table;
}

class ExactMatchesReference : public testing::TestWithParam<Case> {};

TEST_P(ExactMatchesReference, SameBytesOnEveryPath) {
    const Case c = GetParam();
    std::mt19937_64 rng(0x5eedULL + 7919ULL * c.dim + 104729ULL * c.K + 31ULL * c.T +
                        1000003ULL * static_cast<unsigned>(c.model) + 17ULL * static_cast<unsigned>(c.data));
    const Model model = makeModel(c.model, c.dim, c.K, rng);
    const StepData data = makeData(c.data, c.dim, c.K, c.T, rng);
    const CallModel call = callModel(model);
    const std::vector<double> expected = referenceOutput(call, data);

    for (const ExactVariant& v : exactVariants()) {
        SCOPED_TRACE(v.name);
        const tarvex::ExactPlan plan = tarvex::planExact(call, v.tuning);
        if (c.path == Path::exact) {
            EXPECT_FALSE(plan.fullOrderTables);
        } else if (c.path == Path::reference) {
            EXPECT_TRUE(plan.fullOrderTables);
        }
        EXPECT_TRUE(sameBytes(exactOutput(plan, data), expected));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ExactMatchesReference, testing::ValuesIn(cases()), caseName);

// The overflow cases above are only worth their place if infinities or NaNs
// really reach the output through the exact path: from the block derivative
// (large A and invLambda) and from the traces (large step data).
TEST(ExactOverflow, OverflowReachesTheOutputOnTheExactPath) {
    struct Overflow {
        ModelKind model;
        DataKind data;
        size_t dim, K, T;
    };
    for (const Overflow o : {Overflow{ModelKind::overflowingG, DataKind::tinyXt, 3, 3, 2},
                             Overflow{ModelKind::nonSymmetric, DataKind::large, 4, 3, 3}}) {
        std::mt19937_64 rng(0x0f10);
        const Model model = makeModel(o.model, o.dim, o.K, rng);
        const StepData data = makeData(o.data, o.dim, o.K, o.T, rng);
        const tarvex::ExactPlan plan = tarvex::planExact(callModel(model));
        ASSERT_FALSE(plan.fullOrderTables);
        const std::vector<double> got = exactOutput(plan, data);
        size_t nonFinite = 0;
        for (size_t k = 0; k < o.T * o.dim * o.dim; ++k) nonFinite += std::isfinite(got[k]) ? 0 : 1;
        EXPECT_GT(nonFinite, 0u);
        EXPECT_TRUE(sameBytes(got, referenceOutput(callModel(model), data)));
    }
}

TEST(ExactPlanning, NumLagZeroThrowsLikeTheReference) {
    std::mt19937_64 rng(3);
    const Model model = randomModel(rng, 3, 1);
    CallModel call = callModel(model);
    call.numLag = 0;
    EXPECT_THROW(tarvex::planReference(call), std::invalid_argument);
    EXPECT_THROW(tarvex::planExact(call), std::invalid_argument);
}

// ---- Ranges --------------------------------------------------------------------

// Every split of the steps into two or three ranges gives the whole range's
// bytes and writes nothing outside its own range; the data mixes exact steps
// with steps the reference computes, and the tuning makes several blocks and
// chunks.
TEST(ExactRanges, SubRangesGiveTheWholeRangesBytes) {
    const size_t dim = 3, K = 3, T = 29, slice = dim * dim;
    std::mt19937_64 rng(77);
    const Model model = randomModel(rng, dim, K, false);
    StepData data = randomSteps(rng, dim, K, T);
    data.xt[5 * dim + 1] = kQuietNaNPayload;
    data.posCovE[17 * dim * K * dim * K + 4] = kInf;
    const CallModel call = callModel(model);

    ExactTuning tuning;
    tuning.tableCacheBytes = 0;
    tuning.chunkBytes = 1;
    tuning.stepBlockBytes = 1;  // 12 steps per block
    for (const ExactTuning& chosen : {ExactTuning{}, tuning}) {
        const tarvex::ExactPlan plan = tarvex::planExact(call, chosen);
        ASSERT_FALSE(plan.fullOrderTables);
        const std::vector<double> whole = exactOutput(plan, data);
        ASSERT_TRUE(sameBytes(whole, referenceOutput(call, data)));
        for (size_t a : {0, 1, 5, 12, 13, 28})
            for (size_t b : {a, a + 1, a + 11, size_t(T)}) {
                if (b < a || b > T) continue;
                SCOPED_TRACE("range [" + std::to_string(a) + ", " + std::to_string(b) + ")");
                std::vector<double> part(whole.size(), kSentinel);
                tarvex::exactSteps(plan, stepArrays(data), a, b, part.data());
                for (size_t k = 0; k < part.size(); ++k) {
                    const size_t step = k / slice;
                    const double expected = (k < T * slice && step >= a && step < b) ? whole[k] : kSentinel;
                    ASSERT_TRUE(sameBits(part[k], expected)) << "value " << k;
                }
            }
        // Three ranges pieced together.
        std::vector<double> pieces(whole.size(), kSentinel);
        tarvex::exactSteps(plan, stepArrays(data), 0, 7, pieces.data());
        tarvex::exactSteps(plan, stepArrays(data), 7, 20, pieces.data());
        tarvex::exactSteps(plan, stepArrays(data), 20, T, pieces.data());
        EXPECT_TRUE(sameBytes(pieces, whole));
    }
}

// Disjoint ranges on concurrent threads, on one plan, give the whole range's
// bytes.
TEST(ExactRanges, ConcurrentRangesOnOnePlan) {
    const size_t dim = 5, K = 3, T = 40;
    std::mt19937_64 rng(78);
    const Model model = randomModel(rng, dim, K);
    const StepData data = randomSteps(rng, dim, K, T);
    ExactTuning tuning;
    tuning.stepBlockBytes = 1;
    for (const bool kept : {true, false}) {
        tuning.tableCacheBytes = kept ? ExactTuning{}.tableCacheBytes : 0;
        const tarvex::ExactPlan plan = tarvex::planExact(callModel(model), tuning);
        const std::vector<double> whole = exactOutput(plan, data);
        std::vector<double> parallel(whole.size(), kSentinel);
        std::vector<std::thread> workers;
        const size_t bounds[] = {0, 3, 17, 18, 31, T};
        for (size_t w = 0; w + 1 < sizeof bounds / sizeof bounds[0]; ++w)
            workers.emplace_back([&, w] {
                tarvex::exactSteps(plan, stepArrays(data), bounds[w], bounds[w + 1], parallel.data());
            });
        for (std::thread& worker : workers) worker.join();
        EXPECT_TRUE(sameBytes(parallel, whole)) << (kept ? "kept" : "streamed");
    }
}

// A call on several workers shares each chunk of streamed tables (built by
// all of them, then applied to all their steps): 1, 2, 3 and 8 workers give
// the reference's bytes, with chunks of one panel per worker, of a few panels
// and of all; with a step whose data are not finite and with a NaN in A
// (tables of every product, chunks that bring NaNs); with workers whose steps
// span two blocks or fit one (their factors formed once for all chunks), more
// workers than steps, and on the SSE2 path too.
TEST(ExactSharedTables, EveryWorkerCountGivesTheReferencesBytes) {
    struct Shape {
        size_t dim, K, T;
        bool nanInA;
    };
    for (const Shape s : {Shape{6, 3, 23, false}, Shape{5, 2, 19, false}, Shape{4, 3, 5, true}, Shape{7, 1, 13, false}}) {
        std::mt19937_64 rng(4000 + s.dim * 10 + s.K);
        Model model = randomModel(rng, s.dim, s.K, false);
        if (s.nanInA) model.A(1, 2) = kQuietNaNPayload;
        StepData data = randomSteps(rng, s.dim, s.K, s.T);
        data.xt[3 * s.dim + 1] = kNegativeNaNPayload;
        data.posCovE[2 * s.dim * s.K * s.dim * s.K + 1] = kInf;
        const CallModel call = callModel(model);
        // Which NaN a NaN in A leaves depends on the build's code for the
        // reference (exact_nonfinite_test compares those): there, one
        // exactSteps call over all steps is the bytes to match.
        const std::vector<double> reference = referenceOutput(call, data);
        for (const size_t chunkBytes : {size_t(1), size_t(3) << 16, ExactTuning{}.chunkBytes})
            for (const InstructionSet set : {InstructionSet::avx512, InstructionSet::sse2}) {
                ExactTuning tuning;
                tuning.instructionSet = set;
                tuning.tableCacheBytes = 0;
                tuning.chunkBytes = chunkBytes;
                tuning.stepBlockBytes = 1;
                const tarvex::ExactPlan plan = tarvex::planExact(call, tuning);
                ASSERT_FALSE(plan.layout.tablesKept);
                ASSERT_EQ(plan.fullOrderTables, s.nanInA);
                const std::vector<double> expected = s.nanInA ? exactOutput(plan, data) : reference;
                for (const unsigned workers : {1u, 2u, 3u, 8u}) {
                    SCOPED_TRACE("dim " + std::to_string(s.dim) + " numLag " + std::to_string(s.K) + ", chunk " +
                                 std::to_string(chunkBytes) + " bytes, " + std::to_string(workers) + " workers" +
                                 (set == InstructionSet::sse2 ? ", SSE2" : ""));
                    std::vector<double> got(expected.size(), kSentinel);
                    CallWorkers callWorkers(workers, nullptr);
                    tarvex::exactCallSteps(plan, stepArrays(data), got.data(), callWorkers);
                    EXPECT_TRUE(sameBytes(got, expected));
                }
            }
    }
}

// The tables kept in the plan: one phase in which the workers take blocks of
// steps as they come (the last ones smaller), the same bytes: blocks of 12
// steps or of all, steps whose data are not finite, a NaN in A (kept tables
// of every product), the plan itself built by the same workers, SSE2 too.
TEST(ExactSharedTables, KeptTablesOnSeveralWorkers) {
    for (const bool nanInA : {false, true})
        for (const size_t T : {size_t(17), size_t(61)}) {
            std::mt19937_64 rng(4100 + T);
            Model model = randomModel(rng, 6, 3);
            if (nanInA) model.A(4, 1) = kQuietNaNPayload;
            StepData data = randomSteps(rng, 6, 3, T);
            data.xt[5 * 6 + 2] = kNegativeNaNPayload;
            data.posCovE[(T - 2) * 18 * 18 + 7] = -kInf;
            const CallModel call = callModel(model);
            // With a NaN in A, one exactSteps call is the bytes to match (see
            // EveryWorkerCountGivesTheReferencesBytes).
            const std::vector<double> expected =
                nanInA ? exactOutput(tarvex::planExact(call), data) : referenceOutput(call, data);
            for (const size_t blockBytes : {size_t(1), ExactTuning{}.stepBlockBytes})
                for (const InstructionSet set : {InstructionSet::avx512, InstructionSet::sse2})
                    for (const unsigned workers : {1u, 2u, 3u, 8u}) {
                        SCOPED_TRACE("T " + std::to_string(T) + (nanInA ? ", NaN in A, " : ", ") +
                                     std::to_string(workers) + " workers, block " + std::to_string(blockBytes) +
                                     " bytes" + (set == InstructionSet::sse2 ? ", SSE2" : ""));
                        ExactTuning tuning;
                        tuning.instructionSet = set;
                        tuning.stepBlockBytes = blockBytes;
                        CallWorkers callWorkers(workers, nullptr);
                        const tarvex::ExactPlan plan = tarvex::planExact(call, tuning, callWorkers);
                        ASSERT_TRUE(plan.layout.tablesKept);
                        ASSERT_EQ(plan.fullOrderTables, nanInA);
                        std::vector<double> got(expected.size(), kSentinel);
                        tarvex::exactCallSteps(plan, stepArrays(data), got.data(), callWorkers);
                        EXPECT_TRUE(sameBytes(got, expected));
                    }
        }
}

// A whole call (plan, steps and objective on one set of workers): every
// thread count gives the reference's gradient and objective bytes.
TEST(ExactCall, EveryThreadCountGivesTheReferencesBytes) {
    const size_t dim = 6, K = 3, T = 25;
    std::mt19937_64 rng(4150);
    const Model model = randomModel(rng, dim, K);
    StepData data = randomSteps(rng, dim, K, T);
    data.posMeanE[9 * dim * K + 4] = kQuietNaNPayload;
    const CallModel call = callModel(model);
    std::vector<double> expected(T * dim * dim), expectedF(T);
    tarvex::computeCall(tarvex::Method::reference, call, stepArrays(data), expected.data(), expectedF.data(), 1);
    for (const unsigned threads : {1u, 2u, 3u, 8u, 0u}) {
        std::vector<double> got(T * dim * dim, kSentinel), f(T, kSentinel);
        tarvex::computeCall(tarvex::Method::exact, call, stepArrays(data), got.data(), f.data(), threads);
        EXPECT_TRUE(sameBytes(got, expected)) << threads << " threads";
        EXPECT_TRUE(sameBytes(f, expectedF)) << threads << " threads";
    }
}

// ---- Plans on several workers -----------------------------------------------------

// The plan that planExact makes on several workers is the one it makes on
// one, byte for byte: the kept tables (each panel built by the same code,
// whoever builds it), whether they take every product, and the NaNs they
// bring. Among the models: one whose powers are finite but whose power
// derivative overflows in the last panels only (A = b e_1 e_dim', A^2 = 0,
// D_3 holds b^2), so that only the last worker's check finds it.
TEST(ExactParallelPlan, AnyWorkerCountBuildsTheSamePlan) {
    struct PlanCase {
        const char* name;
        ModelKind kind;
        size_t dim, K;
        bool overflowingD;
    };
    const PlanCase planCases[] = {{"finite", ModelKind::nonSymmetric, 9, 3, false},
                                  {"numLag 2", ModelKind::symmetric, 7, 2, false},
                                  {"numLag 1", ModelKind::symmetric, 5, 1, false},
                                  {"numLag 4", ModelKind::nonSymmetric, 5, 4, false},
                                  {"NaN in A", ModelKind::nanA, 6, 3, false},
                                  {"zero on Lambda's diagonal", ModelKind::infInvLambda, 6, 2, false},
                                  {"overflowing block derivative", ModelKind::overflowingG, 5, 3, false},
                                  {"overflowing power derivative", ModelKind::symmetric, 9, 3, true}};
    for (const PlanCase& c : planCases) {
        std::mt19937_64 rng(4300 + c.dim * 10 + c.K);
        Model model = makeModel(c.kind, c.dim, c.K, rng);
        if (c.overflowingD) {
            for (size_t i = 0; i < c.dim; ++i)
                for (size_t j = 0; j < c.dim; ++j) model.A(i, j) = 0.0;
            model.A(0, c.dim - 1) = 1e160;
        }
        const CallModel call = callModel(model);
        const tarvex::ExactPlan one = tarvex::planExact(call);
        ASSERT_TRUE(one.layout.tablesKept) << c.name;
        if (c.overflowingD) {
            EXPECT_TRUE(one.fullOrderTables) << c.name;
        }
        const StepData data = randomSteps(rng, c.dim, c.K, 7);
        const std::vector<double> expected = exactOutput(one, data);
        for (const unsigned workers : {2u, 3u, 8u, 64u}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(workers) + " workers");
            CallWorkers callWorkers(workers, nullptr);
            const tarvex::ExactPlan plan = tarvex::planExact(call, ExactTuning{}, callWorkers);
            ASSERT_TRUE(plan.layout.tablesKept);
            EXPECT_EQ(plan.fullOrderTables, one.fullOrderTables);
            EXPECT_EQ(plan.tableNaNs.any, one.tableNaNs.any);
            EXPECT_EQ(plan.tableNaNs.mixed, one.tableNaNs.mixed);
            EXPECT_EQ(plan.tableNaNs.pattern, one.tableNaNs.pattern);
            ASSERT_EQ(plan.tables.size(), one.tables.size());
            EXPECT_EQ(std::memcmp(plan.tables.data(), one.tables.data(), one.tables.size() * sizeof(double)), 0);
            EXPECT_TRUE(sameBytes(exactOutput(plan, data), expected));
        }
    }
}

// ---- Instruction sets ------------------------------------------------------------

// Larger shapes than the reference can take often: the SSE2 and AVX2 paths,
// kept and streamed tables, agree byte for byte, on ordinary data and on data
// with signed zeros and subnormals; dims chosen so the last panel is partial.
TEST(ExactInstructionSets, BaselineAndAvx2GiveTheSameBytes) {
    if (!tarvex::instructionSetAvailable(InstructionSet::avx2)) GTEST_SKIP() << "no AVX2 on this machine";
    for (const Shape3 s : {Shape3{11, 3, 9}, Shape3{9, 2, 7}, Shape3{7, 5, 5}, Shape3{13, 1, 6}}) {
        for (const DataKind kind : {DataKind::random, DataKind::signedZeros, DataKind::subnormal}) {
            SCOPED_TRACE("dim " + std::to_string(s.dim) + " K " + std::to_string(s.K));
            std::mt19937_64 rng(1000 + s.dim * 10 + s.K);
            const Model model = makeModel(ModelKind::nonSymmetric, s.dim, s.K, rng);
            const StepData data = makeData(kind, s.dim, s.K, s.T, rng);
            const CallModel call = callModel(model);
            std::vector<std::vector<double>> outputs;
            for (const ExactVariant& v : exactVariants()) {
                const tarvex::ExactPlan plan = tarvex::planExact(call, v.tuning);
                ASSERT_FALSE(plan.fullOrderTables);
                outputs.push_back(exactOutput(plan, data));
            }
            for (size_t k = 1; k < outputs.size(); ++k) EXPECT_TRUE(sameBytes(outputs[k], outputs[0])) << k;
        }
    }
}

// One step of a larger shape against the reference itself, on both paths.
TEST(ExactInstructionSets, LargerShapeMatchesTheReference) {
    const size_t dim = 8, K = 3, T = 2;
    std::mt19937_64 rng(4242);
    const Model model = makeModel(ModelKind::nonSymmetric, dim, K, rng);
    const StepData data = makeData(DataKind::random, dim, K, T, rng);
    const CallModel call = callModel(model);
    const std::vector<double> expected = referenceOutput(call, data);
    for (const ExactVariant& v : exactVariants()) {
        SCOPED_TRACE(v.name);
        EXPECT_TRUE(sameBytes(exactOutput(tarvex::planExact(call, v.tuning), data), expected));
    }
}

// ---- Sizes -----------------------------------------------------------------------

TEST(ExactSizes, SaturateInsteadOfOverflowing) {
    // dim^4 does not fit (the tables of one panel), then dim^2 does not either.
    for (const size_t big : {size_t(1) << 28, size_t(1) << 33}) {
        EXPECT_EQ(tarvex::exactStepsScratchBytes(big, 3), SIZE_MAX);
    }
    EXPECT_EQ(tarvex::exactPlanBytes(size_t(1) << 33, 3), SIZE_MAX);
    EXPECT_EQ(tarvex::exactPlanBytes(5, SIZE_MAX / 2), SIZE_MAX);
    EXPECT_LT(tarvex::exactPlanBytes(50, 3), SIZE_MAX);
    EXPECT_LT(tarvex::exactStepsScratchBytes(50, 3), SIZE_MAX);
}

// Large shapes stream their tables: the plan stays small and a call's scratch
// is bounded by the chunk and block sizes, not by dim^4 tables. A block is
// held in two layouts (full-order slots, packed factors).
TEST(ExactSizes, TablesAreKeptOnlyWithinTheBudget) {
    const ExactTuning tuning;
    // dim 20, numLag 3: 15 MB of tables, kept, in the shared cache.
    EXPECT_GT(tarvex::exactPlanBytes(20, 3), size_t(14) << 20);
    EXPECT_LT(tarvex::exactStepsScratchBytes(20, 3), 2 * tuning.stepBlockBytes + (size_t(2) << 20));
    // dim 50, numLag 3: 600 MB of tables, streamed from memory.
    EXPECT_LT(tarvex::exactPlanBytes(50, 3), size_t(4) << 20);
    EXPECT_LT(tarvex::exactStepsScratchBytes(50, 3),
              tuning.chunkBytes + 2 * tuning.memoryStepBlockBytes + (size_t(8) << 20));
}

}  // namespace
}  // namespace tarvex_test
