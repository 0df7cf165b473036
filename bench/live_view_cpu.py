#!/usr/bin/env python3
"""How much of a core the live view keeps busy in a browser: rig-monitor with
its live view, opened in headless Chromium at 1280 by 800 with software
rendering (WebGL through SwiftShader, as on a machine without a GPU), then
the CPU time of every Chromium process (read from /proc) over SECONDS (20
unless given) with no datagrams at all, and over as long with a game sending
60 datagrams a second that move every value; three runs of each, median and
range, in cores (1.0: one core busy all the time).

    bench/live_view_cpu.py [build/native/bin/rig-monitor] [--seconds N] [--runs N]
"""
import argparse
import math
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import tools_test  # noqa: E402

tools_test.ARGS = argparse.Namespace(source=os.path.join(HERE, ".."))
TICKS = os.sysconf("SC_CLK_TCK")


def descendants(root):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    parent = int(stat.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(parent, []).append(int(entry))
            except OSError:
                pass
    found, waiting = [], [root]
    while waiting:
        pid = waiting.pop()
        for child in children.get(pid, []):
            found.append(child)
            waiting.append(child)
    return found


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total / TICKS


def browser():
    options = Options()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--enable-unsafe-swiftshader",
                     "--window-size=1280,800", "--disable-background-networking", "--disable-component-update",
                     *os.environ.get("EXTRA", "").split()):
        options.add_argument(argument)
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    return webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"), options=options)


def game(port, stop):
    """60 datagrams a second, every value moving."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as out:
        start = time.monotonic()
        n = 0
        while not stop.is_set():
            t = n / 60
            out.sendto(tools_test.telemetry(n, t, yaw=math.sin(t / 3), pitch=0.2 * math.sin(t), roll=0.3 * math.cos(t),
                                            body_accel_x=20 * math.sin(t), body_accel_y=5 * math.cos(t),
                                            body_accel_z=10 * math.sin(t / 2), yaw_rate=math.sin(t),
                                            corner_heave_0=40 * math.sin(t), corner_heave_1=40 * math.cos(t),
                                            corner_heave_2=-40 * math.sin(t), corner_heave_3=-40 * math.cos(t)),
                       ("127.0.0.1", port))
            n += 1
            time.sleep(max(0.0, start + n / 60 - time.monotonic()))


def measure(monitor, seconds, sending):
    process = subprocess.Popen([monitor, "--port", "0", "--web", "0", "--no-view"], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
    port = url = None
    while url is None:
        line = process.stdout.readline()
        if not line:
            raise RuntimeError("rig-monitor ended")
        found = re.search(r"listening on .*:(\d+)", line)
        port = int(found.group(1)) if found else port
        found = re.search(r"(http://127\.0\.0\.1:\d+/)", line)
        url = found.group(1) if found else None
    threading.Thread(target=lambda: process.stdout.read(), daemon=True).start()
    driver = browser()
    stop = threading.Event()
    try:
        driver.get(url)
        sender = threading.Thread(target=game, args=(port, stop), daemon=True)
        if sending:
            sender.start()
        time.sleep(3)  # the page settled
        pids = descendants(driver.service.process.pid)
        before, started = cpu_seconds(pids), time.monotonic()
        time.sleep(seconds)
        return (cpu_seconds(pids) - before) / (time.monotonic() - started)
    finally:
        stop.set()
        driver.quit()
        process.terminate()
        process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("monitor", nargs="?", default=os.path.join(HERE, "..", "build", "native", "bin", "rig-monitor"))
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--runs", type=int, default=3)
    arguments = parser.parse_args()
    for name, sending in (("no datagrams", False), ("60 datagrams a second", True)):
        cores = [measure(arguments.monitor, arguments.seconds, sending) for _ in range(arguments.runs)]
        print("live view, %s: %.3f cores (%.3f-%.3f)" % (name, statistics.median(cores), min(cores), max(cores)))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
