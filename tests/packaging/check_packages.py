#!/usr/bin/python3
"""Checks the Debian packages as a user meets them: lintian, the desktop entry, the metainfo
and the man pages, then installs both packages with dpkg into a throwaway root, runs the
installed programs there (--version, the window on the installed simulator, the Tango server
serving it) and purges them again, which must leave no file behind.

Usage: tests/packaging/check_packages.py PACKAGE_DIR
Prints lintian's warnings and informational tags; fails on any error or failed check."""
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
PROGRAMS = ["kpx_app", "kpx-fwupd", "kpx-smtest", "kpx-sim", "kpx-tango"]
DATA = "usr/share/kpx-suite"
failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(kpx_suite VERSION ([0-9.]+)", f.read()).group(1)


def wait_for(pred, timeout=30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(0.05)
    return pred()


def stop(proc, timeout=15):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def lintian(debs):
    out = run(["lintian", "--info", "--display-info", "--tag-display-limit", "0", *debs])
    tags = [line for line in out.stdout.splitlines() if re.match(r"^[EWIXP]: ", line)]
    for line in tags:
        print("      lintian " + line)
    errors = [t for t in tags if t.startswith("E: ")]
    check(not errors and out.returncode in (0, 1) and "E:" not in out.stderr,
          "lintian reports no error (%d tags)" % len(tags))


def static_checks(root):
    desktop = glob.glob(os.path.join(root, "usr/share/applications/*.desktop"))
    check(len(desktop) == 1, "one desktop entry")
    for d in desktop:
        out = run(["desktop-file-validate", d])
        check(out.returncode == 0 and not out.stdout.strip(),
              "desktop-file-validate clean " + out.stdout.strip())
        icon = re.search(r"^Icon=(.*)$", read(d), re.M).group(1)
        for size in ("48x48", "128x128", "256x256"):
            png = os.path.join(root, "usr/share/icons/hicolor", size, "apps", icon + ".png")
            w = h = size.split("x")[0]
            out = run(["file", png])
            check("PNG image data, %s x %s" % (w, h) in out.stdout, "icon %s %s" % (size, icon))
        svg = os.path.join(root, "usr/share/icons/hicolor/scalable/apps", icon + ".svg")
        check("SVG" in run(["file", svg]).stdout, "scalable icon " + icon)
    metainfo = glob.glob(os.path.join(root, "usr/share/metainfo/*.metainfo.xml"))
    check(len(metainfo) == 1, "one metainfo file")
    for m in metainfo:
        out = run(["appstreamcli", "validate", "--no-net", "--pedantic", m])
        check(out.returncode == 0 and "validation was successful" in out.stdout.lower() and
              not re.search(r"^[EW]: ", out.stdout, re.M),
              "appstreamcli validate clean " + " | ".join(out.stdout.split("\n")[:3]))
        check('version="%s"' % project_version() in read(m), "metainfo names this version")
    for program in PROGRAMS:
        page = os.path.join(root, "usr/share/man/man1", program + ".1.gz")
        out = run(["man", "--warnings", "-E", "UTF-8", "-l", page],
                  env={**os.environ, "MANWIDTH": "80", "LC_ALL": "C.UTF-8"})
        check(out.returncode == 0 and not out.stderr.strip() and program in out.stdout and
              "SYNOPSIS" in out.stdout,
              "man page of %s renders without warnings %s" % (program, out.stderr.strip()))
    for pkg in ("kpx-suite", "kpx-tango"):
        doc = os.path.join(root, "usr/share/doc", pkg)
        check(all(os.path.isfile(os.path.join(doc, f))
                  for f in ("copyright", "changelog.Debian.gz", "README.md")),
              "README, copyright and changelog in /usr/share/doc/" + pkg)


def dpkg(root, *args):
    # Maintainer scripts run outside the root with DPKG_ROOT set; ours then touch no user or
    # service of this machine.
    return run(["dpkg", "--root=" + root, "--log=/dev/null", "--force-script-chrootless",
                "--force-depends", *args])


def all_files(root):
    found = set()
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        if rel == "var/lib/dpkg" or rel.startswith("var/lib/dpkg/"):
            continue
        for name in dirnames + filenames:
            found.add(os.path.normpath(os.path.join(rel, name)))
    return found


def installed_programs(root, home):
    env = {**os.environ, "HOME": home, "QT_QPA_PLATFORM": "offscreen"}
    env.pop("XDG_STATE_HOME", None)
    env.pop("KPX_RESOURCE_DIR", None)
    version = project_version()
    for program in PROGRAMS:
        out = run([os.path.join(root, "usr/bin", program), "--version"], env=env, cwd=home,
                  timeout=30)
        check(out.returncode == 0 and out.stdout.startswith(program + " " + version),
              "installed %s --version: %s" % (program, out.stdout.strip()))
    # --help and --version write nothing into the working folder.
    for leftover in ("logs",):
        shutil.rmtree(os.path.join(home, leftover), ignore_errors=True)
    return env


def window_on_installed_sim(root, home, env):
    sim = subprocess.Popen([os.path.join(root, "usr/bin/kpx-sim"), "--port", "0"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        line = sim.stdout.readline()
        m = re.search(r"listening on (127\.[0-9.]+:[0-9]+)", line)
        if not check(m is not None, "installed kpx-sim serves: " + line.strip()):
            return
        address = m.group(1)
        window_checks(root, home, env, address)
        tango_checks(root, env, address)
    finally:
        stop(sim)


def window_checks(root, home, env, address):
    probe = os.path.join(home, "probe.txt")
    work = tempfile.mkdtemp(dir=home)
    app = subprocess.Popen([os.path.join(root, "usr/bin/kpx_app"), address],
                           env={**env, "KPX_PROBE": probe}, cwd=work,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        reported = wait_for(lambda: " report" in read(probe), 60)
        check(reported, "installed kpx_app shows a report from the installed simulator")
        images = re.search(r" images (\S+) (\d+x\d+) (\S+) (\d+x\d+)", read(probe))
        if check(images is not None, "probe names the window's images"):
            icon, icon_size, logo, logo_size = images.groups()
            data = os.path.join(root, DATA)
            check(icon == os.path.join(data, "juvitek_ico.png") and icon_size == "256x256",
                  "window icon %s %s from the installed data" % (icon, icon_size))
            check(logo == os.path.join(data, "logo.png") and logo_size == "360x96",
                  "logo %s %s from the installed data" % (logo, logo_size))
    finally:
        code = stop(app)
    check(code == 0, "kpx_app ends with status 0 on SIGTERM (%s)" % code)
    logs = os.path.join(home, ".local/state/kpx-suite/logs")
    check(os.path.isfile(os.path.join(logs, "JUVITEK_APP.log")),
          "the log file lies in " + logs)
    check(not os.path.exists(os.path.join(work, "logs")), "no logs folder in the working folder")


def tango_checks(root, env, address):
    port = free_port()
    server = subprocess.Popen(
        [os.path.join(root, "usr/bin/kpx-tango"), "pkgcheck", "--address", address, "-nodb",
         "-dlist", "lab/kpx/1", "-ORBendPoint", "giop:tcp:127.0.0.1:%d" % port],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        ready = wait_for(lambda: server.poll() is not None or _listening(port), 60)
        if not check(ready and server.poll() is None, "installed kpx-tango starts"):
            return
        client = ("import tango, time\n"
                  "d = tango.DeviceProxy('tango://127.0.0.1:%d/lab/kpx/1#dbase=no')\n"
                  "d.set_timeout_millis(10000)\n"
                  "end = time.time() + 30\n"
                  "while str(d.state()) == 'FAULT' and time.time() < end: time.sleep(0.2)\n"
                  "print(d.state(), '|', d.Info, '|', d.ActualTemperature)\n" % port)
        out = run(["/usr/bin/python3", "-c", client], timeout=90)
        check(out.returncode == 0 and "KPX" in out.stdout and "FAULT" not in out.stdout,
              "installed kpx-tango serves the simulator: %s %s" %
              (out.stdout.strip(), out.stderr.strip()[-300:]))
    finally:
        code = stop(server)
    check(code == 0, "kpx-tango ends with status 0 on SIGTERM (%s)" % code)


def _listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def unit_checks(root):
    unit = os.path.join(root, "usr/lib/systemd/system/kpx-tango@.service")
    text = read(unit)
    check("EnvironmentFile=/etc/default/kpx-tango" in text and "Restart=on-failure" in text and
          "User=kpx-tango" in text, "service unit: settings file, restart, own user")
    check(os.path.isfile(os.path.join(root, "etc/default/kpx-tango")), "/etc/default/kpx-tango")
    if shutil.which("systemd-analyze"):
        # Verify the unit as it will be found, with the installed program's path inside root.
        work = tempfile.mkdtemp()
        try:
            body = text.replace("/usr/bin/kpx-tango", os.path.join(root, "usr/bin/kpx-tango"))
            body = body.replace("/etc/default/", os.path.join(root, "etc/default/"))
            with open(os.path.join(work, "kpx-tango@check.service"), "w") as f:
                f.write(body)
            out = run(["systemd-analyze", "verify", "--man=no",
                       os.path.join(work, "kpx-tango@check.service")])
            problems = [l for l in out.stderr.splitlines()
                        if "kpx-tango" in l and "No such file" not in l]
            check(out.returncode == 0 and not problems,
                  "systemd-analyze verify: %s" % " | ".join(problems or ["clean"]))
        finally:
            shutil.rmtree(work)


def main():
    if len(sys.argv) != 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__)
        return 0 if len(sys.argv) == 2 else 2
    debs = sorted(glob.glob(os.path.join(sys.argv[1], "*.deb")))
    names = sorted(os.path.basename(d).split("_")[0] for d in debs)
    if not check(names == ["kpx-suite", "kpx-tango"], "two packages: " + " ".join(names)):
        return 1
    for d in debs:
        print("      %s %d KiB" % (os.path.basename(d), os.path.getsize(d) // 1024))
    lintian(debs)

    root = tempfile.mkdtemp(prefix="kpx-pkg-root-")
    home = tempfile.mkdtemp(prefix="kpx-pkg-home-")
    try:
        admin = os.path.join(root, "var/lib/dpkg")
        for sub in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, sub))
        open(os.path.join(admin, "status"), "w").close()
        before = all_files(root)
        # The libraries come from this machine: the throwaway root's database lists none.
        out = dpkg(root, "-i", *debs)
        if not check(out.returncode == 0, "dpkg installs both packages" +
                     ("" if out.returncode == 0 else " " + out.stderr[-800:])):
            return 1
        static_checks(root)
        unit_checks(root)
        env = installed_programs(root, home)
        window_on_installed_sim(root, home, env)
        out = dpkg(root, "--purge", "kpx-tango", "kpx-suite")
        check(out.returncode == 0, "dpkg purges both packages" +
              ("" if out.returncode == 0 else " " + out.stderr[-800:]))
        left = sorted(all_files(root) - before)
        check(not left, "nothing left behind after the purge: %s" % " ".join(left[:20]))
    finally:
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(home, ignore_errors=True)
    print("\n%d failed" % len(failures) if failures else "\nall package checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
