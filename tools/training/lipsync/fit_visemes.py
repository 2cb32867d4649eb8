#!/usr/bin/python3
"""Fits the viseme classifier on espeak-ng speech and writes its weights and its confusion table.

    fit_visemes.py --weights platform/lipsync/src/VisemeWeights.inc --table docs/lipsync-confusion.md \
                   [--library build/bin/libOVRLipSync.so]

Speech of many voices, rates and pitches goes through a random microphone colour, room echo and noise; the voices
named in HELD_OUT_* never enter the fitting and give the table. With --library the table also reports the built
library run through its own entry points on the same held-out speech. Seeded: the same run gives the same weights.
"""

import argparse
import ctypes
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "2")
import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import visemes as vz  # noqa: E402

SEED = 1517
BASES = ["en", "en-us", "en-gb-x-rp", "en-029", "en-gb-x-gbclan", "en-gb-x-gbcwmd", "en-gb-scotland", "en-us-nyc"]
VARIANTS = ["", "m1", "m2", "m4", "m5", "m6", "m7", "f1", "f3", "f4", "f5", "klatt", "klatt2", "klatt4", "Annie",
            "Alicia", "max", "belinda", "Michael", "adam", "aunty", "john", "david", "m3", "f2", "Andy", "linda"]
HELD_OUT_BASES = {"en-gb-scotland", "en-us-nyc"}
HELD_OUT_VARIANTS = {"m3", "f2", "Andy", "linda"}
TRAIN_UTTERANCES = 2000
TEST_UTTERANCES = 120
HIDDEN = (256, 128)
EPOCHS = 30
HELD_SHARE = 0.12  # share of the fitting's clips that are held sounds rather than sentences

SENTENCES = """\
Please bring the map to the front desk before noon.
We fixed the old fence with thick wooden posts.
She sells fresh fish at the harbour every Thursday.
My brother joined the choir when he was seven.
The cheap watch stopped working after a month.
Judge the measure of a man by what he does with power.
Few voices carry as far as a child calling across a valley.
They thought the theatre would open in the autumn.
Could you check whether the garage door is locked?
A quiet breeze moved through the tall yellow grass.
Good morning, everyone, and thank you for joining the call.
Let us look at the numbers from last quarter.
I think we should move the meeting to Wednesday.
The budget covers travel, food and a small gift.
Zebras and giraffes roam freely across the plains.
Shine the light on the shelf so that I can see.
Run over the bridge and wave at the boats below.
Ordinary people achieve remarkable things every day.
Who knew that blue shoes would be so popular?
Maybe we can meet for lunch near the museum.
The engine roared, and the car leapt forward.
Each evening the owl hoots from the oak tree.
Hurry up, or we will miss the last bus home.
Vivid violet flowers bloomed along the river.
Thin threads of smoke rose from the chimney.
Jack's jacket hung on a hook beside the gate.
Usually the rooms are cleaned before eleven.
Measure twice and cut once, my father always said.
An orange moon rose over the sleeping town.
Put the cups and plates back in the cupboard.
The new version ships with fewer bugs than before.
How much wool would a weaver need for a rug?
Summer rain fell softly on the roof all night.
Listen closely, the answer is hidden in the song.
Mister Brown bought a big bag of brown bread.
Eight great apes ate grapes in the shade.
Your screen is frozen, please try again.
Can everyone hear me, or should I unmute?
I'm sharing my screen now, do you see the slides?
The project deadline is the end of the month.
Oh no, I forgot to send the invitation.
Ideas become real when people work together.
Foggy mornings make the valley look magical.
Sheep graze on the green hills of the north.
Kind words cost nothing but mean a lot.
Would you like some tea or a glass of water?
The zoo keeper fed the seals at three o'clock.
Rhythm and rhyme help children remember words.
Beautiful music drifted out of the open window.
Nobody answered the phone at the office today.
Father parked the car in the dark yard after the party.
The calm cat sat on the soft carpet by the garden wall.
Ah, the stars are so far apart on a clear night.
The moon rose soon over the cool blue lagoon.
Who threw the shoe into the pool at noon?
Two new students moved into the room upstairs.
My mum makes the most amazing lemon muffins.
Come home for a warm meal tomorrow, Emma.
Mmm, I remember the summer we met in Rome.
Keep the green leaves in a heap beneath the tree.
"""
SENTENCES = [s for s in SENTENCES.splitlines() if s.strip()]


