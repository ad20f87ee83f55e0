// S(A) from the moments, row-major (P_n = A^n, K = numLag, blocks of width dim
// indexed by the lag; X_n is block n of X):
//   E = sum x res' = R10' - R00 P_K',   R = R11 - R10 P_K' - P_K E,
//   Rm = Q1 - P_K Q0,                  G = Atilde C, G_m = sum_n P_n C_nm,
//   S = R - Z - Z' + G Atilde',        Z = Rm Atilde' = sum_m Rm_m P_m'.
#include "summed/noise.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "buffer_placer.h"
#include "summed/dense_kernels.h"
#include "worker_ranges.h"

namespace tarvex {

namespace {

// A product is split over the call's workers by rows where each share is at
// least this many multiply-adds (waking a worker costs some microseconds),
// over at most kMostWorkers of them, each with a pack of its own.
constexpr double kLeastShare = 2e5;
constexpr unsigned kMostWorkers = 16;

// Offsets of updateNoise's working doubles; one description for the update
// and noiseBytes.
struct Layout {
    std::size_t dim, numLag, dimE, square, wide;
    std::size_t R11, R10, R10t, R00, Q1, Q0, C, P, Pt, E, tmp, Rm, G, S, packs, packStride, doubles;
};

Layout layoutFor(std::size_t dim, std::size_t numLag) {
    Layout L;
    L.dim = dim;
    L.numLag = numLag;
    L.dimE = saturatingProduct(dim, numLag);
    L.square = saturatingProduct(dim, dim);
    L.wide = saturatingProduct(dim, L.dimE);
    BufferPlacer placer;
    const std::size_t powers = saturatingProduct(saturatingSum(numLag, 1), L.square);
    L.R11 = placer.take(L.square);
    L.R10 = placer.take(L.square);
    L.R10t = placer.take(L.square);
    L.R00 = placer.take(L.square);
    L.Q1 = placer.take(L.wide);
    L.Q0 = placer.take(L.wide);
    L.C = placer.take(saturatingProduct(L.dimE, L.dimE));
    L.P = placer.take(powers);
    L.Pt = placer.take(powers);
    L.E = placer.take(L.square);
    L.tmp = placer.take(L.square);
    L.Rm = placer.take(L.wide);
    L.G = placer.take(L.wide);
    L.S = placer.take(L.square);
    L.packStride = packedDoubles(dim);
    L.packs = placer.take(saturatingProduct(kMostWorkers, L.packStride));
    L.doubles = placer.total();
    return L;
}

// Row-major copy of a column-major rows x cols array.
void rowMajorFrom(const double* columns, std::size_t rows, std::size_t cols, double* out) {
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) out[i * cols + j] = columns[i + j * rows];
}

void transposeInto(const double* M, std::size_t rows, std::size_t cols, double* out) {
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) out[j * rows + i] = M[i * cols + j];
}

bool allFinite(const double* x, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        if (!std::isfinite(x[k])) return false;
    return true;
}

bool momentsFinite(const MomentsView& m, const double* A) {
    const std::size_t dim = m.dim, dimE = dim * m.numLag;
    return std::isfinite(m.T) && allFinite(A, dim * dim) && allFinite(m.xtp1_xtp1, dim * dim) &&
           allFinite(m.xtp1_xt, dim * dim) && allFinite(m.xt_xt, dim * dim) &&
           allFinite(m.xtp1_posMeanE, dim * dimE) && allFinite(m.xt_posMeanE, dim * dimE) &&
           allFinite(m.posCovE, dimE * dimE);
}

// Z (dim x cols) = X Y or Z += X Y with X dim x dim: on the calling thread,
// or its rows split over the workers where the product is worth it. Every
// entry is the one fixed-order sum of multiplyInto whoever computes it, so
// the bits do not depend on the split.
void splitProduct(ConstView X, ConstView Y, View Z, std::size_t dim, std::size_t cols, Accumulate acc,
                  const Layout& L, double* w, CallWorkers* workers) {
    const double madds = multiplyAdds(dim, dim, cols);
    const unsigned worth = static_cast<unsigned>(std::min<double>(kMostWorkers, std::floor(madds / kLeastShare)));
    const unsigned n = workers == nullptr ? 1u : std::max(1u, std::min({workers->size(), worth,
                                                                        static_cast<unsigned>(dim)}));
    if (n == 1) {
        multiplyInto(X, Y, Z, dim, dim, cols, acc, w + L.packs);
        return;
    }
    workers->run(n, [&](unsigned k) {
        const std::size_t r0 = dim * k / n, r1 = dim * (k + 1) / n;
        if (r1 > r0)
            multiplyInto(ConstView{X.data + r0 * X.ld, X.ld}, Y, View{Z.data + r0 * Z.ld, Z.ld}, r1 - r0, dim, cols,
                         acc, w + L.packs + k * L.packStride);
    });
}

