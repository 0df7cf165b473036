#!/usr/bin/env python3
"""rig-replay on a capture larger than memory should ever need: writes a raw
IPv4 pcap of GIB gibibytes (2 unless given) of telemetry datagrams a frame
apart, replays it RUNS times (3 unless given) as fast as --speed lets it to a
receiver on this machine, and prints for each run the time from the program's
start to the first datagram received, the replay's peak resident memory
(its high-water mark, VmHWM, read every 20 ms while it runs) and its exit status.

    bench/long_replay.py [build/native/bin/rig-replay] [--gib N] [--runs N]
"""
import argparse
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import tools_test  # noqa: E402

tools_test.ARGS = argparse.Namespace(source=os.path.join(HERE, ".."))


def write_capture(path, gib):
    """A minute of distinct datagrams, repeated with stamps and sequence
    numbers that go on, until the file holds `gib` gibibytes."""
    frames = [tools_test.telemetry(n, n / 60) for n in range(3600)]
    ip_udp = struct.Struct(">BBHHHBBH4s4sHHHH")
    record = struct.Struct("<IIII")
    size = 0
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 228))
        n = 0
        while size < gib * 2**30:
            chunk = []
            for payload in frames:
                seconds, micro = divmod(n * 1000000 // 60, 1000000)
                length = 28 + len(payload)
                chunk.append(record.pack(1700000000 + seconds, micro, length, length))
                chunk.append(ip_udp.pack(0x45, 0, length, 0, 0, 64, 17, 0, b"\x7f\0\0\1", b"\x7f\0\0\1", 5000,
                                         5001, 8 + len(payload), 0))
                chunk.append(payload)
                n += 1
            data = b"".join(chunk)
            out.write(data)
            size += len(data)
    return n


def run_once(replay, capture):
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", 0))
    first = []

    def receive():
        receiver.recv(2048)
        first.append(time.perf_counter())

    waiting = threading.Thread(target=receive, daemon=True)
    waiting.start()
    started = time.perf_counter()
    process = subprocess.Popen([replay, capture, "127.0.0.1:%d" % receiver.getsockname()[1], "--speed", "1e6"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak = 0
    while process.poll() is None:
        peak = max(peak, tools_test.peak_resident_mib(process.pid))
        time.sleep(0.02)
    waiting.join(timeout=5)
    receiver.close()
    return (first[0] - started if first else float("nan")), peak, time.perf_counter() - started, process.returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("replay", nargs="?", default=os.path.join(HERE, "..", "build", "native", "bin", "rig-replay"))
    parser.add_argument("--gib", type=float, default=2)
    parser.add_argument("--runs", type=int, default=3)
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="long-replay-") as folder:
        capture = os.path.join(folder, "long.pcap")
        datagrams = write_capture(capture, arguments.gib)
        print("capture: %.2f GiB, %d datagrams" % (os.path.getsize(capture) / 2**30, datagrams))
        for run in range(arguments.runs):
            first, peak, whole, status = run_once(arguments.replay, capture)
            print("run %d: first datagram after %.3f s, peak resident memory %.1f MiB, all sent in %.0f s, exit %d"
                  % (run + 1, first, peak, whole, status))


if __name__ == "__main__":
    main()
