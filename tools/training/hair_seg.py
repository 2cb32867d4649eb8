#!/usr/bin/python3
"""Trains the hair segmentation network on renderings of random morphs of the open body.

    tools/training/hair_seg.py DATA_FOLDER... OUTPUT_FILE [--minutes M] [--threads N] [--seed S]
                               [--half-size-share F] [--patches] [--resume NETWORK_FILE] [--rate R] [--photo-looks]
                               [--caps [--cap-share F]] [--older-share F] [--widen F] [--per-picture C]
                               [--watch FOLDER]...
    tools/training/hair_seg.py --run NETWORK_FILE CROP_PNG MASK_PNG
    tools/training/hair_seg.py --masks NETWORK_FILE DATA_FOLDER MASK_FOLDER
    tools/training/hair_seg.py --score NETWORK_FILE [DATA_FOLDER...] [--watch FOLDER]...

DATA_FOLDER is what `make_head_training_data OPEN_BODY LOOKS DATA_FOLDER COUNT SEED VIEWS hair` writes: NNNNN-V.png, a
256 x 256 head crop aligned as the hair segmenter aligns a photo, and NNNNN-V.hair.png, the hair's cover of each of its
pixels. Several folders may be given; with --older-share F, only that share of the morphs trained on is read from each
folder after the first, which keeps the memory down. The last tenth of each folder's morphs, with all their renderings,
is held out: the script reports the overlap (intersection over union of the masks above one half) there, and writes
OUTPUT_FILE, the network in the converted format that the engine's hair segmentation reads (44 layer records of the
U-shaped topology). Every rendering is also trained mirrored, a little moved, turned and scaled, and in changed colours;
some with their hair recoloured (white and grey most often) and some with stars, badges and stripes painted over them,
which are not hair. With --photo-looks some faces are also made pale, lined and spotted as old skin is, and glasses with
white, metal or dark frames, pale shirt collars and striped flags (half of them with a gold fringe beside the temple,
white or grey hair beside it on most) are painted over some pictures, none of them hair: on photos these were taken
for hair. The first stretch of the time trains on the pictures at half size, which is four times
quicker, or with --patches on windows of a quarter of the picture at full size, which are as quick and keep the pixels'
scale; the rest on whole pictures at full size. The loss weighs the pixels along the hair's border three times and adds
a soft overlap per picture; with --per-picture C, each picture's pixels are also weighed by (4000 + C) / (its hair
pixels + C), so that stray pixels on a picture with little hair, or none, count as they do in its overlap. Beside
OUTPUT_FILE the run keeps OUTPUT_FILE.state, the whole training state (weights, normalisers and the optimiser's
moments), written every ten minutes and at the end. A run may go on from such a state
(--resume OUTPUT_FILE.state), as if it had not stopped, or from a network file alone (--resume NETWORK_FILE); its
convolutions then start from the written weights, which hold the normalisation, so they are no longer normalised, and
the state such a run keeps goes on in the same way.
The state of a network narrower than this script's (one written before its blocks were widened) is grown to the
script's widths: the new planes start at zero weight into the old ones, so the grown network starts out computing
what the narrow one did, and learns from there. The pictures of each step are painted and recoloured in a thread of
their own while the network trains on the step before, so --threads N keeps N threads for the network and one more
for the pictures.

The second form runs a converted network file through the numpy reference of the engine and writes the 8-bit mask,
so that the trained network can be looked at on any crop without the library. The third writes the network's 8-bit
mask of every rendering of a data folder (NNNNN-V.mask.png), which the haircut classifier trains on. The fourth
reports a written network's overlap on the held-out renderings of each DATA_FOLDER and on every rendering of each
watched FOLDER. A watched folder is never trained on; training reports its overlap beside the held-out one, so that a
set of one kind of picture (such as heads in peaked caps with white hair below them, made with "capped" in place of
"hair") shows on its own whether that kind is learnt.

The network: a block is a 3 x 3 convolution on the input with a repeated one-pixel border and a 1 x 1 convolution,
each normalised over the batch while training and followed by a leaky ReLU of slope 0.2; the engine's block is a
deformable convolution whose offsets come from a convolution, and that convolution is written with zero weights, so
that the offsets vanish. The encoder halves the
picture six times (S0 at 256 to S5 at 8, then 4); the decoder doubles it back and takes each kept S beside it. The last
layer gives the hair probability, linear (the engine clips it to 0..1 for the 8-bit mask).
"""

import argparse
import glob
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

SIDE = 256
SLOPE = 0.2
ORACLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "core", "sandbox", "deep_learning",
                      "engine", "oracle")

# Encoder blocks: output planes and stride; the outputs of the first six are kept for the decoder. The blocks at a
# quarter of the side and below are wide, where the network tells a cap, a stripe or a collar from hair, and cost
# little there; the wide blocks at full and half size would cost most of a step's time.
ENCODER = [(8, 1), (12, 2), (32, 2), (48, 2), (96, 2), (128, 2), (128, 2), (128, 1)]
# Decoder blocks, from the coarsest merge: output planes.
DECODER = [128, 96, 48, 32, 12, 8]
STRIDES = [stride for _, stride in ENCODER]


class Block(torch.nn.Module):
    """Each convolution is normalised over the batch while it trains; the written layers take the normalisation's
    running figures into their weights and biases."""

    def __init__(self, c_in, c_out, stride):
        super().__init__()
        self.spatial = torch.nn.Conv2d(c_in, c_out, 3, stride)
        self.spatial_norm = torch.nn.BatchNorm2d(c_out)
        self.mix = torch.nn.Conv2d(c_out, c_out, 1)
        self.mix_norm = torch.nn.BatchNorm2d(c_out)
        self.stride = stride

    def forward(self, x):
        x = F.pad(x, (1, 1, 1, 1), mode="replicate")
        x = F.leaky_relu(self.spatial_norm(self.spatial(x)), SLOPE)
        return F.leaky_relu(self.mix_norm(self.mix(x)), SLOPE)

    @staticmethod
    def folded(conv, norm):
        scale = (norm.weight / torch.sqrt(norm.running_var + norm.eps)).detach()
        weight = conv.weight.detach() * scale[:, None, None, None]
        bias = (conv.bias.detach() - norm.running_mean) * scale + norm.bias.detach()
        return weight.numpy(), bias.numpy()

    def spatial_weights(self):
        return self.folded(self.spatial, self.spatial_norm)

    def mix_weights(self):
        return self.folded(self.mix, self.mix_norm)


