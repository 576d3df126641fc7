#!/usr/bin/env python3
"""Writes the small TIFF seed files of the tiff_fuzz target into
fuzz/corpus/tiff. Run with the project's virtual environment (tifffile and
numpy); the files are committed, so this is only needed to change them."""
import pathlib
import struct

import numpy as np
import tifffile

out = pathlib.Path(__file__).resolve().parent / "corpus" / "tiff"
out.mkdir(parents=True, exist_ok=True)


def write(name, data, **kwargs):
    tifffile.imwrite(out / name, data, metadata=None, **kwargs)


ramp = np.arange(15, dtype=np.uint8).reshape(3, 5)
write("u8_strips.tif", ramp, rowsperstrip=2)
write("u16_big_endian.tif", np.array([[1, 2], [3, 4], [5, 6]], dtype=">u2"))
write("i32_deflate.tif", (np.arange(16, dtype=np.int32) - 8).reshape(4, 4) * 1000, compression="zlib")
write("f32_tiles.tif", np.linspace(-1, 1, 20 * 18, dtype=np.float32).reshape(18, 20), tile=(16, 16),
      compression="zlib")
with tifffile.TiffWriter(out / "f64_two_pages.tif") as tif:
    tif.write(np.array([[0.5, np.nan], [-0.0, np.inf]]), metadata=None)
    tif.write(np.ones((2, 2)), metadata=None)
write("u64_bigtiff.tif", np.array([[2**53 + 1, 7]], dtype=np.uint64), bigtiff=True)
write("i8_min_is_white.tif", np.array([[-1, 0, 1]], dtype=np.int8), photometric="miniswhite")
write("rgb.tif", np.zeros((2, 2, 3), dtype=np.uint8), photometric="rgb")


def classic(entries, pixels):
    """A little-endian classic TIFF with one directory; `entries` are
    (tag, type, count, value) with the strip offset filled in."""
    ifd_size = 2 + 12 * len(entries) + 4
    data_offset = 8 + ifd_size
    body = struct.pack("<2sHI", b"II", 42, 8) + struct.pack("<H", len(entries))
    for tag, typ, count, value in entries:
        if value == "data":
            value = data_offset
        fmt = "<HHIH2x" if typ == 3 and count == 1 else "<HHII"
        body += struct.pack(fmt, tag, typ, count, value)
    return body + struct.pack("<I", 0) + pixels


def strip_entries(width, height, bits, nbytes, fmt=1):
    return [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 1, bits), (259, 3, 1, 1), (262, 3, 1, 1),
            (273, 4, 1, "data"), (277, 3, 1, 1), (278, 4, 1, height), (279, 4, 1, nbytes), (339, 3, 1, fmt)]


# 4-bit packed samples, two rows of three.
(out / "u4_packed.tif").write_bytes(classic(strip_entries(3, 2, 4, 4), bytes([0x12, 0x30, 0xAB, 0xC0])))
# 1-bit samples.
(out / "u1_packed.tif").write_bytes(classic(strip_entries(10, 1, 1, 2), bytes([0b10110000, 0b01000000])))
# Integers stored in 3 and 6 bytes.
(out / "regression_u24_samples.tif").write_bytes(classic(strip_entries(2, 1, 24, 6), bytes([1, 0, 0, 2, 0, 0])))
(out / "i24_samples.tif").write_bytes(classic(strip_entries(2, 1, 24, 6, 2), bytes([0xFF, 0xFF, 0xFF, 2, 0, 0])))
(out / "u48_samples.tif").write_bytes(classic(strip_entries(1, 1, 48, 6), bytes([1, 0, 0, 0, 0, 0])))
# Tags fine, strip beyond the end of the file; and a file cut inside the directory.
cut = strip_entries(4, 4, 8, 16)
cut[5] = (273, 4, 1, 100000)
(out / "strip_past_end.tif").write_bytes(classic(cut, b""))
(out / "cut_directory.tif").write_bytes((out / "u16_big_endian.tif").read_bytes()[:20])
(out / "not_a_tiff.tif").write_bytes(b"this is not an image\n")

# Predictors with compressions that libtiff does not predict for (none,
# PackBits), and with one that it does (Deflate): the loader applies them.
def predicted(bits, predictor, compression, pixels, fmt=1, width=4, height=2):
    entries = strip_entries(width, height, bits, len(pixels), fmt)
    entries[3] = (259, 3, 1, compression)
    entries.insert(9, (317, 3, 1, predictor))
    return classic(entries, pixels)


diffs = struct.pack("<8H", 100, 1, 1, 65535, 7, 0, 0, 2)
(out / "u16_predictor2_none.tif").write_bytes(predicted(16, 2, 1, diffs))
(out / "u16_predictor2_packbits.tif").write_bytes(predicted(16, 2, 32773, bytes([15]) + diffs))
planes = bytes([0x3F, 0, 0x80, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0])  # byte planes, already differenced
(out / "f32_predictor3_none.tif").write_bytes(predicted(32, 3, 1, planes * 2, fmt=3))
(out / "u8_predictor2_packbits_runs.tif").write_bytes(predicted(8, 2, 32773, bytes([0xF9, 1]), width=4, height=2))
write("u16_predictor2_deflate.tif", np.arange(24, dtype=np.uint16).reshape(4, 6) * 300, compression="zlib",
      predictor=True)
# Declared sizes against what the file holds: a 16384 x 8192 Deflate image
# from 62 bytes, and a compressed strip whose byte count runs past the end.
bomb = strip_entries(16384, 8192, 8, 62)
bomb[3] = (259, 3, 1, 8)
(out / "deflate_declares_more_than_it_holds.tif").write_bytes(classic(bomb, b"x\x9c" + b"\0" * 60))
past = strip_entries(4, 4, 8, 100000)
past[3] = (259, 3, 1, 8)
(out / "deflate_strip_count_past_end.tif").write_bytes(classic(past, b"x\x9c" + b"\0" * 14))
