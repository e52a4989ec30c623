#!/usr/bin/env python3
"""The benchmark driver: for each payload shape asked for, prepares the payload and every
program around it (bench_prepare), measures them under the build's Wine part by part
(bench_measure), and prints each part of the table (bench_report) as soon as it is measured,
also into <build>/bench-run/results.md; then compares the shapes and draws the chart
(bench_chart) into <build>/bench-run/chart.svg. scripts/bench.sh calls it after the build;
docs/benchmarks.md describes the method."""

import argparse
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench_report as report  # noqa: E402
from bench_chart import draw  # noqa: E402
from bench_common import SHAPES, Paths, log, run, wine_path  # noqa: E402
from bench_measure import Measurer, Program  # noqa: E402
from bench_prepare import SPLASH_SIZE, prepare  # noqa: E402


# The NSIS peer on the small-file shapes. Left out: one run of it took 12.7 s at 6,000 files
# (about four times that at 24,000) and makensis 25 s, which would make it most of such a
# run's time; docs/benchmarks.md says so.
SMALL_SHAPES_PEER = False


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
    """Measures one shape part by part; returns what the combined comparison and the chart
    read."""
    f, win = paths.run_file, paths.win
    standard = paths.shape == "standard"
    baseline = bool(args.baseline)
    m = Measurer(paths, args.reps)

    log(f"{paths.shape}, part 1: start-up")
    programs = {"bare": Program(win("tarvex_bare_process.exe"), temp=False),
                "bare_imports": Program(win("tarvex_bare_process_imports.exe"), temp=False),
                "launcher_min": Program(f("launcher_min.exe"), stamp=True),
                "launcher_min_hit": Program(f("launcher_min_hit.exe"), stamp=True)}
    if baseline:
        programs["launcher_min_baseline"] = Program(f("launcher_min_baseline.exe"), stamp=True)
        programs["launcher_min_hit_baseline"] = Program(f("launcher_min_hit_baseline.exe"), stamp=True)
    start = m.rounds(programs)
    table.add(report.start_up(start))

    log(f"{paths.shape}, part 2: unpacking")
    reference = win("tarvex_reference_unpacker.exe")
    # Cache mode beside today's fresh run: a first start every time (its folder emptied after
    # each run) and a warm start (filled by the warm-up round).
    programs = {"launcher": Program(f("launcher.exe"), stamp=True),
                "launcher_fill": Program(f("launcher_fill.exe"), stamp=True, clear=f("cache", "fill")),
                "launcher_hit": Program(f("launcher_hit.exe"), stamp=True)}
    if baseline:
        programs["launcher_baseline"] = Program(f("launcher_baseline.exe"), stamp=True)
        programs["launcher_hit_baseline"] = Program(f("launcher_hit_baseline.exe"), stamp=True)
    if standard:
        programs["launcher_long"] = Program(f("launcher_long.exe"), stamp=True)
        if baseline:
            programs["launcher_long_baseline"] = Program(f("launcher_long_baseline.exe"), stamp=True)
    programs["reference"] = Program(reference, [wine_path(f("pack.block"))])
    programs["reference_read"] = Program(reference, [wine_path(f("pack.block")), "--read"])
    between = None
    if standard:
        zstd_out = f("zstd-out.bin")
        tar_times, between = m.tar()
        programs.update({
            "reference_long": Program(reference, [wine_path(f("long.block"))]),
            "reference_long_read": Program(reference, [wine_path(f("long.block")), "--read"]),
            "zstd_decompress": Program(paths.zstd_exe, ["-d", "-q", "-f", "--long=27", wine_path(f("long.zst")),
                                                        "-o", wine_path(zstd_out)],
                                       temp=False, remove=zstd_out, memory=False),
            "zstd_test": Program(paths.zstd_exe, ["-t", "-q", "--long=27", wine_path(f("long.zst"))],
                                 temp=False, memory=False)})
    if facts.get("peer", True):
        programs["nsis_peer"] = Program(f("peer.exe"), stamp=True)
    unpack = m.rounds(programs, between=between)
    for name in ("launcher_min", "launcher_min_baseline", "launcher_min_hit", "launcher_min_hit_baseline"):
        if name in start:
            unpack[name] = start[name]
    if standard:
        table.add(report.unpacking(unpack, start["bare"], tar_times, facts, args.scale))
    else:
        table.add(report.small_unpacking(unpack))

    log(f"{paths.shape}, part 3: where the time goes")
    phases = m.reference_phases(f("pack.block"))
    table.add(report.shape_derived(paths.shape, unpack, start["bare"], phases, facts["files"]))
    launcher_phases = (m.launcher_phases(f("pack.block")), m.launcher_phases(f("pack.block"), tree_removal=True))
    table.add(report.where_time_goes(phases, m.call_costs() if standard else None, launcher_phases))
    files = [("launcher, `tarvex pack` block", f("launcher.exe")),
             ("launcher, `--long` block", f("launcher_long.exe")),
             ("launcher, entry DLL alone", f("launcher_min.exe")),
             ("NSIS peer", f("peer.exe")),
             ("`tarvex pack` block", f("pack.block")),
             ("`tarvex pack --long` block", f("long.block")),
             ("tar.zst", f("payload.tar.zst"))]
    table.add(report.sizes([(label, path) for label, path in files if os.path.exists(path)], m.notes))

    log(f"{paths.shape}, part 4: the cache")
    table.add(report.cache(paths.shape, unpack, start["bare"], facts["files"]))

    image = None
    if args.desktop_prefix:
        log(f"{paths.shape}, part 5: the start-up image (in the prefix with the null graphics driver)")
        desktop = Measurer(paths, args.reps, prefix=args.desktop_prefix)
        programs = {"launcher_min": Program(f("launcher_min.exe"), stamp=True),
                    "launcher_min_splash": Program(f("launcher_min_splash.exe"), stamp=True)}
        if paths.shape != "small-24k":  # two more whole runs of 24,000 files per round tell nothing new
            programs.update({"launcher": Program(f("launcher.exe"), stamp=True),
                             "launcher_splash": Program(f("launcher_splash.exe"), stamp=True)})
        image = desktop.rounds(programs)
        table.add(report.splash(image, SPLASH_SIZE, desktop.notes))
    return {"shape": paths.shape, "files": facts["files"], "results": unpack, "bare": start["bare"],
            "phases": phases, "image": image}


