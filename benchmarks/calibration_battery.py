#!/usr/bin/env python3
"""Calibration battery: automatic calibration on rendered calibrant images whose
geometry is known.

Usage:
    python benchmarks/calibration_battery.py [--quick] [--cases N] [--verbose] [--time-4mpx]

Renders a fixed set of realistic calibrant images (fixed seeds): tilts from 0 to 8
degrees; the beam in the middle, near an edge and off the detector; module gaps
(negative pixels), a beam stop, uneven ring heights, hot pixels, low contrast, dense
rings at 80 keV, silver-behenate orders; and a few images given the wrong calibrant.
The images come from a forward model written here with rotation matrices, apart from
the library's geometry code.

Every method calibrates every image: `auto_calibrate` (radial, ransac, grid, auto) on
the peaks picked as the documentation shows, and `calibrate` on the image. A result
counts as a success when its distance lies within 0.1 % of the truth and its direct-
beam position within 1 pixel; a geometry returned without an error that misses either
is "wrong but returned". On the wrong-calibrant images every returned geometry is wrong.

`--quick` leaves out the grid method and "auto" (the slowest). `--time-4mpx` also
times `calibrate` on a 2048 x 2048 image (best of three).
"""
from __future__ import annotations

import argparse
import math
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

import quelvane

REPO = Path(__file__).resolve().parent.parent
CALIBRANTS = REPO / "data" / "calibrants"
AGBH_D001 = 58.380  # Å

SUCCESS_DISTANCE_REL = 1e-3
SUCCESS_BEAM_PX = 1.0
PEAKS_FOR_AUTO = 4000


# ---------------------------------------------------------------- forward model


def rotation(axis: int, angle: float) -> np.ndarray:
    c, s = math.cos(angle), math.sin(angle)
    m = np.eye(3)
    i, j = [(1, 2), (0, 2), (0, 1)][axis]
    m[i, i], m[i, j], m[j, i], m[j, j] = c, -s, s, c
    if axis == 1:  # the rotation about the second axis has its sine signs swapped
        m[i, j], m[j, i] = s, -s
    return m


def detector_to_lab(geom: dict) -> np.ndarray:
    """Columns: lab-frame images of the detector's row axis, column axis and normal.
    The detector turns by rot1 about the first lab axis, then rot2 about the second,
    then rot3 about the beam, each in the sense that takes the normal away from the
    beam as the angles grow."""
    return (rotation(2, -geom.get("rot3", 0.0)) @ rotation(1, geom["rot2"]).T @ rotation(0, -geom["rot1"]))


def pixel_two_theta(geom: dict, rows: int, cols: int) -> np.ndarray:
    m = detector_to_lab(geom)
    a = (np.arange(rows) + 0.5) * geom["pixel1"] - geom["poni1"]
    b = (np.arange(cols) + 0.5) * geom["pixel2"] - geom["poni2"]
    x = m[0, 0] * a[:, None] + m[0, 1] * b[None, :] + m[0, 2] * geom["distance"]
    y = m[1, 0] * a[:, None] + m[1, 1] * b[None, :] + m[1, 2] * geom["distance"]
    z = m[2, 0] * a[:, None] + m[2, 1] * b[None, :] + m[2, 2] * geom["distance"]
    return np.arctan2(np.hypot(x, y), z)


def beam_position(geom: dict) -> np.ndarray:
    """(row, column) in pixel-index coordinates where the direct beam meets the plane."""
    m = detector_to_lab(geom)
    ab = np.linalg.solve(m[:2, :2], -geom["distance"] * m[:2, 2])
    return np.array([(ab[0] + geom["poni1"]) / geom["pixel1"] - 0.5,
                     (ab[1] + geom["poni2"]) / geom["pixel2"] - 0.5])


def geometry_with_beam_at(beam_row, beam_col, distance, rot1, rot2, pixel, wavelength):
    """A geometry whose direct beam hits (beam_row, beam_col)."""
    geom = dict(pixel1=pixel, pixel2=pixel, distance=distance, poni1=0.0, poni2=0.0, rot1=rot1,
                rot2=rot2, rot3=0.0, wavelength=wavelength)
    here = beam_position(geom)
    geom["poni1"] = (beam_row - here[0]) * pixel
    geom["poni2"] = (beam_col - here[1]) * pixel
    return geom


# ---------------------------------------------------------------- calibrants


def read_d_file(name: str) -> list[float]:
    values = []
    for line in (CALIBRANTS / f"{name}.D").read_text().splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            values.append(float(line.split()[0]))
    return values


