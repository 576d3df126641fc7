"""Image file formats: CBF, EDF, HDF5 and TIFF predictors, written here by encoders of the tests' own.

Every format follows one row order: a file is a file, and the loader puts the last stored row
first. So an image stored in any format with the same rows as a TIFF integrates exactly as that
TIFF does, and `read_image` of it equals the stored rows flipped upside down.
"""
import gzip
import os
import struct
import threading

import numpy as np
import pytest
import tifffile

import quelvane
import conftest

h5py = pytest.importorskip("h5py")

GEOMETRY = dict(conftest.GEOMETRY, poni1=0.002, poni2=0.0025)


def detector_image(rows=37, cols=43):
    """An int32 image with the values of a counting detector: counts, gaps (-1, -2), hot pixels,
    and jumps that need every escape of the byte-offset code (8, 16, 32 and 64-bit differences)."""
    rng = np.random.default_rng(7)
    image = rng.poisson(40, size=(rows, cols)).astype(np.int32)
    image[5, :] = -1
    image[:, 7] = -2
    image[10, 10] = 30000           # 16-bit difference
    image[12, 3] = 2_000_000        # 32-bit difference
    image[20, 20] = 2**31 - 1       # next to INT32_MIN: a difference beyond 32 bits
    image[20, 21] = -2**31
    return image


# ---------------------------------------------------------------- independent encoders

def byte_offset(values):
    """Byte-offset compression of a flat integer sequence: each difference from the value before
    in the fewest bytes that hold it, behind the escapes of the larger forms."""
    deltas = np.diff(values.astype(np.int64).ravel(), prepend=0)
    forms = [  # (escape prefix, little-endian type of the difference, which differences)
        (b"", "<i1", (deltas >= -127) & (deltas <= 127)),
        (b"\x80", "<i2", (deltas >= -32767) & (deltas <= 32767)),
        (b"\x80\x00\x80", "<i4", (deltas > -2**31) & (deltas < 2**31)),
        (b"\x80\x00\x80\x00\x00\x00\x80", "<i8", np.ones(deltas.shape, bool)),
    ]
    chosen = np.full(deltas.shape, -1)
    for index, (_, _, fits) in enumerate(forms):
        chosen[(chosen < 0) & fits] = index
    sizes = np.array([len(prefix) + np.dtype(kind).itemsize for prefix, kind, _ in forms])[chosen]
    starts = np.cumsum(sizes) - sizes
    out = np.zeros(int(sizes.sum()), np.uint8)
    for index, (prefix, kind, _) in enumerate(forms):
        where = starts[chosen == index]
        for k, byte in enumerate(prefix):
            out[where + k] = byte
        data = deltas[chosen == index].astype(kind).view(np.uint8).reshape(-1, np.dtype(kind).itemsize)
        for k in range(data.shape[1]):
            out[where + len(prefix) + k] = data[:, k]
    return out.tobytes()


def cbf_bytes(image, element="signed 32-bit integer", data=None, **overrides):
    """A CBF file as a photon-counting detector writes it: a text header, then one binary section."""
    rows, cols = image.shape
    data = byte_offset(image.ravel()) if data is None else data
    fields = {
        "Content-Type": 'application/octet-stream;\r\n     conversions="x-CBF_BYTE_OFFSET"',
        "Content-Transfer-Encoding": "BINARY",
        "X-Binary-Size": str(len(data)),
        "X-Binary-ID": "1",
        "X-Binary-Element-Type": f'"{element}"',
        "X-Binary-Element-Byte-Order": "LITTLE_ENDIAN",
        "X-Binary-Number-of-Elements": str(rows * cols),
        "X-Binary-Size-Fastest-Dimension": str(cols),
        "X-Binary-Size-Second-Dimension": str(rows),
        "X-Binary-Size-Padding": "4095",
    }
    fields.update(overrides)
    header = (
        "###CIF: CBF1.5\r\n# This and all subsequent lines will be ignored.\r\ndata_frame_0001\r\n\r\n"
        "_array_data.header_convention \"HPC_1.0\"\r\n_array_data.header_contents\r\n;\r\n"
        "# Detector: hybrid photon counting 1M, S/N 10-0001\r\n# Pixel_size 172e-6 m x 172e-6 m\r\n"
        "# Exposure_time 0.0990000 s\r\n# Wavelength 0.7749 A\r\n;\r\n\r\n_array_data.data\r\n;\r\n"
        "--CIF-BINARY-FORMAT-SECTION--\r\n"
        + "".join(f"{k}: {v}\r\n" for k, v in fields.items() if v is not None) + "\r\n"
    ).encode()
    return header + b"\x0c\x1a\x04\xd5" + data + b"\0" * 4095 + b"\r\n--CIF-BINARY-FORMAT-SECTION----\r\n;\r\n"


EDF_TYPES = {"<i4": "SignedInteger", ">i4": "SignedInteger", "<u2": "UnsignedShort", "<f4": "FloatValue",
             ">f8": "DoubleValue", "|u1": "UnsignedByte"}


