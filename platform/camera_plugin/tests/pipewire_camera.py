#!/usr/bin/python3
"""Checks the camera as another program sees it: PipeWire with WirePlumber on a private bus, our camera, and
gst-launch-1.0 reading the "Plumora" node.

Usage: pipewire_camera.py CAMERA_PROGRAM ASSISTANT_PROGRAM WORK_FOLDER  (inside dbus-run-session)"""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

camera_program, assistant_program, work = sys.argv[1:4]
WIDTH, HEIGHT = 720, 480
FRAME = WIDTH * HEIGHT * 4
runtime = os.path.join(work, "runtime")
os.makedirs(runtime, mode=0o700)
os.environ["XDG_RUNTIME_DIR"] = runtime
os.environ.pop("PIPEWIRE_REMOTE", None)
started = []
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, flush=True)


def start(arguments, name):
    log = open(os.path.join(work, name + ".log"), "w")
    process = subprocess.Popen(arguments, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    started.append(process)
    return process


def wait_for(condition, seconds, what):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    check(False, what)
    return False


def capture(buffers):
    """The last of `buffers` frames that pipewiresrc delivers from the node "Plumora"."""
    path = os.path.join(work, "capture.raw")
    if os.path.exists(path):
        os.unlink(path)
    result = subprocess.run(["gst-launch-1.0", "-q", "pipewiresrc", "target-object=Plumora",
                             "num-buffers=%d" % buffers, "!", "video/x-raw,format=ARGB,width=720,height=480", "!",
                             "filesink", "location=" + path], capture_output=True, text=True, timeout=30)
    if result.returncode != 0 or not os.path.exists(path):
        check(False, "gst-launch-1.0 failed: " + result.stdout + result.stderr)
        return None
    data = open(path, "rb").read()
    check(len(data) == buffers * FRAME, "gst-launch-1.0 delivered %d bytes" % len(data))
    return data[-FRAME:]


def pixel(frame, x, y):
    return tuple(frame[(y * WIDTH + x) * 4:(y * WIDTH + x) * 4 + 4])


def is_placeholder(frame):
    # Opaque dark grey round a drawing in blue.
    blue = sum(1 for i in range(0, FRAME, 4 * 97) if frame[i + 3] > frame[i + 1] + 40)
    return pixel(frame, 0, 0) == (255, 50, 50, 50) and pixel(frame, 719, 479) == (255, 50, 50, 50) and blue > 20


def picture():
    """A green picture whose top-left pixel is red."""
    frame = bytearray(bytes([255, 0, 160, 0]) * (WIDTH * HEIGHT))
    frame[0:4] = bytes([255, 255, 0, 0])
    return bytes(frame)


def send_pictures(stop):
    """The application's side: sends the picture ten times a second over the frame intake."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    sock.connect(os.path.join(runtime, "plumora", "com.vendrill.Plumora.Assistant"))
    memory = os.memfd_create("frame")
    os.write(memory, picture())
    serial = 0
    while not stop.is_set():
        serial += 1
        socket.send_fds(sock, [struct.pack("<III", 1, serial, FRAME)], [memory])
        reply = sock.recv(256)
        check(reply[8:].startswith(b"frames: "), "the intake answers")
        time.sleep(0.1)
    sock.close()


try:
    shutil.copy(assistant_program, os.path.join(work, "assistant"))
    with open(os.path.join(work, "Plumora"), "w") as standIn:
        standIn.write("#!/bin/sh\nwhile :; do sleep 1; done\n")
    os.chmod(os.path.join(work, "Plumora"), 0o755)

    start(["pipewire"], "pipewire")
    wait_for(lambda: os.path.exists(os.path.join(runtime, "pipewire-0")), 10, "PipeWire starts")
    # Without systemd-logind (a container, a chroot) the Bluetooth monitor's seat tracking fails to load, and
    # WirePlumber then links nothing: it is not needed for a camera.
    configuration = os.path.join(work, "config", "wireplumber", "bluetooth.lua.d")
    os.makedirs(configuration)
    with open(os.path.join(configuration, "60-without-logind.lua"), "w") as dropIn:
        dropIn.write('bluez_monitor.properties["with-logind"] = false\n')
    os.environ["XDG_CONFIG_HOME"] = os.path.join(work, "config")
    start(["wireplumber"], "wireplumber")
    camera = start([camera_program, "--assistant", os.path.join(work, "assistant")], "camera")
    wait_for(lambda: b'node.name = "Plumora"' in subprocess.run(["pw-cli", "ls", "Node"], capture_output=True).stdout,
             15, "the camera node appears")
    time.sleep(0.5)

    frame = capture(3)
    check(frame is not None and is_placeholder(frame), "the placeholder comes first")

    stop = threading.Event()
    sender = threading.Thread(target=send_pictures, args=(stop,))
    sender.start()
    time.sleep(0.5)
    frame = capture(6)
    stop.set()
    sender.join()
    if frame:
        check(pixel(frame, 0, 0) == (255, 255, 0, 0), "the top-left pixel is red: %s" % (pixel(frame, 0, 0),))
        for x, y in ((719, 0), (0, 479), (719, 479), (1, 0), (0, 1)):
            check(pixel(frame, x, y) == (255, 0, 160, 0), "(%d, %d) is green" % (x, y))

    time.sleep(5.5)
    frame = capture(3)
    check(frame is not None and is_placeholder(frame), "the placeholder again after 5 s")
finally:
    for process in reversed(started):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
    for process in reversed(started):
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
    # The assistant and its stand-in application run detached; they are ours by their path.
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            command = open("/proc/%s/cmdline" % pid, "rb").read()
        except OSError:
            continue
        if any(argument.startswith(work.encode() + b"/") for argument in command.split(b"\0")):
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:  # it ended meanwhile
                pass

camera_log = open(os.path.join(work, "camera.log")).read()
check("ThreadSanitizer" not in camera_log and "AddressSanitizer" not in camera_log, "the sanitizers are quiet")
print(camera_log)
print("%d faults" % len(failures))
sys.exit(1 if failures else 0)
