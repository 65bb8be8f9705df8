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


def run_child(script, *args, env=os.environ):
    # Under a timeout, so that a hang fails the test instead of the suite.
    try:
        done = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", script, *args],
                              capture_output=True, text=True, timeout=60, env=env)
    except subprocess.TimeoutExpired as hung:
        pytest.fail(f"hung; stdout {hung.stdout!r}, stderr {hung.stderr!r}")
    return done.returncode, done.stdout, done.stderr


def test_the_runtimes_workers_hold_their_thread_states_from_its_start(testing):
    # Made while the interpreter surely runs, they are states that
    # finalisation knows of and parks; a state made at a first delivery
    # could come too late for that.
    script = textwrap.dedent(
        """
        import glob, os
        import _tambrelon_testing as testing
        import tambrelon.aio as aio

        port = aio.serial_for_url("loop://")
        pending = port.read(1)  # starts the runtime; nothing delivered yet
        workers = set()
        for comm in glob.glob("/proc/self/task/*/comm"):
            with open(comm) as f:
                if f.read().strip() == "tambrelon":
                    workers.add(int(comm.split("/")[-2]))
        print(len(workers), workers <= set(testing.thread_state_tids()), pending.done(), flush=True)
        """
    )
    assert run_child(script) == (0, "2 True False\n", "")


# Exit hooks run last-registered first, so these, registered before the
# first import, run after every hook that the import itself may register.
# Each needs a worker to hand it a result. argv: where the hook is
# registered, what it waits for.
HOOKED = textwrap.dedent(
    """
    import asyncio, sys, threading

    def awaited_read():
        port = aio.serial_for_url("loop://", timeout=0.1)
        async def main():
            return await port.read(1)
        return asyncio.run(main())

    def done_callback():
        port = aio.serial_for_url("loop://", timeout=0.1)
        ran = threading.Event()
        port.read(1).add_done_callback(lambda f: ran.set())
        return ran.wait(10)

    def transport_data():
        async def main():
            loop = asyncio.get_running_loop()
            got, whole = bytearray(), loop.create_future()
            class Collect(asyncio.Protocol):
                def data_received(self, data):
                    got.extend(data)
                    if len(got) == 2:
                        whole.set_result(bytes(got))
            transport, _ = await aio.create_serial_connection(loop, Collect, "loop://")
            await asyncio.sleep(0.05)  # the transport's read waits on a worker
            transport.write(b"hi")
            try:
                return await asyncio.wait_for(whole, 10)
            finally:
                transport.close()
        return asyncio.run(main())

    where, what = sys.argv[1], globals()[sys.argv[2]]
    if where == "atexit":
        import atexit
        atexit.register(lambda: print("hook", what(), flush=True))
    elif where == "logging":
        import logging
        class Flushing(logging.Handler):
            def emit(self, record):
                pass
            def flush(self):
                print("hook", what(), flush=True)
        logging.getLogger().addHandler(Flushing())
    elif where == "weakref.finalize":
        import weakref
        class Kept:
            pass
        kept = Kept()
        weakref.finalize(kept, lambda: print("hook", what(), flush=True))

    import tambrelon.aio as aio
    """
)


@pytest.mark.parametrize(
    "where, what, result",
    [
        ("atexit", "awaited_read", "b''"),
        ("atexit", "done_callback", "True"),
        ("atexit", "transport_data", "b'hi'"),
        ("logging", "awaited_read", "b''"),  # logging's flush at shutdown
        ("weakref.finalize", "awaited_read", "b''"),
    ],
)
def test_exit_hooks_registered_before_the_import_get_their_results(where, what, result):
    assert run_child(HOOKED, where, what) == (0, f"hook {result}\n", "")


def test_a_child_forked_mid_delivery_exits():
    # A worker waits for the interpreter to deliver a result when the fork
    # comes: the child has no such thread and must not wait for it.
    script = textwrap.dedent(
        """
        import asyncio, os, sys, time
        import tambrelon.aio as aio

        port = aio.serial_for_url("loop://", timeout=0.05)
        port.read(1).wait(1)  # the runtime is up
        sys.setswitchinterval(100)  # nothing asks this thread to let go
        read = port.read(1)  # ends at its timeout on a worker,
        read.add_done_callback(lambda f: None)  # which must attach to call back
        end = time.monotonic() + 0.3
        while time.monotonic() < end:
            pass  # the worker waits to attach meanwhile
        pid = os.fork()
        if pid == 0:
            sys.exit(0)
        print("child status", os.waitpid(pid, 0)[1], flush=True)
        """
    )
    # A forked child holds what the parent's threads had on their stacks,
    # which no thread of its own reaches: no leak check can tell that from a
    # leak, so the sanitizer's, where it is loaded, stays out of this one.
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    assert run_child(script, env=env) == (0, "child status 0\n", "")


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
