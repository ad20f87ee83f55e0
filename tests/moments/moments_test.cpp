// computeMoments and addMoments: the six sums against plain loops, equal
// bytes for every thread count, chunks added against the whole, centred pages,
// and a pass stopped by its interrupt.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <stdexcept>
#include <vector>

#include "engine_test_support.h"
#include "interrupt.h"
#include "moments/moments.h"

namespace tarvex_test {
namespace {

using tarvex::Moments;

const size_t kBlock = tarvex::momentsBlockSteps;

Moments momentsOf(const StepData& data, bool centered = false, unsigned threads = 1) {
    return tarvex::computeMoments(stepArrays(data), data.dim, data.K, centered, threads);
}

// Steps [t0, t1) of data as data of their own.
StepData stepsBetween(const StepData& data, size_t t0, size_t t1) {
    const size_t dim = data.dim, dimE = dim * data.K;
    StepData part;
    part.dim = dim;
    part.K = data.K;
    part.T = t1 - t0;
    part.xtp1.assign(data.xtp1.begin() + t0 * dim, data.xtp1.begin() + t1 * dim);
    part.xt.assign(data.xt.begin() + t0 * dim, data.xt.begin() + t1 * dim);
    part.posMeanE.assign(data.posMeanE.begin() + t0 * dimE, data.posMeanE.begin() + t1 * dimE);
    part.posCovE.assign(data.posCovE.begin() + t0 * dimE * dimE, data.posCovE.begin() + t1 * dimE * dimE);
    return part;
}

typedef Matrix Moments::*Field;
const Field kFields[] = {&Moments::xtp1_xtp1, &Moments::xtp1_xt, &Moments::xt_xt,
                         &Moments::xtp1_posMeanE, &Moments::xt_posMeanE, &Moments::posCovE};

testing::AssertionResult sameBytes(const Moments& a, const Moments& b) {
    if (a.dim != b.dim || a.numLag != b.numLag || a.T != b.T || a.centered != b.centered)
        return testing::AssertionFailure() << "dim, numLag, T or centered differ";
    for (Field field : kFields) {
        testing::AssertionResult r = bitwiseEqual(a.*field, b.*field);
        if (!r) return r;
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult closeTo(const Moments& a, const Moments& b, double rtol) {
    for (Field field : kFields) {
        testing::AssertionResult r = matricesClose(a.*field, b.*field, rtol);
        if (!r) return r;
    }
    return testing::AssertionSuccess();
}

// The sums written directly from their definitions.
Moments plainMoments(const StepData& data) {
    const size_t dim = data.dim, dimE = dim * data.K;
    Moments m;
    m.dim = dim;
    m.numLag = data.K;
    m.T = static_cast<double>(data.T);
    m.xtp1_xtp1 = zeros(dim, dim);
    m.xtp1_xt = zeros(dim, dim);
    m.xt_xt = zeros(dim, dim);
    m.xtp1_posMeanE = zeros(dim, dimE);
    m.xt_posMeanE = zeros(dim, dimE);
    m.posCovE = zeros(dimE, dimE);
    for (size_t t = 0; t < data.T; ++t) {
        const Step s = stepAt(data, t);
        for (size_t a = 0; a < dim; ++a) {
            for (size_t b = 0; b < dim; ++b) {
                m.xtp1_xtp1(a, b) += s.xtp1[a] * s.xtp1[b];
                m.xtp1_xt(a, b) += s.xtp1[a] * s.xt[b];
                m.xt_xt(a, b) += s.xt[a] * s.xt[b];
            }
            for (size_t p = 0; p < dimE; ++p) {
                m.xtp1_posMeanE(a, p) += s.xtp1[a] * s.posMeanE[p];
                m.xt_posMeanE(a, p) += s.xt[a] * s.posMeanE[p];
            }
        }
        for (size_t p = 0; p < dimE; ++p)
            for (size_t q = 0; q < dimE; ++q) m.posCovE(p, q) += s.posCovE[p + q * dimE];
    }
    return m;
}

struct MomentsShape {
    size_t dim, K, T;
};
const MomentsShape kShapes[] = {{1, 1, 1}, {1, 2, 64}, {2, 2, 65}, {3, 3, 200}, {5, 2, 129}, {4, 4, 300}};

StepData shapeData(const MomentsShape& s) {
    std::mt19937_64 rng = seededRng(Shape{s.dim, s.K}, s.T);
    return randomSteps(rng, s.dim, s.K, s.T);
}

TEST(Moments, AgreeWithPlainSums) {
    for (const MomentsShape& s : kShapes) {
        const StepData data = shapeData(s);
        EXPECT_TRUE(closeTo(momentsOf(data), plainMoments(data), 1e-13)) << "dim " << s.dim << ", T " << s.T;
    }
}

TEST(Moments, ThreadCountsGiveEqualBytes) {
    for (const MomentsShape& s : kShapes) {
        const StepData data = shapeData(s);
        const Moments one = momentsOf(data, false, 1);
        for (unsigned threads : {2u, 3u, 7u, 0u})
            EXPECT_TRUE(sameBytes(momentsOf(data, false, threads), one)) << "dim " << s.dim << ", threads " << threads;
        EXPECT_TRUE(sameBytes(momentsOf(data, true, 3), momentsOf(data, true, 1)));
    }
}

// The whole is the sum of its blocks added in order, so a first chunk ending on
// a block edge plus a last chunk of at most one block gives the whole's bytes;
// any other cut regroups the additions and agrees to rounding.
TEST(Moments, ChunksAddedEqualTheWhole) {
    const StepData data = shapeData(MomentsShape{3, 3, 5 * kBlock + 17});
    const Moments whole = momentsOf(data);
    const size_t lastEdge = 5 * kBlock;
    const Moments onEdge = tarvex::addMoments(momentsOf(stepsBetween(data, 0, lastEdge), false, 3),
                                              momentsOf(stepsBetween(data, lastEdge, data.T)));
    EXPECT_TRUE(sameBytes(onEdge, whole));
    for (size_t cut : {size_t(1), 2 * kBlock, 3 * kBlock + 5, 4 * kBlock + 17}) {
        const Moments joined =
            tarvex::addMoments(momentsOf(stepsBetween(data, 0, cut)), momentsOf(stepsBetween(data, cut, data.T)));
        EXPECT_EQ(joined.T, whole.T);
        EXPECT_TRUE(closeTo(joined, whole, 1e-14)) << "cut " << cut;
    }
}

// 'Centered' adds mu * mu' to every page: the same bytes as the plain moments
// of pages made second moments beforehand.
TEST(Moments, CenteredAddsTheMeanOuterProduct) {
    const StepData data = shapeData(MomentsShape{3, 2, 150});
    StepData second = data;
    const size_t dimE = data.dim * data.K;
    for (size_t t = 0; t < data.T; ++t)
        for (size_t s = 0; s < dimE; ++s)
            for (size_t p = 0; p < dimE; ++p) {
                const double* mu = data.posMeanE.data() + t * dimE;
                second.posCovE[t * dimE * dimE + p + s * dimE] += mu[s] * mu[p];
            }
    const Moments centered = momentsOf(data, true, 2);
    Moments expected = momentsOf(second);
    EXPECT_TRUE(centered.centered);
    expected.centered = true;
    EXPECT_TRUE(sameBytes(centered, expected));
    EXPECT_FALSE(bitwiseEqual(centered.posCovE, momentsOf(data).posCovE));
}

TEST(Moments, ContractAndEmptyData) {
    const StepData data = shapeData(kShapes[2]);
    EXPECT_THROW(tarvex::computeMoments(stepArrays(data), 2, 0, false, 1), std::invalid_argument);

    StepData none = data;
    none.T = 0;
    const Moments empty = momentsOf(none);
    EXPECT_EQ(empty.T, 0u);
    EXPECT_EQ(empty.posCovE.size1(), 4u);
    EXPECT_TRUE(bitwiseEqual(empty.posCovE, zeros(4, 4)));
    EXPECT_TRUE(sameBytes(tarvex::addMoments(momentsOf(data), empty), momentsOf(data)));

    Moments other = momentsOf(data, true);
    EXPECT_THROW(tarvex::addMoments(momentsOf(data), other), std::invalid_argument);
    other = momentsOf(data);
    other.numLag = 3;
    EXPECT_THROW(tarvex::addMoments(momentsOf(data), other), std::invalid_argument);

    EXPECT_GT(tarvex::momentsWorkingBytes(50, 3, 2000, 4), tarvex::momentsWorkingBytes(50, 3, 2000, 1));
    EXPECT_EQ(tarvex::momentsBytes(SIZE_MAX / 4, 3), SIZE_MAX);
}

// A host whose Ctrl-C is already pressed, or never; it counts who asks.
struct CountingHost {
    bool pressed;
    std::thread::id callingThread = std::this_thread::get_id();
    std::atomic<long> polls{0}, offThreadPolls{0};
};

bool countingPoll(void* context) {
    CountingHost& host = *static_cast<CountingHost*>(context);
    ++host.polls;
    if (std::this_thread::get_id() != host.callingThread) ++host.offThreadPolls;
    return host.pressed;
}

// Every block asks: a press ends the pass in CallInterrupted on one thread and
// on several; no press leaves the bytes as without an interrupt. Only the
// calling thread asks the host.
TEST(Moments, InterruptStopsThePassAndNoPressChangesNoByte) {
    const StepData data = shapeData(MomentsShape{4, 3, 20 * kBlock + 3});
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        CountingHost pressed{true};
        tarvex::CallInterrupt stop(countingPoll, &pressed, std::chrono::milliseconds(0));
        EXPECT_THROW(tarvex::computeMoments(stepArrays(data), data.dim, data.K, false, threads, &stop),
                     tarvex::CallInterrupted);
        EXPECT_GT(pressed.polls.load(), 0);
        EXPECT_EQ(pressed.offThreadPolls.load(), 0);

        CountingHost quiet{false};
        tarvex::CallInterrupt asked(countingPoll, &quiet, std::chrono::milliseconds(0));
        const Moments withInterrupt =
            tarvex::computeMoments(stepArrays(data), data.dim, data.K, false, threads, &asked);
        EXPECT_TRUE(sameBytes(withInterrupt, momentsOf(data, false, threads)));
        EXPECT_GT(quiet.polls.load(), 0);
        EXPECT_EQ(quiet.offThreadPolls.load(), 0);
    }
}

}  // namespace
}  // namespace tarvex_test
