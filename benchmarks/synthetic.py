"""Synthetic detector data for the benchmark suite, computed with plain numpy.

Everything here is an independent numpy model of the detector geometry (PONI convention,
pixel corners at integer detector coordinates, rows along axis 1): it renders the test
images, serves as the "user-written numpy" baselines and estimates how many entries each
lookup table holds. Nothing here imports quelvane.
"""
from __future__ import annotations

import math

import numpy as np

# Absolute widening of an automatic range maximum (ten times the double epsilon), as the
# integrator's own binning uses; the replicas below bin exactly like the counting table.
RANGE_WIDENING = 2.220446049250313e-15
# Widening used by the supersampled automatic range (three times the double epsilon).
SS_RANGE_WIDENING = 6.661338147750939e-16

# Lattice constant (angstrom) of the face-centred cubic calibrant the images show.
FCC_LATTICE_A = 5.411651


def fcc_d_spacings(a: float = FCC_LATTICE_A, max_index: int = 8) -> list[float]:
    """Distinct d-spacings (angstrom, descending) of an fcc lattice: h, k, l all odd or all even."""
    seen = set()
    for h in range(max_index + 1):
        for k in range(h + 1):
            for m in range(k + 1):
                if h == 0:
                    continue
                parity = {h % 2, k % 2, m % 2}
                if len(parity) != 1:
                    continue
                seen.add(h * h + k * k + m * m)
    return [a / math.sqrt(s) for s in sorted(seen)]


def bench_geometry(size: int) -> dict:
    """A tilted, off-centre geometry; the pixel pitch scales with the image size so that
    a small (quick) image covers the same angles as the full one."""
    pixel = 75e-6 * 2048 / size
    return {
        "pixel1": pixel,
        "pixel2": pixel,
        "distance": 0.15,
        "poni1": 0.4882 * size * pixel,
        "poni2": 0.5371 * size * pixel,
        "rot1": 0.06,
        "rot2": -0.04,
        "rot3": 0.02,
        "wavelength": 0.7e-10,
    }


def calibration_geometry(size: int) -> dict:
    """A near-perpendicular geometry (what automatic calibration is tuned for)."""
    pixel = 75e-6 * 2048 / size
    return {
        "pixel1": pixel,
        "pixel2": pixel,
        "distance": 0.2,
        "poni1": 0.5127 * size * pixel,
        "poni2": 0.4913 * size * pixel,
        "rot1": 0.004,
        "rot2": -0.003,
        "rot3": 0.0,
        "wavelength": 0.5e-10,
    }


def _rotation_terms(poni: dict):
    s1, c1 = math.sin(poni["rot1"]), math.cos(poni["rot1"])
    s2, c2 = math.sin(poni["rot2"]), math.cos(poni["rot2"])
    s3, c3 = math.sin(poni["rot3"]), math.cos(poni["rot3"])
    return s1, c1, s2, c2, s3, c3


def lab_positions(poni: dict, p1: np.ndarray, p2: np.ndarray):
    """Lab-frame position (t1, t2, t3) of detector points given in pixel units.

    p1 and p2 broadcast against each other, so a column of row coordinates and a row of
    column coordinates give the full grid without building the coordinate arrays first.
    """
    s1, c1, s2, c2, s3, c3 = _rotation_terms(poni)
    length = poni["distance"]
    a = p1 * poni["pixel1"] - poni["poni1"]
    b = p2 * poni["pixel2"] - poni["poni2"]
    t1 = a * (c2 * c3) + b * (c3 * s1 * s2 - c1 * s3) - length * (c1 * c3 * s2 + s1 * s3)
    t2 = a * (c2 * s3) + b * (c1 * c3 + s1 * s2 * s3) - length * (c1 * s2 * s3 - c3 * s1)
    t3 = a * s2 - b * (c2 * s1) + length * (c1 * c2)
    return t1, t2, t3


def two_theta(poni: dict, p1: np.ndarray, p2: np.ndarray) -> np.ndarray:
    t1, t2, t3 = lab_positions(poni, p1, p2)
    return np.arctan2(np.sqrt(t1 * t1 + t2 * t2), t3)


def two_theta_chi(poni: dict, p1: np.ndarray, p2: np.ndarray):
    t1, t2, t3 = lab_positions(poni, p1, p2)
    return np.arctan2(np.sqrt(t1 * t1 + t2 * t2), t3), np.arctan2(t1, t2)


