#!/usr/bin/env python3
"""Whether the marks above Vietnamese capitals were drawn whole: each widget's text as it is on
the screen against the same text drawn by the same font at the same size into an image.

    ink_marks.py SCREEN REPORT OUT_DIR [--fonts DIR] WIDGET=PART ...

SCREEN is a screenshot of the whole screen (any format ImageMagick reads), REPORT the program's
layout report (MORVENTA_LAYOUT_REPORT), which says where each widget is on the screen ("place"),
its text ("whole|CUT <widget> ..."), the font the system drew it with ("drawn"), the scale and the
logical dpi ("window"). WIDGET is a widget of the report ("pushButton_38", "tableWidget[0]" for a
column title, "label_2"); PART a piece of its text that must be there ("KẾT NỐI").

The reference is drawn by ImageMagick (/usr/bin/convert) with the font file of that family and
weight: from DIR (the package's bin/fonts) when one there has the family, else the one that
fontconfig gives for it (under Wine, whose prefix brings no fonts, the system's fonts are what
Windows programs get). For both images the script finds the ink (pixels nearer to the text's
colour than to the background's), drops the widget's frame (lines across most of the crop, the
rounded corners), then measures the band above the capitals: from the top of the ink to the
capitals' top (the row where the ink of most columns begins: most letters are capitals without
a mark). The upper mark of a stacked pair ("Ế": circumflex, then acute above it) is the top of
that band; when it is lost, the band is about half as high. A widget passes when its band is at
least the reference's less one pixel (anti-aliasing and hinting differ between the two). A font without a glyph for
every letter of the text fails at once: Windows then draws those letters in another font, whose
marks need not fit the line.

Prints one line per widget ("ok: ..." or "LOST: ...") and saves the crop and the reference
side by side as OUT_DIR/marks-<widget>.png; exits 1 when any is lost or cannot be measured.
"""

import argparse
import os
import re
import subprocess
import sys

CONVERT = "/usr/bin/convert"