class HairNet(torch.nn.Module):
    """The network at the given widths (the encoder's eight blocks' output planes, then the decoder's six), by
    default this script's."""

    def __init__(self, widths=None):
        super().__init__()
        widths = widths or [out for out, _ in ENCODER] + DECODER
        self.widths = list(widths)
        self.encoder = torch.nn.ModuleList()
        c = 3
        for out, stride in zip(widths[:8], STRIDES):
            self.encoder.append(Block(c, out, stride))
            c = out
        kept = widths[:6]
        self.decoder = torch.nn.ModuleList()
        for i, out in enumerate(widths[8:]):
            self.decoder.append(Block(c + kept[5 - i], out, 1))
            c = out
        self.last = torch.nn.Conv2d(c, 1, 3)

    def inputs(self):
        """For each convolution (by its name), where its input planes come from, in order: the decoder takes the
        upsampled planes and then the kept ones."""
        w = self.widths
        planes = {"last": [("below", j) for j in range(w[13])]}
        for i in range(8):
            planes[f"encoder.{i}.spatial"] = [("below", j) for j in range(3 if i == 0 else w[i - 1])]
            planes[f"encoder.{i}.mix"] = [("below", j) for j in range(w[i])]
        for i in range(6):
            planes[f"decoder.{i}.spatial"] = [("below", j) for j in range(w[7 + i])] + [("kept", j)
                                                                                        for j in range(w[5 - i])]
            planes[f"decoder.{i}.mix"] = [("below", j) for j in range(w[8 + i])]
        return planes

    def forward(self, x):
        kept = []
        for i, block in enumerate(self.encoder):
            x = block(x)
            if i < 6:
                kept.append(x)
        for i, block in enumerate(self.decoder):
            x = F.interpolate(x, scale_factor=2, mode="nearest")
            x = block(torch.cat([x, kept[5 - i]], 1))
        return self.last(F.pad(x, (1, 1, 1, 1), mode="replicate"))[:, 0]


def widths_of(weights):
    """The widths of a network's saved weights (a state dict)."""
    return ([weights[f"encoder.{i}.spatial.weight"].shape[0] for i in range(8)] +
            [weights[f"decoder.{i}.spatial.weight"].shape[0] for i in range(6)])


def grow(state, net, optimiser):
    """The training state of a narrower network put into a wider one and its optimiser, so that the wider network
    computes what the narrow one did: each old weight goes to its planes' new places and the weights from new planes
    into old ones are zero, so the new planes start from nothing and learn. The new weights' gradient moments start
    at zero, their squares at the mean of their tensor's old ones, so that their first steps are not many times the
    rate."""
    old = HairNet(widths_of(state["network"]))
    old.load_state_dict(state["network"])
    old_inputs, new_inputs = old.inputs(), net.inputs()
    assert all(a >= b for a, b in zip(net.widths, old.widths)), "a network is only grown wider"

    def placed(wide, narrow, name, fill=None):
        wide = wide.detach().clone()
        if fill is not None:
            wide.fill_(fill)
        if narrow.dim() == 0:
            return narrow.clone()
        rows = narrow.shape[0]
        if narrow.dim() == 4:
            conv = name.rsplit(".", 1)[0]
            columns = torch.tensor([new_inputs[conv].index(p) for p in old_inputs[conv]])
            wide[:rows] = 0 if fill is None else fill
            wide[:rows, columns] = narrow
        else:
            wide[:rows] = narrow
        return wide

    weights = net.state_dict()
    for name, narrow in old.state_dict().items():
        weights[name] = placed(weights[name], narrow, name)
    net.load_state_dict(weights)
    names = [name for name, _ in net.named_parameters()]
    moments = state["optimiser"]["state"]
    grown = optimiser.state_dict()
    for k, (name, param) in enumerate(net.named_parameters()):
        if k not in moments:
            continue
        m = moments[k]
        grown["state"][k] = {"step": m["step"], "exp_avg": placed(param, m["exp_avg"], name, 0.0),
                             "exp_avg_sq": placed(param, m["exp_avg_sq"], name, float(m["exp_avg_sq"].mean()))}
    assert len(names) == len(list(old.parameters()))
    optimiser.load_state_dict(grown)
    # The grown network computes what the narrow one did.
    old.eval()
    net.eval()
    with torch.no_grad():
        sample = torch.rand(2, 3, SIDE, SIDE) * 2 - 1
        difference = float((old(sample) - net(sample)).abs().max())
    net.train()
    assert difference < 1e-4, f"the grown network differs from the narrow one by {difference}"


def network_of(layers):
    """A network of the widths of written layer records, with their weights (see load_layers)."""
    written = [layer for layer in layers if not (layer.kind == "conv" and not layer.weights.any() and layer.out_c == 18)]
    net = HairNet([layer.out_c for layer in written if layer.kind == "dconv"][:14])
    load_layers(net, layers)
    return net


def load_oracle():
    sys.path.insert(0, ORACLE)
    import converted_engine
    return converted_engine


def export_layers(net, engine):
    """The trained network as the engine's 44 layer records (oracle layers with float weights)."""
    layers = []

    def add(kind, in_shape, out_c, weight, bias, stride=1, pad=0):
        layer = engine.Layer(kind, in_shape, out_c, 3, stride, pad)
        layer.weight_type = 0
        layer.scale = (0.0, 0.0)
        layer.stored = np.ascontiguousarray(weight.reshape(out_c, -1), dtype=np.float32)
        layer.weights = layer.stored.astype(np.float64)
        layer.bias = np.ascontiguousarray(bias, dtype=np.float32)
        layers.append(layer)
        return layer.out_shape

    def block(module, in_shape, stride, pad=0):
        c = in_shape[0]
        if isinstance(module, Block):
            w, b = module.spatial_weights()
        else:
            w, b = module.weight.detach().numpy(), module.bias.detach().numpy()
        zeros = np.zeros((18, c * 9), np.float32)
        add("conv", in_shape, 18, zeros, np.zeros(18, np.float32), stride, pad)
        shape = add("dconv", in_shape, w.shape[0], w, b, stride, pad)
        if isinstance(module, Block):
            w, b = module.mix_weights()
            layer = engine.Layer("conv", shape, w.shape[0], 1, 1, 0)
            layer.weight_type = 0
            layer.scale = (0.0, 0.0)
            layer.stored = np.ascontiguousarray(w.reshape(w.shape[0], -1), dtype=np.float32)
            layer.weights = layer.stored.astype(np.float64)
            layer.bias = b.astype(np.float32)
            layers.append(layer)
            shape = layer.out_shape
        return shape

    side = SIDE
    shape = (3, side, side)
    kept = []
    for i, (module, (_, stride)) in enumerate(zip(net.encoder, ENCODER)):
        shape = block(module, (shape[0], shape[1] + 2, shape[2] + 2), stride)
        if i < 6:
            kept.append(shape)
    for i, module in enumerate(net.decoder):
        skip = kept[5 - i]
        shape = block(module, (shape[0] + skip[0], 2 * shape[1] + 2, 2 * shape[2] + 2), 1)
    block(net.last, shape, 1, pad=1)
    assert len(layers) == 44, len(layers)
    return layers


