"""Time and accuracy of the "fmm" solver.

Random targets and, independently drawn, as many random sources in the unit
cube (dimension 3, double precision), with random weights; Depth is chosen
automatically (4 levels for 100,000 points, 5 for 1,000,000) unless --depth
sets it. Every
combination of size, poly_ord and trans_sym_flag runs in its own process with
a time limit, so a combination that would take too long is reported as
skipped instead of holding up the table. The error is the largest relative
difference from "exact" on a random sample of targets (the "exact" solver run
on just those targets against all sources).

    .venv/bin/python benchmarks/bench_fmm.py [--sizes 100000 1000000]
                                             [--poly-ord 1 2 3] [--flags 0 1]
                                             [--sample 1000] [--limit 150]
                                             [--depth 0]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import textwrap

import numpy as np

from common import SampledExact, automatic_depth, problem, threads_note

# One combination in a child process, which can be stopped when it runs too
# long; the answer comes back through a .npy file.
SOLVE_SCRIPT = textwrap.dedent("""
    import sys
    import numpy as np
    sys.path.insert(0, {here!r})
    from common import problem, timed_solve
    targets, weights, sources = problem({size})
    ans, seconds = timed_solve("fmm", targets, weights, sources, poly_ord={poly_ord},
                               trans_sym_flag={flag}, Depth={depth})
    np.save({out!r}, ans)
    print(seconds)
""")


def timed_fmm(size, poly_ord, flag, depth, limit, workdir):
    """(answer, seconds), or None when the run exceeds `limit` seconds."""
    out = os.path.join(workdir, f"ans_{size}_{poly_ord}_{flag}.npy")
    script = SOLVE_SCRIPT.format(here=os.path.dirname(os.path.abspath(__file__)), size=size,
                                 poly_ord=poly_ord, flag=flag, depth=depth, out=out)
    try:
        run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                             timeout=limit, check=True)
    except subprocess.TimeoutExpired:
        return None
    return np.load(out), float(run.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--poly-ord", type=int, nargs="+", default=[1, 2, 3])
    parser.add_argument("--flags", type=int, nargs="+", default=[0, 1])
    parser.add_argument("--sample", type=int, default=1_000)
    parser.add_argument("--limit", type=float, default=150.0,
                        help="seconds allowed per combination (whole process)")
    parser.add_argument("--depth", type=int, default=0,
                        help="levels of boxes; 0 or less lets the solver choose")
    args = parser.parse_args()

    depth_note = "automatic Depth" if args.depth < 1 else f"Depth {args.depth}"
    print(f"fmm, dim 3, double, N = M, {depth_note}, {threads_note()}, "
          f"limit {args.limit:.0f} s per run")
    print()
    print("| N = M | Depth | poly_ord | trans_sym_flag | time [s] | max rel. error |")
    print("|---:|---:|---:|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as workdir:
        for size in args.sizes:
            targets, weights, sources = problem(size)
            exact = SampledExact(targets, weights, sources, args.sample)
            del targets, weights, sources
            for poly_ord in args.poly_ord:
                for flag in args.flags:
                    depth = args.depth if args.depth >= 1 else automatic_depth(size)
                    row = f"| {size:,} | {depth} | {poly_ord} | {flag} |"
                    result = timed_fmm(size, poly_ord, flag, args.depth, args.limit, workdir)
                    if result is None:
                        print(f"{row} > {args.limit:.0f} (skipped) | - |", flush=True)
                        continue
                    ans, seconds = result
                    print(f"{row} {seconds:.2f} | {exact.error(ans):.2e} |", flush=True)
            print(f"<!-- exact on {len(exact.sample):,} sampled targets of N = {size:,}: "
                  f"{exact.seconds:.3f} s -->", flush=True)


if __name__ == "__main__":
    main()
