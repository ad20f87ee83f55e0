// Fuzz target: loadPCABasis over arbitrary file contents and arbitrary Dim,
// dim (negative, overflowing and INT_MIN included).
//
// The first bytes give Dim, dim and how the file is made; the rest is the
// file's content:
//  - raw bytes, written as they are: the loader must return Dim * dim
//    entries, all 0.0 when the text has no digit at all;
//  - numbers separated by assorted white space and line breaks, with
//    non-numeric tokens now and then: the entries must be exactly the
//    numbers read in order (a non-numeric token ends its line), then 0.0;
//  - no file at all: all entries 0.0.
// A negative Dim * dim must throw std::invalid_argument, one beyond INT_MAX
// std::length_error; anything else thrown is a fault. Sizes above
// kMaxEntries are skipped: loading them is correct but would only measure
// the allocator.
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_bytes.h"
#include "tarvex_utilities.h"

namespace {

using tarvexfuzz::ByteReader;

constexpr long long kMaxEntries = 1 << 22;

[[noreturn]] void fault(const std::string& what, int Dim, int dim) {
    std::fprintf(stderr, "loadPCABasis fault (Dim %d, dim %d): %s\n", Dim, dim, what.c_str());
    std::fflush(stderr);
    std::abort();
}

int sizeFrom(ByteReader& r) {
    static const int kSpecial[] = {INT_MIN, INT_MIN + 1, -1, -2, -46341, 46340, 46341, 65536,
                                   INT_MAX, 1073741824, 0, 1, 2, 1 << 20, 1 << 22, (1 << 22) + 1};
    const std::uint8_t b = r.byte();
    switch (b % 4) {
        case 0:
        case 1: return (b / 4) % 33;
        case 2: return r.pick(kSpecial);
        default: return static_cast<int>(r.u32());
    }
}

std::string scratchDirectory() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

std::string& scratchPath() {
    static std::string path;
    return path;
}

void removeScratchFile() {
    if (!scratchPath().empty()) std::remove(scratchPath().c_str());
}

// One file per process, rewritten for every input.
const std::string& scratchFile() {
    std::string& path = scratchPath();
    if (path.empty()) {
        std::string name = scratchDirectory() + "/tarvex-basis-XXXXXX";
        const int fd = mkstemp(&name[0]);
        if (fd < 0) {
            std::perror("mkstemp");
            std::abort();
        }
        close(fd);
        path = name;
        std::atexit(removeScratchFile);
    }
    return path;
}

void writeFile(const std::string& path, const char* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::abort();
    }
}

// Text of numbers that parse exactly, the values a reader must take from it
// in order.
struct NumberText {
    std::string text;
    std::vector<double> values;
};

NumberText numberText(ByteReader& r) {
    static const char* const kSeparators[] = {" ", "  ", "\t", "\n", "\r\n", "\v", "\f", " \n "};
    static const char* const kJunk[] = {"x", "#", "abc", "?", "*", "=1"};
    NumberText out;
    bool restOfLineIgnored = false;
    while (r.remaining() > 0) {
        const std::uint8_t b = r.byte();
        if (b < 160) {
            const int whole = static_cast<int>(b) - 80;
            double value = whole;
            std::string token = std::to_string(whole);
            if (b % 5 == 0) {  // n.5, exactly representable
                token = (whole < 0 ? "-" : "") + std::to_string(std::abs(whole)) + ".5";
                value = whole < 0 ? whole - 0.5 : whole + 0.5;
            } else if (b % 7 == 0) {
                token += "e2";
                value *= 100.0;
            }
            out.text += token;
            if (!restOfLineIgnored) out.values.push_back(value);
        } else if (b < 192) {
            out.text += r.pick(kJunk);
            restOfLineIgnored = true;
        } else {
            out.text += "\n";
            restOfLineIgnored = false;
        }
        const std::string separator = r.pick(kSeparators);
        out.text += separator;
        if (separator.find('\n') != std::string::npos) restOfLineIgnored = false;
    }
    return out;
}

// The outcome of one load, or a fault. expected: the entries the file
// supplies (the rest must be 0.0), or null when the text gives no simple
// answer.
void checkLoad(const std::string& path, int Dim, int dim, const std::vector<double>* expected) {
    const long long product = static_cast<long long>(Dim) * static_cast<long long>(dim);
    if (product >= 0 && product <= INT_MAX && product > kMaxEntries) return;
    std::unique_ptr<double[]> basis;
    try {
        basis = tarvex::loadPCABasis(path, Dim, dim);
    } catch (const std::invalid_argument&) {
        if (product >= 0) fault("std::invalid_argument for a size that is not negative", Dim, dim);
        return;
    } catch (const std::length_error&) {
        if (product <= INT_MAX) fault("std::length_error for a size that fits an int", Dim, dim);
        return;
    } catch (const std::exception& e) {
        fault(std::string("unexpected exception: ") + e.what(), Dim, dim);
    }
    if (product < 0) fault("no std::invalid_argument for a negative size", Dim, dim);
    if (product > INT_MAX) fault("no std::length_error for a size beyond INT_MAX", Dim, dim);
    if (product > 0 && basis == nullptr) fault("no buffer", Dim, dim);
    if (expected == nullptr) return;
    for (long long k = 0; k < product; ++k) {
        const std::size_t index = static_cast<std::size_t>(k);
        const double want = expected != nullptr && index < expected->size() ? (*expected)[index] : 0.0;
        if (!(basis[index] == want))
            fault("entry " + std::to_string(k) + " is " + std::to_string(basis[index]) + ", expected " +
                      std::to_string(want),
                  Dim, dim);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteReader r(data, size);
    const std::uint8_t mode = r.byte();
    const int Dim = sizeFrom(r), dim = sizeFrom(r);
    switch (mode % 4) {
        case 0:
        case 1: {
            std::size_t count = 0;
            const std::uint8_t* content = r.rest(count);
            writeFile(scratchFile(), reinterpret_cast<const char*>(content), count);
            bool hasDigit = false;
            for (std::size_t k = 0; k < count && !hasDigit; ++k) hasDigit = content[k] >= '0' && content[k] <= '9';
            const std::vector<double> zeros;
            checkLoad(scratchFile(), Dim, dim, hasDigit ? nullptr : &zeros);
            break;
        }
        case 2: {
            const NumberText numbers = numberText(r);
            writeFile(scratchFile(), numbers.text.data(), numbers.text.size());
            checkLoad(scratchFile(), Dim, dim, &numbers.values);
            break;
        }
        default: {
            const std::vector<double> zeros;
            checkLoad(scratchDirectory() + "/tarvex-no-such-directory/basis.txt", Dim, dim, &zeros);
            break;
        }
    }
    return 0;
}
