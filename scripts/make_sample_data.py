#!/usr/bin/env python3
"""Generate the sample data shipped in data/ (and the calibrant files of the CLI).

Everything is computed from physical facts and fixed seeds, so a rerun writes
the same bytes:

* calibrant d-spacing files (.D) for LaB6, CeO2 and Si, computed from their
  cubic lattice parameters and reflection conditions;
* a rendered calibrant image of LaB6 on a 1679 x 1475 pixel detector of
  172 um pixels (8 x 3 modules with gaps), tilted by a few degrees, with a
  beam-stop shadow and Poisson noise;
* the PONI file of the true geometry and a mask TIFF (1 = masked: module gaps
  and beam stop).

Row order of the TIFF files: quelvane's TIFF loader hands the last stored row
out as row 0, so the image is written upside down (``np.flipud``). Loaded by
quelvane -- or read with ``np.flipud(tifffile.imread(path))`` -- pixel
(row i, column j) is the pixel at which the PONI geometry puts the offsets
a = (i + 0.5) * pixel1 - poni1 and b = (j + 0.5) * pixel2 - poni2.

Usage: python scripts/make_sample_data.py [--out DIR]
"""

from __future__ import annotations

import argparse
import math
from dataclasses import dataclass
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent

# ------------------------------------------------------------------ calibrants


@dataclass(frozen=True)
class Cubic:
    """A cubic calibrant: lattice parameter (angstrom) and reflection rule."""

    name: str
    lattice: str
    a: float
    rule: str  # "simple", "fcc" or "diamond"

    def allows(self, h: int, k: int, l: int) -> bool:
        if self.rule == "simple":
            return True
        parities = {h % 2, k % 2, l % 2}
        if len(parities) != 1:  # face-centred: all even or all odd
            return False
        if self.rule == "fcc":
            return True
        # diamond: additionally h + k + l != 4n + 2 when all indices are even
        return not (h % 2 == 0 and (h + k + l) % 4 == 2)


CALIBRANTS = (
    Cubic("LaB6", "simple cubic (Pm-3m), all hkl allowed", 4.15689, "simple"),
    Cubic("CeO2", "fluorite (Fm-3m), h,k,l all even or all odd", 5.4111, "fcc"),
    Cubic(
        "Si",
        "diamond (Fd-3m), fcc rule and h+k+l != 4n+2 when all even",
        5.43094,
        "diamond",
    ),
)

# Shortest d-spacing listed in the .D files (angstrom).
D_MIN = 0.6


@dataclass(frozen=True)
class Ring:
    d: float  # angstrom
    hkl: tuple[int, int, int]  # representative family, h >= k >= l >= 0
    other_families: tuple[tuple[int, int, int], ...]
    multiplicity: int  # all signed, permuted (h, k, l) with this d


def rings(cal: Cubic, d_min: float = D_MIN) -> list[Ring]:
    """Allowed reflections with d >= d_min, descending d (one per h^2+k^2+l^2)."""
    n_max = int((cal.a / d_min) ** 2)
    h_max = int(math.isqrt(n_max))
    families: dict[int, list[tuple[int, int, int]]] = {}
    multiplicity: dict[int, int] = {}
    span = range(-h_max, h_max + 1)
    for h in span:
        for k in span:
            for l in span:
                n = h * h + k * k + l * l
                if n == 0 or n > n_max or not cal.allows(h, k, l):
                    continue
                multiplicity[n] = multiplicity.get(n, 0) + 1
                if h >= k >= l >= 0:
                    families.setdefault(n, []).append((h, k, l))
    out = []
    for n in sorted(families):
        fams = sorted(families[n], reverse=True)
        out.append(Ring(cal.a / math.sqrt(n), fams[0], tuple(fams[1:]), multiplicity[n]))
    return out


def d_file_text(cal: Cubic) -> str:
    lines = [
        f"# {cal.name}: cubic, a = {cal.a} angstrom",
        f"# lattice: {cal.lattice}",
        f"# d-spacings computed from the lattice parameter, down to {D_MIN} angstrom",
        "# columns: d (angstrom)  h k l  multiplicity",
    ]
    for ring in rings(cal):
        h, k, l = ring.hkl
        line = f"{ring.d:.6f}  {h} {k} {l}  {ring.multiplicity}"
        if ring.other_families:
            also = ", ".join(f"{a} {b} {c}" for a, b, c in ring.other_families)
            line += f"  # also {also}"
        lines.append(line)
    return "\n".join(lines) + "\n"


# ------------------------------------------------------------------- geometry


