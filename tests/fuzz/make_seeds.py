#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets (corpus/gateway, corpus/basis).

Each seed is the byte string that the decoders of gateway_call.cpp and
basis_fuzzer.cpp turn into one chosen call: good calls of several sizes,
methods and thread counts, and one of each kind of bad call. The encoders
below follow the decoders' order of reads; after changing a decoder, change
the matching encoder and run this script again (the seeds are committed).

    python3 tests/fuzz/make_seeds.py
"""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

DIMS = [2, 3, 1, 2, 4, 3, 0, 2, 1, 3, 4, 2, 5, 1, 3, 2]
LAGS = [2, 3, 2, 4, 2, 3, 5, 1, 0, 2, 3, 2]
STEPS = [2, 1, 3, 0, 4, 2, 5, 1, 8, 3]
CLASSES = ["double", "single", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64",
           "logical", "char", "cell", "struct", "double", "double"]
SPECIAL_SIZES = [0.0, 1.0, 2.0, 3.0, 65536.0, 1048576.0, 2147483647.0, 2147483648.0, 4294967296.0, 3e9,
                 1e300, math.inf, -math.inf, math.nan, -1.0, -0.5, 3.9, 2.5, 1e-300, -0.0, 46341.0,
                 9007199254740992.0, 1024.0, 1025.0]
OPTION_NAMES = ["Method", "Threads", "method", "THREADS", "tHrEaDs", "Meth", "", "Methods", "Threads ",
                "MethodMethodMethodMethodMethodMe", "MethodMethodMethodMethodMethodM", "Method\x01"]
METHOD_VALUES = ["exact", "reference", "adjoint", "EXACT", "Adjoint", "exac", "", "exactly", "refer",
                 "adjointadjointadjointadjointadjo", "adjointadjointadjointadjointadj"]
MANY_STEPS = [2147483647, 65536, 1048576, 46341]
FREE_DIMENSIONS = [0, 1, 2, 3, 4, 1, 2, 3, 5, 8, 0, 1, 65536, 46341, 2147483647, 2]
CHEAP_CALL, EXPENSIVE_CALL = 7e4, 1e6


def special_size_index(value):
    for k, v in enumerate(SPECIAL_SIZES):
        if (math.isnan(v) and math.isnan(value)) or (v == value and math.copysign(1, v) == math.copysign(1, value)):
            return k
    raise ValueError(value)


def seeded_values(seed):
    """valuesFor in its seeded mode (mode byte 1, no special value)."""
    return bytes([1]) + struct.pack("<H", seed & 0xFFFF)


def call_cost(dim, lag, steps):
    return dim ** 7 * lag * lag * (steps if steps > 1 else 1)


# ---- sizeInput --------------------------------------------------------------------

def size_input(value=None, form=None, form_class=None):
    """value: None for the size the arrays are shaped for, else one of SPECIAL_SIZES.
    form: None, or 'class' (with form_class), 'complex0', 'complex1', 'sparse', 'pair', 'empty', '3d'."""
    out = bytes([0]) if value is None else bytes([160, special_size_index(value)])
    forms = {"class": 192, "complex0": 193, "sparse": 194, "pair": 195, "empty": 196, "3d": 197, "complex1": 199}
    if form is None:
        return out + bytes([0])
    out += bytes([forms[form]])
    if form == "class":
        out += bytes([CLASSES.index(form_class)])
    return out


# ---- bend -------------------------------------------------------------------------

def bend(kind=None, arg=None, count=1):
    """One input's bend byte(s). count: its element count before the bend (for
    the bends that add elements)."""
    if kind is None:
        return bytes([0])
    codes = {"class": 180, "complex": 181, "sparse": 182, "reshape": 183, "empty": 184, "wide": 185,
             "tall": 186, "logical": 187, "text": 188, "scalar": 189}
    out = bytes([codes[kind]])
    if kind == "class":
        out += bytes([CLASSES.index(arg)])
    elif kind == "complex":
        if count > 0:
            out += seeded_values(77)
    elif kind == "reshape":
        out += bytes([arg])  # 0 column, 1 row, 2 1x1xn, 3 one short, 4 one more, 5 transposed
        if arg == 4:
            out += seeded_values(78)
    elif kind == "text":
        out += bytes([METHOD_VALUES.index(arg)])
    elif kind == "scalar" and count == 0:
        out += seeded_values(79)
    return out


# ---- options ----------------------------------------------------------------------

def option_name(name):
    return bytes([0, OPTION_NAMES.index(name)])


def option_text(value):
    return bytes([0, METHOD_VALUES.index(value)])


def option_number(n):
    """A double option value 0..8 (an odd kind below 128 with no other effect)."""
    for kind in range(1, 128, 2):
        if kind % 9 == n and kind % 8 != 7 and kind % 16 != 5 and kind % 32 not in (3, 9):
            return bytes([kind])
    raise ValueError(n)


def option_special(value):
    for kind in range(129, 256, 2):
        if kind % 8 != 7 and kind % 16 != 5 and kind % 32 not in (3, 9):
            return bytes([kind, special_size_index(value)])
    raise ValueError(value)


def options(pairs, dangling=None):
    """pairs: list of (name, value bytes); dangling: a name without value."""
    if dangling is None:
        count = len(pairs)
        assert count <= 2
    else:
        assert len(pairs) == 1, "a dangling name follows exactly one pair"
        count = 3
    out = bytes([count])
    for name, value in pairs:
        out += option_name(name) + value
    if dangling is not None:
        out += option_name(dangling)
    return out


# ---- a call of natural shape --------------------------------------------------------

POSITIONS = ["xtp1", "xt", "A", "posMeanE", "posCovE", "dim", "numLag", "Lambda"]


def shaped(nlhs, dim, lag, steps, dim_size=None, lag_size=None, bends=None, many_steps=None, keep=None,
           opts=b"\x00", expensive=False, seed=1):
    bends = bends or {}
    out = bytes([nlhs, DIMS.index(dim), LAGS.index(lag), STEPS.index(steps), 254 if expensive else 0])
    budget = EXPENSIVE_CALL if expensive else CHEAP_CALL
    t, d, k = steps, dim, lag
    while t > 1 and call_cost(d, k, t) > budget:
        t //= 2
    while d > 2 and call_cost(d, k, t) > budget:
        d -= 1
    while k > 2 and call_cost(d, k, t) > budget:
        k -= 1
    assert (t, d, k) == (steps, dim, lag), "choose sizes within the budget"
    de = dim * lag
    counts = {"xtp1": dim * steps, "xt": dim * steps, "A": dim * dim, "posMeanE": de * steps,
              "posCovE": de * de * steps, "Lambda": dim * dim}
    for p, name in enumerate(["xtp1", "xt", "A", "posMeanE", "posCovE"]):
        if counts[name] > 0:
            out += seeded_values(seed + p)
    out += size_input(*(dim_size or ()))
    out += size_input(*(lag_size or ()))
    if counts["Lambda"] > 0:
        out += seeded_values(seed + 7)
    for name in ["xtp1", "xt", "A", "posMeanE", "posCovE", "Lambda"]:
        b = bends.get(name)
        out += bend(*(b or ()), count=counts[name]) if b else bend()
    out += bytes([0]) if many_steps is None else bytes([232, MANY_STEPS.index(many_steps)])
    if keep is None:
        out += bytes([0]) + opts
    else:
        out += bytes([248 + keep])
    return out


def free(nlhs, inputs):
    """inputs: list of (class, dims, complex, sparse); dims from FREE_DIMENSIONS."""
    out = bytes([12 + nlhs, len(inputs)])
    for k, (cls, dims, cplx, sparse) in enumerate(inputs):
        shape = next(b for b in range(256)
                     if b % 5 == len(dims) and bool(b & 0x20) == cplx and bool(b & 0x40) == sparse)
        out += bytes([shape, CLASSES.index(cls)]) + bytes(FREE_DIMENSIONS.index(d) for d in dims)
        count = 1
        for d in dims:
            count *= d
        if len(dims) == 0 or count > 8192:
            count = 0
        if cls not in ("cell", "struct") and count > 0:
            out += seeded_values(100 + k)
            if cplx and cls not in ("logical", "char"):
                out += seeded_values(200 + k)
    return out


def gateway_seeds():
    s = {}
    # Good calls: sizes, the three methods, thread counts, both output counts.
    for dim, lag, steps in [(2, 2, 2), (3, 3, 2), (1, 2, 3), (2, 3, 0), (3, 2, 1), (0, 2, 2), (2, 4, 4), (1, 5, 8)]:
        for nlhs in (1, 2):
            s[f"good-d{dim}-k{lag}-T{steps}-nlhs{nlhs}"] = shaped(nlhs, dim, lag, steps)
    s["good-nlhs0"] = shaped(0, 2, 2, 2)
    s["good-d4-k2-T1-expensive"] = shaped(1, 4, 2, 1, expensive=True)
    for method in ("exact", "reference", "adjoint", "EXACT", "Adjoint"):
        s[f"good-method-{method}"] = shaped(2, 3, 2, 2, opts=options([("Method", option_text(method))]))
    for n in (0, 1, 2, 3, 8):
        s[f"good-threads-{n}"] = shaped(1, 2, 3, 4, opts=options([("Threads", option_number(n))]))
    s["good-both-options"] = shaped(2, 2, 2, 3, opts=options([("method", option_text("adjoint")),
                                                                ("THREADS", option_number(2))]))
    s["good-threads-1024"] = shaped(1, 2, 2, 8, opts=options([("Threads", option_special(1024.0))]))
    s["good-dim-3.9"] = shaped(1, 3, 2, 2, dim_size=(3.9,))
    s["good-numlag-int8"] = shaped(1, 2, 2, 2, lag_size=(None, "class", "int8"))
    s["good-dim-single"] = shaped(1, 2, 2, 2, dim_size=(None, "class", "single"))
    s["good-posCovE-1x1xn"] = shaped(1, 2, 2, 2, bends={"posCovE": ("reshape", 2)})
    # Ctrl-C pending (a last byte of 5 modulo 8, see decodeGatewayCall), every method, one and several threads.
    for method in ("exact", "reference", "adjoint"):
        for n in (1, 3):
            call = shaped(2, 2, 3, 4, opts=options([("Method", option_text(method)), ("Threads", option_number(n))]))
            s[f"ctrl-c-{method}-threads-{n}"] = call + bytes([5])
    # Counts and the numLag rules.
    s["bad-nlhs3"] = shaped(3, 2, 2, 2)
    s["bad-numlag-1"] = shaped(1, 2, 1, 2)
    s["bad-numlag-0"] = shaped(1, 2, 0, 2)
    for keep in (0, 1, 7):
        s[f"bad-only-{keep}-inputs"] = shaped(1, 2, 2, 2, keep=keep)
    # Each array input bent.
    for name in ["xtp1", "xt", "A", "posMeanE", "posCovE", "Lambda"]:
        s[f"{name}-complex"] = shaped(1, 2, 2, 2, bends={name: ("complex",)})
        s[f"{name}-short"] = shaped(1, 2, 2, 2, bends={name: ("reshape", 3)})
    s["bad-A-sparse"] = shaped(1, 2, 2, 2, bends={"A": ("sparse",)})
    s["bad-posCovE-sparse"] = shaped(1, 2, 2, 2, bends={"posCovE": ("sparse",)})
    s["bad-xt-single"] = shaped(1, 2, 2, 2, bends={"xt": ("class", "single")})
    s["bad-Lambda-cell"] = shaped(1, 2, 2, 2, bends={"Lambda": ("class", "cell")})
    s["bad-xtp1-struct"] = shaped(1, 2, 2, 2, bends={"xtp1": ("class", "struct")})
    s["bad-A-logical"] = shaped(1, 2, 2, 2, bends={"A": ("logical",)})
    s["bad-posMeanE-text"] = shaped(1, 2, 2, 2, bends={"posMeanE": ("text", "exact")})
    s["bad-xt-wide-empty"] = shaped(1, 2, 2, 2, bends={"xt": ("wide",)})
    s["bad-A-tall-empty"] = shaped(1, 2, 2, 2, bends={"A": ("tall",)})
    s["xtp1-transposed"] = shaped(1, 3, 2, 2, bends={"xtp1": ("reshape", 5)})
    # dim and numLag far from the data.
    for value in (65536.0, 1048576.0, 2147483647.0, 2147483648.0, 3e9, 1e300, math.inf, math.nan, -1.0, -0.5):
        s[f"dim-{value}"] = shaped(1, 2, 2, 2, dim_size=(value,))
        s[f"numlag-{value}"] = shaped(1, 2, 2, 2, lag_size=(value,))
    s["bad-dim-complex"] = shaped(1, 2, 2, 2, dim_size=(None, "complex1"))
    s["bad-dim-complex-zero-imag"] = shaped(1, 2, 2, 2, dim_size=(None, "complex0"))
    s["bad-numlag-pair"] = shaped(1, 2, 2, 2, lag_size=(None, "pair"))
    s["bad-dim-empty"] = shaped(1, 2, 2, 2, dim_size=(None, "empty"))
    s["bad-dim-char"] = shaped(1, 2, 2, 2, dim_size=(None, "class", "char"))
    s["bad-numlag-logical"] = shaped(1, 2, 2, 2, lag_size=(None, "class", "logical"))
    s["dim-sparse-scalar"] = shaped(1, 2, 2, 2, dim_size=(None, "sparse"))
    # Huge step counts with empty data.
    s["bad-many-steps"] = shaped(1, 2, 2, 2, many_steps=2147483647)
    s["dim0-65536-steps"] = shaped(1, 0, 2, 2, many_steps=65536)
    # Options.
    s["bad-method-unknown"] = shaped(1, 2, 2, 2, opts=options([("Method", option_text("exac"))]))
    s["bad-method-long"] = shaped(1, 2, 2, 2, opts=options([("Method", option_text(METHOD_VALUES[9]))]))
    s["bad-method-number"] = shaped(1, 2, 2, 2, opts=options([("Method", option_number(1))]))
    s["bad-option-unknown"] = shaped(1, 2, 2, 2, opts=options([("Meth", option_text("exact"))]))
    s["bad-option-long-name"] = shaped(1, 2, 2, 2, opts=options([(OPTION_NAMES[9], option_text("exact"))]))
    s["bad-option-control-char"] = shaped(1, 2, 2, 2, opts=options([("Method\x01", option_text("exact"))]))
    s["bad-option-dangling"] = shaped(1, 2, 2, 2, opts=options([("Threads", option_number(2))], dangling="Method"))
    for value in (-1.0, 2.5, 1025.0, math.nan, math.inf):
        s[f"bad-threads-{value}"] = shaped(1, 2, 2, 2, opts=options([("Threads", option_special(value))]))
    s["bad-threads-text"] = shaped(1, 2, 2, 2, opts=options([("Threads", option_text("exact"))]))
    # Free-form calls.
    s["free-no-inputs"] = free(1, [])
    s["free-ten-mixed"] = free(2, [("double", [2, 2], False, False), ("single", [3], False, False),
                                   ("int8", [1, 4], True, False), ("char", [1, 5], False, False),
                                   ("logical", [2, 2], False, True), ("cell", [2, 1], False, False),
                                   ("struct", [1, 1], False, False), ("double", [0, 2147483647], False, False),
                                   ("double", [2, 3, 2], True, False), ("uint64", [], False, False)])
    s["free-eight-empty"] = free(1, [("double", [0, 0], False, False)] * 8)
    s["free-sparse-wide"] = free(1, [("double", [2, 65536], False, True)] * 8)
    return s


# ---- calls of the named functions ---------------------------------------------------

NAMED_FUNCTIONS = ["moments", "moments_add", "objective", "fit", "version", "nosuch", "FIT", "Moments", "noise",
                   "hessian"]
NAMED_DIMS = [2, 3, 1, 2, 4, 0, 5, 3]
NAMED_LAGS = [2, 3, 2, 4, 1, 0, 5, 3]
NAMED_STEPS = [3, 1, 0, 5, 8, 2]
NAMED_OPTION_NAMES = ["Threads", "Centered", "centered", "MaxIterations", "GradientTolerance", "Display", "display",
                      "Method", "", "InvLambda", "Noise", "Form", "Ridge", "Prior", "L1", "MaxSpectralRadius", "Fixed",
                      "StepWeights", "SkipNonFinite"]
DISPLAY_VALUES = ["off", "iter", "ITER", "on", ""]
INVLAMBDA_VALUES = ["reciprocalDiagonal", "inverse", "INVERSE", "inv", ""]
NOISE_VALUES = ["fixed", "diagonal", "full", "Full", "none"]
FORM_VALUES = ["diagonal", "full", "fixed", "FULL"]
PENALTY_VALUES = [0.0, 0.5, 1e-3, 2.0, -1.0, math.nan, math.inf, 1e300]
RADIUS_VALUES = [0.5, 1.0, 0.9, 2.0, 0.0, -1.0, math.inf, 1e-300, 1e-3]


def choice(values, value):
    """namedOptionValue's bytes for a text option: a kind below 224, then the pick."""
    return bytes([0, values.index(value)])


