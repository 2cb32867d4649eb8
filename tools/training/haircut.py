#!/usr/bin/python3
"""Trains the haircut classifier on renderings of random morphs of the open body, each wearing one of its hair meshes.

    tools/training/haircut.py DATA_FOLDER OUTPUT_FILE [--minutes M] [--threads N] [--seed S] [--masks FOLDER]
                              [--predicted-share F] [--outline-only]
    tools/training/haircut.py --run NETWORK_FILE CROP_PNG MASK_PNG
    tools/training/haircut.py --check NETWORK_FILE SEGMENTATION_FILE DATA_FOLDER

DATA_FOLDER is what `make_head_training_data OPEN_BODY LOOKS DATA_FOLDER COUNT SEED VIEWS hair > DATA_FOLDER/labels.txt`
writes: the aligned 256 x 256 head crops, their hair masks, and labels.txt, which names the hair mesh each rendering
wears. The classes are the animated-face pipeline's haircuts, in the order of HAIRCUTS (the haircut list that the
resources write beside the network): each is one of the body's hair meshes, and "bald" a head without one. Hair painted
on a bare scalp counts as a buzz cut, and a bob as the quiff, whose swept fringe is the nearest haircut to it.

The classifier reads the crop and a hair mask. Photos get the segmentation network's mask, which is never exact, so
the rendering's own mask is trained spoilt: grown or shrunk, blurred, cut off at another level, with blobs added or
taken away. With --masks, a folder of the segmentation network's masks of the same renderings (NNNNN-V.mask.png, as
`hair_seg.py --masks` writes them) is used instead for a share of the pictures (--predicted-share). The last tenth of
the morphs is held out: the script reports the accuracy and the confusion there, and writes OUTPUT_FILE, the network
in the converted format (16 layer records).

The second form runs a converted network file through the numpy reference of the engine and prints the scores. The
third measures a written classifier on the held-out renderings with the masks a written segmentation network gives
them, as the pipeline runs the two.

The network: five blocks as in the hair segmentation (a 3 x 3 convolution on the input with a repeated one-pixel
border, a 1 x 1 convolution, each normalised over the batch while training and followed by a leaky ReLU of slope
0.2), the first four halving the picture; the mean of each plane; a leaky ReLU, a fully connected layer and a last
leaky ReLU give the scores.
"""

import argparse
import collections
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hair_seg  # noqa: E402

SLOPE = hair_seg.SLOPE
HAIRCUTS = ["buzz", "short", "side_part", "quiff", "long", "afro", "ponytail", "bald"]
# The hair mesh each haircut is made of. No haircut is made of the bobs; the nearest is the swept fringe of the quiff,
# so a photo with a bob gets that.
MESHES = {"short04": "buzz", "short02": "short", "short01": "side_part", "short03": "quiff", "long01": "long",
          "afro01": "afro", "ponytail01": "ponytail", "bald": "bald", "painted": "buzz", "bob01": "quiff",
          "bob02": "quiff"}
BLOCKS = [(16, 2), (32, 2), (48, 2), (64, 2), (96, 1)]


class HaircutNet(torch.nn.Module):
    """With `outline_only` the network sees the mask alone: the colour planes are weighted zero, so that the haircut
    is judged by the hair's outline in the aligned crop and not by the renderings' look of hair, which photos lack."""

    def __init__(self, outline_only=False):
        super().__init__()
        self.outline_only = outline_only
        self.blocks = torch.nn.ModuleList()
        c = 4
        for out, stride in BLOCKS:
            self.blocks.append(hair_seg.Block(c, out, stride))
            c = out
        self.scores = torch.nn.Linear(c, len(HAIRCUTS))

    def forward(self, x):
        if self.outline_only:
            x = x * torch.tensor([0.0, 0.0, 0.0, 1.0])[None, :, None, None]
        for block in self.blocks:
            x = block(x)
        x = F.leaky_relu(x.mean(dim=(2, 3)), SLOPE)
        return F.leaky_relu(self.scores(x), SLOPE)


