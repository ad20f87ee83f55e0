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

#include "spectral_bound.h"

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

// The value's gradient (with L1: its smallest subgradient), the part of it
// that the stopping test measures and the direction follows, and an active
// bound's unit outward normal over the free entries (empty: none known).
struct Stationarity {
    Vector1 v, u, normal;
    bool active = false;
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

Stationarity measure(const FitProblem& problem, const FitPoint& point, const BoundGeometry* bound) {
    Stationarity st;
    st.v = pseudoGradient(point.x, point.g, problem.l1);
    st.u = st.v;
    if (bound != nullptr && radiusAt(problem, point.x) >= bound->activeRadius) {
        st.active = true;
        std::vector<double> A, gradient;
        fillMatrix(problem, point.x, A);
        if (spectralRadiusGradient(A.data(), problem.dim, gradient)) {
            Vector1 n = freeEntries(problem, gradient.data());
            const double size = scaledNorm(n);
            if (size > 0 && std::isfinite(size)) {
                st.normal = n / size;
                const double along = st.v.dot(st.normal);
                // Lowering the value needs a larger radius: the bound holds that part back.
                if (along < 0) st.u = st.v - along * st.normal;
            }
        }
    }
    st.norm = scaledNorm(st.u);
    return st;
}

// An outcome of a line search: the point found and the value's change to
// it, or why there is none.
struct Search {
    bool found = false;
    bool evaluated = false;  // some point was evaluated
    bool sawFinite = false;  // some point had a finite value and gradient
    bool unchanged = false;  // the step became too short to change A
    double change = 0;
};

const char* failureReason(const Search& s) {
    if (s.sawFinite) return "no point along the step lowered it";
    if (s.evaluated) return "f or its gradient was not finite at any point along the step";
    if (s.unchanged) return "the step became too short to change A";
    return "no point along the step could be moved inside the bound";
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
        result.evaluated = true;
        End e{alpha, std::nan(""), std::nan(""), false};
        if (trial.finite) {
            result.sawFinite = true;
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
// orthant (an entry whose sign would leave it becomes 0) and moved inside the
// bound: a point is taken when the value falls by a share of the first-order
// change v'(z - x). With expand, a step that is taken is doubled while the
// value keeps falling (the step's scale is unknown after a restart).
Search pathSearch(const FitProblem& problem, const FitPoint& start, const Vector1& v, const Vector1& d,
                  double alpha0, bool expand, const Vector1* orthant, const BoundGeometry* bound,
                  bool fromChanges, FitPoint& out) {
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
        if (orthant != nullptr)
            for (Eigen::Index i = 0; i < z.size(); ++i)
                if (!(z[i] * (*orthant)[i] > 0)) z[i] = 0.0;
        const bool inside = bound == nullptr || moveInsideBound(problem, *bound, z);
        if (inside && z == start.x) {
            result.unchanged = true;
            break;
        }
        bool ok = false;
        double change = 0.0;
        if (inside) {
            const double predicted = v.dot(z - start.x);
            evaluatePoint(problem, z, trial);
            result.evaluated = true;
            if (trial.finite) {
                result.sawFinite = true;
                change = valueChange(problem, start, trial, fromChanges);
                ok = std::isfinite(change) && predicted < 0 && change <= sufficientDecrease * predicted;
            }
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

// A direction's entries that disagree in sign with -u are dropped (OWL-QN),
// and with an active bound its outward part.
void constrainDirection(const Stationarity& st, bool l1, Vector1& d) {
    if (l1)
        for (Eigen::Index i = 0; i < d.size(); ++i)
            if (!(d[i] * st.u[i] < 0)) d[i] = 0.0;
    if (st.normal.size() > 0) {
        const double out = d.dot(st.normal);
        if (out > 0) d -= out * st.normal;
    }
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

double radiusAt(const FitProblem& problem, const Vector1& x) {
    std::vector<double> A;
    fillMatrix(problem, x, A);
    return spectralRadius(A.data(), problem.dim);
}

bool moveInsideBound(const FitProblem& problem, const BoundGeometry& bound, Vector1& x) {
    const double radius = radiusAt(problem, x);
    if (radius <= bound.target) return true;
    if (!allFinite(x)) return false;
    if (bound.homogeneous && std::isfinite(radius)) {
        // The radius of s x is s times x's: a factor, and a hair less where rounding leaves it outside.
        double s = bound.target / radius;
        for (int k = 0; k < 4; ++k, s *= 1.0 - 4.0 * epsilon) {
            const Vector1 y = s * x;
            if (radiusAt(problem, y) <= bound.target) {
                x = y;
                return true;
            }
        }
    }
    // Bisection for the largest s found with anchor + s (x - anchor) inside.
    const Vector1 direction = x - bound.anchor;
    double lo = 0.0, hi = 1.0;
    Vector1 y(x.size());
    for (int k = 0; k < 60 && hi - lo > 1e-13 * hi; ++k) {
        const double mid = 0.5 * (lo + hi);
        y.noalias() = bound.anchor + mid * direction;
        if (radiusAt(problem, y) <= bound.target)
            lo = mid;
        else
            hi = mid;
    }
    x = bound.anchor + lo * direction;
    return true;
}

bool searchInsideBound(const FitProblem& problem, double target, Vector1& x) {
    x = Vector1::Zero(static_cast<Eigen::Index>(problem.free.size()));
    double radius = radiusAt(problem, x);
    std::vector<double> A, gradient;
    for (int iteration = 0; iteration < 200 && !(radius <= target); ++iteration) {
        if (!std::isfinite(radius)) return false;
        fillMatrix(problem, x, A);
        if (!spectralRadiusGradient(A.data(), problem.dim, gradient)) return false;
        const Vector1 n = freeEntries(problem, gradient.data());
        const double size = n.squaredNorm();
        if (!(size > 0) || !std::isfinite(size)) return false;
        // A first-order step to half the target, halved until the radius falls.
        double step = (radius - 0.5 * target) / size;
        bool lowered = false;
        for (int k = 0; k < 40 && !lowered; ++k, step *= 0.5) {
            const Vector1 y = x - step * n;
            const double r = radiusAt(problem, y);
            if (r < radius) {
                x = y;
                radius = r;
                lowered = true;
            }
        }
        if (!lowered) return false;
    }
    return radius <= target;
}

DescentEnd descend(const FitProblem& problem, const FitPoint& start, double tolerance, const BoundGeometry* bound,
                   DescentProgress& progress) {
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
    const bool smooth = !l1 && bound == nullptr;
    const double fixedNorm = fixedEntriesNorm(problem);
    // The largest gradient norm the stopping test accepts at p.
    auto accepted = [&]() {
        const double scale = std::max(1.0, std::hypot(fixedNorm, scaledNorm(p.x)));
        return tolerance * std::max(1.0, std::fabs(p.value)) / scale;
    };
    auto notAMinimum = [&]() {
        return formatted("the gradient norm %.3g is above the %.3g GradientTolerance asks for there, so A is not a "
                         "minimum to that tolerance.",
                         end.gradientNorm, accepted());
    };

    Stationarity st = measure(problem, p, bound);
    LBFGSpp::BFGSMat<double> bfgs;
    bfgs.reset(static_cast<int>(n), memoryPairs);
    int pairs = 0;
    bool fromChanges = false;
    double tracked = p.value;
    std::size_t steps = 0;
    FitPoint next;
    Vector1 d(n), orthant, s(n), y(n);
    for (;;) {
        end.gradientNorm = st.norm;
        if (st.norm * std::max(1.0, std::hypot(fixedNorm, scaledNorm(p.x))) <= tolerance * std::max(1.0, std::fabs(p.value))) {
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
        const double scale = std::max(1.0, std::hypot(fixedNorm, scaledNorm(p.x)));
        double alpha0 = 1.0;
        bool restart = pairs == 0;
        const bool radial = steps == 0 && bound == nullptr && st.v.dot(p.x) >= std::max(1.0, std::fabs(p.value));
        if (radial) {
            d = -p.x;
            alpha0 = 0.5;
            restart = false;
        } else if (!restart) {
            bfgs.apply_Hv(st.u, -1.0, d);
            constrainDirection(st, l1, d);
            restart = !allFinite(d) || !(d.dot(st.u) < 0);
        }
        if (restart) {
            if (pairs > 0) bfgs.reset(static_cast<int>(n), memoryPairs);
            pairs = 0;
            d = -st.u;
            constrainDirection(st, false, d);
            alpha0 = scale / scaledNorm(d);
        }
        if (l1) orthant = orthantOf(p.x, st.u);
        auto search = [&]() {
            return smooth ? wolfeSearch(problem, p, d, alpha0, fromChanges, next)
                          : pathSearch(problem, p, st.v, d, alpha0, restart, l1 ? &orthant : nullptr, bound,
                                       fromChanges, next);
        };
        Search found = search();
        // Once f's rounding hides the decrease, measure it from f's changes
        // for the rest of the fit.
        if (!found.found && !fromChanges && problem.objective->change) {
            fromChanges = true;
            found = search();
        }
        if (!found.found) {
            end.exit = found.evaluated && !found.sawFinite ? FitExit::nonFinite : FitExit::noProgress;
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
        tracked = fromChanges ? tracked + found.change : next.value;
        std::swap(p, next);
        st = measure(problem, p, bound);
        ++steps;
        ++progress.iterations;
        progress.history->push_back(tracked);
        if (progress.observer != nullptr && *progress.observer &&
            !(*progress.observer)(FitIteration{progress.iterations, tracked, st.norm, scaledNorm(s)}))
            throw CallInterrupted();
    }
}

std::size_t descentWorkingBytes(std::size_t dim) {
    // Vectors of the free entries: the points of descend and of a line search
    // (x and g each), the direction, orthant, pairs' differences and the
    // stationarity's three, with room for expression temporaries: 24. The
    // bound's helpers: a full A and gradient, the solver's matrices (real
    // Schur form, Hessenberg, eigenvectors and their transpose and LU,
    // complex) and the segment towards the anchor: 24 more.
    const std::size_t square = saturatingProduct(dim, dim);
    const std::size_t vectors = saturatingSum(48, saturatingProduct(2, memoryPairs));
    return saturatingSum(saturatingProduct(saturatingProduct(vectors, square), sizeof(double)),
                         saturatingProduct(saturatingProduct(2, memoryPairs), sizeof(double)));
}

}  // namespace tarvex
