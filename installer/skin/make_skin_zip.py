#!/usr/bin/env python3
"""Packs the skin archive: trovaneer.xml and img/ from the source folder, plus
the PNG variants rendered at build time. Entries carry a fixed date so the
archive is the same on every build."""
import os
import sys
import zipfile


def main():
    out, src, png_dir = sys.argv[1], sys.argv[2], sys.argv[3]
    files = [("trovaneer.xml", os.path.join(src, "trovaneer.xml"))]
    for base in (os.path.join(src, "img"), os.path.join(png_dir, "img")):
        for name in sorted(os.listdir(base)):
            files.append(("img/" + name, os.path.join(base, name)))
    tmp = out + ".tmp"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as z:
        for arc, path in files:
            info = zipfile.ZipInfo(arc, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            with open(path, "rb") as f:
                z.writestr(info, f.read())
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
