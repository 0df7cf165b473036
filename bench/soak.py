#!/usr/bin/env python3
"""A long session through rig-monitor: COUNT datagrams (a million unless
given) at 2 kHz into a monitor that records CSV and pcap and serves eight
live-view streams, six of which read everything while two never read a byte.

At the end it checks that every datagram was counted and recorded, that the
monitor's resident memory stayed flat (within 10 % of what it was once warm,
a tenth of the way in), and that the six reading streams were still given
the newest state; it prints one line per check and exits 1 if one fails.

    bench/soak.py BIN_DIR [COUNT]
"""

import os
import re
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from relay_latency import live_view_stream

TELEMETRY = struct.Struct("<4sHHIId24x6d4f3fI4f4f4f4f")
RATE = 2000


def datagram(sequence):
    header = (b"XRTM", 2, 0x000F, sequence & 0xFFFFFFFF, 3, sequence / RATE)
    attitude = (0, 0, 1, 0, 1, 0)
    controls = (20, 0.5, 0, 0, -1, -1, -1, 0)
    cues = (1, 2, 0.1, 0.01, 0.02, 0.03, 0, 0)
    corners = (5, -5, 5, -5, 1, 1, 1, 1)
    return TELEMETRY.pack(*header, *attitude, *controls, *cues, *corners)


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        return int(re.search(r"VmRSS:\s+(\d+) kB", status.read()).group(1))


# An empty masked pong. The server pings a quiet stream and lets it go when
# nothing comes back within five minutes; a browser answers each ping, and
# this reader, which does not parse frames, sends a pong every 30 s instead.
PONG = bytes([0x8A, 0x80, 0, 0, 0, 0])


class Reader(threading.Thread):
    """A browser that takes every state, keeps its stream alive, and
    remembers the newest sequence."""

    def __init__(self, connection):
        super().__init__(daemon=True)
        self.connection = connection
        self.newest = -1
        self.stopping = False

    def run(self):
        tail = b""
        answered = time.monotonic()
        while not self.stopping:
            if time.monotonic() - answered > 30:
                self.connection.sendall(PONG)
                answered = time.monotonic()
            readable, _, _ = select.select([self.connection], [], [], 0.2)
            if not readable:
                continue
            data = self.connection.recv(1 << 16)
            if not data:
                return
            found = re.findall(rb'"sequence":(\d+)', tail + data)
            if found:
                self.newest = int(found[-1])
            tail = data[-64:]


def main():
    bin_dir = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
    with tempfile.TemporaryDirectory(prefix="rig-soak-") as folder:
        ready = os.path.join(folder, "ready")
        csv_path, pcap_path = os.path.join(folder, "s.csv"), os.path.join(folder, "s.pcap")
        monitor = subprocess.Popen([os.path.join(bin_dir, "rig-monitor"), "--port", "0", "--no-view", "--web", "0",
                                    "--ready-file", ready, "--csv", csv_path, "--pcap", pcap_path,
                                    "--count", str(count)], stdout=subprocess.PIPE, text=True)
        while not os.path.exists(ready) or open(ready).read().count("\n") < 2:
            time.sleep(0.01)
        listening, web = open(ready).read().split("\n")[:2]
        port = int(listening.rsplit(":", 1)[1])
        readers = [Reader(live_view_stream(web)) for _ in range(6)]
        idle = [live_view_stream(web) for _ in range(2)]
        for reader in readers:
            reader.start()

        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        memory = []  # (datagrams sent, resident KiB)
        start = time.perf_counter()
        for sequence in range(count):
            due = start + sequence / RATE
            while time.perf_counter() < due:
                pass
            # The last reading before the last datagram, after which the
            # monitor has counted all and ends.
            if sequence % (RATE * 5) == 0 or sequence == count - 1:
                memory.append((sequence, resident_kib(monitor.pid)))
            sender.sendto(datagram(sequence), ("127.0.0.1", port))
        time.sleep(1)  # the last states reach the readers
        newest = [reader.newest for reader in readers]
        output, _ = monitor.communicate(timeout=120)
        for reader in readers:
            reader.stopping = True
        for connection in idle:
            connection.close()
        elapsed = time.perf_counter() - start

        with open(csv_path) as recorded:
            rows = sum(1 for _ in recorded) - 1
        records = 0
        with open(pcap_path, "rb") as capture:
            capture.read(24)
            while header := capture.read(16):
                included = struct.unpack("<IIII", header)[2]
                capture.seek(included, 1)
                records += 1

    summary = re.search(r"(\d+) datagrams, [\d.]+ per second, lost (\d+), duplicated (\d+), out of order (\d+), "
                        r"malformed (\d+)", output)
    counted, lost = int(summary.group(1)), int(summary.group(2))
    warm = [kib for sent, kib in memory if sent >= count // 10]
    flat = max(warm) <= warm[0] * 1.1
    checks = [
        ("counted", counted == count and lost == 0, "%d of %d, lost %d" % (counted, count, lost)),
        ("recorded", rows == count and records == count, "CSV %d rows, pcap %d records" % (rows, records)),
        ("memory flat", flat, "resident %d KiB once warm, at most %d KiB after, %d KiB at the end"
         % (warm[0], max(warm), memory[-1][1])),
        ("streams fresh", all(n >= count - RATE for n in newest), "newest states seen: %s" % newest),
    ]
    print("soak: %d datagrams at %d Hz in %.0f s, 6 reading and 2 idle live-view streams" % (count, RATE, elapsed))
    for name, passed, detail in checks:
        print("%-14s %-4s %s" % (name, "ok" if passed else "FAIL", detail))
    return 0 if all(passed for _, passed, _ in checks) else 1


if __name__ == "__main__":
    sys.exit(main())
