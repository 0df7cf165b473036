#!/usr/bin/env python3
"""The live view's pictures in docs/: rig-monitor with its live view while
rig-demo flies the rig check, shot in headless Chromium when the check
raises the front (surge forward) and when it sways left, at 1280 by 800
and as a phone lays the page out (390 by 844).

    /usr/bin/python3 scripts/screenshots.py [BIN_DIR]
"""
import os
import re
import shutil
import subprocess
import sys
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


def main():
    bin_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "native", "bin")
    monitor = subprocess.Popen([os.path.join(bin_dir, "rig-monitor"), "--port", "0", "--web", "0", "--no-view"],
                               stdout=subprocess.PIPE, text=True)
    port = int(re.search(r":(\d+)$", monitor.stdout.readline().strip()).group(1))
    url = re.search(r"(http://\S+/)", monitor.stdout.readline()).group(1)
    drivers = {"": browser(False), "-phone": browser(True)}
    for driver in drivers.values():
        driver.get(url)
    demo = subprocess.Popen([os.path.join(bin_dir, "rig-demo"), "--pattern", "--port", str(port)],
                            stdout=subprocess.PIPE, text=True)
    try:
        for line in demo.stdout:
            step = re.search(r"(sway left|surge forward)", line)
            if not step:
                continue
            time.sleep(0.6)  # the step near its peak
            name = step.group(1).replace(" ", "-")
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


if __name__ == "__main__":
    main()
