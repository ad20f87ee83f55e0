// The checks that every checklist of the gateway shares: text and names,
// real scalars, the class and shape of an array input, the count of outputs,
// and the lists of names the messages give. A check reports its fault under
// the identifier it is handed, so no caller rewrites an error afterwards.
#ifndef TARVEX_ARGUMENT_CHECKS_H
#define TARVEX_ARGUMENT_CHECKS_H

#include <cstddef>

#include "call_error.h"
#include "host.h"

namespace tarvex {

// An input as the user wrote it: the name its help gives it and its number
// among the inputs of the function (from 1; a named function's own name is
// not counted).
struct InputName {
    const char* name;
    int number;
};

// A char row vector as a NUL-terminated string; false if it is not one or does
// not fit in capacity bytes.
bool readText(const mxArray* array, char* text, std::size_t capacity);

// Option and function names match without regard to case, as in MATLAB.
bool sameName(const char* given, const char* name);

// What readRealScalar accepts besides numeric classes.
enum class ScalarClasses { numeric, numericOrLogical };

// The value of a real scalar: one element of a numeric class (or logical, when
// asked), not complex. False, value untouched, for anything else.
bool readRealScalar(const mxArray* array, ScalarClasses classes, double& value);

// Dimension k of an array (1 beyond its last), and the dimensions as
// "3 x 4 x 2".
std::size_t arrayDimension(const mxArray* array, int k);
void shapeText(const mxArray* array, char* text, std::size_t capacity);

// A real, full (not sparse) double array.
bool isRealFullDouble(const mxArray* array);
bool checkRealFullDouble(const mxArray* array, InputName input, const char* identifier, CallError& error);

// The identifiers of a matrix check: for an array that is not a real, full
// double array, and for one of another shape.
struct MatrixFaults {
    const char* notRealDouble;
    const char* badShape;
};
extern const MatrixFaults inputFaults;  // Tarvex:notRealDouble, Tarvex:badShape

// A real, full double array of exactly rows x cols (`what` says what the size
// stands for, as "dim x dim").
bool checkMatrix(const mxArray* array, InputName input, std::size_t rows, std::size_t cols, const char* what,
                 const MatrixFaults& faults, CallError& error);

// At most `most` outputs; `outputs` names them ("gradA, f"). Tarvex:nlhs.
bool checkOutputCount(int nlhs, int most, const char* function, const char* outputs, CallError& error);

// Appends name, quoted, to the list of count names in text as its index-th
// ("'a', 'b' or 'c'"); text stays NUL-terminated within capacity.
void appendListedName(const char* name, std::size_t index, std::size_t count, char* text, std::size_t capacity);

// The names of count rows (of any type with a `name`) as such a list.
template <class Row>
void listNames(const Row* rows, std::size_t count, char* text, std::size_t capacity) {
    text[0] = '\0';
    for (std::size_t k = 0; k < count; ++k) appendListedName(rows[k].name, k, count, text, capacity);
}

}  // namespace tarvex

#endif
