// gradAU: the derivatives of U = Atilde' W Atilde with respect to each A(i,j),
// block by block.
#include "engine_test_support.h"

namespace tarvex_test {
namespace {

struct BlockCase {
    Shape shape;
    bool symmetricW;
};

std::vector<BlockCase> blockCases() {
    std::vector<BlockCase> cases;
    for (const Shape s : shapeTable()) {
        cases.push_back(BlockCase{s, true});
        cases.push_back(BlockCase{s, false});
    }
    return cases;
}

std::string blockCaseName(const testing::TestParamInfo<BlockCase>& info) {
    return "dim" + std::to_string(info.param.shape.dim) + "_K" + std::to_string(info.param.shape.K) +
           (info.param.symmetricW ? "_symmetricW" : "_generalW");
}

void PrintTo(const BlockCase& c, std::ostream* os) {
    *os << "{dim " << c.shape.dim << ", K " << c.shape.K << (c.symmetricW ? ", symmetric W}" : ", general W}");
}

struct BlockDerivatives {
    Model model;
    std::vector<Matrix> blocks;  // element dim*i + j
};

BlockDerivatives computeBlocks(const BlockCase& c, std::uint64_t salt) {
    std::mt19937_64 rng = seededRng(c.shape, salt + (c.symmetricW ? 0 : 100));
    BlockDerivatives out;
    out.model = randomModel(rng, c.shape.dim, c.shape.K, c.symmetricW);
    const size_t dim = c.shape.dim, K = c.shape.K;
    const tarvex::MatrixArray A_k = tarvex::A_PowerK(out.model.A, dim, K);
    const tarvex::MatrixArray result = tarvex::gradAU(out.model.A, out.model.W, dim, K, A_k.get());
    for (size_t x = 0; x < dim * dim; ++x) out.blocks.push_back(result[x]);
    return out;
}

class BlockDerivative : public testing::TestWithParam<BlockCase> {};

TEST_P(BlockDerivative, SymmetricWithZeroCornerBlock) {
    const size_t dim = GetParam().shape.dim, K = GetParam().shape.K, dimE = dim * K;
    const BlockDerivatives b = computeBlocks(GetParam(), 1);
    for (size_t x = 0; x < dim * dim; ++x) {
        SCOPED_TRACE("element " + std::to_string(x));
        const Matrix& G = b.blocks[x];
        ASSERT_EQ(G.size1(), dimE);
        ASSERT_EQ(G.size2(), dimE);
        // Bitwise symmetry of the whole matrix: every block below the diagonal
        // is the exact transpose of its mirror, and diagonal blocks are
        // symmetric.
        EXPECT_TRUE(bitwiseEqual(G, transpose(G)));
        // U's corner block is W itself, which does not depend on A.
        EXPECT_TRUE(matricesClose(block(G, dim, 0, 0), zeros(dim, dim), 0.0, 0.0));
    }
}

// Block (0, n) is W * D_n(i,j), whatever the symmetry of W; D_n computed here
// from its definition.
TEST_P(BlockDerivative, FirstBlockRowIsWeightTimesPowerDerivative) {
    const size_t dim = GetParam().shape.dim, K = GetParam().shape.K;
    const BlockDerivatives b = computeBlocks(GetParam(), 2);
    for (size_t i = 0; i < dim; ++i)
        for (size_t j = 0; j < dim; ++j)
            for (size_t n = 1; n < K; ++n) {
                SCOPED_TRACE("A(" + std::to_string(i) + "," + std::to_string(j) + "), block (0," +
                             std::to_string(n) + ")");
                const Matrix expected = multiply(b.model.W, powerDerivative(b.model.A, n, i, j));
                EXPECT_TRUE(matricesClose(block(b.blocks[dim * i + j], dim, 0, n), expected, 1e-12));
            }
}

// Blocks (m, n), m < n, are the derivatives of (A^m)' W A^n; diagonal blocks
// the symmetric part of the derivative of (A^m)' W A^m. For a symmetric W
// that is the derivative of U itself, which is checked separately below.
TEST_P(BlockDerivative, BlocksMatchFiniteDifferenceOfPowerProducts) {
    const size_t dim = GetParam().shape.dim, K = GetParam().shape.K;
    const BlockDerivatives b = computeBlocks(GetParam(), 3);
    const Matrix& W = b.model.W;
    for (size_t i = 0; i < dim; ++i)
        for (size_t j = 0; j < dim; ++j)
            for (size_t m = 0; m < K; ++m)
                for (size_t n = m; n < K; ++n) {
                    SCOPED_TRACE("A(" + std::to_string(i) + "," + std::to_string(j) + "), block (" +
                                 std::to_string(m) + "," + std::to_string(n) + ")");
                    const MatrixOfMatrix product = [&](const Matrix& A) {
                        return multiply(multiply(transpose(power(A, m)), W), power(A, n));
                    };
                    Matrix expected = finiteDifferenceDirectional(product, b.model.A, i, j);
                    if (m == n) expected = scaled(add(expected, transpose(expected)), 0.5);
                    EXPECT_TRUE(matricesClose(block(b.blocks[dim * i + j], dim, m, n), expected, 1e-7,
                                              1e-9 * static_cast<double>(dim)));
                }
}

INSTANTIATE_TEST_SUITE_P(Shapes, BlockDerivative, testing::ValuesIn(blockCases()), blockCaseName);

// For a symmetric W the blocks together are the derivative of U itself.
class BlockDerivativeSymmetricWeight : public testing::TestWithParam<Shape> {};

TEST_P(BlockDerivativeSymmetricWeight, MatchesFiniteDifferenceOfStackedForm) {
    const size_t dim = GetParam().dim, K = GetParam().K;
    const BlockDerivatives b = computeBlocks(BlockCase{GetParam(), true}, 4);
    const MatrixOfMatrix U = [&](const Matrix& A) {
        const Matrix At = stackedPowers(A, K);
        return multiply(multiply(transpose(At), b.model.W), At);
    };
    for (size_t i = 0; i < dim; ++i)
        for (size_t j = 0; j < dim; ++j) {
            SCOPED_TRACE("A(" + std::to_string(i) + "," + std::to_string(j) + ")");
            EXPECT_TRUE(matricesClose(b.blocks[dim * i + j], finiteDifferenceDirectional(U, b.model.A, i, j), 1e-7,
                                      1e-9 * static_cast<double>(dim * K)));
        }
}

INSTANTIATE_TEST_SUITE_P(Shapes, BlockDerivativeSymmetricWeight, testing::ValuesIn(shapeTable()), shapeName);

// Degenerate lags: K = 0 gives empty matrices, K = 1 (U = W, constant) gives
// zero matrices; dim = 0 gives no matrices at all.
TEST(BlockDerivativeDegenerate, ShortLagsAndEmptyModel) {
    std::mt19937_64 rng(4242);
    for (const size_t dim : {1, 2, 3}) {
        SCOPED_TRACE("dim " + std::to_string(dim));
        const Model model = randomModel(rng, dim, 1);
        const tarvex::MatrixArray table = tarvex::A_PowerK(model.A, dim, 1);

        const tarvex::MatrixArray lagZero = tarvex::gradAU(model.A, model.W, dim, 0, table.get());
        ASSERT_NE(lagZero, nullptr);
        for (size_t x = 0; x < dim * dim; ++x) {
            EXPECT_EQ(lagZero[x].size1(), 0u);
            EXPECT_EQ(lagZero[x].size2(), 0u);
        }

        const tarvex::MatrixArray lagOne = tarvex::gradAU(model.A, model.W, dim, 1, table.get());
        ASSERT_NE(lagOne, nullptr);
        for (size_t x = 0; x < dim * dim; ++x) EXPECT_TRUE(matricesClose(lagOne[x], zeros(dim, dim), 0.0, 0.0));
    }
    const Matrix empty(0, 0);
    const tarvex::MatrixArray table = tarvex::A_PowerK(empty, 0, 3);
    EXPECT_NO_THROW(tarvex::gradAU(empty, empty, 0, 3, table.get()));
}

}  // namespace
}  // namespace tarvex_test
