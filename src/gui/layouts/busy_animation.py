#!/usr/bin/env python3
"""Draws the busy animation of the HTTP download dialog and writes it as an
animated GIF89a, embedded in the program as the bytes of BusyAnimation.inc.

The picture: a row of nine dots on a 114x40 transparent screen, over which a
bright dot runs back and forth with a fading tail. Every frame covers the
whole screen, so a frame's image is the whole picture.

  busy_animation.py                 writes BusyAnimation.inc beside itself
  busy_animation.py --gif FILE      writes the GIF file
  busy_animation.py --check FILE    exit status 1 when FILE (an .inc) differs
"""

import os
import sys

WIDTH = 114
HEIGHT = 40
DOTS = 9
DOT_RADIUS = 4.5
DOT_SPACING = 12
# Centiseconds per frame.
DELAY = 7

# Palette index 0 is the transparent ground; 1 the resting dots; 2 to 5 the
# tail, dim to bright; 6 the running dot; 7 its rim.
PALETTE = [
    (255, 255, 255),
    (200, 205, 215),
    (170, 190, 225),
    (130, 165, 225),
    (90, 140, 225),
    (55, 115, 220),
    (25, 90, 210),
    (15, 55, 140),
]
COLOUR_BITS = 3  # 2 ** 3 palette entries


def frame_pixels(head, direction):
    """The indexes of one frame: the running dot at position head, its tail
    behind it (direction +1 runs right)."""
    levels = [1] * DOTS
    for step, level in enumerate((5, 4, 3, 2)):
        at = head - direction * (step + 1)
        if 0 <= at < DOTS:
            levels[at] = max(levels[at], level)
    levels[head] = 6
    first_x = (WIDTH - (DOTS - 1) * DOT_SPACING) / 2.0
    centre_y = HEIGHT / 2.0
    pixels = bytearray(WIDTH * HEIGHT)
    for dot in range(DOTS):
        cx = first_x + dot * DOT_SPACING
        radius = DOT_RADIUS + (1.5 if dot == head else 0.0)
        for y in range(HEIGHT):
            for x in range(WIDTH):
                dx = x + 0.5 - cx
                dy = y + 0.5 - centre_y
                distance = (dx * dx + dy * dy) ** 0.5
                if distance <= radius:
                    index = levels[dot]
                    if dot == head and distance > radius - 1.0:
                        index = 7
                    pixels[y * WIDTH + x] = index
    return bytes(pixels)


def frames():
    """Back and forth: right from the first dot to the last, then left."""
    result = []
    for head in range(DOTS):
        result.append(frame_pixels(head, 1))
    for head in range(DOTS - 2, 0, -1):
        result.append(frame_pixels(head, -1))
    return result


def lzw(pixels, min_code_size):
    """GIF's variable-length LZW, codes packed from the low bit."""
    clear = 1 << min_code_size
    end = clear + 1
    out = bytearray()
    bits = 0
    nbits = 0
    code_size = min_code_size + 1

    def put(code):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += code_size
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8

    def reset():
        return {bytes([i]): i for i in range(clear)}, end + 1

    table, next_code = reset()
    put(clear)
    prefix = b""
    for value in pixels:
        candidate = prefix + bytes([value])
        if candidate in table:
            prefix = candidate
            continue
        put(table[prefix])
        if next_code < 4096:
            table[candidate] = next_code
            next_code += 1
            if next_code > (1 << code_size) and code_size < 12:
                code_size += 1
        else:
            put(clear)
            table, next_code = reset()
            code_size = min_code_size + 1
        prefix = bytes([value])
    if prefix:
        put(table[prefix])
    put(end)
    if nbits:
        out.append(bits & 0xFF)
    return bytes(out)


def sub_blocks(data):
    out = bytearray()
    for at in range(0, len(data), 255):
        chunk = data[at:at + 255]
        out.append(len(chunk))
        out += chunk
    out.append(0)
    return bytes(out)


def gif():
    out = bytearray(b"GIF89a")
    out += WIDTH.to_bytes(2, "little") + HEIGHT.to_bytes(2, "little")
    # Global colour table, 8 bits of colour resolution, table size 2^3.
    out.append(0x80 | 0x70 | (COLOUR_BITS - 1))
    out.append(0)  # background colour index
    out.append(0)  # no aspect ratio
    for red, green, blue in PALETTE:
        out += bytes((red, green, blue))
    # Loop for ever.
    out += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"
    min_code_size = max(2, COLOUR_BITS)
    for pixels in frames():
        # Graphic control: restore to background, transparent index 0.
        out += b"\x21\xF9\x04" + bytes((0x08 | 0x01,)) + DELAY.to_bytes(2, "little") + b"\x00\x00"
        out += b"\x2C" + (0).to_bytes(2, "little") + (0).to_bytes(2, "little")
        out += WIDTH.to_bytes(2, "little") + HEIGHT.to_bytes(2, "little") + b"\x00"
        out.append(min_code_size)
        out += sub_blocks(lzw(pixels, min_code_size))
    out.append(0x3B)
    return bytes(out)


def as_include(data):
    lines = [
        "// The busy animation (animated GIF89a, 114x40), as drawn by",
        "// busy_animation.py beside this file. Do not edit: run the script.",
    ]
    for at in range(0, len(data), 16):
        lines.append(", ".join("0x%02x" % b for b in data[at:at + 16]) + ",")
    return "\n".join(lines) + "\n"


def main(argv):
    data = gif()
    if len(argv) == 3 and argv[1] == "--gif":
        with open(argv[2], "wb") as handle:
            handle.write(data)
        return 0
    if len(argv) == 3 and argv[1] == "--check":
        with open(argv[2], "r", encoding="ascii") as handle:
            same = handle.read() == as_include(data)
        if not same:
            sys.stderr.write("%s is not what busy_animation.py draws\n" % argv[2])
        return 0 if same else 1
    if len(argv) != 1:
        sys.stderr.write(__doc__)
        return 2
    target = os.path.join(os.path.dirname(os.path.abspath(__file__)), "BusyAnimation.inc")
    with open(target, "w", encoding="ascii") as handle:
        handle.write(as_include(data))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
