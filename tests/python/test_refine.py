"""Control points, geometry refinement and the refinement result.

Control points are generated with an independent numpy model of the detector
(rotation matrices applied to the pixel position), then the refinement has to
find the geometry back from a perturbed start.
"""

import math
import re

import numpy as np
import pytest

import quelvane

PIXEL = 1e-4
D_SPACINGS = [4.1565, 2.9391, 2.3998, 2.0782, 1.8588, 1.6969, 1.4695]
KEYS = ["pixel1", "pixel2", "distance", "poni1", "poni2", "rot1", "rot2", "rot3", "wavelength"]


def _rotation(rot1, rot2, rot3):
    def rx(x):
        c, s = math.cos(x), math.sin(x)
        return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])

    def ry(x):
        c, s = math.cos(x), math.sin(x)
        return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])

    def rz(x):
        c, s = math.cos(x), math.sin(x)
        return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])

    return rz(rot3) @ ry(rot2) @ rx(rot1)


def two_theta(geo, d1, d2):
    """2θ of pixel-index positions: the sample sits at the origin, the untilted
    detector at distance L along the beam, then the detector is rotated."""
    a = (np.asarray(d1, dtype=float) + 0.5) * geo["pixel1"] - geo["poni1"]
    b = (np.asarray(d2, dtype=float) + 0.5) * geo["pixel2"] - geo["poni2"]
    v = _rotation(geo["rot1"], geo["rot2"], geo["rot3"]) @ np.stack([a, b, np.full_like(a, -geo["distance"])])
    return np.arctan2(np.hypot(v[0], v[1]), -v[2])


def ring_two_theta(geo, d_spacings):
    return 2 * np.arcsin(geo["wavelength"] * 1e10 / (2 * np.asarray(d_spacings)))


def ring_points(geo, d_spacings, per_ring=24):
    """Points exactly on every ring: bisection along rays from the PONI pixel."""
    points = []
    c1 = geo["poni1"] / geo["pixel1"] - 0.5
    c2 = geo["poni2"] / geo["pixel2"] - 0.5
    for k, target in enumerate(ring_two_theta(geo, d_spacings)):
        phi = np.linspace(0, 2 * np.pi, per_ring, endpoint=False) + 0.1 * k
        lo, hi = np.zeros(per_ring), np.full(per_ring, 3000.0)
        for _ in range(90):
            mid = (lo + hi) / 2
            below = two_theta(geo, c1 + mid * np.cos(phi), c2 + mid * np.sin(phi)) < target
            lo, hi = np.where(below, mid, lo), np.where(below, hi, mid)
        s = (lo + hi) / 2
        points += [(x, y, k) for x, y in zip(c1 + s * np.cos(phi), c2 + s * np.sin(phi))]
    return points


def make_points(points, with_rings=True):
    cp = quelvane.CalibrationPoints()
    cp.extend([p[0] for p in points], [p[1] for p in points], [p[2] if with_rings else None for p in points])
    return cp


def geometry(**changes):
    geo = dict(pixel1=PIXEL, pixel2=PIXEL, distance=0.1, poni1=0.05, poni2=0.052, rot1=0.0, rot2=0.0, rot3=0.0,
               wavelength=1e-10)
    geo.update(changes)
    return geo


def perturbed(geo):
    return dict(geo, distance=geo["distance"] + 0.002, poni1=geo["poni1"] + 5e-4, poni2=geo["poni2"] - 5e-4,
                rot1=geo["rot1"] - 0.01, rot2=geo["rot2"] + 0.01)


@pytest.fixture
def calibrant():
    return quelvane.Calibrant.from_d_spacings("test", D_SPACINGS)


TILTED = geometry(rot1=0.04, rot2=-0.03)


# ---------------------------------------------------------------- recovery


@pytest.mark.parametrize("true", [geometry(), TILTED, geometry(rot1=-0.06, rot2=0.05, distance=0.2)],
                         ids=["untilted", "tilted", "tilted-far"])
