"""Evaluates a graph model (JSON topology and weight files) with numpy, as the independent reference for converted
networks.

Usage: graph_model.py MODEL.json INPUT.raw HEIGHT WIDTH CHANNELS OUTPUT_FOLDER NODE...
INPUT.raw holds float32 values in height, width, channel order; each NODE is written to OUTPUT_FOLDER/NODE.raw
(slashes become underscores) in the graph's own element order.
"""
import base64
import json
import os
import sys

import numpy as np


def load_weights(path, manifest):
    folder = os.path.dirname(path)
    weights = {}
    for group in manifest:
        data = b"".join(open(os.path.join(folder, p), "rb").read() for p in group["paths"])
        offset = 0
        for entry in group["weights"]:
            shape = entry["shape"]
            count = int(np.prod(shape)) if shape else 1
            quant = entry.get("quantization")
            stored = quant["dtype"] if quant else entry["dtype"]
            dtype = {"float32": np.float32, "int32": np.int32, "float16": np.float16, "uint8": np.uint8}[stored]
            values = np.frombuffer(data, dtype=dtype, count=count, offset=offset)
            offset += count * np.dtype(dtype).itemsize
            if stored == "uint8":
                values = values.astype(np.float32) * quant["scale"] + quant["min"]
            if entry["dtype"] == "float32":
                values = values.astype(np.float32)
            weights[entry["name"]] = values.reshape(shape)
    return weights


def text(node, name):
    return base64.b64decode(node["attr"][name]["s"]).decode()


def ints(node, name):
    return [int(v) for v in node["attr"][name]["list"].get("i", [])]


