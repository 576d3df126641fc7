"""Per-pixel corrections (dark, flat, solid angle, polarization plane, valid range, normalization
factor), error models, radial units and azimuthal selections, checked against NumPy."""
import math

import numpy as np
import pytest

import quelvane
from conftest import CENTRED
from test_geometry import lab_angles

METHODS = ["histogram", "counting", "pixel_split", "supersampled"]
TABLE_METHODS = METHODS[1:]
SHAPE = (24, 20)


def integrator(method="pixel_split", **kwargs):
    return quelvane.Integrator.from_poni_dict(CENTRED, method=method, **kwargs)


def centre_angles(poni=CENTRED, shape=SHAPE):
    p1, p2 = np.meshgrid(np.arange(shape[0]) + 0.5, np.arange(shape[1]) + 0.5, indexing="ij")
    return lab_angles(poni, p1, p2)


def solid_angle(poni=CENTRED, shape=SHAPE):
    """cos^3 of the incidence on the untilted detector plane, at pixel centres."""
    rows, cols = np.meshgrid(np.arange(shape[0]) + 0.5, np.arange(shape[1]) + 0.5, indexing="ij")
    a = rows * poni["pixel1"] - poni["poni1"]
    b = cols * poni["pixel2"] - poni["poni2"]
    L = poni["distance"]
    return (L / np.sqrt(a * a + b * b + L * L)) ** 3


def polarization(factor, offset, poni=CENTRED, shape=SHAPE):
    tth, chi = centre_angles(poni, shape)
    u = np.cos(tth) ** 2
    return 0.5 * ((1 + u) - factor * np.cos(2 * (chi - offset)) * (1 - u))


def assert_flat(values, expected, rtol=1e-9):
    values = np.asarray(values)
    filled = values != 0
    assert filled.mean() > 0.4
    np.testing.assert_allclose(values[filled], expected, rtol=rtol)


rng = np.random.default_rng(7)
FLAT = rng.uniform(0.6, 1.4, SHAPE)
DARK = rng.uniform(5.0, 20.0, SHAPE)

# (id, integrator set-up, the normalization c the engine must divide by, the additive offset)
CORRECTIONS = {
    "dark": (lambda ai: ai.set_dark(DARK), lambda: solid_angle(), DARK),
    "flat": (lambda ai: ai.set_flat(FLAT), lambda: solid_angle() * FLAT, 0.0),
    "solid_angle_off": (lambda ai: ai.set_solid_angle(False), lambda: np.ones(SHAPE), 0.0),
    "polarization_plane": (lambda ai: ai.set_polarization(0.9, offset=0.7),
                           lambda: solid_angle() * polarization(0.9, 0.7), 0.0),
    "all": (lambda ai: (ai.set_dark(DARK), ai.set_flat(FLAT), ai.set_polarization(0.95, 0.3)),
            lambda: solid_angle() * polarization(0.95, 0.3) * FLAT, DARK),
}


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("dim", ["1d", "2d", "1d_sector", "1d_spread"])
@pytest.mark.parametrize("correction", list(CORRECTIONS))
@pytest.mark.parametrize("masked", [False, True], ids=["unmasked", "masked"])
def test_corrected_flat_field_gives_alpha(method, dim, correction, masked):
    """An image alpha * c + D, with c computed here, integrates to alpha / n in every bin; masked
    pixels, gap pixels below the valid range and saturated ones above it must not leak in."""
    setup, norm, offset = CORRECTIONS[correction]
    alpha, factor = 7.25, 2.5
    ai = integrator(method)
    setup(ai)
    image = alpha * norm() + offset
    ai.set_valid_range(low=0.0, high=1e6)
    image[2, :] = -1.0  # module gap
    image[:, 11] = 5e6  # saturated column
    if masked:
        mask = np.zeros(SHAPE, dtype=np.uint8)
        mask[5:9, :] = 1
        ai.set_mask(mask)
        image[mask != 0] = 1e9
    if dim == "1d":
        result = ai.integrate1d(image, 30, normalization_factor=factor)
    elif dim == "1d_sector":
        result = ai.integrate1d(image, 30, normalization_factor=factor, azimuthal_range=(-1.0, 2.0))
    elif dim == "1d_spread":
        result = ai.integrate1d(image, 30, normalization_factor=factor, azimuthal_std=True)
        filled = np.array(result.intensity) != 0
        np.testing.assert_allclose(np.array(result.azimuthal_std)[filled], 0.0, atol=1e-9)
    else:
        result = ai.integrate2d(image, 12, 8, normalization_factor=factor)
    assert_flat(result.intensity, alpha / factor)


