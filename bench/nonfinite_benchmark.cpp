// What NaNs and infinities cost the exact engine: whole calls (computeCall,
// one thread) on the same data, finite and with non-finite values in the step
// data or in the model, at dim 10 and dim 16, T 100, numLag 3; then a few of
// the same calls with 'adjoint', which hands such steps to the exact engine. Each figure is
// the median of several calls; the ratios are to the finite call of the same
// run. A program, not a test:
//   tarvex_nonfinite_benchmark [--repeats=N]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "call.h"
#include "tarvex_fixtures.h"

namespace {

using Call = tarvex_test::RandomCall;

Call makeCall(std::size_t d, std::size_t L, std::size_t T) { return tarvex_test::randomCall(d, L, T); }

double medianSeconds(const Call& c, int repeats, tarvex::Method method = tarvex::Method::exact) {
    std::vector<double> out(c.T * c.model.dim * c.model.dim), times;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        tarvex::computeCall(method, c.model, c.steps(), out.data(), nullptr, 1);
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

struct Variant {
    const char* name;
    std::function<void(Call&)> apply;
};

}  // namespace

int main(int argc, char** argv) {
    int repeats = 9;
    for (int a = 1; a < argc; ++a)
        if (std::strncmp(argv[a], "--repeats=", 10) == 0) repeats = std::max(1, std::atoi(argv[a] + 10));

    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const std::size_t L = 3, T = 100;
    const std::vector<Variant> variants = {
        {"finite", [](Call&) {}},
        {"NaN in posCovE(2,3) of one step", [&](Call& c) {
             const std::size_t E = c.model.dim * L;
             c.posCovE[50 * E * E + 2 + 3 * E] = nan;
         }},
        {"NaN in posCovE(2,3) of every step", [&](Call& c) {
             const std::size_t E = c.model.dim * L;
             for (std::size_t t = 0; t < T; ++t) c.posCovE[t * E * E + 2 + 3 * E] = nan;
         }},
        {"Inf in xt of every step", [&](Call& c) {
             for (std::size_t t = 0; t < T; ++t) c.xt[t * c.model.dim] = inf;
         }},
        {"NaN in xtp1, xt, posMeanE of every step", [&](Call& c) {
             const std::size_t d = c.model.dim;
             for (std::size_t t = 0; t < T; ++t) {
                 c.xtp1[t * d + 1] = nan;
                 c.xt[t * d + 2] = -nan;
                 c.posMeanE[t * d * L + 3] = nan;
             }
         }},
        {"NaN in A", [&](Call& c) { c.model.A(1, 2) = nan; }},
        {"Inf in A", [&](Call& c) { c.model.A(0, 0) = inf; }},
        {"zero on Lambda's diagonal (Inf in invLambda)", [&](Call& c) { c.model.invLambda(1, 1) = inf; }},
        {"NaN in A and in posCovE of every step", [&](Call& c) {
             const std::size_t E = c.model.dim * L;
             c.model.A(1, 2) = nan;
             for (std::size_t t = 0; t < T; ++t) c.posCovE[t * E * E + 2 + 3 * E] = nan;
         }},
    };

    std::printf("Exact engine, whole calls, 1 thread, numLag %zu, T %zu, median of %d calls\n", L, T, repeats);
    for (const std::size_t d : {std::size_t(10), std::size_t(16)}) {
        std::printf("\ndim %zu\n", d);
        double finite = 0.0;
        for (const Variant& v : variants) {
            Call c = makeCall(d, L, T);
            v.apply(c);
            const double s = medianSeconds(c, repeats);
            if (finite == 0.0) finite = s;
            std::printf("  %-48s %9.3f ms  %6.2f x finite\n", v.name, 1e3 * s, s / finite);
        }
    }

    // 'adjoint' hands such steps to the exact engine.
    std::printf("\n'adjoint', the same calls\n");
    for (const std::size_t d : {std::size_t(10), std::size_t(16)}) {
        std::printf("\ndim %zu\n", d);
        double finite = 0.0;
        for (const std::size_t v : {std::size_t(0), std::size_t(1), std::size_t(2), std::size_t(5)}) {
            Call c = makeCall(d, L, T);
            variants[v].apply(c);
            const double s = medianSeconds(c, repeats, tarvex::Method::adjoint);
            if (finite == 0.0) finite = s;
            std::printf("  %-48s %9.3f ms  %6.2f x finite\n", variants[v].name, 1e3 * s, s / finite);
        }
    }
    return 0;
}
