"""The sample-data generator: d-spacings from lattice parameters, the rendered
image's geometry and row order, and reproducibility of the shipped files."""

import hashlib
import math

import numpy as np
import pytest

from conftest import REPO, sample_generator

DATA = REPO / "data"
gen = sample_generator()
CAL = {c.name: c for c in gen.CALIBRANTS}


def first_rings(name, n):
    return [(r.hkl, r.d) for r in gen.rings(CAL[name])[:n]]


@pytest.mark.parametrize(
    "name, expected",
    [
        ("LaB6", [(1, 0, 0), (1, 1, 0), (1, 1, 1), (2, 0, 0), (2, 1, 0)]),
        ("CeO2", [(1, 1, 1), (2, 0, 0), (2, 2, 0), (3, 1, 1), (2, 2, 2)]),
        # diamond: (200), (222) and (420) are forbidden
        ("Si", [(1, 1, 1), (2, 2, 0), (3, 1, 1), (4, 0, 0), (3, 3, 1), (4, 2, 2)]),
    ],
)
def test_first_reflections_follow_the_lattice(name, expected):
    got = first_rings(name, len(expected))
    assert [hkl for hkl, _ in got] == expected
    a = CAL[name].a
    for (h, k, l), d in got:
        assert d == pytest.approx(a / math.sqrt(h * h + k * k + l * l), rel=1e-12)


@pytest.mark.parametrize(
    "name, hkl, allowed",
    [
        ("CeO2", (1, 0, 0), False),
        ("CeO2", (2, 1, 0), False),
        ("CeO2", (2, 0, 0), True),
        ("Si", (2, 0, 0), False),
        ("Si", (2, 2, 2), False),
        ("Si", (4, 2, 0), False),
        ("Si", (4, 0, 0), True),
        ("Si", (5, 3, 1), True),
        ("LaB6", (2, 1, 0), True),
    ],
    ids=lambda v: "".join(map(str, v)) if isinstance(v, tuple) else str(v),
)
def test_reflection_conditions(name, hkl, allowed):
    assert CAL[name].allows(*hkl) is allowed


def test_coincident_families_merge_with_summed_multiplicity():
    # LaB6: (300) and (221) share h^2 + k^2 + l^2 = 9: 6 + 24 reflections.
    ring = next(r for r in gen.rings(CAL["LaB6"]) if r.hkl == (3, 0, 0))
    assert ring.other_families == ((2, 2, 1),)
    assert ring.multiplicity == 30


@pytest.mark.parametrize("name", sorted(CAL))
def test_d_files_are_descending_and_readable_by_the_module(name):
    path = DATA / "calibrants" / f"{name}.D"
    values = [float(line.split()[0]) for line in path.read_text().splitlines()
              if line.strip() and not line.startswith("#")]
    assert values == sorted(values, reverse=True)
    assert len(values) == len(set(values))
    quelvane = pytest.importorskip("quelvane")
    if not hasattr(quelvane, "Calibrant"):
        pytest.skip("quelvane.Calibrant is not built")
    cal = quelvane.Calibrant.from_file(str(path))
    assert cal.name == name
    assert cal.d_spacings == values


def test_beam_centre_is_where_two_theta_vanishes():
    g = gen.TRUE_GEOMETRY
    row, col = g.beam_centre()
    t1, t2, t3 = g.lab_position((row + 0.5) * g.pixel1 - g.poni1,
                                (col + 0.5) * g.pixel2 - g.poni2)
    assert math.hypot(t1, t2) < 1e-12 and t3 > 0


def test_rings_lie_at_the_bragg_angles_in_the_loaded_row_order():
    image = gen.read_tiff(DATA / "sample" / "LaB6.tif").astype(np.float64)
    mask = gen.read_tiff(DATA / "sample" / "LaB6_mask.tif")
    tth, _ = gen.TRUE_GEOMETRY.two_theta_chi(image.shape)
    ring0 = gen.bragg_two_theta(gen.rings(CAL["LaB6"])[0].d, gen.TRUE_GEOMETRY.wavelength)
    on_ring = (np.abs(tth - ring0) < 0.3 * gen.RING_SIGMA) & (mask == 0)
    off_ring = (np.abs(tth - ring0 - 6 * gen.RING_SIGMA) < 0.3 * gen.RING_SIGMA) & (mask == 0)
    assert image[on_ring].mean() > 10 * image[off_ring].mean()
    # Read without the flip the rings miss the predicted positions.
    stored = np.flipud(image)
    assert stored[on_ring].mean() < 0.5 * image[on_ring].mean()
    # Masked pixels: every module gap and the beam-stop shadow.
    assert np.all(mask[image < 0] == 1)
    row, col = (round(v) for v in gen.TRUE_GEOMETRY.beam_centre())
    assert mask[row, col] == 1


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def test_generation_is_reproducible_and_matches_the_shipped_files(tmp_path):
    first, second = tmp_path / "a", tmp_path / "b"
    gen.generate(first)
    gen.generate(second)
    for path in sorted(second.rglob("*")):
        if path.is_file():
            rel = path.relative_to(second)
            assert sha256(path) == sha256(first / rel), rel
    # Text files are shipped byte for byte; images are compared by content,
    # since the TIFF container may be laid out differently by other versions.
    for rel in ["calibrants/LaB6.D", "calibrants/CeO2.D", "calibrants/Si.D",
                "sample/LaB6.poni"]:
        assert (first / rel).read_bytes() == (DATA / rel).read_bytes(), rel
    for rel in ["sample/LaB6.tif", "sample/LaB6_mask.tif"]:
        assert np.array_equal(gen.read_tiff(first / rel), gen.read_tiff(DATA / rel)), rel


def test_module_integrates_the_sample_with_peaks_at_the_ring_angles():
    quelvane = pytest.importorskip("quelvane")
    if not hasattr(quelvane, "Integrator"):
        pytest.skip("quelvane.Integrator is not built")
    integrator = quelvane.Integrator(str(DATA / "sample" / "LaB6.poni"))
    integrator.set_mask(str(DATA / "sample" / "LaB6_mask.tif"))
    result = integrator.integrate1d(str(DATA / "sample" / "LaB6.tif"), 3000)
    radial, intensity = np.asarray(result.radial), np.asarray(result.intensity)
    step = radial[1] - radial[0]
    expected = [gen.bragg_two_theta(r.d, gen.TRUE_GEOMETRY.wavelength)
                for r in gen.rings(CAL["LaB6"])[:6]]
    for tth in expected:
        window = np.abs(radial - tth) < 5 * gen.RING_SIGMA
        peak = radial[window][np.argmax(intensity[window])]
        assert abs(peak - tth) <= 1.5 * step
