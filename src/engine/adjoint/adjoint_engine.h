// Adjoint engine of Tarvex: the step gradient by reverse accumulation through
// the chain of powers A^k = A^(k-1) * A, in O(numLag^2 * dim^3) per step.
//
// Every term of the step gradient is a sum over m of trace(M_m * D_m(i, j)),
// D_m(i, j) the derivative of A^m with respect to A(i, j), so the whole dim x
// dim gradient is the transpose of
//
//   sum_m sum_{r<m} A^(m-1-r) * M_m * A^r = sum_{k=1..numLag} N_k * A^(k-1),
//   N_numLag = M_numLag,  N_k = M_k + A * N_(k+1),
//
// with one cotangent M_m per power, formed per step from the step's data and
// the plan. The values equal the reference engine's up to rounding, for every
// invLambda and every posCovE page (neither need be symmetric): the
// covariance term reproduces the reference's block form, which for numLag 2 is
// its own closed form and otherwise the symmetrised blocks of gradAU.
#ifndef TARVEX_ADJOINT_ENGINE_H
#define TARVEX_ADJOINT_ENGINE_H

#include <cstddef>
#include <vector>

#include "instruction_sets.h"
#include "tarvex_engine.h"

namespace tarvex {

// Step-invariant data, row-major dim x dim matrices in flat arrays. A plan is
// a value: copies are independent, and applying one only reads it.
struct AdjointPlan {
    std::size_t dim = 0;
    std::size_t numLag = 0;
    // A^0, A^1, ..., A^numLag, matrix k at powers.data() + k * dim * dim.
    std::vector<double> powers;
    // (A^1)', ..., (A^numLag)', matrix k at (k - 1) * dim * dim: matrix times
    // vector as a sum of rows, vectors across the outputs.
    std::vector<double> transposedPowers;
    // invLambda and its transpose.
    std::vector<double> weight;
    std::vector<double> transposedWeight;
    // Right-hand factors of the covariance term, one stack of stackRows x dim
    // per power m = 1 .. numLag-1 (stack m at (m-1) * stackRows * dim): the
    // step's cotangent M_m receives (a dim x stackRows matrix taken from the
    // posCovE page) times stack m.
    std::vector<double> covarianceStacks;
    std::size_t stackRows = 0;
    // The widest instruction set of the products and vector loops
    // adjointSteps uses (the plan is built with the same ones): the widest of
    // the engine's sets (SSE2, AVX2 without FMA) that it and the machine
    // allow. Every set gives the same bits: each entry is one sum in
    // ascending order of its inner index, whatever the vector width.
    InstructionSet instructionSet = InstructionSet::avx512;
};

// Throws std::invalid_argument for numLag 0 (as A_PowerK does) and when A or
// invLambda is not dim x dim.
AdjointPlan planAdjoint(const CallModel& model, InstructionSet instructionSet = InstructionSet::avx512);

// Gradients of steps [tBegin, tEnd): step t's result column-major at
// out + t * dim * dim (entry (r, c) at r + c * dim), as referenceSteps. Safe to
// run on disjoint ranges concurrently; a step's bits do not depend on the
// range it is computed in. The interrupt is the call's (interrupt.h), or null.
void adjointSteps(const AdjointPlan& plan, const StepArrays& steps, std::size_t tBegin, std::size_t tEnd,
                  double* out, CallInterrupt* interrupt = nullptr);

// Heap bytes a plan holds, and the most one adjointSteps call holds at once
// (its scratch) on finite data; steps with NaNs or infinities take up to
// adjointNonFiniteBytes (adjoint_nonfinite.h) more. Both saturate at
// SIZE_MAX instead of overflowing, and are 0 for numLag 0. While planAdjoint
// runs it holds, besides the plan, at most one more dim x dim array of doubles.
std::size_t adjointPlanBytes(std::size_t dim, std::size_t numLag);
std::size_t adjointStepsScratchBytes(std::size_t dim, std::size_t numLag);

}  // namespace tarvex

#endif
