#!/usr/bin/python3
"""Checks what a video call sees of the avatar against the screen.

    call_frames.py FRAMES SCREENSHOT CROP SHARE_FOLDER BACKGROUND
    call_frames.py --shows-avatar FOLDER COPY   (true when the frame before the newest of a folder of frame files
                                                 shows the avatar; that frame is copied to COPY)

FRAMES holds 720 x 480 frames, A, R, G, B, as the camera client received them; SCREENSHOT is a picture of the
screen at the same time, CROP the part of it ("x,y,width,height") that shows the viewer. BACKGROUND is the id of
the chosen background picture in SHARE_FOLDER.

The avatar is found in a picture as its largest patch of skin (face and neck); its lean is the angle from the
vertical of the line from the middle of that patch's bottom third to the middle of its top third, in degrees,
positive when its top leans to the picture's right. The camera file leans the head to the right: the
frames must show it so (no mirror), the screen the other way (a mirror)."""
import math
import os
import subprocess
import sys

WIDTH, HEIGHT = 720, 480
FRAME = WIDTH * HEIGHT * 4
STEP = 2  # every second pixel, each way
failures = []


def check(condition, what):
    print(("ok: " if condition else "FAILED: ") + what, flush=True)
    if not condition:
        failures.append(what)


def rgb_of_frame(frame):
    """The frame's pixels as rows of (r, g, b), every STEP-th."""
    rows = []
    for y in range(0, HEIGHT, STEP):
        start = y * WIDTH * 4
        rows.append([(frame[i + 1], frame[i + 2], frame[i + 3]) for i in range(start, start + WIDTH * 4, 4 * STEP)])
    return rows


