// The summed objective's dense products: each instruction set's products
// (SSE2, AVX2, AVX-512) and the automatic choice give bit for bit what the
// plain loop
//   z = 0 (or old z);  for k ascending: z = z + x_k * y_k
// gives, over shapes with every remainder of every set's register tiles,
// views with leading dimensions beyond their widths, row ranges of a larger
// product, and data of mixed magnitudes (where any other order of the sum, or
// a fused multiply-add, changes the bits). Entries of Z's rows beyond its
// columns stay untouched, and the last row of every matrix ends where a
// guard page begins, so a read or write past it ends the test.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "instruction_sets.h"
#include "summed/dense_kernels.h"

namespace {

using tarvex::Accumulate;
using tarvex::InstructionSet;

struct Shape {
    std::size_t rows, inner, cols;
};

std::string shapeText(const Shape& s, Accumulate accumulate) {
    return std::to_string(s.rows) + " x " + std::to_string(s.inner) + " x " + std::to_string(s.cols) +
           (accumulate == Accumulate::yes ? " accumulated" : " assigned");
}

// Rows through every set's row tiles (4 and 8 rows), their remainders and
// the last tiles that take them in (up to 6 and 11 rows), columns through
// every remainder of every tile width (SSE2 2 to 12, AVX2 4 to 24, AVX-512 8
// to 64 columns), inner sizes from none to past the tiles.
std::vector<Shape> shapeTable() {
    const std::size_t rows[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 19, 23, 50};
    std::vector<std::size_t> cols;
    for (std::size_t n = 1; n <= 26; ++n) cols.push_back(n);
    for (std::size_t n : {31, 32, 33, 39, 40, 41, 47, 48, 49, 57, 63, 64, 65, 71, 100}) cols.push_back(n);
    const std::size_t inners[] = {0, 1, 2, 7, 8, 9, 50};
    std::vector<Shape> shapes;
    for (std::size_t m : rows)
        for (std::size_t n : cols)
            for (std::size_t k : inners) shapes.push_back(Shape{m, k, n});
    return shapes;
}

// Doubles that end where an inaccessible page begins: a read or write past
// the last one faults. The first double is 8-byte aligned only, as views
// into the objective's workspace can be.
class GuardedArray {
public:
    explicit GuardedArray(std::size_t count) : count_(count) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t bytes = (count * sizeof(double) + page - 1) / page * page;
        length_ = bytes + page;
        void* base = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) throw std::bad_alloc();
        base_ = static_cast<char*>(base);
        if (mprotect(base_ + bytes, page, PROT_NONE) != 0) throw std::bad_alloc();
        data_ = reinterpret_cast<double*>(base_ + bytes) - count;
    }
    GuardedArray(const GuardedArray&) = delete;
    GuardedArray& operator=(const GuardedArray&) = delete;
    ~GuardedArray() { munmap(base_, length_); }
    double* data() { return data_; }
    std::size_t size() const { return count_; }
    void assign(const std::vector<double>& values) {
        if (count_ > 0) std::memcpy(data_, values.data(), count_ * sizeof(double));
    }
    std::vector<double> values() const { return std::vector<double>(data_, data_ + count_); }

private:
    std::size_t count_, length_ = 0;
    char* base_ = nullptr;
    double* data_ = nullptr;
};

// A rows x width matrix with leading dimension ld >= width, the array ending
// with its last row; the entries between width and ld are sentinels. Values
// of magnitudes 2^-20 .. 2^20 of either sign.
std::vector<double> randomMatrix(std::mt19937_64& rng, std::size_t rows, std::size_t width, std::size_t ld) {
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-20, 20);
    std::vector<double> m(rows == 0 ? 0 : (rows - 1) * ld + width, -7.25e300);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < width; ++j) m[i * ld + j] = std::ldexp(mantissa(rng), exponent(rng));
    return m;
}