def test_recovers_geometry_from_perturbed_start(true, calibrant):
    points = make_points(ring_points(true, D_SPACINGS))
    result = quelvane.refine(perturbed(true), points, calibrant, fix=["rot3", "wavelength"])
    for key in ["distance", "poni1", "poni2"]:
        assert result.poni[key] == pytest.approx(true[key], rel=1e-9, abs=1e-12), key
    for key in ["rot1", "rot2"]:
        assert result.poni[key] == pytest.approx(true[key], abs=1e-9), key
    assert result.rms_rad < 1e-12
    assert result.chi2 == pytest.approx(result.rms_rad**2 * len(points), rel=1e-6, abs=1e-30)
    assert result.assignments == [p[2] for p in ring_points(true, D_SPACINGS)]
    assert result.inliers == [True] * len(points)
    assert 1 <= result.n_iter <= 100


@pytest.mark.parametrize("true", [geometry(), TILTED, geometry(rot1=-0.06, rot2=0.05, rot3=0.3, distance=0.2)],
                         ids=["untilted", "tilted", "tilted-turned"])
def test_default_fix_holds_rot3_and_recovers_the_rest(true, calibrant):
    # rot3 turns the detector about the beam and changes no 2θ: its Jacobian
    # column is rounding noise, so it must keep its starting value exactly
    # instead of taking an arbitrary step, while the rest is recovered.
    points = ring_points(true, D_SPACINGS)
    start = perturbed(true)
    result = quelvane.refine(start, make_points(points), calibrant)
    assert result.poni["rot3"] == start["rot3"]
    assert result.poni["wavelength"] == true["wavelength"]
    for key in ["distance", "poni1", "poni2"]:
        assert result.poni[key] == pytest.approx(true[key], rel=1e-9, abs=1e-12), key
    for key in ["rot1", "rot2"]:
        assert result.poni[key] == pytest.approx(true[key], abs=1e-9), key
    assert result.rms_rad < 1e-12
    d1, d2, rings = zip(*points)
    fitted = two_theta(result.poni, d1, d2)
    np.testing.assert_allclose(fitted, ring_two_theta(true, D_SPACINGS)[list(rings)], rtol=0, atol=1e-12)


def test_result_keeps_pixel_sizes_and_lists_poni_keys_in_order(calibrant):
    true = geometry(pixel1=1e-4, pixel2=1.5e-4)
    result = quelvane.refine(perturbed(true), make_points(ring_points(true, D_SPACINGS)), calibrant,
                             fix=["rot3", "wl"])
    assert list(result.poni) == KEYS
    assert all(type(v) is float for v in result.poni.values())
    assert (result.poni["pixel1"], result.poni["pixel2"]) == (1e-4, 1.5e-4)
    assert result.poni["distance"] == pytest.approx(true["distance"], rel=1e-9)


# ---------------------------------------------------------------- fix


@pytest.mark.parametrize(
    "fix, held",
    [
        (None, ["wavelength"]),
        (["dist", "wl"], ["distance", "wavelength"]),
        (["distance", "poni1", "poni2", "rot3", "rot3"], ["distance", "poni1", "poni2", "rot3"]),
    ],
    ids=["default", "aliases", "repeated-names"],
)
def test_fixed_parameters_stay_exactly_at_start(fix, held, calibrant):
    start = perturbed(TILTED)
    result = quelvane.refine(start, make_points(ring_points(TILTED, D_SPACINGS)), calibrant, fix=fix)
    for key in held:
        assert result.poni[key] == start[key], key
    free = [k for k in ["distance", "poni1", "poni2", "rot1", "rot2"] if k not in held]
    assert all(result.poni[k] != start[k] for k in free)


