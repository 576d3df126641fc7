"""Conic fitting, the ellipse distance and RANSAC clustering of ring peaks."""

import math
import re

import numpy as np
import pytest

import quelvane


def ellipse_points(centre, semi_major, semi_minor, theta=0.0, n=40, phase=0.0):
    """n points on an ellipse whose major axis makes `theta` with the d1 axis."""
    t = phase + np.linspace(0.0, 2.0 * np.pi, n, endpoint=False)
    u, v = semi_major * np.cos(t), semi_minor * np.sin(t)
    d1 = centre[0] + u * np.cos(theta) - v * np.sin(theta)
    d2 = centre[1] + u * np.sin(theta) + v * np.cos(theta)
    return [(float(a), float(b)) for a, b in zip(d1, d2)]


def single_fit(points, **kwargs):
    result = quelvane.ransac_ellipses(points, **kwargs)
    assert result.n_ellipses() == 1
    return result.ellipses[0]


def test_circle_fit_and_distance():
    fit = single_fit(ellipse_points((50.0, 60.0), 10.0, 10.0, n=12))
    assert fit.center == pytest.approx((50.0, 60.0), abs=1e-9)
    assert fit.semi_major == pytest.approx(10.0, abs=1e-9)
    assert fit.semi_minor == pytest.approx(10.0, abs=1e-9)
    assert fit.distance((60.0, 60.0)) == pytest.approx(0.0, abs=1e-9)
    # First-order distance of a point 2 px outside a radius-10 circle: (12² - 10²) / (2 * 12).
    assert fit.distance((62.0, 60.0)) == pytest.approx(44.0 / 24.0, rel=1e-6)
    conic = fit.conic
    assert type(conic) is list and len(conic) == 6
    assert abs(conic[5]) == 1.0
    a, b, c, d, e, f = conic
    assert a * 50.0**2 + b * 50.0 * 60.0 + c * 60.0**2 + d * 50.0 + e * 60.0 + f == pytest.approx(-100.0 * a, rel=1e-6)


@pytest.mark.parametrize(
    "theta, expected",
    [(0.0, 0.0), (math.pi / 2, math.pi / 2), (0.4, 0.4), (-0.7, -0.7)],
    ids=["major-along-d1", "major-along-d2", "tilted-positive", "tilted-negative"],
)
def test_orientation_and_axes(theta, expected):
    fit = single_fit(ellipse_points((200.0, 150.0), 30.0, 20.0, theta=theta))
    assert fit.semi_major == pytest.approx(30.0, abs=1e-6)
    assert fit.semi_minor == pytest.approx(20.0, abs=1e-6)
    assert -math.pi / 2 < fit.theta <= math.pi / 2
    # The axis direction is defined modulo pi; the closed-form angle loses
    # precision when the cross term nearly vanishes.
    assert math.remainder(fit.theta - expected, math.pi) == pytest.approx(0.0, abs=1e-3)


def test_repr_of_fit():
    fit = single_fit(ellipse_points((1.0, 2.0), 3.0, 2.0, n=12))
    assert re.fullmatch(r"EllipseFit\(center=\(1\.00, 2\.00\), semi=\(3\.00, 2\.00\), theta=-?0\.0000\)", repr(fit))


def test_two_concentric_rings_sorted_and_assigned():
    outer = ellipse_points((300.0, 400.0), 200.0, 200.0, n=50, phase=0.03)
    inner = ellipse_points((300.0, 400.0), 100.0, 100.0, n=50)
    result = quelvane.ransac_ellipses(outer + inner)
    assert result.n_ellipses() == 2
    small, large = result.ellipses
    assert small.semi_major == pytest.approx(100.0, abs=1e-6)
    assert large.semi_major == pytest.approx(200.0, abs=1e-6)
    assert result.assignments == [1] * 50 + [0] * 50
    assert result.inlier_mask() == [True] * 100


def test_outliers_stay_unassigned():
    ring = ellipse_points((300.0, 400.0), 120.0, 110.0, theta=0.3, n=60)
    outliers = [(10.0, 10.0), (600.0, 50.0), (300.0, 400.0)]
    result = quelvane.ransac_ellipses(ring + outliers)
    assert result.n_ellipses() == 1
    assert result.assignments == [0] * 60 + [None] * 3
    assert result.inlier_mask() == [True] * 60 + [False] * 3


