/*
 * Describes the inputs and expected outcome of a host call as plain data, builds host arrays from
 * it, and carries whole cases to and from text. The builder functions fill an ArrayDescription,
 * which createArray turns into a host array and writeCase or readCase moves through a stream.
 * Numbers are held as doubles for each class and written as bit patterns, so they survive the
 * round trip exactly. The reader takes lines in the order the writer emits them, so a change to
 * one side needs the matching change in the other. Readers report failure by returning false with
 * a reason, while doubleArray, fieldOf and createArray throw.
 */
#include "call_case.h"

#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace standin {

namespace {

struct ClassName {
    mxClassID classId;
    const char* name;
};

// Searched in both directions, by className for writing and classFromName for reading. A class
// without a row here is written as "unknown", which the reader then refuses.
const ClassName kClassNames[] = {
    {mxDOUBLE_CLASS, "double"}, {mxSINGLE_CLASS, "single"},   {mxINT8_CLASS, "int8"},
    {mxUINT8_CLASS, "uint8"},   {mxINT16_CLASS, "int16"},     {mxUINT16_CLASS, "uint16"},
    {mxINT32_CLASS, "int32"},   {mxUINT32_CLASS, "uint32"},   {mxINT64_CLASS, "int64"},
    {mxUINT64_CLASS, "uint64"}, {mxLOGICAL_CLASS, "logical"}, {mxCHAR_CLASS, "char"},
    {mxCELL_CLASS, "cell"},     {mxSTRUCT_CLASS, "struct"},
};

// Decides whether an array has a "real" line. writeArray and readArray both ask it, which keeps
// them agreed on which lines to expect.
bool holdsValues(mxClassID classId) { return classId != mxCELL_CLASS && classId != mxSTRUCT_CLASS; }

// An empty vector still writes its label, because readValues expects the line even for zero
// elements.
void writeValues(std::ostream& out, const char* label, const std::vector<double>& values) {
    out << label;
    for (double v : values) out << ' ' << hexBits(v);
    out << '\n';
}

// Reads "label v_1 ... v_count" from one line.
bool readValues(std::istream& in, const char* label, std::size_t count, std::vector<double>& values,
                std::string& error) {
    // The line is taken whole before it is split, so a line with too few values cannot borrow from
    // the next one.
    std::string line;
    if (!std::getline(in, line)) {
        error = std::string("missing ") + label + " line";
        return false;
    }
    std::istringstream fields(line);
    std::string word;
    fields >> word;
    if (word != label) {
        error = std::string("expected ") + label + ", found '" + word + "'";
        return false;
    }
    values.clear();
    while (fields >> word) {
        double v = 0.0;
        if (!parseHexBits(word, v)) {
            error = "bad value '" + word + "'";
            return false;
        }
        values.push_back(v);
    }
    // The count comes from the dimensions on the "array" line: a 2 x 3 array needs exactly 6
    // values, neither fewer nor more.
    if (values.size() != count) {
        error = std::string(label) + ": " + std::to_string(values.size()) + " values for " +
                std::to_string(count) + " elements";
        return false;
    }
    return true;
}

// The text after "key " on a line that must start with it.
bool restAfter(const std::string& line, const std::string& key, std::string& rest) {
    // The space is part of the match, so the key "expect" does not accept "expect-message ...". A
    // line shorter than the key compares unequal.
    if (line.compare(0, key.size() + 1, key + " ") != 0) return false;
    // substr builds a new string before the assignment, so line and rest may be the same object,
    // as in the "error" test of readCaseFields.
    rest = line.substr(key.size() + 1);
    return true;
}

// Calls itself for struct field values, so nested structs come out depth first. An unassigned
// entry is the single line "none", whatever else the description holds.
void writeArray(std::ostream& out, const ArrayDescription& desc) {
    if (!desc.assigned) {
        out << "none\n";
        return;
    }
    out << "array " << className(desc.classId) << ' ' << desc.dims.size();
    for (int d : desc.dims) out << ' ' << d;
    out << (desc.isComplex ? " complex" : " real") << (desc.isSparse ? " sparse" : " full") << '\n';
    if (holdsValues(desc.classId)) {
        writeValues(out, "real", desc.real);
        if (desc.isComplex) writeValues(out, "imag", desc.imag);
    }
    // A struct without fields gets no "fields" line; readArray recognises that case by looking at
    // the next character. Names are separated by spaces, so a name must not contain one.
    if (desc.classId == mxSTRUCT_CLASS && !desc.fieldNames.empty()) {
        out << "fields " << desc.fieldNames.size();
        for (const std::string& name : desc.fieldNames) out << ' ' << name;
        out << '\n';
        for (const ArrayDescription& value : desc.fieldValues) writeArray(out, value);
    }
}

}  // namespace

