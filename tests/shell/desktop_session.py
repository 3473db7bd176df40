"""The desktop the program runs in for the GUI tests and the benchmarks: an X server, and a
session of its own (a private session bus, fresh XDG folders, a clean environment), never the
caller's.

    with Display() as display:
        s = Session(display, prefix="talvenor-gui-")
        proc = s.spawn([program])
        ...
        s.close()
"""

import atexit
import ctypes
import os
import shutil
import signal
import subprocess
import tempfile

APP_ID = "com.morquel.talvenor"
TIMEOUT = 90

# Nothing this process starts may outlive it: a server left behind keeps its ports, and one
# holding ctest's output pipe makes ctest wait for it forever. Every child gets SIGTERM from the
# kernel when this process ends, however it ends (die_with_parent). Programs that detach
# themselves (the keyring daemon, services the bus starts) are handed to this process instead of
# init (a child subreaper), so the session's close, the exit below and ctest's kill of a timed-out
# test's process tree all reach them.
_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36
_OWN_PID = os.getpid()
_libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def die_with_parent():
    """A preexec_fn: the child gets SIGTERM when this process ends."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    if os.getppid() != _OWN_PID:  # this process ended before the line above
        os._exit(127)


_started = set()  # the children a Popen waits for


def spawn(argv, **kw):
    """subprocess.Popen for a child that dies with this process."""
    proc = subprocess.Popen(argv, preexec_fn=die_with_parent, **kw)
    _started.add(proc.pid)
    return proc


def run(argv, **kw):
    """subprocess.run for a child that dies with this process."""
    return subprocess.run(argv, preexec_fn=die_with_parent, **kw)


def descendants(root=_OWN_PID):
    """The pids of every process below root, each after its parent."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [root]
    while todo:
        for c in children.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


def _kill(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def _reap_orphans():
    """Collects the exit of the detached programs handed to this process, leaving the children
    a Popen waits for to their Popen."""
    for pid in descendants():
        if pid in _started:
            continue
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            pass


_sessions = []


def _end_everything():
    for s in list(_sessions):
        s.close()
    _kill(descendants())


def _on_signal(signum, _frame):
    _end_everything()
    os._exit(128 + signum)


atexit.register(_end_everything)
for _sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(_sig, _on_signal)


def start_with_fd_line(argv, flag_for_fd, **kw):
    """Starts argv with a pipe the program writes one line to when it is ready; returns
    (process, line)."""
    r, w = os.pipe()
    proc = spawn(argv + [flag_for_fd, str(w)], pass_fds=(w,), **kw)
    os.close(w)
    with os.fdopen(r) as f:
        line = f.readline().strip()
    return proc, line


class Display:
    def __enter__(self):
        self.proc, number = start_with_fd_line(
            ["Xvfb", "-nolisten", "tcp", "-screen", "0", "1600x1000x24"], "-displayfd",
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.name = ":" + number
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait()


class Session:
    """A session bus, fresh XDG folders and the environment the program runs in."""

    def __init__(self, display, prefix="talvenor-gui-", **xdg_overrides):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.path("home"),
            "DISPLAY": display.name,
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "XDG_DATA_HOME": self.path("data"),
            "XDG_CONFIG_HOME": self.path("config"),
            "XDG_CACHE_HOME": self.path("cache"),
            "XDG_RUNTIME_DIR": self.path("runtime"),
            "XDG_DATA_DIRS": "/usr/share",
            "ASAN_OPTIONS": "detect_leaks=0",
            "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1:suppressions="
                             + os.path.join(os.path.dirname(os.path.abspath(__file__)), "ubsan.supp"),
            "USER": "ana",
        }
        for key in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            os.makedirs(self.env[key], mode=0o700, exist_ok=True)
        for key, value in xdg_overrides.items():
            self.env[key] = value
        # Services the bus starts (the keyring among them) live in this session's folders too.
        self.children = []
        self.bus = None
        _sessions.append(self)
        # The services the bus starts inherit its output: none of it is ctest's pipe.
        self.bus, address = start_with_fd_line(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile"], "--print-address",
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=self.env)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

    def unlock_keyring(self):
        """Starts the session's keyring on its bus, unlocked as a login unlocks it."""
        run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], env=self.env,
            input=b"test-password", check=True, capture_output=True, timeout=TIMEOUT)

    def lock_keyring(self):
        """Starts the session's keyring with its login keyring locked, as a screen lock leaves
        it: a store into it wants a prompt."""
        self.unlock_keyring()
        collection = "/org/freedesktop/secrets/collection/login"
        self.gdbus("--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
                   "--method", "org.freedesktop.Secret.Service.Lock", f"['{collection}']")

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def spawn(self, argv, **kw):
        kw.setdefault("env", self.env)
        proc = spawn(argv, **kw)
        self.children.append(proc)
        return proc

    def gdbus(self, *args):
        return run(["gdbus", "call", "--session", *args], env=self.env, check=True,
                   capture_output=True, text=True, timeout=TIMEOUT).stdout

    def activate(self, action):
        self.gdbus("--dest", APP_ID, "--object-path", "/" + APP_ID.replace(".", "/"),
                   "--method", "org.gtk.Actions.Activate", action, "[]", "{}")

    def _detached(self):
        """The processes below this one that run in this session but were not started as its
        children: the keyring daemon, services the bus started, a program's own helpers."""
        mark = ("XDG_RUNTIME_DIR=" + self.env["XDG_RUNTIME_DIR"]).encode() + b"\0"
        tracked = {p.pid for p in self.children} | ({self.bus.pid} if self.bus else set())
        found = []
        for pid in descendants():
            if pid in tracked:
                continue
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if mark in f.read():
                        found.append(pid)
            except OSError:
                pass
        return found

    def close(self):
        if self not in _sessions:
            return
        _sessions.remove(self)
        for p in self.children:
            if p.poll() is None:
                p.kill()
            p.wait()
        _kill(self._detached())
        if self.bus:
            self.bus.terminate()
            self.bus.wait()
        _reap_orphans()
        shutil.rmtree(self.dir, ignore_errors=True)