void plainProduct(const double* X, std::size_t xld, const double* Y, std::size_t yld, double* Z, std::size_t zld,
                  const Shape& s, Accumulate accumulate) {
    for (std::size_t i = 0; i < s.rows; ++i)
        for (std::size_t j = 0; j < s.cols; ++j) {
            double z = accumulate == Accumulate::yes ? Z[i * zld + j] : 0.0;
            for (std::size_t k = 0; k < s.inner; ++k) z = z + X[i * xld + k] * Y[k * yld + j];
            Z[i * zld + j] = z;
        }
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The first entry where two arrays differ, for the failure message.
std::string firstDifference(const std::vector<double>& got, const std::vector<double>& expected) {
    for (std::size_t e = 0; e < got.size() && e < expected.size(); ++e)
        if (std::memcmp(&got[e], &expected[e], sizeof(double)) != 0) {
            std::ostringstream text;
            text << "entry " << e << ": " << std::hexfloat << got[e] << " instead of " << expected[e];
            return text.str();
        }
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(expected.size());
}

// One product of a set (or the automatic choice) on guarded copies of X, Y
// and Z; returns the whole of Z afterwards, the sentinels included.
std::vector<double> productOf(const InstructionSet* set, const std::vector<double>& X, std::size_t xld,
                              const std::vector<double>& Y, std::size_t yld, const std::vector<double>& Z0,
                              std::size_t zld, const Shape& s, Accumulate accumulate) {
    GuardedArray x(X.size()), y(Y.size()), z(Z0.size());
    x.assign(X);
    y.assign(Y);
    z.assign(Z0);
    std::vector<double> pack(tarvex::packedDoubles(s.inner));
    const tarvex::ConstView xv{x.data(), xld}, yv{y.data(), yld};
    const tarvex::View zv{z.data(), zld};
    if (set == nullptr)
        tarvex::multiplyInto(xv, yv, zv, s.rows, s.inner, s.cols, accumulate, pack.data());
    else
        tarvex::multiplyIntoWith(*set, xv, yv, zv, s.rows, s.inner, s.cols, accumulate, pack.data());
    return z.values();
}

// Over the whole table: the products against the plain loop, bit for bit
// over the whole of Z including the entries beyond its columns.
void expectPlainBits(const InstructionSet* set) {
    std::mt19937_64 rng(20261224);
    for (const Shape& s : shapeTable())
        for (Accumulate accumulate : {Accumulate::no, Accumulate::yes}) {
            const std::size_t xld = s.inner + 3, yld = s.cols + 5, zld = s.cols + 2;
            const std::vector<double> X = randomMatrix(rng, s.rows, s.inner, xld);
            const std::vector<double> Y = randomMatrix(rng, s.inner, s.cols, yld);
            const std::vector<double> Z0 = randomMatrix(rng, s.rows, s.cols, zld);
            std::vector<double> expected = Z0;
            plainProduct(X.data(), xld, Y.data(), yld, expected.data(), zld, s, accumulate);
            const std::vector<double> got = productOf(set, X, xld, Y, yld, Z0, zld, s, accumulate);
            ASSERT_TRUE(sameBits(got, expected)) << shapeText(s, accumulate) << ", " << firstDifference(got, expected);
        }
}

class DenseProductsOf : public testing::TestWithParam<InstructionSet> {
protected:
    void SetUp() override {
        if (!tarvex::instructionSetAvailable(GetParam()))
            GTEST_SKIP() << "this processor (or system) cannot run " << tarvex::instructionSetName(GetParam())
                         << ": its products are not tested here";
    }
};

TEST_P(DenseProductsOf, GiveThePlainLoopsBits) {
    const InstructionSet set = GetParam();
    expectPlainBits(&set);
}

// Blocks of rows of one larger product, each a call on views that start at
// the block's first row (as a product split over threads is called), give
// the whole product's bits and leave the other rows alone: blocks of
// kDenseRowTile rows and multiples, blocks of other sizes, one row.
TEST_P(DenseProductsOf, RowBlocksGiveTheWholeProductsBits) {
    const InstructionSet set = GetParam();
    const std::size_t tile = tarvex::kDenseRowTile;
    const std::vector<std::vector<std::size_t>> splits = {
        {tile, tile, tile, tile, 50 - 4 * tile}, {2 * tile, 3 * tile, 50 - 5 * tile}, {1, 7, 13, 29}, {49, 1}};
    std::mt19937_64 rng(11);
    for (const Shape whole : {Shape{50, 50, 50}, Shape{50, 150, 150}, Shape{50, 37, 21}})
        for (Accumulate accumulate : {Accumulate::no, Accumulate::yes})
            for (const std::vector<std::size_t>& split : splits) {
                const std::size_t xld = whole.inner + 1, yld = whole.cols, zld = whole.cols + 3;
                const std::vector<double> X = randomMatrix(rng, whole.rows, whole.inner, xld);
                const std::vector<double> Y = randomMatrix(rng, whole.inner, whole.cols, yld);
                const std::vector<double> Z0 = randomMatrix(rng, whole.rows, whole.cols, zld);
                std::vector<double> expected = Z0;
                plainProduct(X.data(), xld, Y.data(), yld, expected.data(), zld, whole, accumulate);
                GuardedArray x(X.size()), y(Y.size()), z(Z0.size());
                x.assign(X);
                y.assign(Y);
                z.assign(Z0);
                std::vector<double> pack(tarvex::packedDoubles(whole.inner));
                std::size_t first = 0;
                for (std::size_t rows : split) {
                    tarvex::multiplyIntoWith(set, tarvex::ConstView{x.data() + first * xld, xld},
                                             tarvex::ConstView{y.data(), yld},
                                             tarvex::View{z.data() + first * zld, zld}, rows, whole.inner, whole.cols,
                                             accumulate, pack.data());
                    first += rows;
                    // The rows after the block are still as they were.
                    const std::size_t from = std::min(first * zld, Z0.size());
                    ASSERT_EQ(std::memcmp(z.data() + from, Z0.data() + from, (Z0.size() - from) * sizeof(double)), 0)
                        << shapeText(whole, accumulate) << ": rows past " << first << " were written";
                }
                ASSERT_EQ(first, whole.rows);
                const std::vector<double> got = z.values();
                ASSERT_TRUE(sameBits(got, expected))
                    << shapeText(whole, accumulate) << ", blocks of " << split[0] << " rows first, "
                    << firstDifference(got, expected);
            }
}

// Signed zeros, infinities and NaNs: a sum starts from +0 (an all-negative-
// zero row of products gives +0, as 0 + -0 does), a zero times an infinity
// is a NaN in its place, and no term is skipped. NaNs compare as NaNs (their
// payloads follow the compiler's choice of operand order in the plain loop).
TEST_P(DenseProductsOf, KeepSignedZerosInfinitiesAndNaNs) {
    const InstructionSet set = GetParam();
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const double values[] = {-0.0, 0.0, -1.0, 2.0, inf, -inf, nan, 1e300, -1e300};
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<std::size_t> pick(0, sizeof values / sizeof values[0] - 1);
    for (const Shape s : {Shape{1, 1, 1}, Shape{9, 1, 17}, Shape{8, 3, 24}, Shape{13, 9, 70}})
        for (Accumulate accumulate : {Accumulate::no, Accumulate::yes})
            for (int round = 0; round < 4; ++round) {
                // Round 0: every product -0 (x = -1, y = +0, z = -0).
                auto value = [&](double zeroRound) { return round == 0 ? zeroRound : values[pick(rng)]; };
                std::vector<double> X(s.rows * s.inner), Y(s.inner * s.cols), Z0(s.rows * s.cols);
                for (double& x : X) x = value(-1.0);
                for (double& y : Y) y = value(0.0);
                for (double& z : Z0) z = value(-0.0);
                std::vector<double> expected = Z0;
                plainProduct(X.data(), s.inner, Y.data(), s.cols, expected.data(), s.cols, s, accumulate);
                const std::vector<double> got = productOf(&set, X, s.inner, Y, s.cols, Z0, s.cols, s, accumulate);
                for (std::size_t e = 0; e < got.size(); ++e) {
                    if (std::isnan(expected[e])) {
                        ASSERT_TRUE(std::isnan(got[e])) << shapeText(s, accumulate) << ", entry " << e;
                    } else {
                        ASSERT_EQ(std::memcmp(&got[e], &expected[e], sizeof(double)), 0)
                            << shapeText(s, accumulate) << ", round " << round << ", entry " << e << ": " << got[e]
                            << " instead of " << expected[e];
                    }
                }
            }
}

INSTANTIATE_TEST_SUITE_P(Sets, DenseProductsOf,
                         testing::Values(InstructionSet::sse2, InstructionSet::avx2, InstructionSet::avx512),
                         [](const testing::TestParamInfo<InstructionSet>& set) {
                             return std::string(tarvex::instructionSetName(set.param));
                         });

// What multiplyInto runs: the widest set here, with the plain loop's bits.
TEST(DenseProducts, AutomaticChoiceGivesThePlainLoopsBits) { expectPlainBits(nullptr); }

}  // namespace
