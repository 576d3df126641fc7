#!/usr/bin/env python3
"""Robust averages against the cached integrate1d(errors=True), in CPU time.

    python benchmarks/robust_cpu.py [--size 2048] [--repeat 7] [--threads N]

On the benchmark frame of `run.py --sections robust` (zingers on 0.1 % of the pixels, 1000
bins), for pixel_split and counting: times `sigma_clip1d` (3 passes, and 0 passes: the
gather alone), `median1d` and `median1d(quantiles=(0.2, 0.8))` against the cached
`integrate1d(errors=True)` on the same table, rounds interleaved, and prints the medians of
their CPU-time ratios (all threads of the process) beside the wall-time ones, and the ratios
of the least CPU times (the steadiest figure on a loaded machine: other work only ever adds
time). On a machine shared with other work the wall times swing with what else runs, and a busy
machine leaves the pool's second thread waiting: CPU time shows what a call costs. To compare two builds,
run the script once per build (PYTHONPATH pointing at the other build's module), in turn.
"""
from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import run  # noqa: E402  (the benchmark frame and geometry)
import synthetic  # noqa: E402


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--size", type=int, default=2048)
    p.add_argument("--repeat", type=int, default=7)
    p.add_argument("--threads", type=int, default=None, help="pool threads (default: the pool's default)")
    a = p.parse_args()
    import quelvane as q

    if a.threads:
        q.set_pool_threads(a.threads)
    poni = synthetic.bench_geometry(a.size)
    image = synthetic.render_rings(poni, a.size, a.size, seed=1, ring_sigma_px=1.5, amplitude=800.0,
                                   background=40.0)
    frame = run.robust_image(image)
    n = 1000
    print(f"{a.size}x{a.size}, {n} bins, pool of {q.pool_num_threads()} threads, module {q.__file__}")
    for method in run.ROBUST_METHODS:
        ai = q.Integrator.from_poni_dict(poni, unit="2th_rad", method=method)
        ai.integrate1d(frame, n, errors=True)
        ai.sigma_clip1d(frame, n, max_iter=0)
        calls = {
            "integrate1d errors": lambda: ai.integrate1d(frame, n, errors=True),
            "sigma_clip1d 3 passes": lambda: ai.sigma_clip1d(frame, n, max_iter=3),
            "sigma_clip1d 0 passes": lambda: ai.sigma_clip1d(frame, n, max_iter=0),
            "median1d": lambda: ai.median1d(frame, n),
            "median1d 0.2-0.8": lambda: ai.median1d(frame, n, quantiles=(0.2, 0.8)),
        }
        cpu = {k: [] for k in calls}
        wall = {k: [] for k in calls}
        for _ in range(a.repeat):
            for k, f in calls.items():
                c0, w0 = time.process_time(), time.perf_counter()
                f()
                cpu[k].append(time.process_time() - c0)
                wall[k].append(time.perf_counter() - w0)
        base_cpu = statistics.median(cpu["integrate1d errors"])
        base_wall = statistics.median(wall["integrate1d errors"])
        base_least = min(cpu["integrate1d errors"])
        print(f"{method}: cached integrate1d errors {base_cpu * 1e3:.1f} ms CPU, {base_wall * 1e3:.1f} ms wall")
        for k in list(calls)[1:]:
            print(f"  {k:24s} {statistics.median(cpu[k]) / base_cpu:5.2f} x CPU  "
                  f"{statistics.median(wall[k]) / base_wall:5.2f} x wall  "
                  f"{min(cpu[k]) / base_least:5.2f} x least CPU ({min(cpu[k]) * 1e3:.1f} ms)")


if __name__ == "__main__":
    main()
