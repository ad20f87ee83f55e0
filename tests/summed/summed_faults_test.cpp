// Repeated plans and evaluations of the same sizes, as a host makes them call
// after call, touch no page that is not mapped yet: their block comes back
// from the buffer cache. The allocator here is set as a host may run it
// (blocks of 64 KiB and more mapped anew and handed back to the system at
// once, which glibc's default adjusts away in a small program like this but
// which Octave's calls showed: hundreds of faults per call at dim 50), so that
// a block fresh from the system would fault each of its 4 KiB pages in every
// call. A program of its own: the setting holds for the whole process.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__linux__)
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#endif

#include "summed_test_support.h"
#include "worker_ranges.h"

namespace tarvex_test {
namespace {

#if defined(__linux__)
long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

bool underValgrind() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
}
#endif

struct Shape {
    size_t dim, K;
};

// The bound leaves room for a page that the kernel itself takes away in
// between (reclaim or migration on a busy machine): at most one fault in four
// calls, where a fresh block would give 60 to 300 in each.
TEST(SummedFaults, RepeatedCallsCauseNoPageFaults) {
#if !defined(__linux__)
    GTEST_SKIP() << "getrusage and mallopt as on Linux";
#else
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator maps shadow memory and keeps freed blocks in quarantine: "
                    "its page faults are its own, not the module's";
#endif
    if (underValgrind()) GTEST_SKIP() << "valgrind runs the program on its own allocator and memory map";
    ASSERT_EQ(mallopt(M_MMAP_THRESHOLD, 64 << 10), 1);
    ASSERT_EQ(mallopt(M_TRIM_THRESHOLD, 64 << 10), 1);
    // The counter sees faults: a fresh mapping faults its pages in.
    {
        const std::size_t bytes = std::size_t(4) << 20;
        void* region = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(region, MAP_FAILED);
        const long before = minorFaults();
        for (std::size_t at = 0; at < bytes; at += 4096) static_cast<volatile char*>(region)[at] = 1;
        EXPECT_GE(minorFaults() - before, 512) << "the fault counter";
        munmap(region, bytes);
    }
    for (const Shape& s : {Shape{50, 3}, Shape{100, 3}, Shape{50, 1}, Shape{30, 5}})
        for (unsigned count : {1u, 4u}) {
            SCOPED_TRACE("dim " + std::to_string(s.dim) + ", K " + std::to_string(s.K) + ", " +
                         std::to_string(count) + " workers");
            std::mt19937_64 rng(s.dim);
            const tarvex::Moments moments = randomMoments(rng, s.dim, s.K);
            const tarvex::ColumnMajorMoments columns = tarvex::columnMajorMoments(moments);
            const Matrix W = randomSpdMatrix(rng, s.dim);
            const std::vector<double> A = columnMajor(randomStableMatrix(rng, s.dim));
            std::vector<double> B = A, g(s.dim * s.dim);
            B[1] += 0.01;
            tarvex::CallWorkers workers(count, nullptr);
            // From the host's arrays on the workers, and from a Moments (its copy cached too).
            auto call = [&] {
                {
                    const tarvex::SummedPlan plan = tarvex::planSummed(columns.view, W, &workers);
                    tarvex::evaluateSummed(plan, A.data(), g.data(), &workers);
                    tarvex::evaluateSummedChange(plan, B.data(), A.data(), &workers);
                }
                const tarvex::SummedPlan plan = tarvex::planSummed(moments, W);
                tarvex::evaluateSummed(plan, A.data(), g.data());
            };
            // The first calls fault their pages in and start the workers.
            call();
            call();
            constexpr int kCalls = 40;
            const long before = minorFaults();
            for (int k = 0; k < kCalls; ++k) call();
            const long faults = minorFaults() - before;
            EXPECT_LE(faults, kCalls / 4) << faults << " page faults in " << kCalls << " calls";
        }
#endif
}

}  // namespace
}  // namespace tarvex_test
