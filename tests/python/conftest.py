import importlib.util
import pathlib
import sys

import numpy as np
import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
REAL_DATA = REPO.parent / "shared" / "real-data"

# ---------------------------------------------------------------- geometries
# PONI dicts shared by the test modules (metres and radians). Modules take
# them with `from conftest import ...` and derive their variants with dict(...).

# Untilted 0.1 mm pixels 10 cm from the sample, the beam just inside the corner
# of a small image.
GEOMETRY = {
    "pixel1": 1e-4, "pixel2": 1e-4, "distance": 0.1, "poni1": 0.0012, "poni2": 0.0011,
    "rot1": 0.0, "rot2": 0.0, "rot3": 0.0, "wavelength": 1e-10,
}
# Slightly tilted and closer: the geometry of the batch and stream tests.
BATCH_GEOMETRY = {
    "pixel1": 1e-4, "pixel2": 1e-4, "distance": 0.08, "poni1": 0.0011, "poni2": 0.0023,
    "rot1": 0.01, "rot2": -0.02, "rot3": 0.0, "wavelength": 1e-10,
}
# Rectangular pixels, checked against numpy formulas untilted and tilted.
UNTILTED = {"pixel1": 1e-4, "pixel2": 1.2e-4, "distance": 0.1, "poni1": 6.05e-4, "poni2": 5.4e-4,
            "rot1": 0.0, "rot2": 0.0, "rot3": 0.0, "wavelength": 1e-10}
TILTED = dict(UNTILTED, rot1=0.05, rot2=-0.08, rot3=0.3, wavelength=7.3e-11)
# The point of normal incidence lies inside the image, so chi covers the full circle.
CENTRED = dict(TILTED, poni1=1.1e-3, poni2=1.3e-3, rot1=0.002, rot2=-0.003)


# ---------------------------------------------------------------- helpers

def load_module(name, path):
    """A module from a file outside the package (scripts/, examples/), loaded once."""
    if name not in sys.modules:
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    return sys.modules[name]


def sample_generator():
    """scripts/make_sample_data.py: the forward model that renders the sample images."""
    return load_module("make_sample_data", REPO / "scripts" / "make_sample_data.py")


def write_tiffs(folder, images):
    """Writes the images to folder/frame0.tif, frame1.tif, ... as they are (so they load flipped:
    see `stored`) and returns the paths as strings."""
    import tifffile

    out = []
    for i, image in enumerate(images):
        out.append(str(folder / f"frame{i}.tif"))
        tifffile.imwrite(out[-1], image)
    return out


def stored(path):
    """The frame the loader makes of a TIFF file: rows bottom first."""
    import tifffile

    return np.ascontiguousarray(np.flipud(tifffile.imread(path)), dtype=np.float64)


def assert_same_result(got, want):
    """Two IntegrationResults hold the same arrays and counts, exactly (NaN equal to NaN)."""
    for name in ("intensity", "radial", "errors", "azimuthal_std", "n_radial", "n_azimuthal"):
        a, b = getattr(got, name), getattr(want, name)
        assert (a is None) == (b is None), name
        if a is not None:
            np.testing.assert_array_equal(a, b, err_msg=name)


# ---------------------------------------------------------------- fixtures

@pytest.fixture(scope="session")
def real_data():
    """Folder of measured calibrant images beside the checkout; tests skip without it."""
    if not REAL_DATA.is_dir():
        pytest.skip("real detector images are not available")
    return REAL_DATA


@pytest.fixture
def integrator():
    """A fresh default Integrator on BATCH_GEOMETRY (modules may define their own)."""
    import quelvane

    return quelvane.Integrator.from_poni_dict(BATCH_GEOMETRY)


@pytest.fixture
def paths(tmp_path, images):
    """The module's `images` fixture written to TIFF files by `write_tiffs`."""
    return write_tiffs(tmp_path, images)
