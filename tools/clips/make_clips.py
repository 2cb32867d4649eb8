#!/usr/bin/python3
"""Writes the avatar's emotion clips and its idle face clip into app/Resources/animations.

    make_clips.py [FOLDER]

Each clip is a few key poses of face shapes (legacy names) eased into one another at 30 frames a second, and
written as the matrix "Animation" of OpenCV's persistence format: one row per frame, 45 weights a row. A clip
starts and ends at rest, so that it joins the idle face without a jump.
"""

import os
import sys

LEGACY = [
    "BrowsD_L", "BrowsD_R", "BrowsU_C", "BrowsU_L", "BrowsU_R", "CheekSquint_L", "CheekSquint_R", "ChinLowerRaise",
    "ChinUpperRaise", "EyeBlink_L", "EyeBlink_R", "EyeOpen_L", "EyeOpen_R", "EyeSquint_L", "EyeSquint_R", "EyesDown",
    "EyesLeft", "EyesRight", "EyesUp", "JawChew", "JawFwd", "JawLeft", "JawOpen", "JawRight", "LipsFunnel",
    "LipsLowerClose", "LipsLowerDown", "LipsLowerOpen", "LipsPucker", "LipsStretch_L", "LipsStretch_R",
    "LipsUpperClose", "LipsUpperOpen", "LipsUpperUp", "MouthDimple_L", "MouthDimple_R", "MouthFrown_L",
    "MouthFrown_R", "MouthLeft", "MouthRight", "MouthSmile_L", "MouthSmile_R", "Puff", "Sneer", "base_head"]
FPS = 30


def both(name, value):
    """A pose entry for both sides of a paired shape."""
    return {name + "_L": value, name + "_R": value}


def pose(*parts):
    out = {}
    for part in parts:
        out.update(part)
    return out


BLINK = pose(both("EyeBlink", 1.0))
SMILE = pose(both("MouthSmile", 0.8), both("CheekSquint", 0.4), both("EyeSquint", 0.2))
FROWN = pose(both("MouthFrown", 0.7), both("BrowsD", 0.6), {"ChinUpperRaise": 0.3})
SAD = pose(both("MouthFrown", 0.8), {"BrowsU_C": 0.8}, {"ChinUpperRaise": 0.4}, both("EyeSquint", 0.2))
WIDE = pose(both("EyeOpen", 0.9), {"BrowsU_C": 0.7}, both("BrowsU", 0.7))

