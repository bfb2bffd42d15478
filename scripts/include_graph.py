#!/usr/bin/env python3
"""Which folder of src/ includes which, and the cycles among them.

    scripts/include_graph.py            the folder graph, one line per folder, then its cycles
    scripts/include_graph.py --files A B the includes that make folder A depend on folder B
    scripts/include_graph.py --check    exit 1 when the folders do not form layers (any cycle)

Folders are layers when no cycle joins them: each folder then sits above every folder it
includes. Only quoted includes of the form "folder/file.h" count; system headers do not.
"""
import os
import re
import sys
from collections import defaultdict

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.M)


def read_edges():
    """(from folder, to folder) -> [file:line of the include]."""
    edges = defaultdict(list)
    for root, _, names in os.walk(SRC):
        folder = os.path.relpath(root, SRC).split(os.sep)[0]
        if folder == ".":
            continue
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(root, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for match in INCLUDE.finditer(text):
                target = match.group(1)
                if target != folder and os.path.isdir(os.path.join(SRC, target)):
                    line = text.count("\n", 0, match.start()) + 1
                    edges[(folder, target)].append(f"{os.path.relpath(path, SRC)}:{line}")
    return edges


def cycles(nodes, edges):
    """Strongly connected components of more than one folder (Tarjan)."""
    out = defaultdict(set)
    for a, b in edges:
        out[a].add(b)
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(out[node]):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                component.append(top)
                if top == node:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for node in sorted(nodes):
        if node not in index:
            visit(node)
    return found


def main(argv):
    edges = read_edges()
    if len(argv) == 4 and argv[1] == "--files":
        for place in edges.get((argv[2], argv[3]), []):
            print(place)
        return 0
    nodes = {a for a, _ in edges} | {b for _, b in edges}
    for node in sorted(nodes):
        targets = sorted(b for a, b in edges if a == node)
        print(f"{node} -> {' '.join(targets) if targets else '(nothing)'}")
    found = cycles(nodes, edges)
    for component in found:
        members = set(component)
        inside = [f"{a}->{b} ({len(p)})" for (a, b), p in sorted(edges.items())
                  if a in members and b in members]
        print(f"cycle: {' '.join(component)}: {', '.join(inside)}")
    if not found:
        print("no cycles: the folders form layers")
    return 1 if found and "--check" in argv else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
