#!/usr/bin/env python3
"""Measures a running agent from outside: start-up to the listener, context switches, memory.

Usage:
  probe.py startup EXE RUNS            median ms from exec to a connect on 127.0.0.1:47653
  probe.py switches EXE WINDOW_S CSV   starts EXE, waits for it to settle, then samples the
                                       context switches of all its threads every 2 s for WINDOW_S
  probe.py memory EXE SERVICE_URL REPORTS
                                       RSS after start and after REPORTS reports (short-period build)
  probe.py plot CSV PNG                context switches over time
Each command prints "key value" lines. The agent is started with the caller's environment.
"""
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import time
import urllib.request

PORT = 47653


def connects():
    with socket.socket() as s:
        try:
            s.connect(("127.0.0.1", PORT))
            return True
        except OSError:
            return False


def wait_port_free(limit_s=300):
    # Tests of other work may hold the port for a while: wait for them rather than fail.
    began = time.monotonic()
    while connects():
        if time.monotonic() - began > limit_s:
            sys.exit("port 47653 is busy: another agent or test holds it")
        time.sleep(1)


def launch(exe):
    return subprocess.Popen([exe], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def start(exe):
    """The agent, listening on the port itself (another helper's agent may take it first)."""
    for _ in range(20):
        wait_port_free()
        proc = launch(exe)
        wait_listening(proc)
        time.sleep(0.3)
        if proc.poll() is None:
            return proc
    sys.exit("port 47653 kept being taken by another process")


def stop(proc):
    proc.send_signal(signal.SIGKILL)
    proc.wait()


def wait_listening(proc, limit_s=5.0):
    """Seconds from now until the listener accepts, polling every 1 ms."""
    began = time.perf_counter()
    while not connects():
        if proc.poll() is not None:
            return None
        if time.perf_counter() - began > limit_s:
            sys.exit("the agent did not listen within %.0f s" % limit_s)
        time.sleep(0.001)
    return time.perf_counter() - began


def switches(pid):
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended between the listing and the read
    return total


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cmd_startup(exe, runs):
    times = []
    while len(times) < int(runs):
        wait_port_free()
        began = time.perf_counter()
        proc = launch(exe)
        wait_listening(proc)
        elapsed = (time.perf_counter() - began) * 1000
        time.sleep(0.1)
        # A sample where another process held the port measures nothing.
        if proc.poll() is None:
            times.append(elapsed)
        stop(proc)
        time.sleep(0.05)
    print("startup_ms %.1f" % statistics.median(times))
    print("startup_min_ms %.1f" % min(times))


def cmd_switches(exe, window_s, csv):
    proc = start(exe)
    time.sleep(5)  # the first report and the menu are done
    threads = len(os.listdir("/proc/%d/task" % proc.pid))
    began = time.monotonic()
    first = switches(proc.pid)
    rss = rss_kb(proc.pid)
    with open(csv, "w") as out:
        out.write("seconds,switches\n")
        while True:
            now = time.monotonic() - began
            out.write("%.1f,%d\n" % (now, switches(proc.pid) - first))
            if now >= float(window_s):
                break
            time.sleep(min(2.0, float(window_s) - now + 0.01))
    total = switches(proc.pid) - first
    stop(proc)
    print("threads %d" % threads)
    print("rss_kb %d" % rss)
    print("switches %d" % total)
    print("per_minute %.2f" % (total * 60.0 / float(window_s)))


def beacons(url):
    with urllib.request.urlopen(url + "/_admin/beacons") as answer:
        return len(json.load(answer))


def cmd_memory(exe, url, reports):
    proc = start(exe)
    time.sleep(1)
    before = beacons(url)
    after_start = rss_kb(proc.pid)
    first_switches = switches(proc.pid)
    began = time.monotonic()
    while beacons(url) - before < int(reports):
        if proc.poll() is not None:
            sys.exit("the agent ended during the reports")
        time.sleep(1)
    sent = beacons(url) - before
    elapsed = time.monotonic() - began
    after = rss_kb(proc.pid)
    per_report = (switches(proc.pid) - first_switches) / max(sent, 1)
    stop(proc)
    print("rss_start_kb %d" % after_start)
    print("rss_after_kb %d" % after)
    print("reports %d" % sent)
    print("seconds %.1f" % elapsed)
    print("switches_per_report %.1f" % per_report)


def cmd_plot(csv, png):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    xs, ys = [], []
    with open(csv) as f:
        next(f)
        for line in f:
            x, y = line.strip().split(",")
            xs.append(float(x))
            ys.append(int(y))
    fig, ax = plt.subplots(figsize=(8, 4))
    ax.step(xs, ys, where="post")
    ax.set_xlabel("seconds of idle (signed in, 300 s report period)")
    ax.set_ylabel("context switches since start of window")
    ax.set_title("Idle agent: context switches of all threads")
    ax.grid(True, alpha=0.3)
    fig.tight_layout()
    fig.savefig(png, dpi=100)


def main():
    commands = {"startup": cmd_startup, "switches": cmd_switches, "memory": cmd_memory,
                "plot": cmd_plot}
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        sys.exit(__doc__)
    commands[sys.argv[1]](*sys.argv[2:])


if __name__ == "__main__":
    main()
