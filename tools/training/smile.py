#!/usr/bin/python3
"""Fits the smile removal's warp on renderings of broad smiles beside the same faces with their mouths shut.

    tools/training/smile.py DATA_FOLDER... OUTPUT_FILE [--seed S] [--sheet PNG]

DATA_FOLDER is what `make_head_training_data OPEN_BODY LOOKS DATA_FOLDER COUNT SEED 1 smile` writes: NNNNN-0.png (a
broad smile with teeth painted between the parted lips) and NNNNN-0.shut.png (the same face, pose, light and draws
with the mouth shut), 512 x 512 head crops, and NNNNN-0.flow, where every point of the lower face lies in both and how
far the jaw's opening carries it. The last tenth of the faces, picked by the seed, is held out.

The smile removal warps the 512 x 512 smile frame (the head crop enlarged 1.8 times about its centre and moved 110
pixels down): each pixel takes its colour from (x + dx, y + dy), one offset per 2 x 2 pixels. A shut mouth's point at
p that the smile took to q gives the warp q - p at p. The lips part along a seam, so the warp is two smooth fields,
one for what lies above the seam (the points that the jaw's opening leaves in place) and one for what lies below it
(those it carries down), each fitted to its points by least squares on a grid of bilinear cells with a smoothness
term that also takes it to nothing where no point lies. Each pixel takes the field of the side where more of the
shut mouths' points lie, so that the upper lip comes from above the teeth and the lower lip from below them. The
body's mouth is narrower than many, so each face is also fitted with its mouth made wider (by up to WIDEST). With
--shaped, the nine numbers of the constructed warp's shape are fitted instead.

OUTPUT_FILE, which tools/resources builds into the smile removal network:

    "PLSW", int32 version 1, int32 side (256)
    float16 256 x 256 dy, then 256 x 256 dx, row-major, in pixels of the smile frame

On the held-out faces the script reports how far the warp puts each point from where the smile took it, and how
many teeth pixels stay in the mouth, for no warp, for the warp that is built without training and for the fitted one.
"""

import argparse
import glob
import os
import struct
import sys

import numpy as np
import scipy.ndimage as ndimage
from scipy.optimize import least_squares
import scipy.sparse as sparse
import scipy.sparse.linalg as sparse_linalg
from PIL import Image

FRAME = 512
SIDE = 256  # offsets per row and column of the frame
ENLARGEMENT = 1.8
SHIFT = 110.0
# Points the jaw's opening moves down by more than this (millimetres at full weight) lie below the seam.
JAW_DROP = 8.0
# The fields' grid: one node every STEP frame pixels.
STEP = 4
NODES = FRAME // STEP + 1
SMOOTHNESS = 3.0
# Training mouths are also made up to this much wider.
WIDEST = 1.4
# Below this length an offset is left out, so that the frame far from the mouth stays as it is.
SMALLEST = 0.05


def similarity(source, target):
    """The least-squares rotation, scale and shift (2 x 3) that takes source points onto target points."""
    ms, mt = source.mean(axis=0), target.mean(axis=0)
    p, q = source - ms, target - mt
    norm = (p * p).sum()
    a = (p * q).sum() / norm
    b = (p[:, 0] * q[:, 1] - p[:, 1] * q[:, 0]).sum() / norm
    rotation = np.array([[a, -b], [b, a]])
    return np.hstack([rotation, (mt - rotation @ ms)[:, None]])


def apply(transform, points):
    return points @ transform[:, :2].T + transform[:, 2]


# The smile frame from the head crop, for a face whose landmarks lie where the crop expects them.
CROP_TO_FRAME = np.array([[ENLARGEMENT, 0, 256.0 * (1 - ENLARGEMENT)],
                          [0, ENLARGEMENT, 256.0 * (1 - ENLARGEMENT) + SHIFT]])


def load(folders):
    """Each pair's points in its smile frame. The pipeline places the frame by the smiling face's landmarks, the
    mouth's among them; here each smiling face's points are fitted to the mean shut face's, which places the frame
    in the same way."""
    files = sorted(f for folder in folders for f in glob.glob(os.path.join(folder, "*-0.flow")))
    if not files:
        sys.exit(f"no smile pairs in {' '.join(folders)}")
    tables = [np.fromfile(f, "<f4").reshape(-1, 6) for f in files]
    seen = np.array([t[:, 5] > 0 for t in tables])
    shut = np.array([t[:, 1:3] for t in tables])
    mean = (shut * seen[:, :, None]).sum(axis=0) / np.maximum(seen.sum(axis=0), 1)[:, None]
    pairs = []
    for f, t, s in zip(files, tables, seen):
        if s.sum() < 100:  # a face the camera hardly saw
            continue
        to_mean = similarity(t[s, 3:5], mean[s])
        transform = CROP_TO_FRAME @ np.vstack([to_mean, [0, 0, 1]])
        shut_at, smiling_at = apply(transform, t[s, 1:3]), apply(transform, t[s, 3:5])
        pairs.append((f[:-5], shut_at, smiling_at - shut_at, t[s, 0] > JAW_DROP, transform))
    return pairs


