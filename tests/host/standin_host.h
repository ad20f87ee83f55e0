/* Host-side interface of the stand-in MATLAB host (libmx + libmex) that the
 * tests, the runner and the case tools use on top of the module-facing
 * functions of mex_api.h.
 *
 * Array model (libmx):
 *  - every array has a class id, at least two int dimensions (trailing
 *    singleton dimensions beyond the second are dropped, as in MATLAB), and
 *    column-major element data of exactly the element count: 8-byte doubles
 *    for double, the class's own width for single and the integer classes,
 *    1 byte for logical, 2-byte UTF-16 code units for char;
 *  - a complex array has an imaginary buffer of the same size;
 *  - sparse arrays (double or logical, two dimensions) are stored in
 *    compressed-column form: pr (and pi) hold exactly nnz values, ir the nnz
 *    row indices, jc the n + 1 column starts. mxGetPr of a sparse double gives
 *    the nnz stored values, as MATLAB does, so a module that reads it as dense
 *    data runs off the end of the allocation (nnz == 0 allocates nothing and
 *    mxGetPr returns null);
 *  - cell and struct arrays hold their elements (owned, possibly null); a
 *    struct's elements are numel x fields values, element-major;
 *  - mxGetPr and mxGetLogicals of an empty array return null.
 * Every array is registered while alive; the mx functions abort with a
 * message when handed a null or unknown pointer, and standinLiveArrayCount
 * serves leak checks.
 *
 * Calls (libmex): standinCallMex runs one MEX call the way classic MATLAB does:
 * mexErrMsgTxt / mexErrMsgIdAndTxt record the identifier and message and
 * longjmp back into standinCallMex, which then destroys whatever the module
 * stored in plhs; so does mexWarnMsgIdAndTxt when warnings are made errors,
 * and otherwise it records the warning and returns. The jump target is kept
 * per thread. mexAtExit keeps the module's exit function for
 * standinRunExitFunction. */
#ifndef TARVEX_STANDIN_HOST_H
#define TARVEX_STANDIN_HOST_H

#include "mex_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(STANDIN_BUILDING_MX)
#define STANDIN_MX_API __declspec(dllexport)
#else
#define STANDIN_MX_API __declspec(dllimport)
#endif
#if defined(STANDIN_BUILDING_MEX)
#define STANDIN_MEX_API __declspec(dllexport)
#else
#define STANDIN_MEX_API __declspec(dllimport)
#endif
#else
#define STANDIN_MX_API __attribute__((visibility("default")))
#define STANDIN_MEX_API __attribute__((visibility("default")))
#endif

/* ---- Arrays (libmx) ------------------------------------------------------ */

/* Creates an array of any class except cell/struct/function. real and imag
 * are dense column-major values (numel each, either may be null for zeros)
 * converted to the class as MATLAB converts doubles: integers round to
 * nearest and saturate, NaN gives 0; logical is value != 0; char takes the
 * value as a UTF-16 code unit. A sparse array (double or logical, ndim == 2)
 * keeps the entries whose real or imaginary part is non-zero. Returns null
 * for negative dimensions, an unsupported combination or an allocation
 * failure. */
STANDIN_MX_API mxArray* standinCreateArray(mxClassID classId, int ndim, const int* dims,
                                           mxComplexity complexity, bool sparse, const double* real,
                                           const double* imag);
/* 1 x n char array of the UTF-8 text (decoded into UTF-16 code units). */
STANDIN_MX_API mxArray* standinCreateString(const char* text);
/* Cell array of empty (null) elements. */
STANDIN_MX_API mxArray* standinCreateCellArray(int ndim, const int* dims);
/* Stores value (taking ownership, destroying any previous element). */
STANDIN_MX_API void standinSetCell(mxArray* cell, size_t index, mxArray* value);
/* Struct array with the given field names and null field values. */
STANDIN_MX_API mxArray* standinCreateStructArray(int ndim, const int* dims, int nfields,
                                                 const char** fieldNames);
STANDIN_MX_API void standinDestroyArray(mxArray* pa);
/* Fields of a struct array: their count, the name of field `field` (null when
 * out of range), and the value of that field of element `index`, read and
 * stored by number (the struct owns a stored value; null empties the field). */
STANDIN_MX_API int standinNumberOfFields(const mxArray* pa);
STANDIN_MX_API const char* standinFieldName(const mxArray* pa, int field);
STANDIN_MX_API mxArray* standinGetFieldByNumber(const mxArray* pa, size_t index, int field);
STANDIN_MX_API void standinSetFieldByNumber(mxArray* pa, size_t index, int field, mxArray* value);

