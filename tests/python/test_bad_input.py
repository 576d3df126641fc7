"""Inputs that users and broken files produce.

Each case must end in a clear Python exception (the documented one where the
documentation names it) or in the documented result; the process never
crashes, and the integrator that met the bad input still gives the right
result for a valid call afterwards, with no background work left holding it.
"""

import math
import os
import re
import struct

import numpy as np
import pytest
import quelvane
import tifffile

from conftest import GEOMETRY, assert_same_result

IMAGE = np.random.default_rng(21).uniform(0.0, 5.0, (20, 24))
METHODS = ["pixel_split", "counting", "histogram", "supersampled"]
LOAD_PREFIX = "Failed to load TIFF: "
NUL_TEXT = "file name contained an unexpected NUL byte"


def n_threads():
    return len(os.listdir("/proc/self/task"))


def assert_still_usable(ai, geometry=GEOMETRY, **settings):
    """A valid call gives what a fresh integrator gives, and nothing still holds the integrator."""
    fresh = quelvane.Integrator.from_poni_dict(geometry, **settings)
    assert_same_result(ai.integrate1d(IMAGE, 16, errors=True), fresh.integrate1d(IMAGE, 16, errors=True))
    assert ai.integrate2d(IMAGE, 8, 4).intensity == fresh.integrate2d(IMAGE, 8, 4).intensity
    ai.set_unit(ai.get_unit())  # a setter is refused while a batch or stream still holds the integrator


# ---------------------------------------------------------------- image files


def tiff_bytes(width, height, bits=16, sample_format=1, compression=1, data=b"", strip_bytes=None, n_strips=1,
               tiles=None, directory_offset=8):
    """A little-endian, one-sample TIFF: header, one directory, then the data."""
    tags = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 1, bits), (259, 3, 1, compression),
            (262, 3, 1, 1), (277, 3, 1, 1), (339, 3, 1, sample_format)]
    count = len(tags) + (2 if tiles is None else 4)
    data_offset = 8 + 2 + 12 * count + 4
    size = len(data) if strip_bytes is None else strip_bytes
    if tiles is None:
        tags += [(273, 4, n_strips, data_offset), (279, 4, n_strips, size)]
    else:
        tags += [(322, 4, 1, tiles[0]), (323, 4, 1, tiles[1]), (324, 4, 1, data_offset), (325, 4, 1, size)]
    out = b"II*\0" + struct.pack("<IH", directory_offset, len(tags))
    for tag, kind, n, value in sorted(tags):
        out += struct.pack("<HHIHH" if kind == 3 else "<HHII", tag, kind, n, *((value, 0) if kind == 3 else (value,)))
    return out + struct.pack("<I", 0) + data


VALID = tiff_bytes(24, 20, data=np.arange(480, dtype="<u2").tobytes())
GARBAGE = bytes(range(256)) * 4


def exact(text):
    return re.escape(text)


def writer(content, suffix=""):
    def make(folder):
        path = folder / "broken.tif"
        path.write_bytes(content)
        return str(path) + suffix
    return make


# (id, file maker, pattern the loader's text must match)
BROKEN_FILES = [
    ("empty-file", writer(b""), exact("Format error: TIFF signature not found.")),
    ("not-a-byte-order", writer(b"IM" + VALID[2:]), exact("Format error: TIFF signature not found.")),
    ("wrong-magic-number", writer(b"II\0\0" + VALID[4:]), exact("Format error: TIFF signature invalid.")),
    ("header-only", writer(VALID[:8]), exact("Format error: Image file directory not found.")),
    ("directory-beyond-end", writer(tiff_bytes(24, 20, data=VALID[-960:], directory_offset=10**6)),
     exact("Format error: Image file directory not found.")),
    ("pixels-cut-short", writer(VALID[:-500]), "Format error: .+"),
    ("last-byte-missing", writer(VALID[:-1]), "Format error: .+"),
    ("strip-beyond-end", writer(tiff_bytes(24, 20, data=b"\0" * 10, strip_bytes=960)), "Format error: .+"),
    ("zero-width", writer(tiff_bytes(0, 20)), "Format error: .+"),
    ("zero-height", writer(tiff_bytes(24, 0)), "Format error: .+"),
    ("claims-100000-squared", writer(tiff_bytes(100000, 100000, data=GARBAGE)),
     exact("The Decoder limits are exceeded")),
    ("claims-4294967295-wide", writer(tiff_bytes(2**32 - 1, 1, bits=8, data=GARBAGE)),
     exact("The Decoder limits are exceeded")),
    # 16385 x 8192 samples of 2 bytes: one row more than the 256 MiB a decoded image may take.
    ("one-row-over-256-MiB", writer(tiff_bytes(8192, 16385, data=GARBAGE)), exact("The Decoder limits are exceeded")),
    ("claims-65536-square-tiles", writer(tiff_bytes(64, 64, data=GARBAGE, tiles=(65536, 65536))),
     exact("The Decoder limits are exceeded")),
    ("million-strips", writer(tiff_bytes(24, 20, data=GARBAGE, n_strips=2**20)),
     exact("The Decoder limits are exceeded")),
    ("lzw-garbage", writer(tiff_bytes(24, 20, compression=5, data=GARBAGE)), "Format error: .+"),
    ("deflate-garbage", writer(tiff_bytes(24, 20, compression=8, data=GARBAGE)), "Format error: .+"),
    ("unknown-compression", writer(tiff_bytes(24, 20, compression=51, data=GARBAGE)),
     exact("The Decoder does not support the image format `compression scheme 51`")),
    ("128-bit-integers", writer(tiff_bytes(4, 3, bits=128, data=GARBAGE)),
     exact("The Decoder does not support the image format `sample format 1 with 128 bits per sample`")),
    ("directory", lambda folder: str(folder), exact("Is a directory (os error 21)")),
    # The part before the NUL byte names a valid image: it must not be read instead.
    ("nul-in-path", writer(VALID, "\0.tif"), exact(NUL_TEXT)),
]


