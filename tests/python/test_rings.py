"""Ring identification of fitted ellipses and the ring-centre estimate."""

import math
import pathlib

import numpy as np
import pytest

import quelvane

REPO = pathlib.Path(__file__).resolve().parents[2]
WAVELENGTH = 1.0e-10
# Cubic LaB6-like d-spacings (Å): a / sqrt(h² + k² + l²).
D_SPACINGS = [4.1569 / math.sqrt(s) for s in (1, 2, 3, 4, 5, 6, 8, 9, 10, 11)]
DISTANCE_PX = 1000.0
CENTRE = (512.0, 480.0)


@pytest.fixture(scope="module")
def calibrant():
    return quelvane.Calibrant.from_d_spacings("LaB6", D_SPACINGS)


def tan_two_theta(k, wavelength=WAVELENGTH):
    return math.tan(2.0 * math.asin(wavelength * 1e10 / (2.0 * D_SPACINGS[k])))


def circle(radius, n=40, centre=CENTRE):
    t = np.linspace(0.0, 2.0 * np.pi, n, endpoint=False)
    return [(centre[0] + radius * math.cos(a), centre[1] + radius * math.sin(a)) for a in t]


def ellipses_of_radii(radii):
    """EllipseFit objects for concentric circles, sorted by size; each circle
    is fitted on its own so that close circles stay apart."""
    fits = []
    for r in sorted(radii):
        result = quelvane.ransac_ellipses(circle(r), dedupe_center_dist=0.0, dedupe_size_rel=0.0)
        assert result.n_ellipses() == 1
        fits += result.ellipses
    return fits


def ring_radius(k):
    return DISTANCE_PX * tan_two_theta(k)


@pytest.mark.parametrize(
    "radii, expected_index, anchor",
    [
        ([ring_radius(k) for k in (0, 1, 2, 3)], [0, 1, 2, 3], 0),
        ([ring_radius(k) for k in (0, 2, 3)], [0, 2, 3], 0),
        ([ring_radius(k) for k in (2, 3, 4, 5)], [2, 3, 4, 5], 2),
        ([ring_radius(0), 1.12 * ring_radius(0), ring_radius(1), ring_radius(2)], [0, None, 1, 2], 0),
        ([0.6 * ring_radius(0)] + [ring_radius(k) for k in (1, 2, 4)], [None, 1, 2, 4], None),
    ],
    ids=["rings-0-to-3", "ring-1-missing", "smallest-is-ring-2", "spurious-ellipse", "spurious-smallest"],
)
def test_identification(calibrant, radii, expected_index, anchor):
    result = quelvane.identify_rings(ellipses_of_radii(radii), calibrant, WAVELENGTH)
    assert result.ring_index == expected_index
    assert result.n_matched == sum(k is not None for k in expected_index)
    assert result.confident is True
    assert result.anchor_ring == anchor


def test_repr_and_class(calibrant):
    result = quelvane.identify_rings(ellipses_of_radii([ring_radius(k) for k in range(4)]), calibrant, WAVELENGTH)
    assert repr(result) == "RingIdResult(n_matched=4, confident=true, anchor_ring=Some(0))"
    assert type(result).__module__ == "builtins"
    with pytest.raises(TypeError):
        quelvane.RingIdResult()


@pytest.mark.parametrize(
    "radii, wavelength, kwargs, expected_repr",
    [
        ([ring_radius(0), ring_radius(1)], WAVELENGTH, {}, "RingIdResult(n_matched=0, confident=false, anchor_ring=None)"),
        ([ring_radius(k) for k in range(3)], 1.0e-9, {}, "RingIdResult(n_matched=0, confident=false, anchor_ring=None)"),
        ([ring_radius(k) for k in range(3)], WAVELENGTH, {"min_matches": 4},
         "RingIdResult(n_matched=0, confident=false, anchor_ring=None)"),
    ],
    ids=["fewer-than-min-matches", "no-ring-below-90-degrees", "min-matches-raised"],
)
def test_no_confident_hypothesis(calibrant, radii, wavelength, kwargs, expected_repr):
    result = quelvane.identify_rings(ellipses_of_radii(radii), calibrant, wavelength, **kwargs)
    assert result.ring_index == [None] * len(radii)
    assert repr(result) == expected_repr