def export_layers(net, engine):
    """The trained network as the engine's 16 layer records (oracle layers with float weights)."""
    layers = []

    def add(kind, in_shape, out_c, kernel, weight, bias, stride=1):
        layer = engine.Layer(kind, in_shape, out_c, kernel, stride, 0)
        layer.weight_type = 0
        layer.scale = (0.0, 0.0)
        layer.stored = np.ascontiguousarray(weight.reshape(out_c, -1), dtype=np.float32)
        layer.weights = layer.stored.astype(np.float64)
        layer.bias = np.ascontiguousarray(bias, dtype=np.float32)
        layers.append(layer)
        return layer.out_shape

    shape = (4, hair_seg.SIDE, hair_seg.SIDE)
    for module, (_, stride) in zip(net.blocks, BLOCKS):
        bordered = (shape[0], shape[1] + 2, shape[2] + 2)
        add("conv", bordered, 18, 3, np.zeros((18, shape[0] * 9)), np.zeros(18), stride)
        w, b = module.spatial_weights()
        if net.outline_only and module is net.blocks[0]:
            w[:, :3] = 0
        shape = add("dconv", bordered, w.shape[0], 3, w, b, stride)
        w, b = module.mix_weights()
        shape = add("conv", shape, w.shape[0], 1, w, b)
    add("fc", (shape[0], 1, 1), len(HAIRCUTS), 1, net.scores.weight.detach().numpy(),
        net.scores.bias.detach().numpy())
    assert len(layers) == 16, len(layers)
    return layers


def read_layers(engine, path):
    return hair_seg.read_network(engine, path)


def engine_scores(engine, layers, crop_bgr, mask):
    return engine.run_classify(layers, engine.input_planes(crop_bgr, mask))


