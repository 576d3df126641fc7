"""Calibrants by name: the d-spacing files of the project's one calibrant folder.

The .D files (one d-spacing per line, descending, in angstrom, with the hkl and
multiplicity as extra columns) live in data/calibrants of the source tree; the
package installs them as quelvane_cli/data/calibrants.
"""

from __future__ import annotations

from pathlib import Path

from .errors import CommandError

_HERE = Path(__file__).resolve().parent


def folder() -> Path:
    """The calibrant folder: the installed one, else the source tree's."""
    installed = _HERE / "data" / "calibrants"
    return installed if installed.is_dir() else _HERE.parents[1] / "data" / "calibrants"


def available() -> dict[str, Path]:
    """Shipped calibrants: name -> .D file."""
    return {p.stem: p for p in sorted(folder().glob("*.D"))}


def resolve(name_or_path: str) -> Path:
    """The .D file for a calibrant name (case-insensitive) or an existing file path."""
    path = Path(name_or_path)
    if path.is_file():
        return path
    known = available()
    for name, file in known.items():
        if name.lower() == name_or_path.lower():
            return file
    raise CommandError(
        f"unknown calibrant '{name_or_path}': not a file, and not one of "
        f"{', '.join(known) or '(none shipped)'}")


def load(name_or_path: str):
    """The `quelvane.Calibrant` of a calibrant name or a .D file."""
    import quelvane

    d_file = resolve(name_or_path)
    try:
        return quelvane.Calibrant.from_file(str(d_file))
    except OSError as exc:
        raise CommandError(f"calibrant {d_file}: {exc}") from None
