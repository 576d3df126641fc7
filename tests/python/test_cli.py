"""The `quelvane` command, run as a subprocess on small generated detectors."""

import math
import os
import pathlib
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest
from conftest import REPO, sample_generator

quelvane = pytest.importorskip("quelvane")

gen = sample_generator()
LAB6 = gen.CALIBRANTS[0]

needs_integrator = pytest.mark.skipif(
    not hasattr(quelvane, "Integrator") or not hasattr(quelvane.Integrator, "batch1d_iter"),
    reason="quelvane.Integrator with streaming batches is not built")
needs_calibration = pytest.mark.skipif(
    not all(hasattr(quelvane, n) for n in ("auto_calibrate", "find_peaks_image", "refine")),
    reason="quelvane calibration is not built")


# The command under test is the checkout's cli/, even where an older copy is
# installed; the entry-point test below covers the installed script.
sys.path.insert(0, str(REPO / "cli"))


def run_cli(*args, cwd=None):
    """Run `python -m quelvane_cli ARGS` in a fresh interpreter."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in (str(REPO / "cli"), env.get("PYTHONPATH")) if p)
    return subprocess.run([sys.executable, "-m", "quelvane_cli", *map(str, args)],
                          capture_output=True, text=True, env=env, cwd=cwd, timeout=120)


def assert_one_line_error(proc, status, *needles):
    assert proc.returncode == status, proc.stderr
    assert "Traceback" not in proc.stderr
    lines = proc.stderr.strip().splitlines()
    assert len(lines) == 1, proc.stderr
    for needle in needles:
        assert needle in lines[0]


# A small detector: 96 x 80 pixels of 0.5 mm at 0.1 m, three LaB6 rings.
SMALL = gen.Geometry(distance=0.1, poni1=0.021, poni2=0.019, rot1=0.01, rot2=-0.02,
                     rot3=0.0, pixel1=5e-4, pixel2=5e-4, wavelength=0.7e-10)
SMALL_SHAPE = (96, 80)


@pytest.fixture(scope="module")
def frames(tmp_path_factory):
    """Three frames, their PONI file and a mask of a beam stop."""
    root = tmp_path_factory.mktemp("frames")
    paths = []
    for i in range(3):
        image, _ = gen.render(SMALL, SMALL_SHAPE, LAB6, seed=100 + i, ring_sigma=4e-3,
                              gaps=False, beamstop=False)
        path = root / f"frame_{i:02d}.tif"
        gen.write_tiff(path, image)
        paths.append(path)
    mask = np.zeros(SMALL_SHAPE, dtype=np.uint8)
    mask[:20, :30] = 1
    gen.write_tiff(root / "mask.tif", mask)
    (root / "geometry.poni").write_text(SMALL.poni_text())
    return root, paths


def read_table(path):
    header = [ln for ln in path.read_text().splitlines() if ln.startswith("#")]
    return header, np.loadtxt(path, ndmin=2)


@needs_integrator
def test_integrate_writes_one_pattern_per_frame_and_reports_failures(frames, tmp_path):
    root, paths = frames
    missing = root / "missing.tif"
    out = tmp_path / "out"
    proc = run_cli("integrate", "--poni", root / "geometry.poni", "--npt", 50, "--errors",
                   "--workers", 2, "--threads", 1, *paths[:2], missing, paths[2], "-o", out)
    assert proc.returncode == 1
    assert "Traceback" not in proc.stderr
    assert "1 failed" in proc.stderr and str(missing) in proc.stderr
    assert "3 of 4 files integrated" in proc.stdout
    assert sorted(p.name for p in out.iterdir()) == [p.stem + ".dat" for p in paths]

    integrator = quelvane.Integrator(str(root / "geometry.poni"), unit="2th_deg")
    for path in paths:
        header, table = read_table(out / (path.stem + ".dat"))
        expected = integrator.integrate1d(str(path), 50, errors=True)
        assert table.shape == (50, 3)
        np.testing.assert_allclose(table[:, 0], expected.radial, rtol=1e-9)
        np.testing.assert_allclose(table[:, 1], expected.intensity, rtol=1e-9)
        np.testing.assert_allclose(table[:, 2], expected.errors, rtol=1e-9)
        text = "\n".join(header)
        assert str(path) in text
        assert f"Distance: {SMALL.distance!r}" in text
        assert "unit: 2th_deg" in text and "errors: yes" in text
        assert header[-1].split()[1:] == ["2theta", "(deg)", "intensity", "error"]


@needs_integrator
def test_integrate_with_mask_unit_method_and_polarization(frames, tmp_path):
    root, paths = frames
    proc = run_cli("integrate", "--poni", root / "geometry.poni", "--mask", root / "mask.tif",
                   "--unit", "q_A^-1", "--method", "counting", "--polarization", 0.95,
                   "--npt", 40, "-q", paths[0], "-o", tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""  # --quiet: no progress bar
    integrator = quelvane.Integrator(str(root / "geometry.poni"), method="counting",
                                     unit="q_A^-1", polarization_factor=0.95)
    integrator.set_mask(str(root / "mask.tif"))
    expected = integrator.integrate1d(str(paths[0]), 40)
    header, table = read_table(tmp_path / (paths[0].stem + ".dat"))
    assert table.shape == (40, 2)
    np.testing.assert_allclose(table[:, 1], expected.intensity, rtol=1e-9)
    text = "\n".join(header)
    assert "unit: q_A^-1" in text and "method: counting" in text
    assert "polarization factor: 0.95" in text and f"mask: {root / 'mask.tif'}" in text


@needs_integrator
def test_integrate_2d_maps(frames, tmp_path):
    root, paths = frames
    proc = run_cli("integrate", "--poni", root / "geometry.poni", "--npt", 30,
                   "--npt-azim", 8, "--errors", paths[1], "-o", tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert "frame/s" in proc.stderr  # the progress bar
    _, table = read_table(tmp_path / (paths[1].stem + ".dat"))
    integrator = quelvane.Integrator(str(root / "geometry.poni"), unit="2th_deg")
    cake = integrator.integrate2d(str(paths[1]), 30, 8, errors=True,
                                  azimuthal_range=(-math.pi, math.pi))
    assert table.shape == (240, 4)
    chi_centres = np.arange(-157.5, 180, 45)  # eight 45-degree bins over the circle
    np.testing.assert_allclose(table[:, 0], np.repeat(chi_centres, 30), rtol=1e-12)
    np.testing.assert_allclose(table[:, 1], np.tile(cake.radial_array, 8), rtol=1e-9)
    # 2-D sums may differ in the last bits between runs (entry order in bins).
    np.testing.assert_allclose(table[:, 2], cake.intensity, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(table[:, 3], cake.errors, rtol=1e-9, atol=1e-12)


@needs_integrator
@pytest.mark.parametrize(
    "change, status, needles",
    [
        ({"--poni": "nowhere.poni"}, 1, ["Failed to load PONI"]),
        ({"--method": "splitting"}, 1, ["Unknown integration method: splitting"]),
        ({"--unit": "furlongs"}, 1, ["Unknown radial unit: furlongs"]),
        ({"--mask": "nowhere.tif"}, 1, ["Failed to load mask TIFF"]),
        ({"--npt": "0"}, 2, ["--npt", "must be positive"]),
        ({"--workers": "-1"}, 2, ["--workers"]),
        ({"--polarization": "3"}, 2, ["between -1 and 1"]),
        ({"--poni": "no-wavelength.poni", "--unit": "q_nm^-1"}, 1, ["no wavelength"]),
        ({"--poni": "misspelt.poni"}, 1, ["distance is 0: the PONI file sets no Distance"]),
    ],
    ids=["poni", "method", "unit", "mask", "npt", "workers", "polarization", "q-unit", "misspelt-key"],
)
def test_integrate_rejects_bad_input_in_one_line(frames, tmp_path, change, status, needles):
    root, paths = frames
    (tmp_path / "no-wavelength.poni").write_text(SMALL.poni_text().replace("Wavelength", "#"))
    (tmp_path / "misspelt.poni").write_text(SMALL.poni_text().replace("Distance", "Distnce"))
    if change.get("--poni") in ("no-wavelength.poni", "misspelt.poni"):
        change = dict(change, **{"--poni": str(tmp_path / change["--poni"])})
    options = {"--poni": str(root / "geometry.poni"), "--npt": "20"}
    options.update(change)
    flat = [x for kv in options.items() for x in kv]
    proc = run_cli("integrate", *flat, paths[0], "-o", tmp_path / "out")
    assert_one_line_error(proc, status, "quelvane integrate: error:", *needles)
    assert not (tmp_path / "out").exists() or not any((tmp_path / "out").iterdir())


@needs_integrator
def test_integrate_refuses_inputs_that_would_overwrite_each_other(frames, tmp_path):
    root, paths = frames
    other = tmp_path / "elsewhere"
    other.mkdir()
    shutil.copy(paths[0], other / paths[0].name)
    proc = run_cli("integrate", "--poni", root / "geometry.poni", paths[0],
                   other / paths[0].name, "-o", tmp_path / "out")
    assert_one_line_error(proc, 1, "would both be written to frame_00.dat")


@pytest.mark.parametrize("command", ["integrate", "calibrate"])
def test_help(command):
    proc = run_cli(command, "--help")
    assert proc.returncode == 0
    assert proc.stdout.startswith(f"usage: quelvane {command}")
    assert "-o" in proc.stdout


def test_console_script_entry_point(tmp_path):
    script = pathlib.Path(sys.executable).parent / "quelvane"
    if not script.exists():
        pytest.skip("quelvane is not installed as a package here")
    proc = subprocess.run([str(script), "--help"], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and "integrate" in proc.stdout and "calibrate" in proc.stdout
    # The installed package finds the calibrant folder the package carries; run
    # outside the checkout so that only the installed copy can be found.
    proc = subprocess.run([str(script), "calibrate", "image.tif", "--calibrant", "unobtainium",
                           "--wavelength", "0.7A", "--pixel", "172um", "-o", "cal.poni"],
                          capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert_one_line_error(proc, 1, "not one of CeO2, LaB6, Si")


# A calibrant image with enough rings for the automatic calibration.
CAL_GEOMETRY = gen.Geometry(distance=0.12, poni1=0.0352, poni2=0.0331,
                            rot1=math.radians(1.0), rot2=math.radians(-0.8), rot3=0.0,
                            pixel1=172e-6, pixel2=172e-6, wavelength=0.7e-10)
CAL_SHAPE = (400, 380)


@pytest.fixture(scope="module")
def calibrant_image(tmp_path_factory):
    root = tmp_path_factory.mktemp("calibrant")
    image, mask = gen.render(CAL_GEOMETRY, CAL_SHAPE, LAB6, seed=7, gaps=False)
    gen.write_tiff(root / "lab6.tif", image)
    gen.write_tiff(root / "mask.tif", mask)
    flat = np.random.default_rng(3).poisson(50.0, CAL_SHAPE).astype(np.int32)
    gen.write_tiff(root / "flat.tif", flat)
    return root


@needs_calibration
def test_calibrate_recovers_the_geometry_and_writes_a_readable_poni(calibrant_image, tmp_path):
    root = calibrant_image
    out = tmp_path / "cal.poni"
    proc = run_cli("calibrate", root / "lab6.tif", "--calibrant", "lab6", "--wavelength",
                   "0.7A", "--pixel", "172um", "--mask", root / "mask.tif", "-o", out)
    assert proc.returncode == 0, proc.stderr
    assert "rms residual" in proc.stdout and "beam centre" in proc.stdout
    from quelvane_cli.poni import read_poni

    found = read_poni(out)
    assert found["distance"] == pytest.approx(CAL_GEOMETRY.distance, rel=2e-3)
    assert found["wavelength"] == 0.7e-10
    assert found["rot3"] == 0.0
    true_centre = CAL_GEOMETRY.beam_centre()
    assert np.allclose(quelvane.beam_centre_px(found), true_centre, atol=1.0)
    # The printed beam centre is the written geometry's.
    printed = re.search(r"beam centre +row (\S+), column (\S+) px", proc.stdout)
    assert printed, proc.stdout
    assert np.allclose([float(v) for v in printed.groups()], quelvane.beam_centre_px(found),
                       atol=0.005)
    for name in ("rot1", "rot2"):
        assert math.degrees(abs(found[name] - getattr(CAL_GEOMETRY, name))) < 0.2
    quelvane.Integrator(str(out))  # the module reads the file back


@needs_calibration
@pytest.mark.parametrize(
    "change, status, needles",
    [
        ({"--calibrant": "unobtainium"}, 1, ["unknown calibrant 'unobtainium'", "LaB6"]),
        ({"image": str(REPO / "nowhere.tif")}, 1, ["cannot read", "nowhere.tif"]),
        ({"--wavelength": "fast"}, 2, ["--wavelength", "not a length"]),
        ({"--pixel": "-1"}, 2, ["--pixel", "must be positive"]),
        ({"--method": "hough"}, 2, ["--method", "invalid choice"]),
        ({"--fix": "distance,colour"}, 1, ["unknown parameter 'colour' in fix list"]),
        # Noise without rings: nothing to calibrate on.
        ({"image": "flat.tif"}, 1, ["calibration failed"]),
    ],
    ids=["calibrant", "image", "wavelength", "pixel", "method", "fix", "no-rings"],
)
def test_calibrate_rejects_bad_input_in_one_line(calibrant_image, tmp_path, change, status,
                                                  needles):
    root = calibrant_image
    options = {"image": str(root / "lab6.tif"), "--calibrant": "LaB6",
               "--wavelength": "7e-11", "--pixel": "172e-6"}
    options.update(change)
    image = options.pop("image")
    image = root / image if (root / image).exists() else image
    flat = [x for kv in options.items() for x in kv]
    proc = run_cli("calibrate", image, *flat, "-o", tmp_path / "cal.poni")
    assert_one_line_error(proc, status, "quelvane calibrate: error:", *needles)
    assert not (tmp_path / "cal.poni").exists()


@needs_calibration
def test_calibrate_measured_ceo2_image_agrees_with_its_published_geometry(real_data, tmp_path):
    case = real_data / "ndtomo-ceo2-pilatus2m"
    from quelvane_cli.poni import read_poni

    published = read_poni(case / "CeO2.poni")  # the last of its calibrations wins
    out = tmp_path / "ceo2.poni"
    proc = run_cli("calibrate", case / "CeO2.derived.tif", "--calibrant", "CeO2",
                   "--wavelength", repr(published["wavelength"]), "--pixel", "172um",
                   "--mask", case / "mask.derived.tif", "-o", out)
    assert proc.returncode == 0, proc.stderr
    found = read_poni(out)
    # The published geometry counts rows top-first; quelvane loads TIFFs bottom-first.
    flipped = dict(published, poni1=1679 * published["pixel1"] - published["poni1"],
                   rot2=-published["rot2"], rot3=-published["rot3"])
    assert found["distance"] == pytest.approx(published["distance"], rel=1e-3)
    assert np.allclose(quelvane.beam_centre_px(found), quelvane.beam_centre_px(flipped), atol=0.5)


@pytest.mark.parametrize(
    "dtype, options",
    [
        (np.uint16, {}),
        (np.int32, {"compression": "zlib"}),
        (np.uint16, {"compression": "zlib", "predictor": True}),
        (np.float32, {"compression": "zlib", "tile": (32, 32)}),
        (np.float64, {"byteorder": ">"}),
        (np.int8, {"rowsperstrip": 7}),
    ],
    ids=["u16", "i32-deflate", "u16-predictor", "f32-tiled", "f64-big-endian", "i8-strips"],
)
def test_calibrate_reads_images_in_the_row_order_of_integration(tmp_path, dtype, options):
    tifffile = pytest.importorskip("tifffile")
    from quelvane_cli.images import read_image

    data = (np.arange(45 * 70).reshape(45, 70) % 113 - 50).astype(dtype)
    path = tmp_path / "image.tif"
    tifffile.imwrite(path, data, **options)
    # quelvane's row order: the last stored row first, as integration reads the file.
    np.testing.assert_array_equal(read_image(path), np.flipud(data).astype(np.float64))
    # A .npy array is taken as it is.
    np.save(tmp_path / "image.npy", data)
    np.testing.assert_array_equal(read_image(tmp_path / "image.npy"), data.astype(np.float64))


@needs_calibration
def test_calibrate_measured_small_angle_image_with_a_d_file(real_data, tmp_path):
    case = real_data / "saxslab-agbeh-pilatus300k"
    from quelvane_cli.poni import read_poni

    d_file = tmp_path / "AgBh.D"  # silver behenate, d001 = 58.380 A, orders 1 to 13
    d_file.write_text("".join(f"{58.380 / n:.6f}  0 0 {n}\n" for n in range(1, 14)))
    estimate = read_poni(case / "agbeh_quickfit.DERIVED.poni")
    estimate["poni1"] = 619 * estimate["pixel1"] - estimate["poni1"]
    # The published numbers are a quick estimate with the tilts held at zero (its
    # distance is uncertain by about half a percent), and count rows top-first.
    # No flags are needed: orders n and 2n are told apart by the rings seen.
    for flags in ([], ["--log", "--threshold", "1"]):
        out = tmp_path / "agbh.poni"
        proc = run_cli("calibrate", case / "saxslab_image.tiff", "--calibrant", d_file,
                       "--wavelength", "1.5418A", "--pixel", "172um", *flags, "-o", out)
        assert proc.returncode == 0, proc.stderr
        assert "calibrant AgBh:" in proc.stdout and re.search(r"on [56] rings", proc.stdout)
        found = read_poni(out)
        assert found["distance"] == pytest.approx(estimate["distance"], rel=0.015)
        assert np.allclose(quelvane.beam_centre_px(found), quelvane.beam_centre_px(estimate), atol=1.0)


@needs_calibration
def test_calibrate_shipped_sample_to_the_demo_accuracy_without_a_mask(tmp_path):
    # Four degrees of combined tilt make the outer rings non-concentric: the radial
    # method then only works from the inner rings, which the command also tries.
    # Without the mask, the gaps (negative pixels) are masked automatically.
    sample = REPO / "data" / "sample"
    out = tmp_path / "cal.poni"
    proc = run_cli("calibrate", sample / "LaB6.tif", "--calibrant", "LaB6", "--wavelength",
                   "0.7A", "--pixel", "172um", "--method", "radial", "-o", out)
    assert proc.returncode == 0, proc.stderr
    from quelvane_cli.poni import read_poni

    true, found = read_poni(sample / "LaB6.poni"), read_poni(out)
    assert found["distance"] == pytest.approx(true["distance"], rel=1e-3)
    assert np.allclose(quelvane.beam_centre_px(found), quelvane.beam_centre_px(true), atol=0.5)
    for name in ("rot1", "rot2"):
        assert math.degrees(abs(found[name] - true[name])) < 0.05
