#!/usr/bin/env python3
"""The benchmark driver: prepares the payload and every program around it (bench_prepare),
measures them under the build's Wine part by part (bench_measure), and prints each part of
the table (bench_report) as soon as it is measured, also into <build>/bench-run/results.md.
scripts/bench.sh calls it after the build; docs/benchmarks.md describes the method."""

import argparse
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench_report as report  # noqa: E402
from bench_common import Paths, log, run, wine_path  # noqa: E402
from bench_measure import Measurer, Program  # noqa: E402
from bench_prepare import prepare  # noqa: E402


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


class Table:
    """The table so far: each part is printed and written out as soon as it is added."""

    def __init__(self, path):
        self.path = path
        open(path, "w").close()

    def add(self, lines):
        text = "\n".join(lines) + "\n"
        print(text, flush=True)
        with open(self.path, "a") as f:
            f.write(text)


def measure(paths, args, facts, table):
    f, win = paths.run_file, paths.win
    m = Measurer(paths, args.reps)

    log("part 1: start-up")
    start = m.rounds({"bare": Program(win("tarvex_bare_process.exe"), temp=False),
                      "bare_imports": Program(win("tarvex_bare_process_imports.exe"), temp=False),
                      "launcher_min": Program(f("launcher_min.exe"), stamp=True)})
    table.add(report.start_up(start))

    log("part 2: unpacking")
    reference = win("tarvex_reference_unpacker.exe")
    zstd_out = f("zstd-out.bin")
    tar_times, tar_round = m.tar()
    programs = {
        "launcher": Program(f("launcher.exe"), stamp=True),
        "launcher_long": Program(f("launcher_long.exe"), stamp=True),
        "reference": Program(reference, [wine_path(f("pack.block"))]),
        "reference_read": Program(reference, [wine_path(f("pack.block")), "--read"]),
        "reference_long": Program(reference, [wine_path(f("long.block"))]),
        "reference_long_read": Program(reference, [wine_path(f("long.block")), "--read"]),
        "zstd_decompress": Program(paths.zstd_exe, ["-d", "-q", "-f", "--long=27", wine_path(f("long.zst")),
                                                    "-o", wine_path(zstd_out)],
                                   temp=False, remove=zstd_out, memory=False),
        "zstd_test": Program(paths.zstd_exe, ["-t", "-q", "--long=27", wine_path(f("long.zst"))],
                             temp=False, memory=False),
        "nsis_peer": Program(f("peer.exe"), stamp=True),
    }
    unpack = m.rounds(programs, between=tar_round)
    unpack["launcher_min"] = start["launcher_min"]
    table.add(report.unpacking(unpack, start["bare"], tar_times, facts, args.scale))

    log("part 3: where the time goes")
    table.add(report.where_time_goes(m.reference_phases(f("pack.block")), m.call_costs()))
    table.add(report.sizes((("launcher, `tarvex pack` block", f("launcher.exe")),
                            ("launcher, `--long` block", f("launcher_long.exe")),
                            ("launcher, entry DLL alone", f("launcher_min.exe")),
                            ("NSIS peer", f("peer.exe")),
                            ("`tarvex pack` block", f("pack.block")),
                            ("`tarvex pack --long` block", f("long.block")),
                            ("tar.zst", f("payload.tar.zst"))), m.notes))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True)
    parser.add_argument("--zstd-win-dir", required=True)
    parser.add_argument("--scale", type=float, default=100.0)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", action="store_true", help="keep the prepared artefacts after a run")
    parser.add_argument("--reuse", action="store_true",
                        help="take the artefacts of an earlier run of the same scale and seed")
    args = parser.parse_args()
    if not 0 < args.scale <= 100:
        sys.exit("bench: --scale wants a percentage above 0 and at most 100")
    if not 1 <= args.reps <= 100:
        sys.exit("bench: --reps wants 1..100")
    paths = Paths(args.build, args.zstd_win_dir)
    load_before = load()
    facts = prepare(paths, args.scale, args.seed, args.reuse)
    wine_version = run([paths.wine_run, "--version"]).strip()
    table = Table(paths.run_file("results.md"))
    table.add(report.heading(facts, args.scale, args.seed, args.reps, wine_version,
                             f"{load_before} (start), {load()} (after preparing)")
              + report.build_side(facts, paths.run_file("peer.exe")))
    measure(paths, args, facts, table)
    # Only a run that got through removes what it prepared (unless --keep): after a failure
    # everything stays for --reuse.
    if not args.keep:
        results = open(table.path).read()
        shutil.rmtree(paths.work, ignore_errors=True)
        os.makedirs(paths.work)
        with open(table.path, "w") as f:
            f.write(results)
        log(f"artefacts removed; the table is in {table.path}")
    else:
        log(f"kept {paths.work}")


if __name__ == "__main__":
    main()
