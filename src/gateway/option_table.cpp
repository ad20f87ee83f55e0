/*
 * Turns the name-value pairs at the end of a call into typed variables of the calling function.
 * readOptions first writes the defaults, then finds each pair's row by name and hands the value to
 * that row's reader, which checks it and stores it through the row's target. Flags, numbers and
 * choices travel as a double that the target's store function converts; matrices and masks bypass
 * that function and store the host's array pointer. The first fault ends the walk, and pairs read
 * before it stay in their targets.
 */
#include "option_table.h"

#include <cmath>

#include "argument_checks.h"

namespace tarvex {

namespace {

// Names and values longer than this are refused as they stand.
const std::size_t textCapacity = 32;

// The list of known options of a table, for its messages.
struct KnownOptions {
    char text[256];
};

// Returned by value: the temporary lives to the end of the full expression, so its text stays
// valid while fail runs.
KnownOptions knownOptions(const OptionRow* rows, std::size_t count) {
    KnownOptions known;
    listNames(rows, count, known.text, sizeof known.text);
    return known;
}

const OptionRow* rowNamed(const char* name, const OptionRow* rows, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k)
        if (sameName(name, rows[k].name)) return &rows[k];
    return nullptr;
}

void store(const OptionRow& row, double value) { row.target.store(row.target.address, value); }

// An array option's default: no array.
void storeNoArray(void* address, double) { *static_cast<const mxArray**>(address) = nullptr; }

// OptionTarget's store function takes a double, so the pointer is written directly; the address
// must be that of a const mxArray* variable, as arrayTargetOf sets it.
void storeArray(const OptionRow& row, const mxArray* value) {
    *static_cast<const mxArray**>(row.target.address) = value;
}

// Whether value is a matrix of the row's shape; else the fault, naming the
// class wanted and the shape found.
bool checkOptionShape(const OptionRow& row, const mxArray* value, const char* kind, bool classOk,
                      CallError& error) {
    const OptionRange& range = row.range;
    const bool shapeOk = mxGetNumberOfDimensions(value) == 2 && arrayDimension(value, 0) == range.rows &&
                         arrayDimension(value, 1) == range.cols;
    if (classOk && shapeOk) return true;
    char shape[96];
    shapeText(value, shape, sizeof shape);
    const char* found = mxIsLogical(value) ? "logical" : mxIsDouble(value) ? "double" : "array of another class";
    return fail(error, "Tarvex:badOption", "The value of '%s' must be a %s %s = %zu x %zu, is a %s %s%s.", row.name,
                range.shapeName, kind, range.rows, range.cols, shape, found,
                mxIsSparse(value) ? " (sparse)" : mxIsComplex(value) ? " (complex)" : "");
}

}  // namespace

bool readFlagValue(const OptionRow& row, const mxArray* value, CallError& error) {
    // The result of readRealScalar is not tested, so number starts at a value the check below
    // refuses.
    double number = -1.0;
    readRealScalar(value, ScalarClasses::numericOrLogical, number);
    if (number != 0.0 && number != 1.0)
        return fail(error, "Tarvex:badOption", "The value of '%s' must be true or false.", row.name);
    store(row, number);
    return true;
}

bool readCountValue(const OptionRow& row, const mxArray* value, CallError& error) {
    const OptionRange& range = row.range;
    // One below the range, so a value that leaves number untouched is refused: for Threads, least
    // 0 gives -1.
    double number = range.least - 1;
    readRealScalar(value, ScalarClasses::numeric, number);
    // Written as a negated conjunction so that NaN, which fails every comparison, is refused too;
    // 2.5 fails because it truncates to 2.
    if (!(number >= range.least && number <= range.largest && number == std::trunc(number))) {
        if (range.leastMeaning != nullptr)
            return fail(error, "Tarvex:badOption", "The value of '%s' must be an integer from %.0f (%s) to %.0f.",
                        row.name, range.least, range.leastMeaning, range.largest);
        return fail(error, "Tarvex:badOption", "The value of '%s' must be an integer from %.0f to %.0f.", row.name,
                    range.least, range.largest);
    }
    store(row, number);
    return true;
}

