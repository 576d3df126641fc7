"""Module surface: registration, the global worker pool and argument binding."""
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import quelvane

FUNCTIONS = [
    "pool_num_threads", "set_pool_threads", "refine", "find_peaks_massif", "ransac_ellipses",
    "identify_rings", "find_peaks_image", "auto_calibrate", "estimate_ring_center", "detector", "detector_names",
    "read_image", "expand_stacks", "write_poni", "calibrate", "beam_centre_px", "_robust_form",
]
CLASSES = [
    "Integrator", "MultiIntegrator", "IntegrationResult", "BatchResult", "RobustResult", "Detector",
    "BatchIterator", "Calibrant",
    "CalibrationPoints", "CalibrationResult", "EllipseFit", "RansacEllipseResult", "RingIdResult",
    "AutoCalibrateResult", "CalibrationReport",
]


def run_python(code):
    """Runs code in a fresh interpreter (the pool is process-wide) and returns (stdout, stderr)."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout, proc.stderr


def test_registration_order_and_names():
    names = [n for n in vars(quelvane) if not n.startswith("__")]
    assert names == FUNCTIONS + CLASSES
    assert quelvane.__doc__ == ""


def test_version_is_the_package_version():
    from importlib.metadata import version

    assert quelvane.__version__ == version("quelvane")


@pytest.mark.parametrize("name", CLASSES)
def test_classes_report_builtins(name):
    cls = getattr(quelvane, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name
    assert cls.__qualname__ == name


CONSTRUCTOR_SIGNATURES = {
    "Integrator": "(poni_path, method=None, polarization_factor=None, n_ss=None, unit=None, radial_range=None)",
    "MultiIntegrator": "(integrators)",
    "CalibrationPoints": "()",
    "Detector": "(name)",
}


@pytest.mark.parametrize("name", CLASSES)
def test_class_docstrings_and_constructors(name):
    cls = getattr(quelvane, name)
    if name in CONSTRUCTOR_SIGNATURES:
        assert str(inspect.signature(cls)) == CONSTRUCTOR_SIGNATURES[name]
    else:
        with pytest.raises(TypeError):
            cls()
    described = {
        "IntegrationResult": "Result of an integration operation.",
        "BatchResult": "Result of a single file in a batch integration.",
        "BatchIterator": "Iterator for streaming batch integration results.",
    }
    if name in described:
        assert cls.__doc__.startswith(described[name])


SIGNATURES = {
    "detector": "(name)",
    "detector_names": "()",
    "pool_num_threads": "()",
    "set_pool_threads": "(threads)",
    "write_poni": "(poni_dict, path)",
    "refine": "(start, points, calibrant, fix=None, loss=None, auto_assign=False, assign_tol=0.05, "
    "max_iter=100, tol=1e-09)",
    "find_peaks_massif": "(image, seed, valley_size=None, max_peaks=200, dedup_dist=1.0)",
    "ransac_ellipses": "(points, inlier_threshold=1.5, min_inliers=10, max_iterations=2000, max_ellipses=12, "
    "max_axis_ratio=None, dedupe_center_dist=5.0, dedupe_size_rel=0.02, rng_seed=13907096686470247510, "
    "sample_radius=None, sample_scales=1)",
    "identify_rings": "(ellipses, calibrant, wavelength, ratio_tolerance=0.02, max_anchor_ring=8, min_matches=3)",
    "find_peaks_image": "(image, valley_size=None, threshold_factor=3.0, max_peaks=5000, mask=None, noise='std', "
    "mask_margin=0)",
    "auto_calibrate": "(peaks, calibrant, wavelength, pixel1, pixel2, method='radial', ransac_inlier_threshold=1.5, "
    "ransac_min_inliers=10, ransac_max_iterations=2000, ransac_max_ellipses=12, ransac_max_axis_ratio=1.2, "
    "ransac_dedupe_center_dist=5.0, ransac_dedupe_size_rel=0.02, ratio_tolerance=0.03, min_matches=3, "
    "center_consistency_px=30.0, grid_distance_min=0.05, grid_distance_max=1.5, grid_distance_steps=18, "
    "grid_rot_max_deg=60.0, grid_rot_steps=13, grid_poni_search_radius_px=200.0, grid_poni_steps=5, "
    "grid_tolerance_rad=0.008, grid_max_peaks=400, grid_max_ring_index=12, grid_top_k=8, fix=None, "
    "huber_c=0.002, max_iter=200, tol=1e-09, rng_seed=13907096686470247510)",
    "estimate_ring_center": "(peaks, max_trials=500, radial_bin_width=4.0, top_k_bins=10, max_radius_px=5000.0, "
    "rng_seed=13739370787864702989)",
    "read_image": "(path)",
    "expand_stacks": "(paths)",
    "calibrate": "(image, calibrant, wavelength, pixel1, pixel2=None, mask=None, fix=['wavelength', 'rot3'], "
    "method='auto', threshold_factor=3.0, valley_size=None, negative_is_gap=True, polish=True, "
    "require_confident=True)",
    "beam_centre_px": "(poni_dict)",
    "_robust_form": "(form)",
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_text_signatures(name):
    fn = getattr(quelvane, name)
    assert str(inspect.signature(fn)) == SIGNATURES[name]


def test_set_pool_threads_first_then_fixed():
    out, err = run_python(
        """
        import quelvane
        quelvane.set_pool_threads(4)
        print(quelvane.pool_num_threads())
        try:
            quelvane.set_pool_threads(2)
        except ValueError as e:
            print(e)
        """
    )
    lines = out.splitlines()
    assert lines[0] == "4"
    assert lines[1].startswith("Failed to set ")
    assert lines[1].endswith(" threads: The global thread pool has already been initialized.")
    assert err == ""


def test_pool_num_threads_creates_default_pool():
    out, err = run_python(
        """
        import os, quelvane
        print(quelvane.pool_num_threads(), len(os.sched_getaffinity(0)))
        try:
            quelvane.set_pool_threads(1)
        except ValueError:
            print("refused")
        """
    )
    first, second = out.splitlines()
    n, cpus = map(int, first.split())
    assert n == cpus
    assert second == "refused"
    assert err == ""


def test_zero_threads_means_default():
    out, _ = run_python(
        """
        import os, quelvane
        quelvane.set_pool_threads(0)
        print(quelvane.pool_num_threads() == len(os.sched_getaffinity(0)))
        """
    )
    assert out.strip() == "True"


def test_bad_thread_counts_do_not_create_the_pool():
    out, _ = run_python(
        """
        import quelvane
        for bad in (-1, 2.5, None, "2"):
            try:
                quelvane.set_pool_threads(bad)
            except Exception as e:
                print(type(e).__name__)
        quelvane.set_pool_threads(3)
        print(quelvane.pool_num_threads())
        """
    )
    assert out.split() == ["OverflowError", "TypeError", "TypeError", "TypeError", "3"]


@pytest.mark.parametrize(
    "call, fragments",
    [
        (lambda: quelvane.set_pool_threads(1, 2), [" positional arguments but ", " given"]),
        (lambda: quelvane.set_pool_threads(count=1), [" got an unexpected keyword argument 'count'"]),
        (lambda: quelvane.set_pool_threads(1, threads=1), [" got multiple values for argument 'threads'"]),
        (lambda: quelvane.set_pool_threads(), [" missing ", "1", " required ", "'threads'"]),
        (lambda: quelvane.set_pool_threads(2.5), ["argument 'threads': "]),
        (lambda: quelvane.pool_num_threads(1), ["takes no arguments"]),
    ],
    ids=["too-many", "unknown-keyword", "duplicate", "missing", "conversion-prefix", "no-arguments"],
)
def test_argument_binding_errors(call, fragments):
    with pytest.raises(TypeError) as info:
        call()
    for fragment in fragments:
        assert fragment in str(info.value)


def test_import_is_silent():
    out, err = run_python("import quelvane; quelvane.pool_num_threads()")
    assert out == "" and err == ""


# ---------------------------------------------------------------- shown defaults are the used defaults

def _ring_points():
    """Peaks on rings 0-4 of a calibrant seen perpendicularly from 0.1 m with 100 µm pixels, each
    moved by up to 0.4 px so that every setting of the searches shows in the result's last bits."""
    import math

    d = [3.124, 2.706, 1.913, 1.632, 1.562]
    points = []
    for k, spacing in enumerate(d):
        radius = 0.1 * math.tan(2 * math.asin(1e-10 / (2 * spacing * 1e-10))) / 1e-4
        for i in range(40):
            t = 0.3 * k + 2 * math.pi * i / 40
            jitter = 0.4 * math.sin(12.9898 * (40 * k + i)) * math.cos(78.233 * (40 * k + i))
            points.append((500 + (radius + jitter) * math.cos(t), 520 + (radius - jitter) * math.sin(t)))
    return d, points


