"""What a Windows console does to the monitor's live view and to the demo,
under Wine, which gives a program on a pseudo-terminal a console of its own.

For the monitor with its console view on (the terminal read, then the
terminal nobody reads, as a console with QuickEdit holding it) and with
--no-view, it counts the live-view updates a browser's stream gets in 10 s
while the demo flies into it. Then it times the demo's flight with its
lines on a console.

    python3 bench/wine_console.py build/windows/bin build/native/bin
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WINE = os.path.join(SOURCE, "cmake", "wine-run.sh")


def on_console(command, transcript):
    """Runs a Windows program under Wine on a pseudo-terminal of its own."""
    return subprocess.Popen(["script", "-qfec", " ".join(command), transcript],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, start_new_session=True)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def live_updates(windows_bin, native_bin, folder, case):
    udp, web = free_port(), free_port()
    ready = os.path.join(folder, "ready.txt")
    if os.path.exists(ready):
        os.remove(ready)
    command = [WINE, os.path.join(windows_bin, "rig-monitor.exe"), "--port", str(udp), "--web",
               "127.0.0.1:%d" % web, "--ready-file", "Z:" + ready.replace("/", "\\\\")]
    if case == "--no-view":
        command.append("--no-view")
    monitor = on_console(command, os.path.join(folder, "monitor.txt"))
    deadline = time.monotonic() + 120
    while not (os.path.exists(ready) and open(ready).read().count("\n") >= 2):
        assert time.monotonic() < deadline, "the monitor did not start"
        time.sleep(0.1)
    demo = subprocess.Popen([os.path.join(native_bin, "rig-demo"), "--port", str(udp)], stdout=subprocess.DEVNULL)
    if case == "console nobody reads":
        os.killpg(monitor.pid, signal.SIGSTOP)  # the terminal's reader stops; the monitor goes on
    stream = socket.create_connection(("127.0.0.1", web), timeout=5)
    stream.sendall(("GET /live HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
                    % web).encode())
    stream.settimeout(0.5)
    updates, started = 0, time.monotonic()
    while time.monotonic() - started < 10:
        try:
            chunk = stream.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        updates += chunk.count(b'"sequence"')
    stream.close()
    demo.wait()
    if case == "console nobody reads":
        os.killpg(monitor.pid, signal.SIGCONT)
    os.killpg(monitor.pid, signal.SIGKILL)
    monitor.wait()
    return updates


def demo_on_console(windows_bin, folder):
    transcript = os.path.join(folder, "demo.txt")
    demo = on_console([WINE, os.path.join(windows_bin, "rig-demo.exe"), "--port", str(free_port())], transcript)
    deadline = time.monotonic() + 180
    flew = None
    while flew is None and time.monotonic() < deadline:
        time.sleep(0.5)
        with open(transcript, errors="replace") as text:
            lines = [line for line in text.read().replace("\r", "\n").split("\n") if "rig-demo: flew" in line]
        flew = lines[0].strip() if lines else None
    os.killpg(demo.pid, signal.SIGKILL)  # it waits for Enter in a console of its own
    demo.wait()
    return flew


def main():
    windows_bin, native_bin = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="wine-console-") as folder:
        for case in ("console view, read", "console nobody reads", "--no-view"):
            updates = live_updates(windows_bin, native_bin, folder, case)
            print("rig-monitor.exe, %s: %d live-view updates in 10 s (%.1f a second)" % (case, updates, updates / 10))
        print("rig-demo.exe on a console: %s" % demo_on_console(windows_bin, folder))


if __name__ == "__main__":
    main()
