// Moments in one pass over the steps. Every block of momentsBlockSteps steps
// is summed into a flat slot in ascending t; the slots are added in ascending
// block order (block_sums.h). In a slot the sums are row-major, except the
// posCovE sum, which keeps the pages' own column-major layout so that every
// page is read once, in memory order.
#include "moments/moments.h"

#include <emmintrin.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

#include "block_sums.h"
#include "worker_ranges.h"

namespace tarvex {

namespace {

// Offsets of the six sums in a slot of `values` doubles.
struct SlotLayout {
    std::size_t dim, dimE;
    std::size_t xtp1_xtp1, xtp1_xt, xt_xt, xtp1_posMeanE, xt_posMeanE, posCovE, values;
};

SlotLayout slotLayout(std::size_t dim, std::size_t numLag) {
    SlotLayout s;
    s.dim = dim;
    s.dimE = saturatingProduct(dim, numLag);
    const std::size_t square = saturatingProduct(dim, dim), wide = saturatingProduct(dim, s.dimE);
    s.xtp1_xtp1 = 0;
    s.xtp1_xt = square;
    s.xt_xt = saturatingSum(s.xtp1_xt, square);
    s.xtp1_posMeanE = saturatingSum(s.xt_xt, square);
    s.xt_posMeanE = saturatingSum(s.xtp1_posMeanE, wide);
    s.posCovE = saturatingSum(s.xt_posMeanE, wide);
    s.values = saturatingSum(s.posCovE, saturatingProduct(s.dimE, s.dimE));
    return s;
}

// Up to four steps at a time: every slot entry is loaded once, the steps'
// terms are added to it one after the other in ascending t, and it is stored,
// so the order of additions is that of one step at a time and only the
// traffic to the slot shrinks. Two entries per vector, the same operations on
// each; the scalar tails do the same.
constexpr std::size_t kGroup = 4;

// acc[j] += s[g] * y[g][j] for g = 0 .. G-1 in order, j < n (G = 1 or 4,
// written out so that the factors stay in registers).
template <std::size_t G>
inline void addScaled(double* acc, const double* s, const double* const* y, std::size_t n);

template <>
inline void addScaled<1>(double* acc, const double* s, const double* const* y, std::size_t n) {
    const __m128d s0 = _mm_set1_pd(s[0]);
    const double* y0 = y[0];
    std::size_t j = 0;
    for (; j + 2 <= n; j += 2)
        _mm_storeu_pd(acc + j, _mm_add_pd(_mm_loadu_pd(acc + j), _mm_mul_pd(s0, _mm_loadu_pd(y0 + j))));
    for (; j < n; ++j) acc[j] += s[0] * y0[j];
}

template <>
inline void addScaled<4>(double* acc, const double* s, const double* const* y, std::size_t n) {
    const __m128d s0 = _mm_set1_pd(s[0]), s1 = _mm_set1_pd(s[1]), s2 = _mm_set1_pd(s[2]), s3 = _mm_set1_pd(s[3]);
    const double *y0 = y[0], *y1 = y[1], *y2 = y[2], *y3 = y[3];
    std::size_t j = 0;
    for (; j + 2 <= n; j += 2) {
        __m128d v = _mm_add_pd(_mm_loadu_pd(acc + j), _mm_mul_pd(s0, _mm_loadu_pd(y0 + j)));
        v = _mm_add_pd(v, _mm_mul_pd(s1, _mm_loadu_pd(y1 + j)));
        v = _mm_add_pd(v, _mm_mul_pd(s2, _mm_loadu_pd(y2 + j)));
        _mm_storeu_pd(acc + j, _mm_add_pd(v, _mm_mul_pd(s3, _mm_loadu_pd(y3 + j))));
    }
    for (; j < n; ++j) acc[j] = (((acc[j] + s[0] * y0[j]) + s[1] * y1[j]) + s[2] * y2[j]) + s[3] * y3[j];
}

// acc[j] += y[g][j] for g in order; centred: acc[j] += y[g][j] + s[g] * mu[g][j],
// each covariance entry made a second-moment entry first.
template <std::size_t G>
inline void addColumns(double* acc, const double* const* y, bool centered, const double* s,
                       const double* const* mu, std::size_t n);

template <>
inline void addColumns<1>(double* acc, const double* const* y, bool centered, const double* s,
                          const double* const* mu, std::size_t n) {
    const double *y0 = y[0], *m0 = mu[0];
    std::size_t j = 0;
    if (centered) {
        const __m128d s0 = _mm_set1_pd(s[0]);
        for (; j + 2 <= n; j += 2)
            _mm_storeu_pd(acc + j, _mm_add_pd(_mm_loadu_pd(acc + j),
                                              _mm_add_pd(_mm_loadu_pd(y0 + j), _mm_mul_pd(s0, _mm_loadu_pd(m0 + j)))));
        for (; j < n; ++j) acc[j] += y0[j] + s[0] * m0[j];
        return;
    }
    for (; j + 2 <= n; j += 2) _mm_storeu_pd(acc + j, _mm_add_pd(_mm_loadu_pd(acc + j), _mm_loadu_pd(y0 + j)));
    for (; j < n; ++j) acc[j] += y0[j];
}

template <>
inline void addColumns<4>(double* acc, const double* const* y, bool centered, const double* s,
                          const double* const* mu, std::size_t n) {
    const double *y0 = y[0], *y1 = y[1], *y2 = y[2], *y3 = y[3];
    std::size_t j = 0;
    if (centered) {
        const double *m0 = mu[0], *m1 = mu[1], *m2 = mu[2], *m3 = mu[3];
        const __m128d s0 = _mm_set1_pd(s[0]), s1 = _mm_set1_pd(s[1]), s2 = _mm_set1_pd(s[2]), s3 = _mm_set1_pd(s[3]);
        for (; j + 2 <= n; j += 2) {
            __m128d v = _mm_add_pd(_mm_loadu_pd(acc + j), _mm_add_pd(_mm_loadu_pd(y0 + j), _mm_mul_pd(s0, _mm_loadu_pd(m0 + j))));
            v = _mm_add_pd(v, _mm_add_pd(_mm_loadu_pd(y1 + j), _mm_mul_pd(s1, _mm_loadu_pd(m1 + j))));
            v = _mm_add_pd(v, _mm_add_pd(_mm_loadu_pd(y2 + j), _mm_mul_pd(s2, _mm_loadu_pd(m2 + j))));
            _mm_storeu_pd(acc + j, _mm_add_pd(v, _mm_add_pd(_mm_loadu_pd(y3 + j), _mm_mul_pd(s3, _mm_loadu_pd(m3 + j)))));
        }
        for (; j < n; ++j)
            acc[j] = (((acc[j] + (y0[j] + s[0] * m0[j])) + (y1[j] + s[1] * m1[j])) + (y2[j] + s[2] * m2[j])) +
                     (y3[j] + s[3] * m3[j]);
        return;
    }
    for (; j + 2 <= n; j += 2) {
        const __m128d v = _mm_add_pd(_mm_add_pd(_mm_loadu_pd(acc + j), _mm_loadu_pd(y0 + j)), _mm_loadu_pd(y1 + j));
        _mm_storeu_pd(acc + j, _mm_add_pd(_mm_add_pd(v, _mm_loadu_pd(y2 + j)), _mm_loadu_pd(y3 + j)));
    }
    for (; j < n; ++j) acc[j] = (((acc[j] + y0[j]) + y1[j]) + y2[j]) + y3[j];
}

// Adds steps t0 .. t0+G-1 to the slot. The two symmetric sums get their
// upper triangles only (x_a x_b and x_b x_a are the same product).
template <std::size_t G>
void addGroup(const SlotLayout& L, const StepArrays& steps, std::size_t t0, bool centered, double* slot) {
    const std::size_t dim = L.dim, dimE = L.dimE;
    const double *x1[G], *x[G], *mu[G], *page[G];
    for (std::size_t g = 0; g < G; ++g) {
        const std::size_t t = t0 + g;
        x1[g] = steps.xtp1 + t * dim;
        x[g] = steps.xt + t * dim;
        mu[g] = steps.posMeanE + t * dimE;
        page[g] = steps.posCovE + t * dimE * dimE;
    }
    double s1[G], s[G];
    const double *y1[G], *y[G];
    for (std::size_t a = 0; a < dim; ++a) {
        for (std::size_t g = 0; g < G; ++g) {
            s1[g] = x1[g][a];
            s[g] = x[g][a];
            y1[g] = x1[g] + a;
            y[g] = x[g] + a;
        }
        addScaled<G>(slot + L.xtp1_xtp1 + a * dim + a, s1, y1, dim - a);
        addScaled<G>(slot + L.xtp1_xt + a * dim, s1, x, dim);
        addScaled<G>(slot + L.xt_xt + a * dim + a, s, y, dim - a);
        addScaled<G>(slot + L.xtp1_posMeanE + a * dimE, s1, mu, dimE);
        addScaled<G>(slot + L.xt_posMeanE + a * dimE, s, mu, dimE);
    }
    const double* column[G];
    double* cov = slot + L.posCovE;
    for (std::size_t c = 0; c < dimE; ++c) {
        for (std::size_t g = 0; g < G; ++g) {
            column[g] = page[g] + c * dimE;
            s[g] = mu[g][c];
        }
        addColumns<G>(cov + c * dimE, column, centered, s, mu, dimE);
    }
}

// Adds steps [tBegin, tEnd) to the slot, in ascending t.
void addSteps(const SlotLayout& L, const StepArrays& steps, std::size_t tBegin, std::size_t tEnd, bool centered,
              double* slot) {
    std::size_t t = tBegin;
    for (; t + kGroup <= tEnd; t += kGroup) addGroup<kGroup>(L, steps, t, centered, slot);
    for (; t < tEnd; ++t) addGroup<1>(L, steps, t, centered, slot);
}

// The lower triangles of the two symmetric sums from their upper ones.
void mirrorSymmetricSums(const SlotLayout& L, double* total) {
    for (std::size_t offset : {L.xtp1_xtp1, L.xt_xt})
        for (std::size_t a = 0; a < L.dim; ++a)
            for (std::size_t b = 0; b < a; ++b) total[offset + a * L.dim + b] = total[offset + b * L.dim + a];
}

Matrix rowMajorMatrix(const double* values, std::size_t rows, std::size_t cols) {
    Matrix M(rows, cols);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) M(i, j) = values[i * cols + j];
    return M;
}

void requireLag(std::size_t numLag) {
    if (numLag == 0) throw std::invalid_argument("computeMoments: numLag must be at least 1");
}

}  // namespace