def load_layers(net, layers):
    """The weights of written layer records (as export_layers writes them) back into the network. The normalisation
    is already in them, so each normaliser becomes the identity and stays so."""
    convs = []
    for module in list(net.encoder) + list(net.decoder):
        convs += [(module.spatial, module.spatial_norm), (module.mix, module.mix_norm)]
    convs.append((net.last, None))
    load_weights(convs, layers)


def load_weights(convs, layers):
    """Written records into (layer, normaliser) pairs, in order, leaving out the offset layers (all zero)."""
    written = [layer for layer in layers if not (layer.kind == "conv" and not layer.weights.any() and layer.out_c == 18)]
    assert len(written) == len(convs), (len(written), len(convs))
    with torch.no_grad():
        for (conv, norm), layer in zip(convs, written):
            conv.weight.copy_(torch.from_numpy(layer.weights.reshape(conv.weight.shape)).float())
            conv.bias.copy_(torch.from_numpy(layer.bias))
            if norm is not None:
                fold(norm)


def fold(norm):
    """A normaliser made the identity for good, its work being in the weights before it."""
    with torch.no_grad():
        norm.weight.fill_(1)
        norm.bias.fill_(0)
        norm.running_mean.fill_(0)
        norm.running_var.fill_(1 - norm.eps)
    norm.weight.requires_grad_(False)
    norm.bias.requires_grad_(False)
    norm.forward = lambda x: x


def folded_state(state):
    """Whether a training state is of a run that went on from a network file: its optimiser then holds only the
    convolutions, not the normalisers."""
    every = len(list(HairNet(widths_of(state["network"])).parameters()))
    return len(state["optimiser"]["param_groups"][0]["params"]) < every


def write_network(layers, path):
    with open(path + ".partial", "wb") as f:
        for layer in layers:
            f.write(layer.record())
    os.replace(path + ".partial", path)


def read_network(engine, path):
    """Layer records of a converted file with float weights, as the oracle holds them."""
    layers = []
    data = open(path, "rb").read()
    at = 0
    while at < len(data):
        head = np.frombuffer(data, np.int64, 8, at)
        at += 64
        out_c, _, groups, _ = np.frombuffer(data, np.int32, 4, at)
        at += 16
        deformable, w, h, c, oc, oh, ow = np.frombuffer(data, np.int32, 7, at)
        at += 28
        weight_type = np.frombuffer(data, np.int32, 1, at)[0]
        at += 12
        assert weight_type == 0, "only float weights are read here"
        kernel, stride, pad = int(head[0]), int(head[2]), int(head[6])
        kind = "fc" if kernel == -1 else ("dconv" if deformable else "conv")
        layer = engine.Layer(kind, (int(c), int(h), int(w)), int(out_c), max(kernel, 1), stride, pad, int(groups))
        n = layer.fan_in() * int(out_c)
        layer.weights = np.frombuffer(data, np.float32, n, at).reshape(int(out_c), -1).astype(np.float64)
        at += 4 * n
        layer.bias = np.frombuffer(data, np.float32, int(out_c), at).copy()
        at += 4 * int(out_c)
        layers.append(layer)
    return layers


def engine_mask(engine, layers, crop_bgr):
    planes = engine.input_planes(crop_bgr)
    return engine.run_unet(layers, planes, 0)[:SIDE * SIDE].reshape(SIDE, SIDE)


def load_pictures(folders, held_only=False, older_share=1.0):
    """All renderings with their masks, read into one array each (a rendering whose mask is missing is skipped), or
    only the held-out ones. Of each folder after the first, only a share `older_share` of the morphs trained on is
    read, evenly spread, and all the held-out ones."""
    from PIL import Image
    files, is_held = [], []
    for index, folder in enumerate(folders):
        found = sorted(glob.glob(os.path.join(folder, "*-*.hair.png")))
        morphs = sorted({os.path.basename(f).split("-")[0] for f in found})
        cut = len(morphs) * 9 // 10
        held = set(morphs[cut:])
        share = 1.0 if index == 0 else older_share
        kept = held | {m for j, m in enumerate(morphs[:cut]) if int((j + 1) * share) > int(j * share)}
        found = [f for f in found if os.path.basename(f).split("-")[0] in (held if held_only else kept)]
        files += [f[:-len(".hair.png")] for f in found]
        is_held += [os.path.basename(f).split("-")[0] in held for f in found]
    images = np.empty((len(files), SIDE, SIDE, 3), np.uint8)
    masks = np.empty((len(files), SIDE, SIDE), np.uint8)
    for i, stem in enumerate(files):
        images[i] = np.asarray(Image.open(stem + ".png").convert("RGB"), np.uint8)
        masks[i] = np.asarray(Image.open(stem + ".hair.png"), np.uint8)
    return images, masks, np.array(is_held)


def to_input(rgb):
    """Red, green, blue planes times 1 / 127.5 minus 1, as the engine reads a picture."""
    return torch.from_numpy(rgb).permute(0, 3, 1, 2).float() * np.float32(1 / 127.5) - 1


def recolour_hair(rgb, target, rng, share=0.4, white=0.6):
    """The hair of some pictures in another colour, white and grey most often: each hair pixel keeps its brightness
    relative to the hair's mean, so the strands' shading and sheen stay, and the mask's soft edge blends it in."""
    out = rgb.astype(np.float32)
    for i in range(len(out)):
        alpha = target[i]
        if rng.random() >= share or alpha.sum() < 50:
            continue
        light = out[i].mean(axis=2)
        relative = light / (float((light * alpha).sum() / alpha.sum()) + 1)
        if rng.random() < white:
            # White to grey, a little warm or cool, the shading flattened as light hair shows it.
            base = rng.uniform(130, 240) + rng.uniform(-10, 10, 3) + np.array([6, 3, -4]) * rng.uniform(0, 1)
            contrast = rng.uniform(0.3, 0.8)
        else:
            base = np.array([rng.uniform(20, 230), rng.uniform(15, 200), rng.uniform(10, 170)])
            base = np.sort(base)[::-1] if rng.random() < 0.8 else base  # mostly red over green over blue
            contrast = rng.uniform(0.5, 1.2)
        shade = np.clip(relative, 0.2, 2.5) ** contrast
        hair = np.clip(base[None, None, :] * shade[:, :, None], 0, 255)
        out[i] = out[i] * (1 - alpha[:, :, None]) + hair * alpha[:, :, None]
    return out.astype(np.uint8)


def star(cx, cy, r, turn):
    points = []
    for k in range(10):
        angle = turn + k * np.pi / 5
        radius = r if k % 2 == 0 else r * 0.42
        points.append((cx + radius * np.sin(angle), cy - radius * np.cos(angle)))
    return points


