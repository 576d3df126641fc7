#!/usr/bin/env python3
"""Integrate a directory of frames on a Dask cluster.

The frames are split into one consecutive share per Dask worker. Each worker
builds its own quelvane Integrator from the PONI dictionary once and
integrates its share with `batch1d`; the client gathers the shares and puts
the patterns back in input order. Frames (and the mask) are read by the
workers, so they must see the same file system as the client.

    python examples/dask_integrate.py FRAMES_DIR --poni cal.poni [-o OUTDIR]
    python examples/dask_integrate.py FRAMES_DIR --poni cal.poni --scheduler tcp://host:8786

Without --scheduler a LocalCluster of --n-workers processes is started.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

def integrate_share(poni: dict, paths: list[str], settings: dict) -> list[dict]:
    """Runs on a worker: one Integrator for the whole share of files.

    Returns one plain dictionary per file (quelvane's result objects stay on
    the worker): filename, radial, intensity, errors (or None), error (or None).
    """
    import quelvane

    integrator = quelvane.Integrator.from_poni_dict(
        poni, method=settings.get("method"), unit=settings.get("unit"),
        polarization_factor=settings.get("polarization_factor"))
    if settings.get("mask"):
        integrator.set_mask(settings["mask"])
    errors = bool(settings.get("errors", False))
    out = []
    for item in integrator.batch1d(paths, settings["n_points"], errors, num_workers=1,
                                   num_threads=settings.get("threads")):
        record = {"filename": item.filename, "radial": None, "intensity": None,
                  "errors": None, "error": item.error}
        if item.is_ok():
            result = item.result
            # Copies: the arrays are views of the result, which stays on the worker.
            record["radial"] = result.radial_array.copy()
            record["intensity"] = result.intensity_array.copy()
            if errors:
                record["errors"] = result.errors_array.copy()
        out.append(record)
    return out


def shares(paths: list[str], n: int) -> list[list[str]]:
    """Cut `paths` into at most n consecutive, nearly equal shares."""
    size = -(-len(paths) // max(1, n)) if paths else 1
    return [paths[i:i + size] for i in range(0, len(paths), size)]


def integrate_directory(client, poni: dict, paths: list[str], n_points: int = 1000, *,
                        errors: bool = False, method: str | None = None,
                        unit: str | None = None, polarization_factor: float | None = None,
                        mask: str | None = None, threads: int | None = None) -> list[dict]:
    """Integrate `paths` on the workers of a `distributed.Client`; results in input order."""
    _make_importable_on_workers(client)
    settings = {"n_points": n_points, "errors": errors, "method": method, "unit": unit,
                "polarization_factor": polarization_factor, "mask": mask,
                "threads": threads}
    workers = sorted(client.scheduler_info()["workers"])
    if not workers:
        raise RuntimeError("the Dask cluster has no workers")
    futures = [
        client.submit(integrate_share, poni, share, settings, workers=[worker],
                      allow_other_workers=False, pure=False)
        for worker, share in zip(workers, shares(list(paths), len(workers)))
    ]
    return [record for share in client.gather(futures) for record in share]


def _make_importable_on_workers(client) -> None:
    # Run as a script, the task function travels by value with the task.
    # Imported as a module, it travels by reference: the workers then need
    # this file too, so it is sent to them (as module "dask_integrate").
    if __name__ != "__main__":
        client.upload_file(__file__)


def read_poni_file(path: str | Path) -> dict:
    """The geometry of a PONI file as the dictionary the workers rebuild it from."""
    import quelvane

    return quelvane.Integrator(path).poni


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("directory", type=Path, help="directory of frames")
    parser.add_argument("--poni", required=True, help="geometry (PONI file)")
    parser.add_argument("--pattern", default="*.tif", help="file pattern (default *.tif)")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    parser.add_argument("--n-workers", type=int, default=2,
                        help="worker processes of the local cluster (default 2)")
    parser.add_argument("--npt", type=int, default=1000, help="radial bins (default 1000)")
    parser.add_argument("--unit", default="2th_deg", help="radial unit (default 2th_deg)")
    parser.add_argument("--method", default=None, help="integration method")
    parser.add_argument("--mask", default=None, help="mask TIFF")
    parser.add_argument("--errors", action="store_true", help="Poisson error estimates")
    parser.add_argument("-o", "--output", type=Path, help="write one .dat file per frame")
    args = parser.parse_args(argv)

    from distributed import Client, LocalCluster

    paths = sorted(str(p) for p in args.directory.glob(args.pattern))
    if not paths:
        print(f"no files match {args.pattern} in {args.directory}", file=sys.stderr)
        return 1
    poni = read_poni_file(args.poni)
    mask = str(Path(args.mask).resolve()) if args.mask else None
    if args.scheduler:
        cluster, client = None, Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.n_workers, threads_per_worker=1,
                               processes=True, dashboard_address=None)
        client = Client(cluster)
    try:
        started = time.perf_counter()
        results = integrate_directory(client, poni, paths, args.npt, errors=args.errors,
                                      method=args.method, unit=args.unit, mask=mask)
        elapsed = time.perf_counter() - started
    finally:
        client.close()
        if cluster is not None:
            cluster.close()

    failed = [r for r in results if r["error"] is not None]
    if args.output:
        args.output.mkdir(parents=True, exist_ok=True)
        for r in results:
            if r["error"] is None:
                columns = [r["radial"], r["intensity"]]
                if r["errors"] is not None:
                    columns.append(r["errors"])
                np.savetxt(args.output / (Path(r["filename"]).stem + ".dat"),
                           np.column_stack(columns), fmt="%.10g",
                           header=f"{r['filename']}\nradial ({args.unit})  intensity"
                                  + ("  error" if args.errors else ""))
    print(f"{len(results) - len(failed)} of {len(paths)} frames integrated in "
          f"{elapsed:.2f} s")
    for r in failed:
        print(f"  {r['filename']}: {r['error']}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    raise SystemExit(main())
