"""The four integration methods: flat-field exactness, ring placement, table weights, errors,
spread and table caching."""
import math

import numpy as np
import pytest

import quelvane
from conftest import CENTRED, UNTILTED
from test_geometry import lab_angles

METHODS = ["histogram", "counting", "pixel_split", "supersampled"]
TABLE_METHODS = METHODS[1:]
SHAPE = (24, 20)


def integrator(method, poni=CENTRED, **kwargs):
    return quelvane.Integrator.from_poni_dict(poni, method=method, **kwargs)


def geometry(ai, shape=SHAPE):
    return {k: np.array(v) for k, v in ai._geometry_arrays(*shape).items()}


def fault_text(excinfo):
    assert not isinstance(excinfo.value, Exception)
    return str(excinfo.value)


def assert_flat(values, alpha):
    """Every bin is alpha (non-empty) or exactly 0 (empty), and most bins are filled."""
    values = np.array(values)
    filled = values != 0
    assert filled.mean() > 0.5
    np.testing.assert_allclose(values[filled], alpha, rtol=1e-12)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("masked", [False, True], ids=["unmasked", "masked"])
def test_corrected_flat_field_integrates_to_alpha(method, masked):
    alpha = 7.25
    ai = integrator(method, polarization_factor=0.95)
    image = alpha * geometry(ai)["correction"].reshape(SHAPE)
    if masked:
        mask = np.zeros(SHAPE, dtype=np.uint8)
        mask[5:9, :] = 1
        mask[:, 3] = 1
        ai.set_mask(mask)
        image[mask != 0] = 1e9  # masked pixels must not leak into any bin
    assert_flat(ai.integrate1d(image, 30).intensity, alpha)
    assert_flat(ai.integrate1d(image, 30, errors=True).intensity, alpha)
    assert_flat(ai.integrate2d(image, 12, 8).intensity, alpha)
    assert_flat(ai.integrate2d(image, 12, 8, True, (-math.pi, math.pi)).intensity, alpha)
    spread = ai.integrate1d(image, 30, azimuthal_std=True)
    assert_flat(spread.intensity, alpha)
    filled = np.array(spread.intensity) != 0
    np.testing.assert_allclose(np.array(spread.azimuthal_std)[filled], 0, atol=1e-9)


@pytest.mark.parametrize("method", METHODS)
def test_sharp_ring_lands_in_its_bin(method):
    ai = integrator(method, poni=UNTILTED, unit="2th_deg")
    shape = (60, 60)
    geo = geometry(ai, shape)
    radial = geo["radial"]
    target = radial.min() + 0.6 * (radial.max() - radial.min())
    ring = np.abs(radial - target) < 0.02
    image = np.where(ring, 1000.0, 1.0) * geo["correction"]
    result = ai.integrate1d(image.reshape(shape), 40)
    centres = np.array(result.radial)
    peak = int(np.argmax(result.intensity))
    assert abs(centres[peak] - target) <= (centres[1] - centres[0])


@pytest.mark.parametrize("method", TABLE_METHODS)
def test_integrate2d_azimuthal_window(method):
    # Pixels of azimuthal bin k (of four bins over (-pi, pi)) get intensity k + 1.
    ai = integrator(method)
    geo = geometry(ai)
    k = np.clip(np.floor((geo["chi"] + math.pi) / (math.pi / 2)), 0, 3)
    image = ((k + 1) * geo["correction"]).reshape(SHAPE)
    ai.set_method("counting")  # one bin per pixel centre keeps the expectation exact
    result = ai.integrate2d(image, 1, 4, azimuthal_range=(-math.pi, math.pi))
    assert (result.n_radial, result.n_azimuthal) == (1, 4)
    np.testing.assert_allclose(result.intensity, [1, 2, 3, 4], rtol=1e-12)


def clip_to_strip(poly, lo, hi):
    """Sutherland-Hodgman clip of a polygon (list of (x, y)) to lo <= x <= hi."""
    def clip(points, inside, cut):
        out = []
        for i, q in enumerate(points):
            p = points[i - 1]
            if inside(q):
                if not inside(p):
                    out.append(cut(p, q))
                out.append(q)
            elif inside(p):
                out.append(cut(p, q))
        return out

    def at_x(x):
        return lambda p, q: (x, p[1] + (q[1] - p[1]) * (x - p[0]) / (q[0] - p[0]))

    poly = clip(poly, lambda v: v[0] >= lo, at_x(lo))
    return clip(poly, lambda v: v[0] <= hi, at_x(hi)) if poly else poly


def area(poly):
    return 0.5 * abs(sum(poly[i - 1][0] * poly[i][1] - poly[i][0] * poly[i - 1][1] for i in range(len(poly))))