def test_empty_and_tolerance(calibrant):
    empty = quelvane.identify_rings([], calibrant, WAVELENGTH)
    assert empty.ring_index == [] and empty.anchor_ring is None and empty.confident is False
    # Ring 2 drawn 3 % too large falls outside the 2 % tolerance.
    radii = [ring_radius(0), ring_radius(1), 1.03 * ring_radius(2), ring_radius(3)]
    assert quelvane.identify_rings(ellipses_of_radii(radii), calibrant, WAVELENGTH).ring_index == [0, 1, None, 3]
    # With min_matches 0 a single-ellipse hypothesis (spread 0) is acceptable
    # when no two of the ellipses fit rings together.
    lone = quelvane.identify_rings(ellipses_of_radii([100.0, 105.0]), calibrant, WAVELENGTH, min_matches=0)
    assert repr(lone) == "RingIdResult(n_matched=1, confident=true, anchor_ring=Some(0))"
    # Anchors restricted to ring 0 cannot explain a pattern that starts at ring 2.
    later = ellipses_of_radii([ring_radius(k) for k in (2, 3, 4)])
    assert quelvane.identify_rings(later, calibrant, WAVELENGTH, max_anchor_ring=0).confident is False


def size_spread(radii, rings):
    """Largest relative deviation of the implied distances radius / tan(2θ)."""
    scales = np.array([r / tan_two_theta(k) for r, k in zip(radii, rings)])
    return np.max(np.abs(scales - scales.mean())) / scales.mean()


# Six rings whose sizes are off by ±0.5 %, as fitted ellipses are, and one
# spurious ellipse. In each case three ellipses (the spurious one among them)
# also fit rings by chance, with a smaller size spread than the true six.
@pytest.mark.parametrize(
    "errors, spurious, chance",
    [
        ((-1, 1, -1, 1, -1, 1), 0.97, {-1: 2, 2: 6, 3: 8}),
        ((-1, -1, 1, -1, 1, 1), 1.7, {0: 1, -1: 4, 5: 8}),
    ],
    ids=["spurious-inside", "spurious-between"],
)
def test_most_matches_beat_a_tighter_chance_match(calibrant, errors, spurious, chance):
    true_radii = [ring_radius(k) * (1 + 0.005 * e) for k, e in enumerate(errors)]
    spurious_radius = spurious * ring_radius(0)
    radii = sorted(true_radii + [spurious_radius])

    def radius(k):
        return spurious_radius if k == -1 else true_radii[k]

    assert size_spread([radius(k) for k in chance], chance.values()) < size_spread(true_radii, range(6))
    result = quelvane.identify_rings(ellipses_of_radii(radii), calibrant, WAVELENGTH)
    expected = [None if r == spurious_radius else true_radii.index(r) for r in radii]
    assert result.ring_index == expected
    assert result.n_matched == 6 and result.confident is True


@pytest.mark.parametrize("spurious", [0.3, 0.365, 0.417], ids=["0.30", "0.365", "0.417"])
def test_few_separated_rings_beat_more_dense_ones(spurious):
    # Four true rings (sizes off by ±0.5 %) and one spurious ellipse: with the
    # shipped LaB6 file's many rings, all five also fit high-index rings within
    # 3 % (for instance rings 1, 10, 14, 17 and 19), where rings lie a few
    # percent apart and a match is nearly certain by chance. The four matches
    # to well separated low-index rings weigh more.
    lab6 = quelvane.Calibrant.from_file(str(REPO / "data" / "calibrants" / "LaB6.D"))

    def radius(k):
        return 1000.0 * math.tan(2.0 * math.asin(WAVELENGTH * 1e10 / (2.0 * lab6.d_spacings[k])))

    true_radii = [radius(k) * (1 + 0.005 * e) for k, e in zip(range(4), (1, -1, 1, -1))]
    radii = sorted(true_radii + [spurious * radius(0)])
    result = quelvane.identify_rings(ellipses_of_radii(radii), lab6, WAVELENGTH, ratio_tolerance=0.03)
    assert result.ring_index == [None, 0, 1, 2, 3]
    assert result.n_matched == 4 and result.confident is True


