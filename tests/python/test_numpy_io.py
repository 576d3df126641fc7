"""Images, masks and stacks as NumPy arrays of any element type and layout; results as NumPy arrays."""
import gc
import os
import pathlib
import sys
import weakref

import numpy as np
import pytest

import quelvane
from conftest import GEOMETRY

tifffile = pytest.importorskip("tifffile")

SHAPE = (20, 24)
COUNTS = np.random.default_rng(4).integers(0, 4000, SHAPE)  # detector counts


@pytest.fixture
def ai():
    return quelvane.Integrator.from_poni_dict(GEOMETRY)


def reference_1d(ai, image, **kwargs):
    return ai.integrate1d(np.ascontiguousarray(image, dtype=np.float64), 16, errors=True, **kwargs)


def same_1d(a, b):
    return (a.radial, a.intensity, a.errors) == (b.radial, b.intensity, b.errors)


# Layouts a caller's array arrives in; every one holds the same values as the C-ordered original.
LAYOUTS = {
    "fortran": lambda a: np.asfortranarray(a),
    "flipud": lambda a: np.flipud(np.flipud(a).copy()),
    "fliplr": lambda a: np.fliplr(np.fliplr(a).copy()),
    "slice": lambda a: np.pad(a, ((3, 2), (0, 5)))[3:-2, :-5],
    "strided": lambda a: np.repeat(a, 2, axis=1)[:, ::2],
    "transposed": lambda a: a.T.copy().T,
    "big-endian": lambda a: a.astype(a.dtype.newbyteorder(">")),
}
DTYPES = ["uint8", "uint16", "int32", "uint32", "int64", "float32", "float16", "float64"]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("layout", list(LAYOUTS), ids=list(LAYOUTS))
def test_any_dtype_and_layout_integrates_like_float64(ai, dtype, layout):
    values = (COUNTS % 200).astype(dtype)
    image = LAYOUTS[layout](values)
    assert image.dtype.kind == values.dtype.kind and np.array_equal(image, values)
    before = image.copy()
    result = ai.integrate1d(image, 16, errors=True)
    assert same_1d(result, reference_1d(ai, values))
    assert np.array_equal(image, before) and image.dtype == before.dtype  # the caller's array is untouched
    cake = ai.integrate2d(image, 8, 4)
    assert cake.intensity == ai.integrate2d(values.astype(np.float64), 8, 4).intensity


def test_values_are_not_rounded_through_float32(ai):
    # int32 counts above 2**24 are exact in float64 but not in float32.
    image = (COUNTS + 2**24 + 1).astype(np.int32)
    assert same_1d(ai.integrate1d(image, 16, errors=True), reference_1d(ai, image.astype(np.float64)))


@pytest.mark.parametrize("bad, fragment", [
    (np.ones(SHAPE, dtype=np.complex128), "type mismatch:\n from=complex128, to=float64"),
    (np.ones(SHAPE, dtype=bool), "type mismatch:\n from=bool, to=float64"),
    (np.ones(SHAPE, dtype=object), "type mismatch:\n from=object, to=float64"),
    (np.ones((2,) + SHAPE), "dimensionality mismatch:\n from=3, to=2"),
    (3.5, "'float' object cannot be converted"),
], ids=["complex", "bool", "object", "3-D", "scalar"])
def test_refused_images_name_why(ai, bad, fragment):
    with pytest.raises(TypeError, match="^argument 'image': failed to extract enum ImageInput") as info:
        ai.integrate1d(bad, 8)
    assert fragment in str(info.value)


@pytest.mark.parametrize("dtype", ["bool", "uint8", "uint16", "int32", "int64"])
@pytest.mark.parametrize("layout", ["fortran", "flipud", "strided"])
def test_masks_of_any_integer_dtype_and_layout(ai, dtype, layout):
    flags = np.zeros(SHAPE, dtype=bool)
    flags[2:7, 3:11] = True
    # 256 is non-zero but wraps to 0 in a byte: it must still mask.
    values = flags.astype(dtype) * (256 if np.dtype(dtype).itemsize > 1 else 1)
    ai.set_mask(LAYOUTS[layout](values))
    masked = ai.integrate1d(COUNTS, 16, errors=True)
    ai.set_mask(np.ascontiguousarray(flags))
    assert same_1d(masked, ai.integrate1d(COUNTS, 16, errors=True))


