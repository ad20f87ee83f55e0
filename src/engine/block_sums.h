// Sums over steps whose bits do not depend on the thread count: the steps are
// cut into blocks of a fixed number of steps, each block is summed on its own
// (in ascending step order, by the caller's block function), and the block
// sums are added to a total that starts at zero, in ascending block order.
// Rounds of blocks run in parallel, each block into a slot of its own; then
// every entry of the total takes the round's slots in order (the entries
// shared out among the workers). Neither the round size nor the worker count
// changes a single addition. The rounds and the entries run on the call's
// workers (worker_ranges.h).
#ifndef TARVEX_BLOCK_SUMS_H
#define TARVEX_BLOCK_SUMS_H

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

#include "tarvex_engine.h"
#include "worker_ranges.h"

namespace tarvex {

// Blocks of `blockSteps` steps that cover T steps (the last may be shorter).
inline std::size_t blockCount(std::size_t T, std::size_t blockSteps) {
    return T / blockSteps + (T % blockSteps != 0 ? 1 : 0);
}

// Blocks computed at once before their slots are added: one when one worker
// runs (the least memory), otherwise a multiple of the workers whose slots
// hold about `slotBudgetBytes`, at most `blocks`.
inline std::size_t roundBlocks(std::size_t blocks, std::size_t values, unsigned workers,
                               std::size_t slotBudgetBytes = std::size_t(64) << 20) {
    if (blocks == 0) return 0;
    if (workers <= 1) return 1;
    const std::size_t slotBytes = std::max<std::size_t>(saturatingProduct(values, sizeof(double)), 1);
    const std::size_t perWorker = std::max<std::size_t>(slotBudgetBytes / slotBytes / workers, 1);
    return std::min(blocks, saturatingProduct(perWorker, workers));
}

// total[0 .. values) = ((0 + s_0) + s_1) + ... over the blocks in ascending
// order, s_b the sum of block b as sumRange(bBegin, bEnd, slots) writes it
// (block bBegin + i to slots + i * values). runRanges(count, run) calls
// run(begin, end) on disjoint ranges covering [0, count), possibly on
// several threads, and returns when all have finished; it is used for the
// blocks and for the entries.
template <class RunRanges, class SumRange>
void sumBlocksInOrder(std::size_t blocks, std::size_t values, std::size_t blocksPerRound, RunRanges runRanges,
                      SumRange sumRange, double* total) {
    std::fill(total, total + values, 0.0);
    if (blocks == 0 || values == 0) return;
    blocksPerRound = std::max<std::size_t>(std::min(blocksPerRound, blocks), 1);
    std::vector<double> slots(blocksPerRound * values);
    for (std::size_t first = 0; first < blocks; first += blocksPerRound) {
        const std::size_t count = std::min(blocksPerRound, blocks - first);
        runRanges(count, [&](std::size_t begin, std::size_t end) {
            sumRange(first + begin, first + end, slots.data() + begin * values);
        });
        // Each entry takes the round's slots in ascending block order; the
        // entries are shared out among the workers.
        auto fold = [&](std::size_t vBegin, std::size_t vEnd) {
            for (std::size_t b = 0; b < count; ++b) {
                const double* slot = slots.data() + b * values;
                for (std::size_t v = vBegin; v < vEnd; ++v) total[v] += slot[v];
            }
        };
        constexpr std::size_t serialFoldValues = std::size_t(1) << 16;  // below this, threads cost more
        if (count * values < serialFoldValues)
            fold(0, values);
        else
            runRanges(values, fold);
    }
}

// The same on the call's workers: each round's blocks, and then the entries,
// in contiguous ranges (forEachRange).
template <class SumRange>
void sumBlocksInOrder(std::size_t blocks, std::size_t values, std::size_t blocksPerRound, CallWorkers& workers,
                      SumRange sumRange, double* total) {
    sumBlocksInOrder(
        blocks, values, blocksPerRound,
        [&workers](std::size_t count, const std::function<void(std::size_t, std::size_t)>& run) {
            forEachRange(workers, count, run);
        },
        sumRange, total);
}

// The same total as sumBlocksInOrder, from per-step results formed a round
// of steps at a time (for engines that share work among all the steps of a
// call): rounds of `roundSteps` steps, rounded down to whole blocks (one at
// least). computeRound(t0, count, gradients, f) writes the `square` values of
// each step t of [t0, t0 + count) to gradients + (t - t0) * square and, when
// `withObjective`, its objective to f[t - t0]. Each block is summed from 0 in
// ascending t, gradient then objective, and the block sums are added to the
// total (square values, then f) in ascending block order.
template <class ComputeRound>
void sumStepsInRounds(std::size_t T, std::size_t blockSteps, std::size_t roundSteps, std::size_t square,
                      bool withObjective, ComputeRound computeRound, double* total) {
    const std::size_t values = square + (withObjective ? 1 : 0);
    std::fill(total, total + values, 0.0);
    if (T == 0 || values == 0) return;
    blockSteps = std::max<std::size_t>(blockSteps, 1);
    roundSteps = std::max(blockSteps, roundSteps / blockSteps * blockSteps);
    const std::size_t held = std::min(roundSteps, T);
    std::vector<double> gradients(held * square), f(withObjective ? held : 0), block(values);
    for (std::size_t t0 = 0; t0 < T; t0 += roundSteps) {
        const std::size_t count = std::min(roundSteps, T - t0);
        computeRound(t0, count, gradients.data(), f.data());
        for (std::size_t b0 = 0; b0 < count; b0 += blockSteps) {
            std::fill(block.begin(), block.end(), 0.0);
            for (std::size_t t = b0; t < std::min(count, b0 + blockSteps); ++t) {
                const double* g = gradients.data() + t * square;
                for (std::size_t e = 0; e < square; ++e) block[e] += g[e];
                if (withObjective) block[square] += f[t];
            }
            for (std::size_t v = 0; v < values; ++v) total[v] += block[v];
        }
    }
}

}  // namespace tarvex

#endif
