// Shared by the fit's tests: simulated systems and their moments, the lag-1
// objective written from the six sums, and optimisers of the tests' own
// (accelerated proximal gradient, which with l1 = 0 is plain accelerated
// gradient descent) to check the fit against.
#ifndef TARVEX_FIT_TEST_SUPPORT_H
#define TARVEX_FIT_TEST_SUPPORT_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "moments/moments.h"
#include "transition_fit.h"

namespace tarvex_test {

inline std::vector<double> columnMajor(const Matrix& M) {
    std::vector<double> out(M.size1() * M.size2());
    tarvex::storeColumnMajor(M, out.data());
    return out;
}

inline Matrix diagonalMatrix(const std::vector<double>& d) {
    Matrix M = zeros(d.size(), d.size());
    for (size_t i = 0; i < d.size(); ++i) M(i, i) = d[i];
    return M;
}

// T steps of a lag-K system: xt random (of size scale), xtp1 = A_true^K xt +
// noise, noisy latent means and second-moment pages (none when noise is 0).
// W is random symmetric positive definite, or diagonal.
struct System {
    Matrix A_true, W;
    StepData data;
};

inline System makeSystem(size_t dim, size_t K, size_t T, double noise, std::uint64_t seed, bool diagonalW = false,
                         double scale = 1.0, double radius = 0.7) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> n(0.0, 1.0);
    System p;
    // Eigenvalues near radius, away from 0: A -> A^K is well conditioned there.
    p.A_true = add(scaled(identity(dim), radius), randomStableMatrix(rng, dim, 0.2));
    if (diagonalW) {
        std::uniform_real_distribution<double> u(0.5, 2.0);
        std::vector<double> d(dim);
        for (double& v : d) v = u(rng);
        p.W = diagonalMatrix(d);
    } else {
        p.W = randomSpdMatrix(rng, dim);
    }
    const Matrix AK = power(p.A_true, K);
    const size_t dimE = dim * K;
    p.data.dim = dim;
    p.data.K = K;
    p.data.T = T;
    for (size_t t = 0; t < T; ++t) {
        std::vector<double> x(dim);
        for (double& v : x) v = scale * n(rng);
        const std::vector<double> next = matVec(AK, x.data());
        for (size_t i = 0; i < dim; ++i) {
            p.data.xt.push_back(x[i]);
            p.data.xtp1.push_back(next[i] + noise * n(rng));
        }
        std::vector<double> mu(dimE);
        for (double& v : mu) v = noise * n(rng);
        p.data.posMeanE.insert(p.data.posMeanE.end(), mu.begin(), mu.end());
        const Matrix C = noise > 0 ? scaled(randomPsdMatrix(rng, dimE), noise * noise) : zeros(dimE, dimE);
        for (size_t s = 0; s < dimE; ++s)
            for (size_t q = 0; q < dimE; ++q) p.data.posCovE.push_back(C(q, s) + mu[q] * mu[s]);
    }
    return p;
}

// T steps simulated from the model itself: e_t ~ N(0, latent^2 I) in dim K,
// xtp1 = A_true^K xt + Atilde e_t + noise, with the latent moments those of
// a posterior that knows e_t up to a covariance (noise / 2)^2 I: posMeanE =
// e_t, posCovE = that covariance + e_t e_t'. W diagonal (the noise's
// precision, up to scale).
inline System simulateSystem(size_t dim, size_t K, size_t T, double latent, double noise, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> n(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.5, 2.0);
    System p;
    p.A_true = add(scaled(identity(dim), 0.7), randomStableMatrix(rng, dim, 0.2));
    std::vector<double> w(dim);
    for (double& v : w) v = u(rng);
    p.W = diagonalMatrix(w);
    const Matrix AK = power(p.A_true, K), At = stackedPowers(p.A_true, K);
    const size_t dimE = dim * K;
    p.data.dim = dim;
    p.data.K = K;
    p.data.T = T;
    std::vector<double> x(dim);
    for (double& v : x) v = n(rng);
    for (size_t t = 0; t < T; ++t) {
        std::vector<double> e(dimE);
        for (double& v : e) v = latent * n(rng);
        const std::vector<double> next = matVec(AK, x.data()), driven = matVec(At, e.data());
        std::vector<double> x1(dim);
        for (size_t i = 0; i < dim; ++i) x1[i] = next[i] + driven[i] + noise * n(rng);
        p.data.xt.insert(p.data.xt.end(), x.begin(), x.end());
        p.data.xtp1.insert(p.data.xtp1.end(), x1.begin(), x1.end());
        p.data.posMeanE.insert(p.data.posMeanE.end(), e.begin(), e.end());
        const double c = 0.25 * noise * noise;
        for (size_t s = 0; s < dimE; ++s)
            for (size_t q = 0; q < dimE; ++q) p.data.posCovE.push_back((q == s ? c : 0.0) + e[q] * e[s]);
        x = x1;
    }
    return p;
}

