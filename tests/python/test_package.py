"""The package around the compiled classes: version, settings read back
through properties, the timing table, repr, argument names and positional-only
calls."""
import os
import re

import numpy as np
import pytest
import pyvorn

from reference import VARIANTS

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOLVERS = ["exact", "exact_matvec", "nrnmm", "tree", "fmm"]


def test_version_is_the_one_written_in_the_package_source():
    with open(os.path.join(ROOT, "python", "pyvorn", "__init__.py")) as f:
        written = re.search(r'^__version__ = "([^"]+)"', f.read(), re.M).group(1)
    assert pyvorn.__version__ == written
    assert pyvorn.__doc__ and "kernel_sum" in pyvorn.__doc__


def test_settings_read_back_defaults_then_what_was_set(variant):
    e = variant.new()
    defaults = dict(solver_type="exact", poly_ord=1, Depth=-1, nrn_N=-1, trans_sym_flag=0,
                    kernel="laplace", exclude_self=False, Depth_used=0, nrn_N_used=0)
    assert {name: getattr(e, name) for name in defaults} == defaults
    e.set_solver_type("tree")
    e.set_poly_ord(3)
    e.set_Depth(2)
    e.set_nrn_N(5)
    e.set_trans_sym_flag(7)
    e.set_exclude_self(True)
    assert (e.solver_type, e.poly_ord, e.Depth, e.nrn_N, e.trans_sym_flag, e.exclude_self) == (
        "tree", 3, 2, 5, 7, True)
    for name in ["solver_type", "poly_ord", "Depth", "nrn_N", "trans_sym_flag", "timings"]:
        with pytest.raises(AttributeError):
            setattr(e, name, getattr(e, name))


def test_automatic_depth_chosen_by_a_solve_reads_back():
    e = pyvorn.vornd3()
    e.set_solver_type("fmm")
    pts = np.random.default_rng(1).random((3000, 3))
    e.solve(pts, pts + 2.0, np.empty(3000))
    assert e.Depth == int(np.log(3000) / 3) + 1 == e.Depth_used


@pytest.mark.parametrize("solver", SOLVERS)
def test_timings_hold_the_weighted_solves_total_and_are_a_copy(solver):
    e = pyvorn.vornd2()
    assert e.timings == {}
    e.set_solver_type(solver)
    e.set_poly_ord(2)
    rng = np.random.default_rng(0)
    pts = rng.random((400, 2))
    e.solve(pts, rng.random(400), pts + 1.5, np.empty(400))
    timings = e.timings
    assert isinstance(timings, dict)
    assert f"total time({solver})" in timings
    assert all(isinstance(v, float) and v >= 0 for v in timings.values())
    timings.clear()
    assert f"total time({solver})" in e.timings


@pytest.mark.parametrize("setup, expected", [
    (lambda e: None,
     "{name}(solver='exact', poly_ord=1, Depth=-1, nrn_N=-1, trans_sym_flag=0, kernel='laplace', "
     "exclude_self=False)"),
    (lambda e: (e.set_solver_type("fmm"), e.set_poly_ord(4), e.set_trans_sym_flag(1),
                e.set_kernel("gaussian", scale=0.25), e.set_exclude_self(True)),
     "{name}(solver='fmm', poly_ord=4, Depth=-1, nrn_N=-1, trans_sym_flag=1, kernel='gaussian', "
     "scale=0.25, exclude_self=True)"),
    (lambda e: e.set_fn1(lambda d: 1.0),
     "{name}(solver='exact', poly_ord=1, Depth=-1, nrn_N=-1, trans_sym_flag=0, kernel='python', "
     "exclude_self=False)"),
    (lambda e: e.set_fn2(None),
     "{name}(solver='exact', poly_ord=1, Depth=-1, nrn_N=-1, trans_sym_flag=0, kernel=None, "
     "exclude_self=False)"),
    (lambda e: e.set_solver_type("it's"),
     "{name}(solver=\"it's\", poly_ord=1, Depth=-1, nrn_N=-1, trans_sym_flag=0, "
     "kernel='laplace', exclude_self=False)"),
])
def test_repr_shows_class_solver_and_settings(variant, setup, expected):
    e = variant.new()
    setup(e)
    assert repr(e) == expected.format(name=variant.name)


# Method, positional arguments that work, and the names help() shows.
CALLS = [
    ("solve", lambda: (np.ones((2, 3)), np.ones(2), np.zeros((2, 3)) + 1.5, np.empty(2)),
     ["target", "source_weight", "source", "ans"]),
    ("solve", lambda: (np.ones((2, 3)), np.zeros((2, 3)) + 1.5, np.empty(2)),
     ["target", "source", "ans"]),
    ("set_fn1", lambda: (lambda d: 1.0,), ["f"]),
    ("set_fn2", lambda: (lambda x, y: 1.0,), ["f"]),
    ("set_solver_type", lambda: ("fmm",), ["solver"]),
    ("set_poly_ord", lambda: (2,), ["value"]),
    ("set_Depth", lambda: (2,), ["value"]),
    ("set_nrn_N", lambda: (2,), ["value"]),
    ("set_trans_sym_flag", lambda: (1,), ["value"]),
    ("set_exclude_self", lambda: (True,), ["value"]),
]


@pytest.mark.parametrize("method, arguments, names", CALLS, ids=[
    f"{c[0]}-{len(c[2])}" for c in CALLS])
def test_arguments_are_named_in_help_and_positional_only(method, arguments, names):
    e = pyvorn.vornd3()
    doc = getattr(e, method).__doc__
    assert re.search(r"\(self: [\w.]+, " + ".*".join(n + ": " for n in names) + r".*/\)", doc), doc
    args = arguments()
    getattr(e, method)(*args)
    with pytest.raises(TypeError):
        getattr(e, method)(*args[:-1], **{names[-1]: args[-1]})
    assert repr(e).startswith("vornd3(")


def test_every_public_method_and_property_has_a_docstring(variant):
    cls = getattr(pyvorn, variant.name)
    assert variant.dtype.__name__ in cls.__doc__ and f"dimension {variant.dim}" in cls.__doc__
    for name, member in vars(cls).items():
        if not name.startswith("_"):
            text = member.__doc__ or ""
            # pybind11 puts the signature first; a docstring follows it
            assert len(text.split("\n", 1)[-1].strip()) > 20 or (
                isinstance(member, property) and len(text) > 20), name
