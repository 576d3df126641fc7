"""Streaming batches: batch1d_iter, batch2d_iter and the BatchIterator."""

import gc
import threading
import time

import numpy as np
import pytest
import quelvane
import tifffile

from conftest import assert_same_result, stored

SHAPE = (20, 28)
IN_USE = "Integrator is in use by a batch operation"


@pytest.fixture
def images():
    rng = np.random.default_rng(11)
    return [rng.poisson(50.0, SHAPE).astype(np.float64) for _ in range(6)]


def wait_until_free(integrator, timeout=30.0):
    """Polls a setter until no background thread holds the integrator any more."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            integrator.set_polarization_factor(None)
            return
        except ValueError as error:
            assert str(error) == IN_USE
            if time.monotonic() > deadline:
                pytest.fail("background threads still hold the integrator")
            time.sleep(0.005)


def inputs(kind, images, paths):
    """(images argument, expected names, arrays the results must match)."""
    if kind == "paths":
        return paths, paths, [stored(p) for p in paths]
    if kind == "arrays":
        return images, [f"array[{i}]" for i in range(len(images))], images
    if kind == "generator-arrays":
        # Fortran order is copied in logical order.
        return (np.asfortranarray(a) for a in images), [f"iter[{i}]" for i in range(len(images))], images
    return iter(paths), paths, [stored(p) for p in paths]


KINDS = ["paths", "arrays", "generator-arrays", "generator-paths"]
CALLS = [
    ("batch1d_iter", (30,), {}, lambda ig, a: ig.integrate1d(a, 30)),
    ("batch1d_iter", (30, True), {}, lambda ig, a: ig.integrate1d(a, 30, errors=True)),
    ("batch1d_iter", (30,), {"azimuthal_std": True}, lambda ig, a: ig.integrate1d(a, 30, azimuthal_std=True)),
    ("batch2d_iter", (10, 4, True, (-1.0, 2.0)), {},
     lambda ig, a: ig.integrate2d(a, 10, 4, errors=True, azimuthal_range=(-1.0, 2.0))),
    ("batch2d_iter", (10, 4), {}, lambda ig, a: ig.integrate2d(a, 10, 4)),
]


@pytest.mark.parametrize("plan", [(1, 1), (3, 2)], ids=str)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("call", CALLS, ids=["1d", "1d-errors", "1d-std", "2d-window", "2d"])
def test_stream_matches_single_calls(integrator, images, paths, kind, call, plan):
    method, args, kwargs, single = call
    given, names, arrays = inputs(kind, images, paths)
    stream = getattr(integrator, method)(given, *args, num_workers=plan[0], num_threads=plan[1], **kwargs)
    results = list(stream)
    assert [r.filename for r in results] == names
    for result, array in zip(results, arrays):
        assert result.error is None
        assert_same_result(result.result, single(integrator, array))
    assert stream.completed == len(names)
    assert stream.total == (0 if kind.startswith("generator") else len(names))
    with pytest.raises(StopIteration):
        next(stream)


@pytest.mark.parametrize("order", ["middle", "first-of-many"])
def test_input_order_when_one_item_is_slowest(integrator, paths, tmp_path, order):
    big = tmp_path / "big.tif"
    tifffile.imwrite(big, np.ones((300, 260)))
    # Behind a slow first item, far more results than the stream holds ahead of its consumer.
    given = [paths[0], str(big), paths[1]] if order == "middle" else [str(big)] + paths * 10
    results = list(integrator.batch1d_iter(given, 25, num_workers=3, num_threads=1))
    assert [r.filename for r in results] == given
    assert all(r.is_ok() for r in results)


def test_totals_and_progress(integrator, paths, images):
    empty = integrator.batch1d_iter([], 10)
    assert (empty.total, empty.completed, empty.progress) == (0, 0, None)
    with pytest.raises(StopIteration):
        next(empty)

    ten = (paths * 2)[:10]
    stream = integrator.batch1d_iter(ten, 10, num_workers=2)
    assert stream.total == 10 and stream.progress == 0.0
    for _ in range(3):
        next(stream)
    assert stream.completed == 3 and stream.progress == pytest.approx(0.3)
    assert len(list(stream)) == 7 and stream.progress == 1.0

    generated = integrator.batch1d_iter((a for a in images[:2]), 10)
    assert generated.total == 0 and generated.progress is None
    next(generated)
    assert generated.completed == 1 and generated.progress is None


def test_generator_failure_ends_the_stream(integrator, images):
    def frames():
        yield images[0]
        yield images[1]
        raise ValueError("boom")

    results = list(integrator.batch1d_iter(frames(), 10))
    assert [r.filename for r in results] == ["iter[0]", "iter[1]", "iter[2]"]
    assert [r.is_ok() for r in results] == [True, True, False]
    assert results[2].error == "error: ValueError: boom" and results[2].result is None


@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("two_d", [False, True], ids=["1d", "2d"])
def test_results_wait_for_a_consumer_that_does_not_read(integrator, images, workers, two_d):
    pulled = []

    def frames():
        for i in range(1000):
            pulled.append(i)
            yield images[i % len(images)]

    start = integrator.batch2d_iter if two_d else integrator.batch1d_iter
    counts = (8, 4) if two_d else (16,)
    stream = start(frames(), *counts, num_workers=workers, num_threads=1)
    # The producer stops once the queue, the workers and the results held ahead are full.
    last = -1
    while len(pulled) != last:
        last = len(pulled)
        time.sleep(0.2)
    assert len(pulled) <= 4 * workers + 16
    # Nothing was lost while the workers waited.
    results = list(stream)
    assert [r.filename for r in results] == [f"iter[{i}]" for i in range(1000)]
    single = integrator.integrate2d if two_d else integrator.integrate1d
    assert_same_result(results[999].result, single(images[999 % len(images)], *counts))


def test_generator_taking_from_its_own_stream_fails_that_item(integrator, images):
    stream = None

    def frames():
        yield images[0]
        next(stream)  # would wait for a result that needs this very item
        yield images[1]

    stream = integrator.batch1d_iter(frames(), 10)
    results = list(stream)
    assert [(r.filename, r.error) for r in results] == [
        ("iter[0]", None),
        ("iter[1]", "error: ValueError: a stream's image iterator cannot take results from the same stream"),
    ]
    wait_until_free(integrator)


def test_bad_item_stops_pulling(integrator, paths):
    pulled = []

    def items():
        pulled.append(0)
        yield paths[0]
        pulled.append(1)
        yield 5
        pulled.append(2)
        yield paths[1]

    results = list(integrator.batch1d_iter(items(), 10))
    assert [r.filename for r in results] == [paths[0], "iter[1]"]
    assert results[1].error == (
        "error: ValueError: Iterator item 1 must be a file path (str) or a 2D float64 numpy array"
    )
    assert pulled == [0, 1]


def test_iterables_that_are_not_lists(integrator, images, paths):
    # A list mixing paths and arrays is neither kind of list: it is iterated.
    mixed = list(integrator.batch1d_iter([paths[0], images[1]], 10))
    assert [r.filename for r in mixed] == [paths[0], "iter[1]"]
    # A string is iterable too, but one path is never taken character by character.
    with pytest.raises(TypeError, match="not a single path"):
        integrator.batch1d_iter("ab", 10)
    strided = list(integrator.batch1d_iter(iter([np.ones((4, 6))[:, ::2]]), 10))
    assert strided[0].is_ok()


def test_many_arrays_through_a_small_queue(integrator):
    rng = np.random.default_rng(3)
    arrays = [rng.random((6, 5)) for _ in range(100)]
    stream = integrator.batch2d_iter(arrays, 5, 3, num_workers=1, num_threads=1)
    results = list(stream)
    assert [r.filename for r in results] == [f"array[{i}]" for i in range(100)]
    assert_same_result(results[57].result, integrator.integrate2d(arrays[57], 5, 3))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda ig: ig.batch1d_iter([], 0), "n_points must be positive"),
        (lambda ig: ig.batch1d_iter(5, 10), "images must be a list of file paths, a list of numpy arrays, "
                                            "or an iterable/generator"),
        (lambda ig: ig.batch1d_iter([], 10, num_threads=0), "num_threads must be > 0"),
        (lambda ig: ig.batch2d_iter([], 0, 3), "n_radial must be positive"),
        (lambda ig: ig.batch2d_iter([], 3, 0), "n_azimuthal must be positive"),
    ],
    ids=["n_points", "not-iterable", "threads", "n_radial", "n_azimuthal"],
)
def test_setup_errors(integrator, call, message):
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(").replace(")", r"\)") + "$"):
        call(integrator)
    wait_until_free(integrator, timeout=1.0)  # nothing was left running


def test_integrator_in_use_while_threads_live(integrator, images):
    gate = threading.Event()

    def frames():
        yield images[0]
        assert gate.wait(timeout=30)
        yield images[1]

    stream = integrator.batch1d_iter(frames(), 10)
    assert next(stream).is_ok()
    with pytest.raises(ValueError, match=IN_USE):
        integrator.set_unit("2th_deg")
    gate.set()
    assert [r.filename for r in stream] == ["iter[1]"]
    # Once the stream has ended every background thread has let go.
    integrator.set_unit("2th_deg")
    assert integrator.get_unit() == "2th_deg"


def test_unfinished_iterator_keeps_the_integrator(integrator, images):
    stream = integrator.batch1d_iter(images[:2], 10)
    assert next(stream).is_ok()
    # However far the background work has got, an unfinished iterator holds on.
    with pytest.raises(ValueError, match=IN_USE):
        integrator.set_method("counting")
    del stream
    wait_until_free(integrator)


@pytest.mark.parametrize("source", ["generator", "paths"])
def test_dropping_an_iterator_early(integrator, images, paths, source):
    if source == "generator":
        given = (images[i % len(images)] for i in range(50))
    else:
        given = [paths[i % len(paths)] for i in range(50)]
    stream = integrator.batch1d_iter(given, 15, num_workers=2, num_threads=1)
    assert next(stream).is_ok()
    del stream
    gc.collect()
    wait_until_free(integrator)
    integrator.set_unit("q_nm^-1")
    assert integrator.integrate1d(images[0], 15).radial[0] > 0


def test_internal_fault_becomes_an_error_result(integrator, images):
    integrator.set_mask(np.zeros(SHAPE, dtype=np.uint8))
    given = [images[0], np.ones((SHAPE[0] + 2, SHAPE[1])), images[1], images[2]]
    for method, args in (("batch1d_iter", (10,)), ("batch2d_iter", (10, 3))):
        results = list(getattr(integrator, method)(iter(given), *args, num_workers=2, num_threads=1))
        assert [r.filename for r in results] == [f"iter[{i}]" for i in range(4)]
        assert [r.is_ok() for r in results] == [True, False, True, True]
        assert results[1].error == f"mask dim1 mismatch: mask = {SHAPE[0]}, data = {SHAPE[0] + 2}"
        wait_until_free(integrator)


def test_batch_iterator_class(integrator, images):
    stream = integrator.batch1d_iter(images[:1], 10)
    assert iter(stream) is stream
    assert type(stream).__name__ == "BatchIterator" and type(stream).__module__ == "builtins"
    assert type(stream).progress.__doc__.startswith("Get the progress as a fraction (0.0 to 1.0).")
    with pytest.raises(TypeError):
        quelvane.BatchIterator()
    list(stream)


def test_waiting_next_releases_the_lock_and_holds_the_iterator(integrator, images):
    gate = threading.Event()

    def frames():
        assert gate.wait(timeout=30)
        yield images[0]

    stream = integrator.batch1d_iter(frames(), 10)
    got = []
    waiter = threading.Thread(target=lambda: got.append(next(stream)))
    waiter.start()
    # This thread runs while the other waits inside __next__ (the interpreter
    # lock is released there), and finds the iterator exclusively borrowed.
    deadline = time.monotonic() + 30
    while True:
        try:
            stream.total
        except RuntimeError as error:
            assert str(error) == "Already mutably borrowed"
            break
        assert time.monotonic() < deadline, "__next__ never started waiting"
        time.sleep(0.001)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        next(stream)
    gate.set()
    waiter.join(timeout=30)
    assert [r.filename for r in got] == ["iter[0]"]
    assert list(stream) == []
