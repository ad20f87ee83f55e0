// Outcome of one MEX call, copied out of the host, and the result file the
// runner writes for it.
//
// Result file (binary-safe: opened in binary mode, '\n' line ends):
//   tarvex-result 1
//   then on success:
//     ok <slots>                        slots = max(nlhs, 1)
//     per slot either "none" or
//     array <class> <ndims> <dim_1> ... <dim_ndims> real|complex full|sparse <numel>
//     followed by numel little-endian IEEE-754 doubles (8 bytes each) of the
//     real part, numel more of the imaginary part when complex, then '\n'.
//     Values are the elements in dense column-major order, converted to double
//     whatever the class (none for cell and struct). A struct then has a line
//     "fields <n> <name_1> ... <name_n>" and its numel * n field values,
//     element by element, each "none" or an array in this same form.
//   or on an error:
//     error
//     id <n>        then n bytes of the identifier and '\n'
//     message <n>   then n bytes of the message and '\n'
//   then, when the call warned, "warnings <count>" and per warning, in the
//   order raised, its id and message lines as above;
//   and finally:
//   end
#ifndef TARVEX_RESULT_FILE_H
#define TARVEX_RESULT_FILE_H

#include <iosfwd>
#include <string>
#include <vector>

#include "standin_host.h"

namespace standin {

struct ArrayValue {
    mxClassID classId = mxDOUBLE_CLASS;
    std::vector<int> dims;
    bool isComplex = false;
    bool isSparse = false;
    std::vector<double> real, imag;  // dense column-major
    // Struct only: names, and numel * fields values (element-major); a field
    // without a value is an entry with `assigned` false.
    std::vector<std::string> fieldNames;
    std::vector<ArrayValue> fieldValues;
    bool assigned = true;
};

struct OutputSlot {
    bool assigned = false;
    ArrayValue value;
};

struct ResultWarning {
    std::string id, message;
};

struct CallResult {
    bool succeeded = false;
    std::string id, message;
    std::vector<OutputSlot> outputs;  // max(nlhs, 1) slots on success
    std::vector<ResultWarning> warnings;  // raised by the call, in order (not a warning made an error)
};

ArrayValue copyArray(const mxArray* pa);

// Field `name` of element 0 of a struct value; null when absent.
const ArrayValue* fieldValue(const ArrayValue& value, const std::string& name);

void writeResult(std::ostream& out, const CallResult& result);
bool readResult(std::istream& in, CallResult& result, std::string& error);

}  // namespace standin

#endif
