/*
 * Judges how the largest eigenvalue modulus of a column-major matrix compares with a bound,
 * through three independent entry points that share only the helpers here. One solves for the
 * eigenvalues directly. One avoids eigenvalues and builds a log-determinant barrier, and on
 * request its gradient, from triangular factors summed by repeated squaring. The last splits a
 * partly fixed matrix into strongly connected blocks and tests each block for a proof that no
 * choice of the free entries meets the bound. No state outlives a call.
 */
#include "spectral_bound.h"

#include <cmath>
#include <complex>
#include <cstdio>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/QR>

namespace tarvex {

namespace {

typedef Eigen::Map<const Eigen::MatrixXd> ConstMatrixMap;

bool finiteMatrix(const double* A, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        if (!std::isfinite(A[k])) return false;
    return true;
}

double largestModulus(const Eigen::VectorXcd& values) {
    double radius = 0.0;
    for (Eigen::Index k = 0; k < values.size(); ++k) radius = std::max(radius, std::abs(values[k]));
    return radius;
}

// Strongly connected components of the graph with an edge i -> j (i != j)
// wherever possible(i, j), by Kosaraju's two passes with explicit stacks;
// component[i] numbers them.
std::vector<std::size_t> components(const std::vector<bool>& possible, std::size_t dim) {
    // Entries are column-major, so row i and column j sit at i + j * dim. Diagonal entries are no
    // edges, as they cannot join two nodes.
    auto edge = [&](std::size_t i, std::size_t j) { return i != j && possible[i + j * dim]; };
    // Nodes in the order the first pass finishes them. With edges 0 -> 1, 1 -> 0 and 1 -> 2 it is
    // 2, 1, 0, and the second pass then numbers the components 0, 0, 1.
    std::vector<std::size_t> order;
    std::vector<bool> seen(dim, false);
    std::vector<std::pair<std::size_t, std::size_t>> stack;  // node, next neighbour to look at
    for (std::size_t s = 0; s < dim; ++s) {
        if (seen[s]) continue;
        seen[s] = true;
        stack.push_back({s, 0});
        while (!stack.empty()) {
            std::pair<std::size_t, std::size_t>& top = stack.back();
            if (top.second == dim) {
                order.push_back(top.first);
                stack.pop_back();
                continue;
            }
            // The position advances before any push, so the node resumes at its next neighbour.
            // The push below may reallocate the stack and leave top dangling, so top is not read
            // after it.
            const std::size_t j = top.second++;
            if (!seen[j] && edge(top.first, j)) {
                seen[j] = true;
                stack.push_back({j, 0});
            }
        }
    }
    const std::size_t none = dim;
    std::vector<std::size_t> component(dim, none), pending;
    std::size_t count = 0;
    // Last finished first, over reversed edges (edge(j, i)): each unnumbered start then reaches
    // just its own component, since the others it could reach are already numbered.
    for (std::size_t k = dim; k-- > 0;) {
        const std::size_t s = order[k];
        if (component[s] != none) continue;
        component[s] = count;
        pending.push_back(s);
        while (!pending.empty()) {
            const std::size_t i = pending.back();
            pending.pop_back();
            for (std::size_t j = 0; j < dim; ++j)
                if (component[j] == none && edge(j, i)) {
                    // Numbered when pushed, not when popped, so a node enters pending once.
                    component[j] = count;
                    pending.push_back(j);
                }
        }
        ++count;
    }
    return component;
}

// The format must take size, value and rho in that order, as %zu and two floating-point
// conversions; text beyond the buffer is cut.
std::string describedFailure(const char* format, std::size_t size, double value, double rho) {
    char text[320];
    std::snprintf(text, sizeof text, format, size, value, rho);
    return text;
}

}  // namespace

double spectralRadius(const double* A, std::size_t dim) {
    if (dim == 0) return 0.0;
    if (!finiteMatrix(A, dim * dim)) return std::nan("");
    const Eigen::Index n = static_cast<Eigen::Index>(dim);
    // The false leaves out the eigenvectors, which the radius does not need.
    Eigen::EigenSolver<Eigen::MatrixXd> solver(ConstMatrixMap(A, n, n), false);
    if (solver.info() != Eigen::Success) return std::nan("");
    return largestModulus(solver.eigenvalues());
}

namespace {

// A factor R (upper triangular) of X = sum_k (N^k)' S' S N^k, from S, by
// doubling in factored form: X_(j+1) = X_j + N_j' X_j N_j becomes R_(j+1) =
// the triangle of a QR factorisation of [R_j; R_j N_j], N_(j+1) = N_j^2. The
// factor keeps X's small eigenvalues to the rounding of R, the square root
// of X's condition, where X itself would round them away. False when it does
// not converge within 64 doublings.
bool steinFactor(const Eigen::MatrixXd& N, Eigen::MatrixXd& R) {
    const Eigen::Index n = N.rows();
    Eigen::MatrixXd power = N, stacked(2 * n, n);
    for (int j = 0; j < 64; ++j) {
        stacked.topRows(n) = R;
        stacked.bottomRows(n) = R * power;
        // With a radius above 1 the squared powers overflow within a few doublings, and the call
        // ends here or at the check on power. At a radius of exactly 1 the terms stay finite
        // without shrinking, and the loop runs out instead.
        if (!stacked.allFinite()) return false;
        // The terms left are at most about the last one: it no longer shows in X.
        const bool converged = stacked.bottomRows(n).norm() <= 3e-9 * R.norm();
        const Eigen::HouseholderQR<Eigen::MatrixXd> qr(stacked);
        // Below the diagonal matrixQR() stores the Householder vectors, so the upper triangle
        // alone is taken.
        R = qr.matrixQR().topRows(n).triangularView<Eigen::Upper>();
        if (converged) return true;
        power = power * power;
        if (!power.allFinite()) return false;
    }
    return false;
}

}  // namespace

bool stabilityBarrier(const double* A, std::size_t dim, double t, double& value, double* gradA) {
    value = 0.0;
    if (dim == 0) return true;
    // Written as !(t > 0) so that a NaN t is refused too.
    if (!finiteMatrix(A, dim * dim) || !(t > 0)) return false;
    const Eigen::Index n = static_cast<Eigen::Index>(dim);
    const Eigen::MatrixXd M = ConstMatrixMap(A, n, n) / t;
    // P = R' R.
    Eigen::MatrixXd R = Eigen::MatrixXd::Identity(n, n);
    if (!steinFactor(M, R)) return false;
    // det P is the squared product of R's diagonal, whose signs the QR leaves open, hence fabs.
    // For A = 0.5 and t = 1, P = 1 / (1 - 0.25) = 1.333 and value = 0.288. A zero on the diagonal
    // gives -infinity, refused below.
    for (Eigen::Index i = 0; i < n; ++i) value += 2.0 * std::log(std::fabs(R(i, i)));
    if (!std::isfinite(value)) return false;
    if (gradA != nullptr) {
        // inv(P) = S' S with S = inv(R)'; Q = T' T.
        Eigen::MatrixXd T = R.triangularView<Eigen::Upper>().solve(Eigen::MatrixXd::Identity(n, n)).transpose();
        // T goes in as S and comes out as the factor of Q. The transpose is needed because
        // steinFactor puts N' on the left, while Q has M there.
        if (!T.allFinite() || !steinFactor(M.transpose(), T)) return false;
        Eigen::Map<Eigen::MatrixXd> G(gradA, n, n);
        G = (2.0 / t) * (R.transpose() * (R * M)) * (T.transpose() * T);
        if (!G.allFinite()) return false;
    }
    return true;
}

std::string boundInfeasibility(const double* A0, const std::vector<bool>& fixed, std::size_t dim, double rho) {
    if (dim == 0 || !std::isfinite(rho)) return "";
    const std::size_t square = dim * dim;
    auto isFixed = [&](std::size_t k) { return !fixed.empty() && fixed[k]; };
    std::vector<bool> possible(square);
    // Only a fixed zero is zero in every A; a free entry counts as an edge even where A0 holds 0.
    for (std::size_t k = 0; k < square; ++k) possible[k] = !isFixed(k) || A0[k] != 0.0;
    const std::vector<std::size_t> component = components(possible, dim);
    std::size_t count = 0;
    for (std::size_t c : component) count = std::max(count, c + 1);
    for (std::size_t c = 0; c < count; ++c) {
        std::vector<std::size_t> members;
        for (std::size_t i = 0; i < dim; ++i)
            if (component[i] == c) members.push_back(i);
        const std::size_t size = members.size();
        bool wholeFixed = true, diagonalFixed = true;
        double trace = 0.0, norm = 0.0;
        std::vector<double> block(size * size);
        for (std::size_t q = 0; q < size; ++q)
            for (std::size_t p = 0; p < size; ++p) {
                const std::size_t at = members[p] + members[q] * dim;
                block[p + q * size] = A0[at];
                norm += A0[at] * A0[at];
                if (!isFixed(at)) {
                    wholeFixed = false;
                    if (p == q) diagonalFixed = false;
                }
            }
        if (!diagonalFixed) continue;
        for (std::size_t p = 0; p < size; ++p) trace += block[p + p * size];
        // Scales with the larger of the bound and the block's Frobenius norm, so rounding in large
        // entries is not taken for a proof.
        const double margin = 1e-8 * std::max(rho, std::sqrt(norm));
        if (wholeFixed) {
            // A NaN from a failed solve compares false below, so it proves nothing and the block
            // is passed over.
            const double radius = spectralRadius(block.data(), size);
            if (radius > rho + margin)
                return describedFailure(
                    "the fixed entries make a block of %zu rows and columns of every A whose eigenvalues are "
                    "eigenvalues of A, and their largest modulus %.17g exceeds MaxSpectralRadius %.17g",
                    size, radius, rho);
        } else if (std::fabs(trace) > static_cast<double>(size) * rho + static_cast<double>(size) * margin) {
            // With a fixed diagonal of 3 and 3, free entries beside it and rho = 1, the trace 6
            // exceeds 2, so some eigenvalue has modulus 3 or more whatever the free entries are.
            return describedFailure(
                "the fixed diagonal of a block of %zu rows and columns of every A has the trace %.17g, the sum of "
                "the block's eigenvalues, which are eigenvalues of A: some eigenvalue exceeds MaxSpectralRadius "
                "%.17g in modulus",
                size, trace, rho);
        }
    }
    return "";
}

}  // namespace tarvex
