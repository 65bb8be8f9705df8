import signal

import pytest


def pytest_configure(config):
    # A run started in the background without job control inherits SIGINT
    # ignored, and the interpreter then installs no handler of its own: the
    # tests that interrupt a blocking call need the one it installs otherwise.
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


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
