// The one description of the exact engine's memory: every buffer of the plan,
// of a worker and of the non-finite path is sized and placed here, and the
// byte counts the gateway checks (exact_engine.h) are computed from it.
//
// Notation as in exact_plan.cpp: d = dim, L = numLag, E = d * L, N = d * d,
// entries x = d * i + j of A in panels of eight (kLanes). Every part of a
// buffer starts on a 64-byte line (a multiple of eight doubles).
#ifndef TARVEX_EXACT_LAYOUT_H
#define TARVEX_EXACT_LAYOUT_H

#include <cstddef>

#include "exact/exact_kernels.h"
#include "instruction_sets.h"

namespace tarvex {

// Sizes that bound the engine's memory, and its instruction set. The
// defaults are what a call uses and what the byte counts report.
struct ExactTuning {
    // The widest instruction set of the contractions: the widest of the
    // engine's sets (SSE2, AVX2 without FMA) that it and the machine allow.
    // Every set gives the same bits.
    InstructionSet instructionSet = InstructionSet::avx512;
    // The plan keeps the whole table set when it fits; otherwise a call
    // builds the tables chunk by chunk (exactCallSteps: each chunk once, for
    // all its workers).
    std::size_t tableCacheBytes = std::size_t(256) << 20;
    // Tables built at once by a call when they are not kept, shared by its
    // workers (rounded down to a multiple of them, one panel per worker at
    // least). The larger the chunk, the fewer times each step's left factors
    // are formed again.
    std::size_t chunkBytes = std::size_t(256) << 20;
    // Per-step left factors held at once (a block of steps): every block
    // reads the tables once. Where the tables fit sharedCacheBytes, they stay
    // in the cache the workers share and blocks of stepBlockBytes leave them
    // room (blocks as large as the tables, 256 KiB at least, where those are
    // smaller); larger tables come from memory, and blocks of
    // memoryStepBlockBytes read them less often.
    std::size_t stepBlockBytes = std::size_t(2) << 20;
    std::size_t memoryStepBlockBytes = std::size_t(8) << 20;
    std::size_t sharedCacheBytes = std::size_t(24) << 20;
};

struct ExactLayout {
    std::size_t dim = 0, numLag = 0, dimE = 0, entries = 0, panels = 0;
    // Tables of a panel, each [p][s][lane] holding Table_x(s, p) (the order
    // in which a trace reads it): D_1 ... D_L (powerDerivativeStride = 8N
    // doubles each, D_m at (m - 1) * powerDerivativeStride), then G (8E^2, at
    // blockDerivative).
    std::size_t powerDerivativeStride = 0, blockDerivative = 0, panelStride = 0;
    // A step's slot of left factors: G1 (N, at 0), G2 (N), term 3 (g3Count
    // matrices of N: L - 1 of them, or the closed-form gradA3 for L = 2),
    // then the posCovE page row-major (E^2).
    std::size_t slotG2 = 0, slotG3 = 0, g3Count = 0, slotC = 0, slotStride = 0;
    // Whether the plan keeps every panel; steps per block of left factors;
    // panels built at once when the tables are not kept.
    bool tablesKept = false;
    std::size_t stepBlock = 0, chunkPanels = 0;

    // The plan's model arrays (ExactPlan::model): the L + 1 powers A^k, the
    // transpose of A^L, invLambda and its transpose, Atilde' (E x d: row k is
    // column k of Atilde), and for L != 2 the L matrices (invLambda A^n)' and
    // (A^m)' invLambda.
    struct Model {
        std::size_t powers, powerLastT, invLambda, invLambdaT, atildeT, lambdaAnT, lambdaAm, doubles;
    } model{};

    // Scratch of building one panel, the shortcut's parts and the full
    // order's side by side. Shortcut: the upper blocks before symmetrising
    // (8E^2), one pass of U1 (8N), a zero D_0 (8N) and a zero row (d), one
    // trace tile, the closed form's four rows (4d). Full order: one matrix
    // (max(E^2, N)), the upper blocks (E^2), D_m, D_n and D_m' (N each), two
    // rows (d each) and two prefix sums (d + 1 each).
    struct Build {
        std::size_t upper, u1, zeroD, zeroRow, tile, closedForm;
        std::size_t one, fullUpper, Dm, Dn, DmT, rowA, rowB, prefixM, prefixN;
        std::size_t doubles;
    } build{};
};

ExactLayout exactLayout(std::size_t dim, std::size_t numLag, const ExactTuning& tuning);

namespace exact_detail {

// Steps of one register tile: their slots (the zero slot past `count`),
// their indices and, for full-order steps, their flags.
struct StepTile {
    const double* slots[kMaxTileSteps];
    std::size_t stepIndex[kMaxTileSteps];
    const unsigned char* fullOrder[kMaxTileSteps];
    std::size_t count;
};

// One trace of every step against the panel's tables: rows x n of the
// left factor (row-major, at slotOffset in a step's slot) against the table
// at tableOffset in a panel, read rowsPerPass rows at a time.
struct TraceSegment {
    std::size_t trace;  // index among a tile's running traces
    std::size_t slotOffset, tableOffset, rows, n, rowsPerPass;
};

// What one worker of a call holds for blocks of blockSteps steps: one
// buffer of doubles (`doubles`), one of flags (`flagBytes`), its tiles and
// its trace segments.
struct WorkerLayout {
    std::size_t blockSteps, traceRows, groupPanels, traceCount, flagCount;
    // Doubles: blockSteps slots and a zero slot (at zeroSlot), the step being
    // formed, the block's factors packed pass by pass, the running traces of
    // a group of panels (groupPanels x traceCount x traceRows x 8), the work
    // of forming a step's factors (res, column, row: d; coef: max(E, d);
    // tempT, outer: N), the full order's residual (d) and matrix (N), and,
    // when the tables are not kept, the scratch of building panels.
    std::size_t slots, zeroSlot, stepSlot, packed, traces;
    std::size_t res, column, row, coef, tempT, outer, fullOrderRes, fullOrderTemp, build, doubles;
    // Flags: per step, whether it takes the full order and then, for each
    // trace (terms 1, 2, 3 for each l, 4), whether its NaN can depend on the
    // operand order (flagCount each, at fullOrder); then per step whether its
    // data or factors are not finite (at notFinite).
    std::size_t fullOrder, notFinite, flagBytes;
    std::size_t tiles, segments;
};

WorkerLayout workerLayout(const ExactLayout& layout, std::size_t blockSteps);

// Running traces of one trace of every step of a block (the last tile
// padded): a multiple of every tile width (each divides kMaxTileSteps).
std::size_t traceRowsFor(std::size_t stepBlock);

// Panels of the chunk a call on `workers` workers builds at once: the
// layout's chunk, rounded down to a multiple of the workers so that each
// builds as many (one panel per worker at least).
std::size_t sharedChunkPanels(const ExactLayout& layout, unsigned workers);

// Workers of the step-invariant work of a plan: one panel each at least.
unsigned planWorkers(const ExactLayout& layout, unsigned workers);

// Heap bytes of an AlignedDoubles of `count` values.
std::size_t alignedBytes(std::size_t count);

}  // namespace exact_detail
}  // namespace tarvex

#endif
