"""Calibration of a detector geometry from one calibrant image.

The pipeline: pick peaks over the whole image (`quelvane.find_peaks_image`),
drop those on or next to masked pixels, hand a thinned-out set to
`quelvane.auto_calibrate`, then polish the geometry with `quelvane.refine`
on all peaks, each assigned to its nearest calibrant ring. A geometry that
leaves the peaks off the rings is refused rather than returned.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np

import quelvane

from .poni import beam_centre_px, lab_position

# Parameters held fixed unless the caller says otherwise. The two-theta of a
# point does not change when the detector turns about the beam, so rot3 is
# not determined by a powder image; the wavelength is known from the beamline.
DEFAULT_FIX = ("wavelength", "rot3")

# Peaks closer than this to a masked pixel are dropped (pixels): the edges of
# gaps and of the beam-stop shadow make false maxima.
MASK_MARGIN_PX = 3

# The automatic step sees at most this many peaks (an even thinning of the
# full list); the polish uses all of them.
AUTO_MAX_PEAKS = 4000

# The inner-ring starts of the radial method take the peaks within these
# shares of the largest peak distance from the estimated ring centre.
INNER_RADIUS_SHARES = (0.5, 0.35)

# The polish assigns a peak to its nearest ring when it lies within this
# many pixels of it (converted to two-theta at the found distance); its
# Huber threshold is a fraction of a pixel.
ASSIGN_TOL_PX = 2.5
HUBER_C_PX = 0.6

# A geometry is accepted when at least MIN_PEAKS_ON_RINGS peaks and this
# fraction of them lie on its rings (within ASSIGN_TOL_PX), and that fraction
# beats chance -- the share p of the unmasked pixels within ASSIGN_TOL_PX of a
# ring, counted over the band of two-theta that the peaks span -- by at least
# MIN_GAIN_OVER_CHANCE of the way from p to 1. A geometry that explains
# nothing does no better than chance, however many rings it crosses; a few
# peaks are fitted by any geometry with six free parameters.
MIN_PEAKS_ON_RINGS = 20
MIN_ON_RING_FRACTION = 0.25
MIN_GAIN_OVER_CHANCE = 1.0 / 3.0

ALL_PARAMETERS = ["distance", "poni1", "poni2", "rot1", "rot2", "rot3", "wavelength"]


@dataclass
class Calibration:
    poni: dict
    rms_rad: float
    peaks: np.ndarray  # all usable peaks, (n, 2) as (row, column)
    auto: object  # the AutoCalibrateResult
    polish: object | None = None  # the CalibrationResult of the polish, if run
    ring_of_peak: list = field(default_factory=list)  # per peak: ring index or None


def dilate(mask: np.ndarray, radius: int) -> np.ndarray:
    """Grow a boolean mask by `radius` pixels (a square neighbourhood)."""
    out = mask.copy()
    rows, cols = mask.shape
    for dr in range(-radius, radius + 1):
        for dc in range(-radius, radius + 1):
            if dr == 0 and dc == 0:
                continue
            src = mask[max(0, -dr):rows - max(0, dr), max(0, -dc):cols - max(0, dc)]
            out[max(0, dr):rows - max(0, -dr), max(0, dc):cols - max(0, -dc)] |= src
    return out


def pick_peaks(image: np.ndarray, mask: np.ndarray | None = None,
               threshold_factor: float = 3.0) -> np.ndarray:
    """Sub-pixel ring peaks of an image as an (n, 2) array of (row, column).

    Masked and non-finite pixels are replaced by the median of the others
    before the search, and peaks near them are dropped.
    """
    if mask is not None and mask.shape != image.shape:
        raise ValueError(
            f"mask shape {mask.shape[0]} x {mask.shape[1]} differs from the image's "
            f"{image.shape[0]} x {image.shape[1]}")
    bad = _bad_pixels(image, mask)
    work = np.array(image, dtype=np.float64, order="C")
    if bad.any():
        good = work[~bad]
        work[bad] = np.median(good) if good.size else 0.0
    # Every local maximum is wanted: the cap only guards against runaway noise.
    peaks = quelvane.find_peaks_image(work, threshold_factor=threshold_factor,
                                      max_peaks=work.size)
    peaks = np.asarray(peaks, dtype=np.float64).reshape(-1, 2)
    if bad.any() and len(peaks):
        near = dilate(bad, MASK_MARGIN_PX)
        r = np.clip(np.rint(peaks[:, 0]).astype(int), 0, image.shape[0] - 1)
        c = np.clip(np.rint(peaks[:, 1]).astype(int), 0, image.shape[1] - 1)
        peaks = peaks[~near[r, c]]
    return peaks


def _bad_pixels(image: np.ndarray, mask: np.ndarray | None) -> np.ndarray:
    bad = ~np.isfinite(image)
    if mask is not None:
        bad |= mask != 0
    return bad


def two_theta_at(poni: dict, rows, cols):
    """Two-theta (rad) of pixel-index positions under a geometry."""
    t1, t2, t3 = lab_position(poni, (rows + 0.5) * poni["pixel1"] - poni["poni1"],
                              (cols + 0.5) * poni["pixel2"] - poni["poni2"])
    return np.arctan2(np.sqrt(t1 * t1 + t2 * t2), t3)


def ring_coverage(poni: dict, calibrant, valid: np.ndarray, peaks: np.ndarray,
                  tol_rad: float) -> float:
    """Share of the valid pixels within tol_rad of a ring, among those whose
    two-theta lies in the band that the peaks span."""
    rings = np.sort([t for t in calibrant.two_theta_rad(poni["wavelength"]) if t is not None])
    if not len(rings) or not len(peaks):
        return 0.0
    peak_tth = two_theta_at(poni, peaks[:, 0], peaks[:, 1])
    rows = np.arange(valid.shape[0], dtype=np.float64)[:, None]
    cols = np.arange(valid.shape[1], dtype=np.float64)[None, :]
    tth = two_theta_at(poni, rows, cols)[valid]
    tth = tth[(tth >= peak_tth.min()) & (tth <= peak_tth.max())]
    if not len(tth):
        return 0.0
    above = np.clip(np.searchsorted(rings, tth), 1, len(rings) - 1)
    nearest = np.minimum(np.abs(tth - rings[above - 1]), np.abs(tth - rings[above]))
    if len(rings) == 1:
        nearest = np.abs(tth - rings[0])
    return float(np.mean(nearest <= tol_rad))


def thin(peaks: np.ndarray, limit: int) -> np.ndarray:
    """At most `limit` peaks, taken evenly from the list."""
    if len(peaks) <= limit:
        return peaks
    step = -(-len(peaks) // limit)
    return peaks[::step]


def _start_geometries(peaks: np.ndarray, calibrant, wavelength, pixel1, pixel2, method,
                      fix_list, auto_options):
    """Automatic calibrations to start the polish from, with the failures' messages.

    Besides `auto_calibrate` on all peaks, the "radial" and "auto" methods
    also try the radial method on the peaks of the inner rings only: on a
    detector tilted by a few degrees the outer rings are no longer concentric,
    which spoils the radial grouping, while the inner rings still give a good
    start from which the polish takes in the rest.
    """
    subsets = [thin(peaks, AUTO_MAX_PEAKS)]
    if method.lower() in ("radial", "auto"):
        thinned = [tuple(p) for p in subsets[0]]
        centre = quelvane.estimate_ring_center(thinned)
        if centre is not None:
            radius = np.hypot(peaks[:, 0] - centre[0], peaks[:, 1] - centre[1])
            for share in INNER_RADIUS_SHARES:
                inner = peaks[radius <= share * radius.max()]
                if len(inner) >= MIN_PEAKS_ON_RINGS:
                    subsets.append(thin(inner, AUTO_MAX_PEAKS))
    starts, failures = [], []
    for n, subset in enumerate(subsets):
        try:
            starts.append(quelvane.auto_calibrate(
                [tuple(p) for p in subset], calibrant, wavelength, pixel1, pixel2,
                method=method if n == 0 else "radial", fix=fix_list, **auto_options))
        except ValueError as exc:
            if n == 0 and str(exc).startswith("unknown"):
                raise  # a bad method or fix name: no other start can help
            failures.append(str(exc))
    return starts, failures


def _is_harmonic(calibrant) -> bool:
    """Whether the calibrant's rings are orders of one spacing (d_0 / n)."""
    d = np.asarray(calibrant.d_spacings, dtype=np.float64)
    if len(d) < 2 or not np.all(d > 0):
        return False
    orders = d[0] / d
    return bool(np.allclose(orders, np.round(orders), rtol=1e-3))


