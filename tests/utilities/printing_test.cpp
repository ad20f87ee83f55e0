// Printing vectors and matrices to std::cout: exact text, the stream's own
// format, no flush, and uBLAS's index check on sizes beyond the object.
#include "tarvex_utilities.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/numeric/ublas/exception.hpp>

namespace {

using tarvex::Matrix;
using tarvex::Vector;

// Collects what is written and counts flushes (a flush reaches sync()).
class RecordingBuf : public std::stringbuf {
public:
    int syncs = 0;

protected:
    // std::endl, std::flush and flush() on the stream all arrive here through pubsync(), while a
    // plain '\n' does not, so the count tells the two kinds of line end apart.
    int sync() override
    {
        ++syncs;
        return std::stringbuf::sync();
    }
};

// Redirects a standard stream into a RecordingBuf for its lifetime and
// restores the buffer and format afterwards.
class Capture {
public:
    // rdbuf(&buf_) installs the new buffer and returns the old one, which saved_ keeps. Members
    // are initialised in declaration order, so buf_ already exists when its address is handed to
    // the stream.
    explicit Capture(std::ostream& stream) : stream_(stream), saved_(stream.rdbuf(&buf_))
    {
        // copyfmt takes flags, precision and fill but neither the buffer nor the error state, so
        // the buffer has to be saved separately.
        format_.copyfmt(stream);
    }
    ~Capture()
    {
        // Must happen before buf_ is destroyed, or the stream would be left pointing at a dead
        // buffer.
        stream_.rdbuf(saved_);
        stream_.copyfmt(format_);
    }
    // A copy would restore the same stream a second time, so copying is ruled out.
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::string text() const { return buf_.str(); }
    int syncs() const { return buf_.syncs; }

private:
    std::ostream& stream_;
    // Keep this declared before saved_, whose initialiser already uses it.
    RecordingBuf buf_;
    std::streambuf* saved_;
    // An ios without a buffer, serving purely as a place to hold format settings.
    std::ios format_{nullptr};
};

Vector makeVector(const std::vector<double>& values)
{
    Vector v(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        v(i) = values[i];
    }
    return v;
}

// values in row-major order.
Matrix makeMatrix(std::size_t rows, std::size_t cols, const std::vector<double>& values)
{
    Matrix m(rows, cols);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < cols; ++j) {
            // With cols = 3, element (1, 0) comes from values[3]. values must hold at least rows *
            // cols entries; nothing here checks it.
            m(i, j) = values[i * cols + j];
        }
    }
    return m;
}

// ---- printVector --------------------------------------------------------------

struct VectorCase {
    const char* name;
    std::vector<double> values;
    // The length passed to printVector, which may be shorter than values.
    std::size_t dim;
    const char* expected;
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const VectorCase& c, std::ostream* os) { *os << c.name; }

// Each value is followed by a space, the last one included, and the line feed comes once at the
// end. At the default precision of six, 100000 still fits in plain digits, while the seven digits
// of 1234567 turn into 1.23457e+06.
const VectorCase kVectorCases[] = {
    {"Whole", {1.5, -2, 0}, 3, "1.5 -2 0 \n"},
    {"DimZeroIsJustLineFeed", {1, 2}, 0, "\n"},
    {"LeadingPart", {7, 8, 9}, 2, "7 8 \n"},
    {"SixSignificantDigits", {3.14159265, 1e20, 100000, 1234567, 1e-7}, 5,
     "3.14159 1e+20 100000 1.23457e+06 1e-07 \n"},
};

class PrintVectorText : public ::testing::TestWithParam<VectorCase> {};

TEST_P(PrintVectorText, WritesExactText)
{
    const VectorCase& c = GetParam();
    // The format is not reset here, so the expected texts rely on std::cout having its default
    // format on entry.
    Capture out(std::cout);
    tarvex::printVector(makeVector(c.values), c.dim);
    EXPECT_EQ(out.text(), c.expected);
    EXPECT_EQ(out.syncs(), 0) << "printVector flushed";
}

// The case name becomes the test name's suffix, so names must be unique within the table and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, PrintVectorText, ::testing::ValuesIn(kVectorCases),
                         [](const ::testing::TestParamInfo<VectorCase>& param) {
                             return std::string(param.param.name);
                         });

// ---- printMatrix --------------------------------------------------------------

