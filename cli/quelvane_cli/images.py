"""Images for the calibrate command, in quelvane's row order.

Detector files (TIFF, CBF, EDF, "file.h5::/dataset") are read by the library,
so the command sees exactly the pixels that integration sees: the last stored
row is row 0, the order every geometry quelvane works with refers to. A .npy
file holds an array that is already in that order and is taken as it is.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

from .errors import CommandError


def read_image(path: str | Path) -> np.ndarray:
    """A 2-D float64 array of an image file or a .npy file."""
    text = str(path)
    if "::" not in text and Path(text).suffix.lower() == ".npy":
        try:
            data = np.load(text, allow_pickle=False)
        except (OSError, ValueError) as exc:
            raise CommandError(f"cannot read {text}: {exc}") from None
        if data.ndim != 2:
            raise CommandError(f"{text} holds a {data.ndim}-D array, expected 2-D")
        return np.ascontiguousarray(data, dtype=np.float64)

    import quelvane

    try:
        return quelvane.read_image(text)
    except (OSError, ValueError) as exc:
        why = str(exc)
        if why.startswith("Failed to load "):  # "Failed to load TIFF: why" -> "TIFF: why"
            why = why[len("Failed to load "):]
        raise CommandError(f"cannot read {text}: {why}") from None
