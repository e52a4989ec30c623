#!/usr/bin/env python3
"""Damaged launchers never misbehave.

A small valid block is packed with `tarvex pack`, damaged in seeded ways (bit flips,
truncations, changed sizes and flags, swapped index entries) and each damaged block is run
as a launcher under Wine. Every run must end in one of two ways:

- exit code 0, the application having run and listed the files it found beside it; where
  the damage lies outside the index, they are exactly the packed files, byte for byte (the
  data part's frames carry content checksums; the index carries none, so a damaged size may
  move bytes between files, as the format allows);
- exit code 2 with one of the launcher's documented messages.

Never a crash, a hang, or a file outside the target directory. The launcher joins names to
the target directory unchanged, by design, so the packed names are chosen such that no
single flipped bit turns one into a path that leaves it (a ".." component, a drive letter,
a leading backslash).

Launchers are made only with `tarvex link BLOCK -o OUT.exe`. One launcher is linked around
the valid block; a damage that keeps the block's size is written over the block's bytes in
a copy of it (when the block lies in the image verbatim, else every damaged block is
linked). A truncated block gets a launcher of its own, so truncations are few. The
launchers run in batches inside one Wine process each (run_launchers.exe), which gives
each its own temporary and current directory, keeps its whole exit code and ends what it
leaves running.

The seed and the number of cases are printed; --seed and --count replay a run.
"""
import argparse
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import time

MESSAGES = [re.compile(p) for p in (
    r"Error, couldn't find attached data header\.",
    r"Error, couldn't decode attached data\.",
    r"Error, failed to open '[^\n]*' for writing\.",
    r"Error, couldn't unpack file to target path\. \(\[Error \d+\] [^\n]*\)",
    r"Error, couldn't create target directory\. \(\[Error \d+\] [^\n]*\)",
    r"Error, attached data holds no application DLL\.",
    r"Error, load DLL\. \(\[Error \d+\] [^\n]*\)",
    r"Error, DLL entry point not found\. \(\[Error \d+\] [^\n]*\)",
    r"Error, couldn't allocate memory\.",
)]

BATCH = 25  # launchers per runner process


def fnv1a(data):
    h = 14695981039346656037
    for b in data:
        h = ((h ^ b) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h


def payload_files(app_dll):
    """The packed files: name (with "\\") -> bytes. No name has a character that one bit
    flip makes "\\" at its start, ":" second, or "." next to a "."."""
    rng = random.Random(7)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"omega", b"kappa", b"sigma"]
    text = b" ".join(rng.choice(words) for _ in range(3000))
    noise = bytes(rng.getrandbits(8) for _ in range(3000))
    with open(app_dll, "rb") as f:
        app = f.read()
    return {
        "app.dll": app,
        "data\\text.txt": text,
        "data\\sub\\noise.bin": noise,
        "readme.txt": b"a small file\r\n",
        "empty.txt": b"",
    }


def wine_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Block:
    """The valid block and where its parts lie."""

    def __init__(self, data):
        self.data = data
        self.index_size, self.data_size = struct.unpack_from("<QQ", data, 0)
        self.data_offset = 16 + self.index_size
        self.end = self.data_offset + self.data_size
        self.entries = []  # (offset, end) of each index entry
        at = 16
        while at < self.data_offset:
            start = at
            at += 12
            while data[at:at + 2] != b"\0\0":
                at += 2
            at += 2
            self.entries.append((start, at))

    def regions(self):
        return {
            "header": (0, 16),
            "index": (16, self.data_offset),
            "data": (self.data_offset, self.end),
            "tail": (self.end, len(self.data)),
        }


