/*
 * Builds a table of calls to a numerical module, each paired with the outcome it must have, and
 * judges the outcome of a call against that. Inputs come from a seeded generator, so a case holds
 * the same data on every run. Good cases start from a consistent set of eight arrays; bad ones
 * alter such a set and name the expected error. For a successful call of the main function, the
 * judge recomputes the answer by driving the engine directly and compares the two arrays. The
 * table can also be written to a directory, one file per case, with an index that keeps the
 * table's order.
 */
#include "tarvex_cases.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "host_call.h"
#include "mstep_cases.h"
#include "tarvex_engine.h"

namespace standin {

// The order is the order of the inputs in a call, and goodInputs returns its arrays in the same
// order. The names also go into case names and into the text an error message must contain.
const char* const kArgumentNames[kArgumentCount] = {"xtp1", "xt",     "A",      "posMeanE",
                                                    "posCovE", "dim", "numLag", "Lambda"};

namespace {

// The state advances by a fixed step with unsigned wraparound, and only the returned copy is
// scrambled. The sequence therefore depends on the starting state alone, not on the standard
// library's random engines.
std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

int asInt(std::size_t n) { return static_cast<int>(n); }

// Mirrors the lower triangle of each n x n page onto the upper one.
void symmetrise(std::vector<double>& values, std::size_t n) {
    // The n > 0 test comes first because the page count divides by n * n. Storage is column-major:
    // for n = 3, the element at row 0, column 2 (offset 6) is copied from row 2, column 0 (offset
    // 2).
    for (std::size_t page = 0; n > 0 && page < values.size() / (n * n); ++page)
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i < j; ++i) values[page * n * n + i + j * n] = values[page * n * n + j + i * n];
}

// Changes values by position, so the result is repeatable and mixes both signs of zero with
// negative and untouched values.
void sprinkleZerosAndNegatives(std::vector<double>& values) {
    for (std::size_t k = 0; k < values.size(); ++k) {
        // The first matching test wins. Offsets 0 to 7 become negative, 0.0, negative, kept, -0.0,
        // kept, 0.0, kept; offset 4 is even, but the -0.0 test comes before the negation.
        if (k % 5 == 1) values[k] = 0.0;
        else if (k % 11 == 4) values[k] = -0.0;
        else if (k % 2 == 0) values[k] = -std::fabs(values[k]);
    }
}

// An imaginary part that is all zeros still leaves the array marked complex. badCallCases expects
// both forms to be rejected.
ArrayDescription complexOf(ArrayDescription desc, bool zeroImaginary) {
    desc.isComplex = true;
    desc.imag = zeroImaginary ? std::vector<double>(desc.real.size(), 0.0)
                              : generatedValues(desc.real.size(), 99, 1.0);
    return desc;
}

// A sparse array has two dimensions, so further ones are folded into the columns: a 9 x 9 x 2
// array with 162 values becomes 9 x 18. Zero rows are handled apart to avoid dividing by zero.
ArrayDescription sparseOf(ArrayDescription desc) {
    desc.isSparse = true;
    const int rows = desc.dims[0];
    desc.dims = {rows, rows == 0 ? 0 : static_cast<int>(desc.real.size()) / rows};
    return desc;
}

// The element holds the character code, so '3' is stored as 51 in ASCII, not as 3.
ArrayDescription charScalar(char ch) {
    ArrayDescription desc = scalarOf(mxCHAR_CLASS, static_cast<double>(ch));
    return desc;
}

// No output is stored with the case: outcomeMismatch computes the expected array from the inputs
// when it judges the result.
CallCase goodCase(std::string name, std::vector<ArrayDescription> inputs, int nlhs = 1) {
    return makeCase(std::move(name), std::move(inputs), nlhs, expectSuccess());
}

// Expected word for word, with an empty identifier, when numLag truncates to 1. A numLag of 2 is
// among the good cases.
const char kLagMessage[] = "k must be larger than 2.";

}  // namespace

// Values lie in [-scale, scale). The multiplier is odd, so different seeds start from different
// states, and equal arguments give equal values.
std::vector<double> generatedValues(std::size_t count, std::uint64_t seed, double scale) {
    std::uint64_t state = seed * 0x2545F4914F6CDD1Dull + 1;
    std::vector<double> values(count);
    for (double& v : values) {
        // The shift keeps the upper 53 bits, as many as a double's significand holds, so neither
        // the conversion nor the scaling by a power of two rounds.
        const double unit = static_cast<double>(splitmix64(state) >> 11) * 0x1p-53;  // [0, 1), exact
        v = (2.0 * unit - 1.0) * scale;
    }
    return values;
}

