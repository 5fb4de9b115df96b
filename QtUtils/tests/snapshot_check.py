#!/usr/bin/python3
"""Checks a translators' archive written by the snapshot test's program.

  snapshot_check.py widgets|quick|all|clipboard ARCHIVE [PNG]

The archive's layout (zipfile): the XML entry deflated, the picture stored,
each dated when the archive was written (local time, as the archive file's
own), no extra field or comment. The document (xml.etree)
and, where the snapshot had a picture, every coloured text of the program
found (PIL) inside its recorded rectangle and nowhere outside it. Prints
"ok" or fails with the reason."""
import datetime
import io
import os
import sys
import xml.etree.ElementTree as ET
import zipfile

from PIL import Image

BAND = (51, 102, 153)
# cString -> the colour the program paints it in
WIDGET_COLOURS = {
    "Alpha": (220, 0, 0), "Beta": (220, 0, 0),
    "<s/>File": (0, 0, 220), "<s/>Edit": (0, 0, 220),
    "Cell one": (0, 120, 220), "Cell two": (220, 0, 160),
    "Group title": (0, 160, 0),
    "Dock title": (160, 80, 0),
    "Name": (120, 0, 160), "Value": (120, 0, 160),
}
QUICK_COLOURS = {"Quick visible": (0, 200, 200), "Quick nested": (200, 200, 0)}


def fail(reason):
    print(reason)
    sys.exit(1)


def read(archive, with_picture):
    zf = zipfile.ZipFile(archive)
    names = [i.filename for i in zf.infolist()]
    expected = ["translation_sources.xml"] + (["translation_sources_image.png"] if with_picture else [])
    if names != expected:
        fail("entries %s" % names)
    if zf.comment:
        fail("archive comment")
    written = datetime.datetime.fromtimestamp(os.stat(archive).st_mtime)
    for info, method in zip(zf.infolist(), [zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED]):
        try:
            dated = datetime.datetime(*info.date_time)
        except ValueError:
            dated = None
        # DOS times count in steps of two seconds; the file is closed after
        # its entries are written.
        if info.compress_type != method or dated is None or abs((written - dated).total_seconds()) > 60 or \
                info.extra or info.comment:
            fail("entry %s: method %d, %s, extra %r" % (info.filename, info.compress_type, info.date_time,
                                                        info.extra))
    root = ET.fromstring(zf.read("translation_sources.xml"))
    records = {}
    for s in root.findall("translationSource"):
        image = s.find("image").attrib
        rect = None
        if image["file"]:
            if image["file"] != "translation_sources_image.png":
                fail("image file " + image["file"])
            rect = tuple(int(image[k]) for k in "xywh")
        records.setdefault(s.findtext("cString"), []).append(rect)
    picture = Image.open(io.BytesIO(zf.read(expected[1]))).convert("RGB") if with_picture else None
    return root, records, picture, zf


def check_colours(records, picture, colours):
    pixels = picture.load()
    width, height = picture.size
    found = {}
    for y in range(height):
        for x in range(width):
            found.setdefault(pixels[x, y], []).append((x, y))
    for text, colour in colours.items():
        rects = records.get(text)
        if not rects or None in rects:
            fail("%s: rectangles %s" % (text, rects))
        points = found.get(colour, [])
        if not points:
            fail("%s: colour %s not in the picture" % (text, colour))
        inside = [p for p in points if any(x <= p[0] < x + w and y <= p[1] < y + h for x, y, w, h in rects)]
        if len(inside) != len(points):
            outside = [p for p in points if p not in inside]
            fail("%s: %d pixels outside %s, first %s" % (text, len(outside), rects, outside[0]))


def widgets(archive):
    root, records, picture, _ = read(archive, True)
    if root.get("temporary") != "":
        fail("temporary " + root.get("temporary"))
    check_colours(records, picture, WIDGET_COLOURS)
    width, height = picture.size
    pixels = picture.load()
    for y in (0, 1, 2, 3, 23, 24):
        for x in range(width):
            if pixels[x, y] != BAND:
                fail("band pixel %d,%d is %s" % (x, y, pixels[x, y]))
    if pixels[0, 25] == BAND:
        fail("band deeper than 25")
    if records["Demo window"] != [(0, 0, width, 25)]:
        fail("window title %s" % records["Demo window"])
    if records["Group title"][0][3] != 20:
        fail("group title %s" % records["Group title"])
    bar = records["<s/>File"]
    if bar != records["<s/>Edit"] or bar[0][0] != 0 or bar[0][2] != width:
        fail("menu bar %s %s" % (bar, records["<s/>Edit"]))
    for text in records:
        if "Hidden page" in text:
            fail("hidden page recorded: " + text)
    for text in ("Quick visible", "Alpha (", "Ctrl+Q"):
        if text in records:
            fail("not on this window: " + text)


def quick(archive):
    root, records, picture, _ = read(archive, True)
    if root.get("temporary") != "1":
        fail("not temporary")
    check_colours(records, picture, QUICK_COLOURS)
    if records.get("Quick hidden") != [None]:
        fail("hidden item %s" % records.get("Quick hidden"))
    if records.get("Alpha") != [None]:
        fail("other window's text %s" % records.get("Alpha"))


def everything(archive):
    root, records, _, _ = read(archive, False)
    if root.get("temporary") != "1" or root.get("moduleName") != "Demo":
        fail("header %s" % root.attrib)
    for text in ("Alpha", "Quick hidden", "Quit", "Translation status"):
        if records.get(text) != [None]:
            fail("%s: %s" % (text, records.get(text)))


def clipboard(archive, png):
    _, records, picture, zf = read(archive, True)
    if picture.tobytes() != Image.open(png).convert("RGB").tobytes():
        fail("picture is not the file's")
    w, h = picture.size
    for text in ("Open", "Close"):
        if records.get(text) != [(1, 1, w - 2, h - 2)]:
            fail("%s: %s" % (text, records.get(text)))
    if len(records) != 2:
        fail("records %s" % sorted(records))


mode = sys.argv[1]
{"widgets": widgets, "quick": quick, "all": everything}.get(mode, lambda a: clipboard(a, sys.argv[3]))(sys.argv[2])
print("ok")
