#!/usr/bin/python3
"""Checks 32-bit pictures against the decoder's colour formula applied to
vpxdec's own 4:2:0 output of the same stream, written independently with
numpy in double precision.

    vp8_formula.py I420_FILE BGRA_FILE WIDTH HEIGHT
"""
import sys

import numpy as np


def main():
    yuv_path, bgra_path, w, h = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    cw, ch = (w + 1) // 2, (h + 1) // 2
    frame = w * h + 2 * cw * ch
    yuv = np.fromfile(yuv_path, dtype=np.uint8)
    ours = np.fromfile(bgra_path, dtype=np.uint8)
    count = yuv.size // frame
    if yuv.size != count * frame or ours.size != count * w * h * 4 or count == 0:
        print(f"sizes differ: {yuv.size} bytes of 4:2:0, {ours.size} of BGRA")
        return 1
    for i in range(count):
        f = yuv[i * frame:(i + 1) * frame]
        y = f[:w * h].reshape(h, w).astype(np.float64)
        u = f[w * h:w * h + cw * ch].reshape(ch, cw).astype(np.float64) - 128
        v = f[w * h + cw * ch:].reshape(ch, cw).astype(np.float64) - 128
        u = u.repeat(2, axis=0).repeat(2, axis=1)[:h, :w]
        v = v.repeat(2, axis=0).repeat(2, axis=1)[:h, :w]
        r = y + 1.139837 * v
        g = (-0.394652 * u) + ((-0.580599 * v) + y)
        b = y + 2.03211 * u
        want = np.stack([b, g, r, np.full_like(y, 255)], axis=2)
        want = np.clip(np.trunc(want), 0, 255).astype(np.uint8)
        got = ours[i * w * h * 4:(i + 1) * w * h * 4].reshape(h, w, 4)
        bad = int(np.count_nonzero(want != got))
        if bad:
            print(f"frame {i}: {bad} bytes differ")
            return 1
    print(f"ok {count}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
