"""Measuring: every Windows program through one timing runner (bench/runner.cpp) under the
build's Wine, in rounds, a group of programs at a time, so that each part of the table can be
printed as soon as it is measured."""

import os
import shutil
import statistics
import sys
import time

from bench_common import captured, log, run, wine_path


class Series:
    """Repeated samples of one quantity."""

    def __init__(self, values):
        self.values = [v for v in values if v is not None]

    def median(self):
        return statistics.median(self.values) if self.values else None

    def cell(self, scale=1.0, digits=0):
        if not self.values:
            return "-"
        fmt = f"{{:.{digits}f}}"
        return (f"{fmt.format(self.median() * scale)} "
                f"({fmt.format(min(self.values) * scale)}-{fmt.format(max(self.values) * scale)})")


class Measurement:
    def __init__(self, wall_ms, entry_ms, peak):
        self.wall = Series(wall_ms)
        self.entry = Series(entry_ms)
        self.peak = Series(peak)


class Program:
    """One program as the runner starts it. `temp`: a TEMP folder of its own, which must be
    empty after each run; `stamp`: the application's entry is stamped; `remove`: a file the
    program writes, removed after each run; `clear`: a folder emptied before the first run and
    after each (a cache launcher's, so that each run is a first start); `memory`: its peak
    working set is sampled."""

    def __init__(self, path, args=(), temp=True, stamp=False, remove=None, clear=None, memory=True):
        self.path, self.args = path, list(args)
        self.temp, self.stamp, self.remove, self.memory = temp, stamp, remove, memory
        self.clear = clear


