"""Automatic calibration against an independent numpy detector model."""

import math
import re

import numpy as np
import pytest

import quelvane

WAVELENGTH = 1.0e-10
# Cubic LaB6-like d-spacings (Å): a / sqrt(h² + k² + l²).
D_SPACINGS = [4.1569 / math.sqrt(s) for s in (1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14)]
PONI_KEYS = ["pixel1", "pixel2", "distance", "poni1", "poni2", "rot1", "rot2", "rot3", "wavelength"]
# rot3 turns the detector about the beam: ring angles do not depend on it.
SHAPE_KEYS = ["distance", "poni1", "poni2", "rot1", "rot2"]


# ---------------------------------------------------------------- numpy detector model


def lab_basis(rot1, rot2, rot3=0.0):
    """Lab-frame images of the detector axes and the distance direction:
    t = a·u + b·v + L·w for in-plane offsets (a, b) from the PONI."""
    s1, c1, s2, c2, s3, c3 = (math.sin(rot1), math.cos(rot1), math.sin(rot2), math.cos(rot2), math.sin(rot3),
                              math.cos(rot3))
    u = np.array([c2 * c3, c2 * s3, s2])
    v = np.array([c3 * s1 * s2 - c1 * s3, c1 * c3 + s1 * s2 * s3, -c2 * s1])
    w = np.array([-(c1 * c3 * s2 + s1 * s3), -(c1 * s2 * s3 - c3 * s1), c1 * c2])
    return u, v, w


def two_theta(geometry, d1, d2):
    """2θ at pixel-index positions (pixel centre at index + 0.5)."""
    a = (np.asarray(d1, float) + 0.5) * geometry["pixel1"] - geometry["poni1"]
    b = (np.asarray(d2, float) + 0.5) * geometry["pixel2"] - geometry["poni2"]
    u, v, w = lab_basis(geometry["rot1"], geometry["rot2"], geometry.get("rot3", 0.0))
    t = np.multiply.outer(a, u) + np.multiply.outer(b, v) + geometry["distance"] * w
    return np.arctan2(np.hypot(t[..., 0], t[..., 1]), t[..., 2])


def beam_centre(geometry):
    """Pixel position (d1, d2) where the direct beam meets the detector."""
    u, v, w = lab_basis(geometry["rot1"], geometry["rot2"], geometry.get("rot3", 0.0))
    a, b = np.linalg.solve(np.stack([u[:2], v[:2]], axis=1), -geometry["distance"] * w[:2])
    return np.array([(a + geometry["poni1"]) / geometry["pixel1"] - 0.5,
                     (b + geometry["poni2"]) / geometry["pixel2"] - 0.5])


def ring_peaks(geometry, ring_two_theta, n, shape, phase=0.0):
    """Where the cone of half-angle 2θ meets the detector plane: n azimuths,
    kept when inside a detector of `shape` pixels."""
    u, v, w = lab_basis(geometry["rot1"], geometry["rot2"], geometry.get("rot3", 0.0))
    peaks = []
    for chi in phase + np.linspace(0.0, 2.0 * np.pi, n, endpoint=False):
        ray = np.array([math.sin(ring_two_theta) * math.cos(chi), math.sin(ring_two_theta) * math.sin(chi),
                        math.cos(ring_two_theta)])
        s, a, b = np.linalg.solve(np.stack([ray, -u, -v], axis=1), geometry["distance"] * w)
        d1 = (a + geometry["poni1"]) / geometry["pixel1"] - 0.5
        d2 = (b + geometry["poni2"]) / geometry["pixel2"] - 0.5
        if s > 0 and 0 <= d1 < shape[0] and 0 <= d2 < shape[1]:
            peaks.append((float(d1), float(d2)))
    return peaks


def bragg(k, wavelength=WAVELENGTH):
    return 2.0 * math.asin(wavelength * 1e10 / (2.0 * D_SPACINGS[k]))


def geometry(distance, poni1, poni2, rot1_deg=0.0, rot2_deg=0.0, pixel=1.0e-4):
    return dict(pixel1=pixel, pixel2=pixel, distance=distance, poni1=poni1, poni2=poni2,
                rot1=math.radians(rot1_deg), rot2=math.radians(rot2_deg), rot3=0.0, wavelength=WAVELENGTH)


