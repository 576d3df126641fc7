"""PONI geometries through the library: writing a file with comment lines,
reading one, and a readable summary.

Geometries are the dictionaries quelvane reads and writes (keys "pixel1",
"pixel2", "distance", "poni1", "poni2", "rot1", "rot2", "rot3", "wavelength";
metres and radians).
"""

from __future__ import annotations

import math
from pathlib import Path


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


def describe(poni: dict) -> list[tuple[str, str]]:
    """(label, value) rows of a readable geometry summary."""
    import quelvane

    row, col = quelvane.beam_centre_px(poni) or (math.nan, math.nan)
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