def test_empty_fix_frees_the_wavelength(calibrant):
    true = TILTED
    start = dict(perturbed(true), wavelength=1.002e-10)
    result = quelvane.refine(start, make_points(ring_points(true, D_SPACINGS)), calibrant, fix=[])
    assert result.poni["wavelength"] == pytest.approx(true["wavelength"], rel=1e-8)
    assert result.poni["distance"] == pytest.approx(true["distance"], rel=1e-8)


def test_all_parameters_fixed_exhausts_damping_after_sixteen_rejections(calibrant):
    start = perturbed(TILTED)
    all_names = ["distance", "poni1", "poni2", "rot1", "rot2", "rot3", "wavelength"]
    points = make_points(ring_points(TILTED, D_SPACINGS))
    result = quelvane.refine(start, points, calibrant, fix=all_names)
    assert result.n_iter == 16
    assert result.poni == start
    assert quelvane.refine(start, points, calibrant, fix=all_names, max_iter=5).n_iter == 5


# ---------------------------------------------------------------- loss


def test_huber_loss_resists_outliers(calibrant):
    true = TILTED
    points = ring_points(true, D_SPACINGS)
    # A few points labelled with the neighbouring ring: large residuals.
    points += [(d1, d2, k + 1) for d1, d2, k in points[:48:6]]
    start = perturbed(true)
    l2 = quelvane.refine(start, make_points(points), calibrant, fix=["rot3", "wl"])
    huber = quelvane.refine(start, make_points(points), calibrant, fix=["rot3", "wl"],
                            loss={"type": "huber", "c": 1e-4})
    assert abs(huber.poni["distance"] - true["distance"]) < 0.01 * abs(l2.poni["distance"] - true["distance"])
    assert abs(huber.poni["distance"] - true["distance"]) < 1e-6
    # Huber weights stay positive, so every valid point remains an inlier.
    assert all(huber.inliers)


@pytest.mark.parametrize("loss", [None, "l2", "LSQ", "Least_Squares", {"type": "L2"}])
def test_l2_spellings_give_the_same_result(loss, calibrant):
    points = make_points(ring_points(TILTED, D_SPACINGS)[:40])
    reference = quelvane.refine(perturbed(TILTED), points, calibrant, max_iter=3)
    result = quelvane.refine(perturbed(TILTED), points, calibrant, loss=loss, max_iter=3)
    assert result.poni == reference.poni


def test_huber_name_uses_default_threshold(calibrant):
    points = make_points(ring_points(TILTED, D_SPACINGS)[:40])
    by_name = quelvane.refine(perturbed(TILTED), points, calibrant, loss="HUBER", max_iter=3)
    by_dict = quelvane.refine(perturbed(TILTED), points, calibrant, loss={"type": "huber", "c": 1e-3}, max_iter=3)
    assert by_name.poni == by_dict.poni


@pytest.mark.parametrize(
    "loss, exc, message",
    [
        ("Cauchy", ValueError, "unknown loss 'cauchy'; use 'l2' or 'huber' or a dict like {type:'huber', c:1e-3}"),
        ({}, ValueError, "loss dict needs a 'type' key"),
        ({"type": "huber"}, ValueError, "huber loss needs 'c' (rad)"),
        ({"type": "LSQ"}, ValueError, "unknown loss type 'lsq'"),
        (3, ValueError, "loss must be a string or a dict like {type:'huber', c:1e-3}"),
        ({"type": 1}, TypeError, None),
        ({"type": "huber", "c": "x"}, TypeError, None),
        ({"type": "huber", "c": 0.0}, ValueError, "huber loss 'c' must be positive and finite (rad)"),
        ({"type": "huber", "c": -1e-3}, ValueError, "huber loss 'c' must be positive and finite (rad)"),
        ({"type": "huber", "c": float("nan")}, ValueError, "huber loss 'c' must be positive and finite (rad)"),
    ],
    ids=["unknown-name", "no-type", "huber-without-c", "unknown-type", "not-str-or-dict", "type-not-str",
         "c-not-number", "c-zero", "c-negative", "c-nan"],
)
def test_bad_loss(loss, exc, message, calibrant):
    points = make_points(ring_points(TILTED, D_SPACINGS)[:10])
    with pytest.raises(exc) as info:
        quelvane.refine(TILTED, points, calibrant, loss=loss)
    if message is not None:
        assert str(info.value) == message


