"""The interpreter exits while the runtime's workers are delivering results:
into callbacks that run on the workers, into event loops that still run or
have closed. Every exit must end the process cleanly and soon."""

import os
import subprocess
import sys
import textwrap
import threading

import pytest

pytestmark = pytest.mark.timeout(240)

# Reads on many loop:// ports whose timeouts expire around the moment the
# main thread starts to exit, so that timers keep completing futures on the
# workers before, during and after the interpreter's finalisation. argv:
# scenario, the delay before exiting in ms.
SCRIPT = textwrap.dedent(
    """
    import asyncio, sys, threading, time
    import tambrelon.aio as aio

    scenario, delay = sys.argv[1], int(sys.argv[2]) / 1000

    # Timeouts staggered over 1 to 40 ms (none finishes at once), so that
    # some expire at any moment. The ports stay open until the end.
    PORTS = [aio.serial_for_url("loop://", timeout=(i % 40 + 1) / 1000) for i in range(64)]

    def busy(fut):
        # Python work on the worker: allocations, and a result taken.
        fut.result()
        sum(list(range(50)))

    def rearm(fut, port):
        busy(fut)
        port.read(1).add_done_callback(lambda f: rearm(f, port))

    if scenario == "callbacks":
        # No loop anywhere: each completion runs its callback on the worker,
        # which starts the next read.
        for p in PORTS:
            p.read(1).add_done_callback(lambda f, p=p: rearm(f, p))
        time.sleep(delay)

    elif scenario == "loop-in-daemon-thread":
        # A loop that keeps running while the interpreter finalises: the
        # workers post to it until the end.
        def serve():
            async def reader(p):
                while True:
                    await p.read(1)
                    p.read(1).add_done_callback(busy)  # through the loop

            async def main():
                await asyncio.gather(*(reader(p) for p in PORTS))

            asyncio.run(main())

        threading.Thread(target=serve, daemon=True).start()
        time.sleep(delay)

    elif scenario == "loop-closed-with-pending":
        # asyncio.run returns with tasks awaiting (it cancels them), and with
        # awaits outside any task whose results reach that loop once it has
        # closed.
        async def main():
            tasks = [asyncio.ensure_future(p.read(1)) for p in PORTS[:32]]
            awaits = [p.read(1).__await__() for p in PORTS[32:]]
            await asyncio.sleep(delay)
            return tasks, awaits

        kept = asyncio.run(main())

    elif scenario == "exit-from-a-callback":
        # The interpreter exits while the main thread itself waits, and a
        # worker is inside a callback.
        done = threading.Event()
        def stop(fut):
            busy(fut)
            done.set()
        for p in PORTS[:-1]:
            p.read(1).add_done_callback(lambda f, p=p: rearm(f, p))
        PORTS[-1].read(1).add_done_callback(stop)
        done.wait(10)
        time.sleep(delay)

    print("exiting", flush=True)
    """
)

SCENARIOS = ["callbacks", "loop-in-daemon-thread", "loop-closed-with-pending", "exit-from-a-callback"]
# Exits before the first timeout, among them and after the last one.
DELAYS_MS = [0, 3, 10, 20, 35, 60]


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_exit_while_workers_deliver_ends_cleanly(scenario):
    # Several interpreters at once: the race with finalisation is hit at
    # different points in each.
    procs = [
        subprocess.Popen(
            [sys.executable, "-c", SCRIPT, scenario, str(delay)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=os.environ,
        )
        for delay in DELAYS_MS
    ]
    failures = []
    for delay, proc in zip(DELAYS_MS, procs):
        try:
            out, err = proc.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            failures.append(f"{delay} ms: hung at exit\n{err}")
            continue
        if proc.returncode != 0 or out != "exiting\n" or err:
            failures.append(f"{delay} ms: exit status {proc.returncode}\n{out}\n{err}")
    assert not failures, "\n".join(failures)


def test_no_worker_enters_python_once_the_exit_hooks_have_run():
    # A thread state made after them could be one that finalisation does not
    # stop, so the result is stored and its callback never runs.
    script = textwrap.dedent(
        """
        import atexit, threading
        import tambrelon.aio as aio

        port = aio.serial_for_url("loop://")
        ran = threading.Event()
        read = port.read(1)
        read.add_done_callback(lambda f: ran.set())
        atexit._run_exitfuncs()
        port.write(b"x").wait(10)
        print(read.wait(10), ran.wait(0.5), flush=True)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                          env=os.environ)
    assert (done.returncode, done.stdout, done.stderr) == (0, "b'x' False\n", "")


def test_callbacks_on_one_worker_share_one_thread_state(port):
    # A worker keeps its thread state from one delivery to the next, so what
    # a callback leaves in a threading.local is still there in the next
    # callback on that thread.
    local = threading.local()
    seen = {}
    done = threading.Event()

    def callback(fut):
        ident = threading.get_ident()
        seen.setdefault(ident, []).append(getattr(local, "mark", None))
        local.mark = ident
        if sum(map(len, seen.values())) == 20:
            done.set()

    for _ in range(20):
        f = port.read(1)
        f.add_done_callback(callback)
        port.write(b"x")
        f.wait(10)
    assert done.wait(10)
    for ident, marks in seen.items():
        assert marks[0] is None and marks[1:] == [ident] * (len(marks) - 1), seen