def test_bad_flat_pixels_are_masked():
    ai = integrator("counting")
    flat = np.ones(SHAPE)
    flat[3, :] = 0.0
    flat[4, :] = np.nan
    flat[6, :] = -2.0
    ai.set_flat(flat)
    image = solid_angle() * 3.0
    image[[3, 4, 6], :] = 1e9  # would dominate any bin they entered
    assert_flat(ai.integrate1d(image, 25).intensity, 3.0)


def lut_oracle(ai, image, n_points, dark=0.0, variance=None, factor=1.0):
    """Intensity and errors from the engine's own 1-D table, summed here."""
    row_ptr, col, weights, _, _ = ai._lut_1d(*SHAPE, n_points)
    row_ptr = np.asarray(row_ptr, dtype=np.int64)
    col = np.asarray(col, dtype=np.int64)
    w = np.ones(len(col)) if weights is None else np.asarray(weights)
    c = np.asarray(ai._geometry_arrays(*SHAPE)["correction"])
    raw = image.ravel()
    signal = (raw - np.ravel(dark))[col]
    v = np.maximum(raw, 0)[col] if variance is None else np.ravel(variance)[col]
    bins = np.repeat(np.arange(n_points), np.diff(row_ptr))
    S = np.bincount(bins, w * signal, n_points)
    N = np.bincount(bins, w * c[col], n_points)
    V = np.bincount(bins, w * w * v, n_points)
    mean = np.divide(S, N, out=np.zeros(n_points), where=N != 0)
    x = signal / c[col]
    D = np.bincount(bins, (w * c[col]) ** 2 * (x - mean[bins]) ** 2, n_points)
    with np.errstate(invalid="ignore", divide="ignore"):
        poisson = np.where(N != 0, np.sqrt(V) / N, 0) / factor
        azimuthal = np.where(N != 0, np.sqrt(D) / N, 0) / factor
    return mean / factor, poisson, azimuthal


def histogram_oracle(ai, image, n_points, dark=0.0, variance=None, factor=1.0):
    """The histogram method's mean, Poisson (or given-variance) and azimuthal errors, here."""
    geometry = ai._geometry_arrays(*SHAPE)
    radial, c = np.asarray(geometry["radial"]), np.asarray(geometry["correction"])
    lo, hi = radial.min(), radial.max()
    width = (hi + 2.220446049250313e-15 - lo) / n_points
    bins = np.minimum(((radial - lo) / width).astype(int), n_points - 1)
    x = (image.ravel() - np.ravel(dark)) / c
    v = np.maximum(image.ravel(), 0) if variance is None else np.ravel(variance)
    k = np.bincount(bins, minlength=n_points)
    mean = np.bincount(bins, x, n_points) / np.maximum(k, 1)
    poisson = np.sqrt(np.bincount(bins, v / c ** 2, n_points)) / np.maximum(k, 1)
    azimuthal = np.sqrt(np.bincount(bins, (x - mean[bins]) ** 2, n_points)) / np.maximum(k, 1)
    return mean / factor, poisson / factor, azimuthal / factor


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("model", ["poisson", "azimuthal", "variance"])
def test_error_models_against_numpy_sums(method, model):
    image = rng.poisson(80, SHAPE).astype(float)
    variance = rng.uniform(1.0, 50.0, SHAPE)
    ai = integrator(method, polarization_factor=0.9)
    ai.set_dark(DARK)
    arg = variance if model == "variance" else model
    result = ai.integrate1d(image, 20, error_model=arg, normalization_factor=3.0)
    oracle = histogram_oracle if method == "histogram" else lut_oracle
    mean, poisson, azimuthal = oracle(ai, image, 20, dark=DARK, factor=3.0,
                                      variance=variance if model == "variance" else None)
    np.testing.assert_allclose(result.intensity, mean, rtol=1e-10, atol=1e-12)
    expected = azimuthal if model == "azimuthal" else poisson
    np.testing.assert_allclose(result.errors, expected, rtol=1e-9, atol=1e-12)


def test_poisson_model_is_errors_true_bit_for_bit():
    image = rng.poisson(80, SHAPE).astype(float)
    for method in METHODS:
        ai = integrator(method)
        plain = ai.integrate1d(image, 20, errors=True)
        model = ai.integrate1d(image, 20, error_model="poisson")
        assert plain.errors == model.errors and plain.intensity == model.intensity
        cake = ai.integrate2d(image, 10, 6, errors=True)
        assert cake.errors == ai.integrate2d(image, 10, 6, error_model="poisson").errors


