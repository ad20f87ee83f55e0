// Moments in one pass over the steps. Every block of momentsBlockSteps steps
// is summed from zero in ascending t; the block sums are added in ascending
// block order (as block_sums.h adds them). A step's states and mean are
// copied next to each other, z = [x1; x; mu], so that the five product sums
// are the rows of one trapezoid: row r (x1 for r < dim, then x) times
// z(r ..), which holds the upper triangles of the two symmetric sums and the
// whole of the other three. The posCovE sum keeps the pages' own
// column-major layout, so every page is read once, in memory order. The
// steps are taken in groups of up to kMaxGroupSteps: each entry is loaded
// once per group and the group's terms are added to it one step after the
// other, so the order of additions is that of one step at a time and only
// the traffic to the sums shrinks.
#include "moments/moments.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include <xmmintrin.h>

#include "block_sums.h"
#include "moments/moments_kernels.h"

namespace tarvex {

using moments_detail::kMaxGroupSteps;
using moments_detail::kRowPadding;
using moments_detail::MomentsKernels;

namespace {

// How far ahead a step's states and mean are fetched, in steps: the pages
// stream in on their own, these three short runs per step do not.
constexpr std::size_t kStatesAhead = 2 * kMaxGroupSteps;

std::size_t paddedToRow(std::size_t n) {
    const std::size_t padded = saturatingSum(n, kRowPadding - 1);
    return padded / kRowPadding * kRowPadding;
}

// Sizes and places of a pass: the offsets in a block's sums of `values`
// doubles (whole rows, so that each row starts on a 64-byte line), a round's
// slots of `slotStride` doubles each, and the scratch of one worker: a copy
// of its block's sums kept before a group (when steps are skipped), z and
// the row scales of a group, and the doubles that align the scratch's start.
struct PassLayout {
    std::size_t dim, dimE;
    std::size_t rows;   // 2 dim: the x1 rows, then the x rows
    std::size_t width;  // z = [x1; x; mu] (2 dim + dimE), padded with zeros to whole rows
    std::size_t products, pages;                                      // rows x width row-major, dimE x dimE
    std::size_t weightSum, skipped, notSecondMoment, negativeVariance;  // the block's tallies
    std::size_t values, slotStride;
    std::size_t kept, z, scales, scratchValues;  // a worker's scratch
};

PassLayout passLayout(std::size_t dim, std::size_t numLag) {
    PassLayout L;
    L.dim = dim;
    L.dimE = saturatingProduct(dim, numLag);
    L.rows = saturatingProduct(dim, 2);
    L.width = paddedToRow(saturatingSum(L.rows, L.dimE));
    L.products = 0;
    L.pages = saturatingProduct(L.rows, L.width);
    L.weightSum = saturatingSum(L.pages, saturatingProduct(L.dimE, L.dimE));
    L.skipped = saturatingSum(L.weightSum, 1);
    L.notSecondMoment = saturatingSum(L.skipped, 1);
    L.negativeVariance = saturatingSum(L.notSecondMoment, 1);
    L.values = saturatingSum(L.negativeVariance, 1);
    L.slotStride = paddedToRow(L.values);
    L.kept = 0;
    L.z = L.slotStride;
    L.scales = saturatingSum(L.z, saturatingProduct(kMaxGroupSteps, L.width));
    L.scratchValues = saturatingSum(L.scales, saturatingProduct(kMaxGroupSteps, L.rows));
    return L;
}

struct Pass {
    PassLayout L;
    StepArrays steps;
    MomentsOptions options;
    const MomentsKernels& kernels;
};

// Doubles whose first lies on a 64-byte line.
class LineAlignedValues {
public:
    explicit LineAlignedValues(std::size_t count) : values_(saturatingSum(count, kRowPadding), 0.0) {
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(values_.data());
        const std::size_t line = kRowPadding * sizeof(double);
        start_ = values_.data() + (line - address % line) % line / sizeof(double);
    }
    LineAlignedValues(const LineAlignedValues&) = delete;
    LineAlignedValues& operator=(const LineAlignedValues&) = delete;
    double* data() { return start_; }

private:
    std::vector<double> values_;
    double* start_;
};

// One worker's scratch, kept from round to round: the block it sums (a slot
// of the round), its group of steps, and whether it sums group by group.
class Worker {
public:
    // The z padding stays 0 from here on: only a step's own values are copied in.
    explicit Worker(const PassLayout& L) : scratch_(L.scratchValues) {}
    double* kept(const PassLayout& L) { return scratch_.data() + L.kept; }
    double* z(const PassLayout& L, std::size_t g) { return scratch_.data() + L.z + g * L.width; }
    double* scales(const PassLayout& L, std::size_t g) { return scratch_.data() + L.scales + g * L.rows; }