def load_data(folder, masks_folder):
    from PIL import Image
    labels = {}
    for line in open(os.path.join(folder, "labels.txt")):
        stem, mesh = line.split()
        if mesh in MESHES:
            labels[stem] = HAIRCUTS.index(MESHES[mesh])
    stems = sorted(labels)
    morphs = sorted({s.split("-")[0] for s in stems})
    held = set(morphs[len(morphs) * 9 // 10:])
    side = hair_seg.SIDE
    images = np.empty((len(stems), side, side, 3), np.uint8)
    masks = np.empty((len(stems), side, side), np.uint8)
    predicted = np.empty((len(stems), side, side), np.uint8) if masks_folder else None
    for i, stem in enumerate(stems):
        images[i] = np.asarray(Image.open(os.path.join(folder, stem + ".png")).convert("RGB"), np.uint8)
        masks[i] = np.asarray(Image.open(os.path.join(folder, stem + ".hair.png")), np.uint8)
        if masks_folder:
            predicted[i] = np.asarray(Image.open(os.path.join(masks_folder, stem + ".mask.png")), np.uint8)
    classes = np.array([labels[stem] for stem in stems])
    return images, masks, predicted, classes, np.array([stem.split("-")[0] in held for stem in stems])


def spoil(masks, rng):
    """Masks as a segmentation network might give them: grown or shrunk, soft, with blobs added and holes."""
    t = torch.from_numpy(masks.astype(np.float32) / 255)[:, None]
    n = t.shape[0]
    out = []
    for i in range(n):
        m = t[i:i + 1]
        r = int(rng.integers(0, 6))
        if r:
            m = F.max_pool2d(m, 2 * r + 1, 1, r) if rng.random() < 0.5 else -F.max_pool2d(-m, 2 * r + 1, 1, r)
        # Blobs: coarse noise above a level, added or taken away.
        for sign in (1, -1):
            if rng.random() < 0.5:
                cells = int(rng.integers(4, 16))
                noise = F.interpolate(torch.from_numpy(rng.random((1, 1, cells, cells)).astype(np.float32)),
                                      size=m.shape[-2:], mode="bilinear", align_corners=False)
                blob = (noise > rng.uniform(0.75, 0.95)).float()
                m = torch.clamp(m + sign * blob, 0, 1)
        if rng.random() < 0.5:
            m = F.avg_pool2d(m, 7, 1, 3)
        out.append(m)
    return (torch.cat(out)[:, 0].numpy() * 255).astype(np.uint8)


def to_input(rgb, mask):
    x = hair_seg.to_input(rgb)
    m = torch.from_numpy(mask.astype(np.float32))[:, None] * np.float32(1 / 127.5) - 1
    return torch.cat([x, m], 1)


def accuracy(net, images, masks, classes):
    net.eval()
    predicted = []
    with torch.no_grad():
        for start in range(0, len(images), 32):
            predicted.append(net(to_input(images[start:start + 32], masks[start:start + 32])).argmax(1).numpy())
    net.train()
    predicted = np.concatenate(predicted)
    confusion = np.zeros((len(HAIRCUTS), len(HAIRCUTS)), np.int64)
    for truth, guess in zip(classes, predicted):
        confusion[truth, guess] += 1
    return float((predicted == classes).mean()), confusion


def print_confusion(confusion):
    print("rows: worn, columns: named   " + " ".join(f"{h[:6]:>6}" for h in HAIRCUTS))
    for name, row in zip(HAIRCUTS, confusion):
        print(f"{name:>28} " + " ".join(f"{v:6d}" for v in row))


def train(args):
    torch.manual_seed(args.seed)
    torch.set_num_threads(args.threads)
    rng = np.random.default_rng(args.seed)
    images, masks, predicted, classes, held = load_data(args.data, args.masks)
    print(f"{(~held).sum()} renderings to train on, {held.sum()} held out; per haircut:",
          dict(collections.Counter(HAIRCUTS[c] for c in classes)), flush=True)
    train_index = np.flatnonzero(~held)
    net = HaircutNet(args.outline_only)
    optimiser = torch.optim.Adam(net.parameters(), lr=2e-3)
    minutes = 60 * args.minutes
    started = time.time()
    deadline = started + minutes
    step, batch = 0, 16
    while time.time() < deadline:
        order = rng.permutation(train_index)
        for start in range(0, len(order) - batch + 1, batch):
            if time.time() >= deadline:
                break
            pick = order[start:start + batch]
            # Hair in other colours, and badges and stars over caps, as for the segmentation.
            cover = masks[pick].astype(np.float32) / 255
            before = cover > 0
            rgb = hair_seg.clutter(hair_seg.recolour_hair(images[pick], cover, rng), cover, rng)
            painted = before & (cover == 0)
            rgb, flip = hair_seg.augment(rgb, rng)
            mask = spoil(np.rint(cover * 255).astype(np.uint8), rng)
            if predicted is not None:
                use = rng.random(len(pick)) < args.predicted_share
                mask[use] = np.where(painted[use], 0, predicted[pick][use])
            mask[flip] = mask[flip, :, ::-1]
            # Half size for the first three quarters of the time (the haircut shows at a coarse scale, and a step
            # costs a quarter), then the full size at which the pipeline runs it.
            x = to_input(np.ascontiguousarray(rgb), np.ascontiguousarray(mask))
            if (time.time() - started) / minutes < 0.75:
                x = F.avg_pool2d(x, 2)
            scores = net(x)
            loss = F.cross_entropy(scores, torch.from_numpy(classes[pick]))
            optimiser.zero_grad()
            loss.backward()
            optimiser.step()
            step += 1
            fraction = (time.time() - started) / minutes
            for group in optimiser.param_groups:
                group["lr"] = 2e-3 * max(0.05, 1 - fraction)
            if step % 100 == 0:
                print(f"step {step}, {time.time() - started:.0f} s, loss {loss.item():.4f}", flush=True)
    print(f"{step} steps of {batch} in {time.time() - started:.0f} s", flush=True)
    for mask_kind, held_masks in [("rendered masks", masks[held])] + (
            [("segmentation network's masks", predicted[held])] if predicted is not None else []):
        score, confusion = accuracy(net, images[held], held_masks, classes[held])
        print(f"held out, {mask_kind}: accuracy {score:.3f}", flush=True)
        print_confusion(confusion)
    spoilt = spoil(masks[held], np.random.default_rng(args.seed + 1))
    score, _ = accuracy(net, images[held], spoilt, classes[held])
    print(f"held out, spoilt masks: accuracy {score:.3f}", flush=True)
    engine = hair_seg.load_oracle()
    net.eval()
    layers = export_layers(net, engine)
    sample = np.flatnonzero(held)[0]
    with torch.no_grad():
        expected = net(to_input(images[sample:sample + 1], masks[sample:sample + 1])).numpy()[0]
    got = engine_scores(engine, layers, images[sample][:, :, ::-1], masks[sample])
    difference = np.abs(expected - got).max()
    print(f"engine reference against the trained network: largest difference {difference:.2e}", flush=True)
    assert difference < 1e-3
    hair_seg.write_network(layers, args.output)


def check(args):
    torch.set_num_threads(args.threads)
    engine = hair_seg.load_oracle()
    classifier = HaircutNet()
    convs = []
    for block in classifier.blocks:
        convs += [(block.spatial, block.spatial_norm), (block.mix, block.mix_norm)]
    layers = read_layers(engine, args.network)
    hair_seg.load_weights(convs, layers[:15])
    with torch.no_grad():
        classifier.scores.weight.copy_(torch.from_numpy(layers[15].weights).float())
        classifier.scores.bias.copy_(torch.from_numpy(layers[15].bias))
    segmenter = hair_seg.network_of(hair_seg.read_network(engine, args.segmentation))
    segmenter.eval()
    images, masks, _, classes, held = load_data(args.data, None)
    images, masks, classes = images[held], masks[held], classes[held]
    predicted = []
    with torch.no_grad():
        for start in range(0, len(images), 16):
            p = segmenter(hair_seg.to_input(images[start:start + 16])).numpy()
            predicted.append(np.clip(np.rint(255 * p), 0, 255).astype(np.uint8))
    predicted = np.concatenate(predicted)
    for kind, m in [("rendered masks", masks), ("segmentation network's masks", predicted)]:
        score, confusion = accuracy(classifier, images, m, classes)
        print(f"held out, {kind}: accuracy {score:.3f}", flush=True)
        print_confusion(confusion)


def run(args):
    from PIL import Image
    engine = hair_seg.load_oracle()
    layers = read_layers(engine, args.network)
    crop = np.asarray(Image.open(args.crop).convert("RGB"), np.uint8)[:, :, ::-1]
    mask = np.asarray(Image.open(args.mask).convert("L"), np.uint8)
    scores = engine_scores(engine, layers, crop, mask)
    p = np.exp(scores - scores.max())
    p /= p.sum()
    for name, value in sorted(zip(HAIRCUTS, p), key=lambda v: -v[1]):
        print(f"{name} {value:.3f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--run", action="store_true")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("paths", nargs="+")
    parser.add_argument("--minutes", type=float, default=30)
    # On a busy machine one thread is many times quicker than four: the many small parallel sections of the
    # convolutions wait for each other's threads.
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--masks")
    parser.add_argument("--outline-only", action="store_true", help="judge the haircut by the mask alone")
    parser.add_argument("--predicted-share", type=float, default=0.5,
                        help="the share of pictures that take the segmentation network's mask (with --masks)")
    args = parser.parse_args()
    if args.run:
        args.network, args.crop, args.mask = args.paths
        run(args)
    elif args.check:
        args.network, args.segmentation, args.data = args.paths
        check(args)
    else:
        args.data, args.output = args.paths
        train(args)


if __name__ == "__main__":
    main()
