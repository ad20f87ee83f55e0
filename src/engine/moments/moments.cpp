// Moments in one pass over the steps. Every block of momentsBlockSteps steps
// is summed into a flat slot in ascending t; the slots are added in ascending
// block order (block_sums.h). In a slot the sums are row-major, except the
// posCovE sum, which keeps the pages' own column-major layout so that every
// page is read once, in memory order.
#include "moments/moments.h"

#include <emmintrin.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "block_sums.h"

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

// acc[j] += s * y[j], j < n; two entries per vector, the same operations on each.
inline void addScaled(double* acc, double s, const double* y, std::size_t n) {
    const __m128d scale = _mm_set1_pd(s);
    std::size_t j = 0;
    for (; j + 2 <= n; j += 2)
        _mm_storeu_pd(acc + j, _mm_add_pd(_mm_loadu_pd(acc + j), _mm_mul_pd(scale, _mm_loadu_pd(y + j))));
    for (; j < n; ++j) acc[j] += s * y[j];
}

// acc[j] += y[j].
inline void addValues(double* acc, const double* y, std::size_t n) {
    std::size_t j = 0;
    for (; j + 2 <= n; j += 2) _mm_storeu_pd(acc + j, _mm_add_pd(_mm_loadu_pd(acc + j), _mm_loadu_pd(y + j)));
    for (; j < n; ++j) acc[j] += y[j];
}

// acc[j] += y[j] + s * mu[j]: a covariance column made a second-moment column.
inline void addCentered(double* acc, const double* y, double s, const double* mu, std::size_t n) {
    const __m128d scale = _mm_set1_pd(s);
    std::size_t j = 0;
    for (; j + 2 <= n; j += 2) {
        const __m128d second = _mm_add_pd(_mm_loadu_pd(y + j), _mm_mul_pd(scale, _mm_loadu_pd(mu + j)));
        _mm_storeu_pd(acc + j, _mm_add_pd(_mm_loadu_pd(acc + j), second));
    }
    for (; j < n; ++j) acc[j] += y[j] + s * mu[j];
}

// Adds steps [tBegin, tEnd) to the slot, in ascending t.
void addSteps(const SlotLayout& L, const StepArrays& steps, std::size_t tBegin, std::size_t tEnd, bool centered,
              double* slot) {
    const std::size_t dim = L.dim, dimE = L.dimE;
    for (std::size_t t = tBegin; t < tEnd; ++t) {
        const double* x1 = steps.xtp1 + t * dim;
        const double* x = steps.xt + t * dim;
        const double* mu = steps.posMeanE + t * dimE;
        const double* page = steps.posCovE + t * dimE * dimE;
        for (std::size_t a = 0; a < dim; ++a) {
            addScaled(slot + L.xtp1_xtp1 + a * dim, x1[a], x1, dim);
            addScaled(slot + L.xtp1_xt + a * dim, x1[a], x, dim);
            addScaled(slot + L.xt_xt + a * dim, x[a], x, dim);
            addScaled(slot + L.xtp1_posMeanE + a * dimE, x1[a], mu, dimE);
            addScaled(slot + L.xt_posMeanE + a * dimE, x[a], mu, dimE);
        }
        double* cov = slot + L.posCovE;
        for (std::size_t s = 0; s < dimE; ++s) {
            if (centered)
                addCentered(cov + s * dimE, page + s * dimE, mu[s], mu, dimE);
            else
                addValues(cov + s * dimE, page + s * dimE, dimE);
        }
    }
}

// Splits [0, count) into `workers` contiguous ranges, the first on the calling
// thread; the first exception of any range is rethrown after all have joined.
void forEachRange(std::size_t count, unsigned workers, const std::function<void(std::size_t, std::size_t)>& run) {
    if (workers <= 1) {
        run(0, count);
        return;
    }
    std::vector<std::exception_ptr> failures(workers);
    auto guarded = [&](unsigned w) {
        try {
            run(count * w / workers, count * (w + 1) / workers);
        } catch (...) {
            failures[w] = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(workers - 1);
    try {
        for (unsigned w = 1; w < workers; ++w) pool.emplace_back(guarded, w);
    } catch (...) {
        for (std::thread& thread : pool) thread.join();
        throw;
    }
    guarded(0);
    for (std::thread& thread : pool) thread.join();
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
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
                       unsigned threads) {
    requireLag(numLag);
    const SlotLayout L = slotLayout(dim, numLag);
    const std::size_t blocks = blockCount(steps.T, momentsBlockSteps);
    const unsigned workers = workerCount(threads, blocks);
    std::vector<double> total(L.values);
    sumBlocksInOrder(
        blocks, L.values, roundBlocks(blocks, L.values, workers),
        [&](std::size_t count, const std::function<void(std::size_t, std::size_t)>& run) {
            forEachRange(count, workerCount(threads, count), run);
        },
        [&](std::size_t bBegin, std::size_t bEnd, double* slots) {
            for (std::size_t b = bBegin; b < bEnd; ++b) {
                double* slot = slots + (b - bBegin) * L.values;
                std::fill(slot, slot + L.values, 0.0);
                addSteps(L, steps, b * momentsBlockSteps, std::min(steps.T, (b + 1) * momentsBlockSteps), centered,
                         slot);
            }
        },
        total.data());

    Moments m;
    m.dim = dim;
    m.numLag = numLag;
    m.T = steps.T;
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
    sum.T = saturatingSum(a.T, b.T);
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
