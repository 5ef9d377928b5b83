"""Builds the fixture archives the Windows provisioning tests serve through the fake downloader:
the Python manager's release zip (its programs at the top, as published) and an FFmpeg
release-essentials zip (the programs in a nested bin folder). Deflated, as the real ones are."""
import sys
import zipfile
from pathlib import Path

out, fake_uv, fake_tool = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
out.mkdir(parents=True, exist_ok=True)
with zipfile.ZipFile(out / "uv.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.write(fake_uv, "uv.exe")
    z.write(fake_uv, "uvx.exe")
with zipfile.ZipFile(out / "ffmpeg.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("ffmpeg-7.1-essentials_build/README.txt", "stand-in FFmpeg build\n")
    z.write(fake_tool, "ffmpeg-7.1-essentials_build/bin/ffmpeg.exe")
    z.write(fake_tool, "ffmpeg-7.1-essentials_build/bin/ffprobe.exe")
with zipfile.ZipFile(out / "ffmpeg-without-ffmpeg.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.write(fake_tool, "ffmpeg-7.1-essentials_build/bin/ffprobe.exe")