struct MatrixCase {
    const char* name;
    std::size_t rows;
    std::size_t cols;
    std::vector<double> values;
    std::size_t dim1;
    std::size_t dim2;
    const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MatrixCase.
void PrintTo(const MatrixCase& c, std::ostream* os) { *os << c.name; }

// Every row ends in its own line feed and one more closes the matrix. Two rows with no columns
// therefore give three line feeds, and no rows give just the closing one. In LeadingBlock the
// second line starts at values[3], so it reads "4 5" and not "3 4".
const MatrixCase kMatrixCases[] = {
    {"Square", 2, 2, {1, 2, 3, 4}, 2, 2, "1 2 \n3 4 \n\n"},
    {"WideRowsStayRows", 2, 3, {1, 2, 3, 4, 5, 6}, 2, 3, "1 2 3 \n4 5 6 \n\n"},
    {"TallColumnsStayColumns", 3, 1, {1, 2, 3}, 3, 1, "1 \n2 \n3 \n\n"},
    {"NoRowsIsOneLineFeed", 2, 2, {1, 2, 3, 4}, 0, 2, "\n"},
    {"NoColumnsIsEmptyRows", 2, 2, {1, 2, 3, 4}, 2, 0, "\n\n\n"},
    {"LeadingBlock", 3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 2, 2, "1 2 \n4 5 \n\n"},
    {"SixSignificantDigits", 1, 3, {3.14159265, -0.5, 2.0 / 3.0}, 1, 3,
     "3.14159 -0.5 0.666667 \n\n"},
};

class PrintMatrixText : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(PrintMatrixText, WritesExactText)
{
    const MatrixCase& c = GetParam();
    Capture out(std::cout);
    tarvex::printMatrix(makeMatrix(c.rows, c.cols, c.values), c.dim1, c.dim2);
    EXPECT_EQ(out.text(), c.expected);
    EXPECT_EQ(out.syncs(), 0) << "printMatrix flushed";
}

INSTANTIATE_TEST_SUITE_P(Cases, PrintMatrixText, ::testing::ValuesIn(kMatrixCases),
                         [](const ::testing::TestParamInfo<MatrixCase>& param) {
                             return std::string(param.param.name);
                         });

// ---- Stream format ------------------------------------------------------------

TEST(PrintFormat, UsesAndKeepsTheStreamsFormat)
{
    Capture out(std::cout);
    // Set after the capture begins, so the destructor undoes both settings for later tests.
    std::cout << std::fixed << std::setprecision(3);
    tarvex::printVector(makeVector({3.14159265, 2}), 2);
    tarvex::printMatrix(makeMatrix(1, 2, {0.5, -1}), 1, 2);
    EXPECT_EQ(out.text(), "3.142 2.000 \n0.500 -1.000 \n\n");
    // Guards against a print function that sets its own format or restores a default one.
    EXPECT_EQ(std::cout.precision(), 3);
    EXPECT_EQ(std::cout.flags() & std::ios::floatfield, std::ios::fixed);
}

// ---- Sizes beyond the object ----------------------------------------------------

struct OutOfRangeCase {
    const char* name;
    bool isMatrix;
    // Vector cases ignore rows and cols, since makeVector takes its size from values.
    std::size_t rows;
    std::size_t cols;
    std::vector<double> values;
    std::size_t dim1;
    std::size_t dim2;  // unused for vectors
    // Output that must already have reached the stream when the exception leaves the print
    // function.
    const char* writtenBefore;
};

void PrintTo(const OutOfRangeCase& c, std::ostream* os) { *os << c.name; }

// In MatrixRowBeyondEnd both real rows are complete, and the throw at row index 2 comes before the
// closing line feed, so the text ends in a single one.
const OutOfRangeCase kOutOfRangeCases[] = {
    {"VectorOneTooLong", false, 2, 1, {1, 2}, 3, 0, "1 2 "},
    {"VectorOfSizeZero", false, 0, 1, {}, 1, 0, ""},
    // Storage past the end of row 0 holds row 1: only the check stops it.
    {"MatrixColumnBeyondRow", true, 2, 2, {1, 2, 3, 4}, 1, 3, "1 2 "},
    {"MatrixRowBeyondEnd", true, 2, 2, {1, 2, 3, 4}, 3, 2, "1 2 \n3 4 \n"},
};

class PrintOutOfRange : public ::testing::TestWithParam<OutOfRangeCase> {};

TEST_P(PrintOutOfRange, WritesEarlierValuesThenThrowsBadIndex)
{
    const OutOfRangeCase& c = GetParam();
    // A failing uBLAS check reports to std::cerr before it throws; capturing that keeps it off the
    // console and lets the last expectation read it.
    Capture err(std::cerr);
    Capture out(std::cout);
    if (c.isMatrix) {
        EXPECT_THROW(tarvex::printMatrix(makeMatrix(c.rows, c.cols, c.values), c.dim1, c.dim2),
                     boost::numeric::ublas::bad_index);
    } else {
        EXPECT_THROW(tarvex::printVector(makeVector(c.values), c.dim1),
                     boost::numeric::ublas::bad_index);
    }
    EXPECT_EQ(out.text(), c.writtenBefore);
    // The library's own report: evidence the index checks are compiled in.
    EXPECT_NE(err.text().find("Check failed in file"), std::string::npos) << err.text();
}

INSTANTIATE_TEST_SUITE_P(Cases, PrintOutOfRange, ::testing::ValuesIn(kOutOfRangeCases),
                         [](const ::testing::TestParamInfo<OutOfRangeCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