def rgb_of_picture(path, width, height, crop=None):
    """A picture through ffmpeg, cropped ("x,y,w,h") and scaled to width x height, as rows of (r, g, b)."""
    filters = []
    if crop:
        x, y, w, h = crop.split(",")
        filters.append("crop=%s:%s:%s:%s" % (w, h, x, y))
    filters.append("scale=%d:%d" % (width, height))
    raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", path, "-vf", ",".join(filters), "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout
    return [[tuple(raw[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x in range(width)] for y in range(height)]


def is_skin(pixel):
    r, g, b = pixel
    return r > 90 and r > g + 25 and r > b + 30


def avatar(rows):
    """The largest 4-connected patch of skin: (share of the picture, lean in degrees, centre)."""
    height, width = len(rows), len(rows[0])
    seen = [[False] * width for _ in range(height)]
    best = []
    for y0 in range(height):
        for x0 in range(width):
            if seen[y0][x0] or not is_skin(rows[y0][x0]):
                continue
            patch, stack = [], [(x0, y0)]
            seen[y0][x0] = True
            while stack:
                x, y = stack.pop()
                patch.append((x, y))
                for nx, ny in ((x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)):
                    if 0 <= nx < width and 0 <= ny < height and not seen[ny][nx] and is_skin(rows[ny][nx]):
                        seen[ny][nx] = True
                        stack.append((nx, ny))
            if len(patch) > len(best):
                best = patch
    if len(best) < 10:
        return 0.0, 0.0, (0, 0)
    n = len(best)
    mx = sum(p[0] for p in best) / n
    my = sum(p[1] for p in best) / n
    # The lean: where the top third of the patch lies against its bottom third, as an angle from the vertical.
    top, bottom = min(p[1] for p in best), max(p[1] for p in best)
    third = (bottom - top) / 3.0
    upper = [p[0] for p in best if p[1] < top + third]
    lower = [p[0] for p in best if p[1] > bottom - third]
    lean = math.degrees(math.atan2(sum(upper) / len(upper) - sum(lower) / len(lower), 2 * third))
    return n / float(width * height), lean, (mx, my)


def mean_colour(rows, band):
    """The mean colour of the top and bottom `band` of the rows."""
    picked = rows[:max(1, int(len(rows) * band))] + rows[-max(1, int(len(rows) * band)):]
    pixels = [p for row in picked for p in row]
    return tuple(sum(p[c] for p in pixels) / len(pixels) for c in range(3))


if sys.argv[1] == "--shows-avatar":
    names = sorted(os.listdir(sys.argv[2]))
    if len(names) < 2:
        sys.exit(1)
    try:
        with open(os.path.join(sys.argv[2], names[-2]), "rb") as written:
            frame = written.read()
    except FileNotFoundError:  # the camera client has moved on and removed it
        sys.exit(1)
    if len(frame) != FRAME or avatar(rgb_of_frame(frame))[0] <= 0.02:
        sys.exit(1)
    with open(sys.argv[3], "wb") as copy:
        copy.write(frame)
    sys.exit(0)

frames_path, screenshot, crop, share, background = sys.argv[1:6]
data = open(frames_path, "rb").read()
count = len(data) // FRAME
check(count >= 151 and len(data) == count * FRAME, "%d whole frames" % count)
# Every fifth of the last 151 frames: at most 30 a second, they span more than the three seconds in which the
# camera's head sways from 8 to 20 degrees and back, and a slow machine sends fewer, spanning more. Where the head
# leans least the avatar's lean reads about 2 degrees (its neck stays upright), where it leans most about 10: the
# frames that lean most must lean clearly right, and none may lean left at all, as a mirrored frame would.
frames = [data[i * FRAME:(i + 1) * FRAME] for i in range(count - 151, count, 5)]
measured = [avatar(rgb_of_frame(f)) for f in frames]
for share_of_frame, lean, centre in measured:
    print("frame: avatar skin %.1f%% of the picture, leaning %.1f degrees, centred at %.0f, %.0f" %
          (100 * share_of_frame, lean, centre[0] * STEP, centre[1] * STEP))
check(all(m[0] > 0.02 for m in measured), "the avatar's face is in every frame")
leans = [m[1] for m in measured]
most = sorted(leans)[-len(leans) // 3:]
check(sum(most) / len(most) > 5 and min(leans) > 0,
      "the avatar leans right as the camera's head does: the frame is no mirror")


def difference(a, b):
    return sum(abs(a[i] - b[i]) for i in range(1, FRAME, 4 * 97)) / (FRAME / (4 * 97))


difference = max(difference(a, b) for a in frames for b in frames)
print("frame: leans %s, largest mean difference between two of them %.1f" %
      (", ".join("%.1f" % v for v in leans), difference))
check(max(leans) - min(leans) > 1.5 or difference > 3, "the avatar moves from frame to frame")

crop_width, crop_height = (int(v) for v in crop.split(",")[2:])
screen_share, screen_lean, _ = avatar(rgb_of_picture(screenshot, crop_width // STEP, crop_height // STEP, crop))
print("screen: avatar skin %.1f%% of the viewer, leaning %.1f degrees" % (100 * screen_share, screen_lean))
check(screen_share > 0.02, "the avatar is on the screen")
# One picture, taken wherever the sway is: where the head leans least it reads about 2 degrees, so its sign judges.
check(screen_lean < 0, "the screen shows the avatar leaning the other way: a mirror")

# The frames' background: of the built-in pictures, the chosen one is nearest in colour at the top and bottom.
shown = mean_colour(rgb_of_frame(frames[-1]), 0.12)
distances = {}
for number in range(1, 11):
    rows = rgb_of_picture("%s/bg%d.jpg" % (share, number), 90, 60)
    colour = mean_colour(rows, 0.12)
    distances["bg%d" % number] = math.dist(colour, shown)
nearest = min(distances, key=distances.get)
print("frame background %s; nearest picture %s (%.1f), the chosen %s (%.1f)" %
      (tuple(round(c) for c in shown), nearest, distances[nearest], background, distances[background]))
check(nearest == background, "the frames show the chosen background")
sys.exit(1 if failures else 0)