@pytest.mark.parametrize("make, pattern", [c[1:] for c in BROKEN_FILES], ids=[c[0] for c in BROKEN_FILES])
def test_broken_image_file(tmp_path, make, pattern):
    path = make(tmp_path)
    good = str(tmp_path / "good.tif")
    tifffile.imwrite(good, IMAGE)
    ai = quelvane.Integrator.from_poni_dict(GEOMETRY)

    texts = []
    for call in (lambda: ai.integrate1d(path, 16), lambda: ai.integrate2d(path, 8, 4)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value).startswith(LOAD_PREFIX)
        texts.append(str(info.value)[len(LOAD_PREFIX):])
    text = texts[0]
    assert re.fullmatch(pattern, text), text
    assert texts[1] == text
    with pytest.raises(ValueError) as info:
        ai.set_mask(path)
    assert str(info.value) == "Failed to load mask TIFF: " + text

    # In batches and streams the text is that file's error; the good file after it is integrated.
    listed = ai.batch1d([path, good], 16, num_workers=2)
    streamed = list(ai.batch2d_iter(iter([path, good]), 8, 4, num_workers=2))
    for results in (listed, streamed):
        assert [r.filename for r in results] == [path, good]
        assert [r.error for r in results] == [text, None]
    assert_still_usable(ai)


def test_corrupted_bytes_never_crash(tmp_path):
    # Bytes of the header, the directory and the first pixels overwritten at random: every file
    # either loads or is refused with the loader's text, in single calls and in batches alike.
    valid = tmp_path / "valid.tif"
    tifffile.imwrite(valid, (IMAGE * 100).astype(np.uint16))
    original = valid.read_bytes()
    rng = np.random.default_rng(5)
    ai = quelvane.Integrator.from_poni_dict(GEOMETRY)
    paths = []
    for k in range(60):
        content = bytearray(original)
        for offset in rng.integers(0, 320, size=rng.integers(1, 9)):
            content[offset] = rng.integers(0, 256)
        path = tmp_path / f"corrupt{k}.tif"
        path.write_bytes(bytes(content))
        paths.append(str(path))
        try:
            result = ai.integrate1d(str(path), 16)
        except ValueError as error:
            assert str(error).startswith(LOAD_PREFIX) and len(str(error)) > len(LOAD_PREFIX)
        else:
            assert len(result.intensity) == 16
    for result in ai.batch1d(paths, 16, num_workers=3):
        assert (result.result is None) != (result.error is None)
    assert_still_usable(ai)


# ---------------------------------------------------------------- image arrays


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("shape", [(0, 5), (5, 0), (0, 0)], ids=lambda s: f"{s[0]}x{s[1]}")
def test_image_without_pixels(method, shape):
    empty = np.zeros(shape)
    text = f"Image has no pixels: {shape[0]} x {shape[1]}"
    ai = quelvane.Integrator.from_poni_dict(GEOMETRY, method=method)
    calls = [
        lambda: ai.integrate1d(empty, 16),
        lambda: ai.integrate1d(empty, 16, errors=True),
        lambda: ai.integrate1d(empty, 16, azimuthal_std=True),
        lambda: ai.integrate2d(empty, 8, 4),
        lambda: ai.integrate2d(empty, 8, 4, errors=True, azimuthal_range=(0.0, 1.0)),
    ]
    for call in calls:
        with pytest.raises(ValueError, match=f"^{text}$"):
            call()
    # In batches and streams it is that image's error; the other images are integrated.
    results = [
        ai.batch1d([empty, IMAGE], 16),
        list(ai.batch1d_iter((a for a in [empty, IMAGE]), 16)),
        list(ai.batch2d_iter([empty, IMAGE], 8, 4)),
    ]
    for batch in results:
        assert [r.error for r in batch] == [text, None]
    assert_still_usable(ai, method=method)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf], ids=["nan", "inf", "-inf"])
