/*
 * Copies values between the host's column-major arrays and the engine's matrices, and builds the
 * structs and scalars a function returns. Inputs become Matrix objects, or are only pointed at
 * through a MomentsView. Outputs go the other way: a small helper creates each host array and
 * setField attaches it, and a null from the host travels up as false. The moments code relies on
 * tables that share the order of MomentsField, so the enum and the tables must change together.
 */
#include "host_arrays.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tarvex {

// Indexed directly by MomentsField, so the order here must be that of the enum.
const char* const momentsFieldNames[M_FIELD_COUNT] = {
    "dim", "numLag", "T", "skipped", "centered", "xtp1_xtp1", "xtp1_xt", "xt_xt", "xtp1_posMeanE", "xt_posMeanE",
    "posCovE"};

namespace {

// The sums of a moments struct in the engine's Moments and MomentsView, in the
// order of the fields.
Matrix Moments::*const sumMembers[M_FIELD_COUNT - firstSumField] = {
    &Moments::xtp1_xtp1, &Moments::xtp1_xt, &Moments::xt_xt, &Moments::xtp1_posMeanE, &Moments::xt_posMeanE,
    &Moments::posCovE};
// Indexed by field - firstSumField, as sumMembers is: M_XT_XT is 7 and firstSumField 5, which
// gives entry 2, xt_xt.
const double* MomentsView::*const viewMembers[M_FIELD_COUNT - firstSumField] = {
    &MomentsView::xtp1_xtp1,     &MomentsView::xtp1_xt,     &MomentsView::xt_xt,
    &MomentsView::xtp1_posMeanE, &MomentsView::xt_posMeanE, &MomentsView::posCovE};

// Sets field `name` of the 1 x 1 struct to value; false when the host gave no value.
bool setField(mxArray* structure, const char* name, mxArray* value) {
    if (value == nullptr) return false;
    // The struct takes over value without copying it, so the caller must not destroy it
    // afterwards.
    mxSetField(structure, 0, name, value);
    return true;
}

mxArray* newColumnMajor(const double* values, std::size_t rows, std::size_t cols) {
    mxArray* array = mxCreateDoubleMatrix(static_cast<mwSize>(rows), static_cast<mwSize>(cols), mxREAL);
    // An empty matrix skips the copy, because values may then be null, as data() of an empty
    // vector can be.
    if (array != nullptr && rows * cols != 0) std::memcpy(mxGetPr(array), values, rows * cols * sizeof(double));
    return array;
}

mxArray* newMatrix(const Matrix& M) {
    mxArray* array = mxCreateDoubleMatrix(static_cast<mwSize>(M.size1()), static_cast<mwSize>(M.size2()), mxREAL);
    if (array != nullptr && M.size1() * M.size2() != 0) storeColumnMajor(M, mxGetPr(array));
    return array;
}

}  // namespace

Matrix invLambdaFromHost(const double* Lambda, std::size_t dim) {
    // Works on a copy, since Lambda points into an input array of the host, which must not be
    // changed.
    std::vector<double> invLambda1(Lambda, Lambda + dim * dim);
    // Diagonal entries lie dim + 1 apart in column-major order: for dim = 3 they are at 0, 4 and
    // 8.
    for (std::size_t i = 0; i < dim; ++i) invLambda1[(dim + 1) * i] = 1.0 / Lambda[(dim + 1) * i];
    return matrixFromColumnMajor(invLambda1.data(), dim, dim);
}

Matrix squareFromHost(const double* data, std::size_t dim) { return matrixFromColumnMajor(data, dim, dim); }

void sumFieldShape(MomentsField field, std::size_t dim, std::size_t dimE, std::size_t& rows, std::size_t& cols,
                   const char*& what) {
    // With dim = 2 and numLag = 3, dimE is 6: xtp1_posMeanE is 2 x 6, posCovE 6 x 6 and xt_xt 2 x
    // 2.
    rows = field == M_POSCOVE ? dimE : dim;
    cols = field == M_XTP1_POSMEANE || field == M_XT_POSMEANE || field == M_POSCOVE ? dimE : dim;
    what = field == M_POSCOVE ? "dimE x dimE" : field == M_XTP1_POSMEANE || field == M_XT_POSMEANE ? "dim x dimE"
                                                                                                 : "dim x dim";
}

