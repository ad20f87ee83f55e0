// referenceGradients: one Tarvex_Elem per step, stored column-major at
// out + t*dim*dim.
#include "engine_test_support.h"

#include <limits>

namespace tarvex_test {
namespace {

class ReferenceGradients : public testing::TestWithParam<Shape> {};

TEST_P(ReferenceGradients, EachStepIsTheStepGradientBitForBit) {
    const Shape s = GetParam();
    const size_t dim = s.dim, T = 4, slice = dim * dim;
    std::mt19937_64 rng = seededRng(s, 50);
    const Model model = randomModel(rng, dim, s.K);
    const StepData data = randomSteps(rng, dim, s.K, T);

    // A guard after the last step catches writes beyond T * dim * dim.
    const double sentinel = -123.25;
    const size_t guard = 8;
    std::vector<double> out(T * slice + guard, sentinel);
    tarvex::referenceGradients(callModel(model), stepArrays(data), out.data());

    for (size_t t = 0; t < T; ++t) {
        SCOPED_TRACE("step " + std::to_string(t));
        const Matrix expected = engineStepGradient(model, stepAt(data, t));
        Matrix stored(dim, dim);
        for (size_t r = 0; r < dim; ++r)
            for (size_t c = 0; c < dim; ++c) stored(r, c) = out[t * slice + r + c * dim];
        EXPECT_TRUE(bitwiseEqual(stored, expected));
    }
    for (size_t g = 0; g < guard; ++g) EXPECT_EQ(out[T * slice + g], sentinel) << "guard " << g;
}

INSTANTIATE_TEST_SUITE_P(Shapes, ReferenceGradients, testing::ValuesIn(shapeTable()), shapeName);

// The layout check above relies on the step gradient not being symmetric;
// this pins the transposition down on a case where it certainly is not, and
// checks that zero steps write nothing.
TEST(ReferenceGradientsLayout, ColumnMajorAndNoStepsWritesNothing) {
    std::mt19937_64 rng(51);
    const size_t dim = 3, K = 2;
    const Model model = randomModel(rng, dim, K);
    StepData data = randomSteps(rng, dim, K, 1);
    const Matrix expected = engineStepGradient(model, stepAt(data, 0));
    ASSERT_FALSE(bitwiseEqual(expected, transpose(expected)));

    std::vector<double> out(dim * dim, 0.0);
    tarvex::referenceGradients(callModel(model), stepArrays(data), out.data());
    for (size_t r = 0; r < dim; ++r)
        for (size_t c = 0; c < dim; ++c) EXPECT_TRUE(sameBits(out[r + c * dim], expected(r, c)));

    data.T = 0;
    std::vector<double> untouched(4, std::numeric_limits<double>::quiet_NaN());
    tarvex::referenceGradients(callModel(model), stepArrays(data), untouched.data());
    for (const double v : untouched) EXPECT_TRUE(std::isnan(v));
}

}  // namespace
}  // namespace tarvex_test
