#!/usr/bin/env python3
"""quelvane demo: calibrate the shipped LaB6 image, then integrate it.

1. pick peaks on data/sample/LaB6.tif and find the detector geometry with
   auto_calibrate (then polish it with refine on all peaks);
2. print the recovered geometry beside the true one the image was rendered
   with (data/sample/LaB6.poni) and check it against the accuracy targets;
3. write the calibrated geometry as a PONI file, build an Integrator from it,
   and integrate the image with the mask to a 1-D pattern and a 2-D map;
4. write out/LaB6_pattern.dat (two columns: 2theta in degrees, intensity),
   out/LaB6_calibrated.poni and out/LaB6_demo.png.

Run it with `make demo`, or `python examples/demo.py [--out DIR]`.
Exit status 1 if the calibration misses an accuracy target.
"""

from __future__ import annotations

import argparse
import math
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "data" / "sample"
sys.path.insert(1, str(ROOT / "cli"))  # the CLI helpers, when not installed

import quelvane  # noqa: E402
from quelvane_cli.calibration import calibrate  # noqa: E402
from quelvane_cli.poni import read_poni, write_poni  # noqa: E402

sys.path.insert(1, str(ROOT / "scripts"))
import make_sample_data  # noqa: E402  (the forward model the sample was rendered with)

# Accuracy targets of the calibration.
MAX_DISTANCE_REL = 1e-3  # 0.1 %
MAX_BEAM_CENTRE_PX = 0.5
MAX_TILT_DEG = 0.05


def two_theta_map(poni: dict, shape, step: int = 1) -> np.ndarray:
    """Two-theta (rad) at pixel centres, every `step`-th row and column."""
    two_theta, _ = make_sample_data.Geometry(**poni).two_theta_chi(shape)
    return two_theta[::step, ::step]


def compare(true: dict, found: dict) -> tuple[list[tuple[str, str, str, str]], bool]:
    """Rows (quantity, true, found, difference) and whether every target is met."""
    rows, ok = [], True

    def row(name, t, f, unit, fmt, limit=None, relative=False):
        nonlocal ok
        diff = (f - t) / t if relative else f - t
        mark = "  (held fixed)" if name == "rot3" else ""
        if limit is not None:
            good = abs(diff) <= limit
            ok &= good
            mark = "  ok" if good else f"  MISSED (limit {limit:g})"
        shown = f"{diff * 100:+.4f} %" if relative else f"{diff:+{fmt}} {unit}"
        rows.append((name, f"{t:{fmt}} {unit}", f"{f:{fmt}} {unit}", shown + mark))

    row("distance", true["distance"] * 1e3, found["distance"] * 1e3, "mm", ".4f",
        MAX_DISTANCE_REL, relative=True)
    (tr, tc), (fr, fc) = quelvane.beam_centre_px(true), quelvane.beam_centre_px(found)
    row("beam centre row", tr, fr, "px", ".3f", MAX_BEAM_CENTRE_PX)
    row("beam centre column", tc, fc, "px", ".3f", MAX_BEAM_CENTRE_PX)
    for name, limit in (("rot1", MAX_TILT_DEG), ("rot2", MAX_TILT_DEG), ("rot3", None)):
        row(name, math.degrees(true[name]), math.degrees(found[name]), "deg", ".4f", limit)
    return rows, ok


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, default=ROOT / "out",
                        help="output directory (default: out/)")
    parser.add_argument("--no-figure", action="store_true", help="skip the PNG figure")
    args = parser.parse_args(argv)
    args.out.mkdir(parents=True, exist_ok=True)
    started = time.perf_counter()

    image_path = SAMPLE / "LaB6.tif"
    mask_path = SAMPLE / "LaB6_mask.tif"
    true = read_poni(SAMPLE / "LaB6.poni")
    calibrant = quelvane.Calibrant.from_file(str(ROOT / "data" / "calibrants" / "LaB6.D"))
    image = quelvane.read_image(str(image_path))  # in the row order integration reads it in
    mask = quelvane.read_image(str(mask_path))
    print(f"sample: {image_path.relative_to(ROOT)} ({image.shape[0]} x {image.shape[1]} "
          f"pixels), {calibrant!r}")

    # --- calibration
    t0 = time.perf_counter()
    cal = calibrate(image, calibrant, true["wavelength"], true["pixel1"], true["pixel2"],
                    mask=mask)
    print(f"calibration: {len(cal.peaks)} peaks, {cal.n_peaks_on_rings} of them on "
          f"{len(cal.rings)} rings (start: {cal.start}), rms residual {cal.rms_rad:.2e} rad "
          f"({time.perf_counter() - t0:.1f} s)")
    rows, ok = compare(true, cal.poni)
    print(f"\n{'':<20}{'true':>16}{'calibrated':>16}   difference")
    for name, t, f, d in rows:
        print(f"{name:<20}{t:>16}{f:>16}   {d}")
    pixel_rad = math.sqrt(true["pixel1"] * true["pixel2"]) / cal.poni["distance"]
    print(f"{'rms residual':<20}{'':>16}{cal.rms_rad:>12.3e} rad   "
          f"({cal.rms_rad / pixel_rad:.3f} px, over {len(cal.peaks)} peaks)")
    print()

    poni_path = args.out / "LaB6_calibrated.poni"
    write_poni(poni_path, cal.poni, ["LaB6 sample geometry calibrated by examples/demo.py"])

    # --- integration with the calibrated geometry, read back from the file
    t0 = time.perf_counter()
    integrator = quelvane.Integrator(str(poni_path), unit="2th_deg")
    integrator.set_mask(str(mask_path))
    pattern = integrator.integrate1d(str(image_path), 2000)
    cake_radial_bins, cake_azimuthal_bins = 500, 360
    cake = integrator.integrate2d(str(image_path), cake_radial_bins, cake_azimuthal_bins,
                                  azimuthal_range=(-math.pi, math.pi))
    cake_radial = cake.radial_array
    print(f"integration: {pattern!r}, {cake!r} ({time.perf_counter() - t0:.1f} s)")

    pattern_path = args.out / "LaB6_pattern.dat"
    np.savetxt(pattern_path, np.column_stack([pattern.radial, pattern.intensity]), fmt="%.8g",
               header=f"LaB6 sample integrated with {poni_path.name} and the mask\n"
                      "2theta (deg)  intensity")
    written = [poni_path, pattern_path]

    if not args.no_figure:
        figure_path = args.out / "LaB6_demo.png"
        draw(figure_path, image, mask, cal, calibrant, pattern, cake, cake_radial,
             cake_azimuthal_bins)
        written.append(figure_path)
    print("wrote " + ", ".join(str(p.relative_to(ROOT) if p.is_relative_to(ROOT) else p)
                               for p in written))
    print(f"done in {time.perf_counter() - started:.1f} s")
    if not ok:
        print("the calibration missed an accuracy target", file=sys.stderr)
        return 1
    return 0


