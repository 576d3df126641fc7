"""examples/dask_integrate.py on a local cluster of two worker processes."""

import numpy as np
import pytest

from conftest import REPO, load_module, sample_generator

quelvane = pytest.importorskip("quelvane")
distributed = pytest.importorskip("distributed")

pytestmark = pytest.mark.skipif(not hasattr(quelvane, "Integrator"),
                                reason="quelvane.Integrator is not built")


gen = sample_generator()
example = load_module("dask_integrate", REPO / "examples" / "dask_integrate.py")

GEOMETRY = gen.Geometry(distance=0.1, poni1=0.021, poni2=0.019, rot1=0.01, rot2=-0.02,
                        rot3=0.0, pixel1=5e-4, pixel2=5e-4, wavelength=0.7e-10)


@pytest.fixture(scope="module")
def frames(tmp_path_factory):
    root = tmp_path_factory.mktemp("dask-frames")
    paths = []
    for i in range(5):
        image, _ = gen.render(GEOMETRY, (64, 56), gen.CALIBRANTS[0], seed=40 + i,
                              ring_sigma=4e-3, gaps=False, beamstop=False)
        paths.append(root / f"f{i}.tif")
        gen.write_tiff(paths[-1], image)
    return paths


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None)
    with cluster, distributed.Client(cluster) as c:
        yield c


def test_shares_are_consecutive_and_cover_every_path():
    paths = [f"p{i}" for i in range(7)]
    assert example.shares(paths, 3) == [paths[0:3], paths[3:6], paths[6:7]]
    assert example.shares(paths[:1], 4) == [paths[:1]]
    assert example.shares([], 2) == []


def test_cluster_results_equal_batch1d(frames, client):
    paths = [str(p) for p in frames]
    paths.insert(2, str(frames[0].parent / "missing.tif"))
    poni = {"pixel1": GEOMETRY.pixel1, "pixel2": GEOMETRY.pixel2,
            "distance": GEOMETRY.distance, "poni1": GEOMETRY.poni1, "poni2": GEOMETRY.poni2,
            "rot1": GEOMETRY.rot1, "rot2": GEOMETRY.rot2, "rot3": GEOMETRY.rot3,
            "wavelength": GEOMETRY.wavelength}
    got = example.integrate_directory(client, poni, paths, 40, errors=True, unit="2th_deg")

    integrator = quelvane.Integrator.from_poni_dict(poni, unit="2th_deg")
    expected = integrator.batch1d(paths, 40, True)
    assert [r["filename"] for r in got] == [b.filename for b in expected] == paths
    for record, batch in zip(got, expected):
        if batch.is_err():
            assert record["error"] == batch.error and record["intensity"] is None
            continue
        assert record["error"] is None
        np.testing.assert_array_equal(record["radial"], batch.result.radial)
        np.testing.assert_array_equal(record["intensity"], batch.result.intensity)
        np.testing.assert_array_equal(record["errors"], batch.result.errors)