def test_non_finite_pixel(method, value):
    ai = quelvane.Integrator.from_poni_dict(GEOMETRY, method=method)
    bad = IMAGE.copy()
    bad[7, 9] = value
    # Plain sums: the pixel spoils exactly the bins it contributes to.
    for got, clean in [
        (ai.integrate1d(bad, 16, errors=True).intensity, ai.integrate1d(IMAGE, 16, errors=True).intensity),
        (ai.integrate2d(bad, 8, 4).intensity, ai.integrate2d(IMAGE, 8, 4).intensity),
    ]:
        got, clean = np.array(got), np.array(clean)
        spoiled = ~np.isfinite(got)
        assert spoiled.any() and np.isfinite(clean).all()
        np.testing.assert_array_equal(got[~spoiled], clean[~spoiled])
    # The spread form leaves samples that are not finite out, as if the pixel were masked.
    masked = quelvane.Integrator.from_poni_dict(GEOMETRY, method=method)
    mask = np.zeros(IMAGE.shape, dtype=np.uint8)
    mask[7, 9] = 1
    masked.set_mask(mask)
    assert_same_result(ai.integrate1d(bad, 16, errors=True, azimuthal_std=True),
                masked.integrate1d(IMAGE, 16, errors=True, azimuthal_std=True))
    assert_still_usable(ai, method=method)


# ---------------------------------------------------------------- geometry values


def wavelength_not_used(results, method):
    # Angle units never look at the wavelength.
    want = quelvane.Integrator.from_poni_dict(GEOMETRY, method=method).integrate1d(IMAGE, 16, errors=True)
    assert_same_result(results[0], want)


# Geometries that cannot describe a detector are refused (see the mistakes below).
GEOMETRY_CASES = [
    ("nan-wavelength", dict(wavelength=math.nan), wavelength_not_used),
]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("changes, check", [c[1:] for c in GEOMETRY_CASES], ids=[c[0] for c in GEOMETRY_CASES])
def test_geometry_values_are_computed_as_given(method, changes, check):
    # A value only some units use is not refused; the integrator stays consistent.
    geometry = dict(GEOMETRY, **changes)
    ai = quelvane.Integrator.from_poni_dict(geometry, method=method)
    first = ai.integrate1d(IMAGE, 16, errors=True)
    check([first], method)
    assert len(ai.integrate2d(IMAGE, 8, 4).intensity) == (8 if method == "histogram" else 32)
    again = [ai.integrate1d(IMAGE, 16, errors=True), list(ai.batch1d_iter([IMAGE], 16, errors=True))[0].result]
    for result in again:
        np.testing.assert_array_equal(result.intensity, first.intensity)
        np.testing.assert_array_equal(result.radial, first.radial)
    assert_still_usable(ai, geometry, method=method)


@pytest.mark.parametrize("wavelength", [math.nan, 0.0, -1e-10], ids=["nan", "zero", "negative"])
def test_q_unit_without_a_usable_wavelength(wavelength):
    geometry = dict(GEOMETRY, wavelength=wavelength)
    ai = quelvane.Integrator.from_poni_dict(geometry, unit="q_nm^-1")
    for _ in range(2):  # the failure leaves nothing half-built behind
        with pytest.raises(ValueError) as info:
            ai.integrate1d(IMAGE, 16)
        assert str(info.value) == "Wavelength must be positive for q conversion"
    ai.set_unit("2th_deg")
    assert_still_usable(ai, geometry, unit="2th_deg")
    # Once the angles exist, switching to q fails in the setter and keeps the unit.
    with pytest.raises(ValueError, match="^Wavelength must be positive for q conversion$"):
        ai.set_unit("q_A^-1")
    assert ai.get_unit() == "2th_deg"
    assert_still_usable(ai, geometry, unit="2th_deg")


@pytest.mark.parametrize("method", METHODS)
def test_nan_polarization_factor(method):
    # A not-a-number factor is a setting like any other: every correction becomes not-a-number
    # (the histogram counts a pixel without a positive correction as 0), and the integrator takes
    # another factor afterwards.
    ai = quelvane.Integrator.from_poni_dict(GEOMETRY, method=method, polarization_factor=math.nan)
    for _ in range(2):
        result = ai.integrate1d(IMAGE, 16)
        if method == "histogram":
            assert result.intensity == [0.0] * 16
        else:
            assert np.isnan(result.intensity).all()
    assert [r.error for r in ai.batch1d([IMAGE, IMAGE], 16)] == [None, None]
    assert [r.error for r in ai.batch1d_iter(iter([IMAGE, IMAGE]), 16)] == [None, None]
    ai.set_polarization_factor(0.5)
    assert_still_usable(ai, method=method, polarization_factor=0.5)
    ai.set_polarization_factor(math.nan)  # also once the geometry exists
    assert (ai.integrate1d(IMAGE, 16).intensity == [0.0] * 16 if method == "histogram"
            else np.isnan(ai.integrate1d(IMAGE, 16).intensity).all())
    ai.set_polarization_factor(None)
    assert_still_usable(ai, method=method)


# ---------------------------------------------------------------- bin counts


def multi(ai):
    return quelvane.MultiIntegrator([ai])


TABLE = "too many bins for a lookup table: {} (at most 4294967295)"
MEMORY = "too many bins: {} (more than the memory can hold)"
HUGE = 2**60

