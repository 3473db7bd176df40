"""The desktop the program runs in for the GUI tests and the benchmarks: an X server, and a
session of its own (a private session bus, fresh XDG folders, a clean environment), never the
caller's.

    with Display() as display:
        s = Session(display, prefix="talvenor-gui-")
        proc = s.spawn([program])
        ...
        s.close()
"""

import os
import shutil
import subprocess
import tempfile

APP_ID = "com.morquel.talvenor"
TIMEOUT = 90


def start_with_fd_line(argv, flag_for_fd, **kw):
    """Starts argv with a pipe the program writes one line to when it is ready; returns
    (process, line)."""
    r, w = os.pipe()
    proc = subprocess.Popen(argv + [flag_for_fd, str(w)], pass_fds=(w,), **kw)
    os.close(w)
    with os.fdopen(r) as f:
        line = f.readline().strip()
    return proc, line


class Display:
    def __enter__(self):
        self.proc, number = start_with_fd_line(
            ["Xvfb", "-nolisten", "tcp", "-screen", "0", "1600x1000x24"], "-displayfd",
            stderr=subprocess.DEVNULL)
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
        self.bus, address = start_with_fd_line(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile"], "--print-address",
            stderr=subprocess.DEVNULL, env=self.env)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.children = []

    def unlock_keyring(self):
        """Starts the session's keyring on its bus, unlocked as a login unlocks it."""
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], env=self.env,
                       input=b"test-password", check=True, capture_output=True, timeout=TIMEOUT)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def spawn(self, argv, **kw):
        proc = subprocess.Popen(argv, env=self.env, **kw)
        self.children.append(proc)
        return proc

    def gdbus(self, *args):
        return subprocess.run(["gdbus", "call", "--session", *args], env=self.env, check=True,
                              capture_output=True, text=True, timeout=TIMEOUT).stdout

    def activate(self, action):
        self.gdbus("--dest", APP_ID, "--object-path", "/" + APP_ID.replace(".", "/"),
                   "--method", "org.gtk.Actions.Activate", action, "[]", "{}")

    def close(self):
        for p in self.children:
            if p.poll() is None:
                p.kill()
            p.wait()
        self.bus.terminate()
        self.bus.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