def edf_bytes(image, dtype="<i4", data=None, **overrides):
    """An EDF file: a '{ key = value ; }' header padded to 512 bytes, then the raw rows."""
    stored = np.ascontiguousarray(image, dtype=np.dtype(dtype))
    data = stored.tobytes() if data is None else data
    keys = {"HeaderID": "EH:000001:000000:000000", "Image": "1",
            "ByteOrder": "HighByteFirst" if dtype.startswith(">") else "LowByteFirst",
            "DataType": EDF_TYPES[dtype], "Dim_1": str(image.shape[1]), "Dim_2": str(image.shape[0]),
            "Size": str(len(data))}
    keys.update(overrides)
    body = "".join(f"{k} = {v} ;\n" for k, v in keys.items() if v is not None)
    header = "{\n" + body
    header += " " * (-(len(header) + 2) % 512) + "}\n"
    return header.encode() + data


def tiff_bytes(stored, order="<", compression=1, predictor=None, data=None, sample_format=None, bits=None):
    """A one-strip TIFF of `stored` rows (top row first) with the given tags."""
    rows, cols = stored.shape
    kind = stored.dtype.kind
    bits = bits or stored.dtype.itemsize * 8
    sample_format = sample_format or {"u": 1, "i": 2, "f": 3}[kind]
    if data is None:
        data = stored.astype(stored.dtype.newbyteorder(order)).tobytes()
    entries = [(256, 4, cols), (257, 4, rows), (258, 3, bits), (259, 3, compression), (262, 3, 1),
               (273, 4, None), (277, 3, 1), (278, 4, rows), (279, 4, len(data)), (339, 3, sample_format)]
    if predictor is not None:
        entries.append((317, 3, predictor))
    entries.sort()
    data_offset = 8 + 2 + 12 * len(entries) + 4
    out = (b"II" if order == "<" else b"MM") + struct.pack(order + "HI", 42, 8) + struct.pack(order + "H", len(entries))
    for tag, kind_code, value in entries:
        value = data_offset if value is None else value
        packed = struct.pack(order + "HH", value, 0) if kind_code == 3 else struct.pack(order + "I", value)
        out += struct.pack(order + "HHI", tag, kind_code, 1) + packed
    return out + struct.pack(order + "I", 0) + data


def horizontal_differences(stored):
    """Predictor 2: each sample minus the one before it in its row, wrapping."""
    diff = stored.copy()
    diff[:, 1:] = stored[:, 1:] - stored[:, :-1]
    return diff


def float_predictor_bytes(stored, order):
    """Predictor 3: per row, the bytes of all samples as planes (most significant first), then
    differenced byte by byte; the strip holds these bytes as they are."""
    rows, cols = stored.shape
    size = stored.dtype.itemsize
    big = stored.astype(stored.dtype.newbyteorder(">")).view(np.uint8).reshape(rows, cols, size)
    planes = big.transpose(0, 2, 1).reshape(rows, cols * size)
    diff = planes.copy()
    diff[:, 1:] = planes[:, 1:] - planes[:, :-1]
    data = diff.tobytes()
    # The strip is read as samples of the file's byte order: store it so that they come out as the planes.
    return data


def packbits(data):
    """PackBits: literal runs of at most 128 bytes (a valid, if plain, encoding)."""
    out = bytearray()
    for start in range(0, len(data), 128):
        chunk = data[start:start + 128]
        out += bytes([len(chunk) - 1]) + chunk
    return bytes(out)


@pytest.fixture
def integrator():
    return quelvane.Integrator.from_poni_dict(GEOMETRY)


def write(path, content):
    path.write_bytes(content)
    return str(path)


# ---------------------------------------------------------------- every format reads as the TIFF of its rows

def hdf5_file(path, stored, **options):
    with h5py.File(path, "w") as f:
        f.create_dataset("entry/data/data", data=stored, **options)
    return f"{path}::/entry/data/data"


def bitshuffle_lz4():
    hdf5plugin = pytest.importorskip("hdf5plugin")
    return dict(hdf5plugin.Bitshuffle(cname="lz4"))


FORMATS = {
    "cbf": lambda p, a: write(p / "f.cbf", cbf_bytes(a)),
    "cbf-no-extension": lambda p, a: write(p / "frame_0001", cbf_bytes(a)),
    "edf-little-endian": lambda p, a: write(p / "f.edf", edf_bytes(a)),
    "edf-big-endian-float64": lambda p, a: write(p / "f.edf", edf_bytes(a, ">f8")),
    "edf-gzip": lambda p, a: write(p / "f.edf.gz", gzip.compress(edf_bytes(a))),
    "hdf5": lambda p, a: hdf5_file(p / "f.h5", a),
    "hdf5-gzip": lambda p, a: hdf5_file(p / "f.h5", a, chunks=a.shape, compression="gzip"),
    "hdf5-big-endian": lambda p, a: hdf5_file(p / "f.h5", a.astype(">i4")),
    "hdf5-bitshuffle-lz4": lambda p, a: hdf5_file(p / "f.h5", a, chunks=(16, 16), **bitshuffle_lz4()),
}


