// f and the gradient when the posCovE sum holds infinities (and nothing else
// is non-finite): the pattern the per-step engines give. There, f_t takes
// trace(C SF), SF = Atilde' W Atilde, and gradA_t(i, j) takes trace(C G_ij),
// G_ij the engines' derivative of SF with respect to A(i, j), every product
// of the full sums formed; the other terms stay finite. So an infinite
// C(p, s) makes the sum it enters an infinity of the sign of C(p, s) times
// SF(s, p) (or G_ij(s, p)), or NaN where that factor is an exact zero, and
// infinities of both signs make NaN. Summed over the steps, the sums' own
// infinities give the same: this file forms the factors at each infinite
// entry and combines those classes.
//
// G_ij(s, p), with s in block n (offset a) and p in block m (offset b), is the
// derivative of U_nm = A^n' W A^m at (a, b):
//   sum_{r<n} (A^r' W A^m)(i, b) A^(n-1-r)(j, a) + sum_{r<m} (A^n' W A^r)(a, i) A^(m-1-r)(j, b),
// for a symmetric W and for numLag 2 (the engines' closed form); otherwise the
// engines' block derivative (gradAU) holds that derivative above the block
// diagonal, its transpose below, and the symmetric part on the diagonal
// blocks. Exact zeros are those of the structure (J's zeros, zeros of A and W):
// a sum of products that cancels to zero in one order and not in another
// would be classed differently, which needs values chosen for it.
#include <algorithm>
#include <cmath>
#include <limits>

#include "buffer_placer.h"

#include "summed/summed_internal.h"

namespace tarvex {
namespace summed_detail {

namespace {

// Classes of a sum of infinities.
enum Class : unsigned char { kNone = 0, kPlus = 1, kMinus = 2, kNaN = 3 };

inline Class combined(Class sofar, Class term) {
    if (sofar == kNone) return term;
    return sofar == term ? sofar : kNaN;
}

// An infinity of sign `infinity` (kPlusInfinity or kMinusInfinity) times a
// finite factor.
inline Class product(unsigned char infinity, double factor) {
    if (factor == 0.0) return kNaN;
    return (factor > 0) == (infinity == kPlusInfinity) ? kPlus : kMinus;
}

inline double valueOf(Class c) {
    switch (c) {
        case kPlus: return std::numeric_limits<double>::infinity();
        case kMinus: return -std::numeric_limits<double>::infinity();
        case kNaN: return std::numeric_limits<double>::quiet_NaN();
        case kNone: break;
    }
    return 0.0;  // no infinity: not reached for a plan of this class
}

// The scratch space at the start of the working space: A^1 .. A^K (row-major,
// d x d each), two derivative matrices, the classes, and vectors.
struct Scratch {
    std::size_t powers, M, M2, classes, u, wv, y, doubles;
};

Scratch scratchFor(std::size_t dim, std::size_t numLag) {
    const std::size_t square = saturatingProduct(dim, dim);
    Scratch s{};
    BufferPlacer placer;
    s.powers = placer.take(saturatingProduct(numLag, square));
    s.M = placer.take(square);
    s.M2 = placer.take(square);
    s.classes = placer.take(square);
    s.u = placer.take(saturatingProduct(numLag, dim));
    s.wv = placer.take(saturatingProduct(numLag, dim));
    s.y = placer.take(saturatingProduct(2, dim));
    s.doubles = placer.total();
    return s;
}

struct Factors {
    std::size_t dim, numLag;
    const double* powers;  // A^q at powers + (q - 1) * dim * dim, q >= 1
    ConstView W;
    const double* At;  // A' row-major (the input, column-major A)
    double* u;
    double* wv;
    double* y;

