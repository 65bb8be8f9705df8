import pytest


@pytest.fixture
def testing():
    # Built beside the package in development trees only.
    return pytest.importorskip("_tambrelon_testing")


@pytest.fixture
def port(testing):
    """An open loop:// port whose methods start the real operations."""
    p = testing.loop_port()
    yield p
    p.close()