# Sounds that a speaker can hold, for clips of held sounds: vowels are lengthened, consonants repeated.
HELD_VOWELS = ["A:", "i:", "u:", "a", "E", "O:", "3:", "I", "U", "@", "e", "0"]
HELD_CONSONANTS = ["m", "n", "s", "z", "S", "f", "v", "l", "T", "N"]


def held_sounds(rng):
    """A phoneme text of two to five held sounds, some with pauses between them."""
    parts = []
    for _ in range(rng.integers(2, 6)):
        if rng.random() < 0.55:
            parts.append(HELD_VOWELS[rng.integers(len(HELD_VOWELS))] + ":" * int(rng.integers(1, 6)))
        else:
            parts.append(HELD_CONSONANTS[rng.integers(len(HELD_CONSONANTS))] * int(rng.integers(2, 7)))
        if rng.random() < 0.4:
            parts.append("_:" * int(rng.integers(1, 4)))
    return "[[" + " ".join(parts) + "]]"


def split_voices():
    train, test = [], []
    for base in BASES:
        for variant in VARIANTS:
            voice = base + ("+" + variant if variant else "")
            if base in HELD_OUT_BASES and variant in HELD_OUT_VARIANTS:
                test.append(voice)
            elif base not in HELD_OUT_BASES and variant not in HELD_OUT_VARIANTS:
                train.append(voice)
    return train, test


