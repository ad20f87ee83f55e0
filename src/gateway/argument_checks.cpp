/*
 * Tests MATLAB arrays handed to the gateway and turns them into C++ values or error reports. The
 * plain readers and predicates answer true or false and leave reporting to the caller; the check
 * functions build on them and pass a formatted message to fail under a given identifier. Text goes
 * into buffers the caller owns, within the capacity passed along, and is cut when it does not fit.
 */
#include "argument_checks.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace tarvex {

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const would otherwise be local to its source file.
const MatrixFaults inputFaults{"Tarvex:notRealDouble", "Tarvex:badShape"};

bool readText(const mxArray* array, char* text, std::size_t capacity) {
    // At least one byte must remain for the NUL: a capacity of 8 takes 7 characters. An empty char
    // array has no rows or one and passes as "".
    if (!mxIsChar(array) || mxGetM(array) > 1 || mxGetNumberOfElements(array) >= capacity) return false;
    return mxGetString(array, text, static_cast<mwSize>(capacity)) == 0;
}

bool sameName(const char* given, const char* name) {
    for (; *given != '\0' && *name != '\0'; ++given, ++name)
        if (std::tolower(static_cast<unsigned char>(*given)) != std::tolower(static_cast<unsigned char>(*name)))
            return false;
    // Both must end together, so "Rid" does not match "Ridge".
    return *given == '\0' && *name == '\0';
}

bool readRealScalar(const mxArray* array, ScalarClasses classes, double& value) {
    // mxIsNumeric is false for logical arrays, hence the separate test.
    const bool classAccepted =
        mxIsNumeric(array) || (classes == ScalarClasses::numericOrLogical && mxIsLogical(array));
    if (!classAccepted || mxIsComplex(array) || mxGetNumberOfElements(array) != 1) return false;
    value = mxGetScalar(array);
    return true;
}

std::size_t arrayDimension(const mxArray* array, int k) {
    const mwSize count = mxGetNumberOfDimensions(array);
    return k < count ? static_cast<std::size_t>(mxGetDimensions(array)[k]) : 1;
}

void shapeText(const mxArray* array, char* text, std::size_t capacity) {
    std::size_t used = 0;
    text[0] = '\0';
    for (int d = 0; d < mxGetNumberOfDimensions(array) && used < capacity; ++d) {
        const int written =
            std::snprintf(text + used, capacity - used, d == 0 ? "%zu" : " x %zu", arrayDimension(array, d));
        if (written < 0) break;
        // snprintf returns the full length even when it cuts the text, so used can pass capacity;
        // the loop condition then stops before capacity - used wraps.
        used += static_cast<std::size_t>(written);
    }
}

bool isRealFullDouble(const mxArray* array) {
    // A sparse or complex array can be of class double too, so the class alone is not enough.
    return mxIsDouble(array) && !mxIsComplex(array) && !mxIsSparse(array);
}

bool checkRealFullDouble(const mxArray* array, InputName input, const char* identifier, CallError& error) {
    if (isRealFullDouble(array)) return true;
    return fail(error, identifier, "%s (input %d) must be a real, full double array.", input.name, input.number);
}

bool checkMatrix(const mxArray* array, InputName input, std::size_t rows, std::size_t cols, const char* what,
                 const MatrixFaults& faults, CallError& error) {
    if (!checkRealFullDouble(array, input, faults.notRealDouble, error)) return false;
    // The count of dimensions matters: a 3 x 4 x 2 array would otherwise pass as 3 x 4.
    if (mxGetNumberOfDimensions(array) == 2 && arrayDimension(array, 0) == rows && arrayDimension(array, 1) == cols)
        return true;
    char shape[96];
    shapeText(array, shape, sizeof shape);
    return fail(error, faults.badShape, "%s (input %d) must be %s = %zu x %zu, is %s.", input.name, input.number,
                what, rows, cols, shape);
}

bool checkOutputCount(int nlhs, int most, const char* function, const char* outputs, CallError& error) {
    if (nlhs <= most) return true;
    return fail(error, "Tarvex:nlhs", "%s returns at most %d output%s (%s), %d requested.", function, most,
                most == 1 ? "" : "s", outputs, nlhs);
}

void appendListedName(const char* name, std::size_t index, std::size_t count, char* text, std::size_t capacity) {
    const std::size_t used = std::strlen(text);
    if (used + 1 >= capacity) return;
    // The first name is tested before the last, so a single name gets no " or ".
    const char* separator = index == 0 ? "" : index + 1 == count ? " or " : ", ";
    std::snprintf(text + used, capacity - used, "%s'%s'", separator, name);
}

}  // namespace tarvex
