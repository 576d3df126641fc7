"""List batches: batch1d and batch2d against single-image integration."""

import numpy as np
import pytest
import quelvane
import tifffile

from conftest import BATCH_GEOMETRY, assert_same_result, stored

SHAPE = (24, 32)
PLANS = [(None, None), (1, 1), (2, 2), (3, 1), (8, 3)]


@pytest.fixture
def images():
    rng = np.random.default_rng(7)
    return [rng.poisson(100.0, SHAPE).astype(np.float64) - 3.0 for _ in range(5)]


OPTIONS_1D = [{}, {"errors": True}, {"azimuthal_std": True}, {"errors": True, "azimuthal_std": True}]


@pytest.mark.parametrize("plan", PLANS, ids=str)
@pytest.mark.parametrize("options", OPTIONS_1D, ids=["plain", "errors", "std", "errors-std"])
def test_batch1d_paths_match_single_calls(integrator, paths, plan, options):
    workers, threads = plan
    results = integrator.batch1d(paths, 40, num_workers=workers, num_threads=threads, **options)
    assert [r.filename for r in results] == paths
    for result, path in zip(results, paths):
        assert result.is_ok() and result.error is None
        assert_same_result(result.result, integrator.integrate1d(stored(path), 40, **options))


@pytest.mark.parametrize("options", OPTIONS_1D, ids=["plain", "errors", "std", "errors-std"])
def test_batch1d_arrays_match_single_calls(integrator, images, options):
    # Fortran order and a copy in C order integrate alike.
    given = images[:3] + [np.asfortranarray(images[3])]
    results = integrator.batch1d(given, 40, num_workers=1, num_threads=1, **options)
    assert [r.filename for r in results] == [f"array[{i}]" for i in range(4)]
    for result, image in zip(results, images):
        assert_same_result(result.result, integrator.integrate1d(image, 40, **options))


@pytest.mark.parametrize("plan", PLANS[:3], ids=str)
@pytest.mark.parametrize("errors", [False, True])
@pytest.mark.parametrize("window", [None, (-np.pi, np.pi / 2)])
def test_batch2d_matches_integrate2d(integrator, paths, plan, errors, window):
    workers, threads = plan
    results = integrator.batch2d(paths, 12, 6, errors, window, workers, threads)
    assert [r.filename for r in results] == paths
    for result, path in zip(results, paths):
        expected = integrator.integrate2d(stored(path), 12, 6, errors=errors, azimuthal_range=window)
        assert_same_result(result.result, expected)
        assert result.result.n_radial == 12 and result.result.n_azimuthal == 6


def test_load_errors_stay_in_place(integrator, paths, tmp_path):
    text = tmp_path / "notes.tif"
    text.write_text("plain text")
    given = [paths[0], str(tmp_path / "missing.tif"), paths[1], str(text), paths[2]]
    results = integrator.batch1d(given, 20, num_workers=2)
    assert [r.filename for r in results] == given
    assert [r.error for r in results] == [
        None, "No such file or directory (os error 2)", None, "Format error: TIFF signature not found.", None,
    ]
    assert results[1].result is None and results[1].is_err()
    assert repr(results[1]) == f"BatchResult({given[1]}, error=No such file or directory (os error 2))"


def test_empty_list(integrator):
    assert integrator.batch1d([], 10) == []
    assert integrator.batch2d([], 10, 4) == []


