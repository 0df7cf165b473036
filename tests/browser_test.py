"""The live view and the session report in a real browser (headless
Chromium driven by Selenium): the page follows the datagrams, shows pauses and
a silent sender for what they are, the server survives bad and idle clients,
and the report draws without errors. Screenshots go to the build folder."""

import argparse
import csv
import math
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
import urllib.error
import urllib.request

import tools_test as tools
from tools_test import Monitor, telemetry

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains

ARGS = None


def tearDownModule():
    tools.tearDownModule()


def browser(*extra):
    """Headless Chromium; WebGL comes from its software renderer."""
    options = Options()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--enable-unsafe-swiftshader", "--window-size=1280,1000", *extra):
        options.add_argument(argument)
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"), options=options)


class SharedBrowser:
    """One Chromium for every test of a class, handed to each test as if
    new: a blank page at the usual window size, no phone emulation, and an
    empty console log."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.shared = browser()

    @classmethod
    def tearDownClass(cls):
        cls.shared.quit()
        super().tearDownClass()

    def fresh_browser(self):
        driver = self.shared
        driver.get("about:blank")
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        driver.set_window_size(1280, 1000)
        driver.get_log("browser")
        return driver


class LiveMonitor(Monitor):
    """rig-monitor with its live view, both on ports the system picks, ready
    once it names the page."""

    def __init__(self, *options):
        super().__init__("--web", "0", *options)
        line = self.process.stdout.readline()
        found = re.search(r"live view at (http://127\.0\.0\.1:(\d+)/)$", line.strip())
        assert found, line
        self.url, self.web_port = found.group(1), int(found.group(2))


def page_state(driver):
    return driver.execute_script(
        "const ids = ['state', 'sequence', 'yaw', 'pitch', 'roll', 'heave0', 'heave1', 'heave2', 'heave3', "
        "'silence', 'sender', 'rate'];"
        "const out = {}; for (const id of ids) out[id] = document.getElementById(id).textContent; return out;")


def wait_for(condition, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out")


def as_phone(driver):
    """Pages as a phone lays them out, from the next one loaded: 390 by 844
    CSS pixels, and a page without a viewport element laid out 980 pixels
    wide and shrunk."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True})


def scrolls_sideways(driver):
    return driver.execute_script("return document.documentElement.scrollWidth > window.innerWidth || "
                                 "window.innerWidth > 400")


def severe_errors(driver):
    return [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]


