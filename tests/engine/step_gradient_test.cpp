// Tarvex_Elem, the gradient of one step, against the objective it
// differentiates: finite differences of the whole objective and of its terms
// in isolation, and the general rule evaluated independently.
#include "engine_test_support.h"

namespace tarvex_test {
namespace {

constexpr size_t kSteps = 3;

class StepGradient : public testing::TestWithParam<Shape> {};

TEST_P(StepGradient, MatchesFiniteDifferenceOfObjective) {
    const Shape s = GetParam();
    std::mt19937_64 rng = seededRng(s, 1);
    const Model model = randomModel(rng, s.dim, s.K);
    const StepData data = randomSteps(rng, s.dim, s.K, kSteps);
    for (size_t t = 0; t < data.T; ++t) {
        SCOPED_TRACE("step " + std::to_string(t));
        const Step st = stepAt(data, t);
        const Matrix gradient = engineStepGradient(model, st);
        ASSERT_EQ(gradient.size1(), s.dim);
        ASSERT_EQ(gradient.size2(), s.dim);
        const ScalarOfMatrix f = [&](const Matrix& A) {
            return objective(A, model.W, s.K, st.xtp1, st.xt, st.posMeanE, st.posCovE);
        };
        EXPECT_TRUE(matchesFiniteDifference(gradient, f, model.A));
    }
}

// The general rule, evaluated from D_n(i,j) with plain loops, agrees with the
// engine to rounding. For K = 2 this checks the closed forms of the residual
// cross term and of the trace term; for the others, gradAU and the summed
// per-lag cross terms.
TEST_P(StepGradient, AgreesWithGeneralRuleToRounding) {
    const Shape s = GetParam();
    std::mt19937_64 rng = seededRng(s, 2);
    const Model model = randomModel(rng, s.dim, s.K);
    const StepData data = randomSteps(rng, s.dim, s.K, kSteps);
    for (size_t t = 0; t < data.T; ++t) {
        SCOPED_TRACE("step " + std::to_string(t));
        const Step st = stepAt(data, t);
        EXPECT_TRUE(matricesClose(engineStepGradient(model, st), generalRuleGradient(model.A, model.W, s.K, st),
                                  1e-12, 1e-14));
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, StepGradient, testing::ValuesIn(shapeTable()), shapeName);

// The checker used above is not vacuous: an error of 1e-4 in one entry of an
// otherwise exact gradient is reported, and so is a transposed gradient.
TEST(StepGradientChecker, RejectsPerturbedGradient) {
    std::mt19937_64 rng(20240611);
    for (const Shape s : {Shape{2, 2}, Shape{3, 4}, Shape{5, 3}}) {
        SCOPED_TRACE(testing::PrintToString(s));
        const Model model = randomModel(rng, s.dim, s.K);
        const StepData data = randomSteps(rng, s.dim, s.K, 1);
        const Step st = stepAt(data, 0);
        const ScalarOfMatrix f = [&](const Matrix& A) {
            return objective(A, model.W, s.K, st.xtp1, st.xt, st.posMeanE, st.posCovE);
        };
        const Matrix gradient = engineStepGradient(model, st);
        ASSERT_TRUE(matchesFiniteDifference(gradient, f, model.A));

        Matrix perturbed = gradient;
        perturbed(s.dim - 1, 0) += 1e-4;
        EXPECT_FALSE(matchesFiniteDifference(perturbed, f, model.A));
        EXPECT_FALSE(matchesFiniteDifference(transpose(gradient), f, model.A));
    }
}

// Zeroing inputs switches terms off: xt = 0 removes both residual terms
// (g1, g2), posMeanE = 0 the cross terms (g2, g3), posCovE = 0 the trace term
// (g4), xtp1 = A^K xt the terms that carry the residual (g1, g3). Each case
// is checked against a finite difference of what is left of the objective,
// written from its pieces, so a fault in one term cannot hide behind the
// magnitude of the others.
struct Reduction {
    const char* name;
    bool zeroXt, zeroMean, zeroCov, zeroResidual;
    std::uint64_t seed;
};

struct ReducedCase {
    Shape shape;
    Reduction reduction;
};

std::ostream& operator<<(std::ostream& os, const ReducedCase& c) {
    return os << c.reduction.name << " dim " << c.shape.dim << " K " << c.shape.K;
}

const Reduction kReductions[] = {
    {"xtZero", true, false, false, false, 11},         // 0.5 trace - cross(Atilde)
    {"meanZero", false, true, false, false, 12},       // 0.5 (res'W res + trace)
    {"covZero", false, false, true, false, 13},        // 0.5 res'W res - cross
    {"meanAndCovZero", false, true, true, false, 14},  // 0.5 res'W res
    {"xtAndMeanZero", true, true, false, false, 15},   // 0.5 trace
    {"xtAndCovZero", true, false, true, false, 16},    // -cross through Atilde
    {"residualZeroCovZero", false, false, true, true, 17},  // -cross through res
};

std::vector<ReducedCase> reducedCases() {
    std::vector<ReducedCase> cases;
    for (const Reduction& r : kReductions)
        for (const Shape s : {Shape{1, 2}, Shape{2, 2}, Shape{3, 2}, Shape{2, 3}, Shape{3, 4}, Shape{5, 2},
                              Shape{5, 5}})
            cases.push_back(ReducedCase{s, r});
    return cases;
}

std::string reducedName(const testing::TestParamInfo<ReducedCase>& info) {
    return std::string(info.param.reduction.name) + "_dim" + std::to_string(info.param.shape.dim) + "_K" +
           std::to_string(info.param.shape.K);
}

class ReducedObjective : public testing::TestWithParam<ReducedCase> {};

TEST_P(ReducedObjective, MatchesFiniteDifferenceOfRemainingTerms) {
    const Shape s = GetParam().shape;
    const Reduction r = GetParam().reduction;
    std::mt19937_64 rng = seededRng(s, r.seed);
    const Model model = randomModel(rng, s.dim, s.K);
    StepData data = randomSteps(rng, s.dim, s.K, kSteps);
    if (r.zeroXt) std::fill(data.xt.begin(), data.xt.end(), 0.0);
    if (r.zeroMean) std::fill(data.posMeanE.begin(), data.posMeanE.end(), 0.0);
    if (r.zeroCov) std::fill(data.posCovE.begin(), data.posCovE.end(), 0.0);
    if (r.zeroResidual) {
        const Matrix AK = power(model.A, s.K);
        for (size_t t = 0; t < data.T; ++t) {
            const std::vector<double> next = matVec(AK, data.xt.data() + t * s.dim);
            std::copy(next.begin(), next.end(), data.xtp1.begin() + static_cast<std::ptrdiff_t>(t * s.dim));
        }
    }

    for (size_t t = 0; t < data.T; ++t) {
        SCOPED_TRACE("step " + std::to_string(t));
        const Step st = stepAt(data, t);
        const Matrix& A0 = model.A;
        const Matrix& W = model.W;
        const size_t K = s.K;
        // What is left of the objective; terms whose derivative vanishes
        // identically are left out rather than evaluated at zero.
        const ScalarOfMatrix reduced = [&](const Matrix& A) {
            double value = 0.0;
            if (!r.zeroXt && !r.zeroResidual) value += 0.5 * residualQuadratic(A, W, K, st.xtp1, st.xt);
            if (!r.zeroMean) {
                // Through the residual (absent when xt = 0) and through Atilde
                // (absent when the residual is zero).
                if (!r.zeroXt) value -= crossTerm(A, A0, W, K, st.xtp1, st.xt, st.posMeanE);
                if (!r.zeroResidual) value -= crossTerm(A0, A, W, K, st.xtp1, st.xt, st.posMeanE);
            }
            if (!r.zeroCov) value += 0.5 * traceTerm(A, W, K, st.posCovE);
            return value;
        };
        const Matrix gradient = engineStepGradient(model, st);
        EXPECT_TRUE(matchesFiniteDifference(gradient, reduced, A0));
    }
}

INSTANTIATE_TEST_SUITE_P(Reductions, ReducedObjective, testing::ValuesIn(reducedCases()), reducedName);

// K = 2 evaluates the trace term in closed form; it must agree with the trace
// of posCovE against the blocks gradAU builds for K = 2. With xt = 0 and
// posMeanE = 0 the step gradient is exactly half that trace term.
TEST(StepGradientLagTwo, TraceTermMatchesBlockDerivatives) {
    for (const size_t dim : {1, 2, 3, 5}) {
        SCOPED_TRACE("dim " + std::to_string(dim));
        const size_t K = 2, dimE = dim * K;
        std::mt19937_64 rng(9000 + dim);
        const Model model = randomModel(rng, dim, K);
        StepData data = randomSteps(rng, dim, K, kSteps);
        std::fill(data.xt.begin(), data.xt.end(), 0.0);
        std::fill(data.posMeanE.begin(), data.posMeanE.end(), 0.0);

        const tarvex::MatrixArray A_k = tarvex::A_PowerK(model.A, dim, K);
        const tarvex::MatrixArray blocks = tarvex::gradAU(model.A, model.W, dim, K, A_k.get());
        for (size_t t = 0; t < data.T; ++t) {
            SCOPED_TRACE("step " + std::to_string(t));
            const Step st = stepAt(data, t);
            const Matrix C = fromColumnMajor(st.posCovE, dimE, dimE);
            Matrix halfTrace(dim, dim);
            for (size_t i = 0; i < dim; ++i)
                for (size_t j = 0; j < dim; ++j) halfTrace(i, j) = 0.5 * trace(multiply(C, blocks[dim * i + j]));
            EXPECT_TRUE(matricesClose(engineStepGradient(model, st), halfTrace, 1e-12));
        }
    }
}

// K = 0 with a one-entry table {identity} and dimE = 0: no term survives and
// the gradient is zero.
TEST(StepGradientNoLag, ZeroLagGivesZeroGradient) {
    for (const size_t dim : {1, 3}) {
        std::mt19937_64 rng(77 + dim);
        const Matrix A = randomStableMatrix(rng, dim);
        const Matrix W = randomSpdMatrix(rng, dim);
        const Matrix table[1] = {identity(dim)};
        const Matrix Atilde(dim, 0);
        const std::vector<double> xtp1 = {0.3, -0.7, 1.1}, xt = {0.9, 0.2, -0.4};
        const double unused = 0.0;
        const Matrix gradient =
            tarvex::Tarvex_Elem(A, Atilde, table, W, xtp1.data(), xt.data(), &unused, &unused, dim, 0, 0);
        EXPECT_TRUE(matricesClose(gradient, zeros(dim, dim), 0.0, 0.0)) << "dim " << dim;
    }
}

}  // namespace
}  // namespace tarvex_test
