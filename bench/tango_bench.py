#!/usr/bin/python3
"""kpx-tango on the simulator:
1. the delay from a change of the driver's lock code to the change event at a client (the
   driver's change times are known: the code becomes 2 when SLAVE,LOCK is taken, taken here as
   the moment the Lock command returns, and 0xA exactly 0.5 s later in the simulator), over
   several lock cycles; the server polls, so the delay is up to one poll cycle (about 0.27 s);
2. the server's CPU and memory while polling, next to the window's (kpx_app, offscreen);
3. the change and archive events per hour of every evented attribute while the driver holds a
   steady lock, with the attributes' default event criteria, in a real database (MariaDB and
   DataBaseds started on loopback by the database test's own Facility; skipped when missing).

Usage: bench/tango_bench.py [--build BUILD_DIR] [--cycles N] [--seconds S] [--lock-seconds S]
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


EVENTED = ["State", "LockCode", "Locked", "Stable", "ActualTemperature", "Photodiode", "Events"]


def events_per_hour_locked(build, seconds):
    """{attribute: (change events, archive events)} per hour over `seconds` of a steady lock;
    None with the reason when the database packages are missing."""
    import tango
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    "../tests/tools/kpx-tango"))
    import test_kpx_tango_db as db_test
    db_test.ARGS = argparse.Namespace(
        server=os.path.join(build, "src/tools/kpx-tango/kpx-tango"),
        sim=os.path.join(build, "sim/kpx-sim"))
    reason = db_test.missing_parts()
    if reason:
        return None, reason
    facility = db_test.Facility()
    try:
        facility.start_mariadb()
        facility.start_database_server()
        facility.start_sim()
        facility.register_and_start_server()
        dev = facility.proxy
        dev.TecOn = True
        dev.CurrentOn = True
        time.sleep(1)
        dev.Lock()
        # The temperature settles to its set point (time constant 4 s) and the lock to stable.
        time.sleep(30)
        if dev.state() != tango.DevState.RUNNING:
            return None, "the driver did not hold its lock: %s" % dev.status()
        counts = {name: [0, 0] for name in EVENTED}
        counting = [False]

        def counter(kind):
            def callback(event):
                if counting[0] and not event.err:
                    name = event.attr_name.rsplit("/", 1)[-1].split("#")[0]
                    for key in counts:
                        if key.lower() == name.lower():
                            counts[key][kind] += 1
            return callback
        ids = []
        for name in EVENTED:
            ids.append(dev.subscribe_event(name, tango.EventType.CHANGE_EVENT, counter(0)))
            ids.append(dev.subscribe_event(name, tango.EventType.ARCHIVE_EVENT, counter(1)))
        time.sleep(2)  # the events of the subscriptions themselves are not counted
        counting[0] = True
        time.sleep(seconds)
        counting[0] = False
        state = dev.state()
        for i in ids:
            dev.unsubscribe_event(i)
        if state != tango.DevState.RUNNING:
            return None, "the lock was lost while counting: %s" % dev.status()
        return {name: (c * 3600 / seconds, a * 3600 / seconds)
                for name, (c, a) in counts.items()}, None
    finally:
        facility.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "../build"))
    parser.add_argument("--cycles", type=int, default=12)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--lock-seconds", type=float, default=180,
                        help="how long events are counted during the steady lock")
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

        window_program = os.path.join(args.build, "src/kpx_app/kpx_app")
        if os.path.exists(window_program):
            env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
            window = subprocess.Popen([window_program, address], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            cpu, rss, hwm = measure(window, args.seconds, settle=5)
            print("kpx_app window (offscreen) for %.0f s: CPU %.2f %% of a core, RSS %d KiB, "
                  "peak RSS %d KiB" % (args.seconds, cpu, rss, hwm))
            window.kill()
            window.wait()
        else:
            print("kpx_app window: skipped (%s is not built)" % window_program)
    finally:
        sim.kill()
        sim.wait()

    rates, reason = events_per_hour_locked(args.build, args.lock_seconds)
    if rates is None:
        print("events per hour during a steady lock: skipped (%s)" % reason)
        return
    print("events per hour during a steady lock (%.0f s counted, default criteria):"
          % args.lock_seconds)
    for name, (change, archive) in rates.items():
        print("  %-18s change %6.0f   archive %6.0f" % (name, change, archive))
    print("  %-18s change %6.0f   archive %6.0f" % (
        "all", sum(c for c, _ in rates.values()), sum(a for _, a in rates.values())))


if __name__ == "__main__":
    main()