def mutate(block, rng):
    """One damage: (description, class, damaged bytes). The class is where the damage lies:
    header, index, data, tail or truncated."""
    b = bytearray(block.data)
    kind = rng.choices(["flip", "size", "flags", "header", "swap"], [60, 12, 10, 10, 8])[0]
    if kind == "flip":
        region = rng.choice(["header", "index", "data", "data", "tail"])
        start, end = block.regions()[region]
        at = rng.randrange(start, end)
        bit = rng.randrange(8)
        b[at] ^= 1 << bit
        return "bit %d of byte %d flipped (%s)" % (bit, at, region), region, bytes(b)
    if kind in ("size", "flags"):
        e = rng.randrange(len(block.entries))
        start = block.entries[e][0]
        if kind == "size":
            old = struct.unpack_from("<Q", b, start + 4)[0]
            new = rng.choice([old + 1, max(old, 1) - 1, old + rng.randrange(1, 5000),
                              max(0, old - rng.randrange(1, 5000)), 0, old * 2, old + (1 << 32),
                              (1 << 64) - 1, rng.getrandbits(64)])
            struct.pack_into("<Q", b, start + 4, new)
            return "entry %d size %d -> %d" % (e, old, new), "index", bytes(b)
        old = struct.unpack_from("<I", b, start)[0]
        new = rng.choice([0, 1, 2, 3, 4, 5, 6, 7, 8, 0x80000000, rng.getrandbits(32)])
        struct.pack_into("<I", b, start, new)
        return "entry %d flags %d -> %d" % (e, old, new), "index", bytes(b)
    if kind == "header":
        field = rng.randrange(2)
        old = struct.unpack_from("<Q", b, 8 * field)[0]
        total = len(b)
        new = rng.choice([old + 1, old - 1, old + 8, old - 8, 0, total, total - 16, 1 << 28,
                          (1 << 28) + 1, (1 << 64) - 1, rng.getrandbits(64)]) & ((1 << 64) - 1)
        struct.pack_into("<Q", b, 8 * field, new)
        return "%s size %d -> %d" % (("index", "data")[field], old, new), "header", bytes(b)
    i, j = sorted(rng.sample(range(len(block.entries)), 2))
    (a0, a1), (b0, b1) = block.entries[i], block.entries[j]
    b[a0:b1] = block.data[b0:b1] + block.data[a1:b0] + block.data[a0:a1]
    return "entries %d and %d swapped" % (i, j), "index", bytes(b)


def truncate(block, rng):
    length = rng.randrange(len(block.data))
    return "cut to %d of %d bytes" % (length, len(block.data)), "truncated", block.data[:length]


class Case:
    """One damaged block and the folders and files of its run."""

    def __init__(self, work, number, what, where, damaged):
        self.number, self.what, self.where, self.damaged = number, what, where, damaged
        self.dir = os.path.join(work, "cases", str(number))
        self.launcher_dir = os.path.join(self.dir, "launcher")
        self.exe = os.path.join(self.launcher_dir, "launcher.exe")
        self.temp = os.path.join(self.dir, "temp")
        self.cwd = os.path.join(self.dir, "cwd")
        self.report = os.path.join(self.dir, "report.txt")
        self.out = os.path.join(self.dir, "out.txt")
        self.err = os.path.join(self.dir, "err.txt")
        self.result = os.path.join(self.dir, "result.txt")

    def prepare(self, image_for):
        shutil.rmtree(self.dir, ignore_errors=True)
        for d in (self.launcher_dir, self.temp, self.cwd):
            os.makedirs(d)
        image_for(self)

    def line(self):
        return "\t".join(wine_path(p) for p in (self.exe, self.temp, self.cwd, self.report, self.out,
                                                 self.err, self.result))

    def read(self, path):
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def ran_application(self):
        return os.path.exists(self.report)

    def found_files(self):
        found = {}
        for line in self.read(self.report).splitlines():
            name, size, digest = line.split("\t")
            found[name] = (int(size), int(digest, 16))
        return found

    def problem(self, expected):
        """None when the run kept the property, else what went wrong."""
        if not os.path.exists(self.result):
            return "the runner recorded no result"
        result = self.read(self.result)
        if result == "hang":
            return "no end within 60 s (a hang)"
        if not result.startswith("exit "):
            return "the run ended as %r" % result
        code = int(result.split()[1], 16)
        output = (self.read(self.out) + self.read(self.err)).replace("\r\n", "\n").strip("\n")
        problem = self.check_files()
        if problem:
            return problem
        if code == 2:
            if "\n" in output or not any(m.fullmatch(output) for m in MESSAGES):
                return "exit code 2 without a documented message: %r" % output
            return None
        if code != 0:
            return "exit code 0x%08x: %r" % (code, output)
        if output:
            return "exit code 0 with output %r" % output
        if not self.ran_application():
            return "exit code 0 but the application wrote no report"
        if self.where != "index" and self.found_files() != expected:
            return "exit code 0 with files other than those packed: %r" % sorted(
                set(self.found_files().items()) ^ set(expected.items()))
        return None

    def check_files(self):
        for entry in os.listdir(self.temp):
            # A failed run may leave its target directory behind; anything else is outside it.
            if not (entry.startswith("onefile_") and os.path.isdir(os.path.join(self.temp, entry))):
                return "%r appeared in the temporary directory, outside the target directory" % entry
        if os.listdir(self.cwd):
            return "%r appeared in the current directory" % os.listdir(self.cwd)
        if os.listdir(self.launcher_dir) != ["launcher.exe"]:
            return "%r appeared beside the launcher" % os.listdir(self.launcher_dir)
        return None


