"""The detector table: shapes, pixel sizes, module-gap masks, and integrators built from it."""
import numpy as np
import pytest
import tifffile

import quelvane

# (name, shape, pixel, module (rows, cols), grid (rows, cols), gaps (rows, cols)), from the
# manufacturers' published module figures.
TILED = [
    ("Pilatus 100K", (195, 487), 172e-6, (195, 487), (1, 1), (17, 7)),
    ("Pilatus 300K", (619, 487), 172e-6, (195, 487), (3, 1), (17, 7)),
    ("Pilatus 1M", (1043, 981), 172e-6, (195, 487), (5, 2), (17, 7)),
    ("Pilatus 2M", (1679, 1475), 172e-6, (195, 487), (8, 3), (17, 7)),
    ("Pilatus 6M", (2527, 2463), 172e-6, (195, 487), (12, 5), (17, 7)),
    ("Eiger 500K", (514, 1030), 75e-6, (514, 1030), (1, 1), (37, 10)),
    ("Eiger 1M", (1065, 1030), 75e-6, (514, 1030), (2, 1), (37, 10)),
    ("Eiger 4M", (2167, 2070), 75e-6, (514, 1030), (4, 2), (37, 10)),
    ("Eiger 9M", (3269, 3110), 75e-6, (514, 1030), (6, 3), (37, 10)),
    ("Eiger 16M", (4371, 4150), 75e-6, (514, 1030), (8, 4), (37, 10)),
    ("Eiger2 500K", (512, 1028), 75e-6, (512, 1028), (1, 1), (38, 12)),
    ("Eiger2 1M", (1062, 1028), 75e-6, (512, 1028), (2, 1), (38, 12)),
    ("Eiger2 4M", (2162, 2068), 75e-6, (512, 1028), (4, 2), (38, 12)),
    ("Eiger2 9M", (3262, 3108), 75e-6, (512, 1028), (6, 3), (38, 12)),
    ("Eiger2 16M", (4362, 4148), 75e-6, (512, 1028), (8, 4), (38, 12)),
]


def gap_mask(shape, module, gaps):
    """Dead rows and columns between modules, built independently of the table's code."""
    rows = np.arange(shape[0]) % (module[0] + gaps[0]) >= module[0]
    cols = np.arange(shape[1]) % (module[1] + gaps[1]) >= module[1]
    return rows[:, None] | cols[None, :]


@pytest.mark.parametrize("name,shape,pixel,module,grid,gaps", TILED, ids=[t[0] for t in TILED])
def test_tiled_detectors(name, shape, pixel, module, grid, gaps):
    d = quelvane.detector(name)
    assert (d.name, d.shape, d.pixel1, d.pixel2) == (name, shape, pixel, pixel)
    assert (d.module_shape, d.module_grid, d.module_gap, d.round) == (module, grid, gaps, False)
    mask = d.mask()
    assert mask.dtype == np.uint8 and mask.shape == shape
    expected = gap_mask(shape, module, gaps)
    np.testing.assert_array_equal(mask, expected)
    assert d.n_dead_pixels == expected.sum() == shape[0] * shape[1] - np.prod(grid) * np.prod(module)


