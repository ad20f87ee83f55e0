// NaNs and infinities in the adjoint engine. Reverse accumulation forms other
// products than the reference engine: where a NaN or an infinity enters, it
// reaches other entries (the reference multiplies it by the exact zeros of
// its unit and selector matrices, 0 * inf = NaN; the adjoint adds fewer
// terms). Such steps are taken by the exact engine instead, which returns the
// reference's bits, so NaN and infinity sit exactly where the reference puts
// them and the finite entries are the reference's.
#ifndef TARVEX_ADJOINT_NONFINITE_H
#define TARVEX_ADJOINT_NONFINITE_H

#include <cstddef>

#include "adjoint/adjoint_engine.h"

namespace tarvex {

// Recomputes, within [tBegin, tEnd), every step whose data, model or adjoint
// result is not all finite, with the exact engine (tables streamed, see
// adjointNonFiniteBytes). out holds the adjoint's results of the range. The
// interrupt is the call's, or null.
void redoNonFiniteSteps(const AdjointPlan& plan, const StepArrays& steps, std::size_t tBegin, std::size_t tEnd,
                        double* out, CallInterrupt* interrupt);

// Heap bytes redoNonFiniteSteps holds at most: the exact engine's plan and
// one exactSteps call, tables streamed.
std::size_t adjointNonFiniteBytes(std::size_t dim, std::size_t numLag);

}  // namespace tarvex

#endif