// Makes a consistent set of eight inputs: with dim 3, numLag 3 and T 2, dimE is 9 and posCovE is 9
// x 9 x 2. Each array has its own seed offset, so changing the style does not change the raw
// numbers drawn for another array.
std::vector<ArrayDescription> goodInputs(std::size_t dim, std::size_t numLag, std::size_t T, std::uint64_t seed,
                                  DataStyle style) {
    const std::size_t dimE = dim * numLag;
    std::vector<double> xtp1 = generatedValues(dim * T, seed + 1, 1.0);
    std::vector<double> xt = generatedValues(dim * T, seed + 2, 1.0);
    std::vector<double> A = generatedValues(dim * dim, seed + 3, 0.5);
    std::vector<double> posMeanE = generatedValues(dimE * T, seed + 4, 1.0);
    std::vector<double> posCovE = generatedValues(dimE * dimE * T, seed + 5, 0.25);
    std::vector<double> lambda = generatedValues(dim * dim, seed + 6, 0.2);
    if (style.zerosAndNegatives)
        for (std::vector<double>* values : {&xtp1, &xt, &A, &posMeanE, &posCovE, &lambda})
            sprinkleZerosAndNegatives(*values);
    // Runs after the zeros are sprinkled, so that a diagonal entry set to zero ends up as 1.0. The
    // diagonal must stay away from zero because referenceOutput divides by it.
    for (std::size_t i = 0; i < dim; ++i)
        for (std::size_t j = 0; j < dim; ++j) {
            double& entry = lambda[i + j * dim];
            if (i == j) entry = 1.0 + 2.0 * entry;  // in [0.6, 1.4)
            else if (style.diagonalLambda) entry = 0.0;
        }
    // Comes last because the earlier steps work by position and would break the symmetry again.
    // The diagonal is left as it is.
    if (style.symmetric) {
        symmetrise(A, dim);
        symmetrise(lambda, dim);
        symmetrise(posCovE, dimE);
    }
    // Keep this order in step with kArgumentNames and the argument indices, since the callers
    // replace single inputs by index.
    return {doubleArray({asInt(dim), asInt(T)}, xtp1),
            doubleArray({asInt(dim), asInt(T)}, xt),
            doubleArray({asInt(dim), asInt(dim)}, A),
            doubleArray({asInt(dimE), asInt(T)}, posMeanE),
            doubleArray({asInt(dimE), asInt(dimE), asInt(T)}, posCovE),
            scalarOf(mxDOUBLE_CLASS, static_cast<double>(dim)),
            scalarOf(mxDOUBLE_CLASS, static_cast<double>(numLag)),
            doubleArray({asInt(dim), asInt(dim)}, lambda)};
}

