// The exact engine's steps: per step the left factors of the four terms,
// then full traces against the tables, every sum in the reference engine's
// order (see exact_engine.h), on one worker or on a call's workers. Notation
// as in exact_plan.cpp; every buffer as exact_layout.h places it.
#include "exact/exact_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <xmmintrin.h>  // _mm_prefetch

#include "exact/exact_internal.h"
#include "exact/exact_kernels.h"
#include "exact/exact_nonfinite.h"
#include "interrupt.h"

namespace tarvex {

using exact_detail::ExactIsa;
using exact_detail::kLanes;
using exact_detail::kMaxTileSteps;
using exact_detail::StepTile;
using exact_detail::TraceSegment;
using exact_detail::WorkerLayout;

namespace {

// Steps between two interruption points while the left factors are formed.
constexpr std::size_t kInterruptSteps = 8;
// Doubles of the table rows one pass of a trace reads (6 KiB, or one row),
// held in the first-level cache while every tile of a block of steps reads
// them; the next panel's pass is prefetched meanwhile, a cache line at a time.
constexpr std::size_t kTablePassDoubles = 768;
constexpr std::size_t kLineBytes = 64;
// Tiles of a block from which a trace is read pass by pass over a group of
// panels; fewer tiles read each panel's tables in order instead, unless
// several workers read the same chunk of streamed tables at once (pass by
// pass, they read the same parts of it at about the same time, and the
// shared cache serves them all).
constexpr std::size_t kPassMajorTiles = 4, kSharedChunkPassMajorTiles = 2;

// Terms 1 and 2 against D_L, term 3 against D_l for each l (numLag != 2),
// term 4 against G. Running traces: g1, g2, term 3's l = 1 .. L-1, g4.
void addTraceSegments(const ExactLayout& s, std::vector<TraceSegment>& segments) {
    const std::size_t d = s.dim, L = s.numLag, E = s.dimE, dStride = s.powerDerivativeStride;
    auto add = [&](std::size_t trace, std::size_t slotOffset, std::size_t tableOffset, std::size_t rows,
                   std::size_t n) {
        const std::size_t rowDoubles = std::max<std::size_t>(1, n * kLanes);
        const std::size_t most = std::max<std::size_t>(1, kTablePassDoubles / rowDoubles);
        const std::size_t passes = std::max<std::size_t>(1, (rows + most - 1) / most);
        segments.push_back(TraceSegment{trace, slotOffset, tableOffset, rows, n, (rows + passes - 1) / passes});
    };
    add(0, 0, (L - 1) * dStride, d, d);
    add(1, s.slotG2, (L - 1) * dStride, d, d);
    if (L != 2)
        for (std::size_t l = 1; l < L; ++l) add(1 + l, s.slotG3 + (l - 1) * s.entries, (l - 1) * dStride, d, d);
    add(L + 1, s.slotC, s.blockDerivative, E, E);
}

// What one worker holds through a call (WorkerLayout): its block of steps'
// left factors and their flags, the running traces of a group of panels,
// and, when the tables are built chunk by chunk, the scratch of building its
// share of each chunk.
struct WorkerScratch {
    WorkerLayout at;
    // Slots are formed before they are read, the packed block too; the zero
    // slot pads tiles, and the work areas are filled once. Only full-order
    // steps (and, for numLag 2, every step's closed-form term 3) are kept in
    // the slots; the other steps' factors live in the packed block only: a
    // pass of the block's factors (TraceSegment), tile by tile and packed by
    // step (traceTilePacked), is one contiguous stream.
    AlignedDoubles buffer;
    std::vector<unsigned char> flags;
    std::vector<StepTile> tiles;  // the block's steps, mr at a time
    std::vector<TraceSegment> segments;
    // The block whose factors the slots hold (a worker whose steps fit one
    // block forms them once per call, not once per chunk).
    std::size_t slotsFor = std::numeric_limits<std::size_t>::max();
    NanKinds built;  // NaNs of the panels this worker built last

    WorkerScratch(const ExactPlan& plan, std::size_t steps)
        : at(exact_detail::workerLayout(plan.layout, std::min(plan.layout.stepBlock, steps))),
          buffer(AlignedDoubles::uninitialized(at.doubles)),
          flags(at.flagBytes) {
        tiles.reserve(at.tiles);
        segments.reserve(at.segments);
        addTraceSegments(plan.layout, segments);
        std::fill(part(at.zeroSlot), part(at.zeroSlot) + plan.layout.slotStride, 0.0);
        std::fill(part(at.res), part(at.doubles), 0.0);
    }

