#!/usr/bin/env python3
"""Writes the GitLab benchmark project: 3,000 files in 40 folders, 1,000 of them ObjectScript
sources (classes, routines, include and DFI files), the rest notes of other types.

Usage: gitlab_tree_gen.py DIR
"""
import os
import sys

root = sys.argv[1]
others = [".md", ".txt", ".json", ".xml", ".csv", ".yml"]
sources = [".cls", ".mac", ".inc", ".cls", ".dfi"]
body = "".join("  set x%d = $get(^Data(%d), \"\")\n" % (i, i) for i in range(40))
for n in range(3000):
    folder = os.path.join(root, "pkg%02d" % (n % 40))
    os.makedirs(folder, exist_ok=True)
    if n % 3 == 0:  # 1,000 ObjectScript files
        ext = sources[(n // 3) % len(sources)]
        name = "Item%04d" % n
        text = "Class Bench.P%02d.%s Extends %%Persistent\n{\n%s}\n" % (n % 40, name, body) if ext == ".cls" else \
               "ROUTINE %s\n%s" % (name, body)
    else:
        ext = others[n % len(others)]
        name = "note%04d" % n
        text = "not a source file %d\n" % n
    with open(os.path.join(folder, name + ext), "w", newline="\n") as out:
        out.write(text)
