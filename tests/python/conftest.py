import pytest


@pytest.fixture
def testing():
    # Built beside the package in development trees only.
    return pytest.importorskip("_tambrelon_testing")


@pytest.fixture
def port():
    """An open loop:// aio.Serial: its methods return aio.Future objects."""
    import tambrelon.aio

    p = tambrelon.aio.serial_for_url("loop://")
    yield p
    p.close()


@pytest.fixture
def hook_port(testing):
    """A loop:// port of the development extension, which can also hand out
    blocking calls on the same port."""
    p = testing.loop_port()
    yield p
    p.close()