# ---------------------------------------------------------------- ring assignment


def test_auto_assign_labels_points_and_leaves_far_points_unassigned(calibrant):
    true = TILTED
    points = ring_points(true, D_SPACINGS)
    cp = make_points(points, with_rings=False)
    # A point between rings 0 and 1, farther than assign_tol from both.
    tth = ring_two_theta(true, D_SPACINGS)
    far = [(p[0], p[1]) for p in ring_points(true, [1e-10 * 1e10 / (2 * math.sin((tth[0] + tth[1]) / 4))])][0]
    cp.add(far[0], far[1])
    result = quelvane.refine(perturbed(true), cp, calibrant, auto_assign=True, assign_tol=0.02,
                             fix=["rot3", "wl"])
    assert result.assignments[:-1] == [p[2] for p in points]
    assert result.assignments[-1] is None
    assert result.inliers == [True] * len(points) + [False]
    assert result.poni["distance"] == pytest.approx(true["distance"], rel=1e-9)


def test_auto_assign_keeps_given_rings(calibrant):
    points = ring_points(TILTED, D_SPACINGS)[:30]
    cp = make_points(points)
    # A point on ring 0 labelled as ring 3 keeps its label.
    cp.add(points[0][0], points[0][1], 3)
    result = quelvane.refine(TILTED, cp, calibrant, auto_assign=True, max_iter=0)
    assert result.assignments[-1] == 3


def test_ring_beyond_bragg_limit_is_invalid():
    # Ring 1 (0.4 Å) has no angle at 1 Å wavelength: its point counts nowhere.
    cal = quelvane.Calibrant.from_d_spacings("x", D_SPACINGS + [0.4])
    points = ring_points(TILTED, D_SPACINGS)
    cp = make_points(points)
    cp.add(500.0, 500.0, len(D_SPACINGS))
    result = quelvane.refine(TILTED, cp, cal, max_iter=0)
    assert result.inliers[-1] is False
    assert result.assignments[-1] == len(D_SPACINGS)
    assert result.chi2 < 1e-24
    assert result.rms_rad == pytest.approx(math.sqrt(result.chi2 / len(points)))


# ---------------------------------------------------------------- errors


def _points(rings):
    cp = quelvane.CalibrationPoints()
    for i, ring in enumerate(rings):
        cp.add(100.0 + i, 200.0 + 3 * i, ring)
    return cp


@pytest.mark.parametrize(
    "start, rings, kwargs, message",
    [
        (geometry(), [], {}, "no control points provided"),
        (geometry(wavelength=0.0), [], {}, "no control points provided"),
        (geometry(wavelength=0.0), [0] * 8, {}, "wavelength must be positive and finite"),
        (geometry(wavelength=-1e-10), [0] * 8, {}, "wavelength must be positive and finite"),
        (geometry(wavelength=math.inf), [0] * 8, {}, "wavelength must be positive and finite"),
        (geometry(wavelength=math.nan), [0] * 8, {}, "wavelength must be positive and finite"),
        (geometry(), [0, None, 7], {}, "point 1 has no ring assigned but auto_assign_rings is off"),
        (geometry(), [0, 7, None], {}, "point 1 references ring 7 but calibrant has only 7 rings"),
        (geometry(), [0, 7, None], {"auto_assign": True}, "point 1 references ring 7 but calibrant has only 7 rings"),
        (geometry(), [0, 1, 2, 3, 4], {}, "underdetermined: 5 effective points < 6 free parameters"),
        (geometry(), [0] * 6, {"fix": []}, "underdetermined: 6 effective points < 7 free parameters"),
        (geometry(), [None] * 9, {"auto_assign": True, "assign_tol": 0.0},
         "underdetermined: 0 effective points < 6 free parameters"),
    ],
    ids=["no-points", "no-points-before-wavelength", "zero-wavelength", "negative-wavelength", "inf-wavelength",
         "nan-wavelength", "unassigned", "ring-out-of-range", "range-checked-with-auto", "underdetermined",
         "underdetermined-free-wavelength", "nothing-assigned"],
)
def test_engine_errors_in_check_order(start, rings, kwargs, message, calibrant):
    with pytest.raises(ValueError) as info:
        quelvane.refine(start, _points(rings), calibrant, **kwargs)
    assert str(info.value) == message


