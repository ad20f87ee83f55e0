// Non-finite inputs: the summed objective (from the moments of the same data)
// and the per-step call summed give the same pattern of NaNs and infinities in
// f and in every gradient entry, over a table of single non-finite entries:
// NaN, Inf and -Inf in each kind of input (xtp1, xt, posMeanE, posCovE at
// entries of every kind of block, A, and W, a zero on Lambda's diagonal
// being an infinite W(i, i)), for both forms and lags 1 to 3.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "summed_test_support.h"

namespace tarvex_test {
namespace {

char classOf(double v) {
    if (std::isnan(v)) return 'N';
    if (std::isinf(v)) return v > 0 ? '+' : '-';
    return '.';
}

// f's class, then each gradient entry's, column-major.
std::string pattern(double f, const std::vector<double>& g) {
    std::string out(1, classOf(f));
    out += ' ';
    for (double v : g) out += classOf(v);
    return out;
}

enum class Kind { xtp1, xt, posMeanE, posCovE, A, W };

struct Entry {
    Kind kind;
    std::size_t index;    // into the step's column or page (step 1), or column-major into A or W
    std::size_t mirror;   // a second entry set to the same value (posCovE, W), or SIZE_MAX
    std::string name;
};

std::vector<Entry> entries(size_t dim, size_t K) {
    const size_t dimE = dim * K;
    auto page = [dimE](size_t p, size_t s) { return p + s * dimE; };
    std::vector<Entry> e = {
        {Kind::xtp1, 0, SIZE_MAX, "xtp1(1)"},
        {Kind::xt, 1, SIZE_MAX, "xt(2)"},
        {Kind::posMeanE, 0, SIZE_MAX, "posMeanE(1)"},
        {Kind::posCovE, page(0, 0), SIZE_MAX, "posCovE(1,1)"},
        {Kind::posCovE, page(1, 0), SIZE_MAX, "posCovE(2,1)"},
        {Kind::posCovE, page(1, 2), page(2, 1), "posCovE(2,3) and (3,2)"},
        {Kind::A, 0, SIZE_MAX, "A(1,1)"},
        {Kind::A, 1, SIZE_MAX, "A(2,1)"},
        {Kind::W, 0, SIZE_MAX, "W(1,1)"},
        {Kind::W, 1, SIZE_MAX, "W(2,1)"},
        {Kind::W, 1, dim, "W(2,1) and (1,2)"},
    };
    if (K > 1) {
        e.push_back({Kind::posMeanE, dim + 1, SIZE_MAX, "posMeanE(dim+2)"});
        e.push_back({Kind::posCovE, page(dim, dim), SIZE_MAX, "posCovE(dim+1,dim+1)"});
        e.push_back({Kind::posCovE, page(0, dim), SIZE_MAX, "posCovE(1,dim+1)"});
        e.push_back({Kind::posCovE, page(dim + 1, 0), SIZE_MAX, "posCovE(dim+2,1)"});
        e.push_back({Kind::posCovE, page(dim + 2, dim + 1), page(dim + 1, dim + 2), "posCovE(dim+3,dim+2) pair"});
    }
    if (K > 2) {
        e.push_back({Kind::posCovE, page(dim + 1, 2 * dim), SIZE_MAX, "posCovE(dim+2,2dim+1)"});
        e.push_back({Kind::posCovE, page(2 * dim + 2, 2 * dim), SIZE_MAX, "posCovE(2dim+3,2dim+1)"});
    }
    return e;
}

void setEntry(CaseData& d, const Entry& e, double value) {
    const size_t dim = d.model.dim, dimE = dim * d.model.K, t = 1;
    auto set = [&](std::size_t index) {
        switch (e.kind) {
            case Kind::xtp1: d.data.xtp1[t * dim + index] = value; break;
            case Kind::xt: d.data.xt[t * dim + index] = value; break;
            case Kind::posMeanE: d.data.posMeanE[t * dimE + index] = value; break;
            case Kind::posCovE: d.data.posCovE[t * dimE * dimE + index] = value; break;
            case Kind::A: d.model.A(index % dim, index / dim) = value; break;
            case Kind::W: d.model.W(index % dim, index / dim) = value; break;
        }
    };
    set(e.index);
    if (e.mirror != SIZE_MAX) set(e.mirror);
}

TEST(SummedNonFinite, SummedAndPerStepCallsGiveOnePattern) {
    const double values[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    const size_t dim = 3;
    int stateInfinities = 0, perStepInfiniteF = 0;
    for (size_t K : {1, 2, 3})
        for (WeightKind w : {WeightKind::symmetric, WeightKind::diagonal, WeightKind::general})
            for (const Entry& e : entries(dim, K))
                for (double value : values) {
                    CaseData d = summedCaseData(SummedCase{dim, K, w, false}, 5, 21);
                    setEntry(d, e, value);
                    SCOPED_TRACE(summedCaseName({SummedCase{dim, K, w, false}, 0}) + ", " + e.name + " = " +
                                 std::to_string(value));
                    std::vector<double> g(dim * dim);
                    double f = 0.0;
                    tarvex::computeSummedCall(tarvex::Method::exact, callModel(d.model), stepArrays(d.data), g.data(),
                                              &f, 1);
                    const std::string perStep = pattern(f, g);

                    const tarvex::SummedPlan plan = tarvex::planSummed(
                        tarvex::computeMoments(stepArrays(d.data), dim, K, false, 1), d.model.W);
                    const std::vector<double> A = columnMajor(d.model.A);
                    std::vector<double> gs(dim * dim);
                    const double fs = tarvex::evaluateSummed(plan, A.data(), gs.data());
                    const std::string summed = pattern(fs, gs);
                    EXPECT_TRUE(sameBits(tarvex::evaluateSummed(plan, A.data(), nullptr), fs) || std::isnan(fs));
                    EXPECT_TRUE(std::isnan(tarvex::evaluateSummedChange(plan, A.data(), A.data())));

                    const bool stateInfinity =
                        std::isinf(value) && (e.kind == Kind::xtp1 || e.kind == Kind::xt || e.kind == Kind::posMeanE);
                    if (!stateInfinity) {
                        EXPECT_EQ(summed, perStep);
                        continue;
                    }
                    // An infinite state or mean: the gradient's pattern is the
                    // per-step one; f is NaN, where the per-step f is an
                    // infinity only when that step's terms all have one sign
                    // (the moments cannot tell).
                    ++stateInfinities;
                    EXPECT_EQ(summed.substr(1), perStep.substr(1));
                    EXPECT_EQ(summed[0], 'N');
                    EXPECT_NE(perStep[0], '.');
                    if (perStep[0] != 'N') ++perStepInfiniteF;
                }
    // The exception is the rare case: most infinite states give the per-step f NaN too.
    EXPECT_LT(4 * perStepInfiniteF, stateInfinities);
}

// Where only posCovE holds infinities, the pattern depends on the exact zeros
// of the weight and of its derivative at the infinite entry: every single
// entry of the page in turn, with A dense, diagonal, and with a zero row and
// column, which change those zeros.
TEST(SummedNonFinite, InfinitePosCovEFollowsTheZerosOfTheWeight) {
    const size_t dim = 3;
    std::size_t patterns = 0, mixed = 0;
    for (size_t K : {2, 3})
        for (int shape = 0; shape < 3; ++shape)
            for (WeightKind w : {WeightKind::symmetric, WeightKind::diagonal, WeightKind::general}) {
                const size_t dimE = dim * K;
                for (size_t e = 0; e < dimE * dimE; ++e) {
                    CaseData d = summedCaseData(SummedCase{dim, K, w, false}, 3, 22);
                    for (size_t i = 0; i < dim; ++i)
                        for (size_t j = 0; j < dim; ++j)
                            if ((shape == 1 && i != j) || (shape == 2 && (i == 1 || j == 1))) d.model.A(i, j) = 0.0;
                    d.data.posCovE[dimE * dimE + e] = e % 2 == 0 ? std::numeric_limits<double>::infinity()
                                                                 : -std::numeric_limits<double>::infinity();
                    SCOPED_TRACE(summedCaseName({SummedCase{dim, K, w, false}, 0}) + ", A shape " +
                                 std::to_string(shape) + ", page entry " + std::to_string(e));
                    std::vector<double> g(dim * dim), gs(dim * dim);
                    double f = 0.0;
                    tarvex::computeSummedCall(tarvex::Method::exact, callModel(d.model), stepArrays(d.data), g.data(),
                                              &f, 1);
                    const tarvex::SummedPlan plan =
                        tarvex::planSummed(tarvex::computeMoments(stepArrays(d.data), dim, K, false, 1), d.model.W);
                    EXPECT_EQ(plan.nonFinite, tarvex::SummedNonFinite::covariance);
                    const std::vector<double> A = columnMajor(d.model.A);
                    const double fs = tarvex::evaluateSummed(plan, A.data(), gs.data());
                    const std::string expected = pattern(f, g);
                    EXPECT_EQ(pattern(fs, gs), expected);
                    ++patterns;
                    if (expected.find('N', 2) != std::string::npos && expected.find_first_of("+-", 2) != std::string::npos)
                        ++mixed;
                }
            }
    // The table holds gradients that mix NaNs and infinities, not only all-NaN ones.
    EXPECT_GT(4 * mixed, patterns);
}

}  // namespace
}  // namespace tarvex_test
