"""quelvane.calibrate: from a calibrant image to a verified geometry, against
rendered images of a numpy detector model and the measured images."""

import math

import numpy as np
import pytest

import quelvane

PIXEL = 172e-6
WAVELENGTH = 0.4133e-10  # 30 keV
CEO2 = [5.4111 / math.sqrt(s) for s in (3, 4, 8, 11, 12, 16, 19, 20, 24, 27, 32, 35, 36, 40, 43, 44, 48)]
LAB6 = [4.1569 / math.sqrt(s) for s in (1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20)]
AGBH = [58.380 / n for n in range(1, 14)]


# ---------------------------------------------------------------- numpy detector model


def turn(axis, angle):
    """Rotation by `angle` about lab axis 0, 1 or 2."""
    c, s = math.cos(angle), math.sin(angle)
    i, j = [(1, 2), (2, 0), (0, 1)][axis]
    m = np.eye(3)
    m[i, i], m[i, j], m[j, i], m[j, j] = c, -s, s, c
    return m


def detector_axes(g):
    """Columns: the lab directions of the detector's rows, columns and normal."""
    return turn(1, -g["rot2"]) @ turn(0, -g["rot1"])


def two_theta(g, rows, cols):
    m = detector_axes(g)
    a = (np.asarray(rows, float) + 0.5) * g["pixel1"] - g["poni1"]
    b = (np.asarray(cols, float) + 0.5) * g["pixel2"] - g["poni2"]
    t = [m[k, 0] * a + m[k, 1] * b + m[k, 2] * g["distance"] for k in range(3)]
    return np.arctan2(np.hypot(t[0], t[1]), t[2])


def beam_centre(g):
    m = detector_axes(g)
    a, b = np.linalg.solve(m[:2, :2], -g["distance"] * m[:2, 2])
    return np.array([(a + g["poni1"]) / g["pixel1"] - 0.5, (b + g["poni2"]) / g["pixel2"] - 0.5])


def geometry(distance, beam, tilt_deg=(0.0, 0.0), wavelength=WAVELENGTH):
    g = dict(pixel1=PIXEL, pixel2=PIXEL, distance=distance, poni1=0.0, poni2=0.0, rot1=math.radians(tilt_deg[0]),
             rot2=math.radians(tilt_deg[1]), rot3=0.0, wavelength=wavelength)
    here = beam_centre(g)
    g["poni1"], g["poni2"] = (beam[0] - here[0]) * PIXEL, (beam[1] - here[1]) * PIXEL
    return g


def render(g, d_spacings, shape=(420, 400), height=600.0, background=80.0, seed=0, gaps=False, hot=0):
    rng = np.random.default_rng(seed)
    rows, cols = np.mgrid[0:shape[0], 0:shape[1]]
    tth = two_theta(g, rows, cols)
    expected = np.full(shape, background)
    for d in d_spacings:
        s = g["wavelength"] * 1e10 / (2 * d)
        if s >= 1:
            break
        centre = 2 * math.asin(s)
        sigma = 1.2 * PIXEL / g["distance"] * math.cos(centre) ** 2
        expected += height * rng.uniform(0.3, 1.0) * np.exp(-((tth - centre) ** 2) / (2 * sigma**2))
    image = rng.poisson(expected).astype(np.float64)
    if gaps:
        image[150:167, :] = -1.0
        image[:, 250:257] = -1.0
    if hot:
        image[rng.integers(0, shape[0], hot), rng.integers(0, shape[1], hot)] = 10.0 ** rng.uniform(3, 6, hot)
    return image


def assert_found(poni, truth):
    assert poni["distance"] == pytest.approx(truth["distance"], rel=1e-3)
    assert np.hypot(*(beam_centre(poni) - beam_centre(truth))) < 1.0


# ---------------------------------------------------------------- rendered images

CASES = {
    # Hot pixels of up to 10^6 counts and module gaps (negative pixels) on a tilted detector.
    "hot-pixels-gaps-tilt": (geometry(0.12, (205, 190), (3.0, -2.0)), CEO2, dict(gaps=True, hot=30)),
    # The beam off the detector: only arcs.
    "beam-off-detector": (geometry(0.1, (-60, 180), (1.0, 1.0)), LAB6, {}),
    # Rings of 150 counts on 2,500.
    "low-contrast": (geometry(0.12, (210, 200), (0.5, 1.5)), CEO2, dict(height=150.0, background=2500.0)),
    # Orders of one spacing: twice and half the distance fit the ring sizes as well.
    "silver-behenate": (geometry(0.45, (200, 210), (0.0, 0.5), wavelength=1.5418e-10), AGBH, dict(height=900.0)),
}