    // A^q(j, c), A^0 the identity.
    double power(std::size_t q, std::size_t j, std::size_t c) const {
        if (q == 0) return j == c ? 1.0 : 0.0;
        return powers[(q - 1) * dim * dim + j * dim + c];
    }
    // out = W (A^q e_c), or W' (A^q e_c).
    void weightedColumn(std::size_t q, std::size_t c, bool transposed, double* out) const {
        for (std::size_t i = 0; i < dim; ++i) {
            double sum = 0.0;
            for (std::size_t k = 0; k < dim; ++k)
                sum += (transposed ? W.data[k * W.ld + i] : W.data[i * W.ld + k]) * power(q, k, c);
            out[i] = sum;
        }
    }
    // out = A' in.
    void timesAt(const double* in, double* out) const {
        for (std::size_t i = 0; i < dim; ++i) {
            double sum = 0.0;
            for (std::size_t k = 0; k < dim; ++k) sum += At[i * dim + k] * in[k];
            out[i] = sum;
        }
    }
    // SF(s, p) = (A^n' W A^m)(a, b).
    double stackedForm(std::size_t n, std::size_t a, std::size_t m, std::size_t b) const {
        weightedColumn(m, b, false, y);
        double sum = 0.0;
        for (std::size_t k = 0; k < dim; ++k) sum += power(n, k, a) * y[k];
        return sum;
    }
    // M(i, j) = the derivative of (A^n' W A^m)(a, b) with respect to A(i, j).
    void derivative(std::size_t n, std::size_t a, std::size_t m, std::size_t b, double* M) const {
        std::fill(M, M + dim * dim, 0.0);
        if (n > 0) {
            weightedColumn(m, b, false, u);  // u_r = A^r' W A^m e_b
            for (std::size_t r = 1; r < n; ++r) timesAt(u + (r - 1) * dim, u + r * dim);
        }
        if (m > 0) {
            weightedColumn(n, a, true, wv);  // w_r = A^r' W' A^n e_a
            for (std::size_t r = 1; r < m; ++r) timesAt(wv + (r - 1) * dim, wv + r * dim);
        }
        for (std::size_t i = 0; i < dim; ++i)
            for (std::size_t j = 0; j < dim; ++j) {
                double sum = 0.0;
                for (std::size_t r = 0; r < n; ++r) sum += u[r * dim + i] * power(n - 1 - r, j, a);
                for (std::size_t r = 0; r < m; ++r) sum += wv[r * dim + i] * power(m - 1 - r, j, b);
                M[i * dim + j] = sum;
            }
    }
};

}  // namespace

std::size_t nonFiniteScratchDoubles(std::size_t dim, std::size_t numLag) { return scratchFor(dim, numLag).doubles; }

double nonFiniteCovariance(const SummedPlan& plan, const PlanLayout& L, ConstView W, const double* A1,
                           double* gradA) {
    const std::size_t dim = L.dim, K = L.numLag, dimE = L.dimE, square = dim * dim;
    double* scratch = plan.buffer.data() + L.work;
    const Scratch S = scratchFor(dim, K);
    double* powers = scratch + S.powers;
    transposeInto(A1, dim, dim, powers);
    for (std::size_t q = 2; q <= K; ++q)
        for (std::size_t i = 0; i < dim; ++i)
            for (std::size_t j = 0; j < dim; ++j) {
                double sum = 0.0;
                for (std::size_t k = 0; k < dim; ++k)
                    sum += powers[(q - 2) * square + i * dim + k] * powers[k * dim + j];
                powers[(q - 1) * square + i * dim + j] = sum;
            }
    const Factors factors{dim, K, powers, W, A1, scratch + S.u, scratch + S.wv, scratch + S.y};
    // The engines' block derivative is the plain derivative for a symmetric W and at numLag 2.
    const bool plainDerivative = plan.form == SummedForm::stacked || K == 2;

    Class f = kNone;
    unsigned char* classes = reinterpret_cast<unsigned char*>(scratch + S.classes);
    std::fill(classes, classes + square, static_cast<unsigned char>(kNone));
    std::size_t nanEntries = 0;
    double* M = scratch + S.M;
    double* M2 = scratch + S.M2;
    const unsigned char* map = reinterpret_cast<const unsigned char*>(plan.buffer.data() + L.infinities);
    for (std::size_t e = 0; e < dimE * dimE; ++e) {
        const unsigned char infinity = map[e];
        if (infinity == kFinite) continue;
        // C(p, s) meets SF(s, p) and G_ij(s, p).
        const std::size_t p = e % dimE, s = e / dimE;
        const std::size_t n = s / dim, a = s % dim, m = p / dim, b = p % dim;
        if (f != kNaN) f = combined(f, product(infinity, factors.stackedForm(n, a, m, b)));
        if (gradA != nullptr && nanEntries < square) {
            if (n == 0 && m == 0) {
                std::fill(M, M + square, 0.0);  // the first block's weight W does not depend on A
            } else if (plainDerivative || n < m) {
                factors.derivative(n, a, m, b, M);
            } else if (n > m) {
                factors.derivative(m, b, n, a, M);
            } else {
                factors.derivative(n, a, n, b, M);
                factors.derivative(n, b, n, a, M2);
                for (std::size_t k = 0; k < square; ++k) M[k] = 0.5 * M[k] + 0.5 * M2[k];
            }
            for (std::size_t k = 0; k < square; ++k) {
                if (classes[k] == kNaN) continue;
                classes[k] = combined(static_cast<Class>(classes[k]), product(infinity, M[k]));
                if (classes[k] == kNaN) ++nanEntries;
            }
        }
        if (f == kNaN && (gradA == nullptr || nanEntries == square)) break;
    }
    if (gradA != nullptr)
        for (std::size_t i = 0; i < dim; ++i)
            for (std::size_t j = 0; j < dim; ++j) gradA[i + j * dim] = valueOf(static_cast<Class>(classes[i * dim + j]));
    return valueOf(f);
}

}  // namespace summed_detail
}  // namespace tarvex
