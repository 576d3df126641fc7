"""The Integrator class surface: construction, names, argument checks, docstrings, threads."""
import inspect
import math
import threading

import numpy as np
import pytest

import quelvane
from conftest import GEOMETRY, UNTILTED

tifffile = pytest.importorskip("tifffile")

PONI_TEXT = """# Detector geometry
Distance: 0.1
Poni1: 0.0012
Poni2: 0.0011
Rot1: 0
Rot2: 0
Rot3: 0
PixelSize1: 0.0001
PixelSize2: 0.0001
Wavelength: 1e-10
"""


@pytest.fixture
def poni_path(tmp_path):
    path = tmp_path / "cal.poni"
    path.write_text(PONI_TEXT)
    return str(path)


@pytest.fixture
def ai(poni_path):
    return quelvane.Integrator(poni_path)


IMAGE = np.random.default_rng(8).uniform(0, 5, (20, 24))


def fault_text(excinfo):
    assert not isinstance(excinfo.value, Exception)
    return str(excinfo.value)


def test_file_and_dict_construction_agree(poni_path):
    from_file = quelvane.Integrator(poni_path, method="counting", unit="2th_deg")
    from_dict = quelvane.Integrator.from_poni_dict(GEOMETRY, "counting", None, None, "2th_deg")
    assert type(from_dict) is quelvane.Integrator
    a, b = from_file.integrate1d(IMAGE, 30, True), from_dict.integrate1d(IMAGE, 30, True)
    assert (a.radial, a.intensity, a.errors) == (b.radial, b.intensity, b.errors)


@pytest.mark.parametrize("name, expected", [
    (None, "pixel_split"), ("PIXEL_SPLIT", "pixel_split"), ("PixelSplitting", "pixel_split"), ("ps", "pixel_split"),
    ("Count", "counting"), ("HIST", "histogram"), ("histogram", "histogram"), ("SuperSample", "supersampled"),
])
def test_method_names(name, expected):
    # Each method gives its own pattern; compare with an integrator built with the canonical name.
    reference = quelvane.Integrator.from_poni_dict(UNTILTED, method=expected)
    ai = quelvane.Integrator.from_poni_dict(UNTILTED, method=name)
    assert ai.integrate1d(IMAGE, 17).intensity == reference.integrate1d(IMAGE, 17).intensity


def test_supersampling_count(ai):
    def pattern(integrator):
        return integrator.integrate1d(IMAGE, 17).intensity

    five = quelvane.Integrator.from_poni_dict(UNTILTED, method="supersampled")
    explicit = quelvane.Integrator.from_poni_dict(UNTILTED, method="supersampled", n_ss=5)
    seven = quelvane.Integrator.from_poni_dict(UNTILTED, method="ss", n_ss=7)
    assert pattern(five) == pattern(explicit) != pattern(seven)
    five.set_method("ss", n_ss=7)
    assert pattern(five) == pattern(seven)
    hist = quelvane.Integrator.from_poni_dict(UNTILTED, method="hist")
    five.set_method("hist", n_ss=7)  # n_ss is ignored by other methods
    assert pattern(five) == pattern(hist)


