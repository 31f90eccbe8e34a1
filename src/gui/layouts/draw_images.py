#!/usr/bin/env python3
"""Draws the program's embedded pictures and writes them as C++ data.

Every picture is made of simple vector shapes (discs, rounded boxes,
polygons, stroked lines and arcs) given as signed distance functions and
rasterised with one sample per pixel: a pixel's coverage is taken from its
distance to the shape's edge, which smooths every edge without
supersampling. Layers are composited in order; at the end each pixel is
either opaque (its colour blended over a light matte where the shape only
partly covers it) or transparent, because the toolkit's masks know only
these two states.

    python3 draw_images.py            writes ImageArt.inc beside this file
    python3 draw_images.py --check    exits 1 when ImageArt.inc is stale
    python3 draw_images.py --sheet F  also writes a magnified contact sheet
                                      of every picture as the PNG file F

Standard library only; the output is the same on every run.
"""

import math
import os
import struct
import sys
import zlib

# ---------------------------------------------------------------- colours

WHITE = (255, 255, 255)
BLACK = (0, 0, 0)
INK = (44, 46, 58)            # outlines
GREEN = (46, 139, 87)         # transferring, connected
RED = (200, 60, 50)           # not transferring, not connected
YELLOW = (230, 180, 40)       # connecting, low id
BLUE = (60, 110, 200)
SKY = (96, 160, 226)
TEAL = (24, 150, 156)
ORANGE = (226, 124, 36)
PURPLE = (132, 74, 178)
BROWN = (150, 98, 52)
GREY = (136, 138, 142)
PAPER = (250, 250, 244)
FOLDER = (236, 190, 72)
STEEL = (118, 132, 150)

MASK = (212, 208, 200)        # the mask colour of the raw pictures
MASK_LIGHT = (220, 218, 213)  # the mask colour of a few list icons
MATTE = (236, 234, 230)       # what a partly covered edge pixel is blended over


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def light(c, t):
    return mix(c, WHITE, t)


def dark(c, t):
    return mix(c, BLACK, t)


# ---------------------------------------------------------------- shapes
# A shape is a function (x, y) -> signed distance in pixels, negative
# inside. Pixel (i, j) is sampled at its centre (i + 0.5, j + 0.5).

def clamp(v, lo, hi):
    return lo if v < lo else hi if v > hi else v


def disc(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def ellipse(cx, cy, rx, ry):
    return lambda x, y: (math.hypot((x - cx) / rx, (y - cy) / ry) - 1.0) * min(rx, ry)


def box(x0, y0, x1, y1, r=0.0):
    cx, cy = (x0 + x1) / 2.0, (y0 + y1) / 2.0
    hx, hy = (x1 - x0) / 2.0 - r, (y1 - y0) / 2.0 - r

    def f(x, y):
        qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
        return math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0) - r
    return f


def _segment_distance(x, y, ax, ay, bx, by):
    ex, ey = bx - ax, by - ay
    length = ex * ex + ey * ey
    t = 0.0 if length == 0 else clamp(((x - ax) * ex + (y - ay) * ey) / length, 0.0, 1.0)
    return math.hypot(x - ax - ex * t, y - ay - ey * t)


def line(points, width):
    """A stroked polyline with round caps and joins."""
    half = width / 2.0
    segments = list(zip(points, points[1:])) or [(points[0], points[0])]

    def f(x, y):
        return min(_segment_distance(x, y, a[0], a[1], b[0], b[1]) for a, b in segments) - half
    return f


def polygon(points):
    n = len(points)

    def f(x, y):
        d = (x - points[0][0]) ** 2 + (y - points[0][1]) ** 2
        sign = 1.0
        j = n - 1
        for i in range(n):
            px, py = points[i]
            qx, qy = points[j]
            ex, ey = qx - px, qy - py
            wx, wy = x - px, y - py
            t = clamp((wx * ex + wy * ey) / (ex * ex + ey * ey), 0.0, 1.0)
            bx, by = wx - ex * t, wy - ey * t
            d = min(d, bx * bx + by * by)
            c1, c2, c3 = y >= py, y < qy, ex * wy > ey * wx
            if (c1 and c2 and c3) or (not c1 and not c2 and not c3):
                sign = -sign
            j = i
        return sign * math.sqrt(d)
    return f


def arc(cx, cy, r, start, end, width):
    """A stroked arc from angle start to end (degrees, clockwise on the
    screen, 0 pointing right), with round caps."""
    a0, a1 = math.radians(start), math.radians(end)
    span = (a1 - a0) % (2 * math.pi) or 2 * math.pi
    ends = [(cx + r * math.cos(a), cy + r * math.sin(a)) for a in (a0, a1)]

    def f(x, y):
        angle = (math.atan2(y - cy, x - cx) - a0) % (2 * math.pi)
        if angle <= span:
            d = abs(math.hypot(x - cx, y - cy) - r)
        else:
            d = min(math.hypot(x - ex, y - ey) for ex, ey in ends)
        return d - width / 2.0
    return f


def star(cx, cy, outer, inner, points=5, turn=-90.0):
    pts = []
    for k in range(points * 2):
        r = outer if k % 2 == 0 else inner
        a = math.radians(turn + k * 180.0 / points)
        pts.append((cx + r * math.cos(a), cy + r * math.sin(a)))
    return polygon(pts)


def union(*shapes):
    return lambda x, y: min(s(x, y) for s in shapes)


def intersect(*shapes):
    return lambda x, y: max(s(x, y) for s in shapes)


def minus(a, b):
    return lambda x, y: max(a(x, y), -b(x, y))


def grow(shape, t):
    return lambda x, y: shape(x, y) - t


def outline(shape, width):
    return lambda x, y: abs(shape(x, y) + width / 2.0) - width / 2.0


def moved(shape, dx, dy):
    return lambda x, y: shape(x - dx, y - dy)


# ---------------------------------------------------------------- paints

def solid(c):
    return lambda x, y: c


def linear(c0, c1, x0, y0, x1, y1):
    ex, ey = x1 - x0, y1 - y0
    length = ex * ex + ey * ey

    def f(x, y):
        return mix(c0, c1, clamp(((x - x0) * ex + (y - y0) * ey) / length, 0.0, 1.0))
    return f


def radial(c0, c1, cx, cy, r):
    return lambda x, y: mix(c0, c1, clamp(math.hypot(x - cx, y - cy) / r, 0.0, 1.0))


def as_paint(p):
    return p if callable(p) else solid(p)


# ---------------------------------------------------------------- canvas

class Canvas:
    def __init__(self, width, height):
        self.width = width
        self.height = height
        # premultiplied red, green, blue, alpha per pixel
        self.pixels = [[0.0, 0.0, 0.0, 0.0] for _ in range(width * height)]

    def fill(self, shape, paint, opacity=1.0, clip=None):
        paint = as_paint(paint)
        for j in range(self.height):
            for i in range(self.width):
                x, y = i + 0.5, j + 0.5
                d = shape(x, y)
                if clip is not None:
                    d = max(d, clip(x, y))
                cover = clamp(0.5 - d, 0.0, 1.0) * opacity
                if cover <= 0.0:
                    continue
                c = paint(x, y)
                p = self.pixels[j * self.width + i]
                keep = 1.0 - cover
                p[0] = c[0] * cover + p[0] * keep
                p[1] = c[1] * cover + p[1] * keep
                p[2] = c[2] * cover + p[2] * keep
                p[3] = cover + p[3] * keep
        return self

    def body(self, shape, paint, edge=INK, width=1.0, clip=None):
        """A shape filled with paint inside an outline of the given width."""
        self.fill(shape, edge, clip=clip)
        self.fill(grow(shape, -width), paint, clip=clip)
        return self

    def plot(self, i, j, colour):
        """One hard pixel (no smoothing)."""
        if 0 <= i < self.width and 0 <= j < self.height:
            self.pixels[j * self.width + i] = [colour[0], colour[1], colour[2], 1.0]

    def rows(self, ground=None, threshold=0.5):
        """The finished picture: rows of (r, g, b) or None (transparent).
        With a ground every pixel is opaque, blended over the ground."""
        out = []
        for j in range(self.height):
            row = []
            for i in range(self.width):
                r, g, b, a = self.pixels[j * self.width + i]
                if ground is None and a < threshold:
                    row.append(None)
                    continue
                under = ground if ground is not None else MATTE
                row.append(tuple(int(round(clamp(v + under[k] * (1.0 - a), 0.0, 255.0)))
                                 for k, v in enumerate((r, g, b))))
            out.append(row)
        return out


# ---------------------------------------------------------------- motifs

