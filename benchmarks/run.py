#!/usr/bin/env python3
"""quelvane performance suite: integration, table builds, batches and calibration on
synthetic data, measured against numpy / scipy baselines taken in the same run.

Usage:
    python benchmarks/run.py [--quick] [--output PATH] [--threads N] [--repeat N]
                             [--sections integrate,batch,hdf5,calibrate,robust,numpy]

Prints a table (every time also as a ratio to the baselines) and a PASS/FAIL line per
performance target, and writes everything to a JSON file (default
benchmarks/results.json). Each lookup-table build runs in a fresh subprocess so that
its peak resident memory can be read in isolation.
"""
from __future__ import annotations

import argparse
import datetime as _dt
import gc
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# numpy's BLAS threads would only compete with quelvane's workers for the cores; none of
# the baselines uses BLAS. Set before numpy loads; inherited by the build subprocesses.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import synthetic  # noqa: E402

MIB = 1024.0 * 1024.0
TABLE_METHODS = ("counting", "pixel_split", "supersampled")
# The 2-D tables built from the chi of every pixel centre.
CHI_TABLE_METHODS = ("counting",)
ALL_METHODS = ("histogram",) + TABLE_METHODS
N_SS = 5
# First calls timed per pixel-splitting and supersampled child (fresh integrators); the
# first-call ratios use their median.
FIRST_CALL_RUNS = 3
# Nominal lean table layout used by the bandwidth target: 32-bit column + 64-bit weight
# per entry, 64-bit row pointer per bin.
TABLE_BYTES_PER_ENTRY = 12
# Name of the numpy baseline timed again alongside the masked integrations.
MASK_PHASE_BASELINE = "a_numpy_1d_mask_phase"
# Copy-bandwidth arrays: 256 MiB each, far beyond any cache.
COPY_ELEMENTS = 32 * 1024 * 1024
# Peak cap for the calibration image (the rings give about 10,000 maxima at 2048 x 2048).
PEAK_CAP = 50000
ROW_PTR_BYTES = 8


# --------------------------------------------------------------------------- helpers

def measure(fn, repeat: int, warmup: int = 1) -> dict:
    """Median and minimum wall time of `fn()` over `repeat` runs after `warmup` runs."""
    for _ in range(warmup):
        fn()
    times = []
    gc.collect()
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return {"median_s": statistics.median(times), "min_s": min(times), "runs": repeat}


def measure_interleaved(groups, repeat: int, errors: dict) -> dict:
    """Median wall times of many callables, measured round-robin.

    `groups` is a list of (prepare, {name: fn}); `prepare()` (untimed, may be None) runs
    before its group in every round. Interleaving spreads any background load of a shared
    machine evenly over all the variants, so their ratios stay meaningful. A callable that
    fails is dropped and its error recorded under its name.
    """
    times = {name: [] for _, fns in groups for name in fns}
    for round_no in range(repeat + 1):  # round 0 is the warm-up
        gc.collect()
        for prepare, fns in groups:
            if prepare is not None:
                prepare()
            for name, fn in fns.items():
                if name in errors:
                    continue
                try:
                    t0 = time.perf_counter()
                    fn()
                    elapsed = time.perf_counter() - t0
                except BaseException as exc:  # internal faults derive from BaseException
                    errors[name] = describe(exc)
                    continue
                if round_no:
                    times[name].append(elapsed)
    return {name: {"median_s": statistics.median(ts), "min_s": min(ts), "runs": len(ts)}
            for name, ts in times.items() if ts and name not in errors}


def once(fn) -> float:
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def cpu_once(fn) -> float:
    """CPU time of the process (every thread) over one call of `fn`."""
    t0 = time.process_time()
    fn()
    return time.process_time() - t0


def describe(exc: BaseException) -> str:
    return f"{type(exc).__name__}: {exc}"


def proc_status() -> dict:
    """VmRSS and VmHWM of this process in bytes."""
    out = {}
    with open("/proc/self/status") as fh:
        for line in fh:
            key = line.split(":", 1)[0]
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(line.split()[1]) * 1024
    return out


def reset_peak_rss() -> bool:
    """Restart the VmHWM high-water mark at the current RSS (Linux clear_refs value 5)."""
    try:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")
        return True
    except OSError:
        return False


def release_free_heap() -> None:
    """Hand freed heap memory back to the system (glibc malloc_trim), so that RSS after a
    build counts what the build keeps rather than what the allocator caches."""
    gc.collect()
    try:
        import ctypes

        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def machine_info() -> dict:
    model = platform.processor() or "unknown"
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem_total = None
    try:
        with open("/proc/meminfo") as fh:
            for line in fh:
                if line.startswith("MemTotal"):
                    mem_total = int(line.split()[1]) * 1024
                    break
    except OSError:
        pass
    try:
        affinity = len(os.sched_getaffinity(0))
    except AttributeError:
        affinity = os.cpu_count()
    info = {
        "load_average_at_start": list(os.getloadavg()),
        "cpu_model": model,
        "logical_cpus": os.cpu_count(),
        "cpus_available": affinity,
        "memory_bytes": mem_total,
        "platform": platform.platform(),
        "python": platform.python_version(),
        "numpy": np.__version__,
    }
    try:
        import scipy

        info["scipy"] = scipy.__version__
    except ImportError:
        info["scipy"] = None
    try:
        info["git_commit"] = subprocess.run(
            ["git", "rev-parse", "--short", "HEAD"], cwd=HERE, capture_output=True, text=True, timeout=10
        ).stdout.strip() or None
    except (OSError, subprocess.SubprocessError):
        info["git_commit"] = None
    return info


def module_location(module) -> str | None:
    """Where the measured module came from, relative to the repository when inside it
    (results files are shared, machine paths are not)."""
    path = getattr(module, "__file__", None)
    if path is None:
        return None
    path = Path(path).resolve()
    try:
        return str(path.relative_to(HERE.parent))
    except ValueError:
        return path.name


def log(msg: str) -> None:
    print(f"[bench] {msg}", file=sys.stderr, flush=True)


# --------------------------------------------------------------------------- configuration

def make_config(args) -> dict:
    size = 512 if args.quick else args.size
    return {
        "quick": bool(args.quick),
        "rows": size,
        "cols": size,
        "n_radial": 1000,
        "n_azimuthal": 360,
        "n_ss": N_SS,
        "repeat": args.repeat if args.repeat else (3 if args.quick else 7),
        "batch_count": 32,
        "threads": args.threads,
        "poni": synthetic.bench_geometry(size),
        "calibration_poni": synthetic.calibration_geometry(size),
        "unit": "2th_rad",
    }


def write_inputs(cfg: dict, workdir: Path) -> None:
    rows, cols = cfg["rows"], cfg["cols"]
    image = synthetic.render_rings(cfg["poni"], rows, cols, seed=1, ring_sigma_px=1.5, amplitude=800.0,
                                   background=40.0)
    np.save(workdir / "image.npy", image)
    np.save(workdir / "mask.npy", synthetic.detector_mask(rows, cols))


# --------------------------------------------------------------------------- child: one table build

def child_main(argv) -> None:
    """Run in a fresh process: build one table (or none, for histogram), then time the
    cached integrations that use it. Prints one JSON object on stdout."""
    p = argparse.ArgumentParser()
    p.add_argument("--method", required=True)
    p.add_argument("--dim", type=int, required=True)
    p.add_argument("--workdir", required=True)
    p.add_argument("--config", required=True)
    a = p.parse_args(argv)
    cfg = json.loads(Path(a.config).read_text())
    out = {"method": a.method, "dim": a.dim, "errors": {}}
    try:
        run_child(a.method, a.dim, Path(a.workdir), cfg, out)
    except BaseException as exc:  # internal faults derive from BaseException
        out["errors"]["child"] = describe(exc)
    print(json.dumps(out), flush=True)


