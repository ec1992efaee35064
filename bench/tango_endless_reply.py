#!/usr/bin/python3
"""kpx-tango against a driver that starts an endless reply: the time from the fault's start to
the device's FAULT, from the fault's end to its return, and the server's RSS growth meanwhile.

    bench/tango_endless_reply.py [--build build] [--runs 5] [--hold 4] [--powered]

Each run starts kpx-sim (with its fault control socket) and kpx-tango on loopback, waits for the
device to serve, then has the simulator stream an endless reply for HOLD seconds. Goal: FAULT
within about 1 s of the fault's start."""
import argparse
import re
import socket
import statistics
import subprocess
import sys
import time

try:
    import tango
except ImportError:
    sys.exit("python3-tango is missing")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def one_run(build, hold, powered):
    sim = subprocess.Popen([build + "/sim/kpx-sim", "--port", "0", "--control-port", "0"],
                           stdout=subprocess.PIPE, text=True)
    port = int(re.search(r":(\d+)", sim.stdout.readline()).group(1))
    control = int(re.search(r":(\d+)", sim.stdout.readline()).group(1))
    tport = free_port()
    server = subprocess.Popen(
        [build + "/src/tools/kpx-tango/kpx-tango", "b1", "--address", "127.0.0.1:%d" % port,
         "-nodb", "-dlist", "b/kpx/1", "-ORBendPoint", "giop:tcp:127.0.0.1:%d" % tport],
        stderr=subprocess.DEVNULL)
    try:
        dev = None
        for _ in range(150):
            try:
                dev = tango.DeviceProxy("tango://127.0.0.1:%d/b/kpx/1#dbase=no" % tport)
                dev.ping()
                break
            except tango.DevFailed:
                time.sleep(0.1)
        while str(dev.state()) not in ("OFF", "ON"):
            time.sleep(0.05)
        if powered:
            dev.TecOn = True
            dev.CurrentOn = True
        time.sleep(2)
        before = peak = rss_mb(server.pid)
        with socket.create_connection(("127.0.0.1", control)) as c:
            c.sendall(b"fault endless-reply for %g\n" % hold)
            c.recv(64)
        start = time.monotonic()
        to_fault = back = None
        while time.monotonic() - start < hold + 15:
            state = str(dev.state())
            peak = max(peak, rss_mb(server.pid))
            elapsed = time.monotonic() - start
            if state == "FAULT" and to_fault is None:
                to_fault = elapsed
            if to_fault is not None and state != "FAULT" and elapsed > hold:
                back = elapsed - hold
                break
            time.sleep(0.02)
        return to_fault, back, peak - before
    finally:
        server.terminate()
        server.wait(15)
        sim.kill()
        sim.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--hold", type=float, default=4.0)
    parser.add_argument("--powered", action="store_true", help="TEC and current on first")
    args = parser.parse_args()
    faults = []
    for i in range(args.runs):
        to_fault, back, grown = one_run(args.build, args.hold, args.powered)
        faults.append(to_fault if to_fault is not None else float("inf"))
        print("run %d: FAULT after %s s, back %s s after the fault's end, RSS +%.1f MB"
              % (i + 1, "-" if to_fault is None else "%.2f" % to_fault,
                 "-" if back is None else "%.2f" % back, grown))
    print("FAULT after: median %.2f s, worst %.2f s" % (statistics.median(faults), max(faults)))


if __name__ == "__main__":
    main()
