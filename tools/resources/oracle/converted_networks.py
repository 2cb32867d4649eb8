"""The face networks that the resource builder makes, evaluated from their source graphs with numpy: the reference
for the converted files.

Usage: converted_networks.py KIND MODELS_FOLDER INPUT.raw OUTPUT_FOLDER [MEAN_SHAPE.csv | LEFT TOP SIDE]
INPUT.raw holds the network's float32 input in channel, row, column order. KIND is
  colour    landmark stage on a 1 x 3 x 192 x 192 crop (blue, green, red in [-1, 1]); writes offsets.raw
  grey      landmark stage on a 1 x 1 x 112 x 112 grey crop in [-1, 1]; writes offsets.raw
  greyHeat  the same on 1 x 2 x 112 x 112, the grey crop and a heat map that the mesh model has no use for
  age       age classifier on a 1 x 3 x 128 x 128 crop (red, green, blue in [-1, 1]); writes scores.raw
  gearRace  race classifier on a 1 x 3 x 256 x 256 head crop (red, green, blue in [-1, 1]), of which the model
            reads the square LEFT TOP SIDE (the last three arguments); writes scores.raw
  gearGender gender classifier on a 1 x 3 x 128 x 128 crop (red, green, blue in [-1, 1]); writes scores.raw
  detector  face detector on a 1 x 3 x 300 x 300 image (blue, green, red less their means); writes locations.raw
            (corners relative to the image, less the anchor centre) and confidences.raw (background, face)
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from graph_model import evaluate  # noqa: E402

MESH_POINTS = [int(v) for v in """
127 93 132 58 172 136 149 148 152 377 378 365 397 288 361 323 356 70 63 105 66 107 336 296 334 293 300
168 197 5 4 98 97 2 326 327 33 160 158 133 153 144 362 385 387 263 373 380
61 39 37 0 267 269 291 405 314 17 84 181 78 82 13 312 308 317 14 87""".split()]
MESH_SIDE = 192
DETECTOR_SIDE = 256
DETECTOR_MEANS = np.array([104.0, 177.0, 123.0])  # blue, green, red
BOX_SCALE = 1.4
ATTRIBUTE_SIDE = 224
ADULT_AGE = 18
GEAR_SIDE = 198
GEAR_WHITE, GEAR_BLACK, GEAR_ASIAN = 0, 1, 2
GEAR_MALE, GEAR_FEMALE = 0, 1


def resize_linear(planes, side):
    """Bilinear resize of (channels, h, w) to side x side with pixel centres at half steps, edges repeated."""
    _, h, w = planes.shape

    def axis(size):
        position = (np.arange(side) + 0.5) * (size / side) - 0.5
        position = np.clip(position, 0, None)
        low = np.minimum(np.floor(position).astype(int), size - 1)
        high = np.minimum(low + 1, size - 1)
        return low, high, position - low

    y0, y1, fy = axis(h)
    x0, x1, fx = axis(w)
    top = planes[:, y0][:, :, x0] * (1 - fx) + planes[:, y0][:, :, x1] * fx
    bottom = planes[:, y1][:, :, x0] * (1 - fx) + planes[:, y1][:, :, x1] * fx
    return top * (1 - fy[:, None]) + bottom * fy[:, None]


def landmark_offsets(models, rgb01, side, mean_shape):
    mesh = evaluate(os.path.join(models, "facemesh.json"), rgb01.transpose(1, 2, 0)[None])["Identity_2"]
    points = mesh.reshape(468, 3)[MESH_POINTS, :2] * (side / MESH_SIDE)
    return (points - mean_shape).reshape(-1)


def main():
    kind, models, input_path, output = sys.argv[1:5]
    x = np.fromfile(input_path, dtype=np.float32).astype(np.float64)
    if kind == "colour":
        crop = x.reshape(3, MESH_SIDE, MESH_SIDE)
        rgb01 = (crop[::-1] + 1) / 2
        result = {"offsets": landmark_offsets(models, rgb01, MESH_SIDE, np.loadtxt(sys.argv[5]))}
    elif kind in ("grey", "greyHeat"):
        planes = 2 if kind == "greyHeat" else 1
        side = int(round(np.sqrt(x.size / planes)))
        grey = (x.reshape(planes, side, side)[:1] + 1) / 2
        rgb01 = resize_linear(np.repeat(grey, 3, axis=0), MESH_SIDE)
        result = {"offsets": landmark_offsets(models, rgb01, side, np.loadtxt(sys.argv[5]))}
    elif kind == "age":
        crop = (resize_linear(x.reshape(3, 128, 128), ATTRIBUTE_SIDE) + 1) * 127.5
        graph = evaluate(os.path.join(models, "faceres.json"), crop.transpose(1, 2, 0)[None])
        ages = graph["age_pred/Softmax"][0]
        result = {"scores": np.array([ages[:ADULT_AGE].sum(), ages[ADULT_AGE:].sum()])}
    elif kind in ("gearRace", "gearGender"):
        if kind == "gearRace":
            left, top, side = (int(v) for v in sys.argv[5:8])
            crop = x.reshape(3, 256, 256)[:, top:top + side, left:left + side]
        else:
            crop = x.reshape(3, 128, 128)
        rgb01 = (resize_linear(crop, GEAR_SIDE) + 1) / 2
        graph = evaluate(os.path.join(models, "gear.json"), rgb01.transpose(1, 2, 0)[None])
        if kind == "gearRace":
            races = graph["Identity_2"][0]
            scores = races[[GEAR_WHITE, GEAR_BLACK, GEAR_ASIAN]]
        else:
            genders = graph["Identity_1"][0]
            scores = genders[[GEAR_FEMALE, GEAR_MALE]]
        result = {"scores": scores}
    elif kind == "detector":
        image = x.reshape(3, 300, 300) + DETECTOR_MEANS[:, None, None]
        rgb = resize_linear(image, DETECTOR_SIDE)[::-1] / 127.5 - 1
        graph = evaluate(os.path.join(models, "blazeface.json"), rgb.transpose(1, 2, 0)[None])
        values = np.concatenate([graph["Identity_2"][0], graph["Identity_3"][0]])
        centre, size = values[:, 0:2] / DETECTOR_SIDE, values[:, 2:4] * (BOX_SCALE / 2 / DETECTOR_SIDE)
        scores = np.concatenate([graph["Identity"][0, :, 0], graph["Identity_1"][0, :, 0]])
        face = 1 / (1 + np.exp(-scores))
        result = {"locations": np.concatenate([centre - size, centre + size], axis=1).reshape(-1),
                  "confidences": np.stack([1 - face, face], axis=1).reshape(-1)}
    else:
        raise SystemExit("unknown kind " + kind)
    for name, values in result.items():
        values.astype(np.float32).tofile(os.path.join(output, name + ".raw"))


if __name__ == "__main__":
    main()