@pytest.mark.parametrize("case", list(CASES))
def test_rendered_conditions(case):
    truth, d_spacings, options = CASES[case]
    image = render(truth, d_spacings, seed=len(case), **options)
    report = quelvane.calibrate(image, quelvane.Calibrant.from_d_spacings("c", d_spacings), truth["wavelength"], PIXEL)
    assert report.confident and report.reason == ""
    assert_found(report.poni, truth)
    assert report.poni["wavelength"] == truth["wavelength"] and report.poni["rot3"] == 0.0
    assert len(report.rings) >= 3 and report.rings == sorted(report.rings)
    assert report.peak_fraction_on_rings > report.chance_fraction + 0.3
    assert report.rings_seen >= 3 and report.rings_seen >= 0.75 * report.rings_predicted
    assert report.n_peaks == len(report.peaks) == len(report.ring_of_peak)
    assert report.n_peaks_on_rings == sum(r is not None for r in report.ring_of_peak)


@pytest.fixture(scope="module")
def ceo2_image():
    truth = geometry(0.12, (215, 195), (2.0, -1.0))
    return truth, render(truth, CEO2, seed=11, gaps=True)


def test_report_contents(ceo2_image):
    truth, image = ceo2_image
    report = quelvane.calibrate(image, quelvane.Calibrant.from_d_spacings("CeO2", CEO2), WAVELENGTH, PIXEL,
                                fix=["wavelength"])
    assert list(report.poni) == ["pixel1", "pixel2", "distance", "poni1", "poni2", "rot1", "rot2", "rot3",
                                 "wavelength"]
    # One standard error per refined parameter; rot3 turns the detector about the
    # beam and is not determined by ring angles.
    assert set(report.std_errors) == {"distance", "poni1", "poni2", "rot1", "rot2"}
    assert all(0 < v < 1e-3 for v in report.std_errors.values())
    assert abs(report.poni["distance"] - truth["distance"]) < 10 * report.std_errors["distance"] + 1e-6
    assert report.rms_px == pytest.approx(report.rms_rad * report.poni["distance"] / PIXEL, rel=1e-9)
    assert 0 < report.rms_px < 0.5
    text = repr(report)
    assert text.startswith("CalibrationReport(confident=True, distance=0.12") and "rings_seen=" in text
    # The report can build an integrator directly.
    quelvane.Integrator.from_poni_dict(report.poni)


def test_tiff_path_and_mask_path_follow_the_loader_row_order(ceo2_image, tmp_path):
    tifffile = pytest.importorskip("tifffile")
    truth, image = ceo2_image
    calibrant = quelvane.Calibrant.from_d_spacings("CeO2", CEO2)
    mask = np.zeros(image.shape, np.uint8)
    mask[:, :12] = 1
    # The loader stores the last row of the file first.
    tifffile.imwrite(tmp_path / "image.tif", np.flipud(image).astype(np.float32))
    tifffile.imwrite(tmp_path / "mask.tif", np.flipud(mask))
    from_path = quelvane.calibrate(str(tmp_path / "image.tif"), calibrant, WAVELENGTH, PIXEL,
                                   mask=tmp_path / "mask.tif")
    from_array = quelvane.calibrate(image.astype(np.float32), calibrant, WAVELENGTH, PIXEL, mask=mask.astype(bool))
    assert from_path.poni == from_array.poni
    assert_found(from_path.poni, truth)


@pytest.mark.parametrize(
    "given, image_kind",
    [("LaB6", "ceo2"), ("CeO2", "lab6"), ("CeO2", "flat")],
    ids=["lab6-on-ceo2", "ceo2-on-lab6", "no-rings"],
)
def test_refuses_what_the_image_does_not_bear_out(ceo2_image, given, image_kind):
    truth, image = ceo2_image
    if image_kind == "lab6":
        image = render(truth, LAB6, seed=5)
    elif image_kind == "flat":
        image = np.random.default_rng(2).poisson(80.0, image.shape).astype(np.float64)
    calibrant = quelvane.Calibrant.from_d_spacings(given, CEO2 if given == "CeO2" else LAB6)
    with pytest.raises(ValueError, match="^no geometry could be verified .*check the calibrant, wavelength"):
        quelvane.calibrate(image, calibrant, WAVELENGTH, PIXEL)
    if given == "LaB6":
        report = quelvane.calibrate(image, calibrant, WAVELENGTH, PIXEL, require_confident=False)
        assert not report.confident and report.reason
        assert "confident=False" in repr(report)


