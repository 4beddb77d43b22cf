"""The memory guard of the solvers and the estimate behind it: solves the
process cannot hold are refused before anything is allocated (MemoryError
naming the setting and the bytes), grids that cannot be represented are
refused as ValueError, a poly_ord that is too large is named as such, and
the estimate covers the memory a solve really takes."""
import os
import re
import textwrap

import numpy as np
import pytest

from memory_probe import measure
from reference import VARIANTS, cloud, configured, run_python

# Under the sanitizers the address space is reserved wholesale: a limit on it
# means nothing there.
needs_address_space_limit = pytest.mark.skipif(
    bool(os.environ.get("VORN_SANITIZE")), reason="address-space limits under the sanitizers")


def variant_named(name):
    return next(v for v in VARIANTS if v.name == name)


# Each needs gigabytes (more than 1.5 GB, less than a machine has), so the
# address-space limit alone refuses it.
OVER_THE_LIMIT = [
    ("vornd3", "tree", {"Depth": 10}, r"Depth = 10"),
    ("vornf2", "fmm", {"Depth": 14, "trans_sym_flag": 1}, r"Depth = 14"),
    ("vornd3", "nrnmm", {"nrn_N": 300}, r"nrn_N = 300"),
    ("vornd1", "exact_matvec", {}, r'"exact_matvec" with 20000 targets and 20000 sources'),
]


@needs_address_space_limit
@pytest.mark.parametrize("cls, solver, settings, subject", OVER_THE_LIMIT,
                         ids=[f"{c[0]}-{c[1]}" for c in OVER_THE_LIMIT])
def test_address_space_limit_refuses_at_once_and_a_fitting_solve_still_runs(
        cls, solver, settings, subject):
    variant = variant_named(cls)
    n = 20000 if solver == "exact_matvec" else 500
    code = textwrap.dedent(f"""
        import re, resource, numpy as np, pyvorn

        def status(field):
            for line in open("/proc/self/status"):
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024

        rng = np.random.default_rng(3)
        points = rng.random(({n}, {variant.dim})).astype(np.{variant.dtype.__name__})
        small = points[:300].copy()
        fitting = pyvorn.{cls}(); fitting.set_solver_type("fmm"); fitting.set_Depth(3)
        before = np.zeros(300, small.dtype); fitting.solve(small, small[::-1].copy(), before)

        headroom = 1_500_000_000
        resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + headroom,) * 2)
        obj = pyvorn.{cls}(); obj.set_solver_type({solver!r})
        for name, value in {settings!r}.items():
            getattr(obj, "set_" + name)(value)
        rss = status("VmRSS")
        try:
            obj.solve(points, points, np.zeros({n}, points.dtype))
            print("solved")
        except MemoryError as error:
            print("MemoryError:", error)
        print("rise", status("VmHWM") - rss)
        print("headroom", headroom)
        after = np.zeros(300, small.dtype); fitting.solve(small, small[::-1].copy(), after)
        print("same", bool(np.array_equal(before, after)))
        """)
    result = run_python(code, timeout=300)
    assert result.returncode == 0, result.stderr
    lines = dict(line.split(" ", 1) for line in result.stdout.splitlines())
    match = re.fullmatch(subject + r" needs about (\d+) bytes \(estimate\), more than the "
                         r"(\d+) bytes this process can get", lines["MemoryError:"])
    assert match, result.stdout
    needed, obtainable = int(match[1]), int(match[2])
    # VmSize may shrink by a few pages between setrlimit and the check (a
    # mapping released), which adds to what the process can get.
    assert obtainable <= int(lines["headroom"]) + (1 << 20)
    assert int(lines["headroom"]) < needed
    # Refused before allocating: the peak did not move by more than noise.
    assert int(lines["rise"]) < 50_000_000
    assert lines["same"] == "True"