def read_gray(args):
    """Runs convert ARGS... and reads its plain PGM output: (width, height, rows of 0..255)."""
    out = subprocess.run([CONVERT, *args, "-colorspace", "Gray", "-depth", "8", "-compress", "none",
                          "pgm:-"], check=True, capture_output=True).stdout.decode("ascii")
    tokens = [t for line in out.splitlines() if not line.startswith("#") for t in line.split()]
    assert tokens[0] == "P2", "not a plain PGM"
    width, height, top = int(tokens[1]), int(tokens[2]), int(tokens[3])
    values = [int(v) * 255 // top for v in tokens[4:4 + width * height]]
    return width, height, [values[r * width:(r + 1) * width] for r in range(height)]


def ink_mask(rows, corner):
    """The text's ink: pixels nearer the text's colour than the background's (the most common
    value). Lines across most of the crop (a frame, a separator, the screen beyond a window),
    the `corner` pixels at each side (rounded corners) and what they hold are not ink; the text's
    colour is the one farthest from the background among what is left."""
    counts = {}
    for row in rows:
        for v in row:
            counts[v] = counts.get(v, 0) + 1
    background = max(counts, key=counts.get)
    height, width = len(rows), len(rows[0])
    far = [[abs(v - background) > 40 for v in row] for row in rows]
    columns = [c for c in range(corner, width - corner)
               if sum(far[r][c] for r in range(height)) <= 0.6 * height]
    lines = [r for r in range(height)
             if sum(far[r][c] for c in columns) <= 0.6 * max(1, len(columns))]
    contrast = max((abs(rows[r][c] - background) for r in lines for c in columns), default=0)
    if contrast < 40:
        return None
    mask = [[False] * width for _ in range(height)]
    for r in lines:
        for c in columns:
            mask[r][c] = abs(rows[r][c] - background) > 0.4 * contrast
    return mask


def band_above_capitals(mask):
    """(ink top, capitals' top): the first row with ink, and the row where most columns' ink
    begins (most letters are capitals without a mark, whose ink begins at their top)."""
    tops = {}
    for c in range(len(mask[0])):
        top = next((r for r in range(len(mask)) if mask[r][c]), None)
        if top is not None:
            tops[top] = tops.get(top, 0) + 1
    if not tops:
        return None
    return min(tops), max(tops, key=lambda r: (tops[r], -r))


def font_file(family, weight, fonts_dir):
    """The file of `family` at `weight` (Qt's 0..99 scale): the package's when it has the family."""
    bold = weight >= 63
    if fonts_dir and os.path.isdir(fonts_dir):
        for name in sorted(os.listdir(fonts_dir)):
            path = os.path.join(fonts_dir, name)
            if not name.lower().endswith((".ttf", ".otf")):
                continue
            info = subprocess.run(["fc-scan", "--format", "%{family}|%{weight}\n", path],
                                  capture_output=True, text=True).stdout.strip()
            if "|" not in info:
                continue
            families, fc_weight = info.split("|", 1)
            # fontconfig's weights: 80 regular, 200 bold.
            if family in families.split(",") and (float(fc_weight) >= 150) == bold:
                return path
    pattern = f"{family}:weight={'bold' if bold else 'regular'}"
    return subprocess.run(["fc-match", "--format", "%{file}", pattern], capture_output=True,
                          text=True).stdout.strip()


def missing_letters(font, text):
    """The letters of `text` that `font` has no glyph for (fontconfig's charset of the file)."""
    charset = subprocess.run(["fc-query", "--format", "%{charset}", font], capture_output=True,
                             text=True).stdout.split()
    ranges = []
    for item in charset:
        low, _, high = item.partition("-")
        ranges.append((int(low, 16), int(high or low, 16)))
    return "".join(ch for ch in dict.fromkeys(text)
                   if not ch.isspace() and not any(lo <= ord(ch) <= hi for lo, hi in ranges))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("screen")
    parser.add_argument("report")
    parser.add_argument("out_dir")
    parser.add_argument("--fonts")
    parser.add_argument("targets", nargs="+")
    a = parser.parse_args()

    report = open(a.report, encoding="utf-8").read().splitlines()
    window = next((l for l in report if l.startswith("window ")), "")
    scale = float(re.search(r" scale ([0-9.]+)", window).group(1))
    dpi = float(re.search(r" dpi ([0-9.]+)", window).group(1))
    screen = a.screen

    failed = 0
    for target in a.targets:
        widget, part = target.split("=", 1)
        text = next((l.split(" ", 6)[6] for l in report
                     if re.match(r"^(whole|CUT) " + re.escape(widget) + " ", l)), None)
        place = next((l.split()[2:] for l in report if l.startswith(f"place {widget} ")), None)
        drawn_name = "tableWidget[header]" if widget.startswith("tableWidget[") else widget
        drawn = next((l.split(" ", 4)[1:] for l in report if l.startswith(f"drawn {drawn_name} ")),
                     None)
        if text is None or part not in text or place is None or drawn is None:
            print(f"LOST: {widget}: the report does not say where \"{part}\" is, or in which font "
                  f"(text {text!r})")
            failed += 1
            continue
        x, y, w, h = (int(v) for v in place)
        points, weight, family = float(drawn[1]), int(drawn[2]), drawn[3]
        font = font_file(family, weight, a.fonts)
        missing = missing_letters(font, text) if font else text
        if missing:
            # Windows took another font for those letters, whose marks need not fit the line.
            print(f"LOST: {widget} \"{text}\": the font it is drawn in ({family}, "
                  f"{os.path.basename(font) or 'no file'}) has no glyph for \"{missing}\"")
            failed += 1
            continue
        stem = os.path.join(a.out_dir, "marks-" + re.sub(r"[^A-Za-z0-9_]+", "-", widget).strip("-"))
        crop, ref, side = stem + "-screen.png", stem + "-reference.png", stem + ".png"
        subprocess.run([CONVERT, screen, "-crop", f"{w}x{h}+{x}+{y}", "+repage", crop], check=True)
        # Drawn at a baseline on a canvas with room above and below: "label:" would cut the ink
        # at the font's ascent, as a widget of that height does.
        pixels = points * dpi * scale / 72
        subprocess.run([CONVERT, "-size", f"{int(pixels * (len(text) + 4))}x{int(pixels * 4)}",
                        "xc:white", "-font", font, "-density", str(dpi * scale), "-pointsize",
                        str(points), "-fill", "black", "-annotate",
                        f"+{int(pixels)}+{int(pixels * 2.5)}", text, ref], check=True)
        subprocess.run([CONVERT, crop, ref, "-background", "gray50", "-splice", "4x0",
                        "+append", side], check=False)
        corner = max(2, round(6 * scale))
        measured = {}
        for kind, path, c in (("screen", crop, corner), ("reference", ref, 0)):
            _, _, rows = read_gray([path])
            mask = ink_mask(rows, c)
            measured[kind] = band_above_capitals(mask) if mask else None
        if None in measured.values():
            print(f"LOST: {widget}: no ink found ({measured})")
            failed += 1
            continue
        band = measured["screen"][1] - measured["screen"][0]
        want = measured["reference"][1] - measured["reference"][0]
        ok = band >= want - 1
        print(f"{'ok' if ok else 'LOST'}: {widget} \"{text}\": {band} px of ink above the capitals, "
              f"{want} px in the same text drawn by {os.path.basename(font)} at {points:g} pt, "
              f"{dpi * scale:g} dpi ({side})")
        failed += 0 if ok else 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
