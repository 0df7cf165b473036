#!/usr/bin/env python3
"""What the bridge sends rig software, in g, for the scripted flight and for
the rig check: the peak of each acceleration axis of the Sled layout, and how
many active frames reach the full scale (default 2 g) on the sideways axis.
An owner sets one intensity for both from these figures.

    bench/bridge_peaks.py BIN_DIR [--bridge-g G]
"""

import os
import re
import socket
import struct
import subprocess
import sys

G = 9.80665
SLED = struct.Struct("<iI" + "f" * 27 + "iiii" + "f" * 20 + "iiiii")


def fly(bin_dir, demo_options, monitor_options):
    rig = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rig.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    rig.bind(("127.0.0.1", 0))
    rig.settimeout(1.0)
    monitor = subprocess.Popen([os.path.join(bin_dir, "rig-monitor"), "--port", "0", "--no-view", "--until-idle", "1",
                                "--forward", "sled:127.0.0.1:%d" % rig.getsockname()[1], *monitor_options],
                               stdout=subprocess.PIPE, text=True)
    port = re.search(r":(\d+)$", monitor.stdout.readline().strip()).group(1)
    subprocess.run([os.path.join(bin_dir, "rig-demo"), "--port", port, *demo_options], check=True,
                   stdout=subprocess.DEVNULL)
    monitor.communicate(timeout=60)
    frames = []
    try:
        while True:
            values = SLED.unpack(rig.recv(1024))
            if values[0] == 1:
                frames.append(values)
    except socket.timeout:
        pass
    rig.close()
    return frames


def main():
    bin_dir, options = sys.argv[1], sys.argv[2:]
    full_scale = float(options[options.index("--bridge-g") + 1]) if "--bridge-g" in options else 2.0
    print("%-16s %7s  %-26s %-26s %-26s %s" % ("flight", "frames", "sideways (AccelerationX)", "vertical (Y)",
                                                 "forward (Z)", "sideways at full scale"))
    for name, demo in (("scripted flight", ["--fast"]), ("rig check", ["--fast", "--pattern"])):
        frames = fly(bin_dir, demo, options)
        columns = []
        for field in (5, 6, 7):
            values = [frame[field] / G for frame in frames]
            columns.append("%+.2f g to %+.2f g" % (min(values), max(values)))
        at_scale = sum(1 for frame in frames if abs(frame[5]) / G >= full_scale * 0.999)
        print("%-16s %7d  %-26s %-26s %-26s %d of %d" % (name, len(frames), *columns, at_scale, len(frames)))


if __name__ == "__main__":
    main()
