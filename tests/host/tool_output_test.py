#!/usr/bin/env python3
"""The tool's output as a script and a person see it, through the built program: the progress
line on a pseudo-terminal and none on a pipe, and `tarvex list --json` parsed back and held
against the text listing and the block's own bytes.

Usage: tool_output_test.py TOOL LAUNCHER_IMAGE SCRATCH
"""
import json
import os
import pty
import random
import re
import resource
import shutil
import struct
import subprocess
import sys
import unittest

TOOL, IMAGE, SCRATCH = sys.argv[1:4]


def run_with_terminal(args):
    """Runs the tool with standard error on a pseudo-terminal and standard output on a pipe;
    returns (exit code, stdout bytes, terminal bytes)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=slave, stdin=subprocess.DEVNULL)
    os.close(slave)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the last holder of the terminal's other side has gone
            break
        if not chunk:
            break
        seen += chunk
    out = proc.stdout.read()
    proc.stdout.close()
    proc.wait()
    os.close(master)
    return proc.returncode, out, seen


def frame_window(data):
    """The window that the zstd frame at the start of `data` declares (its window descriptor,
    or its content size for a single-segment frame)."""
    assert data[:4] == b"\x28\xb5\x2f\xfd"
    descriptor = data[4]
    if not descriptor & 0x20:
        exponent, mantissa = data[5] >> 3, data[5] & 7
        base = 1 << (10 + exponent)
        return base + base // 8 * mantissa
    at = 5 + [0, 1, 2, 4][descriptor & 3]
    size = [1, 2, 4, 8][descriptor >> 6]
    value = int.from_bytes(data[at:at + size], "little")
    return value + 256 if size == 2 else value


class ToolOutput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(SCRATCH, ignore_errors=True)
        cls.payload = os.path.join(SCRATCH, "in")
        rng = random.Random(7)
        os.makedirs(os.path.join(cls.payload, "data", "données"))
        with open(os.path.join(cls.payload, "app.dll"), "wb") as f:
            f.write(bytes(rng.getrandbits(8) for _ in range(20000)))
        with open(os.path.join(cls.payload, "data", "text.txt"), "w") as f:
            f.write("".join("line %d of the text\n" % i for i in range(200000)))
        with open(os.path.join(cls.payload, "data", "données", "é.bin"), "wb") as f:
            f.write(os.urandom(3_000_000))
        open(os.path.join(cls.payload, "data", "empty"), "wb").close()

    def out_path(self, name):
        return os.path.join(SCRATCH, name)

    def test_progress_only_on_a_terminal(self):
        cases = [
            ("pack", [TOOL, "pack", self.payload, "--entry", "app.dll", "--no-check", "-o", self.out_path("p.blk")]),
            ("build", [TOOL, "build", self.payload, "--entry", "app.dll", "--no-check", "-o", self.out_path("b.exe"),
                       "--launcher", IMAGE]),
        ]
        for command, args in cases:
            with self.subTest(command=command, stderr="terminal"):
                code, out, seen = run_with_terminal(args)
                self.assertEqual(code, 0, seen)
                text = seen.decode()
                self.assertIn("\rpacking: 0/4 files, 0 bytes/", text)
                # Redrawn in place and wiped: the last drawing is spaces between carriage returns.
                self.assertTrue(text.endswith("\r"), repr(text))
                last = text[:-1].rsplit("\r", 1)[1]
                self.assertTrue(last and last.strip() == "", repr(text))
                self.assertNotIn("\n", text)
                self.assertRegex(out.decode(), r"^wrote .*: 4 files, .* in [0-9.]+ s\n$")
            with self.subTest(command=command, stderr="pipe"):
                proc = subprocess.run(args, capture_output=True)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(proc.stderr, b"")
                self.assertRegex(proc.stdout.decode(), r"^wrote .*: 4 files, .* in [0-9.]+ s\n$")

    def listed(self, path, *extra):
        proc = subprocess.run([TOOL, "list", path, *extra], capture_output=True)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def test_json_listing_matches_the_text_listing_and_the_block(self):
        block = self.out_path("j.blk")
        launcher = self.out_path("j.exe")
        subprocess.run([TOOL, "pack", self.payload, "--entry", "app.dll", "--no-check", "-o", block, "--quiet"], check=True)
        subprocess.run([TOOL, "link", block, "-o", launcher, "--launcher", IMAGE, "--quiet"], check=True)
        with open(block, "rb") as f:
            raw = f.read()
        index_size, data_size = struct.unpack_from("<QQ", raw)
        code, text, _ = self.listed(block)
        self.assertEqual(code, 0)
        code, document, err = self.listed(block, "--json")
        self.assertEqual((code, err), (0, ""))
        listing = json.loads(document)
        lines = text.splitlines()
        self.assertEqual(lines[0].split(), ["size", "flags", "name"])
        rows = [line.split(None, 2) for line in lines[1:-1]]
        self.assertEqual([[str(f["size"]), str(f["flags"]), f["name"]] for f in listing["files"]], rows)
        self.assertEqual(listing["files"][0]["name"], "app.dll")
        self.assertIn({"size": 3_000_000, "flags": 0, "name": "data\\données\\é.bin", "signature": None},
                      listing["files"])
        self.assertEqual(listing["fileCount"], 4)
        self.assertEqual(listing["contentSize"], sum(f["size"] for f in listing["files"]))
        self.assertEqual((listing["indexSize"], listing["dataSize"]), (index_size, data_size))
        self.assertEqual(listing["window"], frame_window(raw[16 + index_size:]))
        self.assertIs(listing["ok"], True)
        self.assertIsNone(listing["problem"])
        self.assertIsNone(listing["launcher"])
        code, from_launcher, _ = self.listed(launcher, "--json")
        self.assertEqual(code, 0)
        # The same, and the launcher's manifest and settings: the defaults.
        from_launcher = json.loads(from_launcher)
        self.assertEqual(from_launcher.pop("launcher"),
                         {"executionLevel": "asInvoker", "dpiAwareness": "unaware", "codePage": "ANSI",
                          "hideConsole": None, "splash": None, "wildcards": True,
                          "targetDirectory": None, "cache": None, "version": None, "icon": None,
                          "signature": {"signed": False}})
        del listing["launcher"]
        self.assertEqual(from_launcher, listing)
        admin = self.out_path("admin.exe")
        subprocess.run([TOOL, "link", block, "-o", admin, "--launcher", IMAGE, "--quiet", "--uac-admin", "--utf8",
                        "--dpi-aware", "per-monitor-v2", "--console", "--hide-console", "minimize-late",
                        "--no-wildcards"], check=True)
        code, document, _ = self.listed(admin, "--json")
        self.assertEqual(code, 0)
        self.assertEqual(json.loads(document)["launcher"],
                         {"executionLevel": "requireAdministrator", "dpiAwareness": "per-monitor-v2",
                          "codePage": "UTF-8", "hideConsole": "minimize-late", "splash": None, "wildcards": False,
                          "targetDirectory": None, "cache": None, "version": None, "icon": None,
                          "signature": {"signed": False}})

    def test_json_listing_of_a_damaged_block_says_where_it_fails(self):
        block = self.out_path("d.blk")
        subprocess.run([TOOL, "pack", self.payload, "--entry", "app.dll", "--no-check", "-o", block, "--quiet"], check=True)
        with open(block, "rb") as f:
            raw = bytearray(f.read())
        index_size, _ = struct.unpack_from("<QQ", raw)
        cases = [
            ("entry flags", 16, 2),                          # a second name on the first entry
            ("data part", 16 + index_size + 40, None),       # compressed bytes
            ("trailer", len(raw) - 1, None),
        ]
        for label, at, value in cases:
            with self.subTest(label):
                damaged = bytearray(raw)
                damaged[at] = value if value is not None else damaged[at] ^ 0x5A
                path = self.out_path("damaged.blk")
                with open(path, "wb") as f:
                    f.write(damaged)
                code, document, err = self.listed(path, "--json")
                self.assertEqual(code, 1)
                listing = json.loads(document)
                self.assertIs(listing["ok"], False)
                offset = int(re.search(r"at offset (\d+)", err).group(1))
                self.assertEqual(listing["problem"]["offset"], offset)
                self.assertIn(listing["problem"]["message"], err)
                self.assertEqual(listing["fileCount"], len(listing["files"]))

    def test_json_listing_answers_where_no_block_is_found(self):
        block = self.out_path("n.blk")
        launcher = self.out_path("n.exe")
        subprocess.run([TOOL, "pack", self.payload, "--entry", "app.dll", "--no-check", "-o", block, "--quiet"], check=True)
        subprocess.run([TOOL, "link", block, "-o", launcher, "--launcher", IMAGE, "--quiet"], check=True)
        with open(launcher, "rb") as f:
            raw = bytearray(f.read())
        # The descriptor opens the last section; the launcher's code holds the magic too.
        at = raw.rfind(b"TVXBLOCK")
        self.assertGreater(at, 0)
        raw[at + 16] ^= 0x08  # the block offset, no longer a multiple of 16
        damaged = self.out_path("damaged-descriptor.exe")
        with open(damaged, "wb") as f:
            f.write(raw)
        for label, path, expected in [("damaged descriptor", damaged, "descriptor's offset is misplaced"),
                                      ("missing file", self.out_path("no-such-file.exe"), "no-such-file.exe")]:
            with self.subTest(label):
                code, document, err = self.listed(path, "--json")
                self.assertEqual(code, 1, err)
                listing = json.loads(document)
                self.assertIs(listing["ok"], False)
                self.assertEqual((listing["files"], listing["fileCount"]), ([], 0))
                self.assertIsNone(listing["problem"]["offset"])
                self.assertIn(expected, listing["problem"]["message"])
                self.assertIn(listing["problem"]["message"], err)

    def test_an_allocation_that_fails_ends_with_one_line_and_exit_code_1(self):
        # A sparse file larger than the memory the tool may have: reading it whole fails.
        big = self.out_path("big.bin")
        with open(big, "wb") as f:
            f.truncate(600 << 20)

        def limit_memory():
            resource.setrlimit(resource.RLIMIT_AS, (300 << 20, 300 << 20))

        proc = subprocess.run([TOOL, "list", big], capture_output=True, preexec_fn=limit_memory)
        os.remove(big)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertEqual(proc.stderr, b"tarvex: out of memory: the input needs more memory than this system "
                                      b"gives the tool\n")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
