#!/usr/bin/python3
"""Trains the head network's shape regressor and its shape modes from renderings of random morphs of the open body.

    tools/training/head_shape.py DATA_FOLDER OUTPUT_FILE [--extra FOLDER]... [--epochs N] [--threads N] [options]
    tools/training/head_shape.py --random OUTPUT_FILE CROP_PNG

The second form writes a regressor of random weights and small random modes, and prints the coefficients it gives
for a 512 x 512 aligned head crop, so that a test can hold the engine's network against this one.

DATA_FOLDER is what make_head_training_data writes: NNNNN.grid or NNNNN.grid.gz (a morph's neutral head on the grid) with its
renderings, NNNNN.png or NNNNN-V.png (half-size aligned head crops), and mean.grid (the unmorphed head). Every
rendering is also trained mirrored, with the mirrored head. Each head is placed as the aligned crop places it, by
the mean height of its features (see placed_as_cropped), and its eyes, nose tip and chin are brought to the mean
head's heights, as the crop brings them onto its rows (see registered_as_cropped). Each rendering is trained
towards its head's own coefficients of the modes, or (`--nearest-coefficients`) towards those whose modes, held on
the face, the ears and the neck as code_modes holds them, give the nearest head, with the loss in the change of the
head that they make. The last tenth of the morphs,
with all their renderings, is held out (`--extra` folders of the same kind are trained on whole, none of their morphs held out, and their
grids do not make the modes): the script reports the mean surface error there, the part of it that each part of the
grid adds (the face and of it the lower face, the crown, the sides, the back and the neck; see grid_parts), and how
far the outline seen from the front lies from the true one, for the mean head and for the trained regressor; it reports the error on as many training renderings
beside it, and how widely the predicted coefficients spread against the true ones, which tell a regressor that
underfits, overfits or falls back to the mean head. It writes OUTPUT_FILE, which tools/resources puts into the head
networks:

    "PLHS", int32 version 1, int32 modes K, int32 mode side S
    float32 weights and biases of the regressor's layers, in network order (see LAYERS), row-major as the engine reads
    them (out, in, kernel row, kernel column), biases without the carry
    float16 K x 5 x S x S mode changes per unit coefficient: the inverse tanh of the height and radius channels,
    then the sample position's x and y and its blur, in crop pixels; S < 256 is a coarser copy that the build
    upsamples (around the head in columns)
"""

import argparse
import os
import struct
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import torch
import torch.nn.functional as F

SIDE = 256
CELLS = SIDE * SIDE
MODES = 16
MODE_SIDE = 128
# The face on the grid: rows (the eyes lie at 95, the chin at 165) and the columns either side of the front; the
# head's shape changes fade in over BLEND cells around it.
FACE_ROWS = (72.0, 175.0)
FACE_COLUMNS = 40.0
BLEND = 32.0
# The ears on the grid: rows and the columns of the left one (the right one mirrors it).
EAR_ROWS = (84.0, 122.0)
EAR_COLUMNS = (48.0, 66.0)
# The cells around the ears reach the ears' held sample places over this many cells.
EAR_SAMPLE_BLEND = 32.0
# The neck below the jaw: heights, metres, below this one (the chin lies at 0.088), held fully this much lower.
NECK_Y = 0.07
NECK_TAPER = 0.05
# The lower front of the head, which its own modes may shape (--lower-modes), starts at this row.
LOWER_FRONT_ROW = 115.0
SLOPE = 0.2  # the engine's ELU: SLOPE (e^x - 1) below zero
CARRY = 8.0

# The regressor's trained layers: name, input channels, output channels, kernel, stride, pad, replicate padding.
# The replicate-padded ones are the network's deformable layers with zero offsets.
LAYERS = [
    ("conv10", 3, 8, 3, 2, 1, True),
    ("conv11", 8, 16, 5, 4, 2, False),
    ("conv13", 16, 32, 3, 2, 1, True),
    ("conv14", 32, 32, 3, 2, 1, False),
    ("conv15", 33, 32, 1, 1, 0, False),
    ("conv17", 32, 64, 3, 2, 1, True),
    ("conv18", 64, 64, 3, 2, 1, False),
    ("fc21", 256, 128, 1, 1, 0, False),
    ("fc30", 128, MODES, 1, 1, 0, False),
]


def elu(x):
    return F.elu(x, alpha=SLOPE)


class Regressor(torch.nn.Module):
    """The network's layers 9 to 30 as the engine runs them, identity layers included (each applies the ELU again).

    With `normalised`, every layer but the last is followed by a batch normalisation while training. The engine has
    none: `folded` returns the plain regressor with each normalisation's scale and shift taken into its layer's
    weights and bias. Without it the picture's signal fades through the nine layers (at the start the coefficients'
    spread over the pictures is a ten-thousandth of their offset), and the regressor learns little more than the
    mean head."""

    def __init__(self, normalised=False, dropout=0.0):
        super().__init__()
        # Dropped features while training only, before the two fully connected layers; the engine has none.
        self.dropout = dropout
        self.layers = torch.nn.ModuleDict(
            {name: torch.nn.Conv2d(i, o, k, s, 0) for name, i, o, k, s, _, _ in LAYERS})
        self.norms = torch.nn.ModuleDict(
            {name: torch.nn.BatchNorm2d(o) for name, _, o, *_ in LAYERS[:-1]} if normalised else {})

    def conv(self, name, x):
        _, _, _, _, _, pad, replicate = next(layer for layer in LAYERS if layer[0] == name)
        if pad:
            x = F.pad(x, (pad,) * 4, mode="replicate" if replicate else "constant")
        x = self.layers[name](x)
        return self.norms[name](x) if name in self.norms else x

    def folded(self):
        plain = Regressor()
        with torch.no_grad():
            for name, layer in self.layers.items():
                weight, bias = layer.weight.clone(), layer.bias.clone()
                if name in self.norms:
                    norm = self.norms[name]
                    gain = norm.weight / torch.sqrt(norm.running_var + norm.eps)
                    weight *= gain[:, None, None, None]
                    bias = (bias - norm.running_mean) * gain + norm.bias
                plain.layers[name].weight.copy_(weight)
                plain.layers[name].bias.copy_(bias)
        return plain.eval()

    def features(self, x):
        """The 128 features that the last layer reads."""
        x = elu(self.conv("conv10", x))
        x = elu(self.conv("conv11", x))
        x = elu(self.conv("conv13", x))
        x = elu(self.conv("conv14", x))
        # The plane of the unused blocks, zero, comes first.
        x = torch.cat([torch.zeros_like(x[:, :1]), x], 1)
        x = elu(self.conv("conv15", x))
        x = elu(self.conv("conv17", x))
        x = elu(self.conv("conv18", x))
        x = elu(x)  # layer 20
        x = F.dropout(x.reshape(-1, 256, 1, 1), self.dropout, self.training)
        x = elu(self.conv("fc21", x))
        for _ in range(5):  # layers 23, 24, 26, 27, 29
            x = elu(x)
        return F.dropout(x, self.dropout, self.training)

    def forward(self, x):
        x = self.features(x)
        # The coefficients leave the network with the carry, through one more ELU.
        return elu(self.conv("fc30", x) + CARRY).flatten(1) - CARRY


