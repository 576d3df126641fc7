"""PONI geometry helpers: writing PONI files, the direct-beam position and a
readable summary of a geometry.

Geometries are plain dictionaries with the nine keys that quelvane reads and
writes ("pixel1", "pixel2", "distance", "poni1", "poni2", "rot1", "rot2",
"rot3", "wavelength"; metres and radians).
"""

from __future__ import annotations

import math
from pathlib import Path

PONI_KEYS = ("pixel1", "pixel2", "distance", "poni1", "poni2", "rot1", "rot2", "rot3",
             "wavelength")


def write_poni(path: str | Path, poni: dict, comments=()) -> None:
    """Write a geometry as quelvane does (numbers read back exactly), after comment lines."""
    import quelvane

    quelvane.write_poni(poni, path)
    if comments:
        text = Path(path).read_text(encoding="utf-8")
        Path(path).write_text("".join(f"# {c}\n" for c in comments) + text, encoding="utf-8")


def read_poni(path: str | Path) -> dict:
    """The nine numbers of a PONI file, as quelvane reads them."""
    import quelvane

    return quelvane.Integrator(path).poni


def poni_file_lines(path: str | Path) -> list[str]:
    """The non-comment, non-empty lines of a PONI file, for output headers."""
    text = Path(path).read_text(encoding="utf-8", errors="replace")
    return [ln.strip() for ln in text.splitlines() if ln.strip() and not ln.startswith("#")]


def lab_position(poni: dict, a: float, b: float) -> tuple[float, float, float]:
    """Lab-frame position (t1, t2, t3) of in-plane offsets (a, b) from the PONI."""
    s1, c1 = math.sin(poni["rot1"]), math.cos(poni["rot1"])
    s2, c2 = math.sin(poni["rot2"]), math.cos(poni["rot2"])
    s3, c3 = math.sin(poni["rot3"]), math.cos(poni["rot3"])
    L = poni["distance"]
    t1 = a * c2 * c3 + b * (c3 * s1 * s2 - c1 * s3) - L * (c1 * c3 * s2 + s1 * s3)
    t2 = a * c2 * s3 + b * (c1 * c3 + s1 * s2 * s3) - L * (c1 * s2 * s3 - c3 * s1)
    t3 = a * s2 - b * c2 * s1 + L * c1 * c2
    return t1, t2, t3


def beam_centre_px(poni: dict) -> tuple[float, float]:
    """Where the direct beam (two-theta 0) meets the detector, as (row, column)
    in pixel-index units (the centre of pixel (r, c) is (r, c))."""
    # t1 and t2 are linear in (a, b): solve t1 = t2 = 0 by Cramer's rule.
    t1_0, t2_0, _ = lab_position(poni, 0.0, 0.0)
    t1_a, t2_a, _ = lab_position(poni, 1.0, 0.0)
    t1_b, t2_b, _ = lab_position(poni, 0.0, 1.0)
    m11, m12, m21, m22 = t1_a - t1_0, t1_b - t1_0, t2_a - t2_0, t2_b - t2_0
    det = m11 * m22 - m12 * m21
    if det == 0.0:
        return math.nan, math.nan
    a = (-t1_0 * m22 + t2_0 * m12) / det
    b = (-t2_0 * m11 + t1_0 * m21) / det
    return (a + poni["poni1"]) / poni["pixel1"] - 0.5, (b + poni["poni2"]) / poni["pixel2"] - 0.5


def describe(poni: dict) -> list[tuple[str, str]]:
    """(label, value) rows of a readable geometry summary."""
    row, col = beam_centre_px(poni)
    return [
        ("distance", f"{poni['distance'] * 1e3:.4f} mm"),
        ("beam centre", f"row {row:.2f}, column {col:.2f} px"),
        ("poni1, poni2", f"{poni['poni1'] * 1e3:.4f}, {poni['poni2'] * 1e3:.4f} mm"),
        ("rot1, rot2, rot3",
         f"{math.degrees(poni['rot1']):.4f}, {math.degrees(poni['rot2']):.4f}, "
         f"{math.degrees(poni['rot3']):.4f} deg"),
        ("wavelength", f"{poni['wavelength'] * 1e10:.6f} A"),
        ("pixel size", f"{poni['pixel1'] * 1e6:.2f} x {poni['pixel2'] * 1e6:.2f} um"),
    ]
