"""IntegrationResult and BatchResult: members per operation, layout, copies and reprs."""
import numpy as np
import pytest

import quelvane
from conftest import UNTILTED

IMAGE = np.random.default_rng(4).uniform(1, 10, (16, 12))


@pytest.fixture
def ai():
    return quelvane.Integrator.from_poni_dict(UNTILTED, method="counting")


@pytest.mark.parametrize("kwargs, errors, spread", [
    ({}, False, False),
    ({"errors": True}, True, False),
    ({"azimuthal_std": True}, False, True),
    ({"errors": True, "azimuthal_std": True}, True, True),
], ids=["plain", "errors", "spread", "both"])
def test_1d_members(ai, kwargs, errors, spread):
    r = ai.integrate1d(IMAGE, 100, **kwargs)
    assert len(r.intensity) == len(r.radial) == 100
    assert (r.errors is not None, r.azimuthal_std is not None) == (errors, spread)
    if errors:
        assert len(r.errors) == 100
    assert r.azimuthal is None and r.n_radial is None and r.n_azimuthal is None
    assert repr(r) == "IntegrationResult(1D, 100 points" + (", with errors)" if errors else ")")


@pytest.mark.parametrize("method, points", [("counting", 40), ("histogram", 10)])
def test_2d_members_and_layout(ai, method, points):
    ai.set_method(method)
    r = ai.integrate2d(IMAGE, 10, 4, errors=True)
    assert len(r.intensity) == len(r.errors) == points
    assert (r.n_radial, r.n_azimuthal) == (10, 4)
    assert r.radial is None and r.azimuthal is None and r.azimuthal_std is None
    assert repr(r) == f"IntegrationResult(2D, {points} points, with errors)"
    assert repr(ai.integrate2d(IMAGE, 10, 4)) == f"IntegrationResult(2D, {points} points)"


def test_2d_layout_is_azimuth_major(ai):
    # Pixels of radial bin r and azimuthal bin a carry the value 100 (a + 1) + r + 1, so every
    # flat position tells which (r, a) it holds: position a * n_radial + r.
    geo = {k: np.array(v) for k, v in ai._geometry_arrays(*IMAGE.shape).items()}

    def bins(values, n):
        width = (values.max() + 2.220446049250313e-15 - values.min()) / n
        return np.clip(np.floor((values - values.min()) / width), 0, n - 1)

    r, a = bins(geo["radial"], 3), bins(geo["chi"], 4)
    image = ((100 * (a + 1) + r + 1) * geo["correction"]).reshape(IMAGE.shape)
    got = np.array(ai.integrate2d(image, 3, 4).intensity)
    expected = (100 * (np.arange(4)[:, None] + 1) + np.arange(3)[None, :] + 1).ravel()
    filled = got != 0
    assert filled.sum() >= 8
    np.testing.assert_allclose(got[filled], expected[filled], rtol=1e-12)


def test_each_read_is_a_new_list(ai):
    r = ai.integrate1d(IMAGE, 10)
    first = r.intensity
    assert first is not r.intensity
    first.append(1.0)
    first[0] = -1.0
    assert len(r.intensity) == 10 and r.intensity[0] != -1.0
    assert all(type(v) is float for v in r.radial)


def test_result_classes_have_no_constructor_and_read_only_attributes(ai):
    for cls in (quelvane.IntegrationResult, quelvane.BatchResult):
        with pytest.raises(TypeError):
            cls()
        assert cls.__module__ == "builtins"
    assert quelvane.IntegrationResult.__doc__.startswith("Result of an integration operation.")
    assert quelvane.BatchResult.__doc__.startswith("Result of a single file in a batch integration.")
    r = ai.integrate1d(IMAGE, 10)
    with pytest.raises(AttributeError):
        r.intensity = [1.0]


def batch_available(ai):
    try:
        return ai.batch1d([IMAGE], 5)
    except BaseException as exc:  # the placeholder raises the internal fault
        if "not available yet" in str(exc):
            pytest.skip("batch engine not built yet")
        raise


def test_batch_results(ai, tmp_path):
    missing = str(tmp_path / "missing.tif")
    ok, bad = batch_available(ai)[0], ai.batch1d([missing], 5)[0]
    assert ok.is_ok() and not ok.is_err() and ok.error is None
    assert repr(ok) == f"BatchResult({ok.filename}, ok)"
    assert ok.result is not ok.result and ok.result.intensity == ok.result.intensity
    assert bad.is_err() and not bad.is_ok() and bad.result is None
    assert bad.filename == missing
    assert repr(bad) == f"BatchResult({missing}, error={bad.error})"


# ---------------------------------------------------------------- saving as text


def read_saved(path):
    lines = path.read_text().splitlines()
    comments = [ln for ln in lines if ln.startswith("#")]
    return comments, np.loadtxt(path, ndmin=2)