    double* block = nullptr;  // the slot being summed
    bool skipGroups = false;
    const double* pages[kMaxGroupSteps];
    const double* means[kMaxGroupSteps];
    double weights[kMaxGroupSteps];
    std::size_t count = 0;

private:
    LineAlignedValues scratch_;
};

// Counts a step whose page says what the data cannot be; mu is its mean.
// The whole diagonal is read either way (no branch per entry).
void checkStep(const PassLayout& L, bool centered, const double* mu, const double* page, double* block) {
    const std::size_t dimE = L.dimE;
    bool flagged = false;
    if (centered) {
        for (std::size_t p = 0; p < dimE; ++p) flagged |= page[p * dimE + p] < 0.0;
        block[L.negativeVariance] += flagged ? 1.0 : 0.0;
        return;
    }
    for (std::size_t p = 0; p < dimE; ++p) {
        const double c = page[p * dimE + p], m2 = mu[p] * mu[p];
        flagged |= m2 - c > kSecondMomentTolerance * std::max(m2, std::fabs(c));
    }
    block[L.notSecondMoment] += flagged ? 1.0 : 0.0;
}

// Asks for the cache lines of values[0 .. n).
void prefetchValues(const double* values, std::size_t n) {
    if (n == 0) return;
    const char* first = reinterpret_cast<const char*>(values);
    const char* last = reinterpret_cast<const char*>(values + n) - 1;
    for (const char* p = first; p < last; p += 64) _mm_prefetch(p, _MM_HINT_T0);
    _mm_prefetch(last, _MM_HINT_T0);
}

// The worker's group into its block: the terms of its steps, then T and the
// checks of each step in ascending t.
void addGroup(const Pass& pass, Worker& worker) {
    const PassLayout& L = pass.L;
    double* block = worker.block;
    moments_detail::GroupTerms terms;
    terms.rowSums = block + L.products;
    terms.stride = L.width;
    terms.rows = L.rows;
    terms.width = L.width;
    terms.z = worker.z(L, 0);
    terms.zStride = L.width;
    terms.scales = worker.scales(L, 0);
    terms.pageSums = block + L.pages;
    terms.dimE = L.dimE;
    terms.pages = worker.pages;
    terms.means = worker.means;
    terms.weights = pass.options.stepWeights != nullptr ? worker.weights : nullptr;
    terms.centered = pass.options.centered;
    terms.steps = worker.count;
    pass.kernels.addGroup(terms);
    // The pages' diagonals are in the cache now.
    for (std::size_t g = 0; g < worker.count; ++g) {
        block[L.weightSum] += worker.weights[g];
        checkStep(L, pass.options.centered, worker.means[g], worker.pages[g], block);
    }
    worker.count = 0;
}

// The same, taken back when the group leaves a NaN or an infinity in the
// sums: then the group is added again without its steps that hold one,
// which are counted as skipped.
void addGroupSkippingNonFinite(const Pass& pass, Worker& worker) {
    const PassLayout& L = pass.L;
    double *block = worker.block, *kept = worker.kept(L);
    std::copy(block, block + L.values, kept);
    const std::size_t count = worker.count;
    addGroup(pass, worker);
    if (pass.kernels.allFinite(block, L.values)) return;
    std::copy(kept, kept + L.values, block);
    const std::size_t filled = L.rows + L.dimE;
    for (std::size_t g = 0; g < count; ++g) {
        if (!pass.kernels.allFinite(worker.z(L, g), filled) ||
            !pass.kernels.allFinite(worker.pages[g], L.dimE * L.dimE)) {
            block[L.skipped] += 1.0;
            continue;
        }
        const std::size_t to = worker.count++;
        if (to == g) continue;
        pass.kernels.copy(worker.z(L, to), worker.z(L, g), L.width);
        pass.kernels.copy(worker.scales(L, to), worker.scales(L, g), L.rows);
        worker.pages[to] = worker.pages[g];
        worker.means[to] = worker.z(L, to) + L.rows;
        worker.weights[to] = worker.weights[g];
    }
    if (worker.count > 0) addGroup(pass, worker);
}

// Adds the kept steps of [t0, t1) to the worker's block in ascending t,
// group by group (each group taken back when it holds a non-finite step,
// with skipGroups).
void sumSteps(const Pass& pass, std::size_t t0, std::size_t t1, bool skipGroups, Worker& worker) {
    const PassLayout& L = pass.L;
    const StepArrays& steps = pass.steps;
    const double* stepWeights = pass.options.stepWeights;
    const std::size_t dim = L.dim, dimE = L.dimE;
    auto flush = skipGroups ? addGroupSkippingNonFinite : addGroup;
    for (std::size_t t = t0; t < t1; ++t) {
        const double w = stepWeights != nullptr ? stepWeights[t] : 1.0;
        if (w == 0.0) continue;
        if (t + kStatesAhead < t1) {
            const std::size_t ahead = t + kStatesAhead;
            prefetchValues(steps.xtp1 + ahead * dim, dim);
            prefetchValues(steps.xt + ahead * dim, dim);
            prefetchValues(steps.posMeanE + ahead * dimE, dimE);
        }
        double* z = worker.z(L, worker.count);
        pass.kernels.copy(z, steps.xtp1 + t * dim, dim);
        pass.kernels.copy(z + dim, steps.xt + t * dim, dim);
        pass.kernels.copy(z + L.rows, steps.posMeanE + t * dimE, dimE);
        double* scales = worker.scales(L, worker.count);
        if (stepWeights != nullptr)
            for (std::size_t r = 0; r < L.rows; ++r) scales[r] = w * z[r];
        else
            pass.kernels.copy(scales, z, L.rows);
        worker.pages[worker.count] = steps.posCovE + t * dimE * dimE;
        worker.means[worker.count] = z + L.rows;
        worker.weights[worker.count] = w;
        if (++worker.count == kMaxGroupSteps) flush(pass, worker);
    }
    if (worker.count > 0) flush(pass, worker);
}

// Block b into its slot. Skipping non-finite steps costs nothing while the
// data are finite: a NaN or an infinity in a summed step leaves a non-finite
// value in the block's sums (each value meets a product or a sum of its own),
// and only then is the block summed again, group by group, each group's sums
// kept before it is added and taken back when it holds such a step. A worker
// that met one sums its next block that way too, until a block has none.
void sumBlock(const Pass& pass, std::size_t b, Worker& worker, double* slot) {
    const PassLayout& L = pass.L;
    const std::size_t t0 = b * momentsBlockSteps, t1 = std::min(pass.steps.T, t0 + momentsBlockSteps);
    worker.block = slot;
    std::fill(slot, slot + L.values, 0.0);
    if (!pass.options.skipNonFinite) {
        sumSteps(pass, t0, t1, false, worker);
        return;
    }
    if (!worker.skipGroups) {
        sumSteps(pass, t0, t1, false, worker);
        if (pass.kernels.allFinite(slot, L.values)) return;
        std::fill(slot, slot + L.values, 0.0);
    }
    sumSteps(pass, t0, t1, true, worker);
    worker.skipGroups = slot[L.skipped] > 0.0;
}

// total = ((0 + s_0) + s_1) + ... over the blocks in ascending order, s_b the
// sums of block b: the order of block_sums.h, with slots that start on
// 64-byte lines and workers that keep their scratch from round to round.
// A round's blocks are shared out among the workers in contiguous ranges;
// then each entry of the total takes the round's slots in order.
void sumBlocks(const Pass& pass, CallWorkers& workers, unsigned parts, double* total) {
    const PassLayout& L = pass.L;
    const std::size_t blocks = blockCount(pass.steps.T, momentsBlockSteps);
    std::fill(total, total + L.values, 0.0);
    if (blocks == 0) return;
    const std::size_t round = std::max<std::size_t>(std::min(roundBlocks(blocks, L.values, parts), blocks), 1);
    LineAlignedValues slots(saturatingProduct(round, L.slotStride));
    std::vector<std::unique_ptr<Worker>> scratch;
    for (unsigned k = 0; k < parts; ++k) scratch.push_back(std::unique_ptr<Worker>(new Worker(L)));
    CallInterrupt* interrupt = workers.interrupt();
    for (std::size_t first = 0; first < blocks; first += round) {
        const std::size_t count = std::min(round, blocks - first);
        const unsigned n = static_cast<unsigned>(std::min<std::size_t>(parts, count));
        // Every worker asks before it takes a block and before each block
        // (worker 0, the calling thread, asks the host even when the others
        // have taken every block), and the calling thread once more after
        // the round.
        std::atomic<std::size_t> next{0};
        workers.run(n, [&](unsigned k) {
            interruptionPoint(interrupt);
            for (std::size_t i = next++; i < count; i = next++) {
                interruptionPoint(interrupt);
                sumBlock(pass, first + i, *scratch[k], slots.data() + i * L.slotStride);
            }
        });
        interruptionPoint(interrupt);
        auto fold = [&](std::size_t vBegin, std::size_t vEnd) {
            for (std::size_t i = 0; i < count; ++i) {
                const double* slot = slots.data() + i * L.slotStride;
                for (std::size_t v = vBegin; v < vEnd; ++v) total[v] += slot[v];
            }
        };
        constexpr std::size_t serialFoldValues = std::size_t(1) << 16;  // below this, threads cost more
        if (n <= 1 || count * L.values < serialFoldValues) {
            fold(0, L.values);
        } else {
            workers.run(n, [&](unsigned k) { fold(L.values * k / n, L.values * (k + 1) / n); });
        }
    }
}

// M resized to rows x cols, and its row-major values.
double* resized(Matrix& M, std::size_t rows, std::size_t cols) {
    M.resize(rows, cols, false);
    return rows * cols == 0 ? nullptr : &M.data()[0];
}

Moments momentsOfTotal(const PassLayout& L, std::size_t numLag, bool centered, const double* total) {
    const std::size_t dim = L.dim, dimE = L.dimE;
    auto row = [&](std::size_t r) { return total + L.products + r * L.width; };
    Moments m;
    m.dim = dim;
    m.numLag = numLag;
    m.T = total[L.weightSum];
    m.skipped = static_cast<std::size_t>(total[L.skipped]);
    m.centered = centered;
    double* x1x1 = resized(m.xtp1_xtp1, dim, dim);
    double* x1x = resized(m.xtp1_xt, dim, dim);
    double* xx = resized(m.xt_xt, dim, dim);
    double* x1mu = resized(m.xtp1_posMeanE, dim, dimE);
    double* xmu = resized(m.xt_posMeanE, dim, dimE);
    double* cov = resized(m.posCovE, dimE, dimE);
    for (std::size_t a = 0; a < dim; ++a) {
        const double *x1Row = row(a), *xRow = row(dim + a);
        // The symmetric sums' lower triangles mirror their upper ones.
        for (std::size_t b = 0; b < dim; ++b) {
            x1x1[a * dim + b] = b >= a ? x1Row[b] : row(b)[a];
            xx[a * dim + b] = b >= a ? xRow[dim + b] : row(dim + b)[dim + a];
        }
        std::copy(x1Row + dim, x1Row + 2 * dim, x1x + a * dim);
        std::copy(x1Row + L.rows, x1Row + L.rows + dimE, x1mu + a * dimE);
        std::copy(xRow + L.rows, xRow + L.rows + dimE, xmu + a * dimE);
    }
    const double* pages = total + L.pages;
    for (std::size_t p = 0; p < dimE; ++p)
        for (std::size_t q = 0; q < dimE; ++q) cov[p * dimE + q] = pages[p + q * dimE];
    return m;
}

void requireLag(std::size_t numLag) {
    if (numLag == 0) throw std::invalid_argument("computeMoments: numLag must be at least 1");
}

// Workers of a pass over `blocks` blocks: no more than there are blocks.
unsigned passWorkers(unsigned workers, std::size_t blocks) {
    return static_cast<unsigned>(std::min<std::size_t>(std::max(1u, workers), std::max<std::size_t>(blocks, 1)));
}

}  // namespace

Moments computeMomentsWith(InstructionSet set, const StepArrays& steps, std::size_t dim, std::size_t numLag,
                           const MomentsOptions& options, CallWorkers& workers, MomentsChecks* checks) {
    requireLag(numLag);
    const Pass pass{passLayout(dim, numLag), steps, options, moments_detail::momentsKernels(set)};
    const PassLayout& L = pass.L;
    const std::size_t blocks = blockCount(steps.T, momentsBlockSteps);
    const unsigned parts = passWorkers(workers.size(), blocks);
    std::vector<double> total(L.values);
    sumBlocks(pass, workers, parts, total.data());
    if (checks != nullptr) {
        checks->notSecondMoment = static_cast<std::size_t>(total[L.notSecondMoment]);
        checks->negativeVariance = static_cast<std::size_t>(total[L.negativeVariance]);
    }
    return momentsOfTotal(L, numLag, options.centered, total.data());
}

Moments computeMoments(const StepArrays& steps, std::size_t dim, std::size_t numLag, const MomentsOptions& options,
                       CallWorkers& workers, MomentsChecks* checks) {
    return computeMomentsWith(widestInstructionSet(), steps, dim, numLag, options, workers, checks);
}

Moments computeMoments(const StepArrays& steps, std::size_t dim, std::size_t numLag, bool centered,
                       unsigned threads, CallInterrupt* interrupt) {
    requireLag(numLag);
    CallWorkers workers(workerCount(threads, blockCount(steps.T, momentsBlockSteps)), interrupt);
    MomentsOptions options;
    options.centered = centered;
    return computeMoments(steps, dim, numLag, options, workers);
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

namespace {

// The six sums in the order of MomentsView.
std::array<const Matrix*, 6> sumsOf(const Moments& moments) {
    return {&moments.xtp1_xtp1, &moments.xtp1_xt, &moments.xt_xt, &moments.xtp1_posMeanE, &moments.xt_posMeanE,
            &moments.posCovE};
}

}  // namespace

std::size_t momentsValueCount(const Moments& moments) {
    std::size_t total = 0;
    for (const Matrix* M : sumsOf(moments)) total = saturatingSum(total, saturatingProduct(M->size1(), M->size2()));
    return total;
}

MomentsView storeColumnMajorMoments(const Moments& moments, double* values) {
    const std::array<const Matrix*, 6> sums = sumsOf(moments);
    const double* starts[6];
    for (int k = 0; k < 6; ++k) {
        storeColumnMajor(*sums[k], values);
        starts[k] = values;
        values += sums[k]->size1() * sums[k]->size2();
    }
    MomentsView view;
    view.dim = moments.dim;
    view.numLag = moments.numLag;
    view.T = moments.T;
    view.xtp1_xtp1 = starts[0];
    view.xtp1_xt = starts[1];
    view.xt_xt = starts[2];
    view.xtp1_posMeanE = starts[3];
    view.xt_posMeanE = starts[4];
    view.posCovE = starts[5];
    return view;
}

ColumnMajorMoments columnMajorMoments(const Moments& moments) {
    ColumnMajorMoments result;
    result.values.resize(momentsValueCount(moments));
    result.view = storeColumnMajorMoments(moments, result.values.data());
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
    const std::size_t dimE = saturatingProduct(dim, numLag);
    const std::size_t square = saturatingProduct(dim, dim), wide = saturatingProduct(dim, dimE);
    const std::size_t values = saturatingSum(saturatingSum(saturatingProduct(square, 3), saturatingProduct(wide, 2)),
                                             saturatingProduct(dimE, dimE));
    return saturatingSum(sizeof(Moments), saturatingProduct(values, sizeof(double)));
}

std::size_t momentsWorkingBytes(std::size_t dim, std::size_t numLag, std::size_t T, unsigned threads) {
    if (numLag == 0) return 0;
    const PassLayout L = passLayout(dim, numLag);
    const std::size_t blocks = blockCount(T, momentsBlockSteps);
    const unsigned parts = passWorkers(workerCount(threads, blocks), blocks);
    // The total, a round of slots and each worker's scratch (each of the
    // last two with the doubles that align it), and the workers themselves.
    const std::size_t round = std::min(roundBlocks(blocks, L.values, parts), blocks);
    const std::size_t slots = saturatingSum(saturatingProduct(round, L.slotStride), kRowPadding);
    const std::size_t scratch = saturatingProduct(parts, saturatingSum(L.scratchValues, kRowPadding));
    const std::size_t values = saturatingSum(saturatingSum(L.values, slots), scratch);
    return saturatingSum(saturatingProduct(values, sizeof(double)),
                         saturatingProduct(parts, sizeof(Worker) + sizeof(std::unique_ptr<Worker>)));
}

}  // namespace tarvex
