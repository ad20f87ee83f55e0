/*
 * Turns the outcome of one call into a byte stream and back, so that a process can run the call
 * and another can check it. copyArray takes a deep copy of an mxArray into an ArrayValue,
 * writeResult writes a CallResult, and readResult rebuilds it. The format mixes text lines, which
 * announce kinds and counts, with raw data whose length the preceding line gives. Writer and
 * reader must therefore change together, including the order of struct fields. The reader checks
 * counts and line ends as it goes, and reports the first mismatch through error.
 */
#include "result_file.h"

#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
#include <sstream>

#include "call_case.h"

namespace standin {

namespace {

// One '\n'-terminated line; false at the end of the data or for a last line
// without its line end.
bool getLine(std::istream& in, std::string& line) {
    return static_cast<bool>(std::getline(in, line)) && !in.eof();
}

// Shifts fix the byte order as lowest byte first, whatever the host uses, and copying the bits
// keeps NaN payloads and the sign of zero. 1.0 has the bits 0x3FF0000000000000, so it goes out as
// six zero bytes, then F0, then 3F.
void writeDoubles(std::ostream& out, const std::vector<double>& values) {
    for (double v : values) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        char bytes[8];
        for (int k = 0; k < 8; ++k) bytes[k] = static_cast<char>((bits >> (8 * k)) & 0xFF);
        out.write(bytes, 8);
    }
}

bool readDoubles(std::istream& in, std::size_t count, std::vector<double>& values) {
    values.assign(count, 0.0);
    for (double& v : values) {
        unsigned char bytes[8];
        if (!in.read(reinterpret_cast<char*>(bytes), 8)) return false;
        std::uint64_t bits = 0;
        // Starts from the last byte, the highest one, to undo the order of writeDoubles.
        for (int k = 7; k >= 0; --k) bits = (bits << 8) | bytes[k];
        std::memcpy(&v, &bits, sizeof v);
    }
    return true;
}

// A real full 2-by-3 array ends its first line with "2 2 3 real full 6": the number of dimensions,
// the dimensions, the two kinds and the element count. 48 bytes of data follow. Struct fields
// recurse through this same function.
void writeArray(std::ostream& out, const ArrayValue& v) {
    out << "array " << className(v.classId) << ' ' << v.dims.size();
    for (int d : v.dims) out << ' ' << d;
    out << (v.isComplex ? " complex" : " real") << (v.isSparse ? " sparse " : " full ") << v.real.size() << '\n';
    writeDoubles(out, v.real);
    if (v.isComplex) writeDoubles(out, v.imag);
    out << '\n';
    // A struct without field names gets no fields line; readArray detects that by peeking.
    if (v.classId == mxSTRUCT_CLASS && !v.fieldNames.empty()) {
        out << "fields " << v.fieldNames.size();
        for (const std::string& name : v.fieldNames) out << ' ' << name;
        out << '\n';
        for (const ArrayValue& field : v.fieldValues) {
            if (!field.assigned)
                out << "none\n";
            else
                writeArray(out, field);
        }
    }
}

// The length goes first, so the text itself may contain line ends. The id "a:b" becomes the line
// "id 3" followed by a:b and a line end.
void writeText(std::ostream& out, const char* label, const std::string& text) {
    out << label << ' ' << text.size() << '\n';
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out << '\n';
}

bool readText(std::istream& in, const char* label, std::string& text, std::string& error) {
    std::string line;
    const std::string prefix = std::string(label) + " ";
    if (!getLine(in, line) || line.compare(0, prefix.size(), prefix) != 0) {
        error = std::string("missing ") + label;
        return false;
    }
    // stoul throws if no number follows the label; readResult catches that and returns false.
    const std::size_t length = static_cast<std::size_t>(std::stoul(line.substr(prefix.size())));
    text.assign(length, '\0');
    if (length > 0 && !in.read(&text[0], static_cast<std::streamsize>(length))) {
        error = std::string("short ") + label;
        return false;
    }
    if (in.get() != '\n') {
        error = std::string("no line end after ") + label;
        return false;
    }
    return true;
}

// The caller has already consumed the line, because it must first tell "none" from an array. depth
// counts the structs around this value, 0 for an output slot.
bool readArray(std::istream& in, const std::string& line, ArrayValue& value, std::string& error, int depth = 0) {
    std::istringstream fields(line);
    std::string word, name, complexity, storage;
    std::size_t ndims = 0, numel = 0;
    fields >> word >> name >> ndims;
    // A failed read of ndims leaves 0, which the lower bound rejects. The upper bound is checked
    // before dims is sized from it.
    if (word != "array" || !classFromName(name, value.classId) || ndims < 2 || ndims > 64) {
        error = "bad array line '" + line + "'";
        return false;
    }
    value.dims.assign(ndims, 0);
    for (int& d : value.dims) fields >> d;
    fields >> complexity >> storage >> numel;
    std::string trailing;
    // A stream failure sticks, so one test covers the dimensions, both words and the count. The
    // read of trailing must come last and must fail, or the line has extra words.
    if (!fields || (complexity != "real" && complexity != "complex") || (storage != "full" && storage != "sparse") ||
        (fields >> trailing)) {
        error = "bad array line '" + line + "'";
        return false;
    }
    for (int d : value.dims)
        if (d < 0) {
            error = "negative dimension in '" + line + "'";
            return false;
        }
    // readDoubles takes its length from numel, so the two must agree before any data is read.
    if (numel != elementCount(value.dims)) {
        error = "element count does not match the dimensions in '" + line + "'";
        return false;
    }
    value.isComplex = complexity == "complex";
    value.isSparse = storage == "sparse";
    if (!readDoubles(in, numel, value.real) || (value.isComplex && !readDoubles(in, numel, value.imag))) {
        error = "short data for '" + line + "'";
        return false;
    }
    if (in.get() != '\n') {
        error = "no line end after the data of '" + line + "'";
        return false;
    }
    // One character is enough here: what can otherwise follow an array starts with "array",
    // "none", "warnings" or "end", none of which begins with f.
    if (value.classId == mxSTRUCT_CLASS && in.peek() == 'f') {
        std::string names;
        // Bounds the recursion: fields are accepted at depths 0 to 8, so a value at depth 9 may
        // not have any.
        if (!getLine(in, names) || depth > 8) {
            error = "bad fields of '" + line + "'";
            return false;
        }
        std::istringstream words(names);
        std::size_t count = 0;
        words >> word >> count;
        // With these limits the resize below makes at most 1024 * 64 = 65536 values.
        if (word != "fields" || count == 0 || count > 64 || numel > 1024) {
            error = "bad fields line '" + names + "'";
            return false;
        }
        value.fieldNames.resize(count);
        for (std::string& fieldName : value.fieldNames) words >> fieldName;
        // Values lie element by element: field f of element k is at k * count + f, the order in
        // which copyArray fills them.
        value.fieldValues.resize(numel * count);
        for (ArrayValue& field : value.fieldValues) {
            std::string fieldLine;
            if (!getLine(in, fieldLine)) {
                error = "missing field value";
                return false;
            }
            if (fieldLine == "none") {
                field.assigned = false;
                continue;
            }
            if (!readArray(in, fieldLine, field, error, depth + 1)) return false;
        }
    }
    return true;
}

bool readResultFields(std::istream& in, CallResult& result, std::string& error) {
    // Clears what an earlier read left behind. After a failure the result may be partly filled, so
    // callers should use it only on true.
    result = CallResult{};
    std::string line;
    if (!getLine(in, line) || line != "tarvex-result 1") {
        error = "not a version 1 result file";
        return false;
    }
    if (!getLine(in, line)) {
        error = "missing status";
        return false;
    }
    if (line == "error") {
        if (!readText(in, "id", result.id, error) || !readText(in, "message", result.message, error)) return false;
    } else if (line.compare(0, 3, "ok ") == 0) {
        result.succeeded = true;
        const std::size_t slots = static_cast<std::size_t>(std::stoul(line.substr(3)));
        if (slots == 0 || slots > 1024) {
            error = "bad slot count";
            return false;
        }
        result.outputs.resize(slots);
        for (OutputSlot& slot : result.outputs) {
            if (!getLine(in, line)) {
                error = "missing output slot";
                return false;
            }
            if (line == "none") continue;
            slot.assigned = true;
            if (!readArray(in, line, slot.value, error)) return false;
        }
    } else {
        error = "bad status line '" + line + "'";
        return false;
    }
    if (!getLine(in, line)) {
        error = "missing end";
        return false;
    }
    // The block is optional and written only for a non-empty list, so a count of 0 is rejected.
    if (line.compare(0, 9, "warnings ") == 0) {
        const std::size_t count = static_cast<std::size_t>(std::stoul(line.substr(9)));
        if (count == 0 || count > 64) {
            error = "bad warning count";
            return false;
        }
        result.warnings.resize(count);
        for (ResultWarning& warning : result.warnings)
            if (!readText(in, "id", warning.id, error) || !readText(in, "message", warning.message, error))
                return false;
        // getLine can fail and still leave text in line, such as an "end" without its line end.
        // Clearing it makes the check below fail.
        if (!getLine(in, line)) line.clear();
    }
    if (line != "end" || in.peek() != std::char_traits<char>::eof()) {
        error = "missing end or trailing bytes";
        return false;
    }
    return true;
}

}  // namespace