def centre_grid(rows: int, cols: int):
    """Pixel-centre coordinates as a broadcastable (column, row) pair."""
    return (np.arange(rows, dtype=np.float64) + 0.5)[:, None], (np.arange(cols, dtype=np.float64) + 0.5)[None, :]


def corner_grid(rows: int, cols: int):
    """The (rows + 1) x (cols + 1) pixel-corner coordinates as a broadcastable pair."""
    return np.arange(rows + 1, dtype=np.float64)[:, None], np.arange(cols + 1, dtype=np.float64)[None, :]


def corner_two_theta(poni: dict, rows: int, cols: int) -> np.ndarray:
    """Two-theta at every pixel corner: the work a pixel-splitting table build cannot avoid."""
    p1, p2 = corner_grid(rows, cols)
    return two_theta(poni, p1, p2)


def solid_angle(poni: dict, rows: int, cols: int) -> np.ndarray:
    p1, p2 = centre_grid(rows, cols)
    a = p1 * poni["pixel1"] - poni["poni1"]
    b = p2 * poni["pixel2"] - poni["poni2"]
    length = poni["distance"]
    v = length / np.sqrt(a * a + b * b + length * length)
    return v * v * v


def render_rings(poni: dict, rows: int, cols: int, *, seed: int, ring_sigma_px: float,
                 amplitude: float, background: float) -> np.ndarray:
    """Poisson-noisy powder rings of the fcc calibrant as a float64 (rows, cols) image."""
    p1, p2 = centre_grid(rows, cols)
    tth = two_theta(poni, p1, p2)
    sigma = ring_sigma_px * poni["pixel1"] / poni["distance"]
    lam = background * (0.6 + 0.4 * np.exp(-tth / 0.3))
    lambda_a = poni["wavelength"] * 1e10
    tth_max = float(tth.max()) + 6 * sigma
    for k, d in enumerate(fcc_d_spacings()):
        x = lambda_a / (2.0 * d)
        if abs(x) > 1.0:
            continue
        ring = 2.0 * math.asin(x)
        if ring > tth_max:
            continue
        lam += (amplitude / (1.0 + 0.25 * k)) * np.exp(-0.5 * ((tth - ring) / sigma) ** 2)
    lam *= solid_angle(poni, rows, cols)
    rng = np.random.default_rng(seed)
    return rng.poisson(lam).astype(np.float64)


