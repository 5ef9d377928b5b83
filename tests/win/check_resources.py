"""Reads the identity of the built Windows program back from the file, as Windows' file
properties and loader do: the GUI subsystem, the version resource, the icon group and the
manifest, and checks it against the identity the build was configured with (cmake/identity.cmake).
Run with Debian's Python (python3-pefile):
  check_resources.py PROGRAM.exe PRODUCT_NAME VERSION COMPANY IDENTIFIER"""
import re
import struct
import sys

import pefile

program, product, version, company, identifier = sys.argv[1:6]
major, minor, patch = (int(part) for part in version.split("."))

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


pe = pefile.PE(program)
check(pe.OPTIONAL_HEADER.Subsystem == pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"], "GUI subsystem")

fixed = pe.VS_FIXEDFILEINFO[0]
packed = ((major << 16) | minor, patch << 16)
check((fixed.FileVersionMS, fixed.FileVersionLS) == packed, "file version %s.0" % version)
check((fixed.ProductVersionMS, fixed.ProductVersionLS) == packed, "product version %s.0" % version)
check(fixed.FileOS == 0x40004, "VOS_NT_WINDOWS32")
check(fixed.FileType == 1, "VFT_APP")
check(fixed.FileFlags == 0, "no file flags")

tables = [t for info in pe.FileInfo[0] if info.Key == b"StringFileInfo" for t in info.StringTable]
check([t.LangID for t in tables] == [b"000004b0"], "one string table, language neutral, UTF-16: %r" % [t.LangID for t in tables])
strings = tables[0].entries if tables else {}
expected = {b"CompanyName": company.encode(), b"FileDescription": product.encode(),
            b"FileVersion": version.encode(), b"ProductName": product.encode(),
            b"ProductVersion": version.encode()}
check(strings == expected, "version strings %r" % strings)

resources = {entry.id: entry for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries}


def data_of(entry):
    leaf = entry.directory.entries[0].data.struct
    return pe.get_data(leaf.OffsetToData, leaf.Size)


icons = {e.id: data_of(e) for e in resources[pefile.RESOURCE_TYPE["RT_ICON"]].directory.entries}
groups = {e.id: data_of(e) for e in resources[pefile.RESOURCE_TYPE["RT_GROUP_ICON"]].directory.entries}
check(list(groups) == [32512], "icon group 32512 only: %r" % list(groups))
if 32512 in groups:
    group = groups[32512]
    count = struct.unpack_from("<HHH", group)[2]
    sizes = []
    for i in range(count):
        width, _, _, _, _, bits, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        sizes.append(width or 256)
        check(bits == 32, "32 bits per pixel")
        check(icons.get(icon_id, b"")[:8] == b"\x89PNG\r\n\x1a\n", "image %d stored as PNG" % (width or 256))
        check(len(icons.get(icon_id, b"")) == size, "image %d complete" % (width or 256))
    check(sizes == [16, 32, 48, 64, 128, 256], "six sizes: %r" % sizes)

manifests = resources.get(pefile.RESOURCE_TYPE["RT_MANIFEST"])
manifest = data_of(manifests.directory.entries[0]).decode() if manifests else ""
check(manifests is not None and [e.id for e in manifests.directory.entries] == [1], "manifest resource 1")
check('name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' in manifest, "Common Controls 6.0.0.0")
check('processorArchitecture="*"' in manifest, "any processor architecture for Common Controls")
check(">PerMonitorV2, PerMonitor</dpiAwareness>" in manifest, "per-monitor DPI awareness")
check(">true</longPathAware>" in manifest, "long-path awareness")
own = re.search(r'<assemblyIdentity type="win32" name="([^"]*)" version="([^"]*)" processorArchitecture="amd64"/>', manifest)
check(own is not None and own.groups() == (identifier, version + ".0"),
      "manifest identity %s %s.0: %r" % (identifier, version, own and own.groups()))
check("<description>%s</description>" % product in manifest, "manifest description %s" % product)

for failure in failures:
    print("missing:", failure)
if not failures:
    print("program identity as specified")
sys.exit(1 if failures else 0)
