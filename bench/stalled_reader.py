#!/usr/bin/env python3
"""A monitor recording to standard output whose reader stopped reading.

Sends DATAGRAMS datagrams (150,000 unless given) to `rig-monitor --csv -`
whose standard output is a pipe that nobody reads, then asks it to stop
(SIGTERM, or Ctrl-C's SIGINT with --interrupt), RUNS times. Prints the
monitor's resident memory once the datagrams are sent, and how long it took
to end after the stop request, with its exit status.

    bench/stalled_reader.py [build/native/bin/rig-monitor] [--runs N] [--datagrams N]
"""
import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import tools_test  # noqa: E402

tools_test.ARGS = argparse.Namespace(source=os.path.join(HERE, ".."))
telemetry = tools_test.telemetry


def resident_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return float("nan")


def run_once(monitor, datagrams, how):
    stalled_out, never_read = os.pipe()
    process = subprocess.Popen([*monitor, "--port", "0", "--csv", "-", "--no-view"],
                               stdout=never_read, stderr=subprocess.PIPE, text=True)
    os.close(never_read)
    first = process.stderr.readline()
    port = int(re.search(r":(\d+)$", first.strip()).group(1))
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    made = [telemetry(sequence, sequence / 60) for sequence in range(1000)]
    for sequence in range(datagrams):
        sender.sendto(made[sequence % 1000], ("127.0.0.1", port))
        if sequence % 2000 == 1999:
            time.sleep(0.001)  # a burst no faster than a busy game's
    sender.close()
    time.sleep(0.5)
    memory = resident_mib(process.pid)
    asked = time.monotonic()
    process.send_signal(how)
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    took = time.monotonic() - asked
    summary = process.stderr.read()
    process.stderr.close()
    os.close(stalled_out)
    return memory, took, process.returncode, summary


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("monitor", nargs="?", default=os.path.join(HERE, "..", "build", "native", "bin", "rig-monitor"))
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--datagrams", type=int, default=150000)
    parser.add_argument("--interrupt", action="store_true", help="stop with SIGINT instead of SIGTERM")
    options = parser.parse_args()
    how = signal.SIGINT if options.interrupt else signal.SIGTERM
    worst_memory = worst_time = 0
    failures = 0
    for run in range(options.runs):
        memory, took, status, summary = run_once([options.monitor], options.datagrams, how)
        worst_memory, worst_time = max(worst_memory, memory), max(worst_time, took)
        failures += status != 0
        incomplete = re.search(r"is incomplete: (\d+) datagrams", summary)
        print(f"run {run + 1}: resident {memory:.1f} MiB, ended {took:.2f} s after the stop request, "
              f"exit {status}, left out of the recording: {incomplete.group(1) if incomplete else 0}")
    print(f"worst of {options.runs}: resident {worst_memory:.1f} MiB, ended within {worst_time:.2f} s; "
          f"{failures} runs did not exit 0")


if __name__ == "__main__":
    main()
