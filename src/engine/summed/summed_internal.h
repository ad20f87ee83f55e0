// Shared by the units of the summed objective (summed_objective.cpp: the plan
// and the stacked form; summed_general.cpp: the general form;
// summed_nonfinite.cpp: non-finite inputs): the plan's one layout, which both
// sizes and places every buffer of the plan's block, and small fixed-order
// loops. Not for other callers.
#ifndef TARVEX_SUMMED_INTERNAL_H
#define TARVEX_SUMMED_INTERNAL_H

#include <cstddef>

#include "summed/dense_kernels.h"
#include "summed/summed_objective.h"

namespace tarvex {
namespace summed_detail {

// Rows and columns of a matrix start on 64 bytes: leading dimensions and
// offsets are multiples of eight doubles.
constexpr std::size_t kPad = 8;
std::size_t padded(std::size_t doubles);

// Offsets (in doubles from the block's start) of one form's buffers. Names
// are those of summed_objective.h (stacked) and of summed_general.cpp
// (general); offsets of the other form's buffers are 0. Every evaluation
// writes a buffer of its working space before it reads it.
struct PlanLayout {
    SummedForm form;
    std::size_t dim, numLag, dimE;
    std::size_t ldD, ldE;  // leading dimensions of dim- and dimE-wide rows (stacked form)
    unsigned workers;      // workers the stacked form's packs are sized for
    std::size_t packStride;

    // Both forms: the posCovE sum's infinities, one byte per entry (column-major).
    std::size_t infinities;

    // Stacked form: the plan's sums ...
    std::size_t Szz, D, W;
    // ... and the working space: A row-major, the powers Ys, B's powers (the
    // change), W Ys, G (then the chain's B_k), two Horner buffers, the rows'
    // parts of f and one pack per worker.
    std::size_t Ar, Ys, Yb, X, G, H, fRow, packs;

    // General form (summed_general.cpp): sums, then working space (packs:
    // one per worker, as in the stacked form).
    std::size_t R11t, R10, R10t, R00t, Q1, Q0, Q0t, S, Ka, Wg, Wsym, Wa;
    std::size_t At, P, Pt, Et, Rrt, tmp, Y, F, AS, AKa, Dg, lo, mid, hi, Zt, Mt, chain, Gt, PB, Dn, FA;

    // The working space (either form); the non-finite path uses its start.
    std::size_t work, workDoubles;
    std::size_t doubles;
};

PlanLayout planLayout(std::size_t dim, std::size_t numLag, SummedForm form);

// Doubles the non-finite path needs (the start of the working space).
std::size_t nonFiniteScratchDoubles(std::size_t dim, std::size_t numLag);

// True when no entry of x[0 .. n) is a NaN or an infinity.
bool allFinite(const double* x, std::size_t n);

// out (cols x rows, row-major) = M' for M rows x cols row-major.
void transposeInto(const double* M, std::size_t rows, std::size_t cols, double* out);

// Reads of the host's column-major sums (M(p, s) at M[p + s * ld]) into
// row-major blocks (out(r, c) at out[r * ldOut + c]), noting whether any value
// read is not finite (summed_reading.cpp).
class SumReader {
public:
    // out(r, c) = M(r0 + r, c0 + c), or out(r, c) -= M(r0 + r, c0 + c).
    void rows(const double* M, std::size_t ld, std::size_t r0, std::size_t c0, std::size_t rows, std::size_t cols,
              double* out, std::size_t ldOut, bool subtract);
    // out(r, c) = M(r0 + c, c0 + r): the rows of out are columns of M.
    void columns(const double* M, std::size_t ld, std::size_t r0, std::size_t c0, std::size_t rows, std::size_t cols,
                 double* out, std::size_t ldOut);
    // out(r, c) = the symmetrised pair M(r0 + r, c0 + c), M(c0 + c, r0 + r):
    // a == b ? a : 0.5 * (a + b). True when a pair differs.
    bool symmetrised(const double* M, std::size_t ld, std::size_t r0, std::size_t c0, std::size_t rows,
                     std::size_t cols, double* out, std::size_t ldOut);
    // One value, noted.
    double operator()(double v) {
        if (v - v != 0.0) nonFinite_ = true;
        return v;
    }
    bool finite() const { return !nonFinite_; }

private:
    bool nonFinite_ = false;
};

// Codes of the infinity map.
enum : unsigned char { kFinite = 0, kPlusInfinity = 1, kMinusInfinity = 2 };

// Products whose rows are split over the call's workers, each worker a
// share of whole register tiles, where a share is worth waking a worker for
// (summed_objective.cpp); on the calling thread otherwise. The bits are those
// of one multiplyInto.
struct SplitProducts {
    CallWorkers* workers;  // null: the calling thread alone
    const PlanLayout& L;
    double* packs;  // L.workers packs, L.packStride doubles apart
    void operator()(ConstView X, ConstView Y, View Z, std::size_t rows, std::size_t inner, std::size_t cols,
                    Accumulate accumulate) const;
};

// The general form (summed_general.cpp): its sums from the view into the
// plan's block, its evaluation and its change, each product split as above.
void fillGeneral(SummedPlan& plan, const PlanLayout& L, const MomentsView& moments, const Matrix& invLambda);
double evaluateGeneral(const SummedPlan& plan, const PlanLayout& L, const double* A1, double* gradA,
                       const SplitProducts& multiply);
double changeGeneral(const SummedPlan& plan, const PlanLayout& L, const double* B1, const double* A1,
                     const SplitProducts& multiply);

// f and the gradient where plan.nonFinite is `covariance` and A is finite
// (summed_nonfinite.cpp): the per-step engines' pattern of NaNs and
// infinities from the posCovE sum's infinities. W row-major.
double nonFiniteCovariance(const SummedPlan& plan, const PlanLayout& L, ConstView W, const double* A1,
                           double* gradA);

}  // namespace summed_detail
}  // namespace tarvex

#endif