def _start_ponis(auto, calibrant):
    """The geometry of one automatic calibration and, for a calibrant whose rings
    are orders of one spacing, untilted geometries around the same beam centre
    at twice and half its distance: there, taking order 2n for order n fits the
    ring sizes as well, and stray peaks can tip the automatic step to the wrong
    one. The polish then finds the tilts again."""
    poni = auto.poni
    ponis = [poni]
    if _is_harmonic(calibrant):
        row, col = beam_centre_px(poni)
        if math.isfinite(row) and math.isfinite(col):
            centred = dict(poni, rot1=0.0, rot2=0.0, rot3=0.0, poni1=(row + 0.5) * poni["pixel1"],
                           poni2=(col + 0.5) * poni["pixel2"])
            ponis += [dict(centred, distance=poni["distance"] * f) for f in (2.0, 0.5)]
    return ponis


# A ring counts as seen in the azimuthally integrated image when the profile
# within RING_NEAR_PX of it rises above the background (the lower fifth of the
# profile within RING_WINDOW_PX; two-theta bins of half a pixel) by
# RING_SEEN_DEVIATIONS times the bin-to-bin noise and by RING_SEEN_CONTRAST
# of the background.
RING_NEAR_PX = 1.5
RING_WINDOW_PX = 15.0
RING_SEEN_DEVIATIONS = 4.0
RING_SEEN_CONTRAST = 0.2