@pytest.mark.parametrize("call, exc, message", [
    (lambda p: quelvane.Integrator(p, method="Splitting"), ValueError, "Unknown integration method: splitting"),
    (lambda p: quelvane.Integrator(p, unit="q_nm-1"), ValueError,
     "Unknown radial unit: q_nm-1. Valid options: 2th_rad, 2th_deg, q_A^-1, q_nm^-1"),
    # Names are folded as in the C++ API: ASCII letters only, the rest echoed as given.
    (lambda p: quelvane.Integrator(p, unit="Q_\u00c5"), ValueError, "Unknown radial unit: q_\u00c5. "),
    (lambda p: quelvane.Integrator(p, method="HIST\u0130"), ValueError, "Unknown integration method: hist\u0130"),
    (lambda p: quelvane.Integrator(p + ".missing"), ValueError, "Failed to load PONI: "),
    (lambda p: quelvane.Integrator(p, radial_range=[0, 1]), TypeError, "argument 'radial_range': "),
    (lambda p: quelvane.Integrator(p, radial_range=(0, 1, 2)), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    (lambda p: quelvane.Integrator(p, n_ss=-1), OverflowError, ""),
    (lambda p: quelvane.Integrator(p, polarization_factor="x"), TypeError, "argument 'polarization_factor': "),
    (lambda p: quelvane.Integrator(b"x.poni"), ValueError, "Failed to load PONI: No such file"),
    (lambda p: quelvane.Integrator(3), TypeError, "argument 'poni_path': "),
    (lambda p: quelvane.Integrator.from_poni_dict([("distance", 1)]), TypeError, "argument 'poni_dict': "),
    (lambda p: quelvane.Integrator.from_poni_dict({"distance": "far"}), TypeError, ""),
])
def test_construction_errors(poni_path, call, exc, message):
    with pytest.raises(exc) as excinfo:
        call(poni_path)
    assert str(excinfo.value).startswith(message)


def test_bad_poni_value(tmp_path):
    path = tmp_path / "bad.poni"
    path.write_text("Distance: far\n")
    with pytest.raises(ValueError) as excinfo:
        quelvane.Integrator(str(path))
    assert str(excinfo.value) == "Failed to load PONI: invalid float literal"


def test_nothing_is_validated_at_construction(poni_path):
    ai = quelvane.Integrator(poni_path, polarization_factor=3.0, radial_range=(0.2, 0.1), n_ss=0)
    assert ai.get_unit() == "2th_rad"


@pytest.mark.parametrize("call, exc, message", [
    (lambda ai: ai.integrate1d(IMAGE, 0), ValueError, "n_points must be positive"),
    (lambda ai: ai.integrate1d("does-not-exist.tif", 0), ValueError, "n_points must be positive"),
    (lambda ai: ai.integrate1d(IMAGE, -1), OverflowError, ""),
    (lambda ai: ai.integrate1d(IMAGE, 10.0), TypeError, "argument 'n_points': "),
    (lambda ai: ai.integrate1d(IMAGE, 10, errors=1), TypeError, "argument 'errors': "),
    (lambda ai: ai.integrate1d(IMAGE, 10, None), TypeError, "argument 'errors': "),
    (lambda ai: ai.integrate1d(IMAGE, 10, False, True), TypeError, ""),  # azimuthal_std is keyword-only
    (lambda ai: ai.integrate1d(b"img.tif", 10), ValueError, "Failed to load TIFF: "),
    (lambda ai: ai.integrate1d(IMAGE.astype(np.complex64), 10), TypeError,
     "argument 'image': failed to extract enum ImageInput"),
    (lambda ai: ai.integrate1d("does-not-exist.tif", 10), ValueError, "Failed to load TIFF: "),
    (lambda ai: ai.integrate2d(IMAGE, 0, 4), ValueError, "n_radial must be positive"),
    (lambda ai: ai.integrate2d(IMAGE, 10, 0), ValueError, "n_azimuthal must be positive"),
    (lambda ai: ai.integrate2d(IMAGE, 0, 0, azimuthal_range=(1.0, 0.0)), ValueError, "n_radial must be positive"),
    (lambda ai: ai.integrate2d(IMAGE, 10, 4, azimuthal_range=(1.0, 1.0)), ValueError,
     "azimuthal_range must satisfy min < max"),
    (lambda ai: ai.integrate2d(IMAGE, 10, 4, azimuthal_range=(0.0, math.inf)), ValueError,
     "azimuthal_range must satisfy min < max"),
    (lambda ai: ai.integrate2d(IMAGE, 10, 4, azimuthal_range=(math.nan, 1.0)), ValueError,
     "azimuthal_range must satisfy min < max"),
    (lambda ai: ai.integrate2d(IMAGE, 10, 4, azimuthal_range=[0, 1]), TypeError, "argument 'azimuthal_range': "),
    (lambda ai: ai.integrate2d(IMAGE, 10, 4, azimuthal_range=(0, 1, 2)), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    (lambda ai: ai.set_method("splitting"), ValueError, "Unknown integration method: splitting"),
    (lambda ai: ai.set_unit("degrees"), ValueError, "Unknown radial unit: degrees."),
    (lambda ai: ai.set_polarization_factor(), TypeError, ""),
    (lambda ai: ai.get_unit(1), TypeError, ""),
])
def test_call_errors(ai, call, exc, message):
    with pytest.raises(exc) as excinfo:
        call(ai)
    assert str(excinfo.value).startswith(message)


def test_array_views_accepted(ai):
    wide = np.ascontiguousarray(np.tile(IMAGE, (1, 2)))
    row = wide[:1, :24]  # a (1, n) view with any row stride is row-major
    assert len(ai.integrate1d(row, 5).intensity) == 5
    column = wide[:, :1]  # a (n, 1) column of a wider array is converted
    assert ai.integrate1d(column, 5).intensity == ai.integrate1d(column.copy(), 5).intensity
    assert len(ai.integrate1d(IMAGE, 10, errors=np.True_).errors) == 10


def test_tiff_path_images(ai, tmp_path):
    path = tmp_path / "frame.tif"
    tifffile.imwrite(path, IMAGE[::-1].astype(np.float32))  # file rows are stored top-down
    from_file = ai.integrate1d(str(path), 12)
    from_array = ai.integrate1d(IMAGE.astype(np.float32).astype(np.float64), 12)
    assert from_file.intensity == from_array.intensity
    rgb = tmp_path / "rgb.tif"
    tifffile.imwrite(rgb, np.zeros((4, 5, 3), dtype=np.uint8), photometric="rgb")
    with pytest.raises(ValueError, match="^Failed to load TIFF: .*does not support the image format"):
        ai.integrate1d(str(rgb), 12)


def test_azimuthal_range_is_a_window(ai):
    # (-pi, pi) in four bins centres the bins on -3pi/4, -pi/4, pi/4, 3pi/4: a pixel set in only
    # one quadrant shows up in exactly one azimuthal bin.
    ai.set_method("counting")
    geo = {k: np.array(v) for k, v in ai._geometry_arrays(*IMAGE.shape).items()}
    quadrant = (geo["chi"] > 0) & (geo["chi"] < math.pi / 2)
    image = np.where(quadrant, 1.0, 0.0).reshape(IMAGE.shape)
    got = np.array(ai.integrate2d(image, 1, 4, azimuthal_range=(-math.pi, math.pi)).intensity)
    assert got[2] > 0 and got[0] == got[1] == got[3] == 0
    shifted = np.array(ai.integrate2d(image, 1, 4, azimuthal_range=(0.0, 2 * math.pi)).intensity)
    assert shifted[0] > 0 and shifted[1] == shifted[2] == shifted[3] == 0


def test_units(ai):
    assert ai.get_unit() == "2th_rad"
    for name, canonical in [("Q_NM", "q_nm^-1"), ("q_a", "q_A^-1"), ("2THETA_DEG", "2th_deg"), ("tth_rad", "2th_rad")]:
        ai.set_unit(name)
        assert ai.get_unit() == canonical
    ai.set_unit("2th_deg")
    deg = np.array(ai.integrate1d(IMAGE, 10).radial)
    ai.set_unit("2th_rad")
    np.testing.assert_allclose(np.radians(deg), ai.integrate1d(IMAGE, 10).radial, rtol=1e-12)


DOC_SUMMARIES = {
    "from_poni_dict": "Create an Integrator from a PONI dictionary.",
    "integrate1d": "Perform 1D radial integration.",
    "integrate2d": "Perform 2D integration.",
    "set_method": "Set the integration method.",
    "set_polarization_factor": "Set the polarization correction factor.",
    "set_unit": "Set the radial unit for integration output.",
    "get_unit": "Get the current radial unit as a string.",
    "set_mask": "Set the mask for the integrator.",
    "clear_mask": "Clear the mask from the integrator.",
    "batch1d": "Perform batch 1D integration.",
    "batch1d_iter": "Perform streaming batch 1D integration.",
    "batch2d": "Perform batch 2D integration with unified result type.",
    "batch2d_iter": "Perform streaming batch 2D integration.",
}
SIGNATURES = {
    "from_poni_dict": "(poni_dict, method=None, polarization_factor=None, n_ss=None, unit=None, radial_range=None)",
    "integrate1d": "(image, n_points, errors=False, *, azimuthal_std=False, normalization_factor=1.0, "
                   "error_model=None, azimuthal_range=None)",
    "integrate2d": "(image, n_radial, n_azimuthal, errors=False, azimuthal_range=None, *, "
                   "normalization_factor=1.0, error_model=None)",
    "set_method": "(method, n_ss=None)",
    "set_polarization_factor": "(polarization_factor)",
    "set_unit": "(unit)",
    "get_unit": "()",
    "set_mask": "(mask)",
    "clear_mask": "()",
    "batch1d": "(images, n_points, errors=False, num_workers=None, num_threads=None, *, azimuthal_std=False, "
               "normalization_factor=1.0, error_model=None, azimuthal_range=None, average='mean', threshold=3.0, "
               "max_iter=3, centre='median', quantiles=(0.5, 0.5))",
    "batch2d": "(tiff_paths, n_radial, n_azimuthal, errors=False, azimuthal_range=None, num_workers=None, "
               "num_threads=None, *, normalization_factor=1.0, error_model=None, average='mean', threshold=3.0, "
               "max_iter=3, centre='median', quantiles=(0.5, 0.5))",
}


@pytest.mark.parametrize("name", sorted(DOC_SUMMARIES))
def test_docstrings(ai, name):
    member = getattr(ai, name)
    doc = member.__doc__
    assert doc.splitlines()[0] == DOC_SUMMARIES[name]
    for section in ("# Example", "import quelvane"):
        assert section in doc
    if name in SIGNATURES:
        assert str(inspect.signature(member)) == SIGNATURES[name]


def test_class_signature():
    assert str(inspect.signature(quelvane.Integrator)) == (
        "(poni_path, method=None, polarization_factor=None, n_ss=None, unit=None, radial_range=None)")
    assert quelvane.Integrator.__module__ == "builtins"


def test_thread_binding(ai):
    outcome = {}

    def use():
        try:
            ai.integrate1d(IMAGE, 10)
        except BaseException as exc:  # noqa: B036 - the fault class derives from BaseException
            outcome["exc"] = exc

    worker = threading.Thread(target=use)
    worker.start()
    worker.join(timeout=30)
    exc = outcome["exc"]
    assert not isinstance(exc, Exception)
    assert str(exc) == "quelvane::python::integrator::PyIntegrator is unsendable, but sent to another thread"
    assert len(ai.integrate1d(IMAGE, 10).intensity) == 10  # still fine on its own thread


def test_setters_refused_while_a_batch_holds_the_core(ai):
    try:
        it = ai.batch1d_iter([IMAGE, IMAGE], 10)
    except BaseException as exc:
        if "not available yet" in str(exc):
            pytest.skip("batch engine not built yet")
        raise
    setters = [lambda: ai.set_unit("2th_deg"), lambda: ai.set_method("counting"),
               lambda: ai.set_polarization_factor(0.5), lambda: ai.set_mask(None), ai.clear_mask]
    for setter in setters:
        with pytest.raises(ValueError, match="^Integrator is in use by a batch operation$"):
            setter()
    assert ai.get_unit() == "2th_rad"
    assert len(ai.integrate1d(IMAGE, 10).intensity) == 10  # read-only calls still work
    assert [r.is_ok() for r in it] == [True, True]
    del it
    ai.set_unit("2th_deg")
    assert ai.get_unit() == "2th_deg"


def test_borrow_rule_during_argument_conversion(ai):
    # Arguments are converted while the call holds its borrow, so a conversion hook that calls
    # back into the same integrator meets the borrow rule.
    seen = {}

    class Factor:
        def __float__(self):
            try:
                ai.get_unit()
            except RuntimeError as exc:
                seen["read"] = str(exc)
            return 0.5

    class Count:
        def __index__(self):
            try:
                ai.set_unit("2th_deg")
            except RuntimeError as exc:
                seen["write"] = str(exc)
            return 10

    ai.set_polarization_factor(Factor())
    assert len(ai.integrate1d(IMAGE, Count()).intensity) == 10
    assert seen == {"read": "Already mutably borrowed", "write": "Already borrowed"}
    assert ai.get_unit() == "2th_rad"
