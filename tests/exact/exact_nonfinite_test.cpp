// Non-finite inputs: the exact engine returns the reference engine's bytes
// (memcmp: NaN payloads and signs, infinities, signed zeros) when NaNs and
// infinities sit in any input, one or several at once, in the step data, in A
// or in invLambda (an infinite entry is a zero on Lambda's diagonal), on every
// path of the engine (tables kept or streamed, SSE2 and AVX2).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "exact/exact_engine.h"

namespace tarvex_test {
namespace {

using tarvex::CallModel;
using tarvex::ExactTuning;

// The values put into the inputs (tarvex_fixtures.h).
enum class Value { nanA, nanB, nanNegative, signaling, plusInf, minusInf };

double valueOf(Value v) {
    switch (v) {
        case Value::nanA: return kQuietNaNPayload;
        case Value::nanB: return kOtherNaNPayload;
        case Value::nanNegative: return kNegativeNaNPayload;
        case Value::signaling: return kSignalingNaN;
        case Value::plusInf: return kInf;
        case Value::minusInf: return -kInf;
    }
    return 0.0;
}

const char* valueName(Value v) {
    static const char* names[] = {"NanA", "NanB", "NanNeg", "SNan", "PInf", "MInf"};
    return names[static_cast<int>(v)];
}

enum class Input { xtp1, xt, posMeanE, posCovE, A, invLambda, invLambdaDiagonal };

const char* inputName(Input in) {
    static const char* names[] = {"Xtp1", "Xt", "Mean", "Cov", "A", "W", "WDiag"};
    return names[static_cast<int>(in)];
}

struct Injection {
    Input input;
    Value value;
};

struct Case {
    size_t dim, K;
    std::vector<Injection> injections;
    std::uint64_t seed;
};

std::string caseName(const testing::TestParamInfo<Case>& info) {
    const Case& c = info.param;
    std::string name = "d" + std::to_string(c.dim) + "_K" + std::to_string(c.K);
    for (const Injection& in : c.injections) name += std::string("_") + inputName(in.input) + valueName(in.value);
    return name + "_" + std::to_string(info.index);
}

void PrintTo(const Case& c, std::ostream* os) { *os << caseName(testing::TestParamInfo<Case>(c, 0)); }

const size_t kSteps = 3;

// Puts each value at a position drawn from rng: a step's value in one of the
// steps, a model value anywhere in its matrix (on the diagonal for
// invLambdaDiagonal, where a zero on Lambda's diagonal puts an infinity).
void inject(const Injection& in, Model& model, StepData& data, std::mt19937_64& rng) {
    const size_t dim = model.dim, dimE = dim * model.K;
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    const double v = valueOf(in.value);
    switch (in.input) {
        case Input::xtp1: data.xtp1[pick(kSteps * dim)] = v; break;
        case Input::xt: data.xt[pick(kSteps * dim)] = v; break;
        case Input::posMeanE: data.posMeanE[pick(kSteps * dimE)] = v; break;
        case Input::posCovE: data.posCovE[pick(kSteps * dimE * dimE)] = v; break;
        case Input::A: model.A(pick(dim), pick(dim)) = v; break;
        case Input::invLambda: model.W(pick(dim), pick(dim)) = v; break;
        case Input::invLambdaDiagonal: {
            const size_t k = pick(dim);
            model.W(k, k) = v;
            break;
        }
    }
}

std::vector<Case> cases() {
    const Input inputs[] = {Input::xtp1, Input::xt, Input::posMeanE, Input::posCovE, Input::A, Input::invLambda};
    const Value values[] = {Value::nanA, Value::nanNegative, Value::signaling, Value::plusInf, Value::minusInf};
    const size_t shapes[][2] = {{1, 2}, {2, 2}, {3, 2}, {4, 2}, {1, 3}, {2, 3}, {3, 3}, {4, 3}, {2, 4}, {3, 4}, {4, 4}};
    std::vector<Case> table;
    std::uint64_t seed = 1;
    for (const auto& shape : shapes) {
        const size_t dim = shape[0], K = shape[1];
        auto add = [&](std::vector<Injection> injections) { table.push_back({dim, K, injections, seed++}); };
        // One value in one input.
        for (const Input in : inputs)
            for (const Value v : values) add({{in, v}});
        add({{Input::invLambdaDiagonal, Value::plusInf}});
        add({{Input::invLambdaDiagonal, Value::minusInf}});
        // Two NaNs of different payloads meeting, in one input and across inputs.
        add({{Input::A, Value::nanA}, {Input::A, Value::nanB}});
        add({{Input::invLambda, Value::nanA}, {Input::invLambda, Value::nanNegative}});
        add({{Input::posCovE, Value::nanA}, {Input::posCovE, Value::nanB}});
        add({{Input::xt, Value::nanNegative}, {Input::posMeanE, Value::nanA}});
        add({{Input::A, Value::nanA}, {Input::posCovE, Value::nanB}});
        add({{Input::A, Value::nanNegative}, {Input::xt, Value::nanB}});
        add({{Input::invLambda, Value::nanB}, {Input::xtp1, Value::nanA}});
        add({{Input::invLambda, Value::nanNegative}, {Input::posMeanE, Value::nanA}});
        add({{Input::A, Value::nanA}, {Input::invLambda, Value::nanB}});
        // Infinities of both signs together (inf - inf), with NaNs and with
        // an infinite invLambda.
        add({{Input::A, Value::plusInf}, {Input::A, Value::minusInf}});
        add({{Input::A, Value::plusInf}, {Input::posCovE, Value::nanB}});
        add({{Input::invLambdaDiagonal, Value::plusInf}, {Input::A, Value::minusInf}});
        add({{Input::invLambdaDiagonal, Value::plusInf}, {Input::xt, Value::nanA}});
        add({{Input::xt, Value::plusInf}, {Input::xtp1, Value::plusInf}});
        // Several at once everywhere.
        add({{Input::A, Value::nanB}, {Input::invLambda, Value::minusInf}, {Input::xt, Value::nanNegative},
             {Input::posCovE, Value::nanA}, {Input::posMeanE, Value::plusInf}, {Input::xtp1, Value::signaling}});
        add({{Input::posCovE, Value::nanNegative}, {Input::posMeanE, Value::nanB}, {Input::xtp1, Value::minusInf},
             {Input::xt, Value::nanA}});
    }
    return table;
}

// Which of two NaNs that meet survives, and a NaN's sign, follow how the
// reference was compiled; a sanitizer or Clang build compiles it otherwise,
// and there only NaN against NaN is compared, not their payloads.
#ifdef TARVEX_TEST_NAN_PAYLOADS_BUILD_DEPENDENT
const bool kComparePayloads = false;
#else
const bool kComparePayloads = true;
#endif

class ExactNonFinite : public testing::TestWithParam<Case> {};

TEST_P(ExactNonFinite, SameBytesAsTheReference) {
    const Case c = GetParam();
    std::mt19937_64 rng(c.seed * 6364136223846793005ULL + c.dim);
    Model model = randomModel(rng, c.dim, c.K, c.seed % 2 == 0);
    StepData data = randomSteps(rng, c.dim, c.K, kSteps);
    // Exact zeros of both signs beside the non-finite values.
    model.A(0, c.dim - 1) = -0.0;
    data.xt[0] = 0.0;
    for (const Injection& in : c.injections) inject(in, model, data, rng);

    const CallModel call = callModel(model);
    const size_t values = kSteps * c.dim * c.dim;
    std::vector<double> expected(values);
    tarvex::referenceSteps(tarvex::planReference(call), stepArrays(data), 0, kSteps, expected.data());
    size_t nonFinite = 0;
    for (double v : expected) nonFinite += std::isfinite(v) ? 0 : 1;
    EXPECT_GT(nonFinite, 0u) << "the case does not reach the output";

    for (const ExactVariant& v : exactVariants()) {
        SCOPED_TRACE(v.name);
        std::vector<double> got(values);
        const tarvex::ExactPlan plan = tarvex::planExact(call, v.tuning);
        tarvex::exactSteps(plan, stepArrays(data), 0, kSteps, got.data());
        EXPECT_TRUE(sameBytes(got, expected, kComparePayloads));
        if (!plan.layout.tablesKept) {  // each chunk shared by three workers
            std::vector<double> shared(values);
            tarvex::CallWorkers workers(3, nullptr);
            tarvex::exactCallSteps(plan, stepArrays(data), shared.data(), workers);
            EXPECT_TRUE(sameBytes(shared, expected, kComparePayloads)) << "three workers";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ExactNonFinite, testing::ValuesIn(cases()), caseName);

// Random storms: up to nine values of distinct payloads in random inputs,
// dims 1 to 5 and numLag 1 to 5, for orders of meeting NaNs the table does
// not name.
TEST(ExactNonFiniteStorm, RandomPlacementsGiveTheReferencesBytes) {
    const Input inputs[] = {Input::xtp1, Input::xt,        Input::posMeanE,         Input::posCovE,
                            Input::A,    Input::invLambda, Input::invLambdaDiagonal};
    std::mt19937_64 rng(20261224);
    for (size_t round = 0; round < 2000; ++round) {
        const size_t dim = 1 + round % 5, K = 1 + (round / 5) % 5;
        Model model = randomModel(rng, dim, K, round % 3 != 0);
        StepData data = randomSteps(rng, dim, K, kSteps);
        const size_t count = 1 + rng() % 9;
        std::ostringstream what;
        for (size_t k = 0; k < count; ++k) {
            const Injection in{inputs[rng() % 7], static_cast<Value>(rng() % 6)};
            // Half the model values are dropped, so many rounds keep finite tables.
            if ((in.input == Input::A || in.input == Input::invLambda || in.input == Input::invLambdaDiagonal) &&
                rng() % 2 != 0)
                continue;
            inject(in, model, data, rng);
            what << inputName(in.input) << valueName(in.value) << " ";
        }
        SCOPED_TRACE("round " + std::to_string(round) + " dim " + std::to_string(dim) + " K " + std::to_string(K) +
                     ": " + what.str());
        const CallModel call = callModel(model);
        std::vector<double> expected(kSteps * dim * dim), got(expected.size());
        tarvex::referenceSteps(tarvex::planReference(call), stepArrays(data), 0, kSteps, expected.data());
        const ExactTuning tuning = exactVariants()[round % 4].tuning;
        tarvex::exactSteps(tarvex::planExact(call, tuning), stepArrays(data), 0, kSteps, got.data());
        ASSERT_TRUE(sameBytes(got, expected, kComparePayloads));
    }
}

}  // namespace
}  // namespace tarvex_test