@pytest.mark.parametrize("radial_range", [None, (0.004, 0.012)], ids=["auto", "range"])
def test_pixel_split_weights_are_clipped_areas(radial_range):
    rows, cols, n = 3, 4, 7
    ai = integrator("pixel_split", poni=CENTRED, radial_range=radial_range)
    row_ptr, col, weights, lower, width = ai._lut_1d(rows, cols, n)
    i, j = np.meshgrid(np.arange(rows + 1.0), np.arange(cols + 1.0), indexing="ij")
    tth, chi = (a.reshape(rows + 1, cols + 1) for a in lab_angles(CENTRED, i.ravel(), j.ravel()))
    _, centre_chi = lab_angles(CENTRED, np.repeat(np.arange(rows) + 0.5, cols), np.tile(np.arange(cols) + 0.5, rows))
    expected = {b: {} for b in range(n)}
    for p in range(rows * cols):
        r, c = divmod(p, cols)
        corners = [(r, c), (r, c + 1), (r + 1, c + 1), (r + 1, c)]
        poly = []
        for a, b in corners:
            x, y = tth[a, b], chi[a, b]
            y += -2 * math.pi if y - centre_chi[p] > math.pi else 2 * math.pi if y - centre_chi[p] < -math.pi else 0
            poly.append((x, y))
        for b in range(n):
            piece = clip_to_strip(poly, lower + b * width, lower + (b + 1) * width)
            if len(piece) > 2 and area(piece) > 0:
                expected[b][p] = area(piece)
    for b in range(n):
        entries = dict(zip(col[int(row_ptr[b]):int(row_ptr[b + 1])], weights[int(row_ptr[b]):int(row_ptr[b + 1])]))
        total = sum(expected[b].values())
        assert sorted(entries) == sorted(expected[b]), f"bin {b}"
        for p, w in entries.items():
            assert w == pytest.approx(expected[b][p] / total, rel=1e-9, abs=1e-12)


def counting_bins(radial, n):
    lo, hi = radial.min(), radial.max()
    width = (hi + 2.220446049250313e-15 - lo) / n
    return np.clip(np.floor((radial - lo) / width), 0, n - 1).astype(int)


def test_errors_and_spread_match_numpy():
    n = 15
    ai = integrator("counting", polarization_factor=0.7)
    geo = geometry(ai)
    rng = np.random.default_rng(11)
    image = rng.poisson(50, SHAPE).astype(np.float64)
    image[0, :4] = [-3.0, np.nan, 0.0, 2.0]  # negative and NaN pixels carry no Poisson variance
    flat, c = image.ravel(), geo["correction"]
    bins = counting_bins(geo["radial"], n)
    plain = ai.integrate1d(image, n, errors=True)
    result = ai.integrate1d(image, n, errors=True, azimuthal_std=True)
    v_all = np.where(flat > 0, flat, 0.0)
    for b in range(n):
        sel = bins == b
        assert plain.errors[b] == pytest.approx(math.sqrt(v_all[sel].sum()) / c[sel].sum(), rel=1e-12)
        # The spread form sums over finite samples only: weighted population std of I/c,
        # weights c, and the error normalised by the samples' corrections.
        ok = sel & np.isfinite(flat)
        x, w = flat[ok] / c[ok], c[ok]
        mean = (w * x).sum() / w.sum()
        assert result.intensity[b] == pytest.approx(flat[ok].sum() / w.sum(), rel=1e-12)
        assert result.errors[b] == pytest.approx(math.sqrt(v_all[ok].sum()) / w.sum(), rel=1e-12)
        assert result.azimuthal_std[b] == pytest.approx(math.sqrt((w * (x - mean) ** 2).sum() / w.sum()), rel=1e-9)
    assert math.isnan(plain.intensity[bins[1]])  # the NaN pixel poisons the plain sum of its bin


# The large shape crosses the size above which sums walk the image in pixel order and keep the
# per-bin normalisation with the table; the numbers must not change.
@pytest.mark.parametrize("shape", [SHAPE, (600, 480)], ids=["small", "large"])
@pytest.mark.parametrize("method", TABLE_METHODS)
def test_weighted_sums_match_table(method, shape):
    n = 9
    poni = dict(CENTRED, pixel1=CENTRED["pixel1"] * SHAPE[0] / shape[0], pixel2=CENTRED["pixel2"] * SHAPE[1] / shape[1])
    ai = integrator(method, poni=poni, n_ss=2)
    geo = geometry(ai, shape)
    row_ptr, col, weights, _, _ = ai._lut_1d(*shape, n)
    image = np.random.default_rng(5).uniform(1, 100, shape)
    mask = np.zeros(shape, dtype=np.uint8)
    mask[::3, ::5] = 1
    flat, c = image.ravel(), geo["correction"]
    for masked in (False, True, True, False):  # repeated calls reuse what was kept
        ai.set_mask(mask if masked else None)
        result = ai.integrate1d(image, n, errors=True)
        plain = ai.integrate1d(image, n)
        assert plain.intensity == result.intensity
        for b in range(n):
            lo, hi = int(row_ptr[b]), int(row_ptr[b + 1])
            p = np.array(col[lo:hi], dtype=int)
            w = np.ones(hi - lo) if weights is None else np.array(weights[lo:hi])
            if masked:
                keep = mask.ravel()[p] == 0
                p, w = p[keep], w[keep]
            norm = (w * c[p]).sum()
            assert result.intensity[b] == pytest.approx((w * flat[p]).sum() / norm, rel=1e-12)
            assert result.errors[b] == pytest.approx(math.sqrt((w * w * flat[p]).sum()) / norm, rel=1e-12)


