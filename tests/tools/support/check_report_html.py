#!/usr/bin/env python3
"""Checks that a service report page stands on its own: no script, no
reference to anything outside the file, every image an inline PNG of the
size the page gives it. Prints one JSON line with what the page holds
(headings, images by alt text, plots); exits 1 with the reasons when it
refers to anything outside itself or an image does not decode."""
import base64
import json
import struct
import sys
from html.parser import HTMLParser

# Attributes through which a page loads or links to something else.
URL_ATTRIBUTES = {"src", "href", "srcset", "action", "data", "poster", "formaction", "background",
                  "xlink:href", "ping", "cite", "longdesc", "manifest", "lowsrc", "codebase", "archive"}
FORBIDDEN_TAGS = {"script", "link", "iframe", "frame", "object", "embed", "base", "applet", "audio", "video",
                  "source", "track", "form", "portal"}
PNG_DATA = "data:image/png;base64,"


class Page(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.problems = []
        self.headings = []
        self.images = []
        self.plots = 0
        self._heading = None
        self._style = False

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        if tag in FORBIDDEN_TAGS:
            self.problems.append("<%s> element" % tag)
        if tag == "meta" and (attributes.get("http-equiv") or "").lower() == "refresh":
            self.problems.append("<meta http-equiv=refresh>")
        if tag == "svg":
            self.plots += 1
        if tag in ("h1", "h2", "h3"):
            self._heading = ""
        if tag == "style":
            self._style = True
        for name, value in attrs:
            value = value or ""
            if name.startswith("on"):
                self.problems.append("event handler %s on <%s>" % (name, tag))
            if name == "style":
                self.check_style(value)
            if name in URL_ATTRIBUTES and not (value.startswith(PNG_DATA) or value.startswith("#")):
                self.problems.append("<%s %s=%r> refers outside the page" % (tag, name, value[:80]))
        if tag == "img":
            self.check_image(attributes)

    def handle_endtag(self, tag):
        if tag in ("h1", "h2", "h3") and self._heading is not None:
            self.headings.append(self._heading.strip())
            self._heading = None
        if tag == "style":
            self._style = False

    def handle_data(self, data):
        if self._heading is not None:
            self._heading += data
        if self._style:
            self.check_style(data)

    def check_style(self, text):
        lowered = text.lower()
        for needle in ("url(", "@import", "image-set(", "src("):
            if needle in lowered:
                self.problems.append("style with %s" % needle)

    def check_image(self, attributes):
        source = attributes.get("src") or ""
        alt = attributes.get("alt") or ""
        if not source.startswith(PNG_DATA):
            return
        try:
            data = base64.b64decode(source[len(PNG_DATA):], validate=True)
        except ValueError:
            self.problems.append("image %r: not base64" % alt)
            return
        if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
            self.problems.append("image %r: not a PNG file" % alt)
            return
        width, height = struct.unpack(">II", data[16:24])
        if str(width) != attributes.get("width") or str(height) != attributes.get("height"):
            self.problems.append("image %r: %dx%d, the page says %sx%s" % (
                alt, width, height, attributes.get("width"), attributes.get("height")))
        self.images.append({"alt": alt, "width": width, "height": height})


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    page = Page()
    page.feed(text)
    page.close()
    print(json.dumps({"headings": page.headings, "images": page.images, "plots": page.plots,
                      "problems": page.problems}))
    if page.problems:
        for problem in page.problems:
            print(problem, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