@pytest.mark.parametrize("method", METHODS)
def test_histogram_and_tables_agree_on_the_azimuthal_model_for_a_flat_ring_image(method):
    """A corrected image that is constant has no azimuthal spread: zero errors everywhere."""
    ai = integrator(method)
    image = 4.0 * solid_angle()
    result = ai.integrate1d(image, 20, error_model="azimuthal")
    np.testing.assert_allclose(result.errors, 0.0, atol=1e-9)
    cake = ai.integrate2d(image, 10, 6, error_model="azimuthal")
    np.testing.assert_allclose(cake.errors, 0.0, atol=1e-9)


def test_corrections_reach_batch_and_stream():
    frames = [rng.poisson(50, SHAPE).astype(float) for _ in range(3)]
    ai = integrator("pixel_split")
    ai.set_dark(DARK)
    ai.set_valid_range(low=0.0)
    single = [ai.integrate1d(f, 20, error_model="azimuthal", normalization_factor=2.0) for f in frames]
    batch = ai.batch1d(frames, 20, error_model="azimuthal", normalization_factor=2.0)
    stream = list(ai.batch1d_iter(frames, 20, error_model="azimuthal", normalization_factor=2.0))
    for one, b, s in zip(single, batch, stream):
        assert b.result.intensity == one.intensity == s.result.intensity
        assert b.result.errors == one.errors == s.result.errors
    cakes = ai.batch2d_iter(frames, 8, 6, normalization_factor=2.0)
    for frame, cake in zip(frames, cakes):
        assert cake.result.intensity == ai.integrate2d(frame, 8, 6, normalization_factor=2.0).intensity


def test_corrections_reach_multi_detector():
    second = dict(CENTRED, poni1=2e-3)
    ai1 = integrator("pixel_split", radial_range=(0.005, 0.03))
    ai2 = quelvane.Integrator.from_poni_dict(second, method="pixel_split", radial_range=(0.005, 0.03))
    images = []
    for ai, poni in ((ai1, CENTRED), (ai2, second)):
        ai.set_dark(DARK)
        ai.set_valid_range(low=0.0)
        image = 6.0 * solid_angle(poni) + DARK
        image[0, :] = -2.0
        images.append(image)
    multi = quelvane.MultiIntegrator([ai1, ai2])
    result = multi.integrate1d(images, 20, normalization_factor=2.0, error_model="azimuthal")
    assert_flat(result.intensity, 3.0)
    np.testing.assert_allclose(result.errors, 0.0, atol=1e-9)
    # A sector on every detector integrates like masks of the pixels outside it.
    noisy = [image + rng.poisson(5, SHAPE) for image in images]
    sector = multi.integrate1d(noisy, 20, errors=True, azimuthal_range=(-1.0, 1.5))
    outside = []
    for poni in (CENTRED, second):
        ai = quelvane.Integrator.from_poni_dict(poni, method="pixel_split", radial_range=(0.005, 0.03))
        ai.set_dark(DARK)
        ai.set_valid_range(low=0.0)
        _, chi = centre_angles(poni)
        ai.set_mask(np.mod(chi + 1.0, 2 * np.pi) >= 2.5)
        outside.append(ai)
    masked = quelvane.MultiIntegrator(outside).integrate1d(noisy, 20, errors=True)
    np.testing.assert_allclose(sector.intensity, masked.intensity, rtol=1e-12)
    np.testing.assert_allclose(sector.errors, masked.errors, rtol=1e-12)


@pytest.mark.parametrize("call, message", [
    (lambda ai: ai.set_dark(np.zeros((3, 3))) or ai.integrate1d(np.ones(SHAPE), 10),
     "dark shape 3 × 3 does not match image shape 24 × 20"),
    (lambda ai: ai.set_flat(np.ones((3, 3))) or ai.integrate2d(np.ones(SHAPE), 10, 4),
     "flat shape 3 × 3 does not match image shape 24 × 20"),
    (lambda ai: ai.integrate1d(np.ones(SHAPE), 10, error_model=np.ones((2, 2))),
     "variance shape 2 × 2 does not match image shape 24 × 20"),
    (lambda ai: ai.integrate1d(np.ones(SHAPE), 10, error_model="gauss"), "error_model must be"),
    (lambda ai: ai.integrate1d(np.ones(SHAPE), 10, normalization_factor=0.0), "normalization_factor must be"),
    (lambda ai: ai.integrate1d(np.ones(SHAPE), 10, azimuthal_range=(1.0, 1.0)),
     "azimuthal_range must satisfy min < max"),
    (lambda ai: ai.set_valid_range(5.0, 1.0), "valid range must satisfy low <= high"),
    (lambda ai: ai.integrate_azimuthal(np.ones(SHAPE), 10, (2.0, 1.0)), "radial_range must satisfy min < max"),
], ids=["dark", "flat", "variance", "model", "factor", "sector", "valid_range", "band"])
def test_user_mistakes_raise_value_error_and_leave_the_integrator_usable(call, message):
    ai = integrator("counting")
    with pytest.raises(ValueError, match=message):
        call(ai)
    ai.clear_dark()
    ai.clear_flat()
    assert any(ai.integrate1d(np.ones(SHAPE), 10).intensity)