// Finds the field in the first element only, since the first fieldNames.size() values belong to
// element 0. Returns nullptr for an unknown name or a struct array without elements. The pointer
// goes into value and lasts only while its fieldValues are left unchanged.
const ArrayValue* fieldValue(const ArrayValue& value, const std::string& name) {
    for (std::size_t f = 0; f < value.fieldNames.size(); ++f)
        if (value.fieldNames[f] == name && f < value.fieldValues.size()) return &value.fieldValues[f];
    return nullptr;
}

// Elements of each class are held as double, so 64-bit integers beyond 2^53 may be rounded. Sparse
// arrays are stored with one value per element too, zeros included.
ArrayValue copyArray(const mxArray* pa) {
    ArrayValue value;
    value.classId = standinGetClassID(pa);
    const mwSize* dims = mxGetDimensions_700(pa);
    value.dims.assign(dims, dims + mxGetNumberOfDimensions_700(pa));
    value.isComplex = mxIsComplex(pa);
    value.isSparse = mxIsSparse(pa);
    const std::size_t count = mxGetNumberOfElements(pa);
    value.real.resize(count);
    for (std::size_t k = 0; k < count; ++k) value.real[k] = standinGetElement(pa, k, false);
    if (value.isComplex) {
        value.imag.resize(count);
        for (std::size_t k = 0; k < count; ++k) value.imag[k] = standinGetElement(pa, k, true);
    }
    if (value.classId == mxSTRUCT_CLASS) {
        const int fields = standinNumberOfFields(pa);
        for (int f = 0; f < fields; ++f) value.fieldNames.emplace_back(standinFieldName(pa, f));
        // Elements outside, fields inside: fieldValue and the file format depend on this order.
        // For two elements with fields a and b the values are a0, b0, a1, b1.
        for (std::size_t k = 0; k < count; ++k)
            for (int f = 0; f < fields; ++f) {
                const mxArray* field = standinGetFieldByNumber(pa, k, f);
                ArrayValue copied;
                if (field == nullptr)
                    copied.assigned = false;
                else
                    copied = copyArray(field);
                value.fieldValues.push_back(std::move(copied));
            }
    }
    return value;
}

