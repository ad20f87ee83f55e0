#include "gateway_call.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "fuzz_bytes.h"

namespace tarvexfuzz {

namespace {

using standin::ArrayDescription;

constexpr int kLargestDimension = 2147483647;  // 2^31 - 1
constexpr std::size_t kInputPositions = 8;     // xtp1, xt, A, posMeanE, posCovE, dim, numLag, Lambda
constexpr std::size_t kDimPosition = 5, kNumLagPosition = 6, kXtPosition = 1;
constexpr long long kMaxObjectiveSteps = 1 << 20;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Values random bytes seldom produce: signed zeros, the ends of the double
// range, non-finite values, and magnitudes whose squares overflow or vanish.
const double kSpecialValues[] = {0.0,     -0.0,     1.0,      -1.0,          kNaN,   -kNaN,  kInf,   -kInf,
                                 DBL_MAX, -DBL_MAX, DBL_MIN,  4.9e-324,      1e154,  -1e154, 1e-300, 0.5,
                                 1e16,    3.0,      -2.5,     9007199254740994.0};

// Requested sizes (dim, numLag, Threads) far from the arrays' shapes: beyond
// int and size_t products, negative, fractional, non-finite.
const double kSpecialSizes[] = {0.0,        1.0,         2.0,          3.0,           65536.0,    1048576.0,
                                2147483647.0, 2147483648.0, 4294967296.0, 3e9,        1e300,      kInf,
                                -kInf,       kNaN,        -1.0,         -0.5,          3.9,        2.5,
                                1e-300,      -0.0,        46341.0,      9007199254740992.0, 1024.0, 1025.0};

// Dimensions of free-form arrays: small ones mostly, some whose products
// overflow int or size_t (they are only used with an empty array).
const int kFreeDimensions[] = {0, 1, 2, 3, 4, 1, 2, 3, 5, 8, 0, 1, 65536, 46341, kLargestDimension, 2};

const mxClassID kClasses[] = {mxDOUBLE_CLASS, mxSINGLE_CLASS, mxINT8_CLASS,   mxUINT8_CLASS,  mxINT16_CLASS,
                              mxUINT16_CLASS, mxINT32_CLASS,  mxUINT32_CLASS, mxINT64_CLASS,  mxUINT64_CLASS,
                              mxLOGICAL_CLASS, mxCHAR_CLASS,  mxCELL_CLASS,   mxSTRUCT_CLASS, mxDOUBLE_CLASS,
                              mxDOUBLE_CLASS};

const char* const kOptionNames[] = {"Method", "Threads", "method", "THREADS", "tHrEaDs", "Meth",
                                    "",       "Methods", "Threads ", "MethodMethodMethodMethodMethodMe",
                                    "MethodMethodMethodMethodMethodM", "Method\x01"};
const char* const kMethodValues[] = {"exact", "reference", "adjoint", "EXACT",  "Adjoint",
                                     "exac",  "",          "exactly", "refer",  "adjointadjointadjointadjointadjo",
                                     "adjointadjointadjointadjointadj"};

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool holdsValues(mxClassID classId) { return classId != mxCELL_CLASS && classId != mxSTRUCT_CLASS; }
bool mayBeComplex(mxClassID classId) {
    return holdsValues(classId) && classId != mxLOGICAL_CLASS && classId != mxCHAR_CLASS;
}

// Whether the product of the non-zero dimensions overflows size_t: the host
// refuses such a shape even when a later dimension is 0.
bool productOverflows(const std::vector<int>& dims) {
    std::size_t count = 1;
    for (int d : dims) {
        const std::size_t n = static_cast<std::size_t>(d);
        if (n == 0) continue;
        if (count > std::numeric_limits<std::size_t>::max() / n) return true;
        count *= n;
    }
    return false;
}

// Elements of dims, saturating instead of wrapping.
std::size_t elementsOf(const std::vector<int>& dims) {
    std::size_t count = 1;
    for (int d : dims) {
        const std::size_t n = static_cast<std::size_t>(d);
        if (n == 0) return 0;
        if (count > std::numeric_limits<std::size_t>::max() / n) count = std::numeric_limits<std::size_t>::max();
        else count *= n;
    }
    return count;
}

// A value per byte: multiples of 1/16 in [-6, 6), a special value, or eight
// bytes of bits.
double byteValue(ByteReader& r) {
    const std::uint8_t b = r.byte();
    if (b < 192) return (static_cast<double>(b) - 96.0) / 16.0;
    if (b < 248) return kSpecialValues[(b - 192) % (sizeof kSpecialValues / sizeof kSpecialValues[0])];
    return r.bitsAsDouble();
}

// The element values of one array: byte by byte, or (cheaper for the
// fuzzer to find) a seeded stream of multiples of 1/16 with one special
// value dropped in.
std::vector<double> valuesFor(ByteReader& r, std::size_t count) {
    std::vector<double> values(count);
    if (count == 0) return values;
    const std::uint8_t mode = r.byte();
    if (mode % 4 == 0) {
        for (double& v : values) v = byteValue(r);
        return values;
    }
    std::uint64_t state = r.u16() | (static_cast<std::uint64_t>(mode) << 16);
    for (double& v : values) v = static_cast<double>(static_cast<int>(splitmix64(state) % 129) - 64) / 16.0;
    if (mode >= 128 && count > 0) values[r.byte() % count] = r.pick(kSpecialValues);
    return values;
}

// Makes the description one the host accepts and keeps it small: sparse
// only for 2-D double/logical, complex only for numeric classes, at most
// kMaxElements elements (else the array is emptied along its first
// dimension, as is a shape the host refuses) and a sparse array at most
// kMaxElements columns.
void settle(ArrayDescription& a, ByteReader& r) {
    if (a.isSparse && (a.dims.size() != 2 || (a.classId != mxDOUBLE_CLASS && a.classId != mxLOGICAL_CLASS)))
        a.isSparse = false;
    if (a.isSparse && static_cast<std::size_t>(a.dims[1]) > kMaxElements) a.dims[1] = static_cast<int>(kMaxElements);
    if (a.isComplex && !mayBeComplex(a.classId)) a.isComplex = false;
    if (a.dims.empty()) a.dims = {0, 0};
    if (elementsOf(a.dims) > kMaxElements || productOverflows(a.dims)) a.dims[0] = 0;
    const std::size_t count = elementsOf(a.dims);
    if (!holdsValues(a.classId)) {
        a.real.clear();
        a.imag.clear();
        return;
    }
    if (a.real.size() != count) {
        const std::size_t kept = a.real.size() < count ? a.real.size() : count;
        std::vector<double> more = valuesFor(r, count - kept);
        a.real.resize(kept);
        a.real.insert(a.real.end(), more.begin(), more.end());
    }
    if (!a.isComplex) a.imag.clear();
    else if (a.imag.size() != count) a.imag = valuesFor(r, count);
}

ArrayDescription denseDouble(std::vector<int> dims, ByteReader& r) {
    ArrayDescription a;
    a.dims = std::move(dims);
    settle(a, r);
    return a;
}

ArrayDescription text(const std::string& s) {
    ArrayDescription a;
    a.classId = mxCHAR_CLASS;
    a.dims = {1, static_cast<int>(s.size())};
    for (char ch : s) a.real.push_back(static_cast<double>(static_cast<unsigned char>(ch)));
    return a;
}

// ---- Inputs of a call of natural shape, bent one at a time ----------------

// Another shape with the same elements, or a few fewer or more.
std::vector<int> reshaped(const std::vector<int>& dims, std::uint8_t how) {
    const int n = static_cast<int>(elementsOf(dims));
    switch (how % 6) {
        case 0: return {n, 1};
        case 1: return {1, n};
        case 2: return {1, 1, n};               // 3-D, first two singleton
        case 3: return {n > 0 ? n - 1 : 0, 1};  // one element short
        case 4: return {n + 1, 1};
        default: return dims.size() >= 2 ? std::vector<int>{dims[1], dims[0]} : dims;  // transposed
    }
}

void bend(ArrayDescription& a, ByteReader& r) {
    const std::uint8_t how = r.byte();
    if (how < 176) return;  // most inputs stay as they are
    switch (how % 10) {
        case 0: a.classId = r.pick(kClasses); break;
        case 1: a.isComplex = true; break;
        case 2:
            a.isSparse = true;
            if (a.dims.size() == 3) a.dims = {a.dims[0], a.dims[1] * a.dims[2]};
            break;
        case 3: a.dims = reshaped(a.dims, r.byte()); break;
        case 4: a.dims = {0, 0}; break;
        case 5: a.dims = {0, kLargestDimension}; break;
        case 6: a.dims = {kLargestDimension, 0, 2}; break;
        case 7: a.classId = mxLOGICAL_CLASS; break;
        case 8: a = text(r.pick(kMethodValues)); return;
        default: a.dims = {1, 1}; break;
    }
    settle(a, r);
}

// dim or numLag: usually the size the arrays were shaped for, as a double;
// sometimes a far-off size, or the same size in another class or shape.
ArrayDescription sizeInput(double shapedFor, ByteReader& r) {
    const std::uint8_t choice = r.byte();
    ArrayDescription a = standin::scalarOf(mxDOUBLE_CLASS, choice < 160 ? shapedFor : r.pick(kSpecialSizes));
    const std::uint8_t form = r.byte();
    if (form >= 192) {
        switch (form % 6) {
            case 0: a.classId = r.pick(kClasses); break;
            case 1: a.isComplex = true; a.imag = {form % 12 == 1 ? 0.0 : 1.0}; break;
            case 2: a.isSparse = true; break;
            case 3: a.dims = {1, 2}; a.real.push_back(a.real[0]); break;
            case 4: a.dims = {0, 1}; a.real.clear(); break;
            default: a.dims = {1, 1, 1}; break;
        }
        settle(a, r);
    }
    return a;
}

ArrayDescription optionValue(ByteReader& r) {
    const std::uint8_t kind = r.byte();
    if (kind % 2 == 0) return text(r.pick(kMethodValues));
    ArrayDescription a = standin::scalarOf(mxDOUBLE_CLASS, kind < 128 ? static_cast<double>(kind % 9) : r.pick(kSpecialSizes));
    if (kind % 8 == 7) {
        a.classId = r.pick(kClasses);
        settle(a, r);
    } else if (kind % 16 == 5) {
        a.isComplex = true;
        a.imag = {0.0};
    } else if (kind % 32 == 3) {
        a = text("4");
    } else if (kind % 32 == 9) {
        a.dims = {1, 2};
        a.real = {1.0, 2.0};
    }
    return a;
}

ArrayDescription optionName(ByteReader& r) {
    const std::uint8_t kind = r.byte();
    if (kind < 224) return text(r.pick(kOptionNames));
    ArrayDescription a;
    switch (kind % 4) {
        case 0: a = standin::scalarOf(mxDOUBLE_CLASS, 7.0); break;
        case 1: a = standin::cellArray({1, 1}); break;
        case 2:  // two rows: "Me" over "th"
            a = text("Mteh");
            a.dims = {2, 2};
            break;
        default: a = text("Method"); a.real[1] = 0.0; break;  // a NUL inside the name
    }
    return a;
}

void appendOptions(GatewayCall& call, ByteReader& r) {
    const std::uint8_t count = r.byte();
    const int pairs = count % 4 == 3 ? 1 : count % 4;
    for (int k = 0; k < pairs; ++k) {
        call.inputs.push_back(optionName(r));
        call.inputs.push_back(optionValue(r));
    }
    if (count % 4 == 3 || count >= 240) call.inputs.push_back(optionName(r));  // a name without its value
}

// Work of a call in units of about numLag^2 * dim^7 * T, the reference
// engine's count of operations (the other methods do no more).
double callCost(int dim, int numLag, int T) {
    return std::pow(static_cast<double>(dim), 7) * numLag * numLag * (T > 1 ? T : 1);
}

// Budgets in those units: a good call is mostly a matter of milliseconds
// under the sanitizers, and now and then up to about half a second.
constexpr double kCheapCall = 7e4, kExpensiveCall = 1e6;

void decodeShapedCall(GatewayCall& call, ByteReader& r) {
    static const int kDims[] = {2, 3, 1, 2, 4, 3, 0, 2, 1, 3, 4, 2, 5, 1, 3, 2};
    static const int kLags[] = {2, 3, 2, 4, 2, 3, 5, 1, 0, 2, 3, 2};
    static const int kSteps[] = {2, 1, 3, 0, 4, 2, 5, 1, 8, 3};
    int dim = r.pick(kDims), numLag = r.pick(kLags), T = r.pick(kSteps);
    const double budget = r.byte() >= 254 ? kExpensiveCall : kCheapCall;
    while (T > 1 && callCost(dim, numLag, T) > budget) T /= 2;
    while (dim > 2 && callCost(dim, numLag, T) > budget) --dim;
    while (numLag > 2 && callCost(dim, numLag, T) > budget) --numLag;
    const int dimE = dim * numLag;

    std::vector<ArrayDescription> in(kInputPositions);
    in[0] = denseDouble({dim, T}, r);
    in[1] = denseDouble({dim, T}, r);
    in[2] = denseDouble({dim, dim}, r);
    in[3] = denseDouble({dimE, T}, r);
    in[4] = denseDouble({dimE, dimE, T}, r);
    in[kDimPosition] = sizeInput(dim, r);
    in[kNumLagPosition] = sizeInput(numLag, r);
    in[7] = denseDouble({dim, dim}, r);
    for (std::size_t k = 0; k < kInputPositions; ++k)
        if (k != kDimPosition && k != kNumLagPosition) bend(in[k], r);

    // Sometimes far more time steps than the data holds: xt empty along its
    // rows, with a huge number of columns.
    const std::uint8_t steps = r.byte();
    if (steps >= 232) {
        static const int kManySteps[] = {kLargestDimension, 65536, 1048576, 46341};
        in[kXtPosition].dims = {0, r.pick(kManySteps)};
        settle(in[kXtPosition], r);
    }
    // Now and then fewer than eight inputs.
    const std::uint8_t drop = r.byte();
    if (drop >= 248) in.resize(drop % kInputPositions);
    call.inputs = std::move(in);
    if (call.inputs.size() == kInputPositions) appendOptions(call, r);
}

// ---- Calls of the named functions -------------------------------------------

const char* const kNamedFunctions[] = {"moments", "moments_add", "objective", "fit", "version", "nosuch", "FIT",
                                       "Moments", "noise", "hessian"};
const char* const kMomentsFields[] = {"dim",     "numLag", "T",     "skipped",       "centered",   "xtp1_xtp1",
                                      "xtp1_xt", "xt_xt",  "xtp1_posMeanE", "xt_posMeanE", "posCovE"};
constexpr std::size_t kSkippedField = 3, kCenteredField = 4, kFirstSumField = 5;
constexpr std::size_t kMomentsFieldCount = sizeof kMomentsFields / sizeof kMomentsFields[0];
const char* const kNamedOptionNames[] = {"Threads", "Centered", "centered", "MaxIterations", "GradientTolerance",
                                         "Display", "display", "Method", "", "InvLambda", "Noise", "Form", "Ridge",
                                         "Prior", "L1", "MaxSpectralRadius", "Fixed", "StepWeights",
                                         "SkipNonFinite"};
const char* const kDisplayValues[] = {"off", "iter", "ITER", "on", ""};
const char* const kInvLambdaValues[] = {"reciprocalDiagonal", "inverse", "INVERSE", "inv", ""};
const char* const kNoiseValues[] = {"fixed", "diagonal", "full", "Full", "none"};
const char* const kFormValues[] = {"diagonal", "full", "fixed", "FULL"};
const double kPenaltyValues[] = {0.0, 0.5, 1e-3, 2.0, -1.0, kNaN, kInf, 1e300};
const double kRadiusValues[] = {0.5, 1.0, 0.9, 2.0, 0.0, -1.0, kInf, 1e-300, 1e-3};

std::string lowered(const char* name) {
    std::string text(name);
    for (char& ch : text) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    return text;
}

// A moments struct of the documented fields and shapes for dim, numLag and
// T, with free values (the sums need not come from any data). One byte of
// flags: centered (bit 0), no skipped field as in earlier versions (bit 1),
// T half a step more as from step weights (bit 2), skipped 0 to 3 (bits 3-4).
ArrayDescription momentsStruct(int dim, int numLag, int T, ByteReader& r) {
    const int dimE = dim * numLag;
    const std::uint8_t flags = r.byte();
    const bool withSkipped = (flags & 2) == 0;
    ArrayDescription M = standin::structArray({1, 1});
    const std::vector<int> shapes[] = {{dim, dim}, {dim, dim}, {dim, dim}, {dim, dimE}, {dim, dimE}, {dimE, dimE}};
    for (std::size_t f = 0; f < kMomentsFieldCount; ++f) {
        if (f == kSkippedField && !withSkipped) continue;
        M.fieldNames.push_back(kMomentsFields[f]);
        ArrayDescription value;
        if (f == 0 || f == 1) value = standin::scalarOf(mxDOUBLE_CLASS, f == 0 ? dim : numLag);
        else if (f == 2) value = standin::scalarOf(mxDOUBLE_CLASS, T + ((flags & 4) != 0 ? 0.5 : 0.0));
        else if (f == kSkippedField) value = standin::scalarOf(mxDOUBLE_CLASS, (flags >> 3) % 4);
        else if (f == kCenteredField) value = standin::scalarOf(mxLOGICAL_CLASS, flags % 2);
        else value = denseDouble(shapes[f - kFirstSumField], r);
        M.fieldValues.push_back(std::move(value));
    }
    return M;
}

// Most structs stay as they are; the others lose a field, get a field of
// another class or shape or value, or are no moments struct at all.
void bendMoments(ArrayDescription& M, ByteReader& r) {
    const std::uint8_t how = r.byte();
    if (how < 192) return;
    const std::size_t field = r.byte() % M.fieldValues.size();
    switch (how % 8) {
        case 0:
            M.fieldNames.erase(M.fieldNames.begin() + static_cast<long>(field));
            M.fieldValues.erase(M.fieldValues.begin() + static_cast<long>(field));
            break;
        case 1: bend(M.fieldValues[field], r); break;
        case 2: M.fieldValues[field] = standin::scalarOf(mxDOUBLE_CLASS, r.pick(kSpecialSizes)); break;
        case 3: M.fieldValues[field].assigned = false; break;
        case 4: {
            M.dims = {1, 2};
            const std::vector<ArrayDescription> again = M.fieldValues;
            M.fieldValues.insert(M.fieldValues.end(), again.begin(), again.end());
            break;
        }
        case 5: M = standin::structArray({1, 1}); break;
        case 6: M = denseDouble({1, 1}, r); break;
        default: standin::fieldOf(M, "centered") = standin::scalarOf(mxDOUBLE_CLASS, r.pick(kSpecialSizes)); break;
    }
}

// A dim x dim mask of 'Fixed': logical from the bytes, or of another class
// or shape, or all true (every entry fixed).
ArrayDescription maskValue(std::uint8_t kind, int dim, ByteReader& r) {
    ArrayDescription a = denseDouble({kind % 4 == 2 ? dim + 1 : dim, dim}, r);
    if (kind % 4 != 1) a.classId = mxLOGICAL_CLASS;
    if (kind % 4 == 3) a.real.assign(a.real.size(), 1.0);
    return a;
}

// 'StepWeights' for T steps: at least 0 from the bytes, or as a column, or
// with a negative or a zero weight.
ArrayDescription weightsValue(std::uint8_t kind, int T, ByteReader& r) {
    ArrayDescription a = denseDouble(kind % 4 == 1 ? std::vector<int>{T, 1} : std::vector<int>{1, T}, r);
    for (double& v : a.real) v = std::fabs(v);
    if (!a.real.empty() && kind % 4 == 2) a.real[kind % a.real.size()] = -1.0;
    if (!a.real.empty() && kind % 4 == 3) a.real[kind % a.real.size()] = 0.0;
    return a;
}

// Lambda made symmetric and diagonally dominant with a positive diagonal (so
// positive definite), or diagonal and positive; an array bent out of a real
// double square stays as it is.
void makeDefinite(ArrayDescription& L, bool full) {
    if (L.classId != mxDOUBLE_CLASS || L.isComplex || L.isSparse || L.dims.size() != 2 || L.dims[0] != L.dims[1])
        return;
    const std::size_t n = static_cast<std::size_t>(L.dims[0]);
    for (std::size_t i = 0; i < n; ++i) {
        double offDiagonal = 0;
        for (std::size_t j = 0; j < n; ++j) {
            if (i == j) continue;
            double& entry = L.real[i + j * n];
            entry = full ? (j < i ? L.real[j + i * n] : entry) : 0.0;
            if (!std::isfinite(entry)) entry = 0.5;
            offDiagonal += std::fabs(entry);
        }
        const double d = L.real[i * (n + 1)];
        L.real[i * (n + 1)] = (std::isfinite(d) ? std::fabs(d) : 1.0) + offDiagonal + 0.25;
    }
}

ArrayDescription namedOptionValue(const std::string& name, int dim, int T, ByteReader& r) {
    const std::uint8_t kind = r.byte();
    if (kind >= 224) return optionValue(r);  // anything, mostly wrong
    if (name == "display") return text(r.pick(kDisplayValues));
    if (name == "invlambda") return text(r.pick(kInvLambdaValues));
    if (name == "noise") return text(r.pick(kNoiseValues));
    if (name == "form") return text(r.pick(kFormValues));
    if (name == "centered" || name == "skipnonfinite")
        return standin::scalarOf(kind % 2 ? mxLOGICAL_CLASS : mxDOUBLE_CLASS, kind % 3 == 2 ? 2 : kind % 2);
    if (name == "gradienttolerance") return standin::scalarOf(mxDOUBLE_CLASS, kind % 4 == 0 ? 0.0 : std::pow(10.0, -(kind % 13)));
    if (name == "ridge" || name == "l1") return standin::scalarOf(mxDOUBLE_CLASS, kPenaltyValues[kind % 8]);
    if (name == "maxspectralradius") return standin::scalarOf(mxDOUBLE_CLASS, kRadiusValues[kind % 9]);
    if (name == "fixed") return maskValue(kind, dim, r);
    if (name == "prior") {
        ArrayDescription a = denseDouble({dim, kind % 3 == 1 ? dim + 1 : dim}, r);
        if (!a.real.empty() && kind % 3 == 2) a.real[0] = kNaN;
        return a;
    }
    if (name == "stepweights") return weightsValue(kind, T, r);
    // Threads, MaxIterations: small counts keep the calls cheap.
    return standin::scalarOf(mxDOUBLE_CLASS, static_cast<double>(kind % 5));
}

void appendNamedOptions(GatewayCall& call, int dim, int T, ByteReader& r) {
    const int pairs = r.byte() % 4;
    for (int k = 0; k < pairs; ++k) {
        const char* name = r.pick(kNamedOptionNames);
        call.inputs.push_back(text(name));
        call.inputs.push_back(namedOptionValue(lowered(name), dim, T, r));
    }
    if (r.byte() >= 240) call.inputs.push_back(text(r.pick(kNamedOptionNames)));  // a name without its value
}

void decodeNamedCall(GatewayCall& call, ByteReader& r) {
    static const int kDims[] = {2, 3, 1, 2, 4, 0, 5, 3};
    static const int kLags[] = {2, 3, 2, 4, 1, 0, 5, 3};
    static const int kSteps[] = {3, 1, 0, 5, 8, 2};
    const std::string function = lowered(r.pick(kNamedFunctions));
    const int dim = r.pick(kDims), numLag = r.pick(kLags), T = r.pick(kSteps);
    const int dimE = dim * numLag;
    call.inputs.push_back(text(function == "fit" ? "fit" : function));
    if (function == "moments") {
        call.inputs.push_back(denseDouble({dim, T}, r));
        call.inputs.push_back(denseDouble({dim, T}, r));
        call.inputs.push_back(denseDouble({dimE, T}, r));
        call.inputs.push_back(denseDouble({dimE, dimE, T}, r));
        for (std::size_t k = 1; k <= 4; ++k) bend(call.inputs[k], r);
        call.inputs.push_back(sizeInput(dim, r));
        call.inputs.push_back(sizeInput(numLag, r));
        appendNamedOptions(call, dim, T, r);
    } else if (function == "moments_add") {
        const int count = r.byte() % 4;  // 0 to 3 structs after the first
        for (int k = 0; k <= count; ++k) {
            const int otherDim = r.byte() >= 224 ? r.pick(kDims) : dim;
            ArrayDescription M = momentsStruct(otherDim, numLag, T, r);
            bendMoments(M, r);
            call.inputs.push_back(std::move(M));
        }
    } else if (function == "objective" || function == "fit" || function == "noise" || function == "hessian") {
        ArrayDescription M = momentsStruct(dim, numLag, T, r);
        bendMoments(M, r);
        call.inputs.push_back(std::move(M));
        // A and Lambda (tarvex_noise takes A alone); Lambda as drawn, or made
        // one whose W the fit accepts.
        for (int k = 0; k < (function == "noise" ? 1 : 2); ++k) {
            call.inputs.push_back(denseDouble({dim, dim}, r));
            bend(call.inputs.back(), r);
        }
        if (function != "noise") {
            const std::uint8_t form = r.byte();
            if (form >= 64) makeDefinite(call.inputs.back(), form % 2 == 1);
        }
        if (function != "fit") {
            appendNamedOptions(call, dim, T, r);
        } else {
            // A fit of free moments may run far: at most a few iterations.
            call.inputs.push_back(text("MaxIterations"));
            call.inputs.push_back(standin::scalarOf(mxDOUBLE_CLASS, r.byte() % 12));
            appendNamedOptions(call, dim, T, r);
            for (std::size_t k = 4; k + 1 < call.inputs.size(); k += 2)
                if (lowered(std::string(call.inputs[k].real.begin(), call.inputs[k].real.end()).c_str()) ==
                        "maxiterations" &&
                    !(call.inputs[k + 1].classId == mxDOUBLE_CLASS && call.inputs[k + 1].real.size() == 1 &&
                      call.inputs[k + 1].real[0] <= 20))
                    call.inputs[k + 1] = standin::scalarOf(mxDOUBLE_CLASS, -1.0);  // refused, not run
        }
    } else if (r.byte() >= 200) {
        call.inputs.push_back(denseDouble({1, 1}, r));
    }
    if (r.byte() >= 248) call.inputs.resize(1 + r.byte() % call.inputs.size());
}

void decodeFreeCall(GatewayCall& call, ByteReader& r) {
    const int count = r.byte() % 11;
    for (int k = 0; k < count; ++k) {
        ArrayDescription a;
        const std::uint8_t shape = r.byte();
        a.classId = r.pick(kClasses);
        const int ndim = shape % 5;
        a.dims.clear();
        for (int d = 0; d < ndim; ++d) a.dims.push_back(r.pick(kFreeDimensions));
        a.isComplex = (shape & 0x20) != 0;
        a.isSparse = (shape & 0x40) != 0;
        settle(a, r);
        call.inputs.push_back(std::move(a));
    }
}

std::string describeArray(const ArrayDescription& a) {
    std::ostringstream out;
    out << standin::className(a.classId);
    for (std::size_t k = 0; k < a.dims.size(); ++k) out << (k == 0 ? " " : "x") << a.dims[k];
    if (a.isComplex) out << " complex";
    if (a.isSparse) out << " sparse";
    if (a.classId == mxCHAR_CLASS) {
        out << " '";
        for (double v : a.real) out << (v >= 32 && v < 127 ? static_cast<char>(v) : '?');
        out << "'";
    } else if (!a.real.empty()) {
        out.precision(17);
        out << " [";
        for (std::size_t k = 0; k < a.real.size() && k < 6; ++k) out << (k == 0 ? "" : " ") << a.real[k];
        out << (a.real.size() > 6 ? " ...]" : "]");
    }
    return out.str();
}

bool isModuleIdentifier(const std::string& id) {
    static const char* const kIds[] = {"Tarvex:nrhs",       "Tarvex:nlhs",          "Tarvex:notRealDouble",
                                       "Tarvex:badSize",    "Tarvex:badLag",        "Tarvex:tooLarge",
                                       "Tarvex:tooSmall",   "Tarvex:badOption",     "Tarvex:badShape",
                                       "Tarvex:badMoments", "Tarvex:momentsMismatch", "Tarvex:unknownFunction",
                                       "Tarvex:badLambda",  "Tarvex:noiseFailed",   "Tarvex:infeasibleBound",
                                       "Tarvex:boundUnreached"};
    for (const char* known : kIds)
        if (id == known) return true;
    return false;
}

// T as the host reports xt's second dimension (1 for a 1-D shape, 0 for none).
long long stepsOf(const ArrayDescription& xt) {
    if (xt.dims.size() >= 2) return xt.dims[1];
    return xt.dims.empty() ? 0 : 1;
}

bool isNamedCall(const GatewayCall& call) {
    return !call.inputs.empty() && call.inputs[0].classId == mxCHAR_CLASS;
}

bool isRealDouble(const standin::ArrayValue& v) {
    return v.classId == mxDOUBLE_CLASS && !v.isComplex && !v.isSparse;
}

// What a named function returns: M a struct, f a double scalar, g and A
// square doubles, info a struct, the version text.
std::string namedOutputFault(const GatewayCall& call, const standin::CallResult& result) {
    std::string function;
    for (double c : call.inputs[0].real) function += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const int wanted = call.nlhs > 0 ? call.nlhs : 0;
    for (int k = 0; k < wanted; ++k)
        if (static_cast<std::size_t>(k) >= result.outputs.size() || !result.outputs[k].assigned)
            return "output " + std::to_string(k + 1) + " of " + function + " was not returned";
    if (result.outputs.empty() || !result.outputs[0].assigned) return "";
    const standin::ArrayValue& first = result.outputs[0].value;
    if (function == "moments" || function == "moments_add") {
        if (first.classId != mxSTRUCT_CLASS || first.fieldNames.size() != kMomentsFieldCount ||
            standin::fieldValue(first, "skipped") == nullptr)
            return "M is not a moments struct";
    } else if (function == "objective") {
        if (!isRealDouble(first) || first.real.size() != 1) return "f is not a double scalar";
        if (wanted == 2) {
            const standin::ArrayValue& g = result.outputs[1].value;
            if (!isRealDouble(g) || g.dims.size() != 2 || g.dims[0] != g.dims[1]) return "g is not square";
        }
    } else if (function == "fit") {
        if (!isRealDouble(first) || first.dims.size() != 2 || first.dims[0] != first.dims[1]) return "A is not square";
        if (wanted == 2) {
            const standin::ArrayValue& info = result.outputs[1].value;
            if (info.classId != mxSTRUCT_CLASS || info.fieldNames.size() != 12) return "info is not the fit's struct";
            const standin::ArrayValue* reason = standin::fieldValue(info, "exitReason");
            const standin::ArrayValue* message = standin::fieldValue(info, "exitMessage");
            if (reason == nullptr || message == nullptr || reason->real.empty() || message->real.empty())
                return "the fit gave no reason";
        }
    } else if (function == "noise") {
        // Always symmetric bit for bit, with a positive, finite diagonal.
        if (!isRealDouble(first) || first.dims.size() != 2 || first.dims[0] != first.dims[1])
            return "Lambda is not square";
        const std::size_t n = static_cast<std::size_t>(first.dims[0]);
        for (std::size_t i = 0; i < n; ++i) {
            const double d = first.real[i * (n + 1)];
            if (!(d > 0) || !std::isfinite(d)) return "Lambda has a diagonal entry that is not positive";
            for (std::size_t j = 0; j < i; ++j)
                if (std::memcmp(&first.real[i + j * n], &first.real[j + i * n], sizeof(double)) != 0)
                    return "Lambda is not symmetric bit for bit";
        }
    } else if (function == "hessian") {
        if (!isRealDouble(first) || first.dims.size() != 2 || first.dims[0] != first.dims[1]) return "H is not square";
        const int n = static_cast<int>(std::lround(std::sqrt(static_cast<double>(first.dims[0]))));
        if (n * n != first.dims[0]) return "H is not dim^2 x dim^2";
    } else if (function == "version") {
        if (first.classId != mxCHAR_CLASS) return "the version is not text";
    } else {
        return function + " succeeded";
    }
    return "";
}

std::string outputFault(const GatewayCall& call, const standin::CallResult& result) {
    if (isNamedCall(call) && call.nlhs <= 2) return namedOutputFault(call, result);
    if (call.nlhs > 2) return "a call with nlhs > 2 succeeded";
    if (result.outputs.empty() || !result.outputs[0].assigned) return "gradA was not returned";
    const standin::ArrayValue& g = result.outputs[0].value;
    if (g.classId != mxDOUBLE_CLASS || g.isComplex || g.isSparse) return "gradA is not a real, full double array";
    if (g.dims.size() < 2 || g.dims.size() > 3 || g.dims[0] != g.dims[1]) return "gradA is not dim x dim x T";
    const long long T = g.dims.size() == 3 ? g.dims[2] : 1;
    if (call.inputs.size() > kXtPosition && T != stepsOf(call.inputs[kXtPosition]))
        return "gradA's third dimension is not xt's second dimension";
    if (call.nlhs == 2) {
        if (result.outputs.size() < 2 || !result.outputs[1].assigned) return "f was not returned";
        const standin::ArrayValue& f = result.outputs[1].value;
        if (f.classId != mxDOUBLE_CLASS || f.isComplex || f.isSparse) return "f is not a real, full double array";
        if (f.dims.size() != 2 || f.dims[0] != 1 || f.dims[1] != T) return "f is not 1 x T";
    }
    return "";
}

// What is wrong with the call's warnings; "" when nothing.
std::string warningFault(const standin::CallReport& report) {
    int outputsSet = 0;
    for (const standin::OutputSlot& slot : report.result.outputs) outputsSet += slot.assigned;
    for (std::size_t k = 0; k < report.warnings.size(); ++k) {
        const standin::CallWarning& warning = report.warnings[k];
        if (warning.id.rfind("Tarvex:", 0) != 0) return "a warning with identifier '" + warning.id + "'";
        if (warning.message.empty()) return "warning " + warning.id + " without a message";
        for (std::size_t j = 0; j < k; ++j)
            if (report.warnings[j].id == warning.id) return "warning " + warning.id + " raised twice";
        if (report.result.succeeded && warning.outputsSet != outputsSet)
            return "warning " + warning.id + " raised before the outputs were set";
    }
    return "";
}

}  // namespace

GatewayCall decodeGatewayCall(const std::uint8_t* data, std::size_t size) {
    ByteReader r(data, size);
    GatewayCall call;
    const std::uint8_t header = r.byte();
    call.nlhs = header % 4;
    if ((header >> 2) % 4 == 3)
        decodeFreeCall(call, r);
    else if ((header >> 4) % 4 == 3)
        decodeNamedCall(call, r);
    else
        decodeShapedCall(call, r);
    // f holds one double per time step and is allocated for real: with
    // millions of steps (possible when dim is 0) it is the caller's request,
    // not the module's fault, that exhausts the fuzzer's memory.
    if (call.nlhs == 2 && call.inputs.size() > kXtPosition && stepsOf(call.inputs[kXtPosition]) > kMaxObjectiveSteps)
        call.nlhs = 1;
    call.pressCtrlC = size > 0 && data[size - 1] % 8 == 5;
    call.warningsAsErrors = size > 0 && data[size - 1] % 8 == 6;
    return call;
}

std::string gatewayOutcomeFault(const GatewayCall& call, const standin::CallReport& report) {
    std::string fault;
    const standin::CallResult& result = report.result;
    if (result.succeeded) {
        fault = outputFault(call, result);
    } else if (report.errorFromWarning) {
        if (!call.warningsAsErrors) fault = "a warning ended the call without being made an error";
        else if (result.id.rfind("Tarvex:", 0) != 0) fault = "a warning made an error has identifier " + result.id;
    } else if (result.id.empty()) {
        if (result.message != "k must be larger than 2.") fault = "mexErrMsgTxt with an unexpected message";
    } else if (result.id == "Tarvex:interrupted") {
        if (!call.pressCtrlC) fault = "interrupted without Ctrl-C";
    } else if (!isModuleIdentifier(result.id)) {
        // Host identifiers (an exception escaped, an output unassigned or
        // bogus) are faults, and so are outOfMemory and internal: the
        // arrays here are tiny, so neither can be legitimate.
        fault = "the call ended with identifier " + result.id;
    } else if (result.message.empty()) {
        fault = "an error without a message";
    }
    if (fault.empty()) fault = warningFault(report);
    if (fault.empty() && report.leakedArrays != 0)
        fault = std::to_string(report.leakedArrays) + " host array(s) leaked";
    if (fault.empty() && !report.alteredInputs.empty())
        fault = "input " + std::to_string(report.alteredInputs[0] + 1) + " was altered";
    return fault;
}

std::string describeGatewayCall(const GatewayCall& call) {
    std::ostringstream out;
    out << "nlhs " << call.nlhs << ", " << call.inputs.size() << " inputs" << (call.pressCtrlC ? ", Ctrl-C" : "")
        << (call.warningsAsErrors ? ", warnings as errors" : "")
        << "\n";
    for (std::size_t k = 0; k < call.inputs.size(); ++k)
        out << "  " << k + 1 << ": " << describeArray(call.inputs[k]) << '\n';
    return out.str();
}

}  // namespace tarvexfuzz