def face(c, mood):
    cv = Canvas(16, 16)
    head = disc(8, 8, 7.2)
    cv.body(head, radial(light(c, 0.55), c, 6.0, 5.5, 8.5), dark(c, 0.55), 1.0)
    cv.fill(ellipse(6.3, 4.9, 2.4, 1.4), WHITE, 0.45)
    eye = dark(c, 0.75)
    cv.fill(ellipse(5.7, 7.0, 0.95, 1.3), eye)
    cv.fill(ellipse(10.3, 7.0, 0.95, 1.3), eye)
    if mood == 'smile':
        cv.fill(arc(8, 8.4, 3.6, 30, 150, 1.3), eye)
    elif mood == 'open':
        cv.fill(outline(ellipse(8, 11.3, 1.5, 1.3), 1.1), eye)
    elif mood == 'flat':
        cv.fill(line([(5.6, 11.3), (10.4, 11.3)], 1.3), eye)
    else:  # 'down'
        cv.fill(arc(8, 14.3, 3.4, 232, 308, 1.3), eye)
    return cv


def badge(c, glyph, size=16):
    cv = Canvas(size, size)
    s = size / 16.0
    plate = box(1.0 * s, 1.0 * s, 15.0 * s, 15.0 * s, 3.2 * s)
    cv.body(plate, linear(light(c, 0.35), dark(c, 0.12), 0, 1 * s, 0, 15 * s), dark(c, 0.5), 1.0 * s)
    cv.fill(box(2.2 * s, 2.0 * s, 13.8 * s, 6.5 * s, 2.4 * s), WHITE, 0.22)
    for stroke in glyph:
        cv.fill(stroke(s), WHITE)
    return cv


def strokes(points, width=1.8):
    return lambda s: line([(x * s, y * s) for x, y in points], width * s)


def arc_stroke(cx, cy, r, a0, a1, width=1.8):
    return lambda s: arc(cx * s, cy * s, r * s, a0, a1, width * s)


def dot(cx, cy, r):
    return lambda s: disc(cx * s, cy * s, r * s)


GLYPHS = {
    'P': [strokes([(5.5, 12.0), (5.5, 4.2), (8.3, 4.2)]), arc_stroke(8.3, 6.5, 2.3, 270, 90),
          strokes([(8.3, 8.8), (5.5, 8.8)])],
    'M': [strokes([(4.3, 12.0), (4.3, 4.3), (8.0, 9.0), (11.7, 4.3), (11.7, 12.0)])],
    'D': [strokes([(5.0, 4.2), (5.0, 11.8)]), strokes([(5.0, 4.2), (7.2, 4.2)]),
          strokes([(5.0, 11.8), (7.2, 11.8)]), arc_stroke(7.2, 8.0, 3.8, 270, 90)],
    'T': [strokes([(4.2, 4.4), (11.8, 4.4)]), strokes([(8.0, 4.4), (8.0, 12.0)])],
    'L': [strokes([(5.5, 4.0), (5.5, 11.8), (11.0, 11.8)])],
    'S': [strokes([(11.0, 5.2), (9.6, 4.1), (6.6, 4.1), (5.0, 5.4), (5.0, 6.7), (6.6, 7.9), (9.4, 8.1),
                   (11.0, 9.3), (11.0, 10.6), (9.4, 11.9), (6.4, 11.9), (5.0, 10.8)])],
    'F': [strokes([(5.5, 12.0), (5.5, 4.2), (11.0, 4.2)]), strokes([(5.5, 8.0), (9.6, 8.0)])],
    '?': [strokes([(5.3, 5.8), (6.4, 4.1), (9.6, 4.1), (10.7, 5.5), (10.7, 6.6), (8.0, 8.4), (8.0, 9.8)]),
          dot(8.0, 12.3, 1.15)],
}


def mark_star(c):
    cv = Canvas(16, 16)
    cv.body(star(11.9, 4.3, 4.1, 1.8), radial(light(c, 0.5), c, 11.2, 3.2, 4.0), dark(c, 0.5), 0.9)
    return cv


def rating(level):
    """Four bars of rising height; the first `level` are lit."""
    cv = Canvas(16, 16)
    colours = {1: RED, 2: ORANGE, 3: (150, 176, 40), 4: GREEN}
    for k in range(4):
        x0 = 1.0 + k * 3.6
        top = 11.0 - k * 3.0
        bar = box(x0, top, x0 + 2.8, 15.0, 0.7)
        if k < level:
            c = colours[level]
            cv.body(bar, linear(light(c, 0.35), c, 0, top, 0, 15), dark(c, 0.45), 0.9)
        else:
            cv.body(bar, (226, 226, 222), (150, 150, 150), 0.9)
    return cv


def invalid_rating():
    cv = Canvas(16, 16)
    ring = disc(8, 8, 6.6)
    cv.fill(ring, dark(RED, 0.3))
    cv.fill(grow(ring, -2.2), (255, 246, 244))
    cv.fill(intersect(line([(3.6, 12.4), (12.4, 3.6)], 2.2), grow(ring, -1.0)), dark(RED, 0.3))
    cv.fill(grow(ring, -0.9), RED, clip=outline(ring, 1.4))
    return cv


def page(cv, x0, y0, x1, y1, fold=3.0, lines=3, colour=PAPER):
    sheet = polygon([(x0, y0), (x1 - fold, y0), (x1, y0 + fold), (x1, y1), (x0, y1)])
    cv.body(sheet, linear(WHITE, colour, x0, y0, x1, y1), INK, 1.0)
    cv.fill(polygon([(x1 - fold, y0), (x1 - fold, y0 + fold), (x1, y0 + fold)]), (206, 206, 198))
    cv.fill(line([(x1 - fold, y0 + 0.3), (x1 - fold, y0 + fold), (x1 - 0.3, y0 + fold)], 0.8), INK)
    step = (y1 - y0 - 4.0) / max(lines, 1)
    for k in range(lines):
        y = y0 + 3.2 + k * step
        right = x1 - 2.2 if k else x1 - fold - 1.0
        cv.fill(line([(x0 + 2.2, y), (right, y)], 0.9), (120, 130, 150))
    return cv


def person(cv, cx, top, scale, c):
    """Head and shoulders; the head's top at top."""
    head_y = top + 2.7 * scale
    shoulders_top = head_y + 2.0 * scale
    shoulders = intersect(ellipse(cx, shoulders_top + 5.0 * scale, 4.7 * scale, 5.0 * scale),
                          box(cx - 6 * scale, shoulders_top - 1, cx + 6 * scale, shoulders_top + 4.7 * scale))
    cv.body(shoulders, linear(light(c, 0.3), dark(c, 0.1), 0, shoulders_top, 0, shoulders_top + 4.7 * scale),
            dark(c, 0.5), 0.9)
    cv.body(disc(cx, head_y, 2.6 * scale),
            radial((255, 226, 196), (222, 170, 130), cx - 0.8 * scale, head_y - 0.8 * scale, 3 * scale),
            (120, 80, 60), 0.9)
    return cv


def heart(cx, cy, r):
    return union(disc(cx - r * 0.5, cy - r * 0.2, r * 0.56), disc(cx + r * 0.5, cy - r * 0.2, r * 0.56),
                 polygon([(cx - r * 1.02, cy), (cx + r * 1.02, cy), (cx, cy + r * 1.05)]))


def bubble(x0, y0, x1, y1, tail_left=True, r=3.0):
    body = box(x0, y0, x1, y1, r)
    w = x1 - x0
    if tail_left:
        tail = polygon([(x0 + w * 0.2, y1 - 1.0), (x0 + w * 0.45, y1 - 1.0), (x0 + w * 0.12, y1 + (y1 - y0) * 0.3)])
    else:
        tail = polygon([(x1 - w * 0.45, y1 - 1.0), (x1 - w * 0.2, y1 - 1.0), (x1 - w * 0.12, y1 + (y1 - y0) * 0.3)])
    return union(body, tail)


def globe(cv, cx, cy, r, c=SKY, edge=None, lines=True):
    ball = disc(cx, cy, r)
    edge = edge or dark(c, 0.55)
    w = max(0.9, r / 8.0)
    cv.body(ball, radial(light(c, 0.6), dark(c, 0.15), cx - r * 0.35, cy - r * 0.4, r * 1.5), edge, w)
    if lines:
        inner = grow(ball, -w)
        lc = light(c, 0.75)
        lw = max(0.7, r / 10.0)
        cv.fill(outline(ellipse(cx, cy, r * 0.45, r), lw), lc, 0.9, clip=inner)
        cv.fill(line([(cx, cy - r), (cx, cy + r)], lw), lc, 0.9, clip=inner)
        cv.fill(line([(cx - r, cy), (cx + r, cy)], lw), lc, 0.9, clip=inner)
        for k in (-0.5, 0.5):
            cv.fill(line([(cx - r, cy + k * r), (cx + r, cy + k * r)], lw), lc, 0.8, clip=inner)
    return cv


