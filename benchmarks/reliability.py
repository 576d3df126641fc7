"""Figures for the reliability limits: memory held by a stream nobody reads, how soon Ctrl-C ends
long calls, and interpreter exits with a thread reading a stream.

    .venv/bin/python benchmarks/reliability.py

Uses the measured Pilatus 2M CeO2 image of ../shared/real-data when it is there, a synthetic
image of the same size otherwise. Times are wall-clock on a shared machine: read them as orders
of magnitude.
"""

import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import quelvane
import tifffile

REAL = Path(__file__).resolve().parents[1] / ".." / "shared" / "real-data" / "ndtomo-ceo2-pilatus2m"
GEOMETRY = {"pixel1": 172e-6, "pixel2": 172e-6, "distance": 0.54389, "poni1": 0.1352, "poni2": 0.1258,
            "rot1": 0.0, "rot2": 0.0, "rot3": 0.0, "wavelength": 1.746e-11}


def resident_mib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:")) / 1024


def image_path(folder):
    real = REAL / "CeO2.derived.tif"
    if real.exists():
        return str(real), "measured CeO2, Pilatus 2M"
    path = Path(folder) / "synthetic.tif"
    rng = np.random.default_rng(1)
    tifffile.imwrite(path, rng.poisson(50, (1679, 1475)).astype(np.int32), compression="zlib")
    return str(path), "synthetic 1679 x 1475"


def unread_stream_growth(path):
    """Resident memory a 2-D stream of 400 files adds while its consumer reads nothing."""
    ai = quelvane.Integrator.from_poni_dict(GEOMETRY)
    ai.integrate2d(path, 1000, 360, errors=True)  # tables and geometry built outside the figure
    before = resident_mib()
    stream = ai.batch2d_iter([path] * 400, 1000, 360, errors=True)
    last, peak = -1.0, before
    while peak != last:  # until the workers have stopped for the window
        last = peak
        time.sleep(2.0)
        peak = max(peak, resident_mib())
    grown = peak - before
    del stream
    return grown


def ctrl_c_latency(call, delay=0.5):
    """Seconds from SIGINT to the KeyboardInterrupt leaving `call`."""
    sender = subprocess.Popen(["sh", "-c", f"sleep {delay}; kill -INT {os.getpid()}"])
    start = time.monotonic()
    try:
        call()
    except KeyboardInterrupt:
        ended = time.monotonic()
    else:
        sender.kill()
        ended = float("nan")
    sender.wait()
    return ended - start - delay


def exit_runs(runs=8):
    script = textwrap.dedent(f"""
        import threading, numpy as np, quelvane
        image = np.ones((64, 64))
        ai = quelvane.Integrator.from_poni_dict({GEOMETRY!r})
        def endless():
            while True:
                yield image
        stream = ai.batch1d_iter(endless(), 16, num_workers=2)
        threading.Thread(target=lambda: [None for _ in stream], daemon=True).start()
    """)
    clean = 0
    for _ in range(runs):
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
        clean += done.returncode == 0 and done.stderr == ""
    return clean, runs


def main():
    with tempfile.TemporaryDirectory() as folder:
        path, source = image_path(folder)
        print(f"image: {source}")
        print(f"unread batch2d_iter of 400 files (1000 x 360, errors): resident memory grew by "
              f"{unread_stream_growth(path):.0f} MiB")

        ai = quelvane.Integrator.from_poni_dict(GEOMETRY, method="counting")
        ai.integrate1d(path, 1000)
        print(f"Ctrl-C during batch1d over 4000 files: raised {ctrl_c_latency(lambda: ai.batch1d([path] * 4000, 1000)):.2f} s "
              "after the signal")
        image = np.asarray(tifffile.imread(path), dtype=np.float64)
        big = quelvane.Integrator.from_poni_dict(GEOMETRY, method="supersampled", n_ss=16)
        print(f"Ctrl-C during a supersampled table build (n_ss = 16): raised "
              f"{ctrl_c_latency(lambda: big.integrate1d(image, 1000)):.2f} s after the signal")
        gate = threading.Event()

        def slow():
            yield path
            gate.wait(60)
            yield path

        stream = ai.batch1d_iter(slow(), 1000)
        next(stream)
        print(f"Ctrl-C in next() waiting for a slow generator: raised {ctrl_c_latency(lambda: next(stream)):.2f} s "
              "after the signal")
        gate.set()
        del stream

    clean, runs = exit_runs()
    print(f"interpreter exits with a daemon thread reading a stream: {clean} of {runs} clean")


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    main()