def number_of(values, value):
    """namedOptionValue's kind byte that picks value from its table."""
    for k, v in enumerate(values):
        if v == value or (isinstance(v, float) and math.isnan(v) and math.isnan(value)):
            return bytes([k])
    raise ValueError(value)


def flag(value):
    return bytes([1 if value else 0])


def mask(kind, dim, seed):
    """'Fixed': kind 0 logical from the values, 1 double, 2 (dim+1) x dim logical, 3 all true."""
    rows = dim + 1 if kind == 2 else dim
    return bytes([kind]) + dense(rows * dim, seed)


def mask_of(entries):
    """A logical 'Fixed' (kind 0) with these entries, column-major (valuesFor's byte mode: 1.0 or 0.0)."""
    return bytes([0, 0]) + bytes(112 if v else 96 for v in entries)


def prior(kind, dim, seed):
    """'Prior': kind 0 dim x dim, 1 dim x (dim+1), 2 with a NaN."""
    cols = dim + 1 if kind == 1 else dim
    return bytes([kind]) + dense(dim * cols, seed)


def weights(kind, steps, seed):
    """'StepWeights': kind 0 a row of weights >= 0, 1 a column, 2 with a -1, 3 with a 0."""
    return bytes([kind]) + dense(steps, seed)


def dense(count, seed):
    return seeded_values(seed) if count > 0 else b""


