#!/usr/bin/env python3
"""The live view's pictures in docs/: rig-monitor with its live view while
rig-demo flies the rig check, shot in headless Chromium when the check
raises the front (surge forward) and when it sways left; then while it
flies the scripted flight, with the car profile preview on, a second into
its hard right turn. Each at 1280 by 800 and as a phone lays the page out
(390 by 844). Last, the session report of the scripted flight, recorded
at its own pace, at 1280 by 800.

    /usr/bin/python3 scripts/screenshots.py [BIN_DIR]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service

HERE = os.path.dirname(os.path.abspath(__file__))
DOCS = os.path.join(HERE, "..", "docs")


def browser(phone):
    options = Options()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--enable-unsafe-swiftshader",
                     "--window-size=1280,800", "--hide-scrollbars"):
        options.add_argument(argument)
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                              options=options)
    if phone:
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": 390, "height": 844, "deviceScaleFactor": 2, "mobile": True})
    return driver


def shoot(bin_dir, demo_options, steps, wait, preview):
    """Flies the demo with `demo_options` into a monitor, and shoots both
    pages `wait` seconds after each of `steps` begins."""
    monitor = subprocess.Popen([os.path.join(bin_dir, "rig-monitor"), "--port", "0", "--web", "0", "--no-view"],
                               stdout=subprocess.PIPE, text=True)
    port = int(re.search(r":(\d+)$", monitor.stdout.readline().strip()).group(1))
    url = re.search(r"(http://\S+/)", monitor.stdout.readline()).group(1)
    drivers = {"": browser(False), "-phone": browser(True)}
    for driver in drivers.values():
        driver.get(url)
        if preview:
            driver.find_element("id", "show_preview").click()
    demo = subprocess.Popen([os.path.join(bin_dir, "rig-demo"), *demo_options, "--port", str(port)],
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        for line in demo.stdout:
            step = re.search("(%s)" % "|".join(steps), line)
            if not step:
                continue
            time.sleep(wait)
            name = steps[step.group(1)]
            for suffix, driver in drivers.items():
                path = os.path.join(DOCS, "live-view-%s%s.png" % (name, suffix))
                if suffix:
                    # The whole page, as one scrolls it on the phone.
                    height = driver.execute_script("return document.documentElement.scrollHeight")
                    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                           {"width": 390, "height": height, "deviceScaleFactor": 1, "mobile": True})
                    time.sleep(0.1)
                driver.save_screenshot(path)
                if suffix:
                    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                           {"width": 390, "height": 844, "deviceScaleFactor": 2, "mobile": True})
                print("wrote", os.path.normpath(path))
    finally:
        demo.terminate()
        demo.wait()
        for driver in drivers.values():
            driver.quit()
        monitor.terminate()
        monitor.wait()


def shoot_report(bin_dir):
    """Records the scripted flight at its own pace, makes its report with
    rig-plot under a plain name (the page's title is the recording's name),
    and shoots the page once its charts and the rig are drawn."""
    with tempfile.TemporaryDirectory(prefix="rig-report-shot-") as folder:
        monitor = subprocess.Popen([os.path.join(bin_dir, "rig-monitor"), "--port", "0", "--no-view", "--csv",
                                    "session.csv", "--until-idle", "1"], cwd=folder, stdout=subprocess.PIPE, text=True)
        port = int(re.search(r":(\d+)$", monitor.stdout.readline().strip()).group(1))
        subprocess.run([os.path.join(bin_dir, "rig-demo"), "--port", str(port)], stdout=subprocess.DEVNULL,
                       check=True)
        monitor.communicate()
        subprocess.run([os.path.join(bin_dir, "rig-plot"), "session.csv", "session.html"], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL)
        driver = browser(False)
        try:
            driver.get("file://" + os.path.join(folder, "session.html"))
            time.sleep(5)  # the page unpacks its data and draws its charts and the rig
            path = os.path.join(DOCS, "session-report.png")
            driver.save_screenshot(path)
            print("wrote", os.path.normpath(path))
        finally:
            driver.quit()


def main():
    bin_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "native", "bin")
    # Each step near its peak.
    shoot(bin_dir, ["--pattern"], {"sway left": "sway-left", "surge forward": "surge-forward"}, 0.6, False)
    shoot(bin_dir, [], {"banked turn right": "preview-hard-turn"}, 1.2, True)
    shoot_report(bin_dir)


if __name__ == "__main__":
    main()
