// The adjoint engine against the reference engine (every shape up to dim 8 and
// numLag 6, symmetric and general invLambda and posCovE, each term on its
// own), against finite differences of the objective, its AVX2 kernels against
// the SSE2 baseline (the same bytes), and its calling contract: ranges,
// threads, plan copies, degenerate shapes.
#include "../engine/engine_test_support.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

#include "adjoint/adjoint_engine.h"

#if __has_include("exact/exact_engine.h")
#include "exact/exact_engine.h"
#define ADJOINT_TEST_WITH_EXACT_ENGINE 1
#endif

namespace tarvex_test {
namespace {

// ---- Helpers ----------------------------------------------------------------

// Normwise agreement with the reference engine: ||got - ref||_F <= 1e-12 *
// max(||ref||_F, tiny).
constexpr double kRelative = 1e-12;
constexpr double kTiny = 1e-300;

std::vector<double> adjointGradients(const Model& model, const StepData& data,
                                     tarvex::InstructionSet set = tarvex::InstructionSet::avx512) {
    std::vector<double> out(data.T * data.dim * data.dim, std::numeric_limits<double>::quiet_NaN());
    const tarvex::AdjointPlan plan = tarvex::planAdjoint(callModel(model), set);
    tarvex::adjointSteps(plan, stepArrays(data), 0, data.T, out.data());
    return out;
}

std::vector<double> referenceGradients(const Model& model, const StepData& data) {
    std::vector<double> out(data.T * data.dim * data.dim, std::numeric_limits<double>::quiet_NaN());
    const tarvex::ReferencePlan plan = tarvex::planReference(callModel(model));
    tarvex::referenceSteps(plan, stepArrays(data), 0, data.T, out.data());
    return out;
}

// Step t of a gradient array (column-major dim x dim slices).
Matrix stepSlice(const std::vector<double>& out, size_t dim, size_t t) {
    return fromColumnMajor(out.data() + t * dim * dim, dim, dim);
}

testing::AssertionResult sameSteps(const std::vector<double>& got, const std::vector<double>& expected, size_t dim,
                                   size_t T) {
    for (size_t t = 0; t < T; ++t) {
        testing::AssertionResult r =
            matricesClose(stepSlice(got, dim, t), stepSlice(expected, dim, t), kRelative, kRelative * kTiny);
        if (!r) return r << " at step " << t;
    }
    return testing::AssertionSuccess();
}

// Replaces every posCovE page by a random matrix with no symmetry.
void makeCovarianceGeneral(std::mt19937_64& rng, StepData& data) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (double& c : data.posCovE) c = u(rng);
}

// ---- Against the reference engine, every shape --------------------------------

enum class Variant { symmetricBoth, generalW, generalBoth, generalCovariance };

const char* variantName(Variant v) {
    switch (v) {
        case Variant::symmetricBoth: return "symW_symC";
        case Variant::generalW: return "genW_symC";
        case Variant::generalBoth: return "genW_genC";
        case Variant::generalCovariance: return "symW_genC";
    }
    return "?";
}

struct Case {
    size_t dim;
    size_t K;
    Variant variant;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << "{dim " << c.dim << ", K " << c.K << ", " << variantName(c.variant) << "}";
}

std::string caseName(const testing::TestParamInfo<Case>& info) {
    return "dim" + std::to_string(info.param.dim) + "_K" + std::to_string(info.param.K) + "_" +
           variantName(info.param.variant);
}

// Model and T steps of a case, its own seed per case.
struct CaseData {
    Model model;
    StepData data;
};

CaseData caseData(const Case& c, size_t T, std::uint64_t salt) {
    std::mt19937_64 rng = seededRng(Shape{c.dim, c.K}, salt * 8 + static_cast<std::uint64_t>(c.variant));
    const bool symmetricW = c.variant == Variant::symmetricBoth || c.variant == Variant::generalCovariance;
    CaseData d{randomModel(rng, c.dim, c.K, symmetricW), randomSteps(rng, c.dim, c.K, T)};
    if (c.variant == Variant::generalBoth || c.variant == Variant::generalCovariance) makeCovarianceGeneral(rng, d.data);
    return d;
}

std::vector<Case> referenceTable() {
    std::vector<Case> cases;
    for (size_t dim = 0; dim <= 8; ++dim)
        for (size_t K = 1; K <= 6; ++K)
            for (Variant v : {Variant::symmetricBoth, Variant::generalW, Variant::generalBoth,
                              Variant::generalCovariance})
                cases.push_back(Case{dim, K, v});
    return cases;
}

class AgainstReference : public testing::TestWithParam<Case> {};

TEST_P(AgainstReference, AgreesToRoundingOnEveryStep) {
    const Case c = GetParam();
    const size_t T = 3;
    const CaseData d = caseData(c, T, 1);
    EXPECT_TRUE(sameSteps(adjointGradients(d.model, d.data), referenceGradients(d.model, d.data), c.dim, T));
}

INSTANTIATE_TEST_SUITE_P(Shapes, AgainstReference, testing::ValuesIn(referenceTable()), caseName);

// ---- Each term on its own ----------------------------------------------------
// Zeroed inputs leave one term of 0.5 * (g1 - 2 (g2 + g3) + g4): a fault in
// a term cannot hide behind the size of the others. (numLag 1 has neither
// g3 nor g4.)

struct TermIsolation {
    const char* name;
    bool zeroXt, zeroMean, zeroCovariance, zeroResidual;
};

const TermIsolation kIsolations[] = {
    {"covariance term g4 (xt = 0, mu = 0)", true, true, false, false},
    {"residual term g1 (mu = 0, C = 0)", false, true, true, false},
    {"mean through the residual g2 (res = 0, C = 0)", false, false, true, true},
    {"mean through the lags g3 (xt = 0, C = 0)", true, false, true, false},
};

TEST(AdjointTerms, EachTermAloneAgreesWithReference) {
    const Case cases[] = {{3, 5, Variant::generalBoth}, {4, 2, Variant::generalBoth}, {5, 2, Variant::symmetricBoth},
                          {3, 3, Variant::generalBoth}, {4, 4, Variant::generalBoth}, {2, 6, Variant::generalBoth}};
    for (const Case& c : cases)
        for (const TermIsolation& iso : kIsolations) {
            SCOPED_TRACE(testing::PrintToString(c) + ": " + iso.name);
            CaseData d = caseData(c, 2, 2);
            StepData& data = d.data;
            if (iso.zeroXt) std::fill(data.xt.begin(), data.xt.end(), 0.0);
            if (iso.zeroMean) std::fill(data.posMeanE.begin(), data.posMeanE.end(), 0.0);
            if (iso.zeroCovariance) std::fill(data.posCovE.begin(), data.posCovE.end(), 0.0);
            if (iso.zeroResidual)
                for (size_t t = 0; t < data.T; ++t) {
                    const std::vector<double> predicted = matVec(power(d.model.A, c.K), data.xt.data() + t * c.dim);
                    std::copy(predicted.begin(), predicted.end(), data.xtp1.begin() + static_cast<std::ptrdiff_t>(t * c.dim));
                }
            const std::vector<double> reference = referenceGradients(d.model, data);
            ASSERT_GT(frobeniusNorm(stepSlice(reference, c.dim, 0)), 1e-3) << "the term is not exercised";
            EXPECT_TRUE(sameSteps(adjointGradients(d.model, data), reference, c.dim, data.T));
        }
}

// ---- Larger shapes, against the general rule ------------------------------------
// Beyond dim 8 the reference is too slow; for a symmetric invLambda its
// result is the general rule, evaluated here with plain loops. These shapes
// run the products' wider tiles and row remainders.

TEST(AdjointLargerShapes, AgreesWithGeneralRuleForSymmetricW) {
    for (const Shape s : {Shape{9, 2}, Shape{11, 3}, Shape{13, 1}, Shape{16, 2}, Shape{17, 4}, Shape{20, 3}}) {
        SCOPED_TRACE(testing::PrintToString(s));
        const CaseData d = caseData(Case{s.dim, s.K, Variant::generalCovariance}, 1, 3);
        const Matrix expected = generalRuleGradient(d.model.A, d.model.W, s.K, stepAt(d.data, 0));
        EXPECT_TRUE(matricesClose(stepSlice(adjointGradients(d.model, d.data), s.dim, 0), expected, kRelative,
                                  kRelative * kTiny));
    }
}

#ifdef ADJOINT_TEST_WITH_EXACT_ENGINE
// The exact engine returns the reference's bits and is fast enough for
// larger shapes, general invLambda included.
TEST(AdjointLargerShapes, AgreesWithExactEngine) {
    for (const Shape s : {Shape{12, 2}, Shape{15, 3}, Shape{18, 5}, Shape{24, 4}, Shape{29, 3}, Shape{26, 2}})
        for (Variant v : {Variant::symmetricBoth, Variant::generalBoth}) {
            const Case c{s.dim, s.K, v};
            SCOPED_TRACE(testing::PrintToString(c));
            const CaseData d = caseData(c, 2, 4);
            std::vector<double> exact(d.data.T * s.dim * s.dim);
            const auto plan = tarvex::planExact(callModel(d.model));
            tarvex::exactSteps(plan, stepArrays(d.data), 0, d.data.T, exact.data());
            EXPECT_TRUE(sameSteps(adjointGradients(d.model, d.data), exact, s.dim, d.data.T));
        }
}
#endif

// ---- AVX2 kernels against the SSE2 baseline ------------------------------------------
// Both sets sum every entry in the same order, so plan and steps give the same
// bytes. The dims run over every remainder of the tiles (rows in sixes and
// threes, columns in fours and twos) and past a few whole tiles.

TEST(AdjointKernels, Avx2AndBaselineGiveTheSameBytes) {
    if (!tarvex::instructionSetAvailable(tarvex::InstructionSet::avx2)) GTEST_SKIP() << "no AVX2 on this machine";
    std::vector<size_t> dims;
    for (size_t dim = 1; dim <= 26; ++dim) dims.push_back(dim);
    for (const size_t dim : {31, 32, 33, 37, 47, 48, 50, 53, 64, 70}) dims.push_back(dim);
    for (const size_t dim : dims)
        for (size_t K = 1; K <= 5; ++K) {
            const Case c{dim, K, Variant::generalBoth};
            SCOPED_TRACE(testing::PrintToString(c));
            const CaseData d = caseData(c, 2, 7);
            const std::vector<double> avx2 = adjointGradients(d.model, d.data, tarvex::InstructionSet::avx2);
            const std::vector<double> baseline = adjointGradients(d.model, d.data, tarvex::InstructionSet::sse2);
            ASSERT_TRUE(sameBytes(avx2, baseline));
            ASSERT_TRUE(sameBytes(adjointGradients(d.model, d.data), avx2)) << "the widest set is not AVX2";
        }
}

// ---- Finite differences of the objective ------------------------------------------
// For a symmetric invLambda the step gradient is the derivative of the
// objective itself, whatever the symmetry of posCovE.

TEST(AdjointFiniteDifference, MatchesDerivativeOfObjective) {
    const Case cases[] = {{1, 1, Variant::generalCovariance}, {2, 2, Variant::generalCovariance},
                          {3, 2, Variant::symmetricBoth},     {3, 3, Variant::generalCovariance},
                          {4, 4, Variant::generalCovariance}, {5, 5, Variant::symmetricBoth},
                          {2, 6, Variant::generalCovariance}};
    for (const Case& c : cases) {
        const CaseData d = caseData(c, 2, 5);
        const std::vector<double> gradients = adjointGradients(d.model, d.data);
        for (size_t t = 0; t < d.data.T; ++t) {
            SCOPED_TRACE(testing::PrintToString(c) + ", step " + std::to_string(t));
            const Step st = stepAt(d.data, t);
            const ScalarOfMatrix f = [&](const Matrix& A) {
                return objective(A, d.model.W, c.K, st.xtp1, st.xt, st.posMeanE, st.posCovE);
            };
            EXPECT_TRUE(matchesFiniteDifference(stepSlice(gradients, c.dim, t), f, d.model.A));
        }
    }
}

// ---- Ranges, threads and plan copies ----------------------------------------------

class AdjointRanges : public testing::TestWithParam<Shape> {};

// Pieces of the range, computed with a copy of the plan that outlives the
// original, and disjoint ranges on concurrent threads give the whole range's
// bytes; a range writes its own steps and nothing else.
TEST_P(AdjointRanges, SubRangesAndThreadsGiveTheSameBytes) {
    const Shape s = GetParam();
    const size_t T = 9, slice = s.dim * s.dim;
    const CaseData d = caseData(Case{s.dim, s.K, Variant::generalBoth}, T, 6);
    const tarvex::StepArrays steps = stepArrays(d.data);
    const std::vector<double> whole = adjointGradients(d.model, d.data);

    std::vector<double> pieces(T * slice);
    {
        tarvex::AdjointPlan copy;
        {
            const tarvex::AdjointPlan original = tarvex::planAdjoint(callModel(d.model));
            copy = original;
        }
        const size_t cuts[][2] = {{5, 9}, {0, 2}, {2, 3}, {3, 5}};
        for (const auto& cut : cuts) tarvex::adjointSteps(copy, steps, cut[0], cut[1], pieces.data());
    }
    EXPECT_TRUE(sameBytes(pieces, whole)) << "pieces differ from the whole range";

    std::vector<double> threaded(T * slice);
    {
        const tarvex::AdjointPlan plan = tarvex::planAdjoint(callModel(d.model));
        std::vector<std::thread> workers;
        for (size_t w = 0; w < 3; ++w)
            workers.emplace_back([&, w] { tarvex::adjointSteps(plan, steps, 3 * w, 3 * w + 3, threaded.data()); });
        for (std::thread& worker : workers) worker.join();
    }
    EXPECT_TRUE(sameBytes(threaded, whole)) << "threaded ranges differ from the whole range";

    // Steps [3, 6) only, into a buffer with a guard after step T - 1.
    const double sentinel = -123.25;
    std::vector<double> partial(T * slice + 4, sentinel);
    tarvex::adjointSteps(tarvex::planAdjoint(callModel(d.model)), steps, 3, 6, partial.data());
    for (size_t e = 0; e < partial.size(); ++e) {
        const size_t t = e / std::max<size_t>(slice, 1);
        if (slice != 0 && t >= 3 && t < 6)
            EXPECT_TRUE(sameBits(partial[e], whole[e])) << "entry " << e;
        else
            EXPECT_EQ(partial[e], sentinel) << "entry " << e << " outside the range was written";
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, AdjointRanges,
                         testing::Values(Shape{4, 1}, Shape{5, 2}, Shape{3, 3}, Shape{6, 4}, Shape{13, 3}, Shape{0, 3}),
                         shapeName);

// ---- Degenerate input ------------------------------------------------------------

TEST(AdjointDegenerate, RejectsNumLagZeroAndMismatchedMatrices) {
    std::mt19937_64 rng(7);
    const Model model = randomModel(rng, 3, 2);
    EXPECT_THROW(tarvex::planAdjoint(tarvex::CallModel{model.A, model.W, 3, 0}), std::invalid_argument);
    EXPECT_THROW(tarvex::planAdjoint(tarvex::CallModel{randomMatrix(rng, 3, 2), model.W, 3, 2}),
                 std::invalid_argument);
    EXPECT_THROW(tarvex::planAdjoint(tarvex::CallModel{model.A, randomMatrix(rng, 2, 3), 3, 2}),
                 std::invalid_argument);
    EXPECT_THROW(tarvex::planAdjoint(tarvex::CallModel{model.A, model.W, 4, 2}), std::invalid_argument);
}

// No steps, an empty range, and dim 0 (with no data at all) write nothing.
TEST(AdjointDegenerate, NothingToComputeWritesNothing) {
    std::mt19937_64 rng(8);
    const Model model = randomModel(rng, 3, 3);
    StepData data = randomSteps(rng, 3, 3, 2);
    const tarvex::AdjointPlan plan = tarvex::planAdjoint(callModel(model));
    std::vector<double> out(2 * 9, std::numeric_limits<double>::quiet_NaN());

    data.T = 0;
    tarvex::adjointSteps(plan, stepArrays(data), 0, 0, out.data());
    tarvex::adjointSteps(plan, stepArrays(data), 1, 1, out.data());
    for (const double v : out) EXPECT_TRUE(std::isnan(v));

    const tarvex::AdjointPlan empty = tarvex::planAdjoint(tarvex::CallModel{Matrix(0, 0), Matrix(0, 0), 0, 4});
    tarvex::adjointSteps(empty, tarvex::StepArrays{nullptr, nullptr, nullptr, nullptr, 5}, 0, 5, nullptr);
}

}  // namespace
}  // namespace tarvex_test
