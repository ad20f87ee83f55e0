// summedHessian against central differences of evaluateSummed's gradient
// (the check shown to reject a perturbed Hessian), its exact symmetry for a
// symmetric invLambda, the same bits on any number of workers, the ridge,
// the Kronecker form at lag 1, bad input and the interrupt.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "summed/hessian.h"
#include "summed_test_support.h"
#include "worker_ranges.h"

namespace tarvex_test {
namespace {

struct Problem {
    tarvex::Moments moments;
    Matrix W;
    std::vector<double> A;
    size_t dim, K;
};

Problem problemFor(const SummedCase& c, std::uint64_t salt = 1) {
    const CaseData d = summedCaseData(c, 8, salt);
    return Problem{tarvex::computeMoments(stepArrays(d.data), c.dim, c.K, false, 1), d.model.W,
                   columnMajor(d.model.A), c.dim, c.K};
}

std::vector<double> hessian(const Problem& p, double ridge = 0.0, tarvex::CallWorkers* workers = nullptr) {
    const size_t N = p.dim * p.dim;
    std::vector<double> H(N * N, std::numeric_limits<double>::quiet_NaN());
    tarvex::summedHessian(p.moments, p.W, p.A.data(), ridge, workers, H.data());
    return H;
}

// Column q: (g(A + h e_q) - g(A - h e_q)) / (the step taken), g from evaluateSummed.
std::vector<double> differenceJacobian(const Problem& p, double h = 1e-5) {
    const size_t N = p.dim * p.dim;
    const tarvex::SummedPlan plan = tarvex::planSummed(p.moments, p.W);
    std::vector<double> J(N * N), gp(N), gm(N);
    for (size_t q = 0; q < N; ++q) {
        std::vector<double> Ap = p.A, Am = p.A;
        Ap[q] += h;
        Am[q] -= h;
        tarvex::evaluateSummed(plan, Ap.data(), gp.data());
        tarvex::evaluateSummed(plan, Am.data(), gm.data());
        for (size_t r = 0; r < N; ++r) J[r + q * N] = (gp[r] - gm[r]) / (Ap[q] - Am[q]);
    }
    return J;
}

testing::AssertionResult matchesDifferences(const std::vector<double>& H, const Problem& p) {
    const size_t N = p.dim * p.dim;
    return matricesClose(fromColumnMajor(H.data(), N, N), fromColumnMajor(differenceJacobian(p).data(), N, N), 1e-6,
                         1e-12)
           << " [central differences of the gradient]";
}

std::vector<SummedCase> caseTable() {
    std::vector<SummedCase> cases;
    for (size_t dim : {1, 2, 3, 5})
        for (size_t K = 1; K <= 5; ++K)
            for (WeightKind w : {WeightKind::symmetric, WeightKind::diagonal, WeightKind::general})
                for (bool generalC : {false, true}) cases.push_back(SummedCase{dim, K, w, generalC});
    return cases;
}

class HessianCases : public testing::TestWithParam<SummedCase> {};

// Within 1e-6 of the differences, normwise (they agree to about 1e-9).
TEST_P(HessianCases, MatchesCentralDifferencesOfTheGradient) {
    const Problem p = problemFor(GetParam());
    EXPECT_TRUE(matchesDifferences(hessian(p), p));
}

// Both triangles hold one value for a symmetric invLambda, whatever the pages.
TEST_P(HessianCases, IsExactlySymmetricForASymmetricWeight) {
    if (GetParam().weight == WeightKind::general) return;
    const Problem p = problemFor(GetParam(), 2);
    const size_t N = p.dim * p.dim;
    const std::vector<double> H = hessian(p);
    for (size_t q = 0; q < N; ++q)
        for (size_t r = 0; r < q; ++r) ASSERT_TRUE(sameBits(H[r + q * N], H[q + r * N])) << "(" << r << "," << q << ")";
}

INSTANTIATE_TEST_SUITE_P(Shapes, HessianCases, testing::ValuesIn(caseTable()), summedCaseName);

// The check bites: one entry off by 1e-5 of the largest fails it.
TEST(HessianCheck, RejectsAPerturbedHessian) {
    for (size_t K : {1, 3}) {
        const Problem p = problemFor(SummedCase{3, K, WeightKind::symmetric, false});
        std::vector<double> H = hessian(p);
        ASSERT_TRUE(matchesDifferences(H, p));
        double largest = 0.0;
        for (double v : H) largest = std::max(largest, std::fabs(v));
        H[5 + 2 * 9] += 1e-5 * largest;
        EXPECT_FALSE(matchesDifferences(H, p)) << "K " << K;
    }
}

// For a non-symmetric invLambda it is the gradient's Jacobian, which is not
// symmetric: nothing symmetrises it.
TEST(HessianGeneralWeight, IsTheJacobianNotItsSymmetricPart) {
    for (size_t K : {1, 2, 3, 4}) {
        const Problem p = problemFor(SummedCase{3, K, WeightKind::general, true}, 3);
        const size_t N = 9;
        const std::vector<double> H = hessian(p);
        double asymmetry = 0.0, size = 0.0;
        for (size_t q = 0; q < N; ++q)
            for (size_t r = 0; r < N; ++r) {
                asymmetry = std::max(asymmetry, std::fabs(H[r + q * N] - H[q + r * N]));
                size = std::max(size, std::fabs(H[r + q * N]));
            }
        EXPECT_GT(asymmetry, 1e-3 * size) << "K " << K;
        EXPECT_TRUE(matchesDifferences(H, p)) << "K " << K;
    }
}

// The bits do not depend on the workers: none, one, or several (columns and
// tiles shared out differently).
TEST(HessianThreads, SameBitsOnAnyNumberOfWorkers) {
    for (WeightKind w : {WeightKind::symmetric, WeightKind::general})
        for (size_t K : {1, 3}) {
            const Problem p = problemFor(SummedCase{7, K, w, true}, 4);
            const std::vector<double> alone = hessian(p, 0.25);
            for (unsigned n : {1u, 2u, 3u, 8u}) {
                tarvex::CallWorkers workers(n, nullptr);
                const std::vector<double> H = hessian(p, 0.25, &workers);
                for (size_t e = 0; e < H.size(); ++e)
                    ASSERT_TRUE(sameBits(H[e], alone[e])) << n << " workers, entry " << e << ", K " << K;
            }
        }
}

// A ridge r adds r to the diagonal (the value without it, plus r) and
// changes nothing else.
TEST(HessianRidge, AddsTheRidgeToTheDiagonalOnly) {
    for (WeightKind w : {WeightKind::symmetric, WeightKind::general}) {
        const Problem p = problemFor(SummedCase{4, 3, w, false}, 5);
        const size_t N = 16;
        const std::vector<double> H0 = hessian(p), H = hessian(p, 0.75);
        for (size_t q = 0; q < N; ++q)
            for (size_t r = 0; r < N; ++r) {
                const double expected = r == q ? H0[r + q * N] + 0.75 : H0[r + q * N];
                ASSERT_TRUE(sameBits(H[r + q * N], expected)) << "(" << r << "," << q << ")";
            }
    }
}

// At lag 1, f's only second-order part is 0.5 trace(W A R00 A'): the Hessian
// is kron(R00, W), H(i + j dim, k + l dim) = R00(j, l) W(i, k), for any W.
TEST(HessianLagOne, IsTheKroneckerProductOfTheStatesMomentAndW) {
    for (WeightKind w : {WeightKind::symmetric, WeightKind::general}) {
        const Problem p = problemFor(SummedCase{4, 1, w, true}, 6);
        const size_t dim = 4, N = 16;
        const std::vector<double> H = hessian(p);
        Matrix expected(N, N);
        for (size_t i = 0; i < dim; ++i)
            for (size_t j = 0; j < dim; ++j)
                for (size_t k = 0; k < dim; ++k)
                    for (size_t l = 0; l < dim; ++l)
                        expected(i + j * dim, k + l * dim) = p.moments.xt_xt(j, l) * p.W(i, k);
        EXPECT_TRUE(matricesClose(fromColumnMajor(H.data(), N, N), expected, 1e-14));
    }
}

// The size the benchmark times.
TEST(HessianLarger, MatchesDifferencesAtDim20) {
    for (WeightKind w : {WeightKind::symmetric, WeightKind::general}) {
        const Problem p = problemFor(SummedCase{20, 3, w, true}, 7);
        EXPECT_TRUE(matchesDifferences(hessian(p), p));
    }
}

TEST(HessianContract, BadInputEdgeCasesAndBytes) {
    Problem p = problemFor(SummedCase{3, 2, WeightKind::symmetric, false});
    std::vector<double> H(81, 0.0);
    EXPECT_THROW(tarvex::summedHessian(p.moments, identity(2), p.A.data(), 0.0, nullptr, H.data()),
                 std::invalid_argument);
    tarvex::Moments noLag = p.moments;
    noLag.numLag = 0;
    EXPECT_THROW(tarvex::summedHessian(noLag, p.W, p.A.data(), 0.0, nullptr, H.data()), std::invalid_argument);

    // dim 0: nothing to write.
    StepData none;
    none.dim = 0;
    none.K = 2;
    const tarvex::Moments empty = tarvex::computeMoments(stepArrays(none), 0, 2, false, 1);
    tarvex::summedHessian(empty, Matrix(0, 0), nullptr, 0.0, nullptr, nullptr);

    // A NaN in A reaches H, and the call returns.
    p.A[4] = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> nan = hessian(p);
    bool anyNaN = false;
    for (double v : nan) anyNaN = anyNaN || std::isnan(v);
    EXPECT_TRUE(anyNaN);

    EXPECT_GT(tarvex::hessianWorkingBytes(20, 3, true, 1), 0u);
    EXPECT_GT(tarvex::hessianWorkingBytes(20, 3, false, 1), tarvex::hessianWorkingBytes(20, 3, true, 1));
    EXPECT_GT(tarvex::hessianWorkingBytes(20, 3, true, 8), tarvex::hessianWorkingBytes(20, 3, true, 1));
    EXPECT_EQ(tarvex::hessianWorkingBytes(SIZE_MAX, 3, true, 1), SIZE_MAX);
    EXPECT_EQ(tarvex::hessianWorkingBytes(5, 0, true, 1), 0u);
}

// An interrupt asked for before the call ends it in CallInterrupted.
TEST(HessianInterrupt, AnInterruptedCallEndsInCallInterrupted) {
    const Problem p = problemFor(SummedCase{6, 3, WeightKind::symmetric, false});
    tarvex::CallInterrupt interrupt;
    interrupt.request();
    tarvex::CallWorkers workers(3, &interrupt);
    std::vector<double> H(36 * 36);
    EXPECT_THROW(tarvex::summedHessian(p.moments, p.W, p.A.data(), 0.0, &workers, H.data()),
                 tarvex::CallInterrupted);
}

}  // namespace
}  // namespace tarvex_test