// S(A), row-major dim x dim (not yet symmetric), into w + L.S.
void residualScatter(const MomentsView& m, const double* A, const Layout& L, double* w, CallWorkers* workers) {
    const std::size_t dim = L.dim, K = L.numLag, dimE = L.dimE, square = L.square;
    auto mul = [&](ConstView X, ConstView Y, View Z, std::size_t cols, Accumulate acc) {
        splitProduct(X, Y, Z, dim, cols, acc, L, w, workers);
    };
    rowMajorFrom(m.xtp1_xtp1, dim, dim, w + L.R11);
    rowMajorFrom(m.xtp1_xt, dim, dim, w + L.R10);
    transposeInto(w + L.R10, dim, dim, w + L.R10t);
    rowMajorFrom(m.xt_xt, dim, dim, w + L.R00);
    rowMajorFrom(m.xtp1_posMeanE, dim, dimE, w + L.Q1);
    rowMajorFrom(m.xt_posMeanE, dim, dimE, w + L.Q0);
    rowMajorFrom(m.posCovE, dimE, dimE, w + L.C);

    // Powers and their transposes.
    double* P = w + L.P;
    double* Pt = w + L.Pt;
    std::fill(P, P + square, 0.0);
    for (std::size_t a = 0; a < dim; ++a) P[a * dim + a] = 1.0;
    rowMajorFrom(A, dim, dim, P + square);
    for (std::size_t k = 2; k <= K; ++k)
        mul(ConstView{P + (k - 1) * square, dim}, ConstView{P + square, dim}, View{P + k * square, dim}, dim,
            Accumulate::no);
    for (std::size_t k = 0; k <= K; ++k) transposeInto(P + k * square, dim, dim, Pt + k * square);
    const double* PK = P + K * square;
    const double* PKt = Pt + K * square;

    // R = R11 - R10 P_K' - P_K E, E = R10' - R00 P_K'.
    double* E = w + L.E;
    double* tmp = w + L.tmp;
    double* S = w + L.S;
    mul(ConstView{w + L.R00, dim}, ConstView{PKt, dim}, View{tmp, dim}, dim, Accumulate::no);
    for (std::size_t e = 0; e < square; ++e) E[e] = w[L.R10t + e] - tmp[e];
    mul(ConstView{w + L.R10, dim}, ConstView{PKt, dim}, View{tmp, dim}, dim, Accumulate::no);
    mul(ConstView{PK, dim}, ConstView{E, dim}, View{tmp, dim}, dim, Accumulate::yes);
    for (std::size_t e = 0; e < square; ++e) S[e] = w[L.R11 + e] - tmp[e];

    // Rm = Q1 - P_K Q0.
    double* Rm = w + L.Rm;
    mul(ConstView{PK, dim}, ConstView{w + L.Q0, dimE}, View{Rm, dimE}, dimE, Accumulate::no);
    for (std::size_t e = 0; e < L.wide; ++e) Rm[e] = w[L.Q1 + e] - Rm[e];

    // G = Atilde C, block by block.
    double* G = w + L.G;
    const double* C = w + L.C;
    for (std::size_t a = 0; a < dim; ++a)
        for (std::size_t c = 0; c < dimE; ++c) G[a * dimE + c] = C[a * dimE + c];
    for (std::size_t n = 1; n < K; ++n)
        mul(ConstView{P + n * square, dim}, ConstView{C + n * dim * dimE, dimE}, View{G, dimE}, dimE,
            Accumulate::yes);

    // S = R + (G - Rm) Atilde' - Z' (G Atilde' - Z from one product per block).
    for (std::size_t e = 0; e < L.wide; ++e) G[e] -= Rm[e];
    auto blockTimesPowerT = [&](const double* X, double* out) {
        // out = sum_m X_m P_m', X dim x dimE row-major.
        for (std::size_t a = 0; a < dim; ++a)
            for (std::size_t b = 0; b < dim; ++b) out[a * dim + b] = X[a * dimE + b];
        for (std::size_t m1 = 1; m1 < K; ++m1)
            mul(ConstView{X + m1 * dim, dimE}, ConstView{Pt + m1 * square, dim}, View{out, dim}, dim,
                Accumulate::yes);
    };
    blockTimesPowerT(G, tmp);  // (G - Rm) Atilde' = Atilde C Atilde' - Z
    for (std::size_t e = 0; e < square; ++e) S[e] += tmp[e];
    blockTimesPowerT(Rm, tmp);  // Z
    for (std::size_t a = 0; a < dim; ++a)
        for (std::size_t b = 0; b < dim; ++b) S[a * dim + b] -= tmp[b * dim + a];
}