def test_as_many_points_as_free_parameters_is_enough(calibrant):
    points = ring_points(TILTED, D_SPACINGS, per_ring=2)[:6]
    quelvane.refine(perturbed(TILTED), make_points(points), calibrant, max_iter=1)


def test_singular_normal_equations():
    # Only rot3 free and one point exactly at the PONI: turning about the beam
    # moves nothing, so the normal equations are all zero.
    pixel = 2.0**-13
    geo = geometry(pixel1=pixel, pixel2=pixel, poni1=500 * pixel, poni2=600 * pixel)
    cp = quelvane.CalibrationPoints()
    cp.add(499.5, 599.5, 0)
    cal = quelvane.Calibrant.from_d_spacings("x", [2.0])
    with pytest.raises(ValueError, match="^normal-equations matrix is singular$"):
        quelvane.refine(geo, cp, cal, fix=["dist", "poni1", "poni2", "rot1", "rot2", "wl"])


@pytest.mark.parametrize(
    "kwargs, exc, fragment",
    [
        ({"start": [1.0]}, ValueError, "^start must be a quelvane.Integrator or a PONI dict$"),
        ({"start": {"distance": "far"}}, TypeError, None),
        ({"fix": ["rot4"]}, ValueError, "^unknown parameter 'rot4' in fix list$"),
        ({"fix": ["Distance"]}, ValueError, "^unknown parameter 'Distance' in fix list$"),
        ({"fix": ("rot3",)}, TypeError, "^argument 'fix': "),
        ({"fix": [3]}, TypeError, "^argument 'fix': "),
        ({"points": [(1, 2, 0)]}, TypeError, "^argument 'points': "),
        ({"calibrant": D_SPACINGS}, TypeError, "^argument 'calibrant': "),
        ({"auto_assign": 1}, TypeError, "^argument 'auto_assign': "),
        ({"max_iter": -1}, OverflowError, None),
        ({"max_iter": 2.0}, TypeError, "^argument 'max_iter': "),
        ({"tol": "small"}, TypeError, "^argument 'tol': "),
    ],
    ids=["start-list", "start-bad-value", "unknown-fix", "fix-is-case-sensitive", "fix-tuple", "fix-item",
         "points-type", "calibrant-type", "auto-assign-int", "max-iter-negative", "max-iter-float", "tol-str"],
)
def test_argument_errors(kwargs, exc, fragment, calibrant):
    args = dict(start=TILTED, points=make_points(ring_points(TILTED, D_SPACINGS)[:10]), calibrant=calibrant)
    args.update(kwargs)
    with pytest.raises(exc, match=fragment):
        quelvane.refine(**args)


# ---------------------------------------------------------------- loop edges


def test_max_iter_zero_returns_start(calibrant):
    start = perturbed(TILTED)
    result = quelvane.refine(start, make_points(ring_points(TILTED, D_SPACINGS)), calibrant, max_iter=0)
    assert result.n_iter == 1
    assert result.poni == start
    assert result.rms_rad > 1e-4