class LiveViewTest(SharedBrowser, tools.ProgramsCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rig-browser-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.driver = self.fresh_browser()

    def test_page_follows_the_demo_flight(self):
        recording = os.path.join(self.dir, "s.csv")
        rig = tools.Receiver()
        self.addCleanup(rig.close)
        monitor = LiveMonitor("--csv", recording, "--forward", "sled:127.0.0.1:%d" % rig.port)
        self.driver.get(monitor.url)
        demo = tools.start([os.path.join(ARGS.bin, "rig-demo"), "--port", str(monitor.port)],
                                stdout=subprocess.DEVNULL)
        seen = []

        def followed_for_150_frames():
            seen.append(page_state(self.driver))
            return len(seen) > 5 and int(seen[-1]["sequence"]) - int(seen[0]["sequence"]) > 150

        try:
            wait_for(lambda: page_state(self.driver)["state"] == "ACTIVE")
            wait_for(followed_for_150_frames, 60)
            self.driver.save_screenshot(os.path.join(ARGS.build, "live-view.png"))
            # The bridge's target, with what went there.
            self.assertRegex(self.driver.find_element("id", "targets").text,
                             r"^to sled:127\.0\.0\.1:%d: \d+ sent$" % rig.port)
        finally:
            demo.terminate()
            demo.wait()
        monitor.stop()
        sequences = [int(state["sequence"]) for state in seen]
        self.assertEqual(sequences, sorted(sequences))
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

    def test_layout_fills_a_wide_window_and_stacks_on_a_phone(self):
        monitor = LiveMonitor()
        self.driver.get(monitor.url)
        wait_for(lambda: self.driver.find_element("id", "health").text.startswith("No telemetry yet"))
        boxes = lambda: self.driver.execute_script(
            "return [...document.querySelectorAll('main > section')].map(s => s.getBoundingClientRect())"
            ".map(r => [Math.round(r.left), Math.round(r.right)])")
        main_width = self.driver.execute_script("return document.querySelector('main').clientWidth")
        first_row = [box for box in boxes() if box[0] < main_width][:3]
        # Three sections share the first row, and the last one ends at the page's edge.
        self.assertEqual(len({left for left, _ in first_row}), 3, first_row)
        self.assertGreater(first_row[2][1], main_width - 20, (first_row, main_width))
        self.assertTrue(self.driver.execute_script("return !document.getElementById('rig3d').hidden"))
        # The main values and the corner chart on one screen at 1280 by 800.
        self.driver.set_window_size(1280, 800)
        bottom = self.driver.execute_script(
            "return Math.max(...['horizon', 'rig3d', 'heave3', 'corner_graph'].map("
            "(id) => document.getElementById(id).getBoundingClientRect().bottom))")
        inner = self.driver.execute_script("return window.innerHeight")
        self.assertLessEqual(bottom, inner, "below the fold at 1280 by 800")
        as_phone(self.driver)
        self.driver.refresh()
        wait_for(lambda: len({left for left, _ in boxes()}) == 1)
        self.assertFalse(scrolls_sideways(self.driver))
        monitor.stop()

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
            self.assertIn("paused", self.driver.find_element("id", "health").text)
        stale = wait_for(lambda: (lambda s: s if s["state"] == "NO DATA" else None)(page_state(self.driver)))
        self.assertRegex(stale["silence"], r"^no data for \d+ s$")
        self.assertIn("the game stopped sending", self.driver.find_element("id", "health").text)
        monitor.stop()
        self.assertEqual(severe_errors(self.driver), [])


    def test_park_holds_the_rig_at_rest_until_the_page_lets_it_move(self):
        rig = tools.Receiver()
        self.addCleanup(rig.close)
        monitor = LiveMonitor("--forward", "sled:127.0.0.1:%d" % rig.port)
        self.driver.get(monitor.url)
        tools.game_at_60_hz(self, monitor.port)
        racing = lambda datagram: struct.unpack_from("<i", datagram)[0] == 1
        rig.wait_until(lambda got: any(racing(d) for _, d in got))
        button = self.driver.find_element("id", "park")
        self.assertEqual(button.text, "Park the rig")
        button.click()
        wait_for(lambda: self.driver.find_element("id", "park").text == "Let the rig move")
        # Answered: from the next datagram on, rest forms only (one bridged
        # while the answer was on its way at most), however long it lasts.
        parked_at = len(rig.datagrams)
        rig.wait_until(lambda got: len(got) >= parked_at + 8)
        self.assertLessEqual(sum(racing(d) for _, d in rig.datagrams[parked_at:]), 1)
        self.assertFalse(any(racing(d) for _, d in rig.datagrams[parked_at + 1:]))
        wait_for(lambda: self.driver.find_element("id", "health").text.startswith("Parked from the live view"))
        # Another page, or a script, cannot let the rig move; parking is
        # taken from anything on this machine.
        for origin in ("http://example.com", None):
            request = urllib.request.Request(monitor.url + "resume", method="POST", data=b"")
            if origin:
                request.add_header("Origin", origin)
            with self.assertRaises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(request, timeout=10)
            self.assertEqual(refused.exception.code, 403)
        with urllib.request.urlopen(urllib.request.Request(monitor.url + "park", method="POST", data=b""),
                                    timeout=10) as parked:
            self.assertEqual(parked.status, 200)
        still = len(rig.datagrams)
        rig.wait_until(lambda got: len(got) >= still + 3)
        self.assertFalse(any(racing(d) for _, d in rig.datagrams[parked_at + 1:]))
        # The page lets it move: motion again.
        self.driver.find_element("id", "park").click()
        rig.wait_until(lambda got: racing(got[-1][1]))
        wait_for(lambda: self.driver.find_element("id", "park").text == "Park the rig")
        summary = monitor.stop()
        self.assertGreater(summary["datagrams"], 0)
        self.assertIn("the owner parked the rig from the live view", monitor.output)
        self.assertEqual(severe_errors(self.driver), [])

    def test_the_preview_draws_the_ride_a_car_profile_gives_and_says_when_it_is_at_its_end_stops(self):
        monitor = LiveMonitor("--bridge-craft-attitude")
        self.driver.get(monitor.url)
        # The craft climbing steeply, its own pitch sent: the profile passes
        # it through, which holds pitch at the end of its share of the stroke
        # (the front actuators up, the rear ones down) at any full scale, and
        # says so.
        tools.game_at_60_hz(self, monitor.port, pitch=1.2)
        wait_for(lambda: self.driver.find_element("id", "ride_advice").text ==
                 "With a typical car profile, the rig would be at its end stops 100 % of the last 20 s at --bridge-g 1, "
                 "most in pitch, and no lower --bridge-g keeps it within 90 % of each axis's share of the stroke: lower "
                 "the pitch intensity "
                 "in the rig software.", 30)
        self.assertFalse(self.driver.find_element("id", "preview_words").is_displayed())
        self.driver.find_element("id", "show_preview").click()
        wait_for(lambda: self.driver.find_element("id", "preview_words").is_displayed())
        self.assertTrue(self.driver.find_element("id", "preview_words").text.startswith(
            "An approximation of a typical car profile, not any program's own, with a stroke of ±100 mm: 0 rear-left "))
        # Drawn to scale, as the state says: a full stroke is the drawing's
        # full travel (half a unit; the rigid platform, tilted this far,
        # stands within a tenth of it at its corners), and an actuator at
        # its end stop is red.
        ride, shown = self.driver.execute_script("draw(); return [latest.ride, rig.shown()];")
        self.assertEqual(shown["magnification"], 1)
        self.assertEqual(shown["endStops"], ride["at_end_stop"])
        for corner in range(4):
            self.assertAlmostEqual(shown["lengths"][corner] - 1.0, ride["actuators"][corner] / ride["stroke"] * 0.5,
                                   delta=0.05)
        self.assertEqual(shown["endStops"], [True] * 4)
        self.assertEqual([math.copysign(1, travel) for travel in ride["actuators"]], [-1, -1, 1, 1])  # nose up
        self.assertRegex(self.driver.find_element("id", "preview_words").text,
                         r": 0 rear-left -40 mm \(at its end stop\), 1 rear-right -40 mm \(at its end stop\), "
                         r"2 front-left \+40 mm \(at its end stop\), 3 front-right \+40 mm \(at its end stop\)\. "
                         r"At an end stop in the last 20 s: heave 0 %, pitch 100 %, roll 0 %\.$")
        # Back to the set-points: none of them is at an end stop.
        self.driver.find_element("css selector", "input[value='set-points']").click()
        shown = self.driver.execute_script("draw(); return rig.shown();")
        self.assertEqual(shown["endStops"], [False] * 4)
        self.assertFalse(self.driver.find_element("id", "preview_words").is_displayed())
        monitor.stop()
        self.assertEqual(severe_errors(self.driver), [])

    def test_a_target_where_nothing_listens_is_never_said_to_follow(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as closed:
            closed.bind(("127.0.0.1", 0))
            deaf = "127.0.0.1:%d" % closed.getsockname()[1]
        monitor = LiveMonitor("--forward", "sled:" + deaf)
        self.driver.get(monitor.url)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            n = 0

            def told():
                nonlocal n
                sender.sendto(telemetry(n, n / 60), ("127.0.0.1", monitor.port))
                n += 1
                return "nothing listens at sled:" + deaf in self.driver.find_element("id", "health").text

            wait_for(told)
        self.assertNotIn("the rig follows", self.driver.find_element("id", "health").text)
        self.assertIn("nothing listens there", self.driver.find_element("id", "targets").text)
        monitor.stop()
        self.assertEqual(severe_errors(self.driver), [])

    def test_the_page_says_in_words_what_the_rig_is_asked_to_do(self):
        monitor = LiveMonitor()
        self.driver.get(monitor.url)
        cases = [({"body_accel_x": -10.0}, "Asked now: pushed right, as in a left turn: corners 0 and 2 up."),
                 ({"body_accel_z": 10.0, "body_accel_x": 3.0},
                  "Asked now: pressed back, speeding up: nose up, corners 2 and 3 up; and pushed left, as in a "
                  "right turn: corners 1 and 3 up."),
                 ({"roll": 0.2}, "Asked now: rolled right: through rig software, right side down."),
                 ({"pitch": -0.2, "body_accel_y": 4.0},
                  "Asked now: lifted: the whole seat up; and nose down: through rig software, as the craft dives."),
                 ({}, "Asked now: level, nothing pushes."),
                 ({"flags": 0x0002}, "The rig is asked to rest.")]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            n = 0
            for fields, words in cases:
                with self.subTest(words=words):
                    def said():
                        nonlocal n
                        sender.sendto(telemetry(n, n / 60, **fields), ("127.0.0.1", monitor.port))
                        n += 1
                        return self.driver.find_element("id", "asked").text == words
                    wait_for(said)
        monitor.stop()
        self.assertEqual(severe_errors(self.driver), [])

    def test_a_hit_of_two_datagrams_is_held_on_screen_and_marked(self):
        monitor = LiveMonitor()
        self.driver.get(monitor.url)
        wait_for(lambda: self.driver.find_element("id", "health").text.startswith("No telemetry yet"))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            for n in range(120):  # the hit in two datagrams among two seconds of others
                sender.sendto(telemetry(n, n / 60, impact=1.25 if n in (30, 31) else 0.0), ("127.0.0.1", monitor.port))
            wait_for(lambda: self.driver.find_element("id", "hit").text.startswith("last hit: 1.25 at"))
        self.assertEqual(self.driver.execute_script("return trail.hits.length"), 1)
        monitor.stop()
        self.assertEqual(severe_errors(self.driver), [])

    def test_signed_values_are_bars_from_the_centre_with_their_numbers(self):
        monitor = LiveMonitor()
        self.driver.get(monitor.url)
        bars = lambda: self.driver.execute_script("""
            return Object.fromEntries(['cue_x', 'cue_z', 'heave2', 'throttle'].map((id) => {
              const box = document.getElementById(id + '_bar').getBoundingClientRect();
              const fill = document.getElementById(id + '_bar').firstElementChild.getBoundingClientRect();
              return [id, [(fill.left - box.left) / box.width, fill.width / box.width,
                           document.getElementById(id + '_bar').classList.contains('full'),
                           document.getElementById(id).textContent]];
            }));""")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            for n in range(30):
                sender.sendto(telemetry(n, n / 60, body_accel_x=-25, body_accel_z=0, corner_heave_2=30,
                                        throttle=0.5), ("127.0.0.1", monitor.port))
                time.sleep(1 / 60)
            shown = wait_for(lambda: (lambda b: b if b["cue_x"][3] == "-25.00" else None)(bars()))
        close = lambda a, b: abs(a - b) < 0.02
        # A sideways cue at its end: a full half to the left of the centre line, in red.
        self.assertTrue(close(shown["cue_x"][0], 0) and close(shown["cue_x"][1], 0.5) and shown["cue_x"][2], shown)
        # Zero: nothing drawn, not half a bar.
        self.assertTrue(close(shown["cue_z"][1], 0) and not shown["cue_z"][2], shown)
        # A corner half way up: a quarter of the bar right of the centre, its number beside it.
        self.assertTrue(close(shown["heave2"][0], 0.5) and close(shown["heave2"][1], 0.25), shown)
        self.assertEqual(shown["heave2"][3], "30.00")
        # The throttle, never below zero, from the left edge.
        self.assertTrue(close(shown["throttle"][0], 0) and close(shown["throttle"][1], 0.5), shown)
        monitor.stop()


class RigCheckViewTest(tools.ProgramsCase):
    def test_the_drawn_seat_tilts_as_the_setup_page_says_for_each_step(self):
        steps = [(row["step"], row["seat"]) for row in tools.rig_check_table()]
        self.assertEqual(len(steps), 13)
        folder = tempfile.mkdtemp(prefix="rig-check-view-")
        self.addCleanup(shutil.rmtree, folder)
        recording = os.path.join(folder, "check.csv")
        monitor = Monitor("--csv", recording, "--until-idle", "1")
        tools.run_demo(monitor.port, "--pattern")
        monitor.finish()
        with open(recording, newline="") as recorded:
            rows = list(csv.DictReader(recorded))
        driver = browser()
        self.addCleanup(driver.quit)
        # The drawing code that the live view and the report embed, with the
        # 3D rig drawn in a box of the page.
        driver.get("data:text/html,<html><body><div id='rig' style='width:400px;height:300px'></div></body></html>")
        code = ""
        for path in ("/usr/share/javascript/three/three.min.js", os.path.join(ARGS.source, "tools", "web", "rig_view.js"),
                     os.path.join(ARGS.source, "tools", "web", "rig_3d.js")):
            with open(path, encoding="utf-8") as part:
                code += part.read() + ";\n"
        driver.execute_script(code + "window.RigView = RigView; window.Rig3D = Rig3D;"
                              " window.rig = Rig3D.create(document.getElementById('rig'));")
        self.assertTrue(driver.execute_script("return rig !== null"), "no WebGL in the test browser")
        # Each actuator stands at its corner (front toward -z, left toward -x),
        # its label beyond it, nearer to it than to any other.
        shown = driver.execute_script("return rig.shown();")
        for corner, name in enumerate(("rear-left", "rear-right", "front-left", "front-right")):
            place, label = shown["places"][corner], shown["labels"][corner]
            self.assertEqual((place["x"] < 0, place["z"] < 0), (name.endswith("left"), name.startswith("front")))
            distance = [math.hypot(label["x"] - p["x"], label["z"] - p["z"]) for p in shown["places"]]
            self.assertEqual(distance.index(min(distance)), corner, (name, shown))
        first = 60  # a second level, then each step of 90 frames and a rest of 60
        for step, seat in steps:
            with self.subTest(step=step):
                peak = rows[first + 40]
                first += 150
                heave = [float(peak[f"corner_heave_{i}"]) for i in range(4)]
                pose = driver.execute_script("return RigView.platformPose(arguments[0]);", heave)
                # The 3D rig: nose up turns it about x, left side up about -z.
                shown = driver.execute_script("rig.update(arguments[0]); return rig.shown();", heave)
                for corner, value in enumerate(heave):
                    self.assertAlmostEqual(shown["lengths"][corner] - 1.0, value * 0.5 / 60, delta=0.01)
                self.assertEqual(shown["magnification"], 1)
                self.assertEqual(shown["rotationX"] > 0.01, pose["noseUp"] > 1, (step, shown))
                self.assertEqual(shown["rotationZ"] < -0.01, pose["leftUp"] > 1, (step, shown))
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

        # Drawn magnified as the pages draw it, in the live view's box and in a
        # phone's: each step moves its corners' tops by pixels one sees, and
        # every label stays on the canvas, clear of the others.
        for width in (400, 350):
            driver.execute_script("document.getElementById('rig').style.width = arguments[0] + 'px';", width)
            rest = driver.execute_script("rig.update([0, 0, 0, 0]); return rig.shown();")
            first = 60
            for step, _ in steps:
                peak = rows[first + 40]
                first += 150
                heave = [float(peak[f"corner_heave_{i}"]) for i in range(4)]
                with self.subTest(step=step, width=width):
                    shown = driver.execute_script("rig.update(arguments[0], Rig3D.magnificationFor("
                                                  "Math.max(...arguments[0].map(Math.abs)))); return rig.shown();",
                                                  heave)
                    boxes = shown["labelBoxes"]
                    for box in boxes:
                        self.assertGreater(box["bottom"] - box["top"], 20, box)  # readable text
                        self.assertGreaterEqual(box["left"], 0, (shown["canvas"], box))
                        self.assertLessEqual(box["right"], shown["canvas"]["width"], (shown["canvas"], box))
                        self.assertGreaterEqual(box["top"], 0, (shown["canvas"], box))
                        self.assertLessEqual(box["bottom"], shown["canvas"]["height"], (shown["canvas"], box))
                    for a in range(len(boxes)):
                        for b in range(a + 1, len(boxes)):
                            apart = (boxes[a]["right"] <= boxes[b]["left"] or boxes[b]["right"] <= boxes[a]["left"]
                                     or boxes[a]["bottom"] <= boxes[b]["top"] or boxes[b]["bottom"] <= boxes[a]["top"])
                            self.assertTrue(apart, (a, b, boxes))
                    moved = [abs(shown["tops"][i]["y"] - rest["tops"][i]["y"]) for i in range(4)]
                    for corner, value in enumerate(heave):
                        if abs(value) >= 3:  # a corner the step moves
                            self.assertGreater(moved[corner], 15, (step, heave, moved, shown["magnification"]))

        # A drag sideways turns the view: every actuator's top moves on the canvas.
        before = driver.execute_script("return rig.shown().tops;")
        ActionChains(driver).move_to_element(driver.find_element("css selector", "#rig canvas")).click_and_hold() \
            .move_by_offset(60, 0).release().perform()
        after = driver.execute_script("return rig.shown().tops;")
        for corner in range(4):
            self.assertGreater(abs(after[corner]["x"] - before[corner]["x"]), 10, (before, after))


UPGRADE = ("GET /live HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n{origin}"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


class ServerTest(tools.ProgramsCase):
    def connect(self, port):
        connection = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.addCleanup(connection.close)
        return connection

    def answer(self, port, request):
        """The server's whole answer to one request; it must close the
        connection after it (a timeout here is a failure)."""
        connection = self.connect(port)
        reply = b""
        try:
            connection.sendall(request)
            while chunk := connection.recv(65536):
                reply += chunk
        except (ConnectionResetError, BrokenPipeError):
            pass  # closed while the request was still coming
        return reply

    def upgrade(self, port, origin=None, host=None):
        """A live stream's connection and the first line of its answer."""
        host = host or "127.0.0.1:%d" % port
        connection = self.connect(port)
        connection.sendall(UPGRADE.format(host=host, origin="Origin: %s\r\n" % origin if origin else "").encode())
        reply = b""
        while b"\r\n" not in reply:
            reply += connection.recv(1)
        return connection, reply.split(b"\r\n")[0]

    def test_answers_every_request_and_keeps_a_place_for_the_browser(self):
        monitor = LiveMonitor()
        port = monitor.web_port
        page = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
        cases = [
            ("the page", page, b"HTTP/1.1 200 OK"),
            ("another path", b"GET /etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 404 Not Found"),
            ("POST", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi", b"HTTP/1.1 405 "),
            ("garbage", b"\x00\xffgarbage\r\n\r\n", b"HTTP/1.1 400 Bad Request"),
            ("a 100 KB header", b"GET / HTTP/1.1\r\nX: " + b"a" * 100000 + b"\r\n\r\n", b"HTTP/1.1 431 "),
        ]
        for name, request, status in cases:
            with self.subTest(name):
                self.assertTrue(self.answer(port, request).startswith(status))
        # HEAD: GET's headers, no body.
        head = self.answer(port, b"HEAD /missing HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 404"), head)
        self.assertIn(b"Content-Length: 10\r\n", head)
        self.assertTrue(head.endswith(b"\r\n\r\n"), head)
        # Idle connections, however many, do not keep a browser out: the
        # oldest make room for it, rather than the browser waiting until
        # they time out (then every one of them would be closed).
        idle = [self.connect(port) for _ in range(40)]
        self.assertTrue(self.answer(port, page).startswith(b"HTTP/1.1 200"))
        self.assertTrue(self.answer(port, page).startswith(b"HTTP/1.1 200"))
        still_open = 0
        for connection in idle:
            connection.setblocking(False)
            try:
                still_open += connection.recv(1) != b""
            except BlockingIOError:
                still_open += 1
            except ConnectionResetError:
                pass
        self.assertGreater(still_open, 0)
        monitor.stop()

    def test_only_the_page_itself_may_open_the_stream(self):
        monitor = LiveMonitor()
        port = monitor.web_port
        cases = [
            ("no origin: a script", None, None, b"HTTP/1.1 101"),
            ("the page itself", "http://127.0.0.1:%d" % port, None, b"HTTP/1.1 101"),
            ("the page by localhost", "http://localhost:%d" % port, "localhost:%d" % port, b"HTTP/1.1 101"),
            ("another site", "https://example.com", None, b"HTTP/1.1 403"),
            ("another port", "http://127.0.0.1:%d" % (port ^ 1), None, b"HTTP/1.1 403"),
            ("a name pointed here", "http://rebound.example:%d" % port, "rebound.example:%d" % port,
             b"HTTP/1.1 403"),
        ]
        for name, origin, host, status in cases:
            with self.subTest(name):
                connection, answered = self.upgrade(port, origin, host)
                connection.close()
                self.assertEqual(answered[: len(status)], status)
        # A stream takes no large message from a browser: it is closed.
        stream, status = self.upgrade(port)
        self.assertEqual(status, b"HTTP/1.1 101 Switching Protocols")
        payload = os.urandom(100000)
        stream.sendall(b"\x81\xff" + len(payload).to_bytes(8, "big") + b"\0\0\0\0" + payload)
        closed = False
        try:
            while data := stream.recv(65536):
                closed = b"\x88" in data[:1] or closed  # a close frame
            closed = True
        except ConnectionResetError:
            closed = True
        self.assertTrue(closed)
        monitor.stop()

    def test_eight_live_streams_and_a_ninth_is_told_why_not(self):
        monitor = LiveMonitor()
        streams = [self.upgrade(monitor.web_port)[1] for _ in range(8)]
        self.assertEqual(streams, [b"HTTP/1.1 101 Switching Protocols"] * 8)
        self.assertEqual(self.upgrade(monitor.web_port)[1], b"HTTP/1.1 503 Service Unavailable")
        monitor.stop()

    def test_the_page_keeps_up_while_streams_never_read(self):
        monitor = LiveMonitor()
        idle = [self.upgrade(monitor.web_port)[0] for _ in range(3)]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            for n in range(3000):
                sender.sendto(telemetry(n, n / 1000, yaw=0.25), ("127.0.0.1", monitor.port))
                if n % 100 == 0:
                    time.sleep(0.01)
        driver = browser()
        self.addCleanup(driver.quit)
        driver.get(monitor.url)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            sender.sendto(telemetry(3000, 3.0, yaw=0.5), ("127.0.0.1", monitor.port))
            state = wait_for(lambda: (lambda s: s if s["sequence"] == "3000" else None)(page_state(driver)))
        self.assertEqual(state["yaw"], "28.65")
        for connection in idle:
            connection.close()
        summary = monitor.stop()
        self.assertEqual((summary["datagrams"], summary["lost"]), (3001, 0))


    def test_a_browser_gets_in_past_eight_streams_that_never_read(self):
        monitor = LiveMonitor()
        game = tools.game_at_60_hz(self, monitor.port, yaw=0.25, spare_0=1e6)
        for _ in range(8):
            connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            connection.connect(("127.0.0.1", monitor.web_port))
            connection.sendall(UPGRADE.format(host="127.0.0.1:%d" % monitor.web_port, origin="").encode())
            self.addCleanup(connection.close)

        def room():
            with urllib.request.urlopen("http://127.0.0.1:%d/room" % monitor.web_port, timeout=10) as answer:
                return answer.read().decode()

        wait_for(lambda: room().startswith("8 of 8"))  # every place taken by a stream that never reads
        driver = browser()
        self.addCleanup(driver.quit)
        asked = time.monotonic()
        driver.get(monitor.url)
        # Turned away at first, the page says why in words, then gets in
        # once the monitor has let the streams that never read go.
        told = wait_for(lambda: (lambda s: s if s["state"] in ("NO ROOM", "ACTIVE") else None)(page_state(driver)))
        if told["state"] == "NO ROOM":
            self.assertIn("no room for this page: 8 of 8 live views are open",
                          driver.find_element("id", "health").text)
        first = wait_for(lambda: (lambda s: s if s["sequence"].isdigit() else None)(page_state(driver)), 60)
        wait_for(lambda: int(page_state(driver)["sequence"]) > int(first["sequence"]) + 30)
        print("\nlive data in Chromium %.1f s after it asked, past 8 streams that never read"
              % (time.monotonic() - asked), file=sys.stderr)
        game.set()
        monitor.stop()


class ReportTest(SharedBrowser, tools.ProgramsCase):
    def test_report_opens_and_draws_without_errors(self):
        flown = tools.recorded_flight()["frames"]
        driver, _ = self.open_report(recorded_rows())
        summary = read_summary(driver)
        # The flight's pause, and the inactive datagram it ends on.
        self.assertRegex(summary, r"^%d datagrams over [\d.]+ s, 0 lost, 2 paused stretches, 3 impacts$" % flown)
        self.assertEqual(driver.execute_script("return charts.length"), 5)
        self.assertTrue(driver.execute_script("return Rig3D.webglAvailable() && !document.getElementById('rig3d').hidden"))
        # One plot width: a moment stands at the same place in every chart,
        # right-hand axis or not.
        moments = driver.execute_script("const t = times[Math.floor(times.length / 2)];"
                                        "return charts.map((c) => Math.round(c.graph.toDomXCoord(t)));")
        self.assertEqual(len(set(moments)), 1, moments)
        driver.save_screenshot(os.path.join(ARGS.build, "session-report.png"))

        # Drag across the middle fifth of the first chart: every chart zooms to it.
        plot = driver.find_element("id", "attitude")
        width = plot.size["width"]
        ActionChains(driver).move_to_element_with_offset(plot, -width // 10, 0).click_and_hold() \
            .move_by_offset(width // 5, 0).release().perform()
        ranges = wait_for(lambda: (lambda r: r if r[0][1] - r[0][0] < 0.5 * (r[1][1] - r[1][0]) else None)(
            driver.execute_script("return [charts[0].graph.xAxisRange(), [times[0], times[times.length - 1]],"
                                  " ...charts.slice(1).map(c => c.graph.xAxisRange())]")))
        for other in ranges[2:]:
            self.assertEqual(other, ranges[0])
        # The pointer on a chart shows the values there, and the rig at that moment.
        ActionChains(driver).move_to_element_with_offset(plot, width // 20, 0).perform()
        legend = wait_for(lambda: driver.find_element("id", "attitude_legend").text)
        self.assertRegex(legend, r"yaw: -?[\d.]+")
        moment = driver.find_element("id", "cursor_time").text
        self.assertRegex(moment, r"^[\d.]+ s$")
        selected = driver.execute_script("return charts.map(c => c.graph.getSelection())")
        self.assertTrue(all(row >= 0 for row in selected), selected)
        self.assertEqual(severe_errors(driver), [])
        # On a phone: one column, nothing wider than the screen.
        as_phone(driver)
        driver.refresh()
        read_summary(driver)
        wait_for(lambda: driver.execute_script(
            "return new Set(['charts', 'aside'].map((id) => document.getElementById(id).getBoundingClientRect().left)).size === 1"))
        self.assertFalse(scrolls_sideways(driver))

    def test_the_report_previews_the_ride_and_suggests_a_full_scale(self):
        # The demo's flight at its own even pace: the preview steps by the
        # recorded time, which a busy machine makes uneven.
        rows = recorded_rows()
        stamp = rows[0].index("time")
        for n, row in enumerate(rows[1:]):
            row[stamp] = repr(n / 60)
        # At the bridge's default full scale, and at one the flight's
        # climbs and dives take to the end of heave's stroke.
        for options, said in (((), r"(keeps off|seldom reaches) its end stops \((\d+|under 1) % of the session at "
                                   r"--bridge-g 1\)\.$"),
                              (("--bridge-g", "10"), r"would be at its end stops (\d+) % of the session at --bridge-g 10, "
                                                     r"most in heave: try --bridge-g (1\.75|2|2\.5)\.$")):
            with self.subTest(options=options):
                driver, _ = self.open_report(rows, rig_plot_options=options)
                read_summary(driver)
                advice = driver.find_element("id", "ride_advice").text
                self.assertRegex(advice, "^With a typical car profile, the rig " + said)
                ride, end_stops, previewed = driver.execute_script(
                    "return [data.ride, data.end_stops, [0, 1, 2, 3].map((i) => session[`preview_${i}`])];")
                self.assertEqual(ride["stroke"], 100)
                self.assertEqual(ride["driven"], 1096)
                largest = max(abs(v) for values in previewed for v in values)
                if not options:
                    self.assertLess(ride["at_end_stop"] / ride["driven"], 0.02)
                    self.assertGreater(largest, 30)
                else:
                    self.assertGreater(ride["at_end_stop"] / ride["driven"], 0.1)
                    self.assertGreater(len(end_stops), 3)
                # The 3D rig shows the preview to scale on request.
                driver.find_element("id", "show_preview").click()
                shown = driver.execute_script("return rig.shown();")
                self.assertEqual(shown["magnification"], 1)
                self.assertEqual(severe_errors(driver), [])

    def open_report(self, rows, *browser_options, before=None, damage=None, rig_plot_options=()):
        """A recording of `rows` (the header first) made into a report by
        rig-plot (its text then passed through `damage`) and opened in a
        browser, which runs the script `before` ahead of the page's own; the
        driver and when it was asked to open the page."""
        folder = tempfile.mkdtemp(prefix="rig-report-")
        self.addCleanup(shutil.rmtree, folder)
        recording, report = os.path.join(folder, "session.csv"), os.path.join(folder, "session.html")
        with open(recording, "w", newline="") as out:
            csv.writer(out).writerows(rows)
        subprocess.run([os.path.join(ARGS.bin, "rig-plot"), recording, report, *rig_plot_options], check=True,
                       capture_output=True)
        if damage:
            with open(report, "r+") as page:
                damaged = damage(page.read())
                page.seek(0)
                page.write(damaged)
                page.truncate()
        if browser_options or before:
            driver = browser(*browser_options)
            self.addCleanup(driver.quit)
        else:
            driver = self.fresh_browser()
        if before:
            driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": before})
        started = time.monotonic()
        driver.get("file://" + report)
        return driver, started

    def test_a_long_session_opens_with_every_chart_and_says_what_it_left_out(self):
        # How fast it opens is measured by bench/long_report.py, not here.
        rows = recorded_rows()
        header, flight = rows[0], rows[1:]
        sequence, stamp = header.index("sequence"), header.index("time")

        def session(frames):
            yield header
            for n in range(frames):  # the scripted flight again and again, numbered on
                row = list(flight[n % len(flight)])
                row[sequence], row[stamp] = str(n), repr(n / 60)
                yield row

        # An hour is drawn whole; an hour and a half from stretches, which the page says.
        for frames, stretch in ((216000, None), (324000, 4)):
            with self.subTest(frames=frames):
                driver, _ = self.open_report(session(frames))
                wait_for(lambda: driver.execute_script("return typeof charts !== 'undefined' && charts.length === 5"))
                self.assertIn("%d datagrams over %.1f s" % (frames, (frames - 1) / 60),
                              driver.find_element("id", "summary").text)
                detail = driver.find_element("id", "detail")
                if stretch:
                    self.assertIn("stretches of %d datagrams" % stretch, detail.text)
                else:
                    self.assertFalse(detail.is_displayed())
                self.assertEqual(severe_errors(driver), [])

    def test_a_game_restart_is_drawn_as_sessions_one_after_another(self):
        rows = recorded_rows()
        header, flight = rows[0], rows[1:]
        stamp = header.index("time")
        # The flight twice, the game's clock starting again for the second:
        # the first flown 100 s after the game started, the second at once.
        later = [[*row[:stamp], repr(float(row[stamp]) + 100), *row[stamp + 1:]] for row in flight]
        driver, _ = self.open_report([header, *later, *flight])
        summary = read_summary(driver)
        first = float(flight[0][stamp])
        length = float(flight[-1][stamp]) - first
        self.assertRegex(summary, r"^%d datagrams over %.1f s, .*, 1 restarts of the game$"
                         % (2 * len(flight), 2 * length + 1 / 60))
        self.assertTrue(driver.find_element("id", "restart_key").is_displayed())
        drawn = driver.execute_script("return [times, restarts, charts.map(c => c.graph.numRows())]")
        self.assertEqual(drawn[0], sorted(drawn[0]))
        self.assertEqual(len(drawn[1]), 1)
        self.assertAlmostEqual(drawn[1][0], length + 1 / 60, places=6)
        self.assertEqual(drawn[2], [2 * len(flight)] * 5)
        self.assertEqual(severe_errors(driver), [])

    def test_a_long_sessions_drawing_keeps_every_series_peaks(self):
        rows = recorded_rows()
        header, flight = rows[0], rows[1:]
        sequence, stamp = header.index("sequence"), header.index("time")
        level = flight[0]
        spikes = {4000: ("corner_heave_3", "55"), 9000: ("roll", "-0.5"), 15000: ("corner_heave_1", "-48")}

        def session():
            yield header
            for n in range(20000):  # level flight, a spike now and then
                row = list(level)
                row[sequence], row[stamp] = str(n), repr(n / 60)
                if n in spikes:
                    name, value = spikes[n]
                    row[header.index(name)] = value
                yield row

        driver, _ = self.open_report(session())
        wait_for(lambda: driver.execute_script("return typeof charts !== 'undefined' && charts.length === 5"))
        # For every series of every chart: the extremes drawn are the series' own.
        drawn = driver.execute_script("""
            return charts.map((chart) => {
              const data = rows(chart.columns, all[0], all[1]);
              return chart.columns.map((values, c) => {
                const shown = data.map((row) => row[c + 1]).filter((v) => v !== null);
                const real = values.filter((v) => !Number.isNaN(v));
                return [Math.min(...shown), Math.max(...shown), Math.min(...real), Math.max(...real), data.length];
              });
            });""")
        for chart in drawn:
            for low, high, real_low, real_high, count in chart:
                self.assertLess(count, 20000)
                self.assertEqual((low, high), (real_low, real_high))

    def test_what_the_page_cannot_show_it_says(self):
        rows = recorded_rows()
        folder = tempfile.mkdtemp(prefix="rig-report-")
        self.addCleanup(shutil.rmtree, folder)
        empty = os.path.join(folder, "empty.csv")
        with open(empty, "w") as out:
            out.write(",".join(rows[0]) + "\n")
        refused = subprocess.run([os.path.join(ARGS.bin, "rig-plot"), empty, os.path.join(folder, "empty.html")],
                                 capture_output=True, text=True)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("holds no datagrams", refused.stderr)
        # A browser without WebGL, as on some remote desktops.
        flags = rows[0].index("flags")
        driver, _ = self.open_report([rows[0]] + [row for row in rows[1:] if row[flags] == "2"],
                                     "--disable-webgl", "--disable-3d-apis")
        self.assertIn("only inactive datagrams", wait_for(lambda: driver.find_element("id", "problem").text))
        self.assertTrue(driver.find_element("id", "top").is_displayed())
        self.assertFalse(driver.find_element("id", "rig3d").is_displayed())
        self.assertEqual(severe_errors(driver), [])
        # A browser from before the compression streams, and a page whose data
        # was damaged after it was written.
        for change, message in (({"before": "delete window.DecompressionStream;"},
                                 "This browser cannot unpack the session"),
                                ({"damage": lambda page: page.replace('"packed":"', '"packed":"AAAA')},
                                 "The session in this page is damaged")):
            with self.subTest(message=message):
                driver, _ = self.open_report(rows, **change)
                self.assertIn(message, wait_for(lambda: driver.find_element("id", "problem").text))

    def test_the_page_holds_the_recordings_numbers_in_any_form(self):
        rows = recorded_rows()
        header = rows[0]
        # Numbers as a reader takes them, and cells that are no number: a gap.
        for row, name, text in ((1, "yaw", "010"), (2, "pitch", "0x1p-3"), (3, "roll", "+0.5"),
                                (4, "yaw", "nan"), (5, "body_accel_x", ""), (6, "bank", "1e999"),
                                (len(rows) - 1, "time", "123456.78901234567"), (8, "sequence", "4294967295"),
                                (9, "corner_heave_2", "-0"), (10, "impact", "3.4028234e38")):
            rows[row][header.index(name)] = text
        driver, _ = self.open_report(rows)
        self.assertRegex(read_summary(driver), r"^\d+ datagrams over")
        self.assertEqual(severe_errors(driver), [])

        def value(name, text):
            number = float.fromhex(text) if "x" in text else float(text) if text else math.nan
            if not math.isfinite(number):
                return None
            single = name not in ("time", "sequence", "flags")
            return struct.unpack("<f", struct.pack("<f", number))[0] if single else number

        # Bit for bit: -0 stays -0, which JSON would not show.
        shown = driver.execute_script("return Object.entries(session).map(([name, c]) => [name, Array.from(c, "
                                      "(v) => (Object.is(v, -0) ? '-0' : Number.isNaN(v) ? null : v))])")
        # The time, every recorded series drawn, and the previewed actuators.
        self.assertEqual(len(shown), 20)
        for name, column in shown:
            if name.startswith("preview_"):
                continue
            expected = [value(name, row[header.index(name)]) for row in rows[1:]]
            self.assertEqual(column, ["-0" if v == 0 and math.copysign(1, v) < 0 else v for v in expected], name)


def read_summary(driver):
    """The report's summary, once it has read the session."""
    return wait_for(lambda: (lambda text: text if " datagrams over " in text else None)(
        driver.find_element("id", "summary").text))


def recorded_rows():
    """The shared recorded flight's CSV, as rows of cells, the header first."""
    with open(tools.recorded_flight()["csv"], newline="") as recorded:
        return list(csv.reader(recorded))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    ARGS, rest = parser.parse_known_args()
    tools.ARGS = argparse.Namespace(bin=ARGS.bin, source=ARGS.source, runner=[], exe_suffix="")
    unittest.main(argv=[sys.argv[0], *rest])
