#!/usr/bin/python3
"""Trains the haircut classifier on renderings of random morphs of the open body, each wearing one of its hair meshes.

    tools/training/haircut.py DATA_FOLDER... OUTPUT_FILE [--labels FILE...] [--masks FOLDER...] [--older-share F]
                              [--steps N] [--minutes M] [--threads N] [--seed S] [--predicted-share F]
                              [--spoil-share F] [--half-size-share F] [--move] [--outline-only]
    tools/training/haircut.py --run NETWORK_FILE CROP_PNG MASK_PNG
    tools/training/haircut.py --check NETWORK_FILE SEGMENTATION_FILE DATA_FOLDER [--labels FILE]

DATA_FOLDER is what `make_head_training_data OPEN_BODY LOOKS DATA_FOLDER COUNT SEED VIEWS hair > LABELS` writes: the
aligned 256 x 256 head crops and their hair masks; LABELS names the hair mesh each rendering wears, one line
"NNNNN-V MESH" a rendering. It is DATA_FOLDER/labels.txt unless --labels gives one file a folder, in their order. The
classes are the animated-face pipeline's haircuts, in the order of HAIRCUTS (the haircut list that the resources write
beside the network): each is one of the body's hair meshes, and "bald" a head without one. Hair painted on a bare scalp
counts as a buzz cut, and a bob as the quiff, whose swept fringe is the nearest haircut to it.

The classifier reads the crop and a hair mask. Photos get the segmentation network's mask, so it is best trained on
that network's masks of the renderings: --masks gives one folder a data folder (NNNNN-V.mask.png, as `hair_seg.py
--masks` writes them). Then every picture takes the network's mask, a share of them (--spoil-share) grown or shrunk a
little, blurred, or with blobs added or taken away, as a photo may fare worse than a rendering; with
--predicted-share below 1, the rest take the rendering's own mask, spoilt more. Without --masks every picture takes
its own mask spoilt. Of each data folder after the first only a share (--older-share) of the morphs trained on is read,
which keeps the memory down. The last tenth of each folder's morphs is held out, the same morphs that the hair
segmentation holds out of the same folder, so that neither network has seen them: the script reports the accuracy
and the confusion of the haircuts there, and writes OUTPUT_FILE, the network in the converted format (16 layer
records). Each haircut's renderings weigh as much in the loss as any other's, however many there are. The first
stretch of the run (--half-size-share) trains on the pictures at half size, which is four times quicker; the rest at
full size. With --move every picture is also moved, turned and scaled a little with its mask. With --steps,
the run stops after that many steps and its rates follow the steps, so a seeded run takes the same steps on any
machine; --minutes caps the time either way.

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


def read_labels(path):
    """Each rendering's haircut, by its stem; renderings wearing a mesh that no haircut is made of are left out."""
    labels = {}
    for number, line in enumerate(open(path), 1):
        words = line.split()
        if len(words) != 2:
            sys.exit(f"{path}:{number}: not a rendering and its hair mesh: {line.strip()!r}")
        if words[1] in MESHES:
            labels[words[0]] = HAIRCUTS.index(MESHES[words[1]])
    return labels


def load_data(folders, label_files, mask_folders, older_share=1.0, rendered=True, held_only=False):
    """The renderings of each folder with their haircuts, their own masks (when `rendered`) and the segmentation
    network's (from the mask folders, when given). Of each folder after the first only a share of the morphs trained
    on is read, evenly spread, and all the held-out ones."""
    from PIL import Image
    stems, classes, is_held = [], [], []
    for index, (folder, label_file) in enumerate(zip(folders, label_files)):
        labels = read_labels(label_file)
        morphs = sorted({stem.split("-")[0] for stem in labels})
        cut = len(morphs) * 9 // 10
        held = set(morphs[cut:])
        share = 1.0 if index == 0 else older_share
        kept = held | {m for j, m in enumerate(morphs[:cut]) if int((j + 1) * share) > int(j * share)}
        for stem in sorted(labels):
            morph = stem.split("-")[0]
            if morph in (held if held_only else kept):
                stems.append((index, stem))
                classes.append(labels[stem])
                is_held.append(morph in held)
    side = hair_seg.SIDE
    images = np.empty((len(stems), side, side, 3), np.uint8)
    masks = np.empty((len(stems), side, side), np.uint8) if rendered else None
    predicted = np.empty((len(stems), side, side), np.uint8) if mask_folders else None
    for i, (index, stem) in enumerate(stems):
        images[i] = np.asarray(Image.open(os.path.join(folders[index], stem + ".png")).convert("RGB"), np.uint8)
        if rendered:
            masks[i] = np.asarray(Image.open(os.path.join(folders[index], stem + ".hair.png")), np.uint8)
        if mask_folders:
            predicted[i] = np.asarray(Image.open(os.path.join(mask_folders[index], stem + ".mask.png")), np.uint8)
    return images, masks, predicted, np.array(classes), np.array(is_held)


