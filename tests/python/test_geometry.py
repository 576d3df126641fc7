"""Per-pixel geometry, corrections and radial units of an Integrator, against numpy formulas."""
import math

import numpy as np
import pytest

import quelvane
from conftest import CENTRED, TILTED, UNTILTED, assert_same_result

RANGE_WIDENING = 2.220446049250313e-15

GEOMETRIES = pytest.mark.parametrize("poni", [UNTILTED, TILTED], ids=["untilted", "tilted"])


def lab_angles(poni, p1, p2):
    """Two-theta and chi of detector points given in pixel units (integers on pixel edges)."""
    a = p1 * poni["pixel1"] - poni["poni1"]
    b = p2 * poni["pixel2"] - poni["poni2"]
    c1, s1 = math.cos(poni["rot1"]), math.sin(poni["rot1"])
    c2, s2 = math.cos(poni["rot2"]), math.sin(poni["rot2"])
    c3, s3 = math.cos(poni["rot3"]), math.sin(poni["rot3"])
    L = poni["distance"]
    t1 = a * c2 * c3 + b * (c3 * s1 * s2 - c1 * s3) - L * (c1 * c3 * s2 + s1 * s3)
    t2 = a * c2 * s3 + b * (c1 * c3 + s1 * s2 * s3) - L * (c1 * s2 * s3 - c3 * s1)
    t3 = a * s2 - b * c2 * s1 + L * c1 * c2
    return np.arctan2(np.sqrt(t1 * t1 + t2 * t2), t3), np.arctan2(t1, t2)


def pixel_angles(poni, rows, cols):
    i, j = np.meshgrid(np.arange(rows) + 0.5, np.arange(cols) + 0.5, indexing="ij")
    return lab_angles(poni, i.ravel(), j.ravel())


def to_unit(two_theta, unit, wavelength):
    if unit == "2th_rad":
        return two_theta
    if unit == "2th_deg":
        return np.degrees(two_theta)
    scale = 1e10 if unit == "q_A^-1" else 1e9
    return 4 * math.pi * np.sin(two_theta / 2) / (wavelength * scale)


def solid_angle(poni, rows, cols):
    i, j = np.meshgrid(np.arange(rows) + 0.5, np.arange(cols) + 0.5, indexing="ij")
    a = i.ravel() * poni["pixel1"] - poni["poni1"]
    b = j.ravel() * poni["pixel2"] - poni["poni2"]
    L = poni["distance"]
    return (L / np.sqrt(a * a + b * b + L * L)) ** 3


def polarization(two_theta, chi, factor):
    u = np.cos(two_theta) ** 2
    return 0.5 * (1 + u - factor * np.cos(2 * chi) * (1 - u))


def histogram_oracle(radial, values, n_bins):
    """Mean of the values per bin over the automatic range, as the histogram method bins."""
    lo, hi = radial.min(), radial.max()
    width = (hi + RANGE_WIDENING - lo) / n_bins
    index = np.clip(np.floor((radial - lo) / width), 0, n_bins - 1).astype(int)
    sums = np.bincount(index, weights=values, minlength=n_bins)
    counts = np.bincount(index, minlength=n_bins)
    mean = np.divide(sums, counts, out=np.zeros(n_bins), where=counts > 0)
    return lo + (np.arange(n_bins) + 0.5) * width, mean


def arrays(ai, rows, cols):
    return {k: np.array(v) for k, v in ai._geometry_arrays(rows, cols).items()}