@pytest.mark.parametrize(
    "points, kwargs",
    [
        (ellipse_points((0.0, 0.0), 50.0, 50.0, n=9), {}),
        (ellipse_points((0.0, 0.0), 50.0, 50.0, n=4), {"min_inliers": 0}),
        (ellipse_points((0.0, 0.0), 50.0, 50.0), {"max_ellipses": 0}),
        (ellipse_points((0.0, 0.0), 50.0, 50.0), {"max_iterations": 0}),
        (ellipse_points((0.0, 0.0), 60.0, 40.0), {"max_axis_ratio": 1.2}),
        ([(float(i), 2.0 * i) for i in range(30)], {}),
        ([], {}),
    ],
    ids=["fewer-than-min-inliers", "fewer-than-five", "no-searches", "no-samples", "too-elongated", "collinear",
         "empty"],
)
def test_nothing_found(points, kwargs):
    result = quelvane.ransac_ellipses(points, **kwargs)
    assert result.n_ellipses() == 0
    assert result.ellipses == []
    assert result.assignments == [None] * len(points)
    assert result.inlier_mask() == [False] * len(points)


def test_axis_ratio_limit_keeps_round_rings():
    round_ring = ellipse_points((0.0, 0.0), 50.0, 48.0)
    elongated = ellipse_points((0.0, 0.0), 90.0, 60.0)
    result = quelvane.ransac_ellipses(round_ring + elongated, max_axis_ratio=1.2)
    assert [round(e.semi_major) for e in result.ellipses] == [50]
    assert result.assignments == [0] * 40 + [None] * 40


def test_duplicates_merge_unless_switched_off():
    # Two rings 1 px apart, each alone within the tight threshold: two
    # ellipses, which the de-duplication (size difference 1 % < 2 %) merges.
    a = ellipse_points((250.0, 250.0), 100.0, 100.0, n=40)
    b = ellipse_points((250.0, 250.0), 101.0, 101.0, n=40, phase=0.05)
    separate = quelvane.ransac_ellipses(a + b, inlier_threshold=0.3, dedupe_center_dist=0.0, dedupe_size_rel=0.0)
    assert [round(e.semi_major) for e in separate.ellipses] == [100, 101]
    assert separate.assignments == [0] * 40 + [1] * 40

    merged = quelvane.ransac_ellipses(a + b, inlier_threshold=0.3)
    assert merged.n_ellipses() == 1
    assert 100.0 < merged.ellipses[0].semi_major < 101.0  # refitted to both point sets
    assert merged.assignments == [0] * 80


def test_seeded_and_deterministic():
    rng = np.random.default_rng(3)
    rings = []
    for radius in (80.0, 130.0, 190.0):
        pts = np.array(ellipse_points((256.0, 240.0), radius, radius * 0.97, theta=0.2, n=60))
        rings.append(pts + rng.normal(0.0, 0.3, pts.shape))
    points = [tuple(p) for p in np.vstack(rings + [rng.uniform(0, 500, (40, 2))])]

    first = quelvane.ransac_ellipses(points, rng_seed=11)
    again = quelvane.ransac_ellipses(points, rng_seed=11)
    assert first.assignments == again.assignments
    assert [e.conic for e in first.ellipses] == [e.conic for e in again.ellipses]
    assert [round(e.semi_major) for e in first.ellipses] == [80, 130, 190]
    other = quelvane.ransac_ellipses(points, rng_seed=12)
    assert [round(e.semi_major) for e in other.ellipses] == [80, 130, 190]
    # The default seed is 0xC0FFEEC0DE123456.
    default = quelvane.ransac_ellipses(points)
    explicit = quelvane.ransac_ellipses(points, rng_seed=0xC0FFEEC0DE123456)
    assert default.assignments == explicit.assignments


