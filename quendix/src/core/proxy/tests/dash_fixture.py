#!/usr/bin/env python3
"""Reshapes an ffmpeg DASH output (-use_template 1) into split content: the
SegmentTemplate and mimeType on each AdaptationSet, representation ids
video1/audio1 as the path part, <id>/init.mp4 and <id>/seg-N.m4s, and as many
media files per representation as the manifest's duration counts."""
import math
import os
import re
import sys
import xml.etree.ElementTree as ET

NS = {"": "urn:mpeg:dash:schema:mpd:2011",
      "xsi": "http://www.w3.org/2001/XMLSchema-instance",
      "xlink": "http://www.w3.org/1999/xlink"}
for prefix, uri in NS.items():
    ET.register_namespace(prefix, uri)
Q = "{urn:mpeg:dash:schema:mpd:2011}"


def main(directory, manifest, out_name):
    tree = ET.parse(os.path.join(directory, manifest))
    root = tree.getroot()
    for aset in root.iter(Q + "AdaptationSet"):
        rep = aset.find(Q + "Representation")
        tmpl = rep.find(Q + "SegmentTemplate")
        old_id = rep.get("id")
        mime = rep.get("mimeType")
        new_id = "audio1" if "audio" in mime else "video1"
        aset.set("mimeType", mime)
        rep.set("id", new_id)
        rep.remove(tmpl)
        aset.insert(0, tmpl)
        tmpl.set("initialization", "$RepresentationID$/init.mp4")
        tmpl.set("media", "$RepresentationID$/seg-$Number$.m4s")
        os.makedirs(os.path.join(directory, new_id), exist_ok=True)
        os.rename(os.path.join(directory, "init-stream%s.m4s" % old_id),
                  os.path.join(directory, new_id, "init.mp4"))
        pattern = re.compile(r"chunk-stream%s-0*(\d+)\.m4s$" % old_id)
        numbers = sorted(int(m.group(1)) for m in map(pattern.match, os.listdir(directory)) if m)
        timeline = tmpl.find(Q + "SegmentTimeline")
        if timeline is not None:
            count = sum(1 + int(s.get("r", "0")) for s in timeline.findall(Q + "S"))
        else:
            h, m, sec = re.match(r"PT(?:(\d+)H)?(?:(\d+)M)?(?:([\d.]+)S)?",
                                 root.get("mediaPresentationDuration")).groups()
            total = int(h or 0) * 3600 + int(m or 0) * 60 + float(sec or 0)
            count = math.ceil(total / (float(tmpl.get("duration")) / float(tmpl.get("timescale", "1000"))))
        for n in numbers:
            src = os.path.join(directory, "chunk-stream%s-%05d.m4s" % (old_id, n))
            if n <= count:
                os.rename(src, os.path.join(directory, new_id, "seg-%d.m4s" % n))
            else:
                os.remove(src)
    tree.write(os.path.join(directory, out_name), xml_declaration=True, encoding="utf-8")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