# (id, method, call, MemoryError text)
BIN_COUNTS = [
    *[(f"integrate1d-{m}", m, lambda ai: ai.integrate1d(IMAGE, HUGE), TABLE.format(HUGE))
      for m in ["pixel_split", "counting", "supersampled"]],
    ("integrate1d-histogram", "histogram", lambda ai: ai.integrate1d(IMAGE, HUGE), MEMORY.format(HUGE)),
    ("integrate1d-counting-2**64-1", "counting", lambda ai: ai.integrate1d(IMAGE, 2**64 - 1, errors=True),
     TABLE.format(2**64 - 1)),
    ("integrate1d-spread-histogram", "histogram", lambda ai: ai.integrate1d(IMAGE, HUGE, azimuthal_std=True),
     TABLE.format(HUGE)),
    ("integrate1d-above-table-limit", "pixel_split", lambda ai: ai.integrate1d(IMAGE, 2**32), TABLE.format(2**32)),
    ("integrate2d-product-overflows", "counting", lambda ai: ai.integrate2d(IMAGE, 2**32, 2**32),
     "too many bins: 4294967296 x 4294967296"),
    ("integrate2d-azimuthal", "pixel_split", lambda ai: ai.integrate2d(IMAGE, 4, HUGE, azimuthal_range=(0.0, 1.0)),
     TABLE.format(4 * HUGE)),
    ("integrate2d-histogram", "histogram", lambda ai: ai.integrate2d(IMAGE, HUGE, 4), MEMORY.format(HUGE)),
    ("batch1d-arrays", "pixel_split", lambda ai: ai.batch1d([IMAGE], HUGE), TABLE.format(HUGE)),
    ("batch1d-paths", "counting", lambda ai: ai.batch1d(["missing.tif"], HUGE, num_workers=2), TABLE.format(HUGE)),
    ("batch2d", "counting", lambda ai: ai.batch2d(["missing.tif"], 2**31, 4), TABLE.format(2**33)),
    ("batch1d_iter-generator", "pixel_split", lambda ai: ai.batch1d_iter(iter([IMAGE]), HUGE), TABLE.format(HUGE)),
    ("batch1d_iter-spread", "histogram", lambda ai: ai.batch1d_iter([IMAGE], HUGE, azimuthal_std=True),
     TABLE.format(HUGE)),
    ("batch2d_iter-arrays", "supersampled", lambda ai: ai.batch2d_iter([IMAGE], HUGE, HUGE),
     f"too many bins: {HUGE} x {HUGE}"),
    ("multi-integrate1d", "counting", lambda ai: multi(ai).integrate1d([IMAGE], HUGE), TABLE.format(HUGE)),
    ("multi-batch1d", "pixel_split", lambda ai: multi(ai).batch1d([[IMAGE]], 2**64 - 1), TABLE.format(2**64 - 1)),
]


@pytest.mark.parametrize("method, call, text", [c[1:] for c in BIN_COUNTS], ids=[c[0] for c in BIN_COUNTS])
def test_bin_count_that_cannot_be_held(method, call, text):
    settings = dict(method=method, radial_range=(0.0, 0.05))
    ai = quelvane.Integrator.from_poni_dict(GEOMETRY, **settings)
    ai.integrate1d(IMAGE, 16)  # the worker pool exists before threads are counted
    before = n_threads()
    with pytest.raises(MemoryError) as info:
        call(ai)
    assert str(info.value) == text
    assert n_threads() <= before  # refused before any thread started
    assert_still_usable(ai, **settings)


def test_more_workers_than_the_system_can_run(tmp_path):
    # Streams of iterables and of 2-D arrays keep every queue worker alive until the queue closes:
    # a count no system can run is refused before a single thread starts (or an item is pulled).
    ai = quelvane.Integrator.from_poni_dict(GEOMETRY)
    ai.integrate1d(IMAGE, 16)
    pulled = []

    def frames():
        pulled.append(True)
        yield IMAGE

    before = n_threads()
    for call in (lambda: ai.batch1d_iter(frames(), 16, num_workers=2**62),
                 lambda: ai.batch2d_iter([IMAGE] * 3, 8, 4, num_workers=2**62, num_threads=1)):
        with pytest.raises(BaseException) as info:
            call()
        assert not isinstance(info.value, Exception)
        assert str(info.value) == "failed to spawn thread: Resource temporarily unavailable"
        assert n_threads() <= before
    assert pulled == []
    # Path lists start one worker per chunk, never more than there are paths.
    path = str(tmp_path / "frame.tif")
    tifffile.imwrite(path, IMAGE)
    assert [r.error for r in ai.batch1d([path] * 3, 16, num_workers=2**62)] == [None] * 3
    assert [r.error for r in ai.batch1d_iter([path] * 3, 16, num_workers=2**62)] == [None] * 3
    assert_still_usable(ai)


def test_multi_integrator_zero_count_and_empty_images():
    ai = quelvane.Integrator.from_poni_dict(GEOMETRY, method="counting", radial_range=(0.0, 0.05))
    merged = quelvane.MultiIntegrator([ai])
    for call in (lambda: merged.integrate1d([IMAGE], 0), lambda: merged.batch1d([[IMAGE]], 0)):
        with pytest.raises(ValueError, match="^n_points must be positive$"):
            call()
    # Images without pixels reach no bin: every bin of the merge is empty.
    empty = merged.integrate1d([np.zeros((0, 4))], 16, errors=True)
    assert empty.intensity == [0.0] * 16 and empty.errors == [0.0] * 16
    assert merged.integrate1d([IMAGE], 16).intensity == ai.integrate1d(IMAGE, 16).intensity


# ---------------------------------------------------------------- file arguments


PONI_TEXT = "Distance: 0.1\nPixelSize1: 1e-4\nPixelSize2: 1e-4\nWavelength: 1e-10\n"