def run_child(method: str, dim: int, workdir: Path, cfg: dict, out: dict) -> None:
    import quelvane as q

    q.set_pool_threads(cfg["threads"])
    out["pool_threads"] = q.pool_num_threads()
    image = np.load(workdir / "image.npy")
    mask = np.load(workdir / "mask.npy")
    repeat = cfg["repeat"]
    n, n_az = cfg["n_radial"], cfg["n_azimuthal"]

    # Geometry set-up: the first histogram call builds the per-pixel arrays; a cached
    # histogram call measures the rest of that first call. The chi of every pixel is built
    # only for calls that read it: for the table that does (counting 2-D) the
    # set-up call reads it through a sector spanning every angle, so that it counts with the
    # geometry, not with the table's build time and memory.
    integ = q.Integrator.from_poni_dict(cfg["poni"], method="histogram", unit=cfg["unit"])
    setup_kwargs = {"azimuthal_range": (-4.0, 4.0)} if dim == 2 and method in CHI_TABLE_METHODS else {}
    first = once(lambda: integ.integrate1d(image, n, **setup_kwargs))
    hist = measure(lambda: integ.integrate1d(image, n), repeat)
    out["geometry_s"] = max(first - hist["median_s"], 0.0)

    if dim == 1:
        call = lambda: integ.integrate1d(image, n)  # noqa: E731
    else:
        call = lambda: integ.integrate2d(image, n, n_az)  # noqa: E731

    if method == "pixel_split" and dim == 1:
        # The floor of a pixel-splitting build, timed right before it in this process.
        out["local_baselines"] = {"corner_two_theta_numpy": measure(
            lambda: synthetic.corner_two_theta(cfg["poni"], cfg["rows"], cfg["cols"]), 3)}
    if method in ("pixel_split", "supersampled"):
        # The corner geometry a first call cannot avoid (two-theta, and chi for 2-D maps).
        def corner_geometry():
            p1, p2 = synthetic.corner_grid(cfg["rows"], cfg["cols"])
            return synthetic.two_theta(cfg["poni"], p1, p2) if dim == 1 else synthetic.two_theta_chi(
                cfg["poni"], p1, p2)
        out.setdefault("local_baselines", {})["corner_geometry_numpy"] = measure(corner_geometry, 3)

    if method != "histogram":
        integ.set_method(method, n_ss=cfg["n_ss"])
        release_free_heap()
        rss_before = proc_status()["VmRSS"]
        hwm_reset = reset_peak_rss()
        out["first_call_s"] = once(call)
        peak = proc_status()["VmHWM"]
        release_free_heap()
        status = {**proc_status(), "VmHWM": peak}
        out["rss_before_bytes"] = rss_before
        out["peak_extra_bytes"] = status["VmHWM"] - rss_before if hwm_reset else None
        out["retained_bytes"] = status["VmRSS"] - rss_before
        out["ru_maxrss_bytes"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        out["peak_method"] = "VmHWM after reset (clear_refs 5)" if hwm_reset else "unavailable"
        if method in ("pixel_split", "supersampled"):
            # The first call again on fresh integrators (geometry and table built anew), so
            # that the first-call ratios rest on a median rather than on one call, which a
            # busy machine can slow several times over.
            totals = [out["first_call_s"] + out["geometry_s"]]
            for _ in range(FIRST_CALL_RUNS - 1):
                fresh = q.Integrator.from_poni_dict(cfg["poni"], method="histogram", unit=cfg["unit"])
                geometry = max(once(lambda: fresh.integrate1d(image, n, **setup_kwargs)) - hist["median_s"], 0.0)
                fresh.set_method(method, n_ss=cfg["n_ss"])
                if dim == 1:
                    totals.append(once(lambda: fresh.integrate1d(image, n)) + geometry)
                else:
                    totals.append(once(lambda: fresh.integrate2d(image, n, n_az)) + geometry)
                del fresh
                release_free_heap()
            out["first_call_total_s"] = totals
            # CPU time of whole first calls (geometry, table, one integration) on fresh
            # integrators of the method, and of numpy's corner geometry: a busy machine
            # stretches wall times, CPU times far less.
            # The calling thread's own CPU time beside it shows how evenly the call
            # spreads over the pool (one half of the CPU each on two threads).
            cpu, own = [], []
            for _ in range(FIRST_CALL_RUNS):
                fresh = q.Integrator.from_poni_dict(cfg["poni"], method=method, unit=cfg["unit"], n_ss=cfg["n_ss"])
                thread0 = time.thread_time()
                cpu.append(cpu_once(lambda: fresh.integrate1d(image, n) if dim == 1 else fresh.integrate2d(image, n, n_az)))
                own.append(time.thread_time() - thread0)
                del fresh
                release_free_heap()
            out["first_call_cpu_s"] = cpu
            out["first_call_calling_thread_cpu_s"] = own
            out["corner_geometry_numpy_cpu_s"] = [cpu_once(corner_geometry) for _ in range(FIRST_CALL_RUNS)]

    variants = [("plain", {}), ("errors", {"errors": True})]
    if dim == 1:
        variants.append(("azimuthal_std", {"azimuthal_std": True}))

    def variant_fns(suffix):
        fns = {}
        for name, kwargs in variants:
            if dim == 1:
                fns[name + suffix] = lambda kw=kwargs: integ.integrate1d(image, n, **kw)
            else:
                fns[name + suffix] = lambda kw=kwargs: integ.integrate2d(image, n, n_az, **kw)
        return fns

    # The 1-D baselines run interleaved with the integrations in this same process, so the
    # target ratios do not depend on what else the machine did meanwhile.
    inputs = dict(np.load(workdir / "baseline_inputs.npz"))
    baselines = baseline_functions(cfg, inputs, image, with_2d=False,
                                   with_scipy=(method == "pixel_split" and dim == 1))
    if method == "pixel_split" and dim == 1:
        src = np.ones(COPY_ELEMENTS)
        dst = np.empty_like(src)
        baselines["c_copy"] = lambda: np.copyto(dst, src)
    if method != "histogram" and dim == 1:
        # Read rate of the pool's threads, each summing its share of a large array
        # (numpy releases the interpreter lock in the reduction).
        read_src = np.ones(COPY_ELEMENTS)
        n_readers = max(1, q.pool_num_threads())
        parts = np.array_split(read_src, n_readers)
        from concurrent.futures import ThreadPoolExecutor
        readers = ThreadPoolExecutor(n_readers)
        baselines["c_read_threads"] = lambda: list(readers.map(np.add.reduce, parts))
    measured = measure_interleaved([(None, {**variant_fns(""), **baselines})], repeat, out["errors"])
    # Masked calls in a second phase rather than toggling the mask between calls: a mask
    # change may invalidate what the integrator derives from table, correction and mask,
    # and users do not change masks between images. The numpy baseline runs again here so
    # the masked times have a reference taken under the same machine load.
    try:
        integ.set_mask(mask)
        baselines[MASK_PHASE_BASELINE] = baselines["a_numpy_1d"]
        measured.update(measure_interleaved(
            [(None, {MASK_PHASE_BASELINE: baselines["a_numpy_1d"], **variant_fns("+mask")})], repeat, out["errors"]))
    except BaseException as exc:
        out["errors"]["set_mask"] = describe(exc)
    out["timings"] = {k: v for k, v in measured.items() if k not in baselines}
    out.setdefault("local_baselines", {}).update({k: v for k, v in measured.items() if k in baselines})
    if "c_read_threads" in out["local_baselines"]:
        rd = out["local_baselines"]["c_read_threads"]
        rd["bytes_read"] = COPY_ELEMENTS * 8
        rd["bandwidth_Bps"] = rd["bytes_read"] / rd["median_s"]
    if "c_copy" in out["local_baselines"]:
        cp = out["local_baselines"]["c_copy"]
        cp["bytes_moved"] = 2 * COPY_ELEMENTS * 8
        cp["bandwidth_Bps"] = cp["bytes_moved"] / cp["median_s"]
    if method != "histogram" and "plain" in out["timings"]:
        out["build_s"] = max(out["first_call_s"] - out["timings"]["plain"]["median_s"], 0.0)


def run_children(cfg: dict, workdir: Path) -> dict:
    cfg_path = workdir / "config.json"
    cfg_path.write_text(json.dumps(cfg))
    results = {}
    for method in ALL_METHODS:
        for dim in (1, 2):
            key = f"{method}_{dim}d"
            log(f"integration {key} (fresh process)")
            cmd = [sys.executable, str(Path(__file__).resolve()), "--child", "--method", method, "--dim", str(dim),
                   "--workdir", str(workdir), "--config", str(cfg_path)]
            try:
                proc = subprocess.run(cmd, capture_output=True, text=True, timeout=900)
                lines = [ln for ln in proc.stdout.splitlines() if ln.strip()]
                if lines:
                    results[key] = json.loads(lines[-1])
                else:
                    results[key] = {"errors": {"child": f"exit {proc.returncode}: {proc.stderr.strip()[-500:]}"}}
            except (subprocess.SubprocessError, json.JSONDecodeError) as exc:
                results[key] = {"errors": {"child": describe(exc)}}
            errs = results[key].get("errors")
            if errs:
                log(f"  {key}: {errs}")
    return results


# --------------------------------------------------------------------------- baselines

def baseline_inputs(cfg: dict) -> dict:
    """What a numpy user precomputes once: bin index per pixel (1-D and 2-D) and the
    solid-angle normalisation."""
    rows, cols = cfg["rows"], cfg["cols"]
    n, n_az = cfg["n_radial"], cfg["n_azimuthal"]
    p1, p2 = synthetic.centre_grid(rows, cols)
    tth, chi = synthetic.two_theta_chi(cfg["poni"], p1, p2)
    idx, _, _ = synthetic.counting_bins(tth.ravel(), n)
    aidx, _, _ = synthetic.counting_bins(chi.ravel(), n_az)
    return {"idx": idx, "idx2": idx + n * aidx, "norm": synthetic.solid_angle(cfg["poni"], rows, cols).ravel()}


def baseline_functions(cfg: dict, inputs: dict, image: np.ndarray, with_2d: bool = True,
                       with_scipy: bool = True) -> dict:
    """The baseline integrations (a) numpy bincount and (b) scipy CSR matvec, as callables."""
    n, n_az = cfg["n_radial"], cfg["n_azimuthal"]
    idx, idx2, norm = inputs["idx"], inputs["idx2"], inputs["norm"]
    flat = image.ravel()

    def numpy_1d():
        s = np.bincount(idx, weights=flat, minlength=n)
        c = np.bincount(idx, weights=norm, minlength=n)
        with np.errstate(invalid="ignore", divide="ignore"):
            return s / c

    def numpy_1d_errors():
        s = np.bincount(idx, weights=flat, minlength=n)
        c = np.bincount(idx, weights=norm, minlength=n)
        v = np.bincount(idx, weights=np.maximum(flat, 0.0), minlength=n)
        with np.errstate(invalid="ignore", divide="ignore"):
            return s / c, np.sqrt(v) / c

    def numpy_2d():
        s = np.bincount(idx2, weights=flat, minlength=n * n_az)
        c = np.bincount(idx2, weights=norm, minlength=n * n_az)
        with np.errstate(invalid="ignore", divide="ignore"):
            return s / c

    fns = {"a_numpy_1d": numpy_1d, "a_numpy_1d_errors": numpy_1d_errors}
    if with_2d:
        fns["a_numpy_2d"] = numpy_2d
    if not with_scipy:
        return fns
    try:
        import scipy.sparse as sp
    except ImportError:
        return fns
    npix = flat.size
    ones = np.ones(npix)
    m1 = sp.csr_matrix((ones, (idx, np.arange(npix))), shape=(n, npix))

    def scipy_1d():
        with np.errstate(invalid="ignore", divide="ignore"):
            return (m1 @ flat) / (m1 @ norm)

    def scipy_1d_errors():
        s, c, v = m1 @ flat, m1 @ norm, m1 @ np.maximum(flat, 0.0)
        with np.errstate(invalid="ignore", divide="ignore"):
            return s / c, np.sqrt(v) / c

    fns["b_scipy_1d"] = scipy_1d
    fns["b_scipy_1d_errors"] = scipy_1d_errors
    if with_2d:
        m2 = sp.csr_matrix((ones, (idx2, np.arange(npix))), shape=(n * n_az, npix))

        def scipy_2d():
            with np.errstate(invalid="ignore", divide="ignore"):
                return (m2 @ flat) / (m2 @ norm)

        fns["b_scipy_2d"] = scipy_2d
    return fns


def run_baselines(cfg: dict, image: np.ndarray, repeat: int, workdir: Path) -> dict:
    rows, cols = cfg["rows"], cfg["cols"]
    poni = cfg["poni"]
    flat = image.ravel()
    inputs = baseline_inputs(cfg)
    np.savez(workdir / "baseline_inputs.npz", **inputs)
    errors = {}
    out = measure_interleaved([(None, baseline_functions(cfg, inputs, image))], repeat, errors)
    if errors:
        out["errors"] = errors

    # Memory floor: one read of the image, and copy bandwidth on arrays far beyond cache.
    out["c_read_image"] = measure(lambda: np.add.reduce(flat), repeat)
    out["c_read_image"]["bandwidth_Bps"] = flat.nbytes / out["c_read_image"]["median_s"]
    src = np.ones(COPY_ELEMENTS)
    dst = np.empty_like(src)
    cp = measure(lambda: np.copyto(dst, src), max(3, repeat // 2))
    cp["bytes_moved"] = 2 * src.nbytes  # read + write
    cp["bandwidth_Bps"] = cp["bytes_moved"] / cp["median_s"]
    out["c_copy"] = cp
    del src, dst

    out["corner_two_theta_numpy"] = measure(lambda: synthetic.corner_two_theta(poni, rows, cols), max(3, repeat // 2))
    return out


def cpu_per_frame(fns: dict, frames: int, errors: dict, runs: int = 2) -> dict:
    """Process CPU time (every thread) per frame of each batch callable, the least of `runs`.

    When both cores are busy, as they are for a batch from memory, throughput cannot beat
    the ratio of these: the CPU a file's decoding adds bounds the file/memory ratio however
    well the work overlaps, and on a shared machine wall ratios follow it."""
    out = {}
    for name, fn in fns.items():
        if name in errors:
            continue
        best = None
        for _ in range(runs):
            c0 = time.process_time()
            fn()
            spent = time.process_time() - c0
            best = spent if best is None else min(best, spent)
        out[name] = best / frames
    return out


# --------------------------------------------------------------------------- batch

def run_batch(cfg: dict, image: np.ndarray, workdir: Path) -> dict:
    import quelvane as q

    out = {"errors": {}}
    repeat = max(3, cfg["repeat"] // 2)
    n = cfg["n_radial"]
    count = cfg["batch_count"]
    distinct = [image] + [
        np.random.default_rng(100 + i).poisson(np.maximum(image, 0.0)).astype(np.float64) for i in range(3)
    ]
    arrays = [distinct[i % len(distinct)] for i in range(count)]
    try:
        integ = q.Integrator.from_poni_dict(cfg["poni"], unit=cfg["unit"])
        integ.integrate1d(image, n)  # geometry and table, shared by the batches below
    except BaseException as exc:
        out["errors"]["single"] = describe(exc)
        return out
    fns = {"single": lambda: integ.integrate1d(image, n), "arrays": lambda: integ.batch1d(arrays, n)}
    paths = []
    paths_to_remove = []
    try:
        import tifffile

        for i in range(count):
            path = workdir / f"frame_{i:03d}.tif"
            # Detector counts as 32-bit integers, the common on-disk form.
            tifffile.imwrite(path, distinct[i % len(distinct)].astype(np.int32))
            paths.append(str(path))
        fns["tiff"] = lambda: integ.batch1d(paths, n)
        # The same frames Deflate-compressed in 64 strips, as detector software often writes them.
        deflate_paths = []
        for i in range(count):
            path = workdir / f"frame_{i:03d}_deflate.tif"
            tifffile.imwrite(path, distinct[i % len(distinct)].astype(np.int32), compression="zlib",
                             rowsperstrip=max(1, cfg["rows"] // 64))
            deflate_paths.append(str(path))
        paths_to_remove = deflate_paths
        fns["tiff_deflate"] = lambda: integ.batch1d(deflate_paths, n)
        # One file per CPU at a time, one thread each, against the default plan.
        workers = len(os.sched_getaffinity(0))
        fns["tiff_one_thread_per_file"] = lambda: integ.batch1d(paths, n, num_workers=workers, num_threads=1)
    except ImportError as exc:
        out["errors"]["tiff"] = describe(exc)
    for kind in ("arrays", "tiff"):
        if kind not in fns:
            continue
        try:
            first = (arrays if kind == "arrays" else paths)[:2]
            res = integ.batch1d(first, n)
            if not (len(res) == 2 and all(r.is_ok() for r in res)):
                out["errors"][kind] = f"batch results not ok: {[repr(r) for r in res]}"[:300]
        except BaseException as exc:
            out["errors"][kind] = describe(exc)
    # Single calls and both batches interleaved, so background load hits all alike.
    measured = measure_interleaved([(None, fns)], repeat, out["errors"])
    batch_fns = {k: f for k, f in fns.items() if k in ("arrays", "tiff", "tiff_deflate")}
    cpu = cpu_per_frame(batch_fns, count, out["errors"])
    if "single" in measured:
        out["single_cached_s"] = measured["single"]["median_s"]
    for kind in ("arrays", "tiff", "tiff_one_thread_per_file", "tiff_deflate"):
        if kind in measured:
            t = measured[kind]
            out[kind] = {**t, "frames": count, "fps": count / t["median_s"]}
            if kind in cpu:
                out[kind]["cpu_per_frame_s"] = cpu[kind]
    if "tiff" in out:
        per_thread = len(os.sched_getaffinity(0)) // 2
        out["tiff"].update(file_bytes=os.path.getsize(paths[0]), note="files written just before (page cache warm)",
                           plan=f"default: num_threads=2, num_workers={1 if per_thread < 2 else per_thread - 1}")
    if "tiff_one_thread_per_file" in out:
        out["tiff_one_thread_per_file"].update(
            note=f"num_workers={len(os.sched_getaffinity(0))}, num_threads=1",
            plan=f"num_workers={len(os.sched_getaffinity(0))}, num_threads=1")
    for path in paths + paths_to_remove:
        os.unlink(path)
    return out


# --------------------------------------------------------------------------- robust averages

ROBUST_METHODS = ("pixel_split", "counting")


def robust_image(image: np.ndarray) -> np.ndarray:
    """The benchmark frame with zingers on 0.1 % of its pixels, as a real frame has."""
    spoiled = image.copy()
    rng = np.random.default_rng(11)
    hits = rng.choice(spoiled.size, size=spoiled.size // 1000, replace=False)
    spoiled.ravel()[hits] += rng.uniform(1e4, 5e4, hits.size)
    return spoiled


def run_robust(cfg: dict, image: np.ndarray) -> dict:
    """Sigma clipping (3 passes) and the median against the cached integrate1d with errors,
    on the same cached table, timed interleaved."""
    import quelvane as q

    out = {"errors": {}}
    n = cfg["n_radial"]
    frame = robust_image(image)
    groups = []
    for method in ROBUST_METHODS:
        try:
            integ = q.Integrator.from_poni_dict(cfg["poni"], unit=cfg["unit"], method=method)
            integ.integrate1d(frame, n, errors=True)  # geometry and table
        except BaseException as exc:
            out["errors"][method] = describe(exc)
            continue
        groups.append((None, {
            f"{method} integrate1d errors": lambda i=integ: i.integrate1d(frame, n, errors=True),
            f"{method} sigma_clip1d 3 passes": lambda i=integ: i.sigma_clip1d(frame, n, max_iter=3),
            # The gather of the samples alone (summed, nothing rejected): what every robust call pays.
            f"{method} sigma_clip1d 0 passes": lambda i=integ: i.sigma_clip1d(frame, n, max_iter=0),
            f"{method} sigma_clip1d 3 passes azimuthal": lambda i=integ: i.sigma_clip1d(
                frame, n, max_iter=3, error_model="azimuthal"),
            f"{method} sigma_clip1d 3 passes mean centre": lambda i=integ: i.sigma_clip1d(
                frame, n, max_iter=3, centre="mean"),
            f"{method} sigma_clip1d 3 passes azimuthal mean centre": lambda i=integ: i.sigma_clip1d(
                frame, n, max_iter=3, error_model="azimuthal", centre="mean"),
            f"{method} median1d": lambda i=integ: i.median1d(frame, n),
            f"{method} median1d 0.2-0.8": lambda i=integ: i.median1d(frame, n, quantiles=(0.2, 0.8)),
        }))
    measured = measure_interleaved(groups, max(3, cfg["repeat"]), out["errors"])
    out.update(measured)
    return out


def report_robust(rep: "Report", robust: dict) -> None:
    if not robust:  # section not run
        return
    for name, t in robust.items():
        if name != "errors":
            rep.time("robust", name, t["median_s"])
    for label, err in robust.get("errors", {}).items():
        rep.rows.append({"group": "robust", "name": label, "value": "error", "unit": "", "x_numpy_a": None,
                         "x_scipy_b": None, "x_read_c": None, "note": err[:120]})

    def ratio(method, name):
        base = robust.get(f"{method} integrate1d errors")
        t = robust.get(f"{method} {name}")
        return t["median_s"] / base["median_s"] if t and base else None

    for method in ROBUST_METHODS:
        rep.target(f"{method} sigma_clip1d 3 passes / cached integrate1d errors",
                   ratio(method, "sigma_clip1d 3 passes"), 3.0)
        rep.target(f"{method} median1d / cached integrate1d errors", ratio(method, "median1d"), 5.0)
        for name, label in (("sigma_clip1d 0 passes", "sigma_clip1d 0 passes (gather)"),
                            ("sigma_clip1d 3 passes mean centre", "sigma_clip1d 3 passes mean centre"),
                            ("sigma_clip1d 3 passes azimuthal mean centre",
                             "sigma_clip1d 3 passes azimuthal mean centre")):
            value = ratio(method, name)
            if value is not None:
                rep.value("robust", f"{method} {label} / cached integrate1d errors", value, "x")


# --------------------------------------------------------------------------- HDF5 stacks

HDF5_FRAMES = 200  # frames of the compressed stack
HDF5_SIDE = 1024   # frame side: 200 frames at 2048 x 2048 would not fit beside their arrays


def run_hdf5(cfg: dict, image: np.ndarray, workdir: Path) -> dict:
    """batch1d over a 200-frame compressed HDF5 stack (one chunk per frame, as detectors write
    them) against the same frames given as arrays from memory."""
    import quelvane as q

    out = {"errors": {}}
    try:
        import h5py
    except ImportError as exc:
        out["errors"]["h5py"] = describe(exc)
        return out
    side = min(cfg["rows"], cfg["cols"], HDF5_SIDE)
    n = cfg["n_radial"]
    first = np.ascontiguousarray(image[:side, :side])
    distinct = [first] + [
        np.random.default_rng(200 + i).poisson(np.maximum(first, 0.0)).astype(np.float64) for i in range(3)
    ]
    arrays = [distinct[i % len(distinct)] for i in range(HDF5_FRAMES)]
    filters = {"gzip": dict(compression="gzip", compression_opts=1)}
    try:
        import hdf5plugin

        filters = {"bitshuffle_lz4": dict(hdf5plugin.Bitshuffle(cname="lz4")), **filters}
    except ImportError as exc:
        out["errors"]["bitshuffle_lz4"] = describe(exc)
    paths = {}
    for name, options in filters.items():
        path = workdir / f"stack_{name}.h5"
        try:
            with h5py.File(path, "w") as f:
                ds = f.create_dataset("entry/data/data", shape=(HDF5_FRAMES, side, side), dtype=np.int32,
                                      chunks=(1, side, side), **options)
                # Stored rows are the arrays' rows reversed: files load bottom row first.
                stored = [np.flipud(d).astype(np.int32) for d in distinct]
                for i in range(HDF5_FRAMES):
                    ds[i] = stored[i % len(stored)]
            paths[name] = f"{path}::/entry/data/data"
            out[f"{name}_file_bytes"] = os.path.getsize(path)
        except BaseException as exc:
            out["errors"][name] = describe(exc)
    try:
        integ = q.Integrator.from_poni_dict(cfg["poni"], unit=cfg["unit"])
        integ.integrate1d(first, n)  # geometry and table, shared by the batches below
        for name, path in paths.items():
            res = integ.batch1d([path], n)
            if len(res) != HDF5_FRAMES or not all(r.is_ok() for r in res):
                raise RuntimeError(f"{name}: {[repr(r) for r in res if not r.is_ok()][:2]}")
            if res[1].result.intensity != integ.integrate1d(distinct[1], n).intensity:
                raise RuntimeError(f"{name}: frame 1 does not integrate as its array")
    except BaseException as exc:
        out["errors"]["integrate"] = describe(exc)
        return out
    fns = {"arrays": lambda: integ.batch1d(arrays, n)}
    for name, path in paths.items():
        fns[name] = lambda path=path: integ.batch1d([path], n)
    measured = measure_interleaved([(None, fns)], 3, out["errors"])
    cpu = cpu_per_frame(fns, HDF5_FRAMES, out["errors"])
    for kind, t in measured.items():
        out[kind] = {**t, "frames": HDF5_FRAMES, "fps": HDF5_FRAMES / t["median_s"], "side": side}
        if kind in cpu:
            out[kind]["cpu_per_frame_s"] = cpu[kind]
    for path in paths.values():
        os.unlink(path.split("::")[0])
    return out


# --------------------------------------------------------------------------- calibration

def run_calibration(cfg: dict) -> dict:
    import quelvane as q

    out = {"errors": {}}
    rows, cols = cfg["rows"], cfg["cols"]
    poni = cfg["calibration_poni"]
    image = synthetic.render_rings(poni, rows, cols, seed=3, ring_sigma_px=1.5, amplitude=2000.0, background=50.0)
    calibrant = None
    try:
        calibrant = q.Calibrant.from_d_spacings("fcc a=5.4117", synthetic.fcc_d_spacings())
    except BaseException as exc:
        out["errors"]["calibrant"] = describe(exc)
    peaks = None
    try:
        peaks_holder = {}
        # The default cap (5000) keeps the first peaks in raster order, i.e. only the upper
        # part of the rings of a 2048 x 2048 image; lift it so calibration sees whole rings.
        t = once(lambda: peaks_holder.setdefault("p", q.find_peaks_image(image, max_peaks=PEAK_CAP)))
        peaks = peaks_holder["p"]
        out["find_peaks_image"] = {"s": t, "n_peaks": len(peaks)}
    except BaseException as exc:
        out["errors"]["find_peaks_image"] = describe(exc)
    if peaks is None or calibrant is None:
        return out
    for method in ("radial", "grid"):
        try:
            holder = {}
            t = once(lambda: holder.setdefault("r", q.auto_calibrate(
                peaks, calibrant, poni["wavelength"], poni["pixel1"], poni["pixel2"], method=method)))
            r = holder["r"]
            got = r.poni
            out[method] = {
                "s": t,
                "rms_rad": r.rms_rad,
                "n_iter": r.n_iter,
                "detected": r.n_detected_ellipses,
                "identified": r.n_identified_ellipses,
                "distance_error_m": got["distance"] - poni["distance"],
                "poni1_error_m": got["poni1"] - poni["poni1"],
                "poni2_error_m": got["poni2"] - poni["poni2"],
            }
        except BaseException as exc:
            out["errors"][method] = describe(exc)
    return out


# --------------------------------------------------------------------------- report

class Report:
    def __init__(self, baselines: dict):
        self.rows = []
        self.targets = []
        self.a = baselines.get("a_numpy_1d", {}).get("median_s")
        self.b = baselines.get("b_scipy_1d", {}).get("median_s")
        self.c = baselines.get("c_read_image", {}).get("median_s")

    def time(self, group: str, name: str, seconds, note: str = "", a=None, b=None) -> None:
        """A timing row; `a` and `b` override the baselines with ones from the same process."""
        if seconds is None:
            return
        a = a or self.a
        b = b or self.b
        ratios = {
            "x_numpy_a": seconds / a if a else None,
            "x_scipy_b": seconds / b if b else None,
            "x_read_c": seconds / self.c if self.c else None,
        }
        self.rows.append({"group": group, "name": name, "value": seconds * 1e3, "unit": "ms", **ratios,
                          "note": note})

    def value(self, group: str, name: str, value, unit: str, note: str = "") -> None:
        if value is None:
            return
        self.rows.append({"group": group, "name": name, "value": value, "unit": unit, "x_numpy_a": None,
                          "x_scipy_b": None, "x_read_c": None, "note": note})

    def target(self, name: str, measured, limit: float, kind: str = "max", note: str = "") -> None:
        if measured is None:
            self.targets.append({"target": name, "measured": None, "limit": limit, "kind": kind,
                                 "status": "N/A", "note": note or "not measured"})
            return
        ok = measured <= limit if kind == "max" else measured >= limit
        self.targets.append({"target": name, "measured": measured, "limit": limit, "kind": kind,
                             "status": "PASS" if ok else "FAIL", "note": note})

    def print(self, header: str) -> None:
        print(header)
        fmt = "{:<12} {:<44} {:>12} {:<6} {:>9} {:>9} {:>9}  {}"
        print(fmt.format("group", "measurement", "value", "unit", "x(a)", "x(b)", "x(c)", "note"))
        print("-" * 120)

        def r(x):
            return "" if x is None else f"{x:.3g}"

        for row in self.rows:
            v = row["value"]
            vs = f"{v:.4g}" if isinstance(v, float) else str(v)
            print(fmt.format(row["group"], row["name"], vs, row["unit"], r(row["x_numpy_a"]), r(row["x_scipy_b"]),
                             r(row["x_read_c"]), row["note"]))
        print()
        print("Targets")
        print("-" * 120)
        for t in self.targets:
            rel = "<=" if t["kind"] == "max" else ">="
            meas = "n/a" if t["measured"] is None else f"{t['measured']:.3g}"
            print(f"{t['status']:<5} {t['target']:<68} measured {meas:>9} {rel} {t['limit']:<6g} {t['note']}")


RESULT_ARRAYS = ("intensity_array", "errors_array", "count_array", "radial_array", "azimuthal_array",
                 "azimuthal_std_array")


def run_numpy_read(cfg: dict, image: np.ndarray) -> dict:
    """Reading every array of a cached n_radial x n_azimuthal cake with errors as NumPy, against
    the integration that made it (same process, interleaved); the list attributes converted with
    numpy.asarray are timed too, for reference."""
    import quelvane as q

    n, n_az = cfg["n_radial"], cfg["n_azimuthal"]
    out: dict = {"n_radial": n, "n_azimuthal": n_az, "errors": {}}
    try:
        ai = q.Integrator.from_poni_dict(cfg["poni"], method="pixel_split", unit=cfg["unit"])
        result = ai.integrate2d(image, n, n_az, errors=True)  # builds the table

        def read_arrays():
            return [getattr(result, name) for name in RESULT_ARRAYS]

        def read_lists():
            return [np.asarray(result.intensity), np.asarray(result.errors)]

        times = measure_interleaved([(None, {"integrate": lambda: ai.integrate2d(image, n, n_az, errors=True),
                                             "arrays": read_arrays, "lists": read_lists})],
                                    max(cfg["repeat"], 5), out["errors"])
        out.update({k: v["median_s"] for k, v in times.items()})
    except Exception as exc:  # reported, not fatal: the other sections still run
        out["errors"]["numpy_read"] = describe(exc)
    return out


def add_numpy_read(rep, res: dict) -> None:
    n, n_az = res.get("n_radial"), res.get("n_azimuthal")
    integrate, arrays, lists = res.get("integrate"), res.get("arrays"), res.get("lists")
    if integrate:
        rep.time("numpy", f"cached integrate2d {n}x{n_az} + errors", integrate)
    if arrays:
        rep.time("numpy", f"read all {len(RESULT_ARRAYS)} result arrays", arrays)
    if lists:
        rep.time("numpy", "numpy.asarray of intensity + errors lists", lists, "the list attributes, for reference")
    rep.target(f"reading every array of a {n}x{n_az} result / its integration",
               arrays / integrate if (arrays and integrate) else None, 0.01)
    for label, err in res.get("errors", {}).items():
        rep.rows.append({"group": "numpy", "name": label, "value": "error", "unit": "", "x_numpy_a": None,
                         "x_scipy_b": None, "x_read_c": None, "note": err[:80]})


def bytes_per_entry(res: dict, entries, bins: int):
    """Table bytes per entry: RSS kept by the build, less the row pointers, per entry."""
    retained = res.get("retained_bytes")
    if retained is None or not entries:
        return None
    return (retained - ROW_PTR_BYTES * (bins + 1)) / entries


def build_report(cfg, machine, baselines, entries, children, batch, calib, hdf5=None) -> Report:
    rep = Report(baselines)
    n, n_az = cfg["n_radial"], cfg["n_azimuthal"]
    pixels = cfg["rows"] * cfg["cols"]

    def n_bins(dim):
        return n if dim == 1 else n * n_az

    # Baselines themselves.
    for key, label in (("a_numpy_1d", "(a) numpy bincount 1-D"), ("a_numpy_1d_errors", "(a) numpy bincount 1-D + errors"),
                       ("a_numpy_2d", "(a) numpy bincount 2-D"), ("b_scipy_1d", "(b) scipy CSR matvec 1-D"),
                       ("b_scipy_1d_errors", "(b) scipy CSR matvec 1-D + errors"),
                       ("b_scipy_2d", "(b) scipy CSR matvec 2-D"), ("c_read_image", "(c) numpy.add.reduce of image"),
                       ("corner_two_theta_numpy", "numpy two-theta at pixel corners")):
        if key in baselines:
            rep.time("baseline", label, baselines[key]["median_s"])
    if "c_copy" in baselines:
        rep.value("baseline", "(c) numpy.copyto bandwidth", baselines["c_copy"]["bandwidth_Bps"] / 1e9, "GB/s",
                  "bytes read + written / time, single thread")
    if "c_read_image" in baselines:
        rep.value("baseline", "(c) image read bandwidth", baselines["c_read_image"]["bandwidth_Bps"] / 1e9, "GB/s")

    # Integration, per method and dimension.
    for method in ALL_METHODS:
        for dim in (1, 2):
            key = f"{method}_{dim}d"
            res = children.get(key, {})
            grp = f"{method[:12]}"
            if dim == 1 and "geometry_s" in res and method == "histogram":
                rep.time("geometry", "per-pixel geometry set-up (first call)", res["geometry_s"])
            local = {k: v.get("median_s") for k, v in res.get("local_baselines", {}).items()}
            la, lb = local.get("a_numpy_1d"), local.get("b_scipy_1d")
            if "first_call_s" in res:
                rep.time(grp, f"{dim}-D first call (table build + integrate)", res["first_call_s"], a=la, b=lb)
            if "build_s" in res:
                rep.time(grp, f"{dim}-D table build (first - cached)", res["build_s"], a=la, b=lb)
            for label, t in res.get("timings", {}).items():
                masked_a = local.get(MASK_PHASE_BASELINE) if label.endswith("+mask") else None
                rep.time(grp, f"{dim}-D cached integrate {label}", t["median_s"], a=masked_a or la,
                         b=None if masked_a else lb)
            for label, t in local.items():
                if label != "c_copy":
                    rep.time(grp, f"{dim}-D same-process baseline {label}", t, a=la, b=lb)
            if res.get("peak_extra_bytes") is not None:
                rep.value(grp, f"{dim}-D build extra peak RSS", res["peak_extra_bytes"] / MIB, "MiB",
                          res.get("peak_method", ""))
            if "retained_bytes" in res:
                rep.value(grp, f"{dim}-D RSS retained after build", res["retained_bytes"] / MIB, "MiB")
                ent = entries.get(key)
                if ent:
                    rep.value(grp, f"{dim}-D table entries (numpy count)", ent, "",
                              "one per pixel" if method == "counting" else "bins met by each pixel (numpy model)")
                    rep.value(grp, f"{dim}-D table bytes per entry", bytes_per_entry(res, ent, n_bins(dim)), "B",
                              "(retained RSS - 8 B/bin row pointers) / entries")
            for label, err in res.get("errors", {}).items():
                rep.rows.append({"group": grp, "name": f"{dim}-D {label}", "value": "error", "unit": "",
                                 "x_numpy_a": None, "x_scipy_b": None, "x_read_c": None, "note": err[:80]})

    # Effective bandwidth of the cached 1-D kernels.
    copy_bw = baselines.get("c_copy", {}).get("bandwidth_Bps")
    eff = {}
    for method in TABLE_METHODS:
        res = children.get(f"{method}_1d", {})
        t = res.get("timings", {}).get("plain", {}).get("median_s")
        ent = entries.get(f"{method}_1d")
        if t and ent:
            moved = TABLE_BYTES_PER_ENTRY * ent + ROW_PTR_BYTES * (n + 1) + 8 * pixels
            eff[method] = moved / t
            rep.value(method[:12], "1-D cached effective bandwidth", moved / t / 1e9, "GB/s",
                      "(12 B/entry + 8 B/bin + 8 B/pixel image) / time")

    # Batch.
    if "single_cached_s" in batch:
        rep.time("batch", "single cached integrate1d (reference)", batch["single_cached_s"])
    for kind in ("arrays", "tiff", "tiff_one_thread_per_file", "tiff_deflate"):
        if kind in batch:
            b = batch[kind]
            rep.value("batch", f"batch1d {b['frames']} {kind}: throughput", b["fps"], "fr/s",
                      b.get("note", ""))
            rep.time("batch", f"batch1d {b['frames']} {kind}: per frame", b["median_s"] / b["frames"])
    for label, err in batch.get("errors", {}).items():
        rep.rows.append({"group": "batch", "name": label, "value": "error", "unit": "", "x_numpy_a": None,
                         "x_scipy_b": None, "x_read_c": None, "note": err[:80]})

    # Calibration.
    if "find_peaks_image" in calib:
        rep.time("calibrate", "find_peaks_image", calib["find_peaks_image"]["s"],
                 f"{calib['find_peaks_image']['n_peaks']} peaks")
    for method in ("radial", "grid"):
        if method in calib:
            c = calib[method]
            rep.time("calibrate", f"auto_calibrate method={method}", c["s"],
                     f"rms {c['rms_rad']:.2e} rad, detected {c['detected']}, identified {c['identified']}, "
                     f"d err {c['distance_error_m'] * 1e3:.3f} mm")
    for label, err in calib.get("errors", {}).items():
        rep.rows.append({"group": "calibrate", "name": label, "value": "error", "unit": "", "x_numpy_a": None,
                         "x_scipy_b": None, "x_read_c": None, "note": err[:80]})

    # Targets.
    def cached(method, dim, label="plain"):
        return children.get(f"{method}_{dim}d", {}).get("timings", {}).get(label, {}).get("median_s")

    def ratio(x, y):
        return x / y if (x is not None and y) else None

    def base(key, name):
        """A baseline timed in the same process as the measurement it divides (interleaved),
        else the one of the parent process."""
        local = children.get(key, {}).get("local_baselines", {}).get(name, {}).get("median_s")
        return local or baselines.get(name, {}).get("median_s")

    ps1 = "pixel_split_1d"
    rep.target("cached integrate1d pixel_split / (a) numpy", ratio(cached("pixel_split", 1), base(ps1, "a_numpy_1d")),
               0.5)
    rep.target("cached integrate1d pixel_split / (b) scipy", ratio(cached("pixel_split", 1), base(ps1, "b_scipy_1d")),
               0.2)
    rep.target("cached integrate1d pixel_split errors / (a) numpy+errors",
               ratio(cached("pixel_split", 1, "errors"), base(ps1, "a_numpy_1d_errors")), 0.5)
    rep.target("cached integrate1d pixel_split errors / (b) scipy+errors",
               ratio(cached("pixel_split", 1, "errors"), base(ps1, "b_scipy_1d_errors")), 0.2)
    rep.target("cached integrate1d counting / (a) numpy",
               ratio(cached("counting", 1), base("counting_1d", "a_numpy_1d")), 0.25)
    rep.target(f"cached integrate2d pixel_split {n}x{n_az} / (a) numpy 1-D",
               ratio(cached("pixel_split", 2), base("pixel_split_2d", "a_numpy_1d")), 1.0)
    local_copy = children.get(ps1, {}).get("local_baselines", {}).get("c_copy", {}).get("bandwidth_Bps")
    rep.target("integrate1d pixel_split effective bandwidth / copy bandwidth",
               ratio(eff.get("pixel_split"), local_copy or copy_bw), 0.5, kind="min")
    rep.target("pixel_split 1-D table build / numpy corner two-theta",
               ratio(children.get(ps1, {}).get("build_s"), base(ps1, "corner_two_theta_numpy")), 3.0)

    # Histogram method with the geometry cached, against numpy's bincount 1-D
    # integration (the 2-D histogram form bins the radial axis only).
    for dim in (1, 2):
        rep.target(f"cached integrate{dim}d histogram / (a) numpy 1-D",
                   ratio(cached("histogram", dim), base(f"histogram_{dim}d", "a_numpy_1d")), 1.0)

    # First calls: per-pixel geometry (timed by the first histogram call of the same
    # process) + table build + one integration, against numpy's corner geometry.
    def first_call(method, dim):
        res = children.get(f"{method}_{dim}d", {})
        if res.get("first_call_total_s"):
            return statistics.median(res["first_call_total_s"])
        if "first_call_s" not in res or "geometry_s" not in res:
            return None
        return res["first_call_s"] + res["geometry_s"]

    for dim in (1, 2):
        what = "two-theta" if dim == 1 else "two-theta + chi"
        rep.target(f"pixel_split {dim}-D first call / numpy corner {what}",
                   ratio(first_call("pixel_split", dim), base(f"pixel_split_{dim}d", "corner_geometry_numpy")), 4.0,
                   note=f"median of {FIRST_CALL_RUNS} first calls on fresh integrators")
    def median_of(method, dim, key):
        values = children.get(f"{method}_{dim}d", {}).get(key)
        return statistics.median(values) if values else None

    for dim in (1, 2):
        for method in ("pixel_split", "supersampled"):
            rep.value(method, f"{dim}-D first call CPU / numpy corner CPU",
                      ratio(median_of(method, dim, "first_call_cpu_s"),
                            median_of(method, dim, "corner_geometry_numpy_cpu_s")), "x",
                      note=f"process CPU times, medians of {FIRST_CALL_RUNS} fresh integrators (all threads)")
    for dim in (1, 2):
        rep.value("pixel_split", f"{dim}-D first call: calling thread's share of the CPU",
                  ratio(median_of("pixel_split", dim, "first_call_calling_thread_cpu_s"),
                        median_of("pixel_split", dim, "first_call_cpu_s")), "",
                  note=f"medians of {FIRST_CALL_RUNS} fresh integrators; 1 / pool threads when evenly spread")
    for dim in (1, 2):
        rep.target(f"supersampled n_ss={N_SS} {dim}-D first call / pixel_split first call",
                   ratio(first_call("supersampled", dim), first_call("pixel_split", dim)), 2.0,
                   note=f"separate processes, medians of {FIRST_CALL_RUNS} first calls")
    for dim in (1, 2):
        # The same ratio in CPU time, which a busy machine stretches far less than wall time.
        rep.value("supersampled", f"{dim}-D first call CPU / pixel_split first call CPU",
                  ratio(median_of("supersampled", dim, "first_call_cpu_s"),
                        median_of("pixel_split", dim, "first_call_cpu_s")), "x",
                  note=f"process CPU times, medians of {FIRST_CALL_RUNS} fresh integrators each (target <= 2 in wall time)")

    # Cached 1-D walks against the time to read what they must read (the table kept
    # after the build and the image) at the read rate of the pool's threads.
    for method in TABLE_METHODS:
        res = children.get(f"{method}_1d", {})
        rate = res.get("local_baselines", {}).get("c_read_threads", {}).get("bandwidth_Bps")
        kept = res.get("retained_bytes")
        floor = (max(kept, 0) + 8 * pixels) / rate if (rate and kept is not None) else None
        if floor:
            rep.time(method[:12], "1-D cached read floor (table + image)", floor,
                     note=f"at {rate / 1e9:.3g} GB/s ({res.get('pool_threads')} threads)")
        rep.target(f"cached integrate1d {method} / read floor", ratio(cached(method, 1), floor), 1.5)
        rep.target(f"cached integrate1d {method} errors / read floor", ratio(cached(method, 1, "errors"), floor), 1.5)
    for dim in (1, 2):
        peak = children.get(f"supersampled_{dim}d", {}).get("peak_extra_bytes")
        rep.target(f"supersampled n_ss={N_SS} {dim}-D build extra peak memory (MB)",
                   None if peak is None else peak / 1e6, 500.0)
    single = batch.get("single_cached_s")
    fps = batch.get("arrays", {}).get("fps")
    rep.target(f"batch1d {cfg['batch_count']} arrays throughput / (1 / single cached)",
               None if not (single and fps) else fps * single, 0.9, kind="min")
    hdf5 = hdf5 or {}
    for kind in ("arrays", "bitshuffle_lz4", "gzip"):
        if kind in hdf5:
            h = hdf5[kind]
            rep.value("hdf5", f"batch1d {h['frames']} frames {h['side']}x{h['side']} {kind}: throughput", h["fps"],
                      "fr/s", note="int32 stack, one chunk per frame" if kind != "arrays" else "float64 arrays")
    for label, err in hdf5.get("errors", {}).items():
        rep.rows.append({"group": "hdf5", "name": label, "value": "error", "unit": "", "x_numpy_a": None,
                         "x_scipy_b": None, "x_read_c": None, "note": err})
    arrays_fps = hdf5.get("arrays", {}).get("fps")
    gzip_fps = hdf5.get("gzip", {}).get("fps")
    if gzip_fps and arrays_fps:
        rep.value("hdf5", f"gzip stack / same frames from memory", gzip_fps / arrays_fps, "x",
                  note="gzip level 1, no target")
    raw_fps = batch.get("tiff", {}).get("fps")
    deflate_fps = batch.get("tiff_deflate", {}).get("fps")
    rep.target(f"batch1d {cfg['batch_count']} Deflate TIFFs (64 strips) / uncompressed TIFFs throughput",
               None if not (raw_fps and deflate_fps) else deflate_fps / raw_fps, 0.85, kind="min")
    # CPU per frame and the ceiling it sets on each ratio (see cpu_per_frame).
    def cpu_ceiling(group, base, other, label):
        b, o = base.get("cpu_per_frame_s"), other.get("cpu_per_frame_s")
        if b and o:
            rep.value(group, f"{label}: CPU per frame {b * 1e3:.2f} / {o * 1e3:.2f} ms", b / o, "x",
                      note="CPU ceiling of the throughput ratio")

    cpu_ceiling("batch", batch.get("tiff", {}), batch.get("tiff_deflate", {}), "uncompressed / Deflate TIFF")
    cpu_ceiling("hdf5", hdf5.get("arrays", {}), hdf5.get("bitshuffle_lz4", {}), "arrays / bitshuffle-LZ4 stack")
    cpu_ceiling("hdf5", hdf5.get("arrays", {}), hdf5.get("gzip", {}), "arrays / gzip stack")
    bslz4_fps = hdf5.get("bitshuffle_lz4", {}).get("fps")
    rep.target(f"HDF5 {HDF5_FRAMES}-frame bitshuffle-LZ4 stack batch1d / same frames from memory",
               None if not (bslz4_fps and arrays_fps) else bslz4_fps / arrays_fps, 0.8, kind="min")
    for method in TABLE_METHODS:
        for dim in (1, 2):
            key = f"{method}_{dim}d"
            rep.target(f"{key} table bytes per entry",
                       bytes_per_entry(children.get(key, {}), entries.get(key), n_bins(dim)), 12.0,
                       note="(retained RSS - row pointers) / entries counted with numpy")
    return rep


# --------------------------------------------------------------------------- main

def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv and argv[0] == "--child":
        child_main(argv[1:])
        return 0
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="small (512 x 512) images and few repeats: a smoke run")
    p.add_argument("--output", default=str(HERE / "results.json"), help="JSON output path")
    p.add_argument("--threads", type=int, default=0,
                   help="global worker pool size for every process (0 = one per logical CPU, the default)")
    p.add_argument("--repeat", type=int, default=0, help="runs per median (default 7, quick 3)")
    p.add_argument("--size", type=int, default=2048, help="image side in pixels (default 2048)")
    p.add_argument("--workdir", default=None,
                   help="keep the generated inputs (image.npy, mask.npy, config.json) in this folder, e.g. to "
                        "profile one build with: perf record -g python benchmarks/run.py --child --method "
                        "pixel_split --dim 1 --workdir DIR --config DIR/config.json")
    p.add_argument("--sections", default="integrate,batch,hdf5,calibrate,robust,numpy",
                   help="comma list of integrate, batch, hdf5, calibrate, robust, numpy (baselines always run)")
    args = p.parse_args(argv)
    sections = {s.strip() for s in args.sections.split(",") if s.strip()}
    started = time.perf_counter()

    import quelvane as q

    q.set_pool_threads(args.threads)
    threads = q.pool_num_threads()
    cfg = make_config(args)
    machine = machine_info()
    log(f"{cfg['rows']}x{cfg['cols']} images, pool of {threads} threads, {cfg['repeat']} runs per median")

    with tempfile.TemporaryDirectory(prefix="quelvane-bench-") as tmp:
        workdir = Path(args.workdir) if args.workdir else Path(tmp)
        workdir.mkdir(parents=True, exist_ok=True)
        write_inputs(cfg, workdir)
        image = np.load(workdir / "image.npy")
        log("baselines")
        baselines = run_baselines(cfg, image, cfg["repeat"], workdir)
        entries, children, batch, calib, hdf5, robust = {}, {}, {}, {}, {}, {}
        if "integrate" in sections:
            log("table entry estimates (numpy)")
            entries = synthetic.estimate_entries(cfg["poni"], cfg["rows"], cfg["cols"], cfg["n_radial"],
                                                 cfg["n_azimuthal"], cfg["n_ss"])
            children = run_children(cfg, workdir)
        if "batch" in sections:
            log("batch")
            batch = run_batch(cfg, image, workdir)
        if "hdf5" in sections:
            log("hdf5 stacks")
            hdf5 = run_hdf5(cfg, image, workdir)
        if "calibrate" in sections:
            log("calibration")
            calib = run_calibration(cfg)
        if "robust" in sections:
            log("robust averages")
            robust = run_robust(cfg, image)
        numpy_read = {}
        if "numpy" in sections:
            log("numpy result arrays")
            numpy_read = run_numpy_read(cfg, image)

    rep = build_report(cfg, machine, baselines, entries, children, batch, calib, hdf5)
    report_robust(rep, robust)
    if numpy_read:
        add_numpy_read(rep, numpy_read)
    elapsed = time.perf_counter() - started
    header = (f"quelvane benchmarks: {cfg['rows']}x{cfg['cols']} float64 images, {cfg['n_radial']} radial x "
              f"{cfg['n_azimuthal']} azimuthal bins, unit {cfg['unit']}, pool of {threads} threads "
              f"(set_pool_threads({args.threads}) in every process)\n"
              f"machine: {machine['cpu_model']}, {machine['cpus_available']} CPUs available; "
              f"medians of {cfg['repeat']} interleaved runs; x(a), x(b), x(c) = time / numpy-bincount 1-D, "
              f"/ scipy-CSR 1-D, / one read of the image (integration rows use the baselines timed "
              f"interleaved in their own process)\n"
              f"table bytes per entry = (RSS retained after the build in a fresh process, after malloc_trim, "
              f"- 8 B per bin row pointer) / entries counted with a numpy model of the bins each pixel meets\n")
    rep.print(header)
    load = os.getloadavg()
    print(f"\ntotal run time {elapsed:.1f} s; load average at start {machine['load_average_at_start'][0]:.2f}, "
          f"at end {load[0]:.2f} (on {machine['cpus_available']} CPUs: above that, other work shared the machine)")

    doc = {
        "created_utc": _dt.datetime.now(_dt.timezone.utc).isoformat(timespec="seconds"),
        "machine": machine,
        "config": {**cfg, "pool_threads": threads, "quelvane_module": module_location(q)},
        "methods": {
            "build_time": "first integrate call on a fresh table minus the median cached call; geometry is built "
                          "beforehand by a histogram call and reported separately",
            "peak_memory": "each table build in a fresh process: VmHWM reset (clear_refs 5) before the first call, "
                           "extra peak = VmHWM after - VmRSS before; retained = VmRSS after - VmRSS before",
            "entries": "counting: one per pixel; pixel_split: bins each pixel's corner extent spans, pixels spanning "
                       "several bins along both axes tested cell by cell (separating axes) against their "
                       "quadrilateral; supersampled: bins the outermost sub-pixels span, pixels spanning several "
                       "bins along both axes resolved by binning all sub-pixel centres",
            "effective_bandwidth": "(12 B per entry + 8 B per bin row pointer + 8 B per image pixel) / cached time",
            "baselines": "(a) numpy.bincount of signal and normalisation with precomputed bin indices, then a "
                         "division; (b) scipy.sparse CSR matrix-vector products with the equivalent counting "
                         "matrix; (c) numpy.add.reduce of the image, numpy.copyto bandwidth (read + write)",
        },
        "baselines": baselines,
        "table_entries": entries,
        "integration": children,
        "batch": batch,
        "calibration": calib,
        "hdf5": hdf5,
        "robust": robust,
        "numpy_read": numpy_read,
        "table": rep.rows,
        "targets": rep.targets,
        "elapsed_s": elapsed,
        "load_average_at_end": list(os.getloadavg()),
    }
    out_path = Path(args.output)
    out_path.parent.mkdir(parents=True, exist_ok=True)
    out_path.write_text(json.dumps(doc, indent=1, default=float) + "\n")
    log(f"wrote {out_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
