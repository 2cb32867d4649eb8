#!/usr/bin/python3
"""The camera as the user's services run it, without a service manager: this script listens on the assistant's
two sockets and starts the assistant on the first connection with the sockets handed over (as a socket unit
does), and starts the camera again 100 ms after it ends (as its service does). One PipeWire client reads the node
"Plumora" all along while Plumora and the assistant are killed in turn; then the camera is killed, and comes back
for a new client.

Usage: camera_services.py CAMERA_PROGRAM ASSISTANT_PROGRAM WORK_FOLDER  (inside dbus-run-session)"""
import fcntl
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

from camera_session import FRAME, Session, is_placeholder, pixel

camera_program, assistant_program, work = sys.argv[1:4]
session = Session(work)
check = session.check
here = os.path.dirname(os.path.abspath(__file__))
stopping = threading.Event()


def activate_assistant(program):
    """The socket unit: holds the listening sockets and starts the service while a connection waits for it."""
    folder = os.path.join(session.runtime, "plumora")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    listeners = []
    for name in ("com.apple.cmio.DPA.Plumora", "com.vendrill.Plumora.Assistant"):
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        listener.bind(os.path.join(folder, name))
        listener.listen(16)
        # Above the numbers the handed-over sockets take in the child.
        listeners.append(fcntl.fcntl(listener.detach(), fcntl.F_DUPFD, 10))
    assistant = None
    while not stopping.is_set():
        if assistant is not None and assistant.poll() is None:
            time.sleep(0.02)
            continue
        if not select.select(listeners, [], [], 0.05)[0]:
            continue
        def hand_over():
            for number, listener in enumerate(listeners, 3):
                os.dup2(listener, number)

        # The shell knows its own process number, which the service's LISTEN_PID must be.
        assistant = session.start(["/bin/sh", "-c", 'export LISTEN_PID=$$; exec "$0"', program], "assistant",
                                  preexec_fn=hand_over, pass_fds=(3, 4), env=dict(os.environ, LISTEN_FDS="2"))


def keep_camera_running(arguments):
    """The camera's service: started again 100 ms after it ends, however it ended."""
    while not stopping.is_set():
        camera = session.start(arguments, "camera")
        while camera.poll() is None and not stopping.is_set():
            time.sleep(0.02)
        time.sleep(0.1)