def bilinear(points):
    """The grid's bilinear weights at frame points: a sparse matrix of one row per point."""
    g = np.clip(points / STEP, 0, NODES - 1 - 1e-6)
    i0 = np.floor(g).astype(int)
    t = g - i0
    rows, columns, values = [], [], []
    n = len(points)
    for dy in (0, 1):
        for dx in (0, 1):
            w = (t[:, 1] if dy else 1 - t[:, 1]) * (t[:, 0] if dx else 1 - t[:, 0])
            rows.append(np.arange(n))
            columns.append((i0[:, 1] + dy) * NODES + i0[:, 0] + dx)
            values.append(w)
    return sparse.csr_matrix((np.concatenate(values), (np.concatenate(rows), np.concatenate(columns))),
                             shape=(n, NODES * NODES))


def smoothness():
    """Differences between neighbouring nodes, both ways."""
    index = np.arange(NODES * NODES).reshape(NODES, NODES)
    pairs = [(index[:, :-1].ravel(), index[:, 1:].ravel()), (index[:-1, :].ravel(), index[1:, :].ravel())]
    rows = []
    for a, b in pairs:
        n = len(a)
        rows.append(sparse.csr_matrix((np.r_[np.ones(n), -np.ones(n)], (np.r_[np.arange(n), np.arange(n)],
                                                                        np.r_[a, b])), shape=(n, NODES * NODES)))
    return sparse.vstack(rows)


def fit_field(points, offsets):
    """Node values of one field (dy and dx) that follow the points' offsets smoothly, and go to zero beyond them."""
    a = bilinear(points)
    d = smoothness()
    # The data term per point; the smoothness and a faint pull towards zero per node.
    scale = len(points) / (NODES * NODES)
    system = (a.T @ a + SMOOTHNESS * scale * (d.T @ d) + 1e-3 * scale * sparse.eye(NODES * NODES)).tocsc()
    solve = sparse_linalg.factorized(system)
    return np.stack([solve(a.T @ offsets[:, 1]), solve(a.T @ offsets[:, 0])])  # dy, dx


def cell_centres():
    c = 2.0 * np.arange(SIDE) + 0.5
    x, y = np.meshgrid(c, c)
    return np.stack([x.ravel(), y.ravel()], axis=1)


def widened(pairs, seed):
    """Each pair as it is and again with its mouth made wider, by up to WIDEST about the face's middle: the body's
    mouth is narrower than many, and a broad smile of a wide mouth must close too."""
    rng = np.random.default_rng(seed)
    out = list(pairs)
    for stem, shut, offsets, lower, transform in pairs:
        s = rng.uniform(1.0, WIDEST)
        scale = np.array([s, 1.0])
        out.append((stem, (shut - [256.0, 0.0]) * scale + [256.0, 0.0], offsets * scale, lower, transform))
    return out


def fitted_warp(pairs):
    shut = np.concatenate([p[1] for p in pairs])
    offsets = np.concatenate([p[2] for p in pairs])
    lower = np.concatenate([p[3] for p in pairs])
    above, below = fit_field(shut[~lower], offsets[~lower]), fit_field(shut[lower], offsets[lower])
    centres = bilinear(cell_centres())
    # Which side of the seam each cell lies on: where more of the shut mouths' points of either side fall.
    counts = []
    for side in (~lower, lower):
        cells = np.clip((shut[side] / 2).astype(int), 0, SIDE - 1)
        density = np.bincount(cells[:, 1] * SIDE + cells[:, 0], minlength=SIDE * SIDE).reshape(SIDE, SIDE)
        counts.append(ndimage.gaussian_filter(density.astype(np.float64), 1.5))
    under = (counts[1] > counts[0]).ravel()
    warp = np.where(under[None, :], np.stack([centres @ below[0], centres @ below[1]]),
                    np.stack([centres @ above[0], centres @ above[1]]))
    warp[:, np.hypot(warp[0], warp[1]) < SMALLEST] = 0
    print(f"the warp moves {np.count_nonzero(warp[0] ** 2 + warp[1] ** 2) / (SIDE * SIDE):.1%} of the frame, "
          f"by up to {np.hypot(warp[0], warp[1]).max():.1f} pixels")
    return warp.reshape(2, SIDE, SIDE).astype(np.float32)


