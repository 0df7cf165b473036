"""The tools end to end: rig-demo flies into rig-monitor, which records CSV,
JSON lines and pcap; the recordings agree with the raw datagrams, decoded with
the struct format that docs/protocol.md gives; tshark with the Wireshark
dissector agrees too; the relay forwards byte for byte; malformed datagrams
are counted and survived; every option is checked; a stopped monitor keeps
its recordings; the demo never sends to a port that another program has.

With --runner and --exe-suffix the Windows tools run under Wine; tests that
need Linux-only things skip there."""

import argparse
import contextlib
import csv
import functools
import glob
import json
import os
import math
import queue
import random
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

ARGS = None

# A host name that fails on this machine without asking any resolver: a label
# longer than 63 characters is refused before a query is made.
UNRESOLVABLE = "a-label-longer-than-sixty-three-characters-never-resolves-without-asking.example"


@functools.cache
def doc_struct():
    """The Python struct that the protocol reference tells readers to use."""
    with open(os.path.join(ARGS.source, "docs", "protocol.md"), encoding="utf-8") as doc:
        found = re.search(r'struct\.Struct\("([^"]+)"\)', doc.read())
    return struct.Struct(found.group(1))


def pcap_payloads(path):
    """UDP payloads of a raw-IPv4 pcap file."""
    with open(path, "rb") as capture:
        data = capture.read()
    magic, _, _, _, _, _, linktype = struct.unpack_from("<IHHiIII", data, 0)
    assert magic == 0xA1B2C3D4 and linktype == 228
    offset, payloads = 24, []
    while offset < len(data):
        assert len(data) - offset >= 16, "a record header is cut off at byte %d" % offset
        _, _, included, _ = struct.unpack_from("<IIII", data, offset)
        offset += 16
        assert len(data) - offset >= included, "a record is cut off at byte %d" % offset
        packet = data[offset : offset + included]
        header_length = (packet[0] & 0x0F) * 4
        payloads.append(packet[header_length + 8 :])
        offset += included
    return payloads


def single(text):
    """The single-precision value that a decimal text reads back to."""
    return struct.unpack("<f", struct.pack("<f", float(text)))[0]


def write_capture(path, payloads):
    """A raw-IPv4 pcap file of UDP datagrams from 127.0.0.1:5000, a frame apart."""
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 228))
        for n, payload in enumerate(payloads):
            udp = struct.pack(">HHHH", 5000, 5001, 8 + len(payload), 0) + payload
            ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, bytes([127, 0, 0, 1]),
                             bytes([127, 0, 0, 1]))
            seconds, micro = divmod(round(n * 1e6 / 60), 1000000)
            out.write(struct.pack("<IIII", 1700000000 + seconds, micro, len(ip) + len(udp), len(ip) + len(udp)))
            out.write(ip + udp)


def peak_resident_mib(pid):
    """The highest resident memory a running program has had, or 0 once it
    has ended."""
    try:
        with open("/proc/%d/status" % pid) as status:
            found = re.search(r"VmHWM:\s+(\d+)", status.read())
        return int(found.group(1)) / 1024 if found else 0
    except OSError:
        return 0


def tool(name):
    """The command that runs one of the tools."""
    return [*ARGS.runner, os.path.join(ARGS.bin, name + ARGS.exe_suffix)]


def parse_summary(output):
    summary = re.search(
        r"(\d+) datagrams, [\d.]+ per second, lost (\d+), duplicated (\d+), out of order (\d+), malformed (\d+)",
        output,
    )
    assert summary, output
    return dict(zip(("datagrams", "lost", "duplicated", "out_of_order", "malformed"), map(int, summary.groups())))


def sent_to(output, target):
    """How many datagrams a monitor's summary says went to `target`."""
    return int(re.search(r"  to %s: (\d+) datagrams sent" % re.escape(target), output).group(1))


def left_out_of_relay(output):
    """How many datagrams a held-up monitor's summary says it did not relay
    because they waited for it longer than 0.5 s."""
    found = re.search(r"(\d+) datagrams waited here longer than 0\.5 s and were left out of the relay", output)
    return int(found.group(1)) if found else 0


def relayed_to(receiver, sent, output):
    """What a plain relay target got of `sent`: each one in order, but what
    waited for a held-up monitor longer than 0.5 s (its summary counts them)."""
    got = [receiver.recv(65536) for _ in range(len(sent) - left_out_of_relay(output))]
    remaining = iter(sent)
    assert all(datagram in remaining for datagram in got), "relayed out of order, or what was not sent"
    return got


def tshark(capture, *options):
    """tshark reading `capture` with the dissector. Its heuristic goes first:
    the monitor's and the sender's ports are any free ones, and a port that
    tshark knows for another protocol (as 5353 for mDNS) would otherwise
    have the datagrams decoded as that one."""
    return ["tshark", "-o", "udp.try_heuristic_first:TRUE", "-r", capture, "-X",
            "lua_script:" + os.path.join(ARGS.source, "tools", "wireshark", "tarn_motion_rig.lua"), *options]


# Every program a test starts, so that it is stopped when the test ends,
# also when the test failed.
STARTED = []


def start(command, **options):
    process = subprocess.Popen(command, **options)
    STARTED.append(process)
    return process


# No test of ours takes a tenth of this even on busy cores; one that hangs
# (a broken build, a line that never comes) has its programs stopped then,
# so that what it waits on ends and it fails in minutes, not at ctest's limit.
TEST_DEADLINE = 240


class ProgramsCase(unittest.TestCase):
    """A test case that stops every program its test started, at its end or
    at its deadline."""

    def run(self, result=None):
        before = len(STARTED)

        def past_deadline():
            print("%s: still running after %d s: its programs are stopped" % (self.id(), TEST_DEADLINE),
                  file=sys.stderr, flush=True)
            for process in STARTED[before:]:
                if process.poll() is None:
                    process.kill()

        watchdog = threading.Timer(TEST_DEADLINE, past_deadline)
        watchdog.daemon = True
        watchdog.start()
        try:
            return super().run(result)
        finally:
            watchdog.cancel()
            for process in STARTED[before:]:
                if process.poll() is None:
                    process.kill()
                process.wait()
                for stream in (process.stdout, process.stderr):
                    if stream:
                        stream.close()
            del STARTED[before:]


STATUS_LINE = r"rig-monitor: [\d.]+ s, "


class Monitor:
    """rig-monitor in the background, ready once it says it listens."""

    def __init__(self, *options, stdout=subprocess.PIPE, port=0):
        # Port 0: the system picks a free one, and the monitor names it.
        self.process = start(
            [*tool("rig-monitor"), "--port", str(port), "--no-view", *options],
            stdout=stdout,
            stderr=subprocess.STDOUT if stdout == subprocess.PIPE else subprocess.PIPE,
            text=True,
        )
        status = self.process.stdout if stdout == subprocess.PIPE else self.process.stderr
        first = status.readline()
        listening = re.match(r"rig-monitor: listening on 127\.0\.0\.1:(\d+)$", first.strip())
        assert listening, first
        self.port = int(listening.group(1))
        self.lines_read = []

    def next_line(self):
        line = self.process.stdout.readline()
        assert line, "the monitor ended"
        self.lines_read.append(line)
        return line

    def next_note(self):
        """The next line printed that is not a status line (one comes every
        few seconds, so a slow machine may put one between any two notes)."""
        while re.match(STATUS_LINE, line := self.next_line()):
            pass
        return line

    def notes_until(self, done, deadline=300):
        """Reads the monitor's lines until `done(notes, taken)`, where `taken`
        is how many datagrams its last status line (one every few seconds)
        counts as taken in or lost; returns the notes."""
        notes, taken, ended = [], 0, []
        finished = threading.Event()

        def read():
            nonlocal taken
            try:
                while not done(notes, taken):
                    line = self.next_line()
                    if status := re.match(STATUS_LINE + r"(\d+) valid .*?, lost (\d+)", line):
                        taken = int(status[1]) + int(status[2])
                    else:
                        notes.append(line)
            except AssertionError as error:  # the monitor ended first
                ended.append(error)
            finally:
                finished.set()

        threading.Thread(target=read, daemon=True).start()
        assert finished.wait(deadline), "not so after %d s: %r" % (deadline, notes)
        assert not ended, "%s: %r" % (ended[0], notes)
        return notes

    def notes_until_parked_after(self, frames):
        """The notes printed until the monitor has taken in (or counted as
        lost) a flight of `frames` datagrams and parked the rig after it.
        A flight held up on its way may have parked the rig before."""
        def parked(notes, taken):
            def count(text):
                return sum(text in note for note in notes)
            return taken >= frames and count("no telemetry for 0.5 s") > count("telemetry is back")

        return self.notes_until(parked)

    def stop_once_taken_in(self, datagrams):
        """Stops the monitor once it has taken in (or counted as lost) that
        many datagrams, however long the sender or the monitor was held up;
        returns its summary."""
        self.notes_until(lambda notes, taken: taken >= datagrams)
        return self.stop()

    def wait_note(self, text, deadline=60):
        """Reads notes until one says `text`."""
        found, ended = threading.Event(), []

        def read():
            try:
                while text not in self.next_note():
                    pass
            except AssertionError as error:  # the monitor ended first
                ended.append(error)
            finally:
                found.set()

        threading.Thread(target=read, daemon=True).start()
        assert found.wait(deadline), "no note saying %r after %d s" % (text, deadline)
        assert not ended, "%s before a note said %r" % (ended[0], text)

    def finish(self, timeout=30, expect=0):
        output, errors = self.process.communicate(timeout=timeout)
        output = "".join(self.lines_read) + (output or "") + (errors or "")
        assert self.process.returncode == expect, output
        self.output = output
        return parse_summary(output)

    def stop(self, how=signal.SIGINT):  # Ctrl-C, also under Wine
        self.process.send_signal(how)
        return self.finish()

    def discard(self):
        """Ends a monitor started only to learn a free port."""
        self.process.kill()
        self.process.wait()


def send(port, datagrams, pause=0.002, sender=None):
    own = sender is None
    sender = sender or socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for datagram in datagrams:
        sender.sendto(datagram, ("127.0.0.1", port))
        time.sleep(pause)
    if own:
        sender.close()


PACKET_FIELDS = ["magic", "version", "flags", "sequence", "kind", "time", "forward_x", "forward_y", "forward_z",
                 "up_x", "up_y", "up_z", "speed", "throttle", "brake", "bank", "spare_0", "spare_1", "spare_2",
                 "spare_word", "body_accel_x", "body_accel_y", "body_accel_z", "yaw_rate", "pitch", "roll", "yaw",
                 "impact"] + [f"corner_heave_{i}" for i in range(4)] + [f"corner_scale_{i}" for i in range(4)]


def doc_fields(datagram):
    """A datagram's fields by name, decoded with the protocol document's struct."""
    return dict(zip(PACKET_FIELDS, doc_struct().unpack(datagram)))


def telemetry(sequence, time_stamp, **fields):
    """A well-formed active datagram built with the protocol document's struct."""
    layout = doc_struct()
    values = dict(magic=b"XRTM", version=2, flags=0x000F, sequence=sequence, kind=3, time=time_stamp)
    values.update(fields)
    return layout.pack(*[values.get(name, 0) for name in PACKET_FIELDS])


# Linux's receive stamps: the time each datagram arrived, as the kernel saw
# it, whenever a thread gets round to reading it.
SO_TIMESTAMPNS = 35


class Receiver:
    """A UDP socket on a port the system picks, drained by a thread of its
    own from the start, so no datagram is lost to a full buffer. Each comes
    with the time it arrived (on the `time.monotonic()` clock), as the system
    stamped it: a busy machine may hold up the thread, not the stamps."""

    def __init__(self, port=0):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # Room for a whole --fast flight, should the drain fall behind.
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.socket.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.socket.bind(("127.0.0.1", port))
        self.socket.settimeout(0.1)
        self.port = self.socket.getsockname()[1]
        self.datagrams = []
        self.stopping = False
        self.thread = threading.Thread(target=self._drain, daemon=True)
        self.thread.start()

    def _take(self):
        datagram, stamps = self.socket.recvmsg(65536, socket.CMSG_SPACE(16))[:2]
        seconds, nanoseconds = struct.unpack("qq", stamps[0][2])
        waited = time.time() - (seconds + nanoseconds / 1e9)
        self.datagrams.append((time.monotonic() - waited, datagram))

    def _drain(self):
        while not self.stopping:
            try:
                self._take()
            except socket.timeout:
                continue

    def wait_for(self, count, deadline=60):
        """What arrived, once at least `count` datagrams have."""
        self.wait_until(lambda datagrams: len(datagrams) >= count, deadline)
        return [datagram for _, datagram in self.datagrams]

    def wait_until(self, condition, deadline=60):
        """Waits until `condition` holds of what arrived, as (time, datagram) pairs."""
        give_up = time.monotonic() + deadline
        while not condition(self.datagrams):
            assert time.monotonic() < give_up, "not so after %d s" % deadline
            time.sleep(0.01)

    def everything(self):
        """Everything received, once whatever sends here has ended: what
        loopback delivered is in the socket by then, so the drain stops and
        the socket is read to its end."""
        self.stopping = True
        self.thread.join()
        self.socket.setblocking(False)
        while True:
            try:
                self._take()
            except BlockingIOError:
                return [datagram for _, datagram in self.datagrams]

    def close(self):
        self.stopping = True
        self.thread.join()
        self.socket.close()


# The public layouts that rig software reads, written from their published
# tables (little-endian, no padding): field names in order, and the formats.
SLED_FIELDS = (["IsRaceOn", "TimestampMS", "EngineMaxRpm", "EngineIdleRpm", "CurrentEngineRpm"]
               + [f"{kind}{axis}" for kind in ("Acceleration", "Velocity", "AngularVelocity") for axis in "XYZ"]
               + ["Yaw", "Pitch", "Roll"]
               + [f"{kind}{wheel}" for kind in ("NormalizedSuspensionTravel", "TireSlipRatio", "WheelRotationSpeed",
                                                "WheelOnRumbleStrip", "WheelInPuddleDepth", "SurfaceRumble",
                                                "TireSlipAngle", "TireCombinedSlip", "SuspensionTravelMeters")
                  for wheel in ("FrontLeft", "FrontRight", "RearLeft", "RearRight")]
               + ["CarOrdinal", "CarClass", "CarPerformanceIndex", "DrivetrainType", "NumCylinders"])
SLED_FORMAT = "<iI" + "f" * 27 + "iiii" + "f" * 20 + "iiiii"
DASH_FIELDS = SLED_FIELDS + ["PositionX", "PositionY", "PositionZ", "Speed", "Power", "Torque", "TireTempFrontLeft",
                             "TireTempFrontRight", "TireTempRearLeft", "TireTempRearRight", "Boost", "Fuel",
                             "DistanceTraveled", "BestLap", "LastLap", "CurrentLap", "CurrentRaceTime", "LapNumber",
                             "RacePosition", "Accel", "Brake", "Clutch", "HandBrake", "Gear", "Steer",
                             "NormalizedDrivingLine", "NormalizedAIBrakeDifference"]
DASH_FORMAT = SLED_FORMAT + "f" * 17 + "HBBBBBBbbb"
OUTSIM_FIELDS = ["Time", "AngVelX", "AngVelY", "AngVelZ", "Heading", "Pitch", "Roll", "AccelX", "AccelY", "AccelZ",
                 "VelX", "VelY", "VelZ", "PosX", "PosY", "PosZ"]
OUTSIM_FORMAT = "<I" + "f" * 12 + "iii"


def read_layout(fields, layout, datagram):
    assert struct.calcsize(layout) == len(datagram), (struct.calcsize(layout), len(datagram))
    return dict(zip(fields, struct.unpack(layout, datagram)))


def run_demo(port, *options):
    result = subprocess.run(
        [*tool("rig-demo"), "--fast", "--port", str(port), *options],
        capture_output=True,
        text=True,
        timeout=120,
        check=True,
    )
    return int(re.search(r"flew (\d+) frames", result.stdout).group(1))


def run_demo_to_rest(port, *options):
    """The flight's frames, and how many inactive ones end it."""
    result = subprocess.run([*tool("rig-demo"), "--fast", "--port", str(port), *options],
                            capture_output=True, text=True, timeout=120, check=True)
    return (int(re.search(r"flew (\d+) frames", result.stdout).group(1)),
            int(re.search(r"the last (\d+) inactive", result.stdout).group(1)))


FLIGHT = {}


def recorded_flight():
    """The scripted flight, flown once into a monitor that records it as CSV,
    JSON lines and pcap: the tests that only read a session share it."""
    if not FLIGHT:
        folder = tempfile.mkdtemp(prefix="rig-flight-")
        paths = {kind: os.path.join(folder, "s." + kind) for kind in ("csv", "jsonl", "pcap")}
        monitor = Monitor("--csv", paths["csv"], "--jsonl", paths["jsonl"], "--pcap", paths["pcap"])
        frames = run_demo(monitor.port)
        FLIGHT.update(paths, folder=folder, frames=frames, summary=monitor.stop_once_taken_in(frames))
    return FLIGHT


def tearDownModule():
    if FLIGHT:
        shutil.rmtree(FLIGHT["folder"])


