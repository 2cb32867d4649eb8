#!/usr/bin/python3
"""A real browser as the call: Debian's Chromium, headless, with its PipeWire camera switched on, opens a local page
that finds the camera "Plumora" through getUserMedia, counts its frames for 10 s and sends one back, which is
compared with the picture that the stand-in application sent; then the camera's feed is killed while the page reads
on, and the browser's stream must go on within 1 s.

Usage: browser_camera.py CAMERA_PROGRAM ASSISTANT_PROGRAM WORK_FOLDER  (inside dbus-run-session)
Prints the frame rate, the mean difference and the longest gap; fails below 25 frames a second, at a difference of
3 levels, or at a gap of 1 s.
PLUMORA_BROWSER_FRAME=FILE.png keeps the browser's frame."""
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

from camera_session import HEIGHT, WIDTH, Session, gradient

camera_program, assistant_program, work = sys.argv[1:4]
session = Session(work)
check = session.check
here = os.path.dirname(os.path.abspath(__file__))
results = {}
arrived = threading.Event()



class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = open(os.path.join(here, "browser_camera.html"), "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        results[self.path.strip("/")] = body
        self.send_response(204)
        self.end_headers()
        if self.path == "/reading-on":
            threading.Thread(target=kill_feed, daemon=True).start()
        if self.path in ("/resumed", "/error"):
            arrived.set()

    def log_message(self, *_):
        pass


def kill_feed():
    """The camera's feed, which talks to the assistant, is killed a second after the page reads on."""
    time.sleep(1)
    feeds = session.processes_of("plumora-camera", feed=True)
    if check(len(feeds) == 1, "one feed runs (found %d)" % len(feeds)):
        os.kill(feeds[0], signal.SIGKILL)


def browser():
    for name in (os.environ.get("PLUMORA_CHROMIUM"), "chromium", "chromium-browser"):
        if name and shutil.which(name):
            return shutil.which(name)
    return None


try:
    chromium = browser()
    if not check(chromium is not None, "a Chromium on PATH (or named by PLUMORA_CHROMIUM)"):
        sys.exit(1)
    shutil.copy(assistant_program, os.path.join(work, "assistant"))
    shutil.copy(camera_program, os.path.join(work, "plumora-camera"))
    shutil.copy(os.path.join(here, "standin_application.py"), os.path.join(work, "Plumora"))
    picture = gradient()
    with open(os.path.join(work, "picture.argb"), "wb") as file:
        file.write(picture)
    session.start_pipewire()
    # Services that the bus starts, the portal among them, find PipeWire in the runtime folder of this session.
    subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                    "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.UpdateActivationEnvironment",
                    "{'XDG_RUNTIME_DIR': '%s'}" % session.runtime], check=True, capture_output=True)
    # The browser reaches PipeWire cameras through the desktop's camera portal; this user lets every program of
    # the desktop (no application id) use the camera without a dialog.
    subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.impl.portal.PermissionStore",
                    "--object-path", "/org/freedesktop/impl/portal/PermissionStore", "--method",
                    "org.freedesktop.impl.portal.PermissionStore.SetPermission", "devices", "true", "camera", "",
                    "['yes']"], check=True, capture_output=True)
    session.start([os.path.join(work, "plumora-camera")], "camera")
    session.wait_for(session.camera_listed, 15, "the camera is listed")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    arguments = [chromium, "--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + os.path.join(work, "chromium"), "--use-fake-ui-for-media-stream",
                 "--enable-features=WebRtcPipeWireCamera", "http://127.0.0.1:%d/" % server.server_port]
    if os.geteuid() == 0:
        arguments.insert(1, "--no-sandbox")  # Chromium refuses to start as root with its sandbox
    session.start(arguments, "chromium")
    check(arrived.wait(60), "the page reports within 60 s")
    if "cameras" in results:
        print("cameras the browser lists:", json.loads(results["cameras"]), flush=True)
    check("error" not in results, "the page: %s" % results.get("error", b"").decode())
    if "frames" in results:
        rate = int(results["frames"]) / 10
        print("frames a second in the browser over 10 s: %.1f" % rate, flush=True)
        check(rate >= 25, "at least 25 frames a second (%.1f)" % rate)
    if "format" in results:
        print("the browser's frame:", json.loads(results["format"]), flush=True)
    if "resumed" in results:
        resumed = json.loads(results["resumed"])
        print("the longest gap while the camera's feed is killed: %.3f s" % (resumed["longest"] / 1000), flush=True)
        check(resumed["longest"] < 1000 and resumed["frames"] >= 60,
              "the browser's stream goes on within 1 s of the feed's end (%s)" % resumed)
    frame = results.get("frame")
    if check(frame is not None and len(frame) == WIDTH * HEIGHT * 4, "the page sent one whole frame"):
        # The page's pixels are R, G, B, A; Plumora's are A, R, G, B.
        total = sum(abs(frame[i + c] - picture[i + c + 1]) for i in range(0, len(frame), 4 * 13) for c in range(3))
        difference = total / (3 * len(range(0, len(frame), 4 * 13)))
        print("mean difference from Plumora's frame: %.2f levels" % difference, flush=True)
        check(difference < 3, "the browser's frame matches Plumora's (%.2f levels)" % difference)
        saved = os.environ.get("PLUMORA_BROWSER_FRAME")
        if saved:
            from PIL import Image
            Image.frombytes("RGBA", (WIDTH, HEIGHT), frame).save(saved)
            print("the browser's frame is in", saved, flush=True)
finally:
    session.finish()

print("%d faults" % len(session.failures))
sys.exit(1 if session.failures else 0)