def folder(cv, x0, y0, x1, y1, c=FOLDER, open_=False):
    h = y1 - y0
    tab = union(box(x0, y0, x0 + (x1 - x0) * 0.45, y0 + h * 0.4, 1.0),
                box(x0, y0 + h * 0.18, x1, y1, 1.0))
    cv.body(tab, linear(dark(c, 0.05), dark(c, 0.25), 0, y0, 0, y1), dark(c, 0.55), 1.0)
    if open_:
        front = polygon([(x0 + (x1 - x0) * 0.16, y0 + h * 0.42), (x1 + 0.2, y0 + h * 0.42), (x1 - (x1 - x0) * 0.1, y1),
                         (x0, y1)])
    else:
        front = box(x0, y0 + h * 0.34, x1, y1, 1.0)
    cv.body(front, linear(light(c, 0.45), c, 0, y0 + h * 0.34, 0, y1), dark(c, 0.55), 1.0)
    return cv


def arrow(tip, base_y, half, shaft_half, shaft_end, up):
    """A vertical arrow: head from tip to base_y, shaft to shaft_end."""
    tx, ty = tip
    if up:
        pts = [(tx, ty), (tx + half, base_y), (tx + shaft_half, base_y), (tx + shaft_half, shaft_end),
               (tx - shaft_half, shaft_end), (tx - shaft_half, base_y), (tx - half, base_y)]
    else:
        pts = [(tx, ty), (tx - half, base_y), (tx - shaft_half, base_y), (tx - shaft_half, shaft_end),
               (tx + shaft_half, shaft_end), (tx + shaft_half, base_y), (tx + half, base_y)]
    return polygon(pts)


def transfer_arrows(up_colour, down_colour):
    """The upload arrow in the upper right, the download arrow in the lower
    left, each flat in its colour over a dark shadow edge."""
    cv = Canvas(16, 16)
    up = arrow((12.0, 0.2), 6.4, 4.0, 1.9, 10.6, True)
    down = arrow((4.0, 15.8), 9.6, 4.0, 1.9, 5.4, False)
    for shape, c in ((up, up_colour), (down, down_colour)):
        cv.fill(union(moved(shape, 0.6, 0.6), grow(shape, 0.35)), dark(c, 0.5))
        cv.fill(shape, c)
        cv.fill(intersect(shape, moved(minus(shape, moved(shape, 0.7, 0.7)), 0, 0)), light(c, 0.35), 0.8)
    return cv


def chevrons(up):
    cv = Canvas(16, 16)
    for k in (0, 1):
        y = 3.5 + k * 5.5
        if up:
            pts = [(3.2, y + 4.2), (8.0, y), (12.8, y + 4.2)]
        else:
            pts = [(3.2, y), (8.0, y + 4.2), (12.8, y)]
        cv.fill(line(pts, 3.2), dark(BLUE, 0.45))
        cv.fill(line(pts, 1.6), linear(light(SKY, 0.3), BLUE, 0, y, 0, y + 4))
    return cv


def gear(cx, cy, r_out, r_in, teeth, hole):
    """A toothed wheel: a body of radius r_in, square teeth out to r_out."""
    tooth_half = math.pi * r_in / teeth * 0.62
    parts = [disc(cx, cy, r_in)]
    for k in range(teeth):
        t = box(cx - tooth_half, cy - r_out, cx + tooth_half, cy, min(0.6, tooth_half * 0.5))
        parts.append(rotated(t, cx, cy, k * 360.0 / teeth))
    return minus(union(*parts), disc(cx, cy, hole))


def magnifier(cv, cx, cy, r, handle_to, w):
    cv.fill(line([(cx + r * 0.7, cy + r * 0.7), handle_to], w * 1.9), dark(BROWN, 0.45))
    cv.fill(line([(cx + r * 0.75, cy + r * 0.75), handle_to], w * 1.2), linear(BROWN, dark(BROWN, 0.2), 0, cy, 0, handle_to[1]))
    lens = disc(cx, cy, r)
    cv.fill(lens, INK)
    cv.fill(grow(lens, -w * 0.45), (150, 160, 176))
    cv.fill(grow(lens, -w), radial((236, 246, 255), (170, 206, 236), cx - r * 0.3, cy - r * 0.3, r * 1.2))
    cv.fill(arc(cx, cy, r * 0.62, 195, 260, max(0.8, w * 0.35)), WHITE, 0.9)
    return cv


def bars(cv, x0, y0, x1, y1, heights, colours, edge=None):
    n = len(heights)
    w = (x1 - x0) / n
    for k, hgt in enumerate(heights):
        top = y1 - (y1 - y0) * hgt
        c = colours[k % len(colours)]
        cv.body(box(x0 + k * w + w * 0.12, top, x0 + (k + 1) * w - w * 0.12, y1, min(1.0, w * 0.15)),
                linear(light(c, 0.35), c, x0 + k * w, 0, x0 + (k + 1) * w, 0), edge or dark(c, 0.5),
                max(0.9, w * 0.12))
    return cv


# ---------------------------------------------------------------- the pictures
# Each drawing function returns a Canvas; PICTURES lists every stored
# picture with its storage form.

def client_pictures():
    pics = {}
    pics[0] = face(GREEN, 'smile')
    pics[1] = face(RED, 'open')
    pics[2] = face(YELLOW, 'flat')
    pics[3] = face(GREY, 'down')

    cv = Canvas(16, 16)
    cv.body(disc(8, 8, 7.2), radial(WHITE, (200, 204, 212), 6, 5, 9), (110, 114, 124), 1.0)
    for s in GLYPHS['?']:
        cv.fill(s(1.0), BLUE)
    pics[4] = cv

    cv = Canvas(16, 16)  # extended protocol: a plus badge, upper right
    cv.body(disc(12.0, 4.0, 3.8), radial(light(BLUE, 0.5), BLUE, 11, 3, 4), dark(BLUE, 0.5), 0.9)
    cv.fill(line([(10.0, 4.0), (14.0, 4.0)], 1.3), WHITE)
    cv.fill(line([(12.0, 2.0), (12.0, 6.0)], 1.3), WHITE)
    pics[5] = cv

    cv = Canvas(16, 16)  # secure identification: a padlock, lower left
    cv.fill(arc(3.9, 10.6, 2.2, 180, 360, 2.2), dark(STEEL, 0.45))
    cv.fill(arc(3.9, 10.6, 2.2, 180, 360, 0.9), light(STEEL, 0.4))
    cv.body(box(0.4, 10.4, 7.4, 15.6, 1.0), linear((250, 216, 96), (206, 150, 30), 0, 10.4, 0, 15.6), (110, 80, 20), 0.9)
    cv.fill(line([(3.9, 12.2), (3.9, 13.6)], 1.2), (110, 80, 20))
    pics[6] = cv

    cv = Canvas(16, 16)  # bad guy: a red cross over the whole square
    cross = union(line([(2.6, 2.6), (13.4, 13.4)], 3.6), line([(13.4, 2.6), (2.6, 13.4)], 3.6))
    cv.body(cross, linear(light(RED, 0.3), dark(RED, 0.1), 0, 0, 16, 16), dark(RED, 0.5), 0.9)
    pics[7] = cv

    pics[8] = mark_star((170, 172, 176))
    pics[9] = mark_star((246, 200, 40))

    cv = Canvas(16, 16)  # upload: a small up arrow, upper right
    cv.body(arrow((12.0, 0.5), 4.6, 3.6, 1.5, 7.6, True), linear(light(GREEN, 0.4), GREEN, 0, 0, 0, 8),
            dark(GREEN, 0.55), 0.9)
    pics[10] = cv

    cv = Canvas(16, 16)  # friend
    person(cv, 6.6, 1.4, 1.3, BLUE)
    cv.body(heart(12.2, 11.6, 3.4), radial((255, 150, 150), (214, 40, 60), 11.4, 10.4, 4), (120, 20, 30), 0.9)
    pics[11] = cv

    pics[12] = badge(PURPLE, GLYPHS['P'])
    pics[13] = badge(ORANGE, GLYPHS['M'])
    pics[14] = badge(BROWN, GLYPHS['D'])
    pics[15] = tolvo_mark(16)
    pics[16] = badge((214, 170, 24), GLYPHS['L'])
    pics[17] = badge(STEEL, GLYPHS['S'])
    pics[18] = badge((196, 52, 90), GLYPHS['F'])
    pics[19] = badge((150, 150, 150), GLYPHS['?'])

    pics[20] = invalid_rating()
    for level in range(1, 5):
        pics[20 + level] = rating(level)

    cv = Canvas(16, 16)  # comment only / the log: a written page
    page(cv, 2.5, 1.0, 13.5, 15.0, 3.4, 4)
    pics[25] = cv

    cv = Canvas(16, 16)  # obfuscated connection: a small key, lower right
    key = union(disc(11.0, 11.0, 2.6),
                line([(12.6, 12.6), (15.0, 15.0)], 1.8),
                line([(14.0, 14.0), (15.4, 12.6)], 1.4))
    cv.body(key, linear((250, 216, 96), (200, 146, 30), 8, 8, 15, 15), (110, 80, 20), 0.9)
    cv.fill(disc(10.5, 10.5, 0.9), (110, 80, 20))
    pics[26] = cv
    return pics