def test_too_few_rings_are_refused():
    # Two rings carry every peak: six parameters fit them, but nothing checks the fit.
    truth = geometry(0.3, (210, 200))
    image = render(truth, CEO2[:2], seed=4)
    with pytest.raises(ValueError, match="no geometry could be verified"):
        quelvane.calibrate(image, quelvane.Calibrant.from_d_spacings("CeO2", CEO2), WAVELENGTH, PIXEL)


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (dict(pixel1=0.0), ValueError, "pixel1 and pixel2 must be positive and finite"),
        (dict(pixel2=math.nan), ValueError, "pixel1 and pixel2 must be positive and finite"),
        (dict(wavelength=1e-320), ValueError, "wavelength must be a positive, finite, normal number of metres"),
        (dict(wavelength=-1e-10), ValueError, "wavelength must be a positive"),
        (dict(mask=np.zeros((3, 3))), ValueError, "mask shape 3 x 3 differs from the image's 60 x 50"),
        (dict(image=np.zeros((2, 3, 4))), ValueError, "image must have two dimensions, not 3"),
        (dict(image="no/such/file.tif"), ValueError, "No such file or directory"),
        (dict(image=None), TypeError, "image must be a 2-D numeric array or a TIFF path"),
        (dict(calibrant="CeO2"), TypeError, "argument 'calibrant'"),
        (dict(fix="rot3"), TypeError, "argument 'fix': fix must be a list of parameter names, not a str"),
        (dict(fix=["colour"]), ValueError, "unknown parameter 'colour' in fix list"),
        (dict(method="hough"), ValueError, "unknown method 'hough'"),
        (dict(threshold_factor=0.0), ValueError, "threshold_factor must be positive and finite"),
        (dict(image=np.full((60, 50), -1.0)), ValueError, "every pixel of the image is masked"),
        (dict(pixel1="Pilatus 2M"), ValueError, "image shape 60 x 50 does not match the Pilatus 2M's 1679 x 1475"),
        (dict(pixel1="no such detector"), ValueError, "Unknown detector: 'no such detector'"),
        (dict(pixel1="Pilatus 2M", pixel2=PIXEL), TypeError, "pixel2 must be None when pixel1 is a Detector"),
    ],
    ids=["pixel-zero", "pixel2-nan", "subnormal-wavelength", "negative-wavelength", "mask-shape", "image-3d",
         "missing-file", "image-none", "calibrant-str", "fix-str", "fix-unknown", "method", "threshold",
         "all-masked", "detector-shape", "detector-unknown", "detector-and-pixel2"],
)
def test_argument_errors(kwargs, exc, message):
    args = dict(image=np.ones((60, 50)), calibrant=quelvane.Calibrant.from_d_spacings("CeO2", CEO2),
                wavelength=WAVELENGTH, pixel1=PIXEL)
    args.update(kwargs)
    with pytest.raises(exc, match=None if message is None else "^" + message.replace("(", r"\(")):
        quelvane.calibrate(**args)


# ---------------------------------------------------------------- measured images


def published_flipped(path, rows):
    """A PONI file of a top-row-first geometry, in the loader's bottom-row-first order."""
    values = {}
    for line in path.read_text().splitlines():
        key, _, value = line.partition(":")
        if key.strip() in ("Distance", "Poni1", "Poni2", "Rot1", "Rot2", "Rot3", "Wavelength", "PixelSize1"):
            values[key.strip().lower()] = float(value)
    g = dict(pixel1=values.get("pixelsize1", PIXEL), pixel2=values.get("pixelsize1", PIXEL),
             distance=values["distance"], poni1=values["poni1"], poni2=values["poni2"], rot1=values["rot1"],
             rot2=values["rot2"], rot3=values["rot3"], wavelength=values["wavelength"])
    return dict(g, poni1=rows * g["pixel1"] - g["poni1"], rot2=-g["rot2"], rot3=-g["rot3"])