    double* part(std::size_t offset) { return buffer.data() + offset; }
    double* slot(std::size_t j, std::size_t slotStride) { return part(at.slots) + j * slotStride; }
    unsigned char* fullOrder(std::size_t j) { return flags.data() + at.fullOrder + j * at.flagCount; }
    unsigned char& notFinite(std::size_t j) { return flags[at.notFinite + j]; }
    // Running traces of tile k for the trace `trace` of the group's panel g.
    double* traceAt(std::size_t g, std::size_t trace, std::size_t k, std::size_t mr) {
        return part(at.traces) + ((g * at.traceCount + trace) * at.traceRows + k * mr) * kLanes;
    }
};

// Left factors of step t into slot, each as step_gradient.cpp forms it (the
// lazily evaluated residual is the same value every time it is read):
//   res    = xtp1 - A^L xt
//   G1     = -2 * trans(invLambda * outer(res, xt))
//   G2     = -trans(invLambda * (Atilde * outer(posMeanE, xt)))
//   G3_l   = trans(invLambda * outer(res, posMeanE_l)),  l = 1 .. L-1 (L != 2)
//   gradA3 = invLambda * outer(res, posMeanE_1)            (L == 2)
//   C      = page t of posCovE, row-major.
// True where an input or a factor is not finite: the step then takes the
// full order (its traces that end in NaN are formed again where two NaNs can
// meet, its terms combined as the reference combines them), and where two
// NaNs can meet in its factors too, those are formed again in the reference's
// operand order (fullOrderStepFactors).
bool stepFactors(const ExactPlan& plan, const ExactIsa& isa, const StepArrays& steps, std::size_t t, double* slot,
                 WorkerScratch& w) {
    const ExactLayout& s = plan.layout;
    const std::size_t d = s.dim, L = s.numLag, E = s.dimE;
    const double* xtp1 = steps.xtp1 + t * d;
    const double* xt = steps.xt + t * d;
    const double* mean = steps.posMeanE + t * E;
    const double* page = steps.posCovE + t * E * E;
    double* res = w.part(w.at.res);
    double* column = w.part(w.at.column);
    double* row = w.part(w.at.row);
    double* coef = w.part(w.at.coef);
    double* tempT = w.part(w.at.tempT);
    double* outer = w.part(w.at.outer);

    isa.combineRows(plan.modelPart(s.model.powerLastT), d, xt, d, d, column);  // A^L xt
    for (std::size_t k = 0; k < d; ++k) res[k] = xtp1[k] - column[k];

    const double* invLT = plan.modelPart(s.model.invLambdaT);
    double* G1 = slot;
    for (std::size_t p = 0; p < d; ++p) {
        for (std::size_t k = 0; k < d; ++k) coef[k] = res[k] * xt[p];
        isa.combineRows(invLT, d, coef, d, d, row);
        for (std::size_t c = 0; c < d; ++c) G1[p * d + c] = -2.0 * row[c];
    }

    double* G2 = slot + s.slotG2;
    for (std::size_t p = 0; p < d; ++p) {
        for (std::size_t k = 0; k < E; ++k) coef[k] = mean[k] * xt[p];
        isa.combineRows(plan.modelPart(s.model.atildeT), d, coef, E, d, tempT + p * d);  // column p of Atilde * outer
        isa.combineRows(invLT, d, tempT + p * d, d, d, row);
        for (std::size_t c = 0; c < d; ++c) G2[p * d + c] = -row[c];
    }

    double* G3 = slot + s.slotG3;
    if (L == 2) {
        const double* part = mean + d;
        for (std::size_t k = 0; k < d; ++k)
            for (std::size_t c = 0; c < d; ++c) outer[k * d + c] = res[k] * part[c];
        const double* W = plan.modelPart(s.model.invLambda);
        for (std::size_t i = 0; i < d; ++i) isa.combineRows(outer, d, W + i * d, d, d, G3 + i * d);
    } else {
        for (std::size_t l = 1; l < L; ++l) {
            const double* part = mean + d * l;
            double* G3l = G3 + (l - 1) * s.entries;
            for (std::size_t p = 0; p < d; ++p) {
                for (std::size_t k = 0; k < d; ++k) coef[k] = res[k] * part[p];
                isa.combineRows(invLT, d, coef, d, d, G3l + p * d);
            }
        }
    }

    double* C = slot + s.slotC;
    for (std::size_t p = 0; p < E; ++p)
        for (std::size_t c = 0; c < E; ++c) C[p * E + c] = page[p + c * E];

    using exact_detail::allFinite;
    if (allFinite(page, E * E) && allFinite(xtp1, d) && allFinite(xt, d) && allFinite(mean, E) &&
        allFinite(slot, s.slotC))
        return false;
    // The shortcut's factors are the reference's bits when no sum can meet
    // two different NaNs: their data holds one NaN (up to quieting) and no
    // infinity, and nothing is large enough to overflow on the way.
    NanKinds kinds = plan.modelNaNs;
    kinds.addValues(xtp1, d, exact_detail::kModest);
    kinds.addValues(xt, d, exact_detail::kModest);
    kinds.addValues(mean, E, exact_detail::kModest);
    if (kinds.mixed)
        exact_detail::fullOrderStepFactors(plan, steps, t, slot, w.part(w.at.fullOrderRes), w.part(w.at.fullOrderTemp));
    return true;
}

// Flags of the traces of a full-order step whose NaN can depend on the order
// of operands: terms 1, 2, term 3 for l = 1 .. L-1, term 4, given the kinds of
// NaN the tables in use bring.
void markAmbiguousTraces(const ExactLayout& s, const NanKinds& tables, const double* slot, unsigned char* flags) {
    const std::size_t L = s.numLag, N = s.entries;
    const double any = std::numeric_limits<double>::max();
    auto mixed = [&](const double* left, std::size_t count) {
        NanKinds kinds = tables;
        kinds.addValues(left, count, any);
        return static_cast<unsigned char>(kinds.mixed ? 1 : 0);
    };
    flags[0] = mixed(slot, N);
    flags[1] = mixed(slot + s.slotG2, N);
    for (std::size_t l = 1; l < L; ++l)
        flags[1 + l] = (L != 2) ? mixed(slot + s.slotG3 + (l - 1) * N, N) : static_cast<unsigned char>(0);
    flags[L + 1] = mixed(slot + s.slotC, s.dimE * s.dimE);
}

// Running traces of one tile: terms 1, 2 and 4, and term 3's numLag - 1
// traces `trStride` apart, each kMaxTileSteps x 8 wide at most.
struct TileTraces {
    double *g1, *g2, *g4, *tr;
    std::size_t trStride;
};

// Combination of one tile's traces (steps x eight entries of the panel at
// `panel`) into the gradient.
void combineTile(const ExactLayout& s, const double* panel, std::size_t firstEntry, const StepTile& tile,
                 const TileTraces& o, double* out) {
    const std::size_t d = s.dim, L = s.numLag, E = s.dimE, N = s.entries;
    const std::size_t dStride = s.powerDerivativeStride;
    const double* DL = panel + (L - 1) * dStride;
    for (std::size_t r = 0; r < tile.count; ++r) {
        double* result = out + tile.stepIndex[r] * N;
        const double* slot = tile.slots[r];
        const double* gradA3 = slot + s.slotG3;  // numLag 2
        for (std::size_t lane = 0; lane < kLanes && firstEntry + lane < N; ++lane) {
            const std::size_t x = firstEntry + lane, i = x / d, j = x % d, k = r * kLanes + lane;
            if (tile.fullOrder[r]) {
                // Which NaN a trace ends in can depend on the order of
                // operands (flags 1 .. L+1: terms 1, 2, 3 for each l, 4).
                using exact_detail::fullOrderTrace;
                const unsigned char* again = tile.fullOrder[r] + 1;
                if (again[0] && std::isnan(o.g1[k])) o.g1[k] = fullOrderTrace(slot, d, DL, lane);
                if (again[1] && std::isnan(o.g2[k])) o.g2[k] = fullOrderTrace(slot + s.slotG2, d, DL, lane);
                if (again[L + 1] && std::isnan(o.g4[k]))
                    o.g4[k] = fullOrderTrace(slot + s.slotC, E, panel + s.blockDerivative, lane);
                double g3 = gradA3[x];
                if (L != 2) {
                    g3 = 0.0;
                    for (std::size_t l = 1; l < L; ++l) {
                        double& tr = o.tr[(l - 1) * o.trStride + k];
                        if (again[1 + l] && std::isnan(tr))
                            tr = fullOrderTrace(slot + s.slotG3 + (l - 1) * N, d, panel + (l - 1) * dStride, lane);
                        g3 = exact_detail::fullOrderTermSum(g3, tr);
                    }
                }
                result[i + j * d] = exact_detail::fullOrderCombination(o.g1[k], o.g2[k], g3, o.g4[k]);
                continue;
            }
            double g3 = 0.0;
            if (L == 2) {
                g3 = gradA3[x];
            } else {
                for (std::size_t l = 1; l < L; ++l) g3 = g3 + o.tr[(l - 1) * o.trStride + k];
            }
            result[i + j * d] = 0.5 * ((o.g1[k] - 2.0 * (o.g2[k] + g3)) + o.g4[k]);
        }
    }
}

// Offset in a block's packed factors of the pass that starts at value
// `offset` of a slot: the passes before it hold that many values of each of
// the block's `stride` packed steps.
std::size_t packedPass(std::size_t offset, std::size_t stride) { return offset * stride; }

// Slot `slot` as packed step j of a block of `stride` (tiles of mr steps).
void packStep(const std::vector<TraceSegment>& segments, const double* slot, std::size_t j, std::size_t stride,
              std::size_t mr, double* packed) {
    const std::size_t k = j / mr, r = j % mr;
    for (const TraceSegment& seg : segments)
        for (std::size_t p0 = 0; p0 < seg.rows; p0 += seg.rowsPerPass) {
            const std::size_t offset = seg.slotOffset + p0 * seg.n;
            const std::size_t count = std::min(seg.rowsPerPass, seg.rows - p0) * seg.n;
            double* dst = packed + packedPass(offset, stride) + k * mr * count + r;
            const double* src = slot + offset;
            for (std::size_t q = 0; q < count; ++q) dst[q * mr] = src[q];
        }
}

// Left factors and flags of steps [t0, t1) into the worker's block, packed
// too, unless it holds them already, and its tiles: mr steps at a time in
// step order (a tile may hold shortcut and full-order steps side by side:
// each step's traces are its own).
void formBlock(const ExactPlan& plan, const ExactIsa& isa, const StepArrays& steps, std::size_t t0, std::size_t t1,
               const NanKinds& kinds, WorkerScratch& w, CallInterrupt* interrupt) {
    const std::size_t mr = isa.tileSteps, slotStride = plan.layout.slotStride, n = t1 - t0;
    const std::size_t tileCount = (n + mr - 1) / mr, stride = tileCount * mr;
    const double* zeroSlot = w.part(w.at.zeroSlot);
    double* packed = w.part(w.at.packed);
    double* formedSlot = w.part(w.at.stepSlot);
    const bool formed = w.slotsFor == t0;
    w.slotsFor = t0;
    for (std::size_t t = t0; t < t1; ++t) {
        if ((t - t0) % kInterruptSteps == 0) interruptionPoint(interrupt);
        double* slot = w.slot(t - t0, slotStride);
        unsigned char* flags = w.fullOrder(t - t0);
        if (!formed) {
            w.notFinite(t - t0) = stepFactors(plan, isa, steps, t, formedSlot, w) ? 1 : 0;
            packStep(w.segments, formedSlot, t - t0, stride, mr, packed);  // while it is in cache
            if (w.notFinite(t - t0) || plan.fullOrderTables)
                std::memcpy(slot, formedSlot, slotStride * sizeof(double));
            else if (plan.layout.numLag == 2)
                std::memcpy(slot + plan.layout.slotG3, formedSlot + plan.layout.slotG3,
                            plan.layout.entries * sizeof(double));
        }
        flags[0] = w.notFinite(t - t0) || plan.fullOrderTables;
        if (flags[0]) markAmbiguousTraces(plan.layout, kinds, slot, flags + 1);
    }
    if (!formed)
        for (std::size_t j = n; j < stride; ++j) packStep(w.segments, zeroSlot, j, stride, mr, packed);
    w.tiles.clear();
    for (std::size_t k = 0; k < tileCount; ++k) {
        StepTile tile{};
        tile.count = std::min(mr, n - k * mr);
        for (std::size_t r = 0; r < mr; ++r) {
            const std::size_t j = k * mr + r;
            const bool inBlock = r < tile.count;
            tile.slots[r] = inBlock ? w.slot(j, slotStride) : zeroSlot;
            tile.stepIndex[r] = inBlock ? t0 + j : 0;
            tile.fullOrder[r] = (inBlock && w.fullOrder(j)[0]) ? w.fullOrder(j) : nullptr;
        }
        w.tiles.push_back(tile);
    }
}

// Steps [tBegin, tEnd) against panels [b0, b1), whose tables start at
// `tables` and bring the NaNs `kinds`. Per block of steps and group of
// panels, each trace is read a pass of table rows at a time: the pass stays
// in the first-level cache while every tile of the block reads it, and the
// block's rows of left factors for it in the second-level cache while every
// panel of the group does. The running traces carry each sum from pass to
// pass, so every output is still one sum in the same order.
void applyPanels(const ExactPlan& plan, const ExactIsa& isa, const StepArrays& steps, std::size_t tBegin,
                 std::size_t tEnd, const double* tables, std::size_t b0, std::size_t b1, const NanKinds& kinds,
                 bool sharedChunk, WorkerScratch& w, CallInterrupt* interrupt, double* out) {
    const std::size_t mr = isa.tileSteps, panelStride = plan.layout.panelStride;
    // Groups of about equal size, each at most w.at.groupPanels.
    const std::size_t groups = (b1 - b0 + w.at.groupPanels - 1) / w.at.groupPanels;
    const std::size_t groupSize = groups == 0 ? 1 : (b1 - b0 + groups - 1) / groups;
    const std::size_t traceStride = w.at.traceRows * kLanes;
    for (std::size_t t0 = tBegin; t0 < tEnd; t0 += w.at.blockSteps) {
        formBlock(plan, isa, steps, t0, std::min(tEnd, t0 + w.at.blockSteps), kinds, w, interrupt);
        const std::size_t tileCount = w.tiles.size();
        for (std::size_t g0 = b0; g0 < b1; g0 += groupSize) {
            const std::size_t g1 = std::min(b1, g0 + groupSize);
            double* traces = w.part(w.at.traces);
            std::fill(traces, traces + (g1 - g0) * w.at.traceCount * traceStride, 0.0);
            // One pass of a trace against panel b for every tile, prefetching
            // the same pass of the next panel, a part per tile, if asked.
            auto passOnPanel = [&](std::size_t b, const TraceSegment& seg, std::size_t p0, bool prefetchNext) {
                const std::size_t rows = std::min(seg.rowsPerPass, seg.rows - p0), count = rows * seg.n;
                const double* pass = w.part(w.at.packed) + packedPass(seg.slotOffset + p0 * seg.n, tileCount * mr);
                const double* table = tables + (b - b0) * panelStride + seg.tableOffset + p0 * seg.n * kLanes;
                const char* next = reinterpret_cast<const char*>(table + panelStride);
                const std::size_t passLines = (count * kLanes * sizeof(double) + kLineBytes - 1) / kLineBytes;
                const std::size_t linesPerTile = (passLines + tileCount - 1) / tileCount;
                for (std::size_t k = 0; k < tileCount; ++k) {
                    if (prefetchNext)
                        for (std::size_t l = k * linesPerTile; l < std::min(passLines, (k + 1) * linesPerTile); ++l)
                            _mm_prefetch(next + l * kLineBytes, _MM_HINT_T0);
                    isa.traceTilePacked(pass + k * mr * count, rows, seg.n, table, w.traceAt(b - g0, seg.trace, k, mr));
                }
            };
            if (tileCount >= (sharedChunk ? kSharedChunkPassMajorTiles : kPassMajorTiles)) {
                // Pass by pass over the group's panels: each pass of the
                // block's factors is read once for the whole group.
                for (const TraceSegment& seg : w.segments) {
                    interruptionPoint(interrupt);
                    for (std::size_t p0 = 0; p0 < seg.rows; p0 += seg.rowsPerPass)
                        for (std::size_t b = g0; b < g1; ++b) passOnPanel(b, seg, p0, b + 1 < g1);
                }
            } else {
                // A few tiles read little of the block's factors again: panel
                // by panel, each panel's tables are read in order, as they
                // are stored (streamed tables come from memory).
                for (std::size_t b = g0; b < g1; ++b) {
                    interruptionPoint(interrupt);
                    for (const TraceSegment& seg : w.segments)
                        for (std::size_t p0 = 0; p0 < seg.rows; p0 += seg.rowsPerPass) passOnPanel(b, seg, p0, false);
                }
            }
            for (std::size_t b = g0; b < g1; ++b) {
                const double* panel = tables + (b - b0) * panelStride;
                for (std::size_t k = 0; k < tileCount; ++k) {
                    TileTraces o;
                    o.g1 = w.traceAt(b - g0, 0, k, mr);
                    o.g2 = w.traceAt(b - g0, 1, k, mr);
                    o.tr = w.traceAt(b - g0, 2, k, mr);
                    o.g4 = w.traceAt(b - g0, plan.layout.numLag + 1, k, mr);
                    o.trStride = traceStride;
                    combineTile(plan.layout, panel, b * kLanes, w.tiles[k], o, out);
                }
            }
        }
    }
}

// Steps [tBegin, tEnd) on the workers. Tables kept: one phase, the workers
// taking blocks of steps as they come free. Tables streamed: worker w takes
// the w-th of as many contiguous ranges, and per chunk a phase builds it (its
// panels split over the workers), then one applies it to every worker's
// steps.
void runWorkers(const ExactPlan& plan, const StepArrays& steps, std::size_t tBegin, std::size_t tEnd, double* out,
                CallWorkers& callWorkers) {
    const ExactLayout& s = plan.layout;
    if (tBegin >= tEnd || s.entries == 0) return;  // dim 0: nothing to write
    const ExactIsa& isa = exact_detail::kernelsFor(plan.instructionSet);
    CallInterrupt* interrupt = callWorkers.interrupt();
    const std::size_t T = tEnd - tBegin;
    const unsigned workers = workerCount(callWorkers.size(), T);
    auto rangeOf = [&](unsigned w) {
        const WorkRange range = workRange(T, workers, w);
        return WorkRange{tBegin + range.begin, tBegin + range.end};
    };
    std::vector<std::unique_ptr<WorkerScratch>> scratch(workers);

    if (s.tablesKept) {
        // One phase, the workers taking blocks of steps as they come free
        // (StepBlocks). Every block reads the whole table set once; only the
        // last few blocks are as small as one tile, so that the workers
        // finish together. Which worker forms a step changes none of its
        // bits.
        StepBlocks blocks(tBegin, tEnd, workers, kMaxTileSteps, std::min(s.stepBlock, T));
        callWorkers.run(workers, [&](unsigned w) {
            scratch[w].reset(new WorkerScratch(plan, T));
            std::size_t t0 = 0, t1 = 0;
            while (blocks.next(t0, t1))
                applyPanels(plan, isa, steps, t0, t1, plan.tables.data(), 0, s.panels, plan.tableNaNs, false,
                            *scratch[w], interrupt, out);
        });
        return;
    }
    auto scratchOf = [&](unsigned w) -> WorkerScratch& {
        if (!scratch[w]) {
            const WorkRange range = rangeOf(w);
            scratch[w].reset(new WorkerScratch(plan, range.end - range.begin));
        }
        return *scratch[w];
    };
    const std::size_t chunkPanels = exact_detail::sharedChunkPanels(s, workers);
    AlignedDoubles chunk = AlignedDoubles::uninitialized(chunkPanels * s.panelStride);  // each panel is filled
    for (std::size_t b0 = 0; b0 < s.panels; b0 += chunkPanels) {
        const std::size_t b1 = std::min(s.panels, b0 + chunkPanels);
        callWorkers.run(workers, [&](unsigned w) {
            WorkerScratch& mine = scratchOf(w);
            const WorkRange panels = workRange(b1 - b0, workers, w);
            exact_detail::buildPanels(plan, b0, b0 + panels.begin, b0 + panels.end, chunk.data(), mine.part(mine.at.build),
                                      mine.built, interrupt);
        });
        // The NaNs of the chunk, gathered in panel order.
        NanKinds kinds;
        for (unsigned w = 0; w < workers; ++w) kinds.add(scratch[w]->built);
        callWorkers.run(workers, [&](unsigned w) {
            const WorkRange range = rangeOf(w);
            applyPanels(plan, isa, steps, range.begin, range.end, chunk.data(), b0, b1, kinds, workers > 1,
                        scratchOf(w), interrupt, out);
        });
    }
}

}  // namespace

void exactSteps(const ExactPlan& plan, const StepArrays& steps, std::size_t tBegin, std::size_t tEnd, double* out,
                CallInterrupt* interrupt) {
    CallWorkers one(1, interrupt);
    runWorkers(plan, steps, tBegin, tEnd, out, one);
}

void exactCallSteps(const ExactPlan& plan, const StepArrays& steps, double* out, CallWorkers& workers) {
    runWorkers(plan, steps, 0, steps.T, out, workers);
}

}  // namespace tarvex