Moments computeMoments(const StepArrays& steps, std::size_t dim, std::size_t numLag, bool centered,
                       unsigned threads, CallInterrupt* interrupt) {
    requireLag(numLag);
    const SlotLayout L = slotLayout(dim, numLag);
    const std::size_t blocks = blockCount(steps.T, momentsBlockSteps);
    const unsigned workers = workerCount(threads, blocks);
    std::vector<double> total(L.values);
    sumBlocksInOrder(
        blocks, L.values, roundBlocks(blocks, L.values, workers),
        [&](std::size_t count, const std::function<void(std::size_t, std::size_t)>& run) {
            forEachRange(count, workerCount(threads, count), run, interrupt);
        },
        [&](std::size_t bBegin, std::size_t bEnd, double* slots) {
            for (std::size_t b = bBegin; b < bEnd; ++b) {
                interruptionPoint(interrupt);
                double* slot = slots + (b - bBegin) * L.values;
                std::fill(slot, slot + L.values, 0.0);
                addSteps(L, steps, b * momentsBlockSteps, std::min(steps.T, (b + 1) * momentsBlockSteps), centered,
                         slot);
            }
        },
        total.data());
    mirrorSymmetricSums(L, total.data());

    Moments m;
    m.dim = dim;
    m.numLag = numLag;
    m.T = static_cast<double>(steps.T);
    m.centered = centered;
    m.xtp1_xtp1 = rowMajorMatrix(total.data() + L.xtp1_xtp1, dim, dim);
    m.xtp1_xt = rowMajorMatrix(total.data() + L.xtp1_xt, dim, dim);
    m.xt_xt = rowMajorMatrix(total.data() + L.xt_xt, dim, dim);
    m.xtp1_posMeanE = rowMajorMatrix(total.data() + L.xtp1_posMeanE, dim, L.dimE);
    m.xt_posMeanE = rowMajorMatrix(total.data() + L.xt_posMeanE, dim, L.dimE);
    m.posCovE = matrixFromColumnMajor(total.data() + L.posCovE, L.dimE, L.dimE);
    return m;
}