@GEOMETRIES
@pytest.mark.parametrize("factor", [None, 0.0, 0.9, -0.5])
def test_per_pixel_arrays_match_formulas(poni, factor):
    rows, cols = 13, 17
    ai = quelvane.Integrator.from_poni_dict(poni, polarization_factor=factor)
    got = arrays(ai, rows, cols)
    two_theta, chi = pixel_angles(poni, rows, cols)
    np.testing.assert_allclose(got["two_theta"], two_theta, rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(got["chi"], chi, rtol=1e-13, atol=1e-15)
    np.testing.assert_array_equal(got["radial"], got["two_theta"])
    np.testing.assert_allclose(got["solid_angle"], solid_angle(poni, rows, cols), rtol=1e-14)
    expected_pol = np.ones(rows * cols) if factor is None else polarization(two_theta, chi, factor)
    np.testing.assert_allclose(got["polarization"], expected_pol, rtol=1e-13)
    np.testing.assert_array_equal(got["correction"], got["polarization"] * got["solid_angle"])


def test_correction_edge_values():
    # Pixel (1, 1) sits exactly on the point of normal incidence of an untilted detector.
    px = 2.0 ** -13  # exact binary values, so the offsets of pixel (1, 1) are exactly zero
    poni = {"pixel1": px, "pixel2": px, "distance": 0.1, "poni1": 1.5 * px, "poni2": 1.5 * px}
    got = arrays(quelvane.Integrator.from_poni_dict(poni, polarization_factor=0.0), 3, 3)
    assert got["two_theta"][4] == 0.0 and got["chi"][4] == 0.0
    assert got["solid_angle"][4] == 1.0 and got["polarization"][4] == 1.0
    # Without a factor the correction is the solid angle exactly.
    plain = arrays(quelvane.Integrator.from_poni_dict(poni), 3, 3)
    np.testing.assert_array_equal(plain["correction"], plain["solid_angle"])


@GEOMETRIES
@pytest.mark.parametrize("unit", ["2th_rad", "2th_deg", "q_A^-1", "q_nm^-1"])
def test_radial_array_in_every_unit(poni, unit):
    ai = quelvane.Integrator.from_poni_dict(poni, unit=unit)
    got = arrays(ai, 9, 11)
    np.testing.assert_allclose(got["radial"], to_unit(got["two_theta"], unit, poni["wavelength"]), rtol=1e-14)
    # Changing the unit afterwards rebuilds the radial array only.
    ai.set_unit("2th_deg")
    again = arrays(ai, 9, 11)
    np.testing.assert_allclose(again["radial"], np.degrees(got["two_theta"]), rtol=1e-14)
    assert ai._build_counts()["geometry"] == 1


@GEOMETRIES
@pytest.mark.parametrize("unit", ["2th_rad", "2th_deg", "q_A^-1", "q_nm^-1"])
def test_histogram_integration_of_ring_image(poni, unit):
    rows, cols = 40, 30
    ai = quelvane.Integrator.from_poni_dict(poni, method="histogram", unit=unit, polarization_factor=0.5)
    geo = arrays(ai, rows, cols)
    radial = geo["radial"]
    span = radial.max() - radial.min()
    # A ring pattern in the chosen unit, multiplied by the correction the integrator divides out.
    signal = 10 + 5 * np.cos(2 * math.pi * (radial - radial.min()) / (span / 3))
    image = (signal * geo["correction"]).reshape(rows, cols)
    result = ai.integrate1d(image, 25)
    centres, mean = histogram_oracle(radial, signal, 25)
    np.testing.assert_allclose(result.radial, centres, rtol=1e-12)
    np.testing.assert_allclose(result.intensity, mean, rtol=1e-12)


def test_geometry_cached_per_shape():
    ai = quelvane.Integrator.from_poni_dict(UNTILTED, method="histogram")
    ai.integrate1d(np.ones((100, 100)), 10)
    ai.integrate1d(np.ones((100, 100)), 20)
    assert ai._build_counts()["geometry"] == 1
    ai.integrate1d(np.ones((50, 200)), 10)  # same pixel count, other shape
    assert ai._build_counts()["geometry"] == 2


def test_polarization_change_recomputes_correction_only():
    ai = quelvane.Integrator.from_poni_dict(TILTED, method="counting")
    image = np.full((20, 20), 3.0)
    before = ai.integrate1d(image, 10).intensity
    ai.set_polarization_factor(0.9)
    after = ai.integrate1d(image, 10).intensity
    assert ai._build_counts() == {"geometry": 1, "lut_1d": 1, "lut_2d": 0}
    assert before != after
    ai.set_polarization_factor(None)
    assert ai.integrate1d(image, 10).intensity == before


def test_large_image_histogram():
    ai = quelvane.Integrator.from_poni_dict(
        {"pixel1": 7.5e-5, "pixel2": 7.5e-5, "distance": 0.2, "poni1": 0.08, "poni2": 0.07,
         "rot1": 0.01, "wavelength": 1e-10}, method="histogram")
    image = np.random.default_rng(3).poisson(100, (2048, 2048)).astype(np.float64)
    first = ai.integrate1d(image, 1000, errors=True)
    assert len(first.intensity) == 1000 and all(math.isfinite(v) for v in first.intensity)
    second = ai.integrate1d(image, 1000)
    assert ai._build_counts()["geometry"] == 1
    assert second.intensity == first.intensity


def test_q_unit_without_wavelength():
    poni = dict(UNTILTED, wavelength=0.0)
    ai = quelvane.Integrator.from_poni_dict(poni, method="histogram")
    image = np.arange(12.0).reshape(3, 4)
    ai.set_unit("q_A^-1")  # no geometry yet: accepted
    assert ai.get_unit() == "q_A^-1"
    with pytest.raises(ValueError, match="^Wavelength must be positive for q conversion$"):
        ai.integrate1d(image, 4)
    # The failed build left nothing behind: back in degrees everything works.
    ai.set_unit("2th_deg")
    deg = ai.integrate1d(image, 4)
    counts = ai._build_counts()
    # Once arrays exist, the failing unit change leaves unit, arrays and caches as they were.
    with pytest.raises(ValueError, match="^Wavelength must be positive for q conversion$"):
        ai.set_unit("q_nm^-1")
    assert ai.get_unit() == "2th_deg"
    assert ai.integrate1d(image, 4).radial == deg.radial
    assert ai._build_counts() == counts


LATE_CHI_CALLS = {
    "2d": lambda ai, image: ai.integrate2d(image, 12, 16),
    "sector": lambda ai, image: ai.integrate1d(image, 12, azimuthal_range=(-1.0, 1.5)),
    "azimuthal": lambda ai, image: ai.integrate_azimuthal(image, 16, (0.0, 1.0)),
    "polarization": lambda ai, image: (ai.set_polarization_factor(0.9), ai.integrate1d(image, 12))[1],
}


@pytest.mark.parametrize("method", ["histogram", "counting", "pixel_split", "supersampled"])
@pytest.mark.parametrize("call", list(LATE_CHI_CALLS))
def test_chi_of_every_pixel_built_late_gives_the_same_results(method, call):
    """A plain 1-D call leaves the chi of every pixel out; the calls that read it later (or, for
    pixel splitting and supersampling in 2-D, the few centre values they need) give what they give when it was there
    from the start. The beam centre lies inside the image, so pixels straddle the chi seam."""
    image = np.random.default_rng(5).random((20, 24)) + 1.0
    late = quelvane.Integrator.from_poni_dict(CENTRED, method=method)
    late.integrate1d(image, 12)
    early = quelvane.Integrator.from_poni_dict(CENTRED, method=method)
    early._geometry_arrays(20, 24)
    assert_same_result(LATE_CHI_CALLS[call](late, image), LATE_CHI_CALLS[call](early, image))
    assert late._build_counts()["geometry"] == 1
