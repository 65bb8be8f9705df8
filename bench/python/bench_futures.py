"""Benchmarks of the operation futures on loop:// (not a test).

    scripts/run python3 bench/python/bench_futures.py

- await of a read whose data is already waiting: finished in its first poll,
  so no runtime task, no thread switch and no asyncio future (Ready only);
- a pending read completed by a write from another thread: the latency from
  the write to the awaiting task's resumption.
"""

import asyncio
import statistics
import threading
import time

try:
    from tambrelon.aio import Serial as _Serial

    def loop_port():
        return _Serial("loop://")
except ImportError:  # before aio.Serial exists: the development hooks
    import _tambrelon_testing

    def loop_port():
        return _tambrelon_testing.loop_port()


def bench_ready_read(n=200_000, size=8):
    port = loop_port()
    chunk = b"x" * size

    async def run():
        start = time.perf_counter()
        for _ in range(n):
            port.write(chunk)
            await port.read(size)
        return time.perf_counter() - start

    elapsed = asyncio.run(run())
    print(f"write + await read({size}), data waiting: {elapsed / n * 1e6:.2f} us per pair")
    port.close()


def bench_pending_latency(n=2_000):
    port = loop_port()
    samples = []

    async def run():
        loop = asyncio.get_running_loop()
        for _ in range(n):
            f = port.read(1)
            go = threading.Event()
            stamp = []

            def writer():
                go.wait()
                stamp.append(time.perf_counter())
                port.write(b"y")

            t = threading.Thread(target=writer)
            t.start()
            await asyncio.sleep(0)
            loop.call_soon(go.set)
            await f
            samples.append(time.perf_counter() - stamp[0])
            t.join()

    asyncio.run(run())
    samples.sort()
    print(
        "pending read completed by another thread's write: "
        f"median {statistics.median(samples) * 1e6:.1f} us, "
        f"p99 {samples[int(len(samples) * 0.99)] * 1e6:.1f} us"
    )
    port.close()


if __name__ == "__main__":
    bench_ready_read()
    bench_pending_latency()