inline tarvex::Moments momentsOf(const System& p) {
    return tarvex::computeMoments(stepArrays(p.data), p.data.dim, p.data.K, false, 1);
}

inline tarvex::SummedPlan planOf(const System& p) {
    return tarvex::planSummed(momentsOf(p), p.W);
}

inline Matrix perturbed(const Matrix& A, double size, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    return add(A, scaled(randomMatrix(rng, A.size1(), A.size2()), size));
}

inline Matrix filled(size_t dim, double value) {
    Matrix M(dim, dim);
    for (size_t i = 0; i < dim; ++i)
        for (size_t j = 0; j < dim; ++j) M(i, j) = value;
    return M;
}

inline Matrix resultMatrix(const tarvex::FitResult& r, size_t dim) {
    return fromColumnMajor(r.A.data(), dim, dim);
}

inline Matrix difference(const Matrix& X, const Matrix& Y) {
    return add(X, scaled(Y, -1.0));
}

inline tarvex::FitResult fitFrom(const tarvex::FitObjective& objective, const Matrix& A0,
                                 const tarvex::FitOptions& options = {},
                                 const tarvex::FitObserver& observer = nullptr) {
    const std::vector<double> a0 = columnMajor(A0);
    return tarvex::fitTransition(objective, a0.data(), options, observer);
}

inline tarvex::FitResult fitFrom(const tarvex::SummedPlan& plan, const Matrix& A0,
                                 const tarvex::FitOptions& options = {},
                                 const tarvex::FitObserver& observer = nullptr) {
    const std::vector<double> a0 = columnMajor(A0);
    return tarvex::fitTransition(plan, a0.data(), options, observer);
}

// ||v||_2 (values of ordinary size).
inline double scaledNormOf(const std::vector<double>& v) {
    double s = 0;
    for (double a : v) s += a * a;
    return std::sqrt(s);
}

inline std::string exitText(const tarvex::FitResult& r) {
    return std::string(tarvex::fitExitName(r.exit)) + ": " + r.exitMessage;
}

// ---- Lag 1 from the six sums, written out ------------------------------------
//
// With S11 = sum x1 x1', S10 = sum x1 x', S00 = sum x x', S1m = sum x1 mu',
// S0m = sum x mu', C = sum posCovE and a symmetric W, the summed objective is
//
//   f(A) = 1/2 tr(W (S11 - A S10' - S10 A' + A S00 A')) - tr(W (S1m' - S0m' A')) + 1/2 tr(W C)
//
// with gradient W (A S00 - S10 + S0m'), zero at A = (S10 - S0m') inv(S00).

inline double traceOfProduct(const Matrix& X, const Matrix& Y) {
    double s = 0.0;
    for (size_t i = 0; i < X.size1(); ++i)
        for (size_t k = 0; k < X.size2(); ++k) s += X(i, k) * Y(k, i);
    return s;
}

