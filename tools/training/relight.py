#!/usr/bin/python3
"""Fits the relighting network's correction on renderings of the same faces lit from a side and from the front.

    tools/training/relight.py DATA_FOLDER OUTPUT_FILE [--ridge R] [--seed S]

DATA_FOLDER is what `make_head_training_data OPEN_BODY LOOKS DATA_FOLDER COUNT SEED 1 light` writes: NNNNN-0.png, a
256 x 256 head crop lit from one side (now and then from the front), and NNNNN-0.front.png, the same face, pose and
draws lit from the front. The last tenth of the faces is held out.

The relighting network works on the logarithm of each pixel's colours. It brings their mean, the brightness, down to
16 x 16 (four halvings, each a [1 3 3 1] / 8 smoothing sampled between the pixels it halves), and one fully connected
layer turns those 256 values into a correction of the logarithms at 16 x 16, which is smoothed back up to full size
and added to each colour alike. This script fits that layer by ridge regression: its target is the cell mean of the
front-lit brightness less the side-lit one, after the front-lit face has been given the side-lit face's mean
brightness, so that the correction moves light about the face and keeps its tone. Every pair is also fitted mirrored.

OUTPUT_FILE, which tools/resources puts into the relighting network:

    "PLRL", int32 version 1, int32 side (16)
    float32 256 x 256 weights (row: correction cell, column: brightness cell, both row-major) and 256 biases, in the
    units of the natural logarithm

On the held-out faces the script reports the brightness difference between the face's halves, and the mean distance
of the corrected brightness from the front-lit one, before and after.
"""

import argparse
import glob
import os
import struct
import sys

import numpy as np
from PIL import Image

SIDE = 256
COARSE = 16
# The face in the 256 x 256 crop: its ellipse, as the relighting network sees it.
FACE_CENTRE = (128.0, 122.0)
FACE_RADII = (42.0, 52.0)


def brightness(image):
    """The mean of the colours' natural logarithms, black counted as half a level."""
    levels = np.maximum(image.astype(np.float64), 0.5) / 255.0
    return np.log(levels).mean(axis=2)


def halve(plane):
    """One of the network's halvings: [1 3 3 1] / 8 both ways about each pair of pixels, the border repeated."""
    kernel = np.array([1.0, 3.0, 3.0, 1.0]) / 8.0
    n = plane.shape[0]
    padded = np.pad(plane, 1, mode="edge")
    rows = sum(kernel[k] * padded[k:k + n:2, :] for k in range(4))
    return sum(kernel[k] * rows[:, k:k + n:2] for k in range(4))


def coarse_brightness(image):
    plane = brightness(image)
    while plane.shape[0] > COARSE:
        plane = halve(plane)
    return plane


def face_mask():
    y, x = np.mgrid[0:SIDE, 0:SIDE] + 0.5
    return ((x - FACE_CENTRE[0]) / FACE_RADII[0]) ** 2 + ((y - FACE_CENTRE[1]) / FACE_RADII[1]) ** 2 < 1


def cell_means(plane):
    f = SIDE // COARSE
    return plane.reshape(COARSE, f, COARSE, f).mean(axis=(1, 3))


def load_pairs(folder):
    files = sorted(glob.glob(os.path.join(folder, "*-0.png")))
    if not files:
        sys.exit(f"no renderings in {folder}")
    mask = face_mask()
    inputs, targets, sides = [], [], []
    for f in files:
        side = np.asarray(Image.open(f).convert("RGB"))
        front = np.asarray(Image.open(f[:-4] + ".front.png").convert("RGB"))
        ls, lf = brightness(side), brightness(front)
        # The front-lit face takes the side-lit face's mean brightness, so that only the light's direction differs.
        gain = np.log(np.exp(ls[mask]).mean() / np.exp(lf[mask]).mean())
        inputs.append(coarse_brightness(side))
        targets.append(cell_means(lf + gain - ls))
        sides.append((ls, lf + gain))
    return np.array(inputs), np.array(targets), sides


def fit(inputs, targets, ridge):
    # Each pair mirrored too. Only the part of the target that differs between the face's halves is fitted: the
    # network raises both halves by log cosh of the correction, which keeps their mean brightness.
    targets = 0.5 * (targets - targets[:, :, ::-1])
    x = np.concatenate([inputs, inputs[:, :, ::-1]]).reshape(-1, COARSE * COARSE)
    t = np.concatenate([targets, targets[:, :, ::-1]]).reshape(-1, COARSE * COARSE)
    mean = x.mean(axis=0)
    centred = x - mean
    gram = centred.T @ centred + ridge * len(x) * np.eye(COARSE * COARSE)
    weights = np.linalg.solve(gram, centred.T @ (t - t.mean(axis=0))).T
    bias = t.mean(axis=0) - weights @ mean
    return weights, bias


