#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/*)."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def guest_text(text):
    """Bytes as the guest lays them out: each word's bytes reversed."""
    padded = text + b"\0" * (-len(text) % 4)
    return b"".join(padded[i : i + 4][::-1] for i in range(0, len(padded), 4))


def registers(enabled, address, port, shake):
    return struct.pack("<qqqq", enabled, address, port, shake)


write("configure", "defaults", registers(1, -0x80000000, 20790, 50) + guest_text(b"127.0.0.1\0"))
write("configure", "null_text_high_bits", registers(1, 0x1234567800000000, 0, 250) + guest_text(b"10.0.0.2\0"))
write("configure", "spaces_and_tab", registers(-1, -0x80000000, 70000, -10) + guest_text(b" 10. 0.0.2\t\0"))
write("configure", "unterminated", registers(0x100000000, -0x80000000, -5, 100) + b"a" * 300)
write("configure", "high_bytes", registers(1, -0x7FFFFFFC, 65535, 33) + bytes(range(128, 256)))

NAN = float("nan")
INF = float("inf")


def record(active=1, step=1, health=100, boost=0, position=(0, 0, 0), forward=(0, 0, -1), up=(0, 1, 0), bank=0):
    return struct.pack("<iiiii3f3f3fi", active, 0, step, health, boost, *position, *forward, *up, bank)


def frame(data):
    return b"\x01" + data


def configure(enabled, shake):
    return b"\x00" + bytes([enabled]) + struct.pack("<i", shake)


flight = b"".join(frame(record(position=(x * 20.0, 0, -x * 10.0), boost=1 if x > 3 else 0)) for x in range(8))
write("update", "straight_and_boost", configure(1, 50) + flight)
write("update", "pause_and_resume", flight + frame(record(active=0, step=-5)) + flight)
write("update", "teleport_and_hits", frame(record(health=100)) + frame(record(position=(1e6, 0, 0), health=40))
      + frame(record(position=(1e6 + 10, 0, 0), health=-2147483648)))
write("update", "non_finite", frame(record(position=(NAN, INF, -INF), forward=(NAN, NAN, NAN), up=(0, 0, 0)))
      + frame(record(position=(3.4028235e38, -3.4028235e38, 0), forward=(1e-30, 0, 0), step=9)))
write("update", "extreme_words", frame(record(step=2147483647, health=-2147483648, boost=-2147483648,
                                              bank=2147483647)) + configure(0, 0) + configure(1, 100)
      + frame(record(step=-2147483648, boost=2147483647, bank=-2147483648)))
