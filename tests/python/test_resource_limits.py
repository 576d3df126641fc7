"""Settings and inputs that would need more memory or time than makes sense are refused up front."""

import numpy as np
import pytest
import quelvane

GEOMETRY = {
    "pixel1": 1e-4, "pixel2": 1e-4, "distance": 0.1, "poni1": 0.0012, "poni2": 0.0011,
    "rot1": 0.0, "rot2": 0.0, "rot3": 0.0, "wavelength": 1e-10,
}

SETTERS = {
    "constructor": lambda n: quelvane.Integrator.from_poni_dict(GEOMETRY, method="ss", n_ss=n),
    "set_method": lambda n: quelvane.Integrator.from_poni_dict(GEOMETRY).set_method("supersampled", n_ss=n),
}


@pytest.mark.parametrize("where", SETTERS)
@pytest.mark.parametrize("n_ss", [0, 65, 65536, 2**64 - 1])
def test_sub_pixel_counts_outside_the_range_are_refused(where, n_ss):
    with pytest.raises(ValueError) as info:
        SETTERS[where](n_ss)
    assert str(info.value) == f"n_ss must be between 1 and 64, got {n_ss}"


def test_sub_pixel_counts_inside_the_range_work():
    image = np.ones((4, 5))
    for n_ss in (1, 64):
        ai = quelvane.Integrator.from_poni_dict(GEOMETRY, method="supersampled", n_ss=n_ss)
        assert np.nansum(ai.integrate1d(image, 8).intensity) > 0
    # Other methods ignore n_ss, as they always did.
    quelvane.Integrator.from_poni_dict(GEOMETRY, method="counting", n_ss=0).set_method("hist", n_ss=10**6)
