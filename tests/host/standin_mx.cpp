// Stand-in libmx: the array model the module reads and writes through
// mex_api.h, plus the host-side creators and readers of standin_host.h.
#if defined(_WIN32)
#define TARVEX_HOST_API __declspec(dllexport)
#else
#define TARVEX_HOST_API __attribute__((visibility("default")))
#endif
#define STANDIN_BUILDING_MX
#include "standin_host.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

// One layout serves dense, sparse, cell and struct arrays. Dense and sparse arrays keep their
// numbers in the byte buffers, while cells and structs have element size 0, empty buffers and
// child pointers in elements. Struct fields of one element lie side by side, so element i, field f
// is at i * fields + f: with 2 fields, element 3, field 1 is slot 7.
struct mxArray_tag {
    mxClassID classId = mxUNKNOWN_CLASS;
    std::vector<mwSize> dims;
    bool isComplex = false;
    bool isSparse = false;
    size_t elementSize = 0;
    // Exactly storedCount * elementSize bytes each (imag empty when real).
    std::vector<unsigned char> real, imag;
    // The element count for a dense array, the number of kept nonzeros for a sparse one, and 0 for
    // cells and structs, whose size comes from dims.
    size_t storedCount = 0;
    // Compressed columns: ir holds the zero-based row of a stored value, and column c owns the
    // stored values from jc[c] up to but not including jc[c + 1].
    std::vector<mwIndex> ir, jc;           // sparse only
    std::vector<mxArray*> elements;        // cell: numel; struct: numel * fields
    std::vector<std::string> fieldNames;   // struct only
};

