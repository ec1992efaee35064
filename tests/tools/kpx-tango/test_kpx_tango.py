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
import tempfile
import threading
import time
import unittest

import attribute_checks
import process_support
from process_support import distinct, free_port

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
    """kpx-sim on 127.0.0.1 with its fault control socket; started again on the same port after
    stop()."""

    def __init__(self, port=0):
        self.port = port
        self.proc = None
        self.control_port = None

    def start(self):
        self.proc = subprocess.Popen([ARGS.sim, "--port", str(self.port), "--control-port", "0"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"127\.0\.0\.1:(\d+)", line)
        control = re.search(r"Fault control listening on 127\.0\.0\.1:(\d+)",
                            self.proc.stdout.readline())
        if not m or not control:
            raise RuntimeError("kpx-sim printed no address: %r" % line)
        self.port = int(m.group(1))
        self.control_port = int(control.group(1))

    def fault(self, line):
        """A line to the simulator's fault control socket, e.g. "fault stall for 2"."""
        with socket.create_connection(("127.0.0.1", self.control_port), timeout=TIMEOUT) as c:
            c.sendall(line.encode() + b"\n")
            reply = c.makefile().readline().strip()
        if reply != "OK":
            raise RuntimeError("fault control: %r" % reply)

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
    """kpx-tango on `host`, one device without a database (the driver at `address`), or the
    devices of the file database `database`."""

    DEVICE = "test/kpx/1"

    def __init__(self, address=None, host="127.0.0.1", database=None):
        self.host = host
        self.port = free_port(host)
        where = ["-file=" + database] if database else [
            "--address", address, "-nodb", "-dlist", self.DEVICE]
        self.proc = subprocess.Popen(
            [ARGS.server, "t1", *where, "-ORBendPoint", "giop:tcp:%s:%d" % (host, self.port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.url = self.url_of(self.DEVICE)
        self.admin_url = self.url_of("dserver/kpx-tango/t1")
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

    def url_of(self, device):
        return "tango://%s:%d/%s#dbase=no" % (self.host, self.port, device)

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


def admin_command(url, command, *args):
    """Runs a command of the admin device. On a loaded machine omniORB's client can meet a
    connection the server has just closed as idle and fail while connecting, before the
    command is sent: that one is tried again on a fresh proxy."""
    try:
        return tango.DeviceProxy(url).command_inout(command, *args)
    except tango.ConnectionFailed as failure:
        if failure.args[-1].reason != "API_CommandFailed" or \
                failure.args[0].origin != "Connection::connect":
            raise
        return tango.DeviceProxy(url).command_inout(command, *args)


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
        self.assertIn("injection locking laser driver", self.dev.description())

        config = {name: self.dev.get_attribute_config(name) for name in
                  ("ActualTemperature", "TemperatureSetpoint", "Current", "Threshold")}
        self.assertEqual(config["ActualTemperature"].unit, "\u00b0C")
        self.assertEqual((config["TemperatureSetpoint"].min_value,
                          config["TemperatureSetpoint"].max_value), ("15", "45"))
        self.assertEqual((config["Current"].unit, config["Current"].min_value,
                          config["Current"].max_value), ("mA", "0", "2000"))
        self.assertEqual(config["Threshold"].format, "%.2f")
        self.assertEqual((config["ActualTemperature"].label, config["ActualTemperature"].description),
                         ("Temperature", "The laser temperature"))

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
        self.assertEqual(process_support.distinct(got["Locked"])[:2], [False, True])
        self.assertIn(True, got["Stable"])
        self.assertTrue(got["Events"], "no event log line arrived")
        self.assertEqual(got["refused_lock"], "Lock already engaged")
        self.assertEqual(got["refused_current"], "Cannot adjust current while being locked!")
        self.assertEqual(got["refused_ramp"], "Cannot adjust span while being locked!")

    def test_values_of_one_call_and_of_polling_are_each_attributes_own(self):
        attribute_checks.give_distinct_values(self.dev)
        self.assertTrue(wait_for(lambda: self.dev.Current == 123.45))
        attribute_checks.check_combined_reads(self, self.dev)
        attribute_checks.check_polling_history(self, self.dev)

    def test_write_values_are_the_drivers_from_the_start(self):
        for name in ("TemperatureSetpoint", "Current", "TecOn", "CurrentOn", "RampOn"):
            with self.subTest(name=name):
                value = self.dev.read_attribute(name)
                self.assertEqual(value.w_value, value.value)
        self.assertGreaterEqual(self.dev.read_attribute("TemperatureSetpoint").w_value, 15)

    def test_init_and_dev_restart_show_init_then_the_drivers_state(self):
        recorder = EventRecorder(self.server.url, ["State"])
        self.dev.Init()
        self.assertTrue(wait_for(lambda: state_in(self.dev, tango.DevState.OFF)))
        admin_command(self.server.admin_url, "DevRestart", Server.DEVICE)
        self.assertTrue(wait_for(lambda: state_in(self.dev, tango.DevState.OFF)))
        time.sleep(0.5)  # the last event is on its way
        states = distinct([value for _, value, _ in recorder.finish()])
        self.assertEqual(states, ["OFF", "INIT", "OFF", "INIT", "OFF"])

    def test_restart_server_serves_the_driver_again(self):
        admin = tango.DeviceProxy(self.server.admin_url)
        for _ in range(2):
            admin.RestartServer()  # carried out after the reply
            # The device comes back within milliseconds, too fast to see its INIT reliably:
            # give the restart time to happen, then it must serve again.
            time.sleep(1.0)
            self.assertTrue(wait_for(lambda: state_in(self.dev, tango.DevState.OFF)))
            self.assertIsNone(self.server.proc.poll())
            self.assertEqual(self.dev.FirmwareVersion, "1.4.3")

    def test_events_mark_the_values_stale_while_the_driver_is_lost(self):
        self.power_on()
        names = ["LockCode", "Locked", "Stable", "ActualTemperature", "Photodiode"]
        recorder = EventRecorder(self.server.url, names)
        self.sim.stop()
        self.assertTrue(wait_for(lambda: state_in(self.dev, tango.DevState.FAULT)))
        time.sleep(0.5)
        self.sim.start()  # a fresh driver: everything off
        self.assertTrue(wait_for(lambda: state_in(self.dev, tango.DevState.OFF), timeout=30))
        time.sleep(0.5)
        events = recorder.finish()
        for name in names:
            with self.subTest(name=name):
                qualities = distinct([q for n, _, q in events if n == name.lower()])
                self.assertEqual(qualities, ["ATTR_VALID", "ATTR_INVALID", "ATTR_VALID"])

    def test_attribute_configuration_without_a_database_is_refused_not_fatal(self):
        config = self.dev.get_attribute_config("Threshold")
        config.label = "Lock threshold"
        with self.assertRaises(tango.DevFailed) as failure:
            self.dev.set_attribute_config(config)
        self.assertEqual(failure.exception.args[0].reason, "KPX_OperationNotAllowed")
        self.assertIn("-file=", error_desc(failure.exception))
        self.assertEqual(self.dev.get_attribute_config("Threshold").label, "Lock set point")
        self.assertEqual(self.dev.state(), tango.DevState.OFF)

    def test_logs_through_tangos_logging_service(self):
        folder = tempfile.TemporaryDirectory(prefix="kpx-tango-log-")
        self.addCleanup(folder.cleanup)
        path = os.path.join(folder.name, "device.log")
        admin = tango.DeviceProxy(self.server.admin_url)
        admin.AddLoggingTarget([Server.DEVICE, "file::" + path])
        admin.SetLoggingLevel(([4], [Server.DEVICE]))  # INFO
        with self.assertRaises(tango.DevFailed):
            self.dev.Lock()
        self.sim.stop()
        self.assertTrue(wait_for(lambda: state_in(self.dev, tango.DevState.FAULT)))

        def logged():
            with open(path) as f:
                return f.read()
        self.assertTrue(wait_for(lambda: os.path.exists(path) and "State FAULT" in logged()))
        self.assertIn("Laser is off!", logged())

    def test_refused_lock_with_the_laser_off(self):
        with self.assertRaises(tango.DevFailed) as failure:
            self.dev.Lock()
        self.assertEqual(error_desc(failure.exception), "Laser is off!")
        self.assertEqual(failure.exception.args[0].reason, "KPX_OperationNotAllowed")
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
                self.assertEqual(failure.exception.args[0].reason, "KPX_CommunicationLost")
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

    def test_reply_that_never_ends_is_a_lost_link_cut_at_the_reply_cap(self):
        # The driver streams one reply without end: the link's cap cuts it (not a time-out),
        # the device goes to FAULT while it lasts and serves again once the stream stops.
        self.power_on()
        self.sim.fault("fault endless-reply for 4")
        self.assertTrue(wait_for(lambda: state_in(self.dev, tango.DevState.FAULT)))
        self.assertRegex(self.dev.status(), r"Reply longer than \d+ bytes|does not stop sending")
        self.assertTrue(wait_for(lambda: state_in(self.dev, tango.DevState.ON), timeout=30),
                        self.dev.status())
        self.dev.Current = 42.0  # in step again: a write reaches the driver
        self.assertTrue(wait_for(lambda: abs(self.dev.Current - 42.0) < 1e-6))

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

    def test_unix_socket_is_for_the_servers_own_user_only(self):
        # libtango always listens on omniORB's Unix socket too; omniORB would make it writable
        # by every local user, who could then call the device through it.
        sockets = listening_unix_sockets(self.server.proc.pid)
        self.assertGreaterEqual(len(sockets), 1)
        for path in sockets:
            with self.subTest(path=path):
                info = os.stat(path)
                self.assertEqual(oct(info.st_mode & 0o777), oct(0o600))
                self.assertEqual(info.st_uid, os.getuid())

    def test_sigterm_ends_it_and_closes_the_link(self):
        start = time.monotonic()
        self.server.proc.send_signal(signal.SIGTERM)
        code = self.server.proc.wait(TIMEOUT)
        took = time.monotonic() - start
        log = self.server.stderr()
        self.assertEqual(code, 0, log)
        self.assertIn("Driver link closed", log)
        with self.assertRaises(ConnectionRefusedError):  # nothing listens any more
            socket.create_connection((self.server.host, self.server.port), timeout=2).close()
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


class FileDatabaseTest(unittest.TestCase):
    """Devices, properties and attribute settings from a file database (-file=)."""

    def write_database(self, lines):
        self.sim = Sim()
        self.sim.start()
        self.addCleanup(lambda: self.sim.stop())
        folder = tempfile.TemporaryDirectory(prefix="kpx-tango-file-")
        self.addCleanup(folder.cleanup)
        path = os.path.join(folder.name, "devices.db")
        with open(path, "w") as f:
            f.write("\n".join(line.format(address=self.sim.address) for line in lines) + "\n")
        return path

    def start(self, lines):
        self.server = Server(database=self.write_database(lines))
        self.addCleanup(lambda: self.server.stop())
        return self.server.proxy

    def test_device_without_address_is_in_fault_and_the_server_stays_up(self):
        dev = self.start(['kpx-tango/t1/DEVICE/KPXDriver: "test/kpx/1", "test/kpx/2"',
                          'test/kpx/1->Address: "{address}"'])
        other = tango.DeviceProxy(self.server.url_of("test/kpx/2"))
        self.assertEqual(other.state(), tango.DevState.FAULT)
        self.assertIn("property Address is not set", other.status())
        with self.assertRaises(tango.DevFailed) as failure:
            other.Lock()
        self.assertEqual(failure.exception.args[0].reason, "KPX_OperationNotAllowed")
        self.assertTrue(wait_for(lambda: state_in(dev, tango.DevState.OFF)), dev.status())
        other.Init()  # still no address: still in fault, still serving
        self.assertEqual(other.state(), tango.DevState.FAULT)
        self.assertIsNone(self.server.proc.poll())
        config = tango.DeviceProxy(self.server.admin_url).QueryWizardDevProperty("KPXDriver")
        self.assertEqual(config[0], "Address")
        self.assertIn("driver's address", config[1])
        # RestartServer with a file database: both come back as they were.
        tango.DeviceProxy(self.server.admin_url).RestartServer()
        time.sleep(1.0)  # carried out after the reply; the device is back within milliseconds
        self.assertTrue(wait_for(lambda: state_in(dev, tango.DevState.OFF)))
        self.assertEqual(other.state(), tango.DevState.FAULT)

    def test_one_address_for_two_devices_is_refused(self):
        path = self.write_database(['kpx-tango/t1/DEVICE/KPXDriver: "test/kpx/1", "test/kpx/2"'])
        out = subprocess.run([ARGS.server, "t1", "--address", self.sim.address, "-file=" + path,
                              "-ORBendPoint", "giop:tcp:127.0.0.1:%d" % free_port()],
                             capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(out.returncode, 2, out.stderr)
        self.assertIn("--address names one driver, but this server has 2 devices",
                      out.stderr.splitlines()[-1])

    def test_change_events_obey_the_facilitys_abs_change(self):
        dev = self.start(['kpx-tango/t1/DEVICE/KPXDriver: "test/kpx/1"',
                          'test/kpx/1->Address: "{address}"',
                          "test/kpx/1/ActualTemperature->abs_change: 5"])
        self.assertTrue(wait_for(lambda: state_in(dev, tango.DevState.OFF)))
        self.assertEqual(dev.get_attribute_config_ex("ActualTemperature")[0]
                         .events.ch_event.abs_change, "5")
        recorder = EventRecorder(self.server.url, ["ActualTemperature"])
        dev.TemperatureSetpoint = 45.0  # from 22 degrees: a climb of over 20 in 8 s
        dev.TecOn = True
        time.sleep(8)
        values = distinct([value for _, value, _ in recorder.finish()])
        climbed = dev.ActualTemperature - values[0]
        self.assertGreater(climbed, 15)
        self.assertGreaterEqual(len(values), 3, values)
        self.assertLessEqual(len(values), 1 + climbed / 5, values)
        for before, after in zip(values, values[1:]):
            self.assertGreaterEqual(after - before, 5, values)

    def test_alarm_state_from_the_facilitys_max_alarm(self):
        dev = self.start(['kpx-tango/t1/DEVICE/KPXDriver: "test/kpx/1"',
                          'test/kpx/1->Address: "{address}"',
                          "test/kpx/1/ActualTemperature->max_alarm: 10"])
        self.assertTrue(wait_for(lambda: state_in(dev, tango.DevState.OFF)))
        dev.TecOn = True
        dev.CurrentOn = True
        self.assertTrue(wait_for(lambda: state_in(dev, tango.DevState.ALARM)), dev.status())
        self.assertIn("Value too high for Temperature", dev.status())  # by its label
        self.assertEqual(dev.read_attribute("ActualTemperature").quality,
                         tango.AttrQuality.ATTR_ALARM)
        config = dev.get_attribute_config("ActualTemperature")
        config.alarms.max_alarm = "100"  # a runtime change: works with a file database
        dev.set_attribute_config(config)
        self.assertTrue(wait_for(lambda: state_in(dev, tango.DevState.ON)), dev.status())


def socket_inodes(pid):
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        m = re.match(r"socket:\[(\d+)\]", target)
        if m:
            inodes.add(m.group(1))
    return inodes


def listening_unix_sockets(pid):
    """Paths of the listening Unix sockets of process `pid` (what `ss -xlp` shows)."""
    inodes = socket_inodes(pid)
    found = []
    with open("/proc/net/unix") as f:
        next(f)
        for row in f:
            fields = row.split()
            # Flags 00010000: __SO_ACCEPTCON, a listening socket; abstract names start with @.
            if len(fields) >= 8 and fields[6] in inodes and int(fields[3], 16) & 0x10000 \
                    and not fields[7].startswith("@"):
                found.append(fields[7])
    return found


def listening_addresses(pid):
    """(ip, port) of every listening TCP socket of process `pid`, IPv4 and IPv6."""
    inodes = socket_inodes(pid)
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

    def test_help_and_version(self):
        out = self.run_server("--help")
        self.assertEqual(out.returncode, 0)
        self.assertIn("Usage: kpx-tango INSTANCE [--address ADDRESS]", out.stdout)
        out = self.run_server("--version")
        self.assertEqual(out.returncode, 0)
        self.assertRegex(out.stdout, r"^kpx-tango \d+\.\d+")

    def test_start_failure_is_one_line_and_status_1(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            out = self.run_server("t1", "--address", "127.0.0.1:7802", "-nodb", "-dlist", "a/b/c",
                                  "-ORBendPoint", "giop:tcp:127.0.0.1:%d" % taken.getsockname()[1])
        self.assertEqual(out.returncode, 1, out.stderr)
        self.assertRegex(out.stderr.splitlines()[-1], r"^kpx-tango: start failed: cannot listen")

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
            (["t1", "--address", "127.0.0.1:7802", "-nodb", "-dlist", "a/b/c,a/b/d",
              "-ORBendPoint", "giop:tcp:127.0.0.1:1"], "names one driver"),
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


class EventRecorder:
    """A child process subscribed to the change events of `names` until finish(); the client's
    event channel without a database may crash it when it unsubscribes, so it never does."""

    def __init__(self, url, names):
        self.proc = subprocess.Popen(
            [sys.executable, __file__, "--child-events", url, "--names", ",".join(names)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            self.proc.kill()
            raise RuntimeError("the event client did not start: %s" % self.proc.stderr.read())

    def finish(self):
        """[name in lower case, value (None when invalid), quality name] of every event, in
        order."""
        out, err = self.proc.communicate("done\n", timeout=TIMEOUT)
        if self.proc.returncode != 0:
            raise RuntimeError("the event client failed: %s" % err)
        return json.loads(out.strip().splitlines()[-1])


def child_events(url, names):
    dev = tango.DeviceProxy(url)
    got = []

    def callback(event):
        if event.err or event.attr_value is None:
            return
        name = event.attr_name.rsplit("/", 1)[-1].split("#")[0].lower()
        value = event.attr_value
        plain = None
        if value.quality != tango.AttrQuality.ATTR_INVALID:
            plain = str(value.value) if name == "state" else \
                value.value.item() if hasattr(value.value, "item") else value.value
        got.append([name, plain, str(value.quality)])

    for name in names.split(","):
        dev.subscribe_event(name, tango.EventType.CHANGE_EVENT, callback)
    print("ready", flush=True)
    sys.stdin.readline()
    print(json.dumps(got), flush=True)
    os._exit(0)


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
    parser.add_argument("--child-events")
    parser.add_argument("--names")
    ARGS, rest = parser.parse_known_args()
    if ARGS.child_events:
        child_events(ARGS.child_events, ARGS.names)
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