def draw(path, image, mask, cal, calibrant, pattern, cake, cake_radial, n_azim) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    ring_tth = [t for t in calibrant.two_theta_rad(cal.poni["wavelength"]) if t is not None]
    fig = plt.figure(figsize=(15, 6.5), layout="constrained")
    grid = fig.add_gridspec(2, 2, width_ratios=[1, 1.35])

    ax = fig.add_subplot(grid[:, 0])
    shown = np.where(mask != 0, np.nan, np.log10(np.clip(image, 1, None)))
    ax.imshow(shown, cmap="gray_r", interpolation="nearest")
    step = 4
    tth = two_theta_map(cal.poni, image.shape, step)
    ax.contour(np.arange(0, image.shape[1], step), np.arange(0, image.shape[0], step), tth,
               levels=sorted(ring_tth), colors="tab:red", linewidths=0.6)
    peaks = np.asarray(cal.peaks)[:: max(1, len(cal.peaks) // 3000)]
    ax.plot(peaks[:, 1], peaks[:, 0], ".", ms=1.5, color="tab:blue")
    row, col = quelvane.beam_centre_px(cal.poni)
    ax.plot([col], [row], "+", ms=12, color="tab:orange")
    ax.set_title("LaB6 image: picked peaks (blue), calibrated rings (red)")
    ax.set_xlabel("column (px)")
    ax.set_ylabel("row (px)")

    ax = fig.add_subplot(grid[0, 1])
    radial = np.asarray(pattern.radial)
    ax.plot(radial, pattern.intensity, lw=0.8, color="k")
    for t in ring_tth:
        deg = math.degrees(t)
        if radial[0] <= deg <= radial[-1]:
            ax.axvline(deg, color="tab:red", lw=0.5, alpha=0.6)
    ax.set_xlim(radial[0], radial[-1])
    ax.set_xlabel("2θ (deg)")
    ax.set_ylabel("intensity")
    ax.set_title("1-D pattern; red lines: LaB6 ring positions")

    ax = fig.add_subplot(grid[1, 1])
    n_radial = len(cake_radial)
    values = np.asarray(cake.intensity).reshape(-1, n_radial)
    extent = (cake_radial[0], cake_radial[-1], 180.0, -180.0)  # chi bins over the circle
    ax.imshow(np.log10(np.clip(values, 1, None)), aspect="auto", extent=extent, cmap="magma",
              interpolation="nearest")
    ax.set_xlabel("2θ (deg)")
    ax.set_ylabel(f"χ (deg), {n_azim} bins")
    ax.set_title("2-D map (cake)")
    fig.savefig(path, dpi=90)
    plt.close(fig)


if __name__ == "__main__":
    raise SystemExit(main())
