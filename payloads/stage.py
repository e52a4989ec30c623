#!/usr/bin/env python3
"""Stages one application payload directory: copies its files into place, generates the
deterministic bulk data that bulk JSON files describe, and writes the manifest that the
application checks itself against (payload.manifest: "<sha256> <size> <relative\\path>" per file).

usage: stage.py --out DIR [--file SRC DEST]... [--tree SRC DEST]... [--bulk JSON]...
                [--no-manifest]
DEST paths are relative to DIR and use '/'; a --tree DEST of "." is DIR itself. DIR is
emptied first, so nothing stale survives.
"""
import argparse
import hashlib
import json
import os
import shutil
import sys

MANIFEST = "payload.manifest"


class Stream:
    """SHA-256 in counter mode: the same seed gives the same bytes on every machine."""

    def __init__(self, seed):
        self.seed = seed.encode("utf-8")
        self.counter = 0
        self.pool = b""

    def take(self, n):
        while len(self.pool) < n:
            self.pool += hashlib.sha256(self.seed + self.counter.to_bytes(8, "little")).digest()
            self.counter += 1
        out, self.pool = self.pool[:n], self.pool[n:]
        return out

    def below(self, n):
        return int.from_bytes(self.take(8), "little") % n if n > 0 else 0


WORDS = ("tarvex atlas region sector tile river ridge harbour valley summit meadow cliff "
         "delta marsh dune glacier plateau canyon lagoon forest").split()


def bulk_content(stream, kind, size):
    if kind == 0:  # incompressible
        return stream.take(size)
    if kind == 1:  # prose, compresses well
        out = bytearray()
        while len(out) < size:
            out += (" ".join(WORDS[stream.below(len(WORDS))] for _ in range(12)) + "\n").encode()
        return bytes(out[:size])
    # tables of numbers
    out = bytearray()
    row = 0
    while len(out) < size:
        out += ("%d,%d,%d,%d\n" % (row, stream.below(100000), stream.below(1000), stream.below(7))).encode()
        row += 1
    return bytes(out[:size])


def generate_bulk(out_dir, description_path):
    with open(description_path, encoding="utf-8") as f:
        description = json.load(f)
    root = description["root"].strip("/")
    levels = description["levels"]    # directory names per extra level below root
    fanout = description["fanout"]    # sub-directories per directory at each level
    stream = Stream(description["seed"])
    sizes = description["sizes"]      # choose from these upper bounds
    count = 0

    def fill(rel_dir, depth):
        nonlocal count
        for i in range(description["files_per_directory"]):
            kind = stream.below(3)
            size = stream.below(sizes[stream.below(len(sizes))] + 1)
            name = "%s/%s-%02d.%s" % (rel_dir, ("blob", "text", "table")[kind], i,
                                      ("bin", "txt", "csv")[kind])
            write(out_dir, name, bulk_content(stream, kind, size))
            count += 1
        if depth < len(levels):
            for j in range(fanout[depth]):
                fill("%s/%s%d" % (rel_dir, levels[depth], j), depth + 1)

    fill(root, 0)
    return count


def write(out_dir, rel, data):
    path = os.path.join(out_dir, *rel.split("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def copy(out_dir, src, rel):
    path = os.path.join(out_dir, *rel.split("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    shutil.copyfile(src, path)


def write_manifest(out_dir):
    lines = []
    for dirpath, _, files in os.walk(out_dir):
        for name in files:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, out_dir).replace(os.sep, "\\")
            if rel == MANIFEST:
                continue
            with open(path, "rb") as f:
                data = f.read()
            lines.append("%s %d %s\n" % (hashlib.sha256(data).hexdigest(), len(data), rel))
    lines.sort(key=lambda line: line.split(" ", 2)[2])
    with open(os.path.join(out_dir, MANIFEST), "w", encoding="utf-8", newline="\n") as f:
        f.write("# sha256 size path\n")
        f.writelines(lines)
    return len(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--file", nargs=2, action="append", default=[], metavar=("SRC", "DEST"))
    parser.add_argument("--tree", nargs=2, action="append", default=[], metavar=("SRC", "DEST"))
    parser.add_argument("--bulk", action="append", default=[], metavar="JSON")
    parser.add_argument("--no-manifest", action="store_true")
    args = parser.parse_args()

    if os.path.isdir(args.out):
        shutil.rmtree(args.out)
    os.makedirs(args.out)
    for src, dest in args.file:
        if not os.path.isfile(src):
            sys.exit("stage.py: no such file: %s" % src)
        copy(args.out, src, dest)
    for src, dest in args.tree:
        if not os.path.isdir(src):
            sys.exit("stage.py: no such directory: %s" % src)
        for dirpath, _, files in os.walk(src):
            for name in sorted(files):
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, src).replace(os.sep, "/")
                prefix = dest.strip("/")
                copy(args.out, path, rel if prefix in ("", ".") else prefix + "/" + rel)
    for description in args.bulk:
        generate_bulk(args.out, description)
    if not args.no_manifest:
        write_manifest(args.out)


if __name__ == "__main__":
    main()
