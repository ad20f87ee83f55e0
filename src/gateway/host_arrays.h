// Host data to matrices and back: every conversion between the host's
// column-major arrays and structs and the engine's matrices, moments and fit
// results goes through these functions and the engine's
// matrixFromColumnMajor / storeColumnMajor.
#ifndef TARVEX_HOST_ARRAYS_H
#define TARVEX_HOST_ARRAYS_H

#include <cstddef>
#include <vector>

#include "host.h"
#include "moments/moments.h"
#include "tarvex_engine.h"
#include "transition_fit.h"

namespace tarvex {

// invLambda: Lambda with each diagonal entry replaced by its reciprocal; the
// off-diagonal values stay as given (for a diagonal Lambda, its inverse).
// A zero on the diagonal gives an infinite entry.
Matrix invLambdaFromHost(const double* Lambda, std::size_t dim);

// A dim x dim host array as a Matrix, element (i, j) from index i + j * dim.
Matrix squareFromHost(const double* data, std::size_t dim);

// ---- The moments struct ------------------------------------------------------------
// Fields in the order tarvex_moments makes them: dim, numLag, T, skipped
// (double scalars), centered (logical scalar), then the six sums (double
// matrices). skipped is optional when read: structs of earlier versions do
// not have it.
enum MomentsField {
    M_DIM,
    M_NUMLAG,
    M_T,
    M_SKIPPED,
    M_CENTERED,
    M_XTP1_XTP1,
    M_XTP1_XT,
    M_XT_XT,
    M_XTP1_POSMEANE,
    M_XT_POSMEANE,
    M_POSCOVE,
    M_FIELD_COUNT
};
extern const char* const momentsFieldNames[M_FIELD_COUNT];
const MomentsField firstSumField = M_XTP1_XTP1;

// The shape of a sum field (from firstSumField on) for dim and dimE, and
// what it is called in messages ("dim x dimE").
void sumFieldShape(MomentsField field, std::size_t dim, std::size_t dimE, std::size_t& rows, std::size_t& cols,
                   const char*& what);

// Points the view's sum for a sum field at the host's column-major values.
void setViewSum(MomentsView& view, MomentsField field, const double* values);

// The functions' outputs (a column-major matrix of values, a double scalar). Each stores its new array in *slot before filling
// it, so that an array the host refuses half way still belongs to the host's
// outputs (it destroys them when the call ends in an error); false when the
// host refused an array.
bool storeMoments(const Moments& moments, mxArray** slot);
bool storeHostMatrix(const double* values, std::size_t rows, std::size_t cols, mxArray** slot);
bool storeScalar(double value, mxArray** slot);
// info of tarvex_fit, as the plain fit and the joint fit of A and the noise
// report it (pointers into their results). Fields in this order: iterations,
// evaluations, f, objective, gradientNorm, boundActive (logical), exitReason,
// exitMessage, fHistory (1 x n), Lambda (dim x dim), negLogLikelihood (1 x
// rounds + 1, 1 x 0 for a fixed noise) and noiseRounds.
struct FitInfo {
    std::size_t iterations = 0, evaluations = 0;
    double f = 0, objective = 0, gradientNorm = 0;
    bool boundActive = false;
    const char* exitReason = "";
    const char* exitMessage = "";
    const std::vector<double>* fHistory = nullptr;
    const double* Lambda = nullptr;  // column-major dim x dim
    std::size_t dim = 0;
    const std::vector<double>* negLogLikelihood = nullptr;  // null: none
    std::size_t noiseRounds = 0;
};
bool storeFitInfo(const FitInfo& fit, mxArray** slot);

}  // namespace tarvex

#endif