def calibrant_spacings(name: str) -> list[float]:
    if name == "AgBh":
        return [AGBH_D001 / n for n in range(1, 14)]
    return read_d_file(name)


# ---------------------------------------------------------------- cases


@dataclass
class Case:
    name: str
    calibrant: str  # the powder on the image
    wavelength: float
    distance: float
    beam: tuple  # (row, column); may lie off the detector
    tilt_deg: tuple  # (rot1, rot2)
    shape: tuple = (1000, 1000)
    pixel: float = 172e-6
    ring_height: float = 600.0
    background: float = 80.0
    ring_width_px: float = 1.2
    gaps: bool = False
    beam_stop: bool = False
    hot_pixels: int = 0
    given: str | None = None  # calibrant handed to the methods, when not the true one
    seed: int = 0
    extra: dict = field(default_factory=dict)

    def truth(self) -> dict:
        return geometry_with_beam_at(self.beam[0], self.beam[1], self.distance,
                                     math.radians(self.tilt_deg[0]), math.radians(self.tilt_deg[1]),
                                     self.pixel, self.wavelength)


def build_cases() -> list[Case]:
    k30, k80, cu = 0.4133e-10, 0.155e-10, 1.5418e-10
    cases = []
    rng = np.random.default_rng(20261213)

    def tilt(max_deg):
        return (float(rng.uniform(-max_deg, max_deg)), float(rng.uniform(-max_deg, max_deg)))

    # Beam in the middle, tilts 0-8 degrees.
    for i, (cal, dist, t) in enumerate([("CeO2", 0.25, 0), ("LaB6", 0.3, 1), ("Si", 0.2, 2), ("CeO2", 0.4, 3),
                                         ("LaB6", 0.18, 4), ("CeO2", 0.3, 5), ("LaB6", 0.25, 6), ("Si", 0.35, 8),
                                         ("CeO2", 0.35, 2), ("LaB6", 0.45, 7)]):
        cases.append(Case(f"centre-{cal}-{t}deg", cal, k30, dist, (500 + rng.uniform(-40, 40), 500 + rng.uniform(-40, 40)),
                          tilt(t) if t else (0.0, 0.0), seed=100 + i))
    # Beam near an edge and off the detector.
    for i, (cal, dist, beam, t) in enumerate([("CeO2", 0.2, (40, 520), 2), ("LaB6", 0.25, (510, 960), 3),
                                               ("CeO2", 0.18, (-120, 480), 1), ("LaB6", 0.2, (500, -150), 4),
                                               ("Si", 0.15, (960, 960), 2), ("CeO2", 0.22, (-60, -60), 3),
                                               ("LaB6", 0.3, (1080, 500), 5), ("CeO2", 0.3, (20, 20), 0)]):
        cases.append(Case(f"edge-{cal}-{beam[0]}-{beam[1]}", cal, k30, dist, beam, tilt(t), seed=200 + i))
    # Module gaps and a beam stop.
    for i, (cal, dist, t) in enumerate([("CeO2", 0.25, 1), ("LaB6", 0.3, 3), ("Si", 0.2, 5), ("CeO2", 0.35, 2),
                                         ("LaB6", 0.22, 0), ("CeO2", 0.3, 4)]):
        cases.append(Case(f"gaps-stop-{cal}-{t}deg", cal, k30, dist, (480 + rng.uniform(-30, 30), 520 + rng.uniform(-30, 30)),
                          tilt(t), gaps=True, beam_stop=True, seed=300 + i))
    # Hot pixels, 10^3 to 10^6 counts.
    for i, (cal, dist, t, n_hot) in enumerate([("CeO2", 0.25, 1, 5), ("LaB6", 0.3, 2, 20), ("Si", 0.22, 4, 50),
                                                ("CeO2", 0.4, 3, 10), ("LaB6", 0.2, 6, 30), ("CeO2", 0.3, 0, 100)]):
        cases.append(Case(f"hot-{n_hot}-{cal}", cal, k30, dist, (500 + rng.uniform(-60, 60), 500 + rng.uniform(-60, 60)),
                          tilt(t), hot_pixels=n_hot, gaps=i % 2 == 0, seed=400 + i))
    # Low contrast: rings of 150 counts on 2,500.
    for i, (cal, dist, t) in enumerate([("CeO2", 0.25, 1), ("LaB6", 0.3, 3), ("Si", 0.2, 2), ("CeO2", 0.35, 5),
                                         ("LaB6", 0.2, 0)]):
        cases.append(Case(f"low-contrast-{cal}", cal, k30, dist, (500 + rng.uniform(-50, 50), 500 + rng.uniform(-50, 50)),
                          tilt(t), ring_height=150.0, background=2500.0, ring_width_px=1.5, seed=500 + i))
    # Dense rings at 80 keV.
    for i, (cal, dist, t) in enumerate([("CeO2", 0.6, 1), ("LaB6", 0.8, 2), ("CeO2", 1.0, 3), ("LaB6", 0.5, 0),
                                         ("Si", 0.7, 4)]):
        cases.append(Case(f"80keV-{cal}-{dist}m", cal, k80, dist, (500 + rng.uniform(-50, 50), 500 + rng.uniform(-50, 50)),
                          tilt(t), gaps=i % 2 == 1, seed=600 + i))
    # Silver behenate: orders of one spacing, small angles, long distances.
    for i, (dist, t, beam) in enumerate([(0.5, 0, (500, 500)), (0.8, 1, (450, 560)), (1.2, 0.5, (300, 500)),
                                         (1.5, 0, (120, 130)), (1.0, 2, (600, 400))]):
        cases.append(Case(f"AgBh-{dist}m", "AgBh", cu, dist, beam, tilt(t), background=40.0, ring_height=800.0,
                          beam_stop=True, seed=700 + i))
    # The wrong calibrant: every returned geometry is wrong.
    for i, (cal, given, dist) in enumerate([("CeO2", "LaB6", 0.25), ("LaB6", "CeO2", 0.3), ("Si", "CeO2", 0.25)]):
        cases.append(Case(f"wrong-{given}-on-{cal}", cal, k30, dist, (500, 500), tilt(1), given=given, seed=800 + i))
    return cases