def synthetic_peaks(geom, rings, per_ring=60, shape=(2000, 2000)):
    peaks = []
    for k in rings:
        peaks += ring_peaks(geom, bragg(k), per_ring, shape, phase=0.1 * k)
    return peaks


def assert_geometry(poni, truth, distance_rel=1e-7, poni_abs=1e-8, rot_abs=1e-7):
    assert poni["distance"] == pytest.approx(truth["distance"], rel=distance_rel)
    assert poni["poni1"] == pytest.approx(truth["poni1"], abs=poni_abs)
    assert poni["poni2"] == pytest.approx(truth["poni2"], abs=poni_abs)
    assert poni["rot1"] == pytest.approx(truth["rot1"], abs=rot_abs)
    assert poni["rot2"] == pytest.approx(truth["rot2"], abs=rot_abs)


@pytest.fixture(scope="module")
def calibrant():
    return quelvane.Calibrant.from_d_spacings("LaB6", D_SPACINGS)


PERPENDICULAR = geometry(0.1, 0.1, 0.1)

# A reduced grid (8,750 candidates) on a distance axis of 14 nodes from 0.05 to 0.6 m.
SMALL_GRID = dict(grid_rot_max_deg=20.0, grid_rot_steps=5, grid_distance_max=0.6, grid_distance_steps=14)


def test_ring_detection_needs_enough_peaks_per_ring(calibrant):
    # 30 peaks at one radius smooth to 7.98 counts, below the detector's
    # threshold of 8; 40 are enough.
    with pytest.raises(ValueError, match="^no ellipses detected by RANSAC$"):
        quelvane.auto_calibrate(synthetic_peaks(PERPENDICULAR, range(5), per_ring=30), calibrant, WAVELENGTH, 1e-4,
                                1e-4)


def test_perpendicular_defaults(calibrant):
    peaks = synthetic_peaks(PERPENDICULAR, range(5), per_ring=40)
    result = quelvane.auto_calibrate(peaks, calibrant, WAVELENGTH, 1e-4, 1e-4)
    assert list(result.poni) == PONI_KEYS
    assert_geometry(result.poni, PERPENDICULAR)
    assert result.poni["wavelength"] == WAVELENGTH  # held fixed exactly
    assert (result.poni["pixel1"], result.poni["pixel2"]) == (1e-4, 1e-4)
    assert result.n_detected_ellipses == 5
    assert result.n_identified_ellipses == 5
    assert result.rms_rad < 1e-12 and result.chi2 < 1e-20
    # The bootstrap of round rings: their mean centre and size.
    assert result.bootstrap_distance == pytest.approx(0.1, rel=1e-6)
    assert result.bootstrap_ring_center_d1 == pytest.approx(0.1, abs=1e-8)
    assert result.bootstrap_ring_center_d2 == pytest.approx(0.1, abs=1e-8)


@pytest.mark.parametrize(
    "method, truth, rings, kwargs",
    [
        ("radial", geometry(0.1, 0.1, 0.11, 2.0, -1.0), range(6), {}),
        ("ransac", geometry(0.1, 0.1, 0.11, 2.0, -1.0), range(6), {}),
        ("ransac", geometry(0.1, 0.1, 0.11, 8.0, 3.0), range(6), {}),
        ("RANSAC", geometry(0.15, 0.09, 0.1), range(5), {}),
        # Tilted by 20°: elongated rings; the bootstrap inverts the ellipses.
        ("ransac", geometry(0.1, 0.1, 0.11, 20.0, 0.0), range(4),
         dict(ransac_max_axis_ratio=2.0, center_consistency_px=0.0, ratio_tolerance=0.3)),
        ("ransac", geometry(0.1, 0.1, 0.11, 0.0, 20.0), range(4),
         dict(ransac_max_axis_ratio=2.0, center_consistency_px=0.0, ratio_tolerance=0.3)),
        # Grid nodes: the reduced distance axis holds 0.05 * 12^(4/13).
        ("grid", geometry(0.05 * 12 ** (4 / 13), 0.1, 0.1, 10.0, 0.0), range(12), SMALL_GRID),
        ("grid", geometry(0.05 * 12 ** (4 / 13), 0.1, 0.1, 0.0, 0.0), range(12), SMALL_GRID),
    ],
    ids=["radial-mild-tilt", "ransac-mild-tilt", "ransac-8-degrees", "ransac-capitals", "ransac-rot1-20-degrees",
         "ransac-rot2-20-degrees", "grid-rot1-10-degrees", "grid-perpendicular"],
)
def test_methods_recover_the_geometry(calibrant, method, truth, rings, kwargs):
    peaks = synthetic_peaks(truth, rings, per_ring=60 if method != "grid" else 40)
    result = quelvane.auto_calibrate(peaks, calibrant, WAVELENGTH, 1e-4, 1e-4, method=method, **kwargs)
    assert_geometry(result.poni, truth)
    assert result.rms_rad < 1e-10
    # Free by default but undetermined by ring angles: never moved from 0.
    assert result.poni["rot3"] == 0.0