def moments_struct(dim, lag, steps, seed, centered=0, earlier=False, weighted=False, skipped=0):
    """earlier: without the skipped field, as earlier versions made it; weighted: T half a step more."""
    de = dim * lag
    out = bytes([centered | (2 if earlier else 0) | (4 if weighted else 0) | (skipped << 3)])
    for k, count in enumerate([dim * dim] * 3 + [dim * de] * 2 + [de * de]):
        out += dense(count, seed + k)
    return out


def named_options(pairs):
    """pairs: (name, value bytes) with the value as namedOptionValue reads it."""
    out = bytes([len(pairs)])
    for name, value in pairs:
        out += bytes([NAMED_OPTION_NAMES.index(name)]) + value
    return out + bytes([0])  # no dangling name


def named(nlhs, function, dim, lag, steps, body):
    return (bytes([48 + nlhs, NAMED_FUNCTIONS.index(function), NAMED_DIMS.index(dim), NAMED_LAGS.index(lag),
                   NAMED_STEPS.index(steps)]) + body + bytes([0]))


def named_seeds():
    s = {}
    d, k, t = 3, 3, 5
    de = d * k
    data = dense(d * t, 1) + dense(d * t, 2) + dense(de * t, 3) + dense(de * de * t, 4) + bytes(4) + bytes(4)
    s["named-moments"] = named(1, "moments", d, k, t, data + named_options([]))
    s["named-moments-threads-centered"] = named(
        1, "moments", d, k, t, data + named_options([("Threads", bytes([2])), ("Centered", bytes([1]))]))
    s["named-moments-centered-2"] = named(1, "moments", d, k, t, data + named_options([("Centered", bytes([2]))]))
    s["named-moments-numlag-1"] = named(1, "moments", 2, 1, 3,
                                        dense(6, 1) + dense(6, 2) + dense(6, 3) + dense(12, 4) + bytes(8)
                                        + named_options([]))
    M = moments_struct(d, k, t, 10) + bytes([0])  # not bent
    s["named-moments-add-two"] = named(1, "moments_add", d, k, t, bytes([1]) + bytes([0]) + M + bytes([0]) + M)
    s["named-moments-add-other-dim"] = named(1, "moments_add", d, k, t,
                                             bytes([1]) + bytes([0]) + M + bytes([224, 0]) + moments_struct(2, k, t, 20)
                                             + bytes([0]))
    # A, Lambda and the byte that keeps Lambda as drawn (0) or makes it
    # diagonal and positive (64) or symmetric positive definite (65).
    def squares(n, seedA, seedL, form):
        return dense(n * n, seedA) + bytes([0]) + dense(n * n, seedL) + bytes([0]) + bytes([form])
    square = squares(d, 30, 31, 0)
    square_spd = squares(d, 30, 31, 65)
    square_diag = squares(d, 30, 31, 64)
    s["named-objective"] = named(2, "objective", d, k, t, M + square + bytes([0]))
    s["named-objective-no-posCovE"] = named(2, "objective", d, k, t,
                                            moments_struct(d, k, t, 10) + bytes([192, 10]) + square + bytes([0]))
    s["named-fit"] = named(2, "fit", d, k, t, M + square_diag + bytes([5]) + named_options([("Display", bytes([1, 1]))]))
    s["named-fit-tolerance"] = named(1, "fit", 2, 2, 3, moments_struct(2, 2, 3, 40) + bytes([0])
                                     + squares(2, 41, 42, 64) + bytes([11])
                                     + named_options([("GradientTolerance", bytes([3]))]))
    s["named-fit-struct-array"] = named(1, "fit", d, k, t, moments_struct(d, k, t, 10) + bytes([196, 0]) + square_spd
                                        + bytes([3]) + named_options([]))
    # numLag 1 (dimE = dim), the skipped field, T of weighted steps, structs of earlier versions.
    M1 = moments_struct(d, 1, t, 50) + bytes([0])
    square1 = squares(d, 51, 52, 64)
    s["named-objective-lag1"] = named(2, "objective", d, 1, t, M1 + square1 + bytes([0]))
    s["named-fit-lag1"] = named(2, "fit", d, 1, t, M1 + square1 + bytes([4]) + named_options([]))
    s["named-moments-add-lag1"] = named(1, "moments_add", d, 1, t, bytes([1]) + bytes([0]) + M1 + bytes([0]) + M1)
    s["named-moments-add-earlier-and-weighted"] = named(
        1, "moments_add", d, k, t, bytes([2]) + bytes([0]) + moments_struct(d, k, t, 60, earlier=True) + bytes([0])
        + bytes([0]) + moments_struct(d, k, t, 61, weighted=True, skipped=2) + bytes([0])
        + bytes([0]) + M)
    s["named-objective-weighted-skipped"] = named(
        1, "objective", d, k, t, moments_struct(d, k, t, 62, weighted=True, skipped=3) + bytes([0]) + square + bytes([0]))
    s["named-objective-skipped-negative"] = named(
        2, "objective", d, k, t,
        moments_struct(d, k, t, 63) + bytes([194, 3, special_size_index(-1.0)]) + square + bytes([0]))
    s["named-fit-earlier-struct"] = named(
        1, "fit", 2, 2, 3, moments_struct(2, 2, 3, 64, earlier=True) + bytes([0]) + squares(2, 65, 66, 64)
        + bytes([3]) + named_options([]))
    # Warnings made errors (a last byte of 6 modulo 8, see decodeGatewayCall).
    s["named-moments-warnings-as-errors"] = s["named-moments"] + bytes([6])
    s["named-fit-warnings-as-errors"] = s["named-fit"] + bytes([6])
    # The noise, the Hessian and the options of the M-step issues.
    s["named-noise"] = named(1, "noise", d, k, t, M + dense(d * d, 70) + bytes([0]) + named_options([]))
    s["named-noise-full-threads"] = named(
        1, "noise", d, k, t, M + dense(d * d, 71) + bytes([0])
        + named_options([("Form", choice(FORM_VALUES, "full")), ("Threads", bytes([3]))]))
    s["named-noise-form-fixed"] = named(1, "noise", d, k, t, M + dense(d * d, 72) + bytes([0])
                                        + named_options([("Form", choice(FORM_VALUES, "fixed"))]))
    s["named-noise-lag1-warnings-as-errors"] = named(
        1, "noise", d, 1, t, M1 + dense(d * d, 73) + bytes([0]) + named_options([("Form", choice(FORM_VALUES, "full"))])
    ) + bytes([6])
    s["named-hessian"] = named(1, "hessian", d, k, t, M + square + named_options([]))
    s["named-hessian-inverse-ridge"] = named(
        1, "hessian", d, k, t, M + square_spd
        + named_options([("InvLambda", choice(INVLAMBDA_VALUES, "inverse")), ("Ridge", number_of(PENALTY_VALUES, 0.5)),
                         ("Threads", bytes([2]))]))
    s["named-hessian-ridge-negative"] = named(1, "hessian", 2, 2, 3, moments_struct(2, 2, 3, 74) + bytes([0])
                                              + squares(2, 75, 76, 0)
                                              + named_options([("Ridge", number_of(PENALTY_VALUES, -1.0))]))
    s["named-hessian-lag1"] = named(1, "hessian", d, 1, t, M1 + square1 + named_options([]))
    s["named-objective-inverse"] = named(2, "objective", d, k, t, M + square_spd
                                         + named_options([("InvLambda", choice(INVLAMBDA_VALUES, "inverse"))]))
    s["named-objective-threads-reciprocal"] = named(
        2, "objective", d, k, t, M + square + named_options(
            [("InvLambda", choice(INVLAMBDA_VALUES, "reciprocalDiagonal")), ("Threads", bytes([4]))]))
    s["named-fit-noise-full"] = named(2, "fit", d, k, t, M + square_spd + bytes([5])
                                      + named_options([("Noise", choice(NOISE_VALUES, "full"))]))
    s["named-fit-noise-diagonal-inverse"] = named(
        2, "fit", d, k, t, M + square_spd + bytes([5]) + named_options(
            [("Noise", choice(NOISE_VALUES, "diagonal")), ("InvLambda", choice(INVLAMBDA_VALUES, "inverse")),
             ("Threads", bytes([2]))]))
    s["named-fit-noise-with-reciprocal"] = named(
        1, "fit", d, k, t, M + square_spd + bytes([5]) + named_options(
            [("Noise", choice(NOISE_VALUES, "full")), ("InvLambda", choice(INVLAMBDA_VALUES, "reciprocalDiagonal"))]))
    s["named-fit-fixed-l1-bound"] = named(
        2, "fit", d, k, t, M + square_diag + bytes([8]) + named_options(
            [("Fixed", mask_of([1, 0, 0, 0, 0, 0, 0, 1, 0])), ("L1", number_of(PENALTY_VALUES, 0.5)),
             ("MaxSpectralRadius", number_of(RADIUS_VALUES, 0.9))]))
    s["named-fit-ridge-prior-noise"] = named(
        2, "fit", d, k, t, M + square_spd + bytes([8]) + named_options(
            [("Ridge", number_of(PENALTY_VALUES, 2.0)), ("Prior", prior(0, d, 78)),
             ("Noise", choice(NOISE_VALUES, "full"))]))
    s["named-fit-infeasible-bound"] = named(
        2, "fit", d, k, t, M + square_diag + bytes([8]) + named_options(
            [("Fixed", mask(3, d, 79)), ("MaxSpectralRadius", number_of(RADIUS_VALUES, 1e-3))]))
    s["named-fit-bad-mask-prior-radius"] = named(
        1, "fit", d, k, t, M + square_spd + bytes([3]) + named_options(
            [("Fixed", mask(1, d, 80)), ("Prior", prior(2, d, 81)), ("MaxSpectralRadius", number_of(RADIUS_VALUES, 0.0))]))
    s["named-moments-step-weights"] = named(1, "moments", d, k, t, data + named_options([("StepWeights", weights(0, t, 82))]))
    s["named-moments-step-weights-negative"] = named(1, "moments", d, k, t,
                                                     data + named_options([("StepWeights", weights(2, t, 83))]))
    s["named-moments-skip-zero-weight"] = named(
        1, "moments", d, k, t, data + named_options([("SkipNonFinite", flag(True)), ("StepWeights", weights(3, t, 84)),
                                                    ("Threads", bytes([3]))]))
    s["named-version"] = named(1, "version", d, k, t, bytes([0]))
    s["named-unknown"] = named(1, "nosuch", d, k, t, bytes([0]))
    return s