def detector_mask(rows: int, cols: int) -> np.ndarray:
    """A uint8 mask (1 = masked) with module gaps, a beam-stop arm and a few hot pixels."""
    mask = np.zeros((rows, cols), dtype=np.uint8)
    gap = max(rows // 8, 8)
    width = max(rows // 200, 1)
    for start in range(gap, rows, gap):
        mask[start:start + width, :] = 1
    for start in range(gap, cols, gap):
        mask[:, start:start + width] = 1
    mask[rows // 2 - rows // 60: rows // 2 + rows // 60, : cols // 2] = 1
    rng = np.random.default_rng(7)
    mask.flat[rng.integers(0, rows * cols, size=rows * cols // 5000)] = 1
    return mask


def counting_bins(values: np.ndarray, n_bins: int):
    """Bin index per value with the automatic range of the counting table (clamped)."""
    lo = float(values.min())
    hi = float(values.max())
    width = (hi + RANGE_WIDENING - lo) / n_bins
    q = (values - lo) / width
    idx = np.clip(q, 0, n_bins - 1).astype(np.int64)
    return idx, lo, width


def _bin_span(lo_vals, hi_vals, lower, width, n_bins, clamp=True):
    lo = np.floor((lo_vals - lower) / width)
    hi = np.floor((hi_vals - lower) / width)
    if clamp:
        lo = np.clip(lo, 0, n_bins - 1)
        hi = np.clip(hi, 0, n_bins - 1)
    return lo, hi


def _unwrap(phi, centre):
    two_pi = 2.0 * math.pi
    return np.where(phi - centre > math.pi, phi - two_pi, np.where(phi - centre < -math.pi, phi + two_pi, phi))


def estimate_entries(poni: dict, rows: int, cols: int, n_radial: int, n_azimuthal: int, n_ss: int = 5) -> dict:
    """Entry counts of every table the benchmark builds, from the bins each pixel can reach.

    counting: exact (each pixel once). pixel_split: per pixel, the bins spanned by its corner
    radial (and unwrapped chi) extent. supersampled: the same with the extent of the pixel's four outermost sub-pixel
    centres; exact where no bin edge passes between sub-pixel centres without separating
    them (bins far wider than a sub-pixel), which holds here.

    In 2-D, pixels whose extent spans several bins along both axes are resolved exactly:
    pixel_split by testing each cell of the extent against the pixel's quadrilateral,
    supersampled by binning all its sub-pixel centres. All counts are exact up to rounding
    at bin edges (and up to the few pixels near the beam centre whose extent is too wide to
    resolve, counted whole and reported under "pixel_split_2d_unresolved_pixels").
    """
    pixels = rows * cols
    out = {"counting_1d": pixels, "counting_2d": pixels}

    # Pixel splitting: corner radial values (two-theta in radians here).
    p1, p2 = corner_grid(rows, cols)
    ctth, cchi = two_theta_chi(poni, p1, p2)
    corners_t = (ctth[:-1, :-1], ctth[:-1, 1:], ctth[1:, :-1], ctth[1:, 1:])
    t_lo = np.minimum(np.minimum(corners_t[0], corners_t[1]), np.minimum(corners_t[2], corners_t[3]))
    t_hi = np.maximum(np.maximum(corners_t[0], corners_t[1]), np.maximum(corners_t[2], corners_t[3]))
    lower = float(ctth.min())
    width = (float(ctth.max()) + RANGE_WIDENING - lower) / n_radial
    lo, hi = _bin_span(t_lo, t_hi, lower, width, n_radial)
    radial_span = hi - lo + 1
    out["pixel_split_1d"] = int(radial_span.sum())

    c1, c2 = centre_grid(rows, cols)
    _, centre_chi = two_theta_chi(poni, c1, c2)
    corners_c = [_unwrap(c, centre_chi) for c in (cchi[:-1, :-1], cchi[:-1, 1:], cchi[1:, :-1], cchi[1:, 1:])]
    c_lo = np.minimum(np.minimum(corners_c[0], corners_c[1]), np.minimum(corners_c[2], corners_c[3]))
    c_hi = np.maximum(np.maximum(corners_c[0], corners_c[1]), np.maximum(corners_c[2], corners_c[3]))
    lower_a = float(cchi.min())
    width_a = (float(cchi.max()) + RANGE_WIDENING - lower_a) / n_azimuthal
    a_lo, a_hi = _bin_span(c_lo, c_hi, lower_a, width_a, n_azimuthal, clamp=False)
    az_span = np.minimum(a_hi - a_lo + 1, n_azimuthal)
    # A pixel spanning one bin along either axis meets every bin of its extent; the others
    # are tested cell by cell against their (radial, unwrapped chi) quadrilateral.
    multi = (radial_span > 1) & (az_span > 1)
    quad_x = np.stack([c[multi] for c in (corners_t[0], corners_t[1], corners_t[3], corners_t[2])], axis=1)
    quad_y = np.stack([c[multi] for c in (corners_c[0], corners_c[1], corners_c[3], corners_c[2])], axis=1)
    met, unresolved = _quad_cells_met(quad_x, quad_y, lo[multi], radial_span[multi], a_lo[multi], az_span[multi],
                                      (lower, width), (lower_a, width_a))
    out["pixel_split_2d"] = int((radial_span * az_span)[~multi].sum()) + met
    out["pixel_split_2d_unresolved_pixels"] = unresolved
    del ctth, cchi, corners_t, corners_c, t_lo, t_hi, c_lo, c_hi, quad_x, quad_y

    # Supersampled: the four outermost sub-pixel centres of each pixel bound its sub-pixels.
    e = 0.5 / n_ss
    r = np.arange(rows, dtype=np.float64)[:, None]
    c = np.arange(cols, dtype=np.float64)[None, :]
    samples = [two_theta_chi(poni, r + dr, c + dc) for dr in (e, 1 - e) for dc in (e, 1 - e)]
    s_lo = np.minimum.reduce([s[0] for s in samples])
    s_hi = np.maximum.reduce([s[0] for s in samples])
    lower = float(s_lo.min())
    width = (float(s_hi.max()) + SS_RANGE_WIDENING - lower) / n_radial
    lo, hi = _bin_span(s_lo, s_hi, lower, width, n_radial)
    ss_radial = hi - lo + 1
    out["supersampled_1d"] = int(ss_radial.sum())
    chis = [_unwrap(s[1], centre_chi) for s in samples]
    sc_lo = np.minimum.reduce(chis)
    sc_hi = np.maximum.reduce(chis)
    lower_a = float(min(s[1].min() for s in samples))
    width_a = (float(max(s[1].max() for s in samples)) + SS_RANGE_WIDENING - lower_a) / n_azimuthal
    a_lo, a_hi = _bin_span(sc_lo, sc_hi, lower_a, width_a, n_azimuthal, clamp=False)
    az_span = np.minimum(a_hi - a_lo + 1, n_azimuthal)
    multi = (ss_radial > 1) & (az_span > 1)
    rows_i, cols_i = np.nonzero(multi)
    out["supersampled_2d"] = int((ss_radial * az_span)[~multi].sum()) + _sub_pixel_bins_met(
        poni, rows_i, cols_i, n_ss, (lower, width, n_radial), (lower_a, width_a, n_azimuthal))
    return out


def _quad_cells_met(qx, qy, r0, nr, a0, na, radial_axis, azimuthal_axis, max_span: int = 8):
    """How many cells of its bounding box each quadrilateral overlaps with positive area.

    qx, qy: (K, 4) vertices in order around each quadrilateral; the box of quadrilateral k
    covers radial bins r0[k] ... r0[k] + nr[k] - 1 and azimuthal bins a0[k] ... (unwrapped).
    Separating-axis test on the four edge normals (the bin axes overlap by construction).
    Boxes wider than `max_span` along an axis are counted whole and reported as unresolved.
    """
    lower_r, w_r = radial_axis
    lower_a, w_a = azimuthal_axis
    small = (nr <= max_span) & (na <= max_span)
    total = int((nr * na)[~small].sum())
    qx, qy, r0, nr, a0, na = qx[small], qy[small], r0[small], nr[small], a0[small], na[small]
    normals = []
    for k in range(4):
        nx = -(qy[:, (k + 1) % 4] - qy[:, k])
        ny = qx[:, (k + 1) % 4] - qx[:, k]
        proj = nx[:, None] * qx + ny[:, None] * qy
        normals.append((nx, ny, proj.min(axis=1), proj.max(axis=1), (nx == 0) & (ny == 0)))
    for dt in range(int(nr.max(initial=0))):
        x0 = lower_r + (r0 + dt) * w_r
        x1 = x0 + w_r
        for di in range(int(na.max(initial=0))):
            y0 = lower_a + (a0 + di) * w_a
            y1 = y0 + w_a
            separated = (dt >= nr) | (di >= na)
            for nx, ny, qmin, qmax, degenerate in normals:
                corners = np.stack([nx * x0 + ny * y0, nx * x0 + ny * y1, nx * x1 + ny * y0, nx * x1 + ny * y1])
                separated |= ~degenerate & ((corners.max(axis=0) <= qmin) | (corners.min(axis=0) >= qmax))
            total += int((~separated).sum())
    return total, int((~small).sum())


def _sub_pixel_bins_met(poni, rows_i, cols_i, n_ss, radial_axis, azimuthal_axis, chunk: int = 65536) -> int:
    """Distinct (radial, azimuthal) bins the n_ss x n_ss sub-pixel centres of the given
    pixels fall into, binned like the supersampled full-azimuth table."""
    lower, width, n_radial = radial_axis
    lower_a, width_a, n_azimuthal = azimuthal_axis
    offsets = (np.arange(n_ss, dtype=np.float64) + 0.5) / n_ss
    sub_r = np.repeat(offsets, n_ss)
    sub_c = np.tile(offsets, n_ss)
    total = 0
    for start in range(0, rows_i.size, chunk):
        p1 = rows_i[start:start + chunk, None] + sub_r[None, :]
        p2 = cols_i[start:start + chunk, None] + sub_c[None, :]
        tth, chi = two_theta_chi(poni, p1, p2)
        rb = np.clip((tth - lower) / width, 0, n_radial - 1).astype(np.int64)
        ab = np.maximum((chi - lower_a) / width_a, 0).astype(np.int64) % n_azimuthal
        keys = np.sort(rb + n_radial * ab, axis=1)
        total += int((np.diff(keys, axis=1) != 0).sum()) + keys.shape[0]
    return total