def read_grid(path):
    """A grid file, or the same compressed (NNNNN.grid.gz), which takes a quarter of the room."""
    if path.endswith(".gz"):
        import gzip

        with gzip.open(path) as source:
            planes = np.frombuffer(source.read(), dtype=np.float16)
    else:
        planes = np.fromfile(path, dtype=np.float16)
    if planes.size != 5 * CELLS:
        raise ValueError(f"{path} holds {planes.size} values, not 5 x {CELLS}")
    return planes.reshape(5, CELLS)


def mirror_grid(grid):
    """The grid of the morph mirrored left to right: column c goes to 256 - c (theta to -theta), and sample
    positions to the other side of the crop."""
    columns = (SIDE - np.arange(SIDE)) % SIDE
    planes = grid.reshape(5, SIDE, SIDE)[:, :, columns].astype(np.float32)
    planes[2] = 2 * SIDE - 1 - planes[2]
    return planes.reshape(5, CELLS)


# The grid's rows through the eyes, the nose tip and the chin, on its front column.
FEATURE_ROWS = (95, 120, 165)


def feature_height(grid):
    """Mean height, metres, of the eyes (counted twice, as there are two), the nose tip and the chin on the grid."""
    y, _ = surface(grid)
    front = y.reshape(SIDE, SIDE)[:, SIDE // 2]
    eyes, nose, chin = (front[row] for row in FEATURE_ROWS)
    return float((2.0 * eyes + nose + chin) / 4.0)


def placed_as_cropped(grid, height):
    """The morph's head raised or lowered so that its features' mean height is `height`, the mean head's.

    A morph is cast with its nose tip at a fixed height, but the aligned crop places a face by all its features at
    once: a morph whose nose sits low between its eyes and its chin shows its whole head higher in the crop than its
    grid holds it. As cast, that offset (about 11 mm, as much as the largest mode) is learnt from how the nose sits
    in the face, which the regressor cannot read to a millimetre, and it moves the whole head."""
    y, _ = surface(grid.astype(np.float32))
    placed = grid.astype(np.float32)
    placed[0] = np.arctanh(np.clip(4.0 * (y + height - feature_height(grid) - 0.025), -0.9999, 0.9999))
    return placed


def feature_heights(grid):
    """Heights, metres, of the eyes, the nose tip and the chin: the grid's rows through them, on its front column."""
    y, _ = surface(grid)
    front = y.reshape(SIDE, SIDE)[:, SIDE // 2]
    return np.array([front[row] for row in FEATURE_ROWS], np.float32)


def crop_rows(mean):
    """Crop rows per metre, and the crop row of height 0, as the mean head's seen cells above the nose are sampled."""
    y, _ = surface(mean)
    seen = (mean[4] < 0.8) & (np.abs(mean[2] - 256.0) < 60.0) & (mean[3] > 100.0) & (mean[3] < 230.0)
    down, offset = np.polyfit(y[seen], mean[3][seen], 1)
    return float(down), float(offset)


def registered_as_cropped(grid, mean):
    """The morph's heights moved as the crop moves its rows: the eyes, the nose tip and the chin onto the mean
    head's heights, and the heights between them, and out to those that the crop's top and bottom rows show,
    stretched evenly; above and below those the head is only shifted.

    The crop registers its rows on the photo's eye line, nose tip and chin, so a face whose chin lies far below its
    nose shows it on the same row as a short one. Their spans are not in the picture, and a regressor trained to
    give them learns only what goes with them in the training morphs (a broad face with a short one). Registered, the
    heads the modes are made of keep what the crop shows, and the mean head's spans."""
    down, offset = crop_rows(mean)
    top, bottom = -offset / down, (2 * SIDE - offset) / down
    own, wanted = feature_heights(grid), feature_heights(mean)
    if not (top < own[0] < own[1] < own[2] < bottom):
        raise ValueError(f"the head's features lie out of order: {own}")
    y, _ = surface(grid.astype(np.float32))
    moved = np.where((y > top) & (y < bottom), np.interp(y, [top, *own, bottom], [top, *wanted, bottom]), y)
    registered = grid.astype(np.float32)
    registered[0] = np.arctanh(np.clip(4.0 * (moved - 0.025), -0.9999, 0.9999))
    return registered


def read_picture(path):
    from PIL import Image

    picture = np.asarray(Image.open(path).convert("RGB"))
    if picture.shape != (SIDE, SIDE, 3):
        raise ValueError(f"{path} is not a {SIDE} x {SIDE} colour picture")
    return picture


def surface(grid):
    """Height and radius, metres, of the cells of grids (..., 5, CELLS) from the channels' inverse tanh."""
    return np.tanh(grid[..., 0, :]) / 4.0 + 0.025, (np.tanh(grid[..., 1, :]) + 1.0) / 8.0


def surface_error(a, b):
    """Mean distance between the cells of two sets of grids: each cell keeps its angle about the axis."""
    ya, ra = surface(a)
    yb, rb = surface(b)
    return float(np.mean(np.sqrt((ya - yb) ** 2 + (ra - rb) ** 2)))


def grid_parts():
    """The parts of the grid by which the error is told apart, as masks over the cells: the face (from above the
    brows to below the chin, a quarter turn wide), of it the lower face from the nose tip down, the crown above it,
    the sides beside it, the back behind them and the neck below the chin. All but the lower face share no cell and
    together cover the grid."""
    rows = np.repeat(np.arange(SIDE, dtype=np.float32), SIDE)
    off_front = np.abs(np.tile(np.arange(SIDE, dtype=np.float32), SIDE) - SIDE / 2)
    band = (rows >= FACE_ROWS[0]) & (rows < FACE_ROWS[1])
    face = band & (off_front < FACE_COLUMNS)
    return {"face": face, "lower face": face & (rows >= FEATURE_ROWS[1]), "crown": rows < FACE_ROWS[0],
            "sides": band & (off_front >= FACE_COLUMNS) & (off_front < 88.0), "back": band & (off_front >= 88.0),
            "neck": rows >= FACE_ROWS[1]}


def cell_errors(a, b):
    """Distance between the cells of two sets of grids, metres, summed over the grids: one value per cell."""
    ya, ra = surface(a)
    yb, rb = surface(b)
    return np.sqrt((ya - yb) ** 2 + (ra - rb) ** 2).reshape(-1, CELLS).sum(axis=0)


def by_part(errors, count):
    """Cell errors summed over `count` grids as each part's share of the mean surface error, millimetres: the
    shares of the parts that cover the grid add up to it."""
    return {name: 1000.0 * float(errors[cells].sum()) / (count * CELLS) for name, cells in grid_parts().items()}


def parts_text(parts):
    return ", ".join(f"{name} {value:.2f}" for name, value in parts.items())


def front_outline(grids, bins=50):
    """The head's outline seen from the front, for grids (N x 5 x CELLS): its half-width at `bins` heights from
    15 cm above the nose to 10 cm below (metres), and its top, the highest height any cell reaches."""
    y, r = surface(grids)
    theta = np.pi * (2.0 * np.arange(SIDE) / SIDE - 1.0)
    x = np.abs(r.reshape(-1, SIDE, SIDE) * np.sin(theta)[None, None, :]).reshape(len(y), CELLS)
    edges = np.linspace(-0.15, 0.10, bins + 1)
    which = np.clip(np.digitize(y, edges) - 1, 0, bins - 1)
    inside = (y >= edges[0]) & (y < edges[-1])
    width = np.zeros((len(y), bins), np.float32)
    for b in range(bins):
        width[:, b] = np.where(inside & (which == b), x, 0.0).max(axis=1)
    return width, y.min(axis=1)


def outline_error(a, b):
    """Mean difference of two sets of grids' front outlines, metres: the half-widths at each height where either
    head reaches, and the tops."""
    wa, ta = front_outline(a)
    wb, tb = front_outline(b)
    reached = (wa > 0) | (wb > 0)
    return float(np.abs(wa - wb)[reached].mean()), float(np.abs(ta - tb).mean())


def coarse(planes, side):
    """Planes (..., CELLS) averaged down to side x side."""
    f = SIDE // side
    shape = planes.shape[:-1]
    return planes.reshape(*shape, side, f, side, f).mean(axis=(-1, -3)).reshape(*shape, side * side)


def upsample(planes, side):
    """The build's upsampling of coarse planes (..., side * side): linear, around the head in columns, clamped in
    rows; must match upsampleModes in tools/resources."""
    f = SIDE // side
    shape = planes.shape[:-1]
    p = planes.reshape(-1, side, side)
    at = (np.arange(SIDE) + 0.5) / f - 0.5
    low = np.floor(at).astype(int)
    t = (at - low).astype(np.float32)
    rows0, rows1 = np.clip(low, 0, side - 1), np.clip(low + 1, 0, side - 1)
    cols0, cols1 = low % side, (low + 1) % side
    p = p[:, rows0] * (1 - t)[None, :, None] + p[:, rows1] * t[None, :, None]
    p = p[:, :, cols0] * (1 - t)[None, None, :] + p[:, :, cols1] * t[None, None, :]
    return p.reshape(*shape, CELLS)


def surface_change(grids, mean):
    """Heights and radii of grids (N x 5 x CELLS) less the mean head's, metres, N x 2 CELLS float32."""
    ym, rm = surface(mean)
    change = np.empty((len(grids), 2 * CELLS), np.float32)
    for i, grid in enumerate(grids):
        y, r = surface(grid.astype(np.float32))
        change[i, :CELLS], change[i, CELLS:] = y - ym, r - rm
    return change


def principal_modes(change, count):
    """The `count` principal directions of changes (N x 2 CELLS), orthonormal, by the samples' Gram matrix, which is
    small beside the cells'."""
    values, vectors = np.linalg.eigh((change @ change.T).astype(np.float64))
    order = np.argsort(values)[::-1][:count]
    return (vectors[:, order].T.astype(np.float32) @ change) / np.sqrt(values[order]).astype(np.float32)[:, None]


def shape_modes(grids, mean, count, lower=0):
    """Modes of the heads about the mean head, in metres per cell: PCA of the change of height and radius. With
    `lower`, that many of them are the principal modes of the change on the lower front of the head alone (see
    lower_front_cells) and the rest those of the change elsewhere, so that a mode of the hair's volume does not
    widen the cheeks and the jaw with it. Returns the modes in metres (count x 2 CELLS) and each sample's
    coefficients, by least squares (the two sets overlap where their parts blend)."""
    change = surface_change(grids, mean)
    if lower:
        part = np.tile(lower_front_cells(), 2)[None]
        modes = np.concatenate([principal_modes(change * (1.0 - part), count - lower),
                                principal_modes(change * part, lower)])
    else:
        modes = principal_modes(change, count)
    return modes, change @ np.linalg.pinv(modes)


def code_modes(metric, coefficients, grids, mean, face_shape=0.0, hold_lower_sides=False, follow_sides=False,
               ears="follow", neck_share=0.0, lower_face_shape=None):
    """Each mode as changes of the five decoded planes per unit coefficient: geometry through the inverse tanh's
    slope at the mean head, sample positions by least squares over the samples (the crown's as its geometry moves),
    and no change of the blur."""
    count = metric.shape[0]
    ym, rm = np.tanh(mean[0]), np.tanh(mean[1])
    modes = np.zeros((count, 5, CELLS), np.float32)
    modes[:, 0] = metric[:, :CELLS] * 4.0 / np.maximum(1.0 - ym**2, 1e-3)
    modes[:, 1] = metric[:, CELLS:] * 8.0 / np.maximum(1.0 - rm**2, 1e-3)
    # Normal equations, one plane at a time.
    c = coefficients.astype(np.float64)
    inverse = np.linalg.inv(c.T @ c)
    for k in range(2, 4):
        change = grids[:, k].astype(np.float32) - mean[k][None]
        modes[:, k] = (inverse @ (c.T @ change)).astype(np.float32)
    # The aligned crop holds the face in place, so the cells that show it keep their places, and the face keeps the
    # mean head's shape: the modes give the head's outline, its hair above all, and a coefficient that the regressor
    # gets wrong for the hair must not move or bend the face.
    # The ears keep their sample places too: moved, they leave the photo's ear, and the ear loses its shape. The
    # places around them, which a grown head moves by up to 30 pixels, reach them over a wide blend: over a narrow
    # one the ear's cells showed as a pale square in the hair behind them.
    kept = outside_jaw(mean) * off_ear_cells(EAR_SAMPLE_BLEND)
    modes[:, 2:4] *= kept[None, None]
    # The routing takes a cell that lies above the crop's sampled places (a tall head's crown, its hair or hat) for
    # hidden, and every such cell then takes the colour above the brows: fitted to it, a grown crown would paint one
    # band over the whole dome. The crown that the photo shows follows its geometry instead, seen from the front.
    crown = front_crown_cells()
    # So may the sides above the ears, which the photo shows as the head's outline: fitted to the routing's hidden
    # places they take one smooth colour, a shell around the temples.
    if follow_sides:
        crown = np.maximum(crown, front_side_cells() * kept)
    seen_x, seen_y = crop_scale(mean)
    theta = np.pi * (2.0 * np.arange(SIDE) / SIDE - 1.0)
    sine = np.tile(np.sin(theta), SIDE)
    follow_x = metric[:, CELLS:] * sine[None] * seen_x
    follow_y = metric[:, :CELLS] * seen_y
    modes[:, 2] = (1.0 - crown) * modes[:, 2] + crown * follow_x
    modes[:, 3] = (1.0 - crown) * modes[:, 3] + crown * follow_y
    # The blur stays the mean head's: grown, it smears what the photo shows sharply (a cap's badge).
    # Below the nose the face may keep another share, so that the mouth and the chin follow the photo's.
    share = face_shape if lower_face_shape is None else face_shape + (lower_face_shape - face_shape) * below_nose()
    held = share + (1.0 - share) * off_face_cells()
    # Beside the jaw and the cheeks, the photo's outline is the face's own more often than hair: there the head may
    # be kept from growing around the lower face.
    if hold_lower_sides:
        held = held * off_lower_sides()
    # The ears keep the mean head's shape as they keep its sample places: a head grown by hair that covers them
    # would swallow them in a smooth shell, while the crop shows the photo's ear there. Held, they keep the mean
    # head's place too, and a grown head still buries them; following, they move as the head around them does.
    if ears == "hold":
        held = held * off_ear_cells()
    modes[:, 0:2] *= held[None, None]
    if ears == "follow":
        around = off_ear_cells()
        modes[:, 0:2] = around * modes[:, 0:2] + (1.0 - around) * smoothed_within(modes[:, 0:2], around)
    # Below the jaw the neck keeps the mean head's width but for the share `neck_share` of the modes' change: hair
    # that falls beside it would broaden it from the front. Its cells' heights follow the head.
    modes[:, 1] *= (neck_share + (1.0 - neck_share) * off_neck_cells(mean))[None]
    return modes


def smoothstep(t):
    t = np.clip(t, 0.0, 1.0)
    return t * t * (3.0 - 2.0 * t)


def off_face_cells():
    """Per cell, 0 on the face of the grid (from above the brows to below the chin, a quarter turn wide), rising
    smoothly to 1 within BLEND cells around it, so that a head grown by its hair meets the face without a ridge."""
    rows = np.arange(SIDE, dtype=np.float32)[:, None]
    columns = np.arange(SIDE, dtype=np.float32)[None, :]
    beyond = np.maximum(np.maximum(FACE_ROWS[0] - rows, rows - FACE_ROWS[1]), np.abs(columns - SIDE / 2) - FACE_COLUMNS)
    return smoothstep(beyond / BLEND).reshape(CELLS).astype(np.float32)


def below_nose():
    """Per cell, 0 down to the nose tip's row, rising to 1 by the mouth's (the nose tip lies at 120, the mouth at
    about 140)."""
    rows = np.arange(SIDE, dtype=np.float32)[:, None]
    return np.broadcast_to(smoothstep((rows - FEATURE_ROWS[1]) / 16.0), (SIDE, SIDE)).reshape(CELLS).astype(np.float32)


def off_neck_cells(mean):
    """Per cell, 0 on the neck below the jaw, round its front and its sides, where the mean head lies lower than
    NECK_Y + NECK_TAPER, rising to 1 over NECK_TAPER up to NECK_Y and towards the back, which long hair may fill.

    The taper lets a grown or narrowed jaw run down into the mean head's neck as a slope, not a ledge; and the throat
    is held with the sides, so that no groove parts them."""
    y, _ = surface(mean)
    below = smoothstep((y - NECK_Y) / NECK_TAPER).reshape(SIDE, SIDE)
    off_front = np.abs(np.arange(SIDE, dtype=np.float32)[None, :] - SIDE / 2)
    around = 1.0 - smoothstep((off_front - 88.0) / 16.0)
    return (1.0 - below * around).reshape(CELLS).astype(np.float32)


def with_skin_neck(grid, skin, mean):
    """The morph's grid with the neck below the jaw, round its front and its sides (where off_neck_cells holds it),
    taken from `skin`, the same morph cast without its hair: the rays keep the outermost hit, which on long hair is
    the hair falling beside the neck, not the neck. Both casts share their rows below the eyes."""
    below = 1.0 - off_neck_cells(mean)
    placed = grid.astype(np.float32)
    placed[:2] += below[None] * (skin[:2].astype(np.float32) - placed[:2])
    return placed


def smoothed_within(planes, weight, sigma=8.0):
    """Planes (..., CELLS) smoothed over the cells by their weight (CELLS, 0 to 1): a Gaussian of `sigma` cells,
    around the head in columns, each cell the weighted mean of its neighbourhood."""
    radius = int(3 * sigma)
    taps = np.exp(-0.5 * (np.arange(-radius, radius + 1) / sigma) ** 2).astype(np.float32)

    def blur(p):
        p = p.reshape(-1, SIDE, SIDE)
        wrapped = np.concatenate([p[:, :, -radius:], p, p[:, :, :radius]], axis=2)
        p = sum(t * wrapped[:, :, k:k + SIDE] for k, t in enumerate(taps))
        padded = np.pad(p, ((0, 0), (radius, radius), (0, 0)))
        return sum(t * padded[:, k:k + SIDE] for k, t in enumerate(taps))

    shape = planes.shape
    total = blur(planes.reshape(-1, CELLS) * weight[None])
    return (total / np.maximum(blur(weight[None]), 1e-6)).reshape(shape).astype(np.float32)


def off_ear_cells(blend=8.0):
    """Per cell, 0 on both ears of the grid, rising to 1 within `blend` cells around them."""
    rows = np.arange(SIDE, dtype=np.float32)[:, None]
    columns = np.arange(SIDE, dtype=np.float32)[None, :]
    near = np.minimum(columns, SIDE - 1 - columns)
    beyond = np.maximum(np.maximum(EAR_ROWS[0] - rows, rows - EAR_ROWS[1]),
                        np.maximum(EAR_COLUMNS[0] - near, near - EAR_COLUMNS[1]))
    return smoothstep(beyond / blend).reshape(CELLS).astype(np.float32)


# The crop's jaw line, from the ear's top to the chin: heights and half-widths in pixels.
JAW = np.array([(198.1, 77.2), (218.8, 76.1), (239.1, 73.5), (259.2, 69.7), (278.1, 62.8), (294.9, 51.6),
                (308.6, 36.9), (319.0, 19.8), (322.0, 0.0)], np.float32)
BROWS_Y = 166.0


def outside_jaw(mean):
    """Per cell, 0 where the mean head samples the face in the crop (inside the jaw line, up to the brows, as wide as
    the jaw's top above it), rising to 1 within 15 pixels outside it."""
    x, y = np.abs(mean[2] - 256.0), mean[3]
    half = np.interp(y, JAW[:, 0], JAW[:, 1], left=JAW[0, 1], right=0.0)
    outside = np.maximum(np.maximum(x - half, BROWS_Y - y), y - JAW[-1, 0])
    return np.clip(outside / 15.0, 0.0, 1.0).astype(np.float32)


def front_crown_cells():
    """Per cell, 1 on the crown above the face that a camera in front sees, fading to 0 towards the sides and the
    back and down to the brows."""
    rows = np.arange(SIDE, dtype=np.float32)[:, None]
    columns = np.arange(SIDE, dtype=np.float32)[None, :]
    above = 1.0 - smoothstep((rows - FACE_ROWS[0] + 16.0) / 16.0)
    front = 1.0 - smoothstep((np.abs(columns - SIDE / 2) - 32.0) / 24.0)
    return (above * front).reshape(CELLS).astype(np.float32)


def front_side_cells():
    """Per cell, 1 on the sides of the head above the ears, as far round as a camera in front sees them, fading out
    towards the back and below the ears' top."""
    rows = np.arange(SIDE, dtype=np.float32)[:, None]
    columns = np.arange(SIDE, dtype=np.float32)[None, :]
    above = 1.0 - smoothstep((rows - EAR_ROWS[0]) / 16.0)
    seen = 1.0 - smoothstep((np.abs(columns - SIDE / 2) - 56.0) / 16.0)
    return (above * seen).reshape(CELLS).astype(np.float32)


def crop_scale(mean):
    """Crop pixels per metre across and down, as the mean head's seen cells above the nose are sampled."""
    y, r = surface(mean)
    theta = np.pi * (2.0 * np.arange(SIDE) / SIDE - 1.0)
    x = (r.reshape(SIDE, SIDE) * np.sin(theta)[None]).reshape(CELLS)
    seen = (mean[4] < 0.8) & (np.abs(mean[2] - 256.0) < 60.0) & (mean[3] > 100.0) & (mean[3] < 230.0)
    across = np.polyfit(x[seen], mean[2][seen], 1)[0]
    return float(across), crop_rows(mean)[0]


def lower_front_cells():
    """Per cell, 1 on the front of the head below the ears' middle (the cheeks, the jaw and the throat), fading to 0
    over 24 rows above and towards the sides, behind which long hair falls."""
    rows = np.arange(SIDE, dtype=np.float32)[:, None]
    columns = np.arange(SIDE, dtype=np.float32)[None, :]
    below = smoothstep((rows - LOWER_FRONT_ROW) / 24.0)
    front = 1.0 - smoothstep((np.abs(columns - SIDE / 2) - 80.0) / 24.0)
    return (below * front).reshape(CELLS).astype(np.float32)


def off_lower_sides():
    """Per cell, 0 on the front half of the head below the ears (the cheeks, the jaw and the neck), rising to 1
    above them and towards the back."""
    rows = np.arange(SIDE, dtype=np.float32)[:, None]
    columns = np.arange(SIDE, dtype=np.float32)[None, :]
    below = smoothstep((rows - EAR_ROWS[1] + 6.0) / 24.0)
    front = 1.0 - smoothstep((np.abs(columns - SIDE / 2) - 64.0) / 32.0)
    return (1.0 - below * front).reshape(CELLS).astype(np.float32)


def shown_change(modes, mean):
    """Modes (K x 5 x CELLS, as decoded) as the change of the heights and the radii that a unit coefficient makes
    at the mean head, metres, K x 2 CELLS: the inverse tanh's channels through the tanh's slope."""
    ym, rm = np.tanh(mean[0]), np.tanh(mean[1])
    return np.concatenate([modes[:, 0] * (1.0 - ym**2) / 4.0, modes[:, 1] * (1.0 - rm**2) / 8.0], axis=1)


def fit_last_layer(net, pictures, wanted, mirrored):
    """The last layer of `net` fitted by least squares to the coefficients wanted of each picture and of it
    mirrored, on the features the layers before it give: a start for other modes (the output's ELU stays linear
    above minus the carry)."""
    net.eval()
    features, targets = [], []
    with torch.no_grad():
        for first in range(0, len(pictures), 256):
            batch = pictures[first:first + 256].float() / 127.5 - 1.0
            features += [net.features(batch).flatten(1), net.features(batch.flip(3)).flatten(1)]
            targets += [wanted[first:first + 256], mirrored[first:first + 256]]
        f = torch.cat(features).double()
        f = torch.cat([f, torch.ones(len(f), 1, dtype=f.dtype)], 1)
        t = torch.cat(targets).double()
        solution = torch.linalg.solve(f.T @ f + 1e-3 * torch.eye(f.shape[1], dtype=f.dtype), f.T @ t)
        layer = net.layers["fc30"]
        layer.weight.copy_(solution[:-1].T.reshape(layer.weight.shape).float())
        layer.bias.copy_(solution[-1].float())


def decode(mean, modes, coefficients):
    """Grids the decoder gives for coefficients (N x K): the mean head plus the modes, before the tanh."""
    return mean[None] + np.einsum("nk,kpc->npc", coefficients, modes)


def augment(batch, generator):
    """Colour changes that photos have and renderings lack: gain per channel, gamma, contrast, grey."""
    n = batch.shape[0]
    x = (batch + 1.0) / 2.0
    gain = 1.0 + 0.25 * (torch.rand(n, 3, 1, 1, generator=generator) - 0.5)
    gamma = torch.exp(0.5 * (torch.rand(n, 1, 1, 1, generator=generator) - 0.5))
    x = (x * gain).clamp(0, 1) ** gamma
    grey = torch.rand(n, 1, 1, 1, generator=generator) < 0.15
    x = torch.where(grey, x.mean(1, keepdim=True).expand_as(x), x)
    contrast = 1.0 + 0.5 * (torch.rand(n, 1, 1, 1, generator=generator) - 0.5)
    x = (x - 0.5) * contrast + 0.5
    return x.clamp(0, 1) * 2.0 - 1.0


def write_weights(path, model, modes, side):
    with open(path, "wb") as out:
        out.write(b"PLHS")
        out.write(struct.pack("<3i", 1, modes.shape[0], side))
        for name, *_ in LAYERS:
            layer = model.layers[name]
            out.write(layer.weight.detach().numpy().astype("<f4").tobytes())
            out.write(layer.bias.detach().numpy().astype("<f4").tobytes())
        out.write(coarse(modes, side).astype("<f2").tobytes())


def read_regressor(path):
    """The plain regressor of a file that write_weights wrote."""
    model = Regressor()
    with open(path, "rb") as source:
        magic, (version, modes, _) = source.read(4), struct.unpack("<3i", source.read(12))
        if magic != b"PLHS" or version != 1 or modes != MODES:
            sys.exit(f"head_shape: {path} is not a regressor of {MODES} modes")
        with torch.no_grad():
            for name, *_ in LAYERS:
                for parameter in (model.layers[name].weight, model.layers[name].bias):
                    values = np.frombuffer(source.read(4 * parameter.numel()), "<f4")
                    parameter.copy_(torch.from_numpy(values.copy()).reshape(parameter.shape))
    return model.eval()


def random_regressor(output, crop_path):
    from PIL import Image

    torch.manual_seed(5)
    model = Regressor()
    with torch.no_grad():
        for layer in model.layers.values():
            layer.weight.mul_(2.0)
            layer.bias.normal_(0.0, 0.1)
    generator = np.random.default_rng(5)
    modes = (generator.standard_normal((MODES, 5, CELLS)) * 1e-3).astype(np.float32)
    write_weights(output, model, upsample(coarse(modes, MODE_SIDE), MODE_SIDE), MODE_SIDE)
    crop = np.asarray(Image.open(crop_path).convert("RGB")).astype(np.float32) / 127.5 - 1.0
    if crop.shape != (2 * SIDE, 2 * SIDE, 3):
        sys.exit(f"head_shape: {crop_path} is not a 512 x 512 colour picture")
    # The engine's half size: the mean of each 2 x 2 block.
    half = crop.reshape(SIDE, 2, SIDE, 2, 3).mean(axis=(1, 3))
    with torch.no_grad():
        coefficients = model(torch.from_numpy(half).permute(2, 0, 1)[None].contiguous())[0]
    print(" ".join(f"{c:.6f}" for c in coefficients.tolist()))


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("data")
    parser.add_argument("output")
    parser.add_argument("--extra", action="append", default=[],
                        help="a further folder of renderings and grids, trained on whole (may be given again)")
    parser.add_argument("--epochs", type=int, default=30)
    parser.add_argument("--measure-every", type=int, default=5, metavar="K",
                        help="measure the regressor on the held-out renderings every K epochs (and at the end)")
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--seed", type=int, default=19)
    parser.add_argument("--basis", type=int, default=1500, help="training morphs whose grids give the modes")
    parser.add_argument("--face-shape", type=float, default=0.0,
                        help="how much of their change of the face's shape the modes keep (0 holds the mean face)")
    parser.add_argument("--lower-face-shape", type=float,
                        help="the same below the nose, where the mouth and the chin lie (default: --face-shape)")
    parser.add_argument("--hold-lower-sides", action="store_true",
                        help="the head grows only above the ears and behind, not beside the cheeks and the jaw")
    parser.add_argument("--regressor", help="take the regressor from this earlier output and train only the modes")
    parser.add_argument("--follow-sides", action="store_true",
                        help="the samples of the sides above the ears follow the modes' geometry, as the crown's do")
    parser.add_argument("--ears", choices=("hold", "follow", "free"), default="follow",
                        help="the ears keep the mean head's geometry (hold, as they keep its sample places), "
                             "move with the head around them and keep their shape (follow, the default), or take "
                             "the modes' own change (free)")
    parser.add_argument("--hold-neck", action=argparse.BooleanOptionalAction, default=True,
                        help="the neck below the jaw keeps the mean head's width (default), or the share "
                             "--neck-share of the modes' change of it")
    parser.add_argument("--neck-share", type=float, default=0.0,
                        help="how much of their change of the neck's width below the jaw the modes keep")
    parser.add_argument("--skin-neck", action="store_true",
                        help="take each morph's neck below the jaw from NNNNN.skin.grid, its cast without hair, "
                             "where there is one")
    parser.add_argument("--lower-modes", type=int, default=0,
                        help="this many of the modes shape only the lower front of the head (the cheeks, the jaw "
                             "and the throat), the others only the rest, the hair's volume above all")
    parser.add_argument("--nearest-coefficients", action="store_true",
                        help="train towards the coefficients whose held modes give the nearest head, not each "
                             "head's own coefficients of the modes")
    parser.add_argument("--start", help="go on from this earlier output's regressor (its last layer first fitted "
                                        "afresh to these modes), without the batch normalisations")
    parser.add_argument("--as-cast", action="store_true",
                        help="keep each morph's head where it is cast, by its nose tip, not where the crop puts it")
    parser.add_argument("--unregistered", action="store_true",
                        help="keep each morph's own heights of the eyes, the nose tip and the chin, which the crop's "
                             "registered rows do not show, instead of the mean head's")
    parser.add_argument("--plain", action="store_true", help="train without the batch normalisations")
    parser.add_argument("--dropout", type=float, default=0.0,
                        help="the share of features dropped before each fully connected layer while training")
    parser.add_argument("--rate", type=float, default=3e-3, help="the highest learning rate of the one-cycle schedule")
    args = parser.parse_args()
    if args.measure_every < 1:
        parser.error("--measure-every takes a whole number of epochs of at least 1")
    return args


def samples_of(folder):
    """The folder's morphs with renderings, in order: (folder, name), with their grid files and renderings."""
    files = set(os.listdir(folder))
    grids = {f.split(".")[0]: f for f in files
             if f.endswith((".grid", ".grid.gz")) and not f.startswith("mean.") and ".skin." not in f}
    found = {}
    for m in sorted(grids):
        pictures = sorted(f for f in files if f == m + ".png" or (f.startswith(m + "-") and f.endswith(".png")))
        if pictures:
            found[(folder, m)] = (grids[m], pictures)
    return found


def split_morphs(args):
    """Every morph with renderings, with the training and the held-out ones: the last tenth of the data folder's
    morphs, with all their renderings, is held out, and the extra folders are trained on whole."""
    samples = samples_of(args.data)
    morphs = list(samples)
    if len(morphs) < 50:
        sys.exit(f"head_shape: {args.data} holds {len(morphs)} samples, too few to train on")
    held = max(len(morphs) // 10, 1)
    train_morphs, test_morphs = morphs[:-held], morphs[-held:]
    for folder in args.extra:
        extra = samples_of(folder)
        samples.update(extra)
        train_morphs += list(extra)
    return samples, train_morphs, test_morphs


class Heads:
    """The morphs' heads as the crop shows them, read from their grids: placed by their features and registered
    (unless the options keep them as cast or with their own spans), the neck from the skin's cast if asked."""

    def __init__(self, args, grid_files, mean):
        self.args, self.grid_files, self.mean = args, grid_files, mean
        self.height = feature_height(mean)
        self.skin_files = {}
        if args.skin_neck:
            for m, grid in grid_files.items():
                skin = grid.replace(".grid", ".skin.grid")
                if os.path.exists(skin):
                    self.skin_files[m] = skin
            print(f"necks below the jaw from the skin's own cast: {len(self.skin_files)} of {len(grid_files)} "
                  f"morphs", flush=True)

    def unregistered(self, m):
        """The head with its own heights of the features."""
        grid = read_grid(self.grid_files[m])
        if m in self.skin_files:
            grid = with_skin_neck(grid, read_grid(self.skin_files[m]), self.mean)
        return grid.astype(np.float32) if self.args.as_cast else placed_as_cropped(grid, self.height)

    def __call__(self, m):
        grid = self.unregistered(m)
        try:
            return grid if self.args.unregistered else registered_as_cropped(grid, self.mean)
        except ValueError as error:
            sys.exit(f"head_shape: {self.grid_files[m]}: {error}")


class Modes:
    """The shape modes taken from the basis heads, held as the options ask, as the build decodes them (`built`),
    and each head's coefficients of them."""

    def __init__(self, args, grids, mean):
        self.mean = mean
        self.nearest = args.nearest_coefficients
        metric, projections = shape_modes(grids, mean, MODES, args.lower_modes)
        self.scale = projections.std(axis=0)
        self.modes = code_modes(metric * self.scale[:, None], projections / self.scale, grids, mean, args.face_shape,
                                args.hold_lower_sides, args.follow_sides, args.ears,
                                args.neck_share if args.hold_neck else 1.0, args.lower_face_shape)
        self.built = upsample(coarse(self.modes, MODE_SIDE), MODE_SIDE)
        # What a unit coefficient of each built mode does to the head's heights and radii, metres, to first order.
        # The holds above change the modes, so a head's own coefficients are no longer those that give the nearest
        # head.
        self.shown = shown_change(self.built, mean)
        self.gram = (self.shown @ self.shown.T).astype(np.float64)
        self.unmix = np.linalg.pinv(metric)

    def coefficients_of(self, grid):
        change = surface_change(grid[None].astype(np.float32), self.mean)[0]
        if self.nearest:
            return np.linalg.solve(self.gram, self.shown @ change).astype(np.float32)
        return (change @ self.unmix) / self.scale

    def loss_factor(self):
        """The loss's metric: the squared change of the head that a coefficient's error makes, over its mean per
        coefficient."""
        if self.nearest:
            factor = np.linalg.cholesky(self.gram / (np.trace(self.gram) / MODES))
        else:
            factor = np.diag(self.scale / np.sqrt(np.mean(self.scale**2)))
        return torch.from_numpy(factor.astype(np.float32))


class Renderings:
    """Every training rendering with the coefficients of its morph, and mirrored with those of the mirrored morph;
    the held-out renderings with their morphs' heads.

    The pictures go straight into one array, channels first: lists of them and their stacked copies would take three
    times the room. An earlier run's regressor is only measured: of the training renderings it needs as many as are
    held out."""

    def __init__(self, args, train_morphs, test_morphs, views, heads, modes):
        training = [(m, v) for m in train_morphs for v in views[m]]
        test_count = sum(len(views[m]) for m in test_morphs)
        if args.regressor and len(training) > test_count:
            chosen = np.random.default_rng(args.seed).choice(len(training), test_count, replace=False)
            training = [training[i] for i in sorted(chosen)]
        targets, mirrored = [], []
        self.pictures = np.empty((len(training), 3, SIDE, SIDE), np.uint8)
        self.test_pictures = np.empty((test_count, 3, SIDE, SIDE), np.uint8)

        def coefficients(m):
            grid = heads(m)
            return modes.coefficients_of(grid), modes.coefficients_of(mirror_grid(grid))

        def store(pictures, k, v):
            pictures[k] = read_picture(v).transpose(2, 0, 1)

        with ThreadPoolExecutor(args.threads) as pool:
            needed = list(dict.fromkeys(m for m, _ in training))
            of_morph = dict(zip(needed, pool.map(coefficients, needed)))
            for m, _ in training:
                targets.append(of_morph[m][0])
                mirrored.append(of_morph[m][1])
            list(pool.map(lambda kv: store(self.pictures, *kv), enumerate(v for _, v in training)))
            test_grids = list(pool.map(heads, test_morphs))
            test_views = [v for m in test_morphs for v in views[m]]
            list(pool.map(lambda kv: store(self.test_pictures, *kv), enumerate(test_views)))
            test_of = [i for i, m in enumerate(test_morphs) for _ in views[m]]
        self.test_grids = np.stack(test_grids)
        # The held-out heads as they are, their own spans of the face included.
        self.test_heads = (self.test_grids if args.unregistered
                           else np.stack([heads.unregistered(m) for m in test_morphs]))
        self.test_of = np.array(test_of)
        self.targets = np.stack(targets).astype(np.float32)
        self.mirrored = np.stack(mirrored).astype(np.float32)


def predict(net, pictures):
    net.eval()
    with torch.no_grad():
        return torch.cat([net(pictures[i:i + 256].float() / 127.5 - 1.0)
                          for i in range(0, len(pictures), 256)]).numpy()


class HeldOut:
    """The measures of a regressor: the mean surface error on the held-out renderings against the mean head's, the
    front outline, the span from the nose tip to the chin, and the error against what the modes give for the true
    coefficients on the held-out renderings and on as many training ones."""

    def __init__(self, args, mean, modes, data, seen_x, seen_y):
        self.mean, self.built, self.data = mean, modes.built, data
        self.unregistered = args.unregistered
        self.seen_x, self.seen_y = seen_x, seen_y
        self.test_x = torch.from_numpy(data.test_pictures)
        held = len(data.test_grids)
        self.test_projections = np.stack([modes.coefficients_of(g) for g in data.test_grids])
        self.baseline = surface_error(np.repeat(mean[None], held, 0), data.test_grids)
        best = surface_error(decode(mean, self.built, self.test_projections), data.test_grids)
        print(f"held out: mean head {1000 * self.baseline:.2f} mm, modes at their best {1000 * best:.2f} mm",
              flush=True)
        self.baseline_heads = surface_error(np.repeat(mean[None], held, 0), data.test_heads)
        if not args.unregistered:
            print(f"held out, against the heads with their own spans of the face: mean head "
                  f"{1000 * self.baseline_heads:.2f} mm", flush=True)
        # The span from the nose tip to the chin on the front column, which the crop's rows do not show.
        self.span_cells = np.array(FEATURE_ROWS[1:]) * SIDE + SIDE // 2
        self.true_spans = np.array([np.diff(feature_heights(g)[1:])[0] for g in data.test_heads])
        # Where the error lies, in millimetres of the mean surface error that each part of the grid adds.
        count = len(data.test_grids)
        print(f"held out, by part: mean head {parts_text(by_part(cell_errors(mean[None], data.test_grids), count))}",
              flush=True)
        best_cells = sum(cell_errors(decode(mean, self.built, self.test_projections[i:i + 128]),
                                     data.test_grids[i:i + 128]) for i in range(0, count, 128))
        print(f"held out, by part: modes at their best {parts_text(by_part(best_cells, count))}", flush=True)
        width, top = outline_error(np.repeat(mean[None], held, 0), data.test_grids)
        print(f"held out, front outline: mean head {1000 * width:.1f} mm in width, {1000 * top:.1f} mm at the top",
              flush=True)
        self.true_width, self.true_top = front_outline(data.test_grids)

    def lower_spans(self, coefficients):
        y = np.tanh(self.mean[0, self.span_cells][None] + coefficients @ self.built[:, 0, self.span_cells]) / 4.0
        return y[:, 1] - y[:, 0]

    def in_slices(self, measure, coefficients, truth, size=128):
        """The mean of `measure` over the grids decoded from coefficients against truth(start, stop), a slice at a
        time: the decoded grids of every held-out rendering at once would take gigabytes."""
        total = 0.0
        for first in range(0, len(coefficients), size):
            c = coefficients[first:first + size]
            total += measure(decode(self.mean, self.built, c), truth(first, first + len(c))) * len(c)
        return total / len(coefficients)

    def outlines(self, coefficients, size=128):
        slices = [front_outline(decode(self.mean, self.built, coefficients[i:i + size]))
                  for i in range(0, len(coefficients), size)]
        return np.concatenate([w for w, _ in slices]), np.concatenate([t for _, t in slices])

    def below_mean_head(self, error):
        return f"{100 * (1 - error / self.baseline):.0f}% below the mean head"

    def measure(self, model):
        """(held-out error, (outline width, top), error to the modes' best on training and on held-out renderings,
        spread of the predicted coefficients against the true ones); prints the error against the heads as they
        are and the span from the nose tip to the chin."""
        data, of = self.data, self.data.test_of
        predicted = predict(model, self.test_x)
        # Each rendering against its morph's head.
        error = self.in_slices(surface_error, predicted, lambda a, b: data.test_grids[of[a:b]])
        width, top = self.outlines(predicted)
        reached = (width > 0) | (self.true_width[of] > 0)
        outline = (float(np.abs(width - self.true_width[of])[reached].mean()),
                   float(np.abs(top - self.true_top[of]).mean()))
        # Against what the modes give for the true coefficients, on training and on held-out renderings alike.
        trained = self.in_slices(surface_error, predict(model, self.seen_x),
                                 lambda a, b: decode(self.mean, self.built, self.seen_y[a:b]))
        unseen = self.in_slices(surface_error, predicted,
                                lambda a, b: decode(self.mean, self.built, self.test_projections[of[a:b]]))
        spread = float(np.mean(predicted.std(axis=0) / np.maximum(self.test_projections.std(axis=0), 1e-6)))
        heads = self.in_slices(surface_error, predicted, lambda a, b: data.test_heads[of[a:b]])
        spans, truth = self.lower_spans(predicted), self.true_spans[of]
        follows = np.corrcoef(spans, truth)[0, 1] if spans.std() > 1e-5 else 0.0
        print(f"  against the heads as they are {1000 * heads:.2f} mm ({100 * (1 - heads / self.baseline_heads):.0f}% "
              f"below the mean head); nose tip to chin {1000 * spans.mean():.1f} mm predicted against "
              f"{1000 * truth.mean():.1f} mm, correlation {follows:.2f}", flush=True)
        return error, outline, trained, unseen, spread

    def parts(self, model, size=128):
        """Each part's share of the held-out surface error of the regressor's heads, millimetres."""
        predicted, of = predict(model, self.test_x), self.data.test_of
        cells = sum(cell_errors(decode(self.mean, self.built, predicted[i:i + size]),
                                self.data.test_grids[of[i:i + size]]) for i in range(0, len(predicted), size))
        return by_part(cells, len(predicted))

    def report(self, model, prefix=""):
        """Prints the held-out error, its parts and the front outline, after `prefix`."""
        error, (width, top), *_ = self.measure(model)
        print(f"{prefix}held-out surface error {1000 * error:.2f} mm ({self.below_mean_head(error)}), front outline "
              f"{1000 * width:.1f} mm in width and {1000 * top:.1f} mm at the top; by part "
              f"{parts_text(self.parts(model))}", flush=True)


def train(args, model, x, y, y_mirrored, metric_factor, held_out, start):
    """Trains `model` on the pictures x with the coefficients y (y_mirrored for the mirrored pictures), reporting
    the measures every --measure-every epochs and at the end. Returns the training's random generator."""
    optimiser = torch.optim.Adam(model.parameters(), lr=args.rate, weight_decay=1e-5)
    steps = max(1, args.epochs * (len(y) // 64 + 1))
    schedule = torch.optim.lr_scheduler.OneCycleLR(optimiser, args.rate, total_steps=steps)
    generator = torch.Generator().manual_seed(args.seed)
    if args.start:
        held_out.report(model, "last layer fitted afresh: ")
    for epoch in range(args.epochs):
        model.train()
        order = torch.randperm(len(y), generator=generator)
        for first in range(0, len(y), 64):
            batch = order[first:first + 64]
            inputs = augment(x[batch].float() / 127.5 - 1.0, generator)
            # Half of the pictures mirrored, with their mirrored heads.
            flip = torch.rand(len(batch), generator=generator) < 0.5
            inputs = torch.where(flip[:, None, None, None], inputs.flip(3), inputs)
            wanted = torch.where(flip[:, None], y_mirrored[batch], y[batch])
            loss = (((model(inputs) - wanted) @ metric_factor) ** 2).mean()
            optimiser.zero_grad()
            loss.backward()
            optimiser.step()
            schedule.step()
        if (epoch + 1) % args.measure_every == 0 or epoch == args.epochs - 1 or args.start:
            error, (width, top), trained, unseen, spread = held_out.measure(model)
            print(f"epoch {epoch + 1}: loss {loss.item():.3f}, held-out surface error {1000 * error:.2f} mm "
                  f"({held_out.below_mean_head(error)}); to the modes' best "
                  f"{1000 * unseen:.2f} mm held out, {1000 * trained:.2f} mm on as many training renderings; front "
                  f"outline {1000 * width:.1f} mm in width and {1000 * top:.1f} mm at the top; predicted "
                  f"coefficients spread {spread:.2f} of the true; {time.time() - start:.0f} s", flush=True)
    return generator


def renormalise(model, x, generator):
    """Trained with dropout, the normalisations saw the features with some dropped: their statistics are taken
    again without, over 100 batches of the training pictures."""
    model.dropout = 0.0
    model.train()
    for norm in model.norms.values():
        norm.reset_running_stats()
        norm.momentum = None
    with torch.no_grad():
        order = torch.randperm(len(x), generator=generator)[:64 * 100]
        for first in range(0, len(order), 64):
            model(x[order[first:first + 64]].float() / 127.5 - 1.0)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--random":
        random_regressor(sys.argv[2], sys.argv[3])
        return
    args = parse_arguments()
    torch.manual_seed(args.seed)
    np.random.seed(args.seed)
    torch.set_num_threads(args.threads)
    start = time.time()

    samples, train_morphs, test_morphs = split_morphs(args)
    mean = read_grid(os.path.join(args.data, "mean.grid")).astype(np.float32)
    grid_files = {m: os.path.join(m[0], grid) for m, (grid, _) in samples.items()}
    views = {m: [os.path.join(m[0], v) for v in pictures] for m, (_, pictures) in samples.items()}
    heads = Heads(args, grid_files, mean)

    # The modes come from some of the training morphs: their grids are large.
    basis = train_morphs[:args.basis]
    with ThreadPoolExecutor(args.threads) as pool:
        grids = np.stack(list(pool.map(lambda m: heads(m).astype(np.float16), basis)))
    print(f"{len(train_morphs) + len(test_morphs)} morphs ({len(test_morphs)} held out), "
          f"{sum(len(v) for v in views.values())} renderings; modes from {len(basis)}, read in "
          f"{time.time() - start:.0f} s", flush=True)
    modes = Modes(args, grids, mean)
    del grids

    data = Renderings(args, train_morphs, test_morphs, views, heads, modes)
    print(f"{len(data.pictures)} training and {len(data.test_pictures)} held-out renderings, "
          f"{time.time() - start:.0f} s", flush=True)
    x = torch.from_numpy(data.pictures)
    y = torch.from_numpy(data.targets)
    y_mirrored = torch.from_numpy(data.mirrored)
    # As many training renderings as are held out, with their heads, to tell underfitting from overfitting.
    seen = torch.randperm(len(y), generator=torch.Generator().manual_seed(args.seed))[:len(data.test_pictures)]
    held_out = HeldOut(args, mean, modes, data, x[seen], y[seen].numpy())
    metric_factor = modes.loss_factor()

    if args.regressor:
        model = read_regressor(args.regressor)
        args.epochs = 0
    elif args.start:
        model = read_regressor(args.start)
        fit_last_layer(model, x, y, y_mirrored)
    else:
        model = Regressor(not args.plain, args.dropout)
    generator = train(args, model, x, y, y_mirrored, metric_factor, held_out, start)
    if args.regressor:
        held_out.report(model)
    elif args.epochs:
        print(f"held out, by part: regressor {parts_text(held_out.parts(model))}", flush=True)
    if model.dropout > 0:
        renormalise(model, x, generator)
        held_out.report(model, "normalisations without dropout: ")
    plain = model.folded()
    gap = np.abs(predict(plain, held_out.test_x[:256]) - predict(model, held_out.test_x[:256])).max()
    if gap > 1e-3:
        sys.exit(f"head_shape: the folded regressor is {gap} off the trained one")
    write_weights(args.output, plain, modes.modes, MODE_SIDE)


if __name__ == "__main__":
    main()
