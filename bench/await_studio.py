#!/usr/bin/python3
"""Waits until the launcher's window shows the studio page, as a screen reader would see it, then
exits. Started together with the launcher so its own start-up does not count."""
import sys
import time

import pyatspi
from gi.repository import GLib


def document_of(node, depth=0):
    if node is None or depth > 20:
        return None
    if node.getRoleName() == "document web":
        return node
    for i in range(node.childCount):
        found = document_of(node.getChildAtIndex(i), depth + 1)
        if found is not None:
            return found
    return None


def shows(node, text, depth=0):
    if node is None or depth > 40:
        return False
    try:
        if text in node.queryText().getText(0, -1):
            return True
    except NotImplementedError:
        pass
    return any(shows(node.getChildAtIndex(i), text, depth + 1) for i in range(node.childCount))


def studio_shown(pid):
    for app in pyatspi.Registry.getDesktop(0):
        if app is None or app.get_process_id() != pid:
            continue
        doc = document_of(app)
        if doc is None:
            return False
        uri = [a for a in doc.queryDocument().getAttributes() if a.startswith("URI:")]
        return bool(uri) and uri[0].startswith("URI:http://127.0.0.1:") and shows(doc, "Backend running.")
    return False


def main():
    pid, deadline = int(sys.argv[1]), time.monotonic() + float(sys.argv[2])
    while time.monotonic() < deadline:
        try:
            if studio_shown(pid):
                return 0
        except GLib.GError:
            pass
        time.sleep(0.02)
    return 1


sys.exit(main())
