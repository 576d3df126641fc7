"""Cost of the per-frame corrections next to the plain cached integration, as ratios in one run.

For every method, in 1-D (1000 bins, errors) and 2-D (1000 x 360), on the synthetic ring image
with the benchmark mask: the cached plain call, then the same call with a normalization factor,
with a dark image and a valid range (the per-frame corrections, applied inside the summing pass),
and with the azimuthal error model (two passes). Prints medians and the ratios to the plain call.

    .venv/bin/python benchmarks/corrections.py [--size 2048] [--repeat 5] [--threads N]
"""
from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
import synthetic  # noqa: E402

import quelvane  # noqa: E402


def median_time(call, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=2048)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--threads", type=int, default=0, help="pool threads (default: one per CPU)")
    args = parser.parse_args()
    if args.threads:
        quelvane.set_pool_threads(args.threads)
    poni = synthetic.bench_geometry(args.size)
    image = synthetic.render_rings(poni, args.size, args.size, seed=3, ring_sigma_px=1.5, amplitude=400.0,
                                   background=40.0)
    dark = np.random.default_rng(5).uniform(0.0, 3.0, image.shape)
    mask = synthetic.detector_mask(args.size, args.size)
    print(f"{args.size} x {args.size} image, {quelvane.pool_num_threads()} threads, median of {args.repeat}")
    print(f"{'method':13s} {'form':3s} {'plain ms':>9s} {'factor':>7s} {'dark+range':>10s} {'azimuthal':>9s}")
    for method in ("histogram", "counting", "pixel_split", "supersampled"):
        for form in ("1d", "2d"):
            ai = quelvane.Integrator.from_poni_dict(poni, method=method)
            ai.set_mask(mask)
            if form == "1d":
                def run(**kw):
                    return ai.integrate1d(image, 1000, errors=True, **kw)
            else:
                def run(**kw):
                    return ai.integrate2d(image, 1000, 360, errors=True, **kw)
            run()  # builds the table
            plain = median_time(run, args.repeat)
            factor = median_time(lambda: run(normalization_factor=2.0), args.repeat)
            azimuthal = median_time(lambda: run(error_model="azimuthal"), args.repeat)
            ai.set_dark(dark)
            ai.set_valid_range(low=0.0, high=1e7)
            corrected = median_time(run, args.repeat)
            print(f"{method:13s} {form:3s} {plain * 1e3:9.1f} {factor / plain:7.2f} {corrected / plain:10.2f} "
                  f"{azimuthal / plain:9.2f}")


if __name__ == "__main__":
    main()
