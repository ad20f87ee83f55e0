#include "bounded_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "spectral_bound.h"

namespace tarvex {

namespace {

std::string formatted(const char* format, double a, double b = 0.0) {
    char text[240];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// ||A^m||_F^2 and its gradient 2 sum_r (A^r)' A^m (A^(m-1-r))': a smooth
// bound on the spectral radius, rho(A)^m <= ||A^m||_2 <= ||A^m||_F, that
// reaches 0 at nilpotent A.
FitObjective powerNormObjective(std::size_t dim, std::size_t m) {
    FitObjective objective;
    objective.dim = dim;
    objective.evaluate = [dim, m](const double* a, double* gradA) {
        const Eigen::Index n = static_cast<Eigen::Index>(dim);
        const Eigen::Map<const Eigen::MatrixXd> A(a, n, n);
        std::vector<Eigen::MatrixXd> P(m + 1);
        P[0] = Eigen::MatrixXd::Identity(n, n);
        for (std::size_t k = 1; k <= m; ++k) P[k] = P[k - 1] * A;
        if (gradA != nullptr) {
            Eigen::Map<Eigen::MatrixXd> G(gradA, n, n);
            G.setZero();
            for (std::size_t r = 0; r < m; ++r) G += 2.0 * P[r].transpose() * P[m] * P[m - 1 - r].transpose();
        }
        return P[m].squaredNorm();
    };
    return objective;
}

// The barrier's first weight, its last, and the factor between weights, relative to |value|.
constexpr double firstWeight = 1e-3, lastWeight = 1e-11, weightStep = 1e-2;
// Interior starts are moved to this share of the bound.
constexpr double interiorShare = 0.999;

}  // namespace

double radiusAt(const FitProblem& problem, const Vector1& x) {
    std::vector<double> A;
    fillMatrix(problem, x, A);
    return spectralRadius(A.data(), problem.dim);
}

void moveInsideBound(const FitProblem& problem, const BoundAnchor& anchor, double target, Vector1& x) {
    const double radius = radiusAt(problem, x);
    if (radius <= target) return;
    if (anchor.homogeneous && std::isfinite(radius)) {
        // The radius of s x is s times x's: a factor, and a hair less where rounding leaves it outside.
        double s = target / radius;
        for (int k = 0; k < 4; ++k, s *= 1.0 - 4.0 * std::numeric_limits<double>::epsilon()) {
            const Vector1 y = s * x;
            if (radiusAt(problem, y) <= target) {
                x = y;
                return;
            }
        }
    }
    // s backs off from 1 by 1e-13, 1e-12, ... until the point is inside (the
    // radius, as the solver computes it, need not fall with s where
    // eigenvalues meet: the nearest point inside is wanted), then bisection
    // between the last s outside and the first inside.
    const Vector1 direction = x - anchor.anchor;
    auto inside = [&](double s) { return radiusAt(problem, anchor.anchor + s * direction) <= target; };
    double lo = 0.0, hi = 1.0;
    for (double gap = 1e-13; gap < 1.0; gap *= 10.0) {
        if (inside(1.0 - gap)) {
            lo = 1.0 - gap;
            break;
        }
        hi = 1.0 - gap;
    }
    for (int k = 0; k < 60 && hi - lo > 1e-13 * hi; ++k) {
        const double mid = 0.5 * (lo + hi);
        (inside(mid) ? lo : hi) = mid;
    }
    x = anchor.anchor + lo * direction;
}

namespace {

// x moved out along the ray from the anchor to the bound: anchor + s (x -
// anchor) with the largest s >= 1 found inside.
Vector1 outToBound(const FitProblem& problem, const BoundAnchor& anchor, double target, const Vector1& x) {
    const Vector1 direction = x - anchor.anchor;
    auto inside = [&](double s) { return radiusAt(problem, anchor.anchor + s * direction) <= target; };
    double lo = 1.0, hi = 2.0;
    for (int k = 0; k < 60 && inside(hi); ++k) {
        lo = hi;
        hi *= 2.0;
    }
    for (int k = 0; k < 60 && hi - lo > 1e-13 * hi; ++k) {
        const double mid = 0.5 * (lo + hi);
        (inside(mid) ? lo : hi) = mid;
    }
    return anchor.anchor + lo * direction;
}

}  // namespace

bool searchInsideBound(const FitProblem& problem, double target, const std::vector<Vector1>& starts, Vector1& x) {
    // A is inside once its radius is, checked every 20 iterations.
    const std::size_t m = std::min<std::size_t>(std::max<std::size_t>(problem.dim, 1), 32);
    const FitObjective surrogate = powerNormObjective(problem.dim, m);
    FitProblem lowered = problem;
    lowered.objective = &surrogate;
    lowered.ridge = 0;
    lowered.l1 = 0;
    lowered.barrierWeight = 0;
    std::vector<double> history;
    for (const Vector1& start : starts) {
        x = start;
        for (int round = 0; round < 10; ++round) {
            const double radius = radiusAt(problem, x);
            if (radius <= target) return true;
            if (!std::isfinite(radius)) break;
            FitPoint point;
            evaluatePoint(lowered, x, point);
            DescentProgress progress;
            progress.maxIterations = 20;
            progress.history = &history;
            const DescentEnd end = descend(lowered, point, 1e-12, progress);
            if (end.point.x == x) break;
            x = end.point.x;
        }
    }
    return false;
}

DescentEnd fitInsideBound(const FitProblem& problem, const FitPoint& start, const FitPoint& unbounded, double rho,
                          double tolerance, DescentProgress& progress) {
    const double target = rho * (1.0 - boundMargin), inner = interiorShare * target;
    const Eigen::Index n = start.x.size();
    BoundAnchor anchor;
    anchor.anchor = Vector1::Zero(n);
    anchor.homogeneous = problem.free.size() == problem.dim * problem.dim;
    if (!(radiusAt(problem, anchor.anchor) <= inner)) {
        anchor.homogeneous = false;
        if (!searchInsideBound(problem, inner, {anchor.anchor, start.x, unbounded.x}, anchor.anchor))
            throw SpectralBoundUnreached(
                "No A inside 'MaxSpectralRadius' was found: with the free entries 0 the spectral radius is " +
                formatted("%.17g", radiusAt(problem, Vector1::Zero(n))) +
                ", and a search that lowers it, from there, from A0 and from the fit without the bound, did not "
                "reach the bound. The fixed entries may keep every A outside it.");
    }

    // The candidates on the bound, and the interior start.
    FitPoint onBound[2], interior[2];
    const Vector1* from[2] = {&start.x, &unbounded.x};
    for (int k = 0; k < 2; ++k) {
        Vector1 x = *from[k], y = *from[k];
        moveInsideBound(problem, anchor, target, x);
        moveInsideBound(problem, anchor, inner, y);
        evaluatePoint(problem, x, onBound[k]);
        evaluatePoint(problem, y, interior[k]);
    }
    auto lower = [](const FitPoint& a, const FitPoint& b) -> const FitPoint& {
        return !b.finite || (a.finite && a.value < b.value) ? a : b;
    };
    const FitPoint& bestOnBound = lower(onBound[0], onBound[1]);
    FitPoint current = lower(interior[0], interior[1]);
    progress.history->push_back(current.value);

    // The barrier's stages, each from the last one's answer.
    FitProblem barred = problem;
    barred.evaluations = 0;
    barred.barrierRadius = target;
    const double scale = std::max(1.0, std::fabs(current.value));
    DescentEnd end;
    end.point = current;
    end.exit = FitExit::nonFinite;
    end.message = "The objective or its gradient is not finite at the bounded fit's start.";
    std::vector<Vector1> reached = {current.x};  // the interior start, then each stage's answer
    for (double weight = firstWeight; current.finite && weight >= lastWeight * (1 - 1e-9); weight *= weightStep) {
        barred.barrierWeight = weight * scale;
        FitPoint stageStart;
        evaluatePoint(barred, current.x, stageStart);
        const bool last = weight * weightStep < lastWeight * (1 - 1e-9);
        end = descend(barred, stageStart, last ? tolerance : std::max(tolerance, 1e-4), progress);
        current = end.point;
        reached.push_back(current.x);
        if (end.exit == FitExit::maxIterations || end.exit == FitExit::nonFinite) break;
    }
    problem.evaluations += barred.evaluations;

    // The answer without the barrier, and moved out to the bound where that
    // lowers f (the barrier holds the answer a little inside, where f still
    // falls outwards), against the candidates on the bound.
    FitPoint answer, outward;
    // Inside by the barrier is inside to rounding: the bound is kept as
    // Eigen's solver computes the radius, moving the answer towards the
    // latest answer of a stage (or the start) that is inside by that count.
    Vector1 kept = end.point.x;
    if (!(radiusAt(problem, kept) <= target)) {
        BoundAnchor nearby;
        nearby.anchor = reached.front();
        for (const Vector1& x : reached)
            if (radiusAt(problem, x) <= target) nearby.anchor = x;
        moveInsideBound(problem, nearby, target, kept);
    }
    evaluatePoint(problem, kept, answer);
    evaluatePoint(problem, outToBound(problem, anchor, target, kept), outward);
    if (outward.finite && outward.value < answer.value) answer = outward;
    if (answer.finite && !(bestOnBound.finite && bestOnBound.value < answer.value)) {
        end.point = answer;
        end.message = formatted("with a barrier of weight %.3g |value| last: ", lastWeight) + end.message;
        return end;
    }
    end.point = bestOnBound;
    end.exit = FitExit::noProgress;
    end.message = "the fit inside it did not reach a lower f than A0 and the fit without the bound, scaled onto the "
                  "bound: A is the lower of those, not a minimum within the bound.";
    return end;
}

std::size_t boundedPhaseBytes(std::size_t dim) {
    // In vectors of dim^2: the problem's copy 7, the candidates and points 18,
    // the stages' answers 6, the barrier 12, the eigenvalue solver 12, the
    // search's problem and powers (m + 1 <= 33) 42; then one descend.
    const std::size_t square = saturatingProduct(dim, dim);
    return saturatingSum(saturatingProduct(saturatingProduct(97, square), sizeof(double)), descentWorkingBytes(dim));
}

}  // namespace tarvex
