// The M-step functions through the stand-in host: what a table row cannot
// show (thread counts, agreement with the per-step call, the fit's exits and
// printing, the host refusing arrays half way). Every call is checked for
// leaked arrays and altered inputs.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "checked_call.h"
#include "host_call.h"
#include "mstep_cases.h"
#include "tarvex_cases.h"
#include "tarvex_module.h"

namespace {

using standin::ArrayDescription;
using standin::ArrayValue;
using standin::CallReport;

using standin::callTarvex;

// The outputs of a call that must succeed.
std::vector<ArrayValue> outputsOf(const std::vector<ArrayDescription>& inputs, int nlhs) {
    // gtest's ASSERT macros need a function returning void, so a failed call is only recorded here
    // and the caller's test goes on.
    const CallReport report = callTarvex(inputs, nlhs);
    EXPECT_TRUE(report.result.succeeded) << standin::describe(report.result);
    std::vector<ArrayValue> values;
    for (const standin::OutputSlot& slot : report.result.outputs) values.push_back(slot.value);
    // Failure replaces whatever was collected with empty values, at least one and otherwise nlhs
    // of them, so that callers can index [0] or [1] without running off the end.
    if (!report.result.succeeded) values.assign(nlhs > 1 ? nlhs : 1, ArrayValue{});
    return values;
}

// Both lists are taken by value, so the caller's inputs stay as they were and can be extended
// again with other options. The additions go last, which puts name and value pairs after the
// positional inputs.
std::vector<ArrayDescription> plus(std::vector<ArrayDescription> in, std::vector<ArrayDescription> more) {
    in.insert(in.end(), more.begin(), more.end());
    return in;
}

ArrayDescription number(double value) { return standin::scalarOf(mxDOUBLE_CLASS, value); }

// The largest absolute difference over the largest magnitude in b, so b is the reference side. For
// a = {1, 2} and b = {1, 4} the result is 2 / 4 = 0.5. Lists of unequal length give INFINITY,
// which fails any EXPECT_LE bound.
double relativeDifference(const std::vector<double>& a, const std::vector<double>& b) {
    double diff = 0, scale = 0;
    for (std::size_t k = 0; k < a.size() && k < b.size(); ++k) {
        diff = std::fmax(diff, std::fabs(a[k] - b[k]));
        scale = std::fmax(scale, std::fabs(b[k]));
    }
    return a.size() == b.size() ? diff / scale : INFINITY;
}

// Sum over the third dimension of a dim x dim x T gradient.
std::vector<double> summedPages(const ArrayValue& gradA, std::size_t dim) {
    std::vector<double> sum(dim * dim, 0.0);
    // Pages lie one after another, so the remainder is the place within a page: at dim 3, element
    // 10 is entry 1 of the second page and is added to sum[1].
    for (std::size_t k = 0; k < gradA.real.size(); ++k) sum[k % (dim * dim)] += gradA.real[k];
    return sum;
}

// One call without 'Threads' sets the reference, and each explicit count must match it exactly,
// not within a tolerance. A sum whose grouping followed the number of workers would round
// differently and fail here.
TEST(TarvexMoments, TheBitsDoNotDependOnTheThreads) {
    const std::vector<ArrayDescription> data = standin::momentsInputs(4, 3, 37, 400);
    const ArrayValue one = outputsOf(standin::namedInputs("moments", data), 1)[0];
    for (double threads : {0.0, 2.0, 3.0, 8.0}) {
        const ArrayValue other =
            outputsOf(standin::namedInputs("moments", plus(data, {standin::textArray("Threads"), number(threads)})), 1)[0];
        EXPECT_TRUE(standin::sameArray(one, other)) << "Threads " << threads;
    }
}

// tarvex_objective against Tarvex itself: g is sum(gradA, 3) and f sum(f)
// of the per-step call, up to rounding; 'Sum', true gives the same sums.
TEST(TarvexObjective, AgreesWithThePerStepCall) {
    // The seed moves with the lag (412, 413, 414), so each lag gets data of its own.
    for (std::size_t numLag : {2u, 3u, 4u}) {
        SCOPED_TRACE(numLag);
        standin::DataStyle style;
        style.diagonalLambda = false;
        const std::vector<ArrayDescription> in = standin::goodInputs(3, numLag, 9, 410 + numLag, style);
        const std::vector<ArrayValue> perStep = outputsOf(plus(in, {standin::textArray("Method"), standin::textArray("reference")}), 2);
        // The moments call takes neither A nor Lambda. They are left out here and handed to the
        // objective call below, next to the struct made from this data.
        const std::vector<ArrayDescription> data = {in[standin::kXtp1], in[standin::kXt], in[standin::kPosMeanE],
                                                    in[standin::kPosCovE], in[standin::kDim], in[standin::kNumLag]};
        // An output of one call becomes an input of the next: the struct goes through the host in
        // both directions, as it would for a user who keeps it in a variable.
        const ArrayDescription M = standin::asInput(outputsOf(standin::namedInputs("moments", data), 1)[0]);
        const std::vector<ArrayValue> fg =
            outputsOf(standin::namedInputs("objective", {M, in[standin::kA], in[standin::kLambda]}), 2);
        double fSum = 0;
        for (double f : perStep[1].real) fSum += f;
        // The two calls order their outputs differently: the per-step call returns the gradient
        // first and f second, the objective returns f first and the gradient second. Hence fg[1]
        // is set against perStep[0] here, and fg[0] against the sum of perStep[1] below.
        EXPECT_LE(relativeDifference(fg[1].real, summedPages(perStep[0], 3)), 1e-11);
        EXPECT_LE(relativeDifference(fg[0].real, {fSum}), 1e-11);
        EXPECT_EQ(fg[0].dims, (std::vector<int>{1, 1}));
        EXPECT_EQ(fg[1].dims, (std::vector<int>{3, 3}));
    }
}

// For each method three things must hold: 'Sum' equals the per-step outputs added up here, its
// bits do not change with the thread count, and switching it off gives the per-step result back.
TEST(TarvexSum, SumsTheStepsWithEveryMethodAndThreadCount) {
    const std::vector<ArrayDescription> in = standin::goodInputs(3, 3, 11, 420);
    for (const char* method : {"exact", "reference", "adjoint"}) {
        SCOPED_TRACE(method);
        const std::vector<ArrayDescription> withMethod = plus(in, {standin::textArray("Method"), standin::textArray(method)});
        const std::vector<ArrayValue> perStep = outputsOf(withMethod, 2);
        const std::vector<ArrayValue> summed =
            outputsOf(plus(withMethod, {standin::textArray("Sum"), standin::scalarOf(mxLOGICAL_CLASS, 1)}), 2);
        EXPECT_EQ(summed[0].dims, (std::vector<int>{3, 3}));
        EXPECT_EQ(summed[1].dims, (std::vector<int>{1, 1}));
        // The bound is tighter than the 1e-11 used against tarvex_objective, because both sides
        // come from the same method and differ only in how the steps are added up.
        EXPECT_LE(relativeDifference(summed[0].real, summedPages(perStep[0], 3)), 1e-13);
        double fSum = 0;
        for (double f : perStep[1].real) fSum += f;
        EXPECT_LE(relativeDifference(summed[1].real, {fSum}), 1e-13);
        for (double threads : {0.0, 3.0}) {
            // This call also varies the spelling: a lower-case name and a double 1 must act just
            // as 'Sum' with a logical true did above.
            const std::vector<ArrayValue> threaded = outputsOf(
                plus(withMethod, {standin::textArray("sum"), number(1), standin::textArray("Threads"), number(threads)}), 2);
            EXPECT_TRUE(standin::sameArray(threaded[0], summed[0]) && standin::sameArray(threaded[1], summed[1]))
                << "Threads " << threads;
        }
        const std::vector<ArrayValue> off = outputsOf(plus(withMethod, {standin::textArray("Sum"), number(0)}), 2);
        EXPECT_TRUE(standin::sameArray(off[0], perStep[0])) << "'Sum', false is the per-step call";
    }
    // Only the option's value is wrong here, since the same inputs succeeded above. A number other
    // than 0 or 1 must be refused, not taken as true.
    const CallReport bad = callTarvex(plus(in, {standin::textArray("Sum"), number(2)}), 1);
    EXPECT_EQ(bad.result.id, "Tarvex:badOption");
}

// Noise-free data of a known A: posMeanE = 0, posCovE = 0 and xtp1 =
// A_true^numLag * xt. The fit from a perturbed A_true comes back to it.
struct NoiseFree {
    // In the order the call expects: xtp1, xt, posMeanE, posCovE, dim, numLag.
    std::vector<ArrayDescription> moments;  // inputs of tarvex_moments
    // The dim x dim matrix that made the data, column by column.
    std::vector<double> Atrue;
};

NoiseFree noiseFreeData(std::size_t dim, std::size_t numLag, std::size_t T, double offset = 0.0) {
    std::vector<double> A = standin::generatedValues(dim * dim, 430, 0.5);
    std::vector<double> xt = standin::generatedValues(dim * T, 431, 1.0);
    // The offset has to be added before xtp1 is computed from xt. Added later, it would break xtp1
    // = A^numLag * xt and the data would no longer be free of noise.
    for (double& v : xt) v += offset;
    std::vector<double> xtp1(dim * T);
    for (std::size_t t = 0; t < T; ++t) {
        std::vector<double> x(xt.begin() + t * dim, xt.begin() + (t + 1) * dim);
        // Applies A to the step numLag times instead of forming its power. For numLag 3 this gives
        // A(A(A x)).
        for (std::size_t k = 0; k < numLag; ++k) {
            // A separate vector is needed because every entry of the product reads all of the old
            // x. Writing into x directly would mix new entries with old ones.
            std::vector<double> next(dim, 0.0);
            for (std::size_t i = 0; i < dim; ++i)
                for (std::size_t j = 0; j < dim; ++j) next[i] += A[i + j * dim] * x[j];
            x = next;
        }
        std::copy(x.begin(), x.end(), xtp1.begin() + t * dim);
    }
    // Array dimensions are given as int. The latent arrays have dim * numLag rows, for example 9
    // for dim 3 and lag 3.
    const int d = static_cast<int>(dim), n = static_cast<int>(T), e = static_cast<int>(dim * numLag);
    NoiseFree data;
    data.moments = {standin::doubleArray({d, n}, xtp1), standin::doubleArray({d, n}, xt),
                    standin::doubleArray({e, n}, std::vector<double>(dim * numLag * T, 0.0)),
                    standin::doubleArray({e, e, n}, std::vector<double>(dim * numLag * dim * numLag * T, 0.0)),
                    number(static_cast<double>(dim)), number(static_cast<double>(numLag))};
    data.Atrue = A;
    return data;
}

TEST(TarvexFit, RecoversATrueOnNoiseFreeData) {
    const std::size_t dim = 3;
    const NoiseFree data = noiseFreeData(dim, 3, 100);
    const ArrayDescription M = standin::asInput(outputsOf(standin::namedInputs("moments", data.moments), 1)[0]);
    // The start is the true matrix plus a small generated shift, which keeps the fit near the
    // solution it has to find. Since A enters through its power, a distant start might end at some
    // other matrix with the same power.
    std::vector<double> A0 = data.Atrue;
    const std::vector<double> shift = standin::generatedValues(dim * dim, 432, 0.02);
    for (std::size_t k = 0; k < A0.size(); ++k) A0[k] += shift[k];
    const ArrayDescription Lambda = standin::doubleArray({3, 3}, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    // f goes to 0 here, so the tolerance (relative to max(1, |f|)) is an
    // absolute one on the gradient: tighter than the default, for 1e-8 in A.
    const std::vector<ArrayValue> fit = outputsOf(
        standin::namedInputs("fit", {M, standin::doubleArray({3, 3}, A0), Lambda, standin::textArray("GradientTolerance"),
                                     number(1e-10)}),
        2);
    double error = 0;
    // The second bound keeps the loop inside fit[0] when the call failed and outputsOf returned an
    // empty value. That failure is already recorded by then.
    for (std::size_t k = 0; k < data.Atrue.size() && k < fit[0].real.size(); ++k)
        error = std::fmax(error, std::fabs(fit[0].real[k] - data.Atrue[k]));
    EXPECT_LE(error, 1e-8);
    // Only the presence and the text type of the reason are checked, not its wording: with f near
    // 0 the fit may stop for more than one reason, and the error in A above is what counts.
    const ArrayValue* reason = standin::fieldValue(fit[1], "exitReason");
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(reason->classId, mxCHAR_CLASS);
}

TEST(TarvexFit, MaxIterationsEndsWithItsReasonAndDisplayPrintsEachIteration) {
    const std::vector<ArrayDescription> data = standin::momentsInputs(3, 2, 20, 440);
    const ArrayDescription M = standin::asInput(outputsOf(standin::namedInputs("moments", data), 1)[0]);
    const ArrayDescription A0 = standin::doubleArray({3, 3}, standin::generatedValues(9, 441, 0.4));
    const ArrayDescription Lambda = standin::doubleArray({3, 3}, {2, 0, 0, 0, 1, 0, 0, 0, 0.5});
    // Text printed by earlier calls would be counted too, so the buffer is emptied just before the
    // call under test.
    standinClearPrinted();
    const std::vector<ArrayValue> fit = outputsOf(
        standin::namedInputs("fit", {M, A0, Lambda, standin::textArray("MaxIterations"), number(2),
                                     standin::textArray("Display"), standin::textArray("iter")}),
        2);
    // Copied into a string at once, because the buffer is cleared again further down.
    const std::string printed = standinPrintedText();
    const ArrayValue* iterations = standin::fieldValue(fit[1], "iterations");
    const ArrayValue* reason = standin::fieldValue(fit[1], "exitReason");
    const ArrayValue* history = standin::fieldValue(fit[1], "fHistory");
    ASSERT_TRUE(iterations != nullptr && reason != nullptr && history != nullptr);
    EXPECT_EQ(iterations->real, std::vector<double>{2.0});
    std::string reasonText;
    // Text arrays hold one character code per element, stored as a double, and are turned back
    // into characters one at a time.
    for (double c : reason->real) reasonText += static_cast<char>(c);
    EXPECT_EQ(reasonText, "maxIterations");
    // Three values for two iterations: f at the starting A, then f after each iteration.
    EXPECT_EQ(history->dims, (std::vector<int>{1, 3}));
    std::size_t lines = 0;
    // The comparison yields 0 or 1, so this counts line ends. With two iterations the total is 1 +
    // 2 + 1 = 4.
    for (char ch : printed) lines += ch == '\n';
    EXPECT_EQ(lines, 4u) << "a header, two iterations and the exit line:\n" << printed;
    EXPECT_NE(printed.find("Iteration"), std::string::npos) << printed;

    // The same fit without 'Display'. Clearing first is essential, or the text of the call above
    // would still be there and the check for silence would fail.
    standinClearPrinted();
    outputsOf(standin::namedInputs("fit", {M, A0, Lambda, standin::textArray("MaxIterations"), number(2)}), 1);
    EXPECT_EQ(std::string(standinPrintedText()), "") << "'Display' is 'off' by default";
}

// No steps, so empty arrays will do, but the sums of dim 2^20 would need
// terabytes: refused before anything is allocated, stating the bytes. (Not
// in the shared table: the message names this machine's memory.)
TEST(TarvexMoments, MoreThanTheMachineHasIsTooLarge) {
    const ArrayDescription empty = standin::doubleArray({0, 0}, {});
    // Uses callTarvex because outputsOf would report the expected refusal as a failure. A single
    // dim x dim sum at this size takes 2^40 doubles of 8 bytes, which is 8 TiB.
    const CallReport report =
        callTarvex(standin::namedInputs("moments", {empty, empty, empty, empty, number(1048576), number(2)}), 1);
    EXPECT_EQ(report.result.id, "Tarvex:tooLarge");
    EXPECT_NE(report.result.message.find("tarvex_moments needs"), std::string::npos) << report.result.message;
}

// ---- W, the noise, the Hessian, the joint fit ---------------------------------------

ArrayDescription text(const char* value) { return standin::textArray(value); }

// The result is never null, so callers can dereference it directly. A missing field is recorded as
// a failure under its name, and a shared empty value stands in for it so that the test can go on.
const ArrayValue* field(const ArrayValue& info, const char* name) {
    const ArrayValue* value = standin::fieldValue(info, name);
    EXPECT_NE(value, nullptr) << name;
    static const ArrayValue none;
    return value != nullptr ? value : &none;
}

// Joins the character codes of a text array into a string; an empty array gives an empty string.
std::string textOf(const ArrayValue& value) {
    std::string result;
    for (double c : value.real) result += static_cast<char>(c);
    return result;
}

// Data whose moments are what EM hands the M-step: xtp1 = A^numLag xt plus
// noise, latent means and second moments Cov + mu mu' (Cov = 0.01 I), the
// states offset by `offset` (their mean; the residuals are of size 1).
std::vector<ArrayDescription> validMomentsInputs(std::size_t dim, std::size_t numLag, std::size_t T,
                                                 std::uint64_t seed, double offset = 0.0) {
    const std::size_t dimE = dim * numLag;
    // The states, the noise and the latent means use seed, seed + 1 and seed + 2, so the three
    // sets are drawn separately and one seed fixes them all.
    std::vector<double> xt = standin::generatedValues(dim * T, seed, 1.0);
    for (double& v : xt) v += offset;
    std::vector<double> xtp1 = standin::generatedValues(dim * T, seed + 1, 1.0);
    // With 0.5 * xt, the power A^numLag in the model corresponds to 0.5 times the identity. The
    // offset reaches xtp1 through xt only, so the residuals stay small however large the states
    // are.
    for (std::size_t k = 0; k < xtp1.size(); ++k) xtp1[k] += 0.5 * xt[k];
    const std::vector<double> mu = standin::generatedValues(dimE * T, seed + 2, 0.3);
    std::vector<double> C(dimE * dimE * T);
    for (std::size_t t = 0; t < T; ++t)
        for (std::size_t q = 0; q < dimE; ++q)
            for (std::size_t p = 0; p < dimE; ++p)
                C[p + q * dimE + t * dimE * dimE] =
                    (p == q ? 0.01 : 0.0) + mu[p + t * dimE] * mu[q + t * dimE];
    const int d = static_cast<int>(dim), n = static_cast<int>(T), e = static_cast<int>(dimE);
    return {standin::doubleArray({d, n}, xtp1), standin::doubleArray({d, n}, xt), standin::doubleArray({e, n}, mu),
            standin::doubleArray({e, e, n}, C), number(static_cast<double>(dim)), number(static_cast<double>(numLag))};
}

// Makes the struct with a real moments call through the host, whereas momentsStruct builds it from
// the engine directly.
ArrayDescription momentsOfInputs(const std::vector<ArrayDescription>& data) {
    return standin::asInput(outputsOf(standin::namedInputs("moments", data), 1)[0]);
}

std::vector<double> identityTimes(std::size_t dim, double scale) {
    std::vector<double> I(dim * dim, 0.0);
    // Steps of dim + 1 walk down the diagonal: for dim 3 these are the elements 0, 4 and 8.
    for (std::size_t k = 0; k < dim; ++k) I[k * (dim + 1)] = scale;
    return I;
}

// For a diagonal Lambda, W = inv(Lambda) is the reciprocal rule's W bit for
// bit, so every function gives the same bits under either rule.
TEST(TarvexInvLambda, BothRulesGiveTheSameBitsForADiagonalLambda) {
    const ArrayDescription M = momentsOfInputs(validMomentsInputs(3, 2, 40, 500));
    const ArrayDescription A = standin::doubleArray({3, 3}, standin::generatedValues(9, 501, 0.4));
    // None of these entries has a reciprocal that a double holds exactly, so equal bits also show
    // that both rules round in the same way. Powers of two would not show that.
    const ArrayDescription Lambda = standin::doubleArray({3, 3}, {0.7, 0, 0, 0, 1.3, 0, 0, 0, 3.1});
    // Each function with the number of outputs to request, so that every output is compared and
    // not just the first.
    const std::pair<const char*, int> functions[] = {{"objective", 2}, {"hessian", 1}, {"fit", 2}};
    for (const auto& function : functions) {
        SCOPED_TRACE(function.first);
        const std::vector<ArrayValue> byDefault =
            outputsOf(standin::namedInputs(function.first, {M, A, Lambda}), function.second);
        const std::vector<ArrayValue> inverse = outputsOf(
            standin::namedInputs(function.first, {M, A, Lambda, text("InvLambda"), text("inverse")}), function.second);
        for (std::size_t k = 0; k < byDefault.size() && k < inverse.size(); ++k)
            EXPECT_TRUE(standin::sameArray(byDefault[k], inverse[k])) << "output " << k + 1;
    }
}

// Valid moments never warn: not at the fit's answer, not far from it, not
// where the states' means dwarf the residuals (f's large sums round most
// there), not at the A of noise-free data, where f is 0 up to rounding.
TEST(TarvexNegativeObjective, ValidMomentsNeverWarn) {
    for (double offset : {0.0, 1e3, 1e5}) {
        SCOPED_TRACE("states of mean " + std::to_string(offset));
        const ArrayDescription M = momentsOfInputs(validMomentsInputs(3, 2, 60, 510, offset));
        const ArrayDescription Lambda = standin::doubleArray({3, 3}, identityTimes(3, 1.0));
        const std::vector<ArrayValue> fit = outputsOf(
            standin::namedInputs("fit", {M, standin::doubleArray({3, 3}, identityTimes(3, 0.5)), Lambda}), 2);
        // At the fit's answer, a hair away from it, and far from it at 10 and a million times A.
        for (double scale : {1.0, 1.0 + 1e-9, 10.0, 1e6}) {
            ArrayDescription A = standin::asInput(fit[0]);
            for (double& v : A.real) v *= scale;
            // Warnings are part of the report but not of what outputsOf returns, hence the direct
            // call.
            const CallReport report = callTarvex(standin::namedInputs("objective", {M, A, Lambda}), 2);
            EXPECT_TRUE(report.result.succeeded) << standin::describe(report.result);
            // gtest evaluates the streamed message only when the check fails, so warnings[0] is
            // read only if there is a warning.
            EXPECT_TRUE(report.warnings.empty()) << "A scaled by " << scale << ": " << report.warnings[0].message;
        }
        // Repeats the fit above to see its warnings, which outputsOf dropped. The many trial
        // points of a fit must be as quiet as a single evaluation.
        const CallReport fitted = callTarvex(
            standin::namedInputs("fit", {M, standin::doubleArray({3, 3}, identityTimes(3, 0.5)), Lambda}), 2);
        EXPECT_TRUE(fitted.warnings.empty());
    }
    // Noise-free: xtp1 = A^3 xt exactly, no latent part; f at A_true is a
    // difference of sums of size offset^2 T that cancel to rounding.
    for (double offset : {0.0, 1e4}) {
        // At offset 1e4 and T = 100 the sums are of size 1e8 * 100 = 1e10 while f itself is 0, so
        // f may come out slightly below zero by rounding alone. That must not count as a negative
        // objective.
        const NoiseFree data = noiseFreeData(3, 3, 100, offset);
        const ArrayDescription M = momentsOfInputs(data.moments);
        const ArrayDescription Atrue = standin::doubleArray({3, 3}, data.Atrue);
        for (const char* rule : {"reciprocalDiagonal", "inverse"}) {
            const CallReport report = callTarvex(
                standin::namedInputs("objective", {M, Atrue, standin::doubleArray({3, 3}, identityTimes(3, 2.0)),
                                                   text("InvLambda"), text(rule)}),
                1);
            EXPECT_TRUE(report.warnings.empty()) << offset;
        }
    }
}

// tarvex_noise against its definition: S(A)/T from the raw steps, with A = 0
// at lag 1 (res = xtp1, Atilde = I): sum of (x1 - mu)(x1 - mu)' + (C - mu mu').
TEST(TarvexNoise, AtAZeroIsTheScatterOfTheRawSteps) {
    const std::size_t dim = 3, T = 50;
    // At lag 1 the latent arrays have just dim rows, so data[2] and data[3] can be indexed with
    // the same i and j as xtp1 in data[0].
    const std::vector<ArrayDescription> data = validMomentsInputs(dim, 1, T, 520);
    const ArrayDescription M = momentsOfInputs(data);
    const ArrayDescription zero = standin::doubleArray({3, 3}, std::vector<double>(9, 0.0));
    const ArrayValue full = outputsOf(standin::namedInputs("noise", {M, zero, text("Form"), text("full")}), 1)[0];
    const ArrayValue diagonal = outputsOf(standin::namedInputs("noise", {M, zero}), 1)[0];
    std::vector<double> S(dim * dim, 0.0);
    for (std::size_t t = 0; t < T; ++t)
        for (std::size_t j = 0; j < dim; ++j)
            for (std::size_t i = 0; i < dim; ++i) {
                const double x1i = data[0].real[i + t * dim], x1j = data[0].real[j + t * dim];
                const double mi = data[2].real[i + t * dim], mj = data[2].real[j + t * dim];
                const double Cij = data[3].real[i + j * dim + t * dim * dim];
                // The definition multiplied out: (x1 - mu)(x1 - mu)' contributes +mu mu', which
                // cancels the -mu mu' beside C. What remains is x1 x1' - x1 mu' - mu x1' + C.
                S[i + j * dim] += x1i * x1j - x1i * mj - mi * x1j + Cij;
            }
    for (double& v : S) v /= static_cast<double>(T);
    ASSERT_EQ(full.real.size(), S.size());
    EXPECT_LE(relativeDifference(full.real, S), 1e-13);
    for (std::size_t j = 0; j < dim; ++j)
        for (std::size_t i = 0; i < dim; ++i) {
            EXPECT_EQ(full.real[i + j * dim], full.real[j + i * dim]) << "not symmetric bit for bit";
            // The default form must hold the same bits as the full one on the diagonal and exact
            // zeros elsewhere.
            EXPECT_EQ(diagonal.real[i + j * dim], i == j ? full.real[i + j * dim] : 0.0);
        }
}

// The joint fit ends where both updates hold: Lambda is tarvex_noise at A bit
// for bit, L never rises by more than rounding, and info tells the rounds.
TEST(TarvexFit, AJointFitEndsAtAFixedPointOfTheNoiseUpdate) {
    const ArrayDescription M = momentsOfInputs(validMomentsInputs(3, 2, 200, 530));
    const ArrayDescription A0 = standin::doubleArray({3, 3}, identityTimes(3, 0.3));
    const ArrayDescription Lambda0 = standin::doubleArray({3, 3}, identityTimes(3, 1.0));
    for (const char* form : {"diagonal", "full"}) {
        SCOPED_TRACE(form);
        const std::vector<ArrayValue> fit =
            outputsOf(standin::namedInputs("fit", {M, A0, Lambda0, text("Noise"), text(form)}), 2);
        const ArrayValue& info = fit[1];
        EXPECT_EQ(textOf(*field(info, "exitReason")), "converged") << textOf(*field(info, "exitMessage"));
        // Recomputes the noise from the A that the fit returned. Equal bits mean that info.Lambda
        // belongs to this final A and not to the one of the round before.
        const ArrayValue Lambda =
            outputsOf(standin::namedInputs("noise", {M, standin::asInput(fit[0]), text("Form"), text(form)}), 1)[0];
        EXPECT_TRUE(standin::sameArray(*field(info, "Lambda"), Lambda)) << "info.Lambda is not tarvex_noise at A";
        const std::vector<double>& L = field(info, "negLogLikelihood")->real;
        ASSERT_GE(L.size(), 2u);
        // The history starts with the value before the first round and gains one per round, so n
        // rounds leave n + 1 entries. The check above makes sure there was at least one round.
        EXPECT_EQ(field(info, "noiseRounds")->real, std::vector<double>{static_cast<double>(L.size() - 1)});
        for (std::size_t k = 1; k < L.size(); ++k) EXPECT_LE(L[k], L[k - 1] + 1e-12 * std::fabs(L[k - 1])) << k;
        // A is stationary for W = inv(Lambda): the gradient there is small
        // against f's own scale.
        const std::vector<ArrayValue> fg = outputsOf(
            standin::namedInputs("objective", {M, standin::asInput(fit[0]), standin::asInput(Lambda), text("InvLambda"),
                                               text("inverse")}),
            2);
        double largest = 0;
        // The largest gradient entry in magnitude. The bound scales with f, so it does not depend
        // on the size of the data.
        for (double v : fg[1].real) largest = std::fmax(largest, std::fabs(v));
        EXPECT_LE(largest, 1e-5 * std::fabs(fg[0].real.at(0)));
        EXPECT_EQ(field(info, "objective")->real, fg[0].real);
    }
    // Without 'Noise', info holds the Lambda given and no rounds.
    const std::vector<ArrayValue> fixed = outputsOf(standin::namedInputs("fit", {M, A0, Lambda0}), 2);
    // The given Lambda must come back unchanged, and the fields of the joint fit are still there:
    // an empty history and a round count of 0.
    EXPECT_EQ(field(fixed[1], "Lambda")->real, Lambda0.real);
    EXPECT_TRUE(field(fixed[1], "negLogLikelihood")->real.empty());
    EXPECT_EQ(field(fixed[1], "noiseRounds")->real, std::vector<double>{0.0});
}

// The expected number of rounds is read from the fit's own info, so the test holds however many
// rounds the data needs.
TEST(TarvexFit, DisplayOfAJointFitPrintsEachRound) {
    const ArrayDescription M = momentsOfInputs(validMomentsInputs(2, 1, 100, 540));
    const ArrayDescription I = standin::doubleArray({2, 2}, identityTimes(2, 1.0));
    standinClearPrinted();
    const std::vector<ArrayValue> fit = outputsOf(
        standin::namedInputs("fit", {M, I, I, text("Noise"), text("diagonal"), text("Display"), text("iter")}), 2);
    const std::string printed = standinPrintedText();
    std::size_t rounds = 0;
    // Each search starts one character past the last hit, or it would find the same place for
    // ever. The space in the pattern keeps words such as "Rounds" from being counted.
    for (std::size_t at = printed.find("Round "); at != std::string::npos; at = printed.find("Round ", at + 1)) ++rounds;
    EXPECT_EQ(static_cast<double>(rounds), field(fit[1], "noiseRounds")->real.at(0)) << printed;
    EXPECT_NE(printed.find("tarvex_fit: "), std::string::npos) << printed;
}

// The ridge adds r to H's diagonal and nothing else; for a symmetric W, H is
// symmetric bit for bit, dim^2 x dim^2.
TEST(TarvexHessian, SymmetricAndTheRidgeOnTheDiagonal) {
    const ArrayDescription M = momentsOfInputs(validMomentsInputs(3, 3, 30, 550));
    const ArrayDescription A = standin::doubleArray({3, 3}, standin::generatedValues(9, 551, 0.4));
    // Symmetric but not diagonal, so its inverse W has entries off the diagonal too and the
    // symmetry of H is tested with a full W.
    const ArrayDescription Lambda = standin::doubleArray({3, 3}, {1.5, 0.2, 0, 0.2, 1, 0.1, 0, 0.1, 2});
    const ArrayValue H = outputsOf(standin::namedInputs("hessian", {M, A, Lambda, text("InvLambda"), text("inverse")}), 1)[0];
    const ArrayValue Hr = outputsOf(standin::namedInputs("hessian", {M, A, Lambda, text("InvLambda"), text("inverse"),
                                                                     text("Ridge"), number(0.375)}),
                                    1)[0];
    ASSERT_EQ(H.dims, (std::vector<int>{9, 9}));
    ASSERT_EQ(Hr.real.size(), H.real.size());
    for (std::size_t q = 0; q < 9; ++q)
        for (std::size_t p = 0; p < 9; ++p) {
            EXPECT_EQ(H.real[p + 9 * q], H.real[q + 9 * p]) << p << ", " << q;
            // 0.375 is exact in binary, so the expected entry is a single rounded addition and can
            // be compared for equality. Off the diagonal the bits must not change at all.
            EXPECT_EQ(Hr.real[p + 9 * q], p == q ? H.real[p + 9 * q] + 0.375 : H.real[p + 9 * q]) << p << ", " << q;
        }
}

// Warnings made errors (MATLAB's warning('error', id)) end the call in the
// warning's identifier, leaving nothing behind.
TEST(TarvexWarnings, MadeErrorsEndTheCallCleanly) {
    const ArrayDescription M = momentsOfInputs(validMomentsInputs(3, 2, 20, 560));
    ArrayDescription notSecond = M;
    std::vector<double>& C = standin::fieldOf(notSecond, "posCovE").real;
    // Makes every entry -10 or less, for example 0.05 becomes -10.05. No real second moments look
    // like this, and they drive f clearly below zero, beyond what rounding explains.
    for (double& v : C) v = -std::fabs(v) - 10.0;
    const ArrayDescription A = standin::doubleArray({3, 3}, identityTimes(3, 0.5));
    const ArrayDescription I = standin::doubleArray({3, 3}, identityTimes(3, 1.0));
    // At A = 0, S(A) = sum x1 x1' - Q - Q' + C_00 = diag(-0.6, 3, 3): indefinite.
    ArrayDescription floorM = M;
    // With Q(0,0) = 1.8 set below and C = 0, the first diagonal entry is 3 - 1.8 - 1.8 + 0 = -0.6,
    // while the other two stay at 3.
    standin::fieldOf(floorM, "xtp1_xtp1").real = identityTimes(3, 3.0);
    for (double& v : standin::fieldOf(floorM, "xtp1_posMeanE").real) v = 0.0;
    standin::fieldOf(floorM, "xtp1_posMeanE").real[0] = 1.8;
    for (double& v : standin::fieldOf(floorM, "posCovE").real) v = 0.0;
    const ArrayDescription zero = standin::doubleArray({3, 3}, std::vector<double>(9, 0.0));
    struct WarningCall {
        std::vector<ArrayDescription> inputs;
        int nlhs;
        const char* id;
    };
    const WarningCall calls[] = {
        {standin::namedInputs("objective", {notSecond, A, I}), 2, "Tarvex:negativeObjective"},
        {standin::namedInputs("fit", {notSecond, A, I, text("MaxIterations"), number(2)}), 2, "Tarvex:negativeObjective"},
        {standin::namedInputs("noise", {floorM, zero, text("Form"), text("full")}), 1, "Tarvex:noiseFloor"},
    };
    for (const WarningCall& call : calls) {
        SCOPED_TRACE(call.id);
        // First with warnings as plain warnings: the call must give exactly one, and so must the
        // fit, although it evaluates f more than once.
        const CallReport warned = callTarvex(call.inputs, call.nlhs);
        ASSERT_EQ(warned.warnings.size(), 1u) << standin::describe(warned.result);
        EXPECT_EQ(warned.warnings[0].id, call.id);
        standinWarningsAsErrors(1);
        const CallReport asError = callTarvex(call.inputs, call.nlhs);
        // Switched back before anything is checked, so that later calls, in this test or another,
        // see ordinary warnings again.
        standinWarningsAsErrors(0);
        EXPECT_EQ(asError.result.id, call.id);
        EXPECT_TRUE(asError.errorFromWarning);
    }
}

// dim^4 doubles of H beyond what the machine has: refused first, stating the bytes.
TEST(TarvexHessian, MoreThanTheMachineHasIsTooLarge) {
    const std::size_t dim = 400;
    // A tiny struct without steps supplies the fields. Its dim and its sums are then replaced,
    // which avoids computing moments at dim 400.
    ArrayDescription M = standin::momentsStruct(standin::momentsInputs(1, 1, 0, 570));
    const int n = static_cast<int>(dim);
    const ArrayDescription zeros = standin::doubleArray({n, n}, std::vector<double>(dim * dim, 0.0));
    standin::fieldOf(M, "dim") = number(static_cast<double>(dim));
    for (const char* sum : {"xtp1_xtp1", "xtp1_xt", "xt_xt", "xtp1_posMeanE", "xt_posMeanE", "posCovE"})
        standin::fieldOf(M, sum) = zeros;
    // H would take 400^4 = 2.56e10 doubles, about 205 GB, while the inputs are only 400 x 400. The
    // refusal therefore has to come from the size of the result.
    const CallReport report = callTarvex(standin::namedInputs("hessian", {M, zeros, zeros}), 1);
    EXPECT_EQ(report.result.id, "Tarvex:tooLarge") << standin::describe(report.result);
    EXPECT_NE(report.result.message.find("tarvex_hessian needs"), std::string::npos) << report.result.message;
}

// 'Threads' splits the work of every M-step function only where a share is
// worth a worker (from about dim 40 for the summed objective, dim 60 for the
// noise, any dim for the Hessian's columns): at such sizes the bits of every
// output are those of one thread.
TEST(TarvexThreads, TheBitsDoNotDependOnTheThreads) {
    struct Sized {
        const char* function;
        std::size_t dim, numLag;
        int nlhs;
        // Names and values in turn, all as text; values that are numbers are converted when the
        // inputs are built.
        std::vector<const char*> options;
    };
    const Sized calls[] = {
        {"objective", 40, 3, 2, {}},
        {"objective", 48, 1, 2, {"InvLambda", "inverse"}},
        {"fit", 40, 2, 2, {"MaxIterations", "4"}},
        {"fit", 24, 2, 2, {"Noise", "full", "MaxIterations", "3"}},
        {"noise", 64, 2, 1, {"Form", "full"}},
        {"noise", 72, 1, 1, {}},
        {"hessian", 9, 2, 1, {"InvLambda", "inverse"}},
    };
    for (const Sized& call : calls) {
        SCOPED_TRACE(std::string(call.function) + " at dim " + std::to_string(call.dim));
        const ArrayDescription M = momentsOfInputs(validMomentsInputs(call.dim, call.numLag, 30, 580));
        const int n = static_cast<int>(call.dim);
        std::vector<ArrayDescription> inputs = {M, standin::doubleArray({n, n}, identityTimes(call.dim, 0.3))};
        // The noise call takes only the moments and A, so a Lambda here would be read as the start
        // of its options.
        if (std::string(call.function) != "noise")
            inputs.push_back(standin::doubleArray({n, n}, identityTimes(call.dim, 1.5)));
        // Takes one name and value pair per pass. An empty list gives no pass, as k + 1 is then
        // already past the end.
        for (std::size_t k = 0; k + 1 < call.options.size(); k += 2) {
            inputs.push_back(text(call.options[k]));
            const std::string value = call.options[k + 1];
            // A leading digit decides the type: "4" is passed as the number 4, "full" as text. The
            // cast is needed because isdigit is undefined for negative char values.
            inputs.push_back(std::isdigit(static_cast<unsigned char>(value[0])) ? number(std::stod(value))
                                                                                : text(call.options[k + 1]));
        }
        // One thread is asked for explicitly, so the reference does not depend on the default.
        const std::vector<ArrayValue> one =
            outputsOf(standin::namedInputs(call.function, plus(inputs, {text("Threads"), number(1)})), call.nlhs);
        for (double threads : {2.0, 3.0, 8.0, 0.0}) {
            const std::vector<ArrayValue> many =
                outputsOf(standin::namedInputs(call.function, plus(inputs, {text("Threads"), number(threads)})),
                          call.nlhs);
            for (std::size_t k = 0; k < one.size() && k < many.size(); ++k)
                EXPECT_TRUE(standin::sameArray(one[k], many[k])) << "Threads " << threads << ", output " << k + 1;
        }
    }
}

// The host refusing an array at any point of a call ends it with
// Tarvex:outOfMemory and leaves nothing behind.
TEST(TarvexNamedFunctions, HostOutOfMemoryAtAnyCreationEndsCleanly) {
    const std::vector<ArrayDescription> data = standin::momentsInputs(2, 2, 5, 450);
    const ArrayDescription M = standin::momentsStruct(data);
    const ArrayDescription A = standin::doubleArray({2, 2}, {0.5, 0.1, -0.2, 0.3});
    const ArrayDescription Lambda = standin::doubleArray({2, 2}, {1, 0, 0, 2});
    const std::vector<std::pair<std::vector<ArrayDescription>, int>> calls = {
        {standin::namedInputs("moments", data), 1},
        {standin::namedInputs("moments_add", {M, M}), 1},
        {standin::namedInputs("objective", {M, A, Lambda}), 2},
        {standin::namedInputs("fit", {M, A, Lambda, standin::textArray("MaxIterations"), number(3)}), 2},
        {standin::namedInputs("fit", {M, A, Lambda, text("Noise"), text("full"), text("MaxIterations"), number(3)}), 2},
        {standin::namedInputs("noise", {M, A, text("Form"), text("full")}), 1},
        {standin::namedInputs("hessian", {M, A, Lambda, text("InvLambda"), text("inverse")}), 1},
    };
    for (const auto& call : calls) {
        bool succeeded = false;
        // Each pass allows one more array before the host refuses, so every creation in turn is
        // the one that fails. A call that creates n arrays first succeeds at successes = n, and
        // one that needs 40 or more never does and fails the check below.
        for (long successes = 0; successes < 40 && !succeeded; ++successes) {
            standinFailCreationsAfter(successes);
            const CallReport report = callTarvex(call.first, call.second);
            // Turned off right after the call, so the refusal cannot reach beyond it.
            standinFailCreationsAfter(-1);
            succeeded = report.result.succeeded;
            if (!succeeded) {
                EXPECT_EQ(report.result.id, "Tarvex:outOfMemory") << report.result.message;
            }
        }
        // When the limit was reached without success, the message runs the call once more with no
        // refusals, which shows whether it works at all.
        EXPECT_TRUE(succeeded) << standin::describe(callTarvex(call.first, call.second).result);
    }
}

}  // namespace
