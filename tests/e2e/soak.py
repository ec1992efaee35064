#!/usr/bin/env python3
"""Soak: the real kpx_app (offscreen) polls the real kpx-sim for a long time with the data log
on, the driver locked and unlocked in turn. Every 30 s it samples the program's RSS, CPU and
open file descriptors, and at the end prints the samples and their slopes (least squares).

    tests/e2e/soak.py [--minutes 60] [--build build] [--interval 30] [--toggle S] [--keep DIR]

Goal: flat memory and descriptors. Exits 1 when the RSS slope over the second half exceeds
--max-rss-slope kB/min or descriptors grow.
"""
import argparse
import os
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fault_suite import App, Sim, rss_kb  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def slope(xs, ys):
    n = len(xs)
    if n < 2:
        return 0.0
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx if sxx else 0.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=60.0, help="length (default 60)")
    parser.add_argument("--interval", type=float, default=30.0, help="seconds between samples")
    parser.add_argument("--toggle", type=float, default=None,
                        help="seconds between lock changes (default: the interval; 0: stay locked)")
    parser.add_argument("--build", default="build")
    parser.add_argument("--keep", default="", help="keep probe file and data log in DIR")
    parser.add_argument("--max-rss-slope", type=float, default=50.0,
                        help="kB/min allowed over the second half (default 50)")
    args = parser.parse_args()
    workdir = args.keep or tempfile.mkdtemp(prefix="kpx-soak-")
    os.makedirs(workdir, exist_ok=True)

    sim = Sim(os.path.abspath(os.path.join(args.build, "sim", "kpx-sim")))
    samples = []  # (minutes, rss kB, cpu %, fds, locked)
    try:
        sim.lock(True)
        app = App(os.path.abspath(os.path.join(args.build, "src", "kpx_app", "kpx_app")), sim.port, workdir, "soak")
        if app.wait_report_after(0, 30) is None:
            raise RuntimeError("the program showed no report")
        start = time.time()
        end = start + args.minutes * 60
        locked = True
        last_cpu, last_t = cpu_seconds(app.pid), time.time()
        next_sample = start + args.interval
        # By default the lock changes halfway between samples, so the samples alternate between
        # the states.
        toggle = args.interval if args.toggle is None else args.toggle
        next_toggle = start + toggle / 2 if toggle > 0 else float("inf")
        print(f"{'min':>6}{'RSS kB':>10}{'CPU %':>8}{'fds':>6}  state", flush=True)
        while time.time() < end:
            now = time.time()
            if app.proc.poll() is not None:
                raise RuntimeError(f"kpx_app ended with status {app.proc.returncode}")
            if now >= next_toggle:
                locked = not locked
                sim.lock(locked)
                next_toggle += toggle
            if now >= next_sample:
                cpu = cpu_seconds(app.pid)
                percent = 100.0 * (cpu - last_cpu) / (now - last_t)
                last_cpu, last_t = cpu, now
                row = ((now - start) / 60, rss_kb(app.pid), percent, fd_count(app.pid), locked)
                samples.append(row)
                print(f"{row[0]:6.1f}{row[1]:10d}{row[2]:8.1f}{row[3]:6d}  "
                      f"{'locked' if locked else 'unlocked'}", flush=True)
                next_sample += args.interval
            time.sleep(0.2)
        reports = len(app.probe.events("report"))
        gaps = [int(r.split()[0]) for _, r in app.probe.events("gap")]
        app.proc.send_signal(signal.SIGTERM)
        status = app.proc.wait(timeout=30)
        end_line = app.probe.last("end")
        taken, pending = (int(x) for x in end_line[1].split()) if end_line else (0, 0)
        rows = app.rows()
    finally:
        sim.stop()

    t = [s[0] for s in samples]
    half = [i for i, x in enumerate(t) if x >= t[-1] / 2] if t else []
    def sl(i, idx=None):
        idx = range(len(samples)) if idx is None else idx
        return slope([t[k] for k in idx], [samples[k][i] for k in idx])
    print()
    print(f"{len(samples)} samples over {args.minutes:g} min; {reports} reports; longest GUI gap "
          f"{max(gaps) if gaps else 0} ms; exit status {status} on SIGTERM; data log {rows} rows "
          f"of {taken} samples taken ({pending} pending at the end)")
    print(f"slopes (whole run):  RSS {sl(1):+.2f} kB/min  CPU {sl(2):+.3f} %/min  "
          f"fds {sl(3):+.3f} /min")
    print(f"slopes (second half): RSS {sl(1, half):+.2f} kB/min  CPU {sl(2, half):+.3f} %/min  "
          f"fds {sl(3, half):+.3f} /min")
    if samples:
        print(f"RSS first {samples[0][1]} kB, last {samples[-1][1]} kB; fds first {samples[0][3]}, "
              f"last {samples[-1][3]}; mean CPU {sum(s[2] for s in samples) / len(samples):.1f} %")
    failed = (sl(1, half) > args.max_rss_slope or (samples and samples[-1][3] > samples[0][3])
              or status != 0 or taken != rows)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