# Key poses of each clip: (seconds, pose). Times rise; the first and the last pose are rest.
CLIPS = {
    "idle": [(0, {}), (0.8, {"BrowsU_C": 0.15, "LipsLowerDown": 0.1}), (1.8, both("MouthSmile", 0.15)),
             (2.6, pose(both("MouthSmile", 0.2), both("EyeSquint", 0.1))), (3.4, {"MouthLeft": 0.12}),
             (4.2, {"JawOpen": 0.08, "BrowsU_C": 0.1}), (5.0, {})],
    "kiss": [(0, {}), (0.4, {"LipsPucker": 0.9, "LipsFunnel": 0.3}), (0.9, pose({"LipsPucker": 1.0}, BLINK)),
             (1.3, {"LipsPucker": 0.6, "Puff": 0.3}), (1.7, {"LipsPucker": 0.2}), (2.0, {})],
    "angry_bite": [(0, {}), (0.3, pose(FROWN, {"Sneer": 0.6})), (0.6, pose(FROWN, {"JawOpen": 0.6, "Sneer": 0.8})),
                   (0.8, pose(FROWN, {"JawOpen": 0.0, "LipsUpperUp": 0.7})),
                   (1.1, pose(FROWN, {"JawOpen": 0.6, "Sneer": 0.8})), (1.3, pose(FROWN, {"LipsUpperUp": 0.7})),
                   (1.9, FROWN), (2.3, {})],
    "sorrow": [(0, {}), (0.6, SAD), (1.6, pose(SAD, {"EyesDown": 0.6})), (2.2, pose(SAD, both("EyeBlink", 0.6))),
               (2.8, SAD), (3.3, {})],
    "crazy": [(0, {}), (0.5, WIDE), (1.0, pose(WIDE, {"JawOpen": 0.7})), (1.5, pose(WIDE, {"MouthLeft": 0.8})),
              (2.0, pose(WIDE, {"MouthRight": 0.8, "EyesLeft": 0.8})),
              (2.5, pose(WIDE, {"JawOpen": 0.9, "EyesRight": 0.8})), (3.0, pose(WIDE, {"LipsStretch_L": 0.8})),
              (3.5, pose(WIDE, {"LipsStretch_R": 0.8, "EyesUp": 0.7})), (4.2, pose(SMILE, {"JawOpen": 0.4})),
              (4.8, {})],
    "angry": [(0, {}), (0.4, FROWN), (0.9, pose(FROWN, {"Sneer": 0.7, "LipsStretch_L": 0.4, "LipsStretch_R": 0.4})),
              (1.7, pose(FROWN, {"Sneer": 0.5})), (2.2, {})],
    "sleep": [(0, {}), (0.6, pose(both("EyeBlink", 0.7), {"EyesDown": 0.4})), (1.2, pose(BLINK, {"JawOpen": 0.5})),
              (1.9, pose(BLINK, {"JawOpen": 0.7, "LipsFunnel": 0.3})), (2.6, pose(BLINK, {"JawOpen": 0.2})),
              (3.2, pose(both("EyeBlink", 0.8))), (3.6, {})],
    "nodding": [(0, {}), (0.3, both("MouthSmile", 0.4)), (0.6, pose(both("MouthSmile", 0.5), {"EyesDown": 0.5})),
                (0.9, pose(both("MouthSmile", 0.5), {"EyesUp": 0.2})),
                (1.2, pose(both("MouthSmile", 0.5), {"EyesDown": 0.5})), (1.6, both("MouthSmile", 0.3)),
                (2.0, {})],
    "eyes_up": [(0, {}), (0.5, pose({"EyesUp": 0.9, "BrowsU_C": 0.6}, both("BrowsU", 0.4))),
                (1.3, pose({"EyesUp": 0.9, "BrowsU_C": 0.6, "MouthLeft": 0.3})), (1.6, pose(BLINK)), (2.0, {})],
    "lunatic": [(0, {}), (0.4, pose(WIDE, SMILE)), (1.0, pose(WIDE, SMILE, {"JawOpen": 0.5})),
                (1.4, pose(WIDE, {"EyesLeft": 1.0, "MouthRight": 0.6})),
                (1.8, pose(WIDE, {"EyesRight": 1.0, "MouthLeft": 0.6})), (2.4, pose(SMILE, {"JawOpen": 0.3})),
                (2.8, {})],
    "smile": [(0, {}), (0.4, SMILE), (1.2, pose(SMILE, {"JawOpen": 0.25})), (1.8, SMILE), (2.3, {})],
    "nono": [(0, {}), (0.3, pose(both("MouthFrown", 0.3), {"EyesLeft": 0.6})),
             (0.6, pose(both("MouthFrown", 0.3), {"EyesRight": 0.6})),
             (0.9, pose(both("MouthFrown", 0.3), {"EyesLeft": 0.6})),
             (1.2, pose(both("MouthFrown", 0.3), {"EyesRight": 0.6})), (1.6, {})],
    "lips": [(0, {}), (0.4, {"LipsPucker": 0.6, "MouthLeft": 0.6}), (0.9, {"LipsPucker": 0.6, "MouthRight": 0.6}),
             (1.3, {"LipsFunnel": 0.5, "Puff": 0.5}), (1.8, {})],
    "happy_sad": [(0, {}), (0.5, SMILE), (1.3, SMILE), (1.8, SAD), (2.6, SAD), (3.1, {})],
    "fbx_head_fear": [(0, {}), (0.3, pose(WIDE, {"LipsStretch_L": 0.7, "LipsStretch_R": 0.7, "JawOpen": 0.3})),
                      (1.5, pose(WIDE, {"LipsStretch_L": 0.8, "LipsStretch_R": 0.8, "JawOpen": 0.4})),
                      (2.0, {})],
    "ohshit": [(0, {}), (0.3, pose(WIDE, {"JawOpen": 0.8, "LipsFunnel": 0.4})),
               (1.2, pose(FROWN, {"JawOpen": 0.5, "LipsStretch_L": 0.6, "LipsStretch_R": 0.6})), (1.8, {})],
    "victory_idle": [(0, {}), (0.4, pose(SMILE, WIDE)), (0.9, pose(SMILE, {"JawOpen": 0.6})),
                     (1.6, pose(SMILE, {"JawOpen": 0.3})), (2.2, {})],
    "no": [(0, {}), (0.3, pose(both("MouthFrown", 0.5), {"LipsPucker": 0.4, "EyesLeft": 0.5})),
           (0.7, pose(both("MouthFrown", 0.5), {"LipsPucker": 0.4, "EyesRight": 0.5})), (1.2, {})],
}


def ease(t):
    return t * t * (3 - 2 * t)


def frames(keys):
    names = {name for _, key in keys for name in key}
    unknown = names - set(LEGACY)
    if unknown:
        raise SystemExit(f"unknown shapes {sorted(unknown)}")
    count = int(round(keys[-1][0] * FPS)) + 1
    rows = []
    for i in range(count):
        t = i / FPS
        k = max(j for j in range(len(keys)) if keys[j][0] <= t + 1e-9)
        if k == len(keys) - 1:
            weights = keys[k][1]
            mix = {n: weights.get(n, 0.0) for n in names}
        else:
            (t0, a), (t1, b) = keys[k], keys[k + 1]
            u = ease((t - t0) / (t1 - t0))
            mix = {n: a.get(n, 0.0) + (b.get(n, 0.0) - a.get(n, 0.0)) * u for n in names}
        rows.append([min(1.0, max(0.0, mix.get(n, 0.0))) for n in LEGACY])
    return rows


def write(path, rows):
    values = [v for row in rows for v in row]
    lines = []
    for i in range(0, len(values), 9):
        lines.append(", ".join(f"{v:.4f}" for v in values[i:i + 9]))
    with open(path, "w") as out:
        out.write("%YAML:1.0\n---\nAnimation: !!opencv-matrix\n")
        out.write(f"   rows: {len(rows)}\n   cols: {len(LEGACY)}\n   dt: f\n")
        out.write("   data: [ " + ",\n       ".join(lines) + " ]\n")


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                                "..", "app", "Resources", "animations")
    for name, keys in CLIPS.items():
        write(os.path.join(folder, name + ".yml"), frames(keys))
        print(f"{name}: {len(frames(keys))} frames")


if __name__ == "__main__":
    main()
