// Moments of a call's data: the six sums over the steps through which the
// summed objective and its gradient depend on xtp1, xt, posMeanE and posCovE.
// One pass over the data; afterwards an evaluation costs no time per step.
#ifndef TARVEX_MOMENTS_H
#define TARVEX_MOMENTS_H

#include <cstddef>
#include <vector>

#include "interrupt.h"
#include "tarvex_engine.h"

namespace tarvex {

// Sums over steps t = 0 .. T-1 (x1 = xtp1(:, t), x = xt(:, t), mu =
// posMeanE(:, t), C = posCovE(:, :, t)). A value: copies are independent.
struct Moments {
    std::size_t dim = 0;
    std::size_t numLag = 0;
    double T = 0;             // the steps summed (with step weights: the sum of the weights)
    std::size_t skipped = 0;  // steps left out for non-finite data
    bool centered = false;    // posCovE held covariances; mu * mu' was added to each page
    Matrix xtp1_xtp1;         // dim x dim:   sum x1 * x1'
    Matrix xtp1_xt;           // dim x dim:   sum x1 * x'
    Matrix xt_xt;             // dim x dim:   sum x * x'
    Matrix xtp1_posMeanE;     // dim x dimE:  sum x1 * mu'
    Matrix xt_posMeanE;       // dim x dimE:  sum x * mu'
    Matrix posCovE;           // dimE x dimE: sum C (+ sum mu * mu' when centered)
};

// The six sums as column-major arrays (element (i, j) at i + j * rows), the
// layout in which the host holds them: what the M-step's functions read, with
// no copy. The arrays must outlive the view.
struct MomentsView {
    std::size_t dim = 0;
    std::size_t numLag = 0;
    double T = 0;
    const double* xtp1_xtp1 = nullptr;      // dim x dim
    const double* xtp1_xt = nullptr;        // dim x dim
    const double* xt_xt = nullptr;          // dim x dim
    const double* xtp1_posMeanE = nullptr;  // dim x dimE
    const double* xt_posMeanE = nullptr;    // dim x dimE
    const double* posCovE = nullptr;        // dimE x dimE
};

// Column-major copies of the sums of a Moments and the view of them.
struct ColumnMajorMoments {
    std::vector<double> values;
    MomentsView view;
};
ColumnMajorMoments columnMajorMoments(const Moments& moments);

// A Moments holding copies of a view's sums.
Moments momentsFromView(const MomentsView& view);

// Steps per block of computeMoments: moments of chunks that start on block
// edges are sums of whole blocks.
constexpr std::size_t momentsBlockSteps = 64;

// The moments of all steps. The steps are cut into fixed blocks, each block
// summed in ascending t and the block sums added in ascending order, so the
// bits do not depend on `threads` (0: one per core). Every block is an
// interruption point of `interrupt` (interrupt.h; null: none), so an
// interrupted pass ends in CallInterrupted. Throws std::invalid_argument for
// numLag 0.
Moments computeMoments(const StepArrays& steps, std::size_t dim, std::size_t numLag, bool centered,
                       unsigned threads, CallInterrupt* interrupt = nullptr);

// The moments of the steps of a and of b together (T and skipped added, sums
// added entry by entry). Throws std::invalid_argument when dim, numLag or centered differ.
Moments addMoments(const Moments& a, const Moments& b);

// Heap bytes computeMoments holds besides its result, and the result's own;
// both saturate at SIZE_MAX.
std::size_t momentsWorkingBytes(std::size_t dim, std::size_t numLag, std::size_t T, unsigned threads);
std::size_t momentsBytes(std::size_t dim, std::size_t numLag);

}  // namespace tarvex

#endif
