#!/usr/bin/python3
"""Starts the application on demand: once, again after it was killed, again when only a zombie of it is left, and
when only another session's application runs; not while the application listens on its instance socket here.

Usage: test_launch.py ASSISTANT_PROGRAM WORK_FOLDER. Meant to run in a process namespace of its own, where no other
program named Plumora can be seen."""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from plugin_client import Port, client_port, pair  # noqa: E402

assistant_program, work = sys.argv[1:3]
runtime = os.path.join(work, "runtime")
os.makedirs(runtime, mode=0o700)
os.environ["XDG_RUNTIME_DIR"] = runtime
launches = os.path.join(work, "launches")
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, flush=True)


def wait_for(condition, seconds=30):
    deadline = time.time() + seconds
    while not condition():
        if time.time() > deadline:
            return False
        time.sleep(0.02)
    return True


def launched():
    return open(launches).read().splitlines() if os.path.exists(launches) else []


def running_stand_ins():
    """Processes named Plumora that have not ended (a zombie has)."""
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            stat = open("/proc/%s/stat" % pid).read()
        except OSError:
            continue
        if stat[stat.find("(") + 1:stat.rfind(")")] == "Plumora" and stat[stat.rfind(")") + 2] not in "ZX":
            pids.append(int(pid))
    return pids


def kill_stand_ins():
    for pid in running_stand_ins():
        for kill in (os.killpg, os.kill):
            try:
                kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def stream_once():
    """A camera client that starts the stream, as a video call would."""
    client = client_port(Port.service().connect())
    mine, theirs = pair()
    guid = struct.unpack_from("<Q", client.get_device_states(theirs.fileno()).ool())[0]
    frames_mine, frames_theirs = pair()
    check(client.start_stream(guid, frames_theirs.fileno()).code == 0, "StartStream")
    return client, frames_mine


shutil.copy(assistant_program, os.path.join(work, "assistant"))
with open(os.path.join(work, "Plumora"), "w") as stand_in:
    stand_in.write('#!/bin/sh\necho "$$ $*" >> %s\nwhile :; do sleep 1; done\n' % launches)
os.chmod(os.path.join(work, "Plumora"), 0o755)
assistant = subprocess.Popen([os.path.join(work, "assistant")], stdout=subprocess.DEVNULL)


def accepts():
    """Whether the assistant takes connections: its socket's file appears when it is bound, before it listens."""
    try:
        Port.service().sock.close()
        return True
    except (FileNotFoundError, ConnectionRefusedError):
        return False


check(wait_for(accepts), "the assistant listens")

try:
    first = stream_once()
    check(wait_for(lambda: len(launched()) == 1), "the first stream starts the application")
    check(launched()[:1] and launched()[0].endswith(" --camera"), "with --camera and nothing else")
    second = stream_once()
    time.sleep(0.3)
    check(len(launched()) == 1, "a running application is not started again")

    kill_stand_ins()
    check(wait_for(lambda: not running_stand_ins()), "the application ends")
    third = stream_once()
    check(wait_for(lambda: len(launched()) == 2), "started again after it was killed")

    kill_stand_ins()
    check(wait_for(lambda: not running_stand_ins()), "the application ends again")
    # A zombie named Plumora: ended, but not yet collected by its parent, this script.
    zombie = subprocess.Popen([os.path.join(work, "Plumora"), "zombie"])
    check(wait_for(lambda: len(launched()) == 3), "the zombie-to-be runs")
    zombie.send_signal(signal.SIGKILL)
    check(wait_for(lambda: open("/proc/%d/stat" % zombie.pid).read().split(") ")[1][0] == "Z"), "a zombie")
    # A child it forked last runs under its name until it has become "sleep", and would count as the application.
    check(wait_for(lambda: not running_stand_ins()), "only the zombie is left")
    fourth = stream_once()
    check(wait_for(lambda: len(launched()) == 4), "a zombie does not count as running")
    zombie.wait()

    kill_stand_ins()
    check(wait_for(lambda: not running_stand_ins()), "the application ends once more")
    # Another login session's application, in a runtime folder of its own, sends its frames to its own assistant.
    other = os.path.join(work, "other-runtime")
    os.makedirs(other, mode=0o700)
    elsewhere = subprocess.Popen([os.path.join(work, "Plumora"), "other-session"],
                                 env=dict(os.environ, XDG_RUNTIME_DIR=other))
    check(wait_for(lambda: len(launched()) == 5), "the other session's application runs")
    fifth = stream_once()
    check(wait_for(lambda: len(launched()) == 6), "another session's application does not count as running")

    kill_stand_ins()
    check(wait_for(lambda: not running_stand_ins()), "the applications end")
    elsewhere.wait()
    # An application that listens on this session's instance socket runs, whatever its process is called.
    instance = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    instance.bind(os.path.join(runtime, "plumora-instance"))
    instance.listen(4)
    sixth = stream_once()
    time.sleep(0.3)
    check(len(launched()) == 6, "the application on this session's instance socket is not started again")
    instance.close()
finally:
    kill_stand_ins()
    assistant.kill()
    assistant.wait()

if failures:
    print("launches:", launched())
    print(subprocess.run(["ps", "-eo", "pid,ppid,stat,comm,args"], capture_output=True, text=True).stdout)
print("%d faults" % len(failures))
sys.exit(1 if failures else 0)