@pytest.mark.parametrize("turns", [1, 1e6], ids=["one-turn", "a-million-turns"])
def test_rotations_are_wrapped_after_accepted_steps(turns, calibrant):
    true = TILTED
    start = dict(perturbed(true), rot1=true["rot1"] + turns * 2 * math.pi - 0.01,
                 rot2=true["rot2"] - 2 * turns * 2 * math.pi + 0.01)
    result = quelvane.refine(start, make_points(ring_points(true, D_SPACINGS)), calibrant)
    for key in ["rot1", "rot2", "rot3"]:
        assert -math.pi < result.poni[key] <= math.pi
    assert result.poni["rot1"] == pytest.approx(true["rot1"], abs=1e-9)
    assert result.poni["rot2"] == pytest.approx(true["rot2"], abs=1e-9)


def test_refine_leaves_points_unchanged(calibrant):
    cp = make_points(ring_points(TILTED, D_SPACINGS)[:20])
    quelvane.refine(perturbed(TILTED), cp, calibrant)
    assert len(cp) == 20


def test_start_from_integrator(calibrant):
    start = perturbed(TILTED)
    integrator = quelvane.Integrator.from_poni_dict(start)
    points = make_points(ring_points(TILTED, D_SPACINGS))
    from_integrator = quelvane.refine(integrator, points, calibrant)
    from_dict = quelvane.refine(start, points, calibrant)
    assert from_integrator.poni == from_dict.poni


# ---------------------------------------------------------------- classes


def test_calibration_points_add_extend_clear():
    cp = quelvane.CalibrationPoints()
    assert len(cp) == 0
    cp.add(1.5, 2.5)
    cp.add(d1=3, d2=4, ring=2)
    cp.extend(np.array([1.0, 2.0]), (3.0, 4.0), [None, 0])
    assert len(cp) == 4
    cp.clear()
    assert len(cp) == 0


@pytest.mark.parametrize(
    "args, exc, fragment",
    [
        (([1.0, 2.0], [1.0], [0, 0]), ValueError, "^d1, d2, and ring lists must have the same length$"),
        (([1.0], [1.0], [-1]), OverflowError, None),
        (([1.0], [1.0], [1.5]), TypeError, "^argument 'ring': "),
        (("12", [1.0, 2.0], [0, 0]), TypeError, "^argument 'd1': "),
        (([1.0], [1.0], "0"), TypeError, "^argument 'ring': "),
    ],
    ids=["unequal-lengths", "negative-ring", "float-ring", "str-d1", "str-ring"],
)
def test_extend_failures_append_nothing(args, exc, fragment):
    cp = quelvane.CalibrationPoints()
    cp.add(0.0, 0.0, 0)
    with pytest.raises(exc, match=fragment):
        cp.extend(*args)
    assert len(cp) == 1


def test_add_rejects_bad_ring():
    cp = quelvane.CalibrationPoints()
    with pytest.raises(OverflowError):
        cp.add(1.0, 2.0, -1)
    with pytest.raises(TypeError, match="^argument 'ring': "):
        cp.add(1.0, 2.0, 1.0)
    assert len(cp) == 0


def test_class_surface():
    assert quelvane.CalibrationPoints.__module__ == "builtins"
    assert quelvane.CalibrationPoints.__text_signature__ == "()"
    with pytest.raises(TypeError):
        quelvane.CalibrationPoints(1)
    with pytest.raises(TypeError):
        quelvane.CalibrationResult()
    assert quelvane.CalibrationResult.__module__ == "builtins"


def test_result_repr_uses_shortest_exponential_form():
    # No valid point (ring beyond the Bragg limit) and nothing free: chi2 is 0.
    cal = quelvane.Calibrant.from_d_spacings("x", [0.1])
    cp = quelvane.CalibrationPoints()
    cp.add(10.0, 10.0, 0)
    all_fixed = ["distance", "poni1", "poni2", "rot1", "rot2", "rot3", "wavelength"]
    result = quelvane.refine(geometry(), cp, cal, fix=all_fixed, max_iter=0)
    assert repr(result) == "CalibrationResult(n_iter=1, chi2=0e0, rms_rad=0e0)"
    assert result.inliers == [False]


