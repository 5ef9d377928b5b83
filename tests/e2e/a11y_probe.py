#!/usr/bin/python3
"""Reads what a screen-reader user would get from the launcher's window over the accessibility bus.

Prints one JSON object: the document's title and address, and every node below it with its role,
name, text and place on the screen. Used by the end-to-end tests to see the page as a user does.
"""
import json
import sys

import pyatspi
from gi.repository import GLib


def walk(node, out, depth=0):
    if node is None or depth > 40:
        return
    try:
        visit(node, out, depth)
    except GLib.GError:
        pass  # the page changed under us; the caller simply looks again


def visit(node, out, depth):
    entry = {"role": node.getRoleName(), "name": node.name or "", "text": ""}
    try:
        text = node.queryText()
        entry["text"] = text.getText(0, -1)
    except NotImplementedError:
        pass
    try:
        x, y, w, h = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        entry.update(x=x, y=y, w=w, h=h)
    except NotImplementedError:
        pass
    out.append(entry)
    for i in range(node.childCount):
        walk(node.getChildAtIndex(i), out, depth + 1)


def find_document(node, depth=0):
    if node is None or depth > 20:
        return None
    if node.getRoleName() == "document web":
        return node
    for i in range(node.childCount):
        found = find_document(node.getChildAtIndex(i), depth + 1)
        if found is not None:
            return found
    return None


def main():
    pid = int(sys.argv[1])
    result = {"found": False, "title": "", "uri": "", "nodes": []}
    for app in pyatspi.Registry.getDesktop(0):
        if app is None or app.get_process_id() != pid:
            continue
        result["found"] = True
        try:
            doc = find_document(app)
        except GLib.GError:
            doc = None  # the window is changing pages; the caller looks again
        if doc is not None:
            for attribute in doc.queryDocument().getAttributes():
                key, _, value = attribute.partition(":")
                if key == "URI":
                    result["uri"] = value
                elif key == "Title":
                    result["title"] = value
            walk(doc, result["nodes"])
        break
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
