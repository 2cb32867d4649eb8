"""The head networks evaluated with numpy, step by step as the engine's model functions run them: the reference for
the constructed files.

Usage: head_network.py KIND NETWORK.bin INPUT.raw OUTPUT_FOLDER
KIND is full (59 layers) or fast (69 layers). INPUT.raw holds the 512 x 512 crop as 8-bit blue, green, red pixels.
Writes colour.raw (512 x 512 x 3 bytes, blue, green, red) and map.raw (256 x 256 x 3 float32).
"""
import os
import sys

import numpy as np

F = np.float32


def read_net(path):
    data = open(path, "rb").read()
    layers, at = [], 0
    while at < len(data):
        head = np.frombuffer(data, np.int64, 8, at)
        ints = np.frombuffer(data, np.int32, 3, at + 64)
        shape = np.frombuffer(data, np.int32, 7, at + 80)
        wtype = int(np.frombuffer(data, np.int32, 1, at + 108)[0])
        low, high = np.frombuffer(data, np.float32, 2, at + 112)
        at += 120
        layer = dict(kernel=int(head[0]), stride=int(head[2]), pad=int(head[6]), groups=int(ints[2]),
                     deformable=int(shape[0]), in_w=int(shape[1]), in_h=int(shape[2]), in_c=int(shape[3]),
                     out_c=int(shape[4]), out_h=int(shape[5]), out_w=int(shape[6]))
        n = layer["out_c"] * layer["in_c"] * layer["kernel"] ** 2
        if wtype == 0:
            w = np.frombuffer(data, np.float32, n, at).copy()
            at += 4 * n
        else:
            bits = 8 if wtype == 1 else 16
            codes = np.frombuffer(data, np.uint8 if bits == 8 else np.uint16, n, at)
            at += n * bits // 8
            step = F(F(high - low) * F(1.0 / 2 ** bits))
            w = (codes.astype(F) * step + F(low)).astype(F)
        layer["w"] = w.reshape(layer["out_c"], layer["in_c"], layer["kernel"], layer["kernel"])
        layer["b"] = np.frombuffer(data, np.float32, layer["out_c"], at).copy()
        at += 4 * layer["out_c"]
        layers.append(layer)
    return layers


def activate(x, code):
    if code == 1:
        return np.where(x > 0, x, F(0.2) * x).astype(F)
    if code == 2:
        return np.where(x > 0, x, F(0.2) * (np.exp(np.minimum(x, 0)) - 1)).astype(F)
    if code == 3:
        return np.tanh(np.clip(x, -50, 50)).astype(F)
    return x


def elu(x):
    return activate(x, 2)


def planes(x, layer):
    c, h, w = layer["in_c"], layer["in_h"], layer["in_w"]
    return x[: c * h * w].reshape(c, h, w)


def out_side(n, k, s, valid):
    return (n - k + 1) // s if valid else (n - 1) // s + 1


def conv(layer, x, act):
    xin = planes(x, layer)
    k, s, p = layer["kernel"], layer["stride"], layer["pad"]
    valid = p == 0
    oh, ow = out_side(layer["in_h"], k, s, valid), out_side(layer["in_w"], k, s, valid)
    padded = np.pad(xin, ((0, 0), (p, p + k), (p, p + k)))
    out = np.zeros((layer["out_c"], oh * ow), F)
    for ky in range(k):
        for kx in range(k):
            tap = padded[:, ky: ky + s * oh: s, kx: kx + s * ow: s][:, :oh, :ow].reshape(layer["in_c"], -1)
            out += layer["w"][:, :, ky, kx] @ tap
    out += layer["b"][:, None]
    return activate(out, act).reshape(-1)


def dconv(layer, x, offsets, act):
    xin = planes(x, layer)
    c, h, w = xin.shape
    k, s, p = layer["kernel"], layer["stride"], layer["pad"]
    valid = p == 0 and k > 1
    oh, ow = out_side(h, k, s, valid), out_side(w, k, s, valid)
    positions = oh * ow
    g = layer["groups"]
    offsets = offsets[: g * 2 * k * k * positions].reshape(g, 2 * k * k, positions)
    oy, ox = np.divmod(np.arange(positions), ow)
    out = np.zeros((layer["out_c"], positions), F)
    per_group = c // g

    def cell(sample, size):
        q = np.floor(sample).astype(np.int64)
        f = (sample - q).astype(F)
        low = sample < 0
        q[low], f[low] = 0, 0
        high = sample >= size - 1
        q[high], f[high] = size - 2, 1
        return q, f

    for group in range(g):
        channels = slice(group * per_group, (group + 1) * per_group)
        flat = xin[channels].reshape(per_group, -1)
        for ky in range(k):
            for kx in range(k):
                t = ky * k + kx
                sy = (oy * s - p + ky).astype(F) + offsets[group, 2 * t]
                sx = (ox * s - p + kx).astype(F) + offsets[group, 2 * t + 1]
                r, fy = cell(sy, h)
                q, fx = cell(sx, w)
                base = r * w + q
                v = ((1 - fx) * (1 - fy) * flat[:, base] + fx * (1 - fy) * flat[:, base + 1] +
                     (1 - fx) * fy * flat[:, base + w] + fx * fy * flat[:, base + w + 1])
                out += layer["w"][:, channels, ky, kx] @ v
    out += layer["b"][:, None]
    return activate(out, act).reshape(-1)


def pad_channels1(x, c, w, h, mode=0):
    xs = x[: c * w * h].reshape(c, h, w)
    out = np.empty((c, h + 2, w + 2), F)
    out[:, 1:-1, 1:-1] = xs
    if mode == 0:
        out[:, 1:-1, 0], out[:, 1:-1, -1] = xs[:, :, -1], xs[:, :, 0]
    else:
        out[:, 1:-1, 0], out[:, 1:-1, -1] = xs[:, :, 0], xs[:, :, -1]
    out[:, 0], out[:, -1] = out[:, 1], out[:, -2]
    return out.reshape(-1)