def clutter(rgb, target, rng, share=0.5):
    """Stars, badges, stripes and spots painted over some pictures, mostly over the head's top where caps carry them,
    in white, gold and flag colours. They cover what lies below, so their pixels are not hair."""
    from PIL import Image, ImageDraw
    out = rgb.copy()
    side = rgb.shape[1]
    colours = [(250, 250, 250), (235, 235, 220), (230, 190, 60), (200, 30, 40), (30, 40, 140), (20, 20, 20)]
    for i in range(len(out)):
        if rng.random() >= share:
            continue
        cover = Image.new("L", (side, side), 0)
        paint = Image.new("RGB", (side, side))
        draw, drawn = ImageDraw.Draw(cover), ImageDraw.Draw(paint)
        for _ in range(int(rng.integers(1, 9))):
            colour = colours[int(rng.integers(len(colours)))] if rng.random() < 0.7 else tuple(
                int(v) for v in rng.integers(0, 256, 3))
            cx = rng.uniform(0.15, 0.85) * side
            cy = rng.uniform(0.0, 0.45) * side if rng.random() < 0.7 else rng.uniform(0, 1) * side
            r = rng.uniform(0.012, 0.07) * side
            kind = rng.random()
            if kind < 0.45:
                shape = star(cx, cy, r, rng.uniform(-0.3, 0.3))
                draw.polygon(shape, fill=255)
                drawn.polygon(shape, fill=colour)
            elif kind < 0.7:
                box = [cx - r, cy - r * rng.uniform(0.3, 1), cx + r, cy + r * rng.uniform(0.3, 1)]
                draw.ellipse(box, fill=255)
                drawn.ellipse(box, fill=colour)
            else:
                for k in range(int(rng.integers(1, 4))):
                    y = cy + k * r * 0.6
                    box = [cx - 1.5 * r, y, cx + 1.5 * r, y + r * 0.3]
                    draw.rectangle(box, fill=255)
                    drawn.rectangle(box, fill=colour)
        covered = np.asarray(cover) > 127
        shade = rng.uniform(0.75, 1.0, (side, 1, 1))
        out[i][covered] = (np.asarray(paint).astype(np.float32) * shade)[covered].astype(np.uint8)
        target[i][covered] = 0
    return out


# Where the crop places the face (the head crop at half size): the eyes' centres, the nose tip's and the chin's height.
RIGHT_EYE, LEFT_EYE = (110.4, 97.0), (145.8, 97.0)
NOSE_Y, CHIN_Y, MIDDLE_X = 115.1, 161.0, 128.0


def older_skin(rgb, target, rng, share=0.3):
    """The face of some pictures made pale, pink or grey, lined and spotted, as old skin is: each pixel of the face
    near the face's own skin colour keeps its brightness relative to it. Hair is left as it is."""
    from PIL import Image, ImageDraw
    out = rgb.astype(np.float32)
    yy, xx = np.mgrid[0:SIDE, 0:SIDE].astype(np.float32)
    for i in range(len(out)):
        if rng.random() >= share:
            continue
        cy, ay, ax = rng.uniform(108, 122), rng.uniform(46, 60), rng.uniform(30, 40)
        inside = ((xx - MIDDLE_X) / ax) ** 2 + ((yy - cy) / ay) ** 2 < 1
        free = inside & (target[i] < 0.05)
        if free.sum() < 200:
            continue
        skin = np.median(out[i][free], axis=0)
        # How much like the skin each pixel is, softly, so that the face changes as a whole and not in patches.
        distance = np.abs(out[i] - skin).sum(axis=2) / rng.uniform(70, 140)
        near = torch.from_numpy((np.exp(-distance ** 2) * free).astype(np.float32))[None, None]
        for _ in range(2):
            near = F.avg_pool2d(near, 5, 1, 2, count_include_pad=False)
        near = near[0, 0].numpy()
        light = out[i].mean(axis=2)
        relative = np.clip(light / (skin.mean() + 1), 0.3, 1.6) ** rng.uniform(0.5, 1.0)
        tone = np.sort([rng.uniform(195, 250), rng.uniform(165, 225), rng.uniform(150, 215)])[::-1]
        if rng.random() < 0.3:
            tone[:] = tone.mean()  # grey, as in a faded print
        pale = np.clip(tone[None, None] * relative[:, :, None], 0, 255)
        # Lines across the forehead, crow's feet and folds beside the mouth, a shade darker than the skin.
        lines = Image.new("L", (SIDE, SIDE), 0)
        draw = ImageDraw.Draw(lines)
        for _ in range(int(rng.integers(4, 16))):
            x0, y0 = rng.uniform(MIDDLE_X - ax, MIDDLE_X + ax), rng.uniform(cy - ay, CHIN_Y)
            w, h = rng.uniform(6, 30), rng.uniform(2, 10)
            draw.arc([x0 - w, y0 - h, x0 + w, y0 + h], rng.uniform(180, 250), rng.uniform(290, 360),
                     fill=int(rng.uniform(60, 255)), width=1)
        for _ in range(int(rng.integers(0, 12))):  # age spots
            x0, y0, r = rng.uniform(MIDDLE_X - ax, MIDDLE_X + ax), rng.uniform(cy - ay, CHIN_Y), rng.uniform(0.7, 2.5)
            draw.ellipse([x0 - r, y0 - r, x0 + r, y0 + r], fill=int(rng.uniform(40, 160)))
        dark = 1 - rng.uniform(0.15, 0.35) * np.asarray(lines, np.float32)[:, :, None] / 255
        blend = near[:, :, None] * rng.uniform(0.7, 1.0)
        out[i] = out[i] * (1 - blend) + pale * dark * blend
    return np.clip(out, 0, 255).astype(np.uint8)


