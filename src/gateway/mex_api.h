/* The part of the MATLAB MEX/MX C interface that Tarvex uses, declared here
 * from what the module needs of its host (32-bit array dimensions, the
 * interface MATLAB binds with -compatibleArrayDims). The Octave build uses
 * Octave's own mex.h instead (see host.h).
 *
 * The dimension functions and the functions that take or return mwSize are
 * bound to the host's _700 entry points, which use int dimensions. */
#ifndef TARVEX_MEX_API_H
#define TARVEX_MEX_API_H

#include <stddef.h>

#include "../engine/portability.h"

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

#define TARVEX_HOST_IMPORT TARVEX_IMPORT_SYMBOL
#ifndef TARVEX_HOST_API
#define TARVEX_HOST_API TARVEX_HOST_IMPORT
#endif

typedef struct mxArray_tag mxArray;

typedef int mwSize;
typedef int mwIndex;
typedef bool mxLogical;

typedef enum {
    mxUNKNOWN_CLASS = 0,
    mxCELL_CLASS = 1,
    mxSTRUCT_CLASS = 2,
    mxLOGICAL_CLASS = 3,
    mxCHAR_CLASS = 4,
    mxVOID_CLASS = 5,
    mxDOUBLE_CLASS = 6,
    mxSINGLE_CLASS = 7,
    mxINT8_CLASS = 8,
    mxUINT8_CLASS = 9,
    mxINT16_CLASS = 10,
    mxUINT16_CLASS = 11,
    mxINT32_CLASS = 12,
    mxUINT32_CLASS = 13,
    mxINT64_CLASS = 14,
    mxUINT64_CLASS = 15,
    mxFUNCTION_CLASS = 16
} mxClassID;

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

/* Array inspection (MX library). */
TARVEX_HOST_API double mxGetScalar(const mxArray* pa);
TARVEX_HOST_API double* mxGetPr(const mxArray* pa);
/* The values of a logical array; null for an empty one. */
TARVEX_HOST_API mxLogical* mxGetLogicals(const mxArray* pa);
TARVEX_HOST_API size_t mxGetM(const mxArray* pa);
TARVEX_HOST_API size_t mxGetN(const mxArray* pa);
TARVEX_HOST_API size_t mxGetNumberOfElements(const mxArray* pa);
TARVEX_HOST_API bool mxIsDouble(const mxArray* pa);
TARVEX_HOST_API bool mxIsNumeric(const mxArray* pa);
TARVEX_HOST_API bool mxIsLogical(const mxArray* pa);
TARVEX_HOST_API bool mxIsComplex(const mxArray* pa);
TARVEX_HOST_API bool mxIsSparse(const mxArray* pa);
TARVEX_HOST_API bool mxIsChar(const mxArray* pa);
TARVEX_HOST_API const mwSize* mxGetDimensions_700(const mxArray* pa);
TARVEX_HOST_API mwSize mxGetNumberOfDimensions_700(const mxArray* pa);
/* Copies a char array into buf as a NUL-terminated string; returns 0 on
 * success, 1 when the array is not char or buf is too short. */
TARVEX_HOST_API int mxGetString_700(const mxArray* pa, char* buf, mwSize buflen);
TARVEX_HOST_API bool mxIsStruct(const mxArray* pa);
/* The value of field `fieldname` of element `index` of a struct array; null
 * when pa is not a struct, the index is out of range, the field does not
 * exist or holds no value. */
TARVEX_HOST_API mxArray* mxGetField_700(const mxArray* pa, mwIndex index, const char* fieldname);

/* Array creation (MX library). */
TARVEX_HOST_API mxArray* mxCreateNumericArray_700(mwSize ndim, const mwSize* dims, mxClassID classid,
                                                  mxComplexity flag);
TARVEX_HOST_API mxArray* mxCreateDoubleMatrix_700(mwSize m, mwSize n, mxComplexity flag);
/* A 1 x n char array holding the NUL-terminated text. */
TARVEX_HOST_API mxArray* mxCreateString(const char* text);
TARVEX_HOST_API mxArray* mxCreateDoubleScalar(double value);
TARVEX_HOST_API mxArray* mxCreateLogicalScalar(bool value);
/* An m x n struct array with the given fields, every value empty (null). */
TARVEX_HOST_API mxArray* mxCreateStructMatrix_700(mwSize m, mwSize n, int nfields, const char** fieldnames);
/* Stores value in an existing field of element index; the struct owns it
 * from then on (it must not be stored anywhere else). */
TARVEX_HOST_API void mxSetField_700(mxArray* pa, mwIndex index, const char* fieldname, mxArray* value);

/* Errors (MEX library): both end the call and do not return. */
TARVEX_HOST_API void mexErrMsgTxt(const char* message);
TARVEX_HOST_API void mexErrMsgIdAndTxt(const char* identifier, const char* format, ...);
/* A warning with an identifier (MEX library), printf-style. It returns, but
 * a host may turn it into an error (MATLAB's warning('error', id)) and then
 * it ends the call as the error functions do. */
TARVEX_HOST_API void mexWarnMsgIdAndTxt(const char* identifier, const char* format, ...);
/* Text in the host's command window (MEX library); printf-style. */
TARVEX_HOST_API int mexPrintf(const char* format, ...);
/* Registers the function the host calls before it unloads the module (clear
 * mex, exit); a later registration replaces it (MEX library). Returns 0. */
TARVEX_HOST_API int mexAtExit(void (*exitFunction)(void));

#define mxGetDimensions mxGetDimensions_700
#define mxGetNumberOfDimensions mxGetNumberOfDimensions_700
#define mxGetString mxGetString_700
#define mxCreateNumericArray mxCreateNumericArray_700
#define mxCreateDoubleMatrix mxCreateDoubleMatrix_700
#define mxGetField mxGetField_700
#define mxSetField mxSetField_700
#define mxCreateStructMatrix mxCreateStructMatrix_700

#ifdef __cplusplus
}
#endif

#endif
