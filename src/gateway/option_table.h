// Name-value options: one table per function, a row per option with its name,
// the reader of its value, the range the value must lie in, its default and
// the variable it goes to. readOptions walks a call's pairs against the
// table; the same rows give the messages their list of known options. A new
// option is a new row (and, for a new kind of value, a new reader).
//
//   const OptionRow options[] = {
//       threadsOption(args.threads),
//       flagOption("Centered", args.centered, false),
//   };
//   return readOptions(nrhs, prhs, firstOption, options, error);
#ifndef TARVEX_OPTION_TABLE_H
#define TARVEX_OPTION_TABLE_H

#include <cstddef>
#include <type_traits>

#include "call_error.h"
#include "host.h"

namespace tarvex {

struct OptionRow;

// Checks a value against the row's range and stores it in the row's target;
// on a fault fills error (Tarvex:badOption) and returns false.
typedef bool (*OptionReader)(const OptionRow& row, const mxArray* value, CallError& error);

// One text value of a choice ('Method', 'Display') and what it stores.
struct OptionChoice {
    const char* name;
    int value;
};

// Whether a number may be its range's least value itself.
enum class Bound { above, atLeast };

// What a value may be. Counts: whole numbers from least to largest (the
// message says what least means, when leastMeaning is given). Numbers:
// finite, above least or at least least (bound). Choices: one of the names,
// matched without regard to case; an unknown text is named back in the
// message ("Unknown method 'x'") when unknownNoun is given. Matrices: of
// exactly rows x cols (what the size stands for in `shapeName`, "dim x dim").
struct OptionRange {
    double least = 0;
    double largest = 0;
    const char* leastMeaning = nullptr;
    Bound bound = Bound::atLeast;
    const OptionChoice* choices = nullptr;
    std::size_t choiceCount = 0;
    const char* unknownNoun = nullptr;
    std::size_t rows = 0, cols = 0;
    const char* shapeName = nullptr;
};

// Where a checked value goes: the function's own variable and how a value is
// stored in its type (fixed by the function that makes the row), and the
// default it holds when the call does not give the option.
struct OptionTarget {
    void* address;
    void (*store)(void* address, double value);
    double byDefault;
};

struct OptionRow {
    const char* name;
    OptionReader read;
    OptionRange range;
    OptionTarget target;
};

// The readers of the kinds of value: true or false (a logical or numeric 0 or
// 1), a whole number in range, a finite number in range, one of the texts, a
// real, full double matrix of finite values, a full logical matrix (a mask).
// The matrix readers store the host's array itself (read in place once every
// option is read); their target holds null when the call does not give it.
bool readFlagValue(const OptionRow& row, const mxArray* value, CallError& error);
bool readCountValue(const OptionRow& row, const mxArray* value, CallError& error);
bool readNumberValue(const OptionRow& row, const mxArray* value, CallError& error);
bool readChoiceValue(const OptionRow& row, const mxArray* value, CallError& error);
bool readMatrixValue(const OptionRow& row, const mxArray* value, CallError& error);
bool readMaskValue(const OptionRow& row, const mxArray* value, CallError& error);

template <class T>
void storeAs(void* address, double value) {
    if constexpr (std::is_floating_point<T>::value)
        *static_cast<T*>(address) = static_cast<T>(value);
    else
        *static_cast<T*>(address) = static_cast<T>(static_cast<long long>(value));
}

template <class T>
OptionTarget targetOf(T& variable, double byDefault) {
    return OptionTarget{&variable, storeAs<T>, byDefault};
}

// Rows of each kind.
inline OptionRow flagOption(const char* name, bool& target, bool byDefault) {
    return OptionRow{name, readFlagValue, OptionRange{}, targetOf(target, byDefault ? 1.0 : 0.0)};
}

template <class T>
OptionRow countOption(const char* name, double least, double largest, T& target, T byDefault,
                      const char* leastMeaning = nullptr) {
    static_assert(std::is_integral<T>::value, "a count goes to an integer");
    OptionRange range;
    range.least = least;
    range.largest = largest;
    range.leastMeaning = leastMeaning;
    return OptionRow{name, readCountValue, range, targetOf(target, static_cast<double>(byDefault))};
}

inline OptionRow numberOption(const char* name, Bound bound, double least, double& target, double byDefault) {
    OptionRange range;
    range.least = least;
    range.bound = bound;
    return OptionRow{name, readNumberValue, range, targetOf(target, byDefault)};
}

template <class T, std::size_t count>
OptionRow choiceOption(const char* name, const OptionChoice (&choices)[count], T& target, T byDefault,
                       const char* unknownNoun = nullptr) {
    OptionRange range;
    range.choices = choices;
    range.choiceCount = count;
    range.unknownNoun = unknownNoun;
    return OptionRow{name, readChoiceValue, range, targetOf(target, static_cast<double>(byDefault))};
}

// A matrix option's target: the host's array, null by default.
OptionTarget arrayTargetOf(const mxArray*& variable);

inline OptionRow matrixOption(const char* name, std::size_t rows, std::size_t cols, const char* shapeName,
                              const mxArray*& target) {
    OptionRange range;
    range.rows = rows;
    range.cols = cols;
    range.shapeName = shapeName;
    return OptionRow{name, readMatrixValue, range, arrayTargetOf(target)};
}

inline OptionRow maskOption(const char* name, std::size_t rows, std::size_t cols, const char* shapeName,
                            const mxArray*& target) {
    OptionRow row = matrixOption(name, rows, cols, shapeName, target);
    row.read = readMaskValue;
    return row;
}

// 'Threads': an integer from 0 (one per core) to maxThreads, default 1.
const unsigned maxThreads = 1024;
OptionRow threadsOption(unsigned& threads);

// Sets every row's target to its default, then reads the name-value pairs
// from input `first` on (0-based) into the targets. A later pair overrides an
// earlier. Tarvex:badOption for a name that is not text, a name without a
// value, an unknown name (the message lists the table's names) or a value a
// row's reader refuses.
bool readOptions(int nrhs, const mxArray* const prhs[], int first, const OptionRow* rows, std::size_t count,
                 CallError& error);

template <std::size_t count>
bool readOptions(int nrhs, const mxArray* const prhs[], int first, const OptionRow (&rows)[count],
                 CallError& error) {
    return readOptions(nrhs, prhs, first, rows, count, error);
}

}  // namespace tarvex

#endif
