"""The per-kernel error tables of the "fmm" tolerance model
(the rows of src/fmm_core/kernel_error_tables.cpp, kept in
src/fmm_core/kernel_error_rows_*.inc).

A catalogue kernel with a length (gaussian, exponential, matern32, matern52
and cauchy: scale; multiquadric and inverse_multiquadric: c; yukawa: 1 /
kappa) is smooth on boxes much smaller than that length and sharp on boxes
much larger, so its error at a poly_ord depends on the ratio of the length to
the boxes. For each kernel, each poly_ord and each ratio y = length / edge of
the bounding cube on a grid of half octaves, this measures

    max_i |ans_i - exact_i| / max_i |exact_i|  over --sample targets

of "fmm" (trans_sym_flag 1, full tables, Depth --depth: 2^(depth - 1)
finest boxes per side) against "exact", N = M = --size uniform random
points in the unit cube (targets and sources drawn apart), weights uniform
in [0, 1). Kernels without a length (laplace, log, thin_plate) get one row.

A level of boxes of edge h contributes an error set by y * edge / h; a solve
whose grid is deeper than --depth adds levels of smaller boxes, whose ratios
are those of this grid's at a larger y. The model therefore reads, for a
ratio y, the worst row at y or above (see the C++ file).

    PYTHONPATH=build/dev .venv/bin/python benchmarks/measure_kernel_errors.py \
        [--classes float64:3,float64:2,float64:1,float32:3,float32:2,float32:1] \
        [--size 20000] [--depth 4] [--json FILE] [--write-rows src/fmm_core]
    ... --from-json FILE [FILE ...] --write-rows src/fmm_core

Beyond the model's poly_ord (full offset tables of poly_ord 10 and more do
not fit in memory), for example 1/r in 3-D at poly_ord 9 to 14:

    ... --classes float64:3 --kernels laplace --orders 9:14 --depth 3 --trans-sym-flag 0

Prints each row as measured and, at the end, the C++ rows (or writes them
with --write-rows; --from-json merges the --json files of runs that measured
parts of the kernels or classes apart)."""
import argparse
import json
import time

import numpy as np
import pyvorn

CLASSES = {("float64", 1): pyvorn.vornd1, ("float64", 2): pyvorn.vornd2,
           ("float64", 3): pyvorn.vornd3, ("float32", 1): pyvorn.vornf1,
           ("float32", 2): pyvorn.vornf2, ("float32", 3): pyvorn.vornf3}
MAX_POLY_ORD = {"float64": 8, "float32": 5}
# kernel -> (parameter, the parameter for a length y); None: no length.
LENGTHS = {
    "laplace": None, "log": None, "thin_plate": None,
    "gaussian": ("scale", lambda y: y), "exponential": ("scale", lambda y: y),
    "matern32": ("scale", lambda y: y), "matern52": ("scale", lambda y: y),
    "cauchy": ("scale", lambda y: y), "multiquadric": ("c", lambda y: y),
    "inverse_multiquadric": ("c", lambda y: y), "yukawa": ("kappa", lambda y: 1.0 / y),
}
# Half octaves from 2 down to 1/64: exponential, Matern and Yukawa kernels,
# which decay only exponentially, are still growing less accurate at 1/16.
RATIOS = [2.0 ** (k / 2) for k in range(2, -13, -1)]


def engine(cls, solver, kernel, parameters, poly_ord=1, depth=-1, trans_sym_flag=1):
    e = cls()
    e.set_solver_type(solver)
    e.set_kernel(kernel, **parameters)
    e.set_poly_ord(poly_ord)
    e.set_Depth(depth)
    e.set_trans_sym_flag(trans_sym_flag)
    return e