def spoil(masks, rng, reach=5):
    """Masks as a segmentation network might give them: grown or shrunk by up to `reach` pixels, soft, with blobs
    added and holes."""
    t = torch.from_numpy(masks.astype(np.float32) / 255)[:, None]
    n = t.shape[0]
    out = []
    for i in range(n):
        m = t[i:i + 1]
        r = int(rng.integers(0, reach + 1))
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


def placed(rgb, mask, rng):
    """The network's input with each picture and its mask moved, turned, scaled and stretched across as the
    segmentation trains them (photos' crops sit a little differently, and heads and hair are broader or narrower);
    what is uncovered is mid-grey and not hair."""
    x, t = hair_seg.move(hair_seg.to_input(rgb), torch.from_numpy(mask.astype(np.float32) / 255), rng, widen=0.1)
    return torch.cat([x, t[:, None] * 2 - 1], 1)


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
    """Rows are the haircut worn, columns the one named; the last column is the share of each row named right."""
    print("rows: worn, columns: named   " + " ".join(f"{h[:6]:>6}" for h in HAIRCUTS) + "  right")
    for name, row in zip(HAIRCUTS, confusion):
        right = row[HAIRCUTS.index(name)] / max(1, row.sum())
        print(f"{name:>28} " + " ".join(f"{v:6d}" for v in row) + f"  {right:5.3f}")
    per_class = [row[i] / row.sum() for i, row in enumerate(confusion) if row.sum()]
    print(f"{'mean over haircuts':>28} {np.mean(per_class):.3f}", flush=True)


def training_masks(pick, masks, predicted, cover, painted, args, rng):
    """The mask each picture of a step is trained with: the segmentation network's, a share of them spoilt a little,
    or the rendering's own, spoilt more; nothing is hair where the step's paint covers it."""
    if predicted is None:
        return spoil(np.rint(cover * 255).astype(np.uint8), rng)
    mask = predicted[pick].copy()
    spoilt = rng.random(len(pick)) < args.spoil_share
    if spoilt.any():
        mask[spoilt] = spoil(mask[spoilt], rng, reach=2)
    if masks is not None:
        own = rng.random(len(pick)) >= args.predicted_share
        if own.any():
            mask[own] = spoil(masks[pick][own], rng)
    return np.where(painted, 0, mask).astype(np.uint8)


def class_weights(classes):
    """Each haircut's renderings weigh as much in the loss as any other haircut's."""
    counts = np.bincount(classes, minlength=len(HAIRCUTS)).astype(np.float64)
    weights = np.where(counts > 0, counts.sum() / (len(HAIRCUTS) * np.maximum(counts, 1)), 0)
    return torch.from_numpy(weights.astype(np.float32))


