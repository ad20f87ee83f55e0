/*
 * Builds the table of calls made by function name (moments, moments_add, objective, noise,
 * hessian, fit, version) and checks what such a call returned against the engine run directly on
 * the same inputs. Inputs come from seeded generators, and moments structs are made by running the
 * engine while the table is built. A case gets the function's name as an extra first input and
 * expects either success or an error identifier with fragments of its message. The comparison
 * strips that name, reads the option pairs itself, computes outputs and warnings, and reports the
 * first difference as text.
 */
#include "mstep_cases.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "fit_penalty.h"
#include "host_call.h"
#include "joint_fit.h"
#include "moments/moments.h"
#include "worker_ranges.h"
#include "summed/hessian.h"
#include "summed/negative_objective.h"
#include "summed/noise.h"
#include "summed/summed_objective.h"
#include "summed/weights.h"
#include "tarvex_cases.h"
#include "transition_fit.h"

namespace standin {

namespace {

ArrayValue scalarValue(mxClassID classId, double value) {
    ArrayValue v;
    v.classId = classId;
    v.dims = {1, 1};
    v.real = {value};
    return v;
}

ArrayValue matrixValue(const tarvex::Matrix& M) {
    ArrayValue v;
    v.dims = {static_cast<int>(M.size1()), static_cast<int>(M.size2())};
    v.real.assign(M.size1() * M.size2(), 0.0);
    if (!v.real.empty()) tarvex::storeColumnMajor(M, v.real.data());
    return v;
}

// Takes the values as they are, already by columns, and does not check that rows times cols
// matches their count. The caller has to pass a consistent shape, such as {} with 1 x 0 for an
// empty history.
ArrayValue columnMajorValue(const std::vector<double>& values, int rows, int cols) {
    ArrayValue v;
    v.dims = {rows, cols};
    v.real = values;
    return v;
}

// Each byte goes through unsigned char first, so a byte such as 0xE9 becomes 233 and not -23 where
// char is signed. Empty text gives 1 x 0.
ArrayValue textValue(const std::string& text) {
    ArrayValue v;
    v.classId = mxCHAR_CLASS;
    v.dims = {1, static_cast<int>(text.size())};
    for (char ch : text) v.real.push_back(static_cast<double>(static_cast<unsigned char>(ch)));
    return v;
}

// Makes a 1 x 1 struct whose fieldNames and fieldValues run in parallel, in the order given. real
// holds a single 0 for the one element. The vector is taken by value so that the field values can
// be moved out of it.
ArrayValue structValue(std::vector<std::pair<std::string, ArrayValue>> fields) {
    ArrayValue v;
    v.classId = mxSTRUCT_CLASS;
    v.dims = {1, 1};
    v.real = {0.0};
    for (auto& field : fields) {
        v.fieldNames.push_back(field.first);
        v.fieldValues.push_back(std::move(field.second));
    }
    return v;
}

// The field order matters to the cases below: the one for a missing field removes the last field
// and expects a message about posCovE, so posCovE has to stay last. momentsOf reads the fields
// back by name.
ArrayValue momentsValue(const tarvex::Moments& m) {
    return structValue({{"dim", scalarValue(mxDOUBLE_CLASS, static_cast<double>(m.dim))},
                        {"numLag", scalarValue(mxDOUBLE_CLASS, static_cast<double>(m.numLag))},
                        {"T", scalarValue(mxDOUBLE_CLASS, m.T)},
                        {"skipped", scalarValue(mxDOUBLE_CLASS, static_cast<double>(m.skipped))},
                        {"centered", scalarValue(mxLOGICAL_CLASS, m.centered ? 1.0 : 0.0)},
                        {"xtp1_xtp1", matrixValue(m.xtp1_xtp1)},
                        {"xtp1_xt", matrixValue(m.xtp1_xt)},
                        {"xt_xt", matrixValue(m.xt_xt)},
                        {"xtp1_posMeanE", matrixValue(m.xtp1_posMeanE)},
                        {"xt_posMeanE", matrixValue(m.xt_posMeanE)},
                        {"posCovE", matrixValue(m.posCovE)}});
}

// tolower is undefined for negative arguments other than EOF, hence the cast to unsigned char
// before the call.
std::string lowered(std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

// Cuts the fraction off toward zero, so 0.5 gives 0, which is also what the numLag cases below
// expect of the called function. Empty input throws from at(0). The value has to be finite and not
// negative, because converting NaN or -1 to size_t is undefined.
std::size_t sizeOf(const ArrayDescription& desc) {
    return static_cast<std::size_t>(std::trunc(desc.real.at(0)));
}

std::string textOf(const ArrayDescription& desc) {
    std::string text;
    for (double v : desc.real) text += static_cast<char>(v);
    return text;
}

tarvex::Matrix matrixOf(const ArrayDescription& desc, std::size_t rows, std::size_t cols) {
    return tarvex::matrixFromColumnMajor(desc.real.data(), rows, cols);
}

// The engine's moments of tarvex_moments' inputs (positions 0..5), on the
// calling thread alone, and what its checks found.
tarvex::Moments engineMoments(const std::vector<ArrayDescription>& in, const tarvex::MomentsOptions& options,
                              tarvex::MomentsChecks* checks = nullptr) {
    const std::size_t dim = sizeOf(in[4]), numLag = sizeOf(in[5]);
    // T is the number of columns of xt, the second input, and not of xtp1. That is why the case
    // with extra columns in xtp1 still sums 4 steps. A description with fewer than two dims counts
    // as one step.
    const std::size_t T = in[1].dims.size() >= 2 ? static_cast<std::size_t>(in[1].dims[1]) : 1;
    const tarvex::StepArrays steps{in[0].real.data(), in[1].real.data(), in[2].real.data(), in[3].real.data(), T};
    tarvex::CallWorkers one(1, nullptr);
    return tarvex::computeMoments(steps, dim, numLag, options, one, checks);
}

tarvex::Moments engineMoments(const std::vector<ArrayDescription>& in, bool centered) {
    tarvex::MomentsOptions options;
    options.centered = centered;
    return engineMoments(in, options);
}

bool hasField(const ArrayDescription& M, const std::string& name) {
    return std::find(M.fieldNames.begin(), M.fieldNames.end(), name) != M.fieldNames.end();
}

// Reverses momentsValue. It does no validation: a struct with a missing sum or a sum of the wrong
// shape must not get here, since matrixOf reads as many values as dim and numLag imply.
tarvex::Moments momentsOf(ArrayDescription M) {
    tarvex::Moments m;
    m.dim = sizeOf(fieldOf(M, "dim"));
    m.numLag = sizeOf(fieldOf(M, "numLag"));
    m.T = fieldOf(M, "T").real.at(0);
    m.skipped = hasField(M, "skipped") ? sizeOf(fieldOf(M, "skipped")) : 0;  // structs of earlier versions have none
    m.centered = fieldOf(M, "centered").real.at(0) != 0.0;
    // dimE is dim times numLag: with dim 3 and numLag 3 it is 9, so xtp1_posMeanE is read as 3 x 9
    // and posCovE as 9 x 9. With numLag 1 it equals dim.
    const std::size_t dim = m.dim, dimE = m.dim * m.numLag;
    m.xtp1_xtp1 = matrixOf(fieldOf(M, "xtp1_xtp1"), dim, dim);
    m.xtp1_xt = matrixOf(fieldOf(M, "xtp1_xt"), dim, dim);
    m.xt_xt = matrixOf(fieldOf(M, "xt_xt"), dim, dim);
    m.xtp1_posMeanE = matrixOf(fieldOf(M, "xtp1_posMeanE"), dim, dimE);
    m.xt_posMeanE = matrixOf(fieldOf(M, "xt_posMeanE"), dim, dimE);
    m.posCovE = matrixOf(fieldOf(M, "posCovE"), dimE, dimE);
    return m;
}

ArrayDescription number(double value) { return scalarOf(mxDOUBLE_CLASS, value); }

// A moments struct as an earlier version made it: without `skipped`.
ArrayDescription withoutSkipped(ArrayDescription M) {
    // Names and values are parallel lists, so both lose the same index; erasing from one alone
    // would pair later names with the wrong values. The entry that slides into place f is passed
    // over, which does no harm because the field names of a struct are distinct.
    for (std::size_t f = 0; f < M.fieldNames.size(); ++f)
        if (M.fieldNames[f] == "skipped") {
            M.fieldNames.erase(M.fieldNames.begin() + static_cast<std::ptrdiff_t>(f));
            M.fieldValues.erase(M.fieldValues.begin() + static_cast<std::ptrdiff_t>(f));
        }
    return M;
}

// The struct with T and skipped set: moments of weighted steps with some left out.
ArrayDescription withSteps(ArrayDescription M, double T, double skipped) {
    fieldOf(M, "T") = number(T);
    fieldOf(M, "skipped") = number(skipped);
    return M;
}

// A dim x dim transition matrix and noise matrix of the fixed generator.
ArrayDescription squareOf(std::size_t dim, std::uint64_t seed, double scale) {
    const int n = static_cast<int>(dim);
    return doubleArray({n, n}, generatedValues(dim * dim, seed, scale));
}

// Diagonal entries become 1 + 2 * v, and the others keep v or become 0. Without diagonal set, the
// two triangles are generated separately, so the matrix is not symmetric; the fit cases use such a
// Lambda to provoke a refusal.
ArrayDescription lambdaOf(std::size_t dim, std::uint64_t seed, bool diagonal) {
    ArrayDescription L = squareOf(dim, seed, 0.2);
    for (std::size_t i = 0; i < dim; ++i)
        for (std::size_t j = 0; j < dim; ++j) {
            double& entry = L.real[i + j * dim];
            if (i == j) entry = 1.0 + 2.0 * entry;
            else if (diagonal) entry = 0.0;
        }
    return L;
}

// A symmetric positive definite dim x dim Lambda with off-diagonal entries
// (diagonally dominant).
ArrayDescription symmetricLambdaOf(std::size_t dim, std::uint64_t seed) {
    ArrayDescription L = squareOf(dim, seed, 0.3);
    for (std::size_t i = 0; i < dim; ++i)
        for (std::size_t j = 0; j < i; ++j) L.real[j + i * dim] = L.real[i + j * dim];
    // For dim 3 this gives 1.9 plus the generated value. If the generated values stay within the
    // scale 0.3, a diagonal entry is at least 1.6 while the other two in its row add up to at most
    // 0.6 in size.
    for (std::size_t i = 0; i < dim; ++i) L.real[i + i * dim] = 1.0 + static_cast<double>(dim) * 0.3 + L.real[i + i * dim];
    return L;
}

// Lambda with entry (i, j) (0-based) set.
ArrayDescription withEntry(ArrayDescription L, std::size_t i, std::size_t j, double value) {
    // Indices here count from 0 while the expected messages count from 1: withEntry(full, 1, 0,
    // 0.5) changes what a message calls Lambda(2,1). An index past the end of the storage throws
    // from at.
    const std::size_t dim = static_cast<std::size_t>(L.dims.at(0));
    L.real.at(i + j * dim) = value;
    return L;
}

std::vector<double> identityTimes3(double scale) { return {scale, 0, 0, 0, scale, 0, 0, 0, scale}; }

ArrayDescription withField(ArrayDescription M, const std::string& name, ArrayDescription value) {
    fieldOf(M, name) = std::move(value);
    return M;
}

// Puts the values on the main diagonal of an n x cols matrix of zeros; a negative cols means
// square. diagonalOf({1.8, 0, 0}, 9) is 3 x 9 with 1.8 at index 0, the shape of xtp1_posMeanE for
// dim 3 and numLag 3. With fewer columns than values the surplus values are dropped.
ArrayDescription diagonalOf(std::vector<double> diagonal, int cols = -1) {
    const int n = static_cast<int>(diagonal.size());
    const int c = cols < 0 ? n : cols;
    std::vector<double> values(static_cast<std::size_t>(n * c), 0.0);
    for (int k = 0; k < n && k < c; ++k) values[static_cast<std::size_t>(k + k * n)] = diagonal[static_cast<std::size_t>(k)];
    return doubleArray({n, c}, values);
}

}  // namespace

// Picks the six inputs of moments out of goodInputs' list, in the order engineMoments reads them.
// Another order here would break the fixed positions there and in the cases, such as in[3] for
// posCovE.
std::vector<ArrayDescription> momentsInputs(std::size_t dim, std::size_t numLag, std::size_t T, std::uint64_t seed) {
    const std::vector<ArrayDescription> all = goodInputs(dim, numLag, T, seed);
    return {all[kXtp1], all[kXt], all[kPosMeanE], all[kPosCovE], all[kDim], all[kNumLag]};
}

// The engine is run here, at the time the cases are built, so the structs given to the other
// functions do not depend on an earlier call by name having worked.
ArrayDescription momentsStruct(const std::vector<ArrayDescription>& inputs, bool centered) {
    return asInput(momentsValue(engineMoments(inputs, centered)));
}

// Shifts the inputs by one place. The messages expected below do not count the name: posCovE is
// in[3] before this insertion and is still called input 4.
std::vector<ArrayDescription> namedInputs(const std::string& name, std::vector<ArrayDescription> inputs) {
    inputs.insert(inputs.begin(), textArray(name));
    return inputs;
}

bool callsNamedFunction(const CallCase& call) {
    return !call.inputs.empty() && call.inputs[0].classId == mxCHAR_CLASS;
}

std::vector<CallCase> namedCallCases() {
    std::vector<CallCase> cases;
    // Expects success without naming a warning; what the call returns is compared with the engine
    // later, in namedOutputMismatch. Cases that should warn are pushed directly, with the
    // expectation wrapped in warning().
    auto good = [&](std::string name, const std::string& function, std::vector<ArrayDescription> in, int nlhs) {
        cases.push_back(makeCase(std::move(name), namedInputs(function, std::move(in)), nlhs, expectSuccess()));
    };
    // The expected error carries an identifier and fragments of its text, so a case can pin down
    // which input was blamed, and not merely that the call failed.
    auto bad = [&](std::string name, const std::string& function, std::vector<ArrayDescription> in, int nlhs,
                   Expectation expected) {
        cases.push_back(makeCase(std::move(name), namedInputs(function, std::move(in)), nlhs, std::move(expected)));
    };
    auto with = [](std::vector<ArrayDescription> in, std::vector<ArrayDescription> more) {
        in.insert(in.end(), more.begin(), more.end());
        return in;
    };

    // ---- tarvex_moments ----
    const std::vector<ArrayDescription> data = momentsInputs(3, 3, 4, 300);
    // data has dim 3, numLag 3 and T 4, so xt is 3 x 4, posMeanE is 9 x 4, and posCovE has 4 pages
    // of 9 x 9. The sizes and indices in the cases below come from these numbers.
    good("moments-dim3-lag3-T4", "moments", data, 1);
    good("moments-dim2-lag2-T5-threads3", "moments", with(momentsInputs(2, 2, 5, 301), {textArray("Threads"), number(3)}),
         1);
    good("moments-centered", "moments", with(data, {textArray("centered"), scalarOf(mxLOGICAL_CLASS, 1)}), 1);
    // An nlhs of 0 is a statement without an output. One output slot still exists then, and
    // namedOutputMismatch lets it stay unassigned.
    good("moments-not-centered-as-0", "moments", with(data, {textArray("Centered"), number(0)}), 0);
    good("moments-T0", "moments", momentsInputs(3, 2, 0, 302), 1);
    good("moments-dim1-lag4", "moments", momentsInputs(1, 4, 3, 303), 1);
    good("moments-lag1-dim3-T4", "moments", momentsInputs(3, 1, 4, 304), 1);
    good("moments-lag1-centered-threads2", "moments",
         with(momentsInputs(2, 1, 70, 305), {textArray("Centered"), number(1), textArray("Threads"), number(2)}), 1);
    {
        // xtp1 grows from 12 to 18 values, two whole columns more than the 4 steps. The engine
        // takes T from xt, so the expected sums are those of the first 4 columns.
        std::vector<ArrayDescription> wide = data;
        wide[0].dims = {3, 6};
        wide[0].real.resize(18, 0.25);  // columns beyond T are ignored
        good("moments-extra-columns", "moments", wide, 1);
    }
    bad("moments-nrhs-5", "moments", std::vector<ArrayDescription>(data.begin(), data.end() - 1), 1,
        expectError("Tarvex:nrhs", {"tarvex_moments"}));
    bad("moments-nlhs-2", "moments", data, 2, expectError("Tarvex:nlhs"));
    {
        std::vector<ArrayDescription> in = data;
        in[3] = withClass(in[3], mxSINGLE_CLASS);
        bad("moments-posCovE-single", "moments", in, 1, expectError("Tarvex:notRealDouble", {"posCovE (input 4)"}));
        in = data;
        in[1].dims = {2, 4};
        in[1].real.resize(8);
        bad("moments-xt-wrong-rows", "moments", in, 1, expectError("Tarvex:badShape", {"xt (input 2)", "is 2 x 4"}));
        in = data;
        // The rows are right but there are 3 columns for 4 steps, hence tooSmall and not the
        // badShape that a wrong row count gives.
        in[2].dims = {9, 3};
        in[2].real.resize(27);
        bad("moments-posMeanE-short", "moments", in, 1, expectError("Tarvex:tooSmall", {"posMeanE (input 3)"}));
        in = data;
        in[5] = number(0);
        bad("moments-numLag-0", "moments", in, 1, expectError("Tarvex:badLag", {"input 6", "at least 1"}));
        // The fraction is cut off before the range test, so 0.5 is refused as lag 0 and not as a
        // fraction; sizeOf above does the same.
        in[5] = number(0.5);
        bad("moments-numLag-0.5-is-zero", "moments", in, 1, expectError("Tarvex:badLag"));
        in[5] = number(1);  // the data are of numLag 3: dimE is now 3
        bad("moments-numLag-1-for-lag-3-data", "moments", in, 1,
            expectError("Tarvex:badShape", {"posMeanE (input 3)", "3 x 4", "is 9 x 4"}));
        in = data;
        in[4] = number(std::numeric_limits<double>::quiet_NaN());
        bad("moments-dim-nan", "moments", in, 1, expectError("Tarvex:badSize", {"dim (input 5)"}));
    }
    // These are appended to good data, so the option pair is the sole fault. One name has no
    // value, and three entries try Centered with something other than a single 0 or 1.
    const std::pair<const char*, std::vector<ArrayDescription>> momentsOptions[] = {
        {"unknown", {textArray("Method"), textArray("exact")}},
        {"dangling", {textArray("Threads")}},
        {"threads-negative", {textArray("Threads"), number(-1)}},
        {"centered-2", {textArray("Centered"), number(2)}},
        {"centered-text", {textArray("Centered"), textArray("yes")}},
        {"centered-pair", {textArray("Centered"), doubleArray({1, 2}, {1, 1})}},
    };
    for (const auto& option : momentsOptions)
        bad(std::string("moments-option-") + option.first, "moments", with(data, option.second), 1,
            expectError("Tarvex:badOption"));

    // Step weights and steps left out.
    {
        const ArrayDescription weights = textArray("StepWeights");
        good("moments-step-weights", "moments", with(data, {weights, doubleArray({1, 4}, {0.5, 2.0, 0.0, 1.25})}), 1);
        good("moments-step-weights-threads-3", "moments",
             with(momentsInputs(2, 2, 150, 306),
                  {weights, doubleArray({1, 150}, [] {
                       std::vector<double> w = generatedValues(150, 307, 2.0);
                       for (double& v : w) v = std::fabs(v);
                       return w;
                   }()), textArray("Threads"), number(3)}),
             1);
        std::vector<ArrayDescription> holes = data;
        const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
        // Columns are 3 long, so index 5 lies in step 2. In posCovE, 2 * 81 skips two pages, and
        // 40 = 4 + 4 * 9 is the middle diagonal entry of the third page. The holes are therefore
        // in steps 2 and 3.
        holes[0].real[1 * 3 + 2] = nan;      // xtp1(3, 2)
        holes[3].real[2 * 81 + 40] = inf;   // posCovE page 3
        // Exactly the two steps with holes have weight 0. If the call multiplied them in, 0 times
        // NaN or infinity would turn the sums into NaN.
        good("moments-weight-0-steps-are-not-read", "moments",
             with(holes, {weights, doubleArray({1, 4}, {1.0, 0.0, 0.0, 3.0})}), 1);
        good("moments-skip-non-finite", "moments", with(holes, {textArray("SkipNonFinite"), scalarOf(mxLOGICAL_CLASS, 1)}),
             1);
        // The weights take out just step 2; step 3 has weight 1 and an infinity, so it has to be
        // left out by SkipNonFinite. Both ways of dropping a step are at work in one call.
        good("moments-skip-non-finite-and-weights", "moments",
             with(holes, {textArray("skipnonfinite"), number(1), weights, doubleArray({1, 4}, {2.0, 0.0, 1.0, 0.5}),
                          textArray("Threads"), number(2)}),
             1);
        good("moments-non-finite-summed-without-skip", "moments", holes, 1);
        std::vector<ArrayDescription> lag1 = momentsInputs(3, 1, 5, 308);
        lag1[2].real[4] = nan;
        good("moments-lag1-skip-non-finite", "moments", with(lag1, {textArray("SkipNonFinite"), number(1)}), 1);
        // Four weights are needed for the 4 steps of data. The logical, single and text entries
        // have the right shape, 1 x 4 (the word ones has four letters), so their class is what is
        // refused; the others break orientation, length, sign or finiteness.
        const std::pair<const char*, ArrayDescription> badWeights[] = {
            {"column", doubleArray({4, 1}, {1, 1, 1, 1})},
            {"short", doubleArray({1, 3}, {1, 1, 1})},
            {"negative", doubleArray({1, 4}, {1, -0.5, 1, 1})},
            {"nan", doubleArray({1, 4}, {1, nan, 1, 1})},
            {"inf", doubleArray({1, 4}, {1, 1, inf, 1})},
            {"logical", withClass(doubleArray({1, 4}, {1, 1, 0, 1}), mxLOGICAL_CLASS)},
            {"single", withClass(doubleArray({1, 4}, {1, 1, 0, 1}), mxSINGLE_CLASS)},
            {"text", textArray("ones")},
        };
        for (const auto& w : badWeights)
            bad(std::string("moments-step-weights-") + w.first, "moments", with(data, {weights, w.second}), 1,
                expectError("Tarvex:badOption", {"'StepWeights'"}));
        bad("moments-skip-non-finite-2", "moments", with(data, {textArray("SkipNonFinite"), number(2)}), 1,
            expectError("Tarvex:badOption", {"'SkipNonFinite'"}));
    }
    // Covariances where second moments belong, and negative variances with 'Centered'.
    {
        std::vector<ArrayDescription> covariances = momentsInputs(2, 2, 5, 309);
        // A second moment is at least the square of the mean, about 9 for a mean near 3. The pages
        // written below have 0.1 on the diagonal, which is plausible for a covariance and
        // impossible for such a second moment.
        for (double& v : covariances[2].real) v = 3.0 + v;
        for (std::size_t t = 0; t < 5; ++t)
            for (std::size_t p = 0; p < 4; ++p)
                for (std::size_t q = 0; q < 4; ++q) covariances[3].real[p + 4 * q + 16 * t] = p == q ? 0.1 : 0.0;
        cases.push_back(makeCase("moments-covariances-warn", namedInputs("moments", covariances), 1,
                                 warning(expectSuccess(), {"Tarvex:notSecondMoment"})));
        // With Centered the 0.1 is a proper variance, so the same data must pass without the
        // warning.
        good("moments-covariances-centered-silent", "moments",
             with(covariances, {textArray("Centered"), number(1)}), 1);
        // The cases above have already copied the data, so this change affects just the next one.
        covariances[3].real[5] = -0.1;  // page 1, entry (2, 2)
        cases.push_back(makeCase("moments-centered-negative-variance-warns", namedInputs("moments",
                                 with(covariances, {textArray("Centered"), number(1)})),
                                 1, warning(expectSuccess(), {"Tarvex:negativeVariance"})));
    }

    // ---- tarvex_moments_add ----
    const std::vector<ArrayDescription> first = momentsInputs(3, 3, 2, 310), second = momentsInputs(3, 3, 3, 311);
    // M1 sums 2 steps, M2 3 steps and M3 none, all of dim 3 and numLag 3. Many later cases start
    // from M2 and break or adjust one of its fields.
    const ArrayDescription M1 = momentsStruct(first), M2 = momentsStruct(second);
    const ArrayDescription M3 = momentsStruct(momentsInputs(3, 3, 0, 312));
    good("moments-add-two", "moments_add", {M1, M2}, 1);
    good("moments-add-three-with-empty", "moments_add", {M2, M3, M1}, 1);
    // A struct without skipped counts as having left out 0 steps, as in momentsOf; the returned
    // sum is still expected to have the field.
    good("moments-add-without-skipped", "moments_add", {withoutSkipped(M1), M2, withoutSkipped(M3)}, 1);
    good("moments-add-skipped-and-weighted-T", "moments_add", {withSteps(M1, 2.5, 3), withSteps(M2, 1.25, 4)}, 1);
    {
        const std::vector<ArrayDescription> lag1 = momentsInputs(2, 1, 3, 315);
        good("moments-add-lag1", "moments_add", {momentsStruct(lag1), momentsStruct(momentsInputs(2, 1, 5, 316))}, 1);
    }
    bad("moments-add-one", "moments_add", {M1}, 1, expectError("Tarvex:nrhs"));
    bad("moments-add-nlhs-2", "moments_add", {M1, M2}, 2, expectError("Tarvex:nlhs"));
    bad("moments-add-dim-differs", "moments_add", {M1, momentsStruct(momentsInputs(2, 3, 2, 313))}, 1,
        expectError("Tarvex:momentsMismatch", {"M2 (input 2)"}));
    bad("moments-add-numLag-differs", "moments_add", {M1, momentsStruct(momentsInputs(3, 2, 2, 314))}, 1,
        expectError("Tarvex:momentsMismatch"));
    bad("moments-add-centered-differs", "moments_add", {M1, momentsStruct(second, true)}, 1,
        expectError("Tarvex:momentsMismatch", {"centered"}));
    bad("moments-add-numLag-1-and-3", "moments_add", {momentsStruct(momentsInputs(3, 1, 2, 317)), M1}, 1,
        expectError("Tarvex:momentsMismatch", {"M2 (input 2)", "numLag 3", "numLag 1"}));
    // 1e308 twice is more than the largest double, about 1.8e308, so the total of T would be
    // infinite. Each struct alone has a finite T; the fault shows up in the addition.
    bad("moments-add-T-beyond-the-doubles", "moments_add", {withSteps(M1, 1e308, 0), M2, withSteps(M2, 1e308, 0)}, 1,
        expectError("Tarvex:tooLarge", {"T"}));
    // The three counts add up to 2^53 + 2, the next double after 2^53. 2^53 + 1 has no double of
    // its own, so a third count of 1 could vanish in rounding.
    bad("moments-add-skipped-beyond-2^53", "moments_add",
        {withSteps(M1, 2, 0x1p52), withSteps(M2, 3, 0x1p52), withSteps(M2, 3, 2)}, 1,
        expectError("Tarvex:tooLarge", {"2^53"}));

    // A bad moments struct, in the second place of tarvex_moments_add (the
    // first of tarvex_objective and tarvex_fit below), and the field its
    // message names ("" for the struct as a whole).
    struct BadStruct {
        std::string name;
        ArrayDescription M;
        // A fragment to look for in the message. For a field it has the form ".T (input ", with
        // the dot and the bracket, so that it cannot match part of a longer field name.
        std::string field;
    };
    std::vector<BadStruct> badStructs;
    badStructs.push_back({"not-a-struct", number(1), ""});
    badStructs.push_back({"struct-without-fields", structArray({1, 1}), ""});
    {
        // A struct array keeps its values element after element, so the second element's fields
        // are appended behind the first's while fieldNames stays as it is.
        ArrayDescription twoElements = M2;
        twoElements.dims = {1, 2};
        twoElements.fieldValues.insert(twoElements.fieldValues.end(), M2.fieldValues.begin(), M2.fieldValues.end());
        badStructs.push_back({"struct-array-1x2", twoElements, ""});
    }
    {
        // Removes posCovE, which momentsValue puts last.
        ArrayDescription missing = M2;
        missing.fieldNames.pop_back();
        missing.fieldValues.pop_back();
        badStructs.push_back({"no-posCovE-field", missing, "'posCovE'"});
    }
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Pairs of a case name and the field with its bad value, each a single fault in a struct that
    // is otherwise good. The last two keep the real values and change the class or add an
    // imaginary part, which a check of shape and value alone would miss.
    const std::pair<const char*, std::pair<const char*, ArrayDescription>> fieldFaults[] = {
        {"dim-fraction", {"dim", number(2.5)}},
        {"dim-negative", {"dim", number(-1)}},
        {"numLag-0", {"numLag", number(0)}},
        {"numLag-1-for-lag-3-sums", {"numLag", number(1)}},  // the sums' shapes tell
        {"T-nan", {"T", number(nan)}},
        {"T-inf", {"T", number(inf)}},
        {"T-negative", {"T", number(-0.5)}},
        {"T-text", {"T", textArray("3")}},
        {"T-pair", {"T", doubleArray({1, 2}, {1, 2})}},
        {"skipped-fraction", {"skipped", number(1.5)}},
        {"skipped-negative", {"skipped", number(-1)}},
        {"skipped-nan", {"skipped", number(nan)}},
        {"skipped-beyond-2^53", {"skipped", number(0x1p53 + 2)}},
        {"skipped-logical", {"skipped", scalarOf(mxLOGICAL_CLASS, 1)}},
        {"centered-2", {"centered", number(2)}},
        {"xt_xt-3x2", {"xt_xt", doubleArray({3, 2}, std::vector<double>(6, 1.0))}},
        {"posCovE-transposed-shape", {"posCovE", doubleArray({9, 3}, std::vector<double>(27, 1.0))}},
        {"xtp1_posMeanE-single", {"xtp1_posMeanE", withClass(fieldOf(M2, "xtp1_posMeanE"),
                                                             mxSINGLE_CLASS)}},
        {"xtp1_xt-complex", {"xtp1_xt", [&] {
             ArrayDescription c = fieldOf(M2, "xtp1_xt");
             c.isComplex = true;
             c.imag.assign(c.real.size(), 1.0);
             return c;
         }()}},
    };
    for (const auto& fault : fieldFaults) {
        ArrayDescription M = M2;
        fieldOf(M, fault.second.first) = fault.second.second;
        // A numLag of 1 is valid in itself. It makes dimE 3 while the sums have 9 columns, and the
        // dim x dim sums before xtp1_posMeanE still fit, so that field is blamed. A numLag of 0 is
        // blamed on numLag itself. The name is tested first, so the value is looked at for numLag
        // entries alone.
        const std::string field = std::string(fault.second.first) == "numLag" && fault.second.second.real[0] == 1
                                      ? "xtp1_posMeanE"  // the first sum of the wrong shape
                                      : fault.second.first;
        badStructs.push_back({std::string("field-") + fault.first, M, "." + field + " (input "});
    }
    for (const BadStruct& badStruct : badStructs)
        bad("moments-add-" + badStruct.name, "moments_add", {M1, badStruct.M}, 1,
            expectError("Tarvex:badMoments", {"M2", badStruct.field}));

    // ---- tarvex_objective ----
    const ArrayDescription A = squareOf(3, 320, 0.5), Lambda = lambdaOf(3, 321, false);
    // A and Lambda are shared by the sections below. This Lambda is not symmetric, which objective
    // accepts under its default rule and fit refuses.
    good("objective-f-and-g", "objective", {M2, A, Lambda}, 2);
    good("objective-f-only", "objective", {M1, A, lambdaOf(3, 322, true)}, 1);
    {
        const ArrayDescription M = momentsStruct(momentsInputs(2, 2, 6, 323));
        good("objective-lag2", "objective", {M, squareOf(2, 324, 0.5), lambdaOf(2, 325, false)}, 2);
        good("objective-centered", "objective",
             {momentsStruct(momentsInputs(2, 3, 4, 326), true), squareOf(2, 327, 0.5), lambdaOf(2, 328, true)}, 2);
        // The same seeds as in objective-lag2 give the same A and Lambda, so in the next case the
        // missing skipped field is the one difference.
        const ArrayDescription A2 = squareOf(2, 324, 0.5);
        good("objective-without-skipped", "objective", {withoutSkipped(M), A2, lambdaOf(2, 325, false)}, 2);
        good("objective-weighted-T", "objective", {withSteps(M, 4.75, 2), A2, lambdaOf(2, 325, true)}, 1);
    }
    {
        const ArrayDescription M = momentsStruct(momentsInputs(3, 1, 7, 333));
        good("objective-lag1", "objective", {M, A, Lambda}, 2);
        good("fit-lag1", "fit", {M, A, lambdaOf(3, 346, true), textArray("MaxIterations"), number(4)}, 2);
        bad("objective-lag1-A-2x2", "objective", {M, squareOf(2, 334, 0.5), Lambda}, 2,
            expectError("Tarvex:badShape", {"A (input 2)", "3 x 3", "is 2 x 2"}));
    }
    bad("objective-nrhs-2", "objective", {M2, A}, 2, expectError("Tarvex:nrhs"));
    bad("objective-option-dangling", "objective", {M2, A, Lambda, textArray("Threads")}, 2,
        expectError("Tarvex:badOption", {"'Threads'", "no value"}));
    bad("objective-nlhs-3", "objective", {M2, A, Lambda}, 3, expectError("Tarvex:nlhs"));
    bad("objective-A-int32", "objective", {M2, withClass(A, mxINT32_CLASS), Lambda}, 2,
        expectError("Tarvex:notRealDouble", {"A (input 2)"}));
    bad("objective-A-2x2", "objective", {M2, squareOf(2, 329, 0.5), Lambda}, 2,
        expectError("Tarvex:badShape", {"A (input 2)", "3 x 3", "is 2 x 2"}));
    bad("objective-Lambda-sparse", "objective", {M2, A, [&] {
            ArrayDescription s = Lambda;
            s.isSparse = true;
            return s;
        }()}, 2, expectError("Tarvex:notRealDouble", {"Lambda (input 3)"}));
    for (const BadStruct& badStruct : badStructs)
        bad("objective-" + badStruct.name, "objective", {badStruct.M, A, Lambda}, 2,
            expectError("Tarvex:badMoments", {"(input 1)", badStruct.field}));
    // full is symmetric, as the rule inverse needs; diagonal is used with either rule. Both are
    // reused by the hessian and fit cases.
    const ArrayDescription full = symmetricLambdaOf(3, 335), diagonal = lambdaOf(3, 336, true);
    const ArrayDescription inverse = textArray("InvLambda"), inverseRule = textArray("inverse");
    good("objective-inverse-full-Lambda", "objective", {M2, A, full, inverse, inverseRule}, 2);
    good("objective-inverse-diagonal-Lambda", "objective", {M2, A, diagonal, textArray("invlambda"), textArray("INVERSE")},
         2);
    good("objective-reciprocal-named", "objective",
         {M2, A, Lambda, inverse, textArray("reciprocalDiagonal"), textArray("Threads"), number(3)}, 2);
    // A negative diagonal entry makes W indefinite, which evaluating f allows; the same kind of
    // Lambda is refused by fit, further down.
    good("objective-reciprocal-negative-diagonal", "objective", {M2, A, withEntry(diagonal, 1, 1, -2.0)}, 1);
    good("objective-threads-0", "objective", {M1, A, diagonal, textArray("Threads"), number(0)}, 2);
    good("objective-lag1-inverse", "objective", {momentsStruct(momentsInputs(3, 1, 6, 337)), A, full, inverse, inverseRule},
         2);
    bad("objective-inverse-not-symmetric", "objective", {M2, A, withEntry(full, 1, 0, 0.5), inverse, inverseRule}, 2,
        expectError("Tarvex:badLambda", {"Lambda (input 3)", "'InvLambda', 'inverse'", "Lambda(2,1) differs"}));
    // Pivots count from 1: the first is 1.0, and the second, -1.0, stops the factorisation.
    bad("objective-inverse-not-positive-definite", "objective",
        {M2, A, diagonalOf({1.0, -1.0, 1.0}), inverse, inverseRule}, 2,
        expectError("Tarvex:badLambda", {"not positive definite", "pivot 2"}));
    bad("objective-inverse-nan", "objective",
        {M2, A, withEntry(full, 2, 2, std::numeric_limits<double>::quiet_NaN()), inverse, inverseRule}, 1,
        expectError("Tarvex:badLambda", {"NaN", "Lambda(3,3)"}));
    const std::pair<const char*, std::vector<ArrayDescription>> objectiveOptions[] = {
        {"unknown", {textArray("Noise"), textArray("full")}},
        {"invlambda-unknown", {inverse, textArray("inv")}},
        {"invlambda-number", {inverse, number(1)}},
        {"threads-negative", {textArray("Threads"), number(-1)}},
        {"threads-fraction", {textArray("Threads"), number(1.5)}},
        {"threads-too-many", {textArray("Threads"), number(1025)}},
    };
    for (const auto& option : objectiveOptions)
        bad(std::string("objective-option-") + option.first, "objective", with({M2, A, Lambda}, option.second), 1,
            expectError("Tarvex:badOption"));
    // posCovE's sum negative definite: no second moments, and f far below 0.
    const ArrayDescription notSecond = withField(M2, "posCovE", diagonalOf(std::vector<double>(9, -50.0)));
    // In this case and the next W is positive definite, under one rule and then the other;
    // expectNegativeObjective asks for exactly that before it expects the warning.
    cases.push_back(makeCase("objective-negative-warns", namedInputs("objective", {notSecond, A, diagonal}), 2,
                             warning(expectSuccess(), {"Tarvex:negativeObjective"})));
    cases.push_back(makeCase("objective-negative-inverse-warns",
                             namedInputs("objective", {notSecond, A, full, inverse, inverseRule}), 1,
                             warning(expectSuccess(), {"Tarvex:negativeObjective"})));
    // An indefinite W: f may be negative, and that says nothing about the moments.
    good("objective-negative-indefinite-W-silent", "objective",
         {notSecond, A, withEntry(diagonal, 0, 0, -1.0)}, 1);

    // ---- tarvex_noise ----
    good("noise-diagonal", "noise", {M2, A}, 1);
    good("noise-full", "noise", {M2, A, textArray("Form"), textArray("full")}, 1);
    good("noise-full-threads-0", "noise", {M2, A, textArray("form"), textArray("FULL"), textArray("Threads"), number(0)},
         0);
    good("noise-diagonal-named", "noise", {M1, A, textArray("Form"), textArray("diagonal"), textArray("Threads"), number(2)},
         1);
    good("noise-lag1-full", "noise",
         {momentsStruct(momentsInputs(3, 1, 6, 338)), A, textArray("Form"), textArray("full")}, 1);
    // T is 4.5 here and not the 3 steps that M2 summed, so an estimate that divided by a count of
    // steps would differ.
    good("noise-weighted-T", "noise", {withSteps(M2, 4.5, 2), A}, 1);
    {
        // At A = 0, S(A) = sum x1 x1' - Q - Q' + C_00 (Q the first block of
        // xtp1_posMeanE): here diag(-0.6, 3, 3), an entry and an eigenvalue
        // below the floor.
        ArrayDescription M = withField(M2, "xtp1_xtp1", diagonalOf({3.0, 3.0, 3.0}));
        // With A and posCovE zero, the first entry of S(A) is 3 - 1.8 - 1.8 = -0.6. The first
        // three columns of this 3 x 9 matrix are the block Q.
        M = withField(M, "xtp1_posMeanE", diagonalOf({1.8, 0.0, 0.0}, 9));
        M = withField(M, "posCovE", doubleArray({9, 9}, std::vector<double>(81, 0.0)));
        const ArrayDescription zero = doubleArray({3, 3}, std::vector<double>(9, 0.0));
        cases.push_back(makeCase("noise-floor-diagonal", namedInputs("noise", {M, zero}), 1,
                                 warning(expectSuccess(), {"Tarvex:noiseFloor"})));
        cases.push_back(makeCase("noise-floor-full", namedInputs("noise", {M, zero, textArray("Form"), textArray("full")}),
                                 1, warning(expectSuccess(), {"Tarvex:noiseFloor"})));
        // The same Q with -3 in place of 3 gives -6.6, -3 and -3 on the diagonal. With no positive
        // entry there is no scale to set a floor by, so the call has to fail and not just warn.
        bad("noise-no-scale", "noise", {withField(M, "xtp1_xtp1", diagonalOf({-3.0, -3.0, -3.0})), zero}, 1,
            expectError("Tarvex:noiseFailed", {"S(A)", "positive diagonal"}));
    }
    bad("noise-T0", "noise", {M3, A}, 1, expectError("Tarvex:noiseFailed", {"M.T"}));
    bad("noise-A-nan", "noise", {M2, withEntry(A, 0, 1, std::numeric_limits<double>::quiet_NaN())}, 1,
        expectError("Tarvex:noiseFailed", {"NaN"}));
    bad("noise-nrhs-1", "noise", {M2}, 1, expectError("Tarvex:nrhs", {"tarvex_noise"}));
    bad("noise-nlhs-2", "noise", {M2, A}, 2, expectError("Tarvex:nlhs", {"tarvex_noise"}));
    bad("noise-A-2x2", "noise", {M2, squareOf(2, 339, 0.5)}, 1,
        expectError("Tarvex:badShape", {"A (input 2)", "3 x 3", "is 2 x 2"}));
    bad("noise-A-single", "noise", {M2, withClass(A, mxSINGLE_CLASS)}, 1,
        expectError("Tarvex:notRealDouble", {"A (input 2)"}));
    for (const BadStruct& badStruct : badStructs)
        bad("noise-" + badStruct.name, "noise", {badStruct.M, A}, 1,
            expectError("Tarvex:badMoments", {"(input 1)", badStruct.field}));
    const std::pair<const char*, std::vector<ArrayDescription>> noiseOptions[] = {
        {"unknown", {inverse, inverseRule}},
        {"dangling", {textArray("Form")}},
        {"form-fixed", {textArray("Form"), textArray("fixed")}},
        {"form-number", {textArray("Form"), number(1)}},
        {"threads-nan", {textArray("Threads"), number(std::numeric_limits<double>::quiet_NaN())}},
    };
    for (const auto& option : noiseOptions)
        bad(std::string("noise-option-") + option.first, "noise", with({M2, A}, option.second), 1,
            expectError("Tarvex:badOption"));

    // ---- tarvex_hessian ----
    good("hessian-lag3", "hessian", {M2, A, diagonal}, 1);
    good("hessian-inverse-ridge", "hessian",
         {M2, A, full, inverse, inverseRule, textArray("Ridge"), number(0.25), textArray("Threads"), number(3)}, 1);
    good("hessian-non-symmetric-W", "hessian", {M2, A, Lambda, textArray("ridge"), number(0)}, 1);
    good("hessian-lag1-threads-0", "hessian",
         {momentsStruct(momentsInputs(3, 1, 6, 340)), A, diagonal, textArray("Threads"), number(0)}, 0);
    good("hessian-lag2-dim2", "hessian",
         {momentsStruct(momentsInputs(2, 2, 6, 341)), squareOf(2, 342, 0.5), lambdaOf(2, 343, true)}, 1);
    // A struct without steps is accepted here, unlike by noise above.
    good("hessian-T0", "hessian", {M3, A, diagonal}, 1);
    bad("hessian-nrhs-2", "hessian", {M2, A}, 1, expectError("Tarvex:nrhs", {"tarvex_hessian"}));
    bad("hessian-nlhs-2", "hessian", {M2, A, diagonal}, 2, expectError("Tarvex:nlhs", {"tarvex_hessian"}));
    bad("hessian-Lambda-2x2", "hessian", {M2, A, squareOf(2, 344, 0.5)}, 1,
        expectError("Tarvex:badShape", {"Lambda (input 3)"}));
    bad("hessian-A-complex", "hessian", {M2, [&] {
            ArrayDescription c = A;
            c.isComplex = true;
            c.imag.assign(c.real.size(), 0.5);
            return c;
        }(), diagonal}, 1, expectError("Tarvex:notRealDouble", {"A (input 2)"}));
    bad("hessian-inverse-not-symmetric", "hessian", {M2, A, Lambda, inverse, inverseRule}, 1,
        expectError("Tarvex:badLambda", {"'InvLambda', 'inverse'"}));
    for (const BadStruct& badStruct : badStructs)
        bad("hessian-" + badStruct.name, "hessian", {badStruct.M, A, diagonal}, 1,
            expectError("Tarvex:badMoments", {"(input 1)", badStruct.field}));
    const std::pair<const char*, std::vector<ArrayDescription>> hessianOptions[] = {
        {"unknown", {textArray("Noise"), textArray("full")}},
        {"ridge-negative", {textArray("Ridge"), number(-1e-9)}},
        {"ridge-inf", {textArray("Ridge"), number(std::numeric_limits<double>::infinity())}},
        {"ridge-text", {textArray("Ridge"), textArray("1")}},
        {"invlambda-empty", {inverse, textArray("")}},
        {"threads-pair", {textArray("Threads"), doubleArray({1, 2}, {1, 2})}},
    };
    for (const auto& option : hessianOptions)
        bad(std::string("hessian-option-") + option.first, "hessian", with({M2, A, diagonal}, option.second), 1,
            expectError("Tarvex:badOption"));

    // ---- tarvex_fit ----
    good("fit-three-iterations", "fit", {M2, A, diagonal, textArray("MaxIterations"), number(3)}, 2);
    good("fit-default", "fit", {M1, A, lambdaOf(3, 330, true)}, 1);
    // Letter case does not matter in option names or their texts; lowered makes
    // namedOutputMismatch agree with that.
    good("fit-tolerance-and-display-off", "fit",
         {M2, A, diagonal, textArray("gradienttolerance"), number(1e-6), textArray("Display"), textArray("OFF")}, 2);
    good("fit-symmetric-full-Lambda-reciprocal", "fit", {M2, A, full, textArray("MaxIterations"), number(5)}, 2);
    good("fit-inverse-full-Lambda", "fit",
         {M2, A, full, inverse, inverseRule, textArray("MaxIterations"), number(5), textArray("Threads"), number(2)}, 2);
    good("fit-noise-diagonal", "fit", {M2, A, diagonal, textArray("Noise"), textArray("diagonal")}, 2);
    good("fit-noise-full", "fit", {M1, A, full, textArray("noise"), textArray("FULL"), textArray("Threads"), number(0)}, 2);
    good("fit-noise-full-inverse-named", "fit",
         {M2, A, full, textArray("Noise"), textArray("full"), inverse, inverseRule, textArray("MaxIterations"), number(2)},
         2);
    // Naming 'fixed' means the same as leaving Noise out: namedOutputMismatch then takes the plain
    // fit and not the joint one.
    good("fit-noise-fixed-named", "fit", {M2, A, diagonal, textArray("Noise"), textArray("fixed")}, 1);
    good("fit-noise-lag1", "fit",
         {momentsStruct(momentsInputs(3, 1, 20, 345)), A, diagonal, textArray("Noise"), textArray("diagonal")}, 2);
    {
        // By columns this fixes A(1,1), A(3,2) and A(3,3). The mask is not symmetric, so reading
        // it by rows would fix A(2,3) in place of A(3,2) and change the result.
        const ArrayDescription mask =
            withClass(doubleArray({3, 3}, {1, 0, 0, 0, 0, 1, 0, 0, 1}), mxLOGICAL_CLASS);
        const ArrayDescription prior = squareOf(3, 347, 0.3);
        const ArrayDescription fixed = textArray("Fixed"), ridge = textArray("Ridge"), l1 = textArray("L1");
        const ArrayDescription radius = textArray("MaxSpectralRadius");
        good("fit-fixed", "fit", {M2, A, diagonal, fixed, mask}, 2);
        good("fit-fixed-none-true", "fit", {M2, A, diagonal, fixed, withClass(doubleArray({3, 3}, std::vector<double>(9, 0.0)), mxLOGICAL_CLASS)}, 2);
        good("fit-ridge", "fit", {M2, A, diagonal, ridge, number(2.5)}, 2);
        good("fit-ridge-prior", "fit", {M2, A, diagonal, ridge, number(0.5), textArray("Prior"), prior}, 2);
        good("fit-prior-without-ridge", "fit", {M2, A, diagonal, textArray("Prior"), prior}, 2);
        good("fit-l1", "fit", {M2, A, diagonal, l1, number(0.3)}, 2);
        good("fit-max-spectral-radius", "fit", {M2, A, diagonal, radius, number(0.5)}, 2);
        good("fit-every-option", "fit",
             {M2, A, full, fixed, mask, ridge, number(0.25), textArray("Prior"), prior, l1, number(0.05), radius,
              number(0.9), textArray("InvLambda"), textArray("inverse"), textArray("Threads"), number(2),
              textArray("MaxIterations"), number(20), textArray("GradientTolerance"), number(1e-8)},
             2);
        good("fit-every-option-with-noise", "fit",
             {M1, A, full, fixed, mask, ridge, number(0.25), textArray("Prior"), prior, l1, number(0.05), radius,
              number(0.9), textArray("Noise"), textArray("full"), textArray("Threads"), number(3),
              textArray("MaxIterations"), number(20)},
             2);
        good("fit-noise-diagonal-ridge", "fit", {M2, A, diagonal, textArray("Noise"), textArray("diagonal"), ridge, number(1)}, 2);
        // Every entry fixed at an A0 of spectral radius 2: no A inside a bound of 1.
        const ArrayDescription allFixed = withClass(doubleArray({3, 3}, std::vector<double>(9, 1.0)), mxLOGICAL_CLASS);
        bad("fit-bound-infeasible", "fit",
            {M2, doubleArray({3, 3}, identityTimes3(2.0)), diagonal, fixed, allFixed, radius, number(1)}, 2,
            expectError("Tarvex:infeasibleBound", {"'MaxSpectralRadius'"}));
        bad("fit-bound-infeasible-with-noise", "fit",
            {M2, doubleArray({3, 3}, identityTimes3(2.0)), diagonal, fixed, allFixed, radius, number(1),
             textArray("Noise"), textArray("full")}, 1,
            expectError("Tarvex:infeasibleBound", {"'MaxSpectralRadius'"}));
    }
    cases.push_back(makeCase("fit-negative-warns", namedInputs("fit", {notSecond, A, diagonal, textArray("MaxIterations"),
                                                                       number(3)}),
                             2, warning(expectSuccess(), {"Tarvex:negativeObjective"})));
    // A reciprocal-rule W that is not symmetric positive definite: refused, the rule named.
    bad("fit-Lambda-not-symmetric", "fit", {M2, A, Lambda}, 1,
        expectError("Tarvex:badLambda",
                    {"Lambda (input 3)", "'InvLambda', 'reciprocalDiagonal'", "W(2,1) differs", "'InvLambda', 'inverse'"}));
    // 1/0 has no finite value, so the message has to name both the entry of W and the Lambda entry
    // it comes from.
    bad("fit-Lambda-zero-on-the-diagonal", "fit", {M2, A, withEntry(diagonal, 1, 1, 0.0)}, 1,
        expectError("Tarvex:badLambda", {"W(2,2)", "Lambda(2,2) is 0"}));
    bad("fit-Lambda-negative-diagonal", "fit", {M2, A, withEntry(diagonal, 2, 2, -1.0)}, 2,
        expectError("Tarvex:badLambda", {"not positive definite", "pivot 3"}));
    bad("fit-Lambda-minus-identity", "fit", {M2, A, diagonalOf({-1.0, -1.0, -1.0})}, 1,
        expectError("Tarvex:badLambda", {"pivot 1"}));
    bad("fit-Lambda-nan", "fit", {M2, A, withEntry(diagonal, 0, 2, std::numeric_limits<double>::quiet_NaN())}, 1,
        expectError("Tarvex:badLambda", {"NaN"}));
    bad("fit-symmetric-indefinite-reciprocal", "fit", {M2, A, withEntry(withEntry(diagonal, 0, 1, 9.0), 1, 0, 9.0)}, 1,
        expectError("Tarvex:badLambda", {"pivot 2", "For a full noise covariance"}));
    bad("fit-inverse-not-positive-definite", "fit", {M2, A, diagonalOf({1.0, 1.0, 0.0}), inverse, inverseRule}, 1,
        expectError("Tarvex:badLambda", {"'InvLambda', 'inverse'", "pivot 3"}));
    // With Noise set to full the rule defaults to inverse, so the message speaks of Lambda itself
    // and not of W, as it does for the same Lambda above.
    bad("fit-noise-Lambda-not-symmetric", "fit", {M2, A, Lambda, textArray("Noise"), textArray("full")}, 1,
        expectError("Tarvex:badLambda", {"'Noise', 'full'", "Lambda(2,1) differs"}));
    // The two options contradict each other whatever the values of Lambda, so this is a badOption
    // and not a badLambda.
    bad("fit-noise-with-reciprocal", "fit",
        {M2, A, diagonal, textArray("Noise"), textArray("diagonal"), inverse, textArray("reciprocalDiagonal")}, 1,
        expectError("Tarvex:badOption", {"'Noise', 'diagonal'", "'InvLambda', 'reciprocalDiagonal'"}));
    bad("fit-nrhs-2", "fit", {M2, A}, 1, expectError("Tarvex:nrhs"));
    bad("fit-nlhs-3", "fit", {M2, A, Lambda}, 3, expectError("Tarvex:nlhs"));
    // The nine values are right and just the shape is wrong, so a check by element count would let
    // it pass.
    bad("fit-A0-transposed-shape", "fit", {M2, doubleArray({1, 9}, A.real), Lambda}, 1,
        expectError("Tarvex:badShape", {"A0 (input 2)"}));
    bad("fit-Lambda-logical", "fit", {M2, A, withClass(Lambda, mxLOGICAL_CLASS)}, 1,
        expectError("Tarvex:notRealDouble", {"Lambda (input 3)"}));
    for (const BadStruct& badStruct : badStructs)
        bad("fit-" + badStruct.name, "fit", {badStruct.M, A, diagonal}, 1,
            expectError("Tarvex:badMoments", {"(input 1)", badStruct.field}));
    // These are added to inputs that fit accepts, so the error has to come from the option. Form
    // belongs to noise and is unknown here, and fixed-double has the right shape but not the
    // logical class that Fixed needs.
    const std::pair<const char*, std::vector<ArrayDescription>> fitOptions[] = {
        {"unknown", {textArray("TolFun"), number(1e-6)}},
        {"dangling", {textArray("Display")}},
        {"name-number", {number(1), number(2)}},
        {"maxiterations-negative", {textArray("MaxIterations"), number(-1)}},
        {"maxiterations-fraction", {textArray("MaxIterations"), number(1.5)}},
        {"maxiterations-too-many", {textArray("MaxIterations"), number(2e7)}},
        {"maxiterations-text", {textArray("MaxIterations"), textArray("10")}},
        {"tolerance-zero", {textArray("GradientTolerance"), number(0)}},
        {"tolerance-negative", {textArray("GradientTolerance"), number(-1e-6)}},
        {"tolerance-inf", {textArray("GradientTolerance"), number(std::numeric_limits<double>::infinity())}},
        {"tolerance-nan", {textArray("GradientTolerance"), number(std::numeric_limits<double>::quiet_NaN())}},
        {"display-on", {textArray("Display"), textArray("on")}},
        {"display-number", {textArray("Display"), number(1)}},
        {"noise-yes", {textArray("Noise"), textArray("yes")}},
        {"noise-number", {textArray("Noise"), number(1)}},
        {"invlambda-unknown", {inverse, textArray("cholesky")}},
        {"threads-negative", {textArray("Threads"), number(-2)}},
        {"form-is-tarvex-noise's", {textArray("Form"), textArray("full")}},
        {"fixed-double", {textArray("Fixed"), doubleArray({3, 3}, std::vector<double>(9, 1.0))}},
        {"fixed-2x3", {textArray("Fixed"), withClass(doubleArray({2, 3}, std::vector<double>(6, 1.0)), mxLOGICAL_CLASS)}},
        {"fixed-sparse", {textArray("Fixed"), [] {
             ArrayDescription m = withClass(doubleArray({3, 3}, {1, 0, 0, 0, 1, 0, 0, 0, 1}), mxLOGICAL_CLASS);
             m.isSparse = true;
             return m;
         }()}},
        {"fixed-text", {textArray("Fixed"), textArray("diagonal")}},
        {"ridge-negative", {textArray("Ridge"), number(-1)}},
        {"ridge-nan", {textArray("Ridge"), number(std::numeric_limits<double>::quiet_NaN())}},
        {"l1-negative", {textArray("L1"), number(-0.1)}},
        {"l1-inf", {textArray("L1"), number(std::numeric_limits<double>::infinity())}},
        {"l1-pair", {textArray("L1"), doubleArray({1, 2}, {1, 1})}},
        {"radius-0", {textArray("MaxSpectralRadius"), number(0)}},
        {"radius-negative", {textArray("MaxSpectralRadius"), number(-1)}},
        {"radius-inf", {textArray("MaxSpectralRadius"), number(std::numeric_limits<double>::infinity())}},
        {"prior-2x2", {textArray("Prior"), doubleArray({2, 2}, {0, 0, 0, 0})}},
        {"prior-9x1", {textArray("Prior"), doubleArray({9, 1}, std::vector<double>(9, 0.0))}},
        {"prior-nan", {textArray("Prior"), doubleArray({3, 3}, {0, 0, 0, 0, std::numeric_limits<double>::quiet_NaN(), 0, 0, 0, 0})}},
        {"prior-logical", {textArray("Prior"), withClass(doubleArray({3, 3}, std::vector<double>(9, 0.0)), mxLOGICAL_CLASS)}},
    };
    for (const auto& option : fitOptions)
        bad(std::string("fit-option-") + option.first, "fit", with({M2, A, diagonal}, option.second), 1,
            expectError("Tarvex:badOption"));

    // ---- the names themselves ----
    bad("unknown-function", "nosuch", {}, 1, expectError("Tarvex:unknownFunction", {"nosuch"}));
    bad("version-with-input", "version", {number(1)}, 1, expectError("Tarvex:nrhs"));
    good("version", "version", {}, 1);
    return cases;
}

namespace {

// What a named call must return and warn, from the engine.
struct NamedOutcome {
    // The outputs the function can give, also when the call asks for fewer; the comparison stops
    // at the number asked for.
    std::vector<ArrayValue> outputs;
    std::vector<std::string> warnings;
};

// text is null when the option is absent. A text other than inverse counts as reciprocalDiagonal
// without an error, so refusing unknown texts is left to the called function.
tarvex::WeightRule ruleNamed(const ArrayDescription* text, tarvex::WeightRule byDefault) {
    if (text == nullptr) return byDefault;
    return lowered(textOf(*text)) == "inverse" ? tarvex::WeightRule::inverse : tarvex::WeightRule::reciprocalDiagonal;
}

// Adds the warning when three things hold: f is negative, W is positive definite, and the engine
// judges the value too far below 0 to be rounding. The tests run in this order, so W is not
// examined for f >= 0, and a NaN f adds nothing because the comparison is false.
void expectNegativeObjective(const tarvex::MomentsView& view, const tarvex::Matrix& W, const double* A, double f,
                             std::vector<std::string>& warnings) {
    if (f < 0 && tarvex::checkSymmetricPositiveDefinite(W).passed() &&
        tarvex::judgeNegativeObjective(view, W, A, f).beyondRounding)
        warnings.push_back("Tarvex:negativeObjective");
}

ArrayValue logicalValue(bool value) { return scalarValue(mxLOGICAL_CLASS, value ? 1.0 : 0.0); }

// Describes a fit with fixed noise. It has the same fields in the same order as jointInfoValue, so
// both kinds of fit give one struct layout: Lambda is the input handed back, the likelihood
// history is 1 x 0 and the rounds are 0, since no noise was estimated.
ArrayValue fitInfoValue(const tarvex::FitResult& fit, const std::vector<double>& Lambda, int n) {
    return structValue({{"iterations", scalarValue(mxDOUBLE_CLASS, static_cast<double>(fit.iterations))},
                        {"evaluations", scalarValue(mxDOUBLE_CLASS, static_cast<double>(fit.evaluations))},
                        {"f", scalarValue(mxDOUBLE_CLASS, fit.f)},
                        {"objective", scalarValue(mxDOUBLE_CLASS, fit.objective)},
                        {"gradientNorm", scalarValue(mxDOUBLE_CLASS, fit.gradientNorm)},
                        {"boundActive", logicalValue(fit.boundActive)},
                        {"exitReason", textValue(tarvex::fitExitName(fit.exit))},
                        {"exitMessage", textValue(fit.exitMessage)},
                        {"fHistory", columnMajorValue(fit.fHistory, 1, static_cast<int>(fit.fHistory.size()))},
                        {"Lambda", columnMajorValue(Lambda, n, n)},
                        {"negLogLikelihood", columnMajorValue({}, 1, 0)},
                        {"noiseRounds", scalarValue(mxDOUBLE_CLASS, 0)}});
}

// The counts and the likelihood history are those of the whole joint fit, but boundActive and
// fHistory come from its last transition fit. The field objective is joint.f, without the penalty.
ArrayValue jointInfoValue(const tarvex::JointFitResult& joint, const tarvex::FitOptions& options, int n) {
    const tarvex::FitResult& last = joint.lastFit;
    // joint.f leaves the penalty out, so it is worked out again at the final A and added to give
    // the field f. Without a penalty the fields f and objective are equal.
    const double penalty =
        tarvex::penalised(options) ? tarvex::fitPenalty(options, joint.A.data(), static_cast<std::size_t>(n)) : 0.0;
    return structValue(
        {{"iterations", scalarValue(mxDOUBLE_CLASS, static_cast<double>(joint.iterations))},
         {"evaluations", scalarValue(mxDOUBLE_CLASS, static_cast<double>(joint.evaluations))},
         {"f", scalarValue(mxDOUBLE_CLASS, tarvex::penalised(options) ? joint.f + penalty : joint.f)},
         {"objective", scalarValue(mxDOUBLE_CLASS, joint.f)},
         {"gradientNorm", scalarValue(mxDOUBLE_CLASS, joint.gradientNorm)},
         {"boundActive", logicalValue(last.boundActive)},
         {"exitReason", textValue(tarvex::jointExitName(joint.exit))},
         {"exitMessage", textValue(joint.exitMessage)},
         {"fHistory", columnMajorValue(last.fHistory, 1, static_cast<int>(last.fHistory.size()))},
         {"Lambda", columnMajorValue(joint.Lambda, n, n)},
         {"negLogLikelihood",
          columnMajorValue(joint.negLogLikelihood, 1, static_cast<int>(joint.negLogLikelihood.size()))},
         {"noiseRounds", scalarValue(mxDOUBLE_CLASS, static_cast<double>(joint.rounds))}});
}

}  // namespace

// Returns empty text when the call did what the engine says, and otherwise a description of the
// first difference. Options and shapes are read without checking, so it suits calls that are
// expected to succeed. A call without inputs throws from at(0).
std::string namedOutputMismatch(const CallCase& call, const CallResult& result) {
    const std::string function = textOf(call.inputs.at(0));
    const std::vector<ArrayDescription> in(call.inputs.begin() + 1, call.inputs.end());
    NamedOutcome expected;
    // from is the number of fixed inputs before the option pairs: 6 for moments, 2 for noise, 3
    // for objective, hessian and fit. The result points into in and stays valid until this
    // function ends; null means that the option was not given.
    auto option = [&](std::size_t from, const char* name) -> const ArrayDescription* {
        const ArrayDescription* found = nullptr;  // a later pair overrides an earlier
        for (std::size_t k = from; k + 1 < in.size(); k += 2)
            if (lowered(textOf(in[k])) == lowered(name)) found = &in[k + 1];
        return found;
    };
    if (function == "version") {
        // Just the class is tested, not the text, and the checks of warnings and output count
        // further down are not reached.
        return result.outputs.at(0).assigned && result.outputs[0].value.classId == mxCHAR_CLASS ? ""
                                                                                                  : "no version text";
    } else if (function == "moments") {
        // Threads is not read in any branch, so a call with several threads is held to the same
        // numbers as one without the option.
        tarvex::MomentsOptions options;
        const ArrayDescription* centered = option(6, "Centered");
        const ArrayDescription* weights = option(6, "StepWeights");
        const ArrayDescription* skip = option(6, "SkipNonFinite");
        options.centered = centered != nullptr && centered->real.at(0) != 0;
        options.stepWeights = weights != nullptr ? weights->real.data() : nullptr;
        options.skipNonFinite = skip != nullptr && skip->real.at(0) != 0;
        tarvex::MomentsChecks checks;
        expected.outputs.push_back(momentsValue(engineMoments(in, options, &checks)));
        // Which of the two findings matters depends on how posCovE is read: as second moments by
        // default, as covariances with Centered. So at most one of these warnings is expected.
        if (!options.centered && checks.notSecondMoment > 0) expected.warnings.push_back("Tarvex:notSecondMoment");
        if (options.centered && checks.negativeVariance > 0) expected.warnings.push_back("Tarvex:negativeVariance");
    } else if (function == "moments_add") {
        tarvex::Moments sum = momentsOf(in.at(0));
        // Adds from left to right in the order of the inputs. Floating-point sums depend on the
        // order, so another one could differ from the call in the last digits.
        for (std::size_t k = 1; k < in.size(); ++k) sum = tarvex::addMoments(sum, momentsOf(in[k]));
        expected.outputs.push_back(momentsValue(sum));
    } else if (function == "objective" || function == "fit" || function == "noise" || function == "hessian") {
        const tarvex::Moments m = momentsOf(in.at(0));
        // Has to stay alive as long as view is used, since view is a reference into it.
        const tarvex::ColumnMajorMoments columns = tarvex::columnMajorMoments(m);
        const tarvex::MomentsView& view = columns.view;
        const std::size_t dim = m.dim;
        const int n = static_cast<int>(dim);
        const double* A = in.at(1).real.data();
        if (function == "noise") {
            const ArrayDescription* form = option(2, "Form");
            const tarvex::NoiseForm noiseForm = form != nullptr && lowered(textOf(*form)) == "full"
                                                    ? tarvex::NoiseForm::full
                                                    : tarvex::NoiseForm::diagonal;
            const tarvex::NoiseUpdate update = tarvex::updateNoise(view, A, noiseForm);
            if (update.raised > 0) expected.warnings.push_back("Tarvex:noiseFloor");
            expected.outputs.push_back(columnMajorValue(update.Lambda, n, n));
        } else {
            const double* Lambda = in.at(2).real.data();
            const ArrayDescription* noise = function == "fit" ? option(3, "Noise") : nullptr;
            const bool joint = noise != nullptr && lowered(textOf(*noise)) != "fixed";
            // The default rule depends on Noise: inverse when the noise is estimated along with A,
            // reciprocalDiagonal otherwise, also for objective and hessian. An explicit InvLambda
            // takes the place of either.
            const tarvex::WeightRule rule =
                ruleNamed(option(3, "InvLambda"), joint ? tarvex::WeightRule::inverse
                                                        : tarvex::WeightRule::reciprocalDiagonal);
            // Used by objective, hessian and the plain fit. The joint fit is given Lambda itself
            // and brings its own W in the result.
            const tarvex::Matrix W = tarvex::weightFromLambda(Lambda, dim, rule).W;
            if (function == "objective") {
                // The gradient is computed even when the call asked for f alone; it is then left
                // out of the comparison.
                std::vector<double> g(dim * dim);
                const double f = tarvex::evaluateSummed(tarvex::planSummed(view, W), A, g.data());
                expected.outputs.push_back(scalarValue(mxDOUBLE_CLASS, f));
                expected.outputs.push_back(columnMajorValue(g, n, n));
                expectNegativeObjective(view, W, A, f, expected.warnings);
            } else if (function == "hessian") {
                const ArrayDescription* ridge = option(3, "Ridge");
                // One row and one column for each entry of A: dim 3 gives a 9 x 9 matrix of 81
                // values.
                std::vector<double> H(dim * dim * dim * dim);
                tarvex::summedHessian(view, W, A, ridge == nullptr ? 0.0 : ridge->real.at(0), nullptr, H.data());
                expected.outputs.push_back(columnMajorValue(H, n * n, n * n));
            } else {
                // An option that is absent leaves FitOptions at its default, so the defaults come
                // from the engine. Display is not read, which means that giving it must not change
                // the outputs.
                tarvex::FitOptions options;
                if (const ArrayDescription* k = option(3, "MaxIterations")) options.maxIterations = sizeOf(*k);
                if (const ArrayDescription* g = option(3, "GradientTolerance"))
                    options.gradientTolerance = g->real.at(0);
                if (const ArrayDescription* r = option(3, "Ridge")) options.ridge = r->real.at(0);
                if (const ArrayDescription* l = option(3, "L1")) options.l1 = l->real.at(0);
                if (const ArrayDescription* rho = option(3, "MaxSpectralRadius"))
                    options.maxSpectralRadius = rho->real.at(0);
                if (const ArrayDescription* P = option(3, "Prior")) options.prior = P->real;
                if (const ArrayDescription* F = option(3, "Fixed"))
                    for (double v : F->real) options.fixed.push_back(v != 0);
                const auto always = [](const tarvex::FitIteration&) { return true; };
                if (!joint) {
                    const tarvex::FitResult fit =
                        tarvex::fitTransition(tarvex::planSummed(view, W), A, options, always);
                    expected.outputs.push_back(columnMajorValue(fit.A, n, n));
                    expected.outputs.push_back(fitInfoValue(fit, in.at(2).real, n));
                    // Takes objective and not f for the test of the sign, just as the joint branch
                    // passes its value without the penalty.
                    expectNegativeObjective(view, W, fit.A.data(), fit.objective, expected.warnings);
                } else {
                    tarvex::JointFitOptions jointOptions;
                    jointOptions.form = lowered(textOf(*noise)) == "full" ? tarvex::NoiseForm::full
                                                                           : tarvex::NoiseForm::diagonal;
                    jointOptions.fit = options;
                    // The callback refers to options, which outlives the fitJoint call below.
                    // Without a penalty the member is left at its default.
                    if (tarvex::penalised(options))
                        jointOptions.penalty = [&](const double* At) { return tarvex::fitPenalty(options, At, dim); };
                    const tarvex::JointFitResult fit = tarvex::fitJoint(view, A, Lambda, jointOptions, always);
                    expected.outputs.push_back(columnMajorValue(fit.A, n, n));
                    expected.outputs.push_back(jointInfoValue(fit, options, n));
                    // The last entry alone decides: a floor that was needed earlier and no longer
                    // at the end does not count. back() on an empty vector is undefined, so that
                    // is tested first.
                    if (!fit.raised.empty() && fit.raised.back() > 0) expected.warnings.push_back("Tarvex:noiseFloor");
                    expectNegativeObjective(view, fit.W, fit.A.data(), fit.f, expected.warnings);
                }
            }
        }
    } else {
        return "unknown function " + function;
    }
    // Compared before the outputs, so a difference in the warnings is reported even when the
    // outputs differ too.
    const std::string warnings = warningMismatch(expected.warnings, result);
    if (!warnings.empty()) return warnings + " (from the engine)";
    // With nlhs 0 there is still one slot, for the value MATLAB stores in ans.
    const std::size_t wanted = call.nlhs > 1 ? static_cast<std::size_t>(call.nlhs) : 1;
    if (result.outputs.size() != wanted) return "wrong number of output slots";
    for (std::size_t k = 0; k < wanted && k < expected.outputs.size(); ++k) {
        if (!result.outputs[k].assigned) {
            // A statement without outputs may leave its single slot unset; if it is set, the value
            // is compared like any other.
            if (call.nlhs == 0 && k == 0) continue;
            return "output " + std::to_string(k + 1) + " not assigned";
        }
        if (!sameArray(result.outputs[k].value, expected.outputs[k]))
            return "output " + std::to_string(k + 1) + " differs from the engine's";
    }
    return "";
}

}  // namespace standin
