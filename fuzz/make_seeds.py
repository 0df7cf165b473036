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

# The tools' readers.
TELEMETRY = struct.pack("<4sHHII", b"XRTM", 2, 0x000F, 7, 3) + struct.pack("<d", 0.125) + bytes(168)


def udp_ipv4(payload, fragment=0):
    header = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 28 + len(payload), 0, fragment, 64, 17, 0, bytes([127, 0, 0, 1]),
                         bytes([127, 0, 0, 1]))
    return header + struct.pack(">HHHH", 40000, 20790, 8 + len(payload), 0) + payload


def pcap(link, frames, magic=0xA1B2C3D4):
    out = struct.pack("<IHHiIII", magic, 2, 4, 0, 0, 65535, link)
    for n, frame in enumerate(frames):
        out += struct.pack("<IIII", 1700000000 + n, 0, len(frame), len(frame)) + frame
    return out


write("capture", "raw_ipv4", b"\x00" + pcap(228, [udp_ipv4(TELEMETRY), udp_ipv4(b"dns?")]))
write("capture", "ethernet_vlan_trailer", b"\x01" + pcap(1, [b"\x02" * 12 + b"\x81\x00\x00\x05\x08\x00"
                                                            + udp_ipv4(TELEMETRY) + b"FCS!"]))
write("capture", "loopback_and_cooked", b"\x00" + pcap(0, [struct.pack("<I", 2) + udp_ipv4(TELEMETRY)])
      + pcap(113, [bytes(14) + b"\x08\x00" + udp_ipv4(TELEMETRY)]))
write("capture", "fragment_and_cut", b"\x00" + pcap(228, [udp_ipv4(TELEMETRY, 0x2000), udp_ipv4(TELEMETRY)])[:-50])

FIELDS = ("version,flags,sequence,kind,time,forward_x,forward_y,forward_z,up_x,up_y,up_z,speed,throttle,brake,bank,"
          "spare_0,spare_1,spare_2,body_accel_x,body_accel_y,body_accel_z,yaw_rate,pitch,roll,yaw,impact,"
          "corner_heave_0,corner_heave_1,corner_heave_2,corner_heave_3,corner_scale_0,corner_scale_1,corner_scale_2,"
          "corner_scale_3,sender")
ROW = "2,15,0,3,8.5e-05,0,0,1,0,1,-0,0,0.5,0,0,-1,-1,-1,0,0,0,0,0,0,0,0,0,0,0,0,1,1,1,1,127.0.0.1:39130"
write("recording_text", "recording", b"\x00" + f"{FIELDS}\n{ROW}\n{ROW.replace(',0,3,', ',1,3,', 1)}\r\n".encode())
write("recording_text", "recording_odd_numbers",
      b"\x00\xef\xbb\xbf" + f"{FIELDS}\n{ROW.replace('0.5', '0x1p-1').replace('8.5e-05', 'inf')},\n".encode())
write("recording_text", "flight", b"\x01# frames\nactive,frame_step,health,boost_brake,position_x,position_y,"
      b"position_z,forward_x,forward_y,forward_z,up_x,up_y,up_z,bank_input\n1,1,100,0,0,0,0,0,0,-1,0,1,0,0\n"
      b"1,1,100,0,1.5\r,0,0,0,0,-1,0,1,0,0\n")
write("recording_text", "field_texts", b"\x02-0.300000012")
write("recording_text", "field_infinity", b"\x05-inf")
write("session", "smooth", (f"{FIELDS}\n" + "".join(
    ROW.replace(",0,3,8.5e-05,", f",{n},3,{n / 60!r},").replace(",0,0,0,0,0,0,0,0,1,1,1,1,", f",0,0,0,{n / 7},0,0,0,0,1,1,1,1,")
    + "\n" for n in range(40))).encode())
write("session", "odd_cells", (f"{FIELDS}\n{ROW.replace('0.5', 'nan').replace('8.5e-05', '1e999')}\n"
                               f"{ROW.replace(',-0,', ',,').replace(',0,3,', ',4294967295,3,')}\n").encode())

UPGRADE = ("GET /live HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")
write("http", "page", b"GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n")
write("http", "head_missing", b"HEAD /missing HTTP/1.0\r\n\r\n")
write("http", "live_own_origin", (UPGRADE + "Origin: http://127.0.0.1:8080\r\n\r\n").encode())
write("http", "live_foreign_origin", (UPGRADE + "Origin: http://rig.example\r\n\r\n").encode())
write("http", "post_with_body", b"POST /index.html HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello")
write("http", "chunked_cut", b"PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel")
write("http", "park_from_a_script", b"POST /park HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Length: 0\r\n\r\n")
write("http", "resume_own_origin",
      b"POST /resume HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080\r\nContent-Length: 0\r\n\r\n")
write("http", "resume_foreign_origin",
      b"POST /resume HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nOrigin: http://rig.example\r\nContent-Length: 0\r\n\r\n")
