// The joint fit of A and the noise covariance Lambda ('Noise', 'diagonal' or
// 'full'): rounds of the A fit (fitTransition with W = inv(Lambda)) and the
// noise update (noise.h), from the caller's A0 and Lambda, each round lowering
//
//   L(A, Lambda) = (M.T / 2) log det Lambda + f(A; inv(Lambda)) [+ penalty(A)],
//
// the negative expected log-likelihood (up to a constant; negativeLogLikelihood
// of noise.h). The A fit lowers L for a fixed Lambda and the noise update
// minimises it over Lambda for a fixed A, so L falls round by round (up to
// rounding and the noise floor), but for a first A fit that must first move
// A0 into the fit's constraints. Runs on the calling thread; host-free.
//
// Stopping: after round r, when |L_r - L_(r-1)| <= tolerance * scale, scale =
// |M.T / 2 log det Lambda| + |f| + |penalty| at round r (the default tolerance
// is 1e-12), or after maxRounds rounds (default 200). At the answer Lambda is
// the noise update at A bit for bit, and A is the last A fit's answer for the
// Lambda before it: stationary for inv(Lambda) to within what the last
// round's change of Lambda moves the gradient (gradientNorm reports it).
#ifndef TARVEX_JOINT_FIT_H
#define TARVEX_JOINT_FIT_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "moments/moments.h"
#include "summed/noise.h"
#include "summed/weights.h"
#include "transition_fit.h"

namespace tarvex {

class CallWorkers;

constexpr double defaultJointTolerance = 1e-12;
constexpr std::size_t defaultJointMaxRounds = 200;

struct JointFitOptions {
    NoiseForm form = NoiseForm::diagonal;
    double tolerance = 0;       // relative, on L between rounds; 0 picks defaultJointTolerance
    std::size_t maxRounds = 0;  // 0 picks defaultJointMaxRounds
    FitOptions fit;             // handed to every A fit unchanged
    // The part of the A fit's objective beyond f that does not depend on
    // Lambda (ridge, prior, L1 of FitOptions), added to L so that the rounds
    // lower one objective; empty: none.
    std::function<double(const double* A)> penalty;
    // The call's workers, for every plan, evaluation and noise update of the
    // fit (null: the calling thread alone); the bits do not depend on them.
    CallWorkers* workers = nullptr;
};

enum class JointExit { converged, maxRounds, fitFailed, noiseFailed, badLambda };

// One finished round, for a caller that reports rounds or polls Ctrl-C.
struct JointRound {
    std::size_t round;
    double negLogLikelihood;
    std::size_t fitIterations;  // of this round's A fit
    FitExit fitExit;
    std::size_t raised;  // eigenvalues or diagonal entries this round's update raised to the floor
};
// Called after every round on the calling thread; false stops the fit: it
// throws CallInterrupted (interrupt.h), as an A fit does when its observer
// says stop (Ctrl-C is an error, not an exit).
typedef std::function<bool(const JointRound&)> JointRoundObserver;

struct JointFitResult {
    std::vector<double> A;       // column-major dim x dim
    std::vector<double> Lambda;  // column-major dim x dim, symmetric positive definite
    Matrix W;                    // inv(Lambda), the weight of f below
    // L at (A0, Lambda0), then after each round's noise update.
    std::vector<double> negLogLikelihood;
    std::vector<std::size_t> raised;  // per round: what the update raised to its floor
    std::size_t rounds = 0;
    // Summed over every round's A fit; lastFit holds the last one's own.
    std::size_t iterations = 0, evaluations = 0;
    FitResult lastFit;
    double f = 0;             // f(A; W), without the penalty
    double gradientNorm = 0;  // Frobenius norm of f's gradient at (A; W), scaled so as not to overflow
    JointExit exit = JointExit::maxRounds;
    std::string exitMessage;      // one sentence (or two) saying why the fit stopped
    DefinitenessCheck startCheck; // why Lambda0 was refused (badLambda)
    NoiseFailure noiseFailure = NoiseFailure::none;  // why an update failed (noiseFailed)
};

// From A0 and Lambda0 (column-major dim x dim). Lambda0 must be symmetric
// positive definite (weights.h), else JointExit::badLambda before any work.
// observer goes to every A fit (its iterations count from 1 in each round);
// an A fit it stops, or a false from roundObserver, ends the fit in
// CallInterrupted. An A fit that ends nonFinite ends it with
// fitFailed (A its last finite point, Lambda the round's); a failed noise
// update with noiseFailed (A the round's answer, Lambda the round's). Every
// exit has a message; no loop runs without a bound. Throws
// std::invalid_argument for numLag 0 (planSummed's refusal).
JointFitResult fitJoint(const MomentsView& moments, const double* A0, const double* Lambda0,
                        const JointFitOptions& options, const FitObserver& observer,
                        const JointRoundObserver& roundObserver = JointRoundObserver());
JointFitResult fitJoint(const Moments& moments, const double* A0, const double* Lambda0,
                        const JointFitOptions& options, const FitObserver& observer,
                        const JointRoundObserver& roundObserver = JointRoundObserver());

// The summed objective of a plan as a FitObjective whose evaluations run on
// workers (null: the calling thread alone); plan and workers must outlive it.
FitObjective summedFitObjective(const SummedPlan& plan, CallWorkers* workers);

// Short name of an exit ("converged", "maxRounds", ...).
const char* jointExitName(JointExit exit);

// Heap bytes fitJoint (from a MomentsView) holds at most with these options,
// its result included: two plans (the round's and the next), the A fit's
// working set and two of its results (the last round's and the running one,
// fHistory included), the noise update's, and the result's vectors (per
// round). Saturates at SIZE_MAX.
std::size_t jointFitBytes(std::size_t dim, std::size_t numLag, const JointFitOptions& options);

}  // namespace tarvex

#endif