inline tarvex::FitObjective lagOneObjective(const tarvex::Moments& m, const Matrix& W) {
    const size_t dim = m.dim;
    tarvex::FitObjective objective;
    objective.dim = dim;
    objective.evaluate = [m, W, dim](const double* a, double* gradA) {
        const Matrix A = fromColumnMajor(a, dim, dim);
        const Matrix AS00 = multiply(A, m.xt_xt);
        Matrix inner = add(m.xtp1_xtp1, scaled(multiply(A, transpose(m.xtp1_xt)), -2.0));
        inner = add(inner, multiply(AS00, transpose(A)));
        const Matrix cross = add(transpose(m.xtp1_posMeanE), scaled(multiply(transpose(m.xt_posMeanE), transpose(A)), -1.0));
        const double f = 0.5 * traceOfProduct(W, inner) - traceOfProduct(W, cross) + 0.5 * traceOfProduct(W, m.posCovE);
        if (gradA != nullptr) {
            const Matrix G = multiply(W, add(add(AS00, scaled(m.xtp1_xt, -1.0)), transpose(m.xt_posMeanE)));
            const std::vector<double> g = columnMajor(G);
            std::copy(g.begin(), g.end(), gradA);
        }
        return f;
    };
    return objective;
}

// Solves X S = B for X (S symmetric positive definite) by Gauss-Jordan
// elimination with partial pivoting on S' (plain loops).
inline Matrix rightSolve(const Matrix& B, const Matrix& S) {
    const size_t n = S.size1(), rows = B.size1();
    // X S = B  <=>  S' X' = B'.
    Matrix M = transpose(S), R = transpose(B);
    for (size_t c = 0; c < n; ++c) {
        size_t pivot = c;
        for (size_t r = c + 1; r < n; ++r)
            if (std::fabs(M(r, c)) > std::fabs(M(pivot, c))) pivot = r;
        for (size_t k = 0; k < n; ++k) std::swap(M(c, k), M(pivot, k));
        for (size_t k = 0; k < rows; ++k) std::swap(R(c, k), R(pivot, k));
        const double p = M(c, c);
        for (size_t k = 0; k < n; ++k) M(c, k) /= p;
        for (size_t k = 0; k < rows; ++k) R(c, k) /= p;
        for (size_t r = 0; r < n; ++r) {
            if (r == c) continue;
            const double factor = M(r, c);
            for (size_t k = 0; k < n; ++k) M(r, k) -= factor * M(c, k);
            for (size_t k = 0; k < rows; ++k) R(r, k) -= factor * R(c, k);
        }
    }
    return transpose(R);
}

inline Matrix lagOneClosedForm(const tarvex::Moments& m) {
    return rightSolve(add(m.xtp1_xt, scaled(transpose(m.xt_posMeanE), -1.0)), m.xt_xt);
}

// ---- The tests' own optimiser ---------------------------------------------------
//
// Accelerated proximal gradient (FISTA with backtracking on the step and
// a restart whenever the value rises) on
//
//   f(A) + ridge / 2 ||A - prior||_F^2 + l1 sum |A|
//
// over the entries not fixed, the penalties written here (not the fit's).
struct Penalties {
    double ridge = 0, l1 = 0;
    std::vector<double> prior;  // empty: zeros
    std::vector<bool> fixed;    // empty: none
};

struct Reference {
    std::vector<double> A;
    double value = 0;
    size_t iterations = 0;
};

inline double penalisedValue(const tarvex::FitObjective& f, const std::vector<double>& A, const Penalties& pen,
                             std::vector<double>* grad) {
    double value = f.evaluate(A.data(), grad == nullptr ? nullptr : grad->data());
    for (size_t k = 0; k < A.size(); ++k) {
        const double p = pen.prior.empty() ? 0.0 : pen.prior[k];
        value += 0.5 * pen.ridge * (A[k] - p) * (A[k] - p) + pen.l1 * std::fabs(A[k]);
        if (grad != nullptr) (*grad)[k] += pen.ridge * (A[k] - p);
    }
    return value;
}

