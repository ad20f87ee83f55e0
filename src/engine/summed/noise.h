// The maximum-likelihood update of the noise covariance from the moments:
//
//   Lambda = S(A) / M.T,  S(A) = sum_t E[(x1 - A^K x - Atilde e)(x1 - A^K x - Atilde e)']
//        = R - Rm Atilde' - Atilde Rm' + Atilde C Atilde',
//
// res = x1 - A^K x, R = sum res res', Rm = sum res mu', C = sum posCovE (the
// second moments of e), formed in O(numLag^2 dim^3) with multiplyInto. The
// result is symmetric bit for bit (entry (i, j) and (j, i) are one value) and
// positive definite: W = inv(Lambda) exists under WeightRule::inverse, and the
// update returns it.
//
// The floor: with m the mean of Lambda's diagonal, every eigenvalue ('full')
// or diagonal entry ('diagonal') is at least noiseFloorRelative * m. For
// 'diagonal', entries below it are raised to it. For 'full', Lambda is kept as
// formed when Lambda - floor * I has a Cholesky factor (every eigenvalue is at
// least the floor, to rounding); otherwise its eigenvalues (cyclic Jacobi,
// fixed order) below the floor are raised to it and Lambda is formed again
// from them. Where that Lambda still has no finite inverse under the inverse
// rule (the rounding of its reconstruction, or a mean diagonal so small that
// the floor's reciprocal overflows), the floor is raised tenfold, at most up
// to m itself. `raised` counts what was raised (the gateway warns
// Tarvex:noiseFloor) and `floor` is the floor used.
#ifndef TARVEX_NOISE_H
#define TARVEX_NOISE_H

#include <cstddef>
#include <string>
#include <vector>

#include "moments/moments.h"
#include "summed/summed_objective.h"
#include "summed/weights.h"
#include "tarvex_engine.h"

namespace tarvex {

class CallWorkers;

enum class NoiseForm { diagonal, full };

constexpr double noiseFloorRelative = 1e-12;

// Why an update formed no Lambda:
//   noSteps: M.T is 0 or negative (no steps, or weights that sum to 0);
//   nonFinite: a moment, M.T or A holds a NaN or an infinity, or S(A) overflows;
//   noScale: the mean of S(A)'s diagonal is 0 or negative (no residual at
//     all, or moments that cannot be second moments), or too small for any
//     floor to give a finite inverse.
enum class NoiseFailure { none, noSteps, nonFinite, noScale };

struct NoiseUpdate {
    NoiseFailure failure = NoiseFailure::none;
    std::vector<double> Lambda;  // column-major dim x dim; empty on failure
    Matrix W;                    // inv(Lambda) as weightFromLambda(Lambda, inverse) forms it
    double logDeterminant = 0;   // log det Lambda
    std::size_t raised = 0;      // eigenvalues or diagonal entries raised to the floor
    double floor = 0;            // the floor in force (noiseFloorRelative * mean diagonal, or above)
    bool ok() const { return failure == NoiseFailure::none; }
};

// One sentence for a failure, naming M.T and A as the user passes them.
std::string describeNoiseFailure(NoiseFailure failure);

// The update at A (column-major dim x dim). Throws std::invalid_argument for
// numLag 0 (no other input throws: see NoiseFailure). With workers (null: the
// calling thread alone) the products of S(A) large enough to be worth it are
// split by rows over them; the bits do not depend on their number.
NoiseUpdate updateNoise(const MomentsView& moments, const double* A, NoiseForm form,
                        CallWorkers* workers = nullptr);
NoiseUpdate updateNoise(const Moments& moments, const double* A, NoiseForm form, CallWorkers* workers = nullptr);

// The negative expected log-likelihood of the moments, up to the constant
// M.T * dim / 2 * log(2 pi):
//   (M.T / 2) log det Lambda + f(A; inv(Lambda)),
// f the summed objective of a plan made with W = inv(Lambda). At an update,
// f is about M.T * dim / 2 (exactly, for 'full' without a floor).
double negativeLogLikelihood(const SummedPlan& planOfInverse, double T, double logDeterminantOfLambda,
                             const double* A);

// The same from Lambda (column-major): false, with `check` saying why, when
// Lambda is not symmetric positive definite (the inverse rule's refusal).
struct LikelihoodResult {
    double value = 0;
    DefinitenessCheck check;
    bool ok() const { return check.passed(); }
};
LikelihoodResult negativeLogLikelihood(const MomentsView& moments, const double* A, const double* Lambda);

// The most workers an update of these sizes splits a product over.
unsigned noiseWorkers(std::size_t dim, std::size_t numLag);

// Heap bytes updateNoise (from a MomentsView) holds at most, its result
// included, on any number of workers; saturates at SIZE_MAX.
std::size_t noiseBytes(std::size_t dim, std::size_t numLag);

}  // namespace tarvex

#endif