def rings_seen(poni: dict, calibrant, image: np.ndarray, valid: np.ndarray,
               peaks: np.ndarray) -> tuple[int, int]:
    """(seen, unseen): the calibrant rings within the two-theta band of the
    peaks that do and do not stand out of the integrated profile."""
    pixel_rad = math.sqrt(poni["pixel1"] * poni["pixel2"]) / poni["distance"]
    peak_tth = two_theta_at(poni, peaks[:, 0], peaks[:, 1])
    lo = max(float(peak_tth.min()) - RING_WINDOW_PX * pixel_rad, 0.0)
    hi = float(peak_tth.max()) + RING_WINDOW_PX * pixel_rad
    step = 0.5 * pixel_rad
    n_bins = int(math.ceil((hi - lo) / step))
    if not (0 < n_bins <= 10**6):
        return 0, 0
    integrator = quelvane.Integrator.from_poni_dict(poni, method="histogram", unit="2th_rad",
                                                    radial_range=(lo, hi))
    integrator.set_mask((~valid).astype(np.uint8))
    result = integrator.integrate1d(np.ascontiguousarray(image, dtype=np.float64), n_bins)
    profile, radial = np.asarray(result.intensity), np.asarray(result.radial)
    near, window = int(round(RING_NEAR_PX / 0.5)), int(round(RING_WINDOW_PX / 0.5))
    seen = unseen = 0
    for ring in calibrant.two_theta_rad(poni["wavelength"]):
        if ring is None or not (peak_tth.min() <= ring <= peak_tth.max()):
            continue
        k = int(np.argmin(np.abs(radial - ring)))
        around = profile[max(0, k - window):k + window + 1]
        baseline = float(np.percentile(around, 20))
        noise = 1.4826 * float(np.median(np.abs(np.diff(around)))) / math.sqrt(2.0)
        top = float(profile[max(0, k - near):k + near + 1].max())
        if top - baseline > max(RING_SEEN_DEVIATIONS * noise, RING_SEEN_CONTRAST * abs(baseline)):
            seen += 1
        else:
            unseen += 1
    return seen, unseen


