// Exact engine: step-invariant tables from A and invLambda, then per step the
// left factors of the four terms and full traces against the tables, every
// sum in the reference engine's order (see exact_engine.h).
//
// Notation: d = dim, L = numLag, E = d * L, x = d * i + j the entry of A.
//   D_m,x(s, p) = (+0 + A^0(s,i) A^(m-1)(j,p)) + A^1(s,i) A^(m-2)(j,p) + ...
//   g1 = trace(G1 D_L,x), g2 = trace(G2 D_L,x), g3 = sum over l of
//   trace(G3_l D_l,x) (L != 2) or the closed form (L == 2), g4 = trace(C G_x),
//   gradient = 0.5 * ((g1 - 2 * (g2 + g3)) + g4).
// Tables of a panel (eight consecutive entries x): D_1 ... D_L (d*d*8 each)
// then G (E*E*8), each [p][s][lane] holding Table_x(s, p), the order in which
// the trace reads it.
#include "exact/exact_engine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include <xmmintrin.h>  // _mm_prefetch

#include "exact/exact_kernels.h"
#include "exact/exact_nonfinite.h"
#include "interrupt.h"
#include "worker_ranges.h"

namespace tarvex {

using exact_detail::ExactIsa;
using exact_detail::kLanes;
using exact_detail::kMaxTileSteps;

namespace {

// ---- Sizes -------------------------------------------------------------------

// Heap bytes of an AlignedDoubles of `count` values.
std::size_t alignedBytes(std::size_t count) { return saturatingProduct(saturatingSum(count, kLanes), sizeof(double)); }

// Heap bytes of a std::vector<double>.
std::size_t vectorBytes(std::size_t count) { return saturatingProduct(count, sizeof(double)); }

// Small objects beside the arrays (handles, headers).
constexpr std::size_t kBookkeepingBytes = 1024;

// Steps per block are a multiple of every tile's row count.
constexpr std::size_t kStepQuantum = 12;
// Left factors of a block when the tables are smaller still.
constexpr std::size_t kFewestBlockBytes = std::size_t(256) << 10;
constexpr std::size_t kMaxStepBlock = 240;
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
// Bytes of one trace's running traces for a group of panels (every tile of
// a block): they stay in the second-level cache beside the block's rows of
// left factors for one pass.
constexpr std::size_t kTraceGroupBytes = std::size_t(512) << 10;

// Steps of a block's tiles, the last one padded: a multiple of every tile
// width (each divides kMaxTileSteps).
std::size_t traceRowsFor(std::size_t stepBlock) {
    return saturatingProduct(stepBlock / kMaxTileSteps + (stepBlock % kMaxTileSteps != 0 ? 1 : 0), kMaxTileSteps);
}

// Most panels of a group for a block of stepBlock steps (of `panels`).
std::size_t groupPanelsFor(std::size_t stepBlock, std::size_t panels) {
    const std::size_t rowBytes = saturatingProduct(traceRowsFor(stepBlock), kLanes * sizeof(double));
    return std::max<std::size_t>(1, std::min(panels, kTraceGroupBytes / rowBytes));
}

struct Layout {
    std::size_t d, L, E, entries, panels;
    std::size_t dSquare;      // doubles of one d x d matrix
    std::size_t panelStride;  // doubles of one panel of tables
    std::size_t g3Count;      // per-step matrices of term 3
    std::size_t slotStride;   // doubles of one step's left factors
    std::size_t stepBlock;
    std::size_t chunkPanels;
    bool tablesKept;
};

Layout layoutFor(std::size_t d, std::size_t L, const ExactTuning& tuning) {
    Layout s{};
    s.d = d;
    s.L = L;
    s.E = saturatingProduct(d, L);
    s.entries = saturatingProduct(d, d);
    s.panels = s.entries / kLanes + (s.entries % kLanes != 0 ? 1 : 0);
    s.dSquare = s.entries;
    const std::size_t eSquare = saturatingProduct(s.E, s.E);
    s.panelStride = saturatingProduct(kLanes, saturatingSum(saturatingProduct(L, s.dSquare), eSquare));
    s.g3Count = (L == 2) ? 1 : (L >= 1 ? L - 1 : 0);
    s.slotStride = saturatingSum(saturatingProduct(2 + s.g3Count, s.dSquare), eSquare);
    const std::size_t slotBytes = std::max<std::size_t>(1, saturatingProduct(s.slotStride, sizeof(double)));
    const std::size_t panelBytes = std::max<std::size_t>(1, saturatingProduct(s.panelStride, sizeof(double)));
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
    s.chunkPanels = s.tablesKept ? s.panels : std::max<std::size_t>(1, std::min(s.panels, tuning.chunkBytes / panelBytes));
    return s;
}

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

// Scratch of building panels: the upper blocks before symmetrising (E*E*8),
// one pass of U1 (d*d*8), a zero D_0 (d*d*8), a zero row (d) and a tile.
std::size_t buildScratchBytes(const Layout& s) {
    std::size_t bytes = alignedBytes(saturatingProduct(kLanes, saturatingProduct(s.E, s.E)));
    bytes = saturatingSum(bytes, alignedBytes(saturatingProduct(kLanes, s.dSquare)));
    bytes = saturatingSum(bytes, alignedBytes(saturatingProduct(kLanes, s.dSquare)));
    bytes = saturatingSum(bytes, alignedBytes(s.d));
    bytes = saturatingSum(bytes, alignedBytes(kMaxTileSteps * kLanes));
    return bytes;
}

// Scratch of building tables: the shortcut's (and its closed-form rows), or
// the full order's where A, invLambda or the tables are not finite.
std::size_t tableBuildBytes(const Layout& s) {
    const std::size_t shortcut = saturatingSum(buildScratchBytes(s), vectorBytes(saturatingProduct(4, s.d)));
    return std::max(shortcut, exact_detail::fullOrderBuildBytes(s.d, s.L));
}

// One step's factors in the reference's operand order
// (fullOrderStepFactors): the residual and one dim x dim matrix.
std::size_t fullOrderStepBytes(const Layout& s) {
    return saturatingSum(vectorBytes(saturatingSum(s.d, s.dSquare)), 2 * 64);
}

// Scratch of one exactSteps call beside the tables: step block (plus a zero
// slot), per-step work arrays, tile outputs, step flags.
std::size_t stepsWorkBytes(const Layout& s) {
    std::size_t bytes = alignedBytes(saturatingProduct(saturatingSum(s.stepBlock, 1), s.slotStride));
    bytes = saturatingSum(bytes, alignedBytes(saturatingSum(saturatingProduct(4, s.d), saturatingSum(s.E, saturatingProduct(2, s.dSquare)))));
    // running traces of a group of panels, the packed block, its tiles, the traces' segments
    const std::size_t traceDoubles = saturatingProduct(saturatingProduct(groupPanelsFor(s.stepBlock, s.panels), s.L + 2),
                                                       saturatingProduct(traceRowsFor(s.stepBlock), kLanes));
    bytes = saturatingSum(bytes, alignedBytes(traceDoubles));
    bytes = saturatingSum(bytes, alignedBytes(saturatingProduct(traceRowsFor(s.stepBlock), s.slotStride)));
    bytes = saturatingSum(bytes, alignedBytes(s.slotStride));  // the step being formed
    bytes = saturatingSum(bytes, saturatingProduct(saturatingSum(s.stepBlock, 2), sizeof(StepTile)));
    bytes = saturatingSum(bytes, saturatingProduct(s.L + 2, sizeof(TraceSegment)));
    bytes = saturatingSum(bytes, saturatingProduct(s.stepBlock, saturatingSum(s.L, 4)));  // step flags
    return bytes;
}

// ---- Small helpers -----------------------------------------------------------

bool allFinite(const double* v, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k)
        if (!std::isfinite(v[k])) return false;
    return true;
}

bool allFinite(const std::vector<double>& v) { return allFinite(v.data(), v.size()); }

// Magnitude below which a step's factors cannot overflow: each factor
// entry multiplies at most three such values and sums at most dim * numLag
// terms (2^100 cubed times 2^64 terms is far below 2^1023).
const double kModest = 1.2676506002282294e30;  // 2^100

exact_detail::NanKinds modelKinds(const ExactPlan& plan) {
    exact_detail::NanKinds kinds;
    kinds.mixed = plan.modelNaNsMixed;
    kinds.any = plan.modelHasNaN;
    kinds.pattern = plan.modelNaN;
    return kinds;
}

exact_detail::NanKinds tableKinds(const ExactPlan& plan) {
    exact_detail::NanKinds kinds;
    kinds.mixed = plan.tableNaNsMixed;
    kinds.any = plan.tableHasNaN;
    kinds.pattern = plan.tableNaN;
    return kinds;
}

const ExactIsa& isaFor(ExactKernel kernel) {
    if (kernel == ExactKernel::baseline) return exact_detail::baselineIsa();
    if (kernel == ExactKernel::avx2 || kernel == ExactKernel::automatic)
        if (exactAvx2Available()) return exact_detail::avx2Isa();
    return exact_detail::baselineIsa();
}

// Row-major copy of a dim x dim matrix.
void copyRowMajor(const Matrix& M, std::size_t d, double* out) {
    for (std::size_t a = 0; a < d; ++a)
        for (std::size_t b = 0; b < d; ++b) out[a * d + b] = M(a, b);
}

const double* power(const ExactPlan& plan, std::size_t k) { return plan.powers.data() + k * plan.entries; }

// D_m,x(s, p), as the reference's products with a unit matrix leave it when
// every power is finite.
inline double powerDerivativeEntry(const ExactPlan& plan, std::size_t m, std::size_t i, std::size_t j, std::size_t s,
                                   std::size_t p) {
    const std::size_t d = plan.dim;
    double value = 0.0;
    for (std::size_t r = 0; r < m; ++r) value = value + power(plan, r)[s * d + i] * power(plan, m - 1 - r)[j * d + p];
    return value;
}

// Whether D_m,x is finite for every m and the entries x in [xBegin, xEnd).
bool powerDerivativesFinite(const ExactPlan& plan, std::size_t xBegin, std::size_t xEnd) {
    const std::size_t d = plan.dim;
    for (std::size_t x = xBegin; x < xEnd; ++x) {
        interruptionPoint(plan.tuning.interrupt);
        const std::size_t i = x / d, j = x % d;
        for (std::size_t m = 1; m <= plan.numLag; ++m)
            for (std::size_t s = 0; s < d; ++s)
                for (std::size_t p = 0; p < d; ++p)
                    if (!std::isfinite(powerDerivativeEntry(plan, m, i, j, s, p))) return false;
    }
    return true;
}

// ---- Tables ------------------------------------------------------------------

// Whether the power derivatives of panels [bBegin, bEnd) of kept tables are
// all finite (those of entries past the last are zero).
bool powerDerivativeTablesFinite(const ExactPlan& plan, const double* tables, std::size_t bBegin, std::size_t bEnd) {
    for (std::size_t b = bBegin; b < bEnd; ++b)
        if (!allFinite(tables + b * plan.panelStride, plan.numLag * kLanes * plan.entries)) return false;
    return true;
}

// out[lane] = a[lane] + b[lane] for the eight lanes of a panel; out may be a
// or b (the sums are formed before any is stored, which also lets the
// compiler keep them in vectors).
void addLanes(const double* a, const double* b, double* out) {
    double sum[kLanes];
    for (std::size_t lane = 0; lane < kLanes; ++lane) sum[lane] = a[lane] + b[lane];
    std::memcpy(out, sum, sizeof sum);
}

struct BuildScratch {
    AlignedDoubles upper;   // E*E*8: blocks (m, n), m <= n, before symmetrising
    AlignedDoubles u1;      // d*d*8: U1 of the current block
    AlignedDoubles zeroD;   // d*d*8: D_0
    AlignedDoubles zeroRow; // d
    AlignedDoubles tile;    // one trace tile

