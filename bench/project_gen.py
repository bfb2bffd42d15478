#!/usr/bin/env python3
"""Generates the benchmark project: N documents in 20 folders below ROOT, every other one a
class (one class in four persistent) and the rest routines, each about 2 KB.

    bench/project_gen.py ROOT N
"""
import os
import sys

root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    folder = os.path.join(root, "pkg%02d" % (i % 20))
    os.makedirs(folder, exist_ok=True)
    body = "".join("  set x(%d) = $get(^Bench.Data(%d, %d), \"default text %d\")\n" % (j, i, j, j) for j in range(30))
    if i % 2 == 0:
        extends = " Extends %Persistent" if i % 8 == 0 else ""
        text = ("/// Benchmark class %d\nClass Bench.P%02d.C%04d%s\n{\n\nProperty Name As %%String;\n\n"
                "ClassMethod Run() As %%Status\n{\n%s  quit $$$OK\n}\n\n}\n" % (i, i % 20, i, extends, body))
        name = "C%04d.cls" % i
    else:
        text = "ROUTINE R%04d\n%s  quit\n" % (i, body)
        name = "R%04d.mac" % i
    with open(os.path.join(folder, name), "w") as f:
        f.write(text)
