#!/usr/bin/env python3
"""A launcher's damaged settings are a damaged launcher.

One launcher is built with every kind of setting (a target directory, no wildcards, console
hiding and a start-up image) around a small payload; each row of the table damages one thing
in a copy of its file and runs it under Wine, then lists it with `tarvex list`. A damaged
setting must end the run with exit code 2 and the one message of a damaged launcher, and
`list` must refuse the same file with exit code 1 and one line. The undamaged launcher runs
its application and lists its settings.

The launcher reads no resource of its own: a resource entry that points outside the image
(which once crashed a launcher that took its start-up image from there) leaves its run alone.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys

MESSAGE = "Error, couldn't find attached data header."

TAG_TARGET_DIR, TAG_CACHE, TAG_NO_WILDCARDS, TAG_CONSOLE_HIDING, TAG_SPLASH = 1, 2, 3, 4, 5


def wine_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def bmp(width, height):
    """A 24-bit BMP of a colour gradient."""
    rows = b""
    for y in range(height):
        row = b"".join(bytes([16 * x, 16 * y, 200]) for x in range(width))
        rows += row + b"\0" * (-len(row) % 4)
    header = struct.pack("<2sIHHI", b"BM", 54 + len(rows), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(rows), 2835, 2835, 0, 0)
    return header + info + rows


class Pe:
    """The sections and the resource directory of an executable's bytes."""

    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        count = struct.unpack_from("<H", data, pe + 6)[0]
        optional = pe + 24
        self.size_of_image = struct.unpack_from("<I", data, optional + 56)[0]
        self.resource_rva = struct.unpack_from("<I", data, optional + 112 + 2 * 8)[0]
        table = optional + struct.unpack_from("<H", data, pe + 20)[0]
        self.sections = []
        for i in range(count):
            name, vsize, va, rsize, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((name.rstrip(b"\0"), vsize, va, rsize, raw))

    def file_offset(self, rva):
        for _, vsize, va, rsize, raw in self.sections:
            if va <= rva < va + max(vsize, rsize):
                return raw + rva - va
        raise ValueError("RVA 0x%x lies in no section" % rva)

    def settings(self):
        """The settings area's file offset and its records: tag -> (offset of the record)."""
        raw = next(s[4] for s in self.sections if s[0] == b".tarvex")
        area = raw + 32
        magic, count = struct.unpack_from("<8sI", self.data, area)
        assert magic == b"TVXSETNG", magic
        records, at = {}, area + 16
        for _ in range(count):
            tag, length = struct.unpack_from("<II", self.data, at)
            records[tag] = at
            at += 8 + (length + 7) // 8 * 8
        return records

    def resource_entry(self, *path):
        """The file offsets of the directory entry that `path` (ids) names last, and of its
        data entry."""
        base = self.file_offset(self.resource_rva)
        directory, entry = base, None
        for depth, wanted in enumerate(path + (None,)):
            named, ids = struct.unpack_from("<HH", self.data, directory + 12)
            first = directory + 16 + 8 * named
            for k in range(ids):
                ident, target = struct.unpack_from("<II", self.data, first + 8 * k)
                if wanted is None or ident == wanted:
                    if wanted is not None:
                        entry = first + 8 * k
                    break
            else:
                raise ValueError("no resource %r" % (path[:depth + 1],))
            if target & 0x80000000:
                directory = base + (target & 0x7FFFFFFF)
            else:
                return entry, base + target
        raise ValueError("resource %r is a directory" % (path,))


def put32(data, at, value):
    struct.pack_into("<I", data, at, value)


def length_of(data, record):
    return struct.unpack_from("<I", data, record + 4)[0]


def splash_size(width, height):
    def damage(pe, data):
        value = pe.settings()[TAG_SPLASH] + 8
        put32(data, value, width)
        put32(data, value + 4, height)
    return damage


def splash_length(delta):
    """The frame one byte short (its last byte then padding) or one zero byte longer."""
    def damage(pe, data):
        record = pe.settings()[TAG_SPLASH]
        length = length_of(data, record)
        new = length + delta
        assert (new + 7) // 8 == (length + 7) // 8, "the row needs the padding to keep its size"
        if delta < 0:
            data[record + 8 + new:record + 8 + length] = b"\0" * -delta
        put32(data, record + 4, new)
    return damage


def record_length(tag, length):
    def damage(pe, data):
        put32(data, pe.settings()[tag] + 4, length)
    return damage


def record_byte(tag, at, value):
    def damage(pe, data):
        data[pe.settings()[tag] + 8 + at] = value
    return damage


def record_tag(tag, new):
    def damage(pe, data):
        put32(data, pe.settings()[tag], new)
    return damage


def stray_padding(pe, data):
    record = pe.settings()[TAG_CONSOLE_HIDING]
    data[record + 8 + 1] = 1  # the console byte's padding


def resource_outside_image(pe, data):
    """The marker's entry (RCDATA 1) made RCDATA 102, where the start-up image once lay,
    its data 16 MiB past the image's end."""
    entry, data_entry = pe.resource_entry(10, 1)
    put32(data, entry, 102)
    put32(data, data_entry, pe.size_of_image + (16 << 20))
    put32(data, data_entry + 4, 64)


