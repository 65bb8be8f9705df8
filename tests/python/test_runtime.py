"""When the process-wide runtime starts, and what a forked child may do."""

import ast
import errno
import os
import subprocess
import sys
import textwrap

import pytest

FORKED = "tambrelon cannot be used in a child process created by fork()"

# Runs in a fresh interpreter, so that nothing before it started the runtime.
PROBE = textwrap.dedent(
    """
    import glob, os, pty, sys
    import tambrelon

    def runtime_threads():
        names = []
        for comm in glob.glob("/proc/self/task/*/comm"):
            try:
                with open(comm) as f:
                    names.append(f.read().strip())
            except FileNotFoundError:
                pass  # a thread that just ended
        return names.count("tambrelon")

    def report(step):
        print(step, runtime_threads(), flush=True)

    report("import")
    port = tambrelon.Serial("loop://", timeout=0)
    port.close()
    port.open()
    report("loop-open")
    try:
        tambrelon.Serial("loop://", baudrate=-1)
    except (ValueError, OverflowError):
        pass
    report("bad-argument")

    def child(work):
        pid = os.fork()
        if pid == 0:
            try:
                work()
            except tambrelon.SerialException as e:
                os._exit(3 if str(e) == {forked!r} else 4)
            except BaseException:
                os._exit(5)
            os._exit(0)
        return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])

    master, slave = pty.openpty()
    path = os.ttyname(slave)
    print("child-before-io", child(lambda: (port.write(b"x"), port.read(1))), flush=True)
    port.write(b"ab")
    assert port.read(2) == b"ab"
    report("after-io")
    print("child-read", child(lambda: port.read(1)), flush=True)
    print("child-open", child(lambda: tambrelon.Serial(path)), flush=True)
    print("child-aio", child(lambda: tambrelon.aio.Serial("loop://").read(1)), flush=True)
    """
).replace("{forked!r}", repr(FORKED))


def test_runtime_starts_at_the_first_io_and_refuses_forked_children():
    out = subprocess.run(
        [sys.executable, "-c", PROBE], capture_output=True, text=True, timeout=60, env=os.environ
    )
    assert out.returncode == 0, out.stderr
    seen = dict(line.split() for line in out.stdout.splitlines())
    assert seen == {
        "import": "0",
        "loop-open": "0",
        "bad-argument": "0",
        "child-before-io": "0",  # a child of a parent that never started it starts its own
        "after-io": "2",  # the two workers, no more
        "child-read": "3",
        "child-open": "3",
        "child-aio": "3",
    }


# Uses up the process's descriptors around the runtime's start: "before" the
# first I/O operation (the start itself must fail, once and for good) or
# "after" it (the runtime needs no new descriptor; only what does, opening a
# device, fails, and works again once descriptors are back).
EXHAUSTED = textwrap.dedent(
    """
    import errno, os, pty, resource, sys
    import tambrelon

    when = sys.argv[1]
    master, slave = pty.openpty()
    path = os.ttyname(slave)
    port = tambrelon.Serial("loop://", timeout=0.05)
    if when == "after":
        port.write(b"x")
        assert port.read(1) == b"x"

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, 256), hard))
    taken = []
    def use_up():
        try:
            while True:
                taken.append(os.dup(0))
        except OSError as e:
            assert e.errno == errno.EMFILE
    def give_back():
        while taken:
            os.close(taken.pop())

    def outcome(call):
        try:
            return ("ok", call())
        except tambrelon.SerialException as e:
            return (type(e).__name__, e.errno, str(e))
        except BaseException as e:
            return ("other", type(e).__name__, str(e))

    def timed_read():
        return port.read(1)
    def aio_read():
        return type(tambrelon.aio.Serial("loop://").read(1)).__name__
    def open_device():
        tambrelon.Serial(path).close()
        return "opened"

    use_up()
    print(repr(outcome(timed_read)))
    print(repr(outcome(timed_read)))
    print(repr(outcome(aio_read)))
    print(repr(outcome(open_device)))
    give_back()
    print(repr(outcome(timed_read)))
    print(repr(outcome(open_device)))
    """
)


def run_exhausted(when):
    out = subprocess.run(
        [sys.executable, "-c", EXHAUSTED, when], capture_output=True, text=True, timeout=60, env=os.environ
    )
    assert out.returncode == 0, out.stderr

    return [ast.literal_eval(line) for line in out.stdout.splitlines()]


# The sanitizers' own runtime makes a pipe now and then (it dies when it cannot),
# so it cannot live in a process whose descriptors are all taken.
needs_free_descriptors_for_itself = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the preloaded sanitizer runtime needs descriptors of its own, which these tests use up",
)


@needs_free_descriptors_for_itself
def test_without_descriptors_the_start_fails_once_and_for_good():
    start_failed = (
        "SerialException",
        errno.EMFILE,
        f"[Errno {errno.EMFILE}] failed to start the tambrelon runtime: "
        f"{os.strerror(errno.EMFILE)} (os error {errno.EMFILE})",
    )
    # The same stored error for every caller, even once descriptors are back.
    timed, again, aio, device, timed_later, device_later = run_exhausted("before")
    assert [timed, again, aio, timed_later] == [start_failed] * 4
    assert device == device_later == start_failed


@needs_free_descriptors_for_itself
def test_without_descriptors_a_started_runtime_keeps_working():
    timed, again, aio, device, timed_later, device_later = run_exhausted("after")
    assert timed == again == timed_later == ("ok", b"")
    assert aio == ("ok", "Future")
    # Opening a device needs a descriptor: that open alone fails, with the errno.
    assert device[:2] == ("SerialException", errno.EMFILE)
    assert "could not open port" in device[2]
    assert device_later == ("ok", "opened")