def _fit(start, peaks, calibrant, pixel1, pixel2, fix_list, polish):
    """Polish one start geometry on all peaks: (poni, fit, polish result or None,
    pixel in rad), or None for a start with an impossible distance."""
    distance = start["distance"]
    if not (distance > 0 and math.isfinite(distance)):
        return None
    pixel_rad = math.sqrt(pixel1 * pixel2) / distance  # one pixel in two-theta, roughly
    points = quelvane.CalibrationPoints()
    points.extend(peaks[:, 0].tolist(), peaks[:, 1].tolist(), [None] * len(peaks))
    options = dict(auto_assign=True, assign_tol=ASSIGN_TOL_PX * pixel_rad)
    # With every parameter fixed and no iteration, refine only scores the geometry.
    fit = quelvane.refine(start, points, calibrant, fix=ALL_PARAMETERS, max_iter=0,
                          **options)
    poni, polished = start, None
    if polish:
        try:
            polished = quelvane.refine(
                start, points, calibrant, fix=fix_list,
                loss={"type": "huber", "c": HUBER_C_PX * pixel_rad}, max_iter=100, **options)
        except ValueError:
            polished = None  # keep the automatic result
        if polished is not None and sum(polished.inliers) >= sum(fit.inliers):
            fit, poni = polished, polished.poni
        else:
            polished = None
    return poni, fit, polished, pixel_rad


def calibrate(image: np.ndarray, calibrant, wavelength: float, pixel1: float,
              pixel2: float, method: str = "auto", mask: np.ndarray | None = None,
              fix=DEFAULT_FIX, polish: bool = True, threshold_factor: float = 3.0,
              **auto_options) -> Calibration:
    """Calibrate a geometry from a calibrant image (in quelvane's row order).

    `calibrant` is a `quelvane.Calibrant`; lengths are in metres. Of the
    starting geometries (see `_start_geometries` and `_start_ponis`), the one
    that after the polish puts the most peaks on rings beyond what chance puts
    there wins (denser rings catch more stray peaks). Raises `ValueError` when
    no geometry is found or the best one does not put the peaks on the rings.
    """
    peaks = pick_peaks(image, mask, threshold_factor)
    if len(peaks) == 0:
        raise ValueError("no peaks found in the image")
    fix_list = list(fix) if fix is not None else None
    starts, failures = _start_geometries(peaks, calibrant, wavelength, pixel1, pixel2, method,
                                         fix_list, auto_options)
    valid = ~_bad_pixels(image, mask)
    harmonic = _is_harmonic(calibrant)
    best = None
    for auto in starts:
        for start in _start_ponis(auto, calibrant):
            fitted = _fit(start, peaks, calibrant, pixel1, pixel2, fix_list, polish)
            if fitted is None:
                continue
            poni, fit, _, pixel_rad = fitted
            chance = ring_coverage(poni, calibrant, valid, peaks, ASSIGN_TOL_PX * pixel_rad)
            score = (sum(fit.inliers) - chance * len(peaks), -fit.rms_rad)
            if harmonic:
                # Twice and half the distance fit the peaks about equally well;
                # the image tells them apart: the rings a geometry predicts
                # between the ones seen must be there too.
                seen, unseen = rings_seen(poni, calibrant, image, valid, peaks)
                score = (seen - unseen,) + score
            if best is None or score > best[0]:
                best = (score, auto, fitted)
    if best is None:
        raise ValueError(failures[0] if failures else "no usable geometry was found")
    _, auto, (poni, fit, polished, pixel_rad) = best
    result = Calibration(poni=poni, rms_rad=fit.rms_rad, peaks=peaks, auto=auto,
                         polish=polished, ring_of_peak=fit.assignments)

    n_on = sum(fit.inliers)
    on_ring = n_on / len(peaks)
    chance = ring_coverage(result.poni, calibrant, valid, peaks, ASSIGN_TOL_PX * pixel_rad)
    if n_on < MIN_PEAKS_ON_RINGS:
        raise ValueError(
            f"only {n_on} peaks lie on calibrant rings, too few to trust a geometry "
            f"(at least {MIN_PEAKS_ON_RINGS} are needed); try a lower --threshold")
    if on_ring < max(MIN_ON_RING_FRACTION, chance + MIN_GAIN_OVER_CHANCE * (1.0 - chance)):
        raise ValueError(
            f"the geometry found does not fit the image: {on_ring:.0%} of the peaks lie "
            f"within {ASSIGN_TOL_PX} px of a calibrant ring, where chance gives {chance:.0%}; "
            "check the calibrant, wavelength and pixel size")
    return result