// Starts with a grid of 60 calls (5 dims, 3 lags, 4 step counts), then adds single cases for
// accepted inputs at the edge of the rules.
std::vector<CallCase> goodCallCases() {
    std::vector<CallCase> cases;
    std::size_t index = 0;
    for (std::size_t dim = 1; dim <= 5; ++dim)
        for (std::size_t numLag : {2u, 3u, 5u})
            for (std::size_t T = 0; T <= 3; ++T, ++index) {
                // T and index advance together through four values, so index % 4 equals T here:
                // symmetric data goes with T 0 and 2, zeros and negatives with T 3. Index 7 is dim
                // 1, lag 3, T 3 and gives "grid-dim1-lag3-T3-gen-fullLambda-zeros". Changing the
                // range of T changes this pairing.
                DataStyle style;
                style.symmetric = index % 2 == 0;
                style.diagonalLambda = index % 3 != 1;
                style.zerosAndNegatives = index % 4 == 3;
                const std::string name = "grid-dim" + std::to_string(dim) + "-lag" + std::to_string(numLag) + "-T" +
                                         std::to_string(T) + (style.symmetric ? "-sym" : "-gen") +
                                         (style.diagonalLambda ? "" : "-fullLambda") +
                                         (style.zerosAndNegatives ? "-zeros" : "");
                cases.push_back(goodCase(name, goodInputs(dim, numLag, T, 1000 + index, style)));
            }

    DataStyle general;
    general.diagonalLambda = false;
    cases.push_back(goodCase("lag4-dim2-T2", goodInputs(2, 4, 2, 11, general)));
    cases.push_back(goodCase("lag4-dim3-T1", goodInputs(3, 4, 1, 12, general)));
    cases.push_back(goodCase("lambda-full-nonsymmetric", goodInputs(3, 3, 2, 13, general)));
    {
        // The arrays are sized for dim 3, so the call can only fit if 3.9 is cut to 3 and not
        // rounded to 4.
        std::vector<ArrayDescription> in = goodInputs(3, 2, 2, 14);
        in[kDim] = scalarOf(mxDOUBLE_CLASS, 3.9);
        cases.push_back(goodCase("dim-3.9-truncates", in));
    }
    {
        std::vector<ArrayDescription> in = goodInputs(2, 3, 2, 15);
        in[kNumLag] = scalarOf(mxDOUBLE_CLASS, 3.5);
        cases.push_back(goodCase("numLag-3.5-truncates", in));
    }
    {
        // Sizes may come in integer classes too, and dim and numLag need not share one.
        std::vector<ArrayDescription> in = goodInputs(3, 3, 2, 16, general);
        in[kDim] = scalarOf(mxINT32_CLASS, 3);
        in[kNumLag] = scalarOf(mxUINT8_CLASS, 3);
        cases.push_back(goodCase("dim-int32-numLag-uint8", in));
    }
    {
        std::vector<ArrayDescription> in = goodInputs(2, 2, 3, 17, general);
        in[kDim] = scalarOf(mxINT64_CLASS, 2);
        in[kNumLag] = scalarOf(mxINT16_CLASS, 2);
        cases.push_back(goodCase("dim-int64-numLag-int16", in));
    }
    {
        // Truncation towards zero turns -0.5 into 0, so this is an accepted size, while -1 is an
        // error in badCallCases.
        std::vector<ArrayDescription> in = goodInputs(0, 2, 2, 18);
        in[kDim] = scalarOf(mxDOUBLE_CLASS, -0.5);
        cases.push_back(goodCase("dim-minus-half-is-zero", in));
    }
    cases.push_back(goodCase("dim-zero-T3", goodInputs(0, 3, 3, 19)));
    {
        // T is read from the columns of xt, so an empty xt means no steps. The two steps held by
        // the other arrays are then surplus, and the result is 3 x 3 x 0.
        std::vector<ArrayDescription> in = goodInputs(3, 3, 2, 20);
        in[kXt] = doubleArray({0, 0}, {});
        cases.push_back(goodCase("xt-empty-gives-T0", in));
    }
    {
        // Offset 4 is the middle diagonal entry. Its reciprocal is infinite in IEEE arithmetic,
        // and the call must still succeed and agree with the reference.
        std::vector<ArrayDescription> in = goodInputs(3, 2, 2, 21, general);
        in[kLambda].real[1 + 1 * 3] = 0.0;
        cases.push_back(goodCase("lambda-zero-diagonal", in));
    }
    {
        // T is the second dimension of xt, 3 here, not the 6 columns that both pages hold
        // together. The second page is extra data.
        std::vector<ArrayDescription> in = goodInputs(2, 2, 3, 22, general);
        std::vector<double> xt = in[kXt].real;
        const std::vector<double> page2 = generatedValues(xt.size(), 23, 1.0);
        xt.insert(xt.end(), page2.begin(), page2.end());
        in[kXt] = doubleArray({2, 3, 2}, xt);
        cases.push_back(goodCase("xt-3d-two-pages", in));
        // Keeps the first 2 * 3 values, which are the first page, under an explicit third
        // dimension of 1.
        in[kXt] = doubleArray({2, 3, 1}, std::vector<double>(xt.begin(), xt.begin() + 6));
        cases.push_back(goodCase("xt-3d-singleton-page", in));
    }
    {
        std::vector<ArrayDescription> in = goodInputs(3, 2, 2, 24, general);
        // Appends values behind the existing ones. In column-major order this leaves the steps
        // already there unchanged. The new dimensions must hold at least as many elements as the
        // old, or the unsigned subtraction wraps.
        auto widen = [](ArrayDescription& desc, std::vector<int> dims, std::uint64_t seed) {
            const std::vector<double> extra = generatedValues(elementCount(dims) - desc.real.size(), seed, 1.0);
            desc.real.insert(desc.real.end(), extra.begin(), extra.end());
            desc.dims = std::move(dims);
        };
        widen(in[kXtp1], {3, 4}, 25);
        widen(in[kPosMeanE], {6, 3}, 27);
        widen(in[kPosCovE], {6, 6, 4}, 28);
        cases.push_back(goodCase("extra-columns-and-pages", in));
        // 3 x 2 x 2 holds as many elements as 3 x 4, and 6 x 6 x 2 x 2 as many as 6 x 6 x 4.
        // Nothing is appended, so only the shape differs from the case before.
        widen(in[kXtp1], {3, 2, 2}, 29);
        widen(in[kPosCovE], {6, 6, 2, 2}, 30);
        cases.push_back(goodCase("extra-steps-as-further-dimensions", in));
    }
    {
        // No steps: an empty array ([]) stands for each per-step input.
        std::vector<ArrayDescription> in = goodInputs(3, 2, 0, 32, general);
        // The empty shape is accepted only because T is 0: with T 2, an empty xtp1, posMeanE's
        // neighbour posCovE included, is a shape error in badCallCases.
        for (std::size_t argument : {kXtp1, kXt, kPosMeanE, kPosCovE}) in[argument] = doubleArray({0, 0}, {});
        cases.push_back(goodCase("T0-empty-step-arrays", in));
    }
    // outcomeMismatch still expects one output slot here, but allows it to stay unassigned.
    cases.push_back(goodCase("nlhs-0", goodInputs(2, 3, 2, 31, general), 0));
    return cases;
}