# ---------------------------------------------------------------- rendering


def render(case: Case) -> tuple[np.ndarray, np.ndarray]:
    """The image (negative pixels in module gaps) and the mask a user would have
    (gaps only; the beam stop is left to the method)."""
    rng = np.random.default_rng(case.seed)
    rows, cols = case.shape
    geom = case.truth()
    tth = pixel_two_theta(geom, rows, cols)
    spacing_px = case.pixel / case.distance
    expected = case.background * (1.0 + 0.8 * np.exp(-tth / 0.15))
    for k, d in enumerate(calibrant_spacings(case.calibrant)):
        s = case.wavelength * 1e10 / (2.0 * d)
        if s >= 1.0:
            break
        centre = 2.0 * math.asin(s)
        # Uneven heights: a random factor per ring, a few weak ones, falling with angle.
        height = case.ring_height * rng.uniform(0.3, 1.0) * (0.15 if rng.random() < 0.1 else 1.0)
        height *= math.exp(-centre / 0.6)
        sigma = case.ring_width_px * spacing_px * math.cos(centre) ** 2
        near = np.abs(tth - centre) < 6.0 * sigma
        expected[near] += height * np.exp(-((tth[near] - centre) ** 2) / (2.0 * sigma * sigma))
    if case.beam_stop:
        r, c = np.mgrid[0:rows, 0:cols]
        br, bc = case.beam
        shadow = np.hypot(r - br, c - bc) < 35.0
        shadow |= (np.abs(r - br) < 6.0) & (c < bc)  # the arm holding it
        expected[shadow] *= 0.02
    image = rng.poisson(expected).astype(np.float64)
    mask = np.zeros(image.shape, dtype=np.uint8)
    if case.gaps:
        for start in range(195, rows, 212):
            mask[start:start + 17, :] = 1
        for start in range(487, cols, 494):
            mask[:, start:start + 7] = 1
        image[mask != 0] = -1.0
    if case.hot_pixels:
        hot_r = rng.integers(0, rows, case.hot_pixels)
        hot_c = rng.integers(0, cols, case.hot_pixels)
        image[hot_r, hot_c] = 10.0 ** rng.uniform(3.0, 6.0, case.hot_pixels)
    return image, mask


# ---------------------------------------------------------------- scoring


def outcome(poni: dict | None, case: Case) -> str:
    if poni is None:
        return "refused"
    if case.given is not None:
        return "wrong"
    truth = case.truth()
    distance_ok = abs(poni["distance"] / truth["distance"] - 1.0) <= SUCCESS_DISTANCE_REL
    found = beam_position(poni)
    beam_ok = bool(np.all(np.isfinite(found))) and float(np.hypot(*(found - beam_position(truth)))) <= SUCCESS_BEAM_PX
    return "success" if distance_ok and beam_ok else "wrong"