def run_batch(args, work, cases):
    """Runs the cases' launchers in one runner process under Wine."""
    listing = os.path.join(work, "cases.txt")
    with open(listing, "wb") as f:
        f.write("".join(c.line() + "\n" for c in cases).encode("utf-16-le"))
    with open(os.path.join(work, "runner-out.txt"), "wb") as out:
        subprocess.run([args.wine_run, args.runner, wine_path(listing)], stdin=subprocess.DEVNULL, stdout=out,
                       stderr=subprocess.STDOUT, timeout=120 + 70 * len(cases))


def link(tool, block_bytes, block_path, exe):
    with open(block_path, "wb") as f:
        f.write(block_bytes)
    subprocess.run([tool, "link", block_path, "-o", exe], check=True, stdout=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", required=True, help="the host tool tarvex")
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--app", required=True, help="report_app.dll")
    parser.add_argument("--runner", required=True, help="run_launchers.exe")
    parser.add_argument("--work", required=True, help="a scratch directory")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--truncations", type=int, default=6)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else int(os.environ.get("TARVEX_DAMAGE_SEED") or
                                                        random.SystemRandom().getrandbits(32))
    print("damaged launchers: seed %d, %d cases (%d truncations); replay with --seed %d --count %d"
          % (seed, args.count, args.truncations, seed, args.count), flush=True)
    rng = random.Random(seed)

    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    payload = os.path.join(work, "payload")
    files = payload_files(args.app)
    for name, content in files.items():
        path = os.path.join(payload, *name.split("\\"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
    block_path = os.path.join(work, "block")
    subprocess.run([args.tool, "pack", payload, "--entry", "app.dll", "-o", block_path, "--level", "3"],
                   check=True, stdout=subprocess.DEVNULL)
    with open(block_path, "rb") as f:
        block = Block(f.read())
    expected = {name: (len(c), fnv1a(c)) for name, c in files.items()}

    base = os.path.join(work, "valid.exe")
    link(args.tool, block.data, block_path + ".valid", base)
    with open(base, "rb") as f:
        image = f.read()
    at = image.find(block.data)
    if at < 0 or image.find(block.data, at + 1) >= 0:
        print("note: the block does not lie in the launcher image once, verbatim: every case is linked")
        at = None

    def image_for(case):
        if at is not None and len(case.damaged) == len(block.data):
            with open(case.exe, "wb") as f:
                f.write(image[:at] + case.damaged + image[at + len(case.damaged):])
        else:
            link(args.tool, case.damaged, os.path.join(case.dir, "block"), case.exe)
            os.remove(os.path.join(case.dir, "block"))

    damages = [("undamaged", "none", block.data)]
    truncation_slots = set(rng.sample(range(1, args.count), min(args.truncations, args.count - 1)))
    for k in range(1, args.count):
        damages.append(truncate(block, rng) if k in truncation_slots else mutate(block, rng))
    cases = [Case(work, k, *d) for k, d in enumerate(damages)]

    failures = []
    outcomes = {}
    started = time.monotonic()
    for first in range(0, len(cases), BATCH):
        batch = cases[first:first + BATCH]
        for case in batch:
            case.prepare(image_for)
        run_batch(args, work, batch)
        for case in batch:
            problem = case.problem(expected)
            if problem is None and case.where == "none" and not case.ran_application():
                problem = "the valid block's launcher did not run the application"
            outcome = "%s: %s" % (case.where, "ran" if case.ran_application() else "refused")
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            if problem is not None:
                kept = os.path.join(work, "failed-case-%d.block" % case.number)
                with open(kept, "wb") as f:
                    f.write(case.damaged)
                failures.append("case %d (%s, %s): %s [block kept in %s]"
                                % (case.number, case.what, case.where, problem, kept))
                print("FAIL " + failures[-1], flush=True)
            else:
                shutil.rmtree(case.dir, ignore_errors=True)
    print("damaged launchers: %d cases in %.0f s (%s); seed %d"
          % (len(cases), time.monotonic() - started,
             ", ".join("%s %d" % kv for kv in sorted(outcomes.items())), seed))
    if failures:
        print("%d cases broke the property; replay with --seed %d --count %d" % (len(failures), seed, args.count))
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