def tolvo_mark(size):
    """The program's own mark: a teal disc holding a white "T" whose bar
    ends in two small nodes, joined below by an arc."""
    s = size / 16.0
    cv = Canvas(size, size)
    ring = disc(8 * s, 8 * s, 7.3 * s)
    cv.body(ring, radial(light(TEAL, 0.5), dark(TEAL, 0.15), 6 * s, 5 * s, 10 * s), dark(TEAL, 0.55), max(0.9, 0.9 * s))
    cv.fill(arc(8 * s, 7.2 * s, 4.6 * s, 20, 160, 0.9 * s), light(TEAL, 0.75), 0.8)
    cv.fill(line([(4.4 * s, 5.0 * s), (11.6 * s, 5.0 * s)], 1.9 * s), WHITE)
    cv.fill(line([(8 * s, 5.0 * s), (8 * s, 12.2 * s)], 1.9 * s), WHITE)
    for x in (4.1, 11.9):
        cv.body(disc(x * s, 5.0 * s, 1.45 * s), (255, 214, 90), dark(TEAL, 0.5), 0.6 * s)
    return cv


def transfer_pictures():
    return {0: transfer_arrows(RED, RED), 1: transfer_arrows(RED, GREEN),
            2: transfer_arrows(GREEN, RED), 3: transfer_arrows(GREEN, GREEN)}


def connection_pictures():
    pics = {}
    lower_left = box(0, 8, 8, 16)
    upper_right = box(8, 0, 16, 8)
    for index, c in enumerate([RED, YELLOW, YELLOW, GREEN]):
        cv = Canvas(16, 16)
        led = disc(3.9, 12.1, 3.7)
        cv.body(led, c, dark(c, 0.55), 0.9, clip=lower_left)
        cv.fill(disc(2.7, 10.8, 1.0), WHITE, 0.7)
        if index == 1:  # a low id: a dark bar across the mark
            cv.fill(line([(1.6, 14.3), (2.6, 14.3)], 0.9), dark(c, 0.55))
        pics[index] = cv
    for index, c in zip((4, 5, 6), (RED, YELLOW, GREEN)):
        cv = Canvas(16, 16)
        gem = polygon([(12.1, 0.2), (15.9, 3.9), (12.1, 7.7), (8.3, 3.9)])
        cv.body(gem, c, dark(c, 0.55), 0.9, clip=upper_right)
        cv.fill(disc(11.0, 2.7, 0.9), WHITE, 0.7)
        pics[index] = cv
    return pics