# ---- basis loader seeds -----------------------------------------------------------

BASIS_SPECIAL = [-2147483648, -2147483647, -1, -2, -46341, 46340, 46341, 65536, 2147483647, 1073741824, 0, 1, 2,
                 1 << 20, 1 << 22, (1 << 22) + 1]


def basis_size(n):
    if 0 <= n <= 32:
        return bytes([4 * n])
    if n in BASIS_SPECIAL:
        return bytes([2, BASIS_SPECIAL.index(n)])
    return bytes([3]) + struct.pack("<i", n)


def basis_raw(Dim, dim, text):
    return bytes([0]) + basis_size(Dim) + basis_size(dim) + text


def basis_missing(Dim, dim):
    return bytes([3]) + basis_size(Dim) + basis_size(dim)


def basis_numbers(Dim, dim, tokens):
    """tokens: n (written "n"), ('half', n) ("n.5"), ('e2', n) ("ne2"), 'junk', 'newline', for n in
    -80..79 as the decoder allows; each token is followed by one space."""
    out = bytes([2]) + basis_size(Dim) + basis_size(dim)
    for t in tokens:
        if t == "junk":
            out += bytes([160, 0, 0])
        elif t == "newline":
            out += bytes([192, 0])
        else:
            kind, n = t if isinstance(t, tuple) else ("plain", t)
            b = n + 80
            fits = {"plain": b % 5 != 0 and b % 7 != 0, "half": b % 5 == 0, "e2": b % 5 != 0 and b % 7 == 0}
            assert 0 <= b < 160 and fits[kind], t
            out += bytes([b, 0])
    return out


