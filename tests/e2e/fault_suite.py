#!/usr/bin/env python3
"""End-to-end fault suite: the real kpx_app (offscreen) against the real kpx-sim, one fault of
the simulator after the other, switched through its control socket.

For every fault it measures, from the program's probe (KPX_PROBE) and /proc:
  - the longest GUI-thread stall while the fault holds and until polling is back,
  - the time from the fault's end to the next complete poll cycle (a report shown),
  - RSS before the fault, its peak, and after the program has settled,
  - logged samples lost (taken for the data log but neither written nor pending).
Then it ends the program with SIGTERM (exit status, samples left unwritten) and, in a second
run, with kill -9 (samples lost then). It prints one table and exits 1 when a goal is missed.

    tests/e2e/fault_suite.py [--build build] [--hold 3] [--only stall,drop] [--keep DIR]
                             [--sweep [1,2,4,7,10]] [--short]

--sweep runs every fault once for each of the given holds (default 1, 2, 4, 7 and 10 s), so that
no phase of the poll or of the loss probe hides a slow return, and prints the table ordered by
fault and hold. --short is the quick form for CI: three faults (a silent driver, a dropped link,
an endless reply), held 1 s each, and no kill -9 run.

Goals: no GUI stall over 100 ms, polling back within 1 s of the fault's end, RSS after within
10 % of RSS before, no logged sample lost (except on kill -9).
"""
import argparse
import glob
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

KINDS = ["stall", "drop", "garbage", "invalid-utf8", "short-binary", "half-line", "error-reply",
         "update-mode", "reset-mid-reply", "silence-after-accept", "endless-reply", "huge-length"]
# Binary replies are asked only while the driver is not locked: these run unlocked.
UNLOCKED = {"short-binary", "huge-length"}
SWEEP_HOLDS = [1.0, 2.0, 4.0, 7.0, 10.0]
SHORT_KINDS = ["stall", "drop", "endless-reply"]
SHORT_HOLD = 1.0

GOAL_STALL_MS = 100
GOAL_RESUME_S = 1.0
GOAL_RSS_PCT = 10.0


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Probe:
    """The program's probe file, read as it grows."""

    def __init__(self, path):
        self.path = path
        self.lines = []
        self.offset = 0

    def read(self):
        try:
            with open(self.path) as f:
                f.seek(self.offset)
                chunk = f.read()
        except OSError:
            return
        last = chunk.rfind("\n")
        if last < 0:
            return
        self.offset += len(chunk[:last + 1].encode())
        for line in chunk[:last + 1].splitlines():
            fields = line.split(" ", 2)
            if len(fields) >= 2:
                self.lines.append((float(fields[0]), fields[1], fields[2] if len(fields) > 2 else ""))

    def events(self, word, since=0.0, until=float("inf")):
        self.read()
        return [(t, rest) for t, w, rest in self.lines if w == word and since <= t <= until]

    def last(self, word):
        found = self.events(word)
        return found[-1] if found else None