// Most cases change one input of a base call that is otherwise valid, so that the expected error
// can be traced to that change. The cases named "order-" break two or more rules at once and fix
// which check reports first.
std::vector<CallCase> badCallCases() {
    std::vector<CallCase> cases;
    DataStyle general;
    general.diagonalLambda = false;
    const std::vector<ArrayDescription> base = goodInputs(3, 3, 2, 7, general);  // dimE 9, T 2
    auto bad = [&](std::string name, std::vector<ArrayDescription> inputs, int nlhs, Expectation expected) {
        cases.push_back(makeCase(std::move(name), std::move(inputs), nlhs, std::move(expected)));
    };
    // Works on a copy, so the base stays valid for the cases that follow.
    auto replaced = [&](std::size_t argument, ArrayDescription desc) {
        std::vector<ArrayDescription> in = base;
        in[argument] = std::move(desc);
        return in;
    };

    // Argument counts. Nine or more inputs (name-value options) and a second
    // output are the business of the options' own cases; these always hold.
    bad("nrhs-0", {}, 1, expectError("Tarvex:nrhs"));
    bad("nrhs-1", {base[0]}, 1, expectError("Tarvex:nrhs"));
    bad("nrhs-7", std::vector<ArrayDescription>(base.begin(), base.end() - 1), 1, expectError("Tarvex:nrhs"));
    // Both counts are wrong, and the input count must be reported first.
    bad("nrhs-7-nlhs-3", std::vector<ArrayDescription>(base.begin(), base.end() - 1), 3, expectError("Tarvex:nrhs"));
    bad("nlhs-3", base, 3, expectError("Tarvex:nlhs"));

    // Each array input: real, full double only.
    for (std::size_t argument : {kXtp1, kXt, kA, kPosMeanE, kPosCovE, kLambda}) {
        const std::string name = kArgumentNames[argument];
        const ArrayDescription& good = base[argument];
        // The message must name the argument, which tells apart errors that share one identifier.
        const Expectation notRealDouble = expectError("Tarvex:notRealDouble", {name});
        for (mxClassID classId : {mxSINGLE_CLASS, mxINT32_CLASS, mxUINT8_CLASS, mxCHAR_CLASS, mxLOGICAL_CLASS,
                                  mxCELL_CLASS, mxSTRUCT_CLASS})
            bad(name + "-" + className(classId), replaced(argument, withClass(good, classId)), 1, notRealDouble);
        bad(name + "-complex", replaced(argument, complexOf(good, false)), 1, notRealDouble);
        bad(name + "-complex-zero-imaginary", replaced(argument, complexOf(good, true)), 1, notRealDouble);
        bad(name + "-sparse", replaced(argument, sparseOf(good)), 1, notRealDouble);
        bad(name + "-sparse-logical", replaced(argument, withClass(sparseOf(good), mxLOGICAL_CLASS)), 1,
            notRealDouble);
    }

    // Shapes: A and Lambda dim x dim; xtp1 and xt dim rows, posMeanE dimE
    // rows, posCovE pages dimE x dimE (Tarvex:badShape, the message giving the
    // expected and the actual shape); fewer than T columns or pages
    // (Tarvex:tooSmall). The base call has dim 3, numLag 3 (dimE 9), T 2.
    struct ShapeCase {
        const char* name;
        std::size_t argument;
        std::vector<int> dims;
        const char* id;
        // Pieces the message must contain, in no particular order; the rest of its wording is left
        // open.
        std::vector<std::string> parts;
    };
    // A wrong row count or page shape is badShape, even when the element count is right, as for
    // posCovE given as 162 x 1 (9 * 9 * 2). Correct rows with too few steps are tooSmall. For xt
    // as 3 x 2 x 0, T is still 2 from the second dimension, but there are no elements to read.
    const ShapeCase shapes[] = {
        {"xtp1-one-row-more", kXtp1, {4, 2}, "Tarvex:badShape", {"xtp1 (input 1)", "3 x 2", "is 4 x 2"}},
        {"xtp1-transposed", kXtp1, {2, 3}, "Tarvex:badShape", {"xtp1 (input 1)", "is 2 x 3"}},
        {"xtp1-as-a-column", kXtp1, {6, 1}, "Tarvex:badShape", {"is 6 x 1"}},
        {"xtp1-one-step-short", kXtp1, {3, 1}, "Tarvex:tooSmall", {"xtp1 (input 1)", "3 x 2", "is 3 x 1"}},
        {"xtp1-empty", kXtp1, {0, 0}, "Tarvex:badShape", {"is 0 x 0"}},
        {"xt-one-row-less", kXt, {2, 2}, "Tarvex:badShape", {"xt (input 2)", "is 2 x 2"}},
        {"xt-one-row", kXt, {1, 2}, "Tarvex:badShape", {"xt (input 2)", "is 1 x 2"}},
        {"xt-3d-no-pages", kXt, {3, 2, 0}, "Tarvex:tooSmall", {"xt (input 2)", "is 3 x 2 x 0"}},
        {"A-3x4", kA, {3, 4}, "Tarvex:badShape", {"A (input 3)", "dim x dim = 3 x 3", "is 3 x 4"}},
        {"A-as-a-row", kA, {1, 9}, "Tarvex:badShape", {"is 1 x 9"}},
        {"A-4x4", kA, {4, 4}, "Tarvex:badShape", {"is 4 x 4"}},
        {"A-3x3x2", kA, {3, 3, 2}, "Tarvex:badShape", {"is 3 x 3 x 2"}},
        {"A-empty", kA, {0, 0}, "Tarvex:badShape", {"is 0 x 0"}},
        {"posMeanE-transposed", kPosMeanE, {2, 9}, "Tarvex:badShape", {"posMeanE (input 4)", "9 x 2", "is 2 x 9"}},
        {"posMeanE-as-a-row", kPosMeanE, {1, 18}, "Tarvex:badShape", {"is 1 x 18"}},
        {"posMeanE-one-step-short", kPosMeanE, {9, 1}, "Tarvex:tooSmall", {"is 9 x 1"}},
        {"posCovE-page-8x9", kPosCovE, {8, 9, 2}, "Tarvex:badShape", {"posCovE (input 5)", "9 x 9 x 2", "is 8 x 9 x 2"}},
        {"posCovE-pages-side-by-side", kPosCovE, {9, 18}, "Tarvex:badShape", {"is 9 x 18"}},
        {"posCovE-as-a-column", kPosCovE, {162, 1}, "Tarvex:badShape", {"is 162 x 1"}},
        {"posCovE-one-page-short", kPosCovE, {9, 9}, "Tarvex:tooSmall", {"is 9 x 9"}},
        {"posCovE-empty", kPosCovE, {0, 0}, "Tarvex:badShape", {"is 0 x 0"}},
        {"Lambda-3x5", kLambda, {3, 5}, "Tarvex:badShape", {"Lambda (input 8)", "3 x 3", "is 3 x 5"}},
        {"Lambda-as-a-column", kLambda, {9, 1}, "Tarvex:badShape", {"is 9 x 1"}},
        {"Lambda-2x2", kLambda, {2, 2}, "Tarvex:badShape", {"is 2 x 2"}},
    };
    for (const ShapeCase& shape : shapes) {
        ArrayDescription reshaped = base[shape.argument];
        reshaped.dims = shape.dims;
        // Makes the data agree with the new shape: A as 3 x 4 grows from 9 to 12 values, the last
        // three being 0.5, and Lambda as 2 x 2 is cut to 4.
        reshaped.real.resize(elementCount(shape.dims), 0.5);
        bad(shape.name, replaced(shape.argument, reshaped), 1, expectError(shape.id, shape.parts));
    }
    // dim and numLag: real numeric scalars with a finite, non-negative value.
    const double inf = std::numeric_limits<double>::infinity();
    for (std::size_t argument : {kDim, kNumLag}) {
        const std::string name = kArgumentNames[argument];
        const Expectation badSize = expectError("Tarvex:badSize");
        // Being convertible to a number is not enough: the logical 1, the character '3' and a
        // complex 3 with zero imaginary part are refused as well. The negative entries remain
        // negative after truncation, unlike -0.5.
        const std::pair<const char*, ArrayDescription> values[] = {
            {"nan", scalarOf(mxDOUBLE_CLASS, std::numeric_limits<double>::quiet_NaN())},
            {"inf", scalarOf(mxDOUBLE_CLASS, inf)},
            {"minus-inf", scalarOf(mxDOUBLE_CLASS, -inf)},
            {"minus-1", scalarOf(mxDOUBLE_CLASS, -1.0)},
            {"minus-3.5", scalarOf(mxDOUBLE_CLASS, -3.5)},
            {"int32-minus-2", scalarOf(mxINT32_CLASS, -2.0)},
            {"row-of-2", doubleArray({1, 2}, {3.0, 3.0})},
            {"empty", doubleArray({0, 0}, {})},
            {"char", charScalar('3')},
            {"logical", scalarOf(mxLOGICAL_CLASS, 1.0)},
            {"cell", cellArray({1, 1})},
            {"struct", structArray({1, 1})},
            {"complex", complexOf(scalarOf(mxDOUBLE_CLASS, 3.0), true)},
        };
        for (const auto& value : values) bad(name + "-" + value.first, replaced(argument, value.second), 1, badSize);
    }
    // All three truncate to 0, and even -0.5 is reported as a bad lag, not as a bad size.
    const std::pair<const char*, double> zeroLags[] = {{"0", 0.0}, {"0.5", 0.5}, {"minus-0.5", -0.5}};
    for (const auto& lag : zeroLags)
        bad(std::string("numLag-") + lag.first + "-is-zero", replaced(kNumLag, scalarOf(mxDOUBLE_CLASS, lag.second)),
            1, expectError("Tarvex:badLag"));
    bad("numLag-uint8-0", replaced(kNumLag, scalarOf(mxUINT8_CLASS, 0.0)), 1, expectError("Tarvex:badLag"));
    // 1.99 truncates to 1, so it gets the same exact message as 1 itself.
    const std::pair<const char*, double> oneLags[] = {{"1", 1.0}, {"1.99", 1.99}};
    for (const auto& lag : oneLags)
        bad(std::string("numLag-") + lag.first + "-is-one", replaced(kNumLag, scalarOf(mxDOUBLE_CLASS, lag.second)), 1,
            expectExactError("", kLagMessage));
    bad("numLag-int8-1", replaced(kNumLag, scalarOf(mxINT8_CLASS, 1.0)), 1, expectExactError("", kLagMessage));

    // Sizes beyond what the module can index.
    const std::pair<const char*, double> bigDims[] = {{"3e9", 3e9}, {"2^31", 0x1p31}, {"1e300", 1e300}};
    for (const auto& big : bigDims)
        bad(std::string("dim-") + big.first + "-too-large", replaced(kDim, scalarOf(mxDOUBLE_CLASS, big.second)), 1,
            expectError("Tarvex:tooLarge"));
    {
        // With dim 1, dimE is 2^40, which fits 64 bits, while its square of 2^80 does not. The
        // check has to cover the product and not just the factors.
        std::vector<ArrayDescription> in = replaced(kDim, scalarOf(mxDOUBLE_CLASS, 1.0));
        in[kNumLag] = scalarOf(mxDOUBLE_CLASS, 0x1p40);  // dimE^2 overflows
        bad("numLag-2^40-product-overflows", in, 1, expectError("Tarvex:tooLarge"));
        in[kNumLag] = scalarOf(mxDOUBLE_CLASS, 1e300);
        bad("numLag-1e300-too-large", in, 1, expectError("Tarvex:tooLarge"));
    }

    // Which check comes first when several fail.
    {
        // Array classes are checked before the values of dim and numLag, although Lambda is the
        // last input.
        std::vector<ArrayDescription> in = replaced(kLambda, withClass(base[kLambda], mxSINGLE_CLASS));
        in[kDim] = scalarOf(mxDOUBLE_CLASS, std::numeric_limits<double>::quiet_NaN());
        bad("order-lambda-single-before-dim-nan", in, 1, expectError("Tarvex:notRealDouble", {"Lambda"}));
    }
    {
        std::vector<ArrayDescription> in = replaced(kPosMeanE, withClass(base[kPosMeanE], mxINT32_CLASS));
        in[kLambda] = cellArray({3, 3});
        bad("order-posMeanE-before-lambda", in, 1, expectError("Tarvex:notRealDouble", {"posMeanE"}));
    }
    {
        // The value of dim is judged before numLag's lower limit.
        std::vector<ArrayDescription> in = replaced(kDim, scalarOf(mxDOUBLE_CLASS, -1.0));
        in[kNumLag] = scalarOf(mxDOUBLE_CLASS, 1.0);
        bad("order-dim-negative-before-numLag-1", in, 1, expectError("Tarvex:badSize"));
    }
    {
        // Three steps on the same inputs: the lag limit is reported ahead of a wrong shape, then
        // ahead of a dim that is too large, and a lag of 0 likewise.
        std::vector<ArrayDescription> in = replaced(kNumLag, scalarOf(mxDOUBLE_CLASS, 1.0));
        in[kA] = doubleArray({0, 0}, {});
        bad("order-numLag-1-before-shapes", in, 1, expectExactError("", kLagMessage));
        in[kDim] = scalarOf(mxDOUBLE_CLASS, 3e9);
        bad("order-numLag-1-before-too-large", in, 1, expectExactError("", kLagMessage));
        in[kNumLag] = scalarOf(mxDOUBLE_CLASS, 0.0);
        bad("order-numLag-0-before-too-large", in, 1, expectError("Tarvex:badLag"));
    }
    {
        std::vector<ArrayDescription> in = replaced(kDim, scalarOf(mxDOUBLE_CLASS, 3e9));
        in[kA] = doubleArray({0, 0}, {});
        bad("order-too-large-before-shapes", in, 1, expectError("Tarvex:tooLarge"));
    }
    {
        std::vector<ArrayDescription> in = replaced(kA, doubleArray({2, 2}, {1, 0, 0, 1}));
        // 9 x 18 holds the same 162 elements as 9 x 9 x 2, so the data can stay as it is.
        in[kPosCovE].dims = {9, 18};
        bad("order-A-shape-before-posCovE-shape", in, 1, expectError("Tarvex:badShape", {"A (input 3)"}));
    }
    {
        // dim 3 for data of dim 2: xtp1, the first shape checked, tells.
        std::vector<ArrayDescription> in = goodInputs(2, 2, 3, 8, general);
        in[kDim] = scalarOf(mxDOUBLE_CLASS, 3.0);
        bad("dim-3-for-dim-2-data", in, 1, expectError("Tarvex:badShape", {"xtp1 (input 1)", "3 x 3", "is 2 x 3"}));
    }
    return cases;
}

