"""Latency and per-call figures of the serial classes on ptys whose far end
is another process, each beside a baseline measured in the same run with
the ratio (ours / baseline: below 1 is faster for times).

    scripts/run python3 bench/python/bench_latency.py [--rounds N] [--many]

Ours and the baseline run in alternating blocks (`--rounds`) and the
figures are medians over all blocks, so that a shared machine's load
drifting during the run weighs on both alike. `--many` adds the 256-port
run (it needs 256 free ptys).
"""

import argparse
import asyncio
import os
import pty
import resource
import select
import statistics
import subprocess
import sys
import threading
import time
import tty

from tambrelon import Serial, aio

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_serial  # noqa: E402  (its bulk read and loop:// round trips)

ROUNDS = 5

# Answers each 8-byte command "D<delay in µs>" on `ctl` by sleeping that long,
# then writing one byte to the pty and the time of that write (monotonic ns)
# to `rep`. "E" turns it into an echo of the pty until the pty closes.
FAR = r"""
import os, sys, time
master, ctl, rep = map(int, sys.argv[1:4])
while True:
    cmd = os.read(ctl, 8)
    if not cmd:
        break
    if cmd[:1] == b"E":
        while True:
            try:
                data = os.read(master, 4096)
            except OSError:
                data = b""
            if not data:
                sys.exit(0)
            while data:
                data = data[os.write(master, data):]
    time.sleep(int(cmd[1:]) / 1e6)
    t = time.monotonic_ns()
    os.write(master, b"x")
    os.write(rep, t.to_bytes(8, "little"))
"""

# Reads `total` bytes from the pty, then writes one byte to `rep`.
DRAIN = r"""
import os, sys
master, total, rep = map(int, sys.argv[1:4])
got = 0
while got < total:
    got += len(os.read(master, 1 << 16))
os.write(rep, b"!")
"""