void setViewSum(MomentsView& view, MomentsField field, const double* values) {
    // Stores the pointer only, so values must outlive every use of the view. A field before
    // firstSumField would index ahead of the table.
    view.*viewMembers[field - firstSumField] = values;
}

bool storeMoments(const Moments& moments, mxArray** slot) {
    *slot = mxCreateStructMatrix(1, 1, M_FIELD_COUNT, const_cast<const char**>(momentsFieldNames));
    mxArray* M = *slot;
    if (M == nullptr) return false;
    // The chain stops at the first value the host refuses; the fields after it are then not set.
    if (!setField(M, momentsFieldNames[M_DIM], mxCreateDoubleScalar(static_cast<double>(moments.dim))) ||
        !setField(M, momentsFieldNames[M_NUMLAG], mxCreateDoubleScalar(static_cast<double>(moments.numLag))) ||
        !setField(M, momentsFieldNames[M_T], mxCreateDoubleScalar(moments.T)) ||
        !setField(M, momentsFieldNames[M_SKIPPED], mxCreateDoubleScalar(static_cast<double>(moments.skipped))) ||
        !setField(M, momentsFieldNames[M_CENTERED], mxCreateLogicalScalar(moments.centered)))
        return false;
    // Runs from xtp1_xtp1 to posCovE, so a new sum field needs an entry in sumMembers too.
    for (int field = firstSumField; field < M_FIELD_COUNT; ++field)
        if (!setField(M, momentsFieldNames[field], newMatrix(moments.*sumMembers[field - firstSumField])))
            return false;
    return true;
}

bool storeHostMatrix(const double* values, std::size_t rows, std::size_t cols, mxArray** slot) {
    *slot = newColumnMajor(values, rows, cols);
    return *slot != nullptr;
}

bool storeScalar(double value, mxArray** slot) {
    *slot = mxCreateDoubleScalar(value);
    return *slot != nullptr;
}

bool storeFitInfo(const FitInfo& fit, mxArray** slot) {
    // setField looks fields up by name, so each name here must match the string used in the chain
    // below exactly.
    const char* const names[] = {"iterations", "evaluations", "f",           "objective",
                                 "gradientNorm", "boundActive", "exitReason", "exitMessage",
                                 "fHistory",   "Lambda",      "negLogLikelihood", "noiseRounds"};
    const int count = static_cast<int>(sizeof names / sizeof names[0]);
    *slot = mxCreateStructMatrix(1, 1, count, const_cast<const char**>(names));
    mxArray* info = *slot;
    // Stands in when negLogLikelihood is null, so that the field becomes a 1 x 0 matrix. It is a
    // named local because rounds may refer to it until the return.
    const std::vector<double> none;
    const std::vector<double>& rounds = fit.negLogLikelihood != nullptr ? *fit.negLogLikelihood : none;
    // fHistory is dereferenced without a check and must be set; Lambda may be null only when dim
    // is 0. The values and texts are copied into host arrays, so the fit's results may be freed
    // once this returns.
    return info != nullptr &&
           setField(info, "iterations", mxCreateDoubleScalar(static_cast<double>(fit.iterations))) &&
           setField(info, "evaluations", mxCreateDoubleScalar(static_cast<double>(fit.evaluations))) &&
           setField(info, "f", mxCreateDoubleScalar(fit.f)) &&
           setField(info, "objective", mxCreateDoubleScalar(fit.objective)) &&
           setField(info, "gradientNorm", mxCreateDoubleScalar(fit.gradientNorm)) &&
           setField(info, "boundActive", mxCreateLogicalScalar(fit.boundActive)) &&
           setField(info, "exitReason", mxCreateString(fit.exitReason)) &&
           setField(info, "exitMessage", mxCreateString(fit.exitMessage)) &&
           setField(info, "fHistory", newColumnMajor(fit.fHistory->data(), 1, fit.fHistory->size())) &&
           setField(info, "Lambda", newColumnMajor(fit.Lambda, fit.dim, fit.dim)) &&
           setField(info, "negLogLikelihood", newColumnMajor(rounds.data(), 1, rounds.size())) &&
           setField(info, "noiseRounds", mxCreateDoubleScalar(static_cast<double>(fit.noiseRounds)));
}

}  // namespace tarvex