inline Reference proximalGradient(const tarvex::FitObjective& f, const Matrix& A0, const Penalties& pen,
                                  size_t maxIterations = 200000) {
    const size_t n = A0.size1() * A0.size2();
    auto isFree = [&](size_t k) { return pen.fixed.empty() || !pen.fixed[k]; };
    auto smooth = [&](const std::vector<double>& A, std::vector<double>* g) {
        Penalties none = pen;
        none.l1 = 0;
        return penalisedValue(f, A, none, g);
    };
    auto l1Term = [&](const std::vector<double>& A) {
        double s = 0;
        for (double a : A) s += std::fabs(a);
        return pen.l1 * s;
    };
    auto prox = [&](const std::vector<double>& Y, const std::vector<double>& g, double step,
                    std::vector<double>& out) {
        out = Y;
        for (size_t k = 0; k < n; ++k) {
            if (!isFree(k)) continue;
            const double z = Y[k] - step * g[k];
            const double cut = step * pen.l1;
            out[k] = z > cut ? z - cut : (z < -cut ? z + cut : 0.0);
        }
    };
    Reference r;
    std::vector<double> x = columnMajor(A0), xPrev = x, y = x, gy(n), next(n);
    double value = smooth(x, nullptr) + l1Term(x);
    double step = 1.0, t = 1.0, lastCheck = value;
    // A first step size from the gradient's scale.
    {
        std::vector<double> g(n);
        smooth(x, &g);
        double norm = 0;
        for (double v : g) norm += v * v;
        step = norm > 0 ? 1e-3 / std::sqrt(norm) : 1.0;
    }
    for (r.iterations = 0; r.iterations < maxIterations; ++r.iterations) {
        // Every 20 iterations: the smallest subgradient at x over the free
        // entries, small against the value's scale, ends the search.
        if (r.iterations % 20 == 0) {
            std::vector<double> gx(n);
            smooth(x, &gx);
            double sub = 0, normX = 0;
            for (size_t i = 0; i < n; ++i) {
                normX += x[i] * x[i];
                if (!isFree(i)) continue;
                double v = gx[i];
                if (x[i] != 0)
                    v += pen.l1 * (x[i] > 0 ? 1.0 : -1.0);
                else
                    v = std::fabs(v) <= pen.l1 ? 0.0 : v - pen.l1 * (v > 0 ? 1.0 : -1.0);
                sub += v * v;
            }
            if (std::sqrt(sub) * std::max(1.0, std::sqrt(normX)) <= 1e-9 * std::max(1.0, std::fabs(value))) break;
            // 20 iterations that lowered nothing: the value's rounding is reached.
            if (r.iterations > 0 && !(value < lastCheck)) break;
            lastCheck = value;
        }
        const double fy = smooth(y, &gy);
        // Backtracking: the quadratic model at y must lie above f at the prox point.
        for (int k = 0; k < 100; ++k) {
            prox(y, gy, step, next);
            double model = fy, dist = 0;
            for (size_t i = 0; i < n; ++i) {
                const double d = next[i] - y[i];
                model += gy[i] * d;
                dist += d * d;
            }
            model += dist / (2 * step);
            if (smooth(next, nullptr) <= model + 1e-15 * std::fabs(fy)) break;
            step *= 0.5;
        }
        const double nextValue = smooth(next, nullptr) + l1Term(next);
        double moved = 0, size = 0;
        for (size_t i = 0; i < n; ++i) {
            moved = std::max(moved, std::fabs(next[i] - x[i]));
            size = std::max(size, std::fabs(next[i]));
        }
        if (nextValue > value) {  // restart the momentum
            t = 1.0;
            y = x;
            step *= 1.5;
            continue;
        }
        xPrev = x;
        x = next;
        value = nextValue;
        if (moved <= 1e-15 * std::max(1.0, size)) break;
        const double tNext = 0.5 * (1.0 + std::sqrt(1.0 + 4.0 * t * t));
        for (size_t i = 0; i < n; ++i) y[i] = x[i] + (t - 1.0) / tNext * (x[i] - xPrev[i]);
        t = tNext;
        step *= 1.1;  // let the step grow back
    }
    r.A = x;
    r.value = value;
    return r;
}

}  // namespace tarvex_test

#endif
