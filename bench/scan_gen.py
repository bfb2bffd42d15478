#!/usr/bin/env python3
"""Generates the source tree for the folder-scan benchmark.

scan_gen.py TREE [FILES] [SEED]: FILES files (default 100,000) in folders nested four levels
deep; about 30% class files with a declaration, 40% other supported sources, 30% unsupported
files; 2 KB per file on average. Writes TREE/.generated when complete.
"""
import os
import random
import sys

OTHER_SUPPORTED = [".mac", ".inc", ".dfi", ".gbl", ".int", ".bas", ".mvb", ".MAC", ".Inc"]
UNSUPPORTED = [".txt", ".md", ".json", ".xml", ".cls.bak", ".csv"]
FANOUT = (10, 10, 10, 5)  # 5,000 leaf folders

BODY_LINES = [
    "  set x = $get(^Data(id), \"\")",
    "  quit:x=\"\" $$$OK",
    "  for i=1:1:$listlength(list) {",
    "    do ..Process($list(list, i))",
    "  }",
    "/// Returns the record with the given identifier.",
    "ClassMethod Load(id As %String) As %Status",
    "{",
    "}",
    "Property Name As %String(MAXLEN = 200);",
    "Index NameIndex On Name [ Unique ];",
    "  write \"Processing \", id, !",
    "  #define MaxItems 1000",
    "  if $data(^Cache(key)) { kill ^Cache(key) }",
    "  set status = ##class(%SYSTEM.Status).OK()",
    "",
]


def body(rng, size):
    lines = []
    total = 0
    while total < size:
        line = rng.choice(BODY_LINES)
        lines.append(line)
        total += len(line) + 1
    return lines


def content(rng, kind, index):
    size = rng.randint(200, 3800)  # 2,000 bytes on average
    if kind == "cls":
        head = [f"/// Generated class {index}", f"Class Bench.Pkg{index % 97}.Item{index} Extends %Persistent", "{"]
        lines = head + body(rng, size - 90) + ["}"]
    else:
        lines = body(rng, size)
    eol = "\r\n" if rng.random() < 0.1 else "\n"
    return (eol.join(lines) + eol).encode()


def main():
    tree = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 7)
    leaves = []
    for a in range(FANOUT[0]):
        for b in range(FANOUT[1]):
            for c in range(FANOUT[2]):
                for d in range(FANOUT[3]):
                    leaves.append(os.path.join(tree, f"p{a}", f"q{b}", f"r{c}", f"s{d}"))
    for index in range(count):
        folder = leaves[index % len(leaves)]
        if index < len(leaves):
            os.makedirs(folder, exist_ok=True)
        roll = rng.random()
        if roll < 0.30:
            kind, ext = "cls", ".cls"
        elif roll < 0.70:
            kind, ext = "other", rng.choice(OTHER_SUPPORTED)
        else:
            kind, ext = "unsupported", rng.choice(UNSUPPORTED)
        with open(os.path.join(folder, f"f{index}{ext}"), "wb") as out:
            out.write(content(rng, kind, index))
    with open(os.path.join(tree, ".generated"), "w") as done:
        done.write(f"{count}\n")


if __name__ == "__main__":
    main()