def list_pictures():
    pics = {}
    cv = Canvas(16, 16)
    cv.fill(box(0, 0, 16, 16), BLACK)
    pics[0] = cv

    cv = Canvas(16, 16)
    folder(cv, 0.8, 2.2, 15.2, 14.2)
    pics[1] = cv
    cv = Canvas(16, 16)  # a folder that holds shared folders below it
    folder(cv, 0.8, 2.2, 15.2, 14.2)
    cv.body(disc(11.6, 11.4, 3.6), radial(light(GREEN, 0.5), GREEN, 10.8, 10.4, 4), dark(GREEN, 0.5), 0.9)
    cv.fill(line([(10.0, 12.6), (11.8, 10.6), (13.4, 12.6)], 1.1), WHITE)
    cv.fill(line([(11.8, 10.8), (11.8, 13.6)], 1.1), WHITE)
    pics[2] = cv

    cv = Canvas(16, 16)  # a results tab
    page(cv, 1.5, 0.8, 11.5, 14.5, 3.0, 3)
    magnifier(cv, 9.5, 9.0, 3.3, (14.6, 14.6), 1.3)
    pics[3] = cv
    cv = Canvas(16, 16)  # the same, highlighted
    cv.fill(box(0, 0, 16, 16, 2.5), (255, 190, 60))
    cv.fill(box(1.2, 1.2, 14.8, 14.8, 1.8), (255, 246, 214))
    page(cv, 2.5, 1.8, 11.5, 13.8, 2.6, 3)
    magnifier(cv, 9.6, 8.8, 3.0, (13.6, 13.6), 1.2)
    pics[4] = cv

    cv = Canvas(16, 16)  # events: a bell
    bell = union(polygon([(1.8, 12.6), (3.6, 10.6), (4.2, 6.4), (5.6, 3.6), (10.4, 3.6), (11.8, 6.4), (12.4, 10.6),
                          (14.2, 12.6)]), disc(8, 5.8, 3.6))
    cv.fill(disc(8, 13.4, 2.0), (150, 104, 20))
    cv.body(bell, linear((255, 232, 130), (214, 150, 20), 3, 0, 13, 0), (120, 80, 10), 0.9)
    cv.fill(line([(5.2, 6.0), (4.8, 9.6)], 1.0), WHITE, 0.6)
    cv.fill(disc(8, 1.6, 1.3), (120, 80, 10))
    pics[5] = cv

    cv = Canvas(16, 16)  # a check in a disc
    cv.body(disc(8, 8, 7), radial(light(GREEN, 0.5), GREEN, 6, 5, 9), dark(GREEN, 0.5), 1.0)
    cv.fill(line([(4.6, 8.2), (7.0, 10.8), (11.4, 5.4)], 1.8), WHITE)
    pics[6] = cv
    cv = Canvas(16, 16)  # a cross in a disc
    cv.body(disc(8, 8, 7), radial(light(RED, 0.5), RED, 6, 5, 9), dark(RED, 0.5), 1.0)
    cv.fill(union(line([(5.3, 5.3), (10.7, 10.7)], 1.8), line([(10.7, 5.3), (5.3, 10.7)], 1.8)), WHITE)
    pics[7] = cv

    for index, up in ((8, False), (9, True)):
        cv = Canvas(13, 7)
        pts = [(1.0, 1.0), (12.0, 1.0), (6.5, 6.0)] if not up else [(1.0, 6.0), (12.0, 6.0), (6.5, 1.0)]
        cv.fill(outline(polygon([(x, y) for x, y in pts]), 1.1), (90, 90, 96))
        pics[index] = cv

    cv = Canvas(16, 16)  # statistics: bars and a trend line
    cv.fill(line([(1.2, 1.0), (1.2, 14.8), (15.0, 14.8)], 1.0), INK)
    bars(cv, 2.4, 3.0, 14.6, 14.3, [0.45, 0.75, 0.55, 0.95], [BLUE, GREEN, ORANGE, RED])
    pics[10] = cv

    cv = Canvas(16, 16)  # remote controls: a screen that is reached from afar
    cv.body(box(0.8, 4.0, 11.6, 12.0, 1.0), linear((70, 80, 100), (30, 36, 50), 0, 4, 0, 12), INK, 1.0)
    cv.fill(box(2.0, 5.2, 10.4, 10.8, 0.5), linear(light(SKY, 0.4), SKY, 0, 5, 0, 11))
    cv.fill(box(4.4, 12.0, 8.0, 13.6), INK)
    cv.fill(box(2.8, 13.4, 9.6, 15.0, 0.6), (100, 104, 114))
    for r in (2.4, 4.4):
        cv.fill(arc(11.8, 4.2, r, 270, 360, 1.1), GREEN)
    cv.fill(disc(11.8, 4.2, 0.9), GREEN)
    pics[11] = cv

    cv = Canvas(16, 16)  # core tweaks: a gear
    g = gear(8, 8, 7.8, 5.3, 6, 2.1)
    cv.body(g, radial((236, 240, 246), (128, 138, 152), 6, 5, 9), (60, 66, 80), 0.8)
    cv.fill(outline(disc(8, 8, 3.6), 0.8), (96, 104, 120), 0.7)
    pics[12] = cv

    cv = Canvas(16, 16)  # general: a list with ticks
    cv.body(box(1.2, 1.0, 14.8, 15.0, 1.4), linear(WHITE, PAPER, 0, 0, 0, 16), INK, 1.0)
    for k in range(3):
        y = 4.6 + k * 3.6
        cv.fill(line([(3.2, y - 0.2), (4.3, y + 0.9), (6.2, y - 1.3)], 1.1), GREEN)
        cv.fill(line([(7.6, y), (12.6, y)], 1.0), (120, 130, 150))
    pics[13] = cv

    cv = Canvas(16, 16)  # connection: two links of a chain
    for (cx, cy), c in (((5.6, 10.4), STEEL), ((10.4, 5.6), BLUE)):
        link = outline(box(cx - 4.6, cy - 2.6, cx + 4.6, cy + 2.6, 2.6), 2.4)
        rot = rotated(link, cx, cy, -45)
        cv.fill(grow(rot, 0.8), INK)
        cv.fill(rot, linear(light(c, 0.5), c, cx - 4, cy - 4, cx + 4, cy + 4))
    pics[14] = cv

    cv = Canvas(16, 16)  # servers: a rack
    for k in range(3):
        y0 = 1.2 + k * 4.8
        cv.body(box(2.2, y0, 13.8, y0 + 4.2, 0.9), linear((214, 220, 230), (140, 150, 166), 0, y0, 0, y0 + 4.2), INK,
                0.9)
        cv.fill(disc(11.2, y0 + 2.1, 0.9), GREEN if k != 1 else YELLOW)
        cv.fill(line([(4.2, y0 + 2.1), (8.2, y0 + 2.1)], 0.9), (70, 76, 90))
    pics[15] = cv

    cv = Canvas(16, 16)  # files: two pages
    page(cv, 4.8, 0.6, 14.6, 12.4, 2.8, 3, (232, 236, 246))
    page(cv, 1.4, 3.6, 11.2, 15.4, 2.8, 3)
    pics[16] = cv

    cv = Canvas(16, 16)  # directories: an open folder
    folder(cv, 0.8, 2.2, 15.2, 14.2, FOLDER, True)
    pics[17] = cv

    cv = Canvas(16, 16)  # a light bulb
    glass = union(disc(8, 6.4, 5.2), polygon([(5.2, 9.6), (10.8, 9.6), (10.0, 12.0), (6.0, 12.0)]))
    cv.body(glass, radial((255, 252, 210), (250, 200, 40), 6.6, 4.8, 7), (130, 96, 20), 0.9)
    cv.body(box(5.6, 11.6, 10.4, 15.4, 0.9), linear((200, 204, 212), (120, 126, 138), 0, 0, 16, 0), INK, 0.8)
    cv.fill(line([(6.0, 13.5), (10.0, 13.5)], 0.7), INK)
    pics[18] = cv

    cv = Canvas(16, 16)  # interface: a window with a title bar
    cv.body(box(0.8, 1.6, 15.2, 14.4, 1.4), WHITE, INK, 1.0)
    cv.fill(box(1.8, 2.6, 14.2, 5.4, 0.6), linear(BLUE, light(BLUE, 0.4), 0, 0, 16, 0))
    cv.fill(box(2.8, 7.0, 7.6, 12.6, 0.5), (216, 226, 240))
    for k, c in enumerate((RED, YELLOW, GREEN)):
        cv.fill(disc(10.2 + (k % 2) * 2.2, 8.2 + k * 1.9, 1.1), c)
    pics[19] = cv

    cv = Canvas(16, 16)  # sources dropping: a waste bin
    cv.body(polygon([(3.2, 4.6), (12.8, 4.6), (11.8, 15.2), (4.2, 15.2)]),
            linear((200, 206, 216), (120, 128, 142), 3, 0, 13, 0), INK, 0.9)
    for x in (6.0, 8.0, 10.0):
        cv.fill(line([(x, 6.8), (x - 0.15 * (x - 8.0), 13.2)], 0.8), (80, 88, 102))
    cv.body(box(1.8, 2.4, 14.2, 4.8, 0.8), linear((220, 224, 232), (150, 156, 170), 0, 2, 0, 5), INK, 0.9)
    cv.fill(box(6.0, 0.6, 10.0, 2.6, 0.6), INK)
    pics[20] = cv

    cv = Canvas(16, 16)  # online signature: a pen over a written line
    cv.fill(line([(0.8, 14.2), (2.8, 12.2), (4.4, 14.0), (6.4, 12.0), (8.0, 13.6), (10.6, 13.0)], 1.0), BLUE)
    pen = polygon([(4.2, 11.4), (12.6, 1.6), (15.0, 3.8), (6.4, 13.4), (3.6, 14.0)])
    cv.body(pen, linear((120, 70, 160), (70, 36, 110), 4, 4, 12, 12), INK, 0.9)
    cv.fill(polygon([(4.2, 11.4), (6.4, 13.4), (3.6, 14.0)]), (230, 210, 170))
    pics[21] = cv

    cv = Canvas(16, 16)  # security: a shield with a tick
    shield = polygon([(8.0, 0.8), (14.4, 3.0), (13.6, 9.4), (8.0, 15.3), (2.4, 9.4), (1.6, 3.0)])
    cv.body(shield, linear(light(BLUE, 0.45), dark(BLUE, 0.15), 0, 1, 0, 15), dark(BLUE, 0.55), 1.0)
    cv.fill(line([(4.8, 7.6), (7.2, 10.2), (11.4, 4.8)], 1.8), WHITE)
    pics[22] = cv

    cv = Canvas(16, 16)  # filters: a funnel
    funnel = polygon([(0.8, 1.6), (15.2, 1.6), (9.6, 8.4), (9.6, 14.6), (6.4, 13.0), (6.4, 8.4)])
    cv.body(funnel, linear(light(ORANGE, 0.45), ORANGE, 0, 0, 16, 0), dark(ORANGE, 0.55), 1.0)
    cv.fill(ellipse(8.0, 2.6, 6.2, 0.9), light(ORANGE, 0.7))
    pics[23] = cv

    cv = Canvas(16, 16)  # a key
    key = union(disc(5.0, 5.0, 4.0), line([(7.4, 7.4), (14.6, 14.6)], 2.2), line([(12.2, 12.2), (14.6, 9.8)], 1.8),
                line([(10.0, 10.0), (11.8, 8.2)], 1.6))
    cv.body(key, linear((252, 222, 110), (200, 146, 30), 0, 0, 16, 16), (110, 80, 20), 0.9)
    cv.fill(disc(4.2, 4.2, 1.3), (110, 80, 20))
    pics[24] = cv

    cv = Canvas(16, 16)  # debugging: a beetle
    legs = (70, 40, 30)
    for y, dx in ((6.6, 2.2), (9.4, 2.6), (12.2, 2.2)):
        cv.fill(line([(8 - 3.4, y), (8 - 3.4 - dx, y - 1.0)], 0.9), legs)
        cv.fill(line([(8 + 3.4, y), (8 + 3.4 + dx, y - 1.0)], 0.9), legs)
    cv.fill(line([(6.8, 3.0), (5.0, 0.8)], 0.8), legs)
    cv.fill(line([(9.2, 3.0), (11.0, 0.8)], 0.8), legs)
    cv.body(ellipse(8, 9.6, 4.4, 5.6), radial((250, 110, 90), (180, 30, 20), 6.6, 7.4, 6), legs, 0.9)
    cv.body(disc(8, 4.0, 2.4), (60, 40, 34), legs, 0.6)
    cv.fill(line([(8, 5.4), (8, 15.0)], 0.8), legs)
    for x, y in ((6.2, 8.6), (9.8, 8.6), (6.4, 12.0), (9.6, 12.0)):
        cv.fill(disc(x, y, 0.85), (40, 24, 20))
    pics[25] = cv

    cv = Canvas(16, 16)  # the I2P router: a box with two antennas
    cv.fill(line([(3.6, 9.0), (2.2, 1.2)], 1.1), INK)
    cv.fill(line([(12.4, 9.0), (13.8, 1.2)], 1.1), INK)
    cv.fill(disc(2.2, 1.4, 1.0), INK)
    cv.fill(disc(13.8, 1.4, 1.0), INK)
    cv.body(box(0.6, 8.2, 15.4, 14.6, 1.6), linear((118, 96, 170), (64, 48, 110), 0, 8, 0, 15), INK, 0.9)
    for k, c in enumerate((GREEN, GREEN, YELLOW, GREEN)):
        cv.fill(disc(3.4 + k * 2.5, 11.4, 0.9), c)
    pics[26] = cv
    return pics