def measure(dtype, dim, size, sample, depth, kernels, ratios=RATIOS, orders=None,
            trans_sym_flag=1):
    cls = CLASSES[(dtype, dim)]
    rng = np.random.default_rng(7)
    t = rng.random((size, dim)).astype(dtype)
    s = rng.random((size, dim)).astype(dtype)
    w = rng.random(size).astype(dtype)
    rows = rng.choice(size, sample, replace=False)
    _, edge = cls._cube_around(np.concatenate([t, s]))
    table = {}
    for kernel in kernels:
        length = LENGTHS[kernel]
        ratios_here = ratios if length else [None]
        table[kernel] = []
        for y in ratios_here:
            parameters = {length[0]: length[1](y * edge)} if length else {}
            ref = np.zeros(sample, dtype)
            engine(cls, "exact", kernel, parameters).solve(t[rows], w, s, ref)
            ref = ref.astype(np.float64)
            errors = []
            start = time.process_time()
            for p in orders or range(1, MAX_POLY_ORD[dtype] + 1):
                ans = np.zeros(size, dtype)
                fmm = engine(cls, "fmm", kernel, parameters, p, depth, trans_sym_flag)
                fmm.solve(t, w, s, ans)
                errors.append(float(f"{np.max(np.abs(ans[rows] - ref)) / np.max(np.abs(ref)):.1e}"))
            table[kernel].append((y, errors))
            print(f"{dtype} dim {dim} {kernel} y {y if y is None else round(y, 4)}: "
                  + " ".join(f"{e:.1e}" for e in errors)
                  + f"  ({time.process_time() - start:.1f} CPU s)", flush=True)
    return table


def cpp_rows(table):
    lines = []
    for kernel, rows in table.items():
        for y, errors in rows:
            ratio = "0" if y is None else f"{y:.4g}"
            lines.append(f"    {{K::{kernel}, {ratio}, {{"
                         + ", ".join(f"{e:.1e}" for e in errors) + "}},")
    return "\n".join(lines) + "\n"


def write_rows(tables, directory):
    """src/fmm_core/kernel_error_rows_<d|f><dim>.inc for each class, the
    kernels in catalogue order."""
    for (dtype, dim), table in tables.items():
        order = {name: i for i, name in enumerate(LENGTHS)}
        ordered = dict(sorted(table.items(), key=lambda item: order[item[0]]))
        name = f"{directory}/kernel_error_rows_{dtype[5] == '6' and 'd' or 'f'}{dim}.inc"
        with open(name, "w") as f:
            f.write(f"// {dtype}, dim {dim}: written by benchmarks/measure_kernel_errors.py\n")
            f.write(cpp_rows(ordered))
        print(f"wrote {name}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--classes", default="float64:3,float64:2,float64:1,"
                        "float32:3,float32:2,float32:1")
    parser.add_argument("--kernels", default=",".join(LENGTHS))
    parser.add_argument("--size", type=int, default=20000)
    parser.add_argument("--sample", type=int, default=400)
    parser.add_argument("--depth", type=int, default=4)
    parser.add_argument("--ratios", help="measure these ratios only (comma-separated; "
                        "default: half octaves from 2 to 1/64)")
    parser.add_argument("--orders", help="poly_ord FIRST:LAST instead of 1 to the class's "
                        "last in the model (rows of other lengths than the model's are for "
                        "reading, not --write-rows)")
    parser.add_argument("--trans-sym-flag", type=int, default=1, choices=(0, 1),
                        help="0: every pair's matrix formed where it is used (poly_ord whose "
                        "offset tables do not fit in memory)")
    parser.add_argument("--json", help="write the tables here as well")
    parser.add_argument("--from-json", nargs="+", metavar="FILE",
                        help="measure nothing: merge these --json files")
    parser.add_argument("--write-rows", metavar="DIR",
                        help="write the C++ rows of each class into DIR (src/fmm_core)")
    args = parser.parse_args()
    tables = {}
    if args.from_json:
        for name in args.from_json:
            with open(name) as f:
                for key, table in json.load(f).items():
                    dtype, dim = key.split(":")
                    merged = tables.setdefault((dtype, int(dim)), {})
                    for kernel, rows in table.items():
                        # Rows of one kernel from several runs, largest ratio first.
                        rows = merged.get(kernel, []) + rows
                        merged[kernel] = sorted(rows, key=lambda row: -(row[0] or 0))
    else:
        for item in args.classes.split(","):
            dtype, dim = item.split(":")
            ratios = [float(r) for r in args.ratios.split(",")] if args.ratios else RATIOS
            orders = None
            if args.orders:
                first, last = (int(p) for p in args.orders.split(":"))
                orders = range(first, last + 1)
            tables[(dtype, int(dim))] = measure(dtype, int(dim), args.size, args.sample,
                                                args.depth, args.kernels.split(","), ratios,
                                                orders, args.trans_sym_flag)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({f"{d}:{k}": v for (d, k), v in tables.items()}, f, indent=1)
    if args.write_rows:
        write_rows(tables, args.write_rows)
    else:
        for (dtype, dim), table in tables.items():
            print(f"// {dtype}, dim {dim}")
            print(cpp_rows(table), end="")


if __name__ == "__main__":
    main()