@pytest.mark.parametrize("pixels", ["pitch-and-mask-file", "detector"])
def test_measured_ceo2_image(real_data, pixels):
    """The measured image with its own mask file, or with the detector's module-gap mask in place of
    the pitch (its negative gap pixels and the rest of the mask file are left to the defaults)."""
    folder = real_data / "ndtomo-ceo2-pilatus2m"
    truth = published_flipped(folder / "CeO2.poni", 1679)  # the last calibration in the file wins
    d = sorted({5.411651 / math.sqrt(h * h + k * k + l * l) for h in range(8) for k in range(8) for l in range(8)
                if h % 2 == k % 2 == l % 2 and (h, k, l) != (0, 0, 0)}, reverse=True)[:30]
    where = dict(pixel1=PIXEL, mask=str(folder / "mask.derived.tif")) if pixels != "detector" else dict(
        pixel1=quelvane.detector("Pilatus 2M"))
    report = quelvane.calibrate(str(folder / "CeO2.derived.tif"), quelvane.Calibrant.from_d_spacings("CeO2", d),
                                truth["wavelength"], **where)
    assert report.confident and report.rings_seen >= 20
    assert_found(report.poni, truth)


def test_measured_silver_behenate_without_flags(real_data):
    folder = real_data / "saxslab-agbeh-pilatus300k"
    estimate = published_flipped(folder / "agbeh_quickfit.DERIVED.poni", 619)
    path = str(folder / "saxslab_image.tiff")
    report = quelvane.calibrate(path, quelvane.Calibrant.from_d_spacings("AgBh", AGBH), 1.5418e-10, PIXEL)
    assert report.confident and report.rings[:5] == [0, 1, 2, 3, 4]
    # The quick fit's distance is uncertain by about half a percent; its beam centre is not.
    assert report.poni["distance"] == pytest.approx(estimate["distance"], rel=0.01)
    assert np.hypot(*(beam_centre(report.poni) - beam_centre(estimate))) < 1.0
    # Integrated with the found geometry, orders 1-5 lie within 0.3 % of their q.
    ai = quelvane.Integrator.from_poni_dict(report.poni, unit="q_A^-1")
    ai.set_mask((quelvane_image_negative(path)).astype(np.uint8))
    pattern = ai.integrate1d(path, 3000)
    q, intensity = np.asarray(pattern.radial), np.asarray(pattern.intensity)
    for n in range(1, 6):
        expected = 2 * math.pi * n / 58.380
        window = np.abs(q - expected) < 0.03 * expected
        # The outer orders are broad and noisy: their position is the centroid
        # of the part above half their height, not the noisiest bin.
        qw, iw = q[window], intensity[window]
        base = np.nanmin(iw)
        top = iw > base + 0.5 * (np.nanmax(iw) - base)
        found = np.sum(qw[top] * (iw[top] - base)) / np.sum(iw[top] - base)
        assert found == pytest.approx(expected, rel=3e-3), n


def quelvane_image_negative(path):
    """Pixels below zero (module gaps) of a TIFF in the loader's row order."""
    tifffile = pytest.importorskip("tifffile")
    return np.flipud(tifffile.imread(path)) < 0


def test_result_does_not_depend_on_the_thread_count(ceo2_image, tmp_path):
    import subprocess
    import sys
    import textwrap

    truth, image = ceo2_image
    np.save(tmp_path / "image.npy", image)
    script = textwrap.dedent(
        f"""
        import sys, numpy as np, quelvane
        quelvane.set_pool_threads(int(sys.argv[2]))
        cal = quelvane.Calibrant.from_d_spacings("CeO2", {CEO2!r})
        report = quelvane.calibrate(np.load(sys.argv[1]), cal, {WAVELENGTH!r}, {PIXEL!r})
        print(repr(report.poni), report.std_errors, report.peaks[:50])
        """
    )
    outputs = [
        subprocess.run([sys.executable, "-c", script, str(tmp_path / "image.npy"), str(n)], capture_output=True,
                       text=True, check=True, env={"PYTHONPATH": ":".join(sys.path)}).stdout
        for n in (1, 3)
    ]
    assert outputs[0] == outputs[1] and "distance" in outputs[0]
