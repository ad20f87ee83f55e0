// The summed objective's dense products: the SSE2 baseline, the AVX2 products
// and the automatic choice give bit for bit what the plain loop
//   z = 0 (or old z);  for k ascending: z = z + x_k * y_k
// gives, over shapes with every remainder of both instruction sets' tiles,
// views with leading dimensions beyond their widths, and data of mixed
// magnitudes (where any other order of the sum changes the bits). Entries of
// Z's rows beyond its columns stay untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "summed/dense_kernels.h"

namespace {

using tarvex::Accumulate;
using tarvex::DenseIsa;

struct Shape {
    std::size_t rows, inner, cols;
};

// Rows through both row tiles' remainders (4 and 6) and beyond, columns
// through both column tiles' remainders (6 and 8), inner sizes from none to
// past the rows of a tile.
std::vector<Shape> shapeTable() {
    const std::size_t rows[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 25, 50, 70};
    const std::size_t cols[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 23, 50, 69};
    const std::size_t inners[] = {0, 1, 2, 3, 7, 50, 70};
    std::vector<Shape> shapes;
    for (std::size_t m : rows)
        for (std::size_t n : cols)
            for (std::size_t k : inners) shapes.push_back(Shape{m, k, n});
    return shapes;
}

// A rows x width matrix with leading dimension ld > width, the array ending
// with its last row (so that a read past it leaves the allocation); the
// entries between width and ld are sentinels. Values of magnitudes
// 2^-20 .. 2^20 of either sign.
std::vector<double> randomMatrix(std::mt19937_64& rng, std::size_t rows, std::size_t width, std::size_t ld) {
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-20, 20);
    std::vector<double> m(rows == 0 ? 0 : (rows - 1) * ld + width, -7.25e300);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < width; ++j) m[i * ld + j] = std::ldexp(mantissa(rng), exponent(rng));
    return m;
}

void plainProduct(const std::vector<double>& X, std::size_t xld, const std::vector<double>& Y, std::size_t yld,
                  std::vector<double>& Z, std::size_t zld, const Shape& s, Accumulate accumulate) {
    for (std::size_t i = 0; i < s.rows; ++i)
        for (std::size_t j = 0; j < s.cols; ++j) {
            double z = accumulate == Accumulate::yes ? Z[i * zld + j] : 0.0;
            for (std::size_t k = 0; k < s.inner; ++k) z = z + X[i * xld + k] * Y[k * yld + j];
            Z[i * zld + j] = z;
        }
}

std::string shapeText(const Shape& s, Accumulate accumulate) {
    return std::to_string(s.rows) + " x " + std::to_string(s.inner) + " x " + std::to_string(s.cols) +
           (accumulate == Accumulate::yes ? " accumulated" : " assigned");
}

// Each instruction set (or the automatic choice) against the plain loop,
// bit for bit over the whole of Z including the entries beyond its columns.
void expectPlainBits(bool automatic, DenseIsa isa) {
    std::mt19937_64 rng(20261224);
    for (const Shape& s : shapeTable())
        for (Accumulate accumulate : {Accumulate::no, Accumulate::yes}) {
            const std::size_t xld = s.inner + 3, yld = s.cols + 5, zld = s.cols + 2;
            const std::vector<double> X = randomMatrix(rng, s.rows, s.inner, xld);
            const std::vector<double> Y = randomMatrix(rng, s.inner, s.cols, yld);
            const std::vector<double> Z0 = randomMatrix(rng, s.rows, s.cols, zld);
            std::vector<double> expected = Z0, Z = Z0;
            plainProduct(X, xld, Y, yld, expected, zld, s, accumulate);
            std::vector<double> pack(tarvex::packedDoubles(s.inner));
            const tarvex::ConstView x{X.data(), xld}, y{Y.data(), yld};
            const tarvex::View z{Z.data(), zld};
            if (automatic)
                tarvex::multiplyInto(x, y, z, s.rows, s.inner, s.cols, accumulate, pack.data());
            else
                tarvex::multiplyIntoWith(isa, x, y, z, s.rows, s.inner, s.cols, accumulate, pack.data());
            ASSERT_EQ(std::memcmp(Z.data(), expected.data(), Z.size() * sizeof(double)), 0)
                << shapeText(s, accumulate);
        }
}

TEST(DenseProducts, BaselineGivesThePlainLoopsBits) { expectPlainBits(false, DenseIsa::baseline); }

TEST(DenseProducts, Avx2GivesThePlainLoopsBits) {
    if (!tarvex::denseAvx2Available()) GTEST_SKIP() << "this processor has no AVX2";
    expectPlainBits(false, DenseIsa::avx2);
}

TEST(DenseProducts, AutomaticChoiceGivesThePlainLoopsBits) { expectPlainBits(true, DenseIsa::baseline); }

// The two instruction sets against each other on the same buffers, Z a view
// into a wider array whose other entries they must leave alone, the pack
// reused across shapes as the objective reuses its workspace.
TEST(DenseProducts, Avx2AndBaselineGiveTheSameBits) {
    if (!tarvex::denseAvx2Available()) GTEST_SKIP() << "this processor has no AVX2";
    std::mt19937_64 rng(7);
    std::vector<double> pack(tarvex::packedDoubles(70));
    for (const Shape& s : shapeTable())
        for (Accumulate accumulate : {Accumulate::no, Accumulate::yes}) {
            const std::size_t xld = s.inner + 1, yld = s.cols + 4, zld = s.cols + 11;
            const std::vector<double> X = randomMatrix(rng, s.rows, s.inner, xld);
            const std::vector<double> Y = randomMatrix(rng, s.inner, s.cols, yld);
            const std::vector<double> Z0 = randomMatrix(rng, s.rows, s.cols, zld);
            std::vector<double> baseline = Z0, avx2 = Z0;
            const tarvex::ConstView x{X.data(), xld}, y{Y.data(), yld};
            tarvex::multiplyIntoWith(DenseIsa::baseline, x, y, tarvex::View{baseline.data(), zld}, s.rows, s.inner,
                                     s.cols, accumulate, pack.data());
            tarvex::multiplyIntoWith(DenseIsa::avx2, x, y, tarvex::View{avx2.data(), zld}, s.rows, s.inner, s.cols,
                                     accumulate, pack.data());
            ASSERT_EQ(std::memcmp(avx2.data(), baseline.data(), avx2.size() * sizeof(double)), 0)
                << shapeText(s, accumulate);
        }
}

}  // namespace