    explicit BuildScratch(const ExactPlan& plan)
        : upper(kLanes * plan.dimE * plan.dimE),
          u1(kLanes * plan.entries),
          zeroD(kLanes * plan.entries),
          zeroRow(plan.dim),
          tile(kMaxTileSteps * kLanes) {}
};

// G for numLag != 2, through gradAU's selector passes: in block (m, n), m <= n,
//   U1(k, l) = sum_s (invLambda A^n)(s, l) D_m,x(s, k),
//   U2(k, l) = sum_s ((A^m)' invLambda)(k, s) D_n,x(s, l),
// the only non-zero products of the selector traces while D is finite; the
// block holds (U1 + U2) * 0.5 on the diagonal, U1 + U2 above it, +0 below,
// and G = upper + upper'.
void buildBlockDerivative(const ExactPlan& plan, const ExactIsa& isa, double* panel, BuildScratch& work) {
    const std::size_t d = plan.dim, L = plan.numLag, E = plan.dimE, mr = isa.tileSteps;
    const std::size_t dStride = kLanes * plan.entries;
    double* upper = work.upper.data();
    std::fill(upper, upper + kLanes * E * E, 0.0);
    const double* left[kMaxTileSteps];
    double* tile = work.tile.data();
    for (std::size_t m = 0; m < L; ++m) {
        const double* Dm = (m == 0) ? work.zeroD.data() : panel + (m - 1) * dStride;
        const double* lambdaAm = plan.lambdaAm.data() + m * plan.entries;
        for (std::size_t n = m; n < L; ++n) {
            const double* Dn = (n == 0) ? work.zeroD.data() : panel + (n - 1) * dStride;
            const double* lambdaAnT = plan.lambdaAnT.data() + n * plan.entries;
            // Against D_0 = 0 a trace of finite factors is +0 (each product
            // is +-0 and the sum starts at +0): U1 for m = 0 and U2 for
            // n = 0 are +0 without forming them.
            double* u1 = work.u1.data();
            if (m == 0) {
                std::fill(u1, u1 + kLanes * plan.entries, 0.0);
            } else {
                for (std::size_t k = 0; k < d; ++k)
                    for (std::size_t l0 = 0; l0 < d; l0 += mr) {
                        for (std::size_t r = 0; r < mr; ++r)
                            left[r] = (l0 + r < d) ? lambdaAnT + (l0 + r) * d : work.zeroRow.data();
                        std::fill(tile, tile + mr * kLanes, 0.0);
                        isa.traceTile(left, 1, d, Dm + k * d * kLanes, tile);
                        for (std::size_t r = 0; r < mr && l0 + r < d; ++r)
                            std::memcpy(u1 + (k * d + l0 + r) * kLanes, tile + r * kLanes, kLanes * sizeof(double));
                    }
            }
            for (std::size_t l = 0; l < d; ++l)
                for (std::size_t k0 = 0; k0 < d; k0 += mr) {
                    for (std::size_t r = 0; r < mr; ++r)
                        left[r] = (k0 + r < d) ? lambdaAm + (k0 + r) * d : work.zeroRow.data();
                    std::fill(tile, tile + mr * kLanes, 0.0);
                    if (n != 0) isa.traceTile(left, 1, d, Dn + l * d * kLanes, tile);
                    for (std::size_t r = 0; r < mr && k0 + r < d; ++r) {
                        const std::size_t k = k0 + r;
                        double sum[kLanes];
                        addLanes(u1 + (k * d + l) * kLanes, tile + r * kLanes, sum);
                        if (m == n)
                            for (double& v : sum) v = v * 0.5;
                        std::memcpy(upper + ((d * m + k) * E + d * n + l) * kLanes, sum, sizeof sum);
                    }
                }
        }
    }
    double* G = panel + L * dStride;
    for (std::size_t p = 0; p < E; ++p)
        for (std::size_t s = 0; s < E; ++s) addLanes(upper + (s * E + p) * kLanes, upper + (p * E + s) * kLanes, G + (p * E + s) * kLanes);
}

// G for numLag == 2, Tarvex_Elem's closed form [[0, sub1], [sub2, sub3]] with
// sub1 = invLambda J, sub2 = J' invLambda, sub3 = A' sub1 + sub2 A: column j
// of sub1 is +0 + invLambda(:, i), row j of sub2 is +0 + invLambda(i, :), the
// rest +0 while A and invLambda are finite.
void buildClosedFormBlockDerivative(const ExactPlan& plan, std::size_t firstEntry, double* panel) {
    const std::size_t d = plan.dim, E = plan.dimE;
    const double* A = power(plan, 1);
    const double* W = plan.invLambda.data();
    double* G = panel + plan.numLag * kLanes * plan.entries;
    std::vector<double> col1(d), row2(d), firstCol(d), secondRow(d);
    for (std::size_t lane = 0; lane < kLanes && firstEntry + lane < plan.entries; ++lane) {
        const std::size_t i = (firstEntry + lane) / d, j = (firstEntry + lane) % d;
        for (std::size_t k = 0; k < d; ++k) {
            col1[k] = 0.0 + W[k * d + i];
            row2[k] = 0.0 + W[i * d + k];
        }
        for (std::size_t a = 0; a < d; ++a) {
            double first = 0.0, second = 0.0;
            for (std::size_t k = 0; k < d; ++k) first = first + A[k * d + a] * col1[k];
            for (std::size_t k = 0; k < d; ++k) second = second + row2[k] * A[k * d + a];
            firstCol[a] = first;
            secondRow[a] = second;
        }
        auto entry = [&](std::size_t r, std::size_t c) -> double {
            const std::size_t br = r / d, bc = c / d, r1 = r % d, c1 = c % d;
            if (br == 0 && bc == 0) return 0.0;
            if (br == 0) return (c1 == j) ? col1[r1] : 0.0;
            if (bc == 0) return (r1 == j) ? row2[c1] : 0.0;
            return ((c1 == j) ? firstCol[r1] : 0.0) + ((r1 == j) ? secondRow[c1] : 0.0);
        };
        for (std::size_t p = 0; p < E; ++p)
            for (std::size_t s = 0; s < E; ++s) G[(p * E + s) * kLanes + lane] = entry(s, p);
    }
}

// All tables of panel b (entries 8b ... 8b+7; entries past the last are zero).
void buildPanel(const ExactPlan& plan, const ExactIsa& isa, std::size_t b, double* panel, BuildScratch& work) {
    const std::size_t d = plan.dim, L = plan.numLag;
    const std::size_t firstEntry = b * kLanes;
    // Every value of a full panel is written below; the lanes past the last
    // entry are left zero.
    if (firstEntry + kLanes > plan.entries) std::fill(panel, panel + plan.panelStride, 0.0);
    for (std::size_t m = 1; m <= L; ++m) {
        double* Dm = panel + (m - 1) * kLanes * plan.entries;
        for (std::size_t lane = 0; lane < kLanes && firstEntry + lane < plan.entries; ++lane) {
            const std::size_t i = (firstEntry + lane) / d, j = (firstEntry + lane) % d;
            for (std::size_t p = 0; p < d; ++p)
                for (std::size_t s = 0; s < d; ++s)
                    Dm[(p * d + s) * kLanes + lane] = powerDerivativeEntry(plan, m, i, j, s, p);
        }
    }
    if (L == 2)
        buildClosedFormBlockDerivative(plan, firstEntry, panel);
    else
        buildBlockDerivative(plan, isa, panel, work);
}

// Panels [bBegin, bEnd) of the tables that start at panel b0, into `tables`
// (every panel by the same code, whoever builds it); their NaNs into `built`.
// The scratch is made on first use and kept for the next range.
void buildPanelRange(const ExactPlan& plan, const ExactIsa& isa, std::size_t b0, std::size_t bBegin, std::size_t bEnd,
                     double* tables, std::unique_ptr<BuildScratch>& build, exact_detail::NanKinds& built) {
    if (!plan.fullOrderTables && !build) build.reset(new BuildScratch(plan));
    for (std::size_t b = bBegin; b < bEnd; ++b) {
        interruptionPoint(plan.tuning.interrupt);
        double* panel = tables + (b - b0) * plan.panelStride;
        if (plan.fullOrderTables)
            exact_detail::buildFullOrderPanel(plan, b, panel);
        else
            buildPanel(plan, isa, b, panel, *build);
    }
    built = exact_detail::NanKinds{};  // an infinity in a table can meet a zero
    if (bEnd > bBegin)
        built.addValues(tables + (bBegin - b0) * plan.panelStride, (bEnd - bBegin) * plan.panelStride,
                        std::numeric_limits<double>::max());
}

// Workers of the step-invariant work of a plan: one panel each at least.
unsigned planWorkers(std::size_t panels, unsigned workers) {
    return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(workers, panels)));
}

