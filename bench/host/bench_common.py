"""What the benchmark's preparing, measuring and reporting share: running commands with their
output captured, the paths of the run, and Wine paths."""

import os
import subprocess
import sys
import tempfile
import time

MIB = 1024 * 1024


def log(message):
    print(f"[bench] {message}", file=sys.stderr, flush=True)


def captured(cmd, **kwargs):
    """subprocess.run with standard output and error captured through temporary files, not
    pipes: a Wine process can start Wine's desktop process (explorer.exe) on first need, which
    inherits the program's handles and outlives it, so a pipe would never close."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        result = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err, **kwargs)
        out.seek(0)
        err.seek(0)
        result.stdout = out.read()
        result.stderr = err.read()
    return result


def run(cmd, both=False, **kwargs):
    """Runs a command; its failure ends the benchmark with the command's output (what was
    prepared and measured so far stays). Returns its standard output, or (standard output,
    standard error) when `both`."""
    result = captured(cmd, **kwargs)
    out = result.stdout.decode(errors="replace")
    err = result.stderr.decode(errors="replace")
    if result.returncode != 0:
        sys.exit(f"bench: {' '.join(map(str, cmd))} failed with {result.returncode}\n{out}{err}")
    return (out, err) if both else out


def timed(cmd, **kwargs):
    start = time.perf_counter()
    output = run(cmd, **kwargs)
    return time.perf_counter() - start, output


def wine_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


SHAPES = ("standard", "small-6k", "small-24k")


class Paths:
    """The build tree's programs and the run's folders: <build>/bench-run holds the table and
    the chart, and a folder per payload shape (<build>/bench-run/<shape>) its artefacts."""

    def __init__(self, build, zstd_win_dir, shape="standard"):
        self.build = os.path.abspath(build)
        self.shape = shape
        self.top = os.path.join(self.build, "bench-run")
        self.work = os.path.join(self.top, shape)
        self.win_bench = os.path.join(self.build, "win", "bench")
        self.wine_run = os.path.join(self.build, "wine-run")
        self.tool = os.path.join(self.build, "tarvex")
        self.generator = os.path.join(self.build, "bench", "tarvex_bench_payload")
        self.zstd_exe = os.path.join(zstd_win_dir, "bin", "zstd.exe")
        self.runner = os.path.join(self.win_bench, "tarvex_bench_runner.exe")

    def run_file(self, *parts):
        return os.path.join(self.work, *parts)

    def win(self, name):
        return os.path.join(self.win_bench, name)
