#!/usr/bin/python3
"""The M-step of a lag-K linear model as an expert writes it with NumPy and SciPy: Tarvex's peer.

    /usr/bin/python3 mstep_peer.py CASE.json [CASE.json ...]

Each CASE.json (written by mstep_peer_data.m) names one task and its data, raw column-major doubles in files
beside it. The peer runs every task in this process and prints one JSON object per task on standard output:
the seconds of each repetition and the results, which the caller checks against Tarvex's.

- moments: the six sums with BLAS products over all steps (posCovE summed page by page as one
  matrix-vector product), as `tarvex_moments` forms them.
- evaluate: f and its gradient from the moments, by the summed formulation with z = [e; x] and
  Ys = [A, A^2, ..., A^K]: a plan made once from the sums (Szz_s, D and c0), then per evaluation
  G = W (Ys Szz_s) + D, 2 f = c0 + <Ys, G + D>, and the gradient by Horner's scheme through the powers;
  a diagonal W is a row scaling. K^2 + 4K - 3 products of dim^3 (K^2 + 3K - 3 with a diagonal W).
- fit: scipy.optimize.minimize with L-BFGS-B on that objective from A0, stopped by Tarvex's own rule
  (the callback ends the run once the rule holds).

The peer is only written for what the benchmark compares: a symmetric W and the sums of second moments.
NumPy's BLAS keeps its own kernels (the caller unsets OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE) and the
threads OPENBLAS_NUM_THREADS gives it.
"""

import json
import os
import sys
import time

import numpy as np
import scipy.optimize


def load(case, name):
    entry = case["arrays"][name]
    path = os.path.join(case["folder"], entry["file"])
    return np.fromfile(path, dtype=np.float64).reshape(entry["shape"], order="F")


# ---- Moments ----------------------------------------------------------------------------------

def moments(xtp1, xt, posMeanE, posCovE):
    dimE = posCovE.shape[0]
    pages = posCovE.reshape(dimE * dimE, -1, order="F")
    return {
        "xtp1_xtp1": xtp1 @ xtp1.T,
        "xtp1_xt": xtp1 @ xt.T,
        "xt_xt": xt @ xt.T,
        "xtp1_posMeanE": xtp1 @ posMeanE.T,
        "xt_posMeanE": xt @ posMeanE.T,
        "posCovE": (pages @ np.ones(pages.shape[1])).reshape(dimE, dimE, order="F"),
    }


# ---- The summed objective ---------------------------------------------------------------------

class Plan:
    """What an evaluation needs that does not depend on A, made once from the moments and W."""

    def __init__(self, M, W, numLag):
        dim = W.shape[0]
        K = numLag
        self.dim, self.K = dim, K
        self.diagonal = np.count_nonzero(W - np.diag(np.diag(W))) == 0
        self.W = W
        self.w = np.diag(W).copy()
        # z = [e_0; e_1; ...; e_(K-1); x]; the part s = [e_1; ...; e_(K-1); x] meets Ys.
        C = 0.5 * (M["posCovE"] + M["posCovE"].T)
        Q0 = M["xt_posMeanE"]          # sum x e'
        Q1 = M["xtp1_posMeanE"]        # sum x1 e'
        n = K * dim
        Szz_s = np.empty((n, n))
        Szz_s[: n - dim, : n - dim] = C[dim:, dim:]
        Szz_s[: n - dim, n - dim:] = Q0[:, dim:].T
        Szz_s[n - dim:, : n - dim] = Q0[:, dim:]
        Szz_s[n - dim:, n - dim:] = M["xt_xt"]
        self.Szz_s = np.ascontiguousarray(Szz_s)
        Szz_0s = np.hstack([C[:dim, dim:], Q0[:, :dim].T])   # sum e_0 s'
        S1z_s = np.hstack([Q1[:, dim:], M["xtp1_xt"]])       # sum x1 s'
        self.D = self.weigh(Szz_0s - S1z_s)
        residual0 = M["xtp1_xtp1"] - Q1[:, :dim] - Q1[:, :dim].T + C[:dim, :dim]   # sum (x1 - e_0)(x1 - e_0)'
        self.c0 = float(np.sum(W * residual0))

    def weigh(self, X):
        return self.w[:, None] * X if self.diagonal else self.W @ X

    def evaluate(self, A):
        dim, K = self.dim, self.K
        Ys = np.empty((dim, K * dim))
        P = A
        Ys[:, :dim] = A
        for k in range(1, K):
            P = P @ A
            Ys[:, k * dim:(k + 1) * dim] = P
        G = self.weigh(Ys @ self.Szz_s) + self.D
        f = 0.5 * (self.c0 + float(np.vdot(Ys, G + self.D)))
        At = A.T
        blocks = [G[:, k * dim:(k + 1) * dim] for k in range(K)]
        B = [None] * K
        B[K - 1] = blocks[K - 1]
        for k in range(K - 2, -1, -1):
            B[k] = blocks[k] + B[k + 1] @ At
        H = B[K - 1]
        for k in range(K - 2, -1, -1):
            H = At @ H + B[k]
        return f, H