@pytest.mark.parametrize("make", FORMATS.values(), ids=FORMATS.keys())
def test_file_reads_and_integrates_as_the_tiff_of_its_rows(tmp_path, integrator, make):
    stored = detector_image()
    path = make(tmp_path, stored)
    tiff = str(tmp_path / "same.tif")
    tifffile.imwrite(tiff, stored)

    np.testing.assert_array_equal(quelvane.read_image(path), np.flipud(stored).astype(np.float64))
    for method in (lambda image: integrator.integrate1d(image, 50), lambda image: integrator.integrate2d(image, 20, 8)):
        ours, reference = method(path), method(tiff)
        assert ours.intensity == reference.intensity
        assert ours.errors == reference.errors


@pytest.mark.parametrize("element, dtype", [("unsigned 16-bit integer", np.uint16), ("signed 8-bit integer", np.int8),
                                            ("unsigned 32-bit integer", np.uint32)])
def test_cbf_element_types_wrap_as_the_writer_stored_them(tmp_path, element, dtype):
    info = np.iinfo(dtype)
    stored = np.array([[info.min, info.max, 0], [info.max, info.min, 1]], dtype=dtype)
    path = write(tmp_path / "f.cbf", cbf_bytes(stored, element=element))
    np.testing.assert_array_equal(quelvane.read_image(path), np.flipud(stored).astype(np.float64))


@pytest.mark.parametrize("make", [
    lambda p, m: write(p / "m.cbf", cbf_bytes(m.astype(np.int32))),
    lambda p, m: write(p / "m.edf", edf_bytes(m, "|u1")),
    lambda p, m: hdf5_file(p / "m.h5", m),
], ids=["cbf", "edf", "hdf5"])
def test_masks_read_from_every_format_as_from_tiff(tmp_path, make):
    stored = detector_image()
    mask = (stored < 0).astype(np.uint8)
    tiff_mask = str(tmp_path / "mask.tif")
    tifffile.imwrite(tiff_mask, mask)
    results = []
    for mask_path in (make(tmp_path, mask), tiff_mask):
        ai = quelvane.Integrator.from_poni_dict(GEOMETRY)
        ai.set_mask(mask_path)
        results.append(ai.integrate1d(stored.astype(np.float64), 40).intensity)
    assert results[0] == results[1]


SHUFFLED = {"bitshuffle-lz4": bitshuffle_lz4, "gzip-byte-shuffle": lambda: dict(compression="gzip", shuffle=True)}


@pytest.mark.parametrize("filters", SHUFFLED.values(), ids=SHUFFLED.keys())
@pytest.mark.parametrize("dtype", ["<i4", ">i4", "<u2", ">i2", "u1", "<u4", ">f4", "<f8", ">i8"])
def test_shuffled_frames_read_in_every_sample_type_and_byte_order(tmp_path, dtype, filters):
    # One chunk per frame: the samples are converted straight from the decoded
    # blocks or byte planes; 1001 x 67 leaves partial bit-shuffle blocks and
    # elements outside any block.
    rng = np.random.default_rng(5)
    info = np.finfo(dtype) if np.dtype(dtype).kind == "f" else np.iinfo(dtype)
    stored = rng.uniform(max(info.min, -1e6), min(info.max, 1e6), size=(1001, 67)).astype(dtype)
    path = hdf5_file(tmp_path / "f.h5", stored, chunks=stored.shape, **filters())
    np.testing.assert_array_equal(quelvane.read_image(path), np.flipud(stored).astype(np.float64))


# ---------------------------------------------------------------- HDF5 stacks are batches

STACK_OPTIONS = {
    "gzip": lambda: dict(chunks=(1, 37, 43), compression="gzip", shuffle=True),
    "bitshuffle-lz4": lambda: dict(chunks=(1, 37, 43), **bitshuffle_lz4()),
}
CORRUPT_CHUNK = {"gzip": "Format error: a gzip-compressed chunk is corrupt.",
                 "bitshuffle-lz4": "Format error: bit-shuffled chunk is corrupt."}


@pytest.mark.parametrize("options", STACK_OPTIONS.values(), ids=STACK_OPTIONS.keys())
def test_hdf5_stack_is_one_batch_item_per_frame(tmp_path, integrator, options):
    frames = np.stack([detector_image() + i for i in range(5)])
    path = hdf5_file(tmp_path / "scan.h5", frames, **options())
    arrays = [np.flipud(f).astype(np.float64) for f in frames]

    batch = integrator.batch1d([path], 40)
    assert [r.filename for r in batch] == [f"{path}[{i}]" for i in range(5)]
    assert [r.result.intensity for r in batch] == [r.result.intensity for r in integrator.batch1d(arrays, 40)]
    streamed = list(integrator.batch2d_iter([path], 20, 6))
    assert [r.filename for r in streamed] == [f"{path}[{i}]" for i in range(5)]
    assert [r.result.intensity for r in streamed] == [integrator.integrate2d(a, 20, 6).intensity for a in arrays]
    # One frame by name, and the whole stack where one image is expected.
    assert integrator.integrate1d(path + "[3]", 40).intensity == integrator.integrate1d(arrays[3], 40).intensity
    with pytest.raises(ValueError, match=r"is a stack of 5 frames: give it to a batch method, or name one frame"):
        integrator.integrate1d(path, 40)


