"""Calibration of a detector geometry from one calibrant image.

A thin shell over `quelvane.calibrate`, which picks the peaks, tries the
automatic methods, polishes every start on all peaks and verifies the
candidates against the image; it refuses, rather than returns, a geometry
that the image does not bear out.
"""

from __future__ import annotations

import numpy as np

import quelvane

# Parameters held fixed unless the caller says otherwise. The two-theta of a
# point does not change when the detector turns about the beam, so rot3 is
# not determined by a powder image; the wavelength is known from the beamline.
DEFAULT_FIX = ("wavelength", "rot3")


def calibrate(image: np.ndarray, calibrant, wavelength: float, pixel1: float,
              pixel2: float, method: str = "auto", mask: np.ndarray | None = None,
              fix=DEFAULT_FIX, polish: bool = True, threshold_factor: float = 3.0,
              negative_is_gap: bool = True):
    """Calibrate a geometry from a calibrant image (in quelvane's row order) and
    return the `quelvane.CalibrationReport`. Raises `ValueError` when no
    geometry verifies."""
    if mask is not None and mask.shape != image.shape:
        raise ValueError(
            f"mask shape {mask.shape[0]} x {mask.shape[1]} differs from the image's "
            f"{image.shape[0]} x {image.shape[1]}")
    return quelvane.calibrate(
        np.ascontiguousarray(image, dtype=np.float64), calibrant, wavelength, pixel1, pixel2,
        mask=mask, fix=list(fix) if fix is not None else None, method=method,
        threshold_factor=threshold_factor, negative_is_gap=negative_is_gap, polish=polish)
