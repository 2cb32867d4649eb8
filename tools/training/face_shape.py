#!/usr/bin/python3
"""Fits the geometry network's last layers: from the open landmark model's 468 points to the animated-face model's
coefficients and to the field of view, by ridge regression on renderings of random faces.

    tools/training/face_shape.py DATA_FOLDER [DATA_FOLDER ...] OUTPUT_FILE [--seed N] [--threads N]

Each DATA_FOLDER is what one run of make_face_shape_data writes (model.bin and samples.bin), all of the same face
model; runs of other seeds add samples. The last tenth of each folder's samples is held out; the ridge strength of
each output is chosen on a tenth of the rest. The script reports the mean surface error of the face model on the
held-out samples for the mean face and for the fitted layers, in millimetres, over the whole fit template and over its
front (the part a photo shows), and the field of view's error in degrees, and writes OUTPUT_FILE, which
tools/resources puts into geometry_model.bin:

    "PLGL", int32 version 1, int32 components K, int32 inputs P (1404)
    float32 K x P weights (row-major), K biases, P field-of-view weights, one field-of-view bias

The field of view's output is -1..1 for 20..90 degrees. Its layer is kept at zero (a constant 55 degrees) unless it
halves the error of that constant on the held-out samples.
"""

import argparse
import os
import struct
import sys

STRENGTHS = [1e-3, 1e-2, 0.1, 0.3, 1.0, 3.0, 10.0, 30.0, 100.0, 1000.0]


def read_data(folder):
    import numpy as np

    with open(os.path.join(folder, "model.bin"), "rb") as f:
        vertices, components = struct.unpack("<ii", f.read(8))
        mean = np.frombuffer(f.read(vertices * 12), dtype="<f4").reshape(vertices, 3)
        basis = np.frombuffer(f.read(components * vertices * 12), dtype="<f4").reshape(components, vertices, 3)
    with open(os.path.join(folder, "samples.bin"), "rb") as f:
        count, k, p = struct.unpack("<iii", f.read(12))
        if k != components:
            sys.exit("samples.bin and model.bin differ in their components")
        record = np.dtype([("index", "<i4"), ("pose", "<f4", 3), ("coefficients", "<f4", k), ("points", "<f4", p)])
        samples = np.frombuffer(f.read(count * record.itemsize), dtype=record)
        if len(samples) != count:
            sys.exit("samples.bin is cut short")
    return mean, basis, samples


def surface_error(basis, difference, vertices):
    """Mean distance in millimetres between two faces whose coefficients differ by `difference` (N x K)."""
    import numpy as np

    offsets = np.einsum("nk,kvc->nvc", difference, basis[:, vertices, :])
    return 1000.0 * float(np.linalg.norm(offsets, axis=2).mean())


def ridge(x, y, strengths):
    """Solutions of the standardised ridge problem for each strength: a list of (P x Q) weights, Q biases."""
    import numpy as np

    mx, sx = x.mean(axis=0), x.std(axis=0) + 1e-6
    my = y.mean(axis=0)
    z = (x - mx) / sx
    gram = z.T @ z
    right = z.T @ (y - my)
    solutions = []
    for strength in strengths:
        w = np.linalg.solve(gram + strength * len(x) * 1e-3 * np.eye(gram.shape[0]), right) / sx[:, None]
        solutions.append((w, my - mx @ w))
    return solutions


def fit_outputs(train_x, train_y, valid_x, valid_y):
    """Per output, the strength with the least validation error, then refitted on training and validation."""
    import numpy as np

    errors = []
    for w, b in ridge(train_x, train_y, STRENGTHS):
        errors.append(((valid_x @ w + b - valid_y) ** 2).mean(axis=0))
    best = np.argmin(np.array(errors), axis=0)
    all_x, all_y = np.vstack([train_x, valid_x]), np.vstack([train_y, valid_y])
    weights = np.zeros((all_x.shape[1], all_y.shape[1]))
    bias = np.zeros(all_y.shape[1])
    for s in sorted(set(best.tolist())):
        columns = np.where(best == s)[0]
        (w, b), = ridge(all_x, all_y[:, columns], [STRENGTHS[s]])
        weights[:, columns] = w
        bias[columns] = b
    return weights, bias, [STRENGTHS[s] for s in best]