@pytest.fixture
def files(tmp_path):
    (tmp_path / "cal.poni").write_text(PONI_TEXT)
    (tmp_path / "ring.D").write_text("4.0\n2.0\n")
    tifffile.imwrite(tmp_path / "frame.tif", IMAGE)
    return tmp_path


# (id, call on the folder of valid files, exception type, text)
FILE_ARGUMENTS = [
    ("poni-nul", lambda f: quelvane.Integrator(str(f / "cal.poni") + "\0.bak"), ValueError,
     "Failed to load PONI: " + NUL_TEXT),
    ("poni-directory", lambda f: quelvane.Integrator(str(f)), ValueError,
     "Failed to load PONI: Is a directory (os error 21)"),
    ("calibrant-nul", lambda f: quelvane.Calibrant.from_file(str(f / "ring.D") + "\0.bak"), OSError,
     "I/O error: " + NUL_TEXT),
    ("calibrant-directory", lambda f: quelvane.Calibrant.from_file(str(f)), OSError,
     "I/O error: Is a directory (os error 21)"),
    ("multi-nul", lambda f: quelvane.MultiIntegrator(
        [quelvane.Integrator.from_poni_dict(GEOMETRY, radial_range=(0.0, 0.05))]).integrate1d(
        [str(f / "frame.tif") + "\0"], 16), ValueError, "Failed to load TIFF for detector 0: " + NUL_TEXT),
    ("multi-batch-nul", lambda f: quelvane.MultiIntegrator(
        [quelvane.Integrator.from_poni_dict(GEOMETRY, radial_range=(0.0, 0.05))]).batch1d(
        [[str(f / "frame.tif")], [str(f / "frame.tif") + "\0"]], 16), ValueError,
     "Failed to load TIFF for detector 0 frame 1: " + NUL_TEXT),
]


@pytest.mark.parametrize("call, exc, text", [c[1:] for c in FILE_ARGUMENTS], ids=[c[0] for c in FILE_ARGUMENTS])
def test_file_argument_that_names_no_readable_file(files, call, exc, text):
    with pytest.raises(exc) as info:
        call(files)
    assert type(info.value) is exc and str(info.value) == text


# ---------------------------------------------------------------- iterators


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class RaisingIterator:
    def __iter__(self):
        return self

    def __next__(self):
        raise RuntimeError("device gone")


class IterReturnsNumber:
    def __iter__(self):
        return 5


class IterRaisesOnIter:
    def __iter__(self):
        raise KeyError("no iteration")


def then_raise(error):
    yield IMAGE
    raise error


def stop_inside():
    yield IMAGE
    raise StopIteration


ITEM = "error: ValueError: Iterator item {} must be a file path (str) or a 2D float64 numpy array"

# (id, images, [(name, error pattern or None)] of the results)
ITERATORS = [
    ("raises-at-once", lambda: RaisingIterator(), [("iter[0]", exact("error: RuntimeError: device gone"))]),
    ("raises-keyboard-interrupt", lambda: then_raise(KeyboardInterrupt()),
     [("iter[0]", None), ("iter[1]", exact("error: KeyboardInterrupt: "))]),
    ("raises-system-exit", lambda: then_raise(SystemExit(3)),
     [("iter[0]", None), ("iter[1]", exact("error: SystemExit: 3"))]),
    ("raises-memory-error", lambda: then_raise(MemoryError()),
     [("iter[0]", None), ("iter[1]", exact("error: MemoryError: "))]),
    ("raises-stop-iteration-inside", lambda: stop_inside(),
     [("iter[0]", None), ("iter[1]", exact("error: RuntimeError: generator raised StopIteration"))]),
    ("raises-unprintable", lambda: then_raise(Unprintable()), [("iter[0]", None), ("iter[1]", r"error: \S*Unprintable: ")]),
    ("iter-returns-number", lambda: IterReturnsNumber(),
     [("iter[0]", exact("error: AttributeError: 'int' object has no attribute '__next__'"))]),
    ("yields-none", lambda: iter([IMAGE, None, IMAGE]), [("iter[0]", None), ("iter[1]", exact(ITEM.format(1)))]),
    ("yields-bytes-path", lambda: iter([b"frame.tif"]), [("frame.tif", exact("No such file or directory (os error 2)"))]),
    ("yields-complex", lambda: iter([IMAGE.astype(np.complex64)]), [("iter[0]", exact(ITEM.format(0)))]),
    ("yields-3d-array", lambda: iter([np.zeros((2, 3, 4))]), [("iter[0]", exact(ITEM.format(0)))]),
    ("yields-1d-array", lambda: iter([np.zeros(5)]), [("iter[0]", exact(ITEM.format(0)))]),
    ("yields-nested-list", lambda: iter([[[1.0, 2.0]]]), [("iter[0]", exact(ITEM.format(0)))]),
    # A name that is not valid UTF-8 (as os.listdir gives it) names its file.
    ("yields-undecodable-path", lambda: iter(["\udc80.tif", IMAGE]),
     [("\udc80.tif", exact("No such file or directory (os error 2)")), ("iter[1]", None)]),
    # Errors of single images do not end the stream.
    ("yields-empty-array", lambda: iter([np.zeros((0, 5)), IMAGE]),
     [("iter[0]", exact("Image has no pixels: 0 x 5")), ("iter[1]", None)]),
    ("yields-nul-path", lambda: iter(["frame.tif\0", IMAGE]), [("frame.tif\0", exact(NUL_TEXT)), ("iter[1]", None)]),
]