@pytest.mark.parametrize("method, dtype", [("pixel_split", "<i4"), ("counting", ">u2"), ("supersampled", ">f8"),
                                           ("histogram", "<i4")])
def test_stack_frames_walked_band_by_band_integrate_as_their_arrays(tmp_path, method, dtype):
    # Frames of more pixels than one band of a walk (1001 x 67: several bands, a partial
    # bit-shuffle block and elements outside any block) in one lane or two, with and without a
    # mask: every frame integrates as its array. Frame 0 is corrupt at its first stored block,
    # which a walk from the top row reaches last: it is reported, and the first walk of the
    # fresh integrator, cut short by it, leaves nothing behind for the frames after it.
    rng = np.random.default_rng(11)
    frames = rng.poisson(50, size=(5, 1001, 67)).astype(dtype)
    frames[:, 5, :] = 0 if np.dtype(dtype).kind == "u" else -1
    path = hdf5_file(tmp_path / "scan.h5", frames, chunks=(1, 1001, 67), **bitshuffle_lz4())
    with h5py.File(tmp_path / "scan.h5", "r") as f:
        chunk = f["entry/data/data"].id.get_chunk_info(0)
    with open(tmp_path / "scan.h5", "r+b") as raw:
        raw.seek(chunk.byte_offset + 16)  # past the chunk header and the first block's size
        raw.write(b"\xff" * 12)
    arrays = [np.flipud(f).astype(np.float64) for f in frames[1:]]
    mask = rng.random(frames.shape[1:]) < 0.05
    for threads in (1, 2):
        for masked in (False, True):
            ai = quelvane.Integrator.from_poni_dict(conftest.BATCH_GEOMETRY, method=method)
            if masked:
                ai.set_mask(mask)
            got = ai.batch1d([path], 64, errors=True, num_workers=1, num_threads=threads)
            assert got[0].error == "Format error: bit-shuffled chunk is corrupt."
            want = [ai.integrate1d(a, 64, errors=True) for a in arrays]
            assert [(r.result.intensity, r.result.errors) for r in got[1:]] == [(w.intensity, w.errors) for w in want]


@pytest.mark.parametrize("plan", [(None, None), (1, 1), (1, 3), (2, 2), (3, 1)], ids=str)
@pytest.mark.parametrize("kind", STACK_OPTIONS)
def test_stack_frames_with_a_corrupt_chunk_keep_their_places(tmp_path, integrator, kind, plan):
    options = STACK_OPTIONS[kind]
    # Frames load two at a time per worker and the file stays open between them: every
    # frame still gets its own outcome, in order, on every plan, also after other files.
    frames = np.stack([detector_image() + i for i in range(7)])
    path = hdf5_file(tmp_path / "scan.h5", frames, **options())
    with h5py.File(tmp_path / "scan.h5", "r") as f:
        chunk = f["entry/data/data"].id.get_chunk_info(4)
    with open(tmp_path / "scan.h5", "r+b") as raw:
        raw.seek(chunk.byte_offset + 8)
        raw.write(b"\xff" * 12)
    other = hdf5_file(tmp_path / "other.h5", frames[:2] * 2, **options())
    given = [path, other, str(tmp_path / "missing.h5") + "::/entry/data/data[0]", path + "[6]"]
    workers, threads = plan
    results = integrator.batch1d(given, 40, num_workers=workers, num_threads=threads)
    names = [f"{path}[{i}]" for i in range(7)] + [f"{other}[0]", f"{other}[1]", given[2], given[3]]
    assert [r.filename for r in results] == names
    wanted = [np.flipud(f).astype(np.float64) for f in [*frames, *(frames[:2] * 2), frames[6]]]
    for k, result in enumerate(results):
        if k == 4:
            assert result.error == CORRUPT_CHUNK[kind]
        elif k == 9:
            assert result.error == "No such file or directory (os error 2)"
        else:
            want = wanted[k if k < 9 else k - 1]
            assert result.is_ok(), (k, result.error)
            assert result.result.intensity == integrator.integrate1d(want, 40).intensity, k
    streamed = list(integrator.batch1d_iter(given, 40, num_workers=workers, num_threads=threads))
    assert [(r.filename, r.error) for r in streamed] == [(r.filename, r.error) for r in results]
    assert [r.result.intensity for r in streamed if r.is_ok()] == [r.result.intensity for r in results if r.is_ok()]


# ---------------------------------------------------------------- malformed files and declared sizes

SMALL = np.arange(30, dtype=np.int32).reshape(6, 5) * 37000 - 100
HUGE = np.zeros((1, 1), np.int32)

