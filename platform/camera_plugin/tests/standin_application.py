#!/usr/bin/python3
"""Stands in for the application, under its name: notes how it was started, then sends a green picture whose
top-left pixel is red (or WORK/picture.argb when there is one) to the assistant 30 times a second, connecting again
whenever the assistant goes.

Started as WORK/Plumora; writes its arguments as one line to WORK/application-starts."""
import os
import socket
import struct
import sys
import time

WIDTH, HEIGHT = 720, 480
FRAME = WIDTH * HEIGHT * 4
here = os.path.dirname(os.path.abspath(sys.argv[0]))
with open(os.path.join(here, "application-starts"), "a") as starts:
    starts.write(" ".join(sys.argv[1:]) + "\n")

picture = bytearray(bytes([255, 0, 160, 0]) * (WIDTH * HEIGHT))
picture[0:4] = bytes([255, 255, 0, 0])
if os.path.exists(os.path.join(here, "picture.argb")):
    picture = open(os.path.join(here, "picture.argb"), "rb").read()
memory = os.memfd_create("frame")
os.write(memory, picture)
path = os.path.join(os.environ["XDG_RUNTIME_DIR"], "plumora", "com.vendrill.Plumora.Assistant")
serial = 0
while True:
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as intake:
            intake.connect(path)
            due = time.monotonic()
            while True:
                serial += 1
                socket.send_fds(intake, [struct.pack("<III", 1, serial, FRAME)], [memory])
                if not intake.recv(256):
                    break
                # Paced by the clock, not by the time each frame took.
                due = max(due + 1 / 30, time.monotonic() - 0.1)
                time.sleep(max(0.0, due - time.monotonic()))
    except OSError:
        pass
    time.sleep(0.05)