def test_float_masks_are_refused(ai):
    with pytest.raises(TypeError, match="^argument 'mask': failed to extract enum MaskInput"):
        ai.set_mask(np.zeros(SHAPE))


@pytest.fixture
def tiffs(tmp_path):
    frames = [np.roll(COUNTS, 3 * k, axis=1).astype(np.int32) for k in range(3)]
    paths = []
    for k, frame in enumerate(frames):
        path = tmp_path / f"frame_{k}.tif"
        tifffile.imwrite(path, np.flipud(frame))  # stored top-down; loaded bottom row first
        paths.append(path)
    return frames, paths


def test_paths_as_pathlike_and_bytes(ai, tiffs):
    frames, paths = tiffs
    expected = reference_1d(ai, frames[0])
    for path in (paths[0], str(paths[0]), os.fsencode(paths[0])):
        assert same_1d(ai.integrate1d(path, 16, errors=True), expected)
    results = ai.batch1d(paths, 16, errors=True)
    assert [r.filename for r in results] == [str(p) for p in paths]
    assert same_1d(results[0].result, expected)
    ai.set_mask(paths[1])  # a mask from a PathLike
    ai.clear_mask()
    assert isinstance(quelvane.Integrator(_write_poni(paths[0].parent)), quelvane.Integrator)


def _write_poni(folder):
    path = folder / "geometry.poni"
    path.write_text("Distance: 0.1\nPoni1: 0.0012\nPoni2: 0.0011\nPixelSize1: 1e-4\nPixelSize2: 1e-4\n")
    return path


@pytest.mark.skipif(sys.platform == "darwin", reason="the file system refuses names that are not UTF-8")
def test_file_names_that_are_not_utf8(ai, tiffs, tmp_path):
    frames, paths = tiffs
    raw = os.fsencode(tmp_path) + b"/scan_\xff\xfe.tif"
    os.rename(paths[0], raw)
    listed = [name for name in os.listdir(tmp_path) if name.startswith("scan_")]
    assert len(listed) == 1  # a str with surrogate escapes, as os.listdir gives it
    as_str = os.path.join(tmp_path, listed[0])
    expected = reference_1d(ai, frames[0])
    for path in (as_str, raw, pathlib.Path(as_str)):
        assert same_1d(ai.integrate1d(path, 16, errors=True), expected)
    batch = ai.batch1d([as_str], 16, errors=True)
    assert batch[0].filename == as_str and same_1d(batch[0].result, expected)
    streamed = list(ai.batch1d_iter(iter([raw]), 16, errors=True))
    assert streamed[0].filename == as_str and same_1d(streamed[0].result, expected)
    assert "scan_" in repr(batch[0])


@pytest.mark.parametrize("method", ["batch1d", "batch1d_iter", "batch2d", "batch2d_iter"])
def test_three_dimensional_stack_is_a_batch(ai, tiffs, method):
    frames, _ = tiffs
    stack = np.stack(frames)[:, ::-1, :][:, ::-1, :]  # int32, a view with a negative stride undone twice
    stack = np.asfortranarray(stack)
    args = (16,) if "1d" in method else (8, 4)
    results = list(getattr(ai, method)(stack, *args, errors=True))
    assert [r.filename for r in results] == [f"array[{k}]" for k in range(3)]
    single = ai.integrate1d if "1d" in method else ai.integrate2d
    for result, frame in zip(results, frames):
        expected = single(frame.astype(np.float64), *args, errors=True)
        assert (result.result.intensity, result.result.errors) == (expected.intensity, expected.errors)


class LazyStack:
    """An array-like stack read one frame at a time, as an HDF5 dataset is."""

    def __init__(self, frames):
        self._frames = frames
        self.ndim = 3
        self.shape = (len(frames),) + frames[0].shape
        self.reads = []

    def __len__(self):
        return len(self._frames)

    def __getitem__(self, index):
        if not isinstance(index, int) or index >= len(self._frames):
            raise IndexError(index)
        self.reads.append(index)
        return self._frames[index].astype(np.uint16)


