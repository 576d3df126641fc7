#!/usr/bin/env python3
"""Cached 1-D table walks on one thread against one read of the same bytes, in CPU time.

    python benchmarks/walk_cpu.py [--size 2048] [--methods counting,pixel_split,supersampled]
                                  [--repeat 15] [--threads 1] [--cold]

For each table method: builds the 1-D table (1000 bins) on the benchmark image, takes the
bytes the build kept resident (as `run.py` does for the read floor) plus the image, and times
`integrate1d` (plain and with errors) against `numpy.add.reduce` over an array of that many
bytes, all on the calling thread (a pool of one thread) and measured in that thread's CPU
time, rounds interleaved. On a machine shared with other work, wall-clock ratios against a
two-thread read swing with what else runs; this ratio shows what the walk itself costs per
byte. The two-thread figure of `run.py` is this times the share of the pixels the busier
thread walks (about 0.53 at 2048 x 2048, 0.51 at 4096 x 4096) over one half, when the two
threads read as fast together as the reference does.

With --threads N (N > 1) the walks run on a pool of N threads and are timed in wall-clock
time against N threads each summing their share of the same bytes (as `run.py` measures
its read rate), rounds interleaved: the figure `run.py` reports, without the other
sections around it.

With --cold every walk follows a read of a 256 MiB array on the pool's threads (timed:
the read rate, as `run.py` measures it), so that the walk finds its table and image in
memory rather than in cache, and the walks are reported against the read floor of
`run.py` (kept bytes plus the image at that rate). `run.py` times its plain walk right
after such a read and the walk with errors right after the plain one; this times both
alike.
"""
from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import run  # noqa: E402
import synthetic  # noqa: E402


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--size", type=int, default=2048, help="image side in pixels (default 2048)")
    p.add_argument("--methods", default=",".join(run.TABLE_METHODS), help="table methods, comma-separated")
    p.add_argument("--repeat", type=int, default=15, help="timed rounds (default 15)")
    p.add_argument("--threads", type=int, default=1,
                   help="pool threads; above 1, wall time against a read on as many threads (default 1)")
    p.add_argument("--cold", action="store_true",
                   help="each walk right after a 256 MiB read, against the read floor (wall time)")
    args = p.parse_args(argv)

    import quelvane as q

    threads = max(1, args.threads)
    q.set_pool_threads(threads)
    clock = time.thread_time if threads == 1 and not args.cold else time.perf_counter
    readers = None
    if threads > 1 or args.cold:
        from concurrent.futures import ThreadPoolExecutor
        readers = ThreadPoolExecutor(threads)
    if args.cold:
        evict = np.array_split(np.ones(run.COPY_ELEMENTS), threads)
    size, n = args.size, 1000
    poni = synthetic.bench_geometry(size)
    image = synthetic.render_rings(poni, size, size, seed=1, ring_sigma_px=1.5, amplitude=800.0, background=20.0)
    for method in args.methods.split(","):
        integ = q.Integrator.from_poni_dict(poni, method="histogram", unit="q_nm^-1")
        integ.integrate1d(image, n)  # the per-pixel geometry, outside what the table keeps
        integ.set_method(method, n_ss=run.N_SS)
        run.release_free_heap()
        before = run.proc_status()["VmRSS"]
        integ.integrate1d(image, n)
        run.release_free_heap()
        kept = run.proc_status()["VmRSS"] - before
        same_bytes = np.ones((max(kept, 0) + image.nbytes) // 8)
        parts = np.array_split(same_bytes, threads)
        fns = {
            "plain": lambda: integ.integrate1d(image, n),
            "errors": lambda: integ.integrate1d(image, n, errors=True),
            "read": (lambda: np.add.reduce(same_bytes)) if readers is None else (
                lambda: list(readers.map(np.add.reduce, parts))),
        }
        if args.cold:
            del fns["read"]
        cpu = {name: [] for name in [*fns, "evict"]}
        for round_no in range(args.repeat + 1):  # round 0 is the warm-up
            for name, fn in fns.items():
                if args.cold:
                    t0 = clock()
                    list(readers.map(np.add.reduce, evict))
                    if round_no:
                        cpu["evict"].append(clock() - t0)
                t0 = clock()
                fn()
                if round_no:
                    cpu[name].append(clock() - t0)
        if not cpu["evict"]:
            del cpu["evict"]
        med = {name: statistics.median(v) for name, v in cpu.items()}
        if args.cold:
            rate = run.COPY_ELEMENTS * 8 / med["evict"]
            floor = (max(kept, 0) + image.nbytes) / rate
            print(f"{size} {method:13s} {threads} threads, cold, wall time: floor {floor * 1e3:7.2f} ms "
                  f"({rate / 1e9:.1f} GB/s), walk {med['plain'] * 1e3:7.2f} ms ({med['plain'] / floor:.2f} x), "
                  f"with errors {med['errors'] * 1e3:7.2f} ms ({med['errors'] / floor:.2f} x)", flush=True)
            del integ, same_bytes, parts
            continue
        what = "one thread, CPU time" if threads == 1 else f"{threads} threads, wall time"
        print(f"{size} {method:13s} {what}: read {med['read'] * 1e3:7.2f} ms, "
              f"walk {med['plain'] * 1e3:7.2f} ms ({med['plain'] / med['read']:.2f} x), "
              f"with errors {med['errors'] * 1e3:7.2f} ms ({med['errors'] / med['read']:.2f} x)", flush=True)
        del integ, same_bytes, parts
    return 0


if __name__ == "__main__":
    sys.exit(main())
