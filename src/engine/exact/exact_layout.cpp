// The exact engine's layout and its byte counts (exact_layout.h).
#include "exact/exact_layout.h"

#include "buffer_placer.h"

#include <algorithm>

#include "exact/exact_engine.h"

namespace tarvex {

using exact_detail::kLanes;
using exact_detail::kMaxTileSteps;

namespace {

// Steps per block are a multiple of every tile's row count.
constexpr std::size_t kStepQuantum = 12;
// Left factors of a block when the tables are smaller still.
constexpr std::size_t kFewestBlockBytes = std::size_t(256) << 10;
constexpr std::size_t kMaxStepBlock = 240;
// Bytes of one trace's running traces for a group of panels (every tile of
// a block): they stay in the second-level cache beside the block's rows of
// left factors for one pass.
constexpr std::size_t kTraceGroupBytes = std::size_t(512) << 10;
// Small objects beside the arrays (handles, headers).
constexpr std::size_t kBookkeepingBytes = 1024;

// Parts one after the other, each on a 64-byte line (kLanes doubles).
BufferPlacer linePlacer() { return BufferPlacer(kLanes); }

std::size_t bytesOf(std::size_t count, std::size_t size) { return saturatingProduct(count, size); }

// Most panels of a group for a block of stepBlock steps (of `panels`).
std::size_t groupPanelsFor(std::size_t stepBlock, std::size_t panels) {
    const std::size_t rowBytes = saturatingProduct(exact_detail::traceRowsFor(stepBlock), kLanes * sizeof(double));
    return std::max<std::size_t>(1, std::min(panels, kTraceGroupBytes / rowBytes));
}

ExactLayout::Build buildLayout(std::size_t d, std::size_t E, std::size_t N) {
    const std::size_t eSquare = saturatingProduct(E, E);
    ExactLayout::Build b{};
    BufferPlacer p = linePlacer();
    b.upper = p.take(saturatingProduct(kLanes, eSquare));
    b.u1 = p.take(saturatingProduct(kLanes, N));
    b.zeroD = p.take(saturatingProduct(kLanes, N));
    b.zeroRow = p.take(d);
    b.tile = p.take(kMaxTileSteps * kLanes);
    b.closedForm = p.take(saturatingProduct(4, d));
    b.one = p.take(std::max(eSquare, N));
    b.fullUpper = p.take(eSquare);
    b.Dm = p.take(N);
    b.Dn = p.take(N);
    b.DmT = p.take(N);
    b.rowA = p.take(d);
    b.rowB = p.take(d);
    b.prefixM = p.take(saturatingSum(d, 1));
    b.prefixN = p.take(saturatingSum(d, 1));
    b.doubles = p.total();
    return b;
}

ExactLayout::Model modelLayout(std::size_t d, std::size_t L, std::size_t E, std::size_t N) {
    ExactLayout::Model m{};
    BufferPlacer p = linePlacer();
    const std::size_t products = L == 2 ? 0 : saturatingProduct(L, N);
    m.powers = p.take(saturatingProduct(saturatingSum(L, 1), N));
    m.powerLastT = p.take(N);
    m.invLambda = p.take(N);
    m.invLambdaT = p.take(N);
    m.atildeT = p.take(saturatingProduct(E, d));
    m.lambdaAnT = p.take(products);
    m.lambdaAm = p.take(products);
    m.doubles = p.total();
    return m;
}

// The reference plan the exact plan is made from, and the copies planning
// makes on the way (uBLAS matrices are copied, not moved: the model twice
// more, each power and product once, Atilde once).
std::size_t referencePlanningBytes(const ExactLayout& s) {
    std::size_t doubles = saturatingProduct(saturatingSum(saturatingProduct(2, s.numLag + 1), 8), s.entries);
    doubles = saturatingSum(doubles, saturatingProduct(2, saturatingProduct(s.dim, s.dimE)));
    return bytesOf(doubles, sizeof(double));
}

std::size_t workerBytes(const exact_detail::WorkerLayout& w) {
    std::size_t bytes = saturatingSum(kBookkeepingBytes, exact_detail::alignedBytes(w.doubles));
    bytes = saturatingSum(bytes, w.flagBytes);
    bytes = saturatingSum(bytes, bytesOf(w.tiles, sizeof(exact_detail::StepTile)));
    return saturatingSum(bytes, bytesOf(w.segments, sizeof(exact_detail::TraceSegment)));
}

}  // namespace

ExactLayout exactLayout(std::size_t d, std::size_t L, const ExactTuning& tuning) {
    ExactLayout s;
    s.dim = d;
    s.numLag = L;
    s.dimE = saturatingProduct(d, L);
    s.entries = saturatingProduct(d, d);
    s.panels = s.entries / kLanes + (s.entries % kLanes != 0 ? 1 : 0);
    const std::size_t N = s.entries, eSquare = saturatingProduct(s.dimE, s.dimE);

    s.powerDerivativeStride = saturatingProduct(kLanes, N);
    s.blockDerivative = saturatingProduct(L, s.powerDerivativeStride);
    s.panelStride = saturatingSum(s.blockDerivative, saturatingProduct(kLanes, eSquare));

    s.g3Count = (L == 2) ? 1 : (L >= 1 ? L - 1 : 0);
    s.slotG2 = N;
    s.slotG3 = saturatingProduct(2, N);
    s.slotC = saturatingProduct(2 + s.g3Count, N);
    s.slotStride = saturatingSum(s.slotC, eSquare);

    const std::size_t slotBytes = std::max<std::size_t>(1, bytesOf(s.slotStride, sizeof(double)));
    const std::size_t panelBytes = std::max<std::size_t>(1, bytesOf(s.panelStride, sizeof(double)));
    const std::size_t tableBytes = saturatingProduct(s.panels, panelBytes);
    s.tablesKept = tableBytes <= tuning.tableCacheBytes;
    // Tables in the shared cache: small blocks leave it room. Larger tables
    // come from memory once per block: larger blocks read them less often.
    // Tables smaller than a block are read from a private cache: a block as
    // large as the tables suffices, and a call touches less memory.
    const std::size_t blockBytes =
        tableBytes <= tuning.sharedCacheBytes ? std::min(tuning.stepBlockBytes, std::max(tableBytes, kFewestBlockBytes))
                                              : tuning.memoryStepBlockBytes;
    const std::size_t fit = blockBytes / slotBytes;
    s.stepBlock = std::min(kMaxStepBlock, std::max(kStepQuantum, fit / kStepQuantum * kStepQuantum));
    s.chunkPanels =
        s.tablesKept ? s.panels : std::max<std::size_t>(1, std::min(s.panels, tuning.chunkBytes / panelBytes));

    s.model = modelLayout(d, L, s.dimE, N);
    s.build = buildLayout(d, s.dimE, N);
    return s;
}

namespace exact_detail {

std::size_t traceRowsFor(std::size_t stepBlock) {
    return saturatingProduct(stepBlock / kMaxTileSteps + (stepBlock % kMaxTileSteps != 0 ? 1 : 0), kMaxTileSteps);
}

WorkerLayout workerLayout(const ExactLayout& s, std::size_t blockSteps) {
    WorkerLayout w{};
    w.blockSteps = blockSteps;
    w.traceRows = traceRowsFor(blockSteps);
    w.groupPanels = groupPanelsFor(s.stepBlock, s.panels);
    w.traceCount = s.numLag + 2;
    w.flagCount = s.numLag + 3;
    const std::size_t d = s.dim, N = s.entries;
    BufferPlacer p = linePlacer();
    w.slots = p.take(saturatingProduct(saturatingSum(blockSteps, 1), s.slotStride));
    w.zeroSlot = w.slots + blockSteps * s.slotStride;
    w.stepSlot = p.take(s.slotStride);
    w.packed = p.take(saturatingProduct(w.traceRows, s.slotStride));
    w.traces = p.take(saturatingProduct(saturatingProduct(w.groupPanels, w.traceCount),
                                        saturatingProduct(w.traceRows, kLanes)));
    w.res = p.take(d);
    w.column = p.take(d);
    w.row = p.take(d);
    w.coef = p.take(std::max(s.dimE, d));
    w.tempT = p.take(N);
    w.outer = p.take(N);
    w.fullOrderRes = p.take(d);
    w.fullOrderTemp = p.take(N);
    w.build = p.take(s.tablesKept ? 0 : s.build.doubles);
    w.doubles = p.total();
    w.fullOrder = 0;
    w.notFinite = saturatingProduct(blockSteps, w.flagCount);
    w.flagBytes = saturatingSum(w.notFinite, blockSteps);
    w.tiles = blockSteps;
    w.segments = w.traceCount;
    return w;
}

std::size_t sharedChunkPanels(const ExactLayout& s, unsigned workers) {
    const std::size_t n = std::max<std::size_t>(1, workers);
    const std::size_t rounded = std::max<std::size_t>(1, s.chunkPanels / n) * n;
    return std::min(s.panels, rounded);
}

unsigned planWorkers(const ExactLayout& s, unsigned workers) {
    return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(workers, s.panels)));
}

