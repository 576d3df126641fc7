"""Bit-for-bit fingerprint of the integration results on the benchmark image.

Runs every method in 1-D and 2-D with errors, spread, masks, corrections, sectors,
units, robust averages and batches, in pools of 1 and 2 threads (one subprocess each),
and records a SHA-256 of every returned array. Used to check that a change to the
engine keeps results identical:

    .venv/bin/python benchmarks/fingerprint.py --write before.json
    ... change, rebuild ...
    .venv/bin/python benchmarks/fingerprint.py --compare before.json

`--size` sets the image side (default 512, a few seconds); the 2048 benchmark image
takes about a minute.
"""
from __future__ import annotations

import argparse
import hashlib
import json
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import synthetic  # noqa: E402

METHODS = ("pixel_split", "counting", "supersampled", "histogram")
ARRAYS = ("intensity_array", "errors_array", "azimuthal_std_array", "radial_array", "azimuthal_array",
          "count_array")


def _digest(a) -> str:
    if a is None:
        return "none"
    a = np.ascontiguousarray(np.asarray(a, dtype=np.float64))
    return hashlib.sha256(a.tobytes()).hexdigest()[:24] + f":{a.shape}"


def _result(r) -> dict:
    return {name: _digest(getattr(r, name, None)) for name in ARRAYS}


def _cases(size: int) -> dict:
    import quelvane as q

    poni = synthetic.bench_geometry(size)
    rows = cols = size
    image = synthetic.render_rings(poni, rows, cols, seed=1, ring_sigma_px=1.5, amplitude=800.0,
                                   background=20.0)
    mask = synthetic.detector_mask(rows, cols)
    rng = np.random.default_rng(7)
    dark = rng.uniform(0.0, 2.0, (rows, cols))
    flat = rng.uniform(0.8, 1.2, (rows, cols))
    variance = image + 1.0
    out: dict = {}
    n1, nr, na = 300, 120, 36
    for method in METHODS:
        ai = q.Integrator.from_poni_dict(poni, method=method, unit="q_nm^-1", n_ss=3)
        key = method
        out[f"{key}/1d"] = _result(ai.integrate1d(image, n1))
        out[f"{key}/1d/err+std"] = _result(ai.integrate1d(image, n1, errors=True, azimuthal_std=True))
        out[f"{key}/1d/mask"] = _result(_with_mask(ai, mask, lambda: ai.integrate1d(image, n1, errors=True)))
        out[f"{key}/1d/azimuthal"] = _result(ai.integrate1d(image, n1, error_model="azimuthal"))
        out[f"{key}/1d/variance"] = _result(ai.integrate1d(image, n1, error_model=variance))
        out[f"{key}/1d/sector"] = _result(ai.integrate1d(image, n1, azimuthal_range=(-1.0, 2.0)))
        out[f"{key}/1d/norm"] = _result(ai.integrate1d(image, n1, errors=True, normalization_factor=3.0))
        out[f"{key}/2d"] = _result(ai.integrate2d(image, nr, na))
        out[f"{key}/2d/err"] = _result(ai.integrate2d(image, nr, na, errors=True))
        out[f"{key}/2d/range"] = _result(ai.integrate2d(image, nr, na, errors=True, azimuthal_range=(-2.0, 1.0)))
        out[f"{key}/2d/mask"] = _result(_with_mask(ai, mask, lambda: ai.integrate2d(image, nr, na, errors=True)))
        out[f"{key}/azimuthal"] = _result(ai.integrate_azimuthal(image, 90, _band(ai, image)))
        if method != "histogram":
            out[f"{key}/sigma_clip"] = _result(ai.sigma_clip1d(image, n1))
            out[f"{key}/median"] = _result(ai.median1d(image, n1))
            out[f"{key}/quantile"] = _result(ai.median1d(image, n1, quantiles=(0.2, 0.8)))
        # Corrections, then batches with them in place.
        ai.set_dark(dark)
        ai.set_flat(flat)
        ai.set_polarization(0.95, 0.3)
        ai.set_valid_range(low=0.5)
        out[f"{key}/1d/corrected"] = _result(ai.integrate1d(image, n1, errors=True, azimuthal_std=True))
        out[f"{key}/2d/corrected"] = _result(ai.integrate2d(image, nr, na, errors=True))
        ai.set_solid_angle(False)
        out[f"{key}/1d/no-solid-angle"] = _result(ai.integrate1d(image, n1, errors=True))
        stack = [image, image * 0.5 + 1.0]
        for i, r in enumerate(ai.batch1d(stack, n1, errors=True)):
            out[f"{key}/batch1d/{i}"] = _result(r.result)
        for i, r in enumerate(ai.batch2d(stack, nr, na, errors=True)):
            out[f"{key}/batch2d/{i}"] = _result(r.result)
    for unit in ("2th_deg", "2th_rad", "q_A^-1", "r_mm", "q2_A^-2", "d_A"):
        ai = q.Integrator.from_poni_dict(poni, unit=unit)
        out[f"unit/{unit}/1d"] = _result(ai.integrate1d(image, n1, errors=True))
        out[f"unit/{unit}/2d"] = _result(ai.integrate2d(image, nr, na))
    return out


def _band(ai, image):
    r = ai.integrate1d(image, 50)
    return (r.radial[10], r.radial[20])


def _with_mask(ai, mask, call):
    ai.set_mask(mask)
    try:
        return call()
    finally:
        ai.clear_mask()


def _child(size: int, threads: int) -> None:
    import quelvane as q

    q.set_pool_threads(threads)
    json.dump(_cases(size), sys.stdout)


def collect(size: int) -> dict:
    out = {}
    for threads in (1, 2):
        got = subprocess.run([sys.executable, __file__, "--child", str(size), str(threads)], check=True,
                             capture_output=True, text=True)
        out[str(threads)] = json.loads(got.stdout)
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", type=int, default=512)
    ap.add_argument("--write")
    ap.add_argument("--compare")
    ap.add_argument("--child", nargs=2, type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        _child(*args.child)
        return 0
    got = collect(args.size)
    n = sum(len(v) for v in got.values())
    if got["1"] != got["2"]:
        diff = [k for k in got["1"] if got["1"][k] != got["2"].get(k)]
        print(f"results differ between 1 and 2 threads: {diff[:10]}")
        return 1
    if args.write:
        with open(args.write, "w") as f:
            json.dump({"size": args.size, "results": got}, f, indent=1, sort_keys=True)
        print(f"wrote {n} cases to {args.write}")
    if args.compare:
        with open(args.compare) as f:
            ref = json.load(f)
        if ref["size"] != args.size:
            print(f"reference was taken at size {ref['size']}; pass --size {ref['size']}")
            return 2
        bad = [f"{t}/{k}" for t in ref["results"] for k in ref["results"][t]
               if ref["results"][t][k] != got[t].get(k)]
        missing = [k for t in got for k in got[t] if k not in ref["results"].get(t, {})]
        if bad:
            print(f"{len(bad)} of {n} cases differ:")
            for k in bad[:40]:
                print("  ", k)
            return 1
        print(f"all {n} cases identical ({len(missing)} new cases not in the reference)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
