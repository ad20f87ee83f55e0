// Helpers of the summed-form tests: case data (as the adjoint engine's tests
// make it), the per-step results of a whole call summed in plain step order,
// and the summed objective evaluated from the moments.
#ifndef TARVEX_SUMMED_TEST_SUPPORT_H
#define TARVEX_SUMMED_TEST_SUPPORT_H

#include <limits>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "moments/moments.h"
#include "summed/summed_objective.h"

namespace tarvex_test {

// invLambda kinds: symmetric positive definite with off-diagonal entries,
// diagonal, or with no symmetry; posCovE pages symmetric or general.
enum class WeightKind { symmetric, diagonal, general };

struct SummedCase {
    size_t dim;
    size_t K;
    WeightKind weight;
    bool generalCovariance;
};

inline std::string summedCaseName(const testing::TestParamInfo<SummedCase>& info) {
    const char* w = info.param.weight == WeightKind::symmetric  ? "symW"
                    : info.param.weight == WeightKind::diagonal ? "diagW"
                                                                : "genW";
    return "dim" + std::to_string(info.param.dim) + "_K" + std::to_string(info.param.K) + "_" + w +
           (info.param.generalCovariance ? "_genC" : "_symC");
}

inline void PrintTo(const SummedCase& c, std::ostream* os) { *os << summedCaseName({c, 0}); }

struct CaseData {
    Model model;
    StepData data;
};

inline CaseData summedCaseData(const SummedCase& c, size_t T, std::uint64_t salt) {
    std::mt19937_64 rng = seededRng(Shape{c.dim, c.K}, salt * 16 + static_cast<std::uint64_t>(c.weight) * 2 +
                                                           (c.generalCovariance ? 1 : 0));
    CaseData d{randomModel(rng, c.dim, c.K, c.weight != WeightKind::general), randomSteps(rng, c.dim, c.K, T)};
    if (c.weight == WeightKind::diagonal)
        for (size_t i = 0; i < c.dim; ++i)
            for (size_t j = 0; j < c.dim; ++j)
                if (i != j) d.model.W(i, j) = 0.0;
    if (c.generalCovariance) {
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (double& v : d.data.posCovE) v = u(rng);
    }
    return d;
}

inline std::vector<double> columnMajor(const Matrix& M) {
    std::vector<double> out(M.size1() * M.size2());
    tarvex::storeColumnMajor(M, out.data());
    return out;
}

// Gradient and objective summed over the steps.
struct Summed {
    Matrix gradient;
    double f;
};

// The per-step results of a whole call on one thread, added in ascending t.
inline Summed perStepSum(tarvex::Method method, const Model& model, const StepData& data) {
    const size_t square = model.dim * model.dim;
    std::vector<double> out(data.T * square, std::numeric_limits<double>::quiet_NaN()), f(data.T);
    tarvex::computeCall(method, callModel(model), stepArrays(data), out.data(), f.data(), 1);
    std::vector<double> sum(square, 0.0);
    double fSum = 0.0;
    for (size_t t = 0; t < data.T; ++t) {
        for (size_t e = 0; e < square; ++e) sum[e] += out[t * square + e];
        fSum += f[t];
    }
    return Summed{fromColumnMajor(sum.data(), model.dim, model.dim), fSum};
}

// The summed objective at A from the moments of all steps.
inline Summed summedFromMoments(const Model& model, const StepData& data, unsigned threads = 1) {
    const tarvex::Moments moments = tarvex::computeMoments(stepArrays(data), model.dim, model.K, false, threads);
    const tarvex::SummedPlan plan = tarvex::planSummed(moments, model.W);
    std::vector<double> g(model.dim * model.dim, std::numeric_limits<double>::quiet_NaN());
    const std::vector<double> A = columnMajor(model.A);
    const double f = tarvex::evaluateSummed(plan, A.data(), g.data());
    return Summed{fromColumnMajor(g.data(), model.dim, model.dim), f};
}

// Sums of a plausible size without steps: symmetric R00 and posCovE.
inline tarvex::Moments randomMoments(std::mt19937_64& rng, size_t dim, size_t K) {
    tarvex::Moments m;
    m.dim = dim;
    m.numLag = K;
    m.T = 100;
    m.xtp1_xtp1 = randomSpdMatrix(rng, dim);
    m.xtp1_xt = randomMatrix(rng, dim, dim);
    m.xt_xt = randomSpdMatrix(rng, dim);
    m.xtp1_posMeanE = randomMatrix(rng, dim, dim * K);
    m.xt_posMeanE = randomMatrix(rng, dim, dim * K);
    m.posCovE = randomSpdMatrix(rng, dim * K);
    return m;
}

inline testing::AssertionResult valuesClose(double got, double expected, double rtol, double scale) {
    if (std::fabs(got - expected) <= rtol * scale) return testing::AssertionSuccess();
    std::ostringstream msg;
    msg.precision(17);
    msg << "got " << got << ", expected " << expected << " (|difference| " << std::fabs(got - expected)
        << " > " << rtol * scale << ")";
    return testing::AssertionFailure() << msg.str();
}

}  // namespace tarvex_test

#endif