def test_array_like_stack_streams_frame_by_frame(ai, tiffs):
    frames, _ = tiffs
    stack = LazyStack(frames)
    stream = ai.batch1d_iter(stack, 16, errors=True)
    first = next(stream)
    rest = list(stream)
    assert stack.reads == [0, 1, 2]
    assert [r.filename for r in [first] + rest] == ["iter[0]", "iter[1]", "iter[2]"]
    assert same_1d(rest[-1].result, reference_1d(ai, frames[2]))
    assert [r.is_ok() for r in ai.batch1d(LazyStack(frames), 16)] == [True] * 3


def test_hdf5_dataset_is_a_stack(ai, tiffs, tmp_path):
    h5py = pytest.importorskip("h5py")
    frames, _ = tiffs
    with h5py.File(tmp_path / "scan.h5", "w") as f:
        data = f.create_dataset("entry/data", data=np.stack(frames), compression="gzip", chunks=(1,) + SHAPE)
        streamed = list(ai.batch1d_iter(data, 16, errors=True))
        listed = ai.batch1d(data, 16, errors=True)
    for results in (streamed, listed):
        for result, frame in zip(results, frames):
            assert same_1d(result.result, reference_1d(ai, frame))


@pytest.mark.parametrize("images, fragment", [
    ("frame.tif", "not a single path (str)"),
    (b"frame.tif", "not a single path (bytes)"),
    (pathlib.Path("frame.tif"), "not a single path (PosixPath)"),
    (COUNTS, "not a single 2-D image"),
], ids=["str", "bytes", "pathlike", "2-D array"])
@pytest.mark.parametrize("method", ["batch1d_iter", "batch2d_iter"])
def test_streams_refuse_a_single_image(ai, images, fragment, method):
    args = (16,) if "1d" in method else (8, 4)
    with pytest.raises(TypeError, match=fragment.replace("(", r"\(").replace(")", r"\)")):
        getattr(ai, method)(images, *args)
    ai.set_unit("q_nm^-1")  # nothing was left running: the integrator is free


# ---------------------------------------------------------------- NumPy out

ARRAYS = ["intensity_array", "errors_array", "count_array", "radial_array", "azimuthal_array", "azimuthal_std_array"]


@pytest.mark.parametrize("method", ["counting", "pixel_split", "supersampled", "histogram"])
def test_1d_arrays_are_views_of_the_result(method):
    ai = quelvane.Integrator.from_poni_dict(GEOMETRY, method)
    result = ai.integrate1d(COUNTS, 16, errors=True, azimuthal_std=True)
    for name, values in [("intensity_array", result.intensity), ("errors_array", result.errors),
                         ("radial_array", result.radial), ("azimuthal_std_array", result.azimuthal_std)]:
        array = getattr(result, name)
        assert array.dtype == np.float64 and array.shape == (16,)
        np.testing.assert_array_equal(array, values)
        assert not array.flags.writeable and array.base is result
        assert np.shares_memory(array, getattr(result, name))  # no copy per read
        with pytest.raises(ValueError):
            array[0] = 1.0
    assert result.azimuthal_array is None and result.count_array.shape == (16,)
    plain = ai.integrate1d(COUNTS, 16)
    assert plain.errors_array is None and plain.azimuthal_std_array is None


def test_arrays_keep_the_result_alive():
    ai = quelvane.Integrator.from_poni_dict(GEOMETRY)
    result = ai.integrate2d(COUNTS, 12, 6, errors=True)
    expected = list(result.intensity)
    array, probe = result.intensity_array, weakref.ref(result) if hasattr(result, "__weakref__") else None
    del result
    gc.collect()
    _ = [np.ones(1000) for _ in range(100)]  # reuse freed memory, if any was freed
    assert array.ravel().tolist() == expected
    assert probe is None or probe() is not None


