#!/usr/bin/env python3
"""Session reports of long sessions: an hour at 60 Hz (216,000 datagrams), a
1,000,000-row and a 10,000,000-row recording, written by rig-plot (time, peak
resident memory read from the system every 20 ms, and the page's size) and
opened in headless Chromium (time until the page has drawn its charts and the
3D rig, then the time every chart takes to zoom in and out), three runs each;
prints the median and the range.

    bench/long_report.py BIN_DIR
"""

import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service

COLUMNS = ("version,flags,sequence,kind,time,forward_x,forward_y,forward_z,up_x,up_y,up_z,speed,throttle,brake,"
           "bank,spare_0,spare_1,spare_2,body_accel_x,body_accel_y,body_accel_z,yaw_rate,pitch,roll,yaw,impact,"
           "corner_heave_0,corner_heave_1,corner_heave_2,corner_heave_3,corner_scale_0,corner_scale_1,"
           "corner_scale_2,corner_scale_3,sender")


def write_session(path, rows):
    """A session at 60 Hz with every drawn value moving, a pause every
    minute and an impact every two and a half."""
    with open(path, "w") as out:
        out.write(COLUMNS + "\n")
        for n in range(rows):
            t = n / 60
            heave = [50 * math.sin(t + k) for k in range(4)]
            out.write("2,%d,%d,3,%.6f,0,0,1,0,1,0,%.3f,%.3f,0,%.4f,-1,-1,-1,%.4f,%.4f,%.4f,%.5f,%.6f,%.6f,%.6f,%d,"
                      "%.3f,%.3f,%.3f,%.3f,1,1,1,1,127.0.0.1:5000\n"
                      % (2 if (n // 3000) % 5 == 0 else 15, n, t, 100 + 50 * math.sin(t / 9), 0.5, math.sin(t / 4),
                         20 * math.sin(t / 2), 10 * math.cos(t / 3), 5 * math.sin(t), math.sin(t / 5),
                         0.1 * math.sin(t), 0.2 * math.cos(t / 3), math.sin(t / 7), n % 9000 == 0, *heave))


def peak_resident_mib(pid):
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0


def browser():
    options = Options()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--enable-unsafe-swiftshader",
                     "--window-size=1280,1000"):
        options.add_argument(argument)
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    return webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"), options=options)


def open_seconds(driver, page):
    started = time.perf_counter()
    driver.get("file://" + page)
    while not driver.execute_script("return typeof charts !== 'undefined' && charts.length === 5 && "
                                    "document.getElementById('summary').textContent.includes(' datagrams over ')"):
        time.sleep(0.01)
    opened = time.perf_counter() - started
    # Responsive once open: every chart zoomed to the middle tenth, then out again.
    zoom = driver.execute_script("""
        const started = performance.now();
        const span = all[1] - all[0];
        show([all[0] + 0.45 * span, all[0] + 0.55 * span]);
        show(all);
        return (performance.now() - started) / 2000;""")
    return opened, zoom


def main():
    bin_dir = sys.argv[1]
    print("%-28s %-26s %-18s %-10s %-24s %s" % ("session", "rig-plot (median, range)", "rig-plot memory", "page",
                                                "opens in Chromium", "a zoom, all charts"))
    with tempfile.TemporaryDirectory(prefix="long-report-") as folder:
        for name, rows in (("an hour at 60 Hz", 216000), ("1,000,000 rows", 1000000),
                           ("10,000,000 rows", 10000000)):
            csv = os.path.join(folder, "session.csv")
            page = os.path.join(folder, "session.html")
            write_session(csv, rows)
            writes, memory = [], 0
            for _ in range(3):
                started = time.perf_counter()
                child = subprocess.Popen([os.path.join(bin_dir, "rig-plot"), csv, page], stdout=subprocess.DEVNULL)
                while child.poll() is None:
                    memory = max(memory, peak_resident_mib(child.pid))
                    time.sleep(0.02)
                writes.append(time.perf_counter() - started)
            opens, zooms = [], []
            for _ in range(3):
                driver = browser()
                try:
                    opened, zoom = open_seconds(driver, page)
                    opens.append(opened)
                    zooms.append(zoom)
                finally:
                    driver.quit()
            size = os.path.getsize(csv) / 1e6
            print("%-28s %-26s %-18s %-10s %-24s %s" % (
                "%s (%.0f MB CSV)" % (name, size),
                "%.2f s (%.2f-%.2f)" % (statistics.median(writes), min(writes), max(writes)),
                "%.0f MiB peak" % memory,
                "%.1f MB" % (os.path.getsize(page) / 1e6),
                "%.2f s (%.2f-%.2f)" % (statistics.median(opens), min(opens), max(opens)),
                "%.2f s (%.2f-%.2f)" % (statistics.median(zooms), min(zooms), max(zooms))))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