def rotated(shape, cx, cy, degrees):
    a = math.radians(degrees)
    ca, sa = math.cos(a), math.sin(a)

    def f(x, y):
        dx, dy = x - cx, y - cy
        return shape(cx + dx * ca - dy * sa, cy + dx * sa + dy * ca)
    return f


def connect_pictures():
    pics = {}
    for index, connect in ((0, True), (1, False)):
        cv = Canvas(32, 32)
        globe(cv, 14.0, 14.0, 12.6)
        c = GREEN if connect else RED
        badge_ = disc(23.4, 23.4, 7.8)
        cv.body(badge_, radial(light(c, 0.5), c, 21.4, 21.0, 9), dark(c, 0.55), 1.2)
        if connect:  # a plug's prongs going in
            cv.fill(line([(19.6, 23.6), (22.8, 26.6), (27.4, 20.2)], 2.6), WHITE)
        else:
            cv.fill(union(line([(20.4, 20.4), (26.4, 26.4)], 2.6), line([(26.4, 20.4), (20.4, 26.4)], 2.6)), WHITE)
        pics[index] = cv
    # connecting: an hourglass in three colours
    cv = Canvas(32, 32)
    glass = polygon([(7.0, 3.5), (25.0, 3.5), (25.0, 6.0), (17.6, 16.0), (25.0, 26.0), (25.0, 28.5), (7.0, 28.5),
                     (7.0, 26.0), (14.4, 16.0), (7.0, 6.0)])
    cv.fill(glass, INK)
    cv.fill(grow(glass, -1.6), (250, 246, 228))
    cv.fill(polygon([(11.2, 8.2), (20.8, 8.2), (16.0, 14.6)]), YELLOW)
    cv.fill(polygon([(9.6, 26.2), (22.4, 26.2), (22.4, 25.6), (16.0, 19.6), (9.6, 25.6)]), YELLOW)
    cv.fill(line([(16.0, 15.0), (16.0, 21.0)], 1.2), YELLOW)
    cv.fill(box(4.5, 1.5, 27.5, 4.5, 1.2), INK)
    cv.fill(box(4.5, 27.5, 27.5, 30.5, 1.2), INK)
    pics[2] = cv
    return pics


def panel_pictures(client):
    pics = {}
    pics[3] = client[25]

    cv = Canvas(16, 16)  # users
    person(cv, 10.6, 0.3, 1.05, (90, 150, 90))
    person(cv, 6.2, 2.6, 1.15, BLUE)
    pics[4] = cv

    pics[10] = chevrons(False)
    pics[11] = chevrons(True)

    cv = Canvas(16, 16)  # the ground of the connection marks: a globe
    globe(cv, 8, 8, 7.3)
    pics[13] = cv

    pics[14] = client[11]

    cv = Canvas(16, 16)  # messages
    cv.body(bubble(0.8, 1.4, 15.2, 11.2), linear(WHITE, (220, 232, 248), 0, 1, 0, 11), (70, 90, 130), 1.0)
    for k, w in enumerate((9.0, 6.0)):
        cv.fill(line([(3.6, 4.6 + k * 3.0), (3.6 + w, 4.6 + k * 3.0)], 1.0), (110, 130, 170))
    pics[15] = cv

    cv = Canvas(18, 19)  # clear completed: a green tick
    tick = line([(2.6, 10.4), (7.0, 15.2), (15.6, 3.6)], 4.2)
    cv.fill(grow(tick, 0.9), dark(GREEN, 0.5))
    cv.fill(tick, linear(light(GREEN, 0.5), GREEN, 0, 3, 0, 16))
    pics[17] = cv

    cv = Canvas(22, 20)  # reload: two circular arrows
    for a0, a1, head in ((200, 330, 0), (20, 150, 1)):
        ring = arc(11, 10, 6.6, a0, a1, 2.8)
        cv.fill(grow(ring, 0.8), dark(GREEN, 0.5))
        cv.fill(ring, linear(light(GREEN, 0.45), GREEN, 4, 4, 18, 16))
        a = math.radians(a1)
        px, py = 11 + 6.6 * math.cos(a), 10 + 6.6 * math.sin(a)
        tx, ty = -math.sin(a), math.cos(a)  # direction of travel
        nx, ny = math.cos(a), math.sin(a)
        tri = polygon([(px + tx * 4.2, py + ty * 4.2), (px + nx * 3.8, py + ny * 3.8), (px - nx * 3.8, py - ny * 3.8)])
        cv.fill(grow(tri, 0.8), dark(GREEN, 0.5))
        cv.fill(tri, GREEN)
    pics[18] = cv

    cv = Canvas(32, 32)  # networks: nodes joined to a server
    nodes = [(6.0, 7.0), (26.0, 7.5), (6.5, 25.5), (26.0, 25.0)]
    for x, y in nodes:
        cv.fill(line([(x, y), (16, 16)], 2.6), INK)
        cv.fill(line([(x, y), (16, 16)], 1.0), light(STEEL, 0.5))
    cv.fill(line([nodes[0], nodes[1]], 1.4), STEEL, 0.8)
    cv.fill(line([nodes[2], nodes[3]], 1.4), STEEL, 0.8)
    for (x, y), c in zip(nodes, (GREEN, ORANGE, PURPLE, TEAL)):
        cv.body(disc(x, y, 4.4), radial(light(c, 0.55), c, x - 1.2, y - 1.4, 5), dark(c, 0.55), 1.1)
    globe(cv, 16, 16, 8.2)
    pics[20] = cv

    cv = Canvas(32, 32)  # transfers: an arrow into a tray
    tray = polygon([(2.5, 19.0), (8.5, 19.0), (11.0, 23.0), (21.0, 23.0), (23.5, 19.0), (29.5, 19.0), (29.5, 29.5),
                    (2.5, 29.5)])
    cv.body(tray, linear((214, 220, 232), (130, 140, 160), 0, 19, 0, 30), INK, 1.2)
    down = arrow((16.0, 24.5), 13.5, 8.4, 3.6, 1.5, False)
    cv.body(down, linear(light(GREEN, 0.45), dark(GREEN, 0.1), 8, 0, 24, 0), dark(GREEN, 0.55), 1.2)
    pics[21] = cv

    cv = Canvas(32, 32)  # search: a magnifying glass
    magnifier(cv, 12.5, 12.5, 9.6, (28.5, 28.5), 2.6)
    pics[22] = cv

    cv = Canvas(32, 32)  # shared files: a folder handing out a page
    folder(cv, 1.5, 7.0, 26.0, 28.5)
    page(cv, 14.0, 2.0, 29.5, 21.0, 4.0, 4)
    cv.body(disc(24.0, 24.5, 6.0), radial(light(BLUE, 0.5), BLUE, 22.5, 23, 7), dark(BLUE, 0.55), 1.1)
    cv.fill(line([(20.8, 26.6), (24.0, 22.4), (27.2, 26.6)], 1.8), WHITE)
    pics[23] = cv

    def two_bubbles(front, back):
        cv = Canvas(32, 32)
        cv.body(bubble(11.0, 2.5, 30.5, 17.5, False, 5.0), linear(light(back, 0.7), light(back, 0.35), 0, 2, 0, 18),
                dark(back, 0.45), 1.2)
        cv.body(bubble(1.5, 10.5, 22.5, 26.0, True, 5.0), linear(light(front, 0.8), light(front, 0.4), 0, 10, 0, 26),
                dark(front, 0.5), 1.2)
        for k, w in enumerate((13.0, 9.0)):
            cv.fill(line([(6.0, 15.6 + k * 4.0), (6.0 + w, 15.6 + k * 4.0)], 1.6), dark(front, 0.35))
        return cv
    pics[24] = two_bubbles(SKY, (120, 190, 120))
    cv = two_bubbles((250, 170, 40), (250, 120, 60))  # the messages tool while a message waits
    cv.body(disc(25.0, 24.5, 6.2), radial((255, 120, 100), (210, 30, 30), 23.5, 23, 7), (110, 10, 10), 1.1)
    cv.fill(line([(25.0, 20.6), (25.0, 25.0)], 2.0), WHITE)
    cv.fill(disc(25.0, 27.8, 1.2), WHITE)
    pics[33] = cv

    cv = Canvas(32, 32)  # statistics: bars with a graph line
    cv.body(box(1.5, 2.5, 30.5, 29.5, 2.5), linear(WHITE, (226, 232, 242), 0, 2, 0, 30), INK, 1.2)
    bars(cv, 4.5, 9.5, 27.5, 26.5, [0.35, 0.6, 0.45, 0.85, 0.7], [BLUE, SKY])
    cv.fill(line([(5.5, 20.0), (10.5, 14.0), (15.0, 17.0), (20.5, 8.0), (26.5, 11.0)], 2.4), WHITE)
    cv.fill(line([(5.5, 20.0), (10.5, 14.0), (15.0, 17.0), (20.5, 8.0), (26.5, 11.0)], 1.4), RED)
    pics[25] = cv

    cv = Canvas(32, 32)  # preferences: two gears
    big = gear(12.5, 12.5, 11.5, 8.6, 10, 3.4)
    cv.body(big, radial((232, 236, 242), (120, 132, 150), 10, 9, 14), (56, 62, 76), 1.2)
    small = gear(24.5, 24.5, 7.0, 5.0, 8, 2.0)
    cv.body(small, radial((255, 226, 150), (210, 150, 40), 22.5, 22.5, 8), (110, 76, 16), 1.1)
    pics[26] = cv

    cv = Canvas(32, 32)  # eD2k and Kad information
    pics[28] = info_disc(16)

    pics[29] = info_disc(32)

    cv = Canvas(16, 16)  # fetch from an address: a globe and an arrow
    globe(cv, 7.0, 7.0, 6.4)
    down = arrow((12.2, 15.6), 11.6, 3.6, 1.5, 7.0, False)
    cv.body(down, linear(light(GREEN, 0.45), GREEN, 9, 0, 15, 0), dark(GREEN, 0.55), 0.9)
    pics[30] = cv

    cv = Canvas(15, 15)  # the status text: a note that pops up
    cv.fill(box(0, 0, 15, 15), linear((246, 244, 240), (214, 210, 204), 0, 0, 0, 15))
    note = bubble(1.0, 1.5, 14.0, 11.5, True, 2.6)
    cv.body(note, RED, dark(RED, 0.55), 1.0)
    cv.fill(box(2.6, 2.7, 12.4, 4.6, 1.0), light(RED, 0.35))
    pics[31] = cv

    cv = Canvas(32, 32)  # import: a box and an arrow going in
    lid = polygon([(3.0, 14.0), (29.0, 14.0), (27.0, 18.0), (5.0, 18.0)])
    crate = box(5.0, 16.0, 27.0, 30.0, 1.5)
    cv.body(crate, linear((226, 180, 110), (176, 124, 60), 0, 16, 0, 30), (100, 66, 24), 1.2)
    cv.body(lid, (240, 200, 130), (100, 66, 24), 1.2)
    cv.fill(line([(10.0, 21.0), (22.0, 21.0)], 1.4), (120, 80, 30))
    down = arrow((16.0, 20.5), 10.5, 7.4, 3.0, 1.0, False)
    cv.body(down, linear(light(BLUE, 0.45), BLUE, 8, 0, 24, 0), dark(BLUE, 0.55), 1.2)
    pics[32] = cv
    return pics


