// The exact engine's plan: the model's arrays and the step-invariant tables,
// built once per call from A and invLambda, every sum in the reference
// engine's order (see exact_engine.h).
//
// Notation: d = dim, L = numLag, E = d * L, x = d * i + j the entry of A.
//   D_m,x(s, p) = (+0 + A^0(s,i) A^(m-1)(j,p)) + A^1(s,i) A^(m-2)(j,p) + ...
//   g1 = trace(G1 D_L,x), g2 = trace(G2 D_L,x), g3 = sum over l of
//   trace(G3_l D_l,x) (L != 2) or the closed form (L == 2), g4 = trace(C G_x),
//   gradient = 0.5 * ((g1 - 2 * (g2 + g3)) + g4).
// Tables of a panel (eight consecutive entries x): D_1 ... D_L, then G, in
// the layout of exact_layout.h.
#include "exact/exact_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "exact/exact_internal.h"
#include "exact/exact_kernels.h"
#include "exact/exact_nonfinite.h"
#include "interrupt.h"

namespace tarvex {

using exact_detail::ExactIsa;
using exact_detail::kLanes;
using exact_detail::kMaxTileSteps;
using exact_detail::powerDerivativeEntry;

namespace {

// Row-major copy of a dim x dim matrix.
void copyRowMajor(const Matrix& M, std::size_t d, double* out) {
    for (std::size_t a = 0; a < d; ++a)
        for (std::size_t b = 0; b < d; ++b) out[a * d + b] = M(a, b);
}

// Whether D_m,x is finite for every m and the entries x in [xBegin, xEnd).
bool powerDerivativesFinite(const ExactPlan& plan, std::size_t xBegin, std::size_t xEnd, CallInterrupt* interrupt) {
    const std::size_t d = plan.layout.dim;
    for (std::size_t x = xBegin; x < xEnd; ++x) {
        interruptionPoint(interrupt);
        const std::size_t i = x / d, j = x % d;
        for (std::size_t m = 1; m <= plan.layout.numLag; ++m)
            for (std::size_t s = 0; s < d; ++s)
                for (std::size_t p = 0; p < d; ++p)
                    if (!std::isfinite(powerDerivativeEntry(plan, m, i, j, s, p))) return false;
    }
    return true;
}

// Whether the power derivatives of panel b of kept tables are all finite
// (those of entries past the last are zero).
bool powerDerivativeTablesFinite(const ExactPlan& plan, std::size_t b) {
    const double* panel = plan.tables.data() + b * plan.layout.panelStride;
    return exact_detail::allFinite(panel, plan.layout.blockDerivative);
}

// out[lane] = a[lane] + b[lane] for the eight lanes of a panel; out may be a
// or b (the sums are formed before any is stored, which also lets the
// compiler keep them in vectors).
void addLanes(const double* a, const double* b, double* out) {
    double sum[kLanes];
    for (std::size_t lane = 0; lane < kLanes; ++lane) sum[lane] = a[lane] + b[lane];
    std::memcpy(out, sum, sizeof sum);
}

// G for numLag != 2, through gradAU's selector passes: in block (m, n), m <= n,
//   U1(k, l) = sum_s (invLambda A^n)(s, l) D_m,x(s, k),
//   U2(k, l) = sum_s ((A^m)' invLambda)(k, s) D_n,x(s, l),
// the only non-zero products of the selector traces while D is finite; the
// block holds (U1 + U2) * 0.5 on the diagonal, U1 + U2 above it, +0 below,
// and G = upper + upper'.
void buildBlockDerivative(const ExactPlan& plan, const ExactIsa& isa, double* panel, double* build) {
    const ExactLayout& layout = plan.layout;
    const std::size_t d = layout.dim, L = layout.numLag, E = layout.dimE, N = layout.entries, mr = isa.tileSteps;
    const std::size_t dStride = layout.powerDerivativeStride;
    double* upper = build + layout.build.upper;
    double* u1 = build + layout.build.u1;
    double* tile = build + layout.build.tile;
    const double* zeroD = build + layout.build.zeroD;
    const double* zeroRow = build + layout.build.zeroRow;
    std::fill(upper, upper + kLanes * E * E, 0.0);
    const double* left[kMaxTileSteps];
    for (std::size_t m = 0; m < L; ++m) {
        const double* Dm = (m == 0) ? zeroD : panel + (m - 1) * dStride;
        const double* lambdaAm = plan.modelPart(layout.model.lambdaAm) + m * N;
        for (std::size_t n = m; n < L; ++n) {
            const double* Dn = (n == 0) ? zeroD : panel + (n - 1) * dStride;
            const double* lambdaAnT = plan.modelPart(layout.model.lambdaAnT) + n * N;
            // Against D_0 = 0 a trace of finite factors is +0 (each product
            // is +-0 and the sum starts at +0): U1 for m = 0 and U2 for
            // n = 0 are +0 without forming them.
            if (m == 0) {
                std::fill(u1, u1 + kLanes * N, 0.0);
            } else {
                for (std::size_t k = 0; k < d; ++k)
                    for (std::size_t l0 = 0; l0 < d; l0 += mr) {
                        for (std::size_t r = 0; r < mr; ++r) left[r] = (l0 + r < d) ? lambdaAnT + (l0 + r) * d : zeroRow;
                        std::fill(tile, tile + mr * kLanes, 0.0);
                        isa.traceTile(left, 1, d, Dm + k * d * kLanes, tile);
                        for (std::size_t r = 0; r < mr && l0 + r < d; ++r)
                            std::memcpy(u1 + (k * d + l0 + r) * kLanes, tile + r * kLanes, kLanes * sizeof(double));
                    }
            }
            for (std::size_t l = 0; l < d; ++l)
                for (std::size_t k0 = 0; k0 < d; k0 += mr) {
                    for (std::size_t r = 0; r < mr; ++r) left[r] = (k0 + r < d) ? lambdaAm + (k0 + r) * d : zeroRow;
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
    double* G = panel + layout.blockDerivative;
    for (std::size_t p = 0; p < E; ++p)
        for (std::size_t s = 0; s < E; ++s)
            addLanes(upper + (s * E + p) * kLanes, upper + (p * E + s) * kLanes, G + (p * E + s) * kLanes);
}

// G for numLag == 2, Tarvex_Elem's closed form [[0, sub1], [sub2, sub3]] with
// sub1 = invLambda J, sub2 = J' invLambda, sub3 = A' sub1 + sub2 A: column j
// of sub1 is +0 + invLambda(:, i), row j of sub2 is +0 + invLambda(i, :), the
// rest +0 while A and invLambda are finite.
void buildClosedFormBlockDerivative(const ExactPlan& plan, std::size_t firstEntry, double* panel, double* build) {
    const ExactLayout& layout = plan.layout;
    const std::size_t d = layout.dim, E = layout.dimE;
    const double* A = plan.power(1);
    const double* W = plan.modelPart(layout.model.invLambda);
    double* G = panel + layout.blockDerivative;
    double* col1 = build + layout.build.closedForm;
    double* row2 = col1 + d;
    double* firstCol = row2 + d;
    double* secondRow = firstCol + d;
    for (std::size_t lane = 0; lane < kLanes && firstEntry + lane < layout.entries; ++lane) {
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
void buildPanel(const ExactPlan& plan, const ExactIsa& isa, std::size_t b, double* panel, double* build) {
    const ExactLayout& layout = plan.layout;
    const std::size_t d = layout.dim, L = layout.numLag, N = layout.entries;
    const std::size_t firstEntry = b * kLanes;
    // Every value of a full panel is written below; the lanes past the last
    // entry are left zero.
    if (firstEntry + kLanes > N) std::fill(panel, panel + layout.panelStride, 0.0);
    for (std::size_t m = 1; m <= L; ++m) {
        double* Dm = panel + (m - 1) * layout.powerDerivativeStride;
        for (std::size_t lane = 0; lane < kLanes && firstEntry + lane < N; ++lane) {
            const std::size_t i = (firstEntry + lane) / d, j = (firstEntry + lane) % d;
            for (std::size_t p = 0; p < d; ++p)
                for (std::size_t s = 0; s < d; ++s)
                    Dm[(p * d + s) * kLanes + lane] = powerDerivativeEntry(plan, m, i, j, s, p);
        }
    }
    if (L == 2)
        buildClosedFormBlockDerivative(plan, firstEntry, panel, build);
    else
        buildBlockDerivative(plan, isa, panel, build);
}

// The model's arrays from the reference's power table: the powers, A^L' and
// the transposes, Atilde', and for L != 2 invLambda A^n and (A^m)' invLambda,
// each entry ascending from +0.
void fillModel(const CallModel& callModel, ExactPlan& plan) {
    const ExactLayout& s = plan.layout;
    const std::size_t d = s.dim, L = s.numLag, N = s.entries;
    double* model = plan.model.data();
    {
        const ReferencePlan reference = planReference(callModel);  // throws for numLag 0
        for (std::size_t k = 0; k <= L; ++k) copyRowMajor(reference.A_k[k], d, model + s.model.powers + k * N);
    }
    double* W = model + s.model.invLambda;
    double* WT = model + s.model.invLambdaT;
    double* ALT = model + s.model.powerLastT;
    copyRowMajor(callModel.invLambda, d, W);
    const double* AL = plan.power(L);
    for (std::size_t a = 0; a < d; ++a)
        for (std::size_t b = 0; b < d; ++b) {
            WT[b * d + a] = W[a * d + b];
            ALT[b * d + a] = AL[a * d + b];
        }
    double* atildeT = model + s.model.atildeT;
    for (std::size_t k = 0; k < s.dimE; ++k)
        for (std::size_t a = 0; a < d; ++a) atildeT[k * d + a] = plan.power(k / d)[a * d + k % d];
    if (L == 2) return;
    for (std::size_t n = 0; n < L; ++n) {
        const double* P = plan.power(n);
        double* anT = model + s.model.lambdaAnT + n * N;
        double* am = model + s.model.lambdaAm + n * N;
        for (std::size_t a = 0; a < d; ++a)
            for (std::size_t b = 0; b < d; ++b) {
                double an = 0.0, ma = 0.0;
                for (std::size_t k = 0; k < d; ++k) an = an + W[a * d + k] * P[k * d + b];
                for (std::size_t k = 0; k < d; ++k) ma = ma + P[k * d + a] * W[k * d + b];
                anT[b * d + a] = an;
                am[a * d + b] = ma;
            }
    }
}

bool modelFinite(const ExactPlan& plan) {
    const ExactLayout::Model& m = plan.layout.model;
    const double* model = plan.model.data();
    bool finite = exact_detail::allFinite(model + m.invLambda, plan.layout.entries) &&
                  exact_detail::allFinite(model + m.powers, (plan.layout.numLag + 1) * plan.layout.entries);
    if (plan.layout.numLag != 2)
        finite = finite && exact_detail::allFinite(model + m.lambdaAnT, plan.layout.numLag * plan.layout.entries) &&
                 exact_detail::allFinite(model + m.lambdaAm, plan.layout.numLag * plan.layout.entries);
    return finite;
}

// The NaNs that A^numLag, invLambda and Atilde bring into a step's factors.
NanKinds modelKinds(const ExactPlan& plan) {
    const ExactLayout& s = plan.layout;
    NanKinds kinds;
    kinds.addValues(plan.modelPart(s.model.powerLastT), s.entries, exact_detail::kModest);
    kinds.addValues(plan.modelPart(s.model.invLambda), s.entries, exact_detail::kModest);
    kinds.addValues(plan.modelPart(s.model.atildeT), s.dimE * s.dim, exact_detail::kModest);
    return kinds;
}

// Kept tables: worker w builds panel w, then the workers take panels as they
// come free (a worker that starts or runs late builds fewer), each panel by
// the same code whoever builds it; built again in the full order if a power
// derivative is not finite. Their NaNs gathered in panel order.
void buildKeptTables(ExactPlan& plan, unsigned planners, CallWorkers& workers) {
    const ExactLayout& s = plan.layout;
    plan.tables = AlignedDoubles::uninitialized(s.panels * s.panelStride);  // every panel is filled
    std::vector<AlignedDoubles> build(planners);
    std::vector<NanKinds> built(s.panels);
    std::vector<unsigned char> finitePanel(s.panels, 1);
    auto buildAll = [&] {
        ClaimedItems panels(s.panels, planners);
        workers.run(planners, [&](unsigned w) {
            if (build[w].size() == 0) build[w] = AlignedDoubles(s.build.doubles);
            for (std::size_t b = panels.first(w); b < panels.count(); b = panels.next()) {
                exact_detail::buildPanels(plan, 0, b, b + 1, plan.tables.data(), build[w].data(), built[b],
                                          workers.interrupt());
                if (!plan.fullOrderTables) finitePanel[b] = powerDerivativeTablesFinite(plan, b) ? 1 : 0;
            }
        });
    };
    buildAll();
    if (std::find(finitePanel.begin(), finitePanel.end(), 0) != finitePanel.end()) {
        plan.fullOrderTables = true;
        buildAll();
    }
    NanKinds kinds;
    for (const NanKinds& panel : built) kinds.add(panel);
    plan.tableNaNs = kinds;
}

}  // namespace

namespace exact_detail {

void buildPanels(const ExactPlan& plan, std::size_t b0, std::size_t bBegin, std::size_t bEnd, double* tables,
                 double* build, NanKinds& built, CallInterrupt* interrupt) {
    const ExactIsa& isa = kernelsFor(plan.instructionSet);
    for (std::size_t b = bBegin; b < bEnd; ++b) {
        interruptionPoint(interrupt);
        double* panel = tables + (b - b0) * plan.layout.panelStride;
        if (plan.fullOrderTables)
            buildFullOrderPanel(plan, b, panel, build);
        else
            buildPanel(plan, isa, b, panel, build);
    }
    built = NanKinds{};  // an infinity in a table can meet a zero
    if (bEnd > bBegin)
        built.addValues(tables + (bBegin - b0) * plan.layout.panelStride, (bEnd - bBegin) * plan.layout.panelStride,
                        std::numeric_limits<double>::max());
}

}  // namespace exact_detail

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

ExactPlan planExact(const CallModel& model, const ExactTuning& tuning) {
    CallWorkers one(1, nullptr);
    return planExact(model, tuning, one);
}

ExactPlan planExact(const CallModel& model, const ExactTuning& tuning, CallWorkers& workers) {
    ExactPlan plan;
    plan.layout = exactLayout(model.dim, model.numLag, tuning);
    plan.instructionSet = tuning.instructionSet;
    const ExactLayout& s = plan.layout;
    plan.model = AlignedDoubles(s.model.doubles);
    fillModel(model, plan);

    // Worker w checks the w-th of as many ranges of the power derivatives.
    // Kept tables hold them: they are checked once built, and built again in
    // the full order if one is not finite.
    const unsigned planners = exact_detail::planWorkers(s, workers.size());
    bool finite = modelFinite(plan);
    if (finite && !s.tablesKept) {
        std::vector<unsigned char> finiteShare(planners, 1);
        workers.run(planners, [&](unsigned w) {
            const WorkRange panels = workRange(s.panels, planners, w);
            const bool shareFinite = powerDerivativesFinite(plan, std::min(s.entries, panels.begin * kLanes),
                                                            std::min(s.entries, panels.end * kLanes), workers.interrupt());
            finiteShare[w] = shareFinite ? 1 : 0;
        });
        finite = std::find(finiteShare.begin(), finiteShare.end(), 0) == finiteShare.end();
    }
    plan.fullOrderTables = !finite;
    plan.modelNaNs = modelKinds(plan);
    // Tables that are not kept may bring every kind of NaN.
    plan.tableNaNs.mixed = true;
    if (s.tablesKept && s.panels > 0) buildKeptTables(plan, planners, workers);
    return plan;
}

}  // namespace tarvex