def train(args):
    torch.manual_seed(args.seed)
    torch.set_num_threads(args.threads)
    rng = np.random.default_rng(args.seed)
    use_own = args.masks is None or args.predicted_share < 1
    images, masks, predicted, classes, held = load_data(args.data, args.labels, args.masks, args.older_share, use_own)
    print(f"{(~held).sum()} renderings to train on, {held.sum()} held out; per haircut:",
          dict(collections.Counter(HAIRCUTS[c] for c in classes)), flush=True)
    train_index = np.flatnonzero(~held)
    weights = class_weights(classes[train_index])
    net = HaircutNet(args.outline_only)
    optimiser = torch.optim.Adam(net.parameters(), lr=2e-3)
    minutes = 60 * args.minutes
    started = time.time()

    def progress():
        spent = (time.time() - started) / minutes
        return max(spent, step / args.steps) if args.steps else spent

    step, batch = 0, 16
    while progress() < 1:
        order = rng.permutation(train_index)
        for start in range(0, len(order) - batch + 1, batch):
            fraction = progress()
            if fraction >= 1:
                break
            pick = np.sort(order[start:start + batch])
            # Hair in other colours, and badges and stars over caps, as for the segmentation; the hair is where the
            # mask the picture is trained with puts it.
            source = masks if predicted is None else predicted
            cover = source[pick].astype(np.float32) / 255
            before = cover > 0
            rgb = hair_seg.clutter(hair_seg.recolour_hair(images[pick], cover, rng), cover, rng)
            painted = before & (cover == 0)
            rgb, flip = hair_seg.augment(rgb, rng)
            mask = training_masks(pick, masks, predicted, cover, painted, args, rng)
            mask[flip] = mask[flip, :, ::-1]
            x = placed(np.ascontiguousarray(rgb), np.ascontiguousarray(mask), rng) if args.move else to_input(
                np.ascontiguousarray(rgb), np.ascontiguousarray(mask))
            # Half size for the first stretch of the run (the haircut shows at a coarse scale, and a step costs a
            # quarter), then the full size at which the pipeline runs it.
            if fraction < args.half_size_share:
                x = F.avg_pool2d(x, 2)
            loss = F.cross_entropy(net(x), torch.from_numpy(classes[pick]), weight=weights)
            optimiser.zero_grad()
            loss.backward()
            optimiser.step()
            step += 1
            for group in optimiser.param_groups:
                group["lr"] = 2e-3 * max(0.05, 1 - fraction)
            if step % 100 == 0:
                print(f"step {step}, {time.time() - started:.0f} s, loss {loss.item():.4f}", flush=True)
    print(f"{step} steps of {batch} in {time.time() - started:.0f} s", flush=True)
    judged = ([("rendered masks", masks)] if masks is not None else []) + (
        [("segmentation network's masks", predicted)] if predicted is not None else [])
    for mask_kind, all_masks in judged:
        score, confusion = accuracy(net, images[held], all_masks[held], classes[held])
        print(f"held out, {mask_kind}: accuracy {score:.3f}", flush=True)
        print_confusion(confusion)
    engine = hair_seg.load_oracle()
    net.eval()
    layers = export_layers(net, engine)
    sample = np.flatnonzero(held)[0]
    sample_mask = (predicted if predicted is not None else masks)[sample]
    with torch.no_grad():
        expected = net(to_input(images[sample:sample + 1], sample_mask[None])).numpy()[0]
    got = engine_scores(engine, layers, images[sample][:, :, ::-1], sample_mask)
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
    images, masks, _, classes, _ = load_data(args.data, args.labels, None, held_only=True)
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
    parser.add_argument("--labels", nargs="+", help="each data folder's labels, in their order")
    parser.add_argument("--masks", nargs="+", help="each data folder's masks by the segmentation network")
    parser.add_argument("--older-share", type=float, default=1.0,
                        help="the share of the morphs trained on read from each data folder after the first")
    parser.add_argument("--steps", type=int, default=0, help="stop after this many steps (0: when the time is up)")
    parser.add_argument("--minutes", type=float, default=30)
    # On a busy machine one thread is many times quicker than four: the many small parallel sections of the
    # convolutions wait for each other's threads.
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--outline-only", action="store_true", help="judge the haircut by the mask alone")
    parser.add_argument("--predicted-share", type=float, default=1.0,
                        help="the share of pictures that take the segmentation network's mask (with --masks)")
    parser.add_argument("--half-size-share", type=float, default=0.75,
                        help="the share of the run trained on the pictures at half size")
    parser.add_argument("--move", action="store_true",
                        help="move, turn, scale and stretch each picture and its mask a little")
    parser.add_argument("--spoil-share", type=float, default=0.3,
                        help="the share of the segmentation network's masks that are spoilt a little")
    args = parser.parse_args()
    if args.run:
        args.network, args.crop, args.mask = args.paths
        run(args)
        return
    if args.check:
        args.network, args.segmentation, data = args.paths
        args.data = [data]
    else:
        args.data, args.output = args.paths[:-1], args.paths[-1]
    args.labels = args.labels or [os.path.join(folder, "labels.txt") for folder in args.data]
    for name, given in (("--labels", args.labels), ("--masks", args.masks)):
        if given is not None and len(given) != len(args.data):
            sys.exit(f"{name} takes one path for each of the {len(args.data)} data folders, not {len(given)}")
    if args.check:
        check(args)
    else:
        train(args)


if __name__ == "__main__":
    main()
