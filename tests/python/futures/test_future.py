import _thread
import asyncio
import contextvars
import gc
import math
import sys
import threading
import time
import types
import weakref

import pytest

from tambrelon import aio

pytestmark = pytest.mark.timeout(30)


def eventually(predicate, limit=10):
    deadline = time.monotonic() + limit
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.005)
    return predicate()


def later(seconds, fn, *args):
    t = threading.Timer(seconds, fn, args)
    t.start()
    return t


def test_the_class_cannot_be_made_or_extended_but_can_be_subscripted():
    with pytest.raises(TypeError):
        aio.Future()
    with pytest.raises(TypeError):
        type("Sub", (aio.Future,), {})
    alias = aio.Future[int]
    assert isinstance(alias, types.GenericAlias)
    assert alias.__origin__ is aio.Future and alias.__args__ == (int,)
    assert aio.Future.__doc__ == "A port operation running on the runtime."
    assert aio.Future.__module__ == "tambrelon.aio"


@pytest.mark.parametrize(
    "name, signature",
    [
        ("wait", "($self, timeout=None)"),
        ("__class_getitem__", "($cls, item, /)"),
        ("add_done_callback", "($self, fn, /, *, context=None)"),
        ("remove_done_callback", "($self, fn, /)"),
        ("cancelled", "($self)"),
        ("exception", "($self)"),
        ("done", "($self)"),
        ("cancel", "($self)"),
        ("result", "($self)"),
    ],
)
def test_text_signatures(name, signature):
    method = getattr(aio.Future, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ is None


def test_an_operation_that_finishes_at_once_is_resolved_on_return(port):
    assert port.write(b"abc").result() == 3
    f = port.read(3)
    assert f.done() and not f.cancelled()
    assert f.result() == b"abc"
    assert f.exception() is None


def test_a_pending_read_is_resolved_by_a_later_write(port):
    f = port.read(1)
    assert not f.done()
    with pytest.raises(asyncio.InvalidStateError, match="^Result is not ready.$"):
        f.result()
    with pytest.raises(asyncio.InvalidStateError, match="^Exception is not set.$"):
        f.exception()
    later(0.05, port.write, b"x")
    assert f.wait(10) == b"x"
    assert f.done()


@pytest.mark.parametrize("timeout", [0, -1, math.nan, 0.0])
def test_wait_with_no_time_checks_once(port, timeout):
    pending = port.read(1)
    start = time.monotonic()
    with pytest.raises(TimeoutError, match="^the operation did not finish within the timeout$"):
        pending.wait(timeout)
    assert time.monotonic() - start < 0.5  # one look, not a wait (loose: CI machines are busy)
    assert not pending.done()  # wait never cancels
    port.write(b"y")
    assert pending.wait(10) == b"y"  # the worker may still be delivering
    assert pending.wait(timeout=timeout) == b"y"


def test_wait_with_a_huge_timeout_has_no_deadline(port):
    f = port.read(1)
    later(0.1, port.write, b"z")
    assert f.wait(1e30) == b"z"


def test_wait_refuses_a_timeout_that_is_no_number(port):
    f = port.read(1)
    with pytest.raises(TypeError) as info:
        f.wait("1")
    assert info.value.__notes__ == ["while processing 'timeout'"]
    f.cancel()


def test_keyboard_interrupt_in_wait_leaves_the_operation_running(port):
    f = port.read(1)
    later(0.1, _thread.interrupt_main)
    with pytest.raises(KeyboardInterrupt):
        f.wait()
    assert not f.done()
    port.write(b"k")
    assert f.wait(10) == b"k"


def test_cancel_resolves_once_and_frees_the_port_for_the_next_read(port):
    f = port.read(1)
    assert f.cancel() is True
    assert f.cancel() is False
    assert f.cancelled() and f.done()
    for query in (f.result, f.exception):
        with pytest.raises(asyncio.CancelledError) as info:
            query()
        assert info.value.args == ()
    # The aborted read let go of the read lock: this one gets the byte.
    port.write(b"n")
    assert port.read(1).wait(10) == b"n"


def test_cancel_of_a_finished_operation_changes_nothing(port):
    port.write(b"a")
    f = port.read(1)
    assert f.cancel() is False
    assert not f.cancelled() and f.result() == b"a"


def test_cancelling_a_break_switches_it_off(port):
    f = port.send_break(float("inf"))
    assert not f.done() and port.break_condition
    assert f.cancel()
    assert eventually(lambda: not port.break_condition)


def test_an_error_is_raised_as_one_instance_with_a_fresh_traceback(port):
    port.close()
    f = port.read()
    assert f.done()

    def depth(tb):
        n = 0
        while tb:
            n, tb = n + 1, tb.tb_next
        return n

    caught = []
    for _ in range(2):
        # The development extension carries its own copy of the exception
        # classes, so they are known here by name.
        with pytest.raises(OSError) as info:
            f.result()
        assert type(info.value).__name__ == "PortNotOpenError"
        caught.append((info.value, depth(info.value.__traceback__)))
    assert caught[0][0] is caught[1][0] is f.exception() is f.exception()
    assert caught[0][1] == caught[1][1]
    assert str(caught[0][0]) == "Attempting to use a port that is not open"


def test_a_failed_future_is_collected_with_the_frames_its_error_went_through(port):
    # The error keeps the traceback of its last raise, whose frame holds the
    # future, which holds the error: only the collector can free that cycle.
    class Marker:
        pass

    def raise_here():
        marker = Marker()
        f = port.read()
        with pytest.raises(OSError):
            f.result()
        return weakref.ref(marker)

    port.close()
    ref = raise_here()
    gc.collect()
    assert ref() is None


def test_a_callback_on_a_finished_future_outside_a_loop_runs_before_returning(port):
    port.write(b"a")
    f = port.read(1)
    seen = []
    f.add_done_callback(seen.append)
    assert seen == [f]


def test_a_callback_on_a_finished_future_inside_a_loop_waits_for_the_next_turn(port):
    port.write(b"a")
    f = port.read(1)

    async def main():
        seen = []
        f.add_done_callback(seen.append)
        assert seen == []
        await asyncio.sleep(0)
        await asyncio.sleep(0)
        return seen

    assert asyncio.run(main()) == [f]


def test_callbacks_without_a_loop_run_in_order_on_the_completing_thread(port):
    f = port.read(1)
    seen = []
    var = contextvars.ContextVar("var", default="unset")
    ctx = contextvars.copy_context()
    ctx.run(var.set, "given")
    f.add_done_callback(lambda fut: seen.append(("first", threading.get_ident(), var.get())))
    f.add_done_callback(lambda fut: seen.append(("second", fut.result(), var.get())), context=ctx)
    port.write(b"q")
    f.wait(10)
    assert eventually(lambda: len(seen) == 2)
    assert seen[0][0] == "first" and seen[0][1] != threading.get_ident() and seen[0][2] == "unset"
    assert seen[1] == ("second", b"q", "given")


def test_a_failing_callback_is_reported_and_the_others_still_run(port, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    f = port.read(1)
    seen = []

    def bad(fut):
        raise ValueError("bad callback")

    f.add_done_callback(bad)
    f.add_done_callback(seen.append)
    port.write(b"x")
    f.wait(10)
    assert eventually(lambda: seen)
    assert seen == [f]
    assert len(reports) == 1
    assert isinstance(reports[0].exc_value, ValueError) and reports[0].object is bad


def test_remove_done_callback_counts_every_registration(port):
    f = port.read(1)
    seen = []
    f.add_done_callback(seen.append)
    f.add_done_callback(seen.append)
    other = []
    f.add_done_callback(other.append)
    assert f.remove_done_callback(seen.append) == 2
    assert f.remove_done_callback(seen.append) == 0
    f.cancel()
    assert seen == [] and other == [f]
    assert f.remove_done_callback(other.append) == 0


def test_remove_done_callback_raises_what_equality_raises(port):
    class Touchy:
        def __eq__(self, other):
            raise RuntimeError("no comparing")

        __hash__ = object.__hash__

        def __call__(self, fut):
            called.append(fut)

    called = []
    f = port.read(1)
    touchy = Touchy()
    f.add_done_callback(touchy)
    with pytest.raises(RuntimeError, match="no comparing"):
        f.remove_done_callback(touchy)
    f.cancel()
    assert called == [f]  # the failed removal removed nothing


def test_on_done_here_calls_back_with_the_future(testing, hook_port):
    port = hook_port
    f = port.read(1)
    seen = []
    testing.on_done_here(f, seen.append)
    port.write(b"d")
    f.wait(10)
    assert eventually(lambda: seen)
    assert seen == [f]


def test_a_blocking_call_interrupted_by_a_signal_cancels_its_operation(hook_port):
    port = hook_port
    blocking = port.blocking()
    later(0.15, _thread.interrupt_main)
    with pytest.raises(KeyboardInterrupt):
        blocking.read(1)
    # The cancelled read released the lock: the port reads on.
    port.write(b"r")
    assert blocking.read(1) == b"r"


def test_a_blocking_call_outlasting_its_inline_slice_still_returns(hook_port):
    port = hook_port
    blocking = port.blocking()
    later(0.12, port.write, b"late")
    assert blocking.read(4) == b"late"


def test_a_blocking_call_from_a_callback_on_a_worker(hook_port):
    port = hook_port
    blocking = port.blocking()
    f = port.read(1)
    results = []
    f.add_done_callback(lambda fut: results.append(blocking.write(b"from worker")))
    port.write(b"1")
    f.wait(10)
    assert port.read(11).wait(10) == b"from worker"
    assert eventually(lambda: results == [11])


def test_waits_in_callbacks_on_both_workers_leave_the_runtime_serving():
    first, second, third, held_a, held_b = (aio.serial_for_url("loop://") for _ in range(5))
    held = {first: held_a.read(1), second: held_b.read(1)}  # pending until written
    inside, waited = [], []

    def wait_for_held(port):
        def callback(fut):
            with open(f"/proc/self/task/{threading.get_native_id()}/comm") as comm:
                inside.append(comm.read().strip())
            waited.append(held[port].wait(20))

        return callback

    for port in (first, second):
        port.read(1).add_done_callback(wait_for_held(port))
        port.write(b"!")
    assert eventually(lambda: len(inside) == 2)
    assert inside == ["tambrelon", "tambrelon"]  # both on the runtime's threads

    # Both workers are in a wait: the runtime still runs this read's task.
    f = third.read(1)
    third.write(b"3")
    assert f.wait(5) == b"3"

    held_a.write(b"a")
    held_b.write(b"b")
    assert eventually(lambda: sorted(waited) == [b"a", b"b"])
    for port in (first, second, third, held_a, held_b):
        port.close()