@pytest.mark.parametrize(
    "truth, per_ring",
    [
        (geometry(0.1, 0.1, 0.05, 4.0, -2.0), 80),
        (geometry(0.1, 0.03, 0.05, 4.0, -2.0), 40),
        (geometry(0.1, 0.03, 0.1, 6.0, -3.0), 80),
        (geometry(0.15, 0.03, 0.05, 6.0, -3.0), 40),
    ],
    ids=["4-degrees", "4-degrees-corner-beam", "6-degrees-edge-beam", "6-degrees-corner-beam"],
)
def test_ransac_on_thirteen_tilted_rings_and_partial_arcs(calibrant, truth, per_ring):
    # Every calibrant ring, most of them cut by the detector edge: samples
    # drawn from the whole image mix rings and found no usable ellipses here.
    peaks = synthetic_peaks(truth, range(13), per_ring=per_ring)
    result = quelvane.auto_calibrate(peaks, calibrant, WAVELENGTH, 1e-4, 1e-4, method="ransac")
    assert_geometry(result.poni, truth)
    assert result.n_identified_ellipses >= 3


def test_tilted_bootstrap_is_the_inverted_geometry(calibrant):
    # max_iter=0 returns the bootstrap geometry itself.
    truth = geometry(0.1, 0.1, 0.11, 0.0, 20.0)
    peaks = synthetic_peaks(truth, range(4))
    result = quelvane.auto_calibrate(peaks, calibrant, WAVELENGTH, 1e-4, 1e-4, method="ransac", max_iter=0,
                                     ransac_max_axis_ratio=2.0, center_consistency_px=0.0, ratio_tolerance=0.3)
    assert result.n_iter == 1
    assert_geometry(result.poni, truth, distance_rel=1e-6, poni_abs=1e-6, rot_abs=1e-6)
    assert result.bootstrap_distance == pytest.approx(0.1, rel=1e-6)
    # The mean ring centre is not the PONI on a tilted detector.
    assert result.bootstrap_ring_center_d1 > truth["poni1"] + 0.01


def test_auto_runs_every_method_and_keeps_the_best(calibrant):
    truth = geometry(0.05 * 12 ** (4 / 13), 0.1, 0.1)
    peaks = synthetic_peaks(truth, range(12), per_ring=60)
    best = quelvane.auto_calibrate(peaks, calibrant, WAVELENGTH, 1e-4, 1e-4, method="auto", **SMALL_GRID)
    assert_geometry(best.poni, truth)
    # The choice: the first success in the order radial, ransac, grid, replaced
    # only by a strictly smaller residual.
    chosen = None
    for method in ("radial", "ransac", "grid"):
        try:
            single = quelvane.auto_calibrate(peaks, calibrant, WAVELENGTH, 1e-4, 1e-4, method=method, **SMALL_GRID)
        except ValueError:
            continue
        if chosen is None or single.rms_rad < chosen.rms_rad:
            chosen = single
    assert chosen.poni == best.poni
    assert repr(chosen) == repr(best)


# ---------------------------------------------------------------- from an image


@pytest.fixture(scope="module")
def rendered():
    """A calibrant image of a slightly tilted detector with Poisson noise."""
    truth = dict(pixel1=1.5e-4, pixel2=1.5e-4, distance=0.12, poni1=480 * 1.5e-4, poni2=520 * 1.5e-4,
                 rot1=math.radians(1.5), rot2=math.radians(-1.0), rot3=0.0, wavelength=WAVELENGTH)
    rows, cols = np.mgrid[0:700, 0:760]
    tth = two_theta(truth, rows.ravel(), cols.ravel()).reshape(rows.shape)
    expected = np.full(rows.shape, 50.0)
    for k in range(8):
        expected += 1000.0 * np.exp(-((tth - bragg(k)) ** 2) / (2 * 1.9e-3**2))
    image = np.random.default_rng(1).poisson(expected).astype(np.float64)
    return truth, image