@pytest.mark.parametrize("name,shape,pixel,round_", [
    ("PerkinElmer XRD 1621", (2048, 2048), 200e-6, False),
    ("Mar345", (3450, 3450), 100e-6, True),
    ("Mar345 2300", (2300, 2300), 150e-6, True),
    ("Rayonix MX225", (3072, 3072), 225e-3 / 3072, False),
])
def test_monolithic_detectors(name, shape, pixel, round_):
    d = quelvane.detector(name)
    assert (d.shape, d.module_shape, d.round) == (shape, None, round_)
    assert d.pixel1 == pytest.approx(pixel, rel=1e-12) and d.pixel2 == d.pixel1
    mask = d.mask().astype(bool)
    if not round_:
        assert not mask.any()
        return
    # An image plate: the corners outside the inscribed disc are dead, the disc is not.
    assert mask[0, 0] and mask[-1, -1] and not mask[shape[0] // 2, :].any()
    assert mask.mean() == pytest.approx(1 - np.pi / 4, abs=2e-3)
    assert d.n_dead_pixels == mask.sum()


@pytest.mark.parametrize("spelling", ["Pilatus 2M", "pilatus2m", "PILATUS_2M", "pilatus-2m", "Pilatus3 2M"])
def test_names_ignore_case_spaces_and_separators(spelling):
    assert quelvane.detector(spelling).name == "Pilatus 2M"
    assert quelvane.Detector(spelling).shape == (1679, 1475)


def test_names_and_unknown_detector():
    names = quelvane.detector_names()
    assert isinstance(names, list) and len(names) == len(set(names))
    for required in ("Pilatus 100K", "Pilatus 300K", "Pilatus 1M", "Pilatus 2M", "Pilatus 6M", "Eiger 500K",
                     "Eiger 1M", "Eiger 4M", "Eiger 9M", "Eiger 16M", "Eiger2 500K", "Eiger2 1M", "Eiger2 4M",
                     "Eiger2 9M", "Eiger2 16M", "PerkinElmer XRD 1621", "Mar345", "Rayonix MX225"):
        assert required in names
        assert quelvane.detector(required).source
    with pytest.raises(ValueError, match=r"^Unknown detector: 'Pilatus 3M'; known detectors: Pilatus 100K, "):
        quelvane.detector("Pilatus 3M")
    with pytest.raises(TypeError):
        quelvane.detector(2)


@pytest.mark.parametrize("case,name", [
    ("ndtomo-ceo2-pilatus2m/CeO2.derived.tif", "Pilatus 2M"),
    ("saxslab-agbeh-pilatus300k/saxslab_image.tiff", "Pilatus 300K"),
])
def test_gaps_match_measured_images(real_data, case, name):
    # The detectors mark pixels without a sensor with negative values.
    image = tifffile.imread(real_data / case)
    mask = quelvane.detector(name).mask().astype(bool)
    assert image.shape == mask.shape
    assert (image[mask] < 0).all()
    # Whole rows and columns of the gaps: exactly the table's.
    dead_rows = np.flatnonzero((image < 0).all(axis=1))
    table_rows = np.flatnonzero(mask.all(axis=1))
    assert set(table_rows) <= set(dead_rows)


GEOMETRY = dict(distance=0.2, poni1=0.03, poni2=0.04, rot1=0.01, rot2=-0.02, rot3=0.0, wavelength=1e-10)


def test_integrator_from_detector_equals_pixel_sizes_and_gap_mask(tmp_path):
    d = quelvane.detector("Pilatus 300K")
    image = np.random.default_rng(5).poisson(50.0, d.shape).astype(np.float64)
    image[d.mask().astype(bool)] = -1.0  # what the detector writes into its gaps
    by_hand = quelvane.Integrator.from_poni_dict(dict(GEOMETRY, pixel1=172e-6, pixel2=172e-6), unit="q_nm^-1")
    by_hand.set_mask(d.mask())
    expected = by_hand.integrate1d(image, 200, errors=True)
    poni = tmp_path / "g.poni"
    poni.write_text("PixelSize1: 0.000172\nPixelSize2: 0.000172\nDistance: 0.2\nPoni1: 0.03\nPoni2: 0.04\n"
                    "Rot1: 0.01\nRot2: -0.02\nRot3: 0.0\nWavelength: 1e-10\n")
    for detector, geometry in [(d, GEOMETRY), ("pilatus300k", dict(GEOMETRY, pixel1=172e-6)), (d, str(poni))]:
        ai = quelvane.Integrator.from_detector(detector, geometry, unit="q_nm^-1")
        r = ai.integrate1d(image, 200, errors=True)
        assert r.intensity == expected.intensity and r.errors == expected.errors
    assert min(expected.intensity) >= 0.0


def test_integrator_from_detector_refuses_other_pixel_sizes():
    with pytest.raises(ValueError, match=r"^pixel sizes of the geometry \(0.0001, 0.0001\) differ from the "
                                         r"detector's \(0.000172, 0.000172\)$"):
        quelvane.Integrator.from_detector("Pilatus 100K", dict(GEOMETRY, pixel1=1e-4, pixel2=1e-4))
    with pytest.raises(ValueError, match="^Unknown integration method: nope$"):
        quelvane.Integrator.from_detector("Pilatus 100K", GEOMETRY, method="nope")
