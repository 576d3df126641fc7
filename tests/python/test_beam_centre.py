"""quelvane.beam_centre_px against the sample generator's forward model."""

import math
import pathlib
import sys

import pytest

quelvane = pytest.importorskip("quelvane")

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts"))
import make_sample_data as gen  # noqa: E402

BASE = dict(distance=0.2013, poni1=0.135, poni2=0.118, rot1=0.0, rot2=0.0, rot3=0.0,
            pixel1=172e-6, pixel2=150e-6, wavelength=0.7e-10)


@pytest.mark.parametrize("tilts", [
    (0.0, 0.0, 0.0),
    (math.radians(2.4), math.radians(-1.7), 0.0),
    (math.radians(-5.0), math.radians(3.0), math.radians(30.0)),
    (math.radians(40.0), math.radians(25.0), math.radians(-120.0)),
])
def test_beam_centre_is_where_the_forward_model_puts_the_beam(tilts):
    poni = dict(BASE, rot1=tilts[0], rot2=tilts[1], rot3=tilts[2])
    row, col = quelvane.beam_centre_px(poni)
    expected = gen.Geometry(**poni).beam_centre()
    assert (row, col) == pytest.approx(expected, abs=1e-6)
    # Two-theta vanishes there.
    t1, t2, t3 = gen.Geometry(**poni).lab_position((row + 0.5) * poni["pixel1"] - poni["poni1"],
                                                   (col + 0.5) * poni["pixel2"] - poni["poni2"])
    assert math.atan2(math.hypot(t1, t2), t3) == pytest.approx(0.0, abs=1e-12)


def test_untilted_beam_centre_is_the_poni_for_dicts_and_integrators():
    assert quelvane.beam_centre_px(BASE) == pytest.approx(
        (BASE["poni1"] / BASE["pixel1"] - 0.5, BASE["poni2"] / BASE["pixel2"] - 0.5))
    assert quelvane.beam_centre_px(quelvane.Integrator.from_poni_dict(BASE).poni) == \
        quelvane.beam_centre_px(BASE)


@pytest.mark.parametrize("change, outcome", [
    ({"rot1": math.pi / 2}, None),  # the beam runs parallel to the detector plane
    ({"pixel1": 0.0}, (ValueError, "pixel1 is 0")),
    ({"distance": math.nan}, (ValueError, "distance is nan")),
    ({"rot2": "steep"}, (TypeError, "must be real number, not str")),
])
def test_beam_centre_of_a_geometry_without_one(change, outcome):
    poni = dict(BASE, **change)
    if outcome is None:
        assert quelvane.beam_centre_px(poni) is None
        return
    with pytest.raises(outcome[0], match=outcome[1]):
        quelvane.beam_centre_px(poni)


def test_beam_centre_argument_errors():
    with pytest.raises(TypeError, match="argument 'poni_dict'"):
        quelvane.beam_centre_px([("distance", 0.1)])
    with pytest.raises(TypeError):
        quelvane.beam_centre_px()