def upsample(x, c, w, h):
    return np.repeat(np.repeat(x[: c * w * h].reshape(c, h, w), 2, axis=1), 2, axis=2).reshape(-1)


def upsample_pad(x, c, w, h, mode=0):
    return pad_channels1(upsample(x, c, w, h), c, 2 * w, 2 * h, mode)


def merge(layer, x, skip, mode=0):
    W, H, C = layer["in_w"], layer["in_h"], layer["in_c"]
    w2, h2 = (W - 2) // 2, (H - 2) // 2
    s = skip.size // (w2 * h2 * 4)
    u = C - s
    return np.concatenate([upsample_pad(x, u, w2, h2, mode),
                           pad_channels1(skip, s, (W - 2) // 2 * 2, (H - 2) // 2 * 2, mode)])


def block(layers, k, x, fused):
    offsets = conv(layers[k], x, 0)
    if fused:
        y = dconv(layers[k + 1], x, offsets, 1)
        return conv(layers[k + 2], y, 1)
    y = elu(dconv(layers[k + 1], x, offsets, 0))
    return elu(conv(layers[k + 2], y, 0))


def conv_pair(layers, k, x, act):
    return dconv(layers[k + 1], x, conv(layers[k], x, 0), act)


def encoder_decoder(layers, image, fused):
    i = (image.astype(F)[:, :, ::-1].transpose(2, 0, 1) * F(1 / 127.5) - F(1)).astype(F)
    x = block(layers, 0, i.reshape(-1), fused)
    s0 = x.copy()
    x = block(layers, 3, x, fused)
    s1 = block(layers, 6, x, fused)
    half = F(0.25) * (i[:, 0::2, 0::2] + i[:, 0::2, 1::2] + i[:, 1::2, 0::2] + i[:, 1::2, 1::2])
    x = block(layers, 9, half.reshape(-1), fused)
    g = [x.copy()]
    x = block(layers, 12, x, fused)
    x = np.concatenate([s1, x])
    x = conv(layers[15], x, 1) if fused else elu(conv(layers[15], x, 0))
    g.append(x.copy())
    for k in (16, 19, 22, 25):
        x = block(layers, k, x, fused)
        g.append(x.copy())
    x = block(layers, 28, x, fused)
    l31 = layers[31]
    x = pad_channels1(x, l31["in_c"], l31["in_w"] - 2, l31["in_h"] - 2)
    x = block(layers, 31, x, fused)
    merged = None
    for k, skip in zip((34, 37, 40, 43, 46, 49), g[::-1]):
        x = merge(layers[k], x, skip)
        if k == 49:
            merged = x.copy()
        x = block(layers, k, x, fused)
    return x, s0, merged


def predict_full(layers, image):
    x, s0, _ = encoder_decoder(layers, image, False)
    q = conv_pair(layers, 52, x, 3)
    f = layers[53]["out_c"]
    l54 = layers[54]
    W, H, C = l54["in_w"], l54["in_h"], l54["in_c"]
    w2, h2 = (W - 2) // 2, (H - 2) // 2
    u = C - f - 12
    x = x.copy()
    x[: u * w2 * h2] *= F(0.1)
    y = np.concatenate([upsample_pad(x, u, w2, h2), upsample_pad(q, f, w2, h2),
                        pad_channels1(s0, 12, (W - 2) // 2 * 2, (H - 2) // 2 * 2)])
    x = block(layers, 54, y, False)
    result = conv_pair(layers, 57, x, 3)
    xq = upsample(q, f, w2, h2)
    result[: xq.size] += xq
    n = 512 * 512
    return result[: 3 * n], result[3 * n: 6 * n]


def predict_fast(layers, image):
    x, s0, merged = encoder_decoder(layers, image, True)
    l53 = layers[53]
    W, H, C = l53["in_w"], l53["in_h"], l53["in_c"]

    def head(x, first, second, block_at, pair_at):
        t = conv(layers[first], x, 3)
        z = x.copy()
        z[(C - 3) * W * H: C * W * H] = t[: 3 * W * H]
        y_head = conv(layers[second], z, 3)
        g = layers[second]["out_c"]
        y = np.concatenate([upsample_pad(y_head, g, W, H), pad_channels1(s0, 12, 2 * W, 2 * H)])
        out = conv_pair(layers, pair_at, block(layers, block_at, y, True), 3)
        x3 = upsample(t, 3, W, H)
        out[: x3.size] += x3
        return out

    colour = head(x, 52, 53, 54, 57)
    x = block(layers, 59, merged[:2928816], True)
    geometry = head(x, 62, 63, 64, 67)
    n = 512 * 512
    return colour[: 3 * n], geometry[: 3 * n]


def main():
    kind, network, input_path, output = sys.argv[1:5]
    layers = read_net(network)
    image = np.fromfile(input_path, np.uint8).reshape(512, 512, 3)
    colour, geometry = (predict_full if kind == "full" else predict_fast)(layers, image)
    rgb = colour.reshape(3, 512, 512)
    bgr = np.clip(np.rint((rgb + F(1)) * F(127.49999)), 0, 255).astype(np.uint8)[::-1].transpose(1, 2, 0)
    bgr.tofile(os.path.join(output, "colour.raw"))
    m = np.clip(np.minimum((geometry.reshape(3, 512, 512) + F(1)) * F(0.5), 1), -1, None)
    m[:, ::2, ::2].transpose(1, 2, 0).astype(F).tofile(os.path.join(output, "map.raw"))


if __name__ == "__main__":
    main()
