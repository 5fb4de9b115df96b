#!/usr/bin/env python3
"""Independent XML peer for the parser tests.

Parses each file named on the command line with xml.sax (comments through
the lexical handler) and writes one JSON line per file to the output file:
the list of events ["start", name, [[attribute, value], ...]], ["end", name],
["text", characters] (adjacent character events merged) and
["comment", text]. Exits non-zero on the first file it cannot parse.
"""
import json
import sys
import xml.sax
import xml.sax.handler


class Recorder(xml.sax.handler.ContentHandler, xml.sax.handler.LexicalHandler):
    def __init__(self):
        super().__init__()
        self.events = []

    def _text(self, text):
        if self.events and self.events[-1][0] == "text":
            self.events[-1][1] += text
        else:
            self.events.append(["text", text])

    def startElement(self, name, attrs):
        self.events.append(["start", name, [[k, attrs[k]] for k in attrs.getNames()]])

    def endElement(self, name):
        self.events.append(["end", name])

    def characters(self, content):
        self._text(content)

    def ignorableWhitespace(self, whitespace):
        self._text(whitespace)

    def comment(self, content):
        self.events.append(["comment", content])

    def startDTD(self, name, public_id, system_id):
        pass

    def endDTD(self):
        pass

    def startCDATA(self):
        pass

    def endCDATA(self):
        pass


def main():
    out_path, files = sys.argv[1], sys.argv[2:]
    lines = []
    for path in files:
        recorder = Recorder()
        parser = xml.sax.make_parser()
        parser.setContentHandler(recorder)
        parser.setProperty(xml.sax.handler.property_lexical_handler, recorder)
        try:
            parser.parse(path)
        except Exception as e:  # report and fail
            sys.stderr.write("%s: %s\n" % (path, e))
            return 1
        lines.append(json.dumps(recorder.events, ensure_ascii=True, separators=(",", ":")))
    with open(out_path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
