// NaNs and infinities in the adjoint engine: the same isnan / isinf pattern as
// the reference engine in every entry of the gradient and of f, for
// non-finite values in every input, one or several at once; the finite
// entries agree to rounding. f is computed in one fixed order whatever the
// method, so its bits are those of a 'reference' call.
#include "../engine/engine_test_support.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "adjoint/adjoint_engine.h"

namespace tarvex_test {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

enum class Input { xtp1, xt, posMeanE, posCovE, A, invLambda };
const char* inputName(Input in) {
    static const char* names[] = {"Xtp1", "Xt", "Mean", "Cov", "A", "W"};
    return names[static_cast<int>(in)];
}

struct Injection {
    Input input;
    double value;
    size_t step;          // for step data
    size_t row, column;   // position in the column or page (row only for vectors), or in the matrix
};

struct Case {
    size_t dim, K;
    std::vector<Injection> injections;
};

std::string caseName(const testing::TestParamInfo<Case>& info) {
    std::string name = "d" + std::to_string(info.param.dim) + "_K" + std::to_string(info.param.K);
    for (const Injection& in : info.param.injections)
        name += std::string("_") + inputName(in.input) + (std::isnan(in.value) ? "NaN" : in.value > 0 ? "Inf" : "MInf");
    return name + "_" + std::to_string(info.index);
}

const size_t kSteps = 3;

void inject(const Injection& in, Model& model, StepData& data) {
    const size_t dim = model.dim, dimE = dim * model.K;
    switch (in.input) {
        case Input::xtp1: data.xtp1[in.step * dim + in.row % dim] = in.value; break;
        case Input::xt: data.xt[in.step * dim + in.row % dim] = in.value; break;
        case Input::posMeanE: data.posMeanE[in.step * dimE + in.row % dimE] = in.value; break;
        case Input::posCovE:
            data.posCovE[in.step * dimE * dimE + in.row % dimE + (in.column % dimE) * dimE] = in.value;
            break;
        case Input::A: model.A(in.row % dim, in.column % dim) = in.value; break;
        case Input::invLambda: model.W(in.row % dim, in.column % dim) = in.value; break;
    }
}

std::vector<Case> cases() {
    std::vector<Case> table;
    const size_t shapes[][2] = {{1, 2}, {2, 2}, {3, 2}, {4, 2}, {2, 3}, {3, 3}, {4, 3}, {3, 4}, {2, 1}};
    const Input inputs[] = {Input::xtp1, Input::xt, Input::posMeanE, Input::posCovE, Input::A, Input::invLambda};
    for (const auto& shape : shapes) {
        const size_t dim = shape[0], K = shape[1];
        for (const Input in : inputs)
            for (const double v : {kNaN, kInf, -kInf}) {
                table.push_back({dim, K, {{in, v, 1, 2, 3}}});
                table.push_back({dim, K, {{in, v, 0, 0, 1}}});
            }
        // posCovE(2,3) of a step: a block that does not depend on A.
        table.push_back({dim, K, {{Input::posCovE, kNaN, 2, 1, 2}}});
        // A zero on Lambda's diagonal.
        table.push_back({dim, K, {{Input::invLambda, kInf, 0, 1, 1}}});
        // Several at once.
        table.push_back({dim, K, {{Input::xt, kInf, 1, 0, 0}, {Input::posCovE, kNaN, 1, 2, 1}}});
        table.push_back({dim, K, {{Input::A, kNaN, 0, 1, 0}, {Input::xtp1, -kInf, 2, 1, 0}}});
        table.push_back({dim, K, {{Input::invLambda, -kInf, 0, 0, 1}, {Input::posMeanE, kNaN, 0, 3, 0},
                                  {Input::xt, kInf, 2, 1, 0}}});
    }
    return table;
}

enum class Kind { finite, nan, plusInf, minusInf };
Kind kindOf(double v) { return std::isnan(v) ? Kind::nan : std::isinf(v) ? (v > 0 ? Kind::plusInf : Kind::minusInf) : Kind::finite; }

// Same kind in every value; finite values within rounding of the reference.
testing::AssertionResult samePattern(const std::vector<double>& got, const std::vector<double>& expected,
                                     const char* what) {
    for (size_t k = 0; k < expected.size(); ++k) {
        if (kindOf(got[k]) != kindOf(expected[k]))
            return testing::AssertionFailure() << what << " value " << k << ": " << got[k] << " vs reference "
                                               << expected[k];
        if (kindOf(expected[k]) == Kind::finite &&
            std::fabs(got[k] - expected[k]) > 1e-10 * (1.0 + std::fabs(expected[k])))
            return testing::AssertionFailure() << what << " value " << k << ": " << got[k] << " vs reference "
                                               << expected[k] << " (beyond rounding)";
    }
    return testing::AssertionSuccess();
}

class AdjointNonFinite : public testing::TestWithParam<Case> {};

TEST_P(AdjointNonFinite, SamePatternAsTheReference) {
    const Case c = GetParam();
    std::mt19937_64 rng(7 + c.dim * 13 + c.K * 101 + c.injections.size());
    Model model = randomModel(rng, c.dim, c.K, c.dim % 2 == 0);
    StepData data = randomSteps(rng, c.dim, c.K, kSteps);
    for (const Injection& in : c.injections) inject(in, model, data);
    const tarvex::CallModel call = callModel(model);
    const size_t values = kSteps * c.dim * c.dim;

    std::vector<double> expected(values), expectedF(kSteps), got(values), gotF(kSteps);
    tarvex::computeCall(tarvex::Method::reference, call, stepArrays(data), expected.data(), expectedF.data(), 1);
    size_t nonFinite = 0;
    for (double v : expected) nonFinite += std::isfinite(v) ? 0 : 1;
    ASSERT_GT(nonFinite, 0u) << "the case does not reach the gradient";

    for (const unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        tarvex::computeCall(tarvex::Method::adjoint, call, stepArrays(data), got.data(), gotF.data(), threads);
        EXPECT_TRUE(samePattern(got, expected, "gradient"));
        EXPECT_EQ(std::memcmp(gotF.data(), expectedF.data(), kSteps * sizeof(double)), 0) << "f differs";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AdjointNonFinite, testing::ValuesIn(cases()), caseName);

// Finite data stays on the adjoint's own path: with non-finite values in
// steps 1 and 3 only, the other steps keep the adjoint's results and those
// two get the reference's bits (the exact engine's).
TEST(AdjointNonFiniteSteps, OtherStepsKeepTheAdjointsResults) {
    std::mt19937_64 rng(99);
    const Model model = randomModel(rng, 4, 3);
    StepData data = randomSteps(rng, 4, 3, 5);
    const tarvex::AdjointPlan plan = tarvex::planAdjoint(callModel(model));
    std::vector<double> clean(5 * 16), dirty(5 * 16), expected(5 * 16);
    tarvex::adjointSteps(plan, stepArrays(data), 0, 5, clean.data());
    data.posCovE[1 * 144 + 1 + 2 * 12] = kNaN;
    data.xt[3 * 4 + 2] = -kInf;
    tarvex::adjointSteps(plan, stepArrays(data), 0, 5, dirty.data());
    tarvex::referenceSteps(tarvex::planReference(callModel(model)), stepArrays(data), 0, 5, expected.data());
    for (size_t t : {0, 2, 4}) EXPECT_EQ(std::memcmp(clean.data() + t * 16, dirty.data() + t * 16, 16 * sizeof(double)), 0) << t;
    for (size_t t : {1, 3}) {
        EXPECT_EQ(std::memcmp(expected.data() + t * 16, dirty.data() + t * 16, 16 * sizeof(double)), 0) << t;
        size_t nonFinite = 0;
        for (size_t k = 0; k < 16; ++k) nonFinite += std::isfinite(dirty[t * 16 + k]) ? 0 : 1;
        EXPECT_GT(nonFinite, 0u) << t;
    }
}

}  // namespace
}  // namespace tarvex_test