def same_padding(size, kernel, stride):
    out = -(-size // stride)
    total = max((out - 1) * stride + kernel - size, 0)
    return total // 2, total - total // 2


def windows(x, kh, kw, stride, padding, fill):
    """Padded input and output size for a window of kh x kw at the given stride (x: 1, H, W, C)."""
    _, h, w, _ = x.shape
    if padding == "SAME":
        top, bottom = same_padding(h, kh, stride[0])
        left, right = same_padding(w, kw, stride[1])
        x = np.pad(x, ((0, 0), (top, bottom), (left, right), (0, 0)), constant_values=fill)
    oh = (x.shape[1] - kh) // stride[0] + 1
    ow = (x.shape[2] - kw) // stride[1] + 1
    return x, oh, ow


def conv2d(x, f, stride, padding, depthwise):
    kh, kw = f.shape[0], f.shape[1]
    x, oh, ow = windows(x, kh, kw, stride, padding, 0.0)
    x = x.astype(np.float64)
    cin = x.shape[3]
    out_channels = cin * f.shape[3] if depthwise else f.shape[3]
    out = np.zeros((1, oh, ow, out_channels))
    for i in range(kh):
        for j in range(kw):
            patch = x[:, i:i + oh * stride[0]:stride[0], j:j + ow * stride[1]:stride[1], :]
            if depthwise:
                out += (patch[..., :, None] * f[i, j][None, None, None]).reshape(1, oh, ow, out_channels)
            else:
                out += patch @ f[i, j].astype(np.float64)
    return out


def max_pool(x, ksize, stride, padding):
    x, oh, ow = windows(x, ksize[0], ksize[1], stride, padding, -np.inf)
    out = np.full((1, oh, ow, x.shape[3]), -np.inf)
    for i in range(ksize[0]):
        for j in range(ksize[1]):
            out = np.maximum(out, x[:, i:i + oh * stride[0]:stride[0], j:j + ow * stride[1]:stride[1], :])
    return out


def prelu(x, alpha):
    return np.where(x > 0, x, x * alpha.reshape(-1))


def fused_ops(node):
    """The names of the operations fused into NODE, in order."""
    return [base64.b64decode(s).decode() for s in node["attr"].get("fused_ops", {}).get("list", {}).get("s", [])]


def node_value(node, arg, x):
    """The value of NODE, whose inputs arg(node, i) gives; the graph's input is x."""
    op = node["op"]
    if op == "Placeholder":
        return x
    if op in ("_FusedConv2D", "Conv2D", "DepthwiseConv2dNative"):
        strides = ints(node, "strides")[1:3]
        y = conv2d(arg(node, 0), arg(node, 1), strides, text(node, "padding"), op.startswith("Depthwise"))
        fused = fused_ops(node)
        if fused and fused[0] == "BiasAdd":
            y = y + arg(node, 2)
        if fused[1:] == ["Relu"]:
            y = np.maximum(y, 0)
        elif fused[1:] == ["Prelu"]:
            y = prelu(y, arg(node, 3))
        return y
    if op in ("AddV2", "Add"):
        return arg(node, 0) + arg(node, 1)
    if op == "Mul":
        return arg(node, 0) * arg(node, 1)
    if op == "Minimum":
        return np.minimum(arg(node, 0), arg(node, 1))
    if op == "Maximum":
        return np.maximum(arg(node, 0), arg(node, 1))
    if op == "Mean":
        return arg(node, 0).mean(axis=tuple(int(a) for a in arg(node, 1)))
    if op == "Max":
        return arg(node, 0).max(axis=tuple(int(a) for a in arg(node, 1)))
    if op == "_FusedMatMul":
        y = arg(node, 0) @ arg(node, 1).astype(np.float64) + arg(node, 2)
        fused = [base64.b64decode(s).decode() for s in node["attr"]["fused_ops"]["list"]["s"]]
        return np.maximum(y, 0) if fused[1:] == ["Relu"] else y
    if op == "Softmax":
        e = np.exp(arg(node, 0) - arg(node, 0).max(axis=-1, keepdims=True))
        return e / e.sum(axis=-1, keepdims=True)
    if op == "Relu":
        return np.maximum(arg(node, 0), 0)
    if op == "Prelu":
        return prelu(arg(node, 0), arg(node, 1))
    if op == "Sigmoid":
        return 1 / (1 + np.exp(-arg(node, 0)))
    if op == "MaxPool":
        return max_pool(arg(node, 0), ints(node, "ksize")[1:3], ints(node, "strides")[1:3], text(node, "padding"))
    if op == "Pad":
        return np.pad(arg(node, 0), [tuple(p) for p in arg(node, 1)])
    if op == "Reshape":
        return arg(node, 0).reshape(arg(node, 1))
    if op == "Identity":
        return arg(node, 0)
    raise SystemExit("unknown operation " + op)


def evaluate(model_path, x):
    """All node values of the graph at MODEL_PATH for the input x (1, height, width, channels)."""
    model = json.load(open(model_path))
    nodes = model["modelTopology"]["node"]
    weights = load_weights(model_path, model["weightsManifest"])
    values = dict(weights)
    pending = [n for n in nodes if n["op"] != "Const"]

    def arg(node, i):
        return values[node["input"][i].split(":")[0].lstrip("^")]

    # A node is evaluated once all its inputs are; the rest wait for the next sweep.
    while pending:
        later = []
        for node in pending:
            inputs = [i.split(":")[0].lstrip("^") for i in node.get("input", [])]
            if any(i not in values for i in inputs):
                later.append(node)
                continue
            values[node["name"]] = node_value(node, arg, x)
        if len(later) == len(pending):
            raise SystemExit("the graph cannot be ordered")
        pending = later
    return values


def main():
    model_path = sys.argv[1]
    height, width, channels = (int(v) for v in sys.argv[3:6])
    image = np.fromfile(sys.argv[2], dtype=np.float32).reshape(1, height, width, channels).astype(np.float64)
    results = evaluate(model_path, image)
    for name in sys.argv[7:]:
        results[name].astype(np.float32).tofile(os.path.join(sys.argv[6], name.replace("/", "_") + ".raw"))


if __name__ == "__main__":
    main()
