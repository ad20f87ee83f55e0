// The exact engine where NaNs and infinities occur. The shortcut of the
// exact engine skips the reference's products with the exact zeros of its
// unit and selector matrices; with a finite other factor such a product is +-0
// and leaves its sum unchanged, but 0 * inf and 0 * NaN are NaN. And where two
// NaNs meet in one operation, the result takes the payload and sign of the one
// in the first operand, so the order of operands counts as well (x86 SSE and
// AVX keep the first source's NaN). The routines here keep both: every
// skipped product is put back in its place, and where two NaNs can meet the
// operand order of the reference's compiled code is written out, at the cost
// of the shortcut plus one power of dim at most (the tables of a non-finite
// model; a step costs as much as its shortcut, plus dim^3 per factor).
#ifndef TARVEX_EXACT_NONFINITE_H
#define TARVEX_EXACT_NONFINITE_H

#include <cstddef>

#include "exact/exact_engine.h"

namespace tarvex {
namespace exact_detail {

// Left factors of step t into its slot (ExactLayout: G1, G2, term 3, then
// the page row-major), every sum and product in the operand order of the
// reference's compiled uBLAS code. For a step whose data and model can bring
// two different NaNs into one sum. res (dim) and temp (dim * dim) are scratch.
void fullOrderStepFactors(const ExactPlan& plan, const StepArrays& steps, std::size_t t, double* slot, double* res,
                          double* temp);

// The step gradient's entry from its four terms, as the reference combines
// its four term matrices: 0.5 * ((g1 - 2 * (g2 + g3)) + g4).
double fullOrderCombination(double g1, double g2, double g3, double g4);

// The trace of prod(Left, Table) in the reference's operand order, for a
// trace the contractions found NaN: Left row-major n x n, Table(s, p) at
// table[(p * n + s) * 8 + lane].
double fullOrderTrace(const double* left, std::size_t n, const double* table, std::size_t lane);

// Term 3's running sum over l, advanced by one trace as the reference does.
double fullOrderTermSum(double sum, double trace);

// Tables of panel b (entries 8b .. 8b+7) with every product with a zero of a
// unit or selector matrix evaluated: the power derivatives of terms 1 to 3 as
// products with J, and the block derivative as gradAU's selector traces (or
// the closed form for numLag 2). For a model whose A, invLambda or tables are
// not all finite. `build` is the scratch of ExactLayout::build (its full
// order's parts).
void buildFullOrderPanel(const ExactPlan& plan, std::size_t b, double* panel, double* build);

}  // namespace exact_detail
}  // namespace tarvex

#endif
