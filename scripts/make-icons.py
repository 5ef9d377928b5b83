#!/usr/bin/python3
"""Makes the packaging icons in icons/ from the one source drawing, icons/icon.svg.

Run after changing the drawing and commit the results; the build embeds the PNGs into the
launcher, and a Windows build turns icon.ico into its icon resource.
Needs rsvg-convert (Debian: librsvg2-bin).
"""
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile

ICONS = pathlib.Path(__file__).resolve().parent.parent / "icons"
SOURCE = ICONS / "icon.svg"

# File name -> edge in pixels.
PNGS = {"32x32.png": 32, "128x128.png": 128, "128x128@2x.png": 256}
ICO_SIZES = [16, 32, 48, 64, 128, 256]
# Apple icon family: PNG-carrying element types by edge.
ICNS_TYPES = [(b"icp4", 16), (b"icp5", 32), (b"icp6", 64), (b"ic07", 128), (b"ic08", 256),
              (b"ic09", 512), (b"ic10", 1024)]


def render(edge: int, work: pathlib.Path) -> bytes:
    out = work / f"{edge}.png"
    if not out.exists():
        subprocess.run(["rsvg-convert", "--width", str(edge), "--height", str(edge),
                        "--format", "png", "--output", str(out), str(SOURCE)], check=True)
    data = out.read_bytes()
    # Byte 25 of a PNG is the IHDR colour type: 6 is RGBA, the 32-bit form icon readers expect.
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[25] != 6:
        sys.exit(f"rsvg-convert did not produce an RGBA PNG for {edge} px")
    return data


def make_ico(images: list[tuple[int, bytes]]) -> bytes:
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, blobs = b"", b""
    for edge, png in images:
        dim = 0 if edge >= 256 else edge  # 0 stands for 256 in the directory entry
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(png), offset)
        blobs += png
        offset += len(png)
    return header + entries + blobs


def make_icns(images: list[tuple[bytes, bytes]]) -> bytes:
    body = b"".join(kind + struct.pack(">I", 8 + len(png)) + png for kind, png in images)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main() -> None:
    if shutil.which("rsvg-convert") is None:
        sys.exit("rsvg-convert is missing (Debian package librsvg2-bin)")
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        for name, edge in PNGS.items():
            (ICONS / name).write_bytes(render(edge, work))
        (ICONS / "icon.ico").write_bytes(make_ico([(e, render(e, work)) for e in ICO_SIZES]))
        (ICONS / "icon.icns").write_bytes(make_icns([(k, render(e, work)) for k, e in ICNS_TYPES]))
    print(f"icons written to {ICONS}")


if __name__ == "__main__":
    main()
