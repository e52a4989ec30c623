#!/usr/bin/env python3
"""The benchmark driver: makes the payload and every program around it, times them all under
the same Wine on the same disk, and prints one table (markdown). scripts/bench.sh calls it
after the build; see docs/benchmarks.md for the method."""

import argparse
import datetime
import json
import os
import platform
import resource
import shutil
import statistics
import struct
import subprocess
import tempfile
import sys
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
    """Runs a command; its failure ends the benchmark with the command's output. Returns its
    standard output, or (standard output, standard error) when `both`."""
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


def cpu_timed(cmd, **kwargs):
    """(wall seconds, CPU seconds of the command and its children). The CPU time is what the
    build side costs whatever else the machine is doing."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    seconds, _ = timed(cmd, **kwargs)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return seconds, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def wine_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# ------------------------------------------------------------------ blocks

def read_block(path):
    """(index bytes, data part bytes) of an attached data block."""
    with open(path, "rb") as f:
        block = f.read()
    if len(block) < 16:
        sys.exit(f"bench: {path} is not a block")
    index_size, data_size = struct.unpack_from("<QQ", block, 0)
    if index_size > len(block) - 16 or data_size > len(block) - 16 - index_size:
        sys.exit(f"bench: {path} is not a block")
    return block[16:16 + index_size], block[16 + index_size:16 + index_size + data_size]


def write_block(path, index, data):
    """Header, index, data part, zero padding to a multiple of 8, trailer (P as u64 LE)."""
    end = 16 + len(index) + len(data)
    trailer = (end + 7) & ~7
    with open(path, "wb") as f:
        f.write(struct.pack("<QQ", len(index), len(data)))
        f.write(index)
        f.write(data)
        f.write(b"\0" * (trailer - end))
        f.write(struct.pack("<Q", trailer))


def block_section_aligned(exe):
    """Whether the .tarvex section (which holds the block) starts on a 4 KiB boundary of the
    file. Wine maps an image section straight from the file only then; otherwise it reads the
    whole section into memory when the process starts: 60 MB at full scale, in the parent and
    again in the child."""
    with open(exe, "rb") as f:
        head = f.read(4096)
    pe = struct.unpack_from("<I", head, 0x3C)[0]
    sections = struct.unpack_from("<H", head, pe + 6)[0]
    optional_size = struct.unpack_from("<H", head, pe + 20)[0]
    table = pe + 24 + optional_size
    for i in range(sections):
        entry = table + 40 * i
        name = head[entry:entry + 8].rstrip(b"\0")
        if name == b".tarvex":
            return struct.unpack_from("<I", head, entry + 20)[0] % 4096 == 0
    return None


def frame_window(data):
    """The window that the first zstd frame of `data` declares."""
    magic, descriptor = struct.unpack_from("<IB", data, 0)
    if magic != 0xFD2FB528:
        return None
    single_segment = descriptor & 0x20
    if not single_segment:
        window_descriptor = data[5]
        exponent = window_descriptor >> 3
        mantissa = window_descriptor & 7
        base = 1 << (10 + exponent)
        return base + (base // 8) * mantissa
    did_size = [0, 1, 2, 4][descriptor & 3]
    fcs_size = [1, 2, 4, 8][descriptor >> 6]
    value = int.from_bytes(data[5 + did_size:5 + did_size + fcs_size], "little")
    return value + 256 if fcs_size == 2 else value


# ------------------------------------------------------------------ measurements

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


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.work = os.path.join(self.build, "bench-run")
        self.win_bench = os.path.join(self.build, "win", "bench")
        self.wine_run = os.path.join(self.build, "wine-run")
        self.host_tool = os.path.join(self.build, "tarvex")
        self.generator = os.path.join(self.build, "bench", "tarvex_bench_payload")
        self.zstd_exe = os.path.join(args.zstd_win_dir, "bin", "zstd.exe")
        self.runner = os.path.join(self.win_bench, "tarvex_bench_runner.exe")
        self.rows = []
        self.notes = []
        self.facts = {}

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def win(self, name):
        return os.path.join(self.win_bench, name)

    # -------------------------------------------------------------- preparation

    PREPARED = ("payload_summary", "payload_bytes", "generate_s", "pack_s", "pack_cpu_s",
                "pack_size", "pack_window", "zstd19_s", "zstd19_cpu_s", "data_size", "data_window",
                "nsis_s", "nsis_cpu_s")

    def prepare_or_reuse(self):
        """With --reuse, the artefacts of an earlier --keep run of the same scale and seed are
        taken as they are (their build-side figures too); otherwise everything is made anew."""
        self.check_tools()
        record = self.path("prepared.json")
        if self.args.reuse and os.path.exists(record):
            with open(record) as f:
                saved = json.load(f)
            if saved.get("scale") == self.args.scale and saved.get("seed") == self.args.seed:
                log(f"reusing the artefacts in {self.work}")
                for key in self.PREPARED:
                    setattr(self, key, saved[key])
                shutil.rmtree(self.path("tmp"), ignore_errors=True)
                os.makedirs(self.path("tmp"))
                self.facts["reused"] = True
                self.link()
                return
            log("the kept artefacts are of another scale or seed: making them anew")
        self.prepare()
        saved = {key: getattr(self, key) for key in self.PREPARED}
        saved.update(scale=self.args.scale, seed=self.args.seed)
        with open(record, "w") as f:
            json.dump(saved, f)
        self.link()

    def check_tools(self):
        for needed in (self.host_tool, self.generator, self.zstd_exe, self.runner, self.wine_run,
                       self.win("bench_app.dll"), self.win("tarvex_reference_unpacker.exe"),
                       self.win("tarvex_bare_process.exe"), self.win("tarvex_bare_process_imports.exe"),
                       self.win("tarvex_bench_app_host.exe"), self.win("tarvex_bench_calls.exe"),
                       self.win("launcher_create_new_first.exe"),
                       os.path.join(self.build, "launcher.exe")):
            if not os.path.exists(needed):
                sys.exit(f"bench: {needed} is missing: build first")
        for tool in ("zstd", "tar", "makensis"):
            if not shutil.which(tool):
                sys.exit(f"bench: {tool} is not installed")

    def link(self):
        """The launchers, linked anew on every run so that they are the current launcher's."""
        log("tarvex link")
        for name in ("launcher.exe", "launcher_min.exe", "launcher_create_new.exe"):
            if os.path.exists(self.path(name)):
                os.remove(self.path(name))
        run([self.host_tool, "link", self.path("bench.block"), "-o", self.path("launcher.exe")])
        run([self.host_tool, "link", self.path("minimal.block"), "-o", self.path("launcher_min.exe")])
        # The experiment: the launcher image linked with one library that changes one call.
        run([self.host_tool, "link", self.path("bench.block"), "-o", self.path("launcher_create_new.exe"),
             "--launcher", self.win("launcher_create_new_first.exe")])

    def prepare(self):
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.path("tmp"))
        log(f"generating the payload at {self.args.scale} %")
        seconds, out = timed([self.generator, "--out", self.path("payload"), "--entry-dll",
                              self.win("bench_app.dll"), "--scale", str(self.args.scale),
                              "--seed", str(self.args.seed)])
        self.payload_summary = out.strip()
        self.generate_s = seconds
        self.payload_bytes = sum(os.path.getsize(os.path.join(d, f))
                                 for d, _, files in os.walk(self.path("payload")) for f in files)

        log("tarvex pack (default level)")
        self.pack_s, self.pack_cpu_s = cpu_timed([self.host_tool, "pack", self.path("payload"), "--entry",
                                "bench_app.dll", "-o", self.path("pack.block")])
        index, packed = read_block(self.path("pack.block"))
        self.pack_size = len(packed)
        self.pack_window = frame_window(packed)
        with open(self.path("pack.zst"), "wb") as f:
            f.write(packed)
        run(["zstd", "-d", "-q", "-f", "--long=27", self.path("pack.zst"), "-o", self.path("raw.bin")])
        os.remove(self.path("pack.zst"))
        if os.path.getsize(self.path("raw.bin")) != self.payload_bytes:
            sys.exit("bench: the packed data part does not hold the payload's bytes")

        log("zstd -19 --long=27 on the same bytes")
        self.zstd19_s, self.zstd19_cpu_s = cpu_timed(["zstd", "-19", "--long=27", "-T1", "-q", "-f",
                                  self.path("raw.bin"), "-o", self.path("data.zst")])
        os.remove(self.path("raw.bin"))
        with open(self.path("data.zst"), "rb") as f:
            data = f.read()
        self.data_size = len(data)
        self.data_window = frame_window(data)
        # The benchmark block: tarvex pack's index with the long-window data part, the shape
        # of the deliverables' blocks.
        write_block(self.path("bench.block"), index, data)
        del data

        os.makedirs(self.path("minimal"))
        shutil.copy(self.win("bench_app.dll"), self.path("minimal", "bench_app.dll"))
        run([self.host_tool, "pack", self.path("minimal"), "--entry", "bench_app.dll", "-o",
             self.path("minimal.block")])
        log("makensis (LZMA, solid)")
        self.write_nsis_script()
        self.nsis_s, self.nsis_cpu_s = cpu_timed(["makensis", "-V2", self.path("peer.nsi")])

        log("tar with zstd -19 --long=27")
        run(["sh", "-c", 'tar -cf - -C "$1" . | zstd -19 --long=27 -T0 -q -o "$2"', "sh",
             self.path("payload"), self.path("payload.tar.zst")])

    def write_nsis_script(self):
        shutil.copy(self.win("tarvex_bench_app_host.exe"), self.path("tarvex_bench_app_host.exe"))
        script = f"""Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
Name "bench peer"
OutFile "{self.path('peer.exe')}"
RequestExecutionLevel user
SilentInstall silent
AutoCloseWindow true
ShowInstDetails nevershow

Section
  ; A fresh folder under TEMP: GetTempFileName makes a unique file, which gives way to it.
  GetTempFileName $0
  Delete $0
  CreateDirectory $0
  SetOutPath $0
  File /r "{self.path('payload')}/*.*"
  File "{self.path('tarvex_bench_app_host.exe')}"
  ExecWait '"$0\\tarvex_bench_app_host.exe" "$0\\bench_app.dll"' $1
  SetOutPath $TEMP
  RMDir /r $0
  SetErrorLevel $1
SectionEnd
"""
        with open(self.path("peer.nsi"), "w") as f:
            f.write(script)

    # -------------------------------------------------------------- Windows runs

    def runner_options(self, name, temp=True, stamp=False, remove=None, **_):
        options = []
        if temp:
            options += ["--temp", wine_path(self.path("tmp", name))]
        if stamp:
            options += ["--stamp", wine_path(self.path("stamp"))]
        if remove:
            options += ["--remove", wine_path(remove)]
        return options

    def measure_windows(self, programs):
        """Times every program of `programs` (name -> (program, args, options)) in rounds: one
        run of each per round, a warm-up round first, and a host `sync` before each run, so
        that slow drifts of the machine (other load, write-back of earlier runs) fall on all
        alike. Then the peak working sets, in runs of their own: the sampling would disturb
        the timing."""
        timings = {name: [] for name in programs}
        for round_number in range(self.args.reps + 1):
            log(f"round {round_number} of {self.args.reps}" + (" (warm-up)" if round_number == 0 else ""))
            for name, (program, args, options) in programs.items():
                run(["sync"])
                command = [wine_path(program)] + list(args)
                rows = self.parse(self.run_runner(
                    ["--reps", "1", "--warmup", "0"] + self.runner_options(name, **options) + ["--"] + command))
                if round_number:
                    timings[name] += rows
            if round_number:
                self.tar_round()
        results = {}
        for name, (program, args, options) in programs.items():
            peaks = []
            if options.get("memory", True):
                log(f"peak working set of {name}")
                command = [wine_path(program)] + list(args)
                peaks = [p for _, _, p in self.parse(self.run_runner(
                    ["--reps", str(min(self.args.reps, 3)), "--warmup", "0", "--poll-ms", "1"]
                    + self.runner_options(name, **options) + ["--"] + command))]
            rows = timings[name]
            results[name] = Measurement([w for w, _, _ in rows], [e for _, e, _ in rows], peaks or [None])
        return results

    def run_runner(self, args):
        """The runner's output. Wine now and then fails a process start outright (an internal
        error, not the program's doing): such a series is run once more, and said so."""
        result = captured([self.wine_run, self.runner] + args)
        err = result.stderr.decode(errors="replace")
        if result.returncode != 0 and "cannot start" in err:
            log(f"the runner could not start the program ({err.strip()}); running the series again")
            self.notes.append(f"One series was run again after Wine failed a process start: {err.strip()}")
            return run([self.wine_run, self.runner] + args)
        if result.returncode != 0:
            sys.exit(f"bench: the runner failed with {result.returncode}\n"
                     f"{result.stdout.decode(errors='replace')}{err}")
        return result.stdout.decode(errors="replace")

    @staticmethod
    def parse(output):
        rows = []
        for line in output.splitlines():
            fields = line.split()
            if not fields or fields[0] != "rep":
                continue
            values = dict(zip(fields[::2], fields[1::2]))
            entry = values["entry_us"]
            peak = int(values["peak_ws"])
            rows.append((float(values["wall_us"]) / 1000.0,
                         None if entry == "-" else float(entry) / 1000.0,
                         peak if peak > 0 else None))
        if not rows:
            sys.exit(f"bench: the runner printed no runs:\n{output}")
        return rows

    def tar_round(self):
        """One run of native tar with zstd, extracting the tree, then rm -rf."""
        target = self.path("tmp", "tar")
        run(["sync"])
        os.makedirs(target)
        t0 = time.perf_counter()
        run(["tar", "--use-compress-program=zstd -d --long=27", "-xf",
             self.path("payload.tar.zst"), "-C", target])
        t1 = time.perf_counter()
        shutil.rmtree(target)
        t2 = time.perf_counter()
        self.tar_times.append(((t1 - t0) * 1000, (t2 - t1) * 1000))

    # -------------------------------------------------------------- the table

    def measure_and_report(self):
        block = wine_path(self.path("bench.block"))
        zstd_out = self.path("zstd-out.bin")
        programs = {
            "bare": (self.win("tarvex_bare_process.exe"), [], dict(temp=False)),
            "bare_imports": (self.win("tarvex_bare_process_imports.exe"), [], dict(temp=False)),
            "launcher_min": (self.path("launcher_min.exe"), [], dict(stamp=True)),
            "launcher": (self.path("launcher.exe"), [], dict(stamp=True)),
            "launcher_create_new": (self.path("launcher_create_new.exe"), [], dict(stamp=True)),
            "reference": (self.win("tarvex_reference_unpacker.exe"), [block], {}),
            "reference_create_always": (self.win("tarvex_reference_unpacker.exe"),
                                        [block, "--create-always"], {}),
            "reference_read": (self.win("tarvex_reference_unpacker.exe"), [block, "--read"], {}),
            "zstd_decompress": (self.zstd_exe, ["-d", "-q", "-f", "--long=27",
                                                wine_path(self.path("data.zst")), "-o", wine_path(zstd_out)],
                                dict(temp=False, remove=zstd_out, memory=False)),
            "zstd_test": (self.zstd_exe, ["-t", "-q", "--long=27", wine_path(self.path("data.zst"))],
                          dict(temp=False, memory=False)),
            "nsis_peer": (self.path("peer.exe"), [], dict(stamp=True)),
        }
        self.tar_times = []
        r = self.measure_windows(programs)
        tar_extract = Series([e for e, _ in self.tar_times])
        tar_remove = Series([d for _, d in self.tar_times])
        tar_total = Series([e + d for e, d in self.tar_times])
        phases = self.reference_phases()
        calls = self.call_costs()
        self.table(r, tar_extract, tar_remove, tar_total, phases, calls)

    def call_costs(self):
        """Single-call costs under this Wine, from tarvex_bench_calls over 1918 files."""
        log("running tarvex_bench_calls")
        out = run([self.wine_run, self.win("tarvex_bench_calls.exe"),
                   wine_path(self.path("tmp", "calls")), "1918"])
        calls = []
        for line in out.splitlines():
            if line.startswith("call "):
                words = line[len("call "):].split()
                calls.append((" ".join(words[:-4]), float(words[-3]), int(words[-1])))
        return calls

    def reference_phases(self):
        """The reference unpacker's time per kind of call, from one run after a warm-up."""
        log("running reference --phases")
        _, err = run([self.wine_run, self.runner, "--reps", "1", "--warmup", "1", "--temp",
                      wine_path(self.path("tmp", "phases")), "--",
                      wine_path(self.win("tarvex_reference_unpacker.exe")),
                      wine_path(self.path("bench.block")), "--phases"], both=True)
        phases = []
        for line in err.splitlines():
            if line.startswith("phase "):
                words = line[len("phase "):].split()
                # "<name words> <ms> ms <calls> calls"
                phases.append((" ".join(words[:-4]), float(words[-4]), int(words[-2])))
        return phases[-8:]  # the measured run's lines follow the warm-up's

    def table(self, r, tar_extract, tar_remove, tar_total, phases, calls):
        def med(series):
            return series.median()

        launcher, minimal, reference, bare, peer = (r["launcher"], r["launcher_min"], r["reference"],
                                                    r["bare"], r["nsis_peer"])
        unpack_ms = med(launcher.entry) - med(minimal.entry)
        removal_ms = ((med(launcher.wall) - med(launcher.entry))
                      - (med(minimal.wall) - med(minimal.entry)))
        bar_ms = med(reference.wall) + med(bare.wall)
        whole_ratio = med(launcher.wall) / bar_ms
        peer_ratio = med(peer.wall) / med(launcher.wall)
        peak_mib = (med(launcher.peak) or 0) / MIB
        size = os.path.getsize
        lines = []
        add = lines.append
        now = datetime.datetime.now().astimezone()
        cpu = "unknown CPU"
        try:
            with open("/proc/cpuinfo") as f:
                cpu = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
        except (OSError, StopIteration):
            pass
        wine_version = subprocess.run(["wine", "--version"], stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL).stdout.decode().strip()
        add(f"Run of {now:%Y-%m-%d %H:%M %Z}: {cpu}, {os.cpu_count()} cores, "
            f"{platform.system()} {platform.release()}, {wine_version}; load before the runs "
            f"{self.facts['load']}.")
        add(f"Payload (scale {self.args.scale} %, seed {self.args.seed}): {self.payload_summary}."
            + (" Payload, blocks and peer reused from an earlier run of the same scale and seed;"
               " launchers linked anew." if self.facts.get("reused") else ""))
        add(f"Repetitions: {self.args.reps} rounds of one run of each program, after a warm-up "
            f"round; memory from {min(self.args.reps, 3)} sampled runs of each. "
            f"Times in ms: median (min-max).")
        add("")
        add("| What | Whole run | To application entry | Peak working set, MiB |")
        add("|---|---|---|---|")

        def row(label, m):
            add(f"| {label} | {m.wall.cell()} | {m.entry.cell()} | {m.peak.cell(1 / MIB, 1)} |")

        row("launcher, benchmark payload", launcher)
        row("launcher, entry DLL alone", minimal)
        row("experiment: launcher creating files CREATE_NEW first", r["launcher_create_new"])
        row("reference unpacker (unpack + delete)", reference)
        row("reference unpacker, CREATE_ALWAYS as the launcher", r["reference_create_always"])
        row("reference unpacker, data part read, not mapped", r["reference_read"])
        row("bare process start", bare)
        row("bare process importing SHELL32 and ADVAPI32", r["bare_imports"])
        row("zstd.exe -d, data part into one file", r["zstd_decompress"])
        row("zstd.exe -t, data part, no output", r["zstd_test"])
        row("NSIS peer (LZMA solid): extract, run, delete", peer)
        add(f"| tar + zstd (Linux, native): extract | {tar_extract.cell()} | - | - |")
        add(f"| tar + zstd (Linux, native): rm -rf | {tar_remove.cell()} | - | - |")
        add(f"| tar + zstd (Linux, native): both | {tar_total.cell()} | - | - |")
        add("")
        add("| Derived | Value | Target |")
        add("|---|---|---|")

        def verdict(ok):
            return "met" if ok else "**missed**"

        add(f"| launcher unpacking alone (entry time, full - entry DLL alone) | {unpack_ms:.0f} ms | - |")
        add(f"| launcher removal (after-entry time, full - entry DLL alone) | {removal_ms:.0f} ms | - |")
        add(f"| launcher's two-process overhead (entry DLL alone - bare start) | "
            f"{med(minimal.wall) - med(bare.wall):.0f} ms | - |")
        add(f"| whole run / (reference + bare start) | {whole_ratio:.2f} | <= 1.15: "
            f"{verdict(whole_ratio <= 1.15)} |")
        add(f"| NSIS peer / launcher | {peer_ratio:.2f} | >= 3: {verdict(peer_ratio >= 3)} |")
        cn = r["launcher_create_new"]
        add(f"| experiment: whole run / (reference + bare start) | {med(cn.wall) / bar_ms:.2f} | "
            f"<= 1.15: {verdict(med(cn.wall) / bar_ms <= 1.15)} |")
        add(f"| experiment: NSIS peer / launcher | {med(peer.wall) / med(cn.wall):.2f} | "
            f">= 3: {verdict(med(peer.wall) / med(cn.wall) >= 3)} |")
        add(f"| launcher / reference with CREATE_ALWAYS + bare start | "
            f"{med(launcher.wall) / (med(r['reference_create_always'].wall) + med(bare.wall)):.2f} | - |")
        window_mib = (self.data_window or 0) / MIB
        add(f"| launcher parent's peak working set | {peak_mib:.1f} MiB (window {window_mib:.0f} MiB) "
            f"| <= 160 MiB: {verdict(peak_mib <= 160)} |")
        add(f"| reference unpacker's peak working set | {(med(reference.peak) or 0) / MIB:.1f} MiB | - |")
        add(f"| launcher / zstd.exe -d (decompression floor) | "
            f"{med(launcher.wall) / med(r['zstd_decompress'].wall):.2f} | - |")
        add(f"| launcher / tar + zstd, native | {med(launcher.wall) / tar_total.median():.2f} | - |")
        add("")
        add("| Reference unpacker, one run: calls of each kind | Total, ms | Calls | Per call, us |")
        add("|---|---|---|---|")
        for name, ms, count in phases:
            add(f"| {name} | {ms:.1f} | {count} | {1000 * ms / count if count else 0:.1f} |")
        add("")
        add("| One call, 1918 files of 4 KiB in 64 directories | Total, ms | Calls | Per call, us |")
        add("|---|---|---|---|")
        for name, ms, count in calls:
            add(f"| {name} | {ms:.1f} | {count} | {1000 * ms / count if count else 0:.1f} |")
        add("")
        add("| Build side (host, one run) | Wall time | CPU time | Compressed | Ratio | Window |")
        add("|---|---|---|---|---|---|")
        add(f"| tarvex pack, default level | {self.pack_s:.1f} s | {self.pack_cpu_s:.1f} s | "
            f"{self.pack_size / MIB:.1f} MiB | {self.payload_bytes / self.pack_size:.2f} | "
            f"{(self.pack_window or 0) / MIB:.0f} MiB |")
        add(f"| zstd -19 --long=27 -T1, same bytes | {self.zstd19_s:.1f} s | {self.zstd19_cpu_s:.1f} s | "
            f"{self.data_size / MIB:.1f} MiB | {self.payload_bytes / self.data_size:.2f} | "
            f"{window_mib:.0f} MiB |")
        add(f"| makensis, LZMA solid | {self.nsis_s:.1f} s | {self.nsis_cpu_s:.1f} s | "
            f"{size(self.path('peer.exe')) / MIB:.1f} MiB "
            f"| {self.payload_bytes / size(self.path('peer.exe')):.2f} | - |")
        add("")
        add("| Executable | Size |")
        add("|---|---|")
        add(f"| launcher, benchmark payload: block section page-aligned in the file | "
            f"{'yes' if block_section_aligned(self.path('launcher.exe')) else '**no**'} |")
        add(f"| experiment launcher: block section page-aligned in the file | "
            f"{'yes' if block_section_aligned(self.path('launcher_create_new.exe')) else '**no**'} |")
        for label, path in (("launcher, benchmark payload", self.path("launcher.exe")),
                            ("launcher, entry DLL alone", self.path("launcher_min.exe")),
                            ("experiment launcher", self.path("launcher_create_new.exe")),
                            ("NSIS peer", self.path("peer.exe")),
                            ("reference unpacker (block separate)", self.win("tarvex_reference_unpacker.exe")),
                            ("benchmark block (zstd -19 --long=27)", self.path("bench.block")),
                            ("tar.zst", self.path("payload.tar.zst"))):
            add(f"| {label} | {size(path):,} bytes |")
        for note in self.notes:
            add("")
            add(note)
        text = "\n".join(lines) + "\n"
        with open(self.path("results.md"), "w") as f:
            f.write(text)
        print(text)

    def clean(self):
        if self.args.keep:
            log(f"kept {self.work}")
            return
        keep = self.path("results.md")
        with open(keep) as f:
            results = f.read()
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        with open(keep, "w") as f:
            f.write(results)
        log(f"artefacts removed; the table is in {keep}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True)
    parser.add_argument("--zstd-win-dir", required=True)
    parser.add_argument("--scale", type=float, default=100.0)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", action="store_true", help="keep the generated artefacts")
    parser.add_argument("--reuse", action="store_true",
                        help="take the artefacts of an earlier --keep run of the same scale and seed")
    args = parser.parse_args()
    if not 0 < args.scale <= 100:
        sys.exit("bench: --scale wants a percentage above 0 and at most 100")
    if not 1 <= args.reps <= 100:
        sys.exit("bench: --reps wants 1..100")
    bench = Bench(args)
    bench.facts["load"] = open("/proc/loadavg").read().split()[0]
    bench.prepare_or_reuse()
    bench.facts["load"] += f" (start), {open('/proc/loadavg').read().split()[0]} (after preparing)"
    bench.measure_and_report()
    bench.clean()


if __name__ == "__main__":
    main()