// Cyclic Jacobi on the symmetric row-major n x n matrix a: on return its
// diagonal holds the eigenvalues and V (row-major) the eigenvectors as
// columns, a = V diag V'. Rotations skip entries at most eps |a|_F / n; at
// most 100 sweeps (quadratic convergence needs about ten).
void symmetricEigen(std::vector<double>& a, std::size_t n, std::vector<double>& V) {
    V.assign(n * n, 0.0);
    for (std::size_t k = 0; k < n; ++k) V[k * n + k] = 1.0;
    double norm2 = 0.0;
    for (double v : a) norm2 += v * v;
    const double tiny = std::numeric_limits<double>::epsilon() * std::sqrt(norm2) / static_cast<double>(n);
    for (int sweep = 0; sweep < 100; ++sweep) {
        bool rotated = false;
        for (std::size_t p = 0; p + 1 < n; ++p)
            for (std::size_t q = p + 1; q < n; ++q) {
                const double apq = a[p * n + q];
                if (!(std::fabs(apq) > tiny)) continue;
                rotated = true;
                const double app = a[p * n + p], aqq = a[q * n + q];
                const double theta = (aqq - app) / (2.0 * apq);
                double t;
                if (std::fabs(theta) > 1e150)
                    t = 0.5 / theta;
                else
                    t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                for (std::size_t k = 0; k < n; ++k) {
                    if (k == p || k == q) continue;
                    const double akp = a[k * n + p], akq = a[k * n + q];
                    const double nkp = c * akp - s * akq, nkq = s * akp + c * akq;
                    a[k * n + p] = a[p * n + k] = nkp;
                    a[k * n + q] = a[q * n + k] = nkq;
                }
                a[p * n + p] = app - t * apq;
                a[q * n + q] = aqq + t * apq;
                a[p * n + q] = a[q * n + p] = 0.0;
                for (std::size_t k = 0; k < n; ++k) {
                    const double vkp = V[k * n + p], vkq = V[k * n + q];
                    V[k * n + p] = c * vkp - s * vkq;
                    V[k * n + q] = s * vkp + c * vkq;
                }
            }
        if (!rotated) break;
    }
}

// V diag(values) V', one triangle computed and mirrored.
void fromEigen(const std::vector<double>& V, const std::vector<double>& values, std::size_t n, double* out) {
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i; j < n; ++j) {
            double s = 0.0;
            for (std::size_t k = 0; k < n; ++k) s += V[i * n + k] * values[k] * V[j * n + k];
            out[i + j * n] = s;
            out[j + i * n] = s;
        }
}

// Lambda accepted: its inverse and log det from the inverse rule, or false.
bool acceptLambda(const std::vector<double>& Lambda, std::size_t dim, NoiseUpdate& update) {
    WeightResult weight = weightFromLambda(Lambda.data(), dim, WeightRule::inverse);
    if (!weight.ok()) return false;
    update.Lambda = Lambda;
    update.W = weight.W;
    update.logDeterminant = weight.logDeterminant;
    return true;
}

NoiseUpdate failed(NoiseFailure failure) {
    NoiseUpdate update;
    update.failure = failure;
    return update;
}

}  // namespace

std::string describeNoiseFailure(NoiseFailure failure) {
    switch (failure) {
        case NoiseFailure::none: return "";
        case NoiseFailure::noSteps: return "M.T is not positive: there are no steps to estimate the noise from.";
        case NoiseFailure::nonFinite:
            return "The moments, M.T or A hold a NaN or an infinity, or the residuals' scatter overflows.";
        case NoiseFailure::noScale:
            return "The residuals' scatter S(A) has no positive diagonal (its mean is 0, negative or too small to "
                   "invert): the moments leave no noise to estimate, or they are not second moments.";
    }
    return "";
}

unsigned noiseWorkers(std::size_t dim, std::size_t numLag) {
    const double widest = multiplyAdds(dim, dim, saturatingProduct(dim, numLag));
    return std::max(1u, static_cast<unsigned>(std::min<double>({kMostWorkers, std::floor(widest / kLeastShare),
                                                                 static_cast<double>(dim)})));
}

std::size_t noiseBytes(std::size_t dim, std::size_t numLag) {
    if (numLag == 0) return 0;
    // The layout, and besides it at most fourteen dim x dim arrays at once
    // (Lambda as formed and floored, its shifted copy and Cholesky factor, the
    // eigenvectors and their row-major input, weightFromLambda's factor,
    // inverse, inverse factor and W, the result's Lambda and W) and six of dim
    // (pivots, eigenvalues).
    const Layout L = layoutFor(dim, numLag);
    const std::size_t arrays = saturatingSum(saturatingProduct(14, L.square), saturatingProduct(6, dim));
    return saturatingProduct(saturatingSum(L.doubles, arrays), sizeof(double));
}

