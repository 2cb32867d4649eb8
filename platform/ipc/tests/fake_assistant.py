#!/usr/bin/python3
"""Stands in for the assistant's frame intake: answers as it does, but drops its first connection unanswered at
the second frame, as an assistant that crashes would."""
import os
import socket
import struct
import sys

folder = os.path.join(os.environ["XDG_RUNTIME_DIR"], "plumora")
path = os.path.join(folder, "com.vendrill.Plumora.Assistant")
listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
if os.path.exists(path):
    os.unlink(path)
listener.bind(path)
listener.listen()
listener.settimeout(10)
frames = 0
for connection_number in range(2):
    connection, _ = listener.accept()
    with connection:
        while True:
            message, fds, _, _ = socket.recv_fds(connection, 8192, 4)
            if not message:
                break
            op, serial, length = struct.unpack("<III", message)
            if op == 2:
                connection.send(struct.pack("<II", op, serial) + b"\x00")
                continue
            frame = os.pread(fds[0], length, 0)
            for fd in fds:
                os.close(fd)
            frames += 1
            if connection_number == 0 and frames == 2:
                break
            text = "frames: %d, capturing: %d" % (frames, frame[0])
            connection.send(struct.pack("<II", op, serial) + text.encode())
os.unlink(path)