def upsampled(correction):
    """The correction at full size, bilinearly (the network smooths it further)."""
    f = SIDE // COARSE
    centres = (np.arange(SIDE) + 0.5) / f - 0.5
    i0 = np.clip(np.floor(centres).astype(int), 0, COARSE - 1)
    i1 = np.clip(i0 + 1, 0, COARSE - 1)
    t = np.clip(centres - i0, 0, 1)
    rows = correction[i0] * (1 - t)[:, None] + correction[i1] * t[:, None]
    return rows[:, i0] * (1 - t)[None, :] + rows[:, i1] * t[None, :]


def constructed_correction(strength=1.3):
    """The correction that the network is built with when it is not trained: each cell of the face loses `strength`
    times half its difference to the mirrored cell, averaged with the rows above and below."""
    cell = SIDE / COARSE
    weights = np.zeros((COARSE * COARSE, COARSE * COARSE))
    for row in range(COARSE):
        for column in range(COARSE):
            x, y = (column + 0.5) * cell, (row + 0.5) * cell
            ex, ey = (x - FACE_CENTRE[0]) / FACE_RADII[0], (y - FACE_CENTRE[1]) / FACE_RADII[1]
            outside = (np.hypot(ex, ey) - 1) * min(FACE_RADII) / cell
            s = strength * np.clip(1 - outside, 0, 1)
            if s <= 0:
                continue
            rows = range(max(row - 1, 0), min(row + 1, COARSE - 1) + 1)
            share = s * 0.5 / len(rows)
            for r in rows:
                weights[row * COARSE + column, r * COARSE + column] -= share
                weights[row * COARSE + column, r * COARSE + COARSE - 1 - column] += share
    return weights


def report(name, inputs, sides, weights, bias, log_cosh=False):
    mask = face_mask()
    left, right = mask.copy(), mask.copy()
    left[:, SIDE // 2:] = False
    right[:, :SIDE // 2] = False
    before, after, truth, error_before, error_after, tone = [], [], [], [], [], []
    for x, (ls, lf) in zip(inputs, sides):
        c = (weights @ x.reshape(-1) + bias).reshape(COARSE, COARSE)
        # The constructed network also raises both halves by log cosh of its correction, to keep their mean.
        c = upsampled(c + np.log(np.cosh(c)) if log_cosh else c)
        corrected = ls + c
        level = lambda plane, m: np.exp(plane[m]).mean() * 255
        before.append(abs(level(ls, right) - level(ls, left)))
        truth.append(abs(level(lf, right) - level(lf, left)))
        after.append(abs(level(corrected, right) - level(corrected, left)))
        error_before.append(np.abs(np.exp(ls[mask]) - np.exp(lf[mask])).mean() * 255)
        error_after.append(np.abs(np.exp(corrected[mask]) - np.exp(lf[mask])).mean() * 255)
        tone.append(abs(level(corrected, mask) / level(ls, mask) - 1) * 100)
    print(f"{name}: halves' difference {np.mean(before):.1f} -> {np.mean(after):.1f} levels "
          f"(front-lit {np.mean(truth):.1f}); "
          f"distance from the front-lit face {np.mean(error_before):.1f} -> {np.mean(error_after):.1f} levels; "
          f"face's mean brightness changed by {np.mean(tone):.1f}% (at most {np.max(tone):.1f}%)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("data")
    parser.add_argument("output")
    parser.add_argument("--ridge", type=float, default=1e-2)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    inputs, targets, sides = load_pairs(args.data)
    # Faces are held out whole, picked by the seed.
    order = np.random.default_rng(args.seed).permutation(len(inputs))
    held = order[: max(1, len(order) // 10)]
    train = order[len(held):]
    weights, bias = fit(inputs[train], targets[train], args.ridge)
    report("constructed, held out", inputs[held], [sides[i] for i in held], constructed_correction(),
           np.zeros(COARSE * COARSE), log_cosh=True)
    report("trained, held out", inputs[held], [sides[i] for i in held], weights, bias, log_cosh=True)
    report("trained, seen", inputs[train[:len(held)]], [sides[i] for i in train[:len(held)]], weights, bias,
           log_cosh=True)
    with open(args.output, "wb") as out:
        out.write(b"PLRL" + struct.pack("<ii", 1, COARSE))
        out.write(weights.astype("<f4").tobytes())
        out.write(bias.astype("<f4").tobytes())


if __name__ == "__main__":
    main()