class Sim:
    def __init__(self, exe):
        self.proc = subprocess.Popen([exe, "--port", "0", "--control-port", "0"],
                                     stdout=subprocess.PIPE, text=True)
        self.port = self.control_port = None
        while self.port is None or self.control_port is None:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("kpx-sim ended before it listened")
            m = re.search(r"KPX simulator listening on 127\.0\.0\.1:(\d+)", line)
            if m:
                self.port = int(m.group(1))
            m = re.search(r"Fault control listening on 127\.0\.0\.1:(\d+)", line)
            if m:
                self.control_port = int(m.group(1))
        self.control = socket.create_connection(("127.0.0.1", self.control_port), timeout=10)
        self.control_file = self.control.makefile("rw", newline="\r\n")

    def ctl(self, line):
        self.control_file.write(line + "\n")
        self.control_file.flush()
        reply = self.control_file.readline().strip()
        if reply.startswith("ERR"):
            raise RuntimeError(f"control {line!r}: {reply}")
        return reply

    def ask(self, command):
        """One command on a connection of its own, as a second operator would."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            s.sendall(command.encode() + b"\r\n")
            data = b""
            while not data.endswith(b"\r\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            return data.decode(errors="replace").strip()

    def lock(self, on):
        for command in (["TEC,ON", "CURRENT,ON", "SLAVE,LOCK"] if on else ["SLAVE,UNLOCK"]):
            reply = self.ask(command)
            if reply != "OK":
                raise RuntimeError(f"{command}: {reply}")

    def stop(self):
        self.control.close()
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)


class App:
    def __init__(self, exe, port, workdir, name):
        self.probe_path = os.path.join(workdir, f"{name}.probe")
        self.log_prefix = os.path.join(workdir, f"{name}-samples")
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", HOME=workdir,
                   XDG_CONFIG_HOME=os.path.join(workdir, "config"), KPX_PROBE=self.probe_path,
                   KPX_PROBE_DATALOG=self.log_prefix + ".csv")
        self.stderr = open(os.path.join(workdir, f"{name}.stderr"), "w")
        self.proc = subprocess.Popen([exe, f"127.0.0.1:{port}"], env=env, cwd=workdir,
                                     stdout=self.stderr, stderr=self.stderr)
        self.probe = Probe(self.probe_path)

    @property
    def pid(self):
        return self.proc.pid

    def rows(self):
        """Data-log rows in the files (headers not counted)."""
        total = 0
        for path in glob.glob(self.log_prefix + ".*.csv"):
            with open(path) as f:
                total += max(0, sum(1 for line in f if line.strip()) - 1)
        return total

    def deficit(self):
        """Samples taken but neither written nor pending, from a fresh "log" line and the
        files read right after it (retried when a write falls in between)."""
        best = None
        for _ in range(6):
            before = self.probe.last("log")
            deadline = time.time() + 3
            while time.time() < deadline:
                now = self.probe.last("log")
                if now and now != before:
                    break
                time.sleep(0.02)
            taken, pending = (int(x) for x in now[1].split())
            d = taken - pending - self.rows()
            if d >= 0:
                return d
            best = d
        return best

    def wait_report_after(self, t, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = self.probe.events("report", since=t)
            if found:
                return found[0][0]
            if self.proc.poll() is not None:
                return None
            time.sleep(0.01)
        return None


# The same 10 ms heartbeat in a process of its own that does nothing else: the stalls the
# machine itself causes (a loaded or overcommitted host wakes sleepers late).
BASELINE = """
import sys, time
out = open(sys.argv[1], "a", buffering=1)
last = time.monotonic(); worst = 0.0; next_line = time.time() + 1
while True:
    time.sleep(0.01)
    now = time.monotonic(); worst = max(worst, now - last); last = now
    if time.time() >= next_line:
        out.write(f"{time.time():.3f} gap {int(worst * 1000)}\\n"); worst = 0.0; next_line += 1