write("http", "garbage", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")

write("traffic", "two_senders_restart_and_junk",
      b"".join(bytes([0, 255]) + struct.pack("<4sHHII", b"XRTM", 2, 15, n, 3) + struct.pack("<d", n / 60) + bytes(168)
               for n in (0, 1, 3, 2, 2, 0))
      + bytes([1, 17]) + b"x" * 17 + bytes([2, 255]) + bytes(192))



def bridged(control, milliseconds, time_stamp, accel=(0, 0, 0), angles=(0, 0, 0), impact=0.0, heave=(0, 0, 0, 0)):
    """A chunk of the bridge target's input: control, milliseconds, the datagram from `time` on."""
    return (bytes([control]) + struct.pack("<H", milliseconds) + struct.pack("<d", time_stamp) + bytes(24)
            + struct.pack("<6d", 0, 0, 1, 0, 1, 0) + struct.pack("<4f", 30, 1, 0, 0) + struct.pack("<3fI", -1, -1, -1, 0)
            + struct.pack("<3f", *accel) + struct.pack("<f", 0.5) + struct.pack("<3f", *angles)
            + struct.pack("<f", impact) + struct.pack("<4f", *heave) + struct.pack("<4f", 1, 1, 1, 1))


write("bridge", "two_senders_a_roll_a_stall",
      b"".join(bridged(0, 16, n / 60, (25, -25, 12), (n / 10, 0.2, 3.1 - n / 20), 3.0 if n == 5 else 0.0)
               for n in range(12))
      + bridged(1, 2, 50.0) + bridged(0x40, 700, 0.3) + bridged(0x80, 16, 10.0)
      + bridged(2, 16, float("nan"), (float("inf"), float("nan"), 1e30)))


def pcapng_block(kind, body):
    body += bytes(-len(body) % 4)
    return struct.pack("<II", kind, len(body) + 12) + body + struct.pack("<I", len(body) + 12)


write("capture", "pcapng", b"\x00" + pcapng_block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
      + pcapng_block(1, struct.pack("<HHI", 228, 0, 0) + struct.pack("<HHB3x", 9, 1, 9) + bytes(4))
      + pcapng_block(6, struct.pack("<IIIII", 0, 0, 1500000000, 220, 220) + udp_ipv4(TELEMETRY))
      + pcapng_block(3, struct.pack("<I", 220) + udp_ipv4(TELEMETRY)))

# Recordings as a full disk or a crash leaves them, and rows that say nothing
# of their datagram.
write("recording_text", "recording_cut_last_row", b"\x00" + f"{FIELDS}\n{ROW}\n{ROW[:40]}".encode())
write("recording_text", "recording_long_line", b"\x00" + f"{FIELDS}\n{ROW}\n".encode() + b"7" * 70000)
write("session", "cut_last_row", f"{FIELDS}\n{ROW}\n{ROW}\n{ROW[:25]}".encode())
write("session", "key_columns_not_numbers", f"{FIELDS}\n{ROW}\n{ROW.replace(',15,0,3,8.5e-05,', ',nan,nan,3,nan,')}\n".encode())
write("capture", "pcapng_custom_block", b"\x00" + pcapng_block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
      + pcapng_block(1, struct.pack("<HHI", 228, 0, 0) + bytes(4))
      + pcapng_block(0xBAD, b"c" * 4096)
      + pcapng_block(3, struct.pack("<I", 220) + udp_ipv4(TELEMETRY)))

# A game restarted within a recording, clocks at the ends of what a double
# holds, and a late datagram.
write("session", "restarts", (f"{FIELDS}\n" + "".join(
    ROW.replace(",0,3,8.5e-05,", f",{n},3,{t!r},") + "\n"
    for n, t in enumerate([90.0, 90.5, 90.4, 1.0, 1.5, 1.7976931348623157e308, -1.7976931348623157e308, 2.0]))).encode())
write("session", "sequence_beyond_32_bits", (f"{FIELDS}\n{ROW}\n" + ROW.replace(",15,0,3,", ",15,1.7976931348623157e308,3,")
                                             + "\n").encode())
write("session", "times_at_both_ends", (f"{FIELDS}\n" + "".join(
    ROW.replace(",0,3,8.5e-05,", f",{n},3,{t!r},") + "\n"
    for n, t in enumerate([-1.7976931348623157e308, 1.7976931348623157e308]))).encode())

# Schedules of the bridge's policy: the choices of a seeded generator, as the
# unit suite's simulation makes them.
for seed in range(4):
    generator = __import__("random").Random(seed)
    write("policy", f"schedule_{seed}", bytes(generator.randrange(256) for _ in range(4096)))
# The long run's finding: the monitor held up for 0.3 s within a drain, whose
# time limit then ended it with old datagrams still waiting.
write("policy", "stall_within_a_drain", bytes.fromhex("c5d71484f8cf9bf4b787000000809e474b3225a9f1d930302f38a61484f8cf9bf4b787000000809e474b3225a9f1d930302f38a62061717a48e52e29a3fa379a953faa4193e32e2e29a3fa37c5ffffffffffffffff40c5ba2061717a48e52e29a3fa379a953faa4193e32e2e29a3fa37c5fffffff5ffffffff40c5ba0ebeabcc"))