NoiseUpdate updateNoise(const MomentsView& moments, const double* A, NoiseForm form, CallWorkers* workers) {
    const std::size_t dim = moments.dim, K = moments.numLag;
    if (K == 0) throw std::invalid_argument("updateNoise: numLag must be at least 1");
    if (!momentsFinite(moments, A)) return failed(NoiseFailure::nonFinite);
    if (!(moments.T > 0.0)) return failed(NoiseFailure::noSteps);
    NoiseUpdate update;
    if (dim == 0) {
        update.W = Matrix(0, 0);
        return update;
    }
    const Layout L = layoutFor(dim, K);
    std::vector<double> work(L.doubles, 0.0);
    residualScatter(moments, A, L, work.data(), workers);
    const double* S = work.data() + L.S;
    if (!allFinite(S, L.square)) return failed(NoiseFailure::nonFinite);

    // Lambda as formed, column-major: both triangles from the one value.
    std::vector<double> formed(L.square, 0.0);
    const double T = moments.T;
    for (std::size_t j = 0; j < dim; ++j)
        for (std::size_t i = 0; i <= j; ++i) {
            if (form == NoiseForm::diagonal && i != j) continue;
            const double v = (0.5 * (S[i * dim + j] + S[j * dim + i])) / T;
            formed[i + j * dim] = v;
            formed[j + i * dim] = v;
        }
    double trace = 0.0;
    for (std::size_t i = 0; i < dim; ++i) trace += formed[i + i * dim];
    const double mean = trace / static_cast<double>(dim);
    if (!std::isfinite(mean)) return failed(NoiseFailure::nonFinite);
    if (!(mean > 0.0)) return failed(NoiseFailure::noScale);

    std::vector<double> Lambda(L.square), eigenvectors, eigenvalues;
    bool decomposed = false;
    // The floor, then tenfold while no Lambda has a finite inverse, up to the mean.
    double factor = noiseFloorRelative;
    for (int attempt = 0; attempt <= 12; ++attempt, factor *= 10.0) {
        const double floor = factor * mean;
        update.floor = floor;
        update.raised = 0;
        if (form == NoiseForm::diagonal) {
            Lambda = formed;
            for (std::size_t i = 0; i < dim; ++i)
                if (Lambda[i + i * dim] < floor) {
                    Lambda[i + i * dim] = floor;
                    ++update.raised;
                }
            if (acceptLambda(Lambda, dim, update)) return update;
            continue;
        }
        if (!decomposed) {
            // Every eigenvalue at least the floor: keep Lambda as formed.
            std::vector<double> shifted = formed, cholesky, pivots;
            for (std::size_t i = 0; i < dim; ++i) shifted[i + i * dim] -= floor;
            if (choleskyFactor(shifted.data(), dim, cholesky, pivots) && acceptLambda(formed, dim, update))
                return update;
            std::vector<double> a(L.square);
            rowMajorFrom(formed.data(), dim, dim, a.data());
            symmetricEigen(a, dim, eigenvectors);
            eigenvalues.resize(dim);
            for (std::size_t k = 0; k < dim; ++k) eigenvalues[k] = a[k * dim + k];
            decomposed = true;
        }
        std::vector<double> raisedValues = eigenvalues;
        for (double& v : raisedValues)
            if (v < floor) {
                v = floor;
                ++update.raised;
            }
        if (update.raised == 0 && acceptLambda(formed, dim, update)) return update;
        fromEigen(eigenvectors, raisedValues, dim, Lambda.data());
        if (acceptLambda(Lambda, dim, update)) return update;
    }
    return failed(NoiseFailure::noScale);
}

NoiseUpdate updateNoise(const Moments& moments, const double* A, NoiseForm form, CallWorkers* workers) {
    return updateNoise(columnMajorMoments(moments).view, A, form, workers);
}

double negativeLogLikelihood(const SummedPlan& planOfInverse, double T, double logDeterminantOfLambda,
                             const double* A) {
    return 0.5 * T * logDeterminantOfLambda + evaluateSummed(planOfInverse, A, nullptr);
}

LikelihoodResult negativeLogLikelihood(const MomentsView& moments, const double* A, const double* Lambda) {
    LikelihoodResult result;
    const WeightResult weight = weightFromLambda(Lambda, moments.dim, WeightRule::inverse);
    result.check = weight.check;
    if (!weight.ok()) return result;
    const SummedPlan plan = planSummed(moments, weight.W);
    result.value = negativeLogLikelihood(plan, moments.T, weight.logDeterminant, A);
    return result;
}

}  // namespace tarvex
