"""Small converted networks of the engine's fixed topologies with seeded random weights, and their forward pass in
numpy: the reference for the engine.

Usage: converted_engine.py TOPOLOGY SEED FOLDER [SIDE]
TOPOLOGY is head, fast_head, smile, segment, relight or classify; SIDE, a multiple of 16 (16 when not given), is the
picture's side for segment, relight and classify. Writes into FOLDER
  net.bin       the network in the converted format with weight types and scales
  image.raw     the 8-bit blue, green, red picture (rows x cols x 3), and for classify mask.raw (rows x cols)
  size.txt      rows and cols
and the expected outputs:
  colour.raw    head, fast_head, smile, relight: rows x cols x 3 bytes, blue, green, red
  map.raw       head, fast_head: float32 (rows / 2) x (cols / 2) x 3
  mask.raw      segment: float32 rows x cols hair probability
  netin.bin     relight: the input of every layer that is no deformable convolution, in layer order
  scores.raw    classify: float32 scores
"""
import os
import struct
import sys

import numpy as np

SLOPE = 0.2


class Layer:
    def __init__(self, kind, in_shape, out_c, kernel=3, stride=1, pad=1, groups=1, weight_type=0):
        self.kind = kind  # "conv", "dconv" or "fc"
        self.in_shape = in_shape  # (channels, rows, cols) as the record states it
        self.out_c = out_c
        self.kernel, self.stride, self.pad, self.groups, self.weight_type = kernel, stride, pad, groups, weight_type
        c, h, w = in_shape
        if kind == "fc":
            self.out_shape = (out_c, 1, 1)
        else:
            padded = pad > 0 or (kind == "dconv" and kernel == 1)
            side = (lambda n: (n - 1) // stride + 1) if padded else (lambda n: (n - kernel + 1) // stride)
            self.out_shape = (out_c, side(h), side(w))

    def fan_in(self):
        c, h, w = self.in_shape
        return c * h * w if self.kind == "fc" else c * self.kernel * self.kernel

    def make_weights(self, rng, offsets=False):
        n = self.fan_in()
        shape = (self.out_c, n)
        if offsets:
            real = rng.normal(0, 0.3 / np.sqrt(n), shape)
            self.bias = rng.uniform(-1.6, 1.6, self.out_c).astype(np.float32)
        else:
            real = rng.normal(0, 1.2 / np.sqrt(n), shape)
            self.bias = rng.uniform(-0.2, 0.2, self.out_c).astype(np.float32)
        if self.weight_type == 0:
            self.stored = real.astype(np.float32)
            self.scale = (0.0, 0.0)
            self.weights = self.stored.astype(np.float64)
        else:
            bits = 8 if self.weight_type == 1 else 16
            low, high = float(real.min()), float(real.max()) * 1.0001 + 1e-6
            codes = np.floor((real - low) / (high - low) * 2 ** bits).clip(0, 2 ** bits - 1)
            self.stored = codes.astype(np.uint8 if bits == 8 else np.uint16)
            self.scale = (np.float32(low), np.float32(high))
            lo, hi = np.float64(self.scale[0]), np.float64(self.scale[1])
            self.weights = lo + self.stored.astype(np.float64) * (hi - lo) / 2 ** bits

    def record(self):
        c, h, w = self.in_shape
        oc, oh, ow = self.out_shape
        k = -1 if self.kind == "fc" else self.kernel
        header = struct.pack("<8q3ii", k, self.kernel, self.stride, self.stride, 1, 1, self.pad, self.pad, self.out_c,
                             1, self.groups, 0)
        header += struct.pack("<7i", 1 if self.kind == "dconv" else 0, w, h, c, oc, oh, ow)
        header += struct.pack("<i2f", self.weight_type, *self.scale)
        return header + self.stored.tobytes() + self.bias.tobytes()


def activate(v, activation):
    if activation == 1:
        return np.where(v > 0, v, v * SLOPE)
    if activation == 2:
        return elu(v)
    if activation == 3:
        return np.tanh(v)
    return v


def elu(v):
    return np.where(v > 0, v, SLOPE * (np.exp(np.minimum(v, 0)) - 1))


def flat_input(layer, x):
    assert x.size == int(np.prod(layer.in_shape)), (layer.in_shape, x.size)
    return x.reshape(layer.in_shape)


def convolve(layer, x, activation):
    """Zero padding in front of and behind the input, a tap wherever the window starts inside the padded input."""
    c, h, w = layer.in_shape
    layer.seen_input = np.array(x, dtype=np.float32).reshape(-1)
    x = flat_input(layer, x)
    k, s, p = layer.kernel, layer.stride, layer.pad
    _, oh, ow = layer.out_shape
    padded = np.zeros((c, h + 2 * p + k, w + 2 * p + k))
    padded[:, p:p + h, p:p + w] = x
    columns = np.empty((c, k, k, oh, ow))
    for i in range(k):
        for j in range(k):
            columns[:, i, j] = padded[:, i:i + s * oh:s, j:j + s * ow:s][:, :oh, :ow]
    out = layer.weights @ columns.reshape(c * k * k, oh * ow) + layer.bias[:, None]
    return activate(out, activation).reshape(-1)


def bilinear(plane, sy, sx):
    """Samples outside the picture take the nearest edge pixel's value."""
    h, w = plane.shape

    def axis(coordinate, size):
        cell = np.floor(coordinate).astype(np.int64)
        fraction = coordinate - cell
        below = coordinate < 0
        above = coordinate >= size - 1
        cell = np.where(below, 0, np.where(above, size - 2, cell))
        fraction = np.where(below, 0.0, np.where(above, 1.0, fraction))
        return cell, fraction

    r, fy = axis(sy, h)
    q, fx = axis(sx, w)
    return ((1 - fy) * ((1 - fx) * plane[r, q] + fx * plane[r, q + 1]) +
            fy * ((1 - fx) * plane[r + 1, q] + fx * plane[r + 1, q + 1]))


def deform(layer, x, offsets, activation):
    c, h, w = layer.in_shape
    x = flat_input(layer, x)
    k, s, p, g = layer.kernel, layer.stride, layer.pad, layer.groups
    _, oh, ow = layer.out_shape
    taps = k * k
    offsets = offsets.reshape(g, taps, 2, oh, ow)
    oy, ox = np.meshgrid(np.arange(oh), np.arange(ow), indexing="ij")
    columns = np.empty((c, taps, oh, ow))
    per_group = c // g
    for ch in range(c):
        group = ch // per_group
        for t in range(taps):
            sy = oy * s - p + t // k + offsets[group, t, 0]
            sx = ox * s - p + t % k + offsets[group, t, 1]
            columns[ch, t] = bilinear(x[ch], sy, sx)
    out = layer.weights @ columns.reshape(c * taps, oh * ow) + layer.bias[:, None]
    return activate(out, activation).reshape(-1)


def pair(layers, k, x, activation):
    offsets = convolve(layers[k], x, 0)
    return deform(layers[k + 1], x, offsets, activation)


def block(layers, k, x, fused):
    if fused:
        y = pair(layers, k, x, 1)
        return convolve(layers[k + 2], y, 1)
    y = elu(pair(layers, k, x, 0))
    return elu(convolve(layers[k + 2], y, 0))


def pad_planes(x, planes, h, w, mode):
    """One-pixel border: wrap-around columns (mode 0) or repeated columns (mode 1); rows repeat the rows next to them."""
    x = x[:planes * h * w].reshape(planes, h, w)
    if mode == 0:
        x = np.concatenate([x[:, :, -1:], x, x[:, :, :1]], axis=2)
    else:
        x = np.concatenate([x[:, :, :1], x, x[:, :, -1:]], axis=2)
    return np.concatenate([x[:, :1], x, x[:, -1:]], axis=1).reshape(-1)


def double(x, planes, h, w):
    return x[:planes * h * w].reshape(planes, h, w).repeat(2, axis=1).repeat(2, axis=2).reshape(-1)


def border(layer, x, mode):
    c, h, w = layer.in_shape
    return pad_planes(x, c, h - 2, w - 2, mode)


def merge(layer, x, skip, mode):
    c, h, w = layer.in_shape
    h2, w2 = (h - 2) // 2, (w - 2) // 2
    s = skip.size // (h2 * w2 * 4)
    u = c - s
    assert x.size == u * h2 * w2
    return np.concatenate([pad_planes(double(x, u, h2, w2), u, 2 * h2, 2 * w2, mode),
                           pad_planes(skip, s, 2 * h2, 2 * w2, mode)])


def input_planes(image, mask=None):
    planes = [image[:, :, 2], image[:, :, 1], image[:, :, 0]] + ([mask] if mask is not None else [])
    scale = np.float32(1 / 127.5)
    return np.concatenate([(p.astype(np.float32) * scale - np.float32(1)).reshape(-1) for p in planes]).astype(
        np.float64)


def half_size(planes, rows, cols):
    x = planes.reshape(3, rows // 2, 2, cols // 2, 2)
    return (0.25 * (x[:, :, 0, :, 0] + x[:, :, 0, :, 1] + x[:, :, 1, :, 0] + x[:, :, 1, :, 1])).reshape(-1)


def colour_image(planes, rows, cols):
    v = planes[:3 * rows * cols].reshape(3, rows, cols)
    v = np.clip(np.rint((v + 1) * 127.49999), 0, 255).astype(np.uint8)
    return np.stack([v[2], v[1], v[0]], axis=2)


def head_input(layer, parts):
    """Doubled half-resolution planes and kept full-resolution planes, each with a wrap-around border."""
    c, h, w = layer.in_shape
    h2, w2 = (h - 2) // 2, (w - 2) // 2
    out = []
    for tensor, planes, upsample in parts:
        if upsample:
            out.append(pad_planes(double(tensor, planes, h2, w2), planes, 2 * h2, 2 * w2, 0))
        else:
            out.append(pad_planes(tensor, planes, (h - 2) // 2 * 2, (w - 2) // 2 * 2, 0))
    return np.concatenate(out)


def encode_decode(L, I, rows, cols, fused, keep_merged=False):
    x = block(L, 0, I, fused)
    S0 = x
    x = block(L, 3, x, fused)
    S1 = block(L, 6, x, fused)
    x = block(L, 9, half_size(I, rows, cols), fused)
    G = [x]
    x = block(L, 12, x, fused)
    x = np.concatenate([S1, x])
    x = convolve(L[15], x, 1) if fused else elu(convolve(L[15], x, 0))
    G.append(x)
    for k in (16, 19, 22, 25):
        x = block(L, k, x, fused)
        G.append(x)
    x = block(L, 28, x, fused)
    x = block(L, 31, border(L[31], x, 0), fused)
    merged = None
    for i, k in enumerate(range(34, 52, 3)):
        x = merge(L[k], x, G[5 - i], 0)
        merged = x
        x = block(L, k, x, fused)
    return x, S0, merged


def run_head(L, I, rows, cols):
    x, S0, _ = encode_decode(L, I, rows, cols, False)
    Q = pair(L, 52, x, 3)
    c, h, w = L[54].in_shape
    h2, w2 = (h - 2) // 2, (w - 2) // 2
    f = L[53].out_c
    u = c - f - 12
    x = x.copy()
    x[:u * h2 * w2] *= 0.1
    y = head_input(L[54], [(x, u, True), (Q, f, True), (S0, 12, False)])
    X = double(Q, f, h2, w2)
    x = block(L, 54, y, False)
    F = pair(L, 57, x, 3)
    F[:X.size] += X
    n = rows * cols
    return F[:3 * n], F[3 * n:6 * n]


def fast_head(L, first, x, S0):
    c, h, w = L[first + 1].in_shape
    T = convolve(L[first], x, 3)
    z = np.zeros(c * h * w)
    keep = min(x.size, (c - 3) * h * w)
    z[:keep] = x[:keep]
    z[(c - 3) * h * w:] = T
    y = convolve(L[first + 1], z, 3)
    g = L[first + 1].out_c
    y = head_input(L[first + 2], [(y, g, True), (S0, 12, False)])
    X = double(T, 3, h, w)
    x = block(L, first + 2, y, True)
    result = pair(L, first + 5, x, 3)
    result[:X.size] += X
    return result


def run_fast_head(L, I, rows, cols):
    x, S0, E = encode_decode(L, I, rows, cols, True)
    colour = fast_head(L, 52, x, S0)
    x = block(L, 59, E, True)
    map_ = fast_head(L, 62, x, S0)
    n = rows * cols
    return colour[:3 * n], map_[:3 * n]


def run_smile(L, I, rows, cols):
    x, S0, _ = encode_decode(L, I, rows, cols, True)
    Q = pair(L, 52, x, 3)
    c, h, w = L[54].in_shape
    f = L[53].out_c
    u = c - f - 16
    y = head_input(L[54], [(x, u, True), (Q, f, True), (S0, 16, False)])
    x = block(L, 54, y, True)
    return pair(L, 57, x, 3)


def run_unet(L, I, activation):
    x = I
    S = []
    for k in range(0, 22, 3):
        x = block(L, k, border(L[k], x, 1), True)
        if k <= 15:
            S.append(x)
    for i, k in enumerate(range(24, 42, 3)):
        x = block(L, k, merge(L[k], x, S[5 - i], 1), True)
    return pair(L, 42, x, activation)


def run_classify(L, I):
    x = I
    for k in range(0, 15, 3):
        x = block(L, k, border(L[k], x, 1), True)
    K = L[14].out_c
    plane = L[14].in_shape[1] * L[14].in_shape[2]
    means = x[:K * plane].reshape(K, plane).mean(axis=1)
    means = np.where(means > 0, means, means * SLOPE)
    scores = convolve_fc(L[15], means)
    return np.where(scores > 0, scores, scores * SLOPE)


def convolve_fc(layer, x):
    assert x.size == int(np.prod(layer.in_shape))
    return layer.weights @ x + layer.bias


class Builder:
    """Layers with chained shapes; weight types cycle so that every kind meets every operation."""

    def __init__(self, rng):
        self.rng = rng
        self.layers = []

    def add(self, layer, offsets=False):
        layer.weight_type = len(self.layers) % 3
        layer.make_weights(self.rng, offsets)
        self.layers.append(layer)
        return layer.out_shape

    def block(self, shape, c1, c2, stride=1, pad=1, kernel=3, groups=1, last_kernel=1):
        taps = kernel * kernel
        self.add(Layer("conv", shape, 2 * taps * groups, kernel, stride, pad), offsets=True)
        mid = self.add(Layer("dconv", shape, c1, kernel, stride, pad, groups))
        return self.add(Layer("conv", mid, c2, last_kernel, 1, (last_kernel - 1) // 2))

    def conv(self, shape, out_c, kernel=3, stride=1, pad=1):
        return self.add(Layer("conv", shape, out_c, kernel, stride, pad))

    def pair(self, shape, out_c, kernel=3, stride=1, pad=1, groups=1):
        self.add(Layer("conv", shape, 2 * kernel * kernel * groups, kernel, stride, pad), offsets=True)
        return self.add(Layer("dconv", shape, out_c, kernel, stride, pad, groups))


def build_encoder_decoder(b, kept):
    """16 x 16 picture; the decoder's merges read the skip tensors by their element counts."""
    s = b.block((3, 16, 16), 6, kept)
    s = b.block(s, 8, 8, last_kernel=3)
    S1 = b.block(s, 8, 8, stride=2)
    x = b.block((3, 8, 8), 8, 8)
    G0 = x
    x = b.block(x, 8, 24)
    x = b.conv((S1[0] + x[0], 8, 8), 32)
    G1 = x
    G2 = b.block(x, 16, 16, stride=2, groups=2)
    G3 = b.block(G2, 16, 16, stride=2)
    G4 = b.block(G3, 16, 16)
    G5 = b.block(G4, 16, 16, kernel=1, pad=0)
    x = b.block(G5, 8, 8, stride=2)
    # A 1 x 1 deformable kernel stepping 3 reads the bordered single value: the constructed network's pass-on.
    x = b.block((x[0], 3, 3), 8, 8, pad=0, kernel=1, stride=3)
    size = lambda shape: shape[0] * shape[1] * shape[2]
    plan = [(4, G5, 1, 8), (6, G4, 1, 8), (10, G3, 2, 8), (10, G2, 2, 8), (10, G1, 1, 8), (18, G0, 2, 8)]
    for side, skip, stride, out in plan:
        w2 = (side - 2) // 2
        u = size(x) // (w2 * w2)
        s = size(skip) // (4 * w2 * w2)
        x = b.block((u + s, side, side), 8, out, pad=0, stride=stride)
    return x


def build(topology, rng, k=1):
    b = Builder(rng)
    g = lambda side: (side - 2) * k + 2
    if topology in ("head", "fast_head", "smile"):
        kept = 16 if topology == "smile" else 12
        x = build_encoder_decoder(b, kept)
        if topology == "fast_head":
            merged = b.layers[49].in_shape
            b.conv(x, 3)
            y = b.conv((11, 8, 8), 4)
            x = b.block((y[0] + 12, 18, 18), 8, 8, pad=0)
            b.pair(x, 3)
            x = b.block(merged, 8, 8, pad=0, stride=2)
            b.conv(x, 3)
            y = b.conv((8, 8, 8), 4)
            x = b.block((y[0] + 12, 18, 18), 8, 8, pad=0)
            b.pair(x, 3)
        else:
            q = b.pair(x, 4)
            x = b.block((8 + q[0] + kept, 18, 18), 8, 8, pad=0)
            b.pair(x, 6 if topology == "head" else 3)
    elif topology in ("segment", "relight"):
        plan = [(18, 4, 1), (18, 8, 2), (10, 8, 2), (6, 8, 2), (4, 8, 1), (4, 8, 1), (4, 8, 2), (3, 8, 1)]
        x, S = (3, 16 * k, 16 * k), []
        for i, (side, out, stride) in enumerate(plan):
            x = b.block((x[0], g(side), g(side)), 8, out, pad=0, stride=stride, groups=2 if i == 1 else 1)
            S.append(x)
        size = lambda shape: shape[0] * shape[1] * shape[2]
        for side, skip, stride in [(4, S[5], 1), (6, S[4], 2), (6, S[3], 1), (10, S[2], 1), (18, S[1], 2),
                                   (18, S[0], 1)]:
            w2 = (g(side) - 2) // 2
            x = b.block((size(x) // (w2 * w2) + size(skip) // (4 * w2 * w2), g(side), g(side)), 8, 8, pad=0,
                        stride=stride)
        b.pair(x, 1 if topology == "segment" else 3)
    elif topology == "classify":
        x = (4, 16 * k, 16 * k)
        for side, out, stride in [(18, 8, 2), (10, 8, 1), (10, 8, 2), (6, 8, 1), (6, 6, 1)]:
            x = b.block((x[0], g(side), g(side)), 8, out, pad=0, stride=stride)
        b.add(Layer("fc", (x[0], 1, 1), 5))
    return b.layers


def main():
    topology, seed, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    rng = np.random.default_rng(seed)
    side = int(sys.argv[4]) if len(sys.argv) > 4 else 16
    L = build(topology, rng, side // 16)
    rows = cols = side
    image = rng.integers(0, 256, (rows, cols, 3), dtype=np.uint8)
    with open(os.path.join(folder, "net.bin"), "wb") as f:
        for layer in L:
            f.write(layer.record())
    image.tofile(os.path.join(folder, "image.raw"))
    with open(os.path.join(folder, "size.txt"), "w") as f:
        f.write(f"{rows} {cols}\n")
    I = input_planes(image)
    n = rows * cols
    if topology in ("head", "fast_head"):
        colour, map_ = (run_head if topology == "head" else run_fast_head)(L, I, rows, cols)
        colour_image(colour, rows, cols).tofile(os.path.join(folder, "colour.raw"))
        m = np.clip(np.minimum((map_.reshape(3, rows, cols) + 1) * 0.5, 1), -1, None)
        m[:, ::2, ::2].transpose(1, 2, 0).astype(np.float32).tofile(os.path.join(folder, "map.raw"))
    elif topology == "smile":
        colour_image(run_smile(L, I, rows, cols), rows, cols).tofile(os.path.join(folder, "colour.raw"))
    elif topology == "segment":
        run_unet(L, I, 0)[:n].astype(np.float32).tofile(os.path.join(folder, "mask.raw"))
    elif topology == "relight":
        P = run_unet(L, I, 3)[:3 * n].reshape(3, rows, cols)
        # The input of every ordinary layer, in layer order, for the layer-by-layer comparison.
        with open(os.path.join(folder, "netin.bin"), "wb") as f:
            for layer in L:
                if layer.kind != "dconv":
                    f.write(layer.seen_input.tobytes())
        v = np.clip(np.rint(127.5 * P + 127.5), 0, 255).astype(np.uint8)
        np.stack([v[2], v[1], v[0]], axis=2).tofile(os.path.join(folder, "colour.raw"))
    elif topology == "classify":
        mask = rng.integers(0, 256, (rows, cols), dtype=np.uint8)
        mask.tofile(os.path.join(folder, "mask.raw"))
        run_classify(L, input_planes(image, mask)).astype(np.float32).tofile(os.path.join(folder, "scores.raw"))


if __name__ == "__main__":
    main()
