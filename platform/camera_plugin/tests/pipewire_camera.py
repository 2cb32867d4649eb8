#!/usr/bin/python3
"""Checks the camera as another program sees it: PipeWire with WirePlumber on a private bus, our camera, and
gst-launch-1.0 reading the "Plumora" node in each format and size it offers, turned back into A, R, G, B by
GStreamer's own converter.

Usage: pipewire_camera.py CAMERA_PROGRAM ASSISTANT_PROGRAM WORK_FOLDER  (inside dbus-run-session)"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

from camera_session import FRAME, HEIGHT, WIDTH, Session, gradient, is_placeholder, pixel

camera_program, assistant_program, work = sys.argv[1:4]
session = Session(work)
check = session.check
runtime = session.runtime


def capture(buffers, caps="video/x-raw,format=ARGB,width=720,height=480", width=WIDTH, height=HEIGHT):
    """The last of `buffers` frames that pipewiresrc delivers from the node "Plumora" in `caps`, as A, R, G, B."""
    path = os.path.join(work, "capture.raw")
    if os.path.exists(path):
        os.unlink(path)
    convert = [] if "ARGB" in caps else ["!", "videoconvert", "!", "video/x-raw,format=ARGB"]
    result = subprocess.run(["gst-launch-1.0", "-q", "pipewiresrc", "target-object=Plumora",
                             "num-buffers=%d" % buffers, "!", caps] + convert + ["!", "filesink", "location=" + path],
                            capture_output=True, text=True, timeout=30)
    size = width * height * 4
    if result.returncode != 0 or not os.path.exists(path):
        check(False, "gst-launch-1.0 failed for %s: %s" % (caps, result.stdout + result.stderr))
        return None
    data = open(path, "rb").read()
    check(len(data) == buffers * size, "gst-launch-1.0 delivered %d bytes of %s" % (len(data), caps))
    return data[-size:]


def picture():
    """A green picture whose top-left pixel is red."""
    frame = bytearray(bytes([255, 0, 160, 0]) * (WIDTH * HEIGHT))
    frame[0:4] = bytes([255, 255, 0, 0])
    return bytes(frame)



def send_pictures(stop, frame):
    """The application's side: sends `frame` ten times a second over the frame intake."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    sock.connect(os.path.join(runtime, "plumora", "com.vendrill.Plumora.Assistant"))
    memory = os.memfd_create("frame")
    os.write(memory, frame)
    serial = 0
    while not stop.is_set():
        serial += 1
        socket.send_fds(sock, [struct.pack("<III", 1, serial, FRAME)], [memory])
        reply = sock.recv(256)
        check(reply[8:].startswith(b"frames: "), "the intake answers")
        time.sleep(0.1)
    sock.close()


class Sending:
    def __init__(self, frame):
        self.stop = threading.Event()
        self.thread = threading.Thread(target=send_pictures, args=(self.stop, frame))

    def __enter__(self):
        self.thread.start()
        time.sleep(0.5)

    def __exit__(self, *_):
        self.stop.set()
        self.thread.join()


def mean_difference(frame, expected, width, height):
    """The mean difference of R, G and B between a frame of `width` x `height` and the 720 x 480 `expected`
    scaled into it between bars, sampled on a grid away from the picture's edges; and the largest channel of the
    bars, a few pixels off the picture, where a converter's chroma filter may spread its colour."""
    scale = min(width / WIDTH, height / HEIGHT)
    left, top = (width - round(WIDTH * scale)) // 2, (height - round(HEIGHT * scale)) // 2
    total = count = 0
    for y in range(8, HEIGHT - 8, 7):
        for x in range(8, WIDTH - 8, 7):
            tx, ty = left + int((x + 0.5) * scale), top + int((y + 0.5) * scale)
            got, want = pixel(frame, tx, ty, width), pixel(expected, x, y)
            total += sum(abs(got[c] - want[c]) for c in (1, 2, 3))
            count += 3
    bars = max(max(pixel(frame, x, height // 2, width)[1:]) for x in list(range(left - 4)) + [width - 1 - x for x in range(left - 4)]) \
        if left else 0
    return total / count, bars


try:
    shutil.copy(assistant_program, os.path.join(work, "assistant"))
    with open(os.path.join(work, "Plumora"), "w") as standIn:
        standIn.write("#!/bin/sh\nwhile :; do sleep 1; done\n")
    os.chmod(os.path.join(work, "Plumora"), 0o755)

    session.start_pipewire()
    session.start([camera_program, "--assistant", os.path.join(work, "assistant")], "camera")
    session.wait_for(session.camera_listed, 15, "the camera node appears")
    time.sleep(0.5)

    frame = capture(3)
    check(frame is not None and is_placeholder(frame), "the placeholder comes first")

    with Sending(picture()):
        frame = capture(6)
    if frame:
        check(pixel(frame, 0, 0) == (255, 255, 0, 0), "the top-left pixel is red: %s" % (pixel(frame, 0, 0),))
        for x, y in ((719, 0), (0, 479), (719, 479), (1, 0), (0, 1)):
            check(pixel(frame, x, y) == (255, 0, 160, 0), "(%d, %d) is green" % (x, y))

    expected = gradient()
    with Sending(expected):
        for name in ("YUY2", "NV12", "I420", "ARGB"):
            for width, height in ((720, 480), (1280, 720), (1920, 1080)):
                caps = "video/x-raw,format=%s,width=%d,height=%d" % (name, width, height)
                frame = capture(4, caps, width, height)
                if frame:
                    difference, bars = mean_difference(frame, expected, width, height)
                    print("%s %dx%d: mean difference %.2f levels, bars up to %d" % (name, width, height, difference,
                                                                                 bars), flush=True)
                    check(difference < 3, "%s differs by %.2f levels on average" % (caps, difference))
                    check(bars < 20, "%s has black bars (%d)" % (caps, bars))

    time.sleep(5.5)
    frame = capture(3)
    check(frame is not None and is_placeholder(frame), "the placeholder again after 5 s")
finally:
    session.finish()

camera_log = open(os.path.join(work, "camera.log")).read()
check("ThreadSanitizer" not in camera_log and "AddressSanitizer" not in camera_log, "the sanitizers are quiet")
print(camera_log)
print("%d faults" % len(session.failures))
sys.exit(1 if session.failures else 0)