def run_shape(shape, args, table, wine_version):
    paths = Paths(args.build, args.zstd_win_dir, shape)
    began = time.monotonic()
    load_before = load()
    peer = shape == "standard" or SMALL_SHAPES_PEER
    facts = prepare(paths, args.scale, args.seed, args.reuse, peer=peer, baseline=args.baseline)
    prepared = time.monotonic()
    table.add(report.heading(facts, shape, args.scale, args.seed, args.reps, wine_version,
                             f"{load_before} (start), {load()} (after preparing)")
              + report.build_side(facts, paths.run_file("peer.exe")))
    summary = measure(paths, args, facts, table)
    done = time.monotonic()
    table.add([f"Shape `{shape}`: prepared in {prepared - began:.0f} s, measured in {done - prepared:.0f} s.", ""])
    # Only a shape that got through removes what it prepared (unless --keep): after a failure
    # everything stays for --reuse.
    if not args.keep:
        shutil.rmtree(paths.work, ignore_errors=True)
        log(f"artefacts of {shape} removed")
    else:
        log(f"kept {paths.work}")
    return summary


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True)
    parser.add_argument("--zstd-win-dir", required=True)
    parser.add_argument("--shape", choices=SHAPES + ("all",), default="standard",
                        help="the payload: standard (1918 files, about 300 MB at --scale 100; the "
                             "default), small-6k (6,000 small files in 750 directories), small-24k "
                             "(24,000 in 3,000), or all three one after the other")
    parser.add_argument("--scale", type=float, default=100.0,
                        help="the standard payload's size in percent (the small-file shapes have none)")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--baseline", metavar="STUB",
                        help="another build's launcher stub (its build/launcher.exe): the same blocks "
                             "are linked around it too and measured in the same rounds")
    parser.add_argument("--desktop-prefix", metavar="DIR",
                        help="a Wine prefix with the null graphics driver (scripts/desktop-prefix.sh "
                             "makes it), where the start-up image is measured; without it that part "
                             "is left out")
    parser.add_argument("--keep", action="store_true", help="keep the prepared artefacts after a run")
    parser.add_argument("--reuse", action="store_true",
                        help="take the artefacts of an earlier run of the same shape, scale and seed")
    args = parser.parse_args()
    if not 0 < args.scale <= 100:
        sys.exit("bench: --scale wants a percentage above 0 and at most 100")
    if not 1 <= args.reps <= 100:
        sys.exit("bench: --reps wants 1..100")
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
        if not os.path.isfile(args.baseline):
            sys.exit(f"bench: --baseline {args.baseline}: no such file (give another build's build/launcher.exe)")
    shapes = SHAPES if args.shape == "all" else (args.shape,)
    top = Paths(args.build, args.zstd_win_dir).top
    os.makedirs(top, exist_ok=True)
    wine_version = run([os.path.join(os.path.abspath(args.build), "wine-run"), "--version"]).strip()
    table = Table(os.path.join(top, "results.md"))
    if args.desktop_prefix:
        args.desktop_prefix = os.path.abspath(args.desktop_prefix)
    summaries = [run_shape(shape, args, table, wine_version) for shape in shapes]
    table.add(["## The shapes side by side", ""] + report.combined(summaries) + report.cache_combined(summaries))
    draw(summaries, os.path.join(top, "chart.svg"), args.reps)
    log(f"the table is in {table.path}")


if __name__ == "__main__":
    main()