// A failed call writes its id and message but none of its outputs, while warnings are written in
// both cases. readResult accepts 1 to 1024 output slots and at most 64 warnings, so a result
// beyond that does not read back.
void writeResult(std::ostream& out, const CallResult& result) {
    out << "tarvex-result 1\n";
    if (!result.succeeded) {
        out << "error\n";
        writeText(out, "id", result.id);
        writeText(out, "message", result.message);
    } else {
        out << "ok " << result.outputs.size() << '\n';
        for (const OutputSlot& slot : result.outputs) {
            if (!slot.assigned) {
                out << "none\n";
                continue;
            }
            writeArray(out, slot.value);
        }
    }
    if (!result.warnings.empty()) {
        out << "warnings " << result.warnings.size() << '\n';
        for (const ResultWarning& warning : result.warnings) {
            writeText(out, "id", warning.id);
            writeText(out, "message", warning.message);
        }
    }
    out << "end\n";
}

// Turns exceptions from the parsing, such as those of stoul for a missing or too large number,
// into false with a message, so callers have one way to check for failure.
bool readResult(std::istream& in, CallResult& result, std::string& error) {
    try {
        return readResultFields(in, result, error);
    } catch (const std::exception& e) {
        error = std::string("bad number: ") + e.what();
        return false;
    }
}

}  // namespace standin