@pytest.mark.parametrize("method", ["radial", "ransac"])
def test_calibration_from_found_peaks(calibrant, rendered, method):
    truth, image = rendered
    peaks = quelvane.find_peaks_image(image)
    assert len(peaks) > 500
    result = quelvane.auto_calibrate(peaks, calibrant, WAVELENGTH, 1.5e-4, 1.5e-4, method=method)
    assert result.n_identified_ellipses >= 4
    assert_geometry(result.poni, truth, distance_rel=1e-3, poni_abs=2e-5, rot_abs=2e-3)
    assert result.rms_rad < 5e-4

    # The refined geometry puts the integrated ring maxima at the calibrant's angles.
    integrator = quelvane.Integrator.from_poni_dict(result.poni, unit="2th_rad")
    profile = integrator.integrate1d(image, 2000)
    radial, intensity = np.array(profile.radial), np.array(profile.intensity)
    step = radial[1] - radial[0]
    for k in range(4):
        window = np.abs(radial - bragg(k)) < 0.01
        assert radial[window][np.argmax(intensity[window])] == pytest.approx(bragg(k), abs=1.5 * step)


def ceo2_d_spacings(count=20, a=5.411651):
    """fcc reflections (h, k, l all even or all odd) of CeO2, largest first."""
    sums = {h * h + k * k + l * l for h in range(8) for k in range(8) for l in range(8)
            if h % 2 == k % 2 == l % 2 and (h, k, l) != (0, 0, 0)}
    return sorted((a / math.sqrt(s) for s in sums), reverse=True)[:count]


@pytest.fixture(scope="module")
def measured_ceo2(real_data):
    """The measured CeO2 image (gaps and masked pixels zeroed), its peaks and its published geometry."""
    tifffile = pytest.importorskip("tifffile")
    folder = real_data / "ndtomo-ceo2-pilatus2m"
    image = tifffile.imread(folder / "CeO2.derived.tif").astype(np.float64)
    image[tifffile.imread(folder / "mask.derived.tif") != 0] = 0.0
    image[image < 0] = 0.0
    # The last calibration of the published PONI file (rows top-first, as tifffile reads them).
    published = dict(pixel1=172e-6, pixel2=172e-6, distance=0.543892076611, poni1=0.144719659691,
                     poni2=0.127466818543, rot1=-0.000195931645318, rot2=-0.000672093766073,
                     rot3=3.66161450116e-09, wavelength=1.74625623831e-11)
    return image, quelvane.find_peaks_image(image), published


def test_published_ceo2_calibrations_share_the_beam_centre_not_the_poni():
    # The two distinct calibrations published with the measured image fit its
    # rings about equally well: at 0.54 m and small angles a tilt of a few
    # tenths of a degree trades against the PONI, so the PONI is determined to
    # tens of pixels while the beam centre agrees within a fifth of a pixel.
    # Calibrations of this image are therefore compared by beam centre.
    common = dict(pixel1=172e-6, pixel2=172e-6, rot3=0.0)
    first = dict(common, distance=0.543943835337, poni1=0.147896901983, poni2=0.126643037462,
                 rot1=-0.00174063069034, rot2=-0.00645259382059)
    last = dict(common, distance=0.543892076611, poni1=0.144719659691, poni2=0.127466818543,
                rot1=-0.000195931645318, rot2=-0.000672093766073)
    assert abs(first["poni1"] - last["poni1"]) / 172e-6 > 15
    np.testing.assert_allclose(beam_centre(first), beam_centre(last), atol=0.25)


