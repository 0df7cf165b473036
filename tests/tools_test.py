"""The tools end to end: rig-demo flies into rig-monitor, which records CSV,
JSON lines and pcap; the recordings agree with the raw datagrams, decoded with
the struct format that docs/protocol.md gives; tshark with the Wireshark
dissector agrees too; the relay forwards byte for byte; malformed datagrams
are counted and survived."""

import argparse
import csv
import json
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

ARGS = None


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
        _, _, included, _ = struct.unpack_from("<IIII", data, offset)
        offset += 16
        packet = data[offset : offset + included]
        header_length = (packet[0] & 0x0F) * 4
        payloads.append(packet[header_length + 8 :])
        offset += included
    return payloads


def single(text):
    """The single-precision value that a decimal text reads back to."""
    return struct.unpack("<f", struct.pack("<f", float(text)))[0]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Monitor:
    """rig-monitor in the background, ready once it says it listens."""

    def __init__(self, *options):
        self.port = free_port()
        self.process = subprocess.Popen(
            [os.path.join(ARGS.bin, "rig-monitor"), "--port", str(self.port), "--no-view", *options],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        first = self.process.stdout.readline()
        assert "listening on" in first, first

    def finish(self, timeout=30):
        output, _ = self.process.communicate(timeout=timeout)
        assert self.process.returncode == 0, output
        summary = re.search(
            r"(\d+) datagrams, [\d.]+ per second, lost (\d+), duplicated (\d+), out of order (\d+), malformed (\d+)",
            output,
        )
        assert summary, output
        return dict(zip(("datagrams", "lost", "duplicated", "out_of_order", "malformed"), map(int, summary.groups())))


def run_demo(port, *options):
    result = subprocess.run(
        [os.path.join(ARGS.bin, "rig-demo"), "--fast", "--port", str(port), *options],
        capture_output=True,
        text=True,
        timeout=60,
        check=True,
    )
    return int(re.search(r"flew (\d+) frames", result.stdout).group(1))


class ToolsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rig-tools-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_demo_into_monitor_records_what_the_library_sent(self):
        monitor = Monitor("--csv", self.path("s.csv"), "--jsonl", self.path("s.jsonl"), "--pcap",
                          self.path("s.pcap"), "--until-idle", "1")
        frames = run_demo(monitor.port)
        summary = monitor.finish()
        self.assertEqual(summary, {"datagrams": frames, "lost": 0, "duplicated": 0, "out_of_order": 0,
                                   "malformed": 0})

        with open(self.path("s.csv"), newline="") as recorded:
            rows = list(csv.DictReader(recorded))
        with open(self.path("s.jsonl")) as recorded:
            lines = [json.loads(line) for line in recorded]
        payloads = pcap_payloads(self.path("s.pcap"))
        self.assertEqual(len(rows), frames)
        self.assertEqual(len(lines), frames)
        self.assertEqual(len(payloads), frames)

        layout = doc_struct()
        doubles = {"time", "forward_x", "forward_y", "forward_z", "up_x", "up_y", "up_z"}
        names = ["magic", "version", "flags", "sequence", "kind", "time", "forward_x", "forward_y", "forward_z",
                 "up_x", "up_y", "up_z", "speed", "throttle", "brake", "bank", "spare_0", "spare_1", "spare_2",
                 "spare_word", "body_accel_x", "body_accel_y", "body_accel_z", "yaw_rate", "pitch", "roll", "yaw",
                 "impact"] + [f"corner_heave_{i}" for i in range(4)] + [f"corner_scale_{i}" for i in range(4)]
        for index, (row, line, payload) in enumerate(zip(rows, lines, payloads)):
            self.assertEqual(len(payload), 192)
            sent = dict(zip(names, layout.unpack(payload)))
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
        monitor = Monitor("--csv", self.path("s.csv"), "--pcap", self.path("s.pcap"), "--until-idle", "1")
        run_demo(monitor.port)
        monitor.finish()
        with open(self.path("s.csv"), newline="") as recorded:
            rows = list(csv.DictReader(recorded))
        fields = [name for name in rows[0] if name != "version" and name != "kind"] + ["version", "kind"]
        # Captured from a port other than 20790: the heuristic finds it by its magic.
        command = ["tshark", "-r", self.path("s.pcap"), "-X",
                   "lua_script:" + os.path.join(ARGS.source, "tools", "wireshark", "tarn_motion_rig.lua"),
                   "-T", "fields", "-E", "separator=,"]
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

    def test_relay_forwards_every_datagram_byte_for_byte(self):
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
        sent = [os.urandom(size) for size in (192, 17, 300, 192, 1)] * 12
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            for datagram in sent:
                sender.sendto(datagram, ("127.0.0.1", monitor.port))
                time.sleep(0.001)
        monitor.finish()
        for receiver in receivers:
            received = [receiver.recv(65536) for _ in sent]
            self.assertEqual(received, sent)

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
        subprocess.run([os.path.join(ARGS.bin, "rig-demo"), "--write-flight", self.path("flight.csv")],
                       check=True, capture_output=True)
        recordings = []
        for options in ([], ["--replay", self.path("flight.csv")]):
            name = self.path("run%d.csv" % len(recordings))
            monitor = Monitor("--csv", name, "--until-idle", "1")
            run_demo(monitor.port, *options)
            self.assertEqual(monitor.finish()["lost"], 0)
            with open(name, newline="") as recorded:
                rows = [dict(row, time="") for row in csv.DictReader(recorded)]
            recordings.append(rows)
        self.assertEqual(recordings[0], recordings[1])

    def test_plot_renders_a_session_or_says_what_is_missing(self):
        monitor = Monitor("--csv", self.path("s.csv"), "--until-idle", "1")
        run_demo(monitor.port)
        monitor.finish()
        plot = os.path.join(ARGS.bin, "rig-plot")
        if shutil.which("gnuplot"):
            subprocess.run([plot, self.path("s.csv"), self.path("s.png")], check=True, capture_output=True)
            with open(self.path("s.png"), "rb") as image:
                self.assertEqual(image.read(8), b"\x89PNG\r\n\x1a\n")
        missing = subprocess.run([plot, self.path("s.csv"), self.path("t.png")], capture_output=True, text=True,
                                 env=dict(os.environ, PATH=self.dir))
        self.assertEqual(missing.returncode, 1)
        self.assertIn("gnuplot is not installed", missing.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--source", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])
