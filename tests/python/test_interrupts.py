"""Ctrl-C during long calls: it is delivered while they wait, their remaining work is dropped, and
the integrator stays usable.

SIGINT is sent to the process by a `kill` started just before the call (a Python thread could not
send it: the calls hold the interpreter lock); the interpreter's default handler turns it into
KeyboardInterrupt as soon as the call lets signal handlers run. Each test
also shows that the work was cut short, so that an interrupt delivered only after the call had
finished its work would fail it.
"""

import os
import signal
import subprocess
import threading

import numpy as np
import pytest
import quelvane

import conftest

GEOMETRY = dict(conftest.GEOMETRY, poni1=0.0052, poni2=0.0051, rot1=0.01, rot2=-0.02)
SHAPES = [(60, 64), (64, 60)]  # images take turns, so every one rebuilds the geometry
N_IMAGES = 20000


class interrupt_after:
    """Sends SIGINT to this process `delay` seconds after entering; waits for the sender on leaving."""

    def __init__(self, delay=0.2):
        self.delay = delay

    def __enter__(self):
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
        self.sender = subprocess.Popen(["sh", "-c", f"sleep {self.delay}; kill -INT {os.getpid()}"])

    def __exit__(self, exc_type, *exc):
        if exc_type is None:  # the call ended first: the signal must not reach the test run
            self.sender.kill()
        self.sender.wait(timeout=30)


def assert_usable(ai, image):
    """No background thread holds the integrator, and it integrates as a fresh one does."""
    ai.set_unit(ai.get_unit())  # raises "in use" while a worker still holds it
    fresh = quelvane.Integrator.from_poni_dict(GEOMETRY, method="counting")
    np.testing.assert_array_equal(ai.integrate1d(image, 32).intensity, fresh.integrate1d(image, 32).intensity)


@pytest.fixture(scope="module")
def images():
    rng = np.random.default_rng(5)
    return [rng.poisson(20.0, shape).astype(np.float64) for shape in SHAPES]


@pytest.fixture(scope="module")
def paths(tmp_path_factory, images):
    return conftest.write_tiffs(tmp_path_factory.mktemp("interrupts"), images)


@pytest.mark.parametrize("source", ["paths", "arrays"])
def test_list_batch_stops_at_ctrl_c(images, paths, source):
    ai = quelvane.Integrator.from_poni_dict(GEOMETRY, method="counting")
    given = paths if source == "paths" else images
    with pytest.raises(KeyboardInterrupt), interrupt_after():
        ai.batch1d([given[i % 2] for i in range(N_IMAGES)], 32, num_workers=2, num_threads=1)
    # Each image started rebuilt the geometry: most were never started.
    assert ai._build_counts()["geometry"] < N_IMAGES // 2
    assert_usable(ai, images[0])


def test_table_build_stops_at_ctrl_c(images):
    ai = quelvane.Integrator.from_poni_dict(GEOMETRY, method="supersampled", n_ss=64)
    image = np.ones((400, 400))
    with pytest.raises(KeyboardInterrupt), interrupt_after():
        ai.integrate1d(image, 1000)  # 655 million sub-pixels to bin
    # The build was abandoned, not finished and stored.
    assert ai._build_counts()["lut_1d"] == 0
    ai.set_method("supersampled", n_ss=2)
    fresh = quelvane.Integrator.from_poni_dict(GEOMETRY, method="supersampled", n_ss=2)
    np.testing.assert_array_equal(ai.integrate1d(image, 100).intensity, fresh.integrate1d(image, 100).intensity)
    ai.set_method("counting")
    assert_usable(ai, images[0])


def test_next_waiting_for_a_slow_generator_stops_at_ctrl_c(images):
    ai = quelvane.Integrator.from_poni_dict(GEOMETRY, method="counting")
    gate = threading.Event()
    resumed = []

    def frames():
        yield images[0]
        resumed.append(gate.wait(30))
        yield images[1]

    stream = ai.batch1d_iter(frames(), 32)
    assert next(stream).error is None
    with pytest.raises(KeyboardInterrupt), interrupt_after():
        next(stream)
    assert resumed == []  # delivered while the generator still waited
    gate.set()
    # The stream goes on where it was.
    assert [r.filename for r in stream] == ["iter[1]"]
    assert_usable(ai, images[0])
