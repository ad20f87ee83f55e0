// Shared helpers for the engine tests, beside the fixtures of
// tests/support/tarvex_fixtures.h (byte equality, special values, random
// models and steps, the exact engine's variants): the per-step objective
// written directly from its definition (plain loops, no engine call), central
// finite differences, an independent evaluation of the analytic gradient, and
// comparisons that report what went wrong.
//
// The objective of one step, for a lag-K model with transition matrix A and
// precision W (invLambda):
//
//   f(A) = 0.5 * [ res' W res - 2 res' W Atilde mu + trace(C Atilde' W Atilde) ]
//   res = xtp1 - A^K xt,   Atilde = [A^0 | A^1 | ... | A^(K-1)],
//
// mu = posMeanE (dim*K values), C = posCovE (dim*K x dim*K, column-major).
#ifndef TARVEX_ENGINE_TEST_SUPPORT_H
#define TARVEX_ENGINE_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../support/tarvex_fixtures.h"
#include "call.h"
#include "tarvex_engine.h"

namespace tarvex_test {

// ---- Step data ----------------------------------------------------------------

// Pointers to the data of one step.
struct Step {
    const double* xtp1;
    const double* xt;
    const double* posMeanE;
    const double* posCovE;
};

inline Step stepAt(const StepData& data, size_t t) {
    const size_t dimE = data.dim * data.K;
    return Step{data.xtp1.data() + t * data.dim, data.xt.data() + t * data.dim,
                data.posMeanE.data() + t * dimE, data.posCovE.data() + t * dimE * dimE};
}

// ---- Plain linear algebra (independent of the engine's operation order) ----

inline Matrix unitMatrix(size_t n, size_t i, size_t j) {
    Matrix J = zeros(n, n);
    J(i, j) = 1.0;
    return J;
}

inline Matrix transpose(const Matrix& M) {
    Matrix T(M.size2(), M.size1());
    for (size_t i = 0; i < M.size1(); ++i)
        for (size_t j = 0; j < M.size2(); ++j) T(j, i) = M(i, j);
    return T;
}

inline Matrix multiply(const Matrix& X, const Matrix& Y) {
    Matrix P = zeros(X.size1(), Y.size2());
    for (size_t i = 0; i < X.size1(); ++i)
        for (size_t j = 0; j < Y.size2(); ++j) {
            double s = 0.0;
            for (size_t k = 0; k < X.size2(); ++k) s += X(i, k) * Y(k, j);
            P(i, j) = s;
        }
    return P;
}

inline Matrix power(const Matrix& A, size_t k) {
    Matrix P = identity(A.size1());
    for (size_t r = 0; r < k; ++r) P = multiply(P, A);
    return P;
}

// [A^0 | A^1 | ... | A^(K-1)], dim x dim*K.
inline Matrix stackedPowers(const Matrix& A, size_t K) {
    const size_t dim = A.size1();
    Matrix S = zeros(dim, dim * K);
    Matrix P = identity(dim);
    for (size_t k = 0; k < K; ++k) {
        for (size_t i = 0; i < dim; ++i)
            for (size_t j = 0; j < dim; ++j) S(i, dim * k + j) = P(i, j);
        P = multiply(P, A);
    }
    return S;
}

// Derivative of A^n with respect to A(i, j): sum_{r<n} A^r J A^(n-1-r).
inline Matrix powerDerivative(const Matrix& A, size_t n, size_t i, size_t j) {
    const size_t dim = A.size1();
    const Matrix J = unitMatrix(dim, i, j);
    Matrix D = zeros(dim, dim);
    for (size_t r = 0; r < n; ++r) D = add(D, multiply(multiply(power(A, r), J), power(A, n - 1 - r)));
    return D;
}

inline Matrix block(const Matrix& M, size_t dim, size_t m, size_t n) {
    Matrix B(dim, dim);
    for (size_t r = 0; r < dim; ++r)
        for (size_t c = 0; c < dim; ++c) B(r, c) = M(dim * m + r, dim * n + c);
    return B;
}

inline std::vector<double> matVec(const Matrix& M, const double* x) {
    std::vector<double> y(M.size1(), 0.0);
    for (size_t i = 0; i < M.size1(); ++i)
        for (size_t j = 0; j < M.size2(); ++j) y[i] += M(i, j) * x[j];
    return y;
}

inline double dot(const std::vector<double>& x, const std::vector<double>& y) {
    double s = 0.0;
    for (size_t i = 0; i < x.size(); ++i) s += x[i] * y[i];
    return s;
}

inline double trace(const Matrix& M) {
    double s = 0.0;
    for (size_t i = 0; i < std::min(M.size1(), M.size2()); ++i) s += M(i, i);
    return s;
}

inline Matrix fromColumnMajor(const double* data, size_t rows, size_t cols) {
    Matrix M(rows, cols);
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < cols; ++j) M(i, j) = data[i + j * rows];
    return M;
}