namespace {

// A spin lock rather than std::mutex, which not every MinGW thread model has.
class SpinLock {
public:
    // Spins until the flag was found clear. The lock is not recursive: taking it again on the
    // thread that holds it would spin forever. The acquire here pairs with the release in unlock,
    // so the next holder sees the registry changes made before.
    void lock() {
        while (flag_.test_and_set(std::memory_order_acquire)) {
        }
    }
    void unlock() { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

// The set of arrays created and not yet destroyed, with the countdown for forced creation
// failures. Both are read and written under mutex.
struct Registry {
    SpinLock mutex;
    std::unordered_set<const mxArray*> live;
    // Module creations still allowed before they start to fail; -1 means no limit.
    long creationsBeforeFailure = -1;
};

Registry& registry() {
    static Registry* instance = new Registry;  // never destroyed: arrays may outlive statics
    return *instance;
}

// Does not return, so callers may rely on the condition they tested from the next line on, and
// calling it while the registry lock is held leaves nobody waiting.
[[noreturn]] void hostAbort(const char* function, const char* what) {
    std::fprintf(stderr, "stand-in libmx: %s: %s\n", function, what);
    std::fflush(stderr);
    std::abort();
}

// Every module-facing function checks its argument: a null or dangling array
// pointer is a module fault the tests must see at once.
const mxArray* checked(const mxArray* pa, const char* function) {
    if (pa == nullptr) hostAbort(function, "null mxArray pointer");
    Registry& reg = registry();
    std::lock_guard<SpinLock> lock(reg.mutex);
    // The lookup compares the address alone, so a dangling pointer is rejected before anything
    // behind it is read.
    if (reg.live.count(pa) == 0) hostAbort(function, "pointer is not a live mxArray of this host");
    return pa;
}

void registerArray(const mxArray* pa) {
    Registry& reg = registry();
    std::lock_guard<SpinLock> lock(reg.mutex);
    reg.live.insert(pa);
}

// Counts down one module creation. With the counter at 2, two calls succeed and bring it to 0,
// where it stays, so later calls fail too until standinFailCreationsAfter sets a new value.
// Host-side creators do not pass through here and leave the count alone.
bool takeModuleCreation() {
    Registry& reg = registry();
    std::lock_guard<SpinLock> lock(reg.mutex);
    if (reg.creationsBeforeFailure < 0) return true;
    if (reg.creationsBeforeFailure == 0) return false;
    --reg.creationsBeforeFailure;
    return true;
}

// 0 marks a class without numeric storage, such as cell and struct. Callers use it both to refuse
// such classes and to skip the buffers.
size_t elementSizeOf(mxClassID classId) {
    switch (classId) {
        case mxLOGICAL_CLASS: case mxINT8_CLASS: case mxUINT8_CLASS: return 1;
        case mxCHAR_CLASS: case mxINT16_CLASS: case mxUINT16_CLASS: return 2;
        case mxSINGLE_CLASS: case mxINT32_CLASS: case mxUINT32_CLASS: return 4;
        case mxDOUBLE_CLASS: case mxINT64_CLASS: case mxUINT64_CLASS: return 8;
        default: return 0;
    }
}

bool isNumericClass(mxClassID classId) {
    // The range test relies on the enum listing the integer classes consecutively from int8 to
    // uint64. Logical and char are not numeric here.
    return classId == mxDOUBLE_CLASS || classId == mxSINGLE_CLASS ||
           (classId >= mxINT8_CLASS && classId <= mxUINT64_CLASS);
}

// MATLAB's dimension rules: fewer than two dimensions are padded (0 dims give
// 0 x 0), trailing singletons beyond the second are dropped. False for a
// negative dimension.
bool normalisedDims(int ndim, const int* dims, std::vector<mwSize>& out) {
    // A null dims is accepted when ndim is 0, as nothing is read from it then.
    if (ndim < 0 || (ndim > 0 && dims == nullptr)) return false;
    out.assign(dims, dims + ndim);
    for (mwSize d : out)
        if (d < 0) return false;
    if (ndim == 0) out = {0, 0};
    // From here on there are at least two dimensions: {5} becomes {5, 1}, and {2, 3, 1, 1} is cut
    // to {2, 3} below. mxGetM and the sparse code index dims without checking because of this.
    if (out.size() == 1) out.push_back(1);
    while (out.size() > 2 && out.back() == 1) out.pop_back();
    return true;
}

// Product of the dimensions; false when it does not fit in size_t.
bool elementCount(const std::vector<mwSize>& dims, size_t& count) {
    count = 1;
    for (mwSize d : dims) {
        const size_t n = static_cast<size_t>(d);
        // Tests by division before multiplying, since a wrapped size_t product could not be
        // recognised afterwards. The zero test keeps the division defined.
        if (n != 0 && count > std::numeric_limits<size_t>::max() / n) return false;
        count *= n;
    }
    return true;
}

template <typename Int>
Int saturatingRound(double value) {
    // NaN compares false with both limits and would reach the cast, which is undefined for it, so
    // it becomes 0 first.
    if (std::isnan(value)) return 0;
    // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
    const double rounded = std::round(value);
    // The limits are compared as doubles and the cast runs strictly between them. For 64-bit types
    // the maximum rounds up to the next power of two as a double, so >= is needed to keep that
    // value out of the cast. For uint8_t, 300 gives 255 and -4 gives 0.
    if (rounded <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
    if (rounded >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
    return static_cast<Int>(rounded);
}

template <typename T>
void storeAs(unsigned char* slot, T value) {
    // Copying bytes avoids accessing the unsigned char buffer through a pointer of another type.
    std::memcpy(slot, &value, sizeof value);
}

// Writes one element in the storage type of the class; slot must have room for
// elementSizeOf(classId) bytes. Integers and char units round and saturate, and a class without
// numeric storage leaves the slot untouched.
void storeConverted(mxClassID classId, unsigned char* slot, double value) {
    switch (classId) {
        case mxDOUBLE_CLASS: storeAs(slot, value); break;
        case mxSINGLE_CLASS: storeAs(slot, static_cast<float>(value)); break;
        case mxINT8_CLASS: storeAs(slot, saturatingRound<int8_t>(value)); break;
        case mxUINT8_CLASS: storeAs(slot, saturatingRound<uint8_t>(value)); break;
        case mxINT16_CLASS: storeAs(slot, saturatingRound<int16_t>(value)); break;
        case mxUINT16_CLASS: storeAs(slot, saturatingRound<uint16_t>(value)); break;
        case mxINT32_CLASS: storeAs(slot, saturatingRound<int32_t>(value)); break;
        case mxUINT32_CLASS: storeAs(slot, saturatingRound<uint32_t>(value)); break;
        case mxINT64_CLASS: storeAs(slot, saturatingRound<int64_t>(value)); break;
        case mxUINT64_CLASS: storeAs(slot, saturatingRound<uint64_t>(value)); break;
        // Nonzero values become 1, so 0.2 is true here although it would round to 0 as an integer.
        case mxLOGICAL_CLASS: storeAs(slot, static_cast<uint8_t>(value != 0.0 ? 1 : 0)); break;
        case mxCHAR_CLASS: storeAs(slot, saturatingRound<uint16_t>(value)); break;
        default: break;
    }
}

template <typename T>
double loadAs(const unsigned char* slot) {
    T value;
    std::memcpy(&value, slot, sizeof value);
    return static_cast<double>(value);
}

// The counterpart of storeConverted. 64-bit integers beyond 2^53 may lose low digits on the way to
// double: 9007199254740993 reads back as 9007199254740992.
double loadConverted(mxClassID classId, const unsigned char* slot) {
    switch (classId) {
        case mxDOUBLE_CLASS: return loadAs<double>(slot);
        case mxSINGLE_CLASS: return loadAs<float>(slot);
        case mxINT8_CLASS: return loadAs<int8_t>(slot);
        case mxUINT8_CLASS: case mxLOGICAL_CLASS: return loadAs<uint8_t>(slot);
        case mxINT16_CLASS: return loadAs<int16_t>(slot);
        case mxUINT16_CLASS: case mxCHAR_CLASS: return loadAs<uint16_t>(slot);
        case mxINT32_CLASS: return loadAs<int32_t>(slot);
        case mxUINT32_CLASS: return loadAs<uint32_t>(slot);
        case mxINT64_CLASS: return loadAs<int64_t>(slot);
        case mxUINT64_CLASS: return loadAs<uint64_t>(slot);
        default: return 0.0;
    }
}

// Allocates the array; any allocation failure gives null.
mxArray* newArray(mxClassID classId, std::vector<mwSize> dims, bool isComplex, bool isSparse,
                  size_t storedCount) {
    try {
        mxArray* pa = new mxArray_tag;
        pa->classId = classId;
        pa->dims = std::move(dims);
        pa->isComplex = isComplex;
        pa->isSparse = isSparse;
        pa->elementSize = elementSizeOf(classId);
        pa->storedCount = storedCount;
        try {
            // Without this test the byte size could wrap and give a buffer smaller than
            // storedCount promises. The throw lands in the handler below, which deletes the
            // half-built array as for a real allocation failure.
            if (pa->elementSize != 0 && storedCount > std::numeric_limits<size_t>::max() / pa->elementSize)
                throw std::bad_alloc();
            // resize zero-fills, so a new array reads as zeros until it is written.
            pa->real.resize(storedCount * pa->elementSize);
            if (isComplex) pa->imag.resize(storedCount * pa->elementSize);
        } catch (...) {
            delete pa;
            return nullptr;
        }
        // Registered once its buffers exist, so a failed allocation never leaves a dead address in
        // the live set.
        registerArray(pa);
        return pa;
    } catch (...) {
        return nullptr;
    }
}

// An empty vector may return a non-null data pointer; this makes the answer for an empty buffer a
// definite null.
const unsigned char* bufferStart(const std::vector<unsigned char>& buffer) {
    return buffer.empty() ? nullptr : buffer.data();
}

// Code points from 0x10000 up become a surrogate pair. For 0x1F600 the offset is 0xF600: its upper
// bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00. The units are doubles because
// standinCreateArray takes its values so.
void appendUtf16(std::vector<double>& units, uint32_t codePoint) {
    if (codePoint < 0x10000) {
        units.push_back(codePoint);
    } else {
        codePoint -= 0x10000;
        units.push_back(0xD800 + (codePoint >> 10));
        units.push_back(0xDC00 + (codePoint & 0x3FF));
    }
}

// UTF-8 to UTF-16 code units; a malformed byte is taken as Latin-1.
std::vector<double> utf16Units(const char* text) {
    std::vector<double> units;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        const unsigned char lead = *p;
        // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start
        // one, such as a stray continuation byte.
        int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        uint32_t codePoint = length == 1 ? lead : length == 2 ? (lead & 0x1Fu) : length == 3 ? (lead & 0x0Fu) : (lead & 0x07u);
        // Setting length to 0 also ends the loop, so after a mismatch no further byte is read. The
        // terminating zero is itself a mismatch, which keeps a sequence cut off at the end of the
        // text from being read past it.
        for (int k = 1; k < length; ++k)
            if ((p[k] & 0xC0) != 0x80) length = 0;
        if (length == 0) {
            units.push_back(lead);
            ++p;
            continue;
        }
        // Each continuation byte adds six bits. For 0xC3 0xA9 the lead leaves 3, and (3 << 6) |
        // 0x29 is 0xE9.
        for (int k = 1; k < length; ++k) codePoint = (codePoint << 6) | (p[k] & 0x3Fu);
        appendUtf16(units, codePoint);
        p += length;
    }
    return units;
}

// Splits the code point into six-bit groups from the low end, with the remaining bits in the lead
// byte: 0xE9 becomes 0xC3 0xA9, and 0x1F600 becomes 0xF0 0x9F 0x98 0x80.
void appendUtf8(std::string& out, uint32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// UTF-16 code units (column-major order of the char array) to UTF-8.
std::string utf8Text(const mxArray* pa) {
    // The caller must have checked for the char class, as elements are read as two-byte units.
    std::string out;
    for (size_t k = 0; k < pa->storedCount; ++k) {
        uint32_t unit = static_cast<uint32_t>(loadAs<uint16_t>(&pa->real[2 * k]));
        // A high surrogate followed by a low one is joined and both units are consumed: 0xD83D,
        // 0xDE00 gives 0x1F600. A surrogate without its partner is kept and encoded by itself in
        // three bytes.
        if (unit >= 0xD800 && unit < 0xDC00 && k + 1 < pa->storedCount) {
            const uint32_t low = static_cast<uint32_t>(loadAs<uint16_t>(&pa->real[2 * (k + 1)]));
            if (low >= 0xDC00 && low < 0xE000) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                ++k;
            }
        }
        appendUtf8(out, unit);
    }
    return out;
}

size_t numberOfElements(const mxArray* pa) {
    size_t count = 0;
    elementCount(pa->dims, count);  // dims of a live array always fit
    return count;
}

// The field's position in a struct array; -1 when pa is no struct or has no
// such field.
int fieldNumber(const mxArray* pa, const char* name) {
    if (pa->classId != mxSTRUCT_CLASS) return -1;
    // Names are compared exactly, and the first match wins if a name occurs twice.
    for (size_t f = 0; f < pa->fieldNames.size(); ++f)
        if (pa->fieldNames[f] == name) return static_cast<int>(f);
    return -1;
}

// Puts value into slot k of a struct, which owns it from then on. A value
// that is replaced stays alive, unowned: MATLAB does not free it either, so
// the leak check counts it against the module.
void storeElement(mxArray* container, size_t k, mxArray* value, const char* function) {
    if (value != nullptr) checked(value, function);
    // Destroying an array recurses into its elements, so a struct holding itself could not be torn
    // down.
    if (value == container) hostAbort(function, "a struct cannot hold itself");
    container->elements[k] = value;
}

}  // namespace

// ---- Module-facing functions -------------------------------------------------

extern "C" {

double mxGetScalar(const mxArray* pa) {
    checked(pa, "mxGetScalar");
    // Covers empty arrays as well as cells and structs. For a sparse array the value returned is
    // the first stored nonzero, not necessarily the element at row 0, column 0.
    if (pa->elementSize == 0 || pa->storedCount == 0) return 0.0;
    return loadConverted(pa->classId, pa->real.data());
}

double* mxGetPr(const mxArray* pa) {
    checked(pa, "mxGetPr");
    // Other classes get null instead of a reinterpreted buffer. For a sparse array the pointer
    // covers the stored nonzeros, not the full matrix.
    if (pa->classId != mxDOUBLE_CLASS || pa->real.empty()) return nullptr;
    return reinterpret_cast<double*>(const_cast<unsigned char*>(pa->real.data()));
}

mxLogical* mxGetLogicals(const mxArray* pa) {
    checked(pa, "mxGetLogicals");
    if (pa->classId != mxLOGICAL_CLASS || pa->real.empty()) return nullptr;
    return reinterpret_cast<mxLogical*>(const_cast<unsigned char*>(pa->real.data()));
}

size_t mxGetM(const mxArray* pa) {
    checked(pa, "mxGetM");
    return static_cast<size_t>(pa->dims[0]);
}

size_t mxGetN(const mxArray* pa) {
    checked(pa, "mxGetN");
    size_t n = 1;
    // Folds the dimensions after the first into one, so a 2 x 3 x 4 array has M = 2 and N = 12.
    for (size_t k = 1; k < pa->dims.size(); ++k) n *= static_cast<size_t>(pa->dims[k]);
    return n;
}

size_t mxGetNumberOfElements(const mxArray* pa) {
    checked(pa, "mxGetNumberOfElements");
    return numberOfElements(pa);
}

bool mxIsDouble(const mxArray* pa) { return checked(pa, "mxIsDouble")->classId == mxDOUBLE_CLASS; }
bool mxIsNumeric(const mxArray* pa) { return isNumericClass(checked(pa, "mxIsNumeric")->classId); }
bool mxIsLogical(const mxArray* pa) { return checked(pa, "mxIsLogical")->classId == mxLOGICAL_CLASS; }
bool mxIsComplex(const mxArray* pa) { return checked(pa, "mxIsComplex")->isComplex; }
bool mxIsSparse(const mxArray* pa) { return checked(pa, "mxIsSparse")->isSparse; }
bool mxIsChar(const mxArray* pa) { return checked(pa, "mxIsChar")->classId == mxCHAR_CLASS; }

const mwSize* mxGetDimensions_700(const mxArray* pa) {
    // Points into the array itself, so it is valid as long as the array lives.
    return checked(pa, "mxGetDimensions_700")->dims.data();
}

mwSize mxGetNumberOfDimensions_700(const mxArray* pa) {
    return static_cast<mwSize>(checked(pa, "mxGetNumberOfDimensions_700")->dims.size());
}

// Returns 0 when the whole text fitted and 1 otherwise.
int mxGetString_700(const mxArray* pa, char* buf, mwSize buflen) {
    checked(pa, "mxGetString_700");
    if (buflen > 0 && buf == nullptr) hostAbort("mxGetString_700", "null buffer");
    if (pa->classId != mxCHAR_CLASS) {
        // Leaves an empty string behind on failure, so a caller that ignores the result still
        // finds a terminated buffer.
        if (buflen > 0) buf[0] = '\0';
        return 1;
    }
    const std::string text = utf8Text(pa);
    if (buflen <= 0) return 1;
    // One byte is kept for the terminator. "hello" with buflen 4 copies "hel" and returns 1;
    // buflen 6 is the smallest that returns 0. The cut is by bytes and may fall inside a
    // multi-byte character.
    const size_t capacity = static_cast<size_t>(buflen) - 1;
    const size_t copied = text.size() < capacity ? text.size() : capacity;
    std::memcpy(buf, text.data(), copied);
    buf[copied] = '\0';
    return copied == text.size() ? 0 : 1;
}

mxArray* mxCreateNumericArray_700(mwSize ndim, const mwSize* dims, mxClassID classid, mxComplexity flag) {
    std::vector<mwSize> shape;
    size_t count = 0;
    if (!isNumericClass(classid) || !normalisedDims(ndim, dims, shape) || !elementCount(shape, count))
        return nullptr;
    // Comes after the argument checks, so a refused request does not use up an allowed creation.
    if (!takeModuleCreation()) return nullptr;
    return newArray(classid, std::move(shape), flag == mxCOMPLEX, false, count);
}

mxArray* mxCreateDoubleMatrix_700(mwSize m, mwSize n, mxComplexity flag) {
    const mwSize dims[2] = {m, n};
    return mxCreateNumericArray_700(2, dims, mxDOUBLE_CLASS, flag);
}

mxArray* mxCreateString(const char* text) {
    // The creation is counted here because standinCreateString is also a host function and does
    // not count.
    if (text == nullptr || !takeModuleCreation()) return nullptr;
    return standinCreateString(text);
}

bool mxIsStruct(const mxArray* pa) { return checked(pa, "mxIsStruct")->classId == mxSTRUCT_CLASS; }

mxArray* mxGetField_700(const mxArray* pa, mwIndex index, const char* fieldname) {
    checked(pa, "mxGetField_700");
    if (fieldname == nullptr) hostAbort("mxGetField_700", "null field name");
    const int field = fieldNumber(pa, fieldname);
    // A missing field, an index out of range and pa not being a struct give null, the same answer
    // as a field that was never set. mxSetField_700 aborts on these cases instead.
    if (field < 0 || index < 0 || static_cast<size_t>(index) >= numberOfElements(pa)) return nullptr;
    // The struct still owns the returned array; the caller only borrows it.
    return pa->elements[static_cast<size_t>(index) * pa->fieldNames.size() + static_cast<size_t>(field)];
}

mxArray* mxCreateDoubleScalar(double value) {
    // Counts as one creation, taken inside mxCreateNumericArray_700; counting here as well would
    // halve the allowance.
    mxArray* pa = mxCreateDoubleMatrix_700(1, 1, mxREAL);
    if (pa != nullptr) storeAs(pa->real.data(), value);
    return pa;
}

mxArray* mxCreateLogicalScalar(bool value) {
    // newArray does not count creations, so this function must do it itself.
    if (!takeModuleCreation()) return nullptr;
    mxArray* pa = newArray(mxLOGICAL_CLASS, {1, 1}, false, false, 1);
    if (pa != nullptr) storeAs(pa->real.data(), static_cast<uint8_t>(value ? 1 : 0));
    return pa;
}

mxArray* mxCreateStructMatrix_700(mwSize m, mwSize n, int nfields, const char** fieldnames) {
    if (m < 0 || n < 0 || nfields < 0 || (nfields > 0 && fieldnames == nullptr)) return nullptr;
    for (int f = 0; f < nfields; ++f)
        if (fieldnames[f] == nullptr || fieldnames[f][0] == '\0') return nullptr;
    // Negative sizes and null or empty names have been refused by now, and
    // standinCreateStructArray copies the names without checking them.
    if (!takeModuleCreation()) return nullptr;
    const int dims[2] = {m, n};
    return standinCreateStructArray(2, dims, nfields, fieldnames);
}

void mxSetField_700(mxArray* pa, mwIndex index, const char* fieldname, mxArray* value) {
    checked(pa, "mxSetField_700");
    if (fieldname == nullptr) hostAbort("mxSetField_700", "null field name");
    const int field = fieldNumber(pa, fieldname);
    if (field < 0 || index < 0 || static_cast<size_t>(index) >= numberOfElements(pa))
        hostAbort("mxSetField_700", "not a struct, no such field or index out of range");
    storeElement(pa, static_cast<size_t>(index) * pa->fieldNames.size() + static_cast<size_t>(field), value,
                 "mxSetField_700");
}

// ---- Host-side functions -------------------------------------------------------

mxArray* standinCreateArray(mxClassID classId, int ndim, const int* dims, mxComplexity complexity, bool sparse,
                            const double* real, const double* imag) {
    std::vector<mwSize> shape;
    size_t count = 0;
    if (elementSizeOf(classId) == 0 || !normalisedDims(ndim, dims, shape) || !elementCount(shape, count))
        return nullptr;
    const bool isComplex = complexity == mxCOMPLEX;
    if (isComplex && (classId == mxLOGICAL_CLASS || classId == mxCHAR_CLASS)) return nullptr;
    auto valueAt = [](const double* values, size_t k) { return values == nullptr ? 0.0 : values[k]; };

    if (!sparse) {
        mxArray* pa = newArray(classId, std::move(shape), isComplex, false, count);
        if (pa == nullptr) return nullptr;
        for (size_t k = 0; k < count; ++k) {
            storeConverted(classId, &pa->real[k * pa->elementSize], valueAt(real, k));
            if (isComplex) storeConverted(classId, &pa->imag[k * pa->elementSize], valueAt(imag, k));
        }
        return pa;
    }

    // Sparse arrays exist here as two-dimensional double or logical ones.
    if ((classId != mxDOUBLE_CLASS && classId != mxLOGICAL_CLASS) || shape.size() != 2) return nullptr;
    // Taken before shape is moved into the array below.
    const size_t rows = static_cast<size_t>(shape[0]), cols = static_cast<size_t>(shape[1]);
    std::vector<size_t> kept;
    for (size_t k = 0; k < count; ++k)
        if (valueAt(real, k) != 0.0 || valueAt(imag, k) != 0.0) kept.push_back(k);
    // Row and column positions are stored as mwIndex, so the number of stored values must fit in
    // it.
    if (kept.size() > static_cast<size_t>(std::numeric_limits<mwIndex>::max())) return nullptr;
    mxArray* pa = newArray(classId, std::move(shape), isComplex, true, kept.size());
    if (pa == nullptr) return nullptr;
    pa->ir.resize(kept.size());
    pa->jc.assign(cols + 1, 0);
    // Example: a 3 x 2 matrix with values 0, 5, 0, 7, 0, 0 keeps k = 1 and k = 3. These give rows
    // 1 and 0 in columns 0 and 1, so ir is {1, 0} and the counts in jc are {0, 1, 1}. With zero
    // rows nothing is kept, so the division by rows is not reached.
    for (size_t s = 0; s < kept.size(); ++s) {
        const size_t k = kept[s];
        pa->ir[s] = static_cast<mwIndex>(k % rows);
        ++pa->jc[k / rows + 1];
        storeConverted(classId, &pa->real[s * pa->elementSize], valueAt(real, k));
        if (isComplex) storeConverted(classId, &pa->imag[s * pa->elementSize], valueAt(imag, k));
    }
    // Running sums turn the counts per column into start positions: {0, 1, 1} becomes {0, 1, 2}.
    // The last entry is the number of stored values.
    for (size_t c = 0; c < cols; ++c) pa->jc[c + 1] += pa->jc[c];
    return pa;
}

mxArray* standinCreateString(const char* text) {
    const std::vector<double> units = utf16Units(text == nullptr ? "" : text);
    // A row of UTF-16 units, so the width can differ from the byte length of text. Null or empty
    // text gives a 1 x 0 array.
    const int dims[2] = {1, static_cast<int>(units.size())};
    return standinCreateArray(mxCHAR_CLASS, 2, dims, mxREAL, false, units.data(), nullptr);
}

mxArray* standinCreateCellArray(int ndim, const int* dims) {
    std::vector<mwSize> shape;
    size_t count = 0;
    if (!normalisedDims(ndim, dims, shape) || !elementCount(shape, count)) return nullptr;
    // The stored count is 0 because the content is child pointers, not bytes; the cells start out
    // null.
    mxArray* pa = newArray(mxCELL_CLASS, std::move(shape), false, false, 0);
    if (pa != nullptr) pa->elements.assign(count, nullptr);
    return pa;
}

void standinSetCell(mxArray* cell, size_t index, mxArray* value) {
    checked(cell, "standinSetCell");
    if (cell->classId != mxCELL_CLASS || index >= cell->elements.size())
        hostAbort("standinSetCell", "not a cell array or index out of range");
    if (value != nullptr) checked(value, "standinSetCell");
    // Unlike a struct field, a replaced cell is destroyed together with everything it holds. The
    // cell array owns the new value from here on.
    standinDestroyArray(cell->elements[index]);
    cell->elements[index] = value;
}

mxArray* standinCreateStructArray(int ndim, const int* dims, int nfields, const char** fieldNames) {
    std::vector<mwSize> shape;
    size_t count = 0;
    if (nfields < 0 || !normalisedDims(ndim, dims, shape) || !elementCount(shape, count)) return nullptr;
    // Fields start out null in every element; the names are fixed from creation on, which keeps
    // element positions stable.
    mxArray* pa = newArray(mxSTRUCT_CLASS, std::move(shape), false, false, 0);
    if (pa == nullptr) return nullptr;
    for (int f = 0; f < nfields; ++f) pa->fieldNames.emplace_back(fieldNames[f]);
    pa->elements.assign(count * static_cast<size_t>(nfields), nullptr);
    return pa;
}

void standinDestroyArray(mxArray* pa) {
    if (pa == nullptr) return;
    {
        Registry& reg = registry();
        std::lock_guard<SpinLock> lock(reg.mutex);
        // Lookup and removal are one step under the lock, so a second destruction of the same
        // array aborts here. The same happens when one array was stored in two containers: a value
        // must have a single owner.
        if (reg.live.erase(pa) == 0) hostAbort("standinDestroyArray", "pointer is not a live mxArray of this host");
    }
    // The lock has been released by the end of the block above. Holding it across this recursion
    // would hang, as the nested call takes the same lock.
    for (mxArray* element : pa->elements) standinDestroyArray(element);
    delete pa;
}

int standinNumberOfFields(const mxArray* pa) {
    // 0 for anything but a struct, so the range checks on field numbers below refuse other classes
    // too.
    return static_cast<int>(checked(pa, "standinNumberOfFields")->fieldNames.size());
}

const char* standinFieldName(const mxArray* pa, int field) {
    checked(pa, "standinFieldName");
    if (field < 0 || static_cast<size_t>(field) >= pa->fieldNames.size()) return nullptr;
    return pa->fieldNames[static_cast<size_t>(field)].c_str();
}

mxArray* standinGetFieldByNumber(const mxArray* pa, size_t index, int field) {
    checked(pa, "standinGetFieldByNumber");
    if (field < 0 || static_cast<size_t>(field) >= pa->fieldNames.size() || index >= numberOfElements(pa))
        hostAbort("standinGetFieldByNumber", "field or index out of range");
    return pa->elements[index * pa->fieldNames.size() + static_cast<size_t>(field)];
}

void standinSetFieldByNumber(mxArray* pa, size_t index, int field, mxArray* value) {
    checked(pa, "standinSetFieldByNumber");
    if (field < 0 || static_cast<size_t>(field) >= pa->fieldNames.size() || index >= numberOfElements(pa))
        hostAbort("standinSetFieldByNumber", "not a struct, field or index out of range");
    storeElement(pa, index * pa->fieldNames.size() + static_cast<size_t>(field), value, "standinSetFieldByNumber");
}

mxClassID standinGetClassID(const mxArray* pa) { return checked(pa, "standinGetClassID")->classId; }

size_t standinElementSize(const mxArray* pa) { return checked(pa, "standinElementSize")->elementSize; }

void* standinGetData(const mxArray* pa) {
    // Null for an empty array, a cell or a struct. Sparse arrays expose their stored values, in
    // the order of ir.
    return const_cast<unsigned char*>(bufferStart(checked(pa, "standinGetData")->real));
}

void* standinGetImagData(const mxArray* pa) {
    return const_cast<unsigned char*>(bufferStart(checked(pa, "standinGetImagData")->imag));
}

size_t standinStoredCount(const mxArray* pa) { return checked(pa, "standinStoredCount")->storedCount; }

const mwIndex* standinGetIr(const mxArray* pa) {
    checked(pa, "standinGetIr");
    // Holds one row index per stored value; with no stored values the pointer may be null even for
    // a sparse array.
    return pa->isSparse ? pa->ir.data() : nullptr;
}

const mwIndex* standinGetJc(const mxArray* pa) {
    checked(pa, "standinGetJc");
    return pa->isSparse ? pa->jc.data() : nullptr;
}

// Takes a position in the full matrix, also for sparse arrays, so tests can compare both kinds
// alike. The imaginary part of a real array reads as 0.
double standinGetElement(const mxArray* pa, size_t index, bool imaginary) {
    checked(pa, "standinGetElement");
    if (index >= numberOfElements(pa)) hostAbort("standinGetElement", "index out of range");
    if (pa->elementSize == 0 || (imaginary && !pa->isComplex)) return 0.0;
    const std::vector<unsigned char>& buffer = imaginary ? pa->imag : pa->real;
    size_t slot = index;
    if (pa->isSparse) {
        const size_t rows = static_cast<size_t>(pa->dims[0]);
        const size_t row = index % rows, col = index / rows;
        // The stored count is no valid slot, so it serves as the mark for "not found", which means
        // the element is zero.
        slot = pa->storedCount;
        // Searches the stored values of one column. In the 3 x 2 example above, index 3 is row 0,
        // column 1; jc limits the search to slot 1, where ir is 0, and the value is 7.
        for (size_t s = static_cast<size_t>(pa->jc[col]); s < static_cast<size_t>(pa->jc[col + 1]); ++s)
            if (static_cast<size_t>(pa->ir[s]) == row) slot = s;
        if (slot == pa->storedCount) return 0.0;
    }
    return loadConverted(pa->classId, &buffer[slot * pa->elementSize]);
}

// Counts nested arrays as well as their containers, since they are registered separately.
// Comparing the count before and after a call shows arrays left behind.
size_t standinLiveArrayCount(void) {
    Registry& reg = registry();
    std::lock_guard<SpinLock> lock(reg.mutex);
    return reg.live.size();
}

bool standinIsLiveArray(const mxArray* pa) {
    Registry& reg = registry();
    std::lock_guard<SpinLock> lock(reg.mutex);
    return pa != nullptr && reg.live.count(pa) != 0;
}

void standinFailCreationsAfter(long successes) {
    Registry& reg = registry();
    std::lock_guard<SpinLock> lock(reg.mutex);
    // 0 makes the next module creation fail; a negative value lifts the limit.
    reg.creationsBeforeFailure = successes < 0 ? -1 : successes;
}

}  // extern "C"
