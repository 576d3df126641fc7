"""Reading detector images into NumPy arrays in quelvane's row order.

quelvane's loaders hand out the last stored row as row 0 (the image is
flipped vertically), and every geometry it works with -- PONI files,
calibration results, peak positions -- refers to that order. `read_image`
returns arrays in the same order, so peaks picked on them and geometries
fitted to those peaks apply to the files as quelvane integrates them.

`read_image` reads through the library (TIFF, CBF, EDF, HDF5 datasets), so
the command line sees exactly the pixels that integration sees.
`read_tiff_stored` reads a TIFF in its stored order: with tifffile when it is
installed, otherwise with a small reader for the usual detector files (one
grey-scale image in strips or tiles, uncompressed or Deflate-compressed, with
or without horizontal differencing).
"""

from __future__ import annotations

import struct
import zlib
from pathlib import Path

import numpy as np


class ImageError(Exception):
    """An image file that cannot be read; the text says why."""


def read_image(path: str | Path) -> np.ndarray:
    """Read an image file (TIFF, CBF, EDF, "file.h5::/dataset") or a .npy file as a 2-D
    float64 array in quelvane's row order.

    .npy files are taken as they are (arrays are never flipped by quelvane).
    """
    if "::" in str(path):
        return _read_with_library(str(path))
    path = Path(path)
    if path.suffix.lower() == ".npy":
        try:
            data = np.load(path, allow_pickle=False)
        except (OSError, ValueError) as exc:
            raise ImageError(f"cannot read {path}: {exc}") from None
        if data.ndim != 2:
            raise ImageError(f"{path} holds a {data.ndim}-D array, expected 2-D")
        return np.ascontiguousarray(data, dtype=np.float64)
    return _read_with_library(str(path))


def _read_with_library(path: str) -> np.ndarray:
    import quelvane

    try:
        return quelvane.read_image(path)
    except (OSError, ValueError) as exc:
        text = str(exc)
        if text.startswith("Failed to load "):  # "Failed to load TIFF: why" -> "TIFF: why"
            text = text[len("Failed to load "):]
        raise ImageError(f"cannot read {path}: {text}") from None


def read_tiff_stored(path: str | Path) -> np.ndarray:
    """The first image of a TIFF file in its stored row order (not flipped)."""
    path = Path(path)
    try:
        raw = path.read_bytes()
    except OSError as exc:
        raise ImageError(f"cannot read {path}: {exc.strerror or exc}") from None
    try:
        import tifffile
    except ImportError:
        tifffile = None
    if tifffile is not None:
        try:
            import io

            with tifffile.TiffFile(io.BytesIO(raw)) as tif:
                data = tif.pages.first.asarray()
        except Exception as exc:  # tifffile raises many kinds; report one line
            raise ImageError(f"cannot read TIFF {path}: {exc}") from None
    else:
        try:
            data = _decode_first_image(raw)
        except ImageError as exc:
            raise ImageError(f"cannot read TIFF {path}: {exc}") from None
    data = np.squeeze(data)
    if data.ndim != 2:
        raise ImageError(f"{path} is not a single grey-scale image (shape {data.shape})")
    return data


# --------------------------------------------------------------- small reader

_TYPE_FORMATS = {1: "B", 2: "c", 3: "H", 4: "I", 5: "II", 6: "b", 7: "B", 8: "h",
                 9: "i", 10: "ii", 11: "f", 12: "d", 16: "Q", 17: "q"}


def _decode_first_image(raw: bytes) -> np.ndarray:
    if len(raw) < 8 or raw[:2] not in (b"II", b"MM"):
        raise ImageError("not a TIFF file")
    bo = "<" if raw[:2] == b"II" else ">"
    (magic,) = struct.unpack(bo + "H", raw[2:4])
    if magic != 42:
        raise ImageError("only classic TIFF is supported without tifffile")
    (ifd,) = struct.unpack(bo + "I", raw[4:8])
    tags = _read_ifd(raw, bo, ifd)

    def one(code, default=None):
        value = tags.get(code)
        if value is None:
            if default is None:
                raise ImageError(f"missing TIFF tag {code}")
            return default
        return value[0]

    width, height = one(256), one(257)
    bits = one(258, 1)
    compression = one(259, 1)
    spp = one(277, 1)
    fmt = one(339, 1)
    predictor = one(317, 1)
    if spp != 1:
        raise ImageError(f"{spp} samples per pixel are not supported")
    kinds = {1: "u", 2: "i", 3: "f"}
    if fmt not in kinds or bits not in (8, 16, 32, 64) or (fmt == 3 and bits < 32):
        raise ImageError(f"unsupported sample format {fmt} with {bits} bits")
    dtype = np.dtype(f"{bo}{kinds[fmt]}{bits // 8}")
    if predictor not in (1, 2) or (predictor == 2 and fmt == 3):
        raise ImageError(f"unsupported predictor {predictor}")

    def decode(chunk: bytes, rows: int, cols: int) -> np.ndarray:
        if compression == 1:
            data = chunk
        elif compression in (8, 32946):
            data = zlib.decompress(chunk)
        else:
            raise ImageError(f"unsupported compression {compression} (install tifffile)")
        need = rows * cols * dtype.itemsize
        if len(data) < need:
            raise ImageError("truncated image data")
        block = np.frombuffer(data[:need], dtype=dtype).reshape(rows, cols)
        if predictor == 2:
            block = np.cumsum(block, axis=1, dtype=dtype)
        return block

    image = np.empty((height, width), dtype=dtype)
    if 322 in tags:  # tiled
        tw, th = one(322), one(323)
        offsets, counts = tags[324], tags[325]
        across = (width + tw - 1) // tw
        for n, (off, cnt) in enumerate(zip(offsets, counts)):
            r0, c0 = (n // across) * th, (n % across) * tw
            tile = decode(raw[off:off + cnt], th, tw)
            rows, cols = min(th, height - r0), min(tw, width - c0)
            if rows > 0 and cols > 0:
                image[r0:r0 + rows, c0:c0 + cols] = tile[:rows, :cols]
    else:
        rps = min(one(278, height), height)
        offsets, counts = tags[273], tags[279]
        for n, (off, cnt) in enumerate(zip(offsets, counts)):
            r0 = n * rps
            rows = min(rps, height - r0)
            if rows <= 0:
                break
            image[r0:r0 + rows] = decode(raw[off:off + cnt], rows, width)
    return image.astype(dtype.newbyteorder("="))


def _read_ifd(raw: bytes, bo: str, offset: int) -> dict[int, list]:
    try:
        (count,) = struct.unpack(bo + "H", raw[offset:offset + 2])
        tags = {}
        for n in range(count):
            entry = raw[offset + 2 + 12 * n: offset + 14 + 12 * n]
            code, typ, num = struct.unpack(bo + "HHI", entry[:8])
            fmt = _TYPE_FORMATS.get(typ)
            if fmt is None:
                continue
            size = struct.calcsize(bo + fmt) * num
            if size <= 4:
                payload = entry[8:8 + size]
            else:
                (where,) = struct.unpack(bo + "I", entry[8:12])
                payload = raw[where:where + size]
            tags[code] = list(struct.unpack(bo + fmt * num, payload))
        return tags
    except struct.error:
        raise ImageError("malformed image file directory") from None