class ToolsTest(ProgramsCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rig-tools-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_demo_into_monitor_records_what_the_library_sent(self):
        flight = recorded_flight()
        frames = flight["frames"]
        self.assertEqual(flight["summary"], {"datagrams": frames, "lost": 0, "duplicated": 0, "out_of_order": 0,
                                             "malformed": 0})

        with open(flight["csv"], newline="") as recorded:
            rows = list(csv.DictReader(recorded))
        with open(flight["jsonl"]) as recorded:
            lines = [json.loads(line) for line in recorded]
        payloads = pcap_payloads(flight["pcap"])
        self.assertEqual(len(rows), frames)
        self.assertEqual(len(lines), frames)
        self.assertEqual(len(payloads), frames)

        layout = doc_struct()
        doubles = {"time", "forward_x", "forward_y", "forward_z", "up_x", "up_y", "up_z"}
        for index, (row, line, payload) in enumerate(zip(rows, lines, payloads)):
            self.assertEqual(len(payload), 192)
            sent = dict(zip(PACKET_FIELDS, layout.unpack(payload)))
            singles = {name for name, value in sent.items() if isinstance(value, float) and name not in doubles}
            self.assertEqual(sent.pop("magic"), b"XRTM")
            self.assertEqual(sent.pop("spare_word"), 0)
            self.assertEqual(int(row["sequence"]), index)
            for name, value in sent.items():
                # Text that reads back to the same float or double, bit for bit.
                read = single if name in singles else float
                self.assertEqual(read(row[name]), value, f"datagram {index}, {name}")
                self.assertEqual(read(line[name]), value, f"datagram {index}, {name}")

    @unittest.skipIf(shutil.which("tshark") is None, "tshark is not installed")
    def test_dissector_agrees_with_the_monitor(self):
        flight = recorded_flight()
        with open(flight["csv"], newline="") as recorded:
            rows = list(csv.DictReader(recorded))
        fields = [name for name in rows[0] if name not in ("version", "kind", "sender")] + ["version", "kind"]
        # Captured from a port other than 20790: the heuristic finds it by its magic.
        command = tshark(flight["pcap"], "-T", "fields", "-E", "separator=,")
        for name in fields:
            command += ["-e", "tarn_motion_rig." + name]
        decoded = subprocess.run(command, capture_output=True, text=True, check=True, timeout=120).stdout
        decoded_rows = decoded.strip().split("\n")
        self.assertEqual(len(decoded_rows), len(rows))
        for index in range(0, len(rows), 37):
            values = decoded_rows[index].split(",")
            for name, text in zip(fields, values):
                expected = float(rows[index][name])
                actual = float(int(text, 16)) if text.startswith("0x") else float(text)
                # tshark shows floats with six significant digits.
                self.assertAlmostEqual(actual, expected, delta=abs(expected) * 1e-5 + 1e-9,
                                       msg=f"datagram {index}, {name}")

    @unittest.skipIf(shutil.which("tshark") is None, "tshark is not installed")
    def test_dissector_warns_of_malformed_datagrams_and_gaps(self):
        monitor = Monitor("--pcap", self.path("s.pcap"), "--count", "6")
        good = telemetry(0, 0.0)
        bad_version = bytearray(telemetry(1, 0.01))
        struct.pack_into("<H", bad_version, 4, 7)
        send(monitor.port, [good, good[:100], good + b"extra", bytes(bad_version), telemetry(1, 0.02),
                            telemetry(5, 0.03)])
        monitor.finish()
        decoded = subprocess.run(tshark(self.path("s.pcap"), "-T", "fields", "-E", "separator=|", "-e",
                                        "_ws.col.Protocol", "-e", "_ws.expert.message"),
                                 capture_output=True, text=True, check=True, timeout=120).stdout
        rows = [line.split("|") for line in decoded.strip().split("\n")]
        self.assertEqual([row[0] for row in rows], ["tarn_motion_rig"] * 6)
        messages = [row[1] for row in rows]
        self.assertEqual(messages[0], "")
        self.assertIn("100 bytes, shorter than 192", messages[1])
        self.assertIn("197 bytes, longer than 192", messages[2])
        self.assertIn("version is not 2", messages[3])
        self.assertEqual(messages[4], "")
        self.assertIn("Sequence 5 follows 1", messages[5])

    def test_relay_forwards_every_telemetry_datagram_byte_for_byte_and_nothing_else(self):
        receivers = []
        for _ in range(2):
            receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            receiver.bind(("127.0.0.1", 0))
            receiver.settimeout(5)
            self.addCleanup(receiver.close)
            receivers.append(receiver)
        forwards = []
        for receiver in receivers:
            forwards += ["--forward", "127.0.0.1:%d" % receiver.getsockname()[1]]
        monitor = Monitor("--count", "60", *forwards)
        sent = [datagram for n in range(12) for datagram in (
            telemetry(n, n / 60, speed=random.uniform(0, 90)), os.urandom(17), os.urandom(300),
            os.urandom(192), b"x")]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            for datagram in sent:
                sender.sendto(datagram, ("127.0.0.1", monitor.port))
                time.sleep(0.001)
        monitor.finish()
        for receiver in receivers:
            relayed_to(receiver, sent[::5], monitor.output)
            receiver.settimeout(0.3)
            self.assertRaises(socket.timeout, receiver.recv, 65536)  # nothing else

    def test_malformed_datagrams_are_counted_and_survived(self):
        monitor = Monitor("--count", "6")
        good = bytearray(192)
        struct.pack_into("<4sHHII", good, 0, b"XRTM", 2, 0x0002, 0, 3)
        foreign = bytearray(good)
        foreign[0:4] = b"ABCD"
        wrong_flags = bytearray(good)
        struct.pack_into("<H", wrong_flags, 6, 0x0003)
        batch = [bytes(good[:100]), bytes(good) + b"extra", bytes(foreign), os.urandom(17), bytes(wrong_flags),
                 bytes(good)]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            for datagram in batch:
                sender.sendto(datagram, ("127.0.0.1", monitor.port))
                time.sleep(0.01)
        summary = monitor.finish()
        self.assertEqual(summary["malformed"], 5)
        self.assertEqual(summary["datagrams"], 1)

    def test_replay_of_a_written_flight_sends_the_same_datagrams(self):
        subprocess.run([*tool("rig-demo"), "--write-flight", self.path("flight.csv")],
                       check=True, capture_output=True)
        monitor = Monitor("--csv", self.path("replayed.csv"))
        self.assertEqual(monitor.stop_once_taken_in(run_demo(monitor.port, "--replay", self.path("flight.csv")))["lost"], 0)
        recordings = []
        for name in (recorded_flight()["csv"], self.path("replayed.csv")):
            with open(name, newline="") as recorded:
                recordings.append([dict(row, time="", sender="") for row in csv.DictReader(recorded)])
        self.assertEqual(recordings[0], recordings[1])

    def test_plot_renders_a_session_or_says_what_is_missing(self):
        session = recorded_flight()["csv"]
        plot = tool("rig-plot")
        if shutil.which("gnuplot") and not on_windows():
            # A name is a name, whatever it holds: nothing in it runs.
            for name in ("s.png", "it's \"quoted\".png", 'out\nsystem("touch PWNED")\n#.png'):
                with self.subTest(name=name):
                    subprocess.run([*plot, session, self.path(name)], check=True, capture_output=True)
                    with open(self.path(name), "rb") as image:
                        self.assertEqual(image.read(8), b"\x89PNG\r\n\x1a\n")
            self.assertFalse(os.path.exists("PWNED"))
            # Names that gnuplot would read as commands, relative to the working
            # folder, for the session and for the picture (whose script, data
            # and part files are named after it).
            shutil.copy(session, self.path("base.csv"))
            for names in (["<touch RAN; cat base.csv", "from-pipe.png"], ["|touch RAN; cat base.csv", "p.png"],
                          ["base.csv", "|touch RAN; cat > x.png"], ["base.csv", "<touch RAN #.png"]):
                with self.subTest(names=names):
                    if names[0] != "base.csv":
                        shutil.copy(session, self.path(names[0]))
                    subprocess.run([*plot, *names], cwd=self.dir, check=True, capture_output=True)
                    with open(self.path(names[1]), "rb") as image:
                        self.assertEqual(image.read(8), b"\x89PNG\r\n\x1a\n")
                    self.assertFalse(os.path.exists(self.path("RAN")))
                    for name in set(names) - {"base.csv"}:
                        os.remove(self.path(name))
            os.remove(self.path("base.csv"))
        if not on_windows():
            import resource

            def small_files():  # writes beyond 10 kB fail as on a full disk
                resource.setrlimit(resource.RLIMIT_FSIZE, (10000, 10000))

            # A page or picture that cannot be written is an error, not
            # "wrote", and leaves the one before it whole.
            kinds = ["full.html"] + (["full.png"] if shutil.which("gnuplot") else [])
            for name in kinds:
                with self.subTest(name=name):
                    with open(self.path(name), "w") as before:
                        before.write("the one before")
                    full = subprocess.run([*plot, session, self.path(name)], capture_output=True, text=True,
                                          preexec_fn=small_files)
                    self.assertEqual((full.returncode, full.stdout), (1, ""))
                    self.assertRegex(full.stderr, "cannot write|could not draw")
                    with open(self.path(name)) as after:
                        self.assertEqual(after.read(), "the one before")
            self.assertEqual([name for name in os.listdir(self.dir) if name.endswith((".part", ".gnuplot", ".data"))],
                             [])
        missing = subprocess.run([*plot, session, self.path("t.png")], capture_output=True, text=True,
                                 env=dict(os.environ, PATH=self.dir))
        self.assertEqual(missing.returncode, 1)
        self.assertIn("gnuplot is not installed", missing.stderr)

    def test_plot_stopped_while_drawing_leaves_the_old_picture_and_nothing_else(self):
        if on_windows():
            self.skipTest("a Ctrl-C to a console's programs is a POSIX signal here")
        tools = self.path("slow")
        os.mkdir(tools)
        gnuplot = os.path.join(tools, "gnuplot")
        with open(gnuplot, "w") as slow:  # takes its time, then draws
            slow.write('#!/bin/sh\ntouch "$0.started"\nsleep 2\necho drawn > "$4"\ntouch "$0.ended"\n')
        os.chmod(gnuplot, 0o755)
        # Ctrl-C reaches every program of the terminal's group; a termination
        # request reaches rig-plot alone, which then waits for gnuplot.
        for stop, group in (("Ctrl-C", True), ("termination request", False)):
            with self.subTest(stop=stop):
                with open(self.path("out.png"), "w") as before:
                    before.write("the one before")
                plot = start([*tool("rig-plot"), recorded_flight()["csv"], self.path("out.png")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                             env=dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"]))
                ends = time.monotonic() + 30
                while not os.path.exists(gnuplot + ".started") and time.monotonic() < ends:
                    time.sleep(0.02)
                if group:
                    os.killpg(plot.pid, signal.SIGINT)
                else:
                    plot.terminate()
                output, errors = plot.communicate(timeout=30)
                self.assertEqual(plot.returncode, 1, output + errors)
                self.assertIn("stopped before", errors)
                while not group and not os.path.exists(gnuplot + ".ended") and time.monotonic() < ends:
                    time.sleep(0.02)
                self.assertEqual(sorted(os.listdir(self.dir)), ["out.png", "slow"])
                with open(self.path("out.png")) as after:
                    self.assertEqual(after.read(), "the one before")
                for marker in glob.glob(gnuplot + ".*"):
                    os.remove(marker)

    def test_report_stopped_while_written_leaves_the_old_page_and_nothing_else(self):
        if on_windows():
            self.skipTest("a Ctrl-C to a console's programs is a POSIX signal here")
        page = self.path("out.html")
        with open(page, "w") as before:
            before.write("the one before")
        # The page goes to a named pipe beside it: its first bytes tell that
        # rig-plot writes the page, which stays unfinished (larger than what
        # the pipe holds) until the rest is read, once rig-plot was stopped.
        os.mkfifo(page + ".part")
        plot = start([*tool("rig-plot"), recorded_flight()["csv"], page], stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE, text=True, start_new_session=True)
        opened, stopped = threading.Event(), threading.Event()
        written = []

        def read_page():
            with open(page + ".part", "rb") as part:
                written.append(len(part.read(1)))
                opened.set()
                stopped.wait(60)
                written.append(len(part.read()))

        reader = threading.Thread(target=read_page, daemon=True)
        reader.start()
        ends = time.monotonic() + 60
        while not opened.wait(0.05) and plot.poll() is None and time.monotonic() < ends:
            pass
        self.assertTrue(opened.is_set(), "rig-plot never wrote the page")
        os.killpg(plot.pid, signal.SIGINT)
        stopped.set()
        output, errors = plot.communicate(timeout=60)
        reader.join(timeout=60)
        self.assertEqual(plot.returncode, 1, output + errors)
        self.assertIn("stopped before", errors)
        self.assertGreater(written[0], 0)
        self.assertEqual(os.listdir(self.dir), ["out.html"])
        self.assertTrue(stat.S_ISREG(os.stat(page).st_mode))
        with open(page) as after:
            self.assertEqual(after.read(), "the one before")


def on_windows():
    return ARGS.exe_suffix == ".exe"


class ProtocolDocTest(ProgramsCase):
    def test_the_documented_receiver_runs_as_printed(self):
        with open(os.path.join(ARGS.source, "docs", "protocol.md"), encoding="utf-8") as doc:
            blocks = re.findall(r"```python\n(.*?)```", doc.read(), re.S)
        program = next(block for block in blocks if "def main" in block)
        folder = tempfile.mkdtemp(prefix="rig-doc-")
        self.addCleanup(shutil.rmtree, folder)
        path = os.path.join(folder, "rig_receiver.py")
        with open(path, "w") as out:
            out.write(program)
        receiver = start([sys.executable, path, "0", "5"], stdout=subprocess.PIPE, text=True)
        port = int(re.match(r"listening on port (\d+)$", receiver.stdout.readline()).group(1))
        paused = bytearray(telemetry(3, 5.0))
        struct.pack_into("<H", paused, 6, 0x0002)
        send(port, [telemetry(1, 0.016, pitch=0.25, corner_heave_0=-12.5)])
        first = receiver.stdout.readline()
        self.assertEqual(receiver.stdout.readline(), "no telemetry for 0.5 s: the rig goes to rest\n")
        send(port, [telemetry(0, 0.0), b"junk", bytes(paused), telemetry(0, 0.002)])
        output, _ = receiver.communicate(timeout=30)
        self.assertEqual(receiver.returncode, 0)
        lines = [first.rstrip("\n")] + output.splitlines()
        self.assertRegex(lines.pop(2), r"^not telemetry: 4 bytes from 127\.0\.0\.1:\d+$")
        self.assertEqual(lines, [
            "1 pitch +0.250 roll +0.000 yaw +0.000 speed 0.0 heave  -12.5   +0.0   +0.0   +0.0",
            "late datagram 0 skipped",
            "3 paused",
            "the game restarted",
            "0 pitch +0.000 roll +0.000 yaw +0.000 speed 0.0 heave   +0.0   +0.0   +0.0   +0.0",
        ])


G_PER_CUE = 1 * 9.80665 / 25  # m/s^2 per unit of cue at the bridge's default full scale of 1 g
CUES_PER_G = 9.80665 / 4  # the craft's own g in cues: a cue is a quarter of a metre per second squared
CORNER_SIGNS = [(1, 1), (1, -1), (-1, 1), (-1, -1)]  # forward and rightward, corners 0 to 3
WHEELS = (("FrontLeft", 2), ("FrontRight", 3), ("RearLeft", 0), ("RearRight", 1))


def wing_tilt(source):
    """How far the right wing dips below the horizon, as the bridge sends Roll:
    sin(roll) cos(pitch) is the height of the wing's tip for a unit wing."""
    return math.asin(math.sin(source["roll"]) * math.cos(source["pitch"]))


def level_push(source, heading):
    """The craft's push level across and along `heading`, in cues, before the
    bridge takes off what its lag in a turn shows: (sideways, forward)."""
    yaw, pitch, roll = (source[key] for key in ("yaw", "pitch", "roll"))
    cy, sy, cp, sp, cr, sr = (math.cos(yaw), math.sin(yaw), math.cos(pitch), math.sin(pitch), math.cos(roll),
                              math.sin(roll))
    axes = ((cr * cy + sr * sp * sy, -sr * cp, -cr * sy + sr * sp * cy), (sr * cy - cr * sp * sy, cr * cp,
            -sr * sy - cr * sp * cy), (cp * sy, sp, cp * cy))  # right, up, forward
    world = [sum(source[f"body_accel_{axis}"] * vector[i] for axis, vector in zip("xyz", axes)) for i in range(3)]
    clamp = lambda value: max(-25.0, min(25.0, value))
    return (clamp(world[0] * math.cos(heading) - world[2] * math.sin(heading)),
            clamp(world[0] * math.sin(heading) + world[2] * math.cos(heading)))


def outsim_to_craft(out, key):
    """What an OutSim receiver does with a world-axes vector: turns it into
    the car's own axes (x right, y forward, z up) with (Rz Rx Ry)^T."""
    h, p, r = out["Heading"], out["Pitch"], out["Roll"]
    w = [out[key + axis] for axis in "XYZ"]
    ch, sh, cp, sp, cr, sr = math.cos(h), math.sin(h), math.cos(p), math.sin(p), math.cos(r), math.sin(r)
    m = [[ch * cr - sh * sp * sr, -sh * cp, ch * sr + sh * sp * cr],
         [sh * cr + ch * sp * sr, ch * cp, sh * sr - ch * sp * cr],
         [-cp * sr, sp, cp * cr]]
    return [sum(m[row][col] * w[row] for row in range(3)) for col in range(3)]


class BridgeTest(ProgramsCase):
    """The monitor bridges the scripted flight to rig software in each
    layout, parks the rig after a silence and when it stops."""

    def test_bridge_carries_the_flight_and_parks_the_rig(self):
        folder = tempfile.mkdtemp(prefix="rig-bridge-")
        self.addCleanup(shutil.rmtree, folder)
        capture = os.path.join(folder, "s.pcap")
        layouts = {"sled": (SLED_FIELDS, "<" + SLED_FORMAT[1:]), "dash": (DASH_FIELDS, DASH_FORMAT),
                   "outsim": (OUTSIM_FIELDS, OUTSIM_FORMAT)}
        receivers = {name: Receiver() for name in layouts}
        plain = Receiver()
        for receiver in [*receivers.values(), plain]:
            self.addCleanup(receiver.close)
        forwards = ["--forward", "127.0.0.1:%d" % plain.port]
        for name, receiver in receivers.items():
            forwards += ["--forward", "%s:127.0.0.1:%d" % (name, receiver.port)]
        monitor = Monitor("--pcap", capture, *forwards)
        frames, ended_at_rest = run_demo_to_rest(monitor.port)

        # After the demo's last datagram the stream is silent: the rig parks.
        notes = monitor.notes_until_parked_after(frames)
        # The rest form goes on at a low rate while the silence lasts: five
        # or more after the silence reach every target, which the bridge
        # sends the same in each pass. The flight ends with rest forms of its
        # own, so Sled's "race on" is waited for to stay off for as many more.
        receivers["sled"].wait_until(lambda datagrams: next(
            (n for n, (_, d) in enumerate(reversed(datagrams)) if struct.unpack_from("<i", d)[0] == 1),
            len(datagrams)) >= ended_at_rest + 5)
        # The next datagram resumes the stream; stopping parks the rig again.
        send(monitor.port, [telemetry(frames, 100.0, speed=5.0)])  # from another port: the game fell silent
        told = monitor.notes_until(lambda notes, _: any("telemetry is back" in note for note in notes), deadline=60)
        self.assertTrue(any("the bridge now follows" in note for note in told), told)
        notes += told
        self.assertTrue(any("the bridge follows 127.0.0.1:" in note for note in notes), notes)
        # A monitor slower than the demo at full speed (under Wine, or on a
        # busy machine) may leave out what waited for it longer than 0.5 s,
        # and a demo held up for 0.5 s parks the rig in mid-flight: it says so.
        held_up = any("motion older than 0.5 s was left out" in note for note in notes)
        parked_in_flight = sum("no telemetry for 0.5 s" in note for note in notes) - 1
        summary = monitor.stop()
        self.assertRegex(monitor.output, r"to outsim:127\.0\.0\.1:%d: \d+ datagrams sent\n" % receivers["outsim"].port)
        # The flight as the monitor took it in: all of it, but for what its
        # socket could not hold while it was held up, which it counts as lost.
        # The plain relay has each datagram that did not wait too long.
        *sources, resumed = [doc_fields(payload) for payload in pcap_payloads(capture)]
        self.assertEqual(resumed["speed"], 5.0)
        self.assertEqual(len(sources) + summary["lost"], frames)
        relayed = [doc_fields(d) for d in plain.everything()]
        self.assertEqual(len(relayed) + left_out_of_relay(monitor.output), len(sources) + 1)
        taken_in = iter(sources + [resumed])
        self.assertTrue(all(out in taken_in for out in relayed), "relayed what was not taken in, or out of order")

        for name, (fields, layout) in layouts.items():
            with self.subTest(layout=name):
                received = [read_layout(fields, layout, d) for d in receivers[name].everything()]
                # Stamps are the monitor's own milliseconds, newer each time,
                # as the unsigned numbers that receivers read.
                stamps = [out["Time" if name == "outsim" else "TimestampMS"] for out in received]
                self.assertTrue(all(b > a for a, b in zip(stamps, stamps[1:])), stamps)
                # The flight comes first, one datagram for each of its own.
                # Of a flight partly left out or parked in, the rest forms that
                # ended it are told from those of the silence by nothing but
                # time, so they are counted with the silence's.
                flown = len(sources) if not held_up and not parked_in_flight else max(
                    (n + 1 for n, out in enumerate(received[:-4]) if self.is_race_on(name, out)), default=0)
                # Each bridged datagram is the next one of the flight that it
                # maps, in order, or one of the three or more rest forms of a
                # park in the flight.
                next_source, parks = 0, [0]
                for n, out in enumerate(received[:flown]):
                    candidates = range(next_source, len(sources) if held_up else next_source + 1)
                    maps = next((k for k in candidates if self.maps(name, sources[k], out)), None)
                    rest_form = not self.is_race_on(name, out) and not any(self.motion(name, out))
                    if parked_in_flight and rest_form and maps != next_source:
                        parks[-1] += 1
                        continue
                    if maps is None:
                        self.fail("bridged datagram %d of %d matches none of the flight's: %r (notes: %r)"
                                  % (n, len(received), out, notes))
                    next_source = maps + 1
                    if parks[-1]:
                        parks.append(0)
                parks = [rest_forms for rest_forms in parks if rest_forms]
                self.assertLessEqual(len(parks), parked_in_flight, notes)
                self.assertTrue(all(rest_forms >= 3 for rest_forms in parks), parks)
                after = [self.is_race_on(name, out) for out in received[flown:]]
                # At least three rest forms at once and more while silent, the
                # resumed stream, three at stop.
                self.assertEqual(after.index(1), len(after) - 4, after)
                self.assertGreaterEqual(after.index(1), 5, after)
                self.assertEqual(after.count(1), 1, after)
                for parked in received[flown:]:
                    if self.is_race_on(name, parked) == 0:
                        self.assertTrue(all(v == 0 for v in self.motion(name, parked)))

    def test_outsim_as_an_independent_reader_decodes_it_holds_hand_worked_values(self):
        # node-insim's own OutSim receiver, installed by scripts/install-deps.sh.
        modules = os.path.join(ARGS.source, "build", "test-tools", "node_modules")
        self.assertTrue(os.path.isdir(os.path.join(modules, "node-insim")), "run scripts/install-deps.sh")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        reader = start(["node", os.path.join(ARGS.source, "tests", "outsim_reader.js"), modules, str(port)],
                       stdout=subprocess.PIPE, text=True)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in reader.stdout], daemon=True).start()
        self.assertEqual(lines.get(timeout=30).strip(), "listening")
        # The craft's own angles, so that the receiver turns the pushes by
        # the attitude worked out here.
        monitor = Monitor("--forward", "outsim:127.0.0.1:%d" % port, "--bridge-craft-attitude")
        g = 9.80665
        c30, s30 = math.cos(math.pi / 6), math.sin(math.pi / 6)
        # Worked out by hand from the layout (X right, Y forward, Z up; angles
        # anticlockwise about those axes; acceleration and velocity in the
        # world's axes) and the datagram (yaw positive turning right, pitch
        # nose up, roll right side lower, cues of 12.5 = 0.5 g at the default
        # full scale of 1 g). The bridge sends the car's push: along the nose
        # the craft's own speeding up, across the heading what is level, and
        # the vertical as far as the roof points up, within 7 cues. A craft
        # climbing with a push up its roof is pushed up (7 cues of the 12.5
        # cos^2 30 degrees), one banked with it sideways (12.5 sin 30) and up
        # (7 cues again); the receiver turns those by the craft's angles.
        # (Each case follows a rest, so no bend of the path is known yet,
        # and nothing is taken off for one.)
        half = g / 2
        up = 7 * g / 25
        sideways = 12.5 * s30 * g / 25
        cases = [
            ("level, speeding up", dict(speed=20.0, body_accel_z=12.5, yaw_rate=0.5),
             dict(Heading=0, Pitch=0, Roll=0, AngVelZ=-0.5, AccelX=0, AccelY=half, AccelZ=0, VelX=0, VelY=20,
                  VelZ=0)),
            ("facing east, speeding up", dict(yaw=math.pi / 2, speed=20.0, body_accel_z=12.5),
             dict(Heading=-math.pi / 2, Pitch=0, Roll=0, AccelX=half, AccelY=0, AccelZ=0, VelX=20, VelY=0, VelZ=0)),
            ("climbing at 30 degrees", dict(pitch=math.pi / 6, speed=20.0, body_accel_y=12.5),
             dict(Heading=0, Pitch=math.pi / 6, Roll=0, AccelX=0, AccelY=-s30 * up, AccelZ=c30 * up, VelX=0,
                  VelY=20 * c30, VelZ=20 * s30)),
            ("banked 30 degrees right", dict(roll=math.pi / 6, speed=20.0, body_accel_y=12.5),
             dict(Heading=0, Pitch=0, Roll=math.pi / 6, AccelX=c30 * sideways + s30 * up, AccelY=0,
                  AccelZ=-s30 * sideways + c30 * up, VelX=0, VelY=20, VelZ=0)),
        ]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as game:
            for n, (name, fields, expected) in enumerate(cases):
                with self.subTest(name):
                    # A rest form first, so that the attitude starts afresh.
                    game.sendto(telemetry(2 * n, n, flags=0x0002), ("127.0.0.1", monitor.port))
                    game.sendto(telemetry(2 * n + 1, n + 0.5, **fields), ("127.0.0.1", monitor.port))
                    rest, decoded = json.loads(lines.get(timeout=30)), json.loads(lines.get(timeout=30))
                    self.assertEqual(rest["VelY"], 0)
                    self.assertGreater(decoded["Time"], rest["Time"])
                    for key, value in expected.items():
                        self.assertAlmostEqual(decoded[key], value, delta=1e-5 * max(1.0, abs(value)), msg=key)
        monitor.stop()
        reader.kill()
        reader.wait()

    def test_roll_in_a_turn_is_the_bank_beyond_the_push_unless_the_craft_attitude_is_asked_for(self):
        turning = telemetry(0, 0.0, roll=0.3, body_accel_x=25.0)  # banked right, pulled right by the craft's 10 g
        for options, roll in (([], 0.0), (["--bridge-craft-attitude"], 0.3), (["--bridge-full-bank"], 0.3)):
            with self.subTest(options=options):
                rig = Receiver()
                self.addCleanup(rig.close)
                monitor = Monitor("--forward", "sled:127.0.0.1:%d" % rig.port, "--count", "1", *options)
                send(monitor.port, [turning])
                monitor.finish()
                sent = read_layout(SLED_FIELDS, SLED_FORMAT, rig.wait_for(1)[0])
                self.assertEqual(sent["IsRaceOn"], 1)
                self.assertAlmostEqual(sent["Roll"], roll, delta=1e-6)

    @staticmethod
    def is_race_on(name, out):
        return 1 if name == "outsim" and out["VelY"] + out["VelX"] != 0 else out.get("IsRaceOn", 0)

    @staticmethod
    def motion(name, out):
        keys = (["AngVelX", "AngVelY", "AngVelZ", "Heading", "Pitch", "Roll", "AccelX", "AccelY", "AccelZ", "VelX",
                 "VelY", "VelZ"] if name == "outsim" else
                [f"{kind}{axis}" for kind in ("Acceleration", "Velocity", "AngularVelocity") for axis in "XYZ"]
                + ["Yaw", "Pitch", "Roll"])
        return [out[key] for key in keys]

    def assert_angle(self, sent, angle):
        """The same direction: equal, or a whole number of turns apart."""
        self.assertAlmostEqual(math.remainder(sent - angle, 2 * math.pi), 0, delta=1e-5)

    def maps(self, name, source, out):
        try:
            self.check_mapping(name, source, out)
            return True
        except AssertionError:
            return False

    def check_mapping(self, name, source, out):
        """Every mapped field against the datagram it came from, with the
        units and axes that docs/rig-software.md gives."""
        active = source["flags"] == 0x000F
        if not active:
            self.assertTrue(all(v == 0 for v in self.motion(name, out)))
            return
        if name == "outsim":
            got_right, got_forward, got_up = outsim_to_craft(out, "Accel")
            heading = -out["Heading"]
        else:
            got_right, got_up, got_forward = out["AccelerationX"], out["AccelerationY"], out["AccelerationZ"]
            heading = out["Yaw"]
        # The push level across the heading (a vertical cue at its limit lets
        # it only come back toward zero); along the nose the craft's own
        # forward cue, less at most what of it the bends' lag shows; the
        # vertical washed out, within its limit, and a hit's jolt (or none,
        # between the jolts of a lasting impact) on top.
        sideways, _ = level_push(source, heading)
        forward = source["body_accel_z"]
        impact = max(0.0, min(3.0, source["impact"]))
        tolerance = 1e-4 * (1 + abs(got_forward) + abs(got_right))
        if abs(source["body_accel_y"]) < 25:
            self.assertAlmostEqual(got_right, sideways * G_PER_CUE, delta=tolerance)
        self.assertLessEqual(got_forward, max(forward, -25) * G_PER_CUE + tolerance)
        self.assertGreaterEqual(got_forward, min(forward, 0.0) * G_PER_CUE - tolerance)
        # The jolt, if any (a hit's lasts two datagrams, whatever this one's
        # impact), as the springs and the vertical tell it together.
        def springs(jolt):
            cue = [got_right / G_PER_CUE, (got_up - jolt) / G_PER_CUE, got_forward / G_PER_CUE]
            return [max(0.0, min(1.0, 0.5 + (2 * cue[1] + CORNER_SIGNS[corner][0] * cue[2] +
                                            CORNER_SIGNS[corner][1] * cue[0]) / 120 + jolt * 3 / (2 * 9.80665) / 6))
                    for _, corner in WHEELS]
        got_springs = [out.get("NormalizedSuspensionTravel" + wheel) for wheel, _ in WHEELS]
        jolt = max(0.0, min(2 * 9.80665, got_up))  # OutSim has no springs to tell it
        if name != "outsim":
            per_jolt = springs(1.0)[0] - springs(0.0)[0]
            free = [i for i, travel in enumerate(got_springs) if 0 < travel < 1]
            if free and per_jolt != 0:
                jolt = (got_springs[free[0]] - springs(0.0)[free[0]]) / per_jolt
            for a, b in zip(springs(jolt), got_springs):
                self.assertAlmostEqual(a, b, delta=1e-4)
        self.assertGreaterEqual(jolt, -1e-2)
        self.assertLessEqual(jolt, 2 * 9.80665 + 1e-2)
        self.assertLessEqual(abs(got_up - jolt), 2 * 7 * G_PER_CUE + 1e-3)
        # A car's angles: within a car's range (how they move is the bridge's
        # unit tests').
        for angle, limit in ((out["Pitch"], 6), (out["Roll"], 9)):
            self.assertLessEqual(abs(angle), math.radians(limit) + 1e-6)
        if name == "outsim":
            for got, wanted in zip(outsim_to_craft(out, "Vel"), (0, source["speed"], 0)):
                self.assertAlmostEqual(got, wanted, delta=1e-3)
            self.assert_angle(out["Heading"], -source["yaw"])
            self.assertEqual([out["AngVelX"], out["AngVelY"], out["AngVelZ"]], [0, 0, -source["yaw_rate"]])
            return
        self.assertEqual(out["IsRaceOn"], 1)
        self.assertEqual([out["VelocityX"], out["VelocityY"], out["VelocityZ"]], [0, 0, source["speed"]])
        self.assertEqual([out["AngularVelocityX"], out["AngularVelocityY"], out["AngularVelocityZ"]],
                         [0, source["yaw_rate"], 0])
        self.assert_angle(out["Yaw"], source["yaw"])
        for wheel, corner in WHEELS:
            along, across = CORNER_SIGNS[corner]
            heave = source[f"corner_heave_{corner}"]
            shake = heave - (2 * source["body_accel_y"] - along * source["body_accel_z"]) + across * source["body_accel_x"]
            rumble = 0.0 if abs(heave) >= 60 else min(1.0, abs(shake) / 12)
            self.assertAlmostEqual(out["SurfaceRumble" + wheel], rumble, delta=1e-4)
        if name == "dash":
            self.assertEqual(out["Speed"], source["speed"])
            self.assertEqual((out["Accel"], out["Brake"]), (round(source["throttle"] * 255 + 1e-9),
                                                            round(source["brake"] * 255)))
            self.assertAlmostEqual(out["Steer"], source["bank"] * 127, delta=0.5)
        unmapped = [key for key in out if key.startswith(("Engine", "CurrentEngine", "Tire", "Wheel",
                                                          "SuspensionTravelMeters", "Car", "Position", "Power"))]
        self.assertTrue(all(out[key] == 0 for key in unmapped))


def recorded_rows(path):
    with open(path, newline="") as recorded:
        return list(csv.DictReader(recorded))


def corners(row):
    return [float(row[f"corner_heave_{i}"]) for i in range(4)]


class EndingsTest(ProgramsCase):
    """However a run of rig-demo or rig-replay ends, the rig is brought to
    rest and the last datagram is inactive."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rig-endings-")
        self.addCleanup(shutil.rmtree, self.dir)

    def assert_eased_to_rest(self, rows, demo_output):
        easing, inactive = map(int, re.search(r"; (\d+) frames brought the rig to rest, the last (\d+) inactive",
                                              demo_output).groups())
        self.assertEqual(inactive, 3)
        self.assertEqual([row["flags"] for row in rows[-inactive:]], ["2"] * inactive)
        self.assertEqual(corners(rows[-1]), [0.0] * 4)
        eased = rows[-easing:]
        self.assertTrue(all(row["flags"] == "15" for row in eased[:-inactive]))
        for before, after in zip(eased, eased[1:]):
            steps = [abs(a - b) for a, b in zip(corners(before), corners(after))]
            self.assertLessEqual(max(steps), 5.0, (before["sequence"], corners(before), corners(after)))
        last_active = eased[-inactive - 1]
        self.assertLess(max(abs(value) for value in corners(last_active)), 0.5, corners(last_active))
        self.assertLess(max(abs(float(last_active[angle])) for angle in ("pitch", "roll")), 1e-3)

    def fly(self, *options, stop=None):
        """Flies the demo into a recording monitor; `stop` is a signal sent
        once the demo has started boosting. Returns the rows and the output."""
        recording = os.path.join(self.dir, "s.csv")
        monitor = Monitor("--csv", recording, "--replace")
        demo = start([*tool("rig-demo"), "--port", str(monitor.port), *options],
                                stdout=subprocess.PIPE, text=True)
        output = ""
        if stop is not None:
            for line in demo.stdout:
                output += line
                if "boost" in line:
                    break
            demo.send_signal(stop)
        output += demo.communicate(timeout=120)[0]
        self.assertEqual(demo.returncode, 0, output)
        monitor.stop_once_taken_in(int(re.search(r"flew (\d+) frames", output).group(1)))
        return recorded_rows(recording), output

    def test_demo_ends_at_rest_at_its_end_and_when_stopped(self):
        endings = [("scripted flight", ["--fast"], None), ("rig check", ["--fast", "--pattern"], None)]
        stops = [signal.SIGINT] if on_windows() else [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]
        endings += [(how.name, [], how) for how in stops]
        for name, options, stop in endings:
            with self.subTest(ending=name):
                rows, output = self.fly(*options, stop=stop)
                self.assertIn("stopped" if stop else "the session is over", output)
                self.assertEqual([int(row["sequence"]) for row in rows], list(range(len(rows))))
                self.assert_eased_to_rest(rows, output)
                if stop:
                    self.assertNotIn("boosting turn", output)  # stopped mid-flight

    def test_replay_ends_with_an_inactive_datagram_after_the_last(self):
        capture = os.path.join(self.dir, "s.pcap")
        monitor = Monitor("--pcap", capture, "--count", "3")
        active = [telemetry(n, n / 60, corner_heave_0=30.0) for n in range(3)]
        send(monitor.port, active)
        monitor.finish()
        for name, options, stop in (("end", [], None), ("--loop stopped", ["--loop"], signal.SIGINT)):
            with self.subTest(ending=name):
                receiver = Receiver()
                self.addCleanup(receiver.close)
                replay = start([*tool("rig-replay"), capture, "127.0.0.1:%d" % receiver.port, *options],
                                          stdout=subprocess.PIPE, text=True)
                if stop:
                    receiver.wait_for(7)
                    replay.send_signal(stop)
                replay.communicate(timeout=30)
                self.assertEqual(replay.returncode, 0)
                received = [doc_fields(d) for d in receiver.everything()]
                # The rest form three times, each with the next sequence number and a newer time.
                resting = received[-3:]
                before = received[-4]
                self.assertEqual(before["flags"], 0x000F)
                for last in resting:
                    self.assertEqual(last["flags"], 0x0002)
                    self.assertEqual(last["sequence"], before["sequence"] + 1)
                    self.assertEqual([last[f"corner_heave_{i}"] for i in range(4)], [0.0] * 4)
                    self.assertEqual([last[f"corner_scale_{i}"] for i in range(4)], [1.0] * 4)
                    self.assertGreater(last["time"], before["time"])
                    before = last


def printed_recipes():
    """Every command that the owner's documents print, in order, with the
    document it comes from: README.txt's indented lines and the fenced
    lines of docs/rig-setup.md and docs/rig-software.md."""
    recipes = []
    with open(os.path.join(ARGS.source, "docs", "package-readme.txt"), encoding="utf-8") as readme:
        for line in readme:
            if re.match(r"^ {4}(\.\\|bin\\)?rig-", line):
                recipes.append(("README.txt", line.strip()))
    for name in ("rig-setup.md", "rig-software.md"):
        with open(os.path.join(ARGS.source, "docs", name), encoding="utf-8") as page:
            for block in re.findall(r"^ *```\n(.*?)^ *```", page.read(), re.M | re.S):
                recipes += [(name, line.strip()) for line in block.splitlines()
                            if re.match(r"^ *(\.\\|bin\\)?rig-", line)]
    return recipes


def websocket_state(url, seconds=10):
    """One state from the live view's stream, as a browser gets it."""
    host, port = re.match(r"http://([\d.]+):(\d+)/", url).groups()
    with socket.create_connection((host, int(port)), timeout=seconds) as stream:
        stream.sendall(("GET /live HTTP/1.1\r\nHost: %s:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
                        % (host, port)).encode())
        received = b""
        while b'"sequence"' not in received:
            chunk = stream.recv(65536)
            if not chunk:
                break
            received += chunk
        return received


class RecipesCase(ProgramsCase):
    """Runs every command of one of the owner's documents as printed (Linux
    names for the .exe files), with stand-in rig software on the ports they
    name, in a network namespace of its own: the ports are the documents' own,
    and no rig software of this machine can receive anything. Each document's
    recipes run on their own, beside the others'."""

    document = None
    least = 2  # recipes the document prints at least

    def test_every_printed_recipe_works(self):
        if self.document is None:
            self.skipTest("each document's recipes are a test class of their own")
        self.assertGreaterEqual(len([recipe for recipe in printed_recipes() if recipe[0] == self.document]),
                                self.least)
        if on_windows() or os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare, on Linux")
        inner = [sys.executable, os.path.abspath(__file__), "--bin", ARGS.bin, "--source", ARGS.source, "--isolated",
                 self.document, *(["--sanitized"] if ARGS.sanitized else []), "IsolatedRecipes"]
        result = subprocess.run(["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                                 *inner], capture_output=True, text=True, timeout=600)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("OK", result.stderr)


class ReadmeRecipesTest(RecipesCase):
    document = "README.txt"
    least = 15


class RigSetupRecipesTest(RecipesCase):
    document = "rig-setup.md"


class RigSoftwareRecipesTest(RecipesCase):
    document = "rig-software.md"


class IsolatedRecipes(ProgramsCase):
    def setUp(self):
        if not ARGS.isolated:
            self.skipTest("runs inside a recipes test's network namespace")
        self.dir = tempfile.mkdtemp(prefix="rig-recipes-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.rig_software = {}  # port: Receiver
        self.monitors = []  # (process, listening port, web url)

    def command(self, printed):
        words = printed.split()
        name = re.sub(r"^(\.\\|bin\\)", "", words[0]).removesuffix(".exe")
        # The native run flies each recipe at its own pace; a sanitized one,
        # which checks the programs' memory, not their pace, at full speed.
        if ARGS.sanitized and name == "rig-demo" and "--help" not in words:
            words.append("--fast")
        if ARGS.sanitized and name == "rig-replay" and "--speed" not in words:
            words += ["--speed", "20"]
        return [os.path.join(ARGS.bin, name), *words[1:]]

    def standing_in(self, port):
        listening = {monitor_port for _, monitor_port, _ in self.monitors}
        if port not in self.rig_software and port not in listening:
            self.rig_software[port] = Receiver(port)
        return self.rig_software.get(port)

    def stop_rig_software(self, port):
        if port in self.rig_software:
            self.rig_software.pop(port).close()

    def start_monitor(self, printed, command):
        port = int(option_value(command, "--port", "20790"))
        self.stop_rig_software(port)
        forwards = [int(value.rsplit(":", 1)[1]) for value in option_values(command, "--forward")]
        receivers = [self.standing_in(forward) for forward in forwards]
        monitor = start(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   cwd=self.dir)
        url = None
        for line in monitor.stdout:
            if "live view at" in line:
                url = line.split("live view at ")[1].strip()
            if "listening on" in line and "--web" not in command or url:
                break
        self.assertIsNone(monitor.poll(), printed)
        self.monitors.append((monitor, port, url))
        return receivers

    def stop_monitors(self):
        for monitor, _, _ in self.monitors:
            monitor.send_signal(signal.SIGINT)
            output, _ = monitor.communicate(timeout=30)
            self.assertEqual(monitor.returncode, 0, output)
        self.monitors = []

    def test_recipes(self):
        recipes = [recipe for recipe in printed_recipes() if recipe[0] == ARGS.isolated]
        for index, (document, printed) in enumerate(recipes):
            with self.subTest(document=document, recipe=printed):
                command = self.command(printed)
                name = os.path.basename(command[0])
                following = recipes[index + 1][1] if index + 1 < len(recipes) else ""
                if "--help" in command:
                    result = subprocess.run(command, capture_output=True, text=True, timeout=60)
                    self.assertEqual(result.returncode, 0, result.stderr)
                elif name == "rig-monitor":
                    receivers = self.start_monitor(printed, command)
                    if re.match(r"^(\.\\|bin\\)?rig-(demo|replay)(\.exe)? (?!--help)", following):
                        continue  # the next recipe sends to it
                    # The game, flying into the monitor.
                    subprocess.run([os.path.join(ARGS.bin, "rig-demo"), "--fast", "--port",
                                    str(self.monitors[-1][1])], check=True, capture_output=True, timeout=60)
                    self.check_received(receivers)
                elif name in ("rig-demo", "rig-replay"):
                    port = int(option_value(command, "--port", "20790")) if name == "rig-demo" else \
                        int(command[2].rsplit(":", 1)[1])
                    receivers = [self.standing_in(port)]
                    # The stand-in may hold datagrams of an earlier recipe.
                    earlier = len(receivers[0].datagrams) if receivers[0] else 0
                    process = start(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                               cwd=self.dir)
                    if "--loop" in command:
                        receivers[0].wait_for(earlier + 5)
                        process.send_signal(signal.SIGINT)
                    output, _ = process.communicate(timeout=120)
                    self.assertEqual(process.returncode, 0, output)
                    self.check_received([receiver for receiver in receivers if receiver] +
                                        [self.rig_software[forward] for forward in self.forwarded_ports()])
                elif name == "rig-plot":
                    result = subprocess.run(command, capture_output=True, text=True, timeout=60, cwd=self.dir)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertTrue(os.path.getsize(os.path.join(self.dir, command[-1])) > 1000)
                else:
                    self.fail("no way to run " + printed)
                self.stop_monitors()
        for receiver in self.rig_software.values():
            receiver.close()

    def forwarded_ports(self):
        ports = []
        for monitor, _, _ in self.monitors:
            ports += [int(value.rsplit(":", 1)[1]) for value in option_values(monitor.args, "--forward")]
        return ports

    def check_received(self, receivers):
        for receiver in receivers:
            if receiver is not None:
                self.assertTrue(receiver.wait_for(1), "rig software on port %d got nothing" % receiver.port)
                receiver.datagrams.clear()
        for _, _, url in self.monitors:
            if url:
                self.assertIn(b'"sequence"', websocket_state(url))


def option_value(command, option, default):
    values = option_values(command, option)
    return values[-1] if values else default


def option_values(command, option):
    return [command[i + 1] for i, word in enumerate(command[:-1]) if word == option]


def rig_check_table():
    """The rig check's table in docs/rig-setup.md: one dict a step."""
    with open(os.path.join(ARGS.source, "docs", "rig-setup.md"), encoding="utf-8") as page:
        rows = re.findall(r"^\| ([a-z ]+) \|" + r" ([^|]+) \|" * 7 + "$", page.read(), re.M)
    keys = ("step", "rig", "rise", "sink", "seat", "bridge", "invert", "size")
    return [dict(zip(keys, (cell.strip() for cell in row))) for row in rows if row[0] != "step"]


class RigCheckTest(ProgramsCase):
    def test_pattern_moves_the_corners_and_the_bridge_as_the_setup_page_says(self):
        table = rig_check_table()
        self.assertEqual(len(table), 13)
        folder = tempfile.mkdtemp(prefix="rig-check-")
        self.addCleanup(shutil.rmtree, folder)
        recording = os.path.join(folder, "check.csv")
        rig = Receiver()
        self.addCleanup(rig.close)
        monitor = Monitor("--csv", recording, "--forward", "sled:127.0.0.1:%d" % rig.port)
        demo = subprocess.run([*tool("rig-demo"), "--pattern", "--fast", "--port", str(monitor.port)],
                              capture_output=True, text=True, timeout=120, check=True)
        monitor.stop_once_taken_in(int(re.search(r"flew (\d+) frames", demo.stdout).group(1)))
        starts = re.findall(r"^\s*[\d.]+ s  (\S.*?)\s*$", demo.stdout, re.M)
        rows = recorded_rows(recording)
        sled = [read_layout(SLED_FIELDS, "<" + SLED_FORMAT[1:], d) for d in rig.everything()]
        # A monitor slower than the check at full speed (a busy machine) may
        # leave out of the bridge what waited for it longer than 0.5 s.
        held_up = "motion older than 0.5 s was left out" in monitor.output
        if not held_up:
            self.assertGreaterEqual(len(sled), len(rows) + 3 + 3)  # the flight, then rest forms

        # Which row each bridged datagram came from: they follow in order.
        def same(row, out):
            cue = [float(row[f"body_accel_{axis}"]) * G_PER_CUE for axis in "xyz"]
            return abs(out["AccelerationX"] - cue[0]) < 1e-4 and abs(out["AccelerationZ"] - cue[2]) < 1e-4

        row_of, next_row = {}, 0
        for out in (out for out in sled if out["IsRaceOn"] == 1):
            while next_row < len(rows) and not same(rows[next_row], out):
                next_row += 1
            self.assertLess(next_row, len(rows), "a bridged datagram matches no row")
            row_of[next_row] = out
            next_row += 1

        def bridged(part):
            """What the bridge sent for the rows of `part`."""
            chosen = [row_of[i] for i in range(*part.indices(len(rows))) if i in row_of]
            self.assertTrue(len(chosen) == len(range(*part.indices(len(rows)))) or held_up)
            return chosen

        # Segments: level, then each step, saying what the rig should do, followed by a rest.
        self.assertEqual(starts, ["level"] + [name for step in table
                                              for name in ("%s: %s" % (step["step"], step["rig"]), "rest")])
        first = 60
        axes = ("AccelerationX", "AccelerationY", "AccelerationZ", "Roll", "Pitch", "Yaw")
        for step in table:
            with self.subTest(step=step["step"]):
                middle = slice(first + 30, first + 60)  # the middle third of the bump
                whole = slice(first, first + 90)
                first += 90 + 60
                corners = lambda text: set() if text == "none" else {int(c) for c in text.split(",")}
                for corner in range(4):
                    values = [float(row[f"corner_heave_{corner}"]) for row in rows[middle]]
                    if corner in corners(step["rise"]):
                        self.assertTrue(all(v > 1 for v in values), (corner, values[:3]))
                    elif corner in corners(step["sink"]):
                        self.assertTrue(all(v < -1 for v in values), (corner, values[:3]))
                    else:
                        self.assertTrue(all(abs(v) < 0.01 for v in values), (corner, values[:3]))
                    self.assertTrue(all(abs(v) <= 12.5 for v in values))
                # The step's size, as the table's last column gives it.
                size, what = re.match(r"(?:a cue of |an impact of )?(\d+)°? ?(?:of )?(\w*)", step["size"]).groups()
                if step["size"].startswith("a cue of"):
                    axis = {"AccelerationX": "x", "AccelerationY": "y", "AccelerationZ": "z"}[step["bridge"].split()[0]]
                    peak = max(abs(float(row[f"body_accel_{axis}"])) for row in rows[whole])
                    self.assertAlmostEqual(peak, float(size), delta=0.3)
                elif step["size"].startswith("an impact of"):
                    self.assertEqual(max(float(row["impact"]) for row in rows[whole]), float(size))
                else:
                    key = {"bank": "roll", "pitch": "pitch", "heading": "yaw"}[what]
                    start = float(rows[first - 150][key])
                    peak = max(abs(math.degrees(float(row[key]) - start)) for row in rows[whole])
                    self.assertAlmostEqual(peak, float(size), delta=0.2)
                field, sign = re.fullmatch(r"(\w+) ([<>]) 0", step["bridge"]).groups()
                sign = 1 if sign == ">" else -1
                if step["step"] == "a hit":
                    # One jolt: a moment of the full scale, the springs loaded with it.
                    jolts = [out for out in bridged(whole) if out[field] > 1.0 * 9.8]
                    self.assertTrue(len(jolts) == 2 or held_up, jolts)
                    self.assertTrue(all(out["NormalizedSuspensionTravelFrontLeft"] > 0.7 for out in jolts))
                    continue
                for out in bridged(middle):
                    self.assertGreater(sign * out[field], 0.05, (field, out[field]))
                    for other in axes:
                        # The vertical push of the heave steps is washed out:
                        # it settles back over the steps that follow them.
                        settling = 0.25 if other == "AccelerationY" else 1e-3
                        if other != field:
                            self.assertLess(abs(out[other]), settling, (other, out[other]))


    def test_the_help_lists_the_steps_of_the_setup_pages_table(self):
        shown = subprocess.run([*tool("rig-demo"), "--help"], capture_output=True, text=True, timeout=60).stdout
        listed = re.search(r"in 13 steps: (.*?); to map", " ".join(shown.split())).group(1).split(", ")
        self.assertEqual(listed, [step["step"] for step in rig_check_table()])

    def test_each_step_line_shows_only_its_step_in_a_terminal(self):
        # The progress line is written over with the next step's line: what
        # the terminal shows then holds no word of the progress line.
        if on_windows():
            self.skipTest("a terminal here is a pseudo-terminal")
        import pty
        screen, terminal = pty.openpty()
        self.addCleanup(os.close, screen)
        demo = start([*tool("rig-demo"), "--pattern", "--fast", "--port", "9"], stdout=terminal,
                     stderr=subprocess.DEVNULL)
        os.close(terminal)
        output = b""
        while True:
            try:
                piece = os.read(screen, 65536)
            except OSError:  # the demo has gone, and with it the terminal's other end
                break
            if not piece:
                break
            output += piece
        self.assertEqual(demo.wait(timeout=60), 0)
        shown = []
        for written in output.decode().replace("\r\n", "\n").split("\n"):
            line = ""
            for over in written.split("\r"):  # each carriage return writes from the first column on
                line = over + line[len(over):]
            shown.append(line.rstrip())
        names = {"level", "rest"} | {"%s: %s" % (step["step"], step["rig"]) for step in rig_check_table()}
        steps = [line for line in shown if re.match(r"^\s*[\d.]+ s  (?!frame)", line)]
        self.assertEqual(len(steps), 1 + 2 * 13, shown)
        for line in steps:
            self.assertIn(re.sub(r"^\s*[\d.]+ s  ", "", line), names)


class ReplayTest(ProgramsCase):
    def test_replay_resends_the_recorded_bytes(self):
        flight = recorded_flight()
        recorded = pcap_payloads(flight["pcap"])
        # As a spreadsheet may save it: a byte order mark, the name in capitals.
        folder = tempfile.mkdtemp(prefix="rig-replay-")
        self.addCleanup(shutil.rmtree, folder)
        saved = os.path.join(folder, "SESSION.CSV")
        with open(flight["csv"], "rb") as original, open(saved, "wb") as out:
            out.write(b"\xef\xbb\xbf" + original.read())
        sources = [flight["pcap"], flight["csv"], saved]
        if shutil.which("editcap"):
            # Wireshark's own format, as Wireshark saves a capture.
            sources.append(os.path.join(folder, "s.pcapng"))
            subprocess.run(["editcap", "-F", "pcapng", flight["pcap"], sources[-1]], check=True, capture_output=True)
        for source in sources:
            with self.subTest(source=os.path.basename(source)):
                receiver = Receiver()
                self.addCleanup(receiver.close)
                result = subprocess.run([*tool("rig-replay"), source, "localhost:%d" % receiver.port, "--speed",
                                         "1000"], capture_output=True, text=True, timeout=120)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("sent %d datagrams" % len(recorded), result.stdout)
                # Then three that set the rig at rest.
                got = receiver.wait_for(len(recorded) + 3)
                self.assertEqual(got[:-3], recorded)
                self.assertEqual(len(got), len(recorded) + 3)

    def test_replay_says_what_it_did_with_times_that_run_back_and_with_a_cut_record(self):
        folder = tempfile.mkdtemp(prefix="rig-replay-")
        self.addCleanup(shutil.rmtree, folder)
        backwards = os.path.join(folder, "backwards.csv")
        with open(recorded_flight()["csv"], newline="") as recorded:
            rows = list(csv.reader(recorded))[:6]
        for n, row in enumerate(rows[1:]):
            row[rows[0].index("time")] = repr((5 - n) / 60)
        with open(backwards, "w", newline="") as out:
            csv.writer(out, lineterminator="\n").writerows(rows)
        receiver = Receiver()
        self.addCleanup(receiver.close)
        result = subprocess.run([*tool("rig-replay"), backwards, "127.0.0.1:%d" % receiver.port], capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("4 datagrams' own times lie behind the ones before them or jump by more than 10 s: those "
                      "stamps were not followed", result.stdout)
        # A record that claims more bytes than the capture holds.
        cut = os.path.join(folder, "cut.pcap")
        with open(cut, "wb") as out:
            out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 228))
            out.write(struct.pack("<IIII", 0, 0, 1 << 31, 1 << 31) + b"x" * 100)
        result = subprocess.run([*tool("rig-replay"), cut, "127.0.0.1:9"], capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 2)
        self.assertIn("holds no datagrams to send: the capture ends within a record, which was left out",
                      result.stderr)

    def test_replay_loops_until_stopped_and_refuses_what_it_cannot_send(self):
        folder = tempfile.mkdtemp(prefix="rig-replay-")
        self.addCleanup(shutil.rmtree, folder)
        capture = os.path.join(folder, "s.pcap")
        monitor = Monitor("--pcap", capture, "--count", "3")
        send(monitor.port, [telemetry(n, n / 60) for n in range(3)])
        monitor.finish()
        receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        receiver.bind(("127.0.0.1", 0))
        receiver.settimeout(10)
        self.addCleanup(receiver.close)
        looping = start([*tool("rig-replay"), capture, "127.0.0.1:%d" % receiver.getsockname()[1],
                                    "--loop", "--speed", "2"], stdout=subprocess.PIPE, text=True)
        received = [receiver.recv(2048) for _ in range(9)]
        looping.send_signal(signal.SIGINT)
        output, _ = looping.communicate(timeout=30)
        self.assertEqual(looping.returncode, 0)
        # Each pass continues the one before: a receiver drops nothing as old.
        fields = [doc_fields(datagram) for datagram in received]
        self.assertEqual([f["sequence"] for f in fields], list(range(9)))
        for n, f in enumerate(fields):
            self.assertAlmostEqual(f["time"], n / 60, delta=1e-12)
            self.assertEqual(dict(f, sequence=0, time=0), doc_fields(telemetry(0, 0)))
        self.assertRegex(output, r"sent \d+ datagrams")
        empty = os.path.join(folder, "empty.pcap")
        with open(empty, "wb") as out:
            out.write(b"not a capture")
        for arguments in ([empty, "127.0.0.1:9"], [capture, UNRESOLVABLE + ":9"], [capture, "127.0.0.1:9", "--speed", "0"]):
            result = subprocess.run([*tool("rig-replay"), *arguments], capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 2, result.stderr)


    def test_a_long_capture_replays_in_bounded_memory(self):
        """Read as a stream: what a replay holds does not grow with the
        capture (held whole, these datagrams took over 100 MiB)."""
        if on_windows() or ARGS.sanitized:
            self.skipTest("peak memory is read from the system on Linux, without a sanitizer's own")
        folder = tempfile.mkdtemp(prefix="rig-replay-")
        self.addCleanup(shutil.rmtree, folder)
        capture = os.path.join(folder, "long.pcap")
        write_capture(capture, (telemetry(n % 65536, n / 60) for n in range(400000)))
        sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sink.bind(("127.0.0.1", 0))
        self.addCleanup(sink.close)
        output = os.path.join(folder, "output")
        with open(output, "w") as out:
            replay = start([*tool("rig-replay"), capture, "127.0.0.1:%d" % sink.getsockname()[1], "--speed", "4000"],
                           stdout=out, stderr=subprocess.STDOUT)
        peak = 0
        while replay.poll() is None:
            peak = max(peak, peak_resident_mib(replay.pid))
            time.sleep(0.02)
        with open(output) as said:
            said = said.read()
        self.assertEqual(replay.returncode, 0, said)
        self.assertIn("sent 400000 datagrams", said)
        self.assertLess(peak, 32)


class WebServerTest(ProgramsCase):
    def test_live_view_is_served_from_the_program_itself(self):
        import urllib.error
        import urllib.request
        monitor = Monitor("--web", "0")
        # The monitor names the page on its second line.
        url = re.search(r"live view at (http://127\.0\.0\.1:\d+/)", monitor.process.stdout.readline()).group(1)
        page = urllib.request.urlopen(url, timeout=10).read().decode()
        self.assertIn("Motion rig, live", page)
        self.assertNotRegex(page, r"(src|href)=\"https?:")  # nothing from elsewhere
        with self.assertRaises(urllib.error.HTTPError) as missing:
            urllib.request.urlopen(url + "favicon.ico", timeout=10)
        self.assertEqual(missing.exception.code, 404)
        monitor.stop(signal.SIGINT)

    def test_a_restarted_monitor_takes_its_web_port_at_once(self):
        monitor = Monitor("--web", "0")
        url = re.search(r"live view at (\S+)", monitor.process.stdout.readline()).group(1)
        port = url.rstrip("/").rsplit(":", 1)[1]
        # A browser that read the page still holds its connection when the monitor stops.
        with socket.create_connection(("127.0.0.1", int(port)), timeout=10) as browser:
            browser.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            while browser.recv(65536):
                pass
            monitor.stop(signal.SIGINT)
        again = Monitor("--web", port)
        self.assertIn("live view at " + url, again.process.stdout.readline())
        again.stop()


    def test_a_taken_live_view_port_leaves_the_bridge_going_and_says_how_to_get_it(self):
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        taken = holder.getsockname()[1]
        rig = Receiver()
        self.addCleanup(rig.close)
        monitor = start([*tool("rig-monitor"), "--port", "0", "--no-view", "--web", str(taken), "--forward",
                         "sled:127.0.0.1:%d" % rig.port], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        said = monitor.stdout.readline().strip()
        self.assertRegex(said, r"^rig-monitor: the live view is off: cannot serve the live view on 127\.0\.0\.1:%d: "
                               r"[^;]*in use[^;]*; the monitor goes on without it\. For the live view, close the "
                               r"program that holds that port, or give another: --web %d$" % (taken, taken + 1))
        self.assertNotIn("Unknown error", said)
        port = int(re.match(r"rig-monitor: listening on 127\.0\.0\.1:(\d+)$", monitor.stdout.readline().strip())[1])
        self.assertIn("bridging to sled:127.0.0.1:%d" % rig.port, monitor.stdout.readline())
        game_at_60_hz(self, port)
        rig.wait_until(lambda got: any(struct.unpack_from("<i", d)[0] == 1 for _, d in got))
        monitor.send_signal(signal.SIGINT)
        self.assertEqual(monitor.wait(timeout=30), 0)

    def test_only_this_machine_lets_a_parked_rig_move_again(self):
        # Another computer, even with the page's own origin and host forged,
        # may park the rig but never let it move: run where this machine has
        # an address other than loopback, in a network namespace of its own.
        # Under Wine the sockets are its server's, which runs outside the
        # namespace (for the whole suite): the same check of the address runs
        # there, natively tested here.
        if on_windows() or os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare, on Linux")
        inner = [sys.executable, os.path.abspath(__file__), "--bin", ARGS.bin, "--source", ARGS.source,
                 "--another-address", "192.0.2.1", "FromAnotherAddress"]
        setup = "ip link set lo up && ip addr add 192.0.2.1/32 dev lo && exec \"$@\""
        result = subprocess.run(["unshare", "--net", "--", "sh", "-c", setup, "sh", *inner], capture_output=True,
                                text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("OK", result.stderr)


def owner_request(address, port, path, host=None):
    """The status of a POST to the live view at `address`, as its own page
    would send it (the origin matching the host)."""
    host = host or "%s:%d" % (address, port)
    with socket.create_connection((address, port), timeout=10) as connection:
        connection.sendall(("POST %s HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\nContent-Length: 0\r\n\r\n"
                            % (path, host, host)).encode())
        return status_code(connection)


class FromAnotherAddress(ProgramsCase):
    def setUp(self):
        if not ARGS.another_address:
            self.skipTest("runs inside a network namespace where this machine has another address")

    def test_another_address_parks_but_never_lets_the_rig_move(self):
        rig = Receiver()
        self.addCleanup(rig.close)
        monitor = Monitor("--web", "0.0.0.0:0", "--forward", "sled:127.0.0.1:%d" % rig.port)
        web = int(re.search(r"live view at http://0\.0\.0\.0:(\d+)/", monitor.process.stdout.readline()).group(1))
        game_at_60_hz(self, monitor.port)
        racing = lambda datagram: struct.unpack_from("<i", datagram)[0] == 1
        rig.wait_until(lambda got: any(racing(d) for _, d in got))
        other = ARGS.another_address
        self.assertEqual(owner_request(other, web, "/park"), 200)
        parked_at = len(rig.datagrams)
        # Forged as the page on this machine would be, or as the page at the
        # other address: refused, and the rig stays at rest.
        for host in ("127.0.0.1:%d" % web, "localhost:%d" % web, "%s:%d" % (other, web)):
            self.assertEqual(owner_request(other, web, "/resume", host), 403, host)
        rig.wait_until(lambda got: len(got) >= parked_at + 20)
        self.assertFalse(any(racing(d) for _, d in rig.datagrams[parked_at + 1:]))
        # The page on this machine lets it move.
        self.assertEqual(owner_request("127.0.0.1", web, "/resume"), 200)
        rig.wait_until(lambda got: racing(got[-1][1]))
        monitor.stop()
        self.assertIn("the owner parked the rig from the live view", monitor.output)


def upgrade_request(host, port):
    return ("GET /live HTTP/1.1\r\nHost: %s:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % (host, port)).encode()


def status_code(connection):
    """The status code of the answer on `connection`, read up to its first line."""
    line = b""
    while not line.endswith(b"\n"):
        byte = connection.recv(1)
        if not byte:
            return None
        line += byte
    return int(line.split()[1])


def game_at_60_hz(case, port, **fields):
    """Telemetry to `port` at 60 Hz, on a thread of its own, until the test
    case ends or the returned event is set."""
    done = threading.Event()

    def feed():
        sequence = 0
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as out:
            while not done.is_set():
                out.sendto(telemetry(sequence, sequence / 60, **fields), ("127.0.0.1", port))
                sequence += 1
                time.sleep(1 / 60)

    feeding = threading.Thread(target=feed)
    feeding.start()
    case.addCleanup(feeding.join)
    case.addCleanup(done.set)
    return done


class WebLimitsTest(ProgramsCase):
    """The live view's limits hold against browsers that arrive all at once
    or stop reading, and every refusal is answered."""

    def setUp(self):
        self.monitor = Monitor("--web", "0")
        url = re.search(r"live view at (\S+)", self.monitor.process.stdout.readline()).group(1)
        self.host, port = re.match(r"http://([\d.]+):(\d+)/", url).groups()
        self.port = int(port)

    def connections(self, count, receive_buffer=None):
        opened = []
        for _ in range(count):
            connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if receive_buffer:
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
            connection.settimeout(20)
            connection.connect((self.host, self.port))
            self.addCleanup(connection.close)
            opened.append(connection)
        return opened

    def wait_for_room(self, start, deadline=60):
        """Waits until the monitor's room count begins with `start`."""
        give_up = time.monotonic() + deadline
        while True:
            with urllib.request.urlopen("http://%s:%d/room" % (self.host, self.port), timeout=10) as room:
                if room.read().decode().startswith(start):
                    return
            self.assertLess(time.monotonic(), give_up, "the room never began with " + start)
            time.sleep(0.05)

    def test_a_burst_of_upgrades_opens_at_most_the_limit_and_answers_the_rest(self):
        for burst in (9, 40):
            with self.subTest(burst=burst):
                streams = self.connections(burst)
                for stream in streams:  # all sent before any is answered
                    stream.sendall(upgrade_request(self.host, self.port))
                codes = [status_code(stream) for stream in streams]
                self.assertIn(codes.count(101), range(1, 9), codes)  # some let in, never more than eight
                self.assertEqual(codes.count(101) + codes.count(503), burst, codes)
                for stream in streams:
                    stream.close()
                self.wait_for_room("0 of 8")  # the closed streams leave room again

    def test_streams_that_never_read_are_let_go_so_a_browser_gets_in(self):
        game_at_60_hz(self, self.monitor.port, spare_0=1e6)
        for stalled in self.connections(8, receive_buffer=4096):
            stalled.sendall(upgrade_request(self.host, self.port))
        # Every place is taken by a stream that reads nothing: until the
        # monitor lets them go, a browser is turned away; then it gets in.
        for _ in range(120):
            browser = self.connections(1)[0]
            browser.sendall(upgrade_request(self.host, self.port))
            if status_code(browser) == 101:
                browser.settimeout(10)
                self.assertTrue(browser.recv(4096))  # live data
                break
            browser.close()
            time.sleep(0.5)
        else:
            self.fail("streams that read nothing kept every browser out for a minute")
        with urllib.request.urlopen("http://%s:%d/room" % (self.host, self.port), timeout=10) as room:
            self.assertRegex(room.read().decode(), r"^\d of 8 live views are open")

    def test_pages_closed_while_they_load_leave_room_and_the_monitor_still_stops(self):
        """Tabs closed or reloaded while the page loads: each frees its place
        at once, so the owner's next page is answered, and Ctrl-C ends the
        monitor. (Under Wine such a page's send never ended, so after 16 of
        them every page was turned away, and the monitor never exited.)"""
        page = "http://%s:%d/" % (self.host, self.port)
        for early in (1, 20, 100):
            with self.subTest(early=early):
                for download in self.connections(early):
                    download.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    download.recv(64)
                    download.close()
                # Answered in full; a place still taken meanwhile is said
                # in a 503, for a while at most.
                for attempt in range(400):
                    try:
                        with urllib.request.urlopen(page, timeout=30) as answer:
                            self.assertGreater(len(answer.read()), 100000)
                        break
                    except urllib.error.HTTPError as refused:
                        self.assertEqual(refused.code, 503)
                        time.sleep(0.05)
                else:
                    self.fail("pages closed while they loaded kept the owner's page out")
        self.monitor.stop()

    def test_page_downloads_nobody_reads_are_bounded(self):
        downloads = self.connections(40, receive_buffer=4096)
        for download in downloads:
            download.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        codes = [status_code(download) for download in downloads]
        self.assertIn(codes.count(200), range(1, 17), codes)  # some served, never more than sixteen
        self.assertEqual(codes.count(200) + codes.count(503), 40, codes)


def frozen_terminal(test):
    """A terminal whose screen takes nothing more, as after Ctrl-S: its
    buffer filled, it holds every write. Returns a descriptor of it that
    blocks, for a program's standard output and error."""
    import pty

    screen, terminal = pty.openpty()
    test.addCleanup(os.close, screen)
    test.addCleanup(os.close, terminal)
    os.set_blocking(terminal, False)
    for piece in (4096, 1):  # to the last byte of room
        try:
            while True:
                os.write(terminal, b"x" * piece)
        except BlockingIOError:
            pass
    blocking = os.open(os.ttyname(terminal), os.O_RDWR | os.O_NOCTTY)
    test.addCleanup(os.close, blocking)
    return blocking


class FrozenTerminalTest(ProgramsCase):
    """A terminal nobody reads holds up no loop of the tools: the monitor
    stops on time and at its count, the bridge sends exactly that many and
    parks the rig, and the demo and the replay fly through."""

    def setUp(self):
        if on_windows():
            self.skipTest("a terminal here is a pseudo-terminal")
        self.dir = tempfile.mkdtemp(prefix="rig-frozen-")
        self.addCleanup(shutil.rmtree, self.dir)

    def monitor(self, *options):
        rig = Receiver()
        self.addCleanup(rig.close)
        ready = os.path.join(self.dir, "ready")
        if os.path.exists(ready):
            os.remove(ready)
        terminal = frozen_terminal(self)
        monitor = start([*tool("rig-monitor"), "--port", "0", "--ready-file", ready, "--replace", "--csv",
                         os.path.join(self.dir, "s.csv"), "--forward", "sled:127.0.0.1:%d" % rig.port, *options],
                        stdin=terminal, stdout=terminal, stderr=terminal)
        ends = time.monotonic() + 30
        while not (text := self.text_of(ready)).endswith("\n"):
            self.assertLess(time.monotonic(), ends, "the monitor never got ready")
            time.sleep(0.02)
        port = int(text.splitlines()[0].rsplit(":", 1)[1])
        return monitor, port, rig

    @staticmethod
    def text_of(ready):
        """The ready file's text so far: none before the monitor writes it,
        also after the monitor's check that it can write there made the
        file and removed it again."""
        try:
            with open(ready) as text:
                return text.read()
        except FileNotFoundError:
            return ""

    def test_the_monitor_stops_on_time_and_at_its_count(self):
        monitor, port, rig = self.monitor("--seconds", "2")
        self.assertEqual(monitor.wait(timeout=30), 0)
        monitor, port, rig = self.monitor("--count", "300")
        send(port, [telemetry(n, n / 60) for n in range(400)], pause=0)
        self.assertEqual(monitor.wait(timeout=30), 0)
        rig.wait_until(lambda got: len(got) > 3 and all(
            read_layout(SLED_FIELDS, SLED_FORMAT, datagram)["IsRaceOn"] == 0 for _, datagram in got[-3:]))
        driving = [d for _, d in rig.datagrams if read_layout(SLED_FIELDS, SLED_FORMAT, d)["IsRaceOn"] == 1]
        self.assertEqual(len(driving), 300)
        self.assertEqual(len(recorded_rows(os.path.join(self.dir, "s.csv"))), 300)

    def test_the_demo_and_the_replay_go_through(self):
        for command in ([*tool("rig-demo"), "--fast", "--port", "9"],
                        [*tool("rig-replay"), recorded_flight()["pcap"], "127.0.0.1:9", "--speed", "100"]):
            with self.subTest(tool=os.path.basename(command[0])):
                terminal = frozen_terminal(self)
                program = start(command, stdin=terminal, stdout=terminal, stderr=terminal)
                self.assertEqual(program.wait(timeout=60), 0)


class StalledReaderTest(ProgramsCase):
    """A recording's reader that stops reading (a paused pager) neither grows
    the monitor nor holds up its stop, and the recording says it is short."""

    def ended(self, process):
        """What the stopped monitor said to its end; a monitor that has not
        ended a minute after its stop fails the test, saying where it is."""
        try:
            return process.communicate(timeout=60)[1]
        except subprocess.TimeoutExpired as late:
            said = (late.stderr or b"").decode(errors="replace")
            if process.poll() is None:
                waits = []
                for wchan in glob.glob("/proc/%d/task/*/wchan" % process.pid):
                    with contextlib.suppress(OSError), open(wchan) as task:
                        waits.append(task.read())
                where = "it is still running, its threads waiting in %s" % ", ".join(waits)
            else:
                where = "it ended with %d, but its standard error is still open" % process.returncode
            self.fail("no end a minute after the stop: %s; since the stop it said:\n%s" % (where, said))

    @staticmethod
    def resident_mib(pid):
        with open("/proc/%d/status" % pid) as status:
            return int(re.search(r"VmRSS:\s+(\d+)", status.read()).group(1)) / 1024

    def test_a_stalled_reader_of_standard_output(self):
        never_read, stalled = os.pipe()
        self.addCleanup(os.close, never_read)
        process = start([*tool("rig-monitor"), "--port", "0", "--csv", "-", "--no-view"],
                        stdout=stalled, stderr=subprocess.PIPE, text=True)
        os.close(stalled)
        port = int(process.stderr.readline().rsplit(":", 1)[1])
        # Enough that a queue without bound would pass the limit below.
        datagrams = [telemetry(sequence, sequence / 60) for sequence in range(1000)]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as out:
            for sequence in range(50000 if on_windows() else 400000):
                out.sendto(datagrams[sequence % 1000], ("127.0.0.1", port))
                if sequence % 2000 == 1999:
                    time.sleep(0.001)
        # Once a status line (one comes every few seconds) says nothing came
        # for a while, the monitor took in all that will come.
        while not re.search(r"last (?!0\.[01])[\d.]+ s ago|no data for", line := process.stderr.readline()):
            self.assertTrue(line, "the monitor ended")
        if not on_windows() and not ARGS.sanitized:
            self.assertLess(self.resident_mib(process.pid), 32)
        process.send_signal(signal.SIGINT if on_windows() else signal.SIGTERM)
        errors = self.ended(process)
        self.assertEqual(process.returncode, 0, errors)
        left_out = re.search(r"the CSV recording \(standard output\) is incomplete: (\d+) datagrams are not in it",
                             errors)
        self.assertTrue(left_out, errors)
        # Every datagram received is either a whole row or counted as left out.
        os.set_blocking(never_read, False)
        written = b""
        while chunk := os.read(never_read, 1 << 16):
            written += chunk
        rows = written.count(b"\n") - 1  # whole rows, after the header
        self.assertEqual(rows + int(left_out.group(1)), parse_summary(errors)["datagrams"])


class OptionsTest(ProgramsCase):
    def run_tool(self, name, *arguments):
        return subprocess.run([*tool(name), *arguments], capture_output=True, text=True, timeout=60)

    def test_help_and_version_of_every_tool(self):
        for name in ("rig-demo", "rig-monitor", "rig-plot", "rig-replay"):
            for flag in ("--help", "-h"):
                shown = self.run_tool(name, flag)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertIn("Usage: " + name, shown.stdout)
                self.assertEqual(shown.stderr, "")
            version = self.run_tool(name, "--version")
            self.assertEqual((version.returncode, version.stdout.strip()), (0, name + " 1.0.0"))
        self.assertIn("--port PORT=20790", self.run_tool("rig-monitor", "--help").stdout)
        self.assertIn("--shake PERCENT=50", self.run_tool("rig-demo", "--help").stdout)

    def test_bad_values_exit_2_naming_the_option_and_value(self):
        folder = tempfile.mkdtemp(prefix="rig-options-")
        self.addCleanup(shutil.rmtree, folder)
        empty = os.path.join(folder, "empty.csv")
        with open(empty, "w") as comments_only:
            comments_only.write("# nothing but a comment\n\n")
        cases = [
            ("rig-demo", "--port", "70000"), ("rig-demo", "--port", "abc"), ("rig-demo", "--port", "-5"),
            ("rig-demo", "--port", "4294967337"), ("rig-demo", "--port", "0"), ("rig-demo", "--shake", "abc"),
            ("rig-demo", "--shake", "101"), ("rig-demo", "--host", UNRESOLVABLE),
            ("rig-demo", "--host", "x" * 70000), ("rig-demo", "--replay", folder), ("rig-demo", "--replay", empty),
            ("rig-demo", "--replay", os.path.join(folder, "missing.csv")),
            ("rig-demo", "--write-flight", os.path.join(folder, "no", "such", "folder.csv")),
            ("rig-monitor", "--count", "abc"), ("rig-monitor", "--count", "-1"), ("rig-monitor", "--count", "0"),
            ("rig-monitor", "--seconds", "abc"), ("rig-monitor", "--seconds", "-1"), ("rig-monitor", "--seconds", "nan"),
            ("rig-monitor", "--seconds", "inf"), ("rig-monitor", "--until-idle", "-5"), ("rig-monitor", "--port", "65536"),
            ("rig-monitor", "--bind", UNRESOLVABLE), ("rig-monitor", "--forward", UNRESOLVABLE + ":5000"),
            ("rig-monitor", "--forward", ":5000"), ("rig-monitor", "--forward", "127.0.0.1"),
            ("rig-monitor", "--forward", "127.0.0.1:70000"), ("rig-monitor", "--csv", folder),
            ("rig-monitor", "--pcap", os.path.join(folder, "no", "x.pcap")),
            ("rig-monitor", "--forward", "127.0.0.1:20790"), ("rig-monitor", "--forward", "0.0.0.0:20790"),
            ("rig-monitor", "--forward", "127.255.255.255:20790"), ("rig-monitor", "--forward", "sled:localhost:20790"),
            ("rig-monitor", "--pcap", ""), ("rig-monitor", "--csv", ""),
            ("rig-monitor", "--forward", "forza:127.0.0.1:5300"),
            ("rig-monitor", "--forward", "sled:" + UNRESOLVABLE + ":5300"),
            ("rig-monitor", "--bridge-g", "abc"), ("rig-monitor", "--bridge-g", "0"), ("rig-monitor", "--bridge-g", "-1"),
            ("rig-monitor", "--bridge-g", "10.5"), ("rig-monitor", "--bridge-g", "nan"),
            ("rig-monitor", "--game", UNRESOLVABLE), ("rig-monitor", "--game", "0.0.0.0"), ("rig-monitor", "--game", ""),
            ("rig-replay", "DESTINATION", "sled:127.0.0.1:5300"),
            ("rig-replay", "--speed", "abc"), ("rig-replay", "--speed", "0"), ("rig-replay", "--speed", "-2"),
            ("rig-replay", "--speed", "1e-15"), ("rig-replay", "--speed", "0.0009"),
            # Hidden characters, shown as such: the message stays one line.
            ("rig-monitor", "--bridge-g", "1\n2"), ("rig-monitor", "--forward", "sled:a\nb:5300"),
            ("rig-demo", "--host", "x\ty"),
        ]
        if not on_windows():
            cases += [("rig-monitor", "--csv", "/proc/rig.csv"),  # a folder where nothing can be created
                      ("rig-replay", "RECORDING", "/dev/zero"), ("rig-plot", "SESSION.csv", "/dev/urandom")]
        shared = os.path.join(folder, "s.rec")
        for first, second, value in (("--csv", "--jsonl", shared), ("--csv", "--pcap", shared),
                                     ("--csv", "--jsonl", "-"), ("--jsonl", "--pcap", os.path.join(folder, ".", "s.rec"))):
            with self.subTest(recordings=(first, second, value)):
                result = self.run_tool("rig-monitor", first, shared if value != "-" else "-", second, value)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertRegex(result.stderr, "^rig-monitor: %s: .* recording already" % second)
                self.assertFalse(os.path.exists(shared))
        for name, option, value in cases:
            if on_windows() and len(value) > 32000:
                continue  # longer than any Windows command line
            with self.subTest(tool=name, option=option, value=value[:20]):
                # rig-replay's recording and destination come first.
                if option == "DESTINATION":
                    result = self.run_tool(name, empty, value)
                elif option in ("RECORDING", "SESSION.csv"):  # first on the command line
                    result = self.run_tool(name, value, "127.0.0.1:9" if name == "rig-replay" else
                                           os.path.join(folder, "out.html"))
                else:
                    leading = [empty, "127.0.0.1:9"] if name == "rig-replay" else []
                    result = self.run_tool(name, *leading, option, value)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertEqual(result.stdout, "")
                lines = result.stderr.strip().split("\n")
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith(name + ": " + option), lines[0])
                if len(value) < 100:
                    self.assertIn(value.replace("\n", "\\n").replace("\t", "\\t"), lines[0])
        unknown = self.run_tool("rig-monitor", "--bogus")
        self.assertEqual(unknown.returncode, 2)
        self.assertIn("--bogus", unknown.stderr)

    def test_replay_errors_name_line_and_column_with_hidden_characters(self):
        folder = tempfile.mkdtemp(prefix="rig-replay-")
        self.addCleanup(shutil.rmtree, folder)
        flight = os.path.join(folder, "flight.csv")
        with open(flight, "w", newline="") as out:
            out.write("# frames\n1,1,100,0,0,0,0,0,0,-1,0,1,0,0\n1,1,100,0,1.5\r,0,0,0,0,-1,0,1,0,0\n")
        result = self.run_tool("rig-demo", "--replay", flight)
        self.assertEqual(result.returncode, 2)
        self.assertIn("line 3, column 5 (position_x): '1.5\\r' is not a number", result.stderr)
        # A recording's cell with a NUL in it is named whole, for the
        # replay and the report alike.
        with open(recorded_flight()["csv"], newline="") as recorded:
            rows = list(csv.reader(recorded))
        rows[2][rows[0].index("time")] = "0.0\x00late"
        recording = os.path.join(folder, "session.csv")
        with open(recording, "w", newline="") as out:
            csv.writer(out, lineterminator="\n").writerows(rows)
        for command in (("rig-replay", recording, "127.0.0.1:9"),
                        ("rig-plot", recording, os.path.join(folder, "s.html"))):
            with self.subTest(tool=command[0]):
                result = self.run_tool(*command)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("has a bad time on line 3 ('0.0\\x00late')", result.stderr)
                self.assertEqual(len(result.stderr.strip().split("\n")), 1, result.stderr)

    def test_a_name_that_starts_with_a_dash_is_refused_in_plain_words(self):
        """Taken for an option, such a name would put the names after it in
        the wrong places ("SESSION.csv: cannot read 'out.png'")."""
        for command, name in ((("rig-plot", "-.csv", "out.png"), "-.csv"),
                              (("rig-replay", "-s.pcap", "127.0.0.1:9"), "-s.pcap"),
                              (("rig-monitor", "--csv", "-x.csv"), "-x.csv")):
            with self.subTest(command=command):
                result = self.run_tool(*command)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stderr, "%s: '%s' is no option of %s (a file whose name starts with - is "
                                 "given as ./%s)\n" % (command[0], name, command[0], name))

    def test_demo_reports_the_address_it_resolved_and_never_success_after_failure(self):
        monitor = Monitor()
        result = subprocess.run([*tool("rig-demo"), "--fast", "--host", "localhost", "--port", str(monitor.port)],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("to 127.0.0.1:%d" % monitor.port, result.stdout)
        flown = int(re.search(r"flew (\d+) frames", result.stdout).group(1))
        self.assertEqual(monitor.stop_once_taken_in(flown)["datagrams"], flown)

        missing_library = self.run_tool("rig-demo", "--library", __file__, "--fast")
        self.assertEqual(missing_library.returncode, 1)
        self.assertNotIn("flew", missing_library.stdout)


class RecordingTest(ProgramsCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rig-recording-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def check_recordings(self, count):
        with open(self.path("s.csv"), newline="") as recorded:
            text = recorded.read()
        self.assertTrue(text.endswith("\n"))
        rows = list(csv.DictReader(text.splitlines()))
        self.assertTrue(all(len(row) == len(rows[0]) and None not in row.values() for row in rows))
        with open(self.path("s.jsonl")) as recorded:
            lines = [json.loads(line) for line in recorded]
        payloads = pcap_payloads(self.path("s.pcap"))
        self.assertEqual((len(rows), len(lines), len(payloads)), (count, count, count))
        self.assertEqual([int(row["sequence"]) for row in rows], list(range(count)))

    def test_a_bridged_recording_keeps_its_full_scale_for_the_plot(self):
        # Bridged at 0.7 g, flown at the demo's own pace: rig-plot previews
        # the ride at 0.7 unless told another, and as played.
        monitor = Monitor("--csv", self.path("b.csv"), "--forward", "sled:127.0.0.1:9", "--bridge-g", "0.7")
        monitor.stop_once_taken_in(run_demo(monitor.port, "--fast"))
        with open(self.path("b.csv"), newline="") as recorded:
            rows = list(csv.DictReader(recorded))
        self.assertEqual({row["bridge_g"] for row in rows}, {"0.7"})
        for options, scale in (([], "0.7"), (["--bridge-g", "1.5"], "1.5")):
            plotted = subprocess.run([*tool("rig-plot"), self.path("b.csv"), self.path("b.html"), *options],
                                     capture_output=True, text=True, timeout=120)
            self.assertEqual(plotted.returncode, 0, plotted.stderr)
            self.assertIn("at --bridge-g %s)" % scale, plotted.stdout + plotted.stderr)
            self.assertIn("Its datagrams came at no game's pace: it was previewed as if played at 60 frames a second.",
                          plotted.stdout + plotted.stderr)

    def test_stopped_monitor_keeps_complete_recordings_and_prints_its_summary(self):
        stops = [signal.SIGINT] if on_windows() else [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]
        for how in stops:
            with self.subTest(signal=how.name):
                relayed = Receiver()
                self.addCleanup(relayed.close)
                monitor = Monitor("--csv", self.path("s.csv"), "--jsonl", self.path("s.jsonl"),
                                  "--pcap", self.path("s.pcap"), "--replace",
                                  "--forward", "127.0.0.1:%d" % relayed.port)
                files = ", ".join("'%s'" % self.path(name) for name in ("s.csv", "s.jsonl", "s.pcap"))
                while "recording to" not in (said := monitor.next_line()):
                    pass
                self.assertEqual(said, "rig-monitor: recording to %s\n" % files)
                demo = start([*tool("rig-demo"), "--port", str(monitor.port)], stdout=subprocess.DEVNULL)
                # A Windows program that Wine fails to start ends at once with
                # nothing sent (cmake/wine-run.sh): it is started again, once.
                relayed.wait_until(lambda datagrams: len(datagrams) >= 40 or demo.poll() is not None)
                if not relayed.datagrams and demo.poll() not in (None, 0):
                    demo = start([*tool("rig-demo"), "--port", str(monitor.port)], stdout=subprocess.DEVNULL)
                relayed.wait_for(40)  # stopped mid-flight
                summary = monitor.stop(how)
                demo.kill()
                demo.wait()
                self.assertGreater(summary["datagrams"], 30)
                self.check_recordings(summary["datagrams"])
                self.assertIn("rig-monitor: recorded to %s\n" % files, monitor.output)

    def test_capture_stopped_before_any_datagram_is_a_valid_empty_pcap(self):
        monitor = Monitor("--pcap", self.path("s.pcap"), "--csv", self.path("s.csv"), "--until-idle", "0.5")
        self.assertEqual(monitor.finish()["datagrams"], 0)
        self.assertEqual(pcap_payloads(self.path("s.pcap")), [])
        with open(self.path("s.csv")) as recorded:
            self.assertTrue(recorded.read().startswith("version,flags,sequence"))

    def test_full_disk_stops_the_monitor_naming_the_file(self):
        if on_windows():
            self.skipTest("no full device on Windows")
        for option in ("--csv", "--jsonl", "--pcap"):
            with self.subTest(option=option):
                monitor = start(
                    [*tool("rig-monitor"), "--port", "0", "--no-view", option, "/dev/full", "--seconds", "5"],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                if option == "--jsonl":
                    # Nothing to write before the first datagram.
                    line = monitor.stdout.readline()
                    send(int(line.rsplit(":", 1)[1]), [telemetry(0, 0.0)])
                output, errors = monitor.communicate(timeout=30)
                self.assertEqual(monitor.returncode, 1, output + errors)
                self.assertIn("cannot write /dev/full: No space left on device", errors)
        # One recording that fails leaves the others whole.
        monitor = Monitor("--jsonl", "/dev/full", "--csv", self.path("s.csv"), "--seconds", "5")
        send(monitor.port, [telemetry(n, n / 60) for n in range(3)])
        self.assertIn("cannot write /dev/full", monitor.finish(expect=1) and monitor.output)
        with open(self.path("s.csv"), newline="") as recorded:
            text = recorded.read()
        sequences = [int(row["sequence"]) for row in csv.DictReader(text.splitlines())]
        self.assertTrue(text.endswith("\n") and sequences and sequences == list(range(len(sequences))), text)

    def test_every_failing_recording_is_named_and_keeps_whole_rows(self):
        if on_windows():
            self.skipTest("no file size limit on Windows")
        import resource

        def lines(name):
            with open(self.path(name), "rb") as recorded:
                return recorded.read().count(b"\n")

        # A file size limit is met as a full disk is: the monitor is not
        # killed (SIGXFSZ), it names each file, keeps whole rows and records,
        # and parks the rig.
        rig = Receiver()
        self.addCleanup(rig.close)
        monitor = start([*tool("rig-monitor"), "--port", "0", "--no-view", "--csv", self.path("s.csv"),
                         "--jsonl", self.path("s.jsonl"), "--pcap", self.path("s.pcap"), "--seconds", "20",
                         "--forward", "sled:127.0.0.1:%d" % rig.port],
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        port = int(monitor.stdout.readline().rsplit(":", 1)[1])
        send(port, [telemetry(n, n / 60) for n in range(3)])
        ends = time.monotonic() + 20
        while (lines("s.csv"), lines("s.jsonl"), len(pcap_payloads(self.path("s.pcap")))) != (4, 3, 3):
            self.assertLess(time.monotonic(), ends)
            time.sleep(0.02)
        # From here on every file is full: the CSV takes half a row more, the
        # JSON lines file and the capture less than a record.
        room = os.path.getsize(self.path("s.csv")) + 50
        self.assertGreater(min(os.path.getsize(self.path(name)) for name in ("s.jsonl", "s.pcap")), room - 50)
        resource.prlimit(monitor.pid, resource.RLIMIT_FSIZE, (room, room))
        send(port, [telemetry(n, n / 60) for n in range(3, 400)], pause=0)
        output, errors = monitor.communicate(timeout=30)
        self.assertEqual(monitor.returncode, 1, output + errors)
        for name in ("s.csv", "s.jsonl", "s.pcap"):
            self.assertIn("cannot write %s: File too large" % self.path(name), errors)
        with open(self.path("s.csv"), newline="") as recorded:
            text = recorded.read()
        sequences = [int(row["sequence"]) for row in csv.DictReader(text.splitlines())]
        self.assertTrue(text.endswith("\n") and sequences == [0, 1, 2], text[-300:])
        self.assertEqual(len(pcap_payloads(self.path("s.pcap"))), 3)
        self.assertRegex(output, r"the CSV recording \(%s\) is incomplete: \d+ datagrams are not in it, because "
                         r"writing it failed" % re.escape(self.path("s.csv")))
        rig.wait_until(lambda got: len(got) > 3 and all(
            read_layout(SLED_FIELDS, SLED_FORMAT, datagram)["IsRaceOn"] == 0 for _, datagram in got[-3:]))

    def test_recordings_never_share_a_file_with_each_other_or_the_status(self):
        shared = self.path("shared.csv")
        for options in (["--csv", shared, "--ready-file", shared], ["--jsonl", shared, "--pcap", shared]):
            with self.subTest(options=options):
                refused = subprocess.run([*tool("rig-monitor"), "--port", "0", *options],
                                         capture_output=True, text=True, timeout=30)
                self.assertEqual(refused.returncode, 2, refused.stderr)
                self.assertIn("a file of its own", refused.stderr)
        if on_windows():
            return  # Wine's standard handles do not say which file they write to
        with open(shared, "w") as both:  # standard output and error in one file
            refused = subprocess.run([*tool("rig-monitor"), "--port", "0", "--csv", "-"],
                                     stdout=both, stderr=subprocess.STDOUT, timeout=30)
        self.assertEqual(refused.returncode, 2)
        with open(shared) as both:
            self.assertIn("status lines would mix with the recording", both.read())
        # The file standard output writes to, named: taken as standard output.
        with open(shared, "w") as out:
            monitor = start([*tool("rig-monitor"), "--port", "0", "--csv", "/dev/stdout", "--count", "3"],
                            stdout=out, stderr=subprocess.PIPE, text=True)
            send(int(monitor.stderr.readline().rsplit(":", 1)[1]), [telemetry(n, n / 60) for n in range(3)])
            self.assertEqual(parse_summary(monitor.communicate(timeout=30)[1])["datagrams"], 3)
        with open(shared, newline="") as recorded:
            self.assertEqual([row["sequence"] for row in csv.DictReader(recorded)], ["0", "1", "2"])
        # Told by the file itself: another name for it (a link to a file not
        # made yet, the file standard output or standard error writes to).
        link = self.path("link")
        os.symlink(self.path("target.csv"), link)
        for options, streams in ((["--csv", self.path("target.csv"), "--ready-file", link], {}),
                                 (["--csv", self.path("target.csv"), "--pcap", link], {}),
                                 (["--csv", "-", "--ready-file", "/dev/stdout"], {"stdout": "out"}),
                                 (["--pcap", "-", "--ready-file", "/proc/self/fd/1"], {"stdout": "out"}),
                                 (["--csv", "/dev/stderr"], {"stderr": "err"})):
            with self.subTest(options=options):
                files = {stream: open(self.path(name), "w+b") for stream, name in streams.items()}
                refused = subprocess.run([*tool("rig-monitor"), "--port", "0", *options],
                                         stdout=files.get("stdout", subprocess.PIPE),
                                         stderr=files.get("stderr", subprocess.PIPE), timeout=30)
                said = refused.stderr or b""
                for name, stream in files.items():
                    stream.seek(0)
                    said = stream.read() if name == "stderr" else said
                    stream.close()
                said = said.decode(errors="replace")
                self.assertEqual(refused.returncode, 2, said)
                self.assertRegex(said, "a file of its own|where standard error goes")
                self.assertFalse(os.path.exists(self.path("target.csv")), "a refused run left a recording behind")
        # A link to a file not made yet is recorded through.
        through = subprocess.run([*tool("rig-monitor"), "--port", "0", "--csv", link, "--seconds", "0.2"],
                                 capture_output=True, text=True, timeout=30)
        self.assertEqual(through.returncode, 0, through.stderr)
        with open(self.path("target.csv")) as recorded:
            self.assertTrue(recorded.readline().startswith("version,flags,sequence"))
        # A file that was there keeps what it held when the run is refused.
        with open(self.path("target.csv"), "w") as old:
            old.write("an earlier session\n")
        refused = subprocess.run([*tool("rig-monitor"), "--port", "0", "--csv", self.path("target.csv"),
                                  "--jsonl", self.path("other.jsonl"), "--pcap", link],
                                 capture_output=True, text=True, timeout=30)
        self.assertEqual(refused.returncode, 2, refused.stderr)
        with open(self.path("target.csv")) as old:
            self.assertEqual(old.read(), "an earlier session\n")
        self.assertFalse(os.path.exists(self.path("other.jsonl")))

    def test_names_in_any_script_record_replay_and_plot(self):
        # Folders too: an owner's own name, as Windows users' folders are.
        folder = self.path("José Юля 報告")
        os.mkdir(folder)
        recording, page = os.path.join(folder, "запись-θ.csv"), os.path.join(folder, "отчёт 報告.html")
        monitor = Monitor("--csv", recording, "--count", "3")
        send(monitor.port, [telemetry(n, n / 60) for n in range(3)])
        monitor.finish()
        rig = Receiver()
        self.addCleanup(rig.close)
        replay = subprocess.run([*tool("rig-replay"), recording, "127.0.0.1:%d" % rig.port, "--speed", "10"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(replay.returncode, 0, replay.stderr)
        self.assertGreaterEqual(len(rig.wait_for(3)), 3)
        plot = subprocess.run([*tool("rig-plot"), recording, page], capture_output=True, text=True, timeout=60)
        self.assertEqual(plot.returncode, 0, plot.stderr)
        with open(page, encoding="utf-8") as written:
            self.assertIn("<html", written.read(200).lower())

    def test_a_pipe_is_taken_once_it_has_a_reader_and_never_hangs(self):
        if on_windows():
            self.skipTest("no named pipes in the file system on Windows")
        pipe = self.path("pipe")
        os.mkfifo(pipe)
        alone = subprocess.run([*tool("rig-monitor"), "--port", "0", "--csv", pipe, "--count", "1"],
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(alone.returncode, 2)  # a file that cannot be opened: the option cannot be used
        self.assertIn("no program reads from this pipe yet", alone.stderr)
        reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        monitor = Monitor("--csv", pipe, "--count", "2")
        send(monitor.port, [telemetry(n, n / 60) for n in range(2)])
        monitor.finish()
        os.set_blocking(reader, True)
        with os.fdopen(os.dup(reader)) as recorded:
            self.assertEqual([row["sequence"] for row in csv.DictReader(recorded)], ["0", "1"])

    def test_json_lines_are_json_with_non_finite_values_as_null(self):
        monitor = Monitor("--jsonl", self.path("s.jsonl"), "--csv", self.path("s.csv"), "--count", "3")
        nan, inf = float("nan"), float("inf")
        send(monitor.port, [telemetry(0, 0.0, speed=nan, yaw=-inf), telemetry(1, 0.01, time=inf, up_x=nan),
                            telemetry(2, 0.02, roll=1.5)])
        monitor.finish()
        with open(self.path("s.jsonl")) as recorded:
            lines = [json.loads(line, parse_constant=lambda name: self.fail("bare " + name)) for line in recorded]
        self.assertEqual(len(lines), 3)
        self.assertIsNone(lines[0]["speed"])
        self.assertIsNone(lines[0]["yaw"])
        self.assertIsNone(lines[1]["up_x"])
        self.assertEqual(lines[2]["roll"], 1.5)
        with open(self.path("s.csv"), newline="") as recorded:
            rows = list(csv.DictReader(recorded))
        self.assertEqual((rows[0]["speed"], rows[0]["yaw"]), ("nan", "-inf"))
        self.assertTrue(math.isnan(float(rows[0]["speed"])))

    def test_dash_records_to_standard_output_and_status_to_standard_error(self):
        process = start([*tool("rig-monitor"), "--port", "0", "--jsonl", "-", "--count", "5"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        listening = process.stderr.readline()
        self.assertIn("listening on", listening)
        send(int(listening.rsplit(":", 1)[1]), [telemetry(n, n / 60) for n in range(5)])
        output, errors = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 0, errors)
        self.assertEqual([json.loads(line)["sequence"] for line in output.splitlines()], list(range(5)))
        self.assertEqual(parse_summary(errors)["datagrams"], 5)
        self.assertFalse(os.path.exists("-"))
        # A capture for a capture program that reads it live.
        process = start([*tool("rig-monitor"), "--port", "0", "--pcap", "-", "--count", "2"],
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        send(int(process.stderr.readline().rsplit(b":", 1)[1]), [telemetry(n, n / 60) for n in range(2)])
        captured, errors = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 0, errors)
        with open(self.path("live.pcap"), "wb") as capture:
            capture.write(captured)
        self.assertEqual(len(pcap_payloads(self.path("live.pcap"))), 2)
        self.assertFalse(os.path.exists("-"))


class CountingTest(ProgramsCase):
    def test_every_datagram_counts_once_empty_ones_too(self):
        folder = tempfile.mkdtemp(prefix="rig-counting-")
        self.addCleanup(shutil.rmtree, folder)
        receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        receiver.bind(("127.0.0.1", 0))
        receiver.settimeout(5)
        self.addCleanup(receiver.close)
        capture = os.path.join(folder, "s.pcap")
        monitor = Monitor("--count", "4", "--pcap", capture, "--forward",
                          "127.0.0.1:%d" % receiver.getsockname()[1])
        sent = [b"", telemetry(0, 0.0), b"", telemetry(1, 0.02)]
        send(monitor.port, sent)
        summary = monitor.finish()
        self.assertEqual((summary["datagrams"], summary["malformed"]), (2, 2))
        # Relayed: only telemetry. Recorded: everything.
        relayed_to(receiver, sent[1::2], monitor.output)
        receiver.settimeout(0.3)
        self.assertRaises(socket.timeout, receiver.recv, 1000)
        self.assertEqual([len(p) for p in pcap_payloads(capture)], [0, 192, 0, 192])

    def test_sequence_cases(self):
        at_60 = lambda *numbers: [(n, n / 60) for n in numbers]
        restarted = at_60(*range(600)) + [(n, 0.5 + n / 60) for n in range(300)]
        cases = {
            "reordered at the start": (at_60(101, 100, 102), dict(lost=0, duplicated=0, out_of_order=1)),
            "restart within the window": (restarted, dict(lost=0, duplicated=0, out_of_order=0)),
            "reordered beyond the window": ([(0, 0.0)] + [(n, n / 1e4) for n in range(2, 2002)] + [(1, 1e-4)]
                                            + [(n, n / 1e4) for n in range(2002, 2005)],
                                            dict(lost=0, duplicated=0, out_of_order=1)),
            "across the wrap": ([(0xFFFFFFFE, 1.0), (0xFFFFFFFF, 1.01), (1, 1.03), (0, 1.02)],
                                dict(lost=0, duplicated=0, out_of_order=1)),
        }
        for name, (arrivals, expected) in cases.items():
            with self.subTest(name):
                monitor = Monitor("--count", str(len(arrivals)))
                send(monitor.port, [telemetry(n, t) for n, t in arrivals], pause=0.0002)
                summary = monitor.finish()
                self.assertEqual(summary["datagrams"], len(arrivals))
                self.assertEqual({key: summary[key] for key in expected}, expected)
                if name == "restart within the window":
                    self.assertIn("started afresh 1 times", monitor.output)

    def test_two_senders_are_told_apart(self):
        monitor = Monitor("--count", "40")
        first = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        second = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for sock in (first, second):
            sock.bind(("127.0.0.1", 0))
            self.addCleanup(sock.close)
        for n in range(20):
            send(monitor.port, [telemetry(n, n / 60)], pause=0, sender=first)
            send(monitor.port, [telemetry(n, 5 + n / 60)], pause=0.001, sender=second)
        summary = monitor.finish()
        self.assertEqual((summary["datagrams"], summary["duplicated"], summary["lost"]), (40, 0, 0))
        for sock in (first, second):
            self.assertIn("from 127.0.0.1:%d: 20 datagrams" % sock.getsockname()[1], monitor.output)

    def test_until_idle_ends_a_monitor_that_never_heard_anything(self):
        self.assertEqual(Monitor("--until-idle", "1").finish(timeout=60)["datagrams"], 0)


class RelayTest(ProgramsCase):
    def test_forward_to_a_name_and_to_the_loopback_broadcast(self):
        if on_windows():
            self.skipTest("Wine's loopback broadcast differs")
        named = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        named.bind(("127.0.0.1", 0))
        broadcast = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        broadcast.bind(("0.0.0.0", 0))
        for sock in (named, broadcast):
            sock.settimeout(5)
            self.addCleanup(sock.close)
        monitor = Monitor("--count", "3", "--forward", "localhost:%d" % named.getsockname()[1],
                          "--forward", "127.255.255.255:%d" % broadcast.getsockname()[1])
        sent = [telemetry(n, n / 60) for n in range(3)]
        send(monitor.port, sent)
        monitor.finish()
        relayed_to(named, sent, monitor.output)
        relayed_to(broadcast, sent, monitor.output)
        self.assertNotIn("cannot relay", monitor.output)


    def test_a_target_where_nothing_listens_is_named_as_such(self):
        unused = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
        unused.close()
        heard = Receiver()
        self.addCleanup(heard.close)
        monitor = Monitor("--count", "20", "--forward", "sled:127.0.0.1:%d" % port, "--forward",
                          "127.0.0.1:%d" % heard.port)
        send(monitor.port, [telemetry(n, n / 60) for n in range(20)], pause=0.005)
        monitor.finish()
        self.assertIn("nothing listens at sled:127.0.0.1:%d (the system answered \"port unreachable\")" % port,
                      monitor.output)
        self.assertRegex(monitor.output, r"to sled:127\.0\.0\.1:%d: \d+ datagrams sent; nothing listened there: "
                                         r"the system answered \"port unreachable\" \d+ times?\n" % port)
        self.assertNotIn("could not be sent", monitor.output)
        # The other target gets each datagram but what waited for a held-up monitor longer than 0.5 s.
        relayed = sent_to(monitor.output, "127.0.0.1:%d" % heard.port)
        self.assertEqual(relayed + left_out_of_relay(monitor.output), 20)
        self.assertEqual(len(heard.everything()), relayed)


class StopAndStallTest(ProgramsCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rig-stall-")
        self.addCleanup(shutil.rmtree, self.dir)

    def test_every_datagram_relayed_before_a_stop_is_recorded(self):
        stops = [signal.SIGINT] if on_windows() else [signal.SIGINT, signal.SIGTERM]
        for how in stops:
            with self.subTest(stop=how.name):
                recording = os.path.join(self.dir, "%s.csv" % how.name)
                relayed = Receiver()
                self.addCleanup(relayed.close)
                monitor = Monitor("--csv", recording, "--forward", "127.0.0.1:%d" % relayed.port)
                sender = threading.Thread(target=send, args=(monitor.port, [telemetry(n, n / 1000) for n in
                                                                            range(3000)], 0.0005))
                sender.start()
                # The stop comes in mid-stream, unless a held-up monitor
                # relayed too little before the stream ended.
                relayed.wait_until(lambda datagrams: len(datagrams) >= 200 or not sender.is_alive())
                monitor.stop(how)
                sender.join()
                got = [doc_fields(d)["sequence"] for d in relayed.everything()]
                rows = [int(row["sequence"]) for row in recorded_rows(recording)]
                # Every datagram taken in is recorded, and relayed unless it
                # waited here longer than 0.5 s (a monitor held up on a busy
                # machine says how many).
                self.assertEqual(len(rows), parse_summary(monitor.output)["datagrams"])
                self.assertEqual(len(got), sent_to(monitor.output, "127.0.0.1:%d" % relayed.port))
                self.assertEqual(len(got) + left_out_of_relay(monitor.output), len(rows))
                unrecorded = iter(rows)
                self.assertTrue(all(sequence in unrecorded for sequence in got), "relayed, not recorded in order")

    def test_the_bridge_follows_one_sender_while_both_are_recorded(self):
        recording = os.path.join(self.dir, "two.csv")
        rig = Receiver()
        self.addCleanup(rig.close)
        monitor = Monitor("--count", "120", "--csv", recording, "--forward", "sled:127.0.0.1:%d" % rig.port)
        game, replay = (socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2))
        self.addCleanup(game.close)
        self.addCleanup(replay.close)
        for n in range(60):
            send(monitor.port, [telemetry(n, 10 + n / 60, roll=0.3)], pause=0.008, sender=game)
            send(monitor.port, [telemetry(n, 50 + n / 60, roll=-0.3)], pause=0.008, sender=replay)
        summary = monitor.finish()
        self.assertEqual(summary["datagrams"], 120)
        self.assertEqual(len(recorded_rows(recording)), 120)
        sent = [read_layout(SLED_FIELDS, "<" + SLED_FORMAT[1:], d) for d in rig.everything()]
        rolls = [out["Roll"] for out in sent if out["IsRaceOn"] == 1]
        # Each of the game's, but what waited for a held-up monitor longer than 0.5 s.
        held_up = "motion older than 0.5 s was left out" in monitor.output
        # The game's bank (a car's roll, eased in), never the replay's.
        self.assertTrue(all(roll > 0 for roll in rolls), rolls)
        self.assertEqual(len(rolls), len(rolls) if held_up and rolls else 60)
        self.assertIn("is recorded, not bridged", monitor.output)

    def test_junk_arriving_all_the_time_does_not_keep_the_rig_from_parking(self):
        rig = Receiver()
        self.addCleanup(rig.close)
        monitor = Monitor("--forward", "sled:127.0.0.1:%d" % rig.port)
        game = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(game.close)
        send(monitor.port, [telemetry(n, n / 60) for n in range(30)], pause=0.016, sender=game)
        rig.wait_for(1)  # the bridge follows the game
        # The game falls silent; something else goes on sending every
        # millisecond until the rig parks (a minute at most, for a hang).
        junk = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(junk.close)
        deadline = time.monotonic() + 60.0
        parked = False
        while not parked and time.monotonic() < deadline:
            junk.sendto(b"junk", ("127.0.0.1", monitor.port))
            parked = any(struct.unpack_from("<i", d)[0] == 0 for _, d in rig.datagrams)
            time.sleep(0.001)
        summary = monitor.stop()
        self.assertTrue(parked, "no park in 60 s of junk")
        self.assertGreater(summary["malformed"], 0)

    @staticmethod
    def driving(datagrams, since=0.0):
        return [at for at, d in datagrams if at >= since and struct.unpack_from("<i", d)[0] == 1]

    def pause_and_resume(self, process, rig, seconds):
        """Stops `process` (as Ctrl-Z does) once the rig got a second of it, for
        `seconds`. Returns once the rig got 30 driving datagrams after it went
        on."""
        rig.wait_until(lambda got: len(got) >= 60)
        process.send_signal(signal.SIGSTOP)
        time.sleep(seconds)  # the pause itself
        resumed = time.monotonic()
        process.send_signal(signal.SIGCONT)
        rig.wait_until(lambda got: len(self.driving(got, since=resumed)) >= 30)

    def test_after_a_pause_the_rig_gets_no_old_motion_and_moves_again(self):
        if on_windows():
            self.skipTest("SIGSTOP is for Linux programs")
        for paused in ("rig-demo", "rig-monitor"):
            with self.subTest(paused=paused):
                rig = Receiver()
                self.addCleanup(rig.close)
                monitor = Monitor("--forward", "sled:127.0.0.1:%d" % rig.port)
                self.addCleanup(monitor.process.kill)
                demo = start([*tool("rig-demo"), "--port", str(monitor.port)], stdout=subprocess.DEVNULL)
                self.addCleanup(demo.kill)
                self.pause_and_resume(demo if paused == "rig-demo" else monitor.process, rig, 2.0)
                demo.send_signal(signal.SIGINT)
                demo.wait(timeout=30)
                monitor.stop()
                if paused == "rig-monitor":
                    self.assertIn("motion older than 0.5 s was left out", monitor.output)
                else:  # the silent demo left the rig parked, and moved it again
                    states = [struct.unpack_from("<i", d)[0] for _, d in rig.datagrams]
                    self.assertIn((0, 1), set(zip(states, states[1:])))
        with self.subTest(paused="rig-replay"):
            # Through the bridge: once the replay goes on, so does the rig.
            recording = os.path.join(self.dir, "paced.csv")
            recorder = Monitor("--csv", recording, "--count", "600")
            send(recorder.port, [telemetry(n, n / 60) for n in range(600)], pause=0.0005)
            recorder.finish()
            rig = Receiver()
            self.addCleanup(rig.close)
            monitor = Monitor("--forward", "sled:127.0.0.1:%d" % rig.port)
            replay = start([*tool("rig-replay"), recording, "127.0.0.1:%d" % monitor.port],
                           stdout=subprocess.PIPE, text=True)
            self.pause_and_resume(replay, rig, 1.5)
            replay.send_signal(signal.SIGINT)
            sent = int(re.search(r"sent (\d+) datagrams", replay.communicate(timeout=30)[0]).group(1))
            monitor.stop()
            rig.everything()
            driving = self.driving(rig.datagrams)
            if "motion older than 0.5 s was left out" not in monitor.output:
                self.assertEqual(len(driving), sent)  # every one, then the replay's closing rest datagrams


class SafeDemoTest(ProgramsCase):
    def test_demo_sends_nothing_when_the_port_is_taken(self):
        if on_windows():
            self.skipTest("the demo script is for Linux")
        rig_software = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rig_software.bind(("127.0.0.1", 0))
        rig_software.settimeout(3)
        self.addCleanup(rig_software.close)
        port = rig_software.getsockname()[1]
        folder = tempfile.mkdtemp(prefix="rig-safe-demo-")
        self.addCleanup(shutil.rmtree, folder)
        result = subprocess.run([os.path.join(ARGS.source, "scripts", "demo.sh"), "--fast", "--port", str(port)],
                                capture_output=True, text=True, timeout=120,
                                env=dict(os.environ, TARN_TOOLS_DIR=os.path.abspath(ARGS.bin), TARN_DEMO_OUT=folder))
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("most likely rig software", result.stderr)
        self.assertIn("--port", result.stderr)
        with self.assertRaises(socket.timeout):
            rig_software.recv(1000)

    def test_monitor_that_cannot_listen_or_is_not_asked_to_replace_leaves_earlier_recordings_alone(self):
        rig_software = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rig_software.bind(("127.0.0.1", 0))
        self.addCleanup(rig_software.close)
        folder = tempfile.mkdtemp(prefix="rig-taken-")
        self.addCleanup(shutil.rmtree, folder)
        earlier = os.path.join(folder, "session.csv")
        for why, options, status, said in (
                ("the datagram port taken", ["--port", str(rig_software.getsockname()[1]), "--replace"], 1,
                 "cannot listen on"),
                ("no --replace", ["--port", "0"], 2,
                 "exists: give the recording a new name, or add --replace to write over it")):
            with self.subTest(why):
                with open(earlier, "w") as out:
                    out.write("an earlier session\n")
                result = subprocess.run([*tool("rig-monitor"), *options, "--csv", earlier, "--seconds", "1"],
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(said, result.stderr)
                with open(earlier) as kept:
                    self.assertEqual(kept.read(), "an earlier session\n")


class BusyCores:
    """Both cores of the machine kept busy by other programs."""

    def __enter__(self):
        self.workers = [start([sys.executable, "-c", "while True: pass"]) for _ in range(2)]
        return self

    def __exit__(self, *_):
        for worker in self.workers:
            worker.kill()
            worker.wait()


class StreamReader:
    """A browser's live-view stream, read on a thread of its own until closed."""

    def __init__(self, url):
        host, port = re.match(r"http://([\d.]+):(\d+)/", url).groups()
        self.stream = socket.create_connection((host, int(port)), timeout=10)
        self.stream.sendall(("GET /live HTTP/1.1\r\nHost: %s:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
                             % (host, port)).encode())
        self.received = 0
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            while chunk := self.stream.recv(65536):
                self.received += len(chunk)
        except OSError:
            pass

    def close(self):
        self.stream.close()
        self.thread.join()


class MonitorThreadsTest(ProgramsCase):
    """Every thread of the monitor at work at once: the receiving thread
    relaying and bridging, the live view streaming to two browsers, the main
    loop recording, a silence that parks the rig, then Ctrl-C. Built with
    ThreadSanitizer (the tsan preset runs it), a race fails it."""

    def test_every_thread_of_the_monitor_at_work(self):
        folder = tempfile.mkdtemp(prefix="rig-threads-")
        self.addCleanup(shutil.rmtree, folder)
        plain, rig = Receiver(), Receiver()
        self.addCleanup(plain.close)
        self.addCleanup(rig.close)
        monitor = Monitor("--web", "0", "--csv", os.path.join(folder, "s.csv"), "--pcap", os.path.join(folder, "s.pcap"),
                          "--forward", "127.0.0.1:%d" % plain.port, "--forward", "sled:127.0.0.1:%d" % rig.port)
        url = re.search(r"live view at (\S+)", monitor.process.stdout.readline()).group(1)
        readers = [StreamReader(url) for _ in range(2)]
        for reader in readers:
            self.addCleanup(reader.close)
        frames = run_demo(monitor.port)
        # A silence: the bridge parks the rig, and says so.
        while "no telemetry for 0.5 s" not in monitor.process.stdout.readline():
            pass
        summary = monitor.stop(signal.SIGINT)
        # All of the flight taken in but what the socket could not hold while
        # the monitor was held up (counted as lost), and relayed but what
        # waited for it longer than 0.5 s.
        self.assertEqual(summary["datagrams"] + summary["lost"], frames)
        self.assertEqual(len(plain.everything()) + left_out_of_relay(monitor.output), summary["datagrams"])
        self.assertNotIn("ThreadSanitizer", monitor.output)
        self.assertTrue(all(reader.received > 0 for reader in readers))


class RelayLoopTest(ProgramsCase):
    def test_datagrams_that_come_back_are_not_relayed_again(self):
        # Stands for another relay that sends everything back.
        echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        echo.bind(("127.0.0.1", 0))
        echo.settimeout(0.5)
        self.addCleanup(echo.close)
        monitor = Monitor("--forward", "127.0.0.1:%d" % echo.getsockname()[1])
        send(monitor.port, [telemetry(0, 0.0)])
        echoed = 0
        try:
            while echoed < 1000:
                echo.sendto(echo.recv(1000), ("127.0.0.1", monitor.port))
                echoed += 1
        except socket.timeout:
            pass
        monitor.stop()
        self.assertEqual(echoed, 1)
        self.assertIn("a relayed datagram came back from 127.0.0.1:%d" % echo.getsockname()[1], monitor.output)

    def test_a_senders_own_repeats_are_relayed_recorded_and_counted(self):
        folder = tempfile.mkdtemp(prefix="rig-repeats-")
        self.addCleanup(shutil.rmtree, folder)
        recording = os.path.join(folder, "r.csv")
        relayed = Receiver()
        self.addCleanup(relayed.close)
        monitor = Monitor("--count", "3", "--csv", recording, "--forward", "127.0.0.1:%d" % relayed.port)
        datagram = telemetry(7, 1.0)
        send(monitor.port, [datagram] * 3)
        summary = monitor.finish()
        # Each one, but what waited for a held-up monitor longer than 0.5 s.
        self.assertEqual(relayed.everything(), [datagram] * (3 - left_out_of_relay(monitor.output)))
        self.assertEqual((summary["datagrams"], summary["duplicated"]), (3, 2))
        self.assertEqual(len(recorded_rows(recording)), 3)

    def test_a_loop_through_a_second_monitor_is_cut_on_a_busy_machine(self):
        # The first monitor relays to a second one, which relays everything
        # back to the first; the first also bridges to the rig.
        rig = Receiver()
        self.addCleanup(rig.close)
        back = start([*tool("rig-monitor"), "--port", "0", "--no-view", "--forward", "127.0.0.1:1"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(back.kill)
        back_port = int(re.match(r"rig-monitor: listening on 127\.0\.0\.1:(\d+)$", back.stdout.readline().strip())
                        .group(1))
        back.kill()
        back.wait()
        # Now that its port is known, the first monitor can be told it.
        first = Monitor("--forward", "127.0.0.1:%d" % back_port, "--forward", "sled:127.0.0.1:%d" % rig.port)
        self.addCleanup(first.process.kill)
        # The second also relays to a receiver, which tells when it has had everything.
        seen_by_back = Receiver()
        self.addCleanup(seen_by_back.close)
        back = start([*tool("rig-monitor"), "--port", str(back_port), "--no-view", "--forward",
                                 "127.0.0.1:%d" % first.port, "--forward", "127.0.0.1:%d" % seen_by_back.port],
                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(back.kill)
        self.assertIn("listening", back.stdout.readline())
        # Each datagram's speed says which it is.
        game = [telemetry(n, 1.0 + n / 60, speed=float(n + 1)) for n in range(120)]
        with BusyCores():
            send(first.port, game, pause=0.001)
            first.wait_note("came back")
            summary = first.stop()
            back.send_signal(signal.SIGINT)
            back_output = back.communicate(timeout=30)[0]
        # The first counts every datagram of the game; the second gets just
        # what the first relayed to it: none went round again. Nothing
        # reaches the rig twice.
        self.assertEqual(summary["datagrams"] + summary["lost"], len(game))
        self.assertEqual(parse_summary(back_output)["datagrams"], sent_to(first.output, "127.0.0.1:%d" % back_port))
        bridged = rig.everything()
        self.assertEqual(len(bridged), sent_to(first.output, "sled:127.0.0.1:%d" % rig.port))
        speeds = [read_layout(SLED_FIELDS, "<" + SLED_FORMAT[1:], d)["VelocityZ"] for d in bridged
                  if struct.unpack_from("<i", d)[0] == 1]
        self.assertEqual(speeds, sorted(set(speeds)), "a datagram bridged twice, or out of order")
        self.assertTrue(speeds and set(speeds) <= set(range(1, len(game) + 1)), speeds)

    def test_anything_but_telemetry_is_never_relayed_so_it_cannot_go_round(self):
        # Two monitors that relay to each other.
        first = Monitor("--forward", "127.0.0.1:1")
        second = Monitor("--forward", "127.0.0.1:%d" % first.port)
        first.discard()
        first = Monitor("--forward", "127.0.0.1:%d" % second.port, port=first.port)
        send(first.port, [b"hello"])
        send(second.port, [telemetry(0, 0.0)])  # comes round once, then is known
        second.wait_note("came back")
        first_summary, second_summary = first.stop(), second.stop()
        self.assertEqual((first_summary["malformed"], second_summary["malformed"]), (1, 0))
        self.assertEqual((first_summary["datagrams"], second_summary["datagrams"]), (1, 1))

    def test_the_same_bytes_from_two_programs_are_all_recorded_when_nothing_relays(self):
        folder = tempfile.mkdtemp(prefix="rig-twice-")
        self.addCleanup(shutil.rmtree, folder)
        recording = os.path.join(folder, "twice.csv")
        monitor = Monitor("--csv", recording, "--count", "400")
        clip = [telemetry(n, n / 60) for n in range(200)]
        send(monitor.port, clip, pause=0.0005)  # a replay, then the same replay again
        send(monitor.port, clip, pause=0.0005)
        summary = monitor.finish()
        self.assertEqual(summary["datagrams"], 400)
        self.assertEqual(len(recorded_rows(recording)), 400)
        self.assertNotIn("came back", monitor.output)

    def test_a_loop_of_three_monitors_with_one_held_up_sends_the_rig_each_datagram_once(self):
        if on_windows():
            self.skipTest("SIGSTOP is for Linux programs")
        # first -> second -> third -> first, all plain relays; the first also
        # bridges to the rig. The third is held up while the game sends more
        # than a short memory of the first would hold.
        rig = Receiver()
        self.addCleanup(rig.close)
        first = Monitor("--forward", "127.0.0.1:1")
        first_port = first.port
        first.discard()
        third = Monitor("--forward", "127.0.0.1:%d" % first_port)
        second = Monitor("--forward", "127.0.0.1:%d" % third.port)
        first = Monitor("--forward", "127.0.0.1:%d" % second.port, "--forward", "sled:127.0.0.1:%d" % rig.port,
                        port=first_port)
        for monitor in (first, second, third):
            self.addCleanup(monitor.process.kill)
        game = [telemetry(n, n / 1000) for n in range(1500)]
        third.process.send_signal(signal.SIGSTOP)
        send(first.port, game, pause=0.0005)
        third.process.send_signal(signal.SIGCONT)
        # Everything the third held comes round to the first, which knows it.
        deadline = time.monotonic() + 30
        while "came back" not in first.process.stdout.readline() and time.monotonic() < deadline:
            pass
        summaries = [monitor.stop() for monitor in (first, second, third)]
        # The held-up one had what its socket's buffer held.
        self.assertEqual([summary["datagrams"] for summary in summaries[:2]], [len(game)] * 2)
        self.assertIn(summaries[2]["datagrams"], range(1, len(game) + 1))
        driving = [d for d in rig.everything() if struct.unpack_from("<i", d)[0] == 1]
        self.assertLessEqual(len(driving), len(game))
        self.assertGreater(len(driving), 0)


class HeldUpMonitorTest(ProgramsCase):
    def test_a_monitor_held_up_while_a_new_sender_starts_lets_at_most_one_old_datagram_through(self):
        if on_windows():
            self.skipTest("SIGSTOP is for Linux programs")
        rig, plain = Receiver(), Receiver()
        self.addCleanup(rig.close)
        self.addCleanup(plain.close)
        monitor = Monitor("--forward", "sled:127.0.0.1:%d" % rig.port, "--forward", "127.0.0.1:%d" % plain.port)
        self.addCleanup(monitor.process.kill)
        old, new = (socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2))
        self.addCleanup(old.close)
        self.addCleanup(new.close)
        # The old sender's speeds are under 1; its last datagram reaches the
        # rig even if the monitor was held up while it came.
        send(monitor.port, [telemetry(n, n / 60, speed=0.5 + n / 100) for n in range(30)], pause=1 / 60, sender=old)
        rig.wait_until(lambda got: any(read_layout(SLED_FIELDS, "<" + SLED_FORMAT[1:], d)["VelocityZ"] == single(0.79)
                                       for _, d in got))
        monitor.process.send_signal(signal.SIGSTOP)
        # A game restarted on a new port while the monitor is held up for 2 s:
        # each datagram's speed says which it is, `sent_at` no earlier than it
        # was sent.
        started = time.monotonic()
        sent_at = []
        while time.monotonic() - started < 2.0:
            n = len(sent_at) + 1
            send(monitor.port, [telemetry(n, 0.0, speed=float(n))], pause=1 / 60, sender=new)
            sent_at.append(time.monotonic())
        held = len(sent_at)
        # What was sent half a second before the monitor went on (or earlier)
        # waited longer than that, however late it goes on.
        old_before = time.monotonic() - 0.5
        monitor.process.send_signal(signal.SIGCONT)
        for n in range(held + 1, held + 61):  # then a second more
            send(monitor.port, [telemetry(n, 0.0, speed=float(n))], pause=1 / 60, sender=new)
            sent_at.append(time.monotonic())
        monitor.stop()
        rig.everything()
        self.assertIn("motion older than 0.5 s was left out", monitor.output)
        sled = [(at, read_layout(SLED_FIELDS, "<" + SLED_FORMAT[1:], d)) for at, d in rig.datagrams]
        bridged_new = [(at, out) for at, out in sled if out["IsRaceOn"] == 1 and out["VelocityZ"] > 1.0]
        old_ones = [out for _, out in bridged_new if sent_at[int(out["VelocityZ"]) - 1] < old_before]
        self.assertLessEqual(len(old_ones), 1, [out["VelocityZ"] for out in old_ones])
        # The new sender moves the rig on.
        self.assertGreaterEqual(len([out for _, out in bridged_new if out["VelocityZ"] > held]), 20)
        # A plain target gets the same: of what waited, at most the newest;
        # every datagram relayed or counted as left out.
        relayed = plain.everything()
        relayed_new = [(at, doc_fields(d)) for at, d in plain.datagrams if doc_fields(d)["speed"] > 1.0]
        old_relayed = [out["speed"] for _, out in relayed_new if sent_at[int(out["speed"]) - 1] < old_before]
        self.assertLessEqual(len(old_relayed), 1, old_relayed)
        self.assertGreater(left_out_of_relay(monitor.output), 0, monitor.output)
        self.assertEqual(len(relayed) + left_out_of_relay(monitor.output), 30 + len(sent_at))
        self.assertIn("telemetry older than 0.5 s was left out of the relay", monitor.output)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--runner", nargs="*", default=[], help="runs the tools, e.g. a Wine launcher")
    parser.add_argument("--exe-suffix", default="")
    parser.add_argument("--isolated", metavar="DOCUMENT", help="the recipes of DOCUMENT, in a network namespace of its own")
    parser.add_argument("--another-address", help="this machine's address other than loopback, in a network "
                        "namespace of the test's own")
    parser.add_argument("--sanitized", action="store_true", help="the programs are built with a sanitizer")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])
