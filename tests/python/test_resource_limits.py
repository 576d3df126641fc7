"""Settings and inputs that would need more memory or time than makes sense are refused up front."""

import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import quelvane
import tifffile

from conftest import GEOMETRY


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


# AddressSanitizer reserves its shadow memory and allocator regions as address space, and
# aborts instead of failing an allocation: the address-space limit cannot stand in for a full
# machine there.
limited_address_space = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                           reason="address-space limits under AddressSanitizer")


def run_with_headroom(tmp_path, setup, call, headroom_mib):
    """Runs `call` in a fresh interpreter whose address space may grow by only `headroom_mib` MiB
    past what `setup` left it using; prints the MemoryError's text, or "no error"."""
    script = textwrap.dedent(f"""
        import resource, numpy as np, quelvane
        geometry = {GEOMETRY!r}
        path = {str(tmp_path / "image.tif")!r}
        {setup}
        with open("/proc/self/status") as status:
            used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (used + {headroom_mib} * 2**20, resource.RLIM_INFINITY))
        try:
            {call}
            print("no error")
        except MemoryError as error:
            print(error)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@limited_address_space
def test_an_image_larger_than_the_memory_left_is_refused_before_it_is_read(tmp_path):
    # 137 MB of zeros compress to about 140 KB; as doubles they take 1.1 GB.
    tifffile.imwrite(tmp_path / "image.tif", np.zeros((12000, 12000), np.uint8), compression="zlib")
    setup = "ai = quelvane.Integrator.from_poni_dict(geometry); ai.integrate1d(np.ones((8, 8)), 10)"
    message = run_with_headroom(tmp_path, setup, "ai.integrate1d(path, 100)", 512)
    assert re.fullmatch(r"Not enough memory for a 12000 x 12000 image: about 1099 MiB needed, \d+ MiB available",
                        message), message
    batch = run_with_headroom(tmp_path, setup, "print(ai.batch1d([path], 100, num_workers=1)[0].error)", 512)
    assert batch.startswith("Not enough memory for a 12000 x 12000 image") and batch.endswith("no error")


@limited_address_space
@pytest.mark.parametrize("method, least_mib", [("counting", 103), ("pixel_split", 241), ("supersampled", 241)])
def test_a_table_larger_than_the_memory_left_is_refused_before_it_is_built(tmp_path, method, least_mib):
    # The geometry is built first (the histogram method needs no table); then only the table is missing.
    setup = ("image = np.ones((3000, 3000)); ai = quelvane.Integrator.from_poni_dict(geometry, method='hist'); "
             f"ai.integrate1d(image, 100); ai.set_method({method!r})")
    message = run_with_headroom(tmp_path, setup, "ai.integrate1d(image, 100)", 8)
    assert re.fullmatch(rf"Not enough memory for a lookup table of 9000000 pixels: about {least_mib} MiB needed, "
                        r"\d+ MiB available", message), message
    if method == "counting":  # with the memory there, the same call works (the others take longer)
        assert run_with_headroom(tmp_path, setup, "ai.integrate1d(image, 100)", 2048) == "no error"
