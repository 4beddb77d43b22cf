"""A portable build runs its hot loops compiled for the baseline x86-64,
AVX2 or AVX-512, chosen when the module loads (VORN_ISA lowers the choice).
Every choice gives the same bits, for every solver, kernel and class."""
import pytest
import pyvorn

from reference import run_python

PORTABLE = pyvorn._core._instruction_set() != "native"

# Every solver (and compressed M2L tables), a few kernels (1/r, one with
# exp, one with log), both exclude_self settings, every class; targets on
# some sources.
DIGEST = r"""
import hashlib, numpy as np, pyvorn
from reference import VARIANTS
digest = hashlib.sha256()
rng = np.random.default_rng(21)
for variant in VARIANTS[{classes}]:
    t = rng.random((1500, variant.dim)).astype(variant.dtype)
    s = np.concatenate([rng.random((1200, variant.dim)).astype(variant.dtype), t[:50]])
    w = (rng.random(len(s)) - 0.2).astype(variant.dtype)
    for kernel, parameters in [("laplace", {}), ("matern32", {"scale": 0.3}), ("log", {})]:
        for solver, flag, eps in [("exact", 0, None), ("exact_matvec", 0, None),
                                  ("nrnmm", 0, None), ("tree", 0, None), ("fmm", 0, None),
                                  ("fmm", 1, None), ("fmm", 1, 1e-4)]:
            for exclude in (False, True):
                e = variant.new()
                e.set_solver_type(solver); e.set_poly_ord(3); e.set_trans_sym_flag(flag)
                e.set_m2l_compression(eps)
                e.set_kernel(kernel, **parameters); e.set_exclude_self(exclude)
                ans = np.zeros(len(t), variant.dtype)
                e.solve(t, w, s, ans)
                digest.update(ans.tobytes())
print(pyvorn._core._instruction_set(), digest.hexdigest())
"""

# glibc's libm as on a CPU without AVX2 and FMA (it picks its own versions of
# cos, acos, ... by the CPU).
BASELINE_GLIBC = "glibc.cpu.hwcaps=-AVX2_Usable,-AVX512F_Usable,-FMA_Usable,-AVX2,-AVX512F,-FMA"


def digest(classes=":", **env):
    run = run_python(DIGEST.replace("{classes}", classes), timeout=600, **env)
    assert run.returncode == 0, run.stderr
    return run.stdout.split()


@pytest.mark.skipif(not PORTABLE, reason="a native build has one version of every loop")
@pytest.mark.not_under_sanitizer("three child processes over every solver and class")
def test_every_instruction_set_gives_the_same_bits():
    results = {}
    for isa in ("baseline", "avx2", ""):
        results[isa or "default"] = tuple(digest(VORN_ISA=isa))
    assert results["baseline"][0] == "baseline"
    assert results["avx2"][0] in ("baseline", "avx2")      # never above what the CPU runs
    assert len({bits for _, bits in results.values()}) == 1, results


@pytest.mark.not_under_sanitizer("two child processes over every solver and class")
def test_results_do_not_depend_on_the_c_librarys_instruction_set():
    # The engine computes its own cos, acos, exp and log; the C library's
    # would give other last bits here.
    assert digest()[1] == digest(GLIBC_TUNABLES=BASELINE_GLIBC)[1]


@pytest.mark.skipif(not PORTABLE, reason="a native build does not read VORN_ISA")
def test_an_unknown_instruction_set_fails_the_import_with_the_accepted_names():
    run = run_python("import pyvorn", VORN_ISA="avx9000")
    assert run.returncode != 0
    assert "ImportError" in run.stderr
    assert "VORN_ISA=avx9000" in run.stderr and "baseline, avx2 or avx512" in run.stderr
