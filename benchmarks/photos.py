#!/usr/bin/env python3
"""Photos as people have them, through build/bin/make_avatar: close-ups cut by the frame and portraits far away in a
large photo (all should make avatars), and the time and peak memory of a 1-megapixel photo against 48-megapixel photos
of every format read (JPEG, PNG, interlaced PNG, TIFF, WebP, HEIC) and a 144-megapixel PNG.
Usage: benchmarks/photos.py [BUILD_FOLDER]"""

import os
import random
import subprocess
import sys
import tempfile

from PIL import Image, ImageFilter

build = sys.argv[1] if len(sys.argv) > 1 else "build"
program = os.path.join(build, "bin", "make_avatar")
resources = os.path.join(build, "share", "plumora", "tarnwick_resources")
portraits = {
    "hopper": "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg",
    "astronaut": "/usr/lib/python3/dist-packages/skimage/data/astronaut.png",
}


def make_avatar(photo, folder):
    """Whether make_avatar made the avatar, and its last line when it did not."""
    result = subprocess.run([program, photo, folder, resources], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True)
    return result.returncode == 0, result.stderr.strip().splitlines()[-1:] if result.returncode else []


def timed(photo, folder):
    """Seconds and peak memory in MB, through GNU time's report."""
    result = subprocess.run(["/usr/bin/time", "-f", "%e %M", program, photo, folder, resources],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds, kilobytes = result.stderr.strip().splitlines()[-1].split()
    return result.returncode == 0, float(seconds), int(kilobytes) / 1024


# Where each portrait's face is, in its own pixels (left, top, width, height): the detector's box of it.
faces = {"hopper": (123, 97, 287, 287), "astronaut": (150, 53, 148, 148)}


def crops(name, image, count):
    """Close-ups whose frame cuts the crown, chin or ears, and the portrait small in a large room."""
    rng = random.Random(name)
    # Enlarged so that the face is 600 pixels wide, as in a phone's close-up.
    factor = 600 / faces[name][2]
    big = image.resize((int(image.width * factor), int(image.height * factor)), Image.LANCZOS)
    x0, y0, w, h = (factor * v for v in faces[name])
    made = []
    for i in range(count // 2):
        # The face fills the frame: the crown cut at up to a quarter of the face, the chin at up to 15% of it, and
        # the frame as wide as the face or a little wider, so the ears go too.
        width = w * rng.uniform(0.95, 1.4)
        centre = x0 + w / 2 + w * rng.uniform(-0.08, 0.08)
        top = y0 + h * rng.uniform(0.0, 0.25)
        bottom = y0 + h * rng.uniform(0.85, 1.15)
        box = (int(max(centre - width / 2, 0)), int(top), int(min(centre + width / 2, big.width)), int(bottom))
        made.append((f"{name}-close-{i}", big.crop(box).convert("RGB")))
    for i in range(count - count // 2):
        # The portrait at a tenth to a quarter of a 4000 x 3000 photo's width, somewhere in it.
        room = Image.effect_noise((4000, 3000), 18).convert("RGB").filter(ImageFilter.GaussianBlur(2))
        scale = rng.uniform(0.1, 0.25) * 4000 / image.width
        small = image.convert("RGB").resize((int(image.width * scale), int(image.height * scale)), Image.LANCZOS)
        x = rng.randint(0, room.width - small.width)
        y = rng.randint(0, room.height - small.height)
        room.paste(small, (x, y))
        made.append((f"{name}-far-{i}", room))
    return made


def main():
    folder = tempfile.mkdtemp(prefix="plumora-photos.")
    print("--- close-ups and far portraits (all should make avatars)")
    made = 0
    total = 0
    for name, path in portraits.items():
        for label, picture in crops(name, Image.open(path), 15):
            photo = os.path.join(folder, label + ".jpg")
            picture.save(photo, quality=92)
            ok, why = make_avatar(photo, os.path.join(folder, label))
            total += 1
            made += ok
            print(f"{label:20} {picture.width:5} x {picture.height:<5} {'avatar' if ok else 'NONE ' + ' '.join(why)}")
    print(f"{made} of {total} make avatars")

    print("--- photo size: time and peak memory of make_avatar")
    hopper = Image.open(portraits["hopper"])
    sizes = [("1 MP JPEG", (864, 1013), "jpg"), ("48 MP JPEG", (6048, 8064), "jpg"),
             ("48 MP JPEG, progressive", (6048, 8064), "progressive"), ("48 MP PNG", (6048, 8064), "png"),
             ("48 MP PNG, interlaced", (6048, 8064), "interlaced"), ("48 MP TIFF", (6048, 8064), "tiff"),
             ("48 MP WebP", (6048, 8064), "webp"), ("48 MP HEIC", (6048, 8064), "heic"),
             ("144 MP PNG", (12000, 12000), "png")]
    suffixes = {"png": ".png", "interlaced": ".png", "tiff": ".tiff", "webp": ".webp", "heic": ".heic"}
    for label, size, kind in sizes:
        # Scaled to cover the size, then cut to it, so the face keeps its shape.
        scale = max(size[0] / hopper.width, size[1] / hopper.height)
        cover = hopper.resize((int(hopper.width * scale) + 1, int(hopper.height * scale) + 1), Image.BICUBIC)
        left = (cover.width - size[0]) // 2
        top = (cover.height - size[1]) // 2
        picture = cover.crop((left, top, left + size[0], top + size[1]))
        photo = os.path.join(folder, label.replace(" ", "_").replace(",", "") + suffixes.get(kind, ".jpg"))
        if kind == "png":
            picture.save(photo, compress_level=1)
        elif kind == "interlaced":
            # Pillow writes no interlaced PNG.
            plain = photo + ".plain.png"
            picture.save(plain, compress_level=1)
            subprocess.run(["convert", plain, "-interlace", "PNG", "-quality", "10", photo], check=True)
        elif kind == "tiff":
            picture.save(photo, compression="tiff_deflate")
        elif kind == "webp":
            picture.save(photo, quality=90)
        elif kind == "heic":
            source = photo + ".jpg"
            picture.save(source, quality=95)
            subprocess.run(["heif-enc", "-q", "90", "-o", photo, source], check=True, stdout=subprocess.DEVNULL)
        else:
            picture.save(photo, quality=90, progressive=kind == "progressive")
        ok, seconds, megabytes = timed(photo, os.path.join(folder, "size-" + kind + str(size[0])))
        print(f"{label:26} {'avatar' if ok else 'NONE  '} {seconds:6.2f} s {megabytes:7.0f} MB peak")
    subprocess.run(["rm", "-rf", folder])


if __name__ == "__main__":
    main()
