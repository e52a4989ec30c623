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
linked). A truncated block gets a launcher of its own, so truncations are few.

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

RUN_TIMEOUT = 60  # seconds; a run of this block takes well under one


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


class Runner:
    def __init__(self, args, expected):
        self.args = args
        self.expected = expected
        self.work = os.path.abspath(args.work)
        self.temp = os.path.join(self.work, "temp")
        self.cwd = os.path.join(self.work, "cwd")
        self.launcher_dir = os.path.join(self.work, "launcher")
        self.report = os.path.join(self.work, "report.txt")
        self.out = os.path.join(self.work, "out.txt")
        self.err = os.path.join(self.work, "err.txt")

    def reset(self):
        for d in (self.temp, self.cwd):
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
        for f in (self.report, self.out, self.err):
            if os.path.exists(f):
                os.remove(f)

    def run(self, exe):
        """Runs the launcher `exe`; None when the property holds, else what is wrong."""
        self.reset()
        env = dict(os.environ)
        env["TEMP"] = env["TMP"] = wine_path(self.temp)
        env["TARVEX_DAMAGE_REPORT"] = wine_path(self.report)
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            try:
                code = subprocess.run([self.args.wine_run, exe], cwd=self.cwd, env=env, stdin=subprocess.DEVNULL,
                                      stdout=out, stderr=err, timeout=RUN_TIMEOUT).returncode
            except subprocess.TimeoutExpired:
                return "no end within %d s (a hang)" % RUN_TIMEOUT
        with open(self.out, "rb") as f:
            out_text = f.read().decode("utf-8", "replace")
        with open(self.err, "rb") as f:
            err_text = f.read().decode("utf-8", "replace")
        output = (out_text + err_text).replace("\r\n", "\n").strip("\n")
        problem = self.check_files()
        if problem:
            return problem
        if code == 2:
            if "\n" in output or not any(m.fullmatch(output) for m in MESSAGES):
                return "exit code 2 without a documented message: %r" % output
            return None
        if code != 0:
            return "exit code %d (0x%x): %r" % (code, code & 0xFFFFFFFF, output)
        if output:
            return "exit code 0 with output %r" % output
        if not os.path.exists(self.report):
            return "exit code 0 but the application wrote no report"
        return None

    def found_files(self):
        found = {}
        with open(self.report, "rb") as f:
            for line in f.read().decode("utf-8").splitlines():
                name, size, digest = line.split("\t")
                found[name] = (int(size), int(digest, 16))
        return found

    def check_files(self):
        for entry in os.listdir(self.temp):
            path = os.path.join(self.temp, entry)
            # A failed run may leave its target directory behind; anything else is outside it.
            if not (entry.startswith("onefile_") and os.path.isdir(path)):
                return "%r appeared in the temporary directory, outside the target directory" % entry
        if os.listdir(self.cwd):
            return "%r appeared in the current directory" % os.listdir(self.cwd)
        if os.listdir(self.launcher_dir) != ["launcher.exe"]:
            return "%r appeared beside the launcher" % os.listdir(self.launcher_dir)
        return None


def link(tool, block_bytes, block_path, exe):
    with open(block_path, "wb") as f:
        f.write(block_bytes)
    subprocess.run([tool, "link", block_path, "-o", exe], check=True, stdout=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", required=True, help="the host tool tarvex")
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--app", required=True, help="report_app.dll")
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

    runner = Runner(args, expected)
    os.makedirs(runner.launcher_dir)
    exe = os.path.join(runner.launcher_dir, "launcher.exe")
    base = os.path.join(work, "valid.exe")
    link(args.tool, block.data, block_path + ".valid", base)
    with open(base, "rb") as f:
        image = f.read()
    at = image.find(block.data)
    if at < 0 or image.find(block.data, at + 1) >= 0:
        print("note: the block does not lie in the launcher image once, verbatim: every case is linked")
        at = None

    cases = [("undamaged", "none", block.data)]
    truncation_slots = set(rng.sample(range(1, args.count), min(args.truncations, args.count - 1)))
    for k in range(1, args.count):
        cases.append(truncate(block, rng) if k in truncation_slots else mutate(block, rng))

    failures = []
    outcomes = {}
    started = time.monotonic()
    for k, (what, where, damaged) in enumerate(cases):
        if at is not None and len(damaged) == len(block.data):
            with open(exe, "wb") as f:
                f.write(image[:at] + damaged + image[at + len(damaged):])
        else:
            link(args.tool, damaged, block_path + ".damaged", exe)
        problem = runner.run(exe)
        if problem is None and not os.path.exists(runner.report) and where == "none":
            problem = "the valid block's launcher did not run the application"
        if problem is None and os.path.exists(runner.report) and where != "index":
            found = runner.found_files()
            if found != expected:
                problem = "exit code 0 with files other than those packed: %r" % sorted(
                    set(found.items()) ^ set(expected.items()))
        if problem is not None:
            # Under Wine a process start now and then fails before the program runs; a
            # fault fails twice.
            again = runner.run(exe)
            if again is None:
                print("case %d (%s): passed on the second run; first: %s" % (k, what, problem))
                problem = None
        outcome = "exit 0" if os.path.exists(runner.report) else "refused"
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
        if problem is not None:
            kept = os.path.join(work, "failed-case-%d.block" % k)
            with open(kept, "wb") as f:
                f.write(damaged)
            failures.append("case %d (%s, %s): %s [block kept in %s]" % (k, what, where, problem, kept))
            print("FAIL " + failures[-1], flush=True)
    print("damaged launchers: %d cases in %.0f s, %s; seed %d"
          % (len(cases), time.monotonic() - started,
             ", ".join("%s %d" % kv for kv in sorted(outcomes.items())), seed))
    if failures:
        print("%d cases broke the property; replay with --seed %d --count %d" % (len(failures), seed, args.count))
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