# poly_ord is what is too large when even the coarsest grid cannot take it;
# the grid setting is named when poly_ord alone fits.
SETTING_ERRORS = [
    # coefficients per box in the tens of terabytes: MemoryError on any machine
    ("vornd3", "nrnmm", {"nrn_N": 4, "poly_ord": 20000}, MemoryError,
     r"^poly_ord = 20000 is too large: 8001200060001 coefficients per box even with nrn_N = 1 "
     r"needs about \d+ bytes \(estimate\)"),
    ("vornf3", "tree", {"Depth": 2, "poly_ord": 20000}, MemoryError,
     r"^poly_ord = 20000 is too large: .* even with Depth = 2 needs about \d+ bytes"),
    ("vornd2", "fmm", {"Depth": 9, "poly_ord": 10000}, MemoryError,
     r"^poly_ord = 10000 is too large: 100020001 coefficients per box even with Depth = 4 needs about \d+ bytes"),
    # counts beyond 64 bits
    ("vornd3", "fmm", {"Depth": 3, "poly_ord": 10**7}, ValueError,
     r"^poly_ord = 10000000 is too large: the number of coefficients per box overflows 64 bits$"),
    ("vornd1", "tree", {"Depth": 3, "poly_ord": 2**31 - 1}, ValueError,
     r"^poly_ord = 2147483647 is too large: the bytes needed for .* overflow 64 bits$"),
    ("vornd3", "tree", {"Depth": 31, "poly_ord": 1}, ValueError,
     r"^Depth = 31 is too large: the number of boxes overflows 64 bits$"),
    ("vornf2", "nrnmm", {"nrn_N": 2**31 - 1, "poly_ord": 1}, ValueError,
     r"^nrn_N = 2147483647 is too large: the grid's size in bytes overflows 64 bits$"),
    # representable, but no machine holds it
    ("vornd1", "tree", {"Depth": 31, "poly_ord": 1}, MemoryError,
     r"^Depth = 31 needs about \d+ bytes \(estimate\), more than the \d+ bytes"),
]


@pytest.mark.parametrize("cls, solver, settings, error, message", SETTING_ERRORS,
                         ids=[f"{c[0]}-{c[1]}-{c[3].__name__}" for c in SETTING_ERRORS])
def test_the_setting_at_fault_is_named(cls, solver, settings, error, message):
    variant = variant_named(cls)
    points = cloud(np.random.default_rng(4), 20, variant)
    obj = configured(variant, solver, **settings)
    ans = np.full(20, 7.0, variant.dtype)
    with pytest.raises(error, match=message):
        obj.solve(points, points, ans)
    assert np.all(ans == 7.0)


def test_estimate_is_none_beyond_64_bits_and_needs_a_grid():
    obj = configured(variant_named("vornd3"), "tree", Depth=31)
    assert obj._memory_estimate(10, 10) is None
    obj.set_Depth(-1)
    with pytest.raises(ValueError, match="Depth"):
        obj._memory_estimate(10, 10)


# A few settings of benchmarks/bench_memory_estimate.py (which runs the whole
# table), each in a fresh interpreter: the estimate covers the rise of the
# peak resident set and exceeds it by less than half.
MEASURED = [
    {"cls": "vornd3", "solver": "tree", "Depth": 8, "poly_ord": 1, "n": 1000},
    {"cls": "vornf3", "solver": "tree", "Depth": 8, "poly_ord": 1, "n": 1000},
    {"cls": "vornf2", "solver": "nrnmm", "nrn_N": 1024, "poly_ord": 1, "n": 64},
    # Many targets, few sources: the arrays are read in place; the rise is
    # the result and ans (copies of the inputs would take about three times
    # the estimate).
    {"cls": "vornd3", "solver": "exact", "n": 7_000_000, "m": 64},
]


@pytest.mark.parametrize("setting", MEASURED, ids=lambda s: f"{s['cls']}-{s['solver']}")
def test_estimate_covers_the_measured_peak(setting):
    record = measure(setting)
    assert record["rise"] >= 100_000_000  # large enough to measure
    assert record["rise"] <= record["estimate"] <= 1.5 * record["rise"], record


def test_deep_grids_over_few_points_cost_what_the_points_occupy():
    """Expansions exist only for boxes holding points: 300 points in two small
    clusters on a grid of 128^3 finest boxes need a few hundred MB (a header
    per box), not the gigabyte of coefficients for every box, and the sums
    stay right."""
    rng = np.random.default_rng(4)
    points = np.concatenate([0.2 + 1e-3 * rng.random((150, 3)), 0.8 - 1e-3 * rng.random((150, 3))])
    weights = rng.random(300)
    engine = configured(variant_named("vornd3"), "fmm", Depth=8, poly_ord=2, trans_sym_flag=1)
    engine.set_exclude_self(True)
    every_box = engine._memory_estimate(3_000_000, 3_000_000)
    assert engine._memory_estimate(300, 300) < 0.15 * every_box
    ans = np.zeros(300)
    engine.solve(points, weights, points, ans)
    exact = configured(variant_named("vornd3"), "exact")
    exact.set_exclude_self(True)
    reference = np.zeros(300)
    exact.solve(points, weights, points, reference)
    assert np.max(np.abs(ans - reference)) < 1e-4 * np.max(np.abs(reference))