def test_histogram_errors_are_standard_errors_of_the_mean():
    ai = integrator("histogram")
    geo = geometry(ai)
    image = np.random.default_rng(2).uniform(1, 9, SHAPE)
    result = ai.integrate1d(image, 6, errors=True)
    flat, c = image.ravel(), geo["correction"]
    bins = counting_bins(geo["radial"], 6)
    for b in range(6):
        sel = bins == b
        assert result.errors[b] == pytest.approx(math.sqrt((flat[sel] / c[sel] ** 2).sum()) / sel.sum(), rel=1e-12)


def counts(ai):
    return ai._build_counts()


def test_table_cache_hits_and_misses():
    ai = integrator("pixel_split")
    image = np.ones(SHAPE)
    ai.integrate1d(image, 20)
    ai.integrate1d(image, 20, errors=True)
    ai.integrate1d(image, 20, azimuthal_std=True)
    assert counts(ai)["lut_1d"] == 1
    ai.integrate1d(image, 10)  # another key replaces the table...
    ai.integrate1d(image, 20)  # ...so the first one is built again
    assert counts(ai)["lut_1d"] == 3
    ai.set_mask(np.zeros(SHAPE, dtype=bool))
    ai.set_polarization_factor(0.5)
    ai.integrate1d(image, 20)
    assert counts(ai)["lut_1d"] == 3  # masks and corrections are applied outside the tables
    ai.set_method("counting")
    ai.integrate1d(image, 20)
    ai.set_method("supersampled", n_ss=3)
    ai.integrate1d(image, 20)
    ai.set_method("ss", n_ss=4)
    ai.integrate1d(image, 20)
    assert counts(ai)["lut_1d"] == 6
    ai.set_unit("2th_deg")
    ai.integrate1d(image, 20)
    assert counts(ai) == {"geometry": 1, "lut_1d": 7, "lut_2d": 0}
    ai.clear_mask()
    ai.integrate1d(np.ones((SHAPE[0] + 1, SHAPE[1])), 20)  # a new shape empties the caches
    assert counts(ai) == {"geometry": 2, "lut_1d": 8, "lut_2d": 0}


def test_2d_cache_keys():
    ai = integrator("counting")
    image = np.ones(SHAPE)
    ai.integrate2d(image, 10, 4)
    ai.integrate2d(image, 10, 4, errors=True)
    assert counts(ai)["lut_2d"] == 1
    ai.integrate2d(image, 10, 4, azimuthal_range=(0.0, 1.0))
    ai.integrate2d(image, 10, 4, azimuthal_range=(0.0, 1.0))
    assert counts(ai)["lut_2d"] == 2
    ai.integrate2d(image, 10, 4, azimuthal_range=(0.0, 2.0))
    ai.integrate2d(image, 10, 5)
    assert counts(ai)["lut_2d"] == 4
    assert counts(ai)["lut_1d"] == 0


def test_histogram_2d_ignores_azimuth():
    ai = integrator("histogram")
    image = np.random.default_rng(1).uniform(0, 1, SHAPE)
    one = ai.integrate1d(image, 16)
    two = ai.integrate2d(image, 16, 9)
    assert two.intensity == one.intensity
    assert (two.n_radial, two.n_azimuthal) == (16, 9)
    assert counts(ai)["lut_2d"] == 0


def test_radial_range_of_counting_clamps_into_end_bins():
    ai = integrator("counting", poni=UNTILTED)
    geo = geometry(ai)
    radial = geo["radial"]
    lo, hi = np.quantile(radial, [0.3, 0.7])
    ai_range = integrator("counting", poni=UNTILTED, radial_range=(lo, hi))
    image = (np.where(radial < lo, 1.0, np.where(radial > hi, 3.0, 2.0)) * geo["correction"]).reshape(SHAPE)
    result = ai_range.integrate1d(image, 4)
    width = (hi + 2.220446049250313e-15 - lo) / 4
    np.testing.assert_allclose(result.radial, lo + (np.arange(4) + 0.5) * width)
    assert result.intensity[0] < 2.0 < result.intensity[-1]  # the outside pixels are clamped in, not dropped