def glasses(rgb, target, rng, share=0.3):
    """Glasses over some faces: frames thin or thick, white, clear, metal, gold or dark, their arms drawn back
    to the ears over whatever lies there, and lenses that lighten or catch the light. None of it is hair."""
    from PIL import Image, ImageDraw
    out = rgb.astype(np.float32)
    for i in range(len(out)):
        if rng.random() >= share:
            continue
        kind = rng.random()
        colour = (np.full(3, rng.uniform(215, 255)) if kind < 0.35 else
                  np.full(3, rng.uniform(120, 200)) if kind < 0.6 else
                  np.array([rng.uniform(150, 230), rng.uniform(120, 190), rng.uniform(40, 100)]) if kind < 0.75 else
                  rng.uniform(0, 90, 3))
        opacity = rng.uniform(0.4, 0.8) if rng.random() < 0.3 else 1.0
        width = int(rng.integers(1, 4))
        rx, ry = rng.uniform(10, 17), rng.uniform(7, 13)
        dy = rng.uniform(-1, 5)
        frame, lens = Image.new("L", (SIDE, SIDE), 0), Image.new("L", (SIDE, SIDE), 0)
        draw, lensDraw = ImageDraw.Draw(frame), ImageDraw.Draw(lens)
        for ex, ey in (RIGHT_EYE, LEFT_EYE):
            box = [ex - rx, ey + dy - ry, ex + rx, ey + dy + ry]
            lensDraw.ellipse(box, fill=255)
            draw.ellipse(box, outline=255, width=width)
        y = RIGHT_EYE[1] + dy - ry * rng.uniform(0.2, 0.8)
        draw.line([RIGHT_EYE[0] + rx - 1, y, LEFT_EYE[0] - rx + 1, y], fill=255, width=width)
        reach = rng.uniform(38, 62)
        for side in (-1, 1):
            start = (MIDDLE_X + side * (LEFT_EYE[0] - MIDDLE_X + rx - 1), y)
            draw.line([start, (MIDDLE_X + side * reach, y + rng.uniform(-3, 6))], fill=255, width=width)
        a = np.asarray(frame, np.float32)[:, :, None] / 255 * opacity
        l = np.asarray(lens, np.float32)[:, :, None] / 255 * rng.uniform(0, 0.25)
        out[i] = out[i] * (1 - l) + 255 * l
        out[i] = out[i] * (1 - a) + colour * a
        target[i][a[:, :, 0] > 0.3] = 0
    return np.clip(out, 0, 255).astype(np.uint8)


def collar(rgb, target, rng, share=0.3):
    """A pale shirt collar below the chin of some pictures, under a dark or coloured jacket, and now and then a tie
    or bow. None of it is hair."""
    from PIL import Image, ImageDraw
    out = rgb.copy()
    for i in range(len(out)):
        if rng.random() >= share:
            continue
        top = CHIN_Y + rng.uniform(4, 22)
        w, h = rng.uniform(18, 40), rng.uniform(18, 45)
        paint, cover = Image.fromarray(out[i]), Image.new("L", (SIDE, SIDE), 0)
        draw, coverDraw = ImageDraw.Draw(paint), ImageDraw.Draw(cover)
        if rng.random() < 0.6:
            jacket = tuple(int(v) for v in (rng.uniform(0, 60, 3) if rng.random() < 0.6 else rng.uniform(0, 255, 3)))
            body = [(MIDDLE_X - 2.5 * w, SIDE), (MIDDLE_X - 1.6 * w, top + h * 0.6), (MIDDLE_X, top + 1.8 * h),
                    (MIDDLE_X + 1.6 * w, top + h * 0.6), (MIDDLE_X + 2.5 * w, SIDE)]
            draw.polygon(body, fill=jacket)
            coverDraw.polygon(body, fill=255)
        pale = tuple(int(v) for v in np.full(3, rng.uniform(200, 255)) + rng.uniform(-10, 10, 3))
        shirt = [(MIDDLE_X - w * 0.7, top), (MIDDLE_X + w * 0.7, top), (MIDDLE_X + w * 0.4, top + 1.8 * h),
                 (MIDDLE_X - w * 0.4, top + 1.8 * h)]
        draw.polygon(shirt, fill=tuple(max(0, v - 25) for v in pale))
        coverDraw.polygon(shirt, fill=255)
        for side in (-1, 1):
            flap = [(MIDDLE_X + side * w * 0.8, top - rng.uniform(0, 6)), (MIDDLE_X + side * 2, top + h),
                    (MIDDLE_X + side * w * rng.uniform(0.9, 1.4), top + h * rng.uniform(0.4, 0.9))]
            draw.polygon(flap, fill=pale)
            coverDraw.polygon(flap, fill=255)
        if rng.random() < 0.5:
            tie = tuple(int(v) for v in rng.uniform(0, 120, 3))
            r = rng.uniform(3, 8)
            knot = [(MIDDLE_X - 2 * r, top + h - r), (MIDDLE_X + 2 * r, top + h + r), (MIDDLE_X + 2 * r, top + h - r),
                    (MIDDLE_X - 2 * r, top + h + r)]
            draw.polygon(knot, fill=tie)
            coverDraw.polygon(knot, fill=255)
        out[i] = np.asarray(paint)
        target[i][np.asarray(cover) > 127] = 0
    return out


def peaked_cap(rgb, target, rng, share=0.2):
    """Peaked caps over the head's top of some pictures: a crown, white or dark, on a dark band, a shining visor over
    the brow, a badge on the front. The hair below the band still shows at the sides, white or grey under most of
    them. The cap is not hair."""
    from PIL import Image, ImageDraw
    out = rgb.copy()
    for i in range(len(out)):
        if rng.random() >= share:
            continue
        if rng.random() < 0.6:
            out[i:i + 1] = recolour_hair(out[i:i + 1], target[i:i + 1], rng, share=1, white=1)
        cx = MIDDLE_X + rng.uniform(-6, 6)
        bottom = RIGHT_EYE[1] - rng.uniform(14, 36)
        half, band = rng.uniform(38, 58), rng.uniform(7, 16)
        top = bottom - band - rng.uniform(18, 45)
        crown_half = half * rng.uniform(1.0, 1.3)
        light = rng.random()
        crown = (np.full(3, rng.uniform(205, 250)) if light < 0.45 else
                 rng.uniform(0, 50, 3) if light < 0.8 else rng.uniform(0, 255, 3))
        dark = rng.uniform(0, 45, 3)
        paint, cover = Image.fromarray(out[i]), Image.new("L", (SIDE, SIDE), 0)
        draw, coverDraw = ImageDraw.Draw(paint), ImageDraw.Draw(cover)
        shapes = []
        shapes.append(("chord", [cx - crown_half, top, cx + crown_half, 2 * (bottom - band) - top], crown))
        shapes.append(("rect", [cx - half, bottom - band - 2, cx + half, bottom], dark))
        visor = rng.uniform(5, 13)
        shapes.append(("pie", [cx - half * 0.85, bottom - visor, cx + half * 0.85, bottom + visor], dark * 0.6))
        for kind, box, colour in shapes:
            fill = tuple(int(v) for v in np.clip(colour, 0, 255))
            if kind == "chord":
                draw.chord(box, 180, 360, fill=fill)
                coverDraw.chord(box, 180, 360, fill=255)
            elif kind == "rect":
                draw.rectangle(box, fill=fill)
                coverDraw.rectangle(box, fill=255)
            else:
                draw.pieslice(box, 0, 180, fill=fill)
                coverDraw.pieslice(box, 0, 180, fill=255)
        # The visor's sheen, and the badge: gold or silver, with an emblem above it.
        draw.arc([cx - half * 0.7, bottom - visor * 0.6, cx + half * 0.7, bottom + visor * 0.6], 20, 160,
                 fill=tuple(int(v) for v in np.full(3, rng.uniform(60, 160))), width=1)
        if rng.random() < 0.8:
            gold = np.array([rng.uniform(170, 240), rng.uniform(130, 200), rng.uniform(30, 110)])
            metal = gold if rng.random() < 0.6 else np.full(3, rng.uniform(170, 240))
            r = rng.uniform(4, 10)
            by = bottom - band - r * rng.uniform(0.5, 1.5)
            draw.ellipse([cx - r, by - r * 0.8, cx + r, by + r * 0.8], fill=tuple(int(v) for v in metal))
            for _ in range(int(rng.integers(2, 6))):
                x0, y0 = cx + rng.uniform(-2, 2) * r, by - rng.uniform(0, 2) * r
                draw.line([x0, y0, x0 + rng.uniform(-r, r), y0 + rng.uniform(-r, r) * 0.5],
                          fill=tuple(int(v) for v in metal * rng.uniform(0.6, 1.1)), width=int(rng.integers(1, 3)))
        out[i] = np.asarray(paint)
        covered = np.asarray(cover) > 127
        # The emblem's strokes may reach above the crown; whatever was drawn over is not hair either.
        changed = np.abs(out[i].astype(np.int16) - rgb[i].astype(np.int16)).sum(axis=2) > 0
        target[i][covered | (changed & (np.abs(np.arange(SIDE)[None, :] - cx) < 2.2 * 10))] = 0
    return out