// ---- The objective, piece by piece -----------------------------------------

inline std::vector<double> residual(const Matrix& A, size_t K, const double* xtp1, const double* xt) {
    std::vector<double> res = matVec(power(A, K), xt);
    for (size_t i = 0; i < res.size(); ++i) res[i] = xtp1[i] - res[i];
    return res;
}

// res' W res.
inline double residualQuadratic(const Matrix& A, const Matrix& W, size_t K, const double* xtp1,
                                const double* xt) {
    const std::vector<double> res = residual(A, K, xtp1, xt);
    return dot(res, matVec(W, res.data()));
}

// res(Ares)' W Atilde(Atil) mu: the two arguments let a test differentiate
// through the residual alone or through Atilde alone.
inline double crossTerm(const Matrix& Ares, const Matrix& Atil, const Matrix& W, size_t K,
                        const double* xtp1, const double* xt, const double* mu) {
    const std::vector<double> res = residual(Ares, K, xtp1, xt);
    const std::vector<double> Amu = matVec(stackedPowers(Atil, K), mu);
    return dot(res, matVec(W, Amu.data()));
}

// trace(C * Atilde' W Atilde), C column-major.
inline double traceTerm(const Matrix& A, const Matrix& W, size_t K, const double* C) {
    const size_t dimE = A.size1() * K;
    const Matrix At = stackedPowers(A, K);
    const Matrix U = multiply(multiply(transpose(At), W), At);
    return trace(multiply(fromColumnMajor(C, dimE, dimE), U));
}

inline double objective(const Matrix& A, const Matrix& W, size_t K, const double* xtp1,
                        const double* xt, const double* mu, const double* C) {
    return 0.5 * (residualQuadratic(A, W, K, xtp1, xt) - 2.0 * crossTerm(A, A, W, K, xtp1, xt, mu) +
                  traceTerm(A, W, K, C));
}

// ---- Finite differences -----------------------------------------------------

typedef std::function<double(const Matrix&)> ScalarOfMatrix;
typedef std::function<Matrix(const Matrix&)> MatrixOfMatrix;

// Central difference of f in every entry of A. The divisor is the step
// actually taken after rounding A(i,j) +- h.
inline Matrix finiteDifferenceGradient(const ScalarOfMatrix& f, const Matrix& A, double h = 1e-6) {
    Matrix G(A.size1(), A.size2());
    for (size_t i = 0; i < A.size1(); ++i)
        for (size_t j = 0; j < A.size2(); ++j) {
            Matrix Ap = A, Am = A;
            Ap(i, j) = A(i, j) + h;
            Am(i, j) = A(i, j) - h;
            G(i, j) = (f(Ap) - f(Am)) / (Ap(i, j) - Am(i, j));
        }
    return G;
}

// Central difference of a matrix-valued F in A(i, j).
inline Matrix finiteDifferenceDirectional(const MatrixOfMatrix& F, const Matrix& A, size_t i, size_t j,
                                          double h = 1e-6) {
    Matrix Ap = A, Am = A;
    Ap(i, j) = A(i, j) + h;
    Am(i, j) = A(i, j) - h;
    const Matrix Fp = F(Ap), Fm = F(Am);
    return scaled(add(Fp, scaled(Fm, -1.0)), 1.0 / (Ap(i, j) - Am(i, j)));
}