@pytest.mark.parametrize("kind", ["batch1d_iter", "batch2d_iter"])
@pytest.mark.parametrize("images, expected", [c[1:] for c in ITERATORS], ids=[c[0] for c in ITERATORS])
def test_iterator_that_fails_or_yields_the_wrong_thing(kind, images, expected):
    ai = quelvane.Integrator.from_poni_dict(GEOMETRY)
    args = (16,) if kind == "batch1d_iter" else (8, 4)
    results = list(getattr(ai, kind)(images(), *args, num_workers=2, num_threads=1))
    assert [r.filename for r in results] == [name for name, _ in expected]
    for result, (_, pattern) in zip(results, expected):
        if pattern is None:
            assert result.error is None and result.result is not None
        else:
            assert result.result is None and re.fullmatch(pattern, result.error), result.error
    assert_still_usable(ai)


def test_generator_that_calls_the_integrator():
    # The generator runs on the stream's own thread, where the integrator may not be used.
    ai = quelvane.Integrator.from_poni_dict(GEOMETRY)

    def frames():
        yield IMAGE
        ai.integrate1d(IMAGE, 16)
        yield IMAGE

    results = list(ai.batch1d_iter(frames(), 16))
    assert [r.error for r in results] == [
        None,
        "error: quelvane.InternalFault: quelvane::python::integrator::PyIntegrator is unsendable, "
        "but sent to another thread",
    ]
    assert_still_usable(ai)


@pytest.mark.parametrize("images", [lambda: IterRaisesOnIter(), lambda: None, lambda: 3.5],
                         ids=["iter-raises", "none", "float"])
def test_not_iterable(images):
    ai = quelvane.Integrator.from_poni_dict(GEOMETRY)
    for call in (lambda: ai.batch1d_iter(images(), 16), lambda: ai.batch2d_iter(images(), 8, 4)):
        with pytest.raises(ValueError, match="^images must be a list of file paths, a list of numpy arrays, "
                                             "or an iterable/generator$"):
            call()
    assert_still_usable(ai)


# ---------------------------------------------------------------- calibration inputs

# Cubic LaB6-like d-spacings (Å) and peaks on four rings of a perpendicular detector.
D_SPACINGS = [4.1569 / math.sqrt(s) for s in (1, 2, 3, 4, 5, 6, 8, 9, 10, 11)]
WAVELENGTH = 1e-10
SMALL_GRID = dict(grid_rot_max_deg=20.0, grid_rot_steps=5)


def circle_peaks():
    peaks = []
    for k in range(4):
        radius = 1000.0 * math.tan(2 * math.asin(WAVELENGTH * 1e10 / (2 * D_SPACINGS[k])))
        for a in np.linspace(0.0, 2 * math.pi, 40, endpoint=False) + 0.1 * k:
            peaks.append((512.0 + radius * math.cos(a), 480.0 + radius * math.sin(a)))
    return peaks


@pytest.fixture(scope="module")
def calibrant():
    return quelvane.Calibrant.from_d_spacings("LaB6", D_SPACINGS)


DEGENERATE_PEAKS = {
    "empty": [],
    "one": [(10.0, 20.0)],
    "two": [(10.0, 20.0), (30.0, 5.0)],
    "one-spot": [(10.0, 10.0)] * 50,
    "straight-line": [(float(i), 2.0 * i) for i in range(50)],
    "all-nan": [(math.nan, math.nan)] * 50,
    "all-infinite": [(math.inf, 1.0), (1.0, -math.inf)] * 25,
}


@pytest.mark.parametrize("peaks", list(DEGENERATE_PEAKS.values()), ids=list(DEGENERATE_PEAKS))
def test_peak_lists_without_rings(calibrant, peaks):
    # No ring can be found: the searches return nothing, and the ellipse-based calibrations
    # fail with their documented message.
    found = quelvane.ransac_ellipses(peaks)
    assert found.ellipses == [] and found.n_ellipses() == 0 and found.assignments == [None] * len(peaks)
    assert quelvane.estimate_ring_center(peaks) is None
    ring_ids = quelvane.identify_rings(found.ellipses, calibrant, WAVELENGTH)
    assert (ring_ids.ring_index, ring_ids.n_matched, ring_ids.confident) == ([], 0, False)
    for method in ("radial", "ransac"):
        with pytest.raises(ValueError, match="^no ellipses detected by RANSAC$"):
            quelvane.auto_calibrate(peaks, calibrant, WAVELENGTH, 1e-4, 1e-4, method=method)


