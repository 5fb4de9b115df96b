#!/usr/bin/env python3
"""Reads a translationSources document with xml.etree and prints one JSON
line per translationSource: its keyed fields, the image attributes and the
fromTranslator texts by language; a first line carries the root's
attributes and the context table."""
import json
import sys
import xml.etree.ElementTree as ET

KEYS = ["context", "cString", "alias", "nullTranslation", "forTranslator", "simplified", "output",
        "importance", "comment"]

root = ET.parse(sys.argv[1]).getroot()
assert root.tag == "translationSources", root.tag
contexts = {c.get("name"): c.findtext("importance") for c in root.find("contexts")}
print(json.dumps({"attributes": dict(root.attrib), "contexts": contexts}, sort_keys=True))
for s in root.findall("translationSource"):
    record = {k: s.findtext(k) or "" for k in KEYS}
    record["image"] = dict(s.find("image").attrib)
    record["translations"] = {t.get("languageCode"): t.text or "" for t in s.findall("fromTranslator")}
    print(json.dumps(record, sort_keys=True))