// No dimensions give 1 and a zero anywhere gives 0, so {3, 3, 0} has no elements. A negative
// dimension would become huge in the cast, which is why readArray rejects it before calling this.
std::size_t elementCount(const std::vector<int>& dims) {
    std::size_t count = 1;
    for (int d : dims) count *= static_cast<std::size_t>(d);
    return count;
}

ArrayDescription doubleArray(std::vector<int> dims, std::vector<double> values) {
    ArrayDescription desc;
    desc.dims = std::move(dims);
    desc.real = std::move(values);
    // Checks the members because both parameters have already been moved from.
    if (desc.real.size() != elementCount(desc.dims)) throw std::invalid_argument("doubleArray: size mismatch");
    return desc;
}

// The value stays a double here and only the class label changes.
ArrayDescription scalarOf(mxClassID classId, double value) {
    ArrayDescription desc = doubleArray({1, 1}, {value});
    desc.classId = classId;
    return desc;
}

ArrayDescription cellArray(std::vector<int> dims) {
    ArrayDescription desc;
    desc.classId = mxCELL_CLASS;
    desc.dims = std::move(dims);
    return desc;
}

ArrayDescription structArray(std::vector<int> dims) {
    ArrayDescription desc = cellArray(std::move(dims));
    desc.classId = mxSTRUCT_CLASS;
    return desc;
}

// The fields keep the order given. With a single element, value f belongs to name f, so the two
// lists grow together.
ArrayDescription structOf(std::vector<std::pair<std::string, ArrayDescription>> fields) {
    ArrayDescription desc = structArray({1, 1});
    for (auto& field : fields) {
        desc.fieldNames.push_back(field.first);
        desc.fieldValues.push_back(std::move(field.second));
    }
    return desc;
}

ArrayDescription textArray(const std::string& text) {
    std::vector<double> codes;
    // Going through unsigned char keeps bytes above 127 positive where char is signed: byte 0xE9
    // becomes 233, not -23.
    for (char ch : text) codes.push_back(static_cast<double>(static_cast<unsigned char>(ch)));
    ArrayDescription desc = doubleArray({1, static_cast<int>(codes.size())}, codes);
    desc.classId = mxCHAR_CLASS;
    return desc;
}

// Values are stored element by element, so the first fieldNames.size() entries are those of
// element 0 and the name's index finds the value directly. The bound on f covers a description
// with names but no values. The reference lasts only until fieldValues is resized.
ArrayDescription& fieldOf(ArrayDescription& desc, const std::string& name) {
    for (std::size_t f = 0; f < desc.fieldNames.size(); ++f)
        if (desc.fieldNames[f] == name && f < desc.fieldValues.size()) return desc.fieldValues[f];
    throw std::invalid_argument("fieldOf: no field " + name);
}

const ArrayDescription& fieldOf(const ArrayDescription& desc, const std::string& name) {
    // The other overload only reads desc, so casting const away changes nothing, and the result is
    // const again.
    return fieldOf(const_cast<ArrayDescription&>(desc), name);
}