def test_peaks_that_are_not_finite_are_left_out(calibrant):
    peaks = circle_peaks()
    spoiled = peaks[:7] + [(math.nan, 3.0)] + peaks[7:50] + [(5.0, math.inf), (-math.inf, math.nan)] + peaks[50:]
    for method in ("radial", "ransac", "grid", "auto"):
        options = SMALL_GRID if method in ("grid", "auto") else {}
        want = quelvane.auto_calibrate(peaks, calibrant, WAVELENGTH, 1e-4, 1e-4, method=method, **options)
        got = quelvane.auto_calibrate(spoiled, calibrant, WAVELENGTH, 1e-4, 1e-4, method=method, **options)
        assert (got.poni, got.rms_rad, got.n_iter) == (want.poni, want.rms_rad, want.n_iter), method
    # The ellipse and centre searches pass over them as well.
    assert quelvane.ransac_ellipses(spoiled).n_ellipses() == quelvane.ransac_ellipses(peaks).n_ellipses() == 4
    centre = quelvane.estimate_ring_center(spoiled)
    assert centre == pytest.approx((512.0, 480.0), abs=1e-6)


@pytest.mark.parametrize("value", [math.nan, math.inf, 0.0, -1e-4], ids=["nan", "inf", "zero", "negative"])
@pytest.mark.parametrize("name", ["pixel1", "pixel2"])
@pytest.mark.parametrize("method", ["radial", "grid"])
def test_auto_calibrate_pixel_pitch(calibrant, value, name, method):
    pitch = {"pixel1": 1e-4, "pixel2": 1e-4, name: value}
    with pytest.raises(ValueError, match="^pixel1 and pixel2 must be positive and finite$"):
        quelvane.auto_calibrate(circle_peaks(), calibrant, WAVELENGTH, method=method, **pitch, **SMALL_GRID)


@pytest.mark.parametrize("wavelength", [math.nan, math.inf], ids=["nan", "inf"])
def test_calibration_wavelength_not_finite(calibrant, wavelength):
    peaks = circle_peaks()
    ellipses = quelvane.ransac_ellipses(peaks).ellipses
    assert quelvane.identify_rings(ellipses, calibrant, wavelength).confident is False
    for method in ("radial", "grid"):
        with pytest.raises(ValueError, match="^could not confidently assign ellipses to calibrant rings$"):
            quelvane.auto_calibrate(peaks, calibrant, wavelength, 1e-4, 1e-4, method=method, **SMALL_GRID)


def refine_points(points):
    cp = quelvane.CalibrationPoints()
    for d1, d2, ring in points:
        cp.add(d1, d2, ring)
    return cp


RING_POINTS = [(512.0 + r * math.cos(a), 480.0 + r * math.sin(a), k)
               for k, r in enumerate([250.0, 354.0]) for a in np.linspace(0.0, 6.0, 8)]
START = dict(pixel1=1e-4, pixel2=1e-4, distance=0.1, poni1=0.0512, poni2=0.048, rot1=0.0, rot2=0.0, rot3=0.0,
             wavelength=WAVELENGTH)

# (id, start changes, points, message)
REFINE_INPUTS = [
    ("nan-point", {}, RING_POINTS[:3] + [(math.nan, 5.0, 0)] + RING_POINTS[3:], "point 3 has a non-finite position"),
    ("infinite-point", {}, RING_POINTS + [(5.0, -math.inf, 1)], "point 16 has a non-finite position"),
    ("nan-point-without-ring", {}, [(math.nan, math.nan, None)] + RING_POINTS, "point 0 has a non-finite position"),
    *[(f"start-{name}-{v}", {name: v}, RING_POINTS, f"start geometry has a non-finite {name}")
      for name, v in [("pixel1", math.nan), ("pixel2", math.inf), ("distance", math.nan), ("poni1", -math.inf),
                      ("poni2", math.nan), ("rot1", math.nan), ("rot2", math.inf), ("rot3", math.nan)]],
    ("start-wavelength-nan", {"wavelength": math.nan}, RING_POINTS, "wavelength must be positive and finite"),
]


@pytest.mark.parametrize("changes, points, message", [c[1:] for c in REFINE_INPUTS], ids=[c[0] for c in REFINE_INPUTS])
@pytest.mark.parametrize("as_integrator", [False, True], ids=["dict", "integrator"])
def test_refine_inputs_not_finite(calibrant, changes, points, message, as_integrator):
    start = dict(START, **changes)
    if as_integrator:
        start = quelvane.Integrator.from_poni_dict(start)
    with pytest.raises(ValueError) as info:
        quelvane.refine(start, refine_points(points), calibrant, auto_assign=points[0][2] is None)
    assert str(info.value) == message


# ---------------------------------------------------------------- mistakes found at integration

GOOD_PONI = "Distance: 0.1\nPoni1: 0.0012\nPoni2: 0.0011\nPixelSize1: 1e-4\nPixelSize2: 1e-4\nWavelength: 1e-10\n"
LENGTH = " (it must be a positive, finite length in metres)"
FINITE = " (it must be a finite number)"


def from_file(text):
    def make(tmp_path):
        path = tmp_path / "geometry.poni"
        path.write_text(text)
        return quelvane.Integrator(path, radial_range=(0.0, 0.5))  # reading stays permissive
    return make


def from_dict(**changes):
    geometry = {k: v for k, v in dict(GEOMETRY, **changes).items() if v is not None}
    return lambda tmp_path: quelvane.Integrator.from_poni_dict(geometry, radial_range=(0.0, 0.5))


