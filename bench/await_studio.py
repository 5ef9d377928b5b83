#!/usr/bin/python3
"""Waits until the launcher's window shows the studio page, as a screen reader would see it, then
exits. Started before the launcher, it says "ready" once its own start-up is done, then learns the
launcher's process id from a file. It reads nothing over the accessibility bus before the launcher's
log says the window shows the studio: reading the tree costs the launcher and its web process work,
which would count against the start being measured."""
import os
import sys
import time

import pyatspi
from gi.repository import GLib

# One reading of the accessibility tree for tests and benchmarks alike.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from a11y_probe import find_document  # noqa: E402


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
        doc = find_document(app)
        if doc is None:
            return False
        # A document that is still being built may have no attributes yet.
        uri = [a for a in (doc.queryDocument().getAttributes() or []) if a.startswith("URI:")]
        return bool(uri) and uri[0].startswith("URI:http://127.0.0.1:") and shows(doc, "Backend running.")
    return False


def wait_for_pid(path, deadline):
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                return int(f.read())
        except (OSError, ValueError):
            time.sleep(0.005)
    return None


def wait_for_line(path, offset, text, deadline):
    while time.monotonic() < deadline:
        try:
            with open(path, "rb") as f:
                f.seek(offset)
                if text in f.read():
                    return True
        except OSError:
            pass
        time.sleep(0.01)
    return False


def main():
    pid_file, deadline, log = sys.argv[1], time.monotonic() + float(sys.argv[2]), sys.argv[3]
    offset = os.path.getsize(log) if os.path.exists(log) else 0
    pyatspi.Registry.getDesktop(0).childCount  # the bus connection, made before the clock runs
    print("ready", flush=True)
    pid = wait_for_pid(pid_file, deadline)
    if pid is None or not wait_for_line(log, offset, b" Window showing ", deadline):
        return 1
    while time.monotonic() < deadline:
        try:
            if studio_shown(pid):
                return 0
        except (GLib.GError, NotImplementedError, AttributeError):
            # The accessibility tree changes under us while the window is built.
            pass
        time.sleep(0.02)
    return 1


sys.exit(main())