// ---- Per-step left factors -----------------------------------------------------

struct StepWork {
    AlignedDoubles buffer;
    double *res, *column, *row, *coef, *tempT, *outer;
    explicit StepWork(const ExactPlan& plan)
        : buffer(4 * plan.dim + plan.dimE + 2 * plan.entries) {
        double* p = buffer.data();
        res = p;
        column = res + plan.dim;
        row = column + plan.dim;
        coef = row + plan.dim;  // dimE values (>= dim)
        tempT = coef + std::max(plan.dimE, plan.dim);
        outer = tempT + plan.entries;
    }
};

// Offsets in a step's slot: G1, G2, term 3 (numLag - 1 matrices, or the
// closed-form gradA3 for numLag 2), then C row-major.
std::size_t slotG2(const ExactPlan& plan) { return plan.entries; }
std::size_t slotG3(const ExactPlan& plan) { return 2 * plan.entries; }
std::size_t slotC(const ExactPlan& plan) {
    const std::size_t g3Count = (plan.numLag == 2) ? 1 : plan.numLag - 1;
    return (2 + g3Count) * plan.entries;
}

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
                 StepWork& w) {
    const std::size_t d = plan.dim, L = plan.numLag, E = plan.dimE;
    const double* xtp1 = steps.xtp1 + t * d;
    const double* xt = steps.xt + t * d;
    const double* mean = steps.posMeanE + t * E;
    const double* page = steps.posCovE + t * E * E;

    isa.combineRows(plan.powerLastT.data(), d, xt, d, d, w.column);  // A^L xt
    for (std::size_t k = 0; k < d; ++k) w.res[k] = xtp1[k] - w.column[k];

    const double* invLT = plan.invLambdaT.data();
    double* G1 = slot;
    for (std::size_t p = 0; p < d; ++p) {
        for (std::size_t k = 0; k < d; ++k) w.coef[k] = w.res[k] * xt[p];
        isa.combineRows(invLT, d, w.coef, d, d, w.row);
        for (std::size_t s = 0; s < d; ++s) G1[p * d + s] = -2.0 * w.row[s];
    }

    double* G2 = slot + slotG2(plan);
    for (std::size_t p = 0; p < d; ++p) {
        for (std::size_t k = 0; k < E; ++k) w.coef[k] = mean[k] * xt[p];
        isa.combineRows(plan.atildeT.data(), d, w.coef, E, d, w.tempT + p * d);  // column p of Atilde * outer
        isa.combineRows(invLT, d, w.tempT + p * d, d, d, w.row);
        for (std::size_t s = 0; s < d; ++s) G2[p * d + s] = -w.row[s];
    }

    double* G3 = slot + slotG3(plan);
    if (L == 2) {
        const double* part = mean + d;
        for (std::size_t k = 0; k < d; ++k)
            for (std::size_t c = 0; c < d; ++c) w.outer[k * d + c] = w.res[k] * part[c];
        const double* W = plan.invLambda.data();
        for (std::size_t i = 0; i < d; ++i) isa.combineRows(w.outer, d, W + i * d, d, d, G3 + i * d);
    } else {
        for (std::size_t l = 1; l < L; ++l) {
            const double* part = mean + d * l;
            double* G3l = G3 + (l - 1) * plan.entries;
            for (std::size_t p = 0; p < d; ++p) {
                for (std::size_t k = 0; k < d; ++k) w.coef[k] = w.res[k] * part[p];
                isa.combineRows(invLT, d, w.coef, d, d, G3l + p * d);
            }
        }
    }

    double* C = slot + slotC(plan);
    for (std::size_t p = 0; p < E; ++p)
        for (std::size_t s = 0; s < E; ++s) C[p * E + s] = page[p + s * E];

    if (allFinite(page, E * E) && allFinite(xtp1, d) && allFinite(xt, d) && allFinite(mean, E) &&
        allFinite(slot, slotC(plan)))
        return false;
    // The shortcut's factors are the reference's bits when no sum can meet
    // two different NaNs: their data holds one NaN (up to quieting) and no
    // infinity, and nothing is large enough to overflow on the way.
    exact_detail::NanKinds kinds = modelKinds(plan);
    kinds.addValues(xtp1, d, kModest);
    kinds.addValues(xt, d, kModest);
    kinds.addValues(mean, E, kModest);
    if (kinds.mixed) exact_detail::fullOrderStepFactors(plan, steps, t, slot);
    return true;
}