"""


def start_baseline(workdir):
    path = os.path.join(workdir, "machine.heartbeat")
    proc = subprocess.Popen([sys.executable, "-c", BASELINE, path])
    return proc, Probe(path)


def longest_gap(probe, since=0.0, until=float("inf")):
    """(ms, GUI-thread CPU ms, ms waiting for a core) of the longest heartbeat gap in the span,
    and the most CPU time the GUI thread spent between two ticks in it."""
    gaps = [tuple(int(x) for x in rest.split()) for _, rest in probe.events("gap", since, until)]
    if not gaps:
        return None, None, None, None
    longest = max(gaps)
    return longest[0], longest[1], longest[2], max(g[3] for g in gaps)


def machine_gap(since, until=float("inf")):
    gaps = [int(rest) for _, rest in MACHINE.events("gap", since, until)] if MACHINE else []
    return max(gaps) if gaps else None


MACHINE = None


def run_fault(sim, app, kind, hold):
    locked = kind not in UNLOCKED
    if not locked:
        sim.lock(False)
        app.wait_report_after(time.time() + 0.5, 10)
    time.sleep(1.0)
    rss_before = rss_kb(app.pid)
    deficit_before = app.deficit()
    boxes_before = len(app.probe.events("box"))

    t_start = time.time()
    sim.ctl(f"fault {kind}")
    peak = rss_before
    while time.time() - t_start < hold:
        peak = max(peak, rss_kb(app.pid))
        time.sleep(0.05)
    sim.ctl("clear")
    t_end = time.time()

    t_report = None
    while t_report is None and time.time() - t_end < 30:
        peak = max(peak, rss_kb(app.pid))
        found = app.probe.events("report", since=t_end)
        if found:
            t_report = found[0][0]
        elif app.proc.poll() is not None:
            break
        time.sleep(0.01)
    resume = None if t_report is None else t_report - t_end

    # Settle: polling for a few seconds, then RSS after.
    settle_end = time.time() + 4
    while time.time() < settle_end:
        peak = max(peak, rss_kb(app.pid))
        time.sleep(0.05)
    rss_after = rss_kb(app.pid)
    stall, stall_cpu, stall_wait, busy = longest_gap(app.probe, t_start, time.time())
    machine = machine_gap(t_start, time.time())
    if not locked:
        sim.lock(True)
        time.sleep(1.0)
    lost = app.deficit() - deficit_before
    boxes = [rest for _, rest in app.probe.events("box")][boxes_before:]
    return dict(fault=kind, hold=hold, state="locked" if locked else "unlocked", stall=stall,
                stall_cpu=stall_cpu, stall_wait=stall_wait, busy=busy, machine=machine,
                resume=resume,
                rss=(rss_before, peak, rss_after), lost=lost, boxes=boxes)


def machine_stall(row):
    """A stall over the goal in which the GUI thread never worked long at a stretch, while the
    idle baseline heartbeat stalled as long: the machine's, not the program's."""
    stall, busy, machine = row.get("stall"), row.get("busy"), row.get("machine")
    return (stall is not None and stall > GOAL_STALL_MS and busy is not None
            and busy <= GOAL_STALL_MS and machine is not None and machine >= GOAL_STALL_MS)


def verdict(row):
    missed = []
    if row.get("stall") is None or (row["stall"] > GOAL_STALL_MS and not machine_stall(row)):
        missed.append("stall")
    if "resume" in row and (row["resume"] is None or row["resume"] > GOAL_RESUME_S):
        missed.append("resume")
    if "rss" in row:
        before, _, after = row["rss"]
        if before and abs(after - before) * 100.0 / before > GOAL_RSS_PCT:
            missed.append("rss")
    if row.get("lost") and not row.get("lost_allowed"):
        missed.append("lost")
    if row.get("exit") not in (None, 0):
        missed.append("exit")
    return missed


def fmt(v, spec):
    return "-" if v is None else format(v, spec)


def print_table(rows):
    head = (f"{'fault':<22}{'hold s':>7} {'state':<9}{'GUI stall ms':>13}{'CPU':>5}{'wait':>6}{'busy':>6}"
            f"{'machine':>8}{'resume s':>10}{'RSS MB before':>15}"
            f"{'peak':>8}{'after':>8}{'diff %':>8}{'lost':>6}  {'boxes':<24}{'goals'}")
    print(head)
    print("-" * len(head))
    for r in rows:
        before, peak, after = r.get("rss", (None, None, None))
        diff = None if not before else (after - before) * 100.0 / before
        missed = verdict(r)
        boxes = ", ".join(sorted(set(r.get("boxes", [])))) or "-"
        extra = f" exit {r['exit']}" if "exit" in r else ""
        print(f"{r['fault']:<22}{fmt(r.get('hold'), 'g'):>7} {r.get('state', '-'):<9}"
              f"{fmt(r.get('stall'), 'd'):>13}"
              f"{fmt(r.get('stall_cpu'), 'd'):>5}{fmt(r.get('stall_wait'), 'd'):>6}"
              f"{fmt(r.get('busy'), 'd'):>6}{fmt(r.get('machine'), 'd'):>8}"
              f"{fmt(r.get('resume'), '.2f'):>10}{fmt(before and before / 1024, '.1f'):>15}"
              f"{fmt(peak and peak / 1024, '.1f'):>8}{fmt(after and after / 1024, '.1f'):>8}"
              f"{fmt(diff, '+.1f'):>8}{fmt(r.get('lost'), 'd'):>6}  {boxes[:24]:<24}"
              f"{'met' if not missed else 'MISSED ' + ','.join(missed)}"
              f"{' (stall: machine)' if machine_stall(r) else ''}{extra}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="build folder (default build)")
    parser.add_argument("--hold", type=float, default=3.0, help="seconds each fault holds")
    parser.add_argument("--only", default="", help="comma-separated fault kinds (default all)")
    parser.add_argument("--keep", default="", help="keep probe files and data logs in DIR")
    parser.add_argument("--sweep", nargs="?", const=",".join(f"{h:g}" for h in SWEEP_HOLDS),
                        default="", metavar="HOLDS",
                        help="run each fault for each hold in HOLDS, comma-separated seconds "
                             "(default 1,2,4,7,10)")
    parser.add_argument("--short", action="store_true",
                        help=f"quick form: {', '.join(SHORT_KINDS)}, held {SHORT_HOLD:g} s, "
                             "no kill -9 run")
    args = parser.parse_args()
    kinds = [k for k in args.only.split(",") if k] or (SHORT_KINDS if args.short else KINDS)
    for k in kinds:
        if k not in KINDS:
            parser.error(f"unknown fault {k}")
    try:
        holds = [float(h) for h in args.sweep.split(",") if h] or [
            SHORT_HOLD if args.short else args.hold]
    except ValueError:
        parser.error(f"--sweep takes seconds separated by commas, not {args.sweep!r}")
    sim_exe = os.path.abspath(os.path.join(args.build, "sim", "kpx-sim"))
    app_exe = os.path.abspath(os.path.join(args.build, "src", "kpx_app", "kpx_app"))
    workdir = args.keep or tempfile.mkdtemp(prefix="kpx-e2e-")
    os.makedirs(workdir, exist_ok=True)

    global MACHINE
    baseline, MACHINE = start_baseline(workdir)
    sim = Sim(sim_exe)
    rows = []
    try:
        sim.lock(True)
        app = App(app_exe, sim.port, workdir, "faults")
        if app.wait_report_after(0, 30) is None:
            raise RuntimeError("the program showed no report")
        time.sleep(3)
        for kind in kinds:
            for hold in holds:
                print(f"# {kind}, held {hold:g} s ...", file=sys.stderr, flush=True)
                rows.append(run_fault(sim, app, kind, hold))

        # SIGTERM: the orderly end writes what is pending.
        rss_before = rss_kb(app.pid)
        t = time.time()
        app.proc.send_signal(signal.SIGTERM)
        status = app.proc.wait(timeout=30)
        end = app.probe.last("end")
        taken, pending = (int(x) for x in end[1].split()) if end else (None, None)
        lost = None if taken is None else taken - app.rows()
        stall, stall_cpu, stall_wait, busy = longest_gap(app.probe, since=t - 1)
        rows.append(dict(fault="SIGTERM", state="locked", stall=stall, stall_cpu=stall_cpu,
                         stall_wait=stall_wait, busy=busy, machine=machine_gap(t - 1),
                         lost=lost, exit=status))
        print(f"# SIGTERM: {taken} samples taken, {pending} pending at the end, "
              f"{app.rows()} rows written, RSS at the end {rss_before / 1024:.1f} MB",
              file=sys.stderr)

        # kill -9: what the data log held back is gone.
        if args.short:
            return finish(rows, holds, workdir)
        app9 = App(app_exe, sim.port, workdir, "kill9")
        app9.wait_report_after(0, 30)
        time.sleep(6.3)
        last = app9.probe.last("log")
        app9.proc.send_signal(signal.SIGKILL)
        app9.proc.wait(timeout=10)
        taken9 = int(last[1].split()[0]) if last else 0
        stall, stall_cpu, stall_wait, busy = longest_gap(app9.probe, since=time.time() - 5)
        rows.append(dict(fault="kill -9", state="locked", stall=stall, stall_cpu=stall_cpu,
                         stall_wait=stall_wait, busy=busy, machine=machine_gap(time.time() - 5),
                         lost=max(0, taken9 - app9.rows()), lost_allowed=True))
    finally:
        sim.stop()
        baseline.kill()
    return finish(rows, holds, workdir)


def finish(rows, holds, workdir):
    print_table(rows)
    print("(CPU, wait: the GUI thread's CPU time within its longest stall and its time waiting "
          "for a core within it; busy: the most CPU time it spent between two heartbeat ticks; "
          "machine: the longest gap of an idle 10 ms heartbeat in a process of its own, same "
          "span; all ms. A stall over the goal with busy and machine both saying so counts as "
          "the machine's)")
    print(f"(goals: GUI stall <= {GOAL_STALL_MS} ms, resume <= {GOAL_RESUME_S} s, "
          f"RSS after within {GOAL_RSS_PCT:.0f} % of before, no sample lost except kill -9; "
          f"fault held {', '.join(f'{h:g}' for h in holds)} s; files in {workdir})")
    return 1 if any(verdict(r) for r in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
