// Heap use of the noise update, the Hessian and the joint fit against what
// they report, measured by counting every operator new of this program.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "counting_heap.h"
#include "tarvex_fixtures.h"
#include "joint_fit.h"
#include "moments/moments.h"
#include "summed/hessian.h"
#include "summed/noise.h"
#include "summed/summed_buffers.h"
#include "worker_ranges.h"

using counting_heap::HeapWatch;

namespace {

// Thread objects and their shared state are not counted by the reports.
constexpr std::size_t kPerThreadSlack = 1024;

// The inputs of one measured call. A test builds them before its HeapWatch starts, so the moments
// and their column-major conversion stay out of the measured peak.
struct Data {
    tarvex::Moments moments;
    tarvex::ColumnMajorMoments view;
    std::vector<double> A, Lambda;
};

// Moments of steps with second-moment pages (S(A) positive definite), or
// (bad) with zero pages under large means, which the floor must repair.
Data makeData(std::size_t dim, std::size_t numLag, bool bad) {
    const std::size_t T = 40, dimE = dim * numLag;
    std::vector<double> xtp1(T * dim), xt(T * dim), mu(T * dimE), C(T * dimE * dimE, 0.0);
    // A linear congruential generator with a fixed start, so a shape gets the same data on each
    // run. Unsigned arithmetic wraps, and the remainder 0..2000 maps to -1..1 in steps of 0.001: 0
    // gives -1, 1000 gives 0, 2000 gives 1.
    unsigned state = 12345u;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return static_cast<double>((state >> 8) % 2001u) / 1000.0 - 1.0;
    };
    for (double& v : xtp1) v = next();
    for (double& v : xt) v = next();
    for (std::size_t t = 0; t < T; ++t) {
        double* m = mu.data() + t * dimE;
        for (std::size_t p = 0; p < dimE; ++p) m[p] = (bad ? 2.0 : 1.0) * next();
        // The page keeps the zeros C was filled with. Taking m m' from it leaves a negative
        // matrix, which no covariance can be.
        if (bad) continue;
        // The page is 0.1 I + m m', column-major: the second moment of a latent with mean m and
        // covariance 0.1 I.
        double* page = C.data() + t * dimE * dimE;
        for (std::size_t s = 0; s < dimE; ++s)
            for (std::size_t p = 0; p < dimE; ++p) page[p + s * dimE] = (p == s ? 0.1 : 0.0) + m[p] * m[s];
    }
    Data d;
    d.moments = tarvex::computeMoments(tarvex::StepArrays{xtp1.data(), xt.data(), mu.data(), C.data(), T}, dim,
                                       numLag, false, 1);
    d.view = tarvex::columnMajorMoments(d.moments);
    d.A.assign(dim * dim, 0.0);
    d.Lambda.assign(dim * dim, 0.0);
    // A is 0.6 on the diagonal and 0.1 just below it; for dim 3 the latter are entries 1 and 5.
    // Lambda is the identity, a valid start for the joint fit.
    for (std::size_t i = 0; i < dim; ++i) {
        d.A[i + i * dim] = 0.6;
        d.Lambda[i + i * dim] = 1.0;
        if (i + 1 < dim) d.A[i + 1 + i * dim] = 0.1;
    }
    return d;
}

struct Shape {
    std::size_t dim, numLag;
};
// The stacked latent size dim * numLag runs through 1, 6, 15, 16 and 24, so the reports are tested
// from the smallest shape up to one where dim outweighs the lag.
const Shape kShapes[] = {{1, 1}, {3, 2}, {5, 3}, {4, 4}, {12, 2}};

