// The stand-in host itself: the gateway tests are only as good as its array
// model, its error exits and the case/result files that carry calls between
// platforms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "call_case.h"
#include "host_call.h"
#include "result_file.h"
#include "standin_host.h"

namespace {

using standin::ArrayDescription;

// Holds one host array and destroys it at scope exit, so a test that stops early at an ASSERT
// still gives the array back. A null is turned into an exception, because the mx functions abort
// the whole process when handed one. Do not wrap an array that a cell or struct has taken over: it
// would be destroyed twice.
struct Owned {
    mxArray* pa;
    explicit Owned(mxArray* p) : pa(p) {
        if (pa == nullptr) throw std::runtime_error("host refused the array");
    }
    ~Owned() { standinDestroyArray(pa); }
    // Two copies would both destroy the same array.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};

// An imaginary vector that is not empty makes the array complex, so an empty complex array cannot
// be made this way. No length is passed to the host: the vectors must hold as many values as the
// product of dims. The caller owns the result, which is null when the host refuses the
// combination; tests of refusals therefore compare it directly instead of wrapping it in Owned.
mxArray* make(mxClassID classId, std::vector<int> dims, std::vector<double> real, bool sparse = false,
              std::vector<double> imag = {}) {
    return standinCreateArray(classId, static_cast<int>(dims.size()), dims.data(), imag.empty() ? mxREAL : mxCOMPLEX,
                              sparse, real.data(), imag.empty() ? nullptr : imag.data());
}

// Compares bit patterns, since == would call two equal NaNs different and -0.0 the same as 0.0.
// The test for empty vectors keeps memcmp from being given a null data() pointer.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Copies the reported dimensions into a vector, so that EXPECT_EQ checks their count and values in
// one step and prints both lists on a mismatch.
std::vector<int> dimsOf(const mxArray* pa) {
    const mwSize* d = mxGetDimensions_700(pa);
    return std::vector<int>(d, d + mxGetNumberOfDimensions_700(pa));
}

// ---- Array model ---------------------------------------------------------------

TEST(StandinArrays, ShapeFollowsMatlabRules) {
    // n is the product of the dimensions after the first: {2, 3, 4} reports m = 2, n = 3 * 4 = 12
    // and numel = 24. A single zero among them makes n and numel 0 while m stays, as in {4, 0, 2}.
    // A lone dimension {5} is padded to {5, 1}.
    struct Row {
        std::vector<int> dims;
        std::vector<int> reported;
        size_t m, n, numel;
    };
    const Row rows[] = {
        {{2, 3, 4}, {2, 3, 4}, 2, 12, 24},
        {{2, 3, 1, 1}, {2, 3}, 2, 3, 6},   // trailing singletons dropped
        {{2, 1, 3}, {2, 1, 3}, 2, 3, 6},   // inner singleton kept
        {{4, 0, 2}, {4, 0, 2}, 4, 0, 0},
        {{5}, {5, 1}, 5, 1, 5},
    };
    for (const Row& row : rows) {
        Owned a(mxCreateNumericArray_700(static_cast<mwSize>(row.dims.size()), row.dims.data(), mxDOUBLE_CLASS,
                                         mxREAL));
        EXPECT_EQ(dimsOf(a.pa), row.reported);
        EXPECT_EQ(mxGetM(a.pa), row.m);
        EXPECT_EQ(mxGetN(a.pa), row.n);
        EXPECT_EQ(mxGetNumberOfElements(a.pa), row.numel);
    }
    // Negative dimensions are refused with null, not taken as zero, and the refusal is the same
    // for the numeric, matrix and cell forms. Nothing is created, so nothing has to be destroyed.
    const int negative[2] = {3, -1};
    EXPECT_EQ(mxCreateNumericArray_700(2, negative, mxDOUBLE_CLASS, mxREAL), nullptr);
    EXPECT_EQ(mxCreateDoubleMatrix_700(-1, 2, mxREAL), nullptr);
    EXPECT_EQ(mxCreateNumericArray_700(2, negative + 0, mxCELL_CLASS, mxREAL), nullptr);
}

TEST(StandinArrays, CreatedArraysAreZeroFilledAndSized) {
    Owned a(mxCreateDoubleMatrix_700(3, 2, mxCOMPLEX));
    // ASSERT rather than EXPECT, because the loop below dereferences this pointer.
    ASSERT_NE(mxGetPr(a.pa), nullptr);
    // The count is of elements, 3 * 2 = 6, not of doubles: the imaginary buffer holds six more.
    EXPECT_EQ(standinStoredCount(a.pa), 6u);
    for (size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(mxGetPr(a.pa)[k], 0.0);
        EXPECT_EQ(static_cast<const double*>(standinGetImagData(a.pa))[k], 0.0);
    }
    Owned empty(mxCreateDoubleMatrix_700(0, 4, mxREAL));
    EXPECT_EQ(mxGetPr(empty.pa), nullptr);
}

TEST(StandinArrays, ClassesPredicatesAndScalars) {
    struct Row {
        mxClassID classId;
        double stored;    // value handed to the host
        double scalar;    // what mxGetScalar must give back
        bool numeric;
        size_t width;
    };
    // The stored values sit where conversion matters. 300 saturates at 127 and -5 at 0; 2.5 gives
    // 3 and -2.5 gives -3, so halves round away from zero; NaN becomes 0 in an integer class;
    // -1e30 saturates at -2^63, which a double holds exactly. 0.1 comes back as the nearest float
    // widened to double, and -0.5 becomes logical true, hence 1.
    const Row rows[] = {
        {mxDOUBLE_CLASS, -2.75, -2.75, true, 8},  {mxSINGLE_CLASS, 0.1, static_cast<double>(0.1f), true, 4},
        {mxINT8_CLASS, 300.0, 127.0, true, 1},    {mxUINT8_CLASS, -5.0, 0.0, true, 1},
        {mxINT16_CLASS, 2.5, 3.0, true, 2},       {mxUINT16_CLASS, 65535.4, 65535.0, true, 2},
        {mxINT32_CLASS, -2.5, -3.0, true, 4},     {mxUINT32_CLASS, std::nan(""), 0.0, true, 4},
        {mxINT64_CLASS, -1e30, -9223372036854775808.0, true, 8},
        {mxUINT64_CLASS, 7.0, 7.0, true, 8},      {mxLOGICAL_CLASS, -0.5, 1.0, false, 1},
        {mxCHAR_CLASS, 65.0, 65.0, false, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(standin::className(row.classId));
        Owned a(make(row.classId, {1, 1}, {row.stored}));
        EXPECT_EQ(standinGetClassID(a.pa), row.classId);
        EXPECT_EQ(mxIsNumeric(a.pa), row.numeric);
        EXPECT_EQ(mxIsDouble(a.pa), row.classId == mxDOUBLE_CLASS);
        EXPECT_EQ(mxIsLogical(a.pa), row.classId == mxLOGICAL_CLASS);
        EXPECT_EQ(mxIsChar(a.pa), row.classId == mxCHAR_CLASS);
        EXPECT_EQ(standinElementSize(a.pa), row.width);
        EXPECT_EQ(mxGetScalar(a.pa), row.scalar);
        // For the other classes mxGetPr gives null, so a module cannot read single or integer
        // bytes as doubles through it. Code that needs those elements has to go through
        // mxGetScalar or the host's own accessors.
        EXPECT_EQ(mxGetPr(a.pa) != nullptr, row.classId == mxDOUBLE_CLASS);
    }
    // The temporary vector lives until the end of the full expression, which is long enough for
    // the host to read the dimensions during the call.
    Owned cell(standinCreateCellArray(2, std::vector<int>{1, 1}.data()));
    EXPECT_FALSE(mxIsNumeric(cell.pa));
    EXPECT_EQ(mxGetScalar(cell.pa), 0.0);
    EXPECT_EQ(mxGetPr(cell.pa), nullptr);
    Owned complexScalar(make(mxDOUBLE_CLASS, {1, 1}, {4.0}, false, {-1.0}));
    EXPECT_TRUE(mxIsComplex(complexScalar.pa));
    // The scalar of a complex array is its real part; the -1.0 is dropped without an error.
    EXPECT_EQ(mxGetScalar(complexScalar.pa), 4.0);
    Owned empty(make(mxDOUBLE_CLASS, {0, 3}, {}));
    // With no element to read, the scalar is 0 and the call does not abort.
    EXPECT_EQ(mxGetScalar(empty.pa), 0.0);
}

// A sparse array exposes only its non-zeros through mxGetPr: reading it as a
// dense matrix runs off an allocation of exactly nnz doubles.
TEST(StandinArrays, SparseStoresNonZerosInColumns) {
    // Column-major, so the columns are (0, 5, 0), (0, 0, 0) and (-1, 0, 2). The empty middle
    // column is there to exercise the column starts.
    Owned s(make(mxDOUBLE_CLASS, {3, 3}, {0, 5, 0, 0, 0, 0, -1, 0, 2}, true));
    EXPECT_TRUE(mxIsSparse(s.pa));
    EXPECT_TRUE(mxIsDouble(s.pa));
    EXPECT_EQ(mxGetNumberOfElements(s.pa), 9u);
    ASSERT_EQ(standinStoredCount(s.pa), 3u);
    const double* pr = mxGetPr(s.pa);
    EXPECT_EQ(std::vector<double>(pr, pr + 3), (std::vector<double>{5, -1, 2}));
    EXPECT_EQ(std::vector<int>(standinGetIr(s.pa), standinGetIr(s.pa) + 3), (std::vector<int>{1, 0, 2}));
    // Column j owns the stored entries jc[j] up to but not including jc[j + 1]. Column 0 has entry
    // 0, the equal pair 1, 1 marks column 1 as empty, column 2 has entries 1 and 2, and the last
    // start equals the number of stored values, 3.
    EXPECT_EQ(std::vector<int>(standinGetJc(s.pa), standinGetJc(s.pa) + 4), (std::vector<int>{0, 1, 1, 3}));
    EXPECT_EQ(mxGetScalar(s.pa), 5.0);  // first stored value, not element (0, 0)
    // Dense index 8 is row 2 of column 2 (2 + 2 * 3), the last stored value. Index 0 has no stored
    // entry and reads as 0.
    EXPECT_EQ(standinGetElement(s.pa, 8, false), 2.0);
    EXPECT_EQ(standinGetElement(s.pa, 0, false), 0.0);
    Owned none(make(mxDOUBLE_CLASS, {2, 2}, {0, 0, 0, 0}, true));
    EXPECT_EQ(mxGetPr(none.pa), nullptr);
    EXPECT_EQ(mxGetScalar(none.pa), 0.0);
    // Sparse storage needs exactly two dimensions and class double or logical; three dimensions or
    // int32 give null, which is why the result is compared directly here.
    EXPECT_EQ(make(mxDOUBLE_CLASS, {2, 2, 2}, std::vector<double>(8, 1.0), true), nullptr);
    EXPECT_EQ(make(mxINT32_CLASS, {2, 2}, std::vector<double>(4, 1.0), true), nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the exact-size buffers turn a module's overread into
// a report: here reading a sparse array's values as if it were dense.
TEST(StandinArraysDeathTest, ReadingSparseValuesAsDenseIsCaught) {
    mxArray* s = make(mxDOUBLE_CLASS, {2, 2}, {0, 1, 0, 2}, true);
    const double* pr = mxGetPr(s);
    // The array stores two values, so k = 2 is already past the end of the allocation. The
    // volatile sum keeps the compiler from dropping the reads. The statement dies in a child
    // process, so the parent still owns the array and has to destroy it afterwards.
    EXPECT_DEATH(
        {
            volatile double sum = 0.0;
            for (int k = 0; k < 4; ++k) sum = sum + pr[k];
        },
        "heap-buffer-overflow");
    standinDestroyArray(s);
}
#endif

TEST(StandinArrays, GetStringCopiesBoundedAndTerminated) {
    Owned text(standinCreateString("abc\xc3\xa9"));  // "abcé": 4 code units, 5 UTF-8 bytes
    EXPECT_EQ(mxGetN(text.pa), 4u);
    char buf[8];
    EXPECT_EQ(mxGetString_700(text.pa, buf, 8), 0);
    EXPECT_STREQ(buf, "abc\xc3\xa9");
    // The fill makes a missing terminator visible and keeps the text of the previous call from
    // passing as the new result.
    std::memset(buf, 'x', sizeof buf);
    // The size counts the terminator: 3 bytes leave room for "ab" and the zero. The return value 1
    // reports the cut, yet the buffer still holds a usable string.
    EXPECT_EQ(mxGetString_700(text.pa, buf, 3), 1);
    EXPECT_STREQ(buf, "ab");
    Owned number(make(mxDOUBLE_CLASS, {1, 1}, {1.0}));
    std::memset(buf, 'x', sizeof buf);
    // An array that is not char also returns 1, but leaves an empty string, so a caller that
    // ignores the status does not read the fill bytes.
    EXPECT_EQ(mxGetString_700(number.pa, buf, 8), 1);
    EXPECT_EQ(buf[0], '\0');
}

TEST(StandinArrays, LiveCountCoversCellElementsAndCreationFailure) {
    // Counts are compared with a starting value, so arrays that are alive for other reasons do not
    // disturb the check.
    const size_t before = standinLiveArrayCount();
    mxArray* cell = standinCreateCellArray(2, std::vector<int>{1, 2}.data());
    // The cell takes ownership of the value, so destroying the cell is enough. Element 0 stays
    // null and is not counted, which makes the total two: the cell and one element.
    standinSetCell(cell, 1, make(mxDOUBLE_CLASS, {1, 1}, {3.0}));
    EXPECT_EQ(standinLiveArrayCount(), before + 2);
    standinDestroyArray(cell);
    EXPECT_EQ(standinLiveArrayCount(), before);

    // One more creation may succeed, so the first call works and the second returns null.
    standinFailCreationsAfter(1);
    mxArray* first = mxCreateDoubleMatrix_700(1, 1, mxREAL);
    mxArray* second = mxCreateDoubleMatrix_700(1, 1, mxREAL);
    // The setting belongs to the host, not to this test: left on, it would make later creations
    // return null in other tests too.
    standinFailCreationsAfter(-1);
    mxArray* third = mxCreateDoubleMatrix_700(1, 1, mxREAL);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    standinDestroyArray(first);
    standinDestroyArray(third);
    EXPECT_EQ(standinLiveArrayCount(), before);
}

TEST(StandinArrays, StructFieldsAreOwnedAndFoundByName) {
    const size_t before = standinLiveArrayCount();
    const char* names[] = {"a", "b"};
    mxArray* s = mxCreateStructMatrix_700(1, 1, 2, names);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(mxIsStruct(s));
    EXPECT_EQ(dimsOf(s), (std::vector<int>{1, 1}));
    EXPECT_EQ(mxGetField_700(s, 0, "a"), nullptr) << "fields start empty";
    mxArray* a = mxCreateDoubleScalar(2.5);
    // From here the struct owns the value; the raw pointer is kept to compare identity and for the
    // replacement below.
    mxSetField_700(s, 0, "a", a);
    mxSetField_700(s, 0, "b", mxCreateLogicalScalar(true));
    EXPECT_EQ(mxGetField_700(s, 0, "a"), a);
    EXPECT_EQ(mxGetScalar(mxGetField_700(s, 0, "a")), 2.5);
    EXPECT_TRUE(mxIsLogical(mxGetField_700(s, 0, "b")));
    EXPECT_EQ(mxGetScalar(mxGetField_700(s, 0, "b")), 1.0);
    EXPECT_EQ(mxGetField_700(s, 0, "c"), nullptr) << "no such field";
    // Reading past the last element, or from an array that is not a struct, gives null instead of
    // aborting. Storing under an unknown name does abort.
    EXPECT_EQ(mxGetField_700(s, 1, "a"), nullptr) << "no such element";
    EXPECT_EQ(mxGetField_700(a, 0, "a"), nullptr) << "not a struct";
    EXPECT_EQ(standinNumberOfFields(s), 2);
    EXPECT_STREQ(standinFieldName(s, 1), "b");
    // Three arrays: the struct and its two field values.
    EXPECT_EQ(standinLiveArrayCount(), before + 3);

    // A replaced value stays alive, as in MATLAB: the leak check counts it.
    mxSetField_700(s, 0, "a", mxCreateDoubleScalar(1.0));
    // Four arrays: the struct, its two current values and the replaced one, which has no owner any
    // more.
    EXPECT_EQ(standinLiveArrayCount(), before + 4);
    // The replaced value is the test's to destroy. While it was still a field, this call would
    // have led to a second destruction together with the struct.
    standinDestroyArray(a);
    standinDestroyArray(s);
    EXPECT_EQ(standinLiveArrayCount(), before) << "a struct takes its fields with it";

    // Zero successes allowed, so the very next creation fails. This covers the struct and scalar
    // creators, each of which must return null and leave no array behind.
    standinFailCreationsAfter(0);
    EXPECT_EQ(mxCreateStructMatrix_700(1, 1, 2, names), nullptr);
    EXPECT_EQ(mxCreateDoubleScalar(1.0), nullptr);
    EXPECT_EQ(mxCreateLogicalScalar(false), nullptr);
    standinFailCreationsAfter(-1);
    EXPECT_EQ(standinLiveArrayCount(), before);
}

TEST(StandinArraysDeathTest, StructMisuseAborts) {
    const char* names[] = {"a"};
    Owned s(mxCreateStructMatrix_700(1, 1, 1, names));
    // The name alone causes the abort; the value is null, which is a permitted field value. Both
    // statements run in a child process, so the struct is intact when its holder destroys it.
    EXPECT_DEATH(mxSetField_700(s.pa, 0, "nosuch", nullptr), "no such field");
    EXPECT_DEATH(mxSetField_700(s.pa, 0, "a", s.pa), "cannot hold itself");
}

TEST(StandinArraysDeathTest, ForeignPointersAbort) {
    // Readable memory that the host did not create. The abort must come from the host not knowing
    // the pointer, not from a crash while reading it.
    double notAnArray[4] = {0, 0, 0, 0};
    EXPECT_DEATH(mxGetM(reinterpret_cast<const mxArray*>(notAnArray)), "not a live mxArray");
    EXPECT_DEATH(mxGetPr(nullptr), "null mxArray");
}

// ---- Calls ---------------------------------------------------------------------

void errorAfterOutput(int, mxArray** plhs, int, const mxArray**) {
    // Stored before the error on purpose: the host has to destroy it, and the outcome table
    // expects no leak.
    plhs[0] = mxCreateDoubleMatrix_700(2, 2, mxREAL);
    // Does not return: the host jumps back into standinCallMex.
    mexErrMsgIdAndTxt("Fake:failed", "%d of %s", 3, "four");
}
void plainError(int, mxArray**, int, const mxArray**) { mexErrMsgTxt("plain message"); }
void longError(int, mxArray**, int, const mxArray**) {
    // Static: the host's long jump skips destructors, as it would a module's.
    static char huge[10001];
    // The last byte keeps its static zero and terminates the 10000 characters.
    std::memset(huge, 'y', sizeof huge - 1);
    mexErrMsgIdAndTxt("Fake:long", "%s", huge);
}
// Derives from std::exception, so its what() text can be appended to the host's message. The int
// thrown by the next function has no text and gets a fixed message.
void throwing(int, mxArray**, int, const mxArray**) { throw std::length_error("boom"); }
void throwingInt(int, mxArray**, int, const mxArray**) { throw 7; }
// The outcome depends on nlhs: an error when one output is asked for, success when none is.
void assignsNothing(int, mxArray**, int, const mxArray**) {}
// The array belongs to the caller. The host must reject it as an output without destroying it, or
// the caller would destroy it a second time.
void returnsInput(int, mxArray** plhs, int, const mxArray** prhs) { plhs[0] = const_cast<mxArray*>(prhs[0]); }
void copiesFirstInput(int, mxArray** plhs, int, const mxArray** prhs) {
    plhs[0] = mxCreateDoubleMatrix_700(1, 1, mxREAL);
    mxGetPr(plhs[0])[0] = mxGetScalar(prhs[0]);
}
// mxGetPr gives a writable pointer even for a const array, so the compiler does not stop this
// write.
void writesIntoInput(int, mxArray**, int, const mxArray** prhs) { mxGetPr(prhs[0])[0] = 1.0; }
void leaksAnArray(int, mxArray**, int, const mxArray**) { mxCreateDoubleMatrix_700(1, 1, mxREAL); }
// The inner error must jump to the inner standinCallMex and leave the outer call usable. The inner
// call asks for no outputs but still needs one slot, since plhs must have max(nlhs, 1) of them.
void nestedCall(int nlhs, mxArray** plhs, int nrhs, const mxArray** prhs) {
    mxArray* inner[1];
    if (standinCallMex(plainError, 0, inner, 0, nullptr) != 1) mexErrMsgTxt("inner call did not fail");
    copiesFirstInput(nlhs, plhs, nrhs, prhs);
}

TEST(StandinCalls, OutcomesOfAnEntryPoint) {
    struct Row {
        const char* what;
        StandinMexFunction entry;
        int nlhs;
        bool succeeds;
        const char* id;
        std::string message;
    };
    // The long message goes in with 10000 characters and comes back cut to 4095. assignsNothing
    // appears twice because the same function fails with nlhs = 1 and succeeds with nlhs = 0.
    const Row rows[] = {
        {"error after storing an output", errorAfterOutput, 1, false, "Fake:failed", "3 of four"},
        {"mexErrMsgTxt", plainError, 0, false, "", "plain message"},
        {"long message", longError, 1, false, "Fake:long", std::string(4095, 'y')},
        {"std::exception", throwing, 1, false, "standin:uncaughtException",
         "C++ exception escaped mexFunction: boom"},
        {"non-standard exception", throwingInt, 1, false, "standin:uncaughtException",
         "C++ exception of unknown type escaped mexFunction"},
        {"output left unassigned", assignsNothing, 1, false, "standin:unassignedOutput",
         "Output argument 1 was not assigned during the call."},
        {"nothing asked, nothing assigned", assignsNothing, 0, true, "", ""},
        {"input returned as output", returnsInput, 1, false, "standin:badOutput",
         "Output argument 1 is not a new array of this host."},
        {"error in a nested call", nestedCall, 1, true, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const standin::CallReport report = standin::callModule(row.entry, {standin::scalarOf(mxDOUBLE_CLASS, 9.0)}, row.nlhs);
        EXPECT_EQ(report.result.succeeded, row.succeeds);
        // The identifier and message are compared for failed calls only; a success row leaves them
        // empty.
        if (!row.succeeds) {
            EXPECT_EQ(report.result.id, row.id);
            EXPECT_EQ(report.result.message, row.message);
        }
        EXPECT_EQ(report.leakedArrays, 0);  // outputs of a failed call are destroyed
        EXPECT_TRUE(report.alteredInputs.empty());
    }
}

TEST(StandinCalls, ReportsLeaksAndAlteredInputs) {
    const std::vector<ArrayDescription> input = {standin::scalarOf(mxDOUBLE_CLASS, 9.0)};
    const standin::CallReport leak = standin::callModule(leaksAnArray, input, 0);
    EXPECT_TRUE(leak.result.succeeded);
    EXPECT_EQ(leak.leakedArrays, 1);
    const standin::CallReport altered = standin::callModule(writesIntoInput, input, 0);
    // The input's 9.0 has become 1.0, and the report names the input by its zero-based position.
    EXPECT_EQ(altered.alteredInputs, std::vector<size_t>{0});
    const standin::CallReport nested = standin::callModule(nestedCall, input, 1);
    ASSERT_TRUE(nested.result.succeeded) << standin::describe(nested.result);
    // The input's value arrives in the output although the inner call failed first, so the outer
    // call went on normally.
    EXPECT_EQ(nested.result.outputs[0].value.real, std::vector<double>{9.0});
}

TEST(StandinCallsDeathTest, ErrorOutsideACallAborts) {
    // Without a running call there is no jump target to return to, so the host aborts.
    EXPECT_DEATH(mexErrMsgIdAndTxt("Fake:outside", "no frame"), "outside a MEX call");
}

void printsTwice(int, mxArray**, int, const mxArray**) {
    mexPrintf("%d %s\n", 7, "lines");
    mexPrintf("%.2f", 0.5);
}
void printsFromAWorker(int, mxArray**, int, const mxArray**) {
    std::thread worker([] { mexPrintf("from a worker\n"); });
    worker.join();
}

TEST(StandinCalls, PrintedTextIsKeptUntilCleared) {
    // Text accumulates across calls until it is cleared, so whatever earlier tests printed has to
    // go first.
    standinClearPrinted();
    mxArray* plhs[1];
    EXPECT_EQ(standinCallMex(printsTwice, 0, plhs, 0, nullptr), 0);
    // The second print follows the first with nothing added between them; the line break comes
    // from the first format.
    EXPECT_STREQ(standinPrintedText(), "7 lines\n0.50");
    standinClearPrinted();
    EXPECT_STREQ(standinPrintedText(), "");
}

TEST(StandinCallsDeathTest, PrintingOutsideTheCallingThreadAborts) {
    EXPECT_DEATH(mexPrintf("no call\n"), "outside a MEX call or from a worker thread");
    mxArray* plhs[1];
    // A call is running here, on the calling thread, and the print still aborts because it comes
    // from another thread.
    EXPECT_DEATH(standinCallMex(printsFromAWorker, 0, plhs, 0, nullptr), "from a worker thread");
}

// One warning before the output is stored and one after, so the recorded output counts must be 0
// and then 1.
void warnsAroundItsOutput(int, mxArray** plhs, int, const mxArray**) {
    mexWarnMsgIdAndTxt("Fake:before", "%d before", 1);
    plhs[0] = mxCreateDoubleScalar(2.0);
    mexWarnMsgIdAndTxt("Fake:after", "after");
}
void warnsFromAWorker(int, mxArray**, int, const mxArray**) {
    std::thread worker([] { mexWarnMsgIdAndTxt("Fake:worker", "from a worker"); });
    worker.join();
}

TEST(StandinCalls, WarningsAreRecordedOrMadeErrors) {
    const standin::CallReport warned = standin::callModule(warnsAroundItsOutput, {}, 1);
    ASSERT_TRUE(warned.result.succeeded) << standin::describe(warned.result);
    ASSERT_EQ(warned.warnings.size(), 2u);
    EXPECT_EQ(warned.warnings[0].id, "Fake:before");
    EXPECT_EQ(warned.warnings[0].message, "1 before");
    EXPECT_EQ(warned.warnings[0].outputsSet, 0);
    EXPECT_EQ(warned.warnings[1].id, "Fake:after");
    EXPECT_EQ(warned.warnings[1].outputsSet, 1);
    EXPECT_FALSE(warned.errorFromWarning);

    // The first warning now ends the call: the output is not created and the second warning is not
    // reached, which is why the error carries the identifier of the first.
    standinWarningsAsErrors(1);
    const standin::CallReport asError = standin::callModule(warnsAroundItsOutput, {}, 1);
    // Switched off before the checks, since the setting outlives the call and would turn later
    // tests' warnings into errors.
    standinWarningsAsErrors(0);
    EXPECT_FALSE(asError.result.succeeded);
    EXPECT_EQ(asError.result.id, "Fake:before");
    EXPECT_EQ(asError.result.message, "1 before");
    EXPECT_TRUE(asError.errorFromWarning);
    // A warning made an error is reported as the error and not recorded as a warning as well.
    EXPECT_TRUE(asError.warnings.empty());
    EXPECT_EQ(asError.leakedArrays, 0);
}

TEST(StandinCallsDeathTest, WarningOutsideTheCallingThreadAborts) {
    EXPECT_DEATH(mexWarnMsgIdAndTxt("Fake:outside", "no call"), "outside a MEX call or from a worker thread");
    mxArray* plhs[1];
    EXPECT_DEATH(standinCallMex(warnsFromAWorker, 0, plhs, 0, nullptr), "from a worker thread");
}

// ---- Case and result files -------------------------------------------------------

TEST(StandinFiles, CaseRoundTripKeepsEveryBit) {
    // The case goes through writeCase and readCase and is compared field by field; then the struct
    // read back is built in the host and copied out again, so the file form and the host form are
    // checked on the same data.
    standin::CallCase call;
    call.name = "round trip";
    call.nlhs = 2;
    call.expected = standin::expectExactError("", "k must be larger than 2.");
    call.expected.messageParts = {"needs 18", "given 17"};
    // Negative zero, NaN, infinity and the smallest denormal are values that a decimal text form
    // or a comparison with == could lose. The dimensions {2, 1, 2} give the four elements.
    ArrayDescription odd = standin::doubleArray(
        {2, 1, 2}, {-0.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                    std::numeric_limits<double>::denorm_min()});
    odd.isComplex = true;
    odd.imag = {1.0, -2.0, 0.1, 1e308};
    ArrayDescription sparse = standin::doubleArray({2, 2}, {0, 1, 0, 3});
    sparse.isSparse = true;
    ArrayDescription nested = standin::structOf({{"inner", standin::doubleArray({1, 2}, {1.5, -2.0})}});
    ArrayDescription empty;
    // Stands for a field without a value, which must come back as unassigned and not as an empty
    // array.
    empty.assigned = false;
    ArrayDescription withFields =
        standin::structOf({{"name", standin::textArray("moments")}, {"nested", nested}, {"none", empty}});
    call.inputs = {odd, sparse, standin::scalarOf(mxINT16_CLASS, -4), standin::cellArray({0, 2}),
                   standin::structArray({1, 1}), withFields};
    std::stringstream file;
    standin::writeCase(file, call);
    standin::CallCase back;
    std::string error;
    ASSERT_TRUE(standin::readCase(file, back, error)) << error;
    EXPECT_EQ(back.name, call.name);
    EXPECT_EQ(back.nlhs, 2);
    EXPECT_FALSE(back.expected.succeeds);
    EXPECT_EQ(back.expected.id, "");
    EXPECT_EQ(back.expected.message, call.expected.message);
    EXPECT_EQ(back.expected.messageParts, call.expected.messageParts);
    // The loop below indexes both lists by the same k, so their lengths have to agree first.
    ASSERT_EQ(back.inputs.size(), call.inputs.size());
    for (size_t k = 0; k < call.inputs.size(); ++k) {
        SCOPED_TRACE(k);
        const ArrayDescription &a = call.inputs[k], &b = back.inputs[k];
        EXPECT_EQ(a.classId, b.classId);
        EXPECT_EQ(a.dims, b.dims);
        EXPECT_EQ(a.isComplex, b.isComplex);
        EXPECT_EQ(a.isSparse, b.isSparse);
        EXPECT_TRUE(sameBits(a.real, b.real));
        EXPECT_TRUE(sameBits(a.imag, b.imag));
        EXPECT_EQ(a.fieldNames, b.fieldNames);
        // Only the number of field values is compared here; their contents are looked up by name
        // after the loop.
        ASSERT_EQ(a.fieldValues.size(), b.fieldValues.size());
    }
    const ArrayDescription& fields = back.inputs.back();
    EXPECT_EQ(standin::fieldOf(standin::fieldOf(fields, "nested"), "inner").real, (std::vector<double>{1.5, -2.0}));
    EXPECT_FALSE(standin::fieldOf(fields, "none").assigned);
    EXPECT_EQ(standin::fieldOf(fields, "name").classId, mxCHAR_CLASS);

    // Built into the host: the struct holds its fields, and a copy of it is
    // the description again.
    const size_t before = standinLiveArrayCount();
    // The field without a value adds no array to the count.
    mxArray* built = standin::createArray(fields);
    EXPECT_EQ(standinLiveArrayCount(), before + 4);  // the struct, the text, the nested struct and its value
    // The copy holds its own data, so it can be read after the host array is destroyed.
    const standin::ArrayValue copied = standin::copyArray(built);
    standinDestroyArray(built);
    EXPECT_EQ(standinLiveArrayCount(), before);
    const standin::ArrayValue* inner = standin::fieldValue(*standin::fieldValue(copied, "nested"), "inner");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->real, (std::vector<double>{1.5, -2.0}));
    EXPECT_FALSE(standin::fieldValue(copied, "none")->assigned);
}

TEST(StandinFiles, ResultRoundTripAndMalformedFiles) {
    standin::CallResult ok;
    ok.succeeded = true;
    ok.outputs.resize(3);
    ok.outputs[0].assigned = true;
    // An assigned output with no elements: numel is 0, so real stays empty. This must remain
    // distinct from a slot written as "none".
    ok.outputs[0].value.dims = {2, 2, 0};
    ok.outputs[1].assigned = true;
    ok.outputs[1].value.dims = {1, 2};
    ok.outputs[1].value.real = {-0.0, std::numeric_limits<double>::quiet_NaN()};
    // A struct output with a field, an empty field and a nested struct.
    standin::ArrayValue info;
    info.classId = mxSTRUCT_CLASS;
    info.dims = {1, 1};
    // One zero per struct element, although the file stores no doubles for a struct.
    info.real = {0.0};
    info.fieldNames = {"f", "missing", "inner"};
    info.fieldValues.resize(3);
    info.fieldValues[0].dims = {1, 1};
    info.fieldValues[0].real = {3.25};
    info.fieldValues[1].assigned = false;
    info.fieldValues[2].classId = mxSTRUCT_CLASS;
    info.fieldValues[2].dims = {1, 1};
    info.fieldValues[2].real = {0.0};
    info.fieldValues[2].fieldNames = {"x"};
    info.fieldValues[2].fieldValues.resize(1);
    info.fieldValues[2].fieldValues[0].dims = {1, 1};
    info.fieldValues[2].fieldValues[0].real = {-1.0};
    ok.outputs[2].assigned = true;
    ok.outputs[2].value = info;
    standin::CallResult failed;
    failed.id = "Tarvex:tooSmall";
    // The line break inside the text survives because the file gives the length, here 17 bytes,
    // and the reader does not stop at the end of a line.
    failed.message = "needs 18\nelements";

    for (const standin::CallResult* original : {&ok, &failed}) {
        std::stringstream file;
        standin::writeResult(file, *original);
        // Kept as a string because reading uses up a stream; the cut and lengthened variants are
        // built from the same bytes.
        const std::string bytes = file.str();
        standin::CallResult back;
        std::string error;
        std::stringstream whole(bytes);
        ASSERT_TRUE(standin::readResult(whole, back, error)) << error;
        EXPECT_EQ(back.succeeded, original->succeeded);
        EXPECT_EQ(back.id, original->id);
        EXPECT_EQ(back.message, original->message);
        ASSERT_EQ(back.outputs.size(), original->outputs.size());
        for (size_t k = 0; k < back.outputs.size(); ++k)
            EXPECT_TRUE(standin::sameArray(back.outputs[k].value, original->outputs[k].value));
        // Any cut or any trailing byte makes the file malformed.
        for (size_t cut : {bytes.size() - 1, bytes.size() - 5, bytes.size() / 2}) {
            // The cuts drop the final line end, then the whole closing "end" line with the line
            // end before it, then half of the file. The reader must report failure each time and
            // not accept what it has read so far.
            std::stringstream partial(bytes.substr(0, cut));
            EXPECT_FALSE(standin::readResult(partial, back, error)) << "cut at " << cut;
        }
        std::stringstream longer(bytes + "x");
        EXPECT_FALSE(standin::readResult(longer, back, error));
    }
    // The doubles are little-endian whatever the machine.
    std::stringstream file;
    standin::CallResult one;
    one.succeeded = true;
    one.outputs.resize(1);
    one.outputs[0].assigned = true;
    one.outputs[0].value.dims = {1, 1};
    one.outputs[0].value.real = {1.0};
    standin::writeResult(file, one);
    // The length 9 is needed because the text starts with zero bytes: without it the string would
    // be empty and find would succeed on any file. 1.0 is 0x3FF0000000000000, so its low zero
    // bytes come first, then f0 and 3f; the ninth byte is the line end that closes the array.
    EXPECT_NE(file.str().find(std::string("\x00\x00\x00\x00\x00\x00\xf0\x3f\n", 9)), std::string::npos);
}

}  // namespace