// Works on its own copy. Going from cell or struct to a value class adds no values, so createArray
// throws for such a result unless it has zero elements.
ArrayDescription withClass(ArrayDescription desc, mxClassID classId) {
    desc.classId = classId;
    if (!holdsValues(classId)) {
        desc.real.clear();
        desc.imag.clear();
        desc.isComplex = desc.isSparse = false;
    }
    if (classId != mxSTRUCT_CLASS) {
        desc.fieldNames.clear();
        desc.fieldValues.clear();
    }
    return desc;
}

// On success the caller receives the array. On a throw, whatever was built so far is destroyed
// first.
mxArray* createArray(const ArrayDescription& desc) {
    const int ndim = static_cast<int>(desc.dims.size());
    mxArray* pa = nullptr;
    if (desc.classId == mxCELL_CLASS) {
        pa = standinCreateCellArray(ndim, desc.dims.data());
    } else if (desc.classId == mxSTRUCT_CLASS) {
        // The pointers borrow the strings in desc, which must stay unchanged until the host call
        // has returned.
        std::vector<const char*> names;
        for (const std::string& name : desc.fieldNames) names.push_back(name.c_str());
        pa = standinCreateStructArray(ndim, desc.dims.data(), static_cast<int>(names.size()), names.data());
        if (pa != nullptr && !desc.fieldNames.empty()) {
            const std::size_t fields = desc.fieldNames.size();
            // Null fields count too: 2 elements with 3 fields need 6 entries, some of which may be
            // unassigned.
            if (desc.fieldValues.size() != elementCount(desc.dims) * fields) {
                standinDestroyArray(pa);
                throw std::runtime_error("createArray: struct field values do not match its elements and fields");
            }
            for (std::size_t k = 0; k < desc.fieldValues.size(); ++k) {
                if (!desc.fieldValues[k].assigned) continue;
                mxArray* value = nullptr;
                try {
                    value = createArray(desc.fieldValues[k]);
                } catch (...) {
                    // A nested value failed to build; without this the half-filled struct would
                    // leak.
                    standinDestroyArray(pa);
                    throw;
                }
                // Undoes the element-major order: with 3 fields, k = 5 is field 2 of element 1.
                standinSetFieldByNumber(pa, k / fields, static_cast<int>(k % fields), value);
            }
        }
    } else {
        const std::size_t count = elementCount(desc.dims);
        // The host gets bare pointers without lengths, so the counts must be right before the
        // call.
        if (desc.real.size() != count || (desc.isComplex && desc.imag.size() != count))
            throw std::runtime_error("createArray: value count does not match the dimensions");
        pa = standinCreateArray(desc.classId, ndim, desc.dims.data(), desc.isComplex ? mxCOMPLEX : mxREAL,
                                desc.isSparse, desc.real.data(), desc.isComplex ? desc.imag.data() : nullptr);
    }
    // One check serves all three branches; the struct branch skips its fields when the host
    // returned null.
    if (pa == nullptr) throw std::runtime_error(std::string("createArray: host refused a ") + className(desc.classId));
    return pa;
}

Expectation expectSuccess() { return Expectation{}; }

Expectation expectError(std::string id, std::vector<std::string> messageParts) {
    Expectation e;
    e.succeeds = false;
    e.id = std::move(id);
    e.messageParts = std::move(messageParts);
    return e;
}

// Replaces any warnings already in the expectation instead of adding to them.
Expectation warning(Expectation expected, std::vector<std::string> identifiers) {
    expected.warnings = std::move(identifiers);
    return expected;
}

Expectation expectExactError(std::string id, std::string message) {
    Expectation e = expectError(std::move(id));
    e.exactMessage = true;
    e.message = std::move(message);
    return e;
}

const char* className(mxClassID classId) {
    for (const ClassName& c : kClassNames)
        if (c.classId == classId) return c.name;
    return "unknown";
}

// Leaves classId untouched when the name is not in the table.
bool classFromName(const std::string& name, mxClassID& classId) {
    for (const ClassName& c : kClassNames)
        if (name == c.name) {
            classId = c.classId;
            return true;
        }
    return false;
}

