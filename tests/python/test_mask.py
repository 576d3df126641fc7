"""Masks from arrays and TIFF files: which pixels leave the sums, layout checks, shape faults."""
import numpy as np
import pytest

import quelvane
from conftest import UNTILTED

tifffile = pytest.importorskip("tifffile")

SHAPE = (12, 10)
ALPHA = 4.0


@pytest.fixture
def ai():
    return quelvane.Integrator.from_poni_dict(UNTILTED, method="counting")


def flat_image(ai, shape=SHAPE):
    return ALPHA * np.array(ai._geometry_arrays(*shape)["correction"]).reshape(shape)


def is_flat(result):
    values = np.array(result.intensity)
    return np.allclose(values[values != 0], ALPHA, rtol=1e-12)


def poisoned(image, where):
    """The image with huge values where `where` is true: they show up unless masked."""
    out = image.copy()
    out[where] = 1e12
    return out


@pytest.mark.parametrize("dtype, on", [(np.uint8, 255), (np.uint8, 1), (bool, True)], ids=["u8-255", "u8-1", "bool"])
def test_array_mask_removes_pixels(ai, dtype, on):
    mask = np.zeros(SHAPE, dtype=dtype)
    mask[3:5, :] = on
    mask[:, 7] = on
    image = poisoned(flat_image(ai), mask != 0)
    ai.set_mask(mask)
    assert is_flat(ai.integrate1d(image, 8)) and is_flat(ai.integrate2d(image, 4, 4))
    ai.set_mask(None)
    assert not is_flat(ai.integrate1d(image, 8))


def test_fully_masked_bins_are_zero(ai):
    ai.set_mask(np.ones(SHAPE, dtype=np.uint8))
    result = ai.integrate1d(flat_image(ai), 5, errors=True, azimuthal_std=True)
    assert result.intensity == [0.0] * 5 and result.errors == [0.0] * 5
    assert all(np.isnan(result.azimuthal_std))


@pytest.mark.parametrize("bad, message", [
    (np.ones(SHAPE), "float64"),
    (np.ones(SHAPE, dtype=np.complex64), "complex64"),
    (np.ones((2,) + SHAPE, dtype=np.uint8), "dimensionality mismatch"),
], ids=["float", "complex", "3-D"])
def test_refused_masks_keep_old_mask(ai, bad, message):
    image = flat_image(ai)
    keep = np.zeros(SHAPE, dtype=np.uint8)
    keep[0] = 1
    ai.set_mask(keep)
    before = ai.integrate1d(poisoned(image, keep != 0), 8).intensity
    with pytest.raises(TypeError) as excinfo:
        ai.set_mask(bad)
    assert message in str(excinfo.value)
    assert ai.integrate1d(poisoned(image, keep != 0), 8).intensity == before


def test_mask_argument_types(ai):
    for bad in (np.zeros(SHAPE, dtype=np.float32), np.zeros((2, 3, 4), dtype=np.uint8), [[0, 1]], 3):
        with pytest.raises(TypeError, match="^argument 'mask': failed to extract enum MaskInput"):
            ai.set_mask(bad)
    ai.clear_mask()  # harmless without a mask
    ai.set_mask(None)


@pytest.mark.parametrize("mask_shape, message", [
    ((12, 11), "mask dim2 mismatch: mask = 11, data = 10"),
    ((13, 11), "mask dim1 mismatch: mask = 13, data = 12"),
    ((11, 10), "mask dim1 mismatch: mask = 11, data = 12"),
])
def test_wrong_mask_shape_is_refused_at_integration(ai, mask_shape, message):
    ai.set_mask(np.zeros(mask_shape, dtype=np.uint8))  # stored without complaint
    for call in (lambda: ai.integrate1d(np.ones(SHAPE), 5), lambda: ai.integrate2d(np.ones(SHAPE), 5, 2)):
        with pytest.raises(ValueError) as excinfo:
            call()
        assert str(excinfo.value) == (f"mask shape {mask_shape[0]} \u00d7 {mask_shape[1]} "
                                      f"does not match image shape {SHAPE[0]} \u00d7 {SHAPE[1]}")
    # A batch item keeps its documented error text.
    assert ai.batch1d([np.ones(SHAPE)], 5)[0].error == message


def test_mask_check_comes_before_any_rebuild(ai):
    ai.integrate1d(np.ones(SHAPE), 5)
    ai.set_mask(np.zeros(SHAPE, dtype=np.uint8))
    with pytest.raises(ValueError):
        ai.integrate1d(np.ones((SHAPE[0], SHAPE[1] + 1)), 5)
    ai.integrate1d(np.ones(SHAPE), 5)
    assert ai._build_counts() == {"geometry": 1, "lut_1d": 1, "lut_2d": 0}


def test_setting_masks_keeps_tables(ai):
    image = flat_image(ai)
    ai.integrate1d(image, 8)
    ai.integrate2d(image, 4, 4)
    ai.set_mask(np.zeros(SHAPE, dtype=bool))
    ai.integrate1d(image, 8)
    ai.clear_mask()
    ai.integrate2d(image, 4, 4)
    assert ai._build_counts() == {"geometry": 1, "lut_1d": 1, "lut_2d": 1}


def test_tiff_mask_rows_are_flipped(ai, tmp_path):
    stored = np.zeros(SHAPE, dtype=np.uint16)
    stored[0, :] = 7  # the first row of the file is the last row of the image grid
    path = tmp_path / "mask.tif"
    tifffile.imwrite(path, stored)
    image = flat_image(ai)
    ai.set_mask(str(path))
    rows = np.arange(SHAPE[0])
    assert is_flat(ai.integrate1d(poisoned(image, rows == SHAPE[0] - 1), 8))
    assert not is_flat(ai.integrate1d(poisoned(image, rows == 0), 8))


def test_float_tiff_mask_nan_and_negative_zero(ai, tmp_path):
    stored = np.zeros(SHAPE, dtype=np.float32)
    stored[2, 3] = np.nan
    stored[4, 4] = -0.0
    stored[5, 5] = 0.5
    path = tmp_path / "mask.tif"
    tifffile.imwrite(path, stored)
    ai.set_mask(str(path))
    flipped = np.zeros(SHAPE, dtype=bool)
    flipped[SHAPE[0] - 1 - 2, 3] = flipped[SHAPE[0] - 1 - 5, 5] = True
    image = flat_image(ai)
    assert is_flat(ai.integrate1d(poisoned(image, flipped), 8))
    unmasked = np.zeros(SHAPE, dtype=bool)
    unmasked[SHAPE[0] - 1 - 4, 4] = True  # -0.0 counts as zero: not masked
    assert not is_flat(ai.integrate1d(poisoned(image, unmasked), 8))


def test_tiff_mask_errors(ai, tmp_path):
    rgb = tmp_path / "rgb.tif"
    tifffile.imwrite(rgb, np.zeros((*SHAPE, 3), dtype=np.uint8), photometric="rgb")
    with pytest.raises(ValueError) as excinfo:
        ai.set_mask(str(rgb))
    assert str(excinfo.value) == "mask size does not match dimensions"
    with pytest.raises(ValueError, match=r"^Failed to load mask TIFF: .*\(os error 2\)"):
        ai.set_mask(str(tmp_path / "missing.tif"))
    text = tmp_path / "not.tif"
    text.write_text("hello")
    with pytest.raises(ValueError, match="^Failed to load mask TIFF: "):
        ai.set_mask(str(text))