def flag(rgb, target, rng, share=0.25):
    """A striped flag, folded, with a field of stars, in the background beside the head of some pictures: it shows
    wherever there is no hair, and none of it is hair. Half of the flags hang with a gold fringe along the edge
    towards the face, close beside the temple, and on most of those the hair is white or grey: on photos a fringe
    beside white hair was taken for hair."""
    out = rgb.astype(np.float32)
    yy, xx = np.mgrid[0:SIDE, 0:SIDE].astype(np.float32)
    for i in range(len(out)):
        if rng.random() >= share:
            continue
        left = rng.random() < 0.5
        fringed = rng.random() < 0.5
        edge = rng.uniform(70, 100) if fringed else rng.uniform(50, 105)
        if fringed and rng.random() < 0.7:
            out[i] = recolour_hair(out[i:i + 1].astype(np.uint8), target[i:i + 1], rng, share=1, white=1)[0]
        region = (xx < edge) if left else (xx > SIDE - edge)
        stripe = rng.uniform(6, 18)
        turn = rng.uniform(-0.3, 0.3)
        phase = (yy + turn * xx) / stripe + rng.uniform(0, 2)
        red = np.array([rng.uniform(150, 230), rng.uniform(10, 60), rng.uniform(20, 70)])
        white = np.full(3, rng.uniform(200, 250))
        colours = np.where((np.floor(phase) % 2 == 0)[:, :, None], red, white)
        # The canton: white stars on blue in the flag's top corner.
        canton = region & (yy < rng.uniform(60, 130)) & ((xx < edge * 0.7) if left else (xx > SIDE - edge * 0.7))
        blue = np.array([rng.uniform(10, 50), rng.uniform(20, 60), rng.uniform(70, 140)])
        spacing = rng.uniform(9, 16)
        starry = (np.abs((xx % spacing) - spacing / 2) + np.abs((yy % spacing) - spacing / 2)) < rng.uniform(2, 4)
        colours[canton] = np.where(starry[canton][:, None], white, blue)
        if fringed:
            # Threads hanging side by side, each a little lighter or darker, shaded darker towards the flag.
            depth = (edge - xx) if left else (xx - (SIDE - edge))
            fringe = (depth >= 0) & (depth < rng.uniform(6, 22))
            gold = np.array([rng.uniform(190, 250), rng.uniform(120, 200), rng.uniform(20, 110)])
            threads = (0.8 + 0.2 * np.sin(2 * np.pi * xx / rng.uniform(1.5, 4) + rng.uniform(0, 6)) +
                       rng.uniform(-0.15, 0.15, SIDE)[None, :])
            shade = threads * (1 - 0.3 * np.clip(depth / 22, 0, 1)) * rng.uniform(0.8, 1.15)
            colours[fringe] = gold * shade[fringe][:, None]
        folds = 1 + rng.uniform(0.05, 0.3) * np.sin(xx / rng.uniform(6, 20) + rng.uniform(0, 6))
        shown = region & (target[i] < 0.05)
        out[i][shown] = (colours * folds[:, :, None])[shown]
    return np.clip(out, 0, 255).astype(np.uint8)


def augment(rgb, rng):
    """Mirrored, and in other colours, contrast and grey, as photos differ from renderings."""
    x = rgb.astype(np.float32)
    n = x.shape[0]
    flip = rng.random(n) < 0.5
    x[flip] = x[flip, :, ::-1]
    gain = rng.uniform(0.7, 1.3, (n, 1, 1, 3)).astype(np.float32)
    offset = rng.uniform(-30, 30, (n, 1, 1, 1)).astype(np.float32)
    mean = x.mean(axis=(1, 2, 3), keepdims=True)
    contrast = rng.uniform(0.6, 1.4, (n, 1, 1, 1)).astype(np.float32)
    x = (x - mean) * contrast + mean
    x = x * gain + offset
    grey = rng.random(n) < 0.15
    x[grey] = x[grey].mean(axis=3, keepdims=True)
    return np.clip(x, 0, 255).astype(np.uint8), flip


def move(x, t, rng, widen=0.0):
    """Each picture and its mask moved by up to 6% of the side, turned by up to 8 degrees and scaled by 0.9 to 1.1, as
    landmarks found on a photo place the crop a little differently; uncovered pixels are mid-grey and not hair. With
    `widen` above 0, each is also stretched across by up to that share or narrowed by half as much, as faces are
    broader or narrower for the same eyes (the crop places the eyes, so a broad face's cheeks reach where the
    renderings mostly have the hair at the sides)."""
    n = x.shape[0]
    angle = np.radians(rng.uniform(-8, 8, n))
    scale = rng.uniform(0.9, 1.1, n)
    shift = rng.uniform(-0.12, 0.12, (n, 2))
    across = rng.uniform(1 - widen / 2, 1 + widen, n)
    theta = np.zeros((n, 2, 3), np.float32)
    theta[:, 0, 0] = np.cos(angle) / scale
    theta[:, 0, 1] = -np.sin(angle) / scale
    theta[:, 1, 0] = np.sin(angle) / scale
    theta[:, 1, 1] = np.cos(angle) / scale
    theta[:, 0, :2] /= across[:, None]
    theta[:, :, 2] = shift
    grid = F.affine_grid(torch.from_numpy(theta), list(x.shape), align_corners=False)
    x = F.grid_sample(x, grid, mode="bilinear", padding_mode="zeros", align_corners=False)
    t = F.grid_sample(t[:, None], grid, mode="bilinear", padding_mode="zeros", align_corners=False)[:, 0]
    return x, t