def test_clearing_corrections_restores_the_plain_results_bit_for_bit():
    image = rng.poisson(80, SHAPE).astype(float)
    for method in METHODS:
        ai = integrator(method, polarization_factor=0.9)
        before = ai.integrate1d(image, 20, errors=True), ai.integrate2d(image, 8, 6, errors=True)
        ai.set_dark(DARK)
        ai.set_flat(FLAT)
        ai.set_solid_angle(False)
        ai.set_valid_range(0.0, 100.0)
        ai.integrate1d(image, 20, errors=True)
        ai.clear_dark()
        ai.clear_flat()
        ai.set_solid_angle(True)
        ai.clear_valid_range()
        ai.set_polarization(0.9)
        after = ai.integrate1d(image, 20, errors=True), ai.integrate2d(image, 8, 6, errors=True)
        for b, a in zip(before, after):
            assert b.intensity == a.intensity and b.errors == a.errors


def test_dark_and_flat_from_tiff_paths(tmp_path):
    tifffile = pytest.importorskip("tifffile")
    # The loader reads files bottom row first, so the stored rows are flipped here.
    tifffile.imwrite(tmp_path / "dark.tif", np.flipud(DARK))
    tifffile.imwrite(tmp_path / "flat.tif", np.flipud(FLAT))
    from_files, from_arrays = integrator("counting"), integrator("counting")
    from_files.set_dark(tmp_path / "dark.tif")
    from_files.set_flat(str(tmp_path / "flat.tif"))
    from_arrays.set_dark(DARK)
    from_arrays.set_flat(FLAT)
    image = rng.poisson(80, SHAPE).astype(float)
    assert from_files.integrate1d(image, 20).intensity == from_arrays.integrate1d(image, 20).intensity


# ---------------------------------------------------------------- units and selections

def test_new_radial_units_against_numpy():
    tth, _ = centre_angles()
    q_a = 4 * np.pi * np.sin(tth / 2) / (CENTRED["wavelength"] * 1e10)
    expected = {"r_mm": CENTRED["distance"] * 1e3 * np.tan(tth), "q2_A^-2": q_a ** 2, "d_A": q_a}
    for unit, values in expected.items():
        ai = integrator("counting", unit=unit)
        assert ai.get_unit() == unit
        radial = np.array(ai._geometry_arrays(*SHAPE)["radial"]).reshape(SHAPE)
        np.testing.assert_allclose(radial, values, rtol=1e-9)


def test_d_spacing_bins_are_uniform_in_q_and_report_d():
    image = rng.poisson(80, SHAPE).astype(float)
    q = integrator("pixel_split", unit="q_A^-1").integrate1d(image, 20)
    d = integrator("pixel_split", unit="d_A").integrate1d(image, 20)
    assert d.intensity == q.intensity
    np.testing.assert_allclose(d.radial, 2 * np.pi / np.array(q.radial), rtol=1e-12)
    # A range in d is the q range (2 pi / d_max, 2 pi / d_min).
    d_ranged = integrator("pixel_split", unit="d_A", radial_range=(2.0, 10.0)).integrate1d(image, 20)
    q_ranged = integrator("pixel_split", unit="q_A^-1", radial_range=(2 * np.pi / 10, np.pi)).integrate1d(image, 20)
    assert d_ranged.intensity == q_ranged.intensity


@pytest.mark.parametrize("method", METHODS)
def test_azimuthal_sector_keeps_only_pixels_with_their_centre_inside(method):
    """A sector integrates like a mask of every pixel whose centre chi lies outside it."""
    image = rng.poisson(80, SHAPE).astype(float)
    _, chi = centre_angles()
    lo, hi = 2.5, 4.0  # wraps past +pi
    inside = np.mod(chi - lo, 2 * np.pi) < hi - lo
    sector = integrator(method).integrate1d(image, 20, azimuthal_range=(lo, hi), errors=True)
    masked = integrator(method)
    masked.set_mask(~inside)
    plain = masked.integrate1d(image, 20, errors=True)
    np.testing.assert_allclose(sector.intensity, plain.intensity, rtol=1e-12)
    np.testing.assert_allclose(sector.errors, plain.errors, rtol=1e-12)