// The order matters: writeCaseDirectory numbers the files by position, so a case inserted early
// renumbers those after it.
std::vector<CallCase> tarvexCaseTable() {
    std::vector<CallCase> cases = goodCallCases();
    for (CallCase& c : badCallCases()) cases.push_back(std::move(c));
    for (CallCase& c : namedCallCases()) cases.push_back(std::move(c));
    return cases;
}

// Computes the expected gradient, one dim x dim page per step, by calling the engine on arrays
// built from the descriptions. Apart from the number of inputs it checks nothing, so pass only
// inputs that the module accepts; outcomeMismatch calls it after a success.
ArrayValue referenceOutput(const std::vector<ArrayDescription>& inputs) {
    if (inputs.size() != kArgumentCount) throw std::invalid_argument("referenceOutput: eight inputs expected");
    std::vector<mxArray*> arrays;
    // Set up before the first array is created, so the arrays made so far are destroyed even if a
    // later step throws. They also stay alive until the function ends, which the pointers from
    // data() rely on.
    struct Destroy {
        std::vector<mxArray*>& arrays;
        ~Destroy() {
            for (mxArray* pa : arrays) standinDestroyArray(pa);
        }
    } destroy{arrays};
    for (const ArrayDescription& desc : inputs) arrays.push_back(createArray(desc));

    // Cuts fractions as the good cases expect: 3.9 gives 3 and -0.5 gives 0. A NaN or a value of
    // -1 or less has no defined conversion to an unsigned size.
    const std::size_t dim = static_cast<std::size_t>(std::trunc(mxGetScalar(arrays[kDim])));
    const std::size_t numLag = static_cast<std::size_t>(std::trunc(mxGetScalar(arrays[kNumLag])));
    const std::size_t T = static_cast<std::size_t>(mxGetDimensions_700(arrays[kXt])[1]);
    const std::size_t dimE = dim * numLag;
    auto data = [&](std::size_t argument) { return mxGetPr(arrays[argument]); };

    const tarvex::Matrix A = tarvex::matrixFromColumnMajor(data(kA), dim, dim);
    tarvex::Matrix invLambda = tarvex::matrixFromColumnMajor(data(kLambda), dim, dim);
    // Only the diagonal is replaced by reciprocals, for example 0.8 by 1.25. Off-diagonal entries
    // keep Lambda's own values, and the cases with a full Lambda carry them into the engine.
    for (std::size_t i = 0; i < dim; ++i) invLambda(i, i) = 1.0 / invLambda(i, i);
    const tarvex::MatrixArray A_k = tarvex::A_PowerK(A, dim, numLag);
    const tarvex::Matrix Atilde = tarvex::atilde(A_k.get(), dim, numLag);

    ArrayValue out;
    out.dims = {asInt(dim), asInt(dim), asInt(T)};
    // MATLAB drops a trailing dimension of 1, so one step gives dim x dim. With T 0 the third
    // dimension stays, as 0.
    if (T == 1) out.dims.pop_back();
    out.real.assign(dim * dim * T, 0.0);
    for (std::size_t t = 0; t < T; ++t) {
        // Each pointer is moved to the start of step t. With dim 3 and numLag 3, step 1 starts at
        // offset 3 in xtp1 and xt, 9 in posMeanE and 81 in posCovE.
        const tarvex::Matrix gradA =
            tarvex::Tarvex_Elem(A, Atilde, A_k.get(), invLambda, data(kXtp1) + t * dim, data(kXt) + t * dim,
                                data(kPosMeanE) + t * dimE, data(kPosCovE) + t * dimE * dimE, dim, dimE, numLag);
        for (std::size_t c = 0; c < dim; ++c)
            for (std::size_t r = 0; r < dim; ++r) out.real[r + c * dim + t * dim * dim] = gradA(r, c);
    }
    return out;
}

