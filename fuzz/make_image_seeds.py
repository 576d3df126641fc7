#!/usr/bin/env python3
"""Writes the seed files of the cbf_fuzz and edf_fuzz targets into
fuzz/corpus/cbf and fuzz/corpus/edf. The files are committed, so this is only
needed to change them."""
import gzip
import pathlib
import struct

root = pathlib.Path(__file__).resolve().parent / "corpus"


def byte_offset(values):
    out, previous = bytearray(), 0
    for value in values:
        delta, previous = value - previous, value
        if -127 <= delta <= 127:
            out += struct.pack("<b", delta)
        elif -32767 <= delta <= 32767:
            out += b"\x80" + struct.pack("<h", delta)
        elif -2**31 < delta < 2**31:
            out += b"\x80\x00\x80" + struct.pack("<i", delta)
        else:
            out += b"\x80\x00\x80\x00\x00\x00\x80" + struct.pack("<q", delta)
    return bytes(out)


def cbf(rows, cols, values, element="signed 32-bit integer", data=None, size=None):
    data = byte_offset(values) if data is None else data
    size = len(data) if size is None else size
    header = (
        "###CIF: CBF1.5\r\ndata_seed\r\n_array_data.header_contents\r\n;\r\n# Detector: seed\r\n;\r\n"
        "_array_data.data\r\n;\r\n--CIF-BINARY-FORMAT-SECTION--\r\n"
        'Content-Type: application/octet-stream;\r\n     conversions="x-CBF_BYTE_OFFSET"\r\n'
        f"X-Binary-Size: {size}\r\nX-Binary-Element-Type: \"{element}\"\r\n"
        "X-Binary-Element-Byte-Order: LITTLE_ENDIAN\r\n"
        f"X-Binary-Number-of-Elements: {rows * cols}\r\nX-Binary-Size-Fastest-Dimension: {cols}\r\n"
        f"X-Binary-Size-Second-Dimension: {rows}\r\n\r\n").encode()
    return header + b"\x0c\x1a\x04\xd5" + data + b"\r\n--CIF-BINARY-FORMAT-SECTION----\r\n;\r\n"


def edf(rows, cols, data, kind="SignedInteger", order="LowByteFirst", **extra):
    keys = {"HeaderID": "EH:000001:000000:000000", "ByteOrder": order, "DataType": kind, "Dim_1": cols,
            "Dim_2": rows, "Size": len(data), **extra}
    text = "{\n" + "".join(f"{k} = {v} ;\n" for k, v in keys.items())
    return (text + " " * (-(len(text) + 2) % 512) + "}\n").encode() + data


(root / "cbf").mkdir(parents=True, exist_ok=True)
(root / "edf").mkdir(parents=True, exist_ok=True)
escapes = [0, 5, -1, -2, 30000, 2_000_000, 2**31 - 1, -2**31, 7, 8, 9, 10]
(root / "cbf" / "i32_every_escape.cbf").write_bytes(cbf(3, 4, escapes))
(root / "cbf" / "u16_wraps.cbf").write_bytes(cbf(2, 2, [0, 65535, 65536, -1], element="unsigned 16-bit integer"))
(root / "cbf" / "truncated.cbf").write_bytes(cbf(3, 4, escapes, data=byte_offset(escapes)[:-5]))
(root / "cbf" / "declares_16384_squared.cbf").write_bytes(cbf(16384, 16384, [1, 2, 3]))
(root / "cbf" / "size_past_end.cbf").write_bytes(cbf(3, 4, escapes, size=10**6))

ramp = struct.pack("<6i", -2, -1, 0, 1, 2, 3)
(root / "edf" / "i32_little.edf").write_bytes(edf(2, 3, ramp))
(root / "edf" / "f64_big.edf").write_bytes(edf(1, 2, struct.pack(">2d", 0.5, -1e300), "DoubleValue", "HighByteFirst"))
(root / "edf" / "u8_gzip.edf.gz").write_bytes(gzip.compress(edf(2, 2, bytes([0, 1, 2, 255]), "UnsignedByte")))
(root / "edf" / "declares_16384_squared.edf").write_bytes(edf(16384, 16384, b"\0" * 8, "UnsignedByte"))
(root / "edf" / "gzip_declares_more.edf.gz").write_bytes(gzip.compress(edf(8192, 8192, b"", "UnsignedByte")))
(root / "edf" / "not_closed.edf").write_bytes(b"{\nDim_1 = 2 ;\nDim_2 = 2 ;\n")
