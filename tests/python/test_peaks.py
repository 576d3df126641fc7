"""Peak picking: image-wide peaks and the massif around a seed."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quelvane

CENTRE = (110.3, 131.7)
RADII = (40.0, 70.0, 100.0)


@pytest.fixture(scope="module")
def rings_image():
    """Gaussian ring profiles on a sloping background with Poisson noise."""
    rows, cols = 240, 260
    r, c = np.mgrid[0:rows, 0:cols].astype(float)
    radius = np.hypot(r - CENTRE[0], c - CENTRE[1])
    expected = 20.0 + 0.05 * r + 0.03 * c
    for ring_radius in RADII:
        expected += 400.0 * np.exp(-((radius - ring_radius) ** 2) / (2 * 1.2**2))
    return np.random.default_rng(7).poisson(expected).astype(np.float64)


def radii_of(peaks):
    p = np.asarray(peaks, dtype=float).reshape(-1, 2)
    return np.hypot(p[:, 0] - CENTRE[0], p[:, 1] - CENTRE[1])


def nearest_ring_offset(peaks):
    radii = radii_of(peaks)
    return np.min(np.abs(radii[:, None] - np.asarray(RADII)[None, :]), axis=1)


def test_image_peaks_lie_on_the_rings(rings_image):
    peaks = quelvane.find_peaks_image(rings_image)
    assert all(type(p) is tuple and len(p) == 2 and all(type(v) is float for v in p) for p in peaks)
    assert np.all(nearest_ring_offset(peaks) < 1.0)
    radii = radii_of(peaks)
    for ring_radius in RADII:
        assert np.sum(np.abs(radii - ring_radius) < 1.0) >= 20
    # Raster order of the candidates.
    rows = [round(p[0]) for p in peaks]
    assert rows == sorted(rows)


def test_image_peaks_cap_and_first_candidate(rings_image):
    peaks = quelvane.find_peaks_image(rings_image)
    assert quelvane.find_peaks_image(rings_image, max_peaks=1) == peaks[:1]
    assert quelvane.find_peaks_image(rings_image, max_peaks=7) == peaks[:7]
    # A higher threshold keeps a subset of the same peaks.
    strict = quelvane.find_peaks_image(rings_image, threshold_factor=5.0)
    assert 0 < len(strict) < len(peaks)
    assert set(strict) <= set(peaks)


def test_massif_follows_the_seeded_ring(rings_image):
    seed = (round(CENTRE[0]), round(CENTRE[1] + RADII[1]))
    peaks = quelvane.find_peaks_massif(rings_image, seed)
    assert len(peaks) >= 20
    radii = radii_of(peaks)
    assert np.all(np.abs(radii - RADII[1]) < 1.0)
    # The first peak is the climb from the seed itself.
    assert np.hypot(peaks[0][0] - seed[0], peaks[0][1] - seed[1]) < 3
    # The peaks spread around the ring, not just near the seed.
    angles = np.arctan2(np.asarray(peaks)[:, 0] - CENTRE[0], np.asarray(peaks)[:, 1] - CENTRE[1])
    assert np.ptp(angles) > np.pi
    # No two peaks closer than the merge distance.
    p = np.asarray(peaks)
    gaps = np.hypot(p[:, None, 0] - p[None, :, 0], p[:, None, 1] - p[None, :, 1]) + np.eye(len(p)) * 10
    assert gaps.min() >= 1.0
    assert quelvane.find_peaks_massif(rings_image, seed, max_peaks=5) == peaks[:5]


def test_massif_seed_outside_or_on_background(rings_image):
    assert quelvane.find_peaks_massif(rings_image, (240, 0)) == []
    assert quelvane.find_peaks_massif(rings_image, (0, 10**6)) == []
    # Beside a ring the blurred ring lifts the background above the image.
    assert quelvane.find_peaks_massif(rings_image, (round(CENTRE[0]), round(CENTRE[1] + RADII[1] + 3))) == []


def test_adaptive_valley_size():
    rng = np.random.default_rng(3)
    small = rng.random((100, 100))
    adaptive = quelvane.find_peaks_image(small, threshold_factor=1.0)
    assert adaptive == quelvane.find_peaks_image(small, valley_size=5.0, threshold_factor=1.0)
    assert adaptive != quelvane.find_peaks_image(small, valley_size=6.0, threshold_factor=1.0)
    tall = rng.random((1000, 400))
    adaptive = quelvane.find_peaks_image(tall, threshold_factor=1.0)
    assert adaptive == quelvane.find_peaks_image(tall, valley_size=20.0, threshold_factor=1.0)
    assert adaptive != quelvane.find_peaks_image(tall, valley_size=10.0, threshold_factor=1.0)


def test_single_bright_pixel():
    image = np.zeros((21, 21))
    image[7, 12] = 10.0
    assert quelvane.find_peaks_massif(image, (7, 12)) == [(7.0, 12.0)]
    assert quelvane.find_peaks_image(image) == [(7.0, 12.0)]


def test_parabolic_sub_pixel_offset():
    image = np.zeros((9, 11))
    image[4, 4:7] = [1.0, 3.0, 2.0]
    expected = 5 + 0.5 * (1.0 - 2.0) / (1.0 + 2.0 - 6.0)
    for peaks in (quelvane.find_peaks_image(image), quelvane.find_peaks_massif(image, (4, 5))):
        assert len(peaks) == 1
        assert peaks[0][0] == 4.0
        assert peaks[0][1] == pytest.approx(expected, abs=1e-15)


def test_border_peak_keeps_integer_position():
    r, c = np.mgrid[0:15, 0:15].astype(float)
    image = 100.0 * np.exp(-(r**2 + (c - 5.3) ** 2) / 8.0)
    peaks = quelvane.find_peaks_massif(image, (3, 6))
    assert peaks[0] == (0.0, 5.0)


def test_dedup_distance():
    r, c = np.mgrid[0:41, 0:41].astype(float)
    image = 50.0 * np.exp(-((r - 20.2) ** 2 + (c - 19.7) ** 2) / 8.0)
    merged = quelvane.find_peaks_massif(image, (20, 20))
    assert len(merged) == 1
    repeated = quelvane.find_peaks_massif(image, (20, 20), dedup_dist=0.0)
    assert len(repeated) > 1
    assert set(repeated) == set(merged)
    # The cap is checked only after appending in the scan: up to two peaks.
    assert len(quelvane.find_peaks_massif(image, (20, 20), max_peaks=0, dedup_dist=0.0)) == 2


@pytest.mark.parametrize("shape", [(0, 0), (0, 5), (1, 1), (2, 9), (9, 2)])
def test_tiny_images(shape):
    image = np.arange(shape[0] * shape[1], dtype=np.float64).reshape(shape)
    assert quelvane.find_peaks_image(image) == []
    peaks = quelvane.find_peaks_massif(image, (0, 0))
    assert len(peaks) <= 1


@pytest.mark.parametrize("valley_size", [0.0, -3.0, float("nan"), 1e6, 1e30, float("inf")])
def test_any_valley_size_returns(valley_size, rings_image):
    small = np.ascontiguousarray(rings_image[:30, :40])
    assert isinstance(quelvane.find_peaks_image(small, valley_size=valley_size), list)
    assert isinstance(quelvane.find_peaks_massif(small, (10, 10), valley_size=valley_size), list)


def test_huge_valley_size_approaches_edge_pixel_background():
    # Far kernel taps all land on the first pixel of each axis, so a very wide
    # background is image[0, 0]; every brighter local maximum stands out.
    image = np.full((12, 12), 1.0)
    image[0, 0] = 0.0
    image[6, 6] = 5.0
    assert quelvane.find_peaks_image(image, valley_size=1e12, threshold_factor=1.0) == [(6.0, 6.0)]


@pytest.mark.parametrize(
    "image, exc, message",
    [
        (np.asfortranarray(np.ones((5, 4))), ValueError, "image must be C-contiguous (row-major) float64"),
        (np.ones((5, 8))[:, ::2], ValueError, "image must be C-contiguous (row-major) float64"),
        (np.frombuffer(bytearray(8 * 20 + 1), dtype=np.float64, offset=1).reshape(4, 5), ValueError,
         "image must be contiguous: The given array is not contiguous or is misaligned."),
        (np.ones((5, 4), dtype=np.float32), TypeError, None),
        (np.ones((5, 4, 1)), TypeError, None),
        ([[1.0, 2.0], [3.0, 4.0]], TypeError, None),
    ],
    ids=["fortran", "strided", "misaligned", "float32", "3d", "list"],
)
def test_image_argument_errors(image, exc, message):
    for call in (lambda: quelvane.find_peaks_image(image), lambda: quelvane.find_peaks_massif(image, (1, 1))):
        with pytest.raises(exc) as info:
            call()
        if message is None:
            assert str(info.value).startswith("argument 'image': ")
        else:
            assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs, exc, fragment",
    [
        ({"seed": [1, 1]}, TypeError, "^argument 'seed': "),
        ({"seed": (1,)}, ValueError, "^expected tuple of length 2, but got tuple of length 1$"),
        ({"seed": (-1, 0)}, OverflowError, None),
        ({"seed": (1.5, 2)}, TypeError, "^argument 'seed': "),
        ({"seed": (1, 1), "max_peaks": -1}, OverflowError, None),
        ({"seed": (1, 1), "dedup_dist": None}, TypeError, "^argument 'dedup_dist': "),
    ],
    ids=["seed-list", "seed-short", "seed-negative", "seed-float", "max-peaks-negative", "dedup-none"],
)
def test_massif_argument_errors(kwargs, exc, fragment):
    with pytest.raises(exc, match=fragment):
        quelvane.find_peaks_massif(np.ones((4, 4)), **kwargs)


def test_threshold_factor_must_be_a_number():
    with pytest.raises(TypeError, match="^argument 'threshold_factor': "):
        quelvane.find_peaks_image(np.ones((4, 4)), threshold_factor=None)


def test_results_do_not_depend_on_thread_count(rings_image, tmp_path):
    np.save(tmp_path / "image.npy", rings_image)
    script = textwrap.dedent(
        """
        import sys, numpy as np, quelvane
        quelvane.set_pool_threads(int(sys.argv[2]))
        image = np.load(sys.argv[1])
        print(repr(quelvane.find_peaks_image(image, valley_size=3.5)))
        print(repr(quelvane.find_peaks_massif(image, (110, 202), valley_size=3.5)))
        print(repr(quelvane.find_peaks_image(image[:50, :60].copy(), valley_size=80.0)))
        """
    )
    outputs = [
        subprocess.run([sys.executable, "-c", script, str(tmp_path / "image.npy"), str(n)], capture_output=True,
                       text=True, check=True, env={"PYTHONPATH": ":".join(sys.path)}).stdout
        for n in (1, 3)
    ]
    assert outputs[0] == outputs[1]
    assert outputs[0].count("(") > 20


# ---------------------------------------------------------------- excluded pixels and robust noise


@pytest.mark.parametrize(
    "spoil",
    [
        lambda im: im.__setitem__((57, 33), np.nan),
        lambda im: im.__setitem__((slice(None), slice(200, 210)), np.nan),
        lambda im: im.__setitem__((slice(10, 12), slice(None)), np.inf),
    ],
    ids=["one-nan", "nan-column-gap", "inf-rows"],
)
def test_non_finite_pixels_are_neither_peaks_nor_in_the_threshold(rings_image, spoil):
    clean = quelvane.find_peaks_image(rings_image)
    image = rings_image.copy()
    spoil(image)
    bad = ~np.isfinite(image)
    peaks = quelvane.find_peaks_image(image)
    # A NaN used to make every pixel a candidate (hundreds of thousands of peaks).
    assert 0.8 * len(clean) < len(peaks) < 1.2 * len(clean)
    p = np.rint(np.asarray(peaks)).astype(int)
    assert not bad[p[:, 0], p[:, 1]].any()
    # Next to a gap a ring's maximum can only sit at the gap's edge.
    assert np.all(nearest_ring_offset(peaks) < 1.5)
    # The same pixels given as a mask of a clean image give the same peaks.
    assert quelvane.find_peaks_image(np.nan_to_num(image, nan=0.0, posinf=0.0), mask=bad) == peaks


def test_mask_and_margin_drop_peaks_near_masked_pixels(rings_image):
    mask = np.zeros(rings_image.shape, dtype=np.uint8)
    mask[:, 125:135] = 1  # a module gap across every ring
    peaks = np.asarray(quelvane.find_peaks_image(rings_image, mask=mask, mask_margin=3))
    assert len(peaks) > 50
    assert np.all(np.abs(peaks[:, 1] - 129.5) > 5.0 + 3.0 - 0.5)
    unmasked = np.asarray(quelvane.find_peaks_image(rings_image, mask=mask))
    assert len(unmasked) > len(peaks)
    assert not np.any((unmasked[:, 1] > 124.5) & (unmasked[:, 1] < 134.5))


def test_robust_noise_keeps_weak_rings_beside_hot_pixels(rings_image):
    # Hot pixels of 10^6 counts raise mean + 3 std above every ring; the
    # median/MAD threshold stays put.
    image = rings_image.copy()
    rng = np.random.default_rng(3)
    image[rng.integers(0, 240, 12), rng.integers(0, 260, 12)] = 1e6
    std_peaks = quelvane.find_peaks_image(image)
    mad_peaks = quelvane.find_peaks_image(image, noise="mad", max_peaks=10**6)
    assert len(std_peaks) < 20
    radii = radii_of(mad_peaks)
    for ring_radius in RADII:
        assert np.sum(np.abs(radii - ring_radius) < 1.0) >= 20


@pytest.mark.parametrize(
    "kwargs, exc, fragment",
    [
        ({"noise": "median"}, ValueError, "noise must be 'std' or 'mad'"),
        ({"mask": np.zeros((3, 4))}, ValueError, "mask shape 3 x 4 differs from the image's 4 x 4"),
        ({"mask": np.zeros(16)}, ValueError, "mask must have two dimensions"),
        ({"mask_margin": -1}, OverflowError, None),
    ],
    ids=["noise-name", "mask-shape", "mask-1d", "margin-negative"],
)
def test_new_argument_errors(kwargs, exc, fragment):
    with pytest.raises(exc, match=fragment):
        quelvane.find_peaks_image(np.ones((4, 4)), **kwargs)