// Copies the bit pattern, so -0.0 and NaN payloads are kept. Digits are filled from the right,
// lowest four bits first: 1.0 gives 3ff0000000000000.
std::string hexBits(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    char text[17];
    for (int k = 15; k >= 0; --k) {
        text[k] = "0123456789abcdef"[bits & 0xF];
        bits >>= 4;
    }
    text[16] = '\0';
    return text;
}

// Accepts exactly what hexBits writes, so upper-case digits or another length fail. value is set
// only on success.
bool parseHexBits(const std::string& text, double& value) {
    if (text.size() != 16) return false;
    std::uint64_t bits = 0;
    for (char ch : text) {
        int digit = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
        if (digit < 0) return false;
        bits = (bits << 4) | static_cast<std::uint64_t>(digit);
    }
    std::memcpy(&value, &bits, sizeof value);
    return true;
}

// Names and messages run to the end of their line, so they must not contain a line break. The
// expect lines must all come before "inputs", where the reader stops looking for them.
void writeCase(std::ostream& out, const CallCase& call) {
    out << "tarvex-case 1\n";
    out << "name " << call.name << '\n';
    out << "nlhs " << call.nlhs << '\n';
    // The "-" keeps a word after "error" when the identifier is empty; readCaseFields turns it
    // back into an empty string.
    if (call.expected.succeeds)
        out << "expect ok\n";
    else
        out << "expect error " << (call.expected.id.empty() ? "-" : call.expected.id) << '\n';
    if (call.expected.exactMessage) out << "expect-message " << call.expected.message << '\n';
    for (const std::string& part : call.expected.messageParts) out << "expect-contains " << part << '\n';
    for (const std::string& id : call.expected.warnings) out << "expect-warning " << id << '\n';
    out << "inputs " << call.inputs.size() << '\n';
    for (const ArrayDescription& desc : call.inputs) writeArray(out, desc);
    out << "end\n";
}