MALFORMED = [
    ("cbf-truncated-data", "f.cbf", cbf_bytes(SMALL, data=byte_offset(SMALL.ravel())[:-3]),
     r"Failed to load CBF: Format error: CBF data ends after \d+ of 30 elements\."),
    ("cbf-size-beyond-file", "f.cbf", cbf_bytes(SMALL, **{"X-Binary-Size": "99999999"}),
     r"Failed to load CBF: Format error: CBF binary data \(99999999 bytes\) lies beyond the end of the file\."),
    # 16384 x 16384 elements declared by a file of a few kilobytes: refused before any allocation.
    ("cbf-declares-more-than-the-file-holds", "f.cbf",
     cbf_bytes(HUGE, **{"X-Binary-Size-Fastest-Dimension": "16384", "X-Binary-Size-Second-Dimension": "16384",
                        "X-Binary-Number-of-Elements": "268435456"}),
     r"Failed to load CBF: Format error: CBF binary data \(\d+ bytes\) cannot hold 16384 x 16384 elements\."),
    ("cbf-over-the-limits", "f.cbf",
     cbf_bytes(HUGE, **{"X-Binary-Size-Fastest-Dimension": "100000", "X-Binary-Size-Second-Dimension": "100000",
                        "X-Binary-Number-of-Elements": None}),
     r"Failed to load CBF: The Decoder limits are exceeded"),
    ("cbf-element-count-mismatch", "f.cbf", cbf_bytes(SMALL, **{"X-Binary-Number-of-Elements": "31"}),
     r"Failed to load CBF: Format error: CBF declares 31 elements for 6 x 5\."),
    ("cbf-packed", "f.cbf", cbf_bytes(SMALL, **{"Content-Type": 'application/octet-stream; conversions="x-CBF_PACKED"'}),
     r"Failed to load CBF: The Decoder does not support the image format `CBF conversion x-cbf_packed`"),
    ("cbf-float-elements", "f.cbf", cbf_bytes(SMALL, element="signed 32-bit real IEEE"),
     r"Failed to load CBF: The Decoder does not support the image format `CBF element type signed 32-bit real ieee`"),
    ("cbf-no-binary-section", "f.cbf", b"###CIF: CBF1.5\r\ndata_x\r\n",
     r"Failed to load CBF: Format error: CBF binary section not found\."),
    ("edf-open-header", "f.edf", b"{\nDim_1 = 5 ;\n" + b" " * 600,
     r"Failed to load EDF: Format error: EDF header is not closed\."),
    ("edf-data-cut-short", "f.edf", edf_bytes(SMALL)[:-7],
     r"Failed to load EDF: Format error: EDF image data lies beyond the end of the file\."),
    ("edf-declares-more-than-the-file-holds", "f.edf", edf_bytes(HUGE, Dim_1="16384", Dim_2="16384", Size=None,
                                                               DataType="UnsignedByte"),
     r"Failed to load EDF: Format error: EDF image data lies beyond the end of the file\."),
    ("edf-gzip-declares-more-than-it-can-expand-to", "f.edf.gz",
     gzip.compress(edf_bytes(HUGE, Dim_1="8192", Dim_2="8192", Size=None)),
     r"Failed to load EDF: Format error: EDF image data lies beyond the end of the file\."),
    ("edf-over-the-limits", "f.edf", edf_bytes(HUGE, Dim_1="100000", Dim_2="100000", Size=None),
     r"Failed to load EDF: The Decoder limits are exceeded"),
    ("edf-size-too-small", "f.edf", edf_bytes(SMALL, Size="10"),
     r"Failed to load EDF: Format error: EDF Size 10 cannot hold 6 x 5 samples of 4 bytes\."),
    ("edf-unknown-type", "f.edf", edf_bytes(SMALL, DataType="Complex"),
     r"Failed to load EDF: The Decoder does not support the image format `EDF data type Complex`"),
    ("edf-compressed-inside", "f.edf", edf_bytes(SMALL, Compression="gzip"),
     r"Failed to load EDF: The Decoder does not support the image format `EDF compression gzip`"),
    ("edf-gzip-corrupt", "f.edf.gz", gzip.compress(edf_bytes(SMALL))[:40] + b"\xff" * 200,
     r"Failed to load EDF: Format error: .+"),
    ("edf-no-dims", "f.edf", edf_bytes(SMALL, Dim_2=None),
     r"Failed to load EDF: Format error: EDF header lacks Dim_1 or Dim_2\."),
]


@pytest.mark.parametrize("name, content, pattern", [c[1:] for c in MALFORMED], ids=[c[0] for c in MALFORMED])
def test_malformed_files_are_refused_clearly(tmp_path, integrator, name, content, pattern):
    path = write(tmp_path / name, content)
    with pytest.raises(ValueError, match=pattern):
        integrator.integrate1d(path, 10)
    # The integrator stays usable, and in a batch the failure stays with its item.
    assert integrator.integrate1d(np.ones((6, 5)), 10).intensity
    results = integrator.batch1d([path], 10)
    assert results[0].is_err()
    assert results[0].error == str(pytest.raises(ValueError, integrator.integrate1d, path, 10).value).split(": ", 1)[1]