@pytest.mark.parametrize("method", ["counting", "pixel_split", "supersampled"])
def test_2d_arrays_have_shape_and_axes(method):
    ai = quelvane.Integrator.from_poni_dict(GEOMETRY, method)
    n_radial, n_azimuthal = 12, 6
    cake = ai.integrate2d(COUNTS, n_radial, n_azimuthal, errors=True)
    for name in ("intensity_array", "errors_array", "count_array"):
        assert getattr(cake, name).shape == (n_azimuthal, n_radial)
    flat = np.asarray(cake.intensity)
    np.testing.assert_array_equal(cake.intensity_array[2, 5], flat[2 * n_radial + 5])
    assert cake.radial_array.shape == (n_radial,) and cake.azimuthal_array.shape == (n_azimuthal,)
    assert np.all(np.diff(cake.radial_array) > 0) and np.all(np.diff(cake.azimuthal_array) > 0)
    assert cake.radial is None and cake.azimuthal is None  # the list attributes are unchanged
    # An explicit azimuthal window: bin k is centred on min + (k + 0.5) * step.
    window = ai.integrate2d(COUNTS, n_radial, 4, azimuthal_range=(-1.0, 1.0))
    np.testing.assert_allclose(window.azimuthal_array, -1.0 + (np.arange(4) + 0.5) * 0.5, rtol=0, atol=1e-15)


def test_count_is_the_sum_intensity_was_divided_by():
    """Counting: each pixel's correction lands whole in the bin of its centre (independent binning)."""
    ai = quelvane.Integrator.from_poni_dict(GEOMETRY, "counting")
    ai.set_polarization_factor(0.9)
    mask = np.zeros(SHAPE, dtype=bool)
    mask[:4] = True
    ai.set_mask(mask)
    result = ai.integrate1d(COUNTS, 16)
    geometry = ai._geometry_arrays(*SHAPE)
    radial, correction = np.asarray(geometry["radial"]), np.asarray(geometry["correction"])
    keep = ~mask.ravel()
    width = result.radial_array[1] - result.radial_array[0]
    lower = result.radial_array[0] - width / 2
    bins = np.clip(((radial - lower) / width).astype(int), 0, 15)
    counts = np.bincount(bins[keep], weights=correction[keep], minlength=16)
    signal = np.bincount(bins[keep], weights=COUNTS.ravel()[keep], minlength=16)
    np.testing.assert_allclose(result.count_array, counts, rtol=1e-12)
    expected = np.divide(signal, counts, out=np.zeros(16), where=counts != 0)  # empty bins are 0
    np.testing.assert_allclose(result.intensity_array, expected, rtol=1e-12)
    cake = ai.integrate2d(COUNTS, 16, 5)
    np.testing.assert_allclose(cake.count_array.sum(axis=0), counts, rtol=1e-12)
    np.testing.assert_array_equal(cake.radial_array, result.radial_array)


def test_count_of_an_old_result_survives_new_settings():
    """Counts may be shared with the table's remembered sums: later settings never change them."""
    ai = quelvane.Integrator.from_poni_dict(GEOMETRY, "pixel_split")
    first = ai.integrate2d(COUNTS, 12, 6)
    kept = first.count_array.copy()
    ai.set_polarization_factor(0.5)
    ai.set_mask(np.eye(*SHAPE, dtype=bool))
    second = ai.integrate2d(COUNTS, 12, 6)
    ai.clear_mask()
    ai.set_method("counting")
    ai.integrate2d(COUNTS, 12, 6)
    np.testing.assert_array_equal(first.count_array, kept)
    assert not np.array_equal(second.count_array, kept)


def test_histogram_method_counts_pixels():
    ai = quelvane.Integrator.from_poni_dict(GEOMETRY, "histogram")
    result = ai.integrate1d(COUNTS, 10)
    assert result.count_array.sum() == COUNTS.size and np.all(result.count_array == np.round(result.count_array))
    cake = ai.integrate2d(COUNTS, 10, 4)  # this method bins the radius only
    assert cake.intensity_array.shape == (10,) and cake.azimuthal_array is None
    np.testing.assert_array_equal(cake.radial_array, result.radial_array)


