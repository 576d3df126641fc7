"""Calibrant d-spacing files shipped with the command-line tool.

The .D files beside this module are generated from lattice parameters by
scripts/make_sample_data.py (one d-spacing per line, descending, in angstrom,
with the hkl and multiplicity as extra columns).
"""

from __future__ import annotations

from pathlib import Path

_HERE = Path(__file__).resolve().parent


class UnknownCalibrant(Exception):
    """A calibrant name that is neither a shipped calibrant nor a file."""


def available() -> dict[str, Path]:
    """Shipped calibrants: name -> .D file."""
    return {p.stem: p for p in sorted(_HERE.glob("*.D"))}


def resolve(name_or_path: str) -> Path:
    """The .D file for a calibrant name (case-insensitive) or an existing file path."""
    path = Path(name_or_path)
    if path.is_file():
        return path
    known = available()
    for name, file in known.items():
        if name.lower() == name_or_path.lower():
            return file
    raise UnknownCalibrant(
        f"unknown calibrant '{name_or_path}': not a file, and not one of "
        f"{', '.join(known) or '(none shipped)'}"
    )
