"""pyvorn: fast kernel sums over point sets.

Given N target points x_i and M source points y_j in dimension 1, 2 or 3,
optional weights w_j and a kernel K (1/|x - y| unless you choose another),
pyvorn computes

    ans[i] = sum_j K(x_i, y_j) * w_j

with one of five solvers: "exact" and "exact_matvec" visit every pair,
"nrnmm" (a Chebyshev grid method), "tree" (a tree code) and "fmm" (a
kernel-independent fast multipole method) interpolate the kernel on boxes.

Two ways in:

- ``pyvorn.kernel_sum(targets, sources, weights, kernel="laplace", tol=1e-6)``
  picks the class, the solver and its settings for you.
- The classes ``vornd1``, ``vornd2``, ``vornd3`` (float64) and ``vornf1``,
  ``vornf2``, ``vornf3`` (float32), one per precision and dimension, give
  full control: ``e = pyvorn.vornd3(); e.set_solver_type("fmm");
  e.solve(target, source_weight, source, ans)``.

See help(pyvorn.vornd3) for every method and setting.
"""
from ._core import vornd1, vornd2, vornd3, vornf1, vornf2, vornf3
from ._kernel_sum import kernel_sum

__version__ = "0.1.0"

__all__ = ["kernel_sum", "vornd1", "vornf1", "vornd2", "vornf2", "vornd3", "vornf3",
           "__version__"]
