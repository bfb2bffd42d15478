#!/usr/bin/env python3
"""Makes the drift benchmark's repository in one `git fast-import` run: FILES class files, the
first commit adding them all and each later commit changing one, COMMITS commits in all; the
work tree is checked out at the last commit. Beside it, the server's copies of DIFFERING
documents: most hold an older version of their file (the server is behind; half of those with
the Storage member a compile adds), the last DRIFTED hold a line no commit had.

  bench/drift_gen.py OUT [COMMITS] [FILES] [DIFFERING] [DRIFTED]

OUT/repo     the repository (the folder a run would scan)
OUT/server/  one file per differing document, named after it: the server's copy, one line per
             line; OUT/server.tsv lists name and expected verdict ("behind" or "drifted").
"""
import os
import subprocess
import sys


def class_text(index, revision):
    name = f"Bench.P{index // 50}.C{index}"
    lines = [f"Class {name} Extends %Persistent", "{", ""]
    for p in range(8):
        lines += [f"Property Field{p} As %String;", ""]
    lines += ["ClassMethod Run() As %Status", "{", f"  set x = {revision}",
              "  quit $$$OK", "}", "", "}"]
    return name + ".cls", "\n".join(lines) + "\n"


def with_storage(text):
    lines = text.rstrip("\n").split("\n")
    return lines[:-1] + ["Storage Default", "{", "<Type>%Storage.Persistent</Type>", "}", "", "}"]


def main():
    out = sys.argv[1]
    commits = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    files = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    differing = int(sys.argv[4]) if len(sys.argv) > 4 else 100
    drifted = int(sys.argv[5]) if len(sys.argv) > 5 else 10
    repo = os.path.join(out, "repo")
    subprocess.run(["git", "init", "-q", "-b", "main", repo], check=True)
    env = dict(os.environ, GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")

    stream = []
    def data(text):
        raw = text.encode()
        stream.append(b"data %d\n" % len(raw))
        stream.append(raw)
        stream.append(b"\n")

    revisions = [0] * files
    first_text = {}
    stamp = 1700000000
    for c in range(commits):
        stream.append(b"commit refs/heads/main\n")
        stream.append(b"committer Bench <bench@example.invalid> %d +0000\n" % (stamp + c))
        data(f"commit {c}")
        if c == 0:
            for i in range(files):
                _, text = class_text(i, 0)
                first_text[i] = text
                stream.append(f"M 100644 inline src/P{i // 50}/C{i}.cls\n".encode())
                data(text)
        else:
            i = c % files
            revisions[i] = c
            _, text = class_text(i, c)
            stream.append(f"M 100644 inline src/P{i // 50}/C{i}.cls\n".encode())
            data(text)
    subprocess.run(["git", "-C", repo, "fast-import", "--quiet"], input=b"".join(stream), check=True, env=env)
    subprocess.run(["git", "-C", repo, "checkout", "-q", "-f", "main"], check=True, env=env)

    server = os.path.join(out, "server")
    os.makedirs(server, exist_ok=True)
    # Documents spread over the tree, each changed since its first version.
    step = max(1, files // differing)
    chosen = [i for i in range(0, files, step) if revisions[i] != 0][:differing]
    with open(os.path.join(out, "server.tsv"), "w") as listing:
        for n, i in enumerate(chosen):
            name, current = class_text(i, revisions[i])
            if n >= len(chosen) - drifted:
                lines = current.rstrip("\n").split("\n")
                lines.insert(-3, "  set ^fixed = 1 // changed on the server")
                verdict = "drifted"
            else:
                lines = with_storage(first_text[i]) if n % 2 else first_text[i].rstrip("\n").split("\n")
                verdict = "behind"
            with open(os.path.join(server, name), "w") as copy:
                copy.write("\n".join(lines) + "\n")
            listing.write(f"{name}\tsrc/P{i // 50}/C{i}.cls\t{verdict}\n")


if __name__ == "__main__":
    main()