def test_internal_fault_of_one_file_keeps_the_others(integrator, paths, tmp_path, capfd):
    odd = tmp_path / "odd.tif"
    tifffile.imwrite(odd, np.ones((SHAPE[0] + 6, SHAPE[1])))
    integrator.set_mask(np.zeros(SHAPE, dtype=np.uint8))
    given = [paths[0], paths[1], str(odd), paths[2]]
    results = integrator.batch1d(given, 20, num_workers=2)
    assert [r.filename for r in results] == given
    assert [r.is_ok() for r in results] == [True, True, False, True]
    assert results[2].error == f"mask dim1 mismatch: mask = {SHAPE[0]}, data = {SHAPE[0] + 6}"
    assert_same_result(results[3].result, integrator.integrate1d(stored(paths[2]), 20))
    assert capfd.readouterr().err == "Worker thread panicked\n"

    # Arrays: the fault becomes that item's error, no line is written.
    arrays = [stored(paths[0]), np.ones((SHAPE[0] + 6, SHAPE[1])), stored(paths[1])]
    results = integrator.batch1d(arrays, 20)
    assert [r.is_ok() for r in results] == [True, False, True]
    assert results[1].error.startswith("mask dim1 mismatch")
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda ig, p: ig.batch1d(p, 0), ValueError, "n_points must be positive"),
        (lambda ig, p: ig.batch1d(p, 10, num_workers=0, num_threads=0), ValueError, "num_threads must be > 0"),
        (lambda ig, p: ig.batch1d(p, 10, num_workers=0), ValueError, "num_workers must be > 0"),
        (lambda ig, p: ig.batch1d(p, 10, errors=None), TypeError, "argument 'errors': "),
        (lambda ig, p: ig.batch1d(p, 10, num_threads=-1), OverflowError, ""),
        (lambda ig, p: ig.batch1d([p[0], 3], 10), TypeError,
         "argument 'images': failed to extract enum BatchImageInput ('Paths | Arrays')"),
        (lambda ig, p: ig.batch1d("a.tif", 10), TypeError, "argument 'images': failed to extract enum"),
        (lambda ig, p: ig.batch1d([np.ones((4, 6), dtype=complex)], 10), TypeError,
         "argument 'images': failed to extract enum BatchImageInput ('Paths | Arrays')"),
        (lambda ig, p: ig.batch2d(p, 0, 4), ValueError, "n_radial must be positive"),
        (lambda ig, p: ig.batch2d(p, 4, 0), ValueError, "n_azimuthal must be positive"),
        (lambda ig, p: ig.batch2d(p, 4, 4, azimuthal_range=(1.0, 0.0)), ValueError,
         "azimuthal_range must satisfy min < max"),
        (lambda ig, p: ig.batch2d([p[0], np.ones((4, 4))], 4, 4), TypeError, "argument 'tiff_paths': "),
    ],
    ids=["n_points", "threads-first", "workers", "errors-none", "negative", "mixed-list", "str", "complex",
         "n_radial", "n_azimuthal", "window", "batch2d-mixed"],
)
def test_argument_errors(integrator, paths, call, exc, message):
    with pytest.raises(exc) as info:
        call(integrator, paths)
    assert str(info.value).startswith(message)


def test_worker_without_a_pool_reports_every_file(integrator, paths, capfd):
    # No private pool can have a billion threads: each worker's whole chunk fails.
    results = integrator.batch1d(paths[:3], 10, num_workers=2, num_threads=10**9)
    assert [r.filename for r in results] == paths[:3]
    assert [r.error for r in results] == ["failed to build thread pool"] * 3
    assert capfd.readouterr().err == "Worker thread panicked\n" * 2


# ---------------------------------------------------------------- mixed shapes

MIXED_SHAPES = [(24, 32), (37, 19), (48, 48)]


@pytest.fixture(scope="module")
def mixed(tmp_path_factory):
    """Images cycling through three shapes, with their files."""
    folder = tmp_path_factory.mktemp("mixed")
    rng = np.random.default_rng(3)
    images, paths = [], []
    for i in range(36):
        image = rng.poisson(80.0, MIXED_SHAPES[i % 3]).astype(np.float64)
        path = folder / f"frame{i}.tif"
        tifffile.imwrite(path, image)
        images.append(stored(path))
        paths.append(str(path))
    return images, paths