@pytest.mark.parametrize("errors", [False, True])
def test_save_1d_reads_back_exactly(ai, tmp_path, errors):
    result = ai.integrate1d(IMAGE, 10, errors=errors)
    path = tmp_path / "pattern.dat"
    result.save(path, header={"source": "frame_0001.tif", "distance": 0.1}, radial_label="2theta (deg)")
    comments, table = read_saved(path)
    assert comments == ["# source: frame_0001.tif", "# distance: 0.1", "#",
                        "# 2theta (deg)  intensity" + ("  error" if errors else "")]
    expected = [result.radial, result.intensity] + ([result.errors] if errors else [])
    np.testing.assert_array_equal(table, np.column_stack(expected))  # exact, not rounded


def test_save_2d_writes_both_axes(tmp_path):
    ai = quelvane.Integrator.from_poni_dict(UNTILTED, method="pixel_split")
    cake = ai.integrate2d(IMAGE, 6, 4, errors=True, azimuthal_range=(-np.pi, np.pi))
    path = tmp_path / "cake.dat"
    cake.save(str(path), header="line one\nline two")
    comments, table = read_saved(path)
    assert comments == ["# line one", "# line two", "#", "# chi (deg)  radial  intensity  error"]
    assert table.shape == (24, 4)
    np.testing.assert_allclose(table[:, 0], np.repeat([-135.0, -45.0, 45.0, 135.0], 6), rtol=1e-13)
    np.testing.assert_array_equal(table[:, 1], np.tile(cake.radial_array, 4))
    np.testing.assert_array_equal(table[:, 2], cake.intensity_array.ravel())
    np.testing.assert_array_equal(table[:, 3], cake.errors_array.ravel())


def test_save_without_header_and_its_errors(ai, tmp_path):
    result = ai.integrate1d(IMAGE, 10)
    result.save(tmp_path / "plain.dat", header=["a", "b"])
    assert (tmp_path / "plain.dat").read_text().startswith("# a\n# b\n#\n# radial  intensity\n")
    result.save(tmp_path / "bare.dat")
    assert (tmp_path / "bare.dat").read_text().startswith("# radial  intensity\n")
    with pytest.raises(FileNotFoundError) as info:
        result.save(tmp_path / "missing" / "x.dat")
    assert info.value.filename == tmp_path / "missing" / "x.dat"
    with pytest.raises(TypeError, match="header must be"):
        result.save(tmp_path / "x.dat", header=3)
    with pytest.raises(TypeError, match="header lines must be str"):
        result.save(tmp_path / "x.dat", header=[1])


# ---------------------------------------------------------------- writing PONI files

AWKWARD = {"pixel1": 7.5e-05, "pixel2": 0.000172, "distance": 0.1234567890123456, "poni1": -0.0123456789,
           "poni2": 1e-20, "rot1": 0.1 + 0.2, "rot2": -3e-17, "rot3": np.pi, "wavelength": 6.1992e-11}


def test_write_poni_round_trips_exactly(tmp_path):
    path = tmp_path / "geometry.poni"
    quelvane.write_poni(AWKWARD, path)
    assert quelvane.Integrator(path).poni == AWKWARD  # every bit of every number
    text = path.read_text()
    assert "bottom row" in text and all(line.startswith("#") for line in text.splitlines()[:3])
    # A partial dict writes the absent keys as 0, and the result integrates like the dict.
    partial = {k: AWKWARD[k] for k in ("pixel1", "pixel2", "distance")}
    quelvane.write_poni(partial, str(path))
    assert quelvane.Integrator(path).poni == dict.fromkeys(AWKWARD, 0.0) | partial
    # The geometry of an integrator is a dict write_poni takes.
    ai = quelvane.Integrator.from_poni_dict(UNTILTED)
    quelvane.write_poni(ai.poni, path)
    assert quelvane.Integrator(path).integrate1d(IMAGE, 10).intensity == ai.integrate1d(IMAGE, 10).intensity


@pytest.mark.parametrize("poni, path, exc, message", [
    ({"dist": 0.1}, "g.poni", ValueError, "unknown PONI key 'dist' (the keys are pixel1, pixel2, distance"),
    ({1: 0.1}, "g.poni", ValueError, "unknown PONI key 1 "),
    ({"distance": "far"}, "g.poni", TypeError, "must be real number, not str"),
    ([("distance", 0.1)], "g.poni", TypeError, "argument 'poni_dict': "),
    ({"distance": 0.1}, "missing/g.poni", FileNotFoundError, ""),
], ids=["typo", "non-str-key", "not-a-number", "not-a-dict", "no-folder"])
def test_write_poni_refusals(tmp_path, poni, path, exc, message):
    with pytest.raises(exc) as info:
        quelvane.write_poni(poni, tmp_path / path)
    assert str(info.value).startswith(message)
    assert not (tmp_path / "g.poni").exists()
