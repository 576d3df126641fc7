"""MultiIntegrator: validation and the merging of several detectors."""

import threading

import numpy as np
import pytest
import quelvane
from conftest import GEOMETRY, write_tiffs

IN_USE = "Integrator is in use by a batch operation"
RANGE = (0.0, 0.06)
N_BINS = 24
# Two untilted detectors at one distance, seeing overlapping two-theta ranges.
DETECTORS = [
    (dict(GEOMETRY, poni1=0.0011, poni2=0.0013), (30, 40)),
    (dict(GEOMETRY, pixel1=1.2e-4, poni1=0.0031, poni2=-0.0005), (25, 35)),
]


def make_integrator(geometry, **settings):
    settings.setdefault("method", "counting")
    settings.setdefault("radial_range", RANGE)
    return quelvane.Integrator.from_poni_dict(geometry, **settings)


@pytest.fixture
def integrators():
    return [make_integrator(geometry) for geometry, _ in DETECTORS]


@pytest.fixture
def images():
    rng = np.random.default_rng(5)
    return [rng.poisson(40.0, shape).astype(np.float64) - 2.0 for _, shape in DETECTORS]


def raw_sums(geometry, image):
    """Per-bin signal, normalization and variance of a counting table, in numpy."""
    rows, cols = np.indices(image.shape)
    a = (rows + 0.5) * geometry["pixel1"] - geometry["poni1"]
    b = (cols + 0.5) * geometry["pixel2"] - geometry["poni2"]
    distance = geometry["distance"]
    two_theta = np.arctan2(np.sqrt(a * a + b * b), distance)
    solid_angle = (distance / np.sqrt(a * a + b * b + distance * distance)) ** 3
    width = (RANGE[1] + 2.220446049250313e-15 - RANGE[0]) / N_BINS
    position = (two_theta - RANGE[0]) / width
    # The oracle is exact only away from bin edges; the fixture keeps it so.
    assert np.abs(position - np.round(position)).min() > 1e-6
    index = np.clip(np.floor(position).astype(int), 0, N_BINS - 1).ravel()
    sums = [np.bincount(index, weights=w.ravel(), minlength=N_BINS)
            for w in (image, solid_angle, np.maximum(image, 0.0))]
    return sums, RANGE[0] + (np.arange(N_BINS) + 0.5) * width


def test_merge_adds_raw_sums_before_dividing(integrators, images):
    multi = quelvane.MultiIntegrator(integrators)
    result = multi.integrate1d(images, N_BINS, errors=True)
    (s1, n1, v1), radial = raw_sums(DETECTORS[0][0], images[0])
    (s2, n2, v2), _ = raw_sums(DETECTORS[1][0], images[1])
    norm = n1 + n2
    seen = norm != 0
    assert seen.sum() > 3 and not seen.all()  # some bins are empty
    want = np.where(seen, (s1 + s2) / np.where(seen, norm, 1.0), 0.0)
    want_errors = np.where(seen, np.sqrt((v1 + v2) / np.where(seen, norm, 1.0) ** 2), 0.0)
    np.testing.assert_allclose(result.intensity, want, rtol=1e-12, atol=0)
    np.testing.assert_allclose(result.errors, want_errors, rtol=1e-12, atol=0)
    np.testing.assert_allclose(result.radial, radial, rtol=1e-12)
    assert result.azimuthal_std is None and repr(result) == f"IntegrationResult(1D, {N_BINS} points, with errors)"
    # Not the mean of the two detectors' own profiles where both see a bin.
    both = (n1 != 0) & (n2 != 0)
    mean_of_means = (s1[both] / n1[both] + s2[both] / n2[both]) / 2
    assert not np.allclose(np.asarray(result.intensity)[both], mean_of_means)


