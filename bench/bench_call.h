// The inputs of the self-contained benchmark programs: a stable A, a
// diagonally dominant Lambda (invLambda as the gateway forms it: reciprocals
// on the diagonal) and T steps of data of unit size, from a seed per shape.
#ifndef TARVEX_BENCH_CALL_H
#define TARVEX_BENCH_CALL_H

#include <cstddef>
#include <random>
#include <vector>

#include "tarvex_engine.h"

namespace bench_call {

struct Call {
    tarvex::CallModel model;
    std::vector<double> xtp1, xt, mean, cov;
    std::size_t T;
    tarvex::StepArrays steps() const { return {xtp1.data(), xt.data(), mean.data(), cov.data(), T}; }
};

inline Call makeCall(std::size_t d, std::size_t L, std::size_t T) {
    std::mt19937_64 rng(d * 1000 + L);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    tarvex::Matrix A(d, d), W(d, d);
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j) {
            A(i, j) = 0.5 * u(rng) / static_cast<double>(d);
            W(i, j) = (i == j) ? 1.0 / (2.0 + u(rng)) : 0.1 * u(rng);
        }
    const std::size_t E = d * L;
    Call c{tarvex::CallModel{A, W, d, L}, std::vector<double>(T * d), std::vector<double>(T * d),
           std::vector<double>(T * E), std::vector<double>(T * E * E), T};
    for (std::vector<double>* v : {&c.xtp1, &c.xt, &c.mean, &c.cov})
        for (double& x : *v) x = u(rng);
    return c;
}

}  // namespace bench_call

#endif