TEST(NoiseHeap, UpdateStaysWithinItsReport) {
    for (const Shape& s : kShapes)
        for (bool bad : {false, true})
            for (tarvex::NoiseForm form : {tarvex::NoiseForm::diagonal, tarvex::NoiseForm::full}) {
                const Data d = makeData(s.dim, s.numLag, bad);
                // The inner block ends the update's life before held() is read. The peak thus
                // covers the result and its working storage together, and a held count of 0 means
                // that both were given back.
                HeapWatch watch;
                {
                    const tarvex::NoiseUpdate u = tarvex::updateNoise(d.view.view, d.A.data(), form);
                    ASSERT_TRUE(u.ok()) << "dim " << s.dim << ", numLag " << s.numLag << ", bad " << bad << ": "
                                        << tarvex::describeNoiseFailure(u.failure);
                    // At dim 1 the one eigenvalue is also the mean that sets the floor, and the
                    // diagonal form looks at diagonal entries, which can stay positive in an
                    // indefinite S(A). So a raise is demanded of neither.
                    if (bad && form == tarvex::NoiseForm::full && s.dim > 1) {
                        EXPECT_GT(u.raised, 0u);
                    }
                }
                EXPECT_LE(watch.peak(), tarvex::noiseBytes(s.dim, s.numLag))
                    << "dim " << s.dim << ", numLag " << s.numLag << ", bad " << bad << ", full "
                    << (form == tarvex::NoiseForm::full);
                EXPECT_EQ(watch.held(), 0u);
            }
}

TEST(NoiseHeap, HessianStaysWithinItsReport) {
    for (const Shape& s : kShapes)
        for (bool symmetric : {true, false})
            for (unsigned threads : {1u, 3u}) {
                const Data d = makeData(s.dim, s.numLag, false);
                tarvex::Matrix W(s.dim, s.dim);
                // The unsymmetric W has 0.1 above the diagonal and 0.2 below. At dim 1 both
                // choices give the same W, yet the report is still asked with both flags.
                for (std::size_t i = 0; i < s.dim; ++i)
                    for (std::size_t j = 0; j < s.dim; ++j) W(i, j) = i == j ? 2.0 : (symmetric || i < j ? 0.1 : 0.2);
                std::vector<double> H(s.dim * s.dim * s.dim * s.dim);
                // The output H (dim^4 values, 20736 at dim 12) and the kept workers are set up
                // before the watch, so the peak holds what the call itself allocates.
                tarvex_test::startKeptWorkers(threads);
                HeapWatch watch;
                {
                    tarvex::CallWorkers workers(threads, nullptr);
                    tarvex::summedHessian(d.view.view, W, d.A.data(), 0.0, &workers, H.data());
                }
                EXPECT_LE(watch.peak(),
                          tarvex::hessianWorkingBytes(s.dim, s.numLag, symmetric, threads) + threads * kPerThreadSlack)
                    << "dim " << s.dim << ", threads " << threads;
                EXPECT_EQ(watch.held(), 0u);
            }
}

TEST(NoiseHeap, JointFitStaysWithinItsReport) {
    for (const Shape& s : kShapes)
        for (tarvex::NoiseForm form : {tarvex::NoiseForm::diagonal, tarvex::NoiseForm::full}) {
            const Data d = makeData(s.dim, s.numLag, false);
            tarvex::JointFitOptions options;
            options.form = form;
            // Empties the cache first. A block left by the previous shape would be reused without
            // a new allocation, and then held() would fall short of summedCachedBytes() at the
            // end.
            tarvex::releaseSummedBuffers();
            HeapWatch watch;
            {
                const tarvex::JointFitResult r =
                    tarvex::fitJoint(d.view.view, d.A.data(), d.Lambda.data(), options, nullptr);
                // Convergence is not needed here, but a refused Lambda would end the call before
                // any fitting and make the bound below trivial.
                EXPECT_NE(r.exit, tarvex::JointExit::badLambda);
            }
            EXPECT_LE(watch.peak(), tarvex::jointFitBytes(s.dim, s.numLag, options)) << "dim " << s.dim;
            // The plans' blocks stay in the summed objective's cache for the next call.
            EXPECT_EQ(watch.held(), tarvex::summedCachedBytes());
            // Releasing the cache must bring the count to 0, which shows that nothing besides the
            // cached blocks outlived the call.
            tarvex::releaseSummedBuffers();
            EXPECT_EQ(watch.held(), 0u);
        }
}

}  // namespace