// ---- Steps ---------------------------------------------------------------------

// Flags of the traces of a full-order step whose NaN can depend on the order
// of operands: terms 1, 2, term 3 for l = 1 .. L-1, term 4, given the kinds of
// NaN the tables in use bring.
void markAmbiguousTraces(const ExactPlan& plan, const exact_detail::NanKinds& tables, const double* slot,
                         unsigned char* flags) {
    const std::size_t L = plan.numLag, N = plan.entries;
    const double any = std::numeric_limits<double>::max();
    auto mixed = [&](const double* left, std::size_t count) {
        exact_detail::NanKinds kinds = tables;
        kinds.addValues(left, count, any);
        return static_cast<unsigned char>(kinds.mixed ? 1 : 0);
    };
    flags[0] = mixed(slot, N);
    flags[1] = mixed(slot + slotG2(plan), N);
    for (std::size_t l = 1; l < L; ++l)
        flags[1 + l] = (L != 2) ? mixed(slot + slotG3(plan) + (l - 1) * N, N) : static_cast<unsigned char>(0);
    flags[L + 1] = mixed(slot + slotC(plan), plan.dimE * plan.dimE);
}

// Running traces of one tile: terms 1, 2 and 4, and term 3's numLag - 1
// traces `trStride` apart, each kMaxTileSteps x 8 wide at most.
struct TileTraces {
    double *g1, *g2, *g4, *tr;
    std::size_t trStride;
};