def basis_seeds():
    s = {}
    s["raw-2x3"] = basis_raw(2, 3, b"1 2 3\n4 5 6\n")
    s["raw-lines-and-junk"] = basis_raw(3, 3, b"0.5 -1.25e-3 7\nnot a number 9\n\t8 1e308 -0\n2 3 4 5 6\n")
    s["raw-crlf"] = basis_raw(2, 2, b"1.5\r\n2.5\r\n3.5 4.5\r\n")
    s["raw-short-file"] = basis_raw(4, 4, b"3 1 4\n")
    s["raw-no-digits"] = basis_raw(3, 2, b"abc def\n\n  \t\n")
    s["raw-empty-file"] = basis_raw(1, 1, b"")
    s["raw-zero-size"] = basis_raw(0, 5, b"1 2 3\n")
    s["raw-overflowing-exponents"] = basis_raw(2, 2, b"1e999 2 1e-999 3\n-1e400 4\n")
    s["raw-nul-and-binary"] = basis_raw(2, 2, b"1\x002 \xff\xfe3\n4 5\n")
    s["numbers-with-junk"] = basis_numbers(3, 3, [1, 2, "junk", 3, "newline", -4, ("half", 0), ("half", -5), "newline",
                                                 ("e2", 4), 13, 12])
    s["numbers-more-than-needed"] = basis_numbers(2, 2, [1, 2, 3, -2, 6, 8, 9])
    for Dim, dim in [(-1, 5), (5, -1), (-2147483648, 1), (-2147483648, -1), (46341, 46341), (2147483647, 2),
                     (65536, 65536), (-46341, -46341), (1073741824, 2)]:
        s[f"size-{Dim}x{dim}"] = basis_raw(Dim, dim, b"1 2\n")
    s["size-4194304x1"] = basis_raw(1 << 22, 1, b"1 2\n")
    s["missing-file"] = basis_missing(3, 4)
    s["missing-file-negative"] = basis_missing(-3, 4)
    return s


def write(directory, seeds):
    os.makedirs(directory, exist_ok=True)
    for name in os.listdir(directory):
        os.remove(os.path.join(directory, name))
    for name, data in seeds.items():
        with open(os.path.join(directory, name.replace(" ", "_")), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write(os.path.join(HERE, "corpus", "gateway"), {**gateway_seeds(), **named_seeds()})
    write(os.path.join(HERE, "corpus", "basis"), basis_seeds())
