"""Speech made with espeak-ng, its phoneme timing, and the viseme estimator's features in numpy.

The feature code mirrors platform/lipsync/src/VisemeEstimator.cpp step by step; the fitting script and the evaluation
both use it, and the evaluation also runs the built library to confirm that the two agree.
"""

import ctypes
import math

import numpy as np

VISEMES = ["sil", "PP", "FF", "TH", "DD", "kk", "CH", "SS", "nn", "RR", "aa", "E", "ih", "oh", "ou"]

# espeak-ng's English phoneme mnemonics, grouped by the mouth shape they show.
PHONEME_VISEMES = {
    "sil": "_ _: _! ;",
    "PP": "p b m",
    "FF": "f v",
    "TH": "T D",
    "DD": "t d t# d# *",
    "kk": "k g h x",
    "CH": "tS dZ S Z",
    "SS": "s z",
    "nn": "n l N n- l/ L",
    "RR": "r r- R",
    "aa": "a a# A: A@ aa aI aU V",
    "E": "E e eI e@ @ 3: @L @2 @5 3",
    "ih": "I i i: I2 I# i@ i@3 j y",
    "oh": "0 O: O@ oU o@ OI O o",
    "ou": "U u: U@ w u",
}
PHONEME_TO_VISEME = {p: VISEMES.index(v) for v, names in PHONEME_VISEMES.items() for p in names.split()}

SAMPLE_RATE = 16000
WINDOW = 400
HOP = 160
FFT_SIZE = 512
BANDS = 24
LOW_HZ = 100.0
HIGH_HZ = 7500.0
PRE_EMPHASIS = 0.97
ENERGY_EPSILON = 1e-9
SILENCE_ENERGY = -9.0  # ln of a frame's band-energy sum; about -88 dB below a full-scale sine
SNR_SCALE = 6.0  # ln units of the floor distance that map to 1
PEAK_SCALE = 12.0  # ln units below the recent peak that map to -1
FLOOR_BLOCK = 20  # frames per minimum block
FLOOR_BLOCKS = 10  # blocks the floor remembers: 2 s
LOOKAHEAD = 3  # frames after the classified one that it waits for: 30 ms
CONTEXT = (-3, -2, -1, 0, 1, 2, 4, 6)  # frames back from the classified one that it sees; negative: later frames
BAND_SNR_SCALE = 8.0  # ln units of a band above its own floor that map to 1
COLOUR_RATE = 0.005  # share of each speech frame in the running mean of the spectrum's shape: about 2 s
COLOUR_FRAME = 1.5  # ln units above the noise floor from which a frame counts as speech for that mean
# The average shape of speech at the start of a stream, before the running mean has heard any.
SHAPE_PRIOR = np.array([-1.6425, -0.6649, -0.0778, 0.2125, 0.1126, -0.2758, -0.5752, -0.6675, -0.5922, -0.3554,
                        -0.1813, -0.1056, -0.0723, 0.2855, 0.8011, 1.0285, 1.3069, 1.3526, 1.1808, 0.6197, 0.0621,
                        -0.4633, -0.5605, -0.7283])


def resampler_taps(in_rate):
    """Half-length and cutoff (cycles per input sample times 2) of the windowed-sinc resampler."""
    cutoff = min(1.0, SAMPLE_RATE / in_rate) * 0.9
    half = int(math.ceil(8.0 / cutoff))
    return half, cutoff


def resample(x, in_rate):
    """To 16 kHz, the way the library does it: output n sits at input position n * in_rate / 16000."""
    x = np.asarray(x, dtype=np.float64)
    if in_rate == SAMPLE_RATE:
        return x.copy()
    half, cutoff = resampler_taps(in_rate)
    step = in_rate / SAMPLE_RATE
    count = int((len(x) - 1 - half) / step) + 1 if len(x) > half else 0
    pos = np.arange(count) * step
    base = np.floor(pos).astype(np.int64)
    out = np.zeros(count)
    for k in range(-half + 1, half + 1):
        idx = base + k
        d = pos - idx
        w = cutoff * np.sinc(cutoff * d) * (0.5 + 0.5 * np.cos(np.pi * d / half))
        valid = (idx >= 0) & (idx < len(x))
        out += np.where(valid, x[np.clip(idx, 0, len(x) - 1)] * w, 0.0)
    return out


