// The fixtures of the tests and the benchmarks (no test framework here):
// byte equality, the NaN payloads and other special values put into inputs,
// random models and steps, the exact engine's variants (tunings that reach
// each of its paths), and the one call generator of the benchmarks and the
// memory tests.
#ifndef TARVEX_TEST_FIXTURES_H
#define TARVEX_TEST_FIXTURES_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "exact/exact_engine.h"
#include "tarvex_engine.h"
#include "worker_ranges.h"

namespace tarvex_test {

using tarvex::Matrix;
using std::size_t;

// ---- Bits ---------------------------------------------------------------------

// The module keeps its worker threads between calls (worker_ranges.h): a
// memory test starts them before it counts, so that what a call holds
// afterwards is its own.
inline void startKeptWorkers(unsigned threads) {
    tarvex::CallWorkers workers(threads, nullptr);
    workers.run(threads, [](unsigned) {});
}

inline std::uint64_t bitsOf(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

inline double fromBits(std::uint64_t bits) {
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

inline bool sameBits(double a, double b) { return bitsOf(a) == bitsOf(b); }

// The first of n values whose bits differ, n when none does. With
// `payloads` false, any two NaNs count as the same (their payloads and
// signs follow how a compiler emitted the reference).
inline size_t firstDifference(const double* a, const double* b, size_t n, bool payloads = true) {
    for (size_t k = 0; k < n; ++k)
        if (bitsOf(a[k]) != bitsOf(b[k]) && (payloads || !std::isnan(a[k]) || !std::isnan(b[k]))) return k;
    return n;
}

// "" when both hold the same bits; otherwise the first difference, values
// and bits.
inline std::string byteDifference(const std::vector<double>& got, const std::vector<double>& expected,
                                  bool payloads = true) {
    if (got.size() != expected.size())
        return "sizes differ: " + std::to_string(got.size()) + " vs " + std::to_string(expected.size());
    const size_t k = firstDifference(got.data(), expected.data(), got.size(), payloads);
    if (k == got.size()) return "";
    std::ostringstream msg;
    msg.precision(17);
    msg << "value " << k << ": " << got[k] << " (0x" << std::hex << bitsOf(got[k]) << std::dec << ") vs "
        << expected[k] << " (0x" << std::hex << bitsOf(expected[k]) << ")";
    return msg.str();
}

// ---- Special values ---------------------------------------------------------------
// Distinct payloads show which NaN wins where two meet; the signaling NaN is
// quieted by the first operation it enters.

const double kInf = std::numeric_limits<double>::infinity();
const double kQuietNaNPayload = fromBits(0x7ff8000000000123ULL);
const double kOtherNaNPayload = fromBits(0x7ff80000000fe000ULL);
const double kNegativeNaNPayload = fromBits(0xfff80000000abcdeULL);
const double kSignalingNaN = fromBits(0x7ff0000000000077ULL);
const double kSubnormal = 3.0e-320;

// ---- Plain matrices (independent of the engine's operation order) -------------

inline Matrix zeros(size_t rows, size_t cols) {
    Matrix M(rows, cols);
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < cols; ++j) M(i, j) = 0.0;
    return M;
}

inline Matrix identity(size_t n) {
    Matrix M = zeros(n, n);
    for (size_t i = 0; i < n; ++i) M(i, i) = 1.0;
    return M;
}

inline Matrix add(const Matrix& X, const Matrix& Y) {
    Matrix S(X.size1(), X.size2());
    for (size_t i = 0; i < X.size1(); ++i)
        for (size_t j = 0; j < X.size2(); ++j) S(i, j) = X(i, j) + Y(i, j);
    return S;
}

inline Matrix scaled(const Matrix& X, double s) {
    Matrix S(X.size1(), X.size2());
    for (size_t i = 0; i < X.size1(); ++i)
        for (size_t j = 0; j < X.size2(); ++j) S(i, j) = s * X(i, j);
    return S;
}

// ---- Random models and steps ------------------------------------------------------

struct Model {
    Matrix A;  // dim x dim
    Matrix W;  // dim x dim, invLambda
    size_t dim = 0;
    size_t K = 0;  // numLag
};

// T steps laid out as the host passes them: column t of xtp1 and xt (dim
// values each), column t of posMeanE (dim*K values), page t of posCovE
// (dim*K x dim*K, column-major).
struct StepData {
    std::vector<double> xtp1, xt, posMeanE, posCovE;
    size_t dim = 0;
    size_t K = 0;
    size_t T = 0;
};

inline tarvex::StepArrays stepArrays(const StepData& data) {
    return tarvex::StepArrays{data.xtp1.data(), data.xt.data(), data.posMeanE.data(), data.posCovE.data(), data.T};
}

inline tarvex::CallModel callModel(const Model& model) {
    return tarvex::CallModel{model.A, model.W, model.dim, model.K};
}

inline Matrix randomMatrix(std::mt19937_64& rng, size_t rows, size_t cols) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Matrix M(rows, cols);
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < cols; ++j) M(i, j) = u(rng);
    return M;
}