def pick_peaks(image: np.ndarray, mask: np.ndarray) -> list:
    """Peaks as the documentation shows: a median/MAD threshold, gaps masked, peaks
    next to them dropped, an even thinning for the automatic step."""
    excluded = (mask != 0) | (image < 0)
    peaks = quelvane.find_peaks_image(image, max_peaks=image.size, noise="mad", mask=excluded, mask_margin=3)
    step = max(1, -(-len(peaks) // PEAKS_FOR_AUTO))
    return peaks[::step]


def run_case(case: Case, methods: list[str], verbose: bool) -> dict:
    image, mask = render(case)
    calibrant = quelvane.Calibrant.from_d_spacings(case.given or case.calibrant,
                                                   calibrant_spacings(case.given or case.calibrant))
    results = {}
    peaks = pick_peaks(image, mask) if any(m != "calibrate" for m in methods) else None
    for method in methods:
        start = time.perf_counter()
        poni, note = None, ""
        try:
            if method == "calibrate":
                report = quelvane.calibrate(image, calibrant, case.wavelength, case.pixel, mask=mask)
                poni = report.poni
                note = f" seen {report.rings_seen}/{report.rings_predicted}, start {report.start}"
            else:
                poni = quelvane.auto_calibrate(peaks, calibrant, case.wavelength, case.pixel, case.pixel,
                                               method=method, fix=["wavelength", "rot3"]).poni
        except ValueError as exc:
            note = str(exc)[:110]
        results[method] = outcome(poni, case)
        if verbose:
            detail = ""
            if poni is not None and case.given is None:
                truth = case.truth()
                detail = (f"dist {100 * (poni['distance'] / truth['distance'] - 1):+.3f} % beam "
                          f"{np.hypot(*(beam_position(poni) - beam_position(truth))):.2f} px")
            print(f"  {case.name:<26} {method:<9} {results[method]:<8} {time.perf_counter() - start:6.2f} s "
                  f"{detail}{note}", flush=True)
    return results


def time_4mpx() -> float:
    case = Case("4mpx", "CeO2", 0.4133e-10, 0.35, (1010, 1050), (1.5, -2.0), shape=(2048, 2048), gaps=True,
                hot_pixels=20, seed=999)
    image, mask = render(case)
    calibrant = quelvane.Calibrant.from_d_spacings("CeO2", calibrant_spacings("CeO2"))
    best = math.inf
    for _ in range(3):
        start = time.perf_counter()
        report = quelvane.calibrate(image, calibrant, case.wavelength, case.pixel, mask=mask)
        best = min(best, time.perf_counter() - start)
    assert outcome(report.poni, case) == "success", report
    return best


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="leave out the grid method and auto")
    parser.add_argument("--cases", type=str, default="", help="only cases whose name contains this text")
    parser.add_argument("--methods", type=str, default="", help="comma-separated methods to run")
    parser.add_argument("--verbose", action="store_true", help="one line per case and method")
    parser.add_argument("--time-4mpx", action="store_true", help="time calibrate on a 2048 x 2048 image")
    args = parser.parse_args(argv)

    methods = ["radial", "ransac", "grid", "auto", "calibrate"]
    if args.quick:
        methods = ["radial", "ransac", "calibrate"]
    if args.methods:
        methods = args.methods.split(",")
    cases = [c for c in build_cases() if args.cases in c.name]
    n_true = sum(c.given is None for c in cases)
    counts = {m: {"success": 0, "wrong": 0, "refused": 0} for m in methods}
    start = time.perf_counter()
    for case in cases:
        for method, result in run_case(case, methods, args.verbose).items():
            counts[method][result] += 1
    elapsed = time.perf_counter() - start

    print(f"\n{len(cases)} images ({n_true} with the right calibrant, {len(cases) - n_true} with a wrong one), "
          f"{elapsed:.0f} s")
    print(f"| method | success (of {n_true}) | wrong result returned | refused |")
    print("|---|---|---|---|")
    for method in methods:
        c = counts[method]
        print(f"| {method} | {c['success']}/{n_true} | {c['wrong']} | {c['refused']} |")
    if args.time_4mpx:
        print(f"\ncalibrate on a 4-Mpx (2048 x 2048) image: {time_4mpx():.2f} s (best of 3; "
              f"{quelvane.pool_num_threads()} threads)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
