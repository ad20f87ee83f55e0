// The iterations of the fit. LBFGSpp supplies the limited-memory matrix
// (BFGSMat, its two-loop product); the line searches and the loop are ours,
// so that every exit says why it stopped and every loop is bounded: the
// iterations by the budget, each line search by maxTrials points.
#include "descent.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

// Param.h first: BFGSMat uses its types without including it.
#include <LBFGSpp/Param.h>
#include <LBFGSpp/BFGSMat.h>

namespace tarvex {

namespace {

constexpr double sufficientDecrease = 1e-4;  // Armijo's constant
constexpr double curvatureFactor = 0.9;      // of the strong Wolfe condition
constexpr int maxTrials = 60;                // points per line search
constexpr int memoryPairs = 8;               // L-BFGS's (s, y) pairs
constexpr double epsilon = std::numeric_limits<double>::epsilon();

std::string formatted(const char* format, double a, double b = 0.0) {
    char text[200];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// The value's gradient v (with L1: its smallest subgradient, which the
// stopping test measures and the direction follows) and its norm.
struct Stationarity {
    Vector1 v;
    double norm = 0;
};

// g + l1 sign(x); at x_i = 0 the part of g_i beyond [-l1, l1].
Vector1 pseudoGradient(const Vector1& x, const Vector1& g, double l1) {
    if (l1 == 0) return g;
    Vector1 v(g.size());
    for (Eigen::Index i = 0; i < g.size(); ++i) {
        if (x[i] > 0)
            v[i] = g[i] + l1;
        else if (x[i] < 0)
            v[i] = g[i] - l1;
        else if (g[i] + l1 < 0)
            v[i] = g[i] + l1;
        else if (g[i] - l1 > 0)
            v[i] = g[i] - l1;
        else
            v[i] = 0;
    }
    return v;
}

Stationarity measure(const FitProblem& problem, const FitPoint& point) {
    Stationarity st;
    st.v = pseudoGradient(point.x, point.g, problem.l1);
    st.norm = scaledNorm(st.v);
    return st;
}

// An outcome of a line search: the point found and the value's change to
// it, or why there is none.
struct Search {
    bool found = false;
    bool sawFinite = false;   // some point had a finite value and gradient
    bool sawInside = false;   // some point was inside a barrier's radius (all are without one)
    bool unchanged = false;   // the step became too short to change A
    double change = 0;
    void saw(const FitPoint& p) {
        sawFinite = sawFinite || p.finite;
        sawInside = sawInside || !p.outside;
    }
};

const char* failureReason(const Search& s) {
    if (s.sawFinite) return "no point along the step lowered it";
    if (s.sawInside) return "f or its gradient was not finite at any point along the step";
    if (s.unchanged) return "the step became too short to change A";
    return "every point along the step was outside the bound";
}

// Only non-finite values, no step too short and no point outside a bound.
bool onlyNonFinite(const Search& s) {
    return !s.found && !s.sawFinite && s.sawInside;
}

// Strong-Wolfe line search along start.x + alpha d (Nocedal and Wright,
// algorithms 3.5 and 3.6): extrapolation by 4 until a bracket, then safeguarded
// cubic interpolation within it. A point that is not finite counts as a
// step too long. Out of points, it takes the best point with sufficient
// decrease, if any.
struct End {
    double alpha, change, slope;
    bool finite;
};

double cubicMinimum(const End& a, const End& b) {
    const double d1 = a.slope + b.slope - 3.0 * (a.change - b.change) / (a.alpha - b.alpha);
    const double square = d1 * d1 - a.slope * b.slope;
    if (!(square >= 0) || !std::isfinite(square)) return std::nan("");
    const double d2 = std::copysign(std::sqrt(square), b.alpha - a.alpha);
    return b.alpha - (b.alpha - a.alpha) * (b.slope + d2 - d1) / (b.slope - a.slope + 2.0 * d2);
}

Search wolfeSearch(const FitProblem& problem, const FitPoint& start, const Vector1& d, double alpha0,
                   bool fromChanges, FitPoint& out) {
    const double slope0 = start.g.dot(d);
    Search result;
    FitPoint trial, best;
    Vector1 x(start.x.size());
    int trials = 0;
    auto tryAt = [&](double alpha) {
        ++trials;
        x.noalias() = start.x + alpha * d;
        evaluatePoint(problem, x, trial);
        result.saw(trial);
        End e{alpha, std::nan(""), std::nan(""), false};
        if (trial.finite) {
            e.change = valueChange(problem, start, trial, fromChanges);
            e.slope = trial.g.dot(d);
            e.finite = std::isfinite(e.change) && std::isfinite(e.slope);
        }
        return e;
    };
    auto tooLong = [&](const End& e, const End& lo) {
        return !e.finite || e.change > sufficientDecrease * e.alpha * slope0 || (lo.alpha > 0 && e.change >= lo.change);
    };
    auto flat = [&](const End& e) { return std::fabs(e.slope) <= -curvatureFactor * slope0; };
    auto take = [&](FitPoint& point, double change) {
        std::swap(out, point);
        result.found = true;
        result.change = change;
        return result;
    };

    End lo{0.0, 0.0, slope0, true}, hi{0.0, 0.0, 0.0, false};
    bool bracketed = false;
    for (double alpha = alpha0; trials < maxTrials && std::isfinite(alpha); alpha *= 4.0) {
        const End e = tryAt(alpha);
        if (tooLong(e, lo)) {
            hi = e;
            bracketed = true;
            break;
        }
        if (flat(e)) return take(trial, e.change);
        const End previous = lo;
        lo = e;
        std::swap(best, trial);
        if (e.slope >= 0) {
            hi = previous;
            bracketed = true;
            break;
        }
    }
    while (bracketed && trials < maxTrials) {
        const double width = hi.alpha - lo.alpha;
        double alpha = hi.finite ? cubicMinimum(lo, hi) : lo.alpha + 0.1 * width;
        const double nearLo = lo.alpha + 0.1 * width, nearHi = hi.alpha - 0.1 * width;
        if (!(std::min(nearLo, nearHi) <= alpha && alpha <= std::max(nearLo, nearHi)))
            alpha = lo.alpha + 0.5 * width;
        if (alpha == lo.alpha || alpha == hi.alpha) break;  // the bracket is as narrow as doubles go
        const End e = tryAt(alpha);
        if (tooLong(e, lo)) {
            hi = e;
            continue;
        }
        if (flat(e)) return take(trial, e.change);
        if (e.slope * (hi.alpha - lo.alpha) >= 0) hi = lo;
        lo = e;
        std::swap(best, trial);
    }
    if (lo.alpha > 0) return take(best, lo.change);
    return result;
}


// Backtracking along the path of start.x + alpha d projected into the
// orthant (an entry whose sign would leave it becomes 0): a point is taken
// when the value falls by a share of the first-order change v'(z - x). With
// expand, a step that is taken is doubled while the value keeps falling (the
// step's scale is unknown after a restart).
Search pathSearch(const FitProblem& problem, const FitPoint& start, const Vector1& v, const Vector1& d,
                  double alpha0, bool expand, const Vector1& orthant, bool fromChanges, FitPoint& out) {
    Search result;
    FitPoint trial, best;
    bool haveBest = false, shrunk = false;
    double bestChange = 0.0;
    Vector1 z(start.x.size());
    auto take = [&]() {
        std::swap(out, best);
        result.found = true;
        result.change = bestChange;
        return result;
    };
    double alpha = alpha0;
    for (int trials = 0; trials < maxTrials && std::isfinite(alpha); ++trials) {
        z.noalias() = start.x + alpha * d;
        for (Eigen::Index i = 0; i < z.size(); ++i)
            if (!(z[i] * orthant[i] > 0)) z[i] = 0.0;
        if (z == start.x) {
            result.unchanged = true;
            break;
        }
        const double predicted = v.dot(z - start.x);
        evaluatePoint(problem, z, trial);
        result.saw(trial);
        bool ok = false;
        double change = 0.0;
        if (trial.finite) {
            change = valueChange(problem, start, trial, fromChanges);
            ok = std::isfinite(change) && predicted < 0 && change <= sufficientDecrease * predicted;
        }
        if (ok) {
            if (haveBest && !(change < bestChange)) return take();
            std::swap(best, trial);
            bestChange = change;
            haveBest = true;
            if (!expand || shrunk) return take();
            alpha *= 2.0;
        } else {
            if (haveBest) return take();
            alpha *= 0.5;
            shrunk = true;
        }
    }
    if (haveBest) return take();
    return result;
}

// The orthant OWL-QN keeps a step in: the signs of x, and at x_i = 0 the
// sign of the descent -u_i (0: the entry stays 0).
Vector1 orthantOf(const Vector1& x, const Vector1& u) {
    Vector1 o(x.size());
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        const double s = x[i] != 0 ? x[i] : -u[i];
        o[i] = s > 0 ? 1.0 : (s < 0 ? -1.0 : 0.0);
    }
    return o;
}

// A direction's entries that disagree in sign with -v are dropped (OWL-QN).
void alignSigns(const Vector1& v, Vector1& d) {
    for (Eigen::Index i = 0; i < d.size(); ++i)
        if (!(d[i] * v[i] < 0)) d[i] = 0.0;
}

double fixedEntriesNorm(const FitProblem& problem) {
    std::vector<bool> isFree(problem.base.size(), false);
    for (std::size_t k : problem.free) isFree[k] = true;
    std::vector<double> fixedValues;
    for (std::size_t k = 0; k < problem.base.size(); ++k)
        if (!isFree[k]) fixedValues.push_back(problem.base[k]);
    return scaledNorm(fixedValues);
}

}  // namespace

DescentEnd descend(const FitProblem& problem, const FitPoint& start, double tolerance, DescentProgress& progress) {
    DescentEnd end;
    end.point = start;
    FitPoint& p = end.point;
    const Eigen::Index n = start.x.size();
    if (!start.finite) {
        end.exit = FitExit::nonFinite;
        end.gradientNorm = scaledNorm(start.g);
        end.message = "The objective or its gradient is not finite at the fit's start.";
        return end;
    }
    if (n == 0) {
        end.exit = FitExit::gradientTolerance;
        end.message = problem.dim == 0 ? "A is empty: there is nothing to fit."
                                       : "Every entry of A is fixed: there is nothing to fit, and A is A0.";
        return end;
    }
    const bool l1 = problem.l1 > 0;
    const double fixedNorm = fixedEntriesNorm(problem);
    // The stopping test's scale of A, and the largest gradient norm it accepts at p.
    auto scaleOfA = [&]() { return std::max(1.0, std::hypot(fixedNorm, scaledNorm(p.x))); };
    auto accepted = [&]() { return tolerance * std::max(1.0, std::fabs(p.value)) / scaleOfA(); };
    auto notAMinimum = [&]() {
        return formatted("the gradient norm %.3g is above the %.3g GradientTolerance asks for there, so A is not a "
                         "minimum to that tolerance.",
                         end.gradientNorm, accepted());
    };

    Stationarity st = measure(problem, p);
    LBFGSpp::BFGSMat<double> bfgs;
    bfgs.reset(static_cast<int>(n), memoryPairs);
    int pairs = 0;
    bool fromChanges = false;
    std::size_t steps = 0;
    FitPoint next;
    Vector1 d(n), orthant, s(n), y(n);
    auto steepest = [&]() {
        if (pairs > 0) bfgs.reset(static_cast<int>(n), memoryPairs);
        pairs = 0;
        d = -st.v;
        return scaleOfA() / scaledNorm(d);
    };
    for (;;) {
        end.gradientNorm = st.norm;
        if (st.norm * scaleOfA() <= tolerance * std::max(1.0, std::fabs(p.value))) {
            end.exit = FitExit::gradientTolerance;
            end.message =
                steps == 0
                    ? formatted("The gradient norm at the start, %.3g, is within GradientTolerance (%.3g there): it "
                                "is stationary to that tolerance, and no step was taken.",
                                st.norm, accepted())
                    : formatted("The gradient norm %.3g is within GradientTolerance (%.3g there): A is a minimum to "
                                "that tolerance.",
                                st.norm, accepted());
            return end;
        }
        if (progress.iterations >= progress.maxIterations) {
            end.exit = FitExit::maxIterations;
            end.message = formatted("MaxIterations (%.0f) was reached: ", static_cast<double>(progress.maxIterations)) +
                          notAMinimum();
            return end;
        }

        // The first step from a start far out, where f is ruled by its
        // terms of highest degree in A (the value falls by more than itself
        // to first order when A shrinks to 0), scales A down: along the ray
        // to 0 f is a polynomial the line search minimises, where the
        // steepest descent would follow the ill-conditioned valleys of
        // matrices with small powers. Otherwise the quasi-Newton direction;
        // one that does not descend restarts from the steepest descent with
        // a step as long as A.
        double alpha0 = 1.0;
        bool restart = pairs == 0;
        if (steps == 0 && st.v.dot(p.x) >= std::max(1.0, std::fabs(p.value))) {
            d = -p.x;
            alpha0 = 0.5;
            restart = false;
        } else if (!restart) {
            bfgs.apply_Hv(st.v, -1.0, d);
            if (l1) alignSigns(st.v, d);
            restart = !allFinite(d) || !(d.dot(st.v) < 0);
        }
        if (restart) alpha0 = steepest();
        if (l1) orthant = orthantOf(p.x, st.v);
        auto search = [&]() {
            return l1 ? pathSearch(problem, p, st.v, d, alpha0, restart, orthant, fromChanges, next)
                      : wolfeSearch(problem, p, d, alpha0, fromChanges, next);
        };
        Search found = search();
        // Once f's rounding hides the decrease, measure it from f's changes
        // for the rest of the fit.
        if (!found.found && !fromChanges && problem.objective->change) {
            fromChanges = true;
            found = search();
        }
        // A quasi-Newton (or radial) direction that fails gets one more try
        // from the steepest descent.
        if (!found.found && !restart) {
            restart = true;
            alpha0 = steepest();
            found = search();
        }
        if (!found.found) {
            end.exit = onlyNonFinite(found) ? FitExit::nonFinite : FitExit::noProgress;
            const std::string also = fromChanges ? ", also measured from f's changes" : "";
            end.message = std::string("The line search found no lower f (") + failureReason(found) + also +
                          "): A is the last point reached, and " + notAMinimum();
            return end;
        }

        s.noalias() = next.x - p.x;
        y.noalias() = next.g - p.g;
        const double sy = s.dot(y);
        if (std::isfinite(sy) && sy > epsilon * scaledNorm(s) * scaledNorm(y)) {
            bfgs.add_correction(s, y);
            ++pairs;
        }
        std::swap(p, next);
        st = measure(problem, p);
        ++steps;
        ++progress.iterations;
        // The history and the observer see the value evaluated at the new A,
        // without a barrier's part.
        const double value = p.value - p.barrier;
        progress.history->push_back(value);
        if (progress.observer != nullptr && *progress.observer &&
            !(*progress.observer)(FitIteration{progress.iterations, value, st.norm, scaledNorm(s)}))
            throw CallInterrupted();
    }
}

std::size_t descentWorkingBytes(std::size_t dim) {
    // Vectors of the free entries: the points of descend and of a line search
    // (x and g each), the direction, orthant, pairs' differences and the
    // gradient's, with room for expression temporaries.
    const std::size_t square = saturatingProduct(dim, dim);
    const std::size_t vectors = saturatingSum(24, saturatingProduct(2, memoryPairs));
    return saturatingSum(saturatingProduct(saturatingProduct(vectors, square), sizeof(double)),
                         saturatingProduct(saturatingProduct(2, memoryPairs), sizeof(double)));
}

}  // namespace tarvex