# ---- Tarvex's stopping rule -------------------------------------------------------------------

def tarvex_rule_holds(f, g, rule):
    """The test with which tarvex_fit stops (rule: the case's "stop" entry, from mstep_peer_data.m)."""
    return np.linalg.norm(g) <= rule["tolerance"] * max(1.0, abs(f), rule.get("scale", 0.0))


class RuleHolds(Exception):
    pass


def fit(plan, A0, rule, max_iterations):
    dim = plan.dim
    state = {"f": None, "g": None, "x": None, "evaluations": 0, "iterations": 0}

    def objective(x):
        f, g = plan.evaluate(x.reshape(dim, dim, order="F"))
        state["evaluations"] += 1
        state["last"] = (x.copy(), f, g)
        return f, g.ravel(order="F")

    def after_iteration(x):
        state["iterations"] += 1
        # L-BFGS-B calls back with the iterate it has just accepted, whose f and g it evaluated last.
        x_last, f, g = state["last"]
        if not np.array_equal(x_last, x):
            f, g = plan.evaluate(x.reshape(dim, dim, order="F"))
        state["x"], state["f"], state["g"] = x.copy(), f, g
        if tarvex_rule_holds(f, g, rule):
            raise RuleHolds()

    f0, g0 = plan.evaluate(A0)
    state["x"], state["f"], state["g"] = A0.ravel(order="F").copy(), f0, g0
    if not tarvex_rule_holds(f0, g0, rule):
        try:
            scipy.optimize.minimize(objective, A0.ravel(order="F"), jac=True, method="L-BFGS-B",
                                    callback=after_iteration,
                                    options={"maxiter": max_iterations, "maxfun": 100 * max_iterations,
                                             "maxcor": 8, "ftol": 0.0, "gtol": 0.0})
        except RuleHolds:
            pass
    return state


# ---- Tasks ------------------------------------------------------------------------------------

def timed(work, repetitions, batch_seconds=0.0):
    """Seconds per call of `repetitions` batches; a batch repeats the call until it lasts batch_seconds
    (counted from a first, untimed call), so that short calls are not timed one by one."""
    start = time.perf_counter()
    result = work()
    first = time.perf_counter() - start
    calls = max(1, int(batch_seconds / max(first, 1e-9))) if batch_seconds > 0 else 1
    seconds = []
    for _ in range(repetitions):
        start = time.perf_counter()
        for _ in range(calls):
            result = work()
        seconds.append((time.perf_counter() - start) / calls)
    return seconds, result


def moments_of_case(case):
    names = ["xtp1_xtp1", "xtp1_xt", "xt_xt", "xtp1_posMeanE", "xt_posMeanE", "posCovE"]
    return {name: load(case, name) for name in names}


def run(case):
    task, reps = case["task"], case["repetitions"]
    out = {"task": task, "name": case["name"], "threads": int(os.environ.get("OPENBLAS_NUM_THREADS", "0"))}
    if task == "moments":
        data = [load(case, name) for name in ("xtp1", "xt", "posMeanE", "posCovE")]
        seconds, M = timed(lambda: moments(*data), reps)
        out["seconds"] = seconds
        out["posCovE_trace"] = float(np.trace(M["posCovE"]))
        out["xt_xt_trace"] = float(np.trace(M["xt_xt"]))
    elif task == "evaluate":
        M = moments_of_case(case)
        W = load(case, "W")
        A = load(case, "A")
        plan = Plan(M, W, case["numLag"])
        seconds, (f, g) = timed(lambda: plan.evaluate(A), reps, case["batchSeconds"])
        out["seconds"] = seconds
        out["f"] = f
        out["g"] = g.ravel(order="F").tolist()
    elif task == "fit":
        M = moments_of_case(case)
        W = load(case, "W")
        A0 = load(case, "A0")

        def whole_fit():
            plan = Plan(M, W, case["numLag"])
            return fit(plan, A0, case["stop"], case["maxIterations"])

        seconds, state = timed(whole_fit, reps)
        out["seconds"] = seconds
        out["f"] = state["f"]
        out["iterations"] = state["iterations"]
        out["evaluations"] = state["evaluations"]
        out["gradientNorm"] = float(np.linalg.norm(state["g"]))
    else:
        raise ValueError("unknown task " + task)
    return out


def main(paths):
    for path in paths:
        with open(path) as handle:
            case = json.load(handle)
        case["folder"] = os.path.dirname(os.path.abspath(path))
        print(json.dumps(run(case)), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
