"""Latency from SIGINT to KeyboardInterrupt during a long solve.

"fmm" on N = M = 3,000,000 random 3-D points (double, weighted, poly_ord 4,
Depth 6, trans_sym_flag 1) and "exact" on N = M = 60,000. A timer thread
sends SIGINT to this process after each delay (so the signal falls into
set-up, the upward pass, M2L, the downward pass or the near field); the
latency is the time from the signal to the KeyboardInterrupt reaching the
caller.

    .venv/bin/python benchmarks/bench_interrupt.py [--size 3000000]
"""
import argparse
import os
import signal
import threading
import time

import numpy as np
import pyvorn

from common import threads_note


def latency(engine, targets, weights, sources, delay):
    sent = []

    def send():
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(delay, send)
    ans = np.zeros(len(targets))
    timer.start()
    try:
        engine.solve(targets, weights, sources, ans)
    except KeyboardInterrupt:
        return time.perf_counter() - sent[0]
    finally:
        timer.join()
    return None  # finished before the signal


def main():
    # A process started in the background inherits SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=3_000_000)
    parser.add_argument("--exact-size", type=int, default=60_000)
    args = parser.parse_args()
    rng = np.random.default_rng(1)
    print(threads_note())
    cases = [
        ("fmm", args.size, dict(poly_ord=4, Depth=6, trans_sym_flag=1),
         [0.02, 0.2, 0.5, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0]),
        ("exact", args.exact_size, {}, [0.05, 0.5, 1.0]),
    ]
    for solver, size, settings, delays in cases:
        targets, weights, sources = rng.random((size, 3)), rng.random(size), rng.random((size, 3))
        engine = pyvorn.vornd3()
        engine.set_solver_type(solver)
        for name, value in settings.items():
            getattr(engine, "set_" + name)(value)
        start = time.perf_counter()
        engine.solve(targets, weights, sources, np.zeros(size))
        full = time.perf_counter() - start
        print(f"{solver} N = M = {size:,} {settings}: full solve {full:.2f} s")
        worst = 0.0
        for delay in delays:
            seconds = latency(engine, targets, weights, sources, delay)
            if seconds is None:
                print(f"  SIGINT at {delay:.2f} s: solve had finished")
                continue
            worst = max(worst, seconds)
            print(f"  SIGINT at {delay:.2f} s: KeyboardInterrupt after {seconds * 1000:.1f} ms")
        print(f"  worst latency {worst * 1000:.1f} ms")


if __name__ == "__main__":
    main()