class Pty:
    """A raw pty with a far-end process on its master side."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.ctl_r, self.ctl_w = os.pipe()
        self.rep_r, self.rep_w = os.pipe()
        self.far = subprocess.Popen(
            [sys.executable, "-c", FAR, str(self.master), str(self.ctl_r), str(self.rep_w)],
            pass_fds=[self.master, self.ctl_r, self.rep_w])

    def ask(self, delay_us):
        os.write(self.ctl_w, b"D%07d" % delay_us)

    def sent_at(self):
        return int.from_bytes(os.read(self.rep_r, 8), "little")

    def echo(self):
        os.write(self.ctl_w, b"E0000000")

    def close(self):
        os.close(self.ctl_w)
        os.close(self.slave)
        os.close(self.master)
        self.far.wait()
        for fd in (self.ctl_r, self.rep_r, self.rep_w):
            os.close(fd)


def alternate(ours, base, rounds):
    """Runs ours() and base() in alternating blocks; each gives a list of
    samples. Answers the two medians."""
    a, b = [], []
    for _ in range(rounds):
        a += ours()
        b += base()
    return statistics.median(a), statistics.median(b)


def show(label, ours, base, base_label, unit="µs"):
    print(f"{label}: {ours:,.2f} {unit} ({base_label}: {base:,.2f} {unit}, ratio {ours / base:.2f}x)",
          flush=True)


def raw_read1(fd):
    select.select([fd], [], [])
    return os.read(fd, 1)


# --- wake-up after a wait -------------------------------------------------

def wake_latency(p, read1, delay_us, trials):
    out = []
    for _ in range(trials):
        p.ask(delay_us)
        got = read1()
        t = time.monotonic_ns()
        assert got == b"x", got
        out.append((t - p.sent_at()) / 1e3)
    return out


def wake_figures(rounds):
    p = Pty()
    port = Serial(p.path, timeout=1)
    for delay_us, trials, label in ((2000, 100, "2 ms"), (80000, 8, "80 ms")):
        ours, base = alternate(lambda: wake_latency(p, lambda: port.read(1), delay_us, trials),
                               lambda: wake_latency(p, lambda: raw_read1(p.slave), delay_us, trials),
                               rounds)
        show(f"blocking read(1), answer after {label}", ours, base, "select + os.read")
    port.close()
    p.close()


def aio_figures(rounds):
    p = Pty()

    async def measure(read1, delay_us, trials):
        out = []
        for _ in range(trials):
            p.ask(delay_us)
            got = await read1()
            t = time.monotonic_ns()
            assert got == b"x", got
            out.append((t - p.sent_at()) / 1e3)
        return out

    async def main():
        loop = asyncio.get_running_loop()
        port = aio.Serial(p.path)

        def base_read1():
            f = loop.create_future()

            def ready():
                loop.remove_reader(p.slave)
                f.set_result(os.read(p.slave, 1))
            loop.add_reader(p.slave, ready)
            return f

        for delay_us, trials, label in ((2000, 100, "2 ms"), (80000, 8, "80 ms")):
            a, b = [], []
            for _ in range(rounds):
                a += await measure(lambda: port.read(1), delay_us, trials)
                b += await measure(base_read1, delay_us, trials)
            show(f"await aio read(1), answer after {label}", statistics.median(a), statistics.median(b),
                 "add_reader + os.read")
        port.close()

    asyncio.run(main())
    p.close()


# --- round trips and per-call costs ---------------------------------------

def per_trip(fn, n):
    start = time.perf_counter_ns()
    for _ in range(n):
        fn()
    return [(time.perf_counter_ns() - start) / n / 1e3]


def echo_figures(rounds):
    p = Pty()
    port = Serial(p.path, timeout=1)
    p.echo()

    def ours():
        port.write(b"x")
        return port.read(1)

    def raw():
        os.write(p.slave, b"x")
        return raw_read1(p.slave)

    ours(), raw()  # the echo process is running
    # Blocks of 200 trips, each block one sample.
    a, b = alternate(lambda: sum((per_trip(ours, 200) for _ in range(5)), []),
                     lambda: sum((per_trip(raw, 200) for _ in range(5)), []), rounds)
    show("1-byte echo round trip through a pty", a, b, "os.write + select + os.read")
    port.close()
    p.close()


def loop_figures(rounds):
    port = Serial("loop://", timeout=1)
    r, w = os.pipe()

    def ours():
        port.write(b"x")
        port.read(1)

    def raw():
        os.write(w, b"x")
        os.read(r, 1)

    ours()
    a, b = alternate(lambda: sum((per_trip(ours, 2000) for _ in range(5)), []),
                     lambda: sum((per_trip(raw, 2000) for _ in range(5)), []), rounds)
    show("loop:// write(1)+read(1) pair", a, b, "os.write+os.read on a pipe")
    port.close()
    os.close(r)
    os.close(w)


class PyPort:
    """What an asyncio user of the blocking class would write in pure
    Python with both timeouts 0: a read that looks first, a write that takes
    what the device takes."""

    def __init__(self, fd):
        self.fd = fd
        os.set_blocking(fd, False)

    def fileno(self):
        return self.fd

    def read(self, n):
        if not select.select([self.fd], [], [], 0)[0]:
            return b""
        try:
            return os.read(self.fd, n)
        except BlockingIOError:
            return b""

    def write(self, data):
        try:
            return os.write(self.fd, data)
        except BlockingIOError:
            return 0


class BarePort:
    def __init__(self, fd):
        self.fd = fd

    def fileno(self):
        return self.fd

    def read(self, n):
        return os.read(self.fd, n)

    def write(self, data):
        return os.write(self.fd, data)


def timed_reads(port, master, n=300):
    out = []
    for _ in range(n):
        os.write(master, b"12345678")
        select.select([port.fileno()], [], [])
        t = time.perf_counter_ns()
        got = port.read(1024)
        out.append((time.perf_counter_ns() - t) / 1e3)
        while len(got) < 8:
            got += port.read(1024)
    return out


def timed_writes(port, master, n=300):
    out = []
    for i in range(n):
        t = time.perf_counter_ns()
        port.write(b"12345678")
        out.append((time.perf_counter_ns() - t) / 1e3)
        if i % 50 == 49:
            while select.select([master], [], [], 0)[0]:
                os.read(master, 1 << 16)
    while select.select([master], [], [], 0)[0]:
        os.read(master, 1 << 16)
    return out


def nonblocking_figures(rounds):
    p = Pty()
    ours = Serial(p.path, timeout=0, write_timeout=0)
    py, bare = PyPort(p.slave), BarePort(p.slave)
    timed_reads(ours, p.master, 20), timed_writes(ours, p.master, 20)
    for what, fn in (("read(1024) of 8 waiting bytes", timed_reads), ("write(8 bytes)", timed_writes)):
        samples = {"ours": [], "py": [], "bare": []}
        for _ in range(rounds):
            for key, port in (("ours", ours), ("py", py), ("bare", bare)):
                samples[key] += fn(port, p.master)
        m = {k: statistics.median(v) for k, v in samples.items()}
        show(f"timeouts 0, {what}", m["ours"], m["py"], "pure Python on select/os")
        show(f"timeouts 0, {what}", m["ours"], m["bare"], "bare os call")
    p.echo()

    def echo_trips(port, trips=300):
        async def main():
            loop = asyncio.get_running_loop()
            done = loop.create_future()
            state = {"got": b"", "left": trips}

            def readable():
                state["got"] += port.read(1024)
                if len(state["got"]) >= 8:
                    state["got"] = b""
                    state["left"] -= 1
                    if state["left"] == 0:
                        loop.remove_reader(port.fileno())
                        done.set_result(None)
                    else:
                        port.write(b"12345678")
            loop.add_reader(port.fileno(), readable)
            start = time.perf_counter_ns()
            port.write(b"12345678")
            await done
            return [(time.perf_counter_ns() - start) / trips / 1e3]
        return asyncio.run(main())

    echo_trips(ours, 20)
    samples = {"ours": [], "py": [], "bare": []}
    for _ in range(rounds):
        for key, port in (("ours", ours), ("py", py), ("bare", bare)):
            samples[key] += echo_trips(port)
    m = {k: statistics.median(v) for k, v in samples.items()}
    show("timeouts 0, 8-byte echo round trip under add_reader", m["ours"], m["py"], "pure Python on select/os")
    show("timeouts 0, 8-byte echo round trip under add_reader", m["ours"], m["bare"], "bare os calls")
    ours.close()
    p.close()


# --- idle cost ------------------------------------------------------------

def idle_figures(rounds):
    p = Pty()
    port = Serial(p.path, timeout=1)

    def cpu_per_second(wait):
        c, t = time.process_time(), time.perf_counter()
        wait()
        return [(time.process_time() - c) * 1e3 / (time.perf_counter() - t)]

    port.read(0)
    a, b = alternate(lambda: cpu_per_second(lambda: port.read(1)),
                     lambda: cpu_per_second(lambda: select.select([p.slave], [], [], 1.0)), rounds)
    show("idle read(1) with a 1 s timeout, CPU per second waited", a, b, "select with a 1 s timeout", "ms")

    # The same wait woken every 50 ms, as a blocking call must be to run the
    # signal handlers: what the wake-ups alone cost on this machine.
    def sliced():
        for _ in range(20):
            select.select([p.slave], [], [], 0.05)
    a, b = alternate(lambda: cpu_per_second(lambda: port.read(1)), lambda: cpu_per_second(sliced), rounds)
    show("idle read(1) with a 1 s timeout, CPU per second waited", a, b, "select in 50 ms slices", "ms")
    port.close()
    p.close()


# --- bulk -----------------------------------------------------------------

BULK = bench_serial.BULK


def bulk_write(make_write):
    master, slave = pty.openpty()
    tty.setraw(slave)
    rep_r, rep_w = os.pipe()
    write, done = make_write(os.ttyname(slave), slave)
    drain = subprocess.Popen([sys.executable, "-c", DRAIN, str(master), str(BULK), str(rep_w)],
                             pass_fds=[master, rep_w])
    chunk = b"\x55" * 65536
    time.sleep(0.2)  # the drain's interpreter is up
    start = time.perf_counter()
    sent = 0
    while sent < BULK:
        sent += write(chunk[: BULK - sent])
    os.read(rep_r, 1)
    elapsed = time.perf_counter() - start
    done()
    drain.wait()
    for fd in (master, slave, rep_r, rep_w):
        os.close(fd)
    return [BULK / elapsed / 2**20]


def ours_write(path, _slave):
    port = Serial(path, write_timeout=5)
    return port.write, port.close


def raw_write(_path, slave):
    return (lambda b: os.write(slave, b)), (lambda: None)


def bulk_figures(rounds):
    a, b = alternate(lambda: [bench_serial.bulk_read(bench_serial.ours_bulk) / 2**20],
                     lambda: [bench_serial.bulk_read(bench_serial.raw_bulk) / 2**20], rounds)
    show("16 MiB bulk read from a pty", a, b, "raw os.read loop", "MiB/s")
    a, b = alternate(lambda: bulk_write(ours_write), lambda: bulk_write(raw_write), rounds)
    show("16 MiB bulk write to a pty", a, b, "raw os.write loop", "MiB/s")


# --- many ports -----------------------------------------------------------

# Every 10 ms, writes to each pty a 12-byte message: the sequence number and
# the time of the write (monotonic ns); `count` messages in all per pty.
FEEDER = r"""
import os, sys, time
count = int(sys.argv[1])
masters = list(map(int, sys.argv[2:]))
time.sleep(0.3)
start = time.monotonic()
for seq in range(count):
    for m in masters:
        os.write(m, seq.to_bytes(4, "little") + time.monotonic_ns().to_bytes(8, "little"))
    pause = start + (seq + 1) * 0.01 - time.monotonic()
    if pause > 0:
        time.sleep(pause)
