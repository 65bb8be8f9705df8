"""When the process-wide runtime starts, and what a forked child may do."""

import os
import subprocess
import sys
import textwrap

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
