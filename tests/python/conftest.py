import pathlib

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
REAL_DATA = REPO.parent / "shared" / "real-data"


@pytest.fixture(scope="session")
def real_data():
    """Folder of measured calibrant images beside the checkout; tests skip without it."""
    if not REAL_DATA.is_dir():
        pytest.skip("real detector images are not available")
    return REAL_DATA