@pytest.mark.parametrize("method", ["radial", "ransac", "grid", "auto"])
def test_measured_ceo2_image(measured_ceo2, method):
    image, peaks, published = measured_ceo2
    calibrant = quelvane.Calibrant.from_d_spacings("CeO2", ceo2_d_spacings())

    # "grid" and "auto" run the full default grid (76,050 candidates).
    result = quelvane.auto_calibrate(peaks, calibrant, published["wavelength"], 172e-6, 172e-6, method=method)
    if method in ("radial", "auto"):
        assert result.n_identified_ellipses >= 8
        assert result.rms_rad < 2e-4
    assert result.poni["distance"] == pytest.approx(published["distance"], rel=1e-3)
    # Offsets and tilts trade against each other at this distance (see above):
    # compare the beam centre, and the two-theta both geometries give at the peaks.
    np.testing.assert_allclose(beam_centre(result.poni), beam_centre(published), atol=1.0)
    p = np.asarray(peaks)
    difference = two_theta(result.poni, p[:, 0], p[:, 1]) - two_theta(published, p[:, 0], p[:, 1])
    assert np.median(np.abs(difference)) < 5e-5

    # The same top-row-first array integrated with the calibrated geometry puts
    # the first eight rings within one bin of their two-theta.
    profile = quelvane.Integrator.from_poni_dict(result.poni, unit="2th_rad").integrate1d(image, 3000)
    radial, intensity = np.array(profile.radial), np.array(profile.intensity)
    step = radial[1] - radial[0]
    for ring in calibrant.two_theta_rad(published["wavelength"])[:8]:
        window = np.abs(radial - ring) < 0.002
        assert radial[window][np.argmax(intensity[window])] == pytest.approx(ring, abs=step)


def test_seeded_runs_repeat(calibrant):
    rng = np.random.default_rng(4)
    truth = geometry(0.1, 0.1, 0.11, 2.0, -1.0)
    peaks = np.array(synthetic_peaks(truth, range(6)))
    peaks = peaks + rng.normal(0.0, 0.4, peaks.shape)
    clutter = rng.uniform(0.0, 2000.0, (100, 2))
    peaks = [tuple(p) for p in np.vstack([peaks, clutter])]
    runs = [quelvane.auto_calibrate(peaks, calibrant, WAVELENGTH, 1e-4, 1e-4, method="ransac", rng_seed=3)
            for _ in range(2)]
    assert runs[0].poni == runs[1].poni
    assert runs[0].rms_rad == runs[1].rms_rad
    # With 0.4 px of noise the PONI trades a few tenths of a pixel against the
    # tilts; the beam centre is held much closer.
    assert_geometry(runs[0].poni, truth, distance_rel=1e-3, poni_abs=3e-5, rot_abs=2e-3)
    assert np.hypot(*(beam_centre(runs[0].poni) - beam_centre(truth))) < 0.2


# ---------------------------------------------------------------- results and failures


def test_result_object(calibrant):
    peaks = synthetic_peaks(PERPENDICULAR, range(5), per_ring=40)
    result = quelvane.auto_calibrate(peaks, calibrant, WAVELENGTH, 1e-4, 1e-4)
    assert re.fullmatch(r"AutoCalibrateResult\(n_iter=\d+, rms_rad=\d\.\d{3}e-?\d+, detected=5, identified=5\)",
                        repr(result))
    assert type(result.n_iter) is int and type(result.chi2) is float
    assert result.poni is not result.poni
    assert type(result).__module__ == "builtins"
    with pytest.raises(TypeError):
        quelvane.AutoCalibrateResult()
    with pytest.raises(AttributeError):
        result.rms_rad = 0.0