Moments addMoments(const Moments& a, const Moments& b) {
    if (a.dim != b.dim || a.numLag != b.numLag || a.centered != b.centered)
        throw std::invalid_argument("addMoments: the moments differ in dim, numLag or centered");
    Moments sum = a;
    sum.T = a.T + b.T;
    sum.skipped = saturatingSum(a.skipped, b.skipped);
    Matrix Moments::*const fields[] = {&Moments::xtp1_xtp1, &Moments::xtp1_xt, &Moments::xt_xt,
                                       &Moments::xtp1_posMeanE, &Moments::xt_posMeanE, &Moments::posCovE};
    for (Matrix Moments::*field : fields) {
        const Matrix& x = a.*field;
        const Matrix& y = b.*field;
        if (x.size1() != y.size1() || x.size2() != y.size2())
            throw std::invalid_argument("addMoments: the sums differ in size");
        Matrix& z = sum.*field;
        for (std::size_t i = 0; i < x.size1(); ++i)
            for (std::size_t j = 0; j < x.size2(); ++j) z(i, j) = x(i, j) + y(i, j);
    }
    return sum;
}

ColumnMajorMoments columnMajorMoments(const Moments& moments) {
    const Matrix* sums[] = {&moments.xtp1_xtp1, &moments.xtp1_xt, &moments.xt_xt, &moments.xtp1_posMeanE,
                            &moments.xt_posMeanE, &moments.posCovE};
    ColumnMajorMoments result;
    std::size_t total = 0;
    for (const Matrix* M : sums) total += M->size1() * M->size2();
    result.values.resize(total);
    const double* starts[6];
    std::size_t at = 0;
    for (int k = 0; k < 6; ++k) {
        storeColumnMajor(*sums[k], result.values.data() + at);
        starts[k] = result.values.data() + at;
        at += sums[k]->size1() * sums[k]->size2();
    }
    MomentsView& view = result.view;
    view.dim = moments.dim;
    view.numLag = moments.numLag;
    view.T = moments.T;
    view.xtp1_xtp1 = starts[0];
    view.xtp1_xt = starts[1];
    view.xt_xt = starts[2];
    view.xtp1_posMeanE = starts[3];
    view.xt_posMeanE = starts[4];
    view.posCovE = starts[5];
    return result;
}

