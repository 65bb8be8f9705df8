import pytest


@pytest.fixture
def testing():
    # Built beside the package in development trees only.
    return pytest.importorskip("_tambrelon_testing")