def microphone_colour(rng, x, rate, wide=False):
    """A random smooth response: tilt, one resonance (two when wide), a low and a high roll-off."""
    n = 512
    f = np.fft.rfftfreq(n, 1.0 / rate)
    octaves = np.log2(np.maximum(f, 20.0) / 1000.0)
    tilt, peak = (6, 10) if wide else (4, 8)
    db = rng.uniform(-tilt, tilt) * octaves
    for _ in range(2 if wide else 1):
        centre = np.log2(rng.uniform(300, 6000) / 1000.0)
        db += rng.uniform(-peak, peak) * np.exp(-0.5 * ((octaves - centre) / rng.uniform(0.3, 1.2)) ** 2)
    low, high = (rng.uniform(50, 600), rng.uniform(3000, 12000)) if wide else \
        (rng.uniform(60, 400), rng.uniform(3500, 10000))
    gain = 10 ** (db / 20) / np.sqrt(1 + (low / np.maximum(f, 1)) ** 4) / np.sqrt(1 + (f / high) ** 4)
    taps = np.roll(np.fft.irfft(gain, n), n // 2) * np.hanning(n)
    return np.convolve(x, taps, mode="same")


def room_echo(rng, x, rate, wide=False):
    rt60 = rng.uniform(0.1, 1.0) if wide else rng.uniform(0.15, 0.8)
    length = int(rate * min(rt60, 0.6))
    t = np.arange(length) / rate
    tail = rng.standard_normal(length) * np.exp(-6.9 * t / rt60) * rng.uniform(0.2, 0.7)
    tail[: int(0.003 * rate)] = 0
    tail[0] = 1.0
    out = np.fft.irfft(np.fft.rfft(x, len(x) + length) * np.fft.rfft(tail, len(x) + length))[: len(x)]
    return out / (np.sqrt(np.mean(out**2)) + 1e-12) * np.sqrt(np.mean(x**2))


def room_noise(rng, count, rate):
    kind = rng.integers(4)
    white = rng.standard_normal(count)
    if kind == 0:
        return white
    spectrum = np.fft.rfft(white)
    f = np.maximum(np.fft.rfftfreq(count, 1.0 / rate), 20.0)
    if kind == 1:
        spectrum /= np.sqrt(f)  # pink
    elif kind == 2:
        spectrum /= f  # brown
    else:
        spectrum /= np.sqrt(f) * (1 + (f / 2000.0) ** 2)  # fan-like rumble
    noise = np.fft.irfft(spectrum, count)
    if rng.random() < 0.3:
        hum = rng.choice([50.0, 60.0])
        t = np.arange(count) / rate
        noise += 3 * np.std(noise) * sum(np.sin(2 * np.pi * hum * k * t) / k for k in (1, 2, 3))
    return noise


def utterance(rng, speaker, voices, clean=False, wide=False):
    """One clip of speech with its labels. Held-out clips go through the rooms of the table; the fitting's clips
    (`wide`) through a wider range of microphones, rooms and noise."""
    voice = voices[rng.integers(len(voices))]
    held = wide and rng.random() < HELD_SHARE
    text = held_sounds(rng) if held else \
        " ".join(SENTENCES[i] for i in rng.choice(len(SENTENCES), rng.integers(1, 3), replace=False))
    audio, labels = speaker.say(text, voice, int(rng.integers(110, 280)), int(rng.integers(5, 95)),
                                int(rng.integers(10, 95)), phonemes=held)
    rate = speaker.rate
    lead, trail = (rng.integers(int(0.1 * rate), int(1.0 * rate), 2))
    audio = np.concatenate([np.zeros(lead), audio, np.zeros(trail)])
    labels = np.concatenate([np.zeros(lead, np.int64), labels, np.zeros(trail, np.int64)])
    if not clean:
        audio = microphone_colour(rng, audio, rate, wide)
        if rng.random() < (0.6 if wide else 0.5):
            audio = room_echo(rng, audio, rate, wide)
    speech_rms = np.sqrt(np.mean(audio[labels > 0] ** 2)) + 1e-12
    audio *= 10 ** (rng.uniform(-60, -6) / 20) / speech_rms
    if not clean:
        if rng.random() < (0.7 if wide else 0.6):
            noise = room_noise(rng, len(audio), rate)
            snr = rng.uniform(3 if wide else 6, 40)
            audio += noise / (np.sqrt(np.mean(noise**2)) + 1e-12) * np.sqrt(np.mean(audio[labels > 0] ** 2)) \
                * 10 ** (-snr / 20)
    return np.clip(audio, -1, 1), labels, rate


def noise_only(rng, rate):
    count = int(rate * rng.uniform(2, 5))
    noise = room_noise(rng, count, rate)
    noise *= 10 ** (rng.uniform(-70, -25) / 20) / (np.sqrt(np.mean(noise**2)) + 1e-12)
    return noise, np.zeros(count, np.int64), rate


def frames_of(audio, labels, rate):
    x16 = vz.resample(audio, rate)
    features = vz.frame_features(x16)
    inputs = vz.classifier_inputs(features)
    centres = (np.arange(len(features.shape)) * vz.HOP + vz.WINDOW // 2) * rate // vz.SAMPLE_RATE
    frame_labels = labels[np.minimum(centres, len(labels) - 1)]
    frame_labels[features.energy < vz.SILENCE_ENERGY] = 0
    return inputs.astype(np.float32), frame_labels


def corpus(rng, speaker, voices, count, with_noise_only, clean_share, wide=False, keep_clips=True):
    xs, ys, clips = [], [], []
    for i in range(count):
        clip = utterance(rng, speaker, voices, clean=rng.random() < clean_share, wide=wide)
        if keep_clips:
            clips.append(clip)
        x, y = frames_of(*clip)
        xs.append(x)
        ys.append(y)
        if with_noise_only and i % 8 == 0:
            x, y = frames_of(*noise_only(rng, speaker.rate))
            xs.append(x)
            ys.append(y)
    x, y = np.concatenate(xs), np.concatenate(ys)
    keep = y >= 0
    return x[keep], y[keep], clips


class Network:
    def __init__(self, rng, sizes):
        self.w = [rng.standard_normal((a, b)).astype(np.float32) * np.sqrt(2.0 / a) for a, b in zip(sizes, sizes[1:])]
        self.b = [np.zeros(b, np.float32) for b in sizes[1:]]

    def forward(self, x):
        acts = [x]
        for i, (w, b) in enumerate(zip(self.w, self.b)):
            z = acts[-1] @ w + b
            acts.append(np.maximum(z, 0) if i < len(self.w) - 1 else z)
        return acts

    def probabilities(self, x):
        z = self.forward(x)[-1]
        z = np.exp(z - z.max(axis=1, keepdims=True))
        return z / z.sum(axis=1, keepdims=True)

    def fit(self, rng, x, y, epochs, batch=512, rate=2e-3):
        params = self.w + self.b
        m = [np.zeros_like(p) for p in params]
        v = [np.zeros_like(p) for p in params]
        step = 0
        for epoch in range(epochs):
            order = rng.permutation(len(x))
            lr = rate * (0.5 * (1 + np.cos(np.pi * epoch / epochs)))
            loss = 0.0
            for start in range(0, len(x), batch):
                idx = order[start:start + batch]
                acts = self.forward(x[idx])
                z = acts[-1]
                p = np.exp(z - z.max(axis=1, keepdims=True))
                p /= p.sum(axis=1, keepdims=True)
                loss += -np.log(p[np.arange(len(idx)), y[idx]] + 1e-9).sum()
                grad = p
                grad[np.arange(len(idx)), y[idx]] -= 1
                grad /= len(idx)
                grads_w, grads_b = [], []
                for i in reversed(range(len(self.w))):
                    grads_w.insert(0, acts[i].T @ grad + 1e-5 * self.w[i])
                    grads_b.insert(0, grad.sum(axis=0))
                    if i:
                        grad = (grad @ self.w[i].T) * (acts[i] > 0)
                step += 1
                for k, (p_, g) in enumerate(zip(params, grads_w + grads_b)):
                    m[k] = 0.9 * m[k] + 0.1 * g
                    v[k] = 0.999 * v[k] + 0.001 * g * g
                    p_ -= lr * (m[k] / (1 - 0.9**step)) / (np.sqrt(v[k] / (1 - 0.999**step)) + 1e-8)
            print(f"epoch {epoch + 1}: loss {loss / len(x):.3f}", flush=True)


def write_weights(path, mean, scale, net):
    def array(name, values):
        values = np.asarray(values, np.float32).ravel()
        body = ",\n".join("    " + ", ".join(f"{v:.8g}f" for v in values[i:i + 8]) for i in range(0, len(values), 8))
        return f"inline constexpr float {name}[{len(values)}] = {{\n{body}}};\n"

    sizes = [net.w[0].shape[0]] + [w.shape[1] for w in net.w]
    with open(path, "w") as out:
        out.write("// Written by tools/training/lipsync/fit_visemes.py; do not edit.\n")
        out.write(f"// Layer sizes: {' -> '.join(map(str, sizes))}; weights are input-major.\n")
        out.write(f"inline constexpr int visemeInputs = {sizes[0]};\n")
        for i, s in enumerate(sizes[1:-1]):
            out.write(f"inline constexpr int visemeHidden{i + 1} = {s};\n")
        out.write(array("visemeInputMean", mean) + array("visemeInputScale", scale))
        for i, (w, b) in enumerate(zip(net.w, net.b)):
            out.write(array(f"visemeWeights{i + 1}", w) + array(f"visemeBias{i + 1}", b))


def confusion(y_true, y_pred):
    table = np.zeros((15, 15), np.int64)
    np.add.at(table, (y_true, y_pred), 1)
    return table


def spectral_resample(x, rate, rate_out):
    """Band-limited resampling of a whole clip through its spectrum."""
    count = int(round(len(x) * rate_out / rate))
    spectrum = np.fft.rfft(x)
    bins = count // 2 + 1
    out = np.zeros(bins, complex)
    keep = min(bins, len(spectrum))
    out[:keep] = spectrum[:keep]
    return np.fft.irfft(out, count) * count / len(x)


def judged_centre(end, rate):
    """The 16 kHz sample at the centre of the newest frame that the library has judged once it has taken `end`
    samples at `rate`, or None before the first: the resampler waits for its filter's half length, the frames for
    their window, and the classifier for LOOKAHEAD frames more."""
    if rate == vz.SAMPLE_RATE:
        resampled = end
    else:
        half, _ = vz.resampler_taps(rate)
        resampled = int((end - 1 - half) * vz.SAMPLE_RATE / rate) + 1 if end > half else 0
    frames = (resampled - vz.WINDOW) // vz.HOP + 1 if resampled >= vz.WINDOW else 0
    judged = frames - 1 - vz.LOOKAHEAD
    return judged * vz.HOP + vz.WINDOW // 2 if judged >= 0 else None


def library_predictions(library, clips, rate_out, buffer):
    """The built library's winning viseme for every hop of each clip, run at `rate_out` in buffers of `buffer`."""
    lib = ctypes.CDLL(library)

    class Frame(ctypes.Structure):
        _fields_ = [("frameNumber", ctypes.c_int), ("frameDelay", ctypes.c_int),
                    ("visemes", ctypes.POINTER(ctypes.c_float)), ("visemesLength", ctypes.c_uint),
                    ("laughterScore", ctypes.c_float), ("laughterCategories", ctypes.POINTER(ctypes.c_float)),
                    ("laughterCategoriesLength", ctypes.c_uint)]

    assert lib.ovrLipSync_Initialize(rate_out, buffer) == 0
    predictions, labels = [], []
    for audio, clip_labels, rate in clips:
        ctx = ctypes.c_uint(0)
        assert lib.ovrLipSync_CreateContextEx(ctypes.byref(ctx), 1, rate_out, True) == 0
        x = spectral_resample(audio, rate, rate_out).astype(np.float32)
        values = (ctypes.c_float * 15)()
        frame = Frame(0, 0, values, 15, 0, None, 0)
        for start in range(0, len(x) - buffer + 1, buffer):
            chunk = np.ascontiguousarray(x[start:start + buffer])
            assert lib.ovrLipSync_ProcessFrameEx(ctx, chunk.ctypes.data_as(ctypes.c_void_p), buffer, 2,
                                                 ctypes.byref(frame)) == 0
            centre = judged_centre(start + buffer, rate_out)
            if centre is not None:
                predictions.append(int(np.argmax(np.ctypeslib.as_array(values, (15,)))))
                labels.append(int(clip_labels[min(centre * rate // vz.SAMPLE_RATE, len(clip_labels) - 1)]))
        lib.ovrLipSync_DestroyContext(ctx)
    lib.ovrLipSync_Shutdown()
    y = np.array(labels)
    p = np.array(predictions)
    keep = y >= 0
    return y[keep], p[keep]


def speech_accuracy(table):
    speech = table[1:]
    return speech[np.arange(14), np.arange(1, 15)].sum() / max(1, speech.sum())


def markdown(table, title):
    lines = [f"### {title}", "", "Rows: the viseme of the phoneme being spoken; columns: the viseme that won (percent of "
             "the row's frames).", "", "| spoken \\ won | " + " | ".join(vz.VISEMES) + " | frames |",
             "|---" * 17 + "|"]
    for i, name in enumerate(vz.VISEMES):
        total = table[i].sum()
        cells = [f"{100 * c / total:.0f}" if total else "-" for c in table[i]]
        lines.append(f"| {name} | " + " | ".join(cells) + f" | {total} |")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--weights", help="C++ include file to write")
    parser.add_argument("--table", required=True, help="Markdown file for the confusion table")
    parser.add_argument("--library", help="built library to evaluate through its entry points")
    parser.add_argument("--evaluate-only", action="store_true", help="keep the weights, only evaluate --library")
    args = parser.parse_args()

    started = time.time()
    rng = np.random.default_rng(SEED)
    speaker = vz.Speaker()
    train_voices, test_voices = split_voices()
    print(f"{len(train_voices)} voices to fit, {len(test_voices)} held out: {', '.join(test_voices)}")
    tests = {}
    for seed, (condition, share) in enumerate((("as spoken", 1.0), ("through a microphone in a room", 0.0))):
        tests[condition] = corpus(np.random.default_rng(SEED + 1 + seed), speaker, test_voices, TEST_UTTERANCES,
                                  False, share)
    sections = []
    if not args.evaluate_only:
        x, y, _ = corpus(rng, speaker, train_voices, TRAIN_UTTERANCES, True, 0.2, wide=True,
                         keep_clips=False)
        print(f"{len(x)} frames to fit ({time.time() - started:.0f} s)", flush=True)
        mean = x.mean(axis=0)
        scale = 1.0 / (x.std(axis=0) + 1e-3)
        net = Network(rng, [x.shape[1], *HIDDEN, 15])
        net.fit(rng, (x - mean) * scale, y, EPOCHS)
        write_weights(args.weights, mean, scale, net)
        for condition, (test_x, test_y, _) in tests.items():
            predicted = net.probabilities((test_x - mean) * scale).argmax(axis=1)
            accuracy = speech_accuracy(confusion(test_y, predicted))
            print(f"held-out voices {condition}, fitting code: {accuracy:.3f}")
    if args.library:
        for condition, (_, _, clips) in tests.items():
            for rate, buffer in ((16000, 160), (48000, 512)):
                y, p = library_predictions(args.library, clips, rate, buffer)
                table = confusion(y, p)
                accuracy = speech_accuracy(table)
                print(f"library, held-out voices {condition}, {rate} Hz in {buffer}-sample buffers: {accuracy:.3f}")
                if rate == 48000:
                    sections.append(markdown(table, f"Held-out voices {condition}, 48 kHz in buffers of 512 samples: "
                                                    f"{100 * accuracy:.1f}% of speech frames"))
                else:
                    sections.append(f"At 16 kHz in buffers of 160 samples, {condition}: {100 * accuracy:.1f}%.\n")
    if sections:
        with open(args.table, "w") as out:
            out.write("# Viseme confusion on held-out voices\n\n")
            out.write(f"Made by `tools/training/lipsync/fit_visemes.py`: {TEST_UTTERANCES} utterances of the held-out "
                      f"voices {', '.join(test_voices)}, none of which took part in the fitting: once as espeak-ng "
                      "speaks them, once through a random microphone colour, room echo (half of them) and steady "
                      "noise at 6 to 40 dB below the speech (60% of them). Speech frames are those whose phoneme is "
                      "not a pause. The winner after each buffer is compared with the phoneme at the centre of the "
                      "newest frame that the library has judged by then.\n\n")
            out.write("\n".join(sections))
    print(f"done in {time.time() - started:.0f} s")


if __name__ == "__main__":
    main()