@pytest.mark.parametrize("method", ["pixel_split", "counting", "histogram"])
@pytest.mark.parametrize("source", ["paths", "arrays", "stream-paths", "stream-generator", "batch2d"])
def test_mixed_shapes_never_mix(mixed, method, source):
    # Workers integrating images of different shapes at the same time each
    # rebuild the shared geometry for their own shape; every result must still
    # be the one a single call gives for that image.
    images, paths = mixed
    integrator = quelvane.Integrator.from_poni_dict(BATCH_GEOMETRY, method=method)
    if source == "batch2d":
        want = [integrator.integrate2d(image, 10, 8, True) for image in images]
    else:
        want = [integrator.integrate1d(image, 30, errors=True) for image in images]
    for _ in range(3):
        if source == "paths":
            got = [r.result for r in integrator.batch1d(paths, 30, True, 4, 1)]
        elif source == "arrays":
            got = [r.result for r in integrator.batch1d(images, 30, True, 4, 1)]
        elif source == "stream-paths":
            got = [r.result for r in integrator.batch1d_iter(paths, 30, True, 4, 1)]
        elif source == "stream-generator":
            got = [r.result for r in integrator.batch1d_iter((image for image in images), 30, True, 4, 1)]
        else:
            got = [r.result for r in integrator.batch2d(paths, 10, 8, True, None, 4, 1)]
        assert len(got) == len(want)
        for result, expected in zip(got, want):
            assert_same_result(result, expected)


# ---- robust averages and the azimuthal profile in batch and stream form

ROBUST_FORMS = {
    "sigma_clip": ({"average": "sigma_clip", "threshold": 2.5, "max_iter": 4, "error_model": "azimuthal"},
                   lambda ai, im: ai.sigma_clip1d(im, 16, threshold=2.5, max_iter=4, error_model="azimuthal"),
                   lambda ai, im: ai.sigma_clip2d(im, 8, 6, threshold=2.5, max_iter=4, error_model="azimuthal")),
    "sigma_clip_mean": ({"average": "Sigma_Clip", "centre": "mean", "normalization_factor": 2.0},
                        lambda ai, im: ai.sigma_clip1d(im, 16, centre="mean", normalization_factor=2.0),
                        lambda ai, im: ai.sigma_clip2d(im, 8, 6, centre="mean", normalization_factor=2.0)),
    "sigma_clip_mean_azimuthal": ({"average": "sigma_clip", "centre": "mean", "error_model": "azimuthal"},
                                  lambda ai, im: ai.sigma_clip1d(im, 16, centre="mean", error_model="azimuthal"),
                                  lambda ai, im: ai.sigma_clip2d(im, 8, 6, centre="mean", error_model="azimuthal")),
    "median": ({"average": "median", "quantiles": (0.2, 0.8)},
               lambda ai, im: ai.median1d(im, 16, quantiles=(0.2, 0.8)),
               lambda ai, im: ai.median2d(im, 8, 6, quantiles=(0.2, 0.8))),
}


def assert_same_robust(got, want):
    assert got.is_ok(), got.error
    r = got.result
    assert r.intensity == want.intensity and list(r.radial_array) == want.radial
    assert r.errors == want.errors
    assert list(r.count_array.ravel()) == want.count


@pytest.mark.parametrize("dim", [1, 2])
@pytest.mark.parametrize("form", ["list_arrays", "list_paths", "stream_arrays", "stream_generator"])
@pytest.mark.parametrize("average", list(ROBUST_FORMS))
def test_robust_batches_equal_single_calls(paths, dim, form, average):
    """Every image of a batch or stream gives, bit for bit, what the single call gives."""
    ai = quelvane.Integrator.from_poni_dict(BATCH_GEOMETRY, method="pixel_split")
    ai.set_mask(np.eye(*SHAPE, dtype=np.uint8))
    kwargs, single1d, single2d = ROBUST_FORMS[average]
    frames = [stored(p) for p in paths]
    source = paths if form == "list_paths" else frames
    if form == "stream_generator":
        source = (f for f in frames)
    counts = (16,) if dim == 1 else (8, 6)
    method = getattr(ai, f"batch{dim}d" + ("_iter" if form.startswith("stream") else ""))
    results = list(method(source, *counts, **kwargs))
    assert len(results) == len(frames)
    for got, frame in zip(results, frames):
        want = (single1d if dim == 1 else single2d)(ai, frame)
        assert_same_robust(got, want)
        if dim == 2:
            assert got.result.n_radial == 8 and list(got.result.azimuthal_array) == want.azimuthal


