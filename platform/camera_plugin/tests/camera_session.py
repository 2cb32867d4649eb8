"""What the camera's scripts share: a private PipeWire with WirePlumber, processes that end with the script, and
the frames that a real PipeWire client reads from the node "Plumora"."""
import os
import signal
import subprocess
import time

WIDTH, HEIGHT = 720, 480
FRAME = WIDTH * HEIGHT * 4


class Session:
    def __init__(self, work):
        self.work = work
        self.runtime = os.path.join(work, "runtime")
        os.makedirs(self.runtime, mode=0o700)
        os.environ["XDG_RUNTIME_DIR"] = self.runtime
        os.environ.pop("PIPEWIRE_REMOTE", None)
        self.started = []
        self.failures = []

    def check(self, condition, what):
        if not condition:
            self.failures.append(what)
            print("FAILED:", what, flush=True)
        return condition

    def start(self, arguments, name, **options):
        log = open(os.path.join(self.work, name + ".log"), "a")
        process = subprocess.Popen(arguments, stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
                                   **options)
        self.started.append(process)
        return process

    def wait_for(self, condition, seconds, what):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if condition():
                return True
            time.sleep(0.02)
        self.check(False, what)
        return False

    def start_pipewire(self):
        self.start(["pipewire"], "pipewire")
        self.wait_for(lambda: os.path.exists(os.path.join(self.runtime, "pipewire-0")), 10, "PipeWire starts")
        # Without systemd-logind (a container, a chroot) the Bluetooth monitor's seat tracking fails to load, and
        # WirePlumber then links nothing: it is not needed for a camera.
        configuration = os.path.join(self.work, "config", "wireplumber", "bluetooth.lua.d")
        os.makedirs(configuration)
        with open(os.path.join(configuration, "60-without-logind.lua"), "w") as dropIn:
            dropIn.write('bluez_monitor.properties["with-logind"] = false\n')
        os.environ["XDG_CONFIG_HOME"] = os.path.join(self.work, "config")
        self.start(["wireplumber"], "wireplumber")

    def camera_listed(self):
        nodes = subprocess.run(["pw-cli", "ls", "Node"], capture_output=True).stdout
        return b'node.name = "Plumora"' in nodes

    def processes_of(self, name, feed=False):
        """Our processes whose program, or script, is `name` in the work folder. The camera's feed (its child that
        talks to the assistant) is told apart from the camera by `feed`."""
        path = os.path.join(self.work, name).encode()
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                command = open("/proc/%s/cmdline" % pid, "rb").read().split(b"\0")
                state = open("/proc/%s/stat" % pid).read().rsplit(")", 1)[1].split()[0]
            except OSError:
                continue
            if path in command[:2] and state not in "ZX" and (b"--feed" in command) == feed:
                found.append(int(pid))
        return found

    def finish(self):
        for process in reversed(self.started):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        for process in reversed(self.started):
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
        # Programs started detached are ours by their path.
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                command = open("/proc/%s/cmdline" % pid, "rb").read()
            except OSError:
                continue
            if any(argument.startswith(self.work.encode() + b"/") for argument in command.split(b"\0")):
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:  # it ended meanwhile
                    pass


def pixel(frame, x, y, width=WIDTH):
    return tuple(frame[(y * width + x) * 4:(y * width + x) * 4 + 4])


def gradient():
    """Smooth colours over the whole picture, A, R, G, B, for comparing conversions."""
    rows = []
    for y in range(HEIGHT):
        row = bytearray(WIDTH * 4)
        for x in range(WIDTH):
            row[4 * x:4 * x + 4] = bytes([255, x * 255 // (WIDTH - 1), y * 255 // (HEIGHT - 1),
                                          255 - (x + y) * 255 // (WIDTH + HEIGHT - 2)])
        rows.append(bytes(row))
    return b"".join(rows)


def is_placeholder(frame):
    # Opaque dark grey round a drawing in blue.
    blue = sum(1 for i in range(0, FRAME, 4 * 97) if frame[i + 3] > frame[i + 1] + 40)
    return pixel(frame, 0, 0) == (255, 50, 50, 50) and pixel(frame, 719, 479) == (255, 50, 50, 50) and blue > 20