// ---- Analytic gradient from the general rule -------------------------------

// The gradient of f for a symmetric W, term by term from the derivatives
// D_n(i,j) of the powers, evaluated with the plain routines above:
//   g1 = -2 res' W D_K xt,            g2 = -(D_K xt)' W Atilde mu,
//   g3 = sum_l res' W D_l mu_l,       g4 = sum_{m,n} trace(C_nm dU_mn),
//   dU_mn = D_m' W A^n + (A^m)' W D_n,  gradient = 0.5 (g1 - 2 (g2 + g3) + g4).
inline Matrix generalRuleGradient(const Matrix& A, const Matrix& W, size_t K, const Step& step) {
    const size_t dim = A.size1(), dimE = dim * K;
    const std::vector<double> res = residual(A, K, step.xtp1, step.xt);
    const std::vector<double> Wres = matVec(W, res.data());
    const std::vector<double> WAmu = matVec(W, matVec(stackedPowers(A, K), step.posMeanE).data());
    const Matrix C = fromColumnMajor(step.posCovE, dimE, dimE);
    std::vector<Matrix> powers;
    for (size_t n = 0; n <= K; ++n) powers.push_back(power(A, n));

    Matrix G = zeros(dim, dim);
    for (size_t i = 0; i < dim; ++i)
        for (size_t j = 0; j < dim; ++j) {
            std::vector<Matrix> D;
            for (size_t n = 0; n <= K; ++n) D.push_back(powerDerivative(A, n, i, j));
            const std::vector<double> DKxt = matVec(D[K], step.xt);
            const double g1 = -2.0 * dot(Wres, DKxt);
            const double g2 = -dot(DKxt, WAmu);
            double g3 = 0.0;
            for (size_t l = 1; l < K; ++l) g3 += dot(Wres, matVec(D[l], step.posMeanE + dim * l));
            double g4 = 0.0;
            for (size_t m = 0; m < K; ++m)
                for (size_t n = 0; n < K; ++n) {
                    const Matrix dU = add(multiply(multiply(transpose(D[m]), W), powers[n]),
                                          multiply(multiply(transpose(powers[m]), W), D[n]));
                    g4 += trace(multiply(block(C, dim, n, m), dU));
                }
            G(i, j) = 0.5 * (g1 - 2.0 * (g2 + g3) + g4);
        }
    return G;
}

// ---- Comparisons ------------------------------------------------------------

inline double frobeniusNorm(const Matrix& M) {
    double s = 0.0;
    for (size_t i = 0; i < M.size1(); ++i)
        for (size_t j = 0; j < M.size2(); ++j) s += M(i, j) * M(i, j);
    return std::sqrt(s);
}

inline double maxAbs(const Matrix& M) {
    double s = 0.0;
    for (size_t i = 0; i < M.size1(); ++i)
        for (size_t j = 0; j < M.size2(); ++j) s = std::max(s, std::fabs(M(i, j)));
    return s;
}

// Normwise closeness: ||got - expected||_F <= rtol * ||expected||_F + atol.
// The failure message names the worst entry.
inline testing::AssertionResult matricesClose(const Matrix& got, const Matrix& expected, double rtol,
                                              double atol = 0.0) {
    if (got.size1() != expected.size1() || got.size2() != expected.size2())
        return testing::AssertionFailure() << "size " << got.size1() << "x" << got.size2() << ", expected "
                                           << expected.size1() << "x" << expected.size2();
    double err2 = 0.0, worst = -1.0;
    size_t wi = 0, wj = 0;
    for (size_t i = 0; i < got.size1(); ++i)
        for (size_t j = 0; j < got.size2(); ++j) {
            const double d = got(i, j) - expected(i, j);
            err2 += d * d;
            if (!(std::fabs(d) <= worst)) {  // also catches NaN
                worst = std::fabs(d);
                wi = i;
                wj = j;
            }
        }
    const double err = std::sqrt(err2), bound = rtol * frobeniusNorm(expected) + atol;
    if (err <= bound) return testing::AssertionSuccess();
    std::ostringstream msg;
    msg.precision(17);
    msg << "||got - expected|| = " << err << " > " << bound << " (||expected|| = " << frobeniusNorm(expected)
        << "); worst entry (" << wi << "," << wj << "): got " << got(wi, wj) << ", expected " << expected(wi, wj);
    return testing::AssertionFailure() << msg.str();
}