@pytest.mark.parametrize(
    "method, message",
    [
        ("radial", "no ellipses detected by RANSAC"),
        ("ransac", "no ellipses detected by RANSAC"),
        ("grid", "could not confidently assign ellipses to calibrant rings"),
        ("auto", "could not confidently assign ellipses to calibrant rings"),
    ],
)
def test_empty_peak_list(calibrant, method, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        quelvane.auto_calibrate([], calibrant, WAVELENGTH, 1e-4, 1e-4, method=method)


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (dict(method="hough"), ValueError,
         "unknown method 'hough'; valid: 'radial' (default), 'ransac', 'grid', or 'auto'"),
        (dict(method="HOUGH", fix=["nonsense"]), ValueError, "unknown method 'hough'"),
        (dict(fix=["nonsense"]), ValueError, "unknown parameter 'nonsense' in fix list"),
        (dict(method="grid", grid_max_peaks=0), ValueError, "grid_max_peaks must be positive"),
        (dict(wavelength=0.0), ValueError, "could not confidently assign ellipses to calibrant rings"),
        (dict(wavelength=-1e-10, method="grid", grid_rot_steps=1), ValueError, "could not confidently assign ellipses to calibrant rings"),
        (dict(fix=("wavelength",)), TypeError, "argument 'fix'"),
        (dict(calibrant="LaB6"), TypeError, "argument 'calibrant'"),
        (dict(method=3), TypeError, "argument 'method'"),
        (dict(grid_top_k=-1), OverflowError, None),
        (dict(huber_c=0.0), ValueError, "huber_c must be positive and finite (rad)"),
        (dict(huber_c=math.nan), ValueError, "huber_c must be positive and finite (rad)"),
        # A subnormal wavelength used to come back as a geometry of NaN.
        (dict(wavelength=1e-320), ValueError, "wavelength must be a normal number of metres, not a subnormal one"),
        (dict(method="grid", grid_distance_steps=2**40, grid_rot_steps=2**20), ValueError,
         "grid search options give too many candidates (more than 100000000)"),
        (dict(method="grid", grid_poni_steps=2**33), ValueError, "grid search options give too many candidates"),
    ],
    ids=["unknown-method", "method-before-fix", "unknown-fix", "grid-max-peaks-zero", "zero-wavelength",
         "negative-wavelength-grid", "fix-tuple", "not-a-calibrant", "method-int", "negative-count", "huber-zero",
         "huber-nan", "subnormal-wavelength", "grid-count-overflows", "grid-count-too-large"],
)
def test_failures(calibrant, kwargs, exc, message):
    args = dict(peaks=synthetic_peaks(PERPENDICULAR, range(4), per_ring=40), calibrant=calibrant,
                wavelength=WAVELENGTH, pixel1=1e-4, pixel2=1e-4)
    args.update(kwargs)
    with pytest.raises(exc, match=None if message is None else re.escape(message)):
        quelvane.auto_calibrate(**args)


def test_grid_fails_when_every_refinement_fails(calibrant):
    # Three peaks score on the grid but cannot determine six free parameters.
    peaks = synthetic_peaks(PERPENDICULAR, [0, 1, 2], per_ring=1)
    assert len(peaks) == 3
    with pytest.raises(ValueError, match="^could not confidently assign ellipses to calibrant rings$"):
        quelvane.auto_calibrate(peaks, calibrant, WAVELENGTH, 1e-4, 1e-4, method="grid", **SMALL_GRID)
    # Holding four parameters leaves three free, one per peak: the refinements
    # run, but a geometry resting on three peaks is refused, not returned.
    with pytest.raises(ValueError, match="^the geometry found does not fit the peaks: only"):
        quelvane.auto_calibrate(peaks, calibrant, WAVELENGTH, 1e-4, 1e-4, method="grid",
                                fix=["poni1", "poni2", "rot3", "wavelength"], **SMALL_GRID)


def test_unmatched_rings_fail_identification(calibrant):
    # Rings whose sizes follow no calibrant ratio.
    t = np.linspace(0.0, 2.0 * np.pi, 50, endpoint=False)
    peaks = [(1000 + r * math.cos(a), 1000 + r * math.sin(a)) for r in (200.0, 204.0, 208.0) for a in t]
    with pytest.raises(ValueError, match="^could not confidently assign ellipses to calibrant rings$"):
        quelvane.auto_calibrate(peaks, calibrant, WAVELENGTH, 1e-4, 1e-4)


def test_signature():
    import inspect

    sig = inspect.signature(quelvane.auto_calibrate)
    assert len(sig.parameters) == 32
    assert list(sig.parameters)[:6] == ["peaks", "calibrant", "wavelength", "pixel1", "pixel2", "method"]
    assert sig.parameters["method"].default == "radial"
    assert sig.parameters["rng_seed"].default == 13907096686470247510
    assert sig.parameters["grid_tolerance_rad"].default == 8.0e-3


def test_ransac_tells_found_but_unidentified_from_none_found(calibrant):
    # Rings whose sizes follow no calibrant ratio (close enough to be merged
    # into one ellipse): RANSAC finds an ellipse, and the message says so
    # rather than that none was detected.
    t = np.linspace(0.0, 2.0 * np.pi, 50, endpoint=False)
    peaks = [(1000 + r * math.cos(a), 1000 + r * math.sin(a)) for r in (200.0, 204.0, 208.0) for a in t]
    with pytest.raises(ValueError, match=r"^could not confidently assign ellipses to calibrant rings \(RANSAC found "
                                         r"[1-9]\d* ellipses, none of them pure enough"):
        quelvane.auto_calibrate(peaks, calibrant, WAVELENGTH, 1e-4, 1e-4, method="ransac")
