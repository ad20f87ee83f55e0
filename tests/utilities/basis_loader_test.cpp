// Loading a PCA basis from text: file order across lines, zero fill, bad
// tokens ending a line, no writes past the buffer, size checks up front.
#include "tarvex_utilities.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef __unix__
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

// Tells apart concurrent runs of this program (e.g. a sanitizer build).
std::string runTag()
{
#ifdef __unix__
    return std::to_string(::getpid());
#else
    return std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

// A fresh directory per test, removed afterwards.
class BasisFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int counter = 0;
        dir_ = fs::temp_directory_path() /
               ("tarvex_basis_" + runTag() + "_" + std::to_string(counter++));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes the bytes exactly as given (no line-ending translation).
    std::string writeFile(const std::string& name, const std::string& contents) const
    {
        const fs::path path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        out << contents;
        return path.string();
    }

    fs::path dir_;
};

std::vector<double> toVector(const std::unique_ptr<double[]>& data, std::size_t size)
{
    return std::vector<double>(data.get(), data.get() + size);
}

// ---- Contents of the file versus the buffer --------------------------------

struct LoaderCase {
    const char* name;
    std::string contents;
    int Dim;
    int dim;
    std::vector<double> expected;
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const LoaderCase& c, std::ostream* os) { *os << c.name; }

class LoaderContents : public BasisFileTest,
                       public ::testing::WithParamInterface<LoaderCase> {};

TEST_P(LoaderContents, BufferHoldsNumbersInFileOrderThenZeros)
{
    const LoaderCase& c = GetParam();
    const std::string path = writeFile("basis.txt", c.contents);
    const std::unique_ptr<double[]> basis = tarvex::loadPCABasis(path, c.Dim, c.dim);
    ASSERT_NE(basis, nullptr);
    EXPECT_EQ(toVector(basis, c.expected.size()), c.expected);
}

const LoaderCase kLoaderCases[] = {
    {"EmptyFile", "", 2, 2, {0, 0, 0, 0}},
    {"BlankAndWhitespaceLinesAddNothing", "\n   \n\t\n1 2\n \n\n3\n\n", 2, 2, {1, 2, 3, 0}},
    {"BadTokenEndsItsLineOnly", "1 2 x 3\n4 5\n", 2, 3, {1, 2, 4, 5, 0, 0}},
    {"BadTokenAtLineStartSkipsWholeLine", "x 7\n8\n", 1, 2, {8, 0}},
    {"OutOfRangeNumberEndsItsLine", "1 1e999 2\n3\n", 1, 3, {1, 3, 0}},
    {"LastLineWithoutLineFeed", "1 2\n3 4", 2, 2, {1, 2, 3, 4}},
    {"CrLfLineEnds", "1 2\r\n3 4\r\n", 2, 2, {1, 2, 3, 4}},
    {"FewerNumbersThanRoomLeavesZeros", "1.5 -2.5\n", 2, 2, {1.5, -2.5, 0, 0}},
    {"ValuesParsedExactly", "0.1 -1e-300\n6.02214076e23 -7.25\n", 2, 2,
     {0.1, -1e-300, 6.02214076e23, -7.25}},
    // The surplus lies right after the buffer; AddressSanitizer reports any
    // write there.
    {"MoreNumbersOnOneLineIgnored", "1 2 3 4 5 6 7 8 9\n", 2, 2, {1, 2, 3, 4}},
    {"MoreNumbersOnLaterLinesIgnored", "1 2 3\n4 5 6\n7 8 9\n", 2, 2, {1, 2, 3, 4}},
    {"ZeroSizeBufferTakesNothing", "1 2 3\n", 0, 3, {}},
};

INSTANTIATE_TEST_SUITE_P(Files, LoaderContents, ::testing::ValuesIn(kLoaderCases),
                         [](const ::testing::TestParamInfo<LoaderCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(BasisFileTest, MissingFileReadsAsEmpty)
{
    const std::string path = (dir_ / "no_such_basis.txt").string();
    const std::unique_ptr<double[]> basis = tarvex::loadPCABasis(path, 3, 2);
    ASSERT_NE(basis, nullptr);
    EXPECT_EQ(toVector(basis, 6), std::vector<double>(6, 0.0));
}

TEST_F(BasisFileTest, LineBreaksCarryNoMeaning)
{
    const std::vector<double> expected = {1, 2, 3, 4, 5, 6};
    const std::string rowPerLine = writeFile("rows.txt", "1 2\n3 4\n5 6\n");
    const std::string numberPerLine = writeFile("numbers.txt", "1\n2\n3\n4\n5\n6\n");
    const std::string ragged = writeFile("ragged.txt", "1 2 3\n\n4\n5 6");
    for (const std::string& path : {rowPerLine, numberPerLine, ragged}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(toVector(tarvex::loadPCABasis(path, 3, 2), 6), expected);
    }
}

// ---- Sizes that cannot be a buffer -----------------------------------------

enum class SizeFault { negative, tooLarge };

struct BadSize {
    int Dim;
    int dim;
    SizeFault fault;
};

TEST_F(BasisFileTest, BadSizeThrowsBeforeReading)
{
    const std::string path = writeFile("basis.txt", "1 2 3 4\n");
    const BadSize cases[] = {
        {-1, 1, SizeFault::negative},
        {1, -1, SizeFault::negative},
        {-1, 65536, SizeFault::negative},
        {INT_MIN, 1, SizeFault::negative},
        {-2, INT_MAX, SizeFault::negative},  // product below INT_MIN as well
        {65536, 65536, SizeFault::tooLarge},  // 2^32 wraps to 0 in 32 bits
        {46341, 46341, SizeFault::tooLarge},  // first square above INT_MAX
        {INT_MAX, 2, SizeFault::tooLarge},
        {INT_MIN, -1, SizeFault::tooLarge},
        {-65536, -65536, SizeFault::tooLarge},
    };
    for (const BadSize& c : cases) {
        SCOPED_TRACE("Dim=" + std::to_string(c.Dim) + " dim=" + std::to_string(c.dim));
        try {
            tarvex::loadPCABasis(path, c.Dim, c.dim);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(c.fault, SizeFault::negative) << e.what();
            EXPECT_NE(std::string(e.what()).find("Dim * dim"), std::string::npos) << e.what();
        } catch (const std::length_error& e) {
            EXPECT_EQ(c.fault, SizeFault::tooLarge) << e.what();
            EXPECT_NE(std::string(e.what()).find("Dim * dim"), std::string::npos) << e.what();
        }
    }
}

#ifdef __unix__
// A FIFO shows whether the loader opened the file: a non-blocking open for
// writing succeeds only while someone has it open for reading. A loader that
// opened before checking would block there until the watcher connects.
TEST_F(BasisFileTest, BadSizeNeverOpensTheFile)
{
    const std::string path = (dir_ / "basis.fifo").string();
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);

    std::atomic<bool> done{false};
    std::atomic<bool> opened{false};
    std::thread watcher([&] {
        while (!done.load()) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                opened = true;
                ::close(fd);  // the reader then sees end of file
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    EXPECT_THROW(tarvex::loadPCABasis(path, -1, 3), std::invalid_argument);
    EXPECT_THROW(tarvex::loadPCABasis(path, 65536, 65536), std::length_error);
    done = true;
    watcher.join();
    EXPECT_FALSE(opened.load());
}
#endif

}  // namespace