# label, damage, whether the run and the listing refuse it
ROWS = [
    ("undamaged", None, False),
    ("image size 2048 x 2048 over its 4 x 4 pixels", splash_size(2048, 2048), True),
    ("image size 5 x 4 over its 4 x 4 pixels", splash_size(5, 4), True),
    ("image width 0", splash_size(0, 4), True),
    ("image width 2049", splash_size(2049, 4), True),
    ("image frame one byte short", splash_length(-1), True),
    ("image frame with a byte behind it", splash_length(+1), True),
    ("image frame's magic", record_byte(TAG_SPLASH, 8, 0x29), True),
    ("image record running past the settings", record_length(TAG_SPLASH, 0xFFFFFF00), True),
    ("console hiding 9", record_byte(TAG_CONSOLE_HIDING, 0, 9), True),
    ("console hiding 0", record_byte(TAG_CONSOLE_HIDING, 0, 0), True),
    ("console hiding of two bytes", record_length(TAG_CONSOLE_HIDING, 2), True),
    ("console hiding record of no bytes", record_length(TAG_CONSOLE_HIDING, 0), True),
    ("a stray byte in a record's padding", stray_padding, True),
    ("a setting of an unknown tag", record_tag(TAG_SPLASH, 6), True),
    ("one setting twice", record_tag(TAG_CONSOLE_HIDING, TAG_NO_WILDCARDS), True),
    ("target directory record running past the settings", record_length(TAG_TARGET_DIR, 0x7FFFFFF0), True),
    ("a resource entry outside the image", resource_outside_image, False),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", required=True, help="the host tool tarvex")
    parser.add_argument("--launcher-image", required=True)
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--app", required=True, help="report_app.dll")
    parser.add_argument("--runner", required=True, help="run_launchers.exe")
    parser.add_argument("--work", required=True, help="a scratch directory")
    args = parser.parse_args()

    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    payload = os.path.join(work, "payload")
    os.makedirs(payload)
    shutil.copy(args.app, os.path.join(payload, "app.dll"))
    with open(os.path.join(payload, "readme.txt"), "wb") as f:
        f.write(b"a small file\r\n")
    image = os.path.join(work, "logo.bmp")
    with open(image, "wb") as f:
        f.write(bmp(4, 4))
    valid = os.path.join(work, "valid.exe")
    subprocess.run([args.tool, "build", payload, "--entry", "app.dll", "-o", valid, "--quiet", "--launcher",
                    args.launcher_image, "--console", "--hide-console", "hide-late", "--splash", image,
                    "--no-wildcards", "--target-dir", "{TEMP}\\run_{PID}_{RANDOM}"], check=True)
    with open(valid, "rb") as f:
        original = f.read()
    pe = Pe(original)
    assert set(pe.settings()) == {TAG_TARGET_DIR, TAG_NO_WILDCARDS, TAG_CONSOLE_HIDING, TAG_SPLASH}, pe.settings()

    cases = []
    for number, (label, damage, refused) in enumerate(ROWS):
        folder = os.path.join(work, "cases", str(number))
        for sub in ("launcher", "temp", "cwd"):
            os.makedirs(os.path.join(folder, sub))
        data = bytearray(original)
        if damage:
            damage(pe, data)
        exe = os.path.join(folder, "launcher", "launcher.exe")
        with open(exe, "wb") as f:
            f.write(data)
        files = [exe] + [os.path.join(folder, n) for n in ("temp", "cwd", "report.txt", "out.txt", "err.txt",
                                                          "result.txt")]
        cases.append((label, refused, files))

    listing = os.path.join(work, "cases.txt")
    with open(listing, "wb") as f:
        f.write("".join("\t".join(wine_path(p) for p in c[2]) + "\n" for c in cases).encode("utf-16-le"))
    with open(os.path.join(work, "runner-out.txt"), "wb") as out:
        subprocess.run([args.wine_run, args.runner, wine_path(listing)], stdin=subprocess.DEVNULL, stdout=out,
                       stderr=subprocess.STDOUT, timeout=120 + 70 * len(cases), check=True)

    def read(path):
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace").replace("\r\n", "\n")

    failures = []
    for label, refused, files in cases:
        exe, _, _, report, out, err, result = files
        output = ((read(out) or "") + (read(err) or "")).strip("\n")
        ran = read(result)
        listed = subprocess.run([args.tool, "list", exe], capture_output=True, text=True)
        problems = []
        if refused:
            if ran != "exit 0x00000002" or output != MESSAGE:
                problems.append("the run ended %r with %r, not exit 2 with %r" % (ran, output, MESSAGE))
            if os.path.exists(report):
                problems.append("the application ran")
            if listed.returncode != 1 or listed.stderr.count("\n") != 1 or "damaged launcher: " not in listed.stderr:
                problems.append("list ended %d with %r" % (listed.returncode, listed.stderr))
        else:
            if ran != "exit 0x00000000" or output or not os.path.exists(report):
                problems.append("the run ended %r with %r%s" % (ran, output, "" if os.path.exists(report)
                                                                  else ", and the application did not run"))
            if label == "undamaged" and (listed.returncode != 0 or "console hide-late, start-up image 4 x 4, "
                                         "wildcards passed on as typed" not in listed.stdout):
                problems.append("list ended %d with %r %r" % (listed.returncode, listed.stdout, listed.stderr))
        print("%-55s %s" % (label, "; ".join(problems) if problems else "ok"), flush=True)
        if problems:
            failures.append(label)
    if failures:
        print("%d of %d rows failed: %s (files kept in %s)" % (len(failures), len(cases), ", ".join(failures), work))
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
