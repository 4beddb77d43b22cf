"""How well "fmm" approximates each catalogue kernel: the tables of the
README's accuracy guide.

Dimension 3, double precision (vornd3), N = M = --size points uniform in the
unit cube (targets and sources drawn apart), positive weights, "fmm" with
trans_sym_flag 1 and Depth 4 (finest box edge 1/8 of the cube) unless a
table says otherwise. Error: max_i |ans_i - ref_i| / max_i |ref_i| over
--sample targets, ref = "exact" (a float64 direct sum) on those targets.

Table 1: every kernel at its default parameters (scale = c = 1, kappa = 1)
and at a length scale of 0.1 (scale = c = 0.1, kappa = 10), against poly_ord.
Table 2: a Gaussian of decreasing scale against the finest box edge
(Depth 3, 4, 5), poly_ord 6: when a kernel is too sharp for the boxes.

    PYTHONPATH=build/dev .venv/bin/python benchmarks/kernel_accuracy.py [--size 10000]

Prints Markdown tables."""
import argparse
import time

import numpy as np
import pyvorn

DEFAULT = {"laplace": {}, "log": {}, "gaussian": {}, "exponential": {}, "matern32": {},
           "matern52": {}, "cauchy": {}, "multiquadric": {}, "inverse_multiquadric": {},
           "yukawa": {}, "thin_plate": {}}
SHARP = {"gaussian": {"scale": 0.1}, "exponential": {"scale": 0.1}, "matern32": {"scale": 0.1},
         "matern52": {"scale": 0.1}, "cauchy": {"scale": 0.1}, "multiquadric": {"c": 0.1},
         "inverse_multiquadric": {"c": 0.1}, "yukawa": {"kappa": 10.0}}


def engine(solver, kernel, parameters, **settings):
    e = pyvorn.vornd3()
    e.set_solver_type(solver)
    e.set_kernel(kernel, **parameters)
    for name, value in settings.items():
        getattr(e, "set_" + name)(value)
    return e


def solve(e, targets, weights, sources):
    ans = np.zeros(len(targets))
    start = time.process_time()
    e.solve(targets, weights, sources, ans)
    return ans, time.process_time() - start


def error(ans, ref):
    return np.max(np.abs(ans - ref)) / np.max(np.abs(ref))


def describe(kernel, parameters):
    if not parameters:
        return f"`{kernel}`"
    return f"`{kernel}`, " + ", ".join(f"{k} = {v:g}" for k, v in parameters.items())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=10_000)
    parser.add_argument("--sample", type=int, default=400)
    args = parser.parse_args()
    rng = np.random.default_rng(11)
    targets, sources = rng.random((args.size, 3)), rng.random((args.size, 3))
    weights = rng.random(args.size)
    sample = rng.choice(args.size, size=min(args.sample, args.size), replace=False)

    def reference(kernel, parameters):
        return solve(engine("exact", kernel, parameters), targets[sample], weights, sources)[0]

    poly_ords = [2, 4, 6]
    print(f"## Error of fmm against poly_ord (N = M = {args.size:,}, Depth 4, "
          f"trans_sym_flag 1, {len(sample)} sampled targets)\n")
    print("| kernel | " + " | ".join(f"poly_ord {p}" for p in poly_ords) + " |")
    print("|---|" + "---:|" * len(poly_ords))
    cases = [(k, p) for k, p in DEFAULT.items()] + [(k, p) for k, p in SHARP.items()]
    for kernel, parameters in cases:
        ref = reference(kernel, parameters)
        cells = []
        for p in poly_ords:
            e = engine("fmm", kernel, parameters, trans_sym_flag=1, Depth=4, poly_ord=p)
            ans, _ = solve(e, targets, weights, sources)
            cells.append(f"{error(ans[sample], ref):.1e}")
        print(f"| {describe(kernel, parameters)} | " + " | ".join(cells) + " |", flush=True)

    print(f"\n## A Gaussian sharper than the boxes (poly_ord 6, trans_sym_flag 1; "
          "CPU seconds in brackets)\n")
    depths = [3, 4, 5]
    print("| scale | " + " | ".join(f"Depth {d} (edge {1 / 2 ** (d - 1):g})" for d in depths)
          + " | exact, CPU s |")
    print("|---:|" + "---:|" * (len(depths) + 1))
    for scale in [0.5, 0.2, 0.1, 0.05, 0.02]:
        parameters = {"scale": scale}
        ref = reference("gaussian", parameters)
        cells = []
        for depth in depths:
            e = engine("fmm", "gaussian", parameters, trans_sym_flag=1, Depth=depth, poly_ord=6)
            ans, seconds = solve(e, targets, weights, sources)
            cells.append(f"{error(ans[sample], ref):.1e} ({seconds:.1f})")
        _, exact_seconds = solve(engine("exact", "gaussian", parameters), targets, weights,
                                 sources)
        print(f"| {scale:g} | " + " | ".join(cells) + f" | {exact_seconds:.1f} |", flush=True)


if __name__ == "__main__":
    main()
