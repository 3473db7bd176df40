#!/usr/bin/python3
"""Start-up and memory of the desktop program beside its floor, a bare WebKitGTK window, in one
run under one Xvfb: five interleaved starts of each, medians printed as figures and ratios.

    run_bench.py <program> <floor>

Cold start: the program's TALVENOR_COLD_MS (start to its page's first usable paint) against the
floor's first frame. Memory: the PSS summed over each process tree (WebKit's processes
included), read 10 s after the first paint in TALVENOR_BENCH=memory.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading

RUNS = 5
SETTLE_SECONDS = 10


def start_with_fd_line(argv, flag, **kw):
    r, w = os.pipe()
    proc = subprocess.Popen(argv + [flag, str(w)], pass_fds=(w,), **kw)
    os.close(w)
    with os.fdopen(r) as f:
        return proc, f.readline().strip()


def tree(pid):
    children = {}
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open(f"/proc/{p}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(p))
            except (OSError, ValueError, IndexError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += children.get(p, [])
    return out


def pss_mb(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                total += sum(int(l.split()[1]) for l in f if l.startswith("Pss:"))
        except OSError:
            pass
    return total / 1024


def one_run(argv, display, prefix, memory):
    home = tempfile.mkdtemp(prefix="talvenor-bench-")
    bus, address = start_with_fd_line(["dbus-daemon", "--session", "--nofork", "--nopidfile"],
                                      "--print-address", stderr=subprocess.DEVNULL)
    env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", DBUS_SESSION_BUS_ADDRESS=address,
               XDG_DATA_HOME=home + "/data", XDG_CONFIG_HOME=home + "/config",
               XDG_CACHE_HOME=home + "/cache", HOME=home)
    env.pop("TALVENOR_BENCH", None)
    if memory:
        env["TALVENOR_BENCH"] = "memory"
    elif prefix == "TALVENOR_COLD_MS=":
        env["TALVENOR_BENCH"] = "cold"
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    value = None
    for line in proc.stdout:
        if line.startswith(prefix):
            value = float(line[len(prefix):])
            break
    if memory and value is not None:
        done = threading.Event()
        done.wait(SETTLE_SECONDS)
        value = pss_mb(tree(proc.pid))
    for p in reversed(tree(proc.pid)):
        try:
            os.kill(p, 9)
        except OSError:
            pass
    proc.wait()
    bus.terminate()
    bus.wait()
    shutil.rmtree(home, ignore_errors=True)
    if value is None:
        sys.exit(f"{argv[0]} gave no {prefix} line")
    return value


def main():
    program, floor = sys.argv[1], sys.argv[2]
    xvfb, number = start_with_fd_line(["Xvfb", "-nolisten", "tcp", "-screen", "0", "1600x1000x24"],
                                      "-displayfd", stderr=subprocess.DEVNULL)
    display = ":" + number
    try:
        results = {"app_cold": [], "floor_cold": [], "app_pss": [], "floor_pss": []}
        for _ in range(RUNS):
            results["app_cold"].append(one_run([program], display, "TALVENOR_COLD_MS=", False))
            results["floor_cold"].append(one_run([floor], display, "TALVENOR_FLOOR_MS=", False))
        for _ in range(RUNS):
            results["app_pss"].append(one_run([program], display, "TALVENOR_COLD_MS=", True))
            results["floor_pss"].append(one_run([floor], display, "TALVENOR_FLOOR_MS=", True))
    finally:
        xvfb.terminate()
        xvfb.wait()
    med = {k: statistics.median(v) for k, v in results.items()}
    print(f"cold start   app {med['app_cold']:.0f} ms   floor {med['floor_cold']:.0f} ms   "
          f"ratio {med['app_cold'] / med['floor_cold']:.2f} (goal <= 1.30)")
    print(f"memory (PSS) app {med['app_pss']:.0f} MB   floor {med['floor_pss']:.0f} MB   "
          f"difference {med['app_pss'] - med['floor_pss']:+.0f} MB (goal <= +60 MB)")
    print("  (no account is signed in: this build has no account core)")


if __name__ == "__main__":
    main()