def test_harmonic_orders_are_not_halved():
    # Rings that are orders of one spacing (d / n): half the distance maps
    # orders 1-4 to orders 2, 4, 6 and 8, matching as many ellipses, and with
    # sizes off by a few tenths of a percent its spread can be the smaller.
    # But it leaves orders 3, 5 and 7 unseen between them: the truth wins.
    d001, wavelength = 58.38, 1.5418e-10
    orders = quelvane.Calibrant.from_d_spacings("lamellar", [d001 / n for n in range(1, 14)])

    def radius(order):
        return 2000.0 * math.tan(2.0 * math.asin(wavelength * 1e10 * order / (2.0 * d001)))

    radii = [radius(n) * (1 + e) for n, e in zip(range(1, 5), (-0.004, -0.004, -0.002, 0.004))]
    true_scales = [r / math.tan(2.0 * math.asin(wavelength * 1e10 * n / (2.0 * d001))) for n, r in
                   zip(range(1, 5), radii)]
    half_scales = [r / math.tan(2.0 * math.asin(wavelength * 1e10 * 2 * n / (2.0 * d001))) for n, r in
                   zip(range(1, 5), radii)]

    def spread(scales):
        mean = sum(scales) / len(scales)
        return max(abs(x - mean) for x in scales) / mean

    assert spread(half_scales) < spread(true_scales)
    result = quelvane.identify_rings(ellipses_of_radii(radii), orders, wavelength)
    assert result.ring_index == [0, 1, 2, 3]


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda cal: quelvane.identify_rings("abc", cal, WAVELENGTH), TypeError, "argument 'ellipses'"),
        (lambda cal: quelvane.identify_rings([1.0], cal, WAVELENGTH), TypeError, "argument 'ellipses'"),
        (lambda cal: quelvane.identify_rings([], "LaB6", WAVELENGTH), TypeError, "argument 'calibrant'"),
        (lambda cal: quelvane.identify_rings([], cal, "1e-10"), TypeError, "argument 'wavelength'"),
        (lambda cal: quelvane.identify_rings([], cal, WAVELENGTH, min_matches=-1), OverflowError, None),
    ],
    ids=["str", "not-an-ellipse", "not-a-calibrant", "wavelength-str", "negative-min-matches"],
)
def test_identify_argument_errors(calibrant, call, exc, text):
    with pytest.raises(exc, match=text):
        call(calibrant)


# ---------------------------------------------------------------- ring centre


def test_centre_of_concentric_circles():
    peaks = circle(80.0, n=30, centre=(300.0, 400.0)) + circle(150.0, n=45, centre=(300.0, 400.0))
    assert quelvane.estimate_ring_center(peaks) == pytest.approx((300.0, 400.0), abs=1e-6)


def test_centre_from_partial_arcs_outside_the_detector():
    # Quarter arcs of rings centred left of the image.
    centre = (-120.0, 250.0)
    rng = np.random.default_rng(5)
    peaks = []
    for radius in (300.0, 420.0, 560.0):
        t = rng.uniform(-0.6, 0.6, 60)
        peaks += [(centre[0] + radius * math.cos(a) + rng.normal(0, 0.3), centre[1] + radius * math.sin(a)) for a in t]
    found = quelvane.estimate_ring_center(peaks, max_trials=2000)
    # Arcs constrain the centre only to about the width of the radial bands.
    assert math.dist(found, centre) < 12.0
    p = np.asarray(peaks)
    radii = np.hypot(p[:, 0] - found[0], p[:, 1] - found[1])
    for k in range(3):
        assert np.ptp(radii[60 * k : 60 * (k + 1)]) < 8.0


@pytest.mark.parametrize(
    "peaks, kwargs",
    [
        ([(0.0, 0.0), (5.0, 5.0)], {}),
        ([(0.0, 0.0), (1.0, 1.0), (2.0, 2.0)], {}),
        (circle(50.0, centre=(100.0, 100.0)), {"max_trials": 0}),
        (circle(200.0, centre=(300.0, 6000.0)), {}),
        ([], {}),
    ],
    ids=["two-peaks", "collinear", "no-trials", "centre-beyond-max-radius", "empty"],
)
def test_no_centre(peaks, kwargs):
    assert quelvane.estimate_ring_center(peaks, **kwargs) is None


def test_centre_is_seeded():
    rng = np.random.default_rng(9)
    peaks = circle(90.0, n=50, centre=(200.0, 210.0)) + [tuple(p) for p in rng.uniform(0, 400, (150, 2))]
    results = {quelvane.estimate_ring_center(peaks, max_trials=40, rng_seed=s) for s in range(6)}
    assert len(results) > 1  # different seeds sample differently
    for seed in (0, 1):
        assert quelvane.estimate_ring_center(peaks, max_trials=40, rng_seed=seed) == quelvane.estimate_ring_center(
            peaks, max_trials=40, rng_seed=seed)
    assert quelvane.estimate_ring_center(peaks) == quelvane.estimate_ring_center(peaks, rng_seed=0xBEAC0CEFF00DF00D)


def test_tiny_bins_do_not_exhaust_memory():
    # 5e12 bins: the score is still computed (from the occupied bins only).
    peaks = circle(80.0, n=30, centre=(300.0, 400.0)) + circle(150.0, n=45, centre=(300.0, 400.0))
    found = quelvane.estimate_ring_center(peaks, radial_bin_width=1e-9)
    assert found == pytest.approx((300.0, 400.0), abs=1e-6)


def test_centre_argument_errors():
    with pytest.raises(TypeError, match="argument 'peaks'"):
        quelvane.estimate_ring_center("peaks")
    with pytest.raises(TypeError, match="argument 'max_trials'"):
        quelvane.estimate_ring_center([], max_trials=1.5)