def info_disc(size):
    s = size / 16.0
    cv = Canvas(size, size)
    ball = disc(8 * s, 8 * s, 7.3 * s)
    cv.body(ball, radial(light(BLUE, 0.55), dark(BLUE, 0.1), 6 * s, 5 * s, 10 * s), dark(BLUE, 0.55), max(0.9, 0.8 * s))
    cv.fill(ellipse(7 * s, 4 * s, 3.6 * s, 1.8 * s), WHITE, 0.3)
    cv.fill(disc(8 * s, 4.6 * s, 1.25 * s), WHITE)
    cv.fill(line([(6.6 * s, 7.2 * s), (8.2 * s, 7.2 * s), (8.2 * s, 11.8 * s)], 1.9 * s), WHITE)
    cv.fill(line([(6.4 * s, 11.9 * s), (10.0 * s, 11.9 * s)], 1.5 * s), WHITE)
    return cv


def chat_tab_picture():
    cv = Canvas(16, 16)
    cv.body(bubble(0.6, 1.2, 15.4, 11.6, True, 4.0), radial(WHITE, (150, 196, 240), 5.0, 3.5, 12.0),
            (50, 90, 150), 1.0)
    for k in range(3):
        cv.fill(disc(4.6 + k * 3.4, 6.6, 1.15), linear((60, 100, 170), (30, 60, 120), 0, 5, 0, 8))
    return cv


def sort_arrow(up, twice):
    """Hollow triangles plotted pixel by pixel (no smoothing), the edges
    that face the light white and the others grey."""
    cv = Canvas(16, 16)
    grey, white = (128, 128, 128), (255, 255, 255)

    def plot_line(x0, y0, x1, y1, c):
        dx, dy = abs(x1 - x0), -abs(y1 - y0)
        sx, sy = (1 if x0 < x1 else -1), (1 if y0 < y1 else -1)
        err = dx + dy
        while True:
            cv.plot(x0, y0, c)
            if x0 == x1 and y0 == y1:
                break
            e2 = 2 * err
            if e2 >= dy:
                err += dy
                x0 += sx
            if e2 <= dx:
                err += dx
                y0 += sy

    def triangle(tip, base):
        h = abs(base - tip)
        plot_line(7, tip, 7 - h, base, grey)
        plot_line(8, tip, 8 + h, base, white)
        plot_line(7 - h, base, 8 + h, base, white if up else grey)

    if twice:
        for tip, base in (((2, 5), (8, 11)) if up else ((5, 2), (11, 8))):
            triangle(tip, base)
    else:
        triangle(*((4, 10) if up else (10, 4)))
    return cv


# ---------------------------------------------------------------- storage

XPM_CHARS = ".#abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+@$%&*=-;:>,<'~^/|!()[]{}_`?"


def quantize(rows, limit):
    """At most `limit` colours: the colours are split into boxes by the
    median of their widest channel, each box shown by its most frequent
    colour, so that flat areas keep their exact colour."""
    counts = {}
    for row in rows:
        for c in row:
            if c is not None:
                counts[c] = counts.get(c, 0) + 1
    colours = sorted(counts)
    if len(colours) <= limit:
        return rows
    boxes = [colours]
    while len(boxes) < limit:
        best, best_range, best_channel = None, -1, 0
        for k, b in enumerate(boxes):
            if len(b) < 2:
                continue
            for ch in range(3):
                span = max(c[ch] for c in b) - min(c[ch] for c in b)
                if span > best_range:
                    best, best_range, best_channel = k, span, ch
        if best is None:
            break
        b = sorted(boxes.pop(best), key=lambda c: (c[best_channel], c))
        half = len(b) // 2
        boxes[best:best] = [b[:half], b[half:]]
    mapping = {}
    for b in boxes:
        rep = max(b, key=lambda c: (counts[c], c))
        for c in b:
            mapping[c] = rep
    return [[None if c is None else mapping[c] for c in row] for row in rows]


def to_xpm(rows, limit=len(XPM_CHARS), exact_colours=None):
    transparent = any(c is None for row in rows for c in row)
    if exact_colours is not None:
        limit = exact_colours
    rows = quantize(rows, limit - (1 if transparent else 0))
    colours = sorted({c for row in rows for c in row if c is not None})
    if exact_colours is not None:
        assert len(colours) + (1 if transparent else 0) == exact_colours, (len(colours), exact_colours)
    keys = {c: XPM_CHARS[k] for k, c in enumerate(colours)}
    height, width = len(rows), len(rows[0])
    lines = ['%d %d %d 1' % (width, height, len(colours) + (1 if transparent else 0))]
    if transparent:
        lines.append('  c None')
    for c in colours:
        lines.append('%s c #%02X%02X%02X' % (keys[c], c[0], c[1], c[2]))
    for row in rows:
        lines.append(''.join(' ' if c is None else keys[c] for c in row))
    return lines


def to_raw(rows, mask):
    out = bytearray()
    for row in rows:
        for c in row:
            if c is None:
                c = mask
            elif c == mask:
                # an opaque pixel may never read as the mask colour
                c = (c[0], c[1], c[2] + (1 if c[2] < 255 else -1))
            out.extend(c)
    return bytes(out)