def test_paths_arrays_and_batches_agree(integrators, images, paths):
    multi = quelvane.MultiIntegrator(integrators)
    flipped = [np.ascontiguousarray(np.flipud(image)) for image in images]
    from_paths = multi.integrate1d(paths, N_BINS)
    from_arrays = multi.integrate1d(flipped, N_BINS)
    np.testing.assert_array_equal(from_paths.intensity, from_arrays.intensity)
    fortran = multi.integrate1d([np.asfortranarray(image) for image in flipped], N_BINS)
    np.testing.assert_array_equal(fortran.intensity, from_arrays.intensity)

    batch = multi.batch1d([paths, flipped, images], N_BINS, errors=True)
    assert len(batch) == 3
    np.testing.assert_array_equal(batch[0].intensity, from_paths.intensity)
    np.testing.assert_array_equal(batch[2].intensity, multi.integrate1d(images, N_BINS).intensity)
    assert multi.batch1d([], N_BINS) == []


def test_integrators_in_use_while_the_multi_integrator_lives(integrators, images):
    multi = quelvane.MultiIntegrator(integrators)
    for integrator in integrators:
        with pytest.raises(ValueError, match=IN_USE):
            integrator.set_unit("2th_deg")
    single = integrators[0].integrate1d(images[0], N_BINS)  # still usable for integration
    assert len(single.intensity) == N_BINS
    del multi
    integrators[0].set_unit("2th_deg")
    assert integrators[0].get_unit() == "2th_deg"


def detectors_for(case):
    g0, g1 = DETECTORS[0][0], DETECTORS[1][0]
    return {
        "empty": [],
        "first-without-range": [make_integrator(g0, radial_range=None)],
        "histogram-first": [make_integrator(g0, method="histogram")],
        "histogram-second": [make_integrator(g0), make_integrator(g1, method="hist")],
        "unit": [make_integrator(g0), make_integrator(g1, unit="2th_deg")],
        "missing-range": [make_integrator(g0), make_integrator(g1, radial_range=None)],
        "range": [make_integrator(g0, radial_range=(0.0, 0.5)),
                  make_integrator(g1, radial_range=(0.0, 0.5 + 1e-15))],
    }[case]


@pytest.mark.parametrize(
    "case, message",
    [
        ("empty", "MultiIntegrator requires at least one integrator"),
        ("first-without-range", "All integrators must have a radial_range set for MultiIntegrator"),
        ("histogram-first", "MultiIntegrator does not support Histogram method (integrator 0)"),
        ("histogram-second", "MultiIntegrator does not support Histogram method (integrator 1)"),
        ("unit", "All integrators must have the same radial_unit (integrator 1 differs)"),
        ("missing-range", "All integrators must have a radial_range set (integrator 1 missing)"),
        ("range", "All integrators must have the same radial_range (integrator 1 differs)"),
    ],
)
def test_construction_checks(case, message):
    with pytest.raises(ValueError) as info:
        quelvane.MultiIntegrator(detectors_for(case))
    assert str(info.value) == message


def test_range_tolerance_and_argument_types():
    g0, g1 = DETECTORS[0][0], DETECTORS[1][0]
    quelvane.MultiIntegrator([make_integrator(g0, radial_range=(0.0, 0.5)),
                              make_integrator(g1, radial_range=(0.0, np.nextafter(0.5, 1.0)))])
    with pytest.raises(TypeError, match="^argument 'integrators': "):
        quelvane.MultiIntegrator([make_integrator(g0), 5])
    with pytest.raises(TypeError, match="^argument 'integrators': "):
        quelvane.MultiIntegrator("ab")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m, im, p: m.integrate1d(im[:1], N_BINS), "Expected 2 images (one per detector), got 1"),
        (lambda m, im, p: m.batch1d([im, im + [im[0]]], N_BINS),
         "Frame set 1 has 3 images, expected 2 (one per detector)"),
        (lambda m, im, p: m.integrate1d([p, im[1]], N_BINS), "Number of slices must match number of integrators"),
        (lambda m, im, p: m.integrate1d([p, p + ".missing"], N_BINS),
         "Failed to load TIFF for detector 1: No such file or directory (os error 2)"),
        (lambda m, im, p: m.batch1d([[p + ".missing", p]], N_BINS),
         "Failed to load TIFF for detector 0 frame 0: No such file or directory (os error 2)"),
    ],
    ids=["count", "frame-set", "mixed", "missing", "missing-in-batch"],
)
def test_frame_set_errors(integrators, images, tmp_path, call, message):
    [path] = write_tiffs(tmp_path, images[:1])
    multi = quelvane.MultiIntegrator(integrators)
    with pytest.raises(ValueError) as info:
        call(multi, images, path)
    assert str(info.value) == message