// The gradient of f at A agrees with a central difference of f. The
// difference carries roundoff of about eps*|f|/h in each entry; the absolute
// floor covers that for gradients that are (near) zero.
inline testing::AssertionResult matchesFiniteDifference(const Matrix& gradient, const ScalarOfMatrix& f,
                                                        const Matrix& A, double rtol = 1e-7) {
    const Matrix fd = finiteDifferenceGradient(f, A);
    const double roundoffFloor = 1e-8 * std::max(1.0, std::fabs(f(A))) * static_cast<double>(A.size1());
    return matricesClose(gradient, fd, rtol, roundoffFloor) << " [finite-difference check]";
}

inline testing::AssertionResult bitwiseEqual(const Matrix& got, const Matrix& expected) {
    if (got.size1() != expected.size1() || got.size2() != expected.size2())
        return testing::AssertionFailure() << "size " << got.size1() << "x" << got.size2() << ", expected "
                                           << expected.size1() << "x" << expected.size2();
    for (size_t i = 0; i < got.size1(); ++i)
        for (size_t j = 0; j < got.size2(); ++j)
            if (!sameBits(got(i, j), expected(i, j))) {
                std::ostringstream msg;
                msg.precision(17);
                msg << "entry (" << i << "," << j << "): " << got(i, j) << " vs " << expected(i, j);
                return testing::AssertionFailure() << msg.str();
            }
    return testing::AssertionSuccess();
}

// The same bits (signed zeros and NaN payloads included); the failure names
// the first difference. With `payloads` false any two NaNs are alike.
inline testing::AssertionResult sameBytes(const std::vector<double>& got, const std::vector<double>& expected,
                                          bool payloads = true) {
    const std::string difference = byteDifference(got, expected, payloads);
    if (difference.empty()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << difference;
}

// ---- Engine calls -----------------------------------------------------------

// Tarvex_Elem for step t of `data`, with the power table and Atilde built by
// the engine the way a call builds them.
inline Matrix engineStepGradient(const Model& model, const Step& step) {
    const tarvex::MatrixArray A_k = tarvex::A_PowerK(model.A, model.dim, model.K);
    const Matrix Atilde = tarvex::atilde(A_k.get(), model.dim, model.K);
    return tarvex::Tarvex_Elem(model.A, Atilde, A_k.get(), model.W, step.xtp1, step.xt, step.posMeanE,
                               step.posCovE, model.dim, model.dim * model.K, model.K);
}

// ---- Parameter tables -------------------------------------------------------

struct Shape {
    size_t dim;
    size_t K;
};

inline std::vector<Shape> shapeTable() {
    std::vector<Shape> shapes;
    for (size_t dim : {0, 1, 2, 3, 5})
        for (size_t K : {2, 3, 4, 5}) shapes.push_back(Shape{dim, K});
    return shapes;
}

inline std::string shapeName(const testing::TestParamInfo<Shape>& info) {
    return "dim" + std::to_string(info.param.dim) + "_K" + std::to_string(info.param.K);
}

inline void PrintTo(const Shape& s, std::ostream* os) { *os << "{dim " << s.dim << ", K " << s.K << "}"; }

// A seed per shape, so each case has its own fixed data.
inline std::mt19937_64 seededRng(const Shape& s, std::uint64_t salt) {
    return std::mt19937_64(0x7a5e1c0ffeeULL ^ (salt * 1000003ULL) ^ (s.dim * 131ULL + s.K));
}

}  // namespace tarvex_test

#endif