def _image():
    import numpy as np

    rows, cols = np.mgrid[0:64, 0:80]
    r = np.hypot(rows - 30.0, cols - 41.0)
    return 10.0 + 100.0 * np.exp(-0.5 * ((r - 18.0) / 1.5) ** 2) + 0.1 * ((rows * 7 + cols * 3) % 5)


def _outcome(call, key):
    try:
        return key(call())
    except Exception as e:  # the same failure counts as the same outcome
        return (type(e).__name__, str(e))


def _cases():
    d, points = _ring_points()
    calibrant = quelvane.Calibrant.from_d_spacings("five", d)
    ellipses = quelvane.ransac_ellipses(points).ellipses
    image = _image()
    poni = {"distance": 0.1, "poni1": 3e-3, "poni2": 4e-3, "pixel1": 1e-4, "pixel2": 1e-4, "wavelength": 1e-10}
    integrator = quelvane.Integrator.from_poni_dict(poni)
    fit = lambda r: ([e.conic for e in r.ellipses], r.assignments)  # noqa: E731
    return [
        ("ransac_ellipses", quelvane.ransac_ellipses, (points,), fit),
        ("estimate_ring_center", quelvane.estimate_ring_center, (points,), lambda r: r),
        ("identify_rings", quelvane.identify_rings, (ellipses, calibrant, 1e-10), lambda r: (repr(r), r.ring_index)),
        ("auto_calibrate", quelvane.auto_calibrate, (points, calibrant, 1e-10, 1e-4, 1e-4), lambda r: r.poni),
        ("find_peaks_image", quelvane.find_peaks_image, (image,), lambda r: r),
        ("find_peaks_massif", quelvane.find_peaks_massif, (image, (30, 59)), lambda r: r),
        ("Integrator.integrate1d", integrator.integrate1d, (image, 40), lambda r: r.intensity),
        ("Integrator.integrate2d", integrator.integrate2d, (image, 20, 8), lambda r: r.intensity),
        ("Integrator.integrate_azimuthal", integrator.integrate_azimuthal, (image, 12, (0.01, 0.02)),
         lambda r: r.intensity),
    ]


@pytest.mark.parametrize("case", range(9), ids=[c[0] for c in _cases()])
def test_defaults_shown_in_the_signature_are_the_defaults_used(case):
    name, fn, args, key = _cases()[case]
    params = list(inspect.signature(fn).parameters.values())
    shown = {p.name: p.default for p in params[len(args):] if p.default is not inspect.Parameter.empty}
    assert shown, name
    implicit = _outcome(lambda: fn(*args), key)
    explicit = _outcome(lambda: fn(*args, **shown), key)
    assert explicit == implicit
    assert not (isinstance(implicit, tuple) and implicit and implicit[0] == "TypeError"), implicit
