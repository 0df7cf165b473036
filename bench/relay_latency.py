#!/usr/bin/env python3
"""The delay that rig-monitor adds when it stands between the game and rig
software: for each datagram, the time from sending it to the monitor until
its relayed copy (unchanged) and its bridged copy (Sled layout) arrive,
against the time from sending the same datagram straight to a receiver.

One thread does everything (sending at the pace, receiving on every socket,
draining the live view's stream) with select(), so no lock of Python's sits
between a datagram and its time stamp. The two sends of a datagram alternate
which goes first. Each case runs with the monitor alone, and with a browser's
stream connected and CSV and pcap recordings on.

    bench/relay_latency.py BIN_DIR
"""

import os
import select
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

TELEMETRY = struct.Struct("<4sHHIId24x6d4f3fI4f4f4f4f")


def datagram(sequence, interval):
    # The time stamp runs at the sending pace, as a game's does (the bridge
    # leaves out motion that trails it by more than half a second), and the
    # Sled layout's TimestampMS gives the sequence back.
    return TELEMETRY.pack(b"XRTM", 2, 0x000F, sequence, 3, sequence * interval + 0.0005, 0, 0, 1, 0, 1, 0,
                          0, 0.5, 0, 0, -1, -1, -1, 0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1)


def udp_receiver():
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    receiver.bind(("127.0.0.1", 0))
    receiver.setblocking(False)
    return receiver


def start_monitor(bin_dir, folder, relay_port, bridge_port, loaded):
    ready = os.path.join(folder, "ready")
    command = [os.path.join(bin_dir, "rig-monitor"), "--port", "0", "--no-view", "--ready-file", ready,
               "--forward", "127.0.0.1:%d" % relay_port, "--forward", "sled:127.0.0.1:%d" % bridge_port]
    if loaded:
        command += ["--web", "0", "--csv", os.path.join(folder, "s.csv"), "--pcap", os.path.join(folder, "s.pcap")]
    monitor = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not os.path.exists(ready) or open(ready).read().count("\n") < 2:
        time.sleep(0.01)
    listening, web = open(ready).read().split("\n")[:2]
    return monitor, int(listening.rsplit(":", 1)[1]), web


def live_view_stream(url):
    host, port = url[len("http://"):].rstrip("/").rsplit(":", 1)
    stream = socket.create_connection((host, int(port)))
    stream.sendall(("GET /live HTTP/1.1\r\nHost: %s:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
                    % (host, port)).encode())
    stream.setblocking(False)
    return stream


def measure(bin_dir, rate, count, loaded):
    direct, relayed, bridged = udp_receiver(), udp_receiver(), udp_receiver()
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with tempfile.TemporaryDirectory(prefix="relay-latency-") as folder:
        monitor, port, web = start_monitor(bin_dir, folder, relayed.getsockname()[1], bridged.getsockname()[1],
                                           loaded)
        stream = live_view_stream(web) if loaded else None
        sent_direct, sent_monitor = {}, {}
        arrived = {direct: {}, relayed: {}, bridged: {}}
        interval = 1.0 / rate
        start = time.perf_counter() + 0.5  # the stream's first states settle
        sockets = [direct, relayed, bridged] + ([stream] if stream else [])
        next_send, sequence = start, 0
        end = start + count * interval + 0.5
        while time.perf_counter() < end:
            now = time.perf_counter()
            if sequence < count and now >= next_send:
                payload = datagram(sequence, interval)
                order = [(direct.getsockname(), sent_direct), (("127.0.0.1", port), sent_monitor)]
                for destination, stamps in order if sequence % 2 == 0 else reversed(order):
                    stamps[sequence] = time.perf_counter()
                    sender.sendto(payload, destination)
                sequence += 1
                next_send = start + sequence * interval
                continue
            readable, _, _ = select.select(sockets, [], [], max(0.0, min(next_send, end) - now))
            for ready in readable:
                if ready is stream:
                    ready.recv(1 << 16)
                    continue
                while True:
                    try:
                        data = ready.recv(2048)
                    except BlockingIOError:
                        break
                    stamp = time.perf_counter()
                    key = (round(struct.unpack_from("<I", data, 4)[0] / (interval * 1000)) if ready is bridged
                           else struct.unpack_from("<I", data, 8)[0])
                    arrived[ready].setdefault(key, stamp)
        monitor.terminate()
        monitor.wait()
        if stream:
            stream.close()

    def delays(receiver, sent):
        return [(arrived[receiver][s] - sent[s]) * 1e3 for s in sent if s in arrived[receiver]]

    base = delays(direct, sent_direct)
    return {"direct": base, "relay": delays(relayed, sent_monitor), "bridge": delays(bridged, sent_monitor),
            "count": count}


def summary(values):
    ordered = sorted(values)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    return statistics.median(ordered), p99, ordered[-1]


def main():
    bin_dir = sys.argv[1]
    print("delays in ms: median / p99 / max; added = through the monitor minus straight to a receiver")
    print("%-32s %-22s %-22s %-22s %-12s %s" % ("case", "direct", "relay", "bridge (sled)", "added p99",
                                                 "received"))
    for loaded in (False, True):
        for rate, count in ((60, 600), (1000, 5000)):
            result = measure(bin_dir, rate, count, loaded)
            direct = summary(result["direct"])
            row = ["%.3f / %.3f / %.3f" % direct]
            added = []
            for name in ("relay", "bridge"):
                figures = summary(result[name])
                row.append("%.3f / %.3f / %.3f" % figures)
                added.append(figures[1] - direct[1])
            case = "%d Hz, %s" % (rate, "live view + recording" if loaded else "monitor alone")
            print("%-32s %-22s %-22s %-22s %-12s %d/%d/%d of %d" % (
                case, *row, "%.3f" % max(added), len(result["direct"]), len(result["relay"]),
                len(result["bridge"]), count))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