// Random entries scaled so that the max row-sum norm, a bound on the spectral
// radius, is `radius`.
inline Matrix randomStableMatrix(std::mt19937_64& rng, size_t dim, double radius = 0.9) {
    Matrix A = randomMatrix(rng, dim, dim);
    double norm = 0.0;
    for (size_t i = 0; i < dim; ++i) {
        double rowSum = 0.0;
        for (size_t j = 0; j < dim; ++j) rowSum += std::fabs(A(i, j));
        norm = std::max(norm, rowSum);
    }
    return norm > 0.0 ? scaled(A, radius / norm) : A;
}

// Exactly symmetric positive semidefinite: B B' / n with B random n x n.
inline Matrix randomPsdMatrix(std::mt19937_64& rng, size_t n) {
    const Matrix B = randomMatrix(rng, n, n);
    Matrix S(n, n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j <= i; ++j) {
            double s = 0.0;
            for (size_t k = 0; k < n; ++k) s += B(i, k) * B(j, k);
            S(i, j) = S(j, i) = s / static_cast<double>(n);
        }
    return S;
}

// Exactly symmetric positive definite.
inline Matrix randomSpdMatrix(std::mt19937_64& rng, size_t n) {
    Matrix S = randomPsdMatrix(rng, n);
    for (size_t i = 0; i < n; ++i) S(i, i) += 0.5;
    return S;
}

// W is symmetric positive definite, or (symmetricW = false) a random
// non-symmetric matrix with a dominant diagonal.
inline Model randomModel(std::mt19937_64& rng, size_t dim, size_t K, bool symmetricW = true) {
    Model model;
    model.dim = dim;
    model.K = K;
    model.A = randomStableMatrix(rng, dim);
    if (symmetricW) {
        model.W = randomSpdMatrix(rng, dim);
    } else {
        model.W = add(randomMatrix(rng, dim, dim), scaled(identity(dim), 2.0));
    }
    return model;
}

inline StepData randomSteps(std::mt19937_64& rng, size_t dim, size_t K, size_t T) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const size_t dimE = dim * K;
    StepData data;
    data.dim = dim;
    data.K = K;
    data.T = T;
    for (size_t k = 0; k < T * dim; ++k) data.xtp1.push_back(u(rng));
    for (size_t k = 0; k < T * dim; ++k) data.xt.push_back(u(rng));
    for (size_t k = 0; k < T * dimE; ++k) data.posMeanE.push_back(u(rng));
    for (size_t t = 0; t < T; ++t) {
        const Matrix C = randomPsdMatrix(rng, dimE);
        for (size_t j = 0; j < dimE; ++j)
            for (size_t i = 0; i < dimE; ++i) data.posCovE.push_back(C(i, j));
    }
    return data;
}

// ---- The exact engine's variants ------------------------------------------------------

// Tunings that reach every path of the exact engine: tables kept in the plan
// or rebuilt in chunks of one panel with blocks of the fewest steps, on the
// widest instruction set and on SSE2.
struct ExactVariant {
    const char* name;
    tarvex::ExactTuning tuning;
};

inline std::vector<ExactVariant> exactVariants() {
    tarvex::ExactTuning kept, keptBaseline, streamed, streamedBaseline;
    keptBaseline.instructionSet = tarvex::InstructionSet::sse2;
    streamed.tableCacheBytes = 0;
    streamed.chunkBytes = 1;
    streamed.stepBlockBytes = 1;
    streamedBaseline = streamed;
    streamedBaseline.instructionSet = tarvex::InstructionSet::sse2;
    return {{"kept", kept}, {"kept-sse2", keptBaseline}, {"streamed", streamed}, {"streamed-sse2", streamedBaseline}};
}

// ---- Calls ----------------------------------------------------------------------------

// A whole call of the benchmarks and the memory tests: a stable A, a
// diagonally dominant invLambda and T steps of data of unit size, from a
// fixed seed per shape.
struct RandomCall {
    tarvex::CallModel model;
    std::vector<double> xtp1, xt, posMeanE, posCovE;
    size_t T = 0;
    tarvex::StepArrays steps() const { return {xtp1.data(), xt.data(), posMeanE.data(), posCovE.data(), T}; }
};

inline RandomCall randomCall(size_t dim, size_t numLag, size_t T) {
    std::mt19937_64 rng(dim * 1000 + numLag * 10 + T);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Matrix A(dim, dim), W(dim, dim);
    for (size_t i = 0; i < dim; ++i)
        for (size_t j = 0; j < dim; ++j) {
            A(i, j) = 0.9 * u(rng) / static_cast<double>(dim);
            W(i, j) = (i == j ? 2.0 : 0.0) + 0.1 * u(rng);
        }
    const size_t dimE = dim * numLag;
    RandomCall call{tarvex::CallModel{A, W, dim, numLag}, std::vector<double>(T * dim), std::vector<double>(T * dim),
                    std::vector<double>(T * dimE), std::vector<double>(T * dimE * dimE), T};
    for (std::vector<double>* v : {&call.xtp1, &call.xt, &call.posMeanE, &call.posCovE})
        for (double& x : *v) x = u(rng);
    return call;
}

}  // namespace tarvex_test

#endif
