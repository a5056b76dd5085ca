"""Small copies of the real dials: each photo of a real scale-point set
(training.real_points) set into a wide frame, on the renderer's frame
backgrounds, at the sizes a camera that watches a whole panel sees.

  python3 -m training.real_small --points-set DIR --out DIR [--copies K] [--seed S]

The real photos fill their picture, so on them alone the dial network
learns real faces only large: weighed more against the renders, it read
small rendered dials worse. Each copy is cut from the photo as it is (no
upscaling: the dial only ever shrinks) and placed whole, so every point and
the needle stay inside; the labels move with it.

Writes OUT/images/*.jpg and OUT/labels.jsonl, read by training.train like
a rendered set, each copy once.
"""
import argparse
import json
import math
import os

import cv2
import numpy as np

from .real_needles import write_labels
from .render import frame_background

# The frame's size, that of the engine's letterbox (model.FRAME_SIZE) at 4:3,
# so that training sees each copy at the scale it was drawn at.
FRAME = (960, 720)
# The dial box's side over the frame's short side, drawn log-uniformly:
# from the smallest dials the renderer draws in a frame to a third of it.
SHARE = (0.08, 0.35)


def placed(lab, fx, fy, ox, oy):
    """lab's geometry with x scaled by fx and moved by ox, y by fy and oy."""
    out = dict(lab)
    cx, cy, bw, bh = lab["dial_box"]
    out["dial_box"] = [round(cx * fx + ox, 2), round(cy * fy + oy, 2), round(bw * fx, 2), round(bh * fy, 2)]
    out["keypoints"] = [[round(x * fx + ox, 2), round(y * fy + oy, 2), v] for x, y, v in lab["keypoints"]]
    # Rounding the copy's size to whole pixels shrinks x and y a hair apart; the needle's lengths take the mean.
    f = (fx + fy) / 2
    out["needles"] = [dict(n, cx=round(n["cx"] * fx + ox, 3), cy=round(n["cy"] * fy + oy, 3),
                           w=round(n["w"] * f, 3), h=round(n["h"] * f, 3)) for n in lab["needles"]]
    out["width"], out["height"] = FRAME
    return out


def small_copy(img, lab, rng):
    """(frame, label): img shrunk so that its dial box spans a share of the
    frame drawn from SHARE, at a random place on a frame background."""
    w, h = FRAME
    side = lab["dial_box"][2]
    share = math.exp(rng.uniform(math.log(SHARE[0]), math.log(SHARE[1])))
    scale = min(1.0, share * min(w, h) / side, w / img.shape[1], h / img.shape[0])
    small = cv2.resize(img, (max(1, round(img.shape[1] * scale)), max(1, round(img.shape[0] * scale))),
                       interpolation=cv2.INTER_AREA)
    sy, sx = small.shape[:2]
    ox, oy = int(rng.integers(0, w - sx + 1)), int(rng.integers(0, h - sy + 1))
    frame = frame_background(rng, w, h)
    frame[oy:oy + sy, ox:ox + sx] = small
    # The resize maps pixel centres: x' + 0.5 = (x + 0.5) * (sx / width).
    fx, fy = sx / img.shape[1], sy / img.shape[0]
    return frame, placed(lab, fx, fy, ox + 0.5 * fx - 0.5, oy + 0.5 * fy - 0.5)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Real dials shrunk into wide frames.")
    ap.add_argument("--points-set", required=True, help="a set training.real_points wrote")
    ap.add_argument("--out", required=True)
    ap.add_argument("--copies", type=int, default=4, help="copies of each photo")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args(argv)
    with open(os.path.join(args.points_set, "labels.jsonl")) as fh:
        photos = list({line: json.loads(line) for line in fh if line.strip()}.values())   # each photo once
    os.makedirs(os.path.join(args.out, "images"), exist_ok=True)
    lines = []
    for i, lab in enumerate(photos):
        img = cv2.imread(os.path.join(args.points_set, lab["image"]), cv2.IMREAD_COLOR)
        if img is None:
            raise SystemExit("real_small: cannot read %s" % lab["image"])
        stem = os.path.splitext(os.path.basename(lab["image"]))[0]
        for k in range(args.copies):
            frame, label = small_copy(img, lab, np.random.default_rng([args.seed, i, k]))
            name = os.path.join("images", "%s-%d.jpg" % (stem, k))
            cv2.imwrite(os.path.join(args.out, name), frame, [cv2.IMWRITE_JPEG_QUALITY, 92])
            label["image"] = name
            lines.append(json.dumps(label))
    write_labels(args.out, lines)
    print("real_small: %d copies of %d photos" % (len(lines), len(photos)))


if __name__ == "__main__":
    main()