// Returns an empty string on a match. Identifiers must agree in number and order; the warning
// texts are not compared.
std::string warningMismatch(const std::vector<std::string>& expected, const CallResult& result) {
    std::vector<std::string> raised;
    for (const ResultWarning& warning : result.warnings) raised.push_back(warning.id);
    if (raised == expected) return "";
    auto joined = [](const std::vector<std::string>& ids) {
        std::string text;
        for (const std::string& id : ids) text += (text.empty() ? "" : ", ") + id;
        return "[" + text + "]";
    };
    return "warnings " + joined(raised) + ", expected " + joined(expected);
}

// Returns an empty string if the call went as expected, otherwise the first difference found.
// Warnings come first, then success or failure, then the outputs.
std::string outcomeMismatch(const CallCase& call, const CallResult& result) {
    const Expectation& e = call.expected;
    // Warnings are left unchecked in one situation only: a named function that should succeed and
    // has no expected warnings listed.
    if ((!e.succeeds || !callsNamedFunction(call) || !e.warnings.empty()) &&
        !warningMismatch(e.warnings, result).empty())
        return warningMismatch(e.warnings, result);
    if (!e.succeeds) {
        if (result.succeeded) return "succeeded, expected error [" + e.id + "]";
        if (result.id != e.id) return "error [" + result.id + "] \"" + result.message + "\", expected [" + e.id + "]";
        if (e.exactMessage && result.message != e.message)
            return "message \"" + result.message + "\", expected \"" + e.message + "\"";
        for (const std::string& part : e.messageParts)
            if (result.message.find(part) == std::string::npos)
                return "message \"" + result.message + "\" does not contain \"" + part + "\"";
        return "";
    }
    if (!result.succeeded) return "failed: " + describe(result);
    if (callsNamedFunction(call)) return namedOutputMismatch(call, result);
    // A call with nlhs 0 still has one slot, as MATLAB may return a value for ans, so 0 and 1 both
    // give one slot and 2 gives two.
    const std::size_t slots = call.nlhs > 1 ? static_cast<std::size_t>(call.nlhs) : 1;
    if (result.outputs.size() != slots) return "wrong number of output slots";
    // Reached with nlhs 0, an unassigned slot is fine; if the slot was assigned, its value is
    // compared like any other.
    if (!result.outputs[0].assigned) return call.nlhs >= 1 ? "gradA not assigned" : "";
    const ArrayValue expected = referenceOutput(call.inputs);
    // The text gives only the dimensions, so when both lists are equal, the difference lies in the
    // values.
    if (!sameArray(result.outputs[0].value, expected)) {
        ArrayValue got = result.outputs[0].value;
        std::string dims;
        for (int d : got.dims) dims += " " + std::to_string(d);
        std::string wanted;
        for (int d : expected.dims) wanted += " " + std::to_string(d);
        return "gradA differs from the reference engine (dims" + dims + " vs" + wanted + ")";
    }
    return "";
}