def test_hdf5_path_errors(tmp_path, integrator):
    frames = np.stack([SMALL, SMALL])
    path = hdf5_file(tmp_path / "scan.h5", frames)
    plain = hdf5_file(tmp_path / "plain.h5", SMALL)
    cases = [
        (path.replace("/entry/data/data", "/entry/missing"), r"Format error: no dataset /entry/missing in .*scan\.h5\."),
        (path.replace("/entry/data/data", "/entry/data"), r"Format error: /entry/data in .*scan\.h5 is not a dataset\."),
        (path + "[2]", r"Format error: frame 2 is beyond the 2 frames of /entry/data/data\."),
        (plain + "[0]", r"Format error: /entry/data/data is 2-D: it has no frame \[0\]\."),
        (str(tmp_path / "f.cbf") + "::/x", r"No such file or directory \(os error 2\)"),
        (write(tmp_path / "text.h5", b"not hdf5") + "::/x", r"Format error: .*text\.h5 is not a readable HDF5 file\."),
    ]
    for given, pattern in cases:
        with pytest.raises(ValueError, match="Failed to load HDF5: " + pattern):
            integrator.integrate1d(given, 10)


def test_unregistered_filter_names_the_cause(tmp_path, integrator):
    """A dataset whose filter is missing fails with the library's reason, not with garbage pixels."""
    hdf5plugin = pytest.importorskip("hdf5plugin")
    path = hdf5_file(tmp_path / "f.h5", SMALL, chunks=SMALL.shape, **dict(hdf5plugin.Blosc2()))
    with pytest.raises(ValueError, match=r"Failed to load HDF5: Format error: reading .* failed"):
        integrator.integrate1d(path, 10)


# ---------------------------------------------------------------- paths that are not regular files

NOT_FILES = {
    "fifo": lambda p: (os.mkfifo(p / "pipe.tif"), str(p / "pipe.tif"))[1],
    "fifo-cbf": lambda p: (os.mkfifo(p / "pipe.cbf"), str(p / "pipe.cbf"))[1],
    "fifo-hdf5": lambda p: (os.mkfifo(p / "pipe.h5"), str(p / "pipe.h5") + "::/entry/data/data")[1],
    "character-device": lambda p: "/dev/zero",
}


@pytest.mark.parametrize("make", NOT_FILES.values(), ids=NOT_FILES.keys())
def test_paths_that_are_not_regular_files_are_refused_without_blocking(tmp_path, make):
    path = make(tmp_path)
    finished = threading.Event()

    def calls():
        integrator = quelvane.Integrator.from_poni_dict(GEOMETRY)
        with pytest.raises(OSError, match=r"^Failed to load \w+: Not a regular file: .* is a (FIFO|character device)$"):
            integrator.integrate1d(path, 10)
        with pytest.raises(OSError, match=r"^Failed to load mask \w+: Not a regular file"):
            integrator.set_mask(path.split("::")[0])
        with pytest.raises(OSError, match="Not a regular file"):
            quelvane.read_image(path)
        assert "Not a regular file" in integrator.batch1d([path], 10)[0].error
        finished.set()

    worker = threading.Thread(target=calls, daemon=True)
    worker.start()
    worker.join(30)
    assert finished.is_set(), "a load blocked on a path that is not a regular file"


# ---------------------------------------------------------------- TIFF predictors and 24-bit samples

RNG = np.random.default_rng(3)
U16 = RNG.integers(0, 65535, size=(9, 11), dtype=np.uint16)
F32 = RNG.normal(100, 50, size=(9, 11)).astype(np.float32)
F64 = RNG.normal(0, 1e6, size=(4, 7))

PREDICTED = [
    ("none-horizontal-le", U16, lambda a, o: tiff_bytes(a, o, predictor=2, data=horizontal_differences(a).astype(a.dtype.newbyteorder(o)).tobytes()), "<"),
    ("none-horizontal-be", U16, lambda a, o: tiff_bytes(a, o, predictor=2, data=horizontal_differences(a).astype(a.dtype.newbyteorder(o)).tobytes()), ">"),
    ("packbits-horizontal", U16, lambda a, o: tiff_bytes(a, o, compression=32773, predictor=2, data=packbits(horizontal_differences(a).astype(a.dtype.newbyteorder(o)).tobytes())), "<"),
    ("packbits-horizontal-bytes", U16.astype(np.uint8), lambda a, o: tiff_bytes(a, o, compression=32773, predictor=2, data=packbits(horizontal_differences(a).tobytes())), ">"),
    ("none-float-le", F32, lambda a, o: tiff_bytes(a, o, predictor=3, data=float_predictor_bytes(a, o)), "<"),
    ("none-float-be", F32, lambda a, o: tiff_bytes(a, o, predictor=3, data=float_predictor_bytes(a, o)), ">"),
    ("packbits-float64", F64, lambda a, o: tiff_bytes(a, o, compression=32773, predictor=3, data=packbits(float_predictor_bytes(a, o))), ">"),
    ("none-no-predictor", U16, lambda a, o: tiff_bytes(a, o, predictor=1), "<"),
]