def test_result_repr_round_trips(calibrant):
    result = quelvane.refine(perturbed(TILTED), make_points(ring_points(TILTED, D_SPACINGS)), calibrant,
                             max_iter=2)
    match = re.fullmatch(r"CalibrationResult\(n_iter=(\d+), chi2=(\S+), rms_rad=(\S+)\)", repr(result))
    assert match
    assert int(match[1]) == result.n_iter
    for text, value in [(match[2], result.chi2), (match[3], result.rms_rad)]:
        assert re.fullmatch(r"-?\d(\.\d+)?e-?[1-9]\d*|-?\d(\.\d+)?e0", text)
        assert float(text) == value
        mantissa = text.split("e")[0]
        # Shortest: dropping the last digit no longer reads back.
        if "." in mantissa:
            assert float(mantissa[:-1] + "e" + text.split("e")[1]) != value


# ---------------------------------------------------------------- measured data


def _ceo2_d_spacings(count=12, a=5.411651):
    """fcc reflections: h, k, l all even or all odd."""
    sums = {h * h + k * k + l * l for h in range(8) for k in range(8) for l in range(8)
            if h % 2 == k % 2 == l % 2 and (h, k, l) != (0, 0, 0)}
    return sorted((a / math.sqrt(s) for s in sums), reverse=True)[:count]


def test_measured_ceo2_peaks_and_refinement(real_data):
    tifffile = pytest.importorskip("tifffile")
    folder = real_data / "ndtomo-ceo2-pilatus2m"
    image = tifffile.imread(folder / "CeO2.derived.tif").astype(np.float64)
    image[tifffile.imread(folder / "mask.derived.tif") != 0] = 0.0
    # The last calibration of the published PONI file (rows top-first, as tifffile reads them).
    published = dict(pixel1=172e-6, pixel2=172e-6, distance=0.543892076611, poni1=0.144719659691,
                     poni2=0.127466818543, rot1=-0.000195931645318, rot2=-0.000672093766073,
                     rot3=3.66161450116e-09, wavelength=1.74625623831e-11)
    calibrant = quelvane.Calibrant.from_d_spacings("CeO2", _ceo2_d_spacings())

    peaks = np.asarray(quelvane.find_peaks_image(image, max_peaks=10**6))
    assert len(peaks) > 2000
    rings = ring_two_theta(published, calibrant.d_spacings)
    offsets = np.min(np.abs(two_theta(published, peaks[:, 0], peaks[:, 1])[:, None] - rings[None, :]), axis=1)
    assert np.mean(offsets < 3e-4) > 0.9

    points = quelvane.CalibrationPoints()
    points.extend(peaks[:, 0], peaks[:, 1], [None] * len(peaks))
    start = dict(published, distance=published["distance"] + 0.004, poni1=published["poni1"] + 8e-4,
                 poni2=published["poni2"] - 8e-4)
    kwargs = dict(auto_assign=True, assign_tol=0.002, loss="huber")
    result = quelvane.refine(start, points, calibrant, **kwargs)
    at_published = quelvane.refine(published, points, calibrant, max_iter=0, **kwargs)
    assert result.chi2 <= at_published.chi2
    assert result.rms_rad < 1.5e-4
    assert sum(result.inliers) > 0.9 * len(peaks)
    assert result.poni["distance"] == pytest.approx(published["distance"], abs=2e-4)
    # Offset and tilt trade against each other at this distance; the 2θ the
    # refined geometry predicts agrees with the published one.
    predicted = two_theta(result.poni, peaks[:, 0], peaks[:, 1])
    assert np.median(np.abs(predicted - two_theta(published, peaks[:, 0], peaks[:, 1]))) < 5e-5