@pytest.mark.parametrize("method", METHODS)
def test_integrate_azimuthal_over_a_radial_band(method):
    """Intensity against chi: a pattern that varies only with chi comes back at its bin means."""
    tth, chi = centre_angles()
    ai = integrator(method, unit="2th_deg")
    image = (10.0 + 3.0 * np.cos(chi)) * solid_angle()
    band = (np.degrees(tth).min() + 0.2, np.degrees(tth).max() - 0.2)
    result = ai.integrate_azimuthal(image, 8, band)
    np.testing.assert_allclose(result.radial, -180 + 45 * (np.arange(8) + 0.5))
    in_band = (np.degrees(tth) >= band[0]) & (np.degrees(tth) <= band[1])
    if method in ("histogram", "counting"):
        # Whole pixels: the weighted mean over the pixels of each chi bin.
        k = np.floor((chi + np.pi) / (np.pi / 4)).astype(int) % 8
        values = 10.0 + 3.0 * np.cos(chi)
        c = solid_angle()
        S = np.bincount(k[in_band], (values * c)[in_band], 8)
        N = np.bincount(k[in_band], c[in_band], 8)
        np.testing.assert_allclose(result.intensity, np.divide(S, N, out=np.zeros(8), where=N > 0), rtol=1e-12)
    else:
        centres = np.radians(np.array(result.radial))
        filled = np.array(result.intensity) != 0
        np.testing.assert_allclose(np.array(result.intensity)[filled], 10 + 3 * np.cos(centres[filled]), atol=0.6)


# ---------------------------------------------------------------- the corrected walk

@pytest.mark.parametrize("method", TABLE_METHODS)
def test_corrected_walk_sums_like_the_plain_walk(method, tmp_path):
    """A zero dark sends the call through the corrected walk, which must add every bin's entries
    in the plain walk's order: bit-identical results, whatever the number of threads (an image
    large enough that the tables are split between threads)."""
    tifffile = pytest.importorskip("tifffile")
    shape = (300, 260)
    poni = dict(CENTRED, poni1=1.3e-2, poni2=1.4e-2)
    image = np.random.default_rng(3).poisson(40, shape).astype(float)
    tifffile.imwrite(tmp_path / "frame.tif", np.flipud(image))
    ai = quelvane.Integrator.from_poni_dict(poni, method=method, polarization_factor=0.9)
    ai.set_mask(image > 60)
    plain = ai.integrate1d(image, 300, errors=True), ai.integrate2d(image, 120, 36, errors=True)
    ai.set_dark(np.zeros(shape))
    corrected = ai.integrate1d(image, 300, errors=True), ai.integrate2d(image, 120, 36, errors=True)
    for p, c in zip(plain, corrected):
        assert p.intensity == c.intensity and p.errors == c.errors
    for threads in (1, 2):
        one = ai.batch1d([str(tmp_path / "frame.tif")], 300, errors=True, num_workers=1, num_threads=threads)
        two = ai.batch2d([str(tmp_path / "frame.tif")], 120, 36, errors=True, num_workers=1, num_threads=threads)
        assert one[0].result.intensity == plain[0].intensity and one[0].result.errors == plain[0].errors
        assert two[0].result.intensity == plain[1].intensity and two[0].result.errors == plain[1].errors


def test_valid_range_removes_gap_pixels_of_a_real_counting_detector(real_data):
    """The -1 and -2 that a counting detector writes into module gaps pull bins down unless left
    out; the valid range leaves out exactly the pixels a mask of them would."""
    case = real_data / "saxslab-agbeh-pilatus300k"
    tifffile = pytest.importorskip("tifffile")
    image = np.flipud(tifffile.imread(case / "saxslab_image.tiff")).astype(float)
    ai = quelvane.Integrator(str(case / "agbeh_quickfit.DERIVED.poni"), unit="q_nm^-1")
    plain = np.array(ai.integrate1d(image, 500).intensity)
    ai.set_valid_range(low=0)
    ranged = ai.integrate1d(image, 500, errors=True)
    ai.clear_valid_range()
    ai.set_mask(image < 0)
    masked = ai.integrate1d(image, 500, errors=True)
    assert (image < 0).sum() > 1000 and plain.min() < 0
    assert min(ranged.intensity) >= 0
    np.testing.assert_allclose(ranged.intensity, masked.intensity, rtol=1e-12)
    np.testing.assert_allclose(ranged.errors, masked.errors, rtol=1e-12)