@pytest.mark.parametrize("stored, encode, order", [c[1:] for c in PREDICTED], ids=[c[0] for c in PREDICTED])
def test_predictor_is_applied_with_every_compression(tmp_path, stored, encode, order):
    path = write(tmp_path / "p.tif", encode(stored, order))
    np.testing.assert_array_equal(quelvane.read_image(path), np.flipud(stored).astype(np.float64))


@pytest.mark.parametrize("compression", ["zlib", "lzw", "zstd", "lzma"])
@pytest.mark.parametrize("stored", [U16, F32], ids=["uint16", "float32"])
def test_codec_predictors_are_applied_once(tmp_path, compression, stored):
    path = str(tmp_path / "c.tif")
    try:
        tifffile.imwrite(path, stored, compression=compression, predictor=True)
    except (ValueError, NotImplementedError, ImportError, KeyError, AttributeError) as exc:  # no encoder here
        pytest.skip(str(exc))
    try:
        image = quelvane.read_image(path)
    except ValueError as exc:
        assert "does not support the image format `compression scheme" in str(exc)
        return
    np.testing.assert_array_equal(image, np.flipud(stored).astype(np.float64))


@pytest.mark.parametrize("content, pattern", [
    (tiff_bytes(np.zeros((2, 3), np.uint16), predictor=7), "`predictor 7`"),
    (tiff_bytes(np.zeros((2, 3), np.uint16), predictor=3), "`floating-point predictor with sample format 1`"),
    (tiff_bytes(np.zeros((2, 3), np.uint8), predictor=2, bits=4, data=b"\0" * 4), "`horizontal predictor with 4 bits per sample`"),
    (tiff_bytes(np.zeros((2, 3), np.uint8), predictor=2, bits=24, data=b"\0" * 18), "`horizontal predictor with 24 bits per sample`"),
], ids=["unknown", "float-on-integers", "packed", "24-bit"])
def test_predictors_that_cannot_be_undone_are_refused(tmp_path, content, pattern):
    with pytest.raises(ValueError, match="Failed to load TIFF: The Decoder does not support the image format " + pattern):
        quelvane.read_image(write(tmp_path / "p.tif", content))


@pytest.mark.parametrize("order", ["<", ">"], ids=["little-endian", "big-endian"])
@pytest.mark.parametrize("signed", [False, True], ids=["unsigned", "signed"])
def test_24_bit_samples_follow_the_file_byte_order(tmp_path, order, signed):
    """Whole-byte samples are stored in the byte order the header declares, 24-bit ones included."""
    values = np.array([[1, 256, 65536 + 2], [0x123456, 0x7FFFFF, 0xFFFFFF]], dtype=np.int64)
    data = b"".join(int(v).to_bytes(3, "little" if order == "<" else "big") for v in values.ravel())
    path = write(tmp_path / "24.tif", tiff_bytes(values.astype(np.uint32), order, data=data, bits=24,
                                                 sample_format=2 if signed else 1))
    expected = np.where(values >= 2**23, values - 2**24, values) if signed else values
    np.testing.assert_array_equal(quelvane.read_image(path), np.flipud(expected).astype(np.float64))


def test_tiff_declaring_more_than_its_data_can_hold_is_refused(tmp_path):
    """A few hundred bytes declaring 16384 x 8192 are refused from the tags, before any allocation."""
    content = tiff_bytes(np.zeros((8192, 4), np.uint8), compression=8, data=b"x\x9c" + b"\0" * 60)
    content = content.replace(struct.pack("<HHII", 256, 4, 1, 4), struct.pack("<HHII", 256, 4, 1, 16384))
    with pytest.raises(ValueError, match=r"Format error: the image data \(62 bytes\) cannot hold the declared 16384 x 8192 image\."):
        quelvane.read_image(write(tmp_path / "bomb.tif", content))
    beyond = tiff_bytes(np.zeros((4, 4), np.uint8), compression=8, data=b"\0" * 16)
    beyond = beyond.replace(struct.pack("<HHII", 279, 4, 1, 16), struct.pack("<HHII", 279, 4, 1, 10**6))
    with pytest.raises(ValueError, match=r"Format error: strip 0 lies beyond the end of the file\."):
        quelvane.read_image(write(tmp_path / "beyond.tif", beyond))


# ---------------------------------------------------------------- the command line reads every format