// Combination of one tile's traces (steps x eight entries of the panel at
// `panel`) into the gradient.
void combineTile(const ExactPlan& plan, const double* panel, std::size_t firstEntry, const StepTile& tile,
                 const TileTraces& o, double* out) {
    const std::size_t d = plan.dim, L = plan.numLag, E = plan.dimE, N = plan.entries;
    const std::size_t dStride = kLanes * N;
    const double* DL = panel + (L - 1) * dStride;
    const double* const* slots = tile.slots;
    const unsigned char* const* fullOrder = tile.fullOrder;
    const std::size_t* stepIndex = tile.stepIndex;
    const std::size_t stepCount = tile.count;
    for (std::size_t r = 0; r < stepCount; ++r) {
        double* result = out + stepIndex[r] * N;
        const double* gradA3 = slots[r] + slotG3(plan);  // numLag 2
        for (std::size_t lane = 0; lane < kLanes && firstEntry + lane < N; ++lane) {
            const std::size_t x = firstEntry + lane, i = x / d, j = x % d, k = r * kLanes + lane;
            if (fullOrder[r]) {
                // Which NaN a trace ends in can depend on the order of
                // operands (flags 1 .. L+1: terms 1, 2, 3 for each l, 4).
                using exact_detail::fullOrderTrace;
                const unsigned char* again = fullOrder[r] + 1;
                if (again[0] && std::isnan(o.g1[k])) o.g1[k] = fullOrderTrace(slots[r], d, DL, lane);
                if (again[1] && std::isnan(o.g2[k])) o.g2[k] = fullOrderTrace(slots[r] + slotG2(plan), d, DL, lane);
                if (again[L + 1] && std::isnan(o.g4[k]))
                    o.g4[k] = fullOrderTrace(slots[r] + slotC(plan), E, panel + L * dStride, lane);
                double g3 = gradA3[x];
                if (L != 2) {
                    g3 = 0.0;
                    for (std::size_t l = 1; l < L; ++l) {
                        double& tr = o.tr[(l - 1) * o.trStride + k];
                        if (again[1 + l] && std::isnan(tr))
                            tr = fullOrderTrace(slots[r] + slotG3(plan) + (l - 1) * N, d, panel + (l - 1) * dStride, lane);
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

}  // namespace

// ---- Public --------------------------------------------------------------------

AlignedDoubles::AlignedDoubles(std::size_t count) : AlignedDoubles(uninitialized(count)) {
    std::fill(data_, data_ + size_, 0.0);
}

AlignedDoubles AlignedDoubles::uninitialized(std::size_t count) {
    AlignedDoubles a;
    a.storage_.reset(new double[count + kLanes]);
    a.size_ = count;
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(a.storage_.get());
    const std::size_t misalignment = static_cast<std::size_t>(address % 64);
    a.data_ = a.storage_.get() + (misalignment == 0 ? 0 : (64 - misalignment) / sizeof(double));
    return a;
}

ExactPlan planExact(const CallModel& model) { return planExact(model, ExactTuning{}); }

ExactPlan planExact(const CallModel& model, const ExactTuning& tuning) {
    return planExact(model, tuning, 1, [](unsigned, const std::function<void(unsigned)>& work) { work(0); });
}

ExactPlan planExact(const CallModel& model, const ExactTuning& tuning, unsigned workers, const ExactWorkerRun& run) {
    ExactPlan plan;
    plan.reference = planReference(model);  // throws for numLag 0
    plan.reference.interrupt = tuning.interrupt;
    plan.tuning = tuning;
    const std::size_t d = model.dim, L = model.numLag;
    const Layout s = layoutFor(d, L, tuning);
    plan.dim = d;
    plan.numLag = L;
    plan.dimE = s.E;
    plan.entries = s.entries;
    plan.panels = s.panels;
    plan.panelStride = s.panelStride;
    plan.stepBlock = s.stepBlock;
    plan.chunkPanels = s.chunkPanels;

    const std::size_t N = s.entries;
    plan.powers.assign((L + 1) * N, 0.0);
    for (std::size_t k = 0; k <= L; ++k) copyRowMajor(plan.reference.A_k[k], d, plan.powers.data() + k * N);
    plan.invLambda.assign(N, 0.0);
    copyRowMajor(model.invLambda, d, plan.invLambda.data());
    std::vector<double> A(N);
    copyRowMajor(model.A, d, A.data());
    plan.invLambdaT.assign(N, 0.0);
    plan.powerLastT.assign(N, 0.0);
    const double* AL = power(plan, L);
    for (std::size_t a = 0; a < d; ++a)
        for (std::size_t b = 0; b < d; ++b) {
            plan.invLambdaT[b * d + a] = plan.invLambda[a * d + b];
            plan.powerLastT[b * d + a] = AL[a * d + b];
        }
    plan.atildeT.assign(s.E * d, 0.0);
    for (std::size_t k = 0; k < s.E; ++k)
        for (std::size_t a = 0; a < d; ++a) plan.atildeT[k * d + a] = power(plan, k / d)[a * d + k % d];

    bool finite = allFinite(A) && allFinite(plan.invLambda) && allFinite(plan.powers);
    if (L != 2) {
        // invLambda * A^n and (A^m)' * invLambda, each entry ascending from +0.
        plan.lambdaAnT.assign(L * N, 0.0);
        plan.lambdaAm.assign(L * N, 0.0);
        const double* W = plan.invLambda.data();
        for (std::size_t n = 0; n < L; ++n) {
            const double* P = power(plan, n);
            double* anT = plan.lambdaAnT.data() + n * N;
            double* am = plan.lambdaAm.data() + n * N;
            for (std::size_t a = 0; a < d; ++a)
                for (std::size_t b = 0; b < d; ++b) {
                    double an = 0.0, ma = 0.0;
                    for (std::size_t k = 0; k < d; ++k) an = an + W[a * d + k] * P[k * d + b];
                    for (std::size_t k = 0; k < d; ++k) ma = ma + P[k * d + a] * W[k * d + b];
                    anT[b * d + a] = an;
                    am[a * d + b] = ma;
                }
        }
        finite = finite && allFinite(plan.lambdaAnT) && allFinite(plan.lambdaAm);
    }
    // Worker w checks the w-th of as many ranges of the power derivatives.
    // Kept tables hold them: they are checked once built, and built again in
    // the full order if one is not finite.
    workers = planWorkers(s.panels, workers);
    auto panelBegin = [&](unsigned w) { return s.panels * w / workers; };
    if (finite && !s.tablesKept) {
        std::vector<unsigned char> finiteShare(workers, 1);
        run(workers, [&](unsigned w) {
            finiteShare[w] = powerDerivativesFinite(plan, std::min(N, panelBegin(w) * kLanes),
                                                    std::min(N, panelBegin(w + 1) * kLanes))
                                 ? 1
                                 : 0;
        });
        finite = std::find(finiteShare.begin(), finiteShare.end(), 0) == finiteShare.end();
    }
    plan.fullOrderTables = !finite;
    {
        exact_detail::NanKinds kinds;
        for (const std::vector<double>* v : {&plan.powerLastT, &plan.invLambda, &plan.atildeT})
            kinds.addValues(v->data(), v->size(), kModest);
        plan.modelNaNsMixed = kinds.mixed;
        plan.modelHasNaN = kinds.any;
        plan.modelNaN = kinds.pattern;
    }

    if (s.tablesKept && s.panels > 0) {
        const ExactIsa& isa = isaFor(tuning.kernel);
        plan.tables = AlignedDoubles::uninitialized(s.panels * s.panelStride);  // every panel is filled
        // Worker w builds panel w, then the workers take panels as they come
        // free (a worker that starts or runs late builds fewer); each panel
        // is built by the same code whoever builds it.
        std::vector<std::unique_ptr<BuildScratch>> scratch(workers);
        std::vector<exact_detail::NanKinds> built(s.panels);
        std::vector<unsigned char> finitePanel(s.panels, 1);
        std::atomic<std::size_t> nextPanel{workers};
        auto build = [&](unsigned w) {
            for (std::size_t b = w; b < s.panels; b = nextPanel++) {
                buildPanelRange(plan, isa, 0, b, b + 1, plan.tables.data(), scratch[w], built[b]);
                if (!plan.fullOrderTables)
                    finitePanel[b] = powerDerivativeTablesFinite(plan, plan.tables.data(), b, b + 1) ? 1 : 0;
            }
        };
        run(workers, build);
        if (std::find(finitePanel.begin(), finitePanel.end(), 0) != finitePanel.end()) {
            plan.fullOrderTables = true;
            nextPanel = workers;
            run(workers, build);
        }
        scratch.clear();
        plan.tablesKept = true;
        exact_detail::NanKinds kinds;  // gathered in panel order
        for (const exact_detail::NanKinds& panel : built) kinds.add(panel);
        plan.tableNaNsMixed = kinds.mixed;
        plan.tableHasNaN = kinds.any;
        plan.tableNaN = kinds.pattern;
    }
    return plan;
}

namespace {

// Terms 1 and 2 against D_L, term 3 against D_l for each l (numLag != 2),
// term 4 against G. Running traces: g1, g2, term 3's l = 1 .. L-1, g4.
std::vector<TraceSegment> traceSegments(const ExactPlan& plan) {
    const std::size_t d = plan.dim, L = plan.numLag, E = plan.dimE, dStride = kLanes * plan.entries;
    std::vector<TraceSegment> segments;
    auto add = [&](std::size_t trace, std::size_t slotOffset, std::size_t tableOffset, std::size_t rows,
                   std::size_t n) {
        const std::size_t rowDoubles = std::max<std::size_t>(1, n * kLanes);
        const std::size_t most = std::max<std::size_t>(1, kTablePassDoubles / rowDoubles);
        const std::size_t passes = std::max<std::size_t>(1, (rows + most - 1) / most);
        segments.push_back(TraceSegment{trace, slotOffset, tableOffset, rows, n, (rows + passes - 1) / passes});
    };
    add(0, 0, (L - 1) * dStride, d, d);
    add(1, slotG2(plan), (L - 1) * dStride, d, d);
    if (L != 2)
        for (std::size_t l = 1; l < L; ++l) add(1 + l, slotG3(plan) + (l - 1) * plan.entries, (l - 1) * dStride, d, d);
    add(L + 1, slotC(plan), L * dStride, E, E);
    return segments;
}

// What one worker holds through a call: its block of steps' left factors and
// their flags, the running traces of a group of panels, and, when the tables
// are built chunk by chunk, the scratch of building its share of each chunk.
struct WorkerScratch {
    std::size_t blockSteps, slotStride, flagCount;
    // blockSteps slots, then a zero slot. Only full-order steps (and, for
    // numLag 2, every step's closed-form term 3) are kept here; the other
    // steps' factors live in the packed block only.
    AlignedDoubles slotBuffer;
    AlignedDoubles stepSlot;  // the step being formed
    // Per step: whether it takes the full order, then for each trace (terms
    // 1, 2, 3 for each l, 4) whether its NaN can depend on the operand order.
    std::vector<unsigned char> fullOrder;
    std::vector<StepTile> tiles;  // the block's steps, mr at a time
    // The block's left factors again, pass by pass (TraceSegment), each pass
    // tile by tile and packed by step (traceTilePacked): a pass of the
    // block's factors is one contiguous stream.
    AlignedDoubles packed;
    // The block whose factors the slots hold (a worker whose steps fit one
    // block forms them once per call, not once per chunk), and per step
    // whether its data or factors are not finite.
    std::size_t slotsFor = std::numeric_limits<std::size_t>::max();
    std::vector<unsigned char> notFinite;
    StepWork work;
    std::vector<TraceSegment> segments;
    // Running traces: per panel of a group, per trace, traceRows x 8.
    std::size_t traceCount, traceRows, groupPanels;
    AlignedDoubles traces;  // zeroed for each group
    std::unique_ptr<BuildScratch> build;
    exact_detail::NanKinds built;  // NaNs of the panels this worker built last

    WorkerScratch(const ExactPlan& plan, std::size_t steps)
        : blockSteps(std::min(plan.stepBlock, steps)),
          slotStride(slotC(plan) + plan.dimE * plan.dimE),
          flagCount(plan.numLag + 3),
          slotBuffer(AlignedDoubles::uninitialized((blockSteps + 1) * slotStride)),
          stepSlot(AlignedDoubles::uninitialized(slotStride)),
          fullOrder(blockSteps * flagCount),
          packed(AlignedDoubles::uninitialized(traceRowsFor(blockSteps) * slotStride)),
          notFinite(blockSteps),
          work(plan),
          segments(traceSegments(plan)),
          traceCount(plan.numLag + 2),
          traceRows(traceRowsFor(blockSteps)),
          groupPanels(groupPanelsFor(plan.stepBlock, plan.panels)),
          traces(AlignedDoubles::uninitialized(groupPanels * traceCount * traceRows * kLanes)) {
        // Slots are formed before they are read; the zero slot pads tiles.
        std::fill(slotBuffer.data() + blockSteps * slotStride, slotBuffer.data() + slotBuffer.size(), 0.0);
        tiles.reserve(blockSteps);
    }

    // Running traces of tile k for the trace `trace` of the group's panel g.
    double* traceAt(std::size_t g, std::size_t trace, std::size_t k, std::size_t mr) {
        return traces.data() + ((g * traceCount + trace) * traceRows + k * mr) * kLanes;
    }
};

// Panels [bBegin, bEnd) of the chunk that starts at panel b0, into its
// buffer; their NaNs into w.built.
void buildPanels(const ExactPlan& plan, const ExactIsa& isa, std::size_t b0, std::size_t bBegin, std::size_t bEnd,
                 double* chunk, WorkerScratch& w) {
    buildPanelRange(plan, isa, b0, bBegin, bEnd, chunk, w.build, w.built);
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
               const exact_detail::NanKinds& kinds, WorkerScratch& w) {
    const std::size_t mr = isa.tileSteps, slotStride = w.slotStride, flagCount = w.flagCount, n = t1 - t0;
    const std::size_t tileCount = (n + mr - 1) / mr, stride = tileCount * mr;
    const double* zeroSlot = w.slotBuffer.data() + w.blockSteps * slotStride;
    const bool formed = w.slotsFor == t0;
    w.slotsFor = t0;
    for (std::size_t t = t0; t < t1; ++t) {
        if ((t - t0) % kInterruptSteps == 0) interruptionPoint(plan.tuning.interrupt);
        double* slot = w.slotBuffer.data() + (t - t0) * slotStride;
        unsigned char* flags = w.fullOrder.data() + (t - t0) * flagCount;
        if (!formed) {
            const double* formedSlot = w.stepSlot.data();
            w.notFinite[t - t0] = stepFactors(plan, isa, steps, t, w.stepSlot.data(), w.work) ? 1 : 0;
            packStep(w.segments, formedSlot, t - t0, stride, mr, w.packed.data());  // while it is in cache
            if (w.notFinite[t - t0] || plan.fullOrderTables)
                std::memcpy(slot, formedSlot, slotStride * sizeof(double));
            else if (plan.numLag == 2)
                std::memcpy(slot + slotG3(plan), formedSlot + slotG3(plan), plan.entries * sizeof(double));
        }
        flags[0] = w.notFinite[t - t0] || plan.fullOrderTables;
        if (flags[0]) markAmbiguousTraces(plan, kinds, slot, flags + 1);
    }
    if (!formed)
        for (std::size_t j = n; j < stride; ++j) packStep(w.segments, zeroSlot, j, stride, mr, w.packed.data());
    w.tiles.clear();
    for (std::size_t k = 0; k < tileCount; ++k) {
        StepTile tile{};
        tile.count = std::min(mr, n - k * mr);
        for (std::size_t r = 0; r < mr; ++r) {
            const std::size_t j = k * mr + r;
            const bool inBlock = r < tile.count;
            tile.slots[r] = inBlock ? w.slotBuffer.data() + j * slotStride : zeroSlot;
            tile.stepIndex[r] = inBlock ? t0 + j : 0;
            tile.fullOrder[r] = (inBlock && w.fullOrder[j * flagCount]) ? w.fullOrder.data() + j * flagCount : nullptr;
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
                 std::size_t tEnd, const double* tables, std::size_t b0, std::size_t b1,
                 const exact_detail::NanKinds& kinds, bool sharedChunk, WorkerScratch& w, double* out) {
    const std::size_t mr = isa.tileSteps;
    // Groups of about equal size, each at most w.groupPanels.
    const std::size_t groups = (b1 - b0 + w.groupPanels - 1) / w.groupPanels;
    const std::size_t groupSize = groups == 0 ? 1 : (b1 - b0 + groups - 1) / groups;
    for (std::size_t t0 = tBegin; t0 < tEnd; t0 += w.blockSteps) {
        formBlock(plan, isa, steps, t0, std::min(tEnd, t0 + w.blockSteps), kinds, w);
        const std::size_t tileCount = w.tiles.size();
        for (std::size_t g0 = b0; g0 < b1; g0 += groupSize) {
            const std::size_t g1 = std::min(b1, g0 + groupSize);
            std::fill(w.traces.data(), w.traces.data() + (g1 - g0) * w.traceCount * w.traceRows * kLanes, 0.0);
            // One pass of a trace against panel b for every tile, prefetching
            // the same pass of the next panel, a part per tile, if asked.
            auto passOnPanel = [&](std::size_t b, const TraceSegment& seg, std::size_t p0, bool prefetchNext) {
                const std::size_t rows = std::min(seg.rowsPerPass, seg.rows - p0), count = rows * seg.n;
                const double* pass = w.packed.data() + packedPass(seg.slotOffset + p0 * seg.n, tileCount * mr);
                const double* table = tables + (b - b0) * plan.panelStride + seg.tableOffset + p0 * seg.n * kLanes;
                const char* next = reinterpret_cast<const char*>(table + plan.panelStride);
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
                    interruptionPoint(plan.tuning.interrupt);
                    for (std::size_t p0 = 0; p0 < seg.rows; p0 += seg.rowsPerPass)
                        for (std::size_t b = g0; b < g1; ++b) passOnPanel(b, seg, p0, b + 1 < g1);
                }
            } else {
                // A few tiles read little of the block's factors again: panel
                // by panel, each panel's tables are read in order, as they
                // are stored (streamed tables come from memory).
                for (std::size_t b = g0; b < g1; ++b) {
                    interruptionPoint(plan.tuning.interrupt);
                    for (const TraceSegment& seg : w.segments)
                        for (std::size_t p0 = 0; p0 < seg.rows; p0 += seg.rowsPerPass) passOnPanel(b, seg, p0, false);
                }
            }
            for (std::size_t b = g0; b < g1; ++b) {
                const double* panel = tables + (b - b0) * plan.panelStride;
                for (std::size_t k = 0; k < tileCount; ++k) {
                    TileTraces o;
                    o.g1 = w.traceAt(b - g0, 0, k, mr);
                    o.g2 = w.traceAt(b - g0, 1, k, mr);
                    o.tr = w.traceAt(b - g0, 2, k, mr);
                    o.g4 = w.traceAt(b - g0, plan.numLag + 1, k, mr);
                    o.trStride = w.traceRows * kLanes;
                    combineTile(plan, panel, b * kLanes, w.tiles[k], o, out);
                }
            }
        }
    }
}

// Panels of the chunk a call on `workers` workers builds at once: the
// tuning's chunk, rounded down to a multiple of the workers so that each
// builds as many (one panel per worker at least).
std::size_t sharedChunkPanels(std::size_t panels, std::size_t chunkPanels, unsigned workers) {
    const std::size_t n = std::max<std::size_t>(1, workers);
    const std::size_t rounded = std::max<std::size_t>(1, chunkPanels / n) * n;
    return std::min(panels, rounded);
}

// Steps [tBegin, tEnd) on `workers` workers. Tables kept: one phase, the
// workers taking blocks of steps as they come free. Tables streamed: worker
// w takes the w-th of as many contiguous ranges, and per chunk a phase
// builds it (its panels split over the workers), then one applies it to
// every worker's steps.
void runWorkers(const ExactPlan& plan, const StepArrays& steps, std::size_t tBegin, std::size_t tEnd, double* out,
                unsigned workers, const ExactWorkerRun& run) {
    if (tBegin >= tEnd || plan.entries == 0) return;  // dim 0: nothing to write
    const ExactIsa& isa = isaFor(plan.tuning.kernel);
    const std::size_t T = tEnd - tBegin;
    workers = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(workers, T)));
    auto rangeBegin = [&](unsigned w) { return tBegin + T * w / workers; };
    std::vector<std::unique_ptr<WorkerScratch>> scratch(workers);
    auto scratchOf = [&](unsigned w) -> WorkerScratch& {
        if (!scratch[w]) scratch[w].reset(new WorkerScratch(plan, rangeBegin(w + 1) - rangeBegin(w)));
        return *scratch[w];
    };

    if (plan.tablesKept) {
        // One phase, the workers taking blocks of steps as they come free
        // (StepBlocks). Every block reads the whole table set once; only the
        // last few blocks are as small as one tile, so that the workers
        // finish together. Which worker forms a step changes none of its
        // bits.
        StepBlocks blocks(tBegin, tEnd, workers, kMaxTileSteps, std::min(plan.stepBlock, T));
        run(workers, [&](unsigned w) {
            scratch[w].reset(new WorkerScratch(plan, T));
            std::size_t t0 = 0, t1 = 0;
            while (blocks.next(t0, t1))
                applyPanels(plan, isa, steps, t0, t1, plan.tables.data(), 0, plan.panels, tableKinds(plan), false,
                            *scratch[w], out);
        });
        return;
    }
    const std::size_t chunkPanels = sharedChunkPanels(plan.panels, plan.chunkPanels, workers);
    AlignedDoubles chunk = AlignedDoubles::uninitialized(chunkPanels * plan.panelStride);  // each panel is filled
    for (std::size_t b0 = 0; b0 < plan.panels; b0 += chunkPanels) {
        const std::size_t b1 = std::min(plan.panels, b0 + chunkPanels), n = b1 - b0;
        run(workers, [&](unsigned w) {
            buildPanels(plan, isa, b0, b0 + n * w / workers, b0 + n * (w + 1) / workers, chunk.data(), scratchOf(w));
        });
        // The NaNs of the chunk, gathered in panel order.
        exact_detail::NanKinds kinds;
        for (unsigned w = 0; w < workers; ++w) kinds.add(scratch[w]->built);
        run(workers, [&](unsigned w) {
            applyPanels(plan, isa, steps, rangeBegin(w), rangeBegin(w + 1), chunk.data(), b0, b1, kinds, workers > 1,
                        scratchOf(w), out);
        });
    }
}

}  // namespace

void exactSteps(const ExactPlan& plan, const StepArrays& steps, std::size_t tBegin, std::size_t tEnd, double* out) {
    runWorkers(plan, steps, tBegin, tEnd, out, 1, [](unsigned, const std::function<void(unsigned)>& work) { work(0); });
}

void exactCallSteps(const ExactPlan& plan, const StepArrays& steps, double* out, unsigned workers,
                    const ExactWorkerRun& run) {
    runWorkers(plan, steps, 0, steps.T, out, workers, run);
}

std::size_t exactPlanBytes(std::size_t dim, std::size_t numLag, const ExactTuning& tuning) {
    const Layout s = layoutFor(dim, numLag, tuning);
    const std::size_t N = s.entries, E = s.E;
    // The reference plan: model (A, invLambda), power table, Atilde, and the
    // copies planning makes on the way (uBLAS matrices are copied, not moved:
    // the model twice more, each power and product once, Atilde once).
    std::size_t bytes = saturatingSum(kBookkeepingBytes, vectorBytes(saturatingProduct(saturatingSum(saturatingProduct(2, numLag + 1), 8), N)));
    bytes = saturatingSum(bytes, vectorBytes(saturatingProduct(2, saturatingProduct(dim, E))));
    // Own copies: powers, A^L', invLambda and its transpose, Atilde', A,
    // invLambda A^n and (A^m)' invLambda.
    bytes = saturatingSum(bytes, vectorBytes(saturatingProduct(numLag + 1, N)));
    bytes = saturatingSum(bytes, vectorBytes(saturatingProduct(4, N)));
    bytes = saturatingSum(bytes, vectorBytes(saturatingProduct(E, dim)));
    bytes = saturatingSum(bytes, vectorBytes(saturatingProduct(saturatingProduct(2, numLag), N)));
    if (s.tablesKept) {
        bytes = saturatingSum(bytes, alignedBytes(saturatingProduct(s.panels, s.panelStride)));
        bytes = saturatingSum(bytes, tableBuildBytes(s));
    }
    return bytes;
}

std::size_t exactPlanBytes(std::size_t dim, std::size_t numLag, unsigned workers, const ExactTuning& tuning) {
    const Layout s = layoutFor(dim, numLag, tuning);
    std::size_t bytes = exactPlanBytes(dim, numLag, tuning);
    // Each worker's flag, NaN kinds and scratch handle.
    bytes = saturatingSum(bytes, saturatingProduct(planWorkers(s.panels, workers), 64));
    if (s.tablesKept)  // besides the one exactPlanBytes counts
        bytes = saturatingSum(bytes, saturatingProduct(planWorkers(s.panels, workers) - 1, tableBuildBytes(s)));
    return bytes;
}

std::size_t exactWorkerScratchBytes(std::size_t dim, std::size_t numLag, const ExactTuning& tuning) {
    const Layout s = layoutFor(dim, numLag, tuning);
    std::size_t bytes = saturatingSum(kBookkeepingBytes, stepsWorkBytes(s));
    bytes = saturatingSum(bytes, fullOrderStepBytes(s));
    if (!s.tablesKept) bytes = saturatingSum(bytes, tableBuildBytes(s));
    return bytes;
}

std::size_t exactSharedChunkBytes(std::size_t dim, std::size_t numLag, unsigned workers, const ExactTuning& tuning) {
    const Layout s = layoutFor(dim, numLag, tuning);
    // The workers' scratch handles, and the chunk when the tables stream.
    std::size_t bytes = saturatingSum(kBookkeepingBytes, saturatingProduct(std::max(1u, workers), sizeof(void*)));
    if (!s.tablesKept)
        bytes = saturatingSum(bytes, alignedBytes(saturatingProduct(sharedChunkPanels(s.panels, s.chunkPanels, workers),
                                                                    s.panelStride)));
    return bytes;
}

std::size_t exactStepsScratchBytes(std::size_t dim, std::size_t numLag, const ExactTuning& tuning) {
    return saturatingSum(exactWorkerScratchBytes(dim, numLag, tuning), exactSharedChunkBytes(dim, numLag, 1, tuning));
}

std::size_t exactPlanBytes(std::size_t dim, std::size_t numLag) { return exactPlanBytes(dim, numLag, ExactTuning{}); }

bool exactKeepsTables(std::size_t dim, std::size_t numLag) { return layoutFor(dim, numLag, ExactTuning{}).tablesKept; }

std::size_t exactStepsScratchBytes(std::size_t dim, std::size_t numLag) {
    return exactStepsScratchBytes(dim, numLag, ExactTuning{});
}

std::size_t exactWorkerScratchBytes(std::size_t dim, std::size_t numLag) {
    return exactWorkerScratchBytes(dim, numLag, ExactTuning{});
}

std::size_t exactSharedChunkBytes(std::size_t dim, std::size_t numLag, unsigned workers) {
    return exactSharedChunkBytes(dim, numLag, workers, ExactTuning{});
}

}  // namespace tarvex
