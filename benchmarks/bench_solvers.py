"""All solvers side by side on random 3-D points (double, weighted): time and
largest relative error against "exact" on a sample of targets. This is the
table of the README's guide to choosing a solver.

    .venv/bin/python benchmarks/bench_solvers.py [--sizes 100000 1000000]

Each row is one solve by a fresh object. "exact" itself is timed in full
only up to --exact-limit points (beyond that its time is the sampled time
scaled to all targets, marked "est.")."""
import argparse

from common import SampledExact, problem, threads_note, timed_solve

# (label, solver keyword, settings) per size; Depth left automatic unless set.
CONFIGURATIONS = {
    100_000: [
        ("nrnmm", "nrnmm", dict(poly_ord=1)),
        ("nrnmm", "nrnmm", dict(poly_ord=2)),
        ("tree", "tree", dict(poly_ord=1)),
        ("tree", "tree", dict(poly_ord=2)),
        ("tree", "tree", dict(poly_ord=3)),
        ("fmm", "fmm", dict(poly_ord=2, trans_sym_flag=0)),
        ("fmm", "fmm", dict(poly_ord=1, trans_sym_flag=1)),
        ("fmm", "fmm", dict(poly_ord=2, trans_sym_flag=1)),
        ("fmm", "fmm", dict(poly_ord=3, trans_sym_flag=1)),
        ("fmm", "fmm", dict(poly_ord=4, trans_sym_flag=1)),
    ],
    1_000_000: [
        ("tree", "tree", dict(poly_ord=2)),
        ("fmm", "fmm", dict(poly_ord=2, trans_sym_flag=0)),
        ("fmm", "fmm", dict(poly_ord=2, trans_sym_flag=1)),
        ("fmm", "fmm", dict(poly_ord=2, trans_sym_flag=1, Depth=6)),
        ("fmm", "fmm", dict(poly_ord=3, trans_sym_flag=1, Depth=6)),
        ("fmm", "fmm", dict(poly_ord=4, trans_sym_flag=1, Depth=6)),
    ],
}


def describe(settings):
    return ", ".join(f"{name} {value}" for name, value in settings.items()) or "defaults"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=sorted(CONFIGURATIONS))
    parser.add_argument("--sample", type=int, default=1000)
    parser.add_argument("--exact-limit", type=int, default=100_000)
    args = parser.parse_args()

    print(f"dim 3, double, weighted, N = M; {threads_note()}")
    print("| N = M | solver | settings | time [s] | max rel. error |")
    print("|---:|---|---|---:|---:|")
    for size in args.sizes:
        targets, weights, sources = problem(size)
        exact = SampledExact(targets, weights, sources, args.sample)
        if size <= args.exact_limit:
            _, seconds = timed_solve("exact", targets, weights, sources)
            print(f"| {size:,} | exact | | {seconds:.2f} | 0 |", flush=True)
        else:
            estimate = exact.seconds * size / len(exact.sample)
            print(f"| {size:,} | exact | | {estimate:.0f} (est.) | 0 |", flush=True)
        for label, solver, settings in CONFIGURATIONS.get(size, CONFIGURATIONS[100_000]):
            ans, seconds = timed_solve(solver, targets, weights, sources, **settings)
            print(f"| {size:,} | {label} | {describe(settings)} | {seconds:.2f} "
                  f"| {exact.error(ans):.1e} |", flush=True)


if __name__ == "__main__":
    main()
