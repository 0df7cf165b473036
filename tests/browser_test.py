"""The live view and the session report in a real browser (headless
Chromium driven by Selenium): the page follows the datagrams, shows pauses and
a silent sender for what they are, the server survives bad and idle clients,
and the report draws without errors. Screenshots go to the build folder."""

import argparse
import csv
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service

ARGS = None
LAYOUT = None


def free_port(kind=socket.SOCK_DGRAM):
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def doc_struct():
    with open(os.path.join(ARGS.source, "docs", "protocol.md"), encoding="utf-8") as doc:
        return struct.Struct(re.search(r'struct\.Struct\("([^"]+)"\)', doc.read()).group(1))


def telemetry(sequence, time_stamp, flags=0x000F, **fields):
    names = ["magic", "version", "flags", "sequence", "kind", "time", "forward_x", "forward_y", "forward_z",
             "up_x", "up_y", "up_z", "speed", "throttle", "brake", "bank", "spare_0", "spare_1", "spare_2",
             "spare_word", "body_accel_x", "body_accel_y", "body_accel_z", "yaw_rate", "pitch", "roll", "yaw",
             "impact"] + [f"corner_heave_{i}" for i in range(4)] + [f"corner_scale_{i}" for i in range(4)]
    values = dict(magic=b"XRTM", version=2, flags=flags, sequence=sequence, kind=3, time=time_stamp)
    values.update(fields)
    return LAYOUT.pack(*[values.get(name, 0) for name in names])


def browser():
    options = Options()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--window-size=1280,1000"):
        options.add_argument(argument)
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"), options=options)