# (provider, index) -> (storage, canvas, options)
def pictures():
    client = client_pictures()
    lists = list_pictures()
    connect = connect_pictures()
    panel = panel_pictures(client)
    transfer = transfer_pictures()
    connection = connection_pictures()

    table = []
    client_xpm = {4, 5, 6, 7, 8, 10, 18, 20, 21, 22, 23, 24, 26}
    for i in range(27):
        table.append(('Client', i, 'xpm' if i in client_xpm else 'raw', client[i], {}))
    for i in range(4):
        table.append(('Transfer', i, 'xpm', transfer[i], {}))
    for i in range(7):
        table.append(('Connection', i, 'xpm', connection[i], {}))
    list_xpm = {0, 3, 4, 8, 9}
    for i in range(27):
        opts = {}
        if i == 0:
            opts = {'ground': BLACK, 'exact_colours': 1}
        if i in (1, 2, 22, 23, 24, 25, 26):
            opts['mask'] = MASK_LIGHT
        table.append(('List', i, 'xpm' if i in list_xpm else 'raw', lists[i], opts))
    table.append(('Connect', 0, 'raw', connect[0], {}))
    table.append(('Connect', 1, 'raw', connect[1], {}))
    table.append(('Connect', 2, 'xpm', connect[2], {'exact_colours': 4}))
    panel_xpm = {5, 17, 31}
    for i in sorted(set(panel) | {5}):
        if i == 5:
            table.append(('Panel', 5, 'xpm', transfer[0], {}))
            continue
        opts = {'ground': (214, 210, 204)} if i == 31 else {}
        table.append(('Panel', i, 'xpm' if i in panel_xpm else 'raw', panel[i], opts))
    table.append(('ChatTab', 0, 'xpm', chat_tab_picture(), {'exact_colours': 59}))
    for i, (up, twice) in enumerate(((False, False), (True, False), (False, True), (True, True))):
        table.append(('SortArrow', i, 'xpm', sort_arrow(up, twice), {}))
    table.append(('WindowIcon', 0, 'raw', tolvo_mark(32), {}))
    return table


# pictures that are one array for two providers
SHARED = {('Panel', 3): ('Client', 25), ('Panel', 14): ('Client', 11), ('Panel', 5): ('Transfer', 0)}


def check_contract(encoded):
    """The rules other code relies on, checked on the finished pictures."""
    def rows_of(key):
        return encoded[key]['rows']

    # The transfer arrows and connection marks have flat colours at the
    # points the status tests sample: lower left (3, 12), upper right (12, 3).
    for i in range(4):
        r = rows_of(('Transfer', i))
        assert r[12][3] == (GREEN if i & 1 else RED), ('Transfer', i, r[12][3])
        assert r[3][12] == (GREEN if i & 2 else RED), ('Transfer', i, r[3][12])
    colours = [RED, YELLOW, YELLOW, GREEN, RED, YELLOW, GREEN]
    masks = {}
    for i in range(7):
        r = rows_of(('Connection', i))
        x, y = (3, 12) if i < 4 else (12, 3)
        assert r[y][x] == colours[i], ('Connection', i, r[y][x])
        opaque = frozenset((xx, yy) for yy in range(16) for xx in range(16) if r[yy][xx] is not None)
        for xx, yy in opaque:
            assert (xx < 8 and yy >= 8) if i < 4 else (xx >= 8 and yy < 8), ('Connection', i, xx, yy)
        masks.setdefault(i < 4, set()).add(opaque)
    assert all(len(m) == 1 for m in masks.values()), 'marks of one kind differ in shape'
    # The status-text button's middle is its flat red-brown.
    r = rows_of(('Panel', 31))
    for y in range(6, 10):
        for x in range(6, 10):
            assert r[y][x] == RED, ('Panel', 31, x, y, r[y][x])
    assert all(c is not None for row in r for c in row)
    assert all(c == BLACK for row in rows_of(('List', 0)) for c in row)
    # The sort arrows hold only their grey and white.
    for i in range(4):
        assert {c for row in rows_of(('SortArrow', i)) for c in row} == {None, (128, 128, 128), WHITE}


def c_name(provider, index):
    return '%s%d' % (provider, index)


def encode(table):
    encoded = {}
    for provider, index, storage, canvas, opts in table:
        rows = canvas.rows(ground=opts.get('ground'))
        item = {'provider': provider, 'index': index, 'storage': storage, 'width': canvas.width,
                'height': canvas.height, 'mask': opts.get('mask', MASK)}
        if storage == 'xpm':
            lines = to_xpm(rows, exact_colours=opts.get('exact_colours'))
            item['xpm'] = lines
            item['rows'] = xpm_rows(lines)
        else:
            item['raw'] = to_raw(rows, item['mask'])
            item['rows'] = [[None if c is None else (c if c != item['mask'] else None) for c in row]
                            for row in (raw_rows(item['raw'], canvas.width, canvas.height, item['mask']))]
        encoded[(provider, index)] = item
    return encoded


def xpm_rows(lines):
    width, height, ncolours, _ = (int(v) for v in lines[0].split())
    palette = {}
    for spec in lines[1:1 + ncolours]:
        key, _, value = spec[0], spec[1:3], spec[4:]
        palette[key] = None if value == 'None' else tuple(int(value[k:k + 2], 16) for k in (1, 3, 5))
    return [[palette[ch] for ch in row] for row in lines[1 + ncolours:]]


def raw_rows(data, width, height, mask):
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            o = (y * width + x) * 3
            c = tuple(data[o:o + 3])
            row.append(None if c == mask else c)
        rows.append(row)
    return rows


PROVIDERS = [('Client', 'ClientStateArt'), ('Transfer', 'TransferArrowArt'), ('Connection', 'ConnectionStatusArt'),
             ('List', 'ListIconArt'), ('Connect', 'ConnectButtonArt'), ('Panel', 'PanelIconArt'),
             ('ChatTab', 'ChatTabArt'), ('SortArrow', 'SortArrowArt'), ('WindowIcon', 'WindowIconArt')]


def c_source(encoded):
    out = ['// The embedded pictures, drawn by draw_images.py beside this file.',
           '// Generated: run "python3 draw_images.py" to rebuild, never edit by hand.',
           '// Included by Images.cpp inside its anonymous namespace.', '']
    for key in sorted(encoded, key=lambda k: ([p for p, _ in PROVIDERS].index(k[0]), k[1])):
        item = encoded[key]
        if key in SHARED:
            continue
        name = c_name(*key)
        if item['storage'] == 'raw':
            data = item['raw']
            out.append('const unsigned char %sPixels[%d] = {' % (name, len(data)))
            for o in range(0, len(data), 24):
                out.append('\t' + ', '.join('0x%02x' % b for b in data[o:o + 24]) + ',')
            out.append('};')
        else:
            out.append('const char* const %sXpm[] = {' % name)
            for text in item['xpm']:
                out.append('\t"%s",' % text)
            out.append('};')
        out.append('')
    for provider, table_name in PROVIDERS:
        out.append('const StoredPicture %s[] = {' % table_name)
        for key in sorted(k for k in encoded if k[0] == provider):
            item = encoded[key]
            source = c_name(*SHARED.get(key, key))
            if item['storage'] == 'raw':
                mask = item['mask']
                out.append('\t{%d, %d, %d, %sPixels, nullptr, {%d, %d, %d}},' % (
                    key[1], item['width'], item['height'], source, mask[0], mask[1], mask[2]))
            else:
                out.append('\t{%d, %d, %d, nullptr, %sXpm, {0, 0, 0}},' % (key[1], item['width'], item['height'], source))
        out.append('};')
        out.append('')
    return '\n'.join(out)


# ---------------------------------------------------------------- PNG sheet

def write_png(path, width, height, rgb_rows):
    raw = b''.join(b'\x00' + bytes(v for px in row for v in px) for row in rgb_rows)

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0))
                + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


def contact_sheet(path, encoded, zoom=4):
    cell = 34 * zoom
    keys = sorted(encoded, key=lambda k: ([p for p, _ in PROVIDERS].index(k[0]), k[1]))
    per_row = 12
    rows_n = (len(keys) + per_row - 1) // per_row
    width, height = per_row * cell, rows_n * cell
    canvas = [[(246, 245, 244)] * width for _ in range(height)]
    for n, key in enumerate(keys):
        item = encoded[key]
        ox, oy = (n % per_row) * cell + zoom, (n // per_row) * cell + zoom
        for y, row in enumerate(item['rows']):
            for x, c in enumerate(row):
                if c is None:
                    c = (255, 0, 255) if (x + y) % 2 else (246, 245, 244)
                for dy in range(zoom):
                    line_ = canvas[oy + y * zoom + dy]
                    for dx in range(zoom):
                        line_[ox + x * zoom + dx] = c
    write_png(path, width, height, canvas)


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    target = os.path.join(here, 'ImageArt.inc')
    encoded = encode(pictures())
    check_contract(encoded)
    text = c_source(encoded) + '\n'
    if '--sheet' in argv:
        contact_sheet(argv[argv.index('--sheet') + 1], encoded)
    if '--check' in argv:
        with open(target) as f:
            if f.read() != text:
                sys.stderr.write('ImageArt.inc is not what draw_images.py draws\n')
                return 1
        return 0
    with open(target, 'w') as f:
        f.write(text)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
