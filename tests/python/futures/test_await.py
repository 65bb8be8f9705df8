import asyncio
import sys
import threading
import time

import pytest

pytestmark = pytest.mark.timeout(30)


def finished_read(port, data=b"ab"):
    port.write(data)
    return port.read(len(data))


def test_awaiting_a_finished_future_yields_once_then_gives_the_value(port):
    f = finished_read(port)

    async def steps():
        it = f.__await__()
        assert type(it).__name__ == "Ready"
        assert next(it) is None
        with pytest.raises(StopIteration) as info:
            next(it)
        assert info.value.args == (b"ab",)
        with pytest.raises(StopIteration):
            it.send(None)  # and so on, every later step
        return await f

    assert asyncio.run(steps()) == b"ab"


def test_awaiting_a_failed_future_raises_before_any_yield(port):
    port.close()
    f = port.read(1)

    async def main():
        with pytest.raises(OSError) as info:
            f.__await__()
        assert type(info.value).__name__ == "PortNotOpenError"

    asyncio.run(main())


def test_awaiting_outside_a_running_loop_is_refused(port):
    with pytest.raises(RuntimeError):
        finished_read(port).__await__()


def test_two_awaits_of_one_finished_future_are_independent(port):
    f = finished_read(port)

    async def main():
        a, b = f.__await__(), f.__await__()
        assert a is not b
        return await f, await f

    first, second = asyncio.run(main())
    assert first == second == b"ab" and first is not second


def test_ready_steps(testing):
    f = testing.resolved(obj := object())

    async def main():
        it = f.__await__()
        assert it.send(None) is None
        with pytest.raises(StopIteration) as info:
            it.send(None)
        assert info.value.value is obj
        with pytest.raises(ValueError) as thrown:
            it.throw(ValueError)
        assert thrown.value.args == ()
        with pytest.raises(TypeError, match="^exceptions must derive from BaseException$"):
            it.throw(42)
        assert it.close() is None
        assert await f is obj

    asyncio.run(main())


def test_ready_is_sealed(port):
    async def ready():
        return type(finished_read(port).__await__())

    Ready = asyncio.run(ready())
    assert Ready.__module__ == "tambrelon.aio"
    assert Ready.__doc__.startswith("What awaiting a finished future iterates: it yields once")
    assert Ready.send.__text_signature__ == "($self, _value)"
    assert Ready.throw.__text_signature__ == "($self, exception, _value=None, _traceback=None)"
    with pytest.raises(TypeError):
        Ready()
    with pytest.raises(TypeError):
        type("Sub", (Ready,), {})


def test_a_pending_await_resumes_when_data_arrives(port):
    async def main():
        f = port.read(3)
        asyncio.get_running_loop().call_later(0.05, port.write, b"xyz")
        return await f

    assert asyncio.run(main()) == b"xyz"


def test_a_pending_await_gets_the_cached_error_instance(port):
    async def main():
        f = port.read(1)
        asyncio.get_running_loop().call_later(0.05, port.close)
        with pytest.raises(OSError) as info:
            await f
        return f, info.value

    f, error = asyncio.run(main())
    assert type(error).__name__ == "PortNotOpenError" and error is f.exception()


class LoopThread:
    """An event loop on its own thread, awaiting one future."""

    def __init__(self, future):
        self.loop = asyncio.new_event_loop()
        self.started = threading.Event()
        self.outcome = None
        self.future = future
        self.thread = threading.Thread(target=self.run)
        self.thread.start()
        assert self.started.wait(10)

    async def wait(self):
        self.task = asyncio.current_task()
        self.started.set()
        try:
            self.outcome = ("value", await self.future)
        except BaseException as e:
            self.outcome = ("error", type(e))

    def run(self):
        self.loop.run_until_complete(self.wait())
        self.loop.close()

    def join(self):
        self.thread.join(10)
        assert not self.thread.is_alive()
        return self.outcome


def settled(f):
    # The await has registered once the task is suspended on it.
    time.sleep(0.05)
    return f


def test_two_loops_awaiting_one_future_both_get_the_result(port):
    f = port.read(1)
    a, b = LoopThread(f), LoopThread(f)
    settled(f)
    port.write(b"v")
    assert a.join() == ("value", b"v")
    assert b.join() == ("value", b"v")


def test_cancelling_one_awaiting_task_cancels_the_operation_for_all(port):
    f = port.read(1)
    a, b = LoopThread(f), LoopThread(f)
    settled(f)
    a.loop.call_soon_threadsafe(a.task.cancel)
    assert a.join() == ("error", asyncio.CancelledError)
    assert b.join() == ("error", asyncio.CancelledError)
    assert f.cancelled()
    # The read's runtime task is gone and took its lock with it.
    port.write(b"w")
    assert port.read(1).wait(10) == b"w"


def test_a_waiter_on_a_closed_loop_is_skipped(port, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    f = port.read(1)
    closed = asyncio.new_event_loop()

    async def park():
        await f

    task = closed.create_task(park())
    closed.run_until_complete(asyncio.sleep(0.01))
    assert not task.done()
    closed.close()
    other = LoopThread(f)
    settled(f)
    port.write(b"c")
    assert other.join() == ("value", b"c")
    assert reports == []
    del task