def split_samples(folders, seed):
    """The face model of the folders and their samples: the training rows, shuffled, a mask of the tenth of them kept
    for validation, and the held-out samples."""
    import numpy as np

    runs = []
    for folder in folders:
        mean, basis, samples = read_data(folder)
        if runs and not (np.array_equal(mean, runs[0][0]) and np.array_equal(basis, runs[0][1])):
            sys.exit(folder + " holds another face model")
        samples = samples[np.argsort(samples["index"], kind="stable")]
        # The held-out tenth is fixed by the samples' own numbers; the seed only shuffles the training rows.
        runs.append((mean, basis, samples, samples["index"] >= np.quantile(samples["index"], 0.9)))
    mean, basis = runs[0][0], runs[0][1]
    train_all = np.concatenate([samples[~held] for _, _, samples, held in runs])
    test = np.concatenate([samples[held] for _, _, samples, held in runs])
    rng = np.random.default_rng(seed)
    train_all = train_all[rng.permutation(len(train_all))]
    valid = np.zeros(len(train_all), bool)
    valid[: len(train_all) // 10] = True
    return mean, basis, train_all, valid, test


def inputs(samples):
    import numpy as np

    return samples["points"].astype(np.float64)


def coefficients(samples):
    import numpy as np

    return samples["coefficients"].astype(np.float64)


def field_of_view(samples):
    """The field of view's output, -1..1 for 20..90 degrees, as a column."""
    import numpy as np

    return ((samples["pose"][:, 0].astype(np.float64) - 20.0) / 35.0 - 1.0)[:, None]


def degrees(output):
    return (output + 1.0) * 35.0 + 20.0


def report_shape(mean, basis, test, weights, bias, strengths):
    """Prints the surface error of the mean face and of the fitted layers on the held-out samples."""
    import numpy as np

    front = np.where(mean[:, 2] > mean[:, 2].max() - 0.09)[0]
    everywhere = np.arange(mean.shape[0])
    truth = coefficients(test)
    predicted = inputs(test) @ weights + bias
    print("ridge strengths per component:", " ".join(f"{s:g}" for s in strengths))
    for name, vertices in (("whole fit template", everywhere), ("front of the face", front)):
        before = surface_error(basis, truth, vertices)
        after = surface_error(basis, predicted - truth, vertices)
        print(f"{name}: mean face {before:.3f} mm, fitted {after:.3f} mm ({100 * (1 - after / before):.1f}% better)")
    per_component = 1 - ((predicted - truth) ** 2).mean(axis=0) / (truth ** 2).mean(axis=0)
    print("explained share per component:", " ".join(f"{v:.2f}" for v in per_component))


def keep_field_of_view(test, fov_weights, fov_bias, fov_strength):
    """Prints the field of view's error, fitted and constant at 55 degrees, on the held-out samples; whether the
    fitted one halves the constant's."""
    import numpy as np

    constant = np.abs(degrees(field_of_view(test)) - 55.0).mean()
    fitted = np.abs(degrees(inputs(test) @ fov_weights + fov_bias) - degrees(field_of_view(test))).mean()
    keep = fitted < 0.5 * constant
    print(f"field of view: constant 55 degrees off by {constant:.2f}, fitted off by {fitted:.2f} "
          f"(strength {fov_strength[0]:g}); {'kept' if keep else 'left constant'}")
    return keep


def write_layers(path, weights, bias, fov_weights, fov_bias):
    import numpy as np

    with open(path, "wb") as f:
        f.write(b"PLGL")
        f.write(struct.pack("<iii", 1, weights.shape[1], weights.shape[0]))
        f.write(weights.T.astype("<f4").tobytes())
        f.write(bias.astype("<f4").tobytes())
        f.write(fov_weights[:, 0].astype("<f4").tobytes())
        f.write(np.float32(fov_bias[0]).astype("<f4").tobytes())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("data", nargs="+")
    parser.add_argument("output")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--threads", type=int, default=4)
    arguments = parser.parse_args()
    for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[variable] = str(arguments.threads)
    mean, basis, train_all, valid, test = split_samples(arguments.data, arguments.seed)
    train, held = train_all[~valid], train_all[valid]
    weights, bias, strengths = fit_outputs(inputs(train), coefficients(train), inputs(held), coefficients(held))
    fov_weights, fov_bias, fov_strength = fit_outputs(inputs(train), field_of_view(train), inputs(held),
                                                      field_of_view(held))
    print(f"{len(train_all)} training samples ({valid.sum()} for validation), {len(test)} held out")
    report_shape(mean, basis, test, weights, bias, strengths)
    if not keep_field_of_view(test, fov_weights, fov_bias, fov_strength):
        fov_weights[:] = 0
        fov_bias[:] = 0
    write_layers(arguments.output, weights, bias, fov_weights, fov_bias)


if __name__ == "__main__":
    main()