class LiveMonitor:
    """rig-monitor with its live view, ready once it names the page."""

    def __init__(self, *options):
        self.port = free_port()
        self.web_port = free_port(socket.SOCK_STREAM)
        self.process = subprocess.Popen(
            [os.path.join(ARGS.bin, "rig-monitor"), "--port", str(self.port), "--web", str(self.web_port),
             "--no-view", *options], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for _ in range(2):
            line = self.process.stdout.readline()
            if "live view at" in line:
                self.url = line.split("live view at ")[1].strip()
                return
        raise AssertionError("no live view: " + line)

    def stop(self):
        self.process.terminate()
        output, _ = self.process.communicate(timeout=30)
        return output


def page_state(driver):
    return driver.execute_script(
        "const ids = ['state', 'sequence', 'yaw', 'pitch', 'roll', 'heave0', 'heave1', 'heave2', 'heave3', "
        "'silence', 'sender', 'rate'];"
        "const out = {}; for (const id of ids) out[id] = document.getElementById(id).textContent; return out;")


def wait_for(condition, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out")


def severe_errors(driver):
    return [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]


class LiveViewTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rig-browser-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.driver = browser()
        self.addCleanup(self.driver.quit)

    def test_page_follows_the_demo_flight(self):
        recording = os.path.join(self.dir, "s.csv")
        monitor = LiveMonitor("--csv", recording)
        self.driver.get(monitor.url)
        demo = subprocess.Popen([os.path.join(ARGS.bin, "rig-demo"), "--port", str(monitor.port)],
                                stdout=subprocess.DEVNULL)
        try:
            wait_for(lambda: page_state(self.driver)["state"] == "ACTIVE")
            seen = []
            for _ in range(8):
                seen.append(page_state(self.driver))
                time.sleep(0.5)
            self.driver.save_screenshot(os.path.join(ARGS.build, "live-view.png"))
        finally:
            demo.terminate()
            demo.wait()
        monitor.stop()
        sequences = [int(state["sequence"]) for state in seen]
        self.assertEqual(sequences, sorted(sequences))
        self.assertGreater(sequences[-1] - sequences[0], 150)  # about 60 a second
        with open(recording, newline="") as recorded:
            rows = {int(row["sequence"]): row for row in csv.DictReader(recorded)}
        degrees = 180 / 3.141592653589793
        for state in seen:
            row = rows[int(state["sequence"])]
            for name in ("yaw", "pitch", "roll"):
                self.assertAlmostEqual(float(state[name]), float(row[name]) * degrees, delta=0.006, msg=name)
            for corner in range(4):
                self.assertAlmostEqual(float(state[f"heave{corner}"]), float(row[f"corner_heave_{corner}"]),
                                       delta=0.006)
            self.assertEqual(state["sender"], row["sender"])
        self.assertEqual(severe_errors(self.driver), [])

    def test_pause_and_a_silent_sender_are_shown_for_what_they_are(self):
        monitor = LiveMonitor()
        self.driver.get(monitor.url)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            for n in range(30):
                sender.sendto(telemetry(n, n / 60, roll=0.5), ("127.0.0.1", monitor.port))
                time.sleep(1 / 60)
            wait_for(lambda: page_state(self.driver)["state"] == "ACTIVE")
            for n in range(30, 60):
                sender.sendto(telemetry(n, n / 60, flags=0x0002), ("127.0.0.1", monitor.port))
                time.sleep(1 / 60)
            paused = wait_for(lambda: (lambda s: s if s["state"] == "PAUSED" else None)(page_state(self.driver)))
            self.assertEqual(paused["roll"], "0.00")
        stale = wait_for(lambda: (lambda s: s if s["state"] == "NO DATA" else None)(page_state(self.driver)), 5)
        self.assertRegex(stale["silence"], r"^no data for \d+ s$")
        monitor.stop()
        self.assertEqual(severe_errors(self.driver), [])


class RigCheckViewTest(unittest.TestCase):
    def test_the_drawn_seat_tilts_as_the_setup_page_says_for_each_step(self):
        with open(os.path.join(ARGS.source, "docs", "rig-setup.md"), encoding="utf-8") as page:
            steps = re.findall(r"^\| ([a-z ]+) \| [^|]+ \| [^|]+ \| [^|]+ \| ([^|]+) \| [^|]+ \|$", page.read(), re.M)
        steps = [(step, seat.strip()) for step, seat in steps if step != "step"]
        self.assertEqual(len(steps), 10)
        folder = tempfile.mkdtemp(prefix="rig-check-view-")
        self.addCleanup(shutil.rmtree, folder)
        recording = os.path.join(folder, "check.csv")
        monitor = LiveMonitor("--csv", recording, "--until-idle", "1")
        subprocess.run([os.path.join(ARGS.bin, "rig-demo"), "--pattern", "--fast", "--port", str(monitor.port)],
                       capture_output=True, timeout=60, check=True)
        monitor.process.communicate(timeout=30)
        with open(recording, newline="") as recorded:
            rows = list(csv.DictReader(recorded))
        driver = browser()
        self.addCleanup(driver.quit)
        # The drawing code that the live view and the report embed.
        driver.get("data:text/html,<html></html>")
        with open(os.path.join(ARGS.source, "tools", "web", "rig_view.js"), encoding="utf-8") as code:
            driver.execute_script(code.read() + "; window.RigView = RigView;")
        first = 60  # a second level, then each step of 90 frames and a rest of 60
        for step, seat in steps:
            with self.subTest(step=step):
                peak = rows[first + 40]
                first += 150
                heave = [float(peak[f"corner_heave_{i}"]) for i in range(4)]
                pose = driver.execute_script("return RigView.platformPose(arguments[0]);", heave)
                expected = {"left side up": ("leftUp", 1), "right side up": ("leftUp", -1),
                            "nose up": ("noseUp", 1), "nose down": ("noseUp", -1)}
                if seat in expected:
                    key, sign = expected[seat]
                    self.assertGreater(sign * pose[key], 1, pose)
                    other = "noseUp" if key == "leftUp" else "leftUp"
                    self.assertLess(abs(pose[other]), 0.01, pose)
                elif seat in ("all up", "all down"):
                    sign = 1 if seat == "all up" else -1
                    self.assertGreater(min(pose["front"] * sign, pose["rear"] * sign), 1, pose)
                    self.assertLess(max(abs(pose["noseUp"]), abs(pose["leftUp"])), 0.01, pose)
                else:
                    self.assertEqual(seat, "level")
                    self.assertLess(max(abs(v) for v in pose.values()), 0.01, pose)
        names = driver.execute_script("return RigView.cornerNames;")
        self.assertEqual(names, ["rear-left", "rear-right", "front-left", "front-right"])


class ServerTest(unittest.TestCase):
    def raw(self, port, request, read=True):
        connection = socket.create_connection(("127.0.0.1", port), timeout=5)
        connection.sendall(request)
        if not read:
            return connection
        reply = b""
        try:
            while chunk := connection.recv(65536):
                reply += chunk
        except (ConnectionResetError, socket.timeout):
            pass
        connection.close()
        return reply

    def test_only_its_own_page_and_it_survives_bad_idle_and_many_clients(self):
        monitor = LiveMonitor()
        port = monitor.web_port
        self.assertTrue(self.raw(port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n").startswith(b"HTTP/1.1 200"))
        self.assertTrue(self.raw(port, b"GET /etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n").startswith(b"HTTP/1.1 404"))
        self.assertTrue(self.raw(port, b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi")
                        .startswith(b"HTTP/1.1 405"))
        self.raw(port, b"\x00\xffgarbage\r\n\r\n")
        self.raw(port, b"GET / HTTP/1.1\r\nX: " + b"a" * 100000 + b"\r\n\r\n")
        # Streams that never read a byte while datagrams pour in.
        upgrade = (b"GET /live HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        idle = [self.raw(port, upgrade, read=False) for _ in range(3)]
        crowd = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(20)]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            for n in range(3000):
                sender.sendto(telemetry(n, n / 1000, yaw=0.25), ("127.0.0.1", monitor.port))
                if n % 100 == 0:
                    time.sleep(0.01)
        for connection in crowd:
            connection.close()
        time.sleep(0.5)
        # The receive loop kept up, and the page still works.
        driver = browser()
        self.addCleanup(driver.quit)
        driver.get(monitor.url)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            sender.sendto(telemetry(3000, 3.0, yaw=0.5), ("127.0.0.1", monitor.port))
            state = wait_for(lambda: (lambda s: s if s["sequence"] == "3000" else None)(page_state(driver)))
        self.assertEqual(state["yaw"], "28.65")
        for connection in idle:
            connection.close()
        output = monitor.stop()
        self.assertIn("3001 datagrams", output)
        self.assertIn("lost 0", output)


class ReportTest(unittest.TestCase):
    def test_report_opens_and_draws_without_errors(self):
        folder = tempfile.mkdtemp(prefix="rig-report-")
        self.addCleanup(shutil.rmtree, folder)
        port = free_port()
        recording = os.path.join(folder, "s.csv")
        monitor = subprocess.Popen([os.path.join(ARGS.bin, "rig-monitor"), "--port", str(port), "--no-view",
                                    "--csv", recording, "--until-idle", "1"], stdout=subprocess.PIPE, text=True)
        self.assertIn("listening", monitor.stdout.readline())
        demo = subprocess.run([os.path.join(ARGS.bin, "rig-demo"), "--fast", "--port", str(port)], check=True,
                              capture_output=True, text=True, timeout=60)
        flown = int(re.search(r"flew (\d+) frames", demo.stdout).group(1))
        monitor.communicate(timeout=30)
        report = os.path.join(folder, "session.html")
        subprocess.run([os.path.join(ARGS.bin, "rig-plot"), recording, report], check=True, capture_output=True)
        driver = browser()
        self.addCleanup(driver.quit)
        driver.get("file://" + report)
        summary = wait_for(lambda: driver.find_element("id", "summary").text)
        # The flight's pause, and the inactive datagram it ends on.
        self.assertRegex(summary, r"^%d datagrams over [\d.]+ s, 0 lost, 2 paused stretches, 3 impacts$" % flown)
        drawn = driver.execute_script(
            "return [...document.querySelectorAll('canvas')].map(c => c.getContext('2d')"
            ".getImageData(0, 0, c.width, c.height).data.some(v => v !== 0));")
        self.assertEqual(drawn, [True] * 4)
        driver.save_screenshot(os.path.join(ARGS.build, "session-report.png"))
        self.assertEqual(severe_errors(driver), [])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    ARGS, rest = parser.parse_known_args()
    LAYOUT = doc_struct()
    unittest.main(argv=[sys.argv[0], *rest])
