#!/usr/bin/python3
"""Start-up and memory of the desktop program beside its floor, a bare WebKitGTK window, in one
run under one Xvfb: five interleaved starts of each, medians printed as figures and ratios.

    run_bench.py <program> <floor> <seed_account> <service_main.js>

Cold start: the program's TALVENOR_COLD_MS (start to its page's first usable paint) against the
floor's first frame. Memory: the PSS summed over each process tree (WebKit's processes
included), read 10 s after the first paint in TALVENOR_BENCH=memory, with one account of the
reference service's large workspace signed in beforehand (its record and session token seeded
into the fresh data directory) and online by then.
"""

import json
import os
import statistics
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tests", "shell"))
from desktop_session import APP_ID, Display, Session, descendants, run, spawn  # noqa: E402

RUNS = 5
SETTLE_SECONDS = 10
ONLINE_TIMEOUT = 60
# The large workspace's first person, as the service seeds her.
PERSON = {"email": "alice@acme.test", "token": "token-alice",
          "company": "000000c0-0000-7000-8000-000000000001"}


def tree(pid):
    return [pid] + descendants(pid)


def pss_mb(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                total += sum(int(l.split()[1]) for l in f if l.startswith("Pss:"))
        except OSError:
            pass
    return total / 1024


PAGE = 4096
PRESENT = 1 << 63
PFN = (1 << 55) - 1


def footprint_mb(pids):
    """Distinct resident pages of the processes (a page two of them share counts once): unlike
    PSS, other WebKit processes on the machine sharing the libraries cannot move it."""
    frames = set()
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps") as smaps, open(f"/proc/{p}/pagemap", "rb") as pagemap:
                span = None
                for line in smaps:
                    head = line.split(None, 1)[0]
                    if "-" in head and not head.endswith(":"):
                        lo, hi = (int(x, 16) for x in head.split("-"))
                        span = (lo, hi)
                    elif head == "Rss:" and span and int(line.split()[1]) > 0:
                        pagemap.seek(span[0] // PAGE * 8)
                        entries = memoryview(pagemap.read((span[1] - span[0]) // PAGE * 8)).cast("Q")
                        frames.update(e & PFN for e in entries if e & PRESENT)
        except OSError:
            pass
    return len(frames) * PAGE / (1024 * 1024)


class Service:
    """The reference service with the large workspace, for the whole run."""

    def __init__(self, main_js):
        self.proc = spawn(["node", main_js, "--seed", "large"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True)
        ready = json.loads(self.proc.stdout.readline())
        self.base, self.admin, self.ca = ready["base_url"], ready["admin_url"], ready["ca"]
        workspace = self.get("/workspace")
        token = next(t for t in workspace["tokens"] if t["token"] == PERSON["token"])
        self.user, self.device = token["user"], token["device"]

    def get(self, path):
        with urllib.request.urlopen(self.admin + path, timeout=30) as r:
            return json.load(r)

    def welcomed(self, user):
        return sum(1 for s in self.get("/sessions")["sessions"] if s.get("user") == user and s.get("welcomed"))

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def seed(seeder, service, data_dir):
    run([seeder, data_dir, service.base, "http://127.0.0.1:9", service.user, service.device,
         PERSON["company"], PERSON["email"], PERSON["token"]], check=True, stdout=subprocess.DEVNULL)


def wait_online(service, before):
    deadline = time.monotonic() + ONLINE_TIMEOUT
    while service.welcomed(service.user) <= before:
        if time.monotonic() > deadline:
            sys.exit("the seeded account did not come online")
        time.sleep(0.2)


def one_run(argv, display, prefix, memory, account=None):
    # A session of its own, as the GUI tests run the program: nothing of the caller's
    # environment or session bus reaches it.
    s = Session(display, prefix="talvenor-bench-")
    try:
        s.unlock_keyring()
        env = dict(s.env)
        if memory:
            env["TALVENOR_BENCH"] = "memory"
        if account:
            seeder, service = account
            seed(seeder, service, os.path.join(env["XDG_DATA_HOME"], APP_ID))
            env["SSL_CERT_FILE"] = service.ca
            before = service.welcomed(service.user)
        elif prefix == "TALVENOR_COLD_MS=":
            env["TALVENOR_BENCH"] = "cold"
        proc = s.spawn(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        value = None
        for line in proc.stdout:
            if line.startswith(prefix):
                value = float(line[len(prefix):])
                break
        if memory and value is not None:
            painted = time.monotonic()
            if account:
                wait_online(service, before)
            time.sleep(max(0.0, SETTLE_SECONDS - (time.monotonic() - painted)))
            value = pss_mb(tree(proc.pid))
        for p in reversed(tree(proc.pid)):
            try:
                os.kill(p, 9)
            except OSError:
                pass
        proc.wait()
    finally:
        s.close()
    if value is None:
        sys.exit(f"{argv[0]} gave no {prefix} line")
    return value


def main():
    program, floor, seeder, service_main = sys.argv[1:5]
    with Display() as display:
        results = {"app_cold": [], "floor_cold": [], "app_pss": [], "floor_pss": []}
        for _ in range(RUNS):
            results["app_cold"].append(one_run([program], display, "TALVENOR_COLD_MS=", False))
            results["floor_cold"].append(one_run([floor], display, "TALVENOR_FLOOR_MS=", False))
        service = Service(service_main)
        try:
            for _ in range(RUNS):
                results["app_pss"].append(one_run([program], display, "TALVENOR_COLD_MS=", True,
                                                  (seeder, service)))
                results["floor_pss"].append(one_run([floor], display, "TALVENOR_FLOOR_MS=", True))
        finally:
            service.close()
    med = {k: statistics.median(v) for k, v in results.items()}
    print(f"cold start   app {med['app_cold']:.0f} ms   floor {med['floor_cold']:.0f} ms   "
          f"ratio {med['app_cold'] / med['floor_cold']:.2f} (goal <= 1.30)")
    print(f"memory (PSS) app {med['app_pss']:.0f} MB   floor {med['floor_pss']:.0f} MB   "
          f"difference {med['app_pss'] - med['floor_pss']:+.0f} MB (goal <= +60 MB)")
    print("  (the program with one account of the large workspace signed in and online)")


if __name__ == "__main__":
    main()