namespace {

// One array in the case form (its "array" line and what follows), or "none".
bool readArray(std::istream& in, ArrayDescription& desc, std::string& error, int depth) {
    std::string line;
    // Bounds the recursion: an input starts at depth 0, so it may hold eight levels of nested
    // values and a ninth is refused.
    if (depth > 8) {
        error = "structs nested too deep";
        return false;
    }
    if (!std::getline(in, line)) {
        error = "unexpected end of file, expected array";
        return false;
    }
    desc = ArrayDescription{};
    if (line == "none") {
        desc.assigned = false;
        return true;
    }
    std::istringstream fields(line);
    std::string word, name, complexity, storage;
    std::size_t ndims = 0;
    fields >> word >> name >> ndims;
    // ndims is 0 when the number is absent or unreadable, so this also catches a cut-off line. The
    // upper limit applies before dims is allocated.
    if (word != "array" || !classFromName(name, desc.classId) || ndims == 0 || ndims > 64) {
        error = "bad array line '" + line + "'";
        return false;
    }
    desc.dims.assign(ndims, 0);
    for (int& d : desc.dims) fields >> d;
    fields >> complexity >> storage;
    // A failed read leaves the stream failed, so this one test covers every dimension and both
    // words.
    if (!fields || (complexity != "real" && complexity != "complex") || (storage != "full" && storage != "sparse")) {
        error = "bad array line '" + line + "'";
        return false;
    }
    for (int d : desc.dims)
        if (d < 0) {
            error = "negative dimension in '" + line + "'";
            return false;
        }
    desc.isComplex = complexity == "complex";
    desc.isSparse = storage == "sparse";
    const std::size_t count = elementCount(desc.dims);
    if (holdsValues(desc.classId)) {
        if (!readValues(in, "real", count, desc.real, error)) return false;
        if (desc.isComplex && !readValues(in, "imag", count, desc.imag, error)) return false;
    }
    // peek leaves the character in place. What can follow a struct without fields is "array",
    // "none" or "end", none of which begins with f.
    if (desc.classId == mxSTRUCT_CLASS && in.peek() == 'f') {
        if (!std::getline(in, line)) return false;
        std::istringstream names(line);
        std::size_t fieldCount = 0;
        names >> word >> fieldCount;
        // The limits hold the resize below to 1024 * 64 = 65536 entries for one struct.
        if (word != "fields" || fieldCount == 0 || fieldCount > 64 || count > 1024) {
            error = "bad fields line '" + line + "'";
            return false;
        }
        desc.fieldNames.resize(fieldCount);
        for (std::string& fieldName : desc.fieldNames) names >> fieldName;
        if (!names) {
            error = "bad fields line '" + line + "'";
            return false;
        }
        // Read in the order writeArray wrote them, all fields of element 0 first.
        desc.fieldValues.resize(count * fieldCount);
        for (ArrayDescription& value : desc.fieldValues)
            if (!readArray(in, value, error, depth + 1)) return false;
    }
    return true;
}

bool readCaseFields(std::istream& in, CallCase& call, std::string& error) {
    call = CallCase{};
    std::string line, rest;
    // Its message survives only where the caller just returns, as for the header and the lines
    // before "inputs"; elsewhere a "missing ..." text replaces it.
    auto next = [&](const char* what) {
        if (std::getline(in, line)) return true;
        error = std::string("unexpected end of file, expected ") + what;
        return false;
    };
    if (!next("header")) return false;
    if (line != "tarvex-case 1") {
        error = "not a version 1 case file";
        return false;
    }
    if (!next("name") || !restAfter(line, "name", call.name)) {
        error = "missing name";
        return false;
    }
    if (!next("nlhs") || !restAfter(line, "nlhs", rest)) {
        error = "missing nlhs";
        return false;
    }
    // std::stoi throws on text that is not a number, and readCase turns that into a false return.
    call.nlhs = std::stoi(rest);
    if (!next("expect") || !restAfter(line, "expect", rest)) {
        error = "missing expect";
        return false;
    }
    if (rest == "ok") {
        call.expected = expectSuccess();
    } else if (restAfter(rest, "error", rest)) {
        call.expected = expectError(rest == "-" ? "" : rest);
    } else {
        error = "bad expect line";
        return false;
    }
    std::size_t inputCount = 0;
    // The optional lines may come in any order until "inputs" ends the loop. Repeated parts and
    // warnings keep their order, while a second expect-message replaces the first.
    for (;;) {
        if (!next("inputs")) return false;
        if (restAfter(line, "expect-message", rest)) {
            call.expected.exactMessage = true;
            call.expected.message = rest;
        } else if (restAfter(line, "expect-contains", rest)) {
            call.expected.messageParts.push_back(rest);
        } else if (restAfter(line, "expect-warning", rest)) {
            call.expected.warnings.push_back(rest);
        } else if (restAfter(line, "inputs", rest)) {
            inputCount = static_cast<std::size_t>(std::stoul(rest));
            break;
        } else {
            error = "unexpected line '" + line + "'";
            return false;
        }
    }
    // Inputs are appended as they are read, so an inflated count ends in a read error instead of
    // one large allocation up front.
    for (std::size_t k = 0; k < inputCount; ++k) {
        ArrayDescription desc;
        if (!readArray(in, desc, error, 0)) return false;
        call.inputs.push_back(std::move(desc));
    }
    // Also catches a file with more arrays than "inputs" announced, since the next line is then
    // not "end".
    if (!next("end") || line != "end") {
        error = "missing end";
        return false;
    }
    return true;
}

}  // namespace

bool readCase(std::istream& in, CallCase& call, std::string& error) {
    // When the result is false, call may hold the part read before the failure.
    try {
        return readCaseFields(in, call, error);
    } catch (const std::exception& e) {  // a count that is not a number
        error = std::string("bad number: ") + e.what();
        return false;
    }
}

CallCase makeCase(std::string name, std::vector<ArrayDescription> inputs, int nlhs, Expectation expected) {
    CallCase c;
    c.name = std::move(name);
    c.inputs = std::move(inputs);
    c.nlhs = nlhs;
    c.expected = std::move(expected);
    return c;
}

}  // namespace standin