@dataclass(frozen=True)
class Geometry:
    """Detector geometry in the PONI convention (metres, radians)."""

    distance: float
    poni1: float
    poni2: float
    rot1: float
    rot2: float
    rot3: float
    pixel1: float
    pixel2: float
    wavelength: float

    def poni_text(self, comment: str = "") -> str:
        head = f"# {comment}\n" if comment else ""
        return head + (
            f"PixelSize1: {self.pixel1!r}\n"
            f"PixelSize2: {self.pixel2!r}\n"
            f"Distance: {self.distance!r}\n"
            f"Poni1: {self.poni1!r}\n"
            f"Poni2: {self.poni2!r}\n"
            f"Rot1: {self.rot1!r}\n"
            f"Rot2: {self.rot2!r}\n"
            f"Rot3: {self.rot3!r}\n"
            f"Wavelength: {self.wavelength!r}\n"
        )

    def lab_position(self, a, b):
        """Lab-frame (t1, t2, t3) of in-plane offsets (a, b) from the PONI."""
        s1, c1 = math.sin(self.rot1), math.cos(self.rot1)
        s2, c2 = math.sin(self.rot2), math.cos(self.rot2)
        s3, c3 = math.sin(self.rot3), math.cos(self.rot3)
        L = self.distance
        t1 = a * c2 * c3 + b * (c3 * s1 * s2 - c1 * s3) - L * (c1 * c3 * s2 + s1 * s3)
        t2 = a * c2 * s3 + b * (c1 * c3 + s1 * s2 * s3) - L * (c1 * s2 * s3 - c3 * s1)
        t3 = a * s2 - b * c2 * s1 + L * c1 * c2
        return t1, t2, t3

    def two_theta_chi(self, shape: tuple[int, int]):
        """Two-theta and chi (radians) at every pixel centre of an image."""
        rows, cols = shape
        a = (np.arange(rows, dtype=np.float64)[:, None] + 0.5) * self.pixel1 - self.poni1
        b = (np.arange(cols, dtype=np.float64)[None, :] + 0.5) * self.pixel2 - self.poni2
        t1, t2, t3 = self.lab_position(a, b)
        return np.arctan2(np.sqrt(t1 * t1 + t2 * t2), t3), np.arctan2(t1, t2)

    def beam_centre(self) -> tuple[float, float]:
        """Where the direct beam meets the detector, in pixel-index units
        (row, column; the centre of pixel (r, c) is (r, c))."""
        # t1 and t2 are linear in (a, b); the beam axis is t1 = t2 = 0.
        t1_0, t2_0, _ = self.lab_position(0.0, 0.0)
        t1_a, t2_a, _ = self.lab_position(1.0, 0.0)
        t1_b, t2_b, _ = self.lab_position(0.0, 1.0)
        m = np.array([[t1_a - t1_0, t1_b - t1_0], [t2_a - t2_0, t2_b - t2_0]])
        a, b = np.linalg.solve(m, [-t1_0, -t2_0])
        return (a + self.poni1) / self.pixel1 - 0.5, (b + self.poni2) / self.pixel2 - 0.5


def bragg_two_theta(d: float, wavelength_m: float) -> float | None:
    x = wavelength_m * 1e10 / (2.0 * d)
    return 2.0 * math.asin(x) if abs(x) <= 1.0 else None


# ----------------------------------------------------------------- the sample

SHAPE = (1679, 1475)  # rows, columns
PIXEL = 172e-6
# 8 x 3 modules of 195 x 487 pixels; gaps of 17 rows and 7 columns.
MODULE = (195, 487)
GAP = (17, 7)

TRUE_GEOMETRY = Geometry(
    distance=0.2013,
    poni1=0.13891,
    poni2=0.12367,
    rot1=math.radians(2.4),
    rot2=math.radians(-1.7),
    rot3=0.0,
    pixel1=PIXEL,
    pixel2=PIXEL,
    wavelength=0.7e-10,
)

SEED = 20240611
RING_SIGMA = 1.1e-3  # Gaussian width of every ring in two-theta (rad)
PEAK_COUNTS = 2500.0  # height of the strongest ring above background
DEBYE_B = 0.3  # angstrom^2, damping of the high-angle rings
BEAMSTOP_RADIUS_PX = 30.0
BEAMSTOP_ARM_HALF_WIDTH_PX = 8.0
BEAMSTOP_TRANSMISSION = 0.02


def module_gap_mask(shape: tuple[int, int], module=MODULE, gap=GAP) -> np.ndarray:
    """True on the insensitive rows and columns between detector modules."""
    rows, cols = shape
    mask = np.zeros(shape, dtype=bool)
    mask[(np.arange(rows) % (module[0] + gap[0])) >= module[0], :] = True
    mask[:, (np.arange(cols) % (module[1] + gap[1])) >= module[1]] = True
    return mask


