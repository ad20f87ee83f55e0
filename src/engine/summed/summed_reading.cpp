// Reading the host's column-major sums into the plan's row-major matrices,
// two rows by two columns at a time: a column-major 2 x 2 block is two loads,
// and two unpacks make its rows. Every value is copied, or symmetrised as a == b
// ? a : 0.5 * (a + b), the same on every path; only the traffic changes. The
// values written are checked (a sum of two is not finite where either is):
// a non-finite input gives a non-finite output, and so does an overflow.
#include <emmintrin.h>

#include "summed/summed_internal.h"

namespace tarvex {
namespace summed_detail {

namespace {

// All lanes set where x is an infinity or a NaN (x - x is NaN exactly there).
inline __m128d nonFinite(__m128d x) {
    const __m128d t = _mm_sub_pd(x, x);
    return _mm_cmpunord_pd(t, t);
}

inline __m128d symmetrisedPair(__m128d a, __m128d b, __m128d& differ) {
    const __m128d equal = _mm_cmpeq_pd(a, b);
    differ = _mm_or_pd(differ, _mm_cmpneq_pd(a, b));
    const __m128d mean = _mm_mul_pd(_mm_set1_pd(0.5), _mm_add_pd(a, b));
    return _mm_or_pd(_mm_and_pd(equal, a), _mm_andnot_pd(equal, mean));
}

inline double symmetrisedValue(double a, double b) { return a == b ? a : 0.5 * (a + b); }

// One value into the vector of flags (no call, so that the flags stay in a register).
inline double noted(__m128d& bad, double v) {
    bad = _mm_or_pd(bad, nonFinite(_mm_set_sd(v)));
    return v;
}

}  // namespace

void SumReader::rows(const double* M, std::size_t ld, std::size_t r0, std::size_t c0, std::size_t rows,
                     std::size_t cols, double* out, std::size_t ldOut, bool subtract) {
    __m128d bad = _mm_setzero_pd();
    std::size_t r = 0;
    for (; r + 2 <= rows; r += 2) {
        double* o0 = out + r * ldOut;
        double* o1 = o0 + ldOut;
        std::size_t c = 0;
        for (; c + 2 <= cols; c += 2) {
            const __m128d x0 = _mm_loadu_pd(M + (r0 + r) + (c0 + c) * ld);
            const __m128d x1 = _mm_loadu_pd(M + (r0 + r) + (c0 + c + 1) * ld);
            __m128d row0 = _mm_unpacklo_pd(x0, x1), row1 = _mm_unpackhi_pd(x0, x1);
            if (subtract) {
                row0 = _mm_sub_pd(_mm_loadu_pd(o0 + c), row0);
                row1 = _mm_sub_pd(_mm_loadu_pd(o1 + c), row1);
            }
            bad = _mm_or_pd(bad, nonFinite(_mm_add_pd(row0, row1)));
            _mm_storeu_pd(o0 + c, row0);
            _mm_storeu_pd(o1 + c, row1);
        }
        for (; c < cols; ++c)
            for (std::size_t k = 0; k < 2; ++k) {
                const double x = M[(r0 + r + k) + (c0 + c) * ld];
                double* o = out + (r + k) * ldOut + c;
                *o = noted(bad, subtract ? *o - x : x);
            }
    }
    for (; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) {
            const double x = M[(r0 + r) + (c0 + c) * ld];
            double* o = out + r * ldOut + c;
            *o = noted(bad, subtract ? *o - x : x);
        }
    if (_mm_movemask_pd(bad) != 0) nonFinite_ = true;
}

void SumReader::columns(const double* M, std::size_t ld, std::size_t r0, std::size_t c0, std::size_t rows,
                        std::size_t cols, double* out, std::size_t ldOut) {
    __m128d bad = _mm_setzero_pd();
    for (std::size_t r = 0; r < rows; ++r) {
        const double* m = M + r0 + (c0 + r) * ld;
        double* o = out + r * ldOut;
        std::size_t c = 0;
        for (; c + 2 <= cols; c += 2) {
            const __m128d x = _mm_loadu_pd(m + c);
            bad = _mm_or_pd(bad, nonFinite(x));
            _mm_storeu_pd(o + c, x);
        }
        for (; c < cols; ++c) o[c] = noted(bad, m[c]);
    }
    if (_mm_movemask_pd(bad) != 0) nonFinite_ = true;
}

bool SumReader::symmetrised(const double* M, std::size_t ld, std::size_t r0, std::size_t c0, std::size_t rows,
                            std::size_t cols, double* out, std::size_t ldOut) {
    __m128d bad = _mm_setzero_pd(), differ = _mm_setzero_pd();
    bool differs = false;
    std::size_t r = 0;
    for (; r + 2 <= rows; r += 2) {
        double* o0 = out + r * ldOut;
        double* o1 = o0 + ldOut;
        const double* mirror0 = M + c0 + (r0 + r) * ld;  // M(c0 + c, r0 + r) at mirror0[c]
        const double* mirror1 = mirror0 + ld;
        std::size_t c = 0;
        for (; c + 2 <= cols; c += 2) {
            const __m128d x0 = _mm_loadu_pd(M + (r0 + r) + (c0 + c) * ld);
            const __m128d x1 = _mm_loadu_pd(M + (r0 + r) + (c0 + c + 1) * ld);
            const __m128d y0 = _mm_loadu_pd(mirror0 + c), y1 = _mm_loadu_pd(mirror1 + c);
            const __m128d s0 = symmetrisedPair(_mm_unpacklo_pd(x0, x1), y0, differ);
            const __m128d s1 = symmetrisedPair(_mm_unpackhi_pd(x0, x1), y1, differ);
            bad = _mm_or_pd(bad, nonFinite(_mm_add_pd(s0, s1)));
            _mm_storeu_pd(o0 + c, s0);
            _mm_storeu_pd(o1 + c, s1);
        }
        for (; c < cols; ++c)
            for (std::size_t k = 0; k < 2; ++k) {
                const double a = M[(r0 + r + k) + (c0 + c) * ld], b = M[(c0 + c) + (r0 + r + k) * ld];
                if (a != b) differs = true;
                out[(r + k) * ldOut + c] = noted(bad, symmetrisedValue(a, b));
            }
    }
    for (; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) {
            const double a = M[(r0 + r) + (c0 + c) * ld], b = M[(c0 + c) + (r0 + r) * ld];
            if (a != b) differs = true;
            out[r * ldOut + c] = noted(bad, symmetrisedValue(a, b));
        }
    if (_mm_movemask_pd(bad) != 0) nonFinite_ = true;
    return differs || _mm_movemask_pd(differ) != 0;
}

bool allFinite(const double* x, std::size_t n) {
    __m128d bad = _mm_setzero_pd();
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4)
        bad = _mm_or_pd(bad, nonFinite(_mm_add_pd(_mm_loadu_pd(x + k), _mm_loadu_pd(x + k + 2))));
    for (; k < n; ++k) noted(bad, x[k]);
    return _mm_movemask_pd(bad) == 0;
}

}  // namespace summed_detail
}  // namespace tarvex