// Returns 0 on success and 1 at the first file that cannot be written. Files of an earlier, longer
// table are not removed, so readers should go by cases.txt and not by the directory listing.
int writeCaseDirectory(const char* program, const std::string& directory, const std::vector<CallCase>& cases) {
    const std::filesystem::path dir(directory);
    std::error_code ec;
    // With the error code argument a failure does not throw. It shows up below, when the files in
    // the directory cannot be written.
    std::filesystem::create_directories(dir, ec);
    std::ofstream index(dir / "cases.txt", std::ios::binary | std::ios::trunc);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        char number[24];
        // Zero padding keeps names sorted in table order up to 999. The buffer has room for the 20
        // digits of the largest 64-bit number.
        std::snprintf(number, sizeof number, "%03zu", k);
        const std::string stem = std::string(number) + "-" + cases[k].name;
        std::ofstream file(dir / (stem + ".case"), std::ios::binary | std::ios::trunc);
        writeCase(file, cases[k]);
        // Closing flushes the buffer, so the test below also catches an error that appears only
        // then, such as a full disk.
        file.close();
        if (!file) {
            std::cerr << program << ": cannot write " << stem << ".case\n";
            return 1;
        }
        // Added only after the case file is complete, so the index does not list a file whose
        // writing failed.
        index << stem << '\n';
    }
    index.close();
    if (!index) {
        std::cerr << program << ": cannot write cases.txt\n";
        return 1;
    }
    std::cout << cases.size() << " cases written to " << dir.string() << '\n';
    return 0;
}

}  // namespace standin