Moments momentsFromView(const MomentsView& view) {
    const std::size_t dim = view.dim, dimE = saturatingProduct(view.dim, view.numLag);
    Moments m;
    m.dim = dim;
    m.numLag = view.numLag;
    m.T = view.T;
    m.xtp1_xtp1 = matrixFromColumnMajor(view.xtp1_xtp1, dim, dim);
    m.xtp1_xt = matrixFromColumnMajor(view.xtp1_xt, dim, dim);
    m.xt_xt = matrixFromColumnMajor(view.xt_xt, dim, dim);
    m.xtp1_posMeanE = matrixFromColumnMajor(view.xtp1_posMeanE, dim, dimE);
    m.xt_posMeanE = matrixFromColumnMajor(view.xt_posMeanE, dim, dimE);
    m.posCovE = matrixFromColumnMajor(view.posCovE, dimE, dimE);
    return m;
}

std::size_t momentsBytes(std::size_t dim, std::size_t numLag) {
    return saturatingSum(sizeof(Moments), saturatingProduct(slotLayout(dim, numLag).values, sizeof(double)));
}

std::size_t momentsWorkingBytes(std::size_t dim, std::size_t numLag, std::size_t T, unsigned threads) {
    if (numLag == 0) return 0;
    const std::size_t values = slotLayout(dim, numLag).values;
    const std::size_t blocks = blockCount(T, momentsBlockSteps);
    // The total and a round of slots.
    const std::size_t slots = saturatingSum(1, roundBlocks(blocks, values, workerCount(threads, blocks)));
    return saturatingProduct(saturatingProduct(slots, values), sizeof(double));
}

}  // namespace tarvex