STANDIN_MX_API mxClassID standinGetClassID(const mxArray* pa);
/* Width in bytes of one stored element (0 for cell/struct). */
STANDIN_MX_API size_t standinElementSize(const mxArray* pa);
/* Raw real / imaginary element buffers of any class (null if absent). */
STANDIN_MX_API void* standinGetData(const mxArray* pa);
STANDIN_MX_API void* standinGetImagData(const mxArray* pa);
/* Number of stored elements: numel for dense arrays, nnz for sparse. */
STANDIN_MX_API size_t standinStoredCount(const mxArray* pa);
/* Sparse index vectors (null for dense arrays). */
STANDIN_MX_API const mwIndex* standinGetIr(const mxArray* pa);
STANDIN_MX_API const mwIndex* standinGetJc(const mxArray* pa);
/* Element at dense column-major index, converted to double (sparse arrays
 * are looked up; 0 for an absent imaginary part or a cell/struct). */
STANDIN_MX_API double standinGetElement(const mxArray* pa, size_t index, bool imaginary);

/* Arrays alive now (created and not destroyed, cell/struct elements
 * included). */
STANDIN_MX_API size_t standinLiveArrayCount(void);
STANDIN_MX_API bool standinIsLiveArray(const mxArray* pa);

/* Makes the module-facing creators (mxCreateNumericArray_700,
 * mxCreateDoubleMatrix_700, mxCreateString, mxCreateDoubleScalar,
 * mxCreateLogicalScalar, mxCreateStructMatrix_700) return null once `successes` more creations have
 * succeeded, as a host out of memory would; a negative value switches the
 * failure off. */
STANDIN_MX_API void standinFailCreationsAfter(long successes);

/* ---- Calls (libmex) ------------------------------------------------------ */

typedef void (*StandinMexFunction)(int nlhs, mxArray** plhs, int nrhs, const mxArray** prhs);

/* Calls mexFunction once. plhs must have max(nlhs, 1) slots; they are set to
 * null first. Returns 0 on success, 1 when the call ended with an error:
 * mexErrMsgTxt / mexErrMsgIdAndTxt, a C++ exception escaping mexFunction
 * (identifier "standin:uncaughtException"), an output slot below nlhs left
 * unassigned ("standin:unassignedOutput") or an output that is not a live
 * array of the host or is one of the inputs ("standin:badOutput"). After an
 * error every plhs slot is null and its arrays destroyed. */
STANDIN_MEX_API int standinCallMex(StandinMexFunction mexFunction, int nlhs, mxArray** plhs, int nrhs,
                                   const mxArray** prhs);
/* Identifier ("" for mexErrMsgTxt) and message of the last failed call on
 * this thread. */
STANDIN_MEX_API const char* standinLastErrorId(void);
STANDIN_MEX_API const char* standinLastErrorMessage(void);
/* Non-zero when that error was a warning made an error (standinWarningsAsErrors). */
STANDIN_MEX_API int standinLastErrorWasWarning(void);
/* Warnings the module raised with mexWarnMsgIdAndTxt since the last
 * standinClearWarnings, in order: their count, and the identifier, message and
 * the number of the call's output slots that held an array when it was raised
 * (null, null, -1 for k out of range). Like mexPrintf, mexWarnMsgIdAndTxt
 * aborts outside a MEX call or on another thread than the calling one. */
STANDIN_MEX_API size_t standinWarningCount(void);
STANDIN_MEX_API const char* standinWarningId(size_t k);
STANDIN_MEX_API const char* standinWarningMessage(size_t k);
STANDIN_MEX_API int standinWarningOutputsSet(size_t k);
STANDIN_MEX_API void standinClearWarnings(void);
/* Non-zero: every warning ends the call as an error of the warning's
 * identifier and message, as MATLAB's warning('error', id) does (the warning
 * is then not recorded as one); 0 switches it off. */
STANDIN_MEX_API void standinWarningsAsErrors(int asErrors);
/* What the module printed with mexPrintf since the last standinClearPrinted.
 * mexPrintf aborts when it is called outside a MEX call or on a thread other
 * than the calling one (a worker thread must not talk to the host). */
STANDIN_MEX_API const char* standinPrintedText(void);
STANDIN_MEX_API void standinClearPrinted(void);
/* Runs the function the module registered with mexAtExit, as MATLAB does
 * before it unloads a MEX file, and forgets it; returns 1 when one ran, 0
 * when none was registered. mexAtExit aborts outside a MEX call or on a
 * thread other than the calling one. */
STANDIN_MEX_API int standinRunExitFunction(void);

#ifdef __cplusplus
}
#endif

#endif
