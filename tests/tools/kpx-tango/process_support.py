"""What the kpx-tango tests share: a free loopback port, waiting for a condition, and ending a
process they started."""
import signal
import socket
import subprocess
import time


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_for(pred, timeout, step):
    """The first true value of `pred` within `timeout` seconds, else its last value."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


def stop(proc, timeout=15):
    """SIGTERM, then SIGKILL if `proc` has not ended within `timeout` seconds."""
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def distinct(values):
    """`values` without repeats in a row: with event criteria checked, the first value after a
    subscription may come twice (the subscription's own read, then the first push)."""
    return [v for i, v in enumerate(values) if i == 0 or v != values[i - 1]]