std::size_t alignedBytes(std::size_t count) { return bytesOf(saturatingSum(count, kLanes), sizeof(double)); }

}  // namespace exact_detail

using exact_detail::alignedBytes;

std::size_t exactPlanBytes(std::size_t dim, std::size_t numLag, unsigned workers, const ExactTuning& tuning) {
    const ExactLayout s = exactLayout(dim, numLag, tuning);
    const unsigned planners = exact_detail::planWorkers(s, workers);
    const std::size_t model = alignedBytes(s.model.doubles);
    // While the model's arrays are copied from the reference's plan, then
    // while the tables are built and checked: each planning worker's flag,
    // and for kept tables each panel's NaNs and flag and each worker's
    // scratch of building panels.
    const std::size_t copying = saturatingSum(model, referencePlanningBytes(s));
    std::size_t building = saturatingSum(model, planners);
    if (s.tablesKept) {
        building = saturatingSum(building, alignedBytes(saturatingProduct(s.panels, s.panelStride)));
        building = saturatingSum(building, bytesOf(s.panels, sizeof(NanKinds) + 1));
        building = saturatingSum(building, saturatingProduct(planners, alignedBytes(s.build.doubles)));
    }
    return saturatingSum(kBookkeepingBytes, std::max(copying, building));
}

std::size_t exactSharedChunkBytes(std::size_t dim, std::size_t numLag, unsigned workers, const ExactTuning& tuning) {
    const ExactLayout s = exactLayout(dim, numLag, tuning);
    // The workers' scratch handles, and the chunk when the tables stream.
    std::size_t bytes = saturatingSum(kBookkeepingBytes, bytesOf(std::max(1u, workers), sizeof(void*)));
    if (!s.tablesKept)
        bytes = saturatingSum(bytes, alignedBytes(saturatingProduct(exact_detail::sharedChunkPanels(s, workers),
                                                                    s.panelStride)));
    return bytes;
}

std::size_t exactWorkerScratchBytes(std::size_t dim, std::size_t numLag, const ExactTuning& tuning) {
    const ExactLayout s = exactLayout(dim, numLag, tuning);
    return workerBytes(exact_detail::workerLayout(s, s.stepBlock));
}

std::size_t exactStepsScratchBytes(std::size_t dim, std::size_t numLag, const ExactTuning& tuning) {
    return saturatingSum(exactWorkerScratchBytes(dim, numLag, tuning), exactSharedChunkBytes(dim, numLag, 1, tuning));
}

bool exactKeepsTables(std::size_t dim, std::size_t numLag) { return exactLayout(dim, numLag, ExactTuning{}).tablesKept; }

}  // namespace tarvex