def test_cli_integrates_stacks_and_cbf_files(tmp_path):
    import subprocess
    import sys
    from pathlib import Path

    repo = Path(__file__).resolve().parents[2]
    frames = np.stack([detector_image() + i for i in range(3)])
    stack = hdf5_file(tmp_path / "scan.h5", frames, chunks=(1, 37, 43), compression="gzip")
    cbf = write(tmp_path / "single.cbf", cbf_bytes(frames[0]))
    poni = tmp_path / "g.poni"
    poni.write_text("Distance: 0.1\nPoni1: 0.002\nPoni2: 0.0025\nPixelSize1: 1e-4\nPixelSize2: 1e-4\n"
                    "Wavelength: 1e-10\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in (str(repo / "cli"), os.environ.get("PYTHONPATH")) if p))
    proc = subprocess.run([sys.executable, "-m", "quelvane_cli", "integrate", "--poni", str(poni), "--npt", "30",
                           "--quiet", stack, cbf, "-o", str(tmp_path / "out")],
                          capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "4 of 4 files integrated" in proc.stdout
    names = ["scan_00000.dat", "scan_00001.dat", "scan_00002.dat", "single.dat"]
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == names
    integrator = quelvane.Integrator(str(poni))
    for name, frame in zip(names, [*frames, frames[0]]):
        table = np.loadtxt(tmp_path / "out" / name)
        expected = integrator.integrate1d(np.flipud(frame).astype(np.float64), 30)
        np.testing.assert_allclose(table[:, 1], expected.intensity, rtol=1e-8)  # written with 10 digits


# ---------------------------------------------------------------- strips of one large TIFF decode in parallel

@pytest.mark.parametrize("compression", [None, "zlib"], ids=["uncompressed", "deflate-predictor"])
def test_large_multi_strip_tiff_reads_alike_on_every_thread_count(tmp_path, compression):
    stored = np.random.default_rng(5).integers(0, 65535, size=(1031, 600), dtype=np.uint16)  # > 1 MiB, 148 strips
    path = str(tmp_path / "big.tif")
    tifffile.imwrite(path, stored, rowsperstrip=7, compression=compression, predictor=compression is not None)
    np.testing.assert_array_equal(quelvane.read_image(path), np.flipud(stored).astype(np.float64))
    ai = quelvane.Integrator.from_poni_dict(GEOMETRY)
    expected = ai.integrate1d(np.flipud(stored).astype(np.float64), 64).intensity
    for threads in (1, 2, 3):
        assert ai.batch1d([path], 64, num_workers=1, num_threads=threads)[0].result.intensity == expected


def test_first_broken_strip_is_reported_when_strips_decode_in_parallel(tmp_path):
    stored = np.random.default_rng(6).integers(0, 65535, size=(1031, 600), dtype=np.uint16)
    path = tmp_path / "broken.tif"
    tifffile.imwrite(path, stored, rowsperstrip=7, compression="zlib")
    with tifffile.TiffFile(path) as tif:
        offsets, counts = tif.pages.first.dataoffsets, tif.pages.first.databytecounts
    content = bytearray(path.read_bytes())
    for strip in (100, 30):  # both halves of the image
        content[offsets[strip]:offsets[strip] + counts[strip]] = b"\xff" * counts[strip]
    path.write_bytes(bytes(content))
    ai = quelvane.Integrator.from_poni_dict(GEOMETRY)
    errors = [ai.batch1d([str(path)], 64, num_workers=1, num_threads=threads)[0].error for threads in (1, 2)]
    assert errors[0].startswith("Format error: ")
    assert errors[1] == errors[0]  # the first broken strip in strip order, whoever decoded it
    with pytest.raises(ValueError, match="Failed to load TIFF: Format error: "):
        quelvane.read_image(str(path))


# ---------------------------------------------------------------- a measured detector image in every format

def test_measured_image_reads_alike_in_every_format(real_data, tmp_path):
    """A measured counting-detector image (module gaps at -1, hot pixels, Deflate TIFF) written as
    CBF, EDF and a bit-shuffled HDF5 stack integrates exactly as the TIFF it came from."""
    case = real_data / "ndtomo-ceo2-pilatus2m"
    tiff = str(case / "CeO2.derived.tif")
    stored = tifffile.imread(tiff)
    assert stored.dtype == np.int32 and (stored < 0).any()
    copies = {
        "cbf": write(tmp_path / "ceo2.cbf", cbf_bytes(stored)),
        "edf": write(tmp_path / "ceo2.edf", edf_bytes(stored)),
        "hdf5": hdf5_file(tmp_path / "ceo2.h5", np.stack([stored, stored]), chunks=(1, *stored.shape),
                          **bitshuffle_lz4()) + "[1]",
    }
    expected = np.flipud(stored).astype(np.float64)
    np.testing.assert_array_equal(quelvane.read_image(tiff), expected)
    ai = quelvane.Integrator(str(case / "CeO2.poni"))
    ai.set_mask(str(case / "mask.derived.tif"))
    reference = ai.integrate1d(tiff, 500, errors=True)
    for name, path in copies.items():
        np.testing.assert_array_equal(quelvane.read_image(path), expected, err_msg=name)
        result = ai.integrate1d(path, 500, errors=True)
        assert (result.intensity, result.errors) == (reference.intensity, reference.errors), name
