#!/usr/bin/python3
"""kpx-tango on the simulator, without a database:
1. the delay from a change of the driver's lock code to the change event at a client (the
   driver's change times are known: the code becomes 2 when SLAVE,LOCK is taken, taken here as
   the moment the Lock command returns, and 0xA exactly 0.5 s later in the simulator), over
   several lock cycles; the server polls, so the delay is up to one poll cycle (about 0.27 s);
2. the server's CPU and memory while polling, next to the window's (kpx_app, offscreen).

Usage: bench/tango_bench.py [--build BUILD_DIR] [--cycles N] [--seconds S]
Event subscriptions without a database die after 10-20 s, so each child process measures a few
cycles only."""
import argparse
import json
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import time

LOCKING_S = 0.5  # the simulator's time from lock code 2 to 0xA
TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_sim(build):
    sim = subprocess.Popen([os.path.join(build, "sim/kpx-sim"), "--port", "0"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = re.search(r"127\.0\.0\.1:\d+", sim.stdout.readline()).group(0)
    return sim, address


def start_server(build, address):
    import tango
    port = free_port()
    proc = subprocess.Popen([os.path.join(build, "src/tools/kpx-tango/kpx-tango"), "bench",
                             "--address", address, "-nodb", "-dlist", "bench/kpx/1",
                             "-ORBendPoint", "giop:tcp:127.0.0.1:%d" % port],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = "tango://127.0.0.1:%d/bench/kpx/1#dbase=no" % port
    for _ in range(200):
        try:
            dev = tango.DeviceProxy(url)
            if dev.state() != tango.DevState.FAULT:
                return proc, url, dev
        except tango.DevFailed:
            pass
        time.sleep(0.05)
    raise RuntimeError("kpx-tango did not start")


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait(10)


def child_latency(url, cycles):
    """Prints the delays (s) of the LockCode events 2 and 0xA for `cycles` lock cycles."""
    import tango
    dev = tango.DeviceProxy(url)
    arrivals = []
    dev.subscribe_event("LockCode", tango.EventType.CHANGE_EVENT,
                        lambda e: arrivals.append((time.monotonic(), e.attr_value.value))
                        if not e.err and e.attr_value is not None else None)
    delays = []
    for _ in range(cycles):
        arrivals.clear()
        dev.Lock()
        locked_at = time.monotonic()  # the driver has taken SLAVE,LOCK: code 2 from here
        end = locked_at + 5
        while time.monotonic() < end and not any(v == 10 for _, v in arrivals):
            time.sleep(0.002)
        # The first arrival of each value (a client without a database may hand the first
        # event after subscribing over twice).
        first = {}
        for t, v in arrivals:
            first.setdefault(v, t)
        if 2 in first:
            delays.append(("2", first[2] - locked_at))
        if 10 in first:
            delays.append(("A", first[10] - (locked_at + LOCKING_S)))
        print("cycle", [(round(t - locked_at, 3), v) for t, v in arrivals], file=sys.stderr)
        dev.Unlock()
        time.sleep(0.6)
    print(json.dumps(delays), flush=True)
    os._exit(0)


def process_usage(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / TICK  # utime + stime
    rss = hwm = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            if line.startswith("VmHWM:"):
                hwm = int(line.split()[1])
    return cpu, rss, hwm


def measure(proc, seconds, settle=3):
    time.sleep(settle)
    cpu0, _, _ = process_usage(proc.pid)
    t0 = time.monotonic()
    time.sleep(seconds)
    cpu1, rss, hwm = process_usage(proc.pid)
    return 100 * (cpu1 - cpu0) / (time.monotonic() - t0), rss, hwm


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "../build"))
    parser.add_argument("--cycles", type=int, default=12)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--child-latency")
    parser.add_argument("--child-cycles", type=int, default=3)
    args = parser.parse_args()
    if args.child_latency:
        child_latency(args.child_latency, args.child_cycles)

    sim, address = start_sim(args.build)
    try:
        server, url, dev = start_server(args.build, address)
        dev.TecOn = True
        dev.CurrentOn = True
        time.sleep(1)
        delays = []
        while len([d for d in delays if d[0] == "2"]) < args.cycles:
            out = subprocess.run([sys.executable, __file__, "--child-latency", url,
                                  "--child-cycles", "3"], capture_output=True, text=True,
                                 timeout=60)
            delays += json.loads(out.stdout.strip().splitlines()[-1])
            if args.verbose:
                print(out.stderr, end="")
        for code, label in (("2", "lock code 0 -> 2 (SLAVE,LOCK taken)"),
                            ("A", "lock code 2 -> 0xA (locking time over)")):
            ms = sorted(1000 * d for c, d in delays if c == code)
            print("change event delay, %s: n=%d median %.0f ms, min %.0f ms, max %.0f ms"
                  % (label, len(ms), statistics.median(ms), ms[0], ms[-1]))

        cpu, rss, hwm = measure(server, args.seconds)
        print("kpx-tango polling (unlocked) for %.0f s: CPU %.2f %% of a core, RSS %d KiB, "
              "peak RSS %d KiB" % (args.seconds, cpu, rss, hwm))
        stop(server)

        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        window = subprocess.Popen([os.path.join(args.build, "src/kpx_app/kpx_app"), address],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cpu, rss, hwm = measure(window, args.seconds, settle=5)
        print("kpx_app window (offscreen) for %.0f s: CPU %.2f %% of a core, RSS %d KiB, "
              "peak RSS %d KiB" % (args.seconds, cpu, rss, hwm))
        window.kill()
        window.wait()
    finally:
        sim.kill()
        sim.wait()


if __name__ == "__main__":
    main()
