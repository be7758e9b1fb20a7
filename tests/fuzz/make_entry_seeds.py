#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_entry into corpus/entry: frames and faces that reach every mode.

FuzzedDataProvider takes integers from the end of the input, most significant byte first, as many bytes as the
range needs; this writes the values in the order the target takes them.
"""
import os
import sys


class Seed:
    def __init__(self):
        self.taken = []  # bytes in the order the target consumes them

    def range(self, lo, hi, v):
        assert lo <= v <= hi
        span, r, n = hi - lo, v - lo, 0
        while n < 64 and (span >> n) > 0:
            n += 8
        for shift in range(n - 8, -8, -8):
            self.taken.append((r >> shift) & 0xFF)
        return self

    def u8(self, v):
        return self.range(0, 255, v)

    def i8(self, v):
        return self.range(-128, 127, v)

    def i32(self, v):
        return self.range(-2**31, 2**31 - 1, v)

    def u32(self, v):
        return self.range(0, 2**32 - 1, v)

    def data(self):
        return bytes(reversed(self.taken))


def face(s, w, h, x, y, bw, bh):
    s.u8(0).range(-8, w + 8, x).range(-8, h + 8, y).range(1, 160, bw).range(1, 160, bh)
    for _ in range(10):
        s.i8(0)  # landmarks at the template's places
    s.i8(0).i8(0).i8(3)  # pitch, yaw, roll


def seed(flags, w, h, faces, stride_pad=0, slice_pad=0, out_pad=0, lie=None, bypass=0):
    s = Seed()
    s.u8(flags).range(1, 200, w).range(1, 160, h).range(0, 40, stride_pad).range(0, 8, slice_pad)
    if flags & 1:
        s.range(0, 40, out_pad)
    s.range(0, 50, len(faces))
    for f in faces:
        face(s, w, h, *f)
    s.i32(100).i32(50).u32(0x3F800000).u8(0).range(0, 1, 0).i32(0).i32(0).i32(0).range(1, 640, 320).range(1, 480, 240)
    if lie is not None:
        s.range(0, 10, lie[0]).i32(lie[1])
    s.u8(bypass)
    return s.data()


RESIZE, IN_PLACE, DEBUG, SKIP_LANCZOS, SQUARE, TWO_FRAMES, LIE, FRESH = 1, 2, 4, 8, 16, 32, 64, 128
BYPASS_FRAMES, BYPASS_DESTROY = 1, 2
one = [(60, 40, 48, 48)]
three = [(10, 10, 40, 40), (90, 20, 44, 40), (50, 70, 36, 40)]
seeds = {
    "rect_normal_one_face": seed(0, 160, 120, one),
    "rect_resize_one_face": seed(RESIZE, 120, 96, [(40, 30, 40, 40)], out_pad=16),
    "rect_resize_skip_upscale": seed(RESIZE | SKIP_LANCZOS, 120, 96, [(40, 30, 40, 40)]),
    "square_in_place_three_faces": seed(SQUARE | IN_PLACE, 160, 120, three, stride_pad=24, slice_pad=6),
    "rect_two_frames_three_faces": seed(TWO_FRAMES, 160, 120, three),
    "odd_geometry": seed(0, 37, 23, [(2, 2, 20, 18)], stride_pad=3, slice_pad=1),
    "debug_log_huge_face_count": seed(DEBUG | LIE, 160, 120, one, lie=(10, 1000000)),
    "lying_stride": seed(LIE, 160, 120, one, lie=(2, 100)),
    "no_face": seed(0, 64, 48, []),
    "fresh_cycle_resize": seed(FRESH | RESIZE, 120, 96, [(40, 30, 40, 40)]),
    "fresh_cycle_bypassed_destroy": seed(FRESH, 160, 120, one, bypass=BYPASS_DESTROY),
    "bypassed_frames": seed(0, 160, 120, one, bypass=BYPASS_FRAMES),
}
out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "entry")
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
