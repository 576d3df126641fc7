"""Streams, multi-detector integrators and Python threads under load.

Streams are started and dropped half-way, over and over; MultiIntegrators come
and go while streams of their integrators run; several Python threads drive
integrators at once. Nothing may hang or crash, every result must still be the
one a single call gives, the background threads must all end once nothing uses
them, and memory must stay flat over many calls.
"""

import gc
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
import quelvane

import conftest

GEOMETRY = dict(conftest.GEOMETRY, rot1=0.01, rot2=-0.02)
SHAPE = (16, 20)
RANGE = (0.0, 0.05)


def n_threads():
    return len(os.listdir("/proc/self/task"))


def resident_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS line")


def poll(condition, timeout=20.0):
    """Waits until `condition()` holds; False if it never did within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    pause = 0.001
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(pause)
        pause = min(pause * 2, 0.05)
    return True


def is_free(integrator):
    """True once no batch, stream or MultiIntegrator holds the integrator any more."""
    try:
        integrator.set_unit(integrator.get_unit())
        return True
    except ValueError as error:
        assert str(error) == "Integrator is in use by a batch operation"
        return False


def settled_thread_count():
    """The thread count once it has stopped falling: background threads of earlier work are gone."""
    gc.collect()
    last = n_threads()
    quiet_since = time.monotonic()
    deadline = quiet_since + 10.0
    while time.monotonic() - quiet_since < 0.1 and time.monotonic() < deadline:
        time.sleep(0.01)
        now = n_threads()
        if now < last:
            last, quiet_since = now, time.monotonic()
    return last


def assert_threads_end(baseline):
    gc.collect()
    assert poll(lambda: n_threads() <= baseline), f"{n_threads()} threads left, {baseline} before"


@pytest.fixture(scope="module")
def images():
    rng = np.random.default_rng(17)
    return [rng.poisson(30.0, SHAPE).astype(np.float64) for _ in range(4)]


@pytest.fixture(scope="module")
def paths(tmp_path_factory, images):
    # Files are read bottom row first: stored flipped, they load as the array.
    return conftest.write_tiffs(tmp_path_factory.mktemp("stress"), [np.flipud(image) for image in images])


@pytest.fixture(scope="module")
def expected(images):
    reference = quelvane.Integrator.from_poni_dict(GEOMETRY)
    return {
        "1d": [reference.integrate1d(image, 32).intensity for image in images],
        "2d": [reference.integrate2d(image, 8, 4).intensity for image in images],
    }


def start_stream(kind, integrator, images, paths):
    """A stream over 48 images cycling through the four; 1-D unless the kind says 2-D."""
    cycle = [i % 4 for i in range(48)]
    plan = dict(num_workers=3, num_threads=2)
    if kind == "generator-arrays":
        return integrator.batch1d_iter((images[i] for i in cycle), 32, **plan)
    if kind == "generator-paths":
        return integrator.batch1d_iter((paths[i] for i in cycle), 32, **plan)
    if kind == "path-list":
        return integrator.batch1d_iter([paths[i] for i in cycle], 32, **plan)
    if kind == "array-list":
        return integrator.batch1d_iter([images[i] for i in cycle], 32, **plan)
    if kind == "path-list-2d":
        return integrator.batch2d_iter([paths[i] for i in cycle], 8, 4, **plan)
    return integrator.batch2d_iter([images[i] for i in cycle], 8, 4, **plan)


KINDS = ["generator-arrays", "generator-paths", "path-list", "array-list", "path-list-2d", "array-list-2d"]


@pytest.mark.parametrize("kind", KINDS)
def test_streams_dropped_half_way(images, paths, expected, kind):
    integrator = quelvane.Integrator.from_poni_dict(GEOMETRY)
    want = expected["2d" if kind.endswith("2d") else "1d"]
    list(start_stream(kind, integrator, images, paths))  # warm-up: pool and tables exist
    assert poll(lambda: is_free(integrator))
    baseline = settled_thread_count()
    for round_ in range(25):
        stream = start_stream(kind, integrator, images, paths)
        for i in range(round_ % 5 + 1):
            result = next(stream)
            assert result.error is None and result.result.intensity == want[i % 4]
        del stream
    assert poll(lambda: is_free(integrator))
    assert_threads_end(baseline)
    assert integrator.integrate1d(images[1], 32).intensity == expected["1d"][1]


def test_multi_integrators_come_and_go_while_streams_run(images):
    detectors = [quelvane.Integrator.from_poni_dict(GEOMETRY, method="counting", radial_range=RANGE),
                 quelvane.Integrator.from_poni_dict(dict(GEOMETRY, poni1=0.0021), radial_range=RANGE)]
    # The streams integrate another image shape than the merges: geometry is rebuilt back and
    # forth between the background threads and the calling thread.
    other = np.random.default_rng(8).poisson(30.0, (SHAPE[0] + 3, SHAPE[1] - 2)).astype(np.float64)
    want_merged = quelvane.MultiIntegrator(detectors).integrate1d(images[:2], 24, errors=True)
    want_single = [d.integrate1d(other, 24).intensity for d in detectors]
    gc.collect()
    assert all(poll(lambda d=d: is_free(d)) for d in detectors)
    baseline = settled_thread_count()
    for round_ in range(30):
        streams = [d.batch1d_iter((other for _ in range(40)), 24, num_workers=2, num_threads=1)
                   for d in detectors]
        merged = quelvane.MultiIntegrator(detectors)
        assert [next(s).result.intensity for s in streams] == want_single
        result = merged.integrate1d(images[:2], 24, errors=True)
        assert (result.intensity, result.errors) == (want_merged.intensity, want_merged.errors)
        # Drop them in either order, part-way.
        if round_ % 2:
            del merged
            assert [next(s).result.intensity for s in streams] == want_single
            del streams
        else:
            del streams
            batch = merged.batch1d([images[:2]] * 2, 24, errors=True)
            assert [r.intensity for r in batch] == [want_merged.intensity] * 2
            del merged
    for detector in detectors:
        assert poll(lambda: is_free(detector))
    assert_threads_end(baseline)
    assert [d.integrate1d(other, 24).intensity for d in detectors] == want_single


def test_python_threads_each_with_an_integrator(images, paths, expected):
    methods = ["pixel_split", "counting", "histogram", "supersampled"]
    references = [quelvane.Integrator.from_poni_dict(GEOMETRY, method=m) for m in methods]
    want = [[r.integrate1d(image, 32, errors=True).intensity for image in images] for r in references]
    baseline = settled_thread_count()
    start = threading.Barrier(len(methods))
    failures = []

    def drive(k):
        try:
            integrator = quelvane.Integrator.from_poni_dict(GEOMETRY, method=methods[k])
            start.wait(timeout=30)
            for round_ in range(15):
                i = (k + round_) % 4
                assert integrator.integrate1d(images[i], 32, errors=True).intensity == want[k][i]
                listed = integrator.batch1d(paths, 32, True, num_workers=2, num_threads=1)
                assert [r.result.intensity for r in listed] == want[k]
                streamed = integrator.batch1d_iter((a for a in images), 32, True, num_workers=2, num_threads=1)
                assert [r.result.intensity for r in streamed] == want[k]
                assert len(integrator.integrate2d(images[i], 8, 4).intensity) == (8 if k == 2 else 32)
            assert poll(lambda: is_free(integrator))
        except BaseException as error:  # reported to the main thread below
            failures.append((k, repr(error)))

    workers = [threading.Thread(target=drive, args=(k,)) for k in range(len(methods))]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(timeout=60)
    assert not any(worker.is_alive() for worker in workers), "a thread hangs"
    assert failures == []
    assert_threads_end(baseline)


def test_streams_outlive_their_integrator_and_thread(images, expected):
    baseline = settled_thread_count()
    for round_ in range(20):
        integrator = quelvane.Integrator.from_poni_dict(GEOMETRY)
        stream = integrator.batch2d_iter((images[i % 4] for i in range(12)), 8, 4, num_workers=2, num_threads=1)
        del integrator  # the stream keeps what it needs
        gc.collect()
        got = []
        # Another thread may consume the stream.
        consumer = threading.Thread(target=lambda: got.extend(r.result.intensity for r in stream))
        consumer.start()
        consumer.join(timeout=30)
        assert not consumer.is_alive()
        assert got == [expected["2d"][i % 4] for i in range(12)]
    assert_threads_end(baseline)


def test_memory_stays_flat(images, paths):
    integrator = quelvane.Integrator.from_poni_dict(GEOMETRY, radial_range=RANGE)
    merged = quelvane.MultiIntegrator([integrator])
    image = np.random.default_rng(3).uniform(0.0, 10.0, (32, 40))

    batches = [
        lambda: integrator.integrate1d(image, 256, azimuthal_std=True),
        lambda: integrator.batch1d([image, image], 256),
        lambda: integrator.batch1d(paths[:2], 256, num_workers=1, num_threads=1),
        lambda: list(integrator.batch1d_iter((a for a in (image, image)), 256, num_workers=1, num_threads=1)),
        lambda: list(integrator.batch2d_iter(paths[:2], 64, 8, num_workers=1, num_threads=1)),
    ]

    def calls(round_):
        integrator.integrate1d(image, 256, errors=True)
        integrator.integrate2d(image, 64, 8, errors=True)
        merged.integrate1d([image], 256, errors=True)
        batches[round_ % len(batches)]()

    for round_ in range(100):
        calls(round_)
    gc.collect()
    before = resident_kib()
    for round_ in range(1000):
        calls(round_)
    gc.collect()
    grown = resident_kib() - before
    # One lost result or copied frame per round would add several MiB.
    assert grown < 3 * 1024, f"resident memory grew by {grown} KiB"


def test_interpreter_exits_while_streams_run(paths):
    # Streams still running at exit, one with a thread waiting in __next__ for a generator that
    # never resumes: the interpreter exits normally.
    script = textwrap.dedent(f"""
        import sys, threading, numpy as np, quelvane
        geometry = {GEOMETRY!r}
        image = np.ones({SHAPE!r})
        ai = quelvane.Integrator.from_poni_dict(geometry)
        gate = threading.Event()
        def endless():
            while True:
                yield image
        def stuck():
            yield image
            gate.wait()
            yield image
        streams = [ai.batch1d_iter(endless(), 16, num_workers=2), ai.batch1d_iter({paths!r} * 1000, 16),
                   ai.batch2d_iter([image] * 100, 8, 4, num_workers=1), ai.batch1d_iter(stuck(), 16)]
        assert all(next(s).error is None for s in streams)
        threading.Thread(target=lambda: next(streams[3]), daemon=True).start()
        print("leaving", flush=True)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "leaving\n", "")


@pytest.mark.parametrize("source", ["generator", "array-list", "path-list"])
def test_interpreter_exits_while_a_daemon_thread_reads_a_stream(paths, source):
    # The daemon thread is waiting in __next__ (or about to take the interpreter lock back) when
    # the interpreter finalises and ends it: that must end it quietly, every time.
    script = textwrap.dedent(f"""
        import threading, numpy as np, quelvane
        image = np.ones((64, 64))
        ai = quelvane.Integrator.from_poni_dict({GEOMETRY!r})
        def endless():
            while True:
                yield image
        source = {source!r}
        if source == "generator":
            stream = ai.batch1d_iter(endless(), 16, num_workers=2)
        elif source == "array-list":
            stream = ai.batch1d_iter([image] * 2000, 16)
        else:
            stream = ai.batch2d_iter({paths!r} * 25000, 8, 4)
        def read():
            for result in stream:
                assert result.error is None
        threading.Thread(target=read, daemon=True).start()
        print("leaving", flush=True)
    """)
    for _ in range(4):
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stdout, done.stderr) == (0, "leaving\n", "")