class Measurer:
    """Runs the runner under the build's Wine: in its shared prefix, or in `prefix` (the
    prefix with Wine's null graphics driver, where windows are made)."""

    def __init__(self, paths, reps, prefix=None):
        self.paths = paths
        self.reps = reps
        self.notes = []
        self.env = dict(os.environ, TARVEX_WINEPREFIX=prefix) if prefix else None

    def options(self, name, program):
        options = []
        if program.temp:
            options += ["--temp", wine_path(self.paths.run_file("tmp", name))]
        if program.stamp:
            options += ["--stamp", wine_path(self.paths.run_file("stamp"))]
        if program.remove:
            options += ["--remove", wine_path(program.remove)]
        if program.clear:
            options += ["--clear", wine_path(program.clear)]
        return options + ["--", wine_path(program.path)] + program.args

    def run_runner(self, args):
        """The runner's output. Wine now and then fails a process start outright (an internal
        error, ERROR_INTERNAL_ERROR, not the program's doing), the runner's own or the
        launcher's start of its child: such a series is run once more, and said so."""
        command = [self.paths.wine_run, self.paths.runner] + args
        result = captured(command, env=self.env)
        err = result.stderr.decode(errors="replace")
        out = result.stdout.decode(errors="replace")
        if result.returncode != 0 and ("cannot start" in err or "[Error 1359]" in out + err):
            reason = next(line for line in (out + err).splitlines() if "cannot start" in line or "[Error 1359]" in line)
            log(f"Wine failed a process start ({reason.strip()}); running the series again")
            self.notes.append(f"One series was run again after Wine failed a process start: {reason.strip()}")
            return run(command, env=self.env)
        if result.returncode != 0:
            sys.exit(f"bench: the runner failed with {result.returncode}\n"
                     f"{result.stdout.decode(errors='replace')}{err}")
        return result.stdout.decode(errors="replace")

    @staticmethod
    def parse(output):
        """(wall ms, entry ms or None, peak bytes or None) of each run the runner reports."""
        rows = []
        for line in output.splitlines():
            fields = line.split()
            if not fields or fields[0] != "rep":
                continue
            values = dict(zip(fields[::2], fields[1::2]))
            entry = values["entry_us"]
            peak = int(values["peak_ws"])
            rows.append((float(values["wall_us"]) / 1000.0,
                         None if entry == "-" else float(entry) / 1000.0, peak if peak > 0 else None))
        if not rows:
            sys.exit(f"bench: the runner printed no runs:\n{output}")
        return rows

    def rounds(self, programs, between=None):
        """Times the programs (name -> Program) in rounds: one run of each per round, a warm-up
        round first, a host `sync` before each run, so that slow drifts of the machine fall on
        all alike. Each round starts one program further along the list, so that no program
        always runs first, or always after the same one (whose write-back it would meet).
        `between` runs after each measured round. Then the peak working sets, in
        runs of their own: the sampling would disturb the timing."""
        timings = {name: [] for name in programs}
        names = list(programs)
        for number in range(self.reps + 1):
            log(f"round {number} of {self.reps}" + (" (warm-up)" if number == 0 else ""))
            turn = number % len(names)
            for name in names[turn:] + names[:turn]:
                program = programs[name]
                run(["sync"])
                rows = self.parse(self.run_runner(["--reps", "1", "--warmup", "0"] + self.options(name, program)))
                if number:
                    timings[name] += rows
            if number and between:
                between()
        results = {}
        for name, program in programs.items():
            peaks = []
            if program.memory:
                log(f"peak working set of {name}")
                peaks = [p for _, _, p in self.parse(self.run_runner(
                    ["--reps", str(min(self.reps, 3)), "--warmup", "0", "--poll-ms", "1"]
                    + self.options(name, program)))]
            rows = timings[name]
            results[name] = Measurement([w for w, _, _ in rows], [e for _, e, _ in rows], peaks or [None])
        return results

    def tar(self):
        """(extract ms, rm -rf ms) of native tar with zstd per round, run between the rounds of
        the unpacking part."""
        times = []

        def one_round():
            target = self.paths.run_file("tmp", "tar")
            run(["sync"])
            os.makedirs(target)
            t0 = time.perf_counter()
            run(["tar", "--use-compress-program=zstd -d --long=27", "-xf",
                 self.paths.run_file("payload.tar.zst"), "-C", target])
            t1 = time.perf_counter()
            shutil.rmtree(target)
            times.append(((t1 - t0) * 1000, (time.perf_counter() - t1) * 1000))
        return times, one_round

    def phases_of(self, program, args, what):
        """The time per kind of call of one run of `program` (which prints "phase NAME MS ms
        CALLS calls" lines on standard error), after a warm-up run."""
        log(f"running {what}")
        _, err = run([self.paths.wine_run, self.paths.runner, "--reps", "1", "--warmup", "1", "--temp",
                      wine_path(self.paths.run_file("tmp", "phases")), "--",
                      wine_path(self.paths.win(program))] + args, both=True)
        phases = []
        for line in err.splitlines():
            if line.startswith("phase "):
                words = line[len("phase "):].split()  # "<name words> <ms> ms <calls> calls"
                phases.append((" ".join(words[:-4]), float(words[-4]), int(words[-2])))
        return phases[len(phases) // 2:]  # the measured run's lines follow the warm-up's

    def reference_phases(self, block):
        """The reference unpacker's time per kind of call, from one run after a warm-up."""
        return self.phases_of("tarvex_reference_unpacker.exe", [wine_path(block), "--phases"],
                              "reference --phases")

    def launcher_phases(self, block, tree_removal=False):
        """The launcher's own unpacking and removal code over `block`, its file calls timed
        (tarvex_bench_launcher_calls); `tree_removal`: removed as a console handler removes,
        listing every directory, instead of the end of a run's deletion by name."""
        return self.phases_of("tarvex_bench_launcher_calls.exe",
                              [wine_path(block)] + (["--tree-removal"] if tree_removal else []),
                              "the launcher's call table" + (" (tree removal)" if tree_removal else ""))

    def call_costs(self):
        """Single-call costs under this Wine, from tarvex_bench_calls over 1918 files."""
        log("running tarvex_bench_calls")
        out = run([self.paths.wine_run, self.paths.win("tarvex_bench_calls.exe"),
                   wine_path(self.paths.run_file("tmp", "calls")), "1918"])
        calls = []
        for line in out.splitlines():
            if line.startswith("call "):
                words = line[len("call "):].split()
                calls.append((" ".join(words[:-4]), float(words[-3]), int(words[-1])))
        return calls