def mel_filters():
    def mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def hz(m):
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)

    edges = hz(np.linspace(mel(LOW_HZ), mel(HIGH_HZ), BANDS + 2))
    freqs = np.arange(FFT_SIZE // 2 + 1) * SAMPLE_RATE / FFT_SIZE
    filters = np.zeros((BANDS, len(freqs)))
    for j in range(BANDS):
        lo, centre, hi = edges[j], edges[j + 1], edges[j + 2]
        rise = (freqs - lo) / (centre - lo)
        fall = (hi - freqs) / (hi - centre)
        filters[j] = np.maximum(0.0, np.minimum(rise, fall))
    return filters


FILTERS = mel_filters()
WINDOW_SHAPE = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(WINDOW) / WINDOW)


def frame_features(x16):
    """Per frame: 24 band shapes (log energy minus its mean over bands), the energy, its distances above the noise
    floor and below the recent peak, each band's height above its own floor, and the shape less its running mean
    over speech (the microphone's and the room's colour)."""
    x16 = np.asarray(x16, dtype=np.float64)
    emphasised = np.empty_like(x16)
    if len(x16):
        emphasised[0] = x16[0]
        emphasised[1:] = x16[1:] - PRE_EMPHASIS * x16[:-1]
    count = max(0, (len(x16) - WINDOW) // HOP + 1)
    if count == 0:
        return Features(np.zeros((0, BANDS)), np.zeros(0), np.zeros((0, 2)), np.zeros((0, BANDS)),
                        np.zeros((0, BANDS)))
    idx = np.arange(WINDOW)[None, :] + HOP * np.arange(count)[:, None]
    frames = emphasised[idx] * WINDOW_SHAPE
    power = np.abs(np.fft.rfft(frames, FFT_SIZE)) ** 2
    bands = power @ FILTERS.T
    log_bands = np.log(bands + ENERGY_EPSILON)
    shape = log_bands - log_bands.mean(axis=1, keepdims=True)
    energy = np.log(bands.sum(axis=1) + ENERGY_EPSILON)
    distance = distances(energy)
    return Features(shape, energy, distance, band_heights(log_bands), colour_free(shape, energy, distance))


class Features:
    def __init__(self, shape, energy, distance, heights, normalised):
        self.shape, self.energy, self.distance, self.heights, self.normalised = \
            shape, energy, distance, heights, normalised


def band_heights(log_bands):
    """Per frame and band: the band's log energy above its least value of the last 2 s (in 200 ms blocks)."""
    out = np.zeros_like(log_bands)
    lows = []
    block = np.full(BANDS, math.inf)
    in_block = 0
    for t, row in enumerate(log_bands):
        block = np.minimum(block, row)
        floor = block.copy()
        for low in lows:
            floor = np.minimum(floor, low)
        out[t] = row - floor
        in_block += 1
        if in_block == FLOOR_BLOCK:
            lows.append(block)
            if len(lows) > FLOOR_BLOCKS:
                lows.pop(0)
            block = np.full(BANDS, math.inf)
            in_block = 0
    return out


def colour_free(shape, energy, distance):
    """The shape less its running mean over the speech frames so far (updated before it is taken off)."""
    out = np.zeros_like(shape)
    mean = SHAPE_PRIOR.copy()
    for t in range(len(shape)):
        if energy[t] >= SILENCE_ENERGY and distance[t, 0] > COLOUR_FRAME:
            mean += COLOUR_RATE * (shape[t] - mean)
        out[t] = shape[t] - mean
    return out


def distances(energy):
    """Per frame: the energy above the noise floor, the least energy of the last 2 s (in 200 ms blocks) but never
    below silence, and the energy below the peak, the most energy of the last 2 s."""
    out = np.zeros((len(energy), 2))
    lows, highs = [], []
    block_min, block_max = math.inf, -math.inf
    in_block = 0
    for t, e in enumerate(energy):
        block_min = min(block_min, e)
        block_max = max(block_max, e)
        floor = min([block_min] + lows)
        peak = max([block_max] + highs)
        out[t] = (e - max(floor, SILENCE_ENERGY), e - max(peak, SILENCE_ENERGY))
        in_block += 1
        if in_block == FLOOR_BLOCK:
            lows.append(block_min)
            highs.append(block_max)
            if len(lows) > FLOOR_BLOCKS:
                lows.pop(0)
                highs.pop(0)
            block_min, block_max = math.inf, -math.inf
            in_block = 0
    return out


def classifier_inputs(f):
    """The classifier's input per frame: the classified frame's own shape, then for each of the frames CONTEXT back
    its colour-free shape, its bands' heights and its floor and peak distances.

    At the ends of a clip the first and the last frame stand in for the missing ones."""
    per_frame = np.concatenate([f.normalised, np.clip(f.heights, 0.0, BAND_SNR_SCALE) / BAND_SNR_SCALE,
                                np.clip(f.distance[:, :1], 0.0, SNR_SCALE) / SNR_SCALE,
                                np.clip(f.distance[:, 1:], -PEAK_SCALE, 0.0) / PEAK_SCALE], axis=1)
    parts = [f.shape]
    for back in CONTEXT:
        p = np.roll(per_frame, back, axis=0)
        if back > 0:
            p[:back] = per_frame[0]
        elif back < 0:
            p[back:] = per_frame[-1]
        parts.append(p)
    return np.concatenate(parts, axis=1)


class Speaker:
    """espeak-ng in this process, with phoneme events."""

    class Event(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("unique_identifier", ctypes.c_uint), ("text_position", ctypes.c_int),
                    ("length", ctypes.c_int), ("audio_position", ctypes.c_int), ("sample", ctypes.c_int),
                    ("user_data", ctypes.c_void_p), ("id", ctypes.c_char * 8)]

    SYNCHRONOUS = 2
    PHONEME_EVENTS = 1
    PHONEME_EVENT = 7
    RATE, PITCH, RANGE = 1, 3, 4
    PHONEME_INPUT = 0x100

    def __init__(self):
        self.lib = ctypes.CDLL("libespeak-ng.so.1")
        self.rate = self.lib.espeak_Initialize(self.SYNCHRONOUS, 0, None, self.PHONEME_EVENTS)
        callback_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_short), ctypes.c_int,
                                         ctypes.POINTER(self.Event))
        self.callback = callback_type(self._collect)
        self.lib.espeak_SetSynthCallback(self.callback)

    def _collect(self, wav, count, events):
        if count > 0:
            self.chunks.append(np.ctypeslib.as_array(wav, (count,)).copy())
        i = 0
        while events[i].type != 0:
            if events[i].type == self.PHONEME_EVENT:
                self.events.append((events[i].sample, events[i].id.decode(errors="replace")))
            i += 1
        return 0

    def say(self, text, voice, words_per_minute, pitch, pitch_range, phonemes=False):
        """Samples at self.rate (float, -1..1) and one viseme label per sample (-1 where unknown). With `phonemes`
        the text may hold phoneme mnemonics in [[ ]]."""
        if self.lib.espeak_SetVoiceByName(voice.encode()) != 0:
            raise RuntimeError(f"espeak-ng has no voice {voice}")
        self.lib.espeak_SetParameter(self.RATE, words_per_minute, 0)
        self.lib.espeak_SetParameter(self.PITCH, pitch, 0)
        self.lib.espeak_SetParameter(self.RANGE, pitch_range, 0)
        self.chunks, self.events = [], []
        data = text.encode() + b"\0"
        self.lib.espeak_Synth(data, len(data), 0, 0, 0, self.PHONEME_INPUT if phonemes else 0, None, None)
        self.lib.espeak_Synchronize()
        audio = np.concatenate(self.chunks).astype(np.float64) / 32768.0 if self.chunks else np.zeros(0)
        labels = np.zeros(len(audio), dtype=np.int64)
        for (start, name), nxt in zip(self.events, self.events[1:] + [(len(audio), "_")]):
            labels[start:nxt[0]] = PHONEME_TO_VISEME.get(name, -1)
        return audio, labels
