#!/usr/bin/env python3
"""Measures a running agent from outside: start-up to the listener, context switches, memory.

Usage:
  probe.py startup EXE RUNS            median ms from exec to a connect on 127.0.0.1:47653
  probe.py switches EXE SERVICE_URL WINDOW_S CSV MAPS
                                       starts EXE, waits for it to settle, then samples the
                                       context switches of all its threads every 2 s for WINDOW_S,
                                       telling apart the intervals in which it reported or checked
                                       for updates; writes its memory by mapping to MAPS
  probe.py memory EXE SERVICE_URL REPORTS
                                       RSS after start and after REPORTS reports (short-period build)
  probe.py desktop EXE SERVICE_URL WINDOW_S
                                       the same idle count for an agent on a desktop (the caller's
                                       environment names the display and the bus), beside its
                                       RSS, PSS, private dirty memory and mapped libraries
  probe.py rss EXE                     RSS of a program 1 s after it listens (the floor program)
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
import urllib.error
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


def task_switches(pid):
    """Voluntary and involuntary context switches of each thread: {tid: count}."""
    counts = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                counts[task] = sum(int(line.split()[1]) for line in f if line.startswith(
                    ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except FileNotFoundError:
            pass  # a thread that ended between the listing and the read
    return counts


class Switches:
    """Switches of all threads since the start, threads that come and go included (a thread that
    ends between two samples loses its switches since the last one: /proc keeps none of it)."""

    def __init__(self, pid):
        self.pid = pid
        self.first = task_switches(pid)
        self.last = dict(self.first)

    def total(self):
        self.last.update(task_switches(self.pid))
        return sum(n - self.first.get(tid, 0) for tid, n in self.last.items())


def mappings(pid):
    """Rss and Private_Dirty in kB by mapped file (anonymous memory as [anon])."""
    sizes = {}
    name = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            fields = line.split()
            if not fields[0].endswith(":"):
                name = os.path.basename(fields[5]) if len(fields) > 5 else "[anon]"
                if name in ("[heap]", "[stack]"):
                    name = "[anon]"
                sizes.setdefault(name, [0, 0])
            elif fields[0] == "Rss:":
                sizes[name][0] += int(fields[1])
            elif fields[0] == "Private_Dirty:":
                sizes[name][1] += int(fields[1])
    return sorted(((n, r, d) for n, (r, d) in sizes.items() if r > 0), key=lambda m: -m[1])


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


def cmd_switches(exe, url, window_s, csv, maps):
    proc = start(exe)
    time.sleep(5)  # the first report and the menu are done
    threads = len(os.listdir("/proc/%d/task" % proc.pid))
    rss = rss_kb(proc.pid)
    with open(maps, "w") as out:
        for name, resident, dirty in mappings(proc.pid):
            out.write("%s %d %d\n" % (name, resident, dirty))
    began = time.monotonic()
    counter = Switches(proc.pid)
    reports, checked = beacons(url), update_checked(url)
    previous = 0
    busy = idle = reported = checks = 0
    with open(csv, "w") as out:
        out.write("seconds,switches,reports,update_checks\n")
        while True:
            now = time.monotonic() - began
            total = counter.total()
            sent, asked = beacons(url), update_checked(url)
            # Switches of an interval in which the agent talked to the service are that work's.
            worked = sent > reports or asked > checked
            if worked:
                busy += total - previous
            else:
                idle += total - previous
            reported += sent - reports
            checks += asked - checked
            reports, checked, previous = sent, asked, total
            out.write("%.1f,%d,%d,%d\n" % (now, total, reported, checks))
            if now >= float(window_s):
                break
            time.sleep(min(2.0, float(window_s) - now + 0.01))
    stop(proc)
    minutes = float(window_s) / 60.0
    print("threads %d" % threads)
    print("rss_kb %d" % rss)
    print("switches %d" % previous)
    print("reports %d" % reported)
    print("update_checks %d" % checks)
    print("work_switches %d" % busy)
    print("idle_switches %d" % idle)
    print("per_minute %.2f" % (previous / minutes))
    print("idle_per_minute %.2f" % (idle / minutes))


def beacons(url):
    with urllib.request.urlopen(url + "/_admin/beacons") as answer:
        return len(json.load(answer))


def update_checked(url):
    """1 once the agent has asked for the update manifest (the first check; the next is a day
    later), else 0."""
    try:
        with urllib.request.urlopen(url + "/_admin/last?path=/app/desktop"):
            return 1
    except urllib.error.HTTPError as error:
        if error.code == 404:  # nothing received yet
            return 0
        raise


def rollup(pid):
    """Rss, Pss and Private_Dirty of the whole process in kB."""
    sizes = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            fields = line.split()
            if fields[0] in ("Rss:", "Pss:", "Private_Dirty:"):
                sizes[fields[0][:-1]] = int(fields[1])
    return sizes


def libraries(pid):
    """Paths of the shared libraries mapped."""
    found = set()
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            fields = line.split()
            if len(fields) > 5 and ".so" in os.path.basename(fields[5]):
                found.add(fields[5])
    return found


def cmd_desktop(exe, url, window_s):
    proc = start(exe)
    time.sleep(5)  # the first report, the menu and the panel's first reads are done
    threads = len(os.listdir("/proc/%d/task" % proc.pid))
    sizes = rollup(proc.pid)
    libs = libraries(proc.pid)
    graphics = sorted(os.path.basename(l) for l in libs if any(
        part in os.path.basename(l) for part in ("libLLVM", "libGL", "libEGL", "_dri", "libgbm")))
    counter = Switches(proc.pid)
    reports, checked = beacons(url), update_checked(url)
    previous = idle = 0
    began = time.monotonic()
    while True:
        now = time.monotonic() - began
        total = counter.total()
        sent, asked = beacons(url), update_checked(url)
        if not (sent > reports or asked > checked):
            idle += total - previous
        reports, checked, previous = sent, asked, total
        if now >= float(window_s):
            break
        time.sleep(min(2.0, float(window_s) - now + 0.01))
    alive = proc.poll() is None
    stop(proc)
    print("alive %d" % alive)
    print("threads %d" % threads)
    print("rss_kb %d" % sizes.get("Rss", 0))
    print("pss_kb %d" % sizes.get("Pss", 0))
    print("private_dirty_kb %d" % sizes.get("Private_Dirty", 0))
    print("libraries %d" % len(libs))
    print("graphics %s" % (",".join(graphics) if graphics else "none"))
    print("toolkit %d" % any("libgtk-3" in l for l in libs))
    print("idle_switches %d" % idle)
    print("idle_per_minute %.2f" % (idle / (float(window_s) / 60.0)))


def cmd_memory(exe, url, reports):
    proc = start(exe)
    time.sleep(1)
    before = beacons(url)
    after_start = rss_kb(proc.pid)
    counter = Switches(proc.pid)
    began = time.monotonic()
    while beacons(url) - before < int(reports):
        if proc.poll() is not None:
            sys.exit("the agent ended during the reports")
        counter.total()
        time.sleep(1)
    sent = beacons(url) - before
    elapsed = time.monotonic() - began
    after = rss_kb(proc.pid)
    per_report = counter.total() / max(sent, 1)
    stop(proc)
    print("rss_start_kb %d" % after_start)
    print("rss_after_kb %d" % after)
    print("reports %d" % sent)
    print("seconds %.1f" % elapsed)
    print("switches_per_report %.1f" % per_report)


def cmd_rss(exe):
    proc = start(exe)
    time.sleep(1)
    print("rss_kb %d" % rss_kb(proc.pid))
    stop(proc)


def cmd_plot(csv, png):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    xs, ys, work = [], [], []
    with open(csv) as f:
        next(f)
        last = (0, 0)
        for line in f:
            x, y, reports, checks = line.strip().split(",")
            xs.append(float(x))
            ys.append(int(y))
            if (int(reports), int(checks)) != last:
                work.append(float(x))
            last = (int(reports), int(checks))
    fig, ax = plt.subplots(figsize=(8, 4))
    ax.step(xs, ys, where="post")
    for i, x in enumerate(work):
        ax.axvspan(x - 2, x, color="orange", alpha=0.3,
                   label="a report or update check in this interval" if i == 0 else None)
    ax.set_xlabel("seconds of idle (signed in, 300 s report period)")
    ax.set_ylabel("context switches since start of window")
    ax.set_title("Idle agent: context switches of all threads")
    ax.grid(True, alpha=0.3)
    if work:
        ax.legend(loc="upper left")
    fig.tight_layout()
    fig.savefig(png, dpi=100)


def main():
    commands = {"startup": cmd_startup, "switches": cmd_switches, "memory": cmd_memory,
                "desktop": cmd_desktop,
                "rss": cmd_rss, "plot": cmd_plot}
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        sys.exit(__doc__)
    commands[sys.argv[1]](*sys.argv[2:])


if __name__ == "__main__":
    main()