def test_batch_and_multi_results_have_arrays(ai, tiffs):
    frames, paths = tiffs
    item = ai.batch2d(paths, 8, 4, errors=True)[0].result
    assert item.intensity_array.shape == (4, 8) and item.radial_array.shape == (8,)
    streamed = next(ai.batch1d_iter(paths, 16, errors=True)).result
    np.testing.assert_array_equal(streamed.intensity_array, ai.integrate1d(paths[0], 16).intensity)
    detectors = []
    for _ in range(2):
        one = quelvane.Integrator.from_poni_dict(GEOMETRY, radial_range=(0.0, 0.02))
        detectors.append(one)
    merged = quelvane.MultiIntegrator(detectors).integrate1d([frames[0], frames[1].astype(np.uint16)], 16)
    single = [d.integrate1d(f, 16).count_array for d, f in zip(detectors, frames[:2])]
    np.testing.assert_allclose(merged.count_array, single[0] + single[1], rtol=1e-12)


# ---------------------------------------------------------------- measured detector images


def test_measured_int32_image_as_read(real_data):
    """A Pilatus 2M frame as tifffile gives it (int32, top row first, negative module gaps)."""
    case = real_data / "ndtomo-ceo2-pilatus2m"
    stored = tifffile.imread(case / "CeO2.derived.tif")
    assert stored.dtype == np.int32
    ai = quelvane.Integrator(case / "CeO2.poni", method="counting", unit="2th_deg")
    mask = tifffile.imread(case / "mask.derived.tif")
    ai.set_mask(mask)  # uint8, as read
    as_read = ai.integrate2d(stored, 200, 8, errors=True)
    as_float = ai.integrate2d(stored.astype(np.float64), 200, 8, errors=True)
    np.testing.assert_array_equal(as_read.intensity_array, as_float.intensity_array)
    np.testing.assert_array_equal(as_read.errors_array, as_float.errors_array)
    # The same pixels through the loader (bottom row first) with the geometry mirrored to match.
    poni = ai.poni
    rows = stored.shape[0]
    mirrored = dict(poni, poni1=rows * poni["pixel1"] - poni["poni1"], rot2=-poni["rot2"], rot3=-poni["rot3"])
    by_path = quelvane.Integrator.from_poni_dict(mirrored, method="counting", unit="2th_deg")
    by_path.set_mask(np.flipud(mask))  # a flipped view
    one_d = ai.integrate1d(stored, 500)
    np.testing.assert_allclose(by_path.integrate1d(case / "CeO2.derived.tif", 500).intensity_array,
                               one_d.intensity_array, rtol=1e-9, atol=1e-9)
    # A mask of another detector names both shapes.
    small = tifffile.imread(real_data / "saxslab-agbeh-pilatus300k" / "saxslab_image.tiff")
    with pytest.raises(ValueError, match="^mask shape 1679 \u00d7 1475 does not match image shape 619 \u00d7 487$"):
        ai.integrate1d(small, 100)


@pytest.mark.parametrize("method", ["counting", "pixel_split", "supersampled", "histogram"])
def test_per_frame_corrections_keep_counts_and_axes(method):
    """A dark (summed in the corrected pass) leaves the counts and both axes as the plain call has them."""
    ai = quelvane.Integrator.from_poni_dict(GEOMETRY, method)
    plain_1d, plain_2d = ai.integrate1d(COUNTS, 16), ai.integrate2d(COUNTS, 16, 5)
    ai.set_dark(np.zeros(SHAPE))
    for plain, dark in ((plain_1d, ai.integrate1d(COUNTS, 16)), (plain_2d, ai.integrate2d(COUNTS, 16, 5))):
        np.testing.assert_allclose(dark.count_array, plain.count_array, rtol=1e-12)
        np.testing.assert_array_equal(dark.radial_array, plain.radial_array)
        if plain.azimuthal_array is None:
            assert dark.azimuthal_array is None
        else:
            np.testing.assert_array_equal(dark.azimuthal_array, plain.azimuthal_array)