def test_mask_mistake_and_thread_binding(integrators, images):
    integrators[1].set_mask(np.zeros((3, 3), dtype=np.uint8))
    multi = quelvane.MultiIntegrator(integrators)
    with pytest.raises(ValueError) as info:
        multi.integrate1d(images, N_BINS)
    rows, cols = images[1].shape
    assert str(info.value) == f"detector 1: mask shape 3 \u00d7 3 does not match image shape {rows} \u00d7 {cols}"

    caught = []

    def elsewhere():
        try:
            multi.integrate1d(images, N_BINS)
        except BaseException as error:  # the fault class is not an Exception
            caught.append(error)

    thread = threading.Thread(target=elsewhere)
    thread.start()
    thread.join(timeout=30)
    assert [str(e) for e in caught] == [
        "quelvane::python::multi_integrator::PyMultiIntegrator is unsendable, but sent to another thread"
    ]


def test_class_surface():
    assert quelvane.MultiIntegrator.__module__ == "builtins"
    assert quelvane.MultiIntegrator.__text_signature__ == "(integrators)"
    assert quelvane.MultiIntegrator.integrate1d.__text_signature__ == (
        "($self, images, n_points, errors=False, *, normalization_factor=1.0, error_model=None, "
        "azimuthal_range=None)")
    assert quelvane.MultiIntegrator.batch1d.__doc__.startswith("Batch integrate multiple sets of detector images.")


def test_variance_arrays_one_per_detector(integrators, images):
    """error_model=[V0, V1]: each detector's sums of w^2 V merged like the Poisson ones; the
    arrays max(I, 0) give the Poisson errors, and one detector alone gives what its Integrator
    gives with the same array."""
    multi = quelvane.MultiIntegrator(integrators)
    poisson = multi.integrate1d(images, N_BINS, errors=True)
    counts = [np.maximum(image, 0.0) for image in images]
    given = multi.integrate1d(images, N_BINS, error_model=counts)
    np.testing.assert_allclose(given.errors, poisson.errors, rtol=1e-12)
    assert given.intensity == poisson.intensity
    scaled = multi.batch1d([images], N_BINS, error_model=tuple(4.0 * c for c in counts), normalization_factor=2.0)
    np.testing.assert_allclose(scaled[0].errors, poisson.errors, rtol=1e-12)  # 2x the spread, / 2
    variance = np.random.default_rng(1).uniform(1.0, 9.0, DETECTORS[0][1])
    alone = quelvane.MultiIntegrator([integrators[0]]).integrate1d([images[0]], N_BINS, error_model=[variance])
    assert alone.errors == integrators[0].integrate1d(images[0], N_BINS, error_model=variance).errors


@pytest.mark.parametrize("model,message", [
    (lambda shapes: [np.ones(shapes[0])], "error_model needs one variance array per detector: expected 2, got 1"),
    (lambda shapes: np.ones(shapes[0]),
     'MultiIntegrator takes error_model "poisson", "azimuthal" or a list of variance arrays (one per detector), '
     "not a single array"),
    (lambda shapes: ["poisson", "poisson"], "error_model lists hold variance arrays, one per detector"),
    (lambda shapes: [np.ones(shapes[0]), np.ones((3, 3))],
     "variance shape 3 × 3 does not match image shape 25 × 35"),
], ids=["count", "single", "names", "shape"])
def test_variance_array_errors(integrators, images, model, message):
    multi = quelvane.MultiIntegrator(integrators)
    with pytest.raises(ValueError, match="^" + __import__("re").escape(message) + "$"):
        multi.integrate1d(images, N_BINS, error_model=model([shape for _, shape in DETECTORS]))