@pytest.mark.parametrize("stream", [False, True])
def test_batch_azimuthal_equals_integrate_azimuthal(integrator, images, stream):
    method = integrator.batch_azimuthal_iter if stream else integrator.batch_azimuthal
    results = list(method(images, 12, (0.01, 0.03), errors=True, normalization_factor=3.0))
    for got, image in zip(results, images):
        want = integrator.integrate_azimuthal(image, 12, (0.01, 0.03), errors=True, normalization_factor=3.0)
        assert got.is_ok() and got.result.intensity == want.intensity
        assert got.result.errors == want.errors and got.result.radial == want.radial


@pytest.mark.parametrize("call,message", [
    (lambda ai, ims: ai.batch1d(ims, 8, average="mode"), "average must be 'mean', 'sigma_clip' or 'median', not 'mode'"),
    (lambda ai, ims: ai.batch1d(ims, 8, threshold=2.0), "threshold applies to average='sigma_clip' only"),
    (lambda ai, ims: ai.batch1d(ims, 8, quantiles=(0.1, 0.9)), "quantiles applies to average='median' only"),
    (lambda ai, ims: ai.batch1d_iter(ims, 8, average="median", centre="mean"),
     "centre applies to average='sigma_clip' only"),
    (lambda ai, ims: ai.batch1d(ims, 8, average="sigma_clip", quantiles=(0.1, 0.9)),
     "quantiles applies to average='median' only"),
    (lambda ai, ims: ai.batch1d(ims, 8, average="median", errors=True), "average='median' gives no errors"),
    (lambda ai, ims: ai.batch1d(ims, 8, average="median", error_model="poisson"),
     "average='median' takes no error_model"),
    (lambda ai, ims: ai.batch1d(ims, 8, average="sigma_clip", error_model=np.ones(SHAPE)),
     "average='sigma_clip' takes error_model 'poisson' or 'azimuthal', not an array"),
    (lambda ai, ims: ai.batch2d(ims, 8, 4, average="sigma_clip", error_model="gauss"),
     "error_model must be 'poisson' or 'azimuthal', not 'gauss'"),
    (lambda ai, ims: ai.batch1d(ims, 8, average="sigma_clip", azimuthal_std=True),
     "azimuthal_std applies to average='mean' only"),
    (lambda ai, ims: ai.batch1d(ims, 8, average="sigma_clip", threshold=-1.0), "threshold must be positive"),
    (lambda ai, ims: ai.batch2d_iter(ims, 8, 4, average="median", quantiles=(0.9, 0.1)),
     "quantiles must satisfy 0 <= low <= high <= 1"),
    (lambda ai, ims: (ai.set_method("histogram"), ai.batch2d_iter(ims, 8, 4, average="median")),
     "a 2-D robust average needs a table method ('pixel_split', 'counting' or 'supersampled'), not 'histogram'"),
    (lambda ai, ims: ai.batch_azimuthal(ims, 8, (0.03, 0.01)), "radial_range must satisfy min < max"),
    (lambda ai, ims: ai.batch_azimuthal_iter(ims, 0, (0.01, 0.03)), "n_points must be positive"),
], ids=["average", "threshold-mean", "quantiles-mean", "centre-median", "quantiles-clip", "median-errors",
        "median-model", "clip-array", "clip-model", "clip-spread", "clip-threshold", "median-window", "histogram-2d", "band",
        "az-npt"])
def test_robust_batch_argument_errors(integrator, images, call, message):
    with pytest.raises(ValueError, match="^" + __import__("re").escape(message) + "$"):
        call(integrator, images)