bool readNumberValue(const OptionRow& row, const mxArray* value, CallError& error) {
    const OptionRange& range = row.range;
    double number = NAN;
    readRealScalar(value, ScalarClasses::numeric, number);
    const bool above = range.bound == Bound::above;
    const bool inRange = above ? number > range.least : number >= range.least;
    // With least 0, Bound::above refuses 0 and Bound::atLeast takes it. Infinity passes either
    // comparison, hence the separate finite test.
    if (!(inRange && std::isfinite(number)))
        return fail(error, "Tarvex:badOption", "The value of '%s' must be a finite number %s %g.", row.name,
                    above ? "above" : "of at least", range.least);
    store(row, number);
    return true;
}

bool readChoiceValue(const OptionRow& row, const mxArray* value, CallError& error) {
    const OptionRange& range = row.range;
    char choices[256];
    listNames(range.choices, range.choiceCount, choices, sizeof choices);
    char text[textCapacity];
    const bool isText = readText(value, text, sizeof text);
    if (isText)
        for (std::size_t k = 0; k < range.choiceCount; ++k)
            if (sameName(text, range.choices[k].name)) {
                store(row, range.choices[k].value);
                return true;
            }
    if (isText && range.unknownNoun != nullptr)
        return fail(error, "Tarvex:badOption", "Unknown %s '%s': use %s.", range.unknownNoun, text, choices);
    return fail(error, "Tarvex:badOption", "The value of '%s' must be %s.", row.name, choices);
}

bool readMatrixValue(const OptionRow& row, const mxArray* value, CallError& error) {
    // The shape must be settled first, because the loop below reads rows * cols entries straight
    // from the array's data.
    if (!checkOptionShape(row, value, "real double matrix", isRealFullDouble(value), error)) return false;
    const double* values = mxGetPr(value);
    const std::size_t count = row.range.rows * row.range.cols;
    // Entries lie column by column, so with 3 rows k = 5 is reported as (3,2).
    for (std::size_t k = 0; k < count; ++k)
        if (!std::isfinite(values[k]))
            return fail(error, "Tarvex:badOption", "The value of '%s' must be finite: entry (%zu,%zu) is %g.",
                        row.name, k % row.range.rows + 1, k / row.range.rows + 1, values[k]);
    // Just the pointer is kept, so the host's array must outlive each use of the target.
    storeArray(row, value);
    return true;
}

bool readMaskValue(const OptionRow& row, const mxArray* value, CallError& error) {
    if (!checkOptionShape(row, value, "logical matrix", mxIsLogical(value) && !mxIsSparse(value), error))
        return false;
    storeArray(row, value);
    return true;
}

// The row holds the address of the caller's pointer, which must outlive the row; storeNoArray
// ignores the 0.0.
OptionTarget arrayTargetOf(const mxArray*& variable) { return OptionTarget{&variable, storeNoArray, 0.0}; }

OptionRow threadsOption(unsigned& threads) {
    return countOption("Threads", 0, maxThreads, threads, 1u, "one per core");
}

bool readOptions(int nrhs, const mxArray* const prhs[], int first, const OptionRow* rows, std::size_t count,
                 CallError& error) {
    // Defaults go in before any pair is read, so an option left out never keeps an old value.
    for (std::size_t k = 0; k < count; ++k) store(rows[k], rows[k].target.byDefault);
    // Positions are 0-based and messages 1-based: with first = 8 and nrhs = 11, the name at
    // position 10 is input 11 and has no value.
    for (int position = first; position < nrhs; position += 2) {
        char name[textCapacity];
        if (!readText(prhs[position], name, sizeof name))
            return fail(error, "Tarvex:badOption", "Input %d must be an option name (%s).", position + 1,
                        knownOptions(rows, count).text);
        // Must come before prhs[position + 1] is read; it also means a last name without a value
        // is reported as such even when unknown.
        if (position + 1 >= nrhs)
            return fail(error, "Tarvex:badOption", "Option '%s' (input %d) has no value.", name, position + 1);
        const OptionRow* row = rowNamed(name, rows, count);
        if (row == nullptr)
            return fail(error, "Tarvex:badOption", "Unknown option '%s': use %s.", name,
                        knownOptions(rows, count).text);
        if (!row->read(*row, prhs[position + 1], error)) return false;
    }
    return true;
}

}  // namespace tarvex