def test_local_sampling_is_seeded_and_wide_radius_draws_globally():
    rng = np.random.default_rng(3)
    rings = []
    for radius in (80.0, 130.0, 190.0):
        pts = np.array(ellipse_points((256.0, 240.0), radius, radius * 0.97, theta=0.2, n=60))
        rings.append(pts + rng.normal(0.0, 0.3, pts.shape))
    points = [tuple(p) for p in np.vstack(rings)]

    local = quelvane.ransac_ellipses(points, rng_seed=11, sample_radius=100.0, sample_scales=2)
    again = quelvane.ransac_ellipses(points, rng_seed=11, sample_radius=100.0, sample_scales=2)
    assert [e.conic for e in local.ellipses] == [e.conic for e in again.ellipses]
    assert local.assignments == again.assignments
    assert [round(e.semi_major) for e in local.ellipses] == [80, 130, 190]
    assert local.assignments == [0] * 60 + [1] * 60 + [2] * 60
    # Non-finite coordinates fall into the grid's edge cells and stay outliers.
    odd = quelvane.ransac_ellipses(points + [(math.nan, 1.0), (math.inf, -math.inf)], rng_seed=11,
                                   sample_radius=100.0, sample_scales=2)
    assert [round(e.semi_major) for e in odd.ellipses] == [80, 130, 190]
    assert odd.assignments[-2:] == [None, None]
    # A neighbourhood holding every point draws exactly the samples of global sampling.
    wide = quelvane.ransac_ellipses(points + [(0.0, 0.0)], rng_seed=5, sample_radius=1e6)
    everywhere = quelvane.ransac_ellipses(points + [(0.0, 0.0)], rng_seed=5)
    assert [e.conic for e in wide.ellipses] == [e.conic for e in everywhere.ellipses]


def test_classes_are_read_only_results():
    result = quelvane.ransac_ellipses(ellipse_points((0.0, 0.0), 5.0, 5.0, n=12))
    fit = result.ellipses[0]
    for cls in (quelvane.EllipseFit, quelvane.RansacEllipseResult):
        assert cls.__module__ == "builtins"
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(AttributeError):
        fit.theta = 1.0
    # Array members are new lists on every read.
    assert result.assignments is not result.assignments
    result.assignments.append(7)
    assert len(result.assignments) == 12


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: quelvane.ransac_ellipses("points"), TypeError, "argument 'points'"),
        (lambda: quelvane.ransac_ellipses([(1.0, 2.0, 3.0)]), ValueError, "expected tuple of length 2"),
        (lambda: quelvane.ransac_ellipses([[1.0, 2.0]]), TypeError, "argument 'points'"),
        (lambda: quelvane.ransac_ellipses([], min_inliers=-1), OverflowError, None),
        (lambda: quelvane.ransac_ellipses([], max_axis_ratio="x"), TypeError, "argument 'max_axis_ratio'"),
        (lambda: quelvane.ransac_ellipses([], rng_seed=2**64), OverflowError, None),
        (lambda: quelvane.ransac_ellipses([], sample_radius=0.0), ValueError, "sample_radius must be a positive"),
        (lambda: quelvane.ransac_ellipses([], sample_radius=math.inf), ValueError, "sample_radius must be a positive"),
        (lambda: quelvane.ransac_ellipses([], sample_scales=0), ValueError, "sample_scales must be between 1 and 30"),
        (lambda: quelvane.ransac_ellipses([], sample_scales=31), ValueError, "sample_scales must be between 1 and 30"),
    ],
    ids=["str-points", "triple", "list-point", "negative-count", "bad-ratio", "seed-too-large", "zero-radius",
         "infinite-radius", "no-scales", "too-many-scales"],
)
def test_argument_errors(call, exc, text):
    with pytest.raises(exc, match=None if text is None else re.escape(text)):
        call()


def test_distance_argument_and_degenerate_gradient():
    fit = single_fit(ellipse_points((0.0, 0.0), 5.0, 5.0, n=12))
    with pytest.raises(TypeError, match="argument 'point'"):
        fit.distance([1.0, 2.0])
    # The conic's gradient vanishes at the centre.
    assert fit.distance((0.0, 0.0)) == math.inf or fit.distance((0.0, 0.0)) > 1e6
