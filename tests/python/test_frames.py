"""Images loaded from TIFF files: every sample kind, row order, errors."""

import numpy as np
import pytest
import quelvane
import tifffile

import conftest

GEOMETRY = dict(conftest.GEOMETRY, poni2=0.0031)


@pytest.fixture
def integrator():
    # The point of normal incidence is off-centre, so flipping rows changes every profile.
    return quelvane.Integrator.from_poni_dict(GEOMETRY, method="counting")


def pattern(dtype, shape=(24, 40)):
    """A non-symmetric test image in `dtype`, with negatives for signed kinds."""
    rows, cols = np.indices(shape)
    values = (rows * 7 + cols * 3) % 50
    if np.dtype(dtype).kind in "if":
        values = values - 20
    return values.astype(dtype)


def assert_loads_as(integrator, path, expected):
    """The file integrates exactly like `expected` given as an array."""
    from_file = integrator.batch1d([path], 30, num_workers=1)[0]
    assert from_file.error is None
    from_array = integrator.integrate1d(np.ascontiguousarray(expected, dtype=np.float64), 30)
    np.testing.assert_array_equal(from_file.result.intensity, from_array.intensity)
    np.testing.assert_array_equal(from_file.result.radial, from_array.radial)


@pytest.mark.parametrize(
    "dtype", ["uint8", "uint16", "uint32", "uint64", "int8", "int16", "int32", "int64", "float32", "float64"]
)
def test_every_sample_kind_loads_bottom_row_first(tmp_path, integrator, dtype):
    image = pattern(dtype)
    path = str(tmp_path / f"{dtype}.tif")
    tifffile.imwrite(path, image)
    assert_loads_as(integrator, path, np.flipud(image))
    # integrate1d with the path reads the same frame.
    np.testing.assert_array_equal(
        integrator.integrate1d(path, 30).intensity, integrator.batch1d([path], 30)[0].result.intensity
    )


@pytest.mark.parametrize(
    "options",
    [{"compression": "zlib"}, {"tile": (16, 16)}, {"compression": "zlib", "predictor": True}, {"rowsperstrip": 5},
     {"bigtiff": True}, {"byteorder": ">"}],
    ids=["deflate", "tiled", "deflate-predictor", "strips", "bigtiff", "big-endian"],
)
def test_layouts_and_compression(tmp_path, integrator, options):
    image = pattern("uint16", (37, 41))
    path = str(tmp_path / "img.tif")
    tifffile.imwrite(path, image, **options)
    assert_loads_as(integrator, path, np.flipud(image))


def test_only_first_page_is_read(tmp_path, integrator):
    first, second = pattern("uint16"), pattern("uint16")[::-1].copy()
    path = str(tmp_path / "pages.tif")
    with tifffile.TiffWriter(path) as tif:
        tif.write(first)
        tif.write(second)
    assert_loads_as(integrator, path, np.flipud(first))


def test_wide_integers_round_and_nan_stays(tmp_path, integrator):
    image = np.full((24, 40), 2**53 + 1, dtype=np.uint64)
    path = str(tmp_path / "u64.tif")
    tifffile.imwrite(path, image)
    assert_loads_as(integrator, path, np.full((24, 40), 2.0**53))

    with_nan = pattern("float32")
    with_nan[3, 4] = np.nan
    path = str(tmp_path / "nan.tif")
    tifffile.imwrite(path, with_nan)
    result = integrator.batch1d([path], 30)[0].result
    assert np.isnan(result.intensity).any()


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda p: None, "No such file or directory (os error 2)"),
        (lambda p: p.write_text("not an image\n"), "Format error: TIFF signature not found."),
        (lambda p: tifffile.imwrite(p, np.zeros((4, 5, 3), np.uint8), photometric="rgb"),
         "The Decoder does not support the image format `more than one sample per pixel`"),
        (lambda p: tifffile.imwrite(p, np.zeros((4, 5), np.float16)),
         "The Decoder does not support the image format `sample format 3 with 16 bits per sample`"),
    ],
    ids=["missing", "text-file", "rgb", "float16"],
)
def test_load_failures(tmp_path, integrator, make, message):
    path = tmp_path / "bad.tif"
    make(path)
    assert integrator.batch1d([str(path)], 10)[0].error == message
    with pytest.raises(ValueError) as info:
        integrator.integrate1d(str(path), 10)
    assert str(info.value) == "Failed to load TIFF: " + message


@pytest.mark.parametrize(
    "name", ["saxslab-agbeh-pilatus300k/saxslab_image.tiff", "ndtomo-ceo2-pilatus2m/CeO2.derived.tif"],
    ids=["int32", "int32-deflate"],
)
def test_real_detector_image(real_data, integrator, name):
    path = real_data / name
    stored = tifffile.imread(path)
    assert_loads_as(integrator, str(path), np.flipud(stored).astype(np.float64))