def windows(x, t, rng):
    """A window of half the side out of each picture, mostly around the head's top and sides, where the hair is."""
    half = SIDE // 2
    tops = rng.integers(0, SIDE - half + 1, len(x))
    lefts = rng.integers(SIDE // 16, SIDE - half - SIDE // 16 + 1, len(x))
    xs = torch.stack([x[i, :, a:a + half, b:b + half] for i, (a, b) in enumerate(zip(tops, lefts))])
    ts = torch.stack([t[i, a:a + half, b:b + half] for i, (a, b) in enumerate(zip(tops, lefts))])
    return xs, ts


def border_weight(t):
    """1 inside and outside the hair, 3 within two pixels (at the picture's side) of its border."""
    hard = (t > 0.5).float()[:, None]
    side = t.shape[-1]
    r = max(1, round(2 * side / SIDE))
    grown = F.max_pool2d(hard, 2 * r + 1, 1, r)
    shrunk = -F.max_pool2d(-hard, 2 * r + 1, 1, r)
    return 1 + 2 * (grown - shrunk)[:, 0]


def picture_weight(t, c):
    """Each picture's weight in the pixel term: (4000 + c) / (its hair pixels + c), the hair counted at the full
    side. The overlap is judged per picture, and a picture with little hair loses as much of it to a few hundred stray
    pixels as a picture full of hair loses to thousands; pooled over the batch, its pixels would count for little."""
    hair = (t > 0.5).float().sum((1, 2)) * (SIDE / t.shape[-1]) ** 2
    return (4000 + c) / (hair + c)


def overlap(prediction, target):
    a = prediction > 0.5
    b = target > 0.5
    union = (a | b).sum()
    return 1.0 if union == 0 else (a & b).sum() / union


def evaluate(net, images, masks):
    net.eval()
    scores, inter, union = [], 0, 0
    with torch.no_grad():
        for start in range(0, len(images), 32):
            p = net(to_input(images[start:start + 32])).numpy()
            t = masks[start:start + 32].astype(np.float32) / 255
            for pi, ti in zip(p, t):
                if (ti > 0.5).any():
                    scores.append(overlap(pi, ti))
                inter += ((pi > 0.5) & (ti > 0.5)).sum()
                union += ((pi > 0.5) | (ti > 0.5)).sum()
    net.train()
    return float(np.mean(scores)), inter / max(union, 1)


def ahead(items, depth=2):
    """The items of a generator made in a thread of their own, up to `depth` ahead of the one taking them."""
    import queue
    import threading
    waiting = queue.Queue(depth)

    def make():
        for item in items:
            waiting.put(item)

    threading.Thread(target=make, daemon=True).start()
    while True:
        yield waiting.get()


def start_network(args):
    """The network and its optimiser, new or going on from what --resume names, and the steps made before. From a
    whole training state the normalisers keep working and the optimiser keeps its moments; a narrower network's state
    is grown into this one's widths, computing what it did. From a network file alone the normalisation is in the
    weights, and so it stays in the state of a run that went on from one."""
    net = HairNet()
    optimiser = torch.optim.Adam(net.parameters(), lr=args.rate)
    steps_before = 0
    if args.resume and args.resume.endswith(".state"):
        state = torch.load(args.resume)
        if folded_state(state):
            net = HairNet(widths_of(state["network"]))
            for module in list(net.encoder) + list(net.decoder):
                fold(module.spatial_norm)
                fold(module.mix_norm)
            net.load_state_dict(state["network"])
            optimiser = torch.optim.Adam([p for p in net.parameters() if p.requires_grad], lr=args.rate)
            optimiser.load_state_dict(state["optimiser"])
        elif widths_of(state["network"]) == net.widths:
            net.load_state_dict(state["network"])
            optimiser.load_state_dict(state["optimiser"])
        else:
            grow(state, net, optimiser)
            print(f"grown from widths {widths_of(state['network'])} to {net.widths}", flush=True)
        print(f"going on from {args.resume} ({state['steps']} steps before)", flush=True)
        steps_before = state["steps"]
    elif args.resume:
        net = network_of(read_network(load_oracle(), args.resume))
        optimiser = torch.optim.Adam([p for p in net.parameters() if p.requires_grad], lr=args.rate)
        print(f"going on from {args.resume}", flush=True)
    for group in optimiser.param_groups:
        group["lr"] = args.rate
    return net, optimiser, steps_before


def save_state(net, optimiser, steps, output):
    """The whole training state beside the network file, replaced at once."""
    torch.save({"network": net.state_dict(), "optimiser": optimiser.state_dict(), "steps": steps},
               output + ".state.partial")
    os.replace(output + ".state.partial", output + ".state")


def training_pictures(images, masks, train_index, args, rng, started, minutes):
    """The pictures of each step with their hair's cover, painted over and recoloured, endlessly: at half size (more
    pictures a step) for the first share of the time, at full size for the rest."""
    while True:
        order = rng.permutation(train_index)
        for start in range(0, len(order), 16):
            fraction = (time.time() - started) / minutes
            small = fraction < args.half_size_share
            pick = order[start:start + (16 if small else 8)]
            target = masks[pick].astype(np.float32) / 255
            rgb = recolour_hair(images[pick], target, rng)
            if args.photo_looks:
                rgb = flag(collar(glasses(older_skin(rgb, target, rng), target, rng), target, rng), target, rng)
            if args.caps:
                rgb = peaked_cap(rgb, target, rng, args.cap_share)
            rgb = clutter(rgb, target, rng)
            rgb, flip = augment(rgb, rng)
            target[flip] = target[flip, :, ::-1]
            yield small, np.ascontiguousarray(rgb), np.ascontiguousarray(target)


def step_loss(net, small, rgb, target, moves, args):
    """The loss of one step's pictures, moved (and at half size or in windows for the first stretch): the pixels'
    squared error, weighted along the hair's border (and per picture with --per-picture), and the soft overlap per
    picture, as the overlap is judged per picture."""
    x = to_input(rgb)
    t = torch.from_numpy(target)
    if small and args.patches:
        x, t = move(x, t, moves, args.widen)
        x, t = windows(x, t, moves)
    else:
        if small:
            x = F.avg_pool2d(x, 2)
            t = F.avg_pool2d(t[:, None], 2)[:, 0]
        x, t = move(x, t, moves, args.widen)
    p = net(x)
    weight = border_weight(t)
    if args.per_picture > 0:
        weight = weight * picture_weight(t, args.per_picture)[:, None, None]
    clipped = p.clamp(0, 1)
    dice = (1 - (2 * (clipped * t).sum((1, 2)) + 1) / (clipped.sum((1, 2)) + t.sum((1, 2)) + 1)).mean()
    return (weight * (p - t) ** 2).sum() / weight.sum() + 0.5 * dice


def step_rate(args, fraction, small):
    """The rate, falling as the time of each size runs out."""
    spent = fraction / args.half_size_share if small else (fraction - args.half_size_share) / max(
        1e-6, 1 - args.half_size_share)
    return args.rate * max(0.05, 1 - 0.9 * spent)


def report(net, images, masks, held, watched):
    mean, pooled = evaluate(net, images[held], masks[held])
    print(f"held out: overlap {mean:.4f} per picture with hair, {pooled:.4f} over all pixels", flush=True)
    for folder, watched_images, watched_masks in watched:
        mean, pooled = evaluate(net, watched_images, watched_masks)
        print(f"{folder}, not trained on: overlap {mean:.4f} per picture with hair, {pooled:.4f} over all pixels",
              flush=True)


def write_trained(net, sample, output):
    """The trained network written as the engine's layer records, once they compute on `sample` (one picture) what
    the network does."""
    engine = load_oracle()
    net.eval()
    layers = export_layers(net, engine)
    with torch.no_grad():
        expected = net(to_input(sample)).numpy()[0]
    got = engine_mask(engine, layers, sample[0][:, :, ::-1])
    difference = np.abs(expected - got).max()
    print(f"engine reference against the trained network: largest difference {difference:.2e}", flush=True)
    assert difference < 1e-3
    write_network(layers, output)


def train(args):
    torch.manual_seed(args.seed)
    torch.set_num_threads(args.threads)
    rng = np.random.default_rng(args.seed)
    images, masks, held = load_pictures(args.data, older_share=args.older_share)
    train_index = np.flatnonzero(~held)
    print(f"{len(train_index)} renderings to train on, {held.sum()} held out", flush=True)
    watched = [(folder, *load_pictures([folder])[:2]) for folder in args.watch]
    net, optimiser, steps_before = start_network(args)
    minutes = 60 * args.minutes
    started = time.time()
    deadline = started + minutes
    # The pictures are made in their own thread while the network trains on the step before; the crops are moved
    # with numbers of their own, as that thread draws from `rng`.
    made = ahead(training_pictures(images, masks, train_index, args, rng, started, minutes))
    moves = np.random.default_rng(args.seed + 1)
    saved = started
    step = 0
    while time.time() < deadline:
        fraction = (time.time() - started) / minutes
        small, rgb, target = next(made)
        loss = step_loss(net, small, rgb, target, moves, args)
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        step += 1
        for group in optimiser.param_groups:
            group["lr"] = step_rate(args, fraction, small)
        if time.time() - saved > 600:
            save_state(net, optimiser, steps_before + step, args.output)
            saved = time.time()
        if step % 100 == 0:
            stretch = ("windows" if args.patches else "half size") if small else "full size"
            print(f"step {step}, {time.time() - started:.0f} s, {stretch}, loss {loss.item():.4f}", flush=True)
    print(f"{step} steps in {time.time() - started:.0f} s", flush=True)
    save_state(net, optimiser, steps_before + step, args.output)
    report(net, images, masks, held, watched)
    write_trained(net, images[held][:1], args.output)


def run(args):
    from PIL import Image
    engine = load_oracle()
    layers = read_network(engine, args.network)
    crop = np.asarray(Image.open(args.crop).convert("RGB"), np.uint8)[:, :, ::-1]
    mask = engine_mask(engine, layers, crop)
    Image.fromarray(np.clip(np.rint(255 * mask), 0, 255).astype(np.uint8)).save(args.mask)


def write_masks(args):
    from PIL import Image
    torch.set_num_threads(args.threads)
    net = network_of(read_network(load_oracle(), args.network))
    net.eval()
    os.makedirs(args.mask_folder, exist_ok=True)
    stems = [f[:-len(".hair.png")] for f in sorted(glob.glob(os.path.join(args.data_folder, "*-*.hair.png")))]
    for start in range(0, len(stems), 32):
        pick = stems[start:start + 32]
        rgb = np.stack([np.asarray(Image.open(stem + ".png").convert("RGB"), np.uint8) for stem in pick])
        with torch.no_grad():
            p = net(to_input(rgb)).numpy()
        for stem, mask in zip(pick, p):
            Image.fromarray(np.clip(np.rint(255 * mask), 0, 255).astype(np.uint8)).save(
                os.path.join(args.mask_folder, os.path.basename(stem) + ".mask.png"))


def score(args):
    """The overlap of a written network on the held-out renderings of each training folder, and on every rendering
    of each watched one."""
    torch.set_num_threads(args.threads)
    net = network_of(read_network(load_oracle(), args.network))
    net.eval()
    for folder in args.folders:
        images, masks, _ = load_pictures([folder], held_only=folder not in args.watch)
        mean, pooled = evaluate(net, images, masks)
        which = "all" if folder in args.watch else "held out"
        print(f"{folder} ({which}, {len(images)}): overlap {mean:.4f} per picture with hair, {pooled:.4f} over all "
              f"pixels", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--run", action="store_true")
    parser.add_argument("--masks", action="store_true")
    parser.add_argument("--score", action="store_true")
    parser.add_argument("paths", nargs="+")
    parser.add_argument("--minutes", type=float, default=35)
    # On a busy machine one thread is many times quicker than four: the many small parallel sections of the
    # convolutions wait for each other's threads.
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--half-size-share", type=float, default=0.6)
    parser.add_argument("--patches", action="store_true", help="the first stretch on full-size windows, not half size")
    parser.add_argument("--resume", help="a network file or a .state file this script wrote, to go on training from")
    parser.add_argument("--photo-looks", action="store_true",
                        help="also pale, lined skin, glasses, collars and flags painted over the renderings")
    parser.add_argument("--caps", action="store_true",
                        help="also peaked caps painted over the head's top, white and grey hair below them")
    parser.add_argument("--cap-share", type=float, default=0.2, help="the share of pictures given a cap")
    parser.add_argument("--rate", type=float, default=2e-3, help="the learning rate at the start of each size")
    parser.add_argument("--widen", type=float, default=0.0,
                        help="stretch the pictures across by up to this share (or narrow them by half as much)")
    parser.add_argument("--older-share", type=float, default=1.0,
                        help="the share of the morphs trained on read from each data folder after the first")
    parser.add_argument("--per-picture", type=float, default=0.0,
                        help="weigh each picture's pixels by (4000 + C) / (its hair pixels + C); 0 pools them")
    parser.add_argument("--watch", action="append", default=[],
                        help="a folder of renderings not trained on, whose overlap is reported on its own")
    args = parser.parse_args()
    if args.run:
        args.network, args.crop, args.mask = args.paths
        run(args)
    elif args.score:
        args.network, args.folders = args.paths[0], args.paths[1:] + args.watch
        score(args)
    elif args.masks:
        args.network, args.data_folder, args.mask_folder = args.paths
        write_masks(args)
    else:
        args.data, args.output = args.paths[:-1], args.paths[-1]
        train(args)


if __name__ == "__main__":
    main()