"""


def many(ports, count, make_reader):
    ptys = [pty.openpty() for _ in range(ports)]
    for _, s in ptys:
        tty.setraw(s)
    readers = [make_reader(os.ttyname(s), s) for _, s in ptys]
    results = [None] * ports

    def consume(i, read, close):
        lat, buf, expect = [], b"", 0
        while expect < count:
            data = read()
            now = time.monotonic_ns()
            if not data:
                break
            buf += data
            while len(buf) >= 12:
                seq = int.from_bytes(buf[:4], "little")
                sent = int.from_bytes(buf[4:12], "little")
                buf = buf[12:]
                if seq != expect:
                    results[i] = ("out of order", seq, expect)
                    close()
                    return
                expect += 1
                lat.append((now - sent) / 1e3)
        close()
        results[i] = lat if expect == count else ("lost", expect)

    threads = [threading.Thread(target=consume, args=(i, *readers[i])) for i in range(ports)]
    for t in threads:
        t.start()
    masters = [m for m, _ in ptys]
    c = time.process_time()
    feeder = subprocess.Popen([sys.executable, "-c", FEEDER, str(count), *map(str, masters)], pass_fds=masters)
    t0 = time.perf_counter()
    feeder.wait()
    for t in threads:
        t.join()
    cpu = (time.process_time() - c) / (time.perf_counter() - t0)
    for m, s in ptys:
        os.close(m)
        os.close(s)
    bad = [r for r in results if not isinstance(r, list)]
    assert not bad, bad[:5]
    return statistics.median(x for r in results for x in r), cpu


# Each reader takes what is waiting (at least one message) per call, as a
# reader that keeps up with a busy line does.
def ours_reader(path, _slave):
    port = Serial(path, timeout=2)
    return (lambda: port.read(max(12, port.in_waiting))), port.close


def raw_reader(_path, slave):
    def read():
        if not select.select([slave], [], [], 2)[0]:
            return b""
        return os.read(slave, 4096)
    return read, (lambda: None)


def many_figures():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    one, _ = many(1, 200, ours_reader)
    one_raw, _ = many(1, 200, raw_reader)
    lat, cpu = many(256, 200, ours_reader)
    lat_raw, cpu_raw = many(256, 200, raw_reader)
    show("256 ports, 100 msg/s each, median latency", lat, one, "one port")
    show("256 ports, select + os.read readers", lat_raw, one_raw, "one port")
    show("256 ports, median latency against the raw readers", lat, lat_raw, "raw readers")
    show("256 ports, process CPU", cpu * 100, cpu_raw * 100, "raw readers", "%")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=ROUNDS)
    ap.add_argument("--many", action="store_true")
    ap.add_argument("--only", help="comma-separated: wake,aio,echo,loop,nonblocking,idle,bulk")
    args = ap.parse_args()
    parts = {"wake": wake_figures, "aio": aio_figures, "echo": echo_figures, "loop": loop_figures,
             "nonblocking": nonblocking_figures, "idle": idle_figures, "bulk": bulk_figures}
    chosen = args.only.split(",") if args.only else list(parts)
    for name in chosen:
        parts[name](args.rounds)
    if args.many:
        many_figures()


if __name__ == "__main__":
    main()
