// What the units of the exact engine give each other: the tables of a panel
// (exact_plan.cpp builds them for the plan and for the chunks a call
// streams), the power derivatives they are made of, and the checks of
// finiteness that choose the paths.
#ifndef TARVEX_EXACT_INTERNAL_H
#define TARVEX_EXACT_INTERNAL_H

#include <cmath>
#include <cstddef>

#include "exact/exact_engine.h"
#include "exact/exact_kernels.h"

namespace tarvex {
namespace exact_detail {

inline bool allFinite(const double* v, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k)
        if (!std::isfinite(v[k])) return false;
    return true;
}

// Magnitude below which a step's factors cannot overflow: each factor
// entry multiplies at most three such values and sums at most dim * numLag
// terms (2^100 cubed times 2^64 terms is far below 2^1023).
constexpr double kModest = 1.2676506002282294e30;  // 2^100

// D_m,x(s, p) for x = d * i + j, from outer products of a column of A^r and a
// row of A^(m-1-r): (+0 + A^0(s, i) A^(m-1)(j, p)) + A^1(s, i) A^(m-2)(j, p) +
// ... . That is gradAU's power derivative on every input, and Tarvex_Elem's
// (products with J) while every power is finite.
inline double powerDerivativeEntry(const ExactPlan& plan, std::size_t m, std::size_t i, std::size_t j,
                                   std::size_t s, std::size_t p) {
    const std::size_t d = plan.layout.dim;
    double value = 0.0;
    for (std::size_t r = 0; r < m; ++r) value = value + plan.power(r)[s * d + i] * plan.power(m - 1 - r)[j * d + p];
    return value;
}

// Panels [bBegin, bEnd) of the tables that start at panel b0, into `tables`
// (every panel by the same code, whoever builds it; the shortcut, or the full
// order where plan.fullOrderTables); their NaNs into `built`. `build` is the
// scratch of ExactLayout::build, zero-filled when it was made. The interrupt
// is read once per panel.
void buildPanels(const ExactPlan& plan, std::size_t b0, std::size_t bBegin, std::size_t bEnd, double* tables,
                 double* build, NanKinds& built, CallInterrupt* interrupt);

}  // namespace exact_detail
}  // namespace tarvex

#endif
