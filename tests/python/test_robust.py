"""Outlier-resistant azimuthal averages: sigma clipping and quantile means per radial bin."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quelvane
from conftest import CENTRED, GEOMETRY
from test_methods import METHODS

SHAPE = (24, 20)
N_POINTS = 12


def integrator(method, **kwargs):
    return quelvane.Integrator.from_poni_dict(CENTRED, method=method, **kwargs)


def table_samples(ai, method, image, mask, n_points=N_POINTS, poni=CENTRED, c=None, dark=0.0):
    """Per bin: (x, weight in the mean, pixel share w, pixel count, Poisson variance share) of every
    usable sample, from the library's table. Table samples weigh w * c; the histogram method bins
    pixel centres like the counting table and weighs every pixel 1, as its integrate1d. `c` is the
    correction (the library's array unless given), `dark` is subtracted, `mask` leaves pixels out."""
    source = ai if method != "histogram" else quelvane.Integrator.from_poni_dict(poni, method="counting")
    row_ptr, col, weights, _, _ = source._lut_1d(*image.shape, n_points)
    row_ptr = np.asarray(row_ptr, dtype=int)
    col = np.asarray(col, dtype=int)
    w = np.ones(len(col)) if weights is None else np.asarray(weights)
    if c is None:
        c = ai._geometry_arrays(*image.shape)["correction"]
    c = np.asarray(c, dtype=np.float64).ravel()
    flat, masked = image.ravel(), np.asarray(mask).ravel() != 0
    signal = flat - np.broadcast_to(dark, image.shape).ravel()
    counts = np.maximum(flat, 0)
    # Samples hold values and weights in single precision.
    single = lambda v: np.asarray(v, np.float32).astype(np.float64)  # noqa: E731
    bins = []
    for b in range(len(row_ptr) - 1):
        sel = slice(row_ptr[b], row_ptr[b + 1])
        p, wb = col[sel], w[sel]
        keep = ~masked[p] & (wb > 0)
        p, wb = p[keep], wb[keep]
        x = single(signal[p] / c[p])
        if method == "histogram":
            # (x, 1, 1 / c): c = cw / w as for the table samples.
            bins.append((x, np.ones(len(p)), single(1 / c[p]), len(p), single(counts[p] / c[p] ** 2)))
        else:
            bins.append((x, single(wb * c[p]), single(wb), np.sum(single(wb)), single(wb * wb * counts[p])))
    return bins


def clip_oracle(x, cw, w, v, k, rounds, model, centre):
    for _ in range(rounds):
        mean = np.sum(cw * x) / np.sum(cw)
        m = quantile_oracle(x, cw, 0.5, 0.5) if centre == "median" else mean
        if model == "azimuthal":
            bad = (x - m) ** 2 > k * k * np.sum(cw * (x - mean) ** 2) / np.sum(cw)
        else:
            bad = (x - m) ** 2 * (cw / w) > k * k * max(m, 0.0)
        if not bad.any() or bad.all():
            break
        x, cw, w, v = x[~bad], cw[~bad], w[~bad], v[~bad]
    W = np.sum(cw)
    m = np.sum(cw * x) / W
    if model == "azimuthal":
        err = np.sqrt(np.sum(cw * (x - m) ** 2) / W * np.sum(cw * cw)) / W
    else:
        err = np.sqrt(np.sum(v)) / W
    return m, err, x.size, np.sum(w)


def quantile_oracle(x, cw, lo, hi):
    order = np.argsort(x, kind="stable")
    x, cw = x[order], cw[order]
    end = np.cumsum(cw)
    start = end - cw
    W = end[-1]
    a, b = lo * W, hi * W
    if a == b:
        i = min(np.searchsorted(end, a, side="left"), len(x) - 1)
        return (x[i] + x[i + 1]) / 2 if end[i] == a and i + 1 < len(x) else x[i]
    overlap = np.clip(np.minimum(end, b) - np.maximum(start, a), 0, None)
    return np.sum(overlap * x) / (b - a)


@pytest.fixture
def noisy():
    rng = np.random.default_rng(7)
    image = rng.poisson(200.0, SHAPE).astype(np.float64)
    image[3, 4] = 5e4  # a zinger
    image[10:12, 6:8] += 3e3  # a spot
    mask = np.zeros(SHAPE, np.uint8)
    mask[5, :] = 1
    return image, mask


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("model,k,rounds,centre", [
    ("poisson", 3.0, 3, "median"), ("azimuthal", 2.0, 5, "median"), ("poisson", 2.0, 3, "mean"),
    ("azimuthal", 1.5, 4, "mean"), ("poisson", 1.5, 0, "median")])
def test_sigma_clip_matches_numpy(noisy, method, model, k, rounds, centre):
    image, mask = noisy
    ai = integrator(method)
    ai.set_mask(mask)
    r = ai.sigma_clip1d(image, N_POINTS, threshold=k, max_iter=rounds, error_model=model, centre=centre)
    for b, (x, cw, w, _, v) in enumerate(table_samples(ai, method, image, mask)):
        if len(x) == 0:
            assert (r.intensity[b], r.errors[b], r.count[b]) == (0.0, 0.0, 0.0)
            continue
        m, err, n_kept, share_kept = clip_oracle(x, cw, w, v, k, rounds, model, centre)
        count = n_kept if method == "histogram" else share_kept
        np.testing.assert_allclose([r.intensity[b], r.errors[b], r.count[b]], [m, err, count], rtol=1e-9)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("model,k,rounds,centre", [
    ("poisson", 3.0, 3, "median"), ("azimuthal", 2.0, 4, "median"), ("poisson", 2.5, 2, "mean")])
def test_sigma_clip_matches_numpy_on_large_bins(method, model, k, rounds, centre):
    # Hundreds to thousands of samples per bin (searches by value buckets), both error models
    # and centres, and seven bins: bins are clipped four at a time in step, the last group
    # incomplete, and bins of a group end their rounds at different times.
    rng = np.random.default_rng(5)
    image = rng.poisson(150.0, (90, 84)).astype(np.float64)
    image.ravel()[rng.choice(image.size, 40, replace=False)] = 4e4
    image[30:34, 50:55] += 2e3
    mask = np.zeros(image.shape, np.uint8)
    n_points = 7
    ai = integrator(method)
    r = ai.sigma_clip1d(image, n_points, threshold=k, max_iter=rounds, error_model=model, centre=centre)
    bins = table_samples(ai, method, image, mask, n_points=n_points)
    assert min(len(b[0]) for b in bins) >= 256 and max(len(b[0]) for b in bins) > 1500
    for b, (x, cw, w, _, v) in enumerate(bins):
        m, err, n_kept, share_kept = clip_oracle(x, cw, w, v, k, rounds, model, centre)
        count = n_kept if method == "histogram" else share_kept
        np.testing.assert_allclose([r.intensity[b], r.errors[b], r.count[b]], [m, err, count], rtol=1e-9)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("quantiles", [(0.5, 0.5), (0.2, 0.8), (0.0, 0.3), (0.9, 1.0), (1.0, 1.0)])
def test_quantile_mean_matches_numpy(noisy, method, quantiles):
    image, mask = noisy
    ai = integrator(method)
    ai.set_mask(mask)
    r = ai.median1d(image, N_POINTS, quantiles=quantiles)
    assert r.errors is None
    for b, (x, cw, _, count, _) in enumerate(table_samples(ai, method, image, mask)):
        if len(x) == 0:
            assert r.intensity[b] == 0.0
            continue
        np.testing.assert_allclose(r.intensity[b], quantile_oracle(x, cw, *quantiles), rtol=1e-9)
        np.testing.assert_allclose(r.count[b], count, rtol=1e-12)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("values", ["zingers", "long_tail", "moderate_outliers"])
def test_large_bins_with_outliers_match_numpy(method, values):
    # Thousands of samples per bin, zingers and many equal values: the searches narrow by
    # value buckets over several levels before they select. A long tail puts the upper
    # quantiles above the first level's buckets, among the values it gathers in its last one.
    # A tenth of the pixels a few sigma high moves the median by several value buckets
    # from one round of clipping to the next (beyond the samples copied around the last one).
    rng = np.random.default_rng(12)
    shape = (150, 140)
    if values == "zingers":
        image = rng.poisson(30.0, shape).astype(np.float64)
        image.ravel()[rng.choice(image.size, 60, replace=False)] = 4e4
        image[:40, :40] = 30.0  # a block of equal values
    elif values == "moderate_outliers":
        image = rng.poisson(400.0, shape).astype(np.float64)
        image.ravel()[rng.choice(image.size, image.size // 10, replace=False)] += 150.0
    else:
        image = rng.exponential(100.0, shape)
    mask = np.zeros(shape, np.uint8)
    poni = dict(CENTRED, pixel1=2e-4, pixel2=2e-4)
    ai = quelvane.Integrator.from_poni_dict(poni, method=method)
    samples = table_samples(ai, method, image, mask, n_points=3, poni=poni)
    for quantiles in [(0.5, 0.5), (0.25, 0.25), (0.2, 0.8), (0.05, 0.95), (0.93, 0.93), (0.9, 1.0)]:
        r = ai.median1d(image, 3, quantiles=quantiles)
        for b, (x, cw, *_) in enumerate(samples):
            np.testing.assert_allclose(r.intensity[b], quantile_oracle(x, cw, *quantiles), rtol=1e-9)
    r = ai.sigma_clip1d(image, 3)
    for b, (x, cw, w, _, v) in enumerate(samples):
        m, err, n_kept, share_kept = clip_oracle(x, cw, w, v, 3.0, 3, "poisson", "median")
        np.testing.assert_allclose([r.intensity[b], r.errors[b]], [m, err], rtol=1e-9)


def test_median_on_the_border_of_two_value_groups():
    # Equal weights (histogram method), an even count, half the pixels low and half high:
    # the median falls exactly between the groups, after the search has passed the low ones.
    ai = integrator("histogram")
    image = np.where(np.indices((20, 20)).sum(axis=0) % 2 == 0, 10.0, 20.0)
    x, cw, *_ = table_samples(ai, "histogram", image, np.zeros((20, 20)), n_points=1)[0]
    assert len(x) == 400
    r = ai.median1d(image, 1)
    assert r.intensity[0] == pytest.approx(quantile_oracle(x, cw, 0.5, 0.5), rel=1e-12)
    assert x[image.ravel() == 10.0].max() < r.intensity[0] < x[image.ravel() == 20.0].min()


def test_median_between_two_equal_weights_is_their_average():
    # Two pixels per bin with the same correction: the weighted median of an even count.
    ai = quelvane.Integrator.from_poni_dict(
        dict(GEOMETRY, poni1=1e-4, poni2=1e-4), method="counting")
    image = np.array([[1.0, 7.0], [3.0, 100.0]])
    # The four pixels sit at the same distance from the beam: one bin, values / c = values / c0,
    # each held in single precision.
    r = ai.median1d(image, 1)
    c0 = ai._geometry_arrays(2, 2)["correction"][0]
    expected = (float(np.float32(3.0 / c0)) + float(np.float32(7.0 / c0))) / 2
    assert r.intensity[0] == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("radial_range", [None, (0.01, 0.02)], ids=["auto", "range"])
def test_no_rejection_and_full_window_equal_integrate1d(noisy, method, radial_range):
    image, mask = noisy
    ai = integrator(method, radial_range=radial_range)
    ai.set_mask(mask)
    plain = ai.integrate1d(image, N_POINTS, errors=True)
    kept = ai.sigma_clip1d(image, N_POINTS, threshold=float("inf"))
    mean = ai.median1d(image, N_POINTS, quantiles=(0.0, 1.0))
    # Equal up to the single-precision weights of the samples.
    np.testing.assert_allclose(kept.intensity, plain.intensity, rtol=1e-6, atol=1e-12)
    np.testing.assert_allclose(kept.errors, plain.errors, rtol=1e-6, atol=1e-12)
    np.testing.assert_allclose(mean.intensity, plain.intensity, rtol=1e-6, atol=1e-12)
    np.testing.assert_allclose(kept.radial, plain.radial, rtol=0)


def test_d_spacing_bins_are_reported_in_d_like_integrate1d(noisy):
    image, _ = noisy
    ai = integrator("pixel_split", unit="d_A")
    plain = ai.integrate1d(image, N_POINTS)
    for r in (ai.sigma_clip1d(image, N_POINTS), ai.median1d(image, N_POINTS)):
        np.testing.assert_allclose(r.radial, plain.radial, rtol=0)


# ---- a powder image with zingers and Bragg spots, rendered independently of the library

PIXEL = 100e-6
DISTANCE = 0.1
POWDER_SHAPE = (256, 256)
RINGS_DEG = [(3.0, 3000.0), (5.0, 2000.0), (7.0, 4000.0), (9.0, 1500.0)]  # (2theta, peak counts)
RING_SIGMA_DEG = 0.5
BACKGROUND = 400.0


def powder_profile(tth_deg):
    """Corrected intensity against two-theta: flat background and Gaussian rings."""
    out = np.full_like(tth_deg, BACKGROUND)
    for centre, height in RINGS_DEG:
        out += height * np.exp(-0.5 * ((tth_deg - centre) / RING_SIGMA_DEG) ** 2)
    return out


def render_powder(rng):
    """Counts of an untilted detector centred on the beam: the profile times the solid-angle
    factor cos^3(2theta) of a flat detector, Poisson noise, then zingers and Bragg spots."""
    rows, cols = POWDER_SHAPE
    centre1, centre2 = rows / 2 * PIXEL, cols / 2 * PIXEL
    y = (np.arange(rows) + 0.5) * PIXEL - centre1
    x = (np.arange(cols) + 0.5) * PIXEL - centre2
    r = np.hypot(*np.meshgrid(y, x, indexing="ij"))
    tth = np.arctan2(r, DISTANCE)
    expected = powder_profile(np.degrees(tth)) * np.cos(tth) ** 3
    clean = rng.poisson(expected).astype(np.float64)
    spoiled = clean.copy()
    hits = rng.choice(clean.size, size=clean.size // 400, replace=False)  # zingers: 0.25 % of pixels
    spoiled.ravel()[hits] += rng.uniform(2e4, 6e4, hits.size)
    chi = rng.uniform(0, 2 * np.pi, 40)  # Bragg spots: 3 x 3 pixels on the rings
    ring = np.radians([RINGS_DEG[i % len(RINGS_DEG)][0] for i in range(chi.size)])
    radius = DISTANCE * np.tan(ring) / PIXEL
    for k in range(chi.size):
        i = int(rows / 2 + radius[k] * np.sin(chi[k]))
        j = int(cols / 2 + radius[k] * np.cos(chi[k]))
        spoiled[i - 1:i + 2, j - 1:j + 2] += rng.uniform(5e3, 2e4)
    return clean, spoiled, expected


def powder_deviations(method):
    """Deviation of each estimator from the powder profile, in Poisson errors of the bin means,
    over the bins of the full rings."""
    rng = np.random.default_rng(2024)
    clean, spoiled, expected = render_powder(rng)
    poni = dict(GEOMETRY, pixel1=PIXEL, pixel2=PIXEL, distance=DISTANCE, poni1=POWDER_SHAPE[0] / 2 * PIXEL,
                poni2=POWDER_SHAPE[1] / 2 * PIXEL)
    ai = quelvane.Integrator.from_poni_dict(poni, unit="2th_deg", method=method)
    n = 300
    # The profile in these bins: the noise-free image's average, with its Poisson error.
    truth = np.array(ai.integrate1d(expected, n).intensity)
    reference = ai.integrate1d(clean, n, errors=True)
    sigma = np.array(reference.errors)
    inside = np.array(reference.radial) < 10.0
    estimates = {
        "plain": ai.integrate1d(spoiled, n),
        "sigma_clip": ai.sigma_clip1d(spoiled, n),
        "sigma_clip_azimuthal": ai.sigma_clip1d(spoiled, n, error_model="azimuthal"),
        "sigma_clip_mean_centre": ai.sigma_clip1d(spoiled, n, centre="mean"),
        "sigma_clip_azimuthal_mean_centre": ai.sigma_clip1d(spoiled, n, error_model="azimuthal", centre="mean"),
        "median": ai.median1d(spoiled, n),
        "trimmed_0.2_0.8": ai.median1d(spoiled, n, quantiles=(0.2, 0.8)),
    }
    return {k: ((np.array(v.intensity) - truth) / sigma)[inside] for k, v in estimates.items()}


@pytest.mark.parametrize("method", ["pixel_split", "counting"])
def test_sigma_clip_and_median_recover_the_powder_profile(method):
    z = powder_deviations(method)
    rms = {k: round(float(np.sqrt(np.mean(v ** 2))), 2) for k, v in z.items()}
    bias = {k: round(float(np.mean(v)), 2) for k, v in z.items()}
    print(method, "RMS deviation in Poisson errors:", rms, "mean:", bias)
    assert rms["plain"] > 20 and bias["plain"] > 10
    # The median scatters sqrt(pi / 2) times more than the mean of the same pixels; with split
    # pixels, the Poisson model also trims the spread of values across a bin on steep flanks.
    limits = {"sigma_clip": 1.5, "sigma_clip_azimuthal": 1.2, "sigma_clip_azimuthal_mean_centre": 1.2, "median": 2.0,
              "trimmed_0.2_0.8": 1.5}
    for name, limit in limits.items():
        assert rms[name] < limit, name
        assert abs(bias[name]) < 0.5, name


def test_results_do_not_depend_on_the_thread_count():
    code = textwrap.dedent("""
        import sys, numpy as np, quelvane
        from test_methods import CENTRED
        quelvane.set_pool_threads(int(sys.argv[1]))
        rng = np.random.default_rng(3)
        image = rng.poisson(100.0, (400, 380)).astype(np.float64)
        image.ravel()[rng.choice(image.size, 300)] = 1e5
        out = []
        for method in ("counting", "pixel_split"):
            ai = quelvane.Integrator.from_poni_dict(CENTRED, method=method)
            for model in ("poisson", "azimuthal"):
                r = ai.sigma_clip1d(image, 500, error_model=model)
                out += [r.intensity, r.errors, r.count]
            out.append(ai.median1d(image, 500).intensity)
            out.append(ai.median1d(image, 500, quantiles=(0.1, 0.7)).intensity)
            out.append(ai.sigma_clip2d(image, 50, 10).intensity)
        print(np.asarray(out).tobytes().hex())
    """)
    import test_methods
    here = str(__import__("pathlib").Path(test_methods.__file__).parent)
    results = [subprocess.run([sys.executable, "-c", code, str(t)], capture_output=True, text=True, timeout=120,
                              cwd=here).stdout for t in (1, 2, 3)]
    assert results[0] and results[0] == results[1] == results[2]


@pytest.mark.parametrize("call,message", [
    (lambda ai, im: ai.sigma_clip1d(im, 5, threshold=0.0), "threshold must be positive"),
    (lambda ai, im: ai.sigma_clip1d(im, 5, threshold=float("nan")), "threshold must be positive"),
    (lambda ai, im: ai.sigma_clip1d(im, 5, error_model="gauss"),
     "error_model must be 'poisson' or 'azimuthal', not 'gauss'"),
    (lambda ai, im: ai.sigma_clip1d(im, 5, centre="mode"), "centre must be 'median' or 'mean', not 'mode'"),
    (lambda ai, im: ai.sigma_clip1d(im, 0), "n_points must be positive"),
    (lambda ai, im: ai.median1d(im, 5, quantiles=(0.6, 0.4)), "quantiles must satisfy 0 <= low <= high <= 1"),
    (lambda ai, im: ai.median1d(im, 5, quantiles=(-0.1, 0.4)), "quantiles must satisfy 0 <= low <= high <= 1"),
    (lambda ai, im: ai.median1d(im, 5, quantiles=(0.5, 1.5)), "quantiles must satisfy 0 <= low <= high <= 1"),
    (lambda ai, im: ai.median1d(im, 0), "n_points must be positive"),
    (lambda ai, im: ai.sigma_clip1d(im, 5, normalization_factor=0.0), "normalization_factor must be a finite number > 0"),
    (lambda ai, im: ai.median1d(im, 5, azimuthal_range=(1.0, 1.0)), "azimuthal_range must satisfy min < max"),
    (lambda ai, im: (ai.set_dark(np.ones((3, 3))), ai.median1d(im, 5)),
     "dark shape 3 × 3 does not match image shape 24 × 20"),
], ids=["zero-k", "nan-k", "model", "centre", "sc-npt", "inverted", "below-0", "above-1", "md-npt", "factor", "sector",
        "dark-shape"])
def test_argument_errors(call, message):
    with pytest.raises(ValueError, match="^" + __import__("re").escape(message) + "$"):
        call(integrator("pixel_split"), np.ones(SHAPE))


def test_error_model_name_ignores_case_and_result_reads():
    ai = integrator("counting")
    r = ai.sigma_clip1d(np.full(SHAPE, 50.0), 4, error_model="Azimuthal")
    assert type(r).__name__ == "RobustResult" and repr(r) == "RobustResult(sigma_clip, 4 points)"
    assert isinstance(r.intensity, list) and len(r.radial) == len(r.count) == 4


# ---- the integrator's corrections, checked against samples formed here with NumPy

def correction_cases():
    from test_corrections import DARK, FLAT, centre_angles, polarization, solid_angle
    bad_flat = FLAT.copy()
    bad_flat[2, 3], bad_flat[7, 9], bad_flat[15, 1] = 0.0, -1.0, np.nan  # masked by the flat
    _, chi = centre_angles()
    sector = np.mod(chi - 2.5, 2 * np.pi) < 1.5  # azimuthal_range=(2.5, 4.0), across +pi
    none = np.zeros(SHAPE, bool)
    with np.errstate(invalid="ignore"):
        flat_bad = ~(bad_flat > 0)
    # id: (set-up, c, dark, pixels left out besides the user mask (given the image), call kwargs)
    return {
        "dark": (lambda ai: ai.set_dark(DARK), lambda: solid_angle(), DARK, lambda im: none, {}),
        "flat": (lambda ai: ai.set_flat(bad_flat), lambda: solid_angle() * np.where(flat_bad, 1.0, bad_flat), 0.0,
                 lambda im: flat_bad, {}),
        "solid_angle_off": (lambda ai: ai.set_solid_angle(False), lambda: np.ones(SHAPE), 0.0, lambda im: none, {}),
        "polarization_plane": (lambda ai: ai.set_polarization(0.9, offset=0.7),
                               lambda: solid_angle() * polarization(0.9, 0.7), 0.0, lambda im: none, {}),
        "valid_range": (lambda ai: ai.set_valid_range(low=0, high=1e5), lambda: solid_angle(), 0.0,
                        lambda im: (im < 0) | (im > 1e5), {}),
        "normalization": (lambda ai: None, lambda: solid_angle(), 0.0, lambda im: none,
                          {"normalization_factor": 2.5}),
        "sector": (lambda ai: None, lambda: solid_angle(), 0.0, lambda im: ~sector, {"azimuthal_range": (2.5, 4.0)}),
        "all": (lambda ai: (ai.set_dark(DARK), ai.set_flat(bad_flat), ai.set_polarization(0.95, 0.3),
                            ai.set_valid_range(low=0)),
                lambda: solid_angle() * polarization(0.95, 0.3) * np.where(flat_bad, 1.0, bad_flat), DARK,
                lambda im: flat_bad | (im < 0) | ~sector, {"normalization_factor": 0.4, "azimuthal_range": (2.5, 4.0)}),
    }


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("case", list(correction_cases()))
def test_corrections_match_numpy(method, case):
    """Every correction integrate1d honours: the samples (x = (I - dark) / c, c = solid angle x
    polarization x flat computed here) are clipped and trimmed as the oracles do; with nothing
    rejected the results are those of integrate1d with the same settings."""
    from test_corrections import CENTRED as PONI
    setup, correction, dark, left_out, kwargs = correction_cases()[case]
    rng = np.random.default_rng(11)
    image = rng.poisson(300.0, SHAPE).astype(np.float64)
    image.ravel()[rng.choice(image.size, 8, replace=False)] = 5e5  # zingers, above the valid range
    image[4, :6] = -1.0  # gap pixels of a counting detector
    user_mask = np.zeros(SHAPE, np.uint8)
    user_mask[:, 17] = 1
    ai = quelvane.Integrator.from_poni_dict(PONI, method=method)
    setup(ai)
    ai.set_mask(user_mask)
    factor = kwargs.get("normalization_factor", 1.0)
    leave = (user_mask != 0) | left_out(image)
    samples = table_samples(ai, method, image, leave, poni=PONI, c=correction(), dark=dark)
    clipped = ai.sigma_clip1d(image, N_POINTS, **kwargs)
    trimmed = ai.median1d(image, N_POINTS, quantiles=(0.2, 0.8), **kwargs)
    assert sum(len(s[0]) for s in samples) > 40
    for b, (x, cw, w, count, v) in enumerate(samples):
        if len(x) == 0:
            assert clipped.intensity[b] == trimmed.intensity[b] == clipped.count[b] == 0.0
            continue
        m, err, n_kept, share_kept = clip_oracle(x, cw, w, v, 3.0, 3, "poisson", "median")
        kept = n_kept if method == "histogram" else share_kept
        # The library's correction and the one formed here differ by rounding only.
        np.testing.assert_allclose([clipped.intensity[b], clipped.errors[b], clipped.count[b]],
                                   [m / factor, err / factor, kept], rtol=1e-6)
        np.testing.assert_allclose(trimmed.intensity[b], quantile_oracle(x, cw, 0.2, 0.8) / factor, rtol=1e-6)
        np.testing.assert_allclose(trimmed.count[b], count, rtol=1e-6)
    plain = ai.integrate1d(image, N_POINTS, errors=True, **kwargs)
    kept_all = ai.sigma_clip1d(image, N_POINTS, threshold=float("inf"), **kwargs)
    mean = ai.median1d(image, N_POINTS, quantiles=(0.0, 1.0), **kwargs)
    np.testing.assert_allclose(kept_all.intensity, plain.intensity, rtol=1e-6, atol=1e-12)
    np.testing.assert_allclose(kept_all.errors, plain.errors, rtol=1e-6, atol=1e-12)
    np.testing.assert_allclose(mean.intensity, plain.intensity, rtol=1e-6, atol=1e-12)
    np.testing.assert_allclose(kept_all.radial, plain.radial, rtol=0)


# ---- 2-D: the same statistics in every radial x azimuthal bin

def cake_samples(ai, image, n_radial, n_azimuthal):
    """Per 2-D bin the samples (x, cw, w, v), with each pixel's share of each bin read from
    integrate2d of an image holding 1 in that pixel alone: intensity * count = w."""
    c = np.asarray(ai._geometry_arrays(*image.shape)["correction"], dtype=np.float64).ravel()
    shares = np.zeros((image.size, n_radial * n_azimuthal))
    for p in range(image.size):
        one = np.zeros(image.size)
        one[p] = 1.0
        r = ai.integrate2d(one.reshape(image.shape), n_radial, n_azimuthal)
        shares[p] = np.asarray(r.intensity) * np.asarray(r.count_array).ravel()
    single = lambda v: np.asarray(v, np.float32).astype(np.float64)  # noqa: E731
    flat = image.ravel()
    out = []
    for b in range(n_radial * n_azimuthal):
        p = np.nonzero(shares[:, b] > 0)[0]
        w = shares[p, b]
        out.append((single(flat[p] / c[p]), single(w * c[p]), single(w), single(w * w * np.maximum(flat[p], 0))))
    return out


@pytest.mark.parametrize("method", ["counting", "pixel_split"])
def test_2d_robust_averages_match_numpy(noisy, method):
    image, _ = noisy
    ai = integrator(method)
    clipped = ai.sigma_clip2d(image, 5, 4, threshold=2.0, error_model="azimuthal")
    median = ai.median2d(image, 5, 4)
    trimmed = ai.median2d(image, 5, 4, quantiles=(0.2, 0.8), normalization_factor=4.0)
    assert clipped.n_radial == 5 and clipped.n_azimuthal == 4 and len(clipped.intensity) == 20
    cake = ai.integrate2d(image, 5, 4)
    np.testing.assert_array_equal(clipped.radial, cake.radial_array)
    np.testing.assert_array_equal(clipped.azimuthal, cake.azimuthal_array)
    for b, (x, cw, w, v) in enumerate(cake_samples(ai, image, 5, 4)):
        if len(x) == 0:
            assert clipped.intensity[b] == median.intensity[b] == 0.0
            continue
        m, err, _, kept = clip_oracle(x, cw, w, v, 2.0, 3, "azimuthal", "median")
        np.testing.assert_allclose([clipped.intensity[b], clipped.errors[b], clipped.count[b]], [m, err, kept],
                                   rtol=1e-9)
        np.testing.assert_allclose(median.intensity[b], quantile_oracle(x, cw, 0.5, 0.5), rtol=1e-9)
        np.testing.assert_allclose(trimmed.intensity[b], quantile_oracle(x, cw, 0.2, 0.8) / 4.0, rtol=1e-9)
    # Nothing rejected: the cake of integrate2d, with its errors.
    plain = ai.integrate2d(image, 5, 4, errors=True, azimuthal_range=(-1.0, 2.0))
    kept = ai.sigma_clip2d(image, 5, 4, threshold=float("inf"), azimuthal_range=(-1.0, 2.0))
    np.testing.assert_allclose(kept.intensity, plain.intensity, rtol=1e-6, atol=1e-12)
    np.testing.assert_allclose(kept.errors, plain.errors, rtol=1e-6, atol=1e-12)


@pytest.mark.parametrize("call,message", [
    (lambda ai, im: ai.sigma_clip2d(im, 0, 4), "n_radial must be positive"),
    (lambda ai, im: ai.median2d(im, 4, 4, quantiles=(0.7, 0.2)), "quantiles must satisfy 0 <= low <= high <= 1"),
    (lambda ai, im: ai.sigma_clip2d(im, 4, 4, azimuthal_range=(1.0, 0.5)), "azimuthal_range must satisfy min < max"),
    (lambda ai, im: integrator("histogram").median2d(im, 4, 4),
     "median2d needs a table method ('pixel_split', 'counting' or 'supersampled'), not 'histogram'"),
], ids=["n-radial", "quantiles", "window", "histogram"])
def test_2d_argument_errors(call, message):
    with pytest.raises(ValueError, match="^" + __import__("re").escape(message) + "$"):
        call(integrator("pixel_split"), np.ones(SHAPE))


# ---- several detectors: every bin's pixels of all detectors judged together

@pytest.mark.parametrize("method", ["counting", "pixel_split"])
def test_multi_detector_robust_averages_pool_the_pixels(method):
    from test_multi import DETECTORS, make_integrator
    rng = np.random.default_rng(9)
    images = [rng.poisson(300.0, shape).astype(np.float64) for _, shape in DETECTORS]
    images[1][3, 4] = 4e4
    integrators = [make_integrator(geometry, method=method) for geometry, _ in DETECTORS]
    multi = quelvane.MultiIntegrator(integrators)
    n = 10
    clipped = multi.sigma_clip1d(images, n, threshold=2.5)
    trimmed = multi.median1d(images, n, quantiles=(0.1, 0.9), normalization_factor=2.0)
    per_detector = [table_samples(ai, method, im, np.zeros(im.shape), n_points=n, poni=geometry)
                    for ai, im, (geometry, _) in zip(integrators, images, DETECTORS)]
    for b in range(n):
        x, cw, w, v = (np.concatenate([d[b][k] for d in per_detector]) for k in (0, 1, 2, 4))
        if len(x) == 0:
            assert clipped.intensity[b] == trimmed.intensity[b] == 0.0
            continue
        m, err, _, kept = clip_oracle(x, cw, w, v, 2.5, 3, "poisson", "median")
        np.testing.assert_allclose([clipped.intensity[b], clipped.errors[b], clipped.count[b]], [m, err, kept],
                                   rtol=1e-9)
        np.testing.assert_allclose(trimmed.intensity[b], quantile_oracle(x, cw, 0.1, 0.9) / 2.0, rtol=1e-9)
    np.testing.assert_array_equal(clipped.radial, multi.integrate1d(images, n).radial)
    # The batch form gives the same, bit for bit.
    batch = multi.batch1d([images, images], n, average="sigma_clip", threshold=2.5)
    assert [r.intensity for r in batch] == [clipped.intensity] * 2 and batch[1].errors == clipped.errors


# ---- the windowed form (samples held only near each bin's centre) against the gathering form

WINDOW_POINTS = 30  # about 2000 pixels a bin on the powder frame: every bin but the innermost gets a window


def powder_integrator(method):
    poni = dict(GEOMETRY, pixel1=PIXEL, pixel2=PIXEL, distance=DISTANCE, poni1=POWDER_SHAPE[0] / 2 * PIXEL,
                poni2=POWDER_SHAPE[1] / 2 * PIXEL)
    return quelvane.Integrator.from_poni_dict(poni, unit="2th_deg", method=method)


def window_settings():
    rng = np.random.default_rng(5)
    mask = np.zeros(POWDER_SHAPE, np.uint8)
    mask[:, 100:104] = 1
    dark = rng.uniform(0.0, 20.0, POWDER_SHAPE)
    flat = rng.uniform(0.9, 1.1, POWDER_SHAPE)
    return {
        "plain": (lambda ai: None, {}),
        "mask_dark_flat": (lambda ai: (ai.set_mask(mask), ai.set_dark(dark), ai.set_flat(flat)), {}),
        "sector": (lambda ai: None, {"azimuthal_range": (-1.0, 2.0)}),
        "normalization": (lambda ai: None, {"normalization_factor": 2.5}),
    }


WINDOW_CALLS = {
    "median": lambda ai, im, kw: ai.median1d(im, WINDOW_POINTS, **kw),
    "quantile_0.3": lambda ai, im, kw: ai.median1d(im, WINDOW_POINTS, quantiles=(0.3, 0.3), **kw),
    "sigma_clip": lambda ai, im, kw: ai.sigma_clip1d(im, WINDOW_POINTS, **kw),
    "sigma_clip_2_5": lambda ai, im, kw: ai.sigma_clip1d(im, WINDOW_POINTS, threshold=2.0, max_iter=5, **kw),
    "sigma_clip_mean": lambda ai, im, kw: ai.sigma_clip1d(im, WINDOW_POINTS, error_model="azimuthal", centre="mean",
                                                         **kw),
    "sigma_clip_mean_2_5": lambda ai, im, kw: ai.sigma_clip1d(im, WINDOW_POINTS, threshold=2.0, max_iter=5,
                                                             error_model="azimuthal", centre="mean", **kw),
}
# The calls the automatic choice gives to the windowed form.
WINDOWED_BY_DEFAULT = {"median", "quantile_0.3", "sigma_clip_mean", "sigma_clip_mean_2_5"}


def both_forms(call, ai, image, kwargs):
    """(gathering, windowed, automatic) results of one call on one integrator."""
    out = []
    try:
        for form in ("gathering", "windowed", "automatic"):
            quelvane._robust_form(form)
            out.append(call(ai, image, kwargs))
    finally:
        quelvane._robust_form("automatic")
    return out


def assert_forms_agree(gathering, windowed, call):
    """Equal up to the order of the additions: the windowed form adds the samples it only sums in
    pixel order (with the mean as centre, in eight partial sums of values shifted to the middle
    of the band) and the held ones after them."""
    np.testing.assert_allclose(windowed.intensity, gathering.intensity, rtol=1e-12, atol=0)
    if call.startswith("sigma_clip"):
        np.testing.assert_allclose(windowed.errors, gathering.errors, rtol=1e-12, atol=0)
        np.testing.assert_allclose(windowed.count, gathering.count, rtol=1e-13, atol=0)
    else:
        assert windowed.errors is None and windowed.count == gathering.count  # both sum all shares in pixel order


@pytest.mark.parametrize("method", ["pixel_split", "counting", "supersampled"])
@pytest.mark.parametrize("setting", list(window_settings()))
def test_windowed_form_equals_gathering_form(method, setting):
    """On a frame with powder rings, zingers and Bragg spots, with the corrections and call options
    the samples depend on. The automatic choice takes the windowed form for point quantiles and for
    clipping about the mean with the azimuthal model, the gathering form for the other clipping
    (which the windowed form does not make faster)."""
    _, spoiled, _ = render_powder(np.random.default_rng(2024))
    setup, kwargs = window_settings()[setting]
    ai = powder_integrator(method)
    setup(ai)
    for call, f in WINDOW_CALLS.items():
        gathering, windowed, automatic = both_forms(f, ai, spoiled, kwargs)
        assert np.count_nonzero(gathering.count) > WINDOW_POINTS // 2
        assert_forms_agree(gathering, windowed, call)
        chosen = windowed if call in WINDOWED_BY_DEFAULT else gathering
        assert automatic.intensity == chosen.intensity and automatic.count == chosen.count, call


def estimate_blocks(n_pixels):
    """Whether each pixel lies in a run of 8 blocks of 64 pixels the windowed form's estimate reads
    (run r when frac(r phi) < 1 / 32, in 32-bit fixed point)."""
    r = np.arange(n_pixels) // (64 * 8)
    return (r * 2654435769) % 2 ** 32 < 2 ** 27


@pytest.mark.parametrize("method", ["pixel_split", "counting"])
@pytest.mark.parametrize("frame", ["spots_the_estimate_misses", "calm_where_the_estimate_does_not_look", "tiny"])
def test_windowed_form_redoes_the_bins_the_estimate_misses(method, frame):
    """Where the estimate is wrong the bins are done again with every sample held:
    - 45 % of the pixels outside the blocks it reads are bright spots: every bin's median lies far
      above the window taken from the powder;
    - the pixels it reads scatter 100 times more than the others: the band it gives clipping about
      the mean is far wider than the rounds' interval.
    A tiny frame gives every bin an unbounded window. Either way the results are those of the
    gathering form."""
    rng = np.random.default_rng(9)
    if frame == "tiny":
        image = rng.poisson(300.0, SHAPE).astype(np.float64)
        image.ravel()[rng.choice(image.size, 6, replace=False)] = 5e4
        ai, n = integrator(method), N_POINTS
    elif frame == "spots_the_estimate_misses":
        clean, _, _ = render_powder(rng)
        image = clean.copy()
        spots = ~estimate_blocks(image.size).reshape(image.shape) & (rng.random(image.shape) < 0.45)
        image[spots] += 1e4
        ai, n = powder_integrator(method), WINDOW_POINTS
    else:
        image = 1e3 + rng.normal(0.0, 1.0, POWDER_SHAPE)
        looked_at = estimate_blocks(image.size).reshape(image.shape)
        image[looked_at] += rng.normal(0.0, 100.0, np.count_nonzero(looked_at))
        ai, n = powder_integrator(method), WINDOW_POINTS
    for call, f in {"median": lambda a, im, kw: a.median1d(im, n),
                    "sigma_clip": lambda a, im, kw: a.sigma_clip1d(im, n),
                    "sigma_clip_mean": lambda a, im, kw: a.sigma_clip1d(im, n, error_model="azimuthal",
                                                                       centre="mean")}.items():
        gathering, windowed, _ = both_forms(f, ai, image, {})
        assert_forms_agree(gathering, windowed, call)
        if frame != "tiny" and call == "median":
            # The medians are those of the spots' side: far above the powder.
            assert np.median(np.array(windowed.intensity)[np.array(windowed.count) > 0]) > 1e3


@pytest.mark.parametrize("method", ["pixel_split", "counting"])
def test_windowed_form_on_sparse_counts(method):
    """Half a count per pixel: most samples are zero, and tight clipping keeps only the zeros in
    many bins. Their mean and spread are then exactly zero in either form (a bin's sums are not
    shifted when no sample lies inside its band, which would leave a rounding residue)."""
    image = np.random.default_rng(3).poisson(0.5, POWDER_SHAPE).astype(np.float64)
    ai = powder_integrator(method)
    call = lambda a, im, kw: a.sigma_clip1d(im, WINDOW_POINTS * 10, threshold=1.5, error_model="azimuthal",  # noqa: E731
                                            centre="mean")
    gathering, windowed, _ = both_forms(call, ai, image, {})
    assert_forms_agree(gathering, windowed, "sigma_clip_mean")
    zero = np.array(gathering.intensity) == 0
    assert zero.sum() > 10 and np.all(np.array(windowed.errors)[zero] == 0)


@pytest.mark.parametrize("method", ["pixel_split", "counting"])
def test_windowed_form_on_a_real_detector_frame(real_data, method):
    """CeO2 rings on a Pilatus 2M (module gaps, beam stop and hot pixels in the measured mask): the
    windowed forms of the median and of clipping about the mean give the gathering form's results,
    and the automatic choice takes them."""
    tifffile = pytest.importorskip("tifffile")
    case = real_data / "ndtomo-ceo2-pilatus2m"
    image = tifffile.imread(case / "CeO2.derived.tif").astype(np.float64)  # top row first, as the geometry
    ai = quelvane.Integrator(str(case / "CeO2.poni"), method=method)
    ai.set_mask((tifffile.imread(case / "mask.derived.tif") != 0) | (image < 0))
    calls = {"median": lambda a, im, kw: a.median1d(im, 1000),
             "sigma_clip_mean": lambda a, im, kw: a.sigma_clip1d(im, 1000, error_model="azimuthal",
                                                                centre="mean")}
    for call, f in calls.items():
        gathering, windowed, automatic = both_forms(f, ai, image, {})
        assert np.count_nonzero(gathering.count) > 900
        assert_forms_agree(gathering, windowed, call)
        assert automatic.intensity == windowed.intensity and automatic.count == windowed.count, call


def test_windowed_form_does_not_depend_on_the_thread_count():
    code = textwrap.dedent("""
        import sys, numpy as np, quelvane
        quelvane.set_pool_threads(int(sys.argv[1]))
        quelvane._robust_form("windowed")
        rng = np.random.default_rng(4)
        image = rng.poisson(200.0, (512, 512)).astype(np.float64)
        image.ravel()[rng.choice(image.size, 2000)] = 1e5
        poni = dict(pixel1=1e-4, pixel2=1e-4, distance=0.1, poni1=0.0256, poni2=0.0256, rot1=0.0, rot2=0.0,
                    rot3=0.0, wavelength=1e-10)
        out = []
        for method in ("counting", "pixel_split"):
            ai = quelvane.Integrator.from_poni_dict(poni, method=method)
            r = ai.sigma_clip1d(image, 40)
            out += [r.intensity, r.errors, r.count, ai.median1d(image, 40).intensity]
            r = ai.sigma_clip1d(image, 40, error_model="azimuthal", centre="mean")
            out += [r.intensity, r.errors, r.count]
        print(np.asarray(out).tobytes().hex())
    """)
    results = [subprocess.run([sys.executable, "-c", code, str(t)], capture_output=True, text=True, timeout=120)
               for t in (1, 2)]
    assert results[0].returncode == 0, results[0].stderr
    assert results[0].stdout and results[0].stdout == results[1].stdout


def test_robust_form_names():
    with pytest.raises(ValueError, match="form must be 'automatic', 'gathering' or 'windowed', not 'fast'"):
        quelvane._robust_form("fast")