# The shape of the warp that the network is built with when it is not trained, set by hand for one broad smile: the
# seam's height, the mouth's half-width, how far the corners rise and spread, how far the lips part above and below
# the seam, how far up and down (pixels) and to the sides (half-widths) the change fades.
CONSTRUCTED = (388.0, 57.0, 16.0, 9.0, 13.0, 11.0, 24.0, 14.0, 0.35)


def shaped_warp(shape, c=None):
    """The warp of a smile's shape (see CONSTRUCTED) at frame points c (the cells' centres when not given)."""
    seam, half_width, corner_lift, corner_spread, upper_gap, lower_gap, upper_fall, lower_fall, corner_fade = shape
    centre = (256.0, seam)
    gauss = lambda v, sigma: np.exp(-0.5 * v * v / (sigma * sigma))
    grid = c is None
    c = cell_centres() if grid else c
    u, v = (c[:, 0] - centre[0]) / half_width, c[:, 1] - centre[1]
    au = np.abs(u)
    side_fade = np.where(au <= 1, 1.0, gauss(au - 1, corner_fade))
    inside = np.minimum(au, 1.0)
    lift = upper_gap + (corner_lift - upper_gap) * inside ** 2
    drop = lower_gap - (lower_gap + corner_lift) * inside ** 2
    fall = np.where(v < 0, gauss(v, upper_fall), np.where(au <= 1, gauss(v, lower_fall), gauss(v, upper_fall)))
    dy = np.where(v < 0, -lift, drop) * side_fade * fall
    dx = np.copysign(corner_spread, u) * inside * side_fade * fall
    if not grid:
        return np.stack([dy, dx])
    small = np.hypot(dx, dy) < SMALLEST
    dy[small] = dx[small] = 0
    return np.stack([dy, dx]).reshape(2, SIDE, SIDE).astype(np.float32)


def constructed_warp():
    return shaped_warp(CONSTRUCTED)


def fitted_shape(pairs):
    """The smile's shape whose warp follows the moved points of the mouth best (robustly, from the constructed one)."""
    shut = np.concatenate([p[1] for p in pairs])
    offsets = np.concatenate([p[2] for p in pairs])
    # The cells' centres that the points fall in, as the network applies the warp.
    at = (np.clip((shut / 2).astype(int), 0, SIDE - 1) * 2 + 0.5)
    keep = np.random.default_rng(0).permutation(len(at))[:400000]
    at, offsets = at[keep], offsets[keep]

    def residuals(shape):
        dy, dx = shaped_warp(shape, at)
        return np.concatenate([dy - offsets[:, 1], dx - offsets[:, 0]])

    lower = [360, 30, 0, 0, 0, 0, 4, 4, 0.1]
    upper = [420, 90, 40, 30, 40, 40, 60, 60, 1.5]
    return least_squares(residuals, CONSTRUCTED, bounds=(lower, upper), loss="soft_l1", f_scale=3.0).x


def point_error(warp, pairs):
    """Mean distance, in frame pixels, between where the warp takes each moved point of the mouth and where the smile
    took it."""
    errors = []
    for _, shut, offsets, _, _ in pairs:
        moved = np.hypot(offsets[:, 0], offsets[:, 1]) > 2
        cells = np.clip((shut[moved] / 2).astype(int), 0, SIDE - 1)
        predicted = np.stack([warp[1][cells[:, 1], cells[:, 0]], warp[0][cells[:, 1], cells[:, 0]]], axis=1)
        errors.append(np.hypot(*(predicted - offsets[moved]).T).mean())
    return float(np.mean(errors))


def frame_of(crop, transform):
    """The crop in the smile frame, bilinearly."""
    y, x = np.mgrid[0:FRAME, 0:FRAME].astype(np.float64)
    inverse = np.linalg.inv(np.vstack([transform, [0, 0, 1]]))[:2]
    back = apply(inverse, np.stack([x.ravel(), y.ravel()], axis=1))
    source = [back[:, 1].reshape(FRAME, FRAME), back[:, 0].reshape(FRAME, FRAME)]
    return np.stack([ndimage.map_coordinates(crop[:, :, k].astype(np.float64), source, order=1, mode="nearest")
                     for k in range(3)], axis=2)


