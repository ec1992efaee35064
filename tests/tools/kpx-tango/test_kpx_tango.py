#!/usr/bin/python3
"""kpx-tango against kpx-sim on loopback, without a database, through Tango's Python client.

Run by ctest: test_kpx_tango.py --server PATH/kpx-tango --sim PATH/kpx-sim. Event checks run in
a child process with a hard time-out: without a database the client's event channel is declared
dead after 10-20 s and may crash the client when it unsubscribes."""
import argparse
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

import process_support
from process_support import free_port

try:
    import tango
except ImportError:  # reported as skipped by ctest
    tango = None

SKIP = 77
ARGS = None
TIMEOUT = 15  # s: the longest a single wait may take


def wait_for(pred, timeout=TIMEOUT):
    return process_support.wait_for(pred, timeout, step=0.05)


class Sim:
    """kpx-sim on 127.0.0.1; started again on the same port after stop()."""

    def __init__(self, port=0):
        self.port = port
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([ARGS.sim, "--port", str(self.port)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"127\.0\.0\.1:(\d+)", line)
        if not m:
            raise RuntimeError("kpx-sim printed no address: %r" % line)
        self.port = int(m.group(1))

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(TIMEOUT)
        if self.proc:
            self.proc.stdout.close()

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port


class Server:
    """kpx-tango without a database on `host`, one device."""

    DEVICE = "test/kpx/1"

    def __init__(self, address, host="127.0.0.1"):
        self.host = host
        self.port = free_port(host)
        self.proc = subprocess.Popen(
            [ARGS.server, "t1", "--address", address, "-nodb", "-dlist", self.DEVICE,
             "-ORBendPoint", "giop:tcp:%s:%d" % (host, self.port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.url = "tango://%s:%d/%s#dbase=no" % (host, self.port, self.DEVICE)
        self.proxy = None
        try:
            end = time.monotonic() + TIMEOUT
            while time.monotonic() < end and self.proc.poll() is None:
                try:
                    proxy = tango.DeviceProxy(self.url)
                    proxy.ping()
                    self.proxy = proxy
                    break
                except tango.DevFailed:
                    time.sleep(0.1)
        finally:
            if self.proxy is None:
                self.stop()
        if self.proxy is None:
            raise RuntimeError("kpx-tango did not start: %s" % self.stderr())
        self.proxy.set_timeout_millis(5000)

    def stop(self):
        process_support.stop(self.proc, TIMEOUT)
        return self.stderr()

    def stderr(self):
        """What the server wrote, once it has ended."""
        if self.proc.poll() is None or self.proc.stderr.closed:
            return ""
        text = self.proc.stderr.read()
        self.proc.stderr.close()
        return text


def state_in(proxy, *states):
    try:
        return proxy.state() in states
    except tango.DevFailed:
        return False


def error_desc(failure):
    return failure.args[0].desc


class ServerTest(unittest.TestCase):
    def setUp(self):
        self.sim = Sim()
        self.sim.start()
        self.addCleanup(lambda: self.sim.stop())
        self.server = Server(self.sim.address)
        self.addCleanup(lambda: self.server.stop())
        self.dev = self.server.proxy
        self.assertTrue(wait_for(lambda: state_in(self.dev, tango.DevState.OFF)),
                        "state %s: %s" % (self.dev.state(), self.dev.status()))

    def power_on(self):
        self.dev.TecOn = True
        self.dev.CurrentOn = True
        self.assertTrue(wait_for(lambda: state_in(self.dev, tango.DevState.ON)))

    def test_reads_every_attribute_with_the_windows_units(self):
        expected = {
            "LockCode": int, "Locked": bool, "Stable": bool, "ActualTemperature": float,
            "TemperatureSetpoint": float, "TecOn": bool, "Current": float, "CurrentOn": bool,
            "RampOn": bool, "RampAmplitude": float, "Threshold": float, "Photodiode": float,
            "Info": str, "FirmwareVersion": str,
        }
        wait_for(lambda: len(self.dev.Scan if self.dev.Scan is not None else []) > 0)
        names = set(self.dev.get_attribute_list())
        self.assertTrue(set(expected) | {"Scan", "Events", "State", "Status"} <= names, names)
        for name, kind in expected.items():
            with self.subTest(name):
                value = self.dev.read_attribute(name)
                self.assertEqual(value.quality, tango.AttrQuality.ATTR_VALID)
                self.assertIsInstance(value.value, kind)
        self.assertEqual(self.dev.LockCode, 0)
        self.assertFalse(self.dev.Locked)
        self.assertIn("KPX", self.dev.Info)
        self.assertEqual(self.dev.FirmwareVersion, "1.4.3")
        self.assertGreater(self.dev.RampAmplitude, 1)
        scan = self.dev.Scan
        self.assertGreater(len(scan), 10)
        self.assertEqual(scan.dtype.name, "float32")
        events = self.dev.read_attribute("Events").value
        self.assertTrue(events is None or all(isinstance(e, str) for e in events))
        self.assertIn("current is off", self.dev.status())

        config = {name: self.dev.get_attribute_config(name) for name in
                  ("ActualTemperature", "TemperatureSetpoint", "Current", "Threshold")}
        self.assertEqual(config["ActualTemperature"].unit, "\u00b0C")
        self.assertEqual((config["TemperatureSetpoint"].min_value,
                          config["TemperatureSetpoint"].max_value), ("15", "45"))
        self.assertEqual((config["Current"].unit, config["Current"].min_value,
                          config["Current"].max_value), ("mA", "0", "2000"))
        self.assertEqual(config["Threshold"].format, "%.2f")

    def test_writes_reach_the_driver(self):
        cases = [  # attribute, value written, value read back
            ("TecOn", True, True),
            ("CurrentOn", True, True),
            ("TemperatureSetpoint", 31.5, 31.5),
            ("Current", 123.45, 123.45),
            ("RampOn", False, False),
            ("RampOn", True, True),
            ("TecOn", False, False),
        ]
        for name, written, read in cases:
            with self.subTest(name=name, value=written):
                self.dev.write_attribute(name, written)
                self.assertTrue(wait_for(lambda: self.dev.read_attribute(name).value == read),
                                "%s reads %r" % (name, self.dev.read_attribute(name).value))
        # Out of the window's range: refused before anything is sent.
        for name, value in (("Current", 2500.0), ("TemperatureSetpoint", 60.0)):
            with self.subTest(name=name, value=value):
                before = self.dev.read_attribute(name).value
                with self.assertRaises(tango.DevFailed):
                    self.dev.write_attribute(name, value)
                time.sleep(0.6)
                self.assertEqual(self.dev.read_attribute(name).value, before)

    def test_lock_flow_with_change_events(self):
        self.power_on()
        child = subprocess.run([sys.executable, __file__, "--child-lock-flow", self.server.url],
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(child.returncode, 0, child.stderr)
        got = json.loads(child.stdout.strip().splitlines()[-1])
        states = [s for s in got["State"]]
        # ON -> MOVING -> RUNNING in this order (repeats allowed), then ON after Unlock.
        order = [s for i, s in enumerate(states) if i == 0 or s != states[i - 1]]
        self.assertEqual(order[:4], ["ON", "MOVING", "RUNNING", "ON"], states)
        self.assertEqual(got["LockCode"][0], 0)
        self.assertIn(2, got["LockCode"])
        self.assertIn(10, got["LockCode"])
        self.assertEqual(got["Locked"][:2], [False, True])
        self.assertIn(True, got["Stable"])
        self.assertTrue(got["Events"], "no event log line arrived")
        self.assertEqual(got["refused_lock"], "Lock already engaged")
        self.assertEqual(got["refused_current"], "Cannot adjust current while being locked!")
        self.assertEqual(got["refused_ramp"], "Cannot adjust span while being locked!")

    def test_refused_lock_with_the_laser_off(self):
        with self.assertRaises(tango.DevFailed) as failure:
            self.dev.Lock()
        self.assertEqual(error_desc(failure.exception), "Laser is off!")
        time.sleep(0.6)
        self.assertEqual(self.dev.LockCode, 0)
        self.assertEqual(self.dev.state(), tango.DevState.OFF)

    def test_driver_gone_and_back(self):
        self.power_on()
        self.sim.stop()
        self.assertTrue(wait_for(lambda: state_in(self.dev, tango.DevState.FAULT)))
        self.assertRegex(self.dev.status(), r"^The driver does not answer since \d{4}-\d\d-\d\d "
                                            r"\d\d:\d\d:\d\d: .+")
        self.assertNotIn("\n", self.dev.status())
        self.assertEqual(self.dev.read_attribute("Current").quality,
                         tango.AttrQuality.ATTR_INVALID)
        for name, value in (("TecOn", False), ("Current", 50.0), ("RampOn", False)):
            with self.subTest(name=name):
                with self.assertRaises(tango.DevFailed) as failure:
                    self.dev.write_attribute(name, value)
                self.assertIn("does not answer", error_desc(failure.exception))
        with self.assertRaises(tango.DevFailed):
            self.dev.Lock()
        self.assertEqual(self.dev.Info.split()[0], "KPX")  # last known identity stays

        self.sim.start()  # same port; a fresh driver with everything off
        self.assertTrue(wait_for(lambda: state_in(self.dev, tango.DevState.OFF), timeout=30),
                        self.dev.status())
        self.dev.TecOn = True
        self.assertTrue(wait_for(lambda: self.dev.TecOn))

    def test_driver_that_stalls_and_resumes(self):
        self.power_on()
        self.sim.proc.send_signal(signal.SIGSTOP)  # the link stays open, nothing answers
        try:
            self.assertTrue(wait_for(lambda: state_in(self.dev, tango.DevState.FAULT)))
            self.assertIn("timed out", self.dev.status())
            # The server itself goes on answering: its reads never wait on the driver.
            values = self.dev.read_attributes(["LockCode", "Info", "Events"])
            self.assertEqual(values[0].quality, tango.AttrQuality.ATTR_INVALID)
            self.assertIn("KPX", values[1].value)
        finally:
            self.sim.proc.send_signal(signal.SIGCONT)
        self.assertTrue(wait_for(lambda: state_in(self.dev, tango.DevState.ON), timeout=30),
                        self.dev.status())

    def test_state_answers_while_a_write_waits_on_a_hanging_driver(self):
        self.power_on()
        other = tango.DeviceProxy(self.server.url)  # a second client
        other.set_timeout_millis(5000)
        other.state()
        self.sim.proc.send_signal(signal.SIGSTOP)
        outcome = {}

        def write():
            try:
                self.dev.write_attribute("TecOn", False)
                outcome["result"] = "written"
            except tango.DevFailed as failure:
                outcome["result"] = error_desc(failure)

        try:
            time.sleep(0.5)  # the server's poll now waits on the silent driver
            writer = threading.Thread(target=write)
            writer.start()
            time.sleep(0.05)
            self.assertTrue(writer.is_alive(), "the write did not wait for the driver")
            slowest = 0.0
            reads = 0
            while writer.is_alive():
                start = time.monotonic()
                other.state()
                slowest = max(slowest, time.monotonic() - start)
                reads += 1
                time.sleep(0.05)
            writer.join()
        finally:
            self.sim.proc.send_signal(signal.SIGCONT)
        self.assertGreater(reads, 0)
        self.assertLess(slowest, 0.1, "a State read waited behind the write")
        self.assertIn("does not answer", outcome.get("result", ""))
        # The write was dropped, not carried out when the driver came back.
        self.assertTrue(wait_for(lambda: state_in(self.dev, tango.DevState.ON), timeout=30),
                        self.dev.status())
        time.sleep(1.0)
        self.assertTrue(self.dev.TecOn)

    def test_listens_on_the_given_loopback_address_only(self):
        self.server.stop()
        self.server = Server(self.sim.address, host="127.0.0.2")
        self.dev = self.server.proxy
        self.assertTrue(wait_for(lambda: state_in(self.dev, tango.DevState.OFF)))
        # The event channel opens with the first subscription: listening then too.
        subscriber = subprocess.run(
            [sys.executable, __file__, "--child-subscribe", self.server.url],
            capture_output=True, text=True, timeout=60)
        self.assertEqual(subscriber.returncode, 0, subscriber.stderr)
        listening = listening_addresses(self.server.proc.pid)
        self.assertGreaterEqual(len(listening), 1)
        self.assertTrue(all(ip == "127.0.0.2" for ip, _ in listening), listening)
        self.assertIn(("127.0.0.2", self.server.port), listening)

    def test_sigterm_ends_it_and_closes_the_link(self):
        start = time.monotonic()
        self.server.proc.send_signal(signal.SIGTERM)
        code = self.server.proc.wait(TIMEOUT)
        took = time.monotonic() - start
        log = self.server.stderr()
        self.assertEqual(code, 0, log)
        self.assertIn("Driver link closed", log)
        print("SIGTERM to exit: %.3f s" % took, file=sys.stderr)


class NoDriverYetTest(unittest.TestCase):
    def test_address_that_does_not_answer_until_the_driver_starts(self):
        sim = Sim(free_port("127.0.0.1"))  # nothing listens there yet
        server = Server(sim.address)
        try:
            dev = server.proxy
            self.assertEqual(dev.state(), tango.DevState.FAULT)
            self.assertRegex(dev.status(), r"^The driver does not answer since .*: "
                                           r"Connection refused$")
            with self.assertRaises(tango.DevFailed) as failure:
                dev.CurrentOn = True
            self.assertIn("does not answer", error_desc(failure.exception))
            sim.start()
            self.assertTrue(wait_for(lambda: state_in(dev, tango.DevState.OFF)), dev.status())
            self.assertIn("KPX", dev.Info)
        finally:
            server.stop()
            sim.stop()


def listening_addresses(pid):
    """(ip, port) of every listening TCP socket of process `pid`, IPv4 and IPv6."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        m = re.match(r"socket:\[(\d+)\]", target)
        if m:
            inodes.add(m.group(1))
    found = []
    for table, v6 in (("/proc/net/tcp", False), ("/proc/net/tcp6", True)):
        with open(table) as f:
            next(f)
            for row in f:
                fields = row.split()
                local, st, inode = fields[1], fields[3], fields[9]
                if st != "0A" or inode not in inodes:  # 0A: LISTEN
                    continue
                hex_ip, hex_port = local.split(":")
                raw = bytes.fromhex(hex_ip)
                if v6:
                    words = b"".join(raw[i:i + 4][::-1] for i in range(0, 16, 4))
                    ip = socket.inet_ntop(socket.AF_INET6, words)
                else:
                    ip = socket.inet_ntop(socket.AF_INET, raw[::-1])
                found.append((ip, int(hex_port, 16)))
    return found


class OptionsTest(unittest.TestCase):
    """Start-up refusals: no socket is opened, the reason is printed, exit status 2."""

    def run_server(self, *args):
        return subprocess.run([ARGS.server, *args], capture_output=True, text=True,
                              timeout=TIMEOUT)

    def test_help(self):
        out = self.run_server("--help")
        self.assertEqual(out.returncode, 0)
        self.assertIn("Usage: kpx-tango INSTANCE [--address ADDRESS]", out.stdout)

    def test_refusals(self):
        base = ["t1", "--address", "127.0.0.1:7802", "-nodb", "-dlist", "a/b/c"]
        cases = [
            (base[1:], "no instance name"),
            (base, "-ORBendPoint"),
            (base + ["-ORBendPoint", "giop:tcp::10000"], "explicit IP"),
            (base + ["-ORBendPoint", "giop:tcp:0.0.0.0:10000"], "all interfaces"),
            (base + ["-ORBendPoint", "giop:tcp:localhost:10000"], "explicit IP"),
            (["t1", "-nodb", "-dlist", "a/b/c", "-ORBendPoint", "giop:tcp:127.0.0.1:1"],
             "--address"),
            (["t1", "--address"], "needs a value"),
        ]
        for args, reason in cases:
            with self.subTest(args=" ".join(args)):
                out = self.run_server(*args)
                self.assertEqual(out.returncode, 2, out.stderr)
                self.assertIn(reason, out.stderr)


# --- child processes for event checks ---------------------------------------------------------

def child_lock_flow(url):
    dev = tango.DeviceProxy(url)
    dev.set_timeout_millis(5000)
    got = {"State": [], "LockCode": [], "Locked": [], "Stable": [], "Events": []}

    def callback(event):
        if event.err or event.attr_value is None:
            return
        name = event.attr_name.rsplit("/", 1)[-1].split("#")[0]
        for key in got:
            if key.lower() == name.lower():
                value = event.attr_value.value
                if key == "State":
                    value = str(value)
                elif key == "Events":
                    value = list(value) if value is not None else []
                elif key == "LockCode":
                    value = int(value)
                else:
                    value = bool(value)
                got[key].append(value)

    for name in got:
        dev.subscribe_event(name, tango.EventType.CHANGE_EVENT, callback)
    events_at_start = len(got["Events"][-1]) if got["Events"] else 0
    dev.Lock()
    end = time.monotonic() + TIMEOUT
    while time.monotonic() < end and "RUNNING" not in got["State"]:
        time.sleep(0.05)
    result = {}
    for key, action in (("refused_lock", lambda: dev.Lock()),
                        ("refused_current", lambda: dev.write_attribute("Current", 90.0)),
                        ("refused_ramp", lambda: dev.write_attribute("RampOn", False))):
        try:
            action()
            result[key] = None
        except tango.DevFailed as failure:
            result[key] = error_desc(failure)
    dev.Unlock()
    end = time.monotonic() + TIMEOUT
    while time.monotonic() < end and got["State"][-1:] != ["ON"]:
        time.sleep(0.05)
    # The lock's lines in the event log arrive within the next second or two.
    end = time.monotonic() + 3
    while time.monotonic() < end and (not got["Events"] or
                                      len(got["Events"][-1]) <= events_at_start):
        time.sleep(0.05)
    result.update({k: v for k, v in got.items() if k != "Events"})
    result["Events"] = got["Events"][-1] if got["Events"] else []
    print(json.dumps(result), flush=True)
    os._exit(0)  # no unsubscription: it may crash without a database


def child_subscribe(url):
    dev = tango.DeviceProxy(url)
    dev.subscribe_event("State", tango.EventType.CHANGE_EVENT, lambda e: None)
    time.sleep(0.5)
    os._exit(0)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--server")
    parser.add_argument("--sim")
    parser.add_argument("--child-lock-flow")
    parser.add_argument("--child-subscribe")
    ARGS, rest = parser.parse_known_args()
    if ARGS.child_lock_flow:
        child_lock_flow(ARGS.child_lock_flow)
    if ARGS.child_subscribe:
        child_subscribe(ARGS.child_subscribe)
    if tango is None:
        print("skipped: the Python client of Tango (python3-tango) is not installed")
        sys.exit(SKIP)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