def beamstop_mask(shape: tuple[int, int], centre: tuple[float, float],
                  radius: float = BEAMSTOP_RADIUS_PX,
                  arm_half_width: float = BEAMSTOP_ARM_HALF_WIDTH_PX) -> np.ndarray:
    """A disc around the direct beam and its holder running to the right edge."""
    r = np.arange(shape[0])[:, None]
    c = np.arange(shape[1])[None, :]
    disc = (r - centre[0]) ** 2 + (c - centre[1]) ** 2 <= radius**2
    arm = (np.abs(r - centre[0]) <= arm_half_width) & (c >= centre[1])
    return disc | arm


def ring_heights(cal: Cubic, geometry: Geometry, d_min: float = D_MIN):
    """(two-theta, height) of every ring: multiplicity x Lorentz x Debye-Waller."""
    out = []
    for ring in rings(cal, d_min):
        tth = bragg_two_theta(ring.d, geometry.wavelength)
        if tth is None:
            continue
        theta = tth / 2.0
        s = 1.0 / (2.0 * ring.d)  # sin(theta) / lambda
        weight = ring.multiplicity * math.exp(-2.0 * DEBYE_B * s * s)
        weight /= math.sin(theta) ** 2 * math.cos(theta)
        out.append((tth, weight))
    top = max(w for _, w in out)
    return [(tth, PEAK_COUNTS * w / top) for tth, w in out]


def render(geometry: Geometry, shape: tuple[int, int], cal: Cubic, seed: int,
           ring_sigma: float = RING_SIGMA, gaps: bool = True,
           beamstop: bool = True) -> tuple[np.ndarray, np.ndarray]:
    """Render a calibrant image (int32 counts) and its mask (uint8, 1 = masked).

    Arrays are in geometry order: row i, column j is the pixel of offsets
    ((i + 0.5) * pixel1 - poni1, (j + 0.5) * pixel2 - poni2).
    """
    tth, _ = geometry.two_theta_chi(shape)
    # Air and sample scatter: strong near the beam, falling off with angle.
    expected = 12.0 + 60.0 * np.exp(-tth / 0.12)
    for ring_tth, height in ring_heights(cal, geometry):
        near = np.abs(tth - ring_tth) < 8.0 * ring_sigma
        expected[near] += height * np.exp(-0.5 * ((tth[near] - ring_tth) / ring_sigma) ** 2)
    mask = np.zeros(shape, dtype=bool)
    if beamstop:
        shadow = beamstop_mask(shape, geometry.beam_centre())
        expected[shadow] *= BEAMSTOP_TRANSMISSION
        mask |= shadow
    rng = np.random.default_rng(seed)
    image = rng.poisson(expected).astype(np.int32)
    if gaps:
        gap = module_gap_mask(shape)
        image[gap] = -1  # insensitive pixels read -1
        mask |= gap
    return image, mask.astype(np.uint8)


def write_tiff(path: Path, array: np.ndarray) -> None:
    """Write a Deflate-compressed TIFF that quelvane loads as `array`."""
    import tifffile

    tifffile.imwrite(
        path,
        np.ascontiguousarray(np.flipud(array)),
        compression="zlib",
        metadata=None,
        software=False,
        photometric="minisblack",
    )


def read_tiff(path: Path) -> np.ndarray:
    """Read a TIFF in quelvane's row order (the inverse of `write_tiff`)."""
    import tifffile

    return np.ascontiguousarray(np.flipud(tifffile.imread(path)))


def write_text(path: Path, text: str) -> None:
    path.write_bytes(text.encode("utf-8"))


def generate(out: Path) -> list[Path]:
    """Write every sample file below `out`; returns the paths written."""
    written = []
    cal_dir = out / "calibrants"
    cal_dir.mkdir(parents=True, exist_ok=True)
    for cal in CALIBRANTS:
        write_text(cal_dir / f"{cal.name}.D", d_file_text(cal))
        written.append(cal_dir / f"{cal.name}.D")

    sample_dir = out / "sample"
    sample_dir.mkdir(parents=True, exist_ok=True)
    image, mask = render(TRUE_GEOMETRY, SHAPE, CALIBRANTS[0], SEED)
    write_tiff(sample_dir / "LaB6.tif", image)
    write_tiff(sample_dir / "LaB6_mask.tif", mask)
    write_text(
        sample_dir / "LaB6.poni",
        TRUE_GEOMETRY.poni_text("True geometry of the rendered LaB6 sample image"),
    )
    written += [sample_dir / n for n in ("LaB6.tif", "LaB6_mask.tif", "LaB6.poni")]
    return written


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, default=ROOT / "data",
                        help="output directory (default: data/ of the repository)")
    args = parser.parse_args(argv)
    paths = generate(args.out)
    for path in paths:
        print(path)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
