// Power table, stacked powers, trace and the column-major correspondence, plus
// the proof that uBLAS's run-time checks are compiled into the engine.
#include "engine_test_support.h"

#include <stdexcept>

#include <boost/numeric/ublas/exception.hpp>
#include <boost/numeric/ublas/matrix_proxy.hpp>

namespace tarvex_test {
namespace {

namespace ublas = boost::numeric::ublas;

TEST(PowerTable, EntriesAreSuccessiveProducts) {
    std::mt19937_64 rng(101);
    for (const size_t dim : {1, 2, 3, 5})
        for (const size_t K : {1, 2, 3, 5}) {
            SCOPED_TRACE("dim " + std::to_string(dim) + " K " + std::to_string(K));
            const Matrix A = randomStableMatrix(rng, dim);
            const tarvex::MatrixArray A_k = tarvex::A_PowerK(A, dim, K);
            // Entry 0 is the exact identity, entry 1 A itself.
            EXPECT_TRUE(bitwiseEqual(A_k[0], identity(dim)));
            EXPECT_TRUE(bitwiseEqual(A_k[1], A));
            for (size_t k = 2; k <= K; ++k) {
                SCOPED_TRACE("k " + std::to_string(k));
                const Matrix expected = ublas::prod(A_k[k - 1], A);
                EXPECT_TRUE(bitwiseEqual(A_k[k], expected));
                // And it is A^k, not merely a product of earlier entries.
                EXPECT_TRUE(matricesClose(A_k[k], power(A, k), 1e-13));
            }
        }
}

TEST(PowerTable, CubeIsLeftToRightProduct) {
    std::mt19937_64 rng(102);
    const Matrix A = randomStableMatrix(rng, 4);
    const tarvex::MatrixArray A_k = tarvex::A_PowerK(A, 4, 3);
    const Matrix AA = ublas::prod(A, A);
    const Matrix AAA = ublas::prod(AA, A);
    EXPECT_TRUE(bitwiseEqual(A_k[3], AAA));
}

TEST(PowerTable, ZeroDimensionAndZeroLag) {
    const Matrix empty(0, 0);
    const tarvex::MatrixArray A_k = tarvex::A_PowerK(empty, 0, 2);
    for (size_t k = 0; k <= 2; ++k) {
        EXPECT_EQ(A_k[k].size1(), 0u);
        EXPECT_EQ(A_k[k].size2(), 0u);
    }
    EXPECT_EQ(tarvex::atilde(A_k.get(), 0, 2).size1(), 0u);
    EXPECT_EQ(tarvex::atilde(A_k.get(), 0, 2).size2(), 0u);

    std::mt19937_64 rng(103);
    EXPECT_THROW(tarvex::A_PowerK(randomStableMatrix(rng, 2), 2, 0), std::invalid_argument);
    EXPECT_THROW(tarvex::A_PowerK(empty, 0, 0), std::invalid_argument);
}

TEST(Atilde, StacksPowersLeftToRight) {
    std::mt19937_64 rng(104);
    for (const size_t dim : {1, 2, 3, 5})
        for (const size_t K : {1, 2, 4}) {
            SCOPED_TRACE("dim " + std::to_string(dim) + " K " + std::to_string(K));
            const Matrix A = randomStableMatrix(rng, dim);
            const tarvex::MatrixArray A_k = tarvex::A_PowerK(A, dim, K);
            const Matrix At = tarvex::atilde(A_k.get(), dim, K);
            ASSERT_EQ(At.size1(), dim);
            ASSERT_EQ(At.size2(), dim * K);
            for (size_t k = 0; k < K; ++k) {
                const Matrix part = ublas::subrange(At, 0, dim, dim * k, dim * (k + 1));
                EXPECT_TRUE(bitwiseEqual(part, A_k[k])) << "block " << k;
            }
            if (K == 1) {
                EXPECT_TRUE(bitwiseEqual(At, identity(dim)));
            }
        }
}

TEST(MatrixTrace, SumsLeadingDiagonal) {
    Matrix M(3, 3);
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j) M(i, j) = static_cast<double>(10 * i + j) + 0.5;
    // Diagonal 0.5, 11.5, 22.5; off-diagonal entries must not contribute.
    EXPECT_EQ(tarvex::matrixTrace(M, 3), 34.5);
    EXPECT_EQ(tarvex::matrixTrace(M, 2), 12.0);
    EXPECT_EQ(tarvex::matrixTrace(M, 1), 0.5);
    EXPECT_TRUE(sameBits(tarvex::matrixTrace(M, 0), 0.0));
    EXPECT_TRUE(sameBits(tarvex::matrixTrace(Matrix(0, 0), 0), 0.0));

    // Ascending from 0.0: (0.0 + 1) + 1e-16 + 1e-16 loses both small terms,
    // the other orders would not.
    Matrix S(3, 3);
    S.clear();
    S(0, 0) = 1.0;
    S(1, 1) = 1e-16;
    S(2, 2) = 1e-16;
    EXPECT_TRUE(sameBits(tarvex::matrixTrace(S, 3), 1.0));

    // A trace of negative zeros starts from +0.0.
    Matrix Z(2, 2);
    Z.clear();
    Z(0, 0) = -0.0;
    Z(1, 1) = -0.0;
    EXPECT_TRUE(sameBits(tarvex::matrixTrace(Z, 2), 0.0));
}

TEST(ColumnMajor, ElementAtRowPlusColumnTimesRows) {
    const std::vector<double> data = {1, 2, 3, 4, 5, 6};  // 2 x 3, column-major
    const Matrix M = tarvex::matrixFromColumnMajor(data.data(), 2, 3);
    ASSERT_EQ(M.size1(), 2u);
    ASSERT_EQ(M.size2(), 3u);
    for (size_t i = 0; i < 2; ++i)
        for (size_t j = 0; j < 3; ++j) EXPECT_EQ(M(i, j), data[i + 2 * j]);
    std::vector<double> back(7, -1.0);
    tarvex::storeColumnMajor(M, back.data());
    EXPECT_EQ(std::vector<double>(back.begin(), back.begin() + 6), data);
    EXPECT_EQ(back[6], -1.0) << "wrote past the matrix";
}

// uBLAS checks indices and sizes unless NDEBUG or BOOST_UBLAS_NDEBUG is
// defined; the engine library must be built with them live.
TEST(RuntimeChecks, EngineIndexChecksAreLive) {
    const Matrix M = identity(2);
    EXPECT_THROW(tarvex::matrixTrace(M, 3), ublas::bad_index);

    std::mt19937_64 rng(105);
    const Matrix A = randomStableMatrix(rng, 2);
    const tarvex::MatrixArray A_k = tarvex::A_PowerK(A, 2, 2);
    // Asking atilde for a larger dimension than the table holds reads out of
    // range.
    EXPECT_THROW(tarvex::atilde(A_k.get(), 3, 2), ublas::bad_index);
}

// The helpers in this suite rely on the same checks in the test programs.
TEST(RuntimeChecks, TestProgramChecksAreLive) {
    const Matrix A = identity(2), B = identity(3);
    EXPECT_THROW(Matrix P = ublas::prod(A, B), ublas::bad_argument);
}

}  // namespace
}  // namespace tarvex_test