def warped(frame, warp):
    full = [np.repeat(np.repeat(w, 2, axis=0), 2, axis=1) for w in warp]
    y, x = np.mgrid[0:FRAME, 0:FRAME].astype(np.float64)
    return np.stack([ndimage.map_coordinates(frame[:, :, k], [y + full[0], x + full[1]], order=1, mode="nearest")
                     for k in range(3)], axis=2)


def teeth(frame, shut):
    """Pixels of the mouth's part of the frame that show the painted teeth where the shut mouth shows none."""
    mouth, closed = frame[300:470, 140:372], shut[300:470, 140:372]
    painted = lambda p: (p.min(axis=2) > 120) & (p[:, :, 2] < p[:, :, 0] - 8) & (p.max(axis=2) - p.min(axis=2) < 45)
    return int((painted(mouth) & ~painted(closed) & (np.abs(mouth - closed).max(axis=2) > 30)).sum())


def distance(frame, shut):
    """Mean colour distance from the shut mouth over the mouth's part of the frame."""
    return float(np.abs(frame[300:470, 140:372] - shut[300:470, 140:372]).mean())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("data", nargs="+", help="one or more folders of smile pairs")
    parser.add_argument("output")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--step", type=int, help="frame pixels between the fields' nodes")
    parser.add_argument("--smoothness", type=float)
    parser.add_argument("--widest", type=float, help="how much wider the widened mouths are at most")
    parser.add_argument("--shaped", action="store_true", help="fit the constructed warp's shape, not free fields")
    parser.add_argument("--sheet", help="a picture of held-out smiles: smiling, shut, constructed warp, fitted warp")
    args = parser.parse_args()
    global STEP, NODES, SMOOTHNESS, WIDEST
    STEP, SMOOTHNESS, WIDEST = args.step or STEP, args.smoothness or SMOOTHNESS, args.widest or WIDEST
    NODES = FRAME // STEP + 1
    pairs = load(args.data)
    # Faces are held out whole: a face of several folders is in all of them under the same name.
    faces = sorted({os.path.basename(p[0]) for p in pairs})
    order = np.random.default_rng(args.seed).permutation(len(faces))
    held_faces = {faces[i] for i in order[: max(1, len(faces) // 10)]}
    held = [p for p in pairs if os.path.basename(p[0]) in held_faces]
    train = [p for p in pairs if os.path.basename(p[0]) not in held_faces]
    if args.shaped:
        shape = fitted_shape(train)
        print("fitted shape: " + ", ".join(f"{v:.2f}" for v in shape))
    warp = shaped_warp(shape) if args.shaped else fitted_warp(widened(train, args.seed) if WIDEST > 1 else train)
    constructed = constructed_warp()
    still = np.zeros_like(warp)
    print(f"{len(train)} faces fitted, {len(held)} held out")
    print("held out, mean distance of the mouth's moved points from where the smile took them (frame pixels): "
          f"no warp {point_error(still, held):.2f}, constructed {point_error(constructed, held):.2f}, "
          f"fitted {point_error(warp, held):.2f}")
    counts = {"smiling": 0, "constructed": 0, "fitted": 0}
    distances = {"smiling": 0.0, "constructed": 0.0, "fitted": 0.0}
    rows = []
    for k, (stem, _, _, _, transform) in enumerate(held[:60]):
        smiling = frame_of(np.asarray(Image.open(stem + ".png").convert("RGB")), transform)
        shut = frame_of(np.asarray(Image.open(stem + ".shut.png").convert("RGB")), transform)
        results = {"smiling": smiling, "shut": shut, "constructed": warped(smiling, constructed),
                   "fitted": warped(smiling, warp)}
        for name in counts:
            counts[name] += teeth(results[name], shut)
            distances[name] += distance(results[name], shut) / min(60, len(held))
        if k < 6:
            rows.append(np.hstack([results[n][260:500, 100:412] for n in ("smiling", "shut", "constructed",
                                                                            "fitted")]))
    print("held out, 60 mouths: teeth pixels " + ", ".join(f"{n} {c}" for n, c in counts.items()) +
          "; mean colour distance from the shut mouth " + ", ".join(f"{n} {c:.1f}" for n, c in distances.items()))
    if args.sheet:
        Image.fromarray(np.clip(np.vstack(rows), 0, 255).astype(np.uint8)).save(args.sheet)
    with open(args.output, "wb") as out:
        out.write(b"PLSW" + struct.pack("<ii", 1, SIDE))
        out.write(warp.astype("<f2").tobytes())


if __name__ == "__main__":
    main()
