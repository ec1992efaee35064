#!/usr/bin/python3
"""kpx-tango the way a facility runs it: registered in a real Tango database (the system's
DataBaseds on a private MariaDB server, both started here on loopback and removed afterwards),
with a client subscribed to change events for over a minute while the driver locks and unlocks.

Run by ctest: test_kpx_tango_db.py --server PATH/kpx-tango --sim PATH/kpx-sim [--seconds N].
Exit status 77 (skipped, with the reason) when the database packages are not installed."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import attribute_checks
import process_support
from process_support import distinct, free_port, stop

SKIP = 77
ARGS = None
DATABASEDS = "/usr/lib/tango/DataBaseds"
MARIADBD = "/usr/sbin/mariadbd"
INSTALL_DB = "/usr/bin/mariadb-install-db"
CLIENT = "/usr/bin/mariadb"
# The package's own creation script: tables, stored procedures, the database server's device.
CREATE = "/usr/share/dbconfig-common/data/tango-db/install/mysql"
DEVICE = "test/kpxdb/1"


def missing_parts():
    try:
        import tango  # noqa: F401
    except ImportError:
        return "python3-tango is not installed"
    for path, package in ((DATABASEDS, "tango-db"), (CREATE, "tango-db"),
                          (MARIADBD, "mariadb-server"), (INSTALL_DB, "mariadb-server"),
                          (CLIENT, "mariadb-client")):
        if not os.path.exists(path):
            return "%s is missing (package %s)" % (path, package)
    return None


def wait_for(pred, timeout=30):
    return process_support.wait_for(pred, timeout, step=0.1)


class Facility:
    """MariaDB, DataBaseds, kpx-sim and a registered kpx-tango, all on 127.0.0.1."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kpx-tango-db-")
        self.procs = []
        self.server = None
        self.log = open(os.path.join(self.dir, "processes.log"), "w")

    def spawn(self, args, env=None, stdout=None):
        proc = subprocess.Popen(args, env=env, stdout=stdout or self.log,
                                stderr=subprocess.STDOUT)
        self.procs.append(proc)
        return proc

    def start_mariadb(self):
        data = os.path.join(self.dir, "data")
        self.sock = os.path.join(self.dir, "mysql.sock")
        subprocess.run([INSTALL_DB, "--no-defaults", "--datadir=" + data, "--user=root",
                        "--auth-root-authentication-method=socket", "--skip-test-db"],
                       check=True, stdout=self.log, stderr=subprocess.STDOUT, timeout=120)
        self.sql_port = free_port()
        self.spawn([MARIADBD, "--no-defaults", "--datadir=" + data, "--socket=" + self.sock,
                    "--port=%d" % self.sql_port, "--bind-address=127.0.0.1", "--user=root",
                    "--skip-name-resolve", "--pid-file=" + os.path.join(self.dir, "mysql.pid"),
                    "--innodb-buffer-pool-size=16M", "--skip-log-bin"])
        if not wait_for(lambda: self.sql("SELECT 1", check=False).returncode == 0):
            raise RuntimeError("MariaDB did not start: " + self.log_tail())
        password = "kpx-test"
        self.sql("CREATE DATABASE tango")
        with open(CREATE) as f:
            subprocess.run([CLIENT, "--no-defaults", "-S", self.sock, "-u", "root", "tango"],
                           stdin=f, check=True, stdout=self.log, stderr=subprocess.STDOUT,
                           timeout=120)
        self.sql("CREATE USER 'tango'@'localhost' IDENTIFIED BY '%s'; "
                 "GRANT ALL ON tango.* TO 'tango'@'localhost'" % password)
        # The database server reads its connection from the client group of ~/.my.cnf.
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home)
        with open(os.path.join(self.home, ".my.cnf"), "w") as f:
            f.write("[client]\nuser=tango\npassword=%s\nsocket=%s\n" % (password, self.sock))

    def log_tail(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()[-3000:]

    def sql(self, statement, check=True):
        return subprocess.run([CLIENT, "--no-defaults", "-S", self.sock, "-u", "root", "-e",
                               statement], check=check, capture_output=True, timeout=60)

    def start_database_server(self):
        import tango
        self.tango_port = free_port()
        self.tango_host = "127.0.0.1:%d" % self.tango_port
        env = dict(os.environ, HOME=self.home, TANGO_HOST=self.tango_host)
        self.spawn([DATABASEDS, "2", "-ORBendPoint", "giop:tcp:127.0.0.1:%d" % self.tango_port],
                   env=env)
        os.environ["TANGO_HOST"] = self.tango_host

        def ready():
            try:
                tango.Database("127.0.0.1", self.tango_port).get_info()
                return True
            except tango.DevFailed:
                return False
        if not wait_for(ready, timeout=30):
            raise RuntimeError("DataBaseds did not start: " + self.log_tail())
        self.db = tango.Database("127.0.0.1", self.tango_port)

    def start_sim(self):
        self.sim = self.spawn([ARGS.sim, "--port", "0"], stdout=subprocess.PIPE)
        line = self.sim.stdout.readline().decode()
        self.sim_address = re.search(r"127\.0\.0\.1:\d+", line).group(0)

    def register_and_start_server(self):
        import tango
        info = tango.DbDevInfo()
        info.server = "kpx-tango/dbtest"
        info._class = "KPXDriver"
        info.name = DEVICE
        self.db.add_device(info)
        self.db.put_device_property(DEVICE, {"Address": [self.sim_address]})
        env = dict(os.environ, TANGO_HOST=self.tango_host)
        self.server = self.spawn([ARGS.server, "dbtest", "-ORBendPoint", "giop:tcp:127.0.0.1:0"],
                                 env=env)

        def exported():
            try:
                proxy = tango.DeviceProxy(DEVICE)
                proxy.ping()
                return proxy
            except tango.DevFailed:
                return None
        self.proxy = wait_for(exported, timeout=60)
        if self.proxy is None:
            raise RuntimeError("kpx-tango did not export its device: " + self.log_tail())

    def close(self):
        if self.server and self.server.poll() is not None:  # it should still run: show why it ended
            print("kpx-tango ended with status %d:\n%s" % (self.server.returncode,
                                                         self.log_tail()), file=sys.stderr)
        for proc in reversed(self.procs):
            stop(proc)
        for proc in self.procs:
            for stream in (proc.stdout, proc.stderr):
                if stream:
                    stream.close()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class DatabaseTest(unittest.TestCase):
    """One facility for all the tests, which run in the order of their names."""

    @classmethod
    def setUpClass(cls):
        cls.facility = Facility()
        try:
            cls.facility.start_mariadb()
            cls.facility.start_database_server()
            cls.facility.start_sim()
            cls.facility.register_and_start_server()
        except BaseException:
            cls.facility.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.facility.close()

    def test_change_events_arrive_for_a_minute_of_locks(self):
        import tango
        dev = self.facility.proxy
        dev.set_timeout_millis(5000)
        self.assertEqual(self.facility.db.get_device_property(DEVICE, "Address")["Address"][0],
                         self.facility.sim_address)
        self.assertTrue(wait_for(lambda: dev.state() == tango.DevState.OFF), dev.status())
        dev.TecOn = True
        dev.CurrentOn = True
        self.assertTrue(wait_for(lambda: dev.state() == tango.DevState.ON))

        guard = threading.Lock()
        got = {"State": [], "LockCode": [], "Locked": [], "Stable": []}
        errors = []

        def callback(event):
            with guard:
                if event.err:
                    errors.append(str(event.errors[0].desc) if event.errors else "error")
                    return
                name = event.attr_name.rsplit("/", 1)[-1]
                for key in got:
                    if key.lower() == name.lower():
                        got[key].append(event.attr_value.value)

        archived = []

        def archive_callback(event):
            with guard:
                if event.err:
                    errors.append("archive: " + (str(event.errors[0].desc) if event.errors else ""))
                else:
                    archived.append(int(event.attr_value.value))

        ids = [dev.subscribe_event(name, tango.EventType.CHANGE_EVENT, callback)
               for name in got]
        ids.append(dev.subscribe_event("LockCode", tango.EventType.ARCHIVE_EVENT,
                                       archive_callback))
        start = time.monotonic()
        cycles = 0
        while time.monotonic() - start < ARGS.seconds or cycles < 2:
            dev.Lock()
            self.assertTrue(wait_for(lambda: dev.state() == tango.DevState.RUNNING, 15))
            time.sleep(2)
            dev.Unlock()
            self.assertTrue(wait_for(lambda: dev.state() == tango.DevState.ON, 15))
            time.sleep(2)
            cycles += 1
        time.sleep(1)  # the last events are on their way
        for i in ids:
            dev.unsubscribe_event(i)
        elapsed = time.monotonic() - start

        with guard:
            states = [str(s) for s in got["State"]]
            codes = distinct([int(c) for c in got["LockCode"]])
            locked = distinct([bool(v) for v in got["Locked"]])
            archived = distinct(archived)  # and one a minute while the code stays
        self.assertEqual(errors, [])
        # One event per change, none lost: the initial value, then per cycle
        # ON -> MOVING -> RUNNING -> ON and 0 -> 2 -> 10 -> 0.
        self.assertEqual(states, ["ON"] + ["MOVING", "RUNNING", "ON"] * cycles)
        self.assertEqual(codes, [0] + [2, 10, 0] * cycles)
        self.assertEqual(locked, [False] + [True, False] * cycles)
        self.assertEqual(archived, codes)  # archive events on the same changes
        print("%d lock cycles in %.0f s, %d state events" % (cycles, elapsed, len(states)),
              file=sys.stderr)

    def test_combined_reads_and_polling_history(self):
        import tango
        dev = self.facility.proxy
        dev.CurrentOn = False
        dev.TecOn = False
        self.assertTrue(wait_for(lambda: dev.state() == tango.DevState.OFF), dev.status())
        attribute_checks.give_distinct_values(dev)
        self.assertTrue(wait_for(lambda: dev.Current == 123.45))
        attribute_checks.check_combined_reads(self, dev)
        attribute_checks.check_polling_history(self, dev)

    def test_restart_server_brings_the_device_back(self):
        import tango
        dev = self.facility.proxy
        admin = tango.DeviceProxy("dserver/kpx-tango/dbtest")
        self.assertTrue(wait_for(lambda: state_in(dev, tango.DevState.OFF, tango.DevState.ON)))
        admin.RestartServer()  # carried out after the reply
        # The device is back within milliseconds, too fast to see its INIT reliably.
        time.sleep(1.0)
        self.assertTrue(wait_for(lambda: state_in(dev, tango.DevState.OFF, tango.DevState.ON)),
                        self.facility.log_tail())
        self.assertIsNone(self.facility.server.poll())
        self.assertEqual(dev.FirmwareVersion, "1.4.3")
        self.assertEqual(dev.get_attribute_config("Threshold").label, "Lock set point")


def state_in(dev, *states):
    import tango
    try:
        return dev.state() in states
    except tango.DevFailed:
        return False


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--seconds", type=float, default=65)
    ARGS, rest = parser.parse_known_args()
    reason = missing_parts()
    if reason:
        print("skipped: " + reason)
        sys.exit(SKIP)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
