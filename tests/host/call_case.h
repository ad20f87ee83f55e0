// One MEX call described as data: its input arrays, nlhs and the outcome the
// call must have. The same description is built into host arrays in process
// (tests) and written to / read from case files (runner, cross-platform
// comparison).
//
// Case file (text, '\n' line ends, fields separated by one space):
//   tarvex-case 1
//   name <name>
//   nlhs <n>
//   expect ok | expect error <identifier, "-" for the empty one>
//   expect-message <exact message, rest of line>        (optional)
//   expect-contains <text the message contains>          (optional, repeated)
//   expect-warning <identifier of a warning raised>      (optional, repeated, in order)
//   inputs <n>
//   then per input:
//   array <class> <ndims> <dim_1> ... <dim_ndims> real|complex full|sparse
//   real <v_1> ... <v_numel>        (absent for cell and struct)
//   imag <v_1> ... <v_numel>        (complex only)
//   fields <n> <name_1> ... <name_n> (struct only), then numel * n values,
//   element by element, each "none" or a nested array in this same form
//   end
// Classes: double single int8 uint8 int16 uint16 int32 uint32 int64 uint64
// logical char cell struct. Each v is the IEEE-754 bit pattern of a double as
// 16 lower-case hex digits (exact bits on every platform); the host converts
// it to the array's class. Sparse inputs give dense values; the host keeps the
// non-zeros. Cell elements are empty; struct fields hold what the case gives.
#ifndef TARVEX_CALL_CASE_H
#define TARVEX_CALL_CASE_H

#include <cstddef>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "standin_host.h"

namespace standin {

struct ArrayDescription {
    mxClassID classId = mxDOUBLE_CLASS;
    std::vector<int> dims{0, 0};
    bool isComplex = false;
    bool isSparse = false;
    std::vector<double> real;  // numel values, column-major (empty for cell/struct)
    std::vector<double> imag;  // numel values when complex
    // Struct only: field names and numel * fields values, element-major
    // (value k * fields + f is field f of element k); a null field is an
    // entry with `assigned` false.
    std::vector<std::string> fieldNames;
    std::vector<ArrayDescription> fieldValues;
    bool assigned = true;
};

std::size_t elementCount(const std::vector<int>& dims);

ArrayDescription doubleArray(std::vector<int> dims, std::vector<double> values);
ArrayDescription scalarOf(mxClassID classId, double value);
ArrayDescription cellArray(std::vector<int> dims);
ArrayDescription structArray(std::vector<int> dims);
// A 1 x 1 struct with these fields and values.
ArrayDescription structOf(std::vector<std::pair<std::string, ArrayDescription>> fields);
// The text as a 1 x n char array.
ArrayDescription textArray(const std::string& text);
// Field `name` of element 0 of a struct description; throws when absent.
ArrayDescription& fieldOf(ArrayDescription& desc, const std::string& name);
const ArrayDescription& fieldOf(const ArrayDescription& desc, const std::string& name);
// The same values and shape in another class (cell/struct drop the values).
ArrayDescription withClass(ArrayDescription desc, mxClassID classId);

// Builds the host array; throws std::runtime_error when the host refuses.
mxArray* createArray(const ArrayDescription& desc);

struct Expectation {
    bool succeeds = true;
    std::string id;                         // error identifier ("" = mexErrMsgTxt)
    bool exactMessage = false;
    std::string message;                    // the whole message when exactMessage
    std::vector<std::string> messageParts;  // texts the message contains
    // The identifiers of the warnings the call raises, in order. A good call
    // of a named function must also raise exactly the warnings its engine
    // outcome gives (mstep_cases.h); there the list may be left empty.
    std::vector<std::string> warnings;
};

struct CallCase {
    std::string name;
    int nlhs = 1;
    std::vector<ArrayDescription> inputs;
    Expectation expected;
};

Expectation expectSuccess();
Expectation expectError(std::string id, std::vector<std::string> messageParts = {});
Expectation expectExactError(std::string id, std::string message);
// The same expectation with the warnings the call raises.
Expectation warning(Expectation expected, std::vector<std::string> identifiers);

CallCase makeCase(std::string name, std::vector<ArrayDescription> inputs, int nlhs, Expectation expected);

const char* className(mxClassID classId);
bool classFromName(const std::string& name, mxClassID& classId);

void writeCase(std::ostream& out, const CallCase& call);
// False with a reason when the text is not a well-formed case.
bool readCase(std::istream& in, CallCase& call, std::string& error);

std::string hexBits(double value);
bool parseHexBits(const std::string& text, double& value);

}  // namespace standin

#endif