GEOMETRY_MISTAKES = [
    ("key-typo", from_file(GOOD_PONI.replace("Distance", "Distnce")),
     "distance is 0: the PONI file sets no Distance" + LENGTH),
    ("not-a-poni", from_file("not a poni\n"), "distance is 0: the PONI file sets no Distance" + LENGTH),
    ("negative-distance", from_file(GOOD_PONI.replace("Distance: 0.1", "Distance: -0.1")),
     "distance is -0.1: set by the PONI file's Distance" + LENGTH),
    ("no-pixel2", from_file(GOOD_PONI.replace("PixelSize2: 1e-4\n", "")),
     "pixel2 is 0: the PONI file sets neither PixelSize2 nor a Detector_config \"pixel2\"" + LENGTH),
    ("config-pixel-zero", from_file(GOOD_PONI + 'Detector_config: {"pixel1": 0, "pixel2": 1e-4}\n'),
     "pixel1 is 0: set by the PONI file's Detector_config \"pixel1\"" + LENGTH),
    ("dict-key-typo", from_dict(distance=None, dist=0.1), "distance is 0: the PONI dict has no 'distance' key" + LENGTH),
    ("dict-zero-pixels", from_dict(pixel1=0.0, pixel2=0.0), "pixel1 is 0: set by the PONI dict's 'pixel1'" + LENGTH),
    ("dict-mirrored-pixels", from_dict(pixel2=-1e-4, poni2=-0.0011),
     "pixel2 is -0.0001: set by the PONI dict's 'pixel2'" + LENGTH),
    ("dict-nan-pixel", from_dict(pixel1=math.nan), "pixel1 is nan: set by the PONI dict's 'pixel1'" + LENGTH),
    ("dict-infinite-distance", from_dict(distance=math.inf), "distance is inf: set by the PONI dict's 'distance'" + LENGTH),
    ("dict-nan-poni1", from_dict(poni1=math.nan), "poni1 is nan: set by the PONI dict's 'poni1'" + FINITE),
    ("dict-infinite-rot2", from_dict(rot2=-math.inf), "rot2 is -inf: set by the PONI dict's 'rot2'" + FINITE),
]

# Every way an image reaches the engine; each must refuse before any work starts.
CALLS = {
    "integrate1d": lambda ai: ai.integrate1d(IMAGE, 16),
    "integrate2d": lambda ai: ai.integrate2d(IMAGE, 8, 4),
    "batch1d": lambda ai: ai.batch1d([IMAGE], 16),
    "batch2d": lambda ai: ai.batch2d([IMAGE], 8, 4),
    "batch1d_iter": lambda ai: ai.batch1d_iter([IMAGE], 16),
    "batch2d_iter": lambda ai: ai.batch2d_iter(iter([IMAGE]), 8, 4),
    "multi": lambda ai: quelvane.MultiIntegrator([ai]).integrate1d([IMAGE], 16),
}


@pytest.mark.parametrize("call", list(CALLS), ids=list(CALLS))
@pytest.mark.parametrize("make, message", [case[1:] for case in GEOMETRY_MISTAKES],
                         ids=[case[0] for case in GEOMETRY_MISTAKES])
def test_geometry_that_describes_no_detector_is_refused_at_integration(tmp_path, make, message, call):
    ai = make(tmp_path)
    ai.set_polarization_factor(0.5)
    if call == "multi":
        message = "detector 0: " + message
    for _ in range(2):  # the refusal leaves nothing half-built or running behind
        with pytest.raises(ValueError) as info:
            CALLS[call](ai)
        assert str(info.value) == message
    ai.set_polarization_factor(None)  # no stream or batch still holds the integrator


@pytest.mark.parametrize("call", list(CALLS), ids=list(CALLS))
def test_q_unit_without_wavelength_is_a_value_error(call):
    geometry = dict(GEOMETRY, wavelength=0.0)
    ai = quelvane.Integrator.from_poni_dict(geometry, unit="q_nm^-1", radial_range=(0.0, 50.0))
    with pytest.raises(ValueError, match="^(detector 0: )?Wavelength must be positive for q conversion$"):
        CALLS[call](ai)
    ai.set_unit("2th_deg")
    assert np.isfinite(ai.integrate1d(IMAGE, 16).intensity_array).all()


@pytest.mark.parametrize("call", ["integrate1d", "integrate2d", "multi"])
def test_mask_of_another_shape_is_a_value_error(call):
    ai = quelvane.Integrator.from_poni_dict(GEOMETRY, radial_range=(0.0, 0.5))
    ai.set_mask(np.zeros((3, 4), dtype=bool))
    prefix = "detector 0: " if call == "multi" else ""
    with pytest.raises(ValueError) as info:
        CALLS[call](ai)
    assert str(info.value) == prefix + "mask shape 3 \u00d7 4 does not match image shape 20 \u00d7 24"
    ai.clear_mask()
    assert_still_usable(ai, radial_range=(0.0, 0.5))


def test_poni_property_is_the_geometry_integrated_with(tmp_path):
    ai = from_file(GOOD_PONI.replace("Distance", "Distnce"))(tmp_path)
    assert ai.poni == dict(GEOMETRY, distance=0.0)  # what was read, typo and all
    with pytest.raises(AttributeError):
        ai.poni = GEOMETRY
    view = ai.poni
    view["distance"] = 0.1  # a copy: the integrator keeps its geometry
    assert ai.poni["distance"] == 0.0