class Client:
    """gst-launch-1.0 reading the node "Plumora" as A, R, G, B, and what each frame showed, with its time."""

    def __init__(self):
        self.frames = []  # (arrival, "placeholder" | "application" | "other")
        self.lock = threading.Lock()
        self.process = subprocess.Popen(
            ["gst-launch-1.0", "-q", "pipewiresrc", "target-object=Plumora", "!",
             "video/x-raw,format=ARGB,width=720,height=480", "!", "fdsink", "fd=1"],
            stdout=subprocess.PIPE, stderr=open(os.path.join(work, "client.log"), "w"), start_new_session=True)
        session.started.append(self.process)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        while True:
            frame = self.process.stdout.read(FRAME)
            if len(frame) < FRAME:
                return
            kind = "placeholder" if is_placeholder(frame) else \
                "application" if pixel(frame, 0, 0) == (255, 255, 0, 0) and pixel(frame, 5, 5) == (255, 0, 160, 0) \
                else "other"
            with self.lock:
                self.frames.append((time.time(), kind))

    def first_after(self, moment, kinds, seconds):
        """Seconds from `moment` to the first frame of one of `kinds` after it, or None within `seconds`."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            with self.lock:
                for arrival, kind in self.frames:
                    if arrival > moment and kind in kinds:
                        return arrival - moment
            time.sleep(0.01)
        return None

    def longest_gap(self, start, end, kinds):
        """The longest time without a frame of `kinds` from `start` to `end`."""
        with self.lock:
            times = [arrival for arrival, kind in self.frames if start <= arrival <= end and kind in kinds]
        return max(b - a for a, b in zip([start] + times, times + [end]))

    def rate(self, start, end):
        with self.lock:
            return sum(1 for arrival, _ in self.frames if start < arrival <= end) / (end - start)


def kill_and_time(name, kinds, what, feed=False, resumes=False):
    pids = session.processes_of(name, feed)
    if not check(len(pids) == 1, "one %s runs (found %d)" % (name, len(pids))):
        return None
    moment = time.time()
    os.kill(pids[0], signal.SIGKILL)
    if resumes:
        # A frame already on its way when the process died says nothing: the longest wait over the next 2 s does.
        time.sleep(2)
        delay = client.longest_gap(moment, moment + 2, kinds)
    else:
        delay = client.first_after(moment, kinds, 5)
    check(delay is not None and delay < 1, "%s within 1 s (%s)" % (what, delay))
    print("%s: %.3f s" % (what, delay if delay is not None else float("nan")), flush=True)
    return delay


try:
    shutil.copy(assistant_program, os.path.join(work, "assistant"))
    shutil.copy(camera_program, os.path.join(work, "plumora-camera"))
    shutil.copy(os.path.join(here, "standin_application.py"), os.path.join(work, "Plumora"))
    starts = os.path.join(work, "application-starts")
    session.start_pipewire()
    threading.Thread(target=activate_assistant, args=(os.path.join(work, "assistant"),), daemon=True).start()
    threading.Thread(target=keep_camera_running, args=([os.path.join(work, "plumora-camera")],), daemon=True).start()

    session.wait_for(session.camera_listed, 15, "the camera is listed")
    time.sleep(0.5)
    check(not session.processes_of("assistant") and not session.processes_of("Plumora"),
          "the camera is listed with neither the assistant nor Plumora running")

    client = Client()
    session.wait_for(lambda: os.path.exists(starts), 10, "a client starts Plumora")
    if os.path.exists(starts):
        check(open(starts).read() == "--camera\n", "Plumora is started with --camera: %r" % open(starts).read())
    check(client.first_after(0, ["application"], 10) is not None, "Plumora's frames reach the client")
    time.sleep(2)
    now = time.time()
    print("frames a second with Plumora: %.1f" % client.rate(now - 2, now), flush=True)

    kill_and_time("Plumora", ["placeholder"], "the placeholder after Plumora is killed")
    moment = time.time()
    session.start([os.path.join(work, "Plumora")], "application")
    delay = client.first_after(moment, ["application"], 5)
    check(delay is not None, "Plumora's frames replace the placeholder when it comes back")
    print("Plumora's frames after its start: %s s" % delay, flush=True)
    time.sleep(1)

    kill_and_time("assistant", ["application", "placeholder"], "the longest wait for a frame after the assistant is killed",
                  resumes=True)
    check(client.first_after(time.time(), ["application"], 5) is not None, "Plumora's frames come back")
    check(len(session.processes_of("Plumora")) == 1, "the restarted assistant starts no second Plumora")

    # The camera's feed is what talks to the assistant; the node stays with the camera while the feed restarts.
    kill_and_time("plumora-camera", ["application"], "the longest wait for a frame after the camera's feed is killed",
                  feed=True, resumes=True)
    check(client.process.poll() is None, "the client kept its stream all along")

    # PipeWire drops the streams of a node whose program ends, as it does when a camera is unplugged; the
    # camera's service brings it back for the next call (or the next choice of the camera), and the camera starts
    # its feed again.
    pids = session.processes_of("plumora-camera")
    if check(len(pids) == 1, "one camera runs (found %d)" % len(pids)):
        moment = time.time()
        os.kill(pids[0], signal.SIGKILL)
        session.wait_for(lambda: not session.camera_listed(), 2, "the killed camera leaves the list")
        session.wait_for(session.camera_listed, 1, "the camera is listed again within 1 s of its end")
        print("the camera is listed again after %.3f s" % (time.time() - moment), flush=True)
        client = Client()
        delay = client.first_after(moment, ["application"], 5)
        check(delay is not None, "a new client gets Plumora's frames from the restarted camera")
        print("the first frame of Plumora at a new client after %s s" % delay, flush=True)
    with client.lock:
        others = sum(1 for _, kind in client.frames if kind == "other")
    check(others == 0, "every frame was Plumora's or the placeholder (%d others)" % others)
    check(open(starts).read().count("\n") == 2, "Plumora was started once by the assistant, once by hand")
finally:
    stopping.set()
    session.finish()

for name in ("camera", "assistant"):
    log = open(os.path.join(work, name + ".log")).read() if os.path.exists(os.path.join(work, name + ".log")) else ""
    check("ThreadSanitizer" not in log and "AddressSanitizer" not in log, "the sanitizers are quiet in " + name)
print("%d faults" % len(session.failures))
sys.exit(1 if session.failures else 0)
