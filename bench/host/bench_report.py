"""Reporting: each part of the table as markdown lines, from what preparing and measuring
found. The driver prints every part as soon as it is measured."""

import datetime
import os
import platform

from bench_common import MIB


def verdict(ok):
    return "met" if ok else "**missed**"


def med(series):
    return series.median()


def heading(facts, shape, scale, seed, reps, wine_version, load):
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    now = datetime.datetime.now().astimezone()
    reused = (" Payload, blocks and peer reused from an earlier run of the same shape, scale and seed;"
              " launchers linked anew." if facts.get("reused") else "")
    size = f"scale {scale} %" if shape == "standard" else "no scale"
    return [f"## Shape `{shape}`", "",
            f"Run of {now:%Y-%m-%d %H:%M %Z}: {cpu}, {os.cpu_count()} cores, "
            f"{platform.system()} {platform.release()}, {wine_version}; load average before the "
            f"runs {load}.",
            f"Payload (shape {shape}, {size}, seed {seed}): {facts['payload_summary']}.{reused}",
            f"Repetitions: {reps} rounds of one run of each program, after a warm-up round; memory "
            f"from {min(reps, 3)} sampled runs of each. Times in ms: median (min-max).", ""]


def build_side(facts, peer_path):
    total = facts["payload_bytes"]
    lines = ["| Build side (host, one run) | Wall time | CPU time | Data part | Ratio | Window |",
             "|---|---|---|---|---|---|"]
    for key, label in (("pack", "tarvex pack (level 9)"), ("long", "tarvex pack --long (level 9)")):
        if key + "_s" not in facts:
            continue
        lines.append(f"| {label} | {facts[key + '_s']:.1f} s | {facts[key + '_cpu_s']:.1f} s | "
                     f"{facts[key + '_size'] / MIB:.1f} MiB | {total / facts[key + '_size']:.2f} | "
                     f"{(facts[key + '_window'] or 0) / MIB:.1f} MiB |")
    if "zstd_t0_s" in facts:
        ratio = facts["pack_s"] / facts["zstd_t0_s"] if facts["zstd_t0_s"] else 0
        lines.append(f"| zstd -9 -T0, a tar of the payload (pack: {ratio:.2f} x its time) | "
                     f"{facts['zstd_t0_s']:.1f} s | {facts['zstd_t0_cpu_s']:.1f} s | "
                     f"{facts['zstd_t0_size'] / MIB:.1f} MiB | {total / facts['zstd_t0_size']:.2f} | - |")
    if not facts.get("peer", True):
        return lines + [""]
    peer = os.path.getsize(peer_path)
    lines.append(f"| makensis, LZMA solid | {facts['nsis_s']:.1f} s | {facts['nsis_cpu_s']:.1f} s | "
                 f"{peer / MIB:.1f} MiB (whole installer) | {total / peer:.2f} | - |")
    return lines + [""]


def rows(results, labels):
    lines = ["| What | Whole run | To application entry | Peak working set, MiB |", "|---|---|---|---|"]
    for name, label in labels:
        if name not in results:
            continue  # not measured in this run (a baseline, or a peer left out)
        m = results[name]
        lines.append(f"| {label} | {m.wall.cell()} | {m.entry.cell()} | {m.peak.cell(1 / MIB, 1)} |")
    return lines + [""]


def start_up(r):
    overhead = med(r["launcher_min"].wall) - med(r["bare"].wall)
    return rows(r, (("bare", "bare process start"),
                    ("bare_imports", "bare process importing SHELL32 and ADVAPI32"),
                    ("launcher_min", "launcher, entry DLL alone"),
                    ("launcher_min_baseline", "launcher (baseline), entry DLL alone"))) + [
        "| Derived | Value | Target |", "|---|---|---|",
        f"| two-process overhead (launcher, entry DLL alone - bare start) | {overhead:.0f} ms | "
        f"<= 60 ms: {verdict(overhead <= 60)} |", ""]


def cache(shape, r, bare, files):
    """Cache mode beside today's fresh run, in the same rounds: a first start (fill), a warm
    start (hit, served by the launcher's own process), the targets, and where a warm start's
    time goes: the process start (a bare start), the launcher's fixed cost in a hit (the entry
    DLL alone, warm, minus a bare start) and the check of the cached files (the payload warm
    minus the entry DLL alone warm). With a baseline, its warm starts beside these."""
    lines = rows(r, (("launcher", "today's fresh run, `tarvex pack` block"),
                     ("launcher_fill", "`--cache`, first start (fill)"),
                     ("launcher_hit", "`--cache`, warm start (hit)"),
                     ("launcher_hit_baseline", "`--cache`, warm start (hit), baseline"),
                     ("launcher_min", "entry DLL alone, fresh"),
                     ("launcher_min_hit", "entry DLL alone, `--cache` warm start"),
                     ("launcher_min_hit_baseline", "entry DLL alone, `--cache` warm start, baseline")))
    fresh, fill, hit = (med(r[n].wall) for n in ("launcher", "launcher_fill", "launcher_hit"))
    bare_ms = med(bare.wall)
    warm_target = 2 * bare_ms + 30
    min_hit = med(r["launcher_min_hit"].wall)
    min_target = bare_ms + 20
    peak = {n: (med(r[n].peak) or 0) / MIB for n in ("launcher", "launcher_fill", "launcher_hit")}
    fixed = min_hit - bare_ms
    check = hit - min_hit

    def missed(value, target):
        return verdict(value <= target) + ("" if value <= target else f" by {value - target:.0f} ms")

    lines += [f"| Derived, cache, shape `{shape}`, {files} files | Value | Target |", "|---|---|---|",
              f"| warm start against 2 x bare start + 30 ms | {hit:.0f} ms against {warm_target:.0f} ms | "
              + (missed(hit, warm_target) if shape == "standard" else "(standard payload)") + " |",
              f"| entry DLL alone, warm start against bare start + 20 ms | {min_hit:.0f} ms against "
              f"{min_target:.0f} ms | {missed(min_hit, min_target)} |",
              f"| warm start / fresh run | {hit / fresh:.1%} | "
              + (f"<= 20 %: {verdict(hit <= 0.2 * fresh)}" if shape == "small-24k" else "(24,000 files: <= 20 %)") + " |",
              f"| first start / fresh run | {fill / fresh:.2f} | <= 1: {verdict(fill <= fresh)} |",
              f"| parent's peak: first start, fresh run | {peak['launcher_fill']:.1f}, {peak['launcher']:.1f} MiB | "
              f"no more than fresh: {verdict(peak['launcher_fill'] <= peak['launcher'] + 0.05)} |",
              f"| warm start's peak (one process: the launcher and the application) | {peak['launcher_hit']:.1f} MiB "
              "| - |"]
    for name, label in (("launcher_hit", "payload"), ("launcher_min_hit", "entry DLL alone")):
        if name + "_baseline" in r:
            ours, base = med(r[name].wall), med(r[name + "_baseline"].wall)
            lines.append(f"| warm start, {label}: this launcher against the baseline | {ours:.0f} ms against "
                         f"{base:.0f} ms ({ours - base:+.0f} ms) | - |")
    lines += [f"| warm start: the process start (bare start) | {bare_ms:.0f} ms | - |",
              f"| warm start: the launcher's fixed cost (entry DLL alone warm - bare start) | {fixed:.0f} ms | - |",
              f"| warm start: checking the cached files (payload warm - entry DLL alone warm) | {check:.0f} ms, "
              f"{check * 1000 / files:.0f} us per file | - |", ""]
    return lines


def splash(r, size, notes):
    """The start-up image, in the prefix where Wine makes windows: the same launchers with and
    without one, in the same rounds."""
    lines = rows(r, (("launcher_min", "entry DLL alone, no image"),
                     ("launcher_min_splash", f"entry DLL alone, {size[0]} x {size[1]} image"),
                     ("launcher", "`tarvex pack` block, no image"),
                     ("launcher_splash", f"`tarvex pack` block, {size[0]} x {size[1]} image")))
    lines += ["| Derived, start-up image | Whole run | To application entry |", "|---|---|---|"]
    for plain, label in (("launcher_min", "entry DLL alone"), ("launcher", "`tarvex pack` block")):
        if plain + "_splash" not in r:
            continue
        image = r[plain + "_splash"]
        lines.append(f"| what the image adds, {label} | {med(image.wall) - med(r[plain].wall):+.0f} ms | "
                     f"{med(image.entry) - med(r[plain].entry):+.0f} ms |")
    for note in notes:
        lines += ["", note]
    return lines + [""]


def cache_combined(summaries):
    """Cache mode across the shapes: fresh run, first start and warm start side by side."""
    lines = ["| Shape | Files | Fresh run, ms | First start (fill), ms | Warm start (hit), ms | "
             "Warm / fresh | Peak, MiB: fresh, fill (the parent) / hit (one process) |", "|---|---|---|---|---|---|---|"]
    for s in summaries:
        r = s["results"]
        fresh, fill, hit = (med(r[n].wall) for n in ("launcher", "launcher_fill", "launcher_hit"))
        peaks = " / ".join(f"{(med(r[n].peak) or 0) / MIB:.1f}" for n in ("launcher", "launcher_fill", "launcher_hit"))
        lines.append(f"| {s['shape']} | {s['files']} | {fresh:.0f} | {fill:.0f} | {hit:.0f} | {hit / fresh:.1%} | {peaks} |")
    return lines + [""]


def unpacking(r, bare, tar_times, facts, scale):
    from bench_measure import Series
    lines = rows(r, (("launcher", "launcher, `tarvex pack` block"),
                     ("launcher_baseline", "launcher (baseline), `tarvex pack` block"),
                     ("launcher_long", "launcher, `tarvex pack --long` block"),
                     ("launcher_long_baseline", "launcher (baseline), `tarvex pack --long` block"),
                     ("reference", "reference unpacker, `tarvex pack` block mapped"),
                     ("reference_read", "reference unpacker, `tarvex pack` block read"),
                     ("reference_long", "reference unpacker, `--long` block mapped"),
                     ("reference_long_read", "reference unpacker, `--long` block read"),
                     ("zstd_decompress", "zstd.exe -d, `--long` data part into one file"),
                     ("zstd_test", "zstd.exe -t, `--long` data part, no output"),
                     ("nsis_peer", "NSIS peer (LZMA solid): extract, run, delete")))
    lines.pop()
    extract, remove = Series([e for e, _ in tar_times]), Series([d for _, d in tar_times])
    total = Series([e + d for e, d in tar_times])
    lines += [f"| tar + zstd (Linux, native): extract | {extract.cell()} | - | - |",
              f"| tar + zstd (Linux, native): rm -rf | {remove.cell()} | - | - |",
              f"| tar + zstd (Linux, native): both | {total.cell()} | - | - |", "",
              "| Derived | Value | Target |", "|---|---|---|"]
    bare_ms = med(bare.wall)
    # The memory target: 12 MiB above the reference at full scale, 4 MiB at smaller scales.
    allowance = 12 if scale >= 100 else 4
    for launcher, mapped, read, label in (("launcher", "reference", "reference_read", "pack"),
                                         ("launcher_long", "reference_long", "reference_long_read", "--long")):
        whole = med(r[launcher].wall)
        fastest = min(med(r[mapped].wall), med(r[read].wall))
        ratio = whole / (fastest + bare_ms)
        peak = (med(r[launcher].peak) or 0) / MIB
        reference_peak = (med(r[read].peak) or 0) / MIB
        window = (facts[("long" if label == "--long" else "pack") + "_window"] or 0) / MIB
        lines += [f"| `{label}` block: whole run / (faster reference + bare start) | {ratio:.2f} | "
                  f"<= 1.05: {verdict(ratio <= 1.05)} |",
                  f"| `{label}` block: parent's peak - reference's (reading), window {window:.1f} MiB | "
                  f"{peak:.1f} - {reference_peak:.1f} = {peak - reference_peak:+.1f} MiB | "
                  f"<= +{allowance} MiB: {verdict(peak - reference_peak <= allowance)} |"]
    peer_ratio = med(r["nsis_peer"].wall) / med(r["launcher"].wall)
    unpack_ms = med(r["launcher"].entry) - med(r["launcher_min"].entry)
    removal_ms = ((med(r["launcher"].wall) - med(r["launcher"].entry))
                  - (med(r["launcher_min"].wall) - med(r["launcher_min"].entry)))
    lines += [f"| NSIS peer / launcher (`pack` block) | {peer_ratio:.2f} | >= 5: {verdict(peer_ratio >= 5)} |",
              f"| launcher unpacking alone (entry time, payload - entry DLL alone) | {unpack_ms:.0f} ms | - |",
              f"| launcher removal (after-entry time, payload - entry DLL alone) | {removal_ms:.0f} ms | - |",
              f"| launcher (`--long`) / zstd.exe -d | "
              f"{med(r['launcher_long'].wall) / med(r['zstd_decompress'].wall):.2f} | - |",
              f"| launcher / tar + zstd, native | {med(r['launcher'].wall) / total.median():.2f} | - |", ""]
    return lines


def small_unpacking(r):
    """The unpacking part of a small-file shape: the launchers and the reference unpacker
    both ways (and the NSIS peer where it is measured)."""
    return rows(r, (("launcher", "launcher, `tarvex pack` block"),
                    ("launcher_baseline", "launcher (baseline), `tarvex pack` block"),
                    ("reference", "reference unpacker, `tarvex pack` block mapped"),
                    ("reference_read", "reference unpacker, `tarvex pack` block read"),
                    ("nsis_peer", "NSIS peer (LZMA solid): extract, run, delete")))


# The reference's phases that unpack, and those that remove what it unpacked.
UNPACK_PHASES = ("map block", "decompress", "make directory", "create file", "write", "close")
REMOVE_PHASES = ("delete file", "remove directory")


def phase_sums(phases):
    """(unpacking ms, removal ms) of the reference's --phases run."""
    unpack = sum(ms for name, ms, _ in phases if name in UNPACK_PHASES)
    remove = sum(ms for name, ms, _ in phases if name in REMOVE_PHASES)
    return unpack, remove


def launcher_split(r, launcher="launcher", alone="launcher_min"):
    """(start-up, unpacking, removal) ms of a launcher run: the launcher around the entry DLL
    alone, then the differences of the times to entry and after entry to it. They add up to
    the launcher's median whole run."""
    startup = med(r[alone].wall)
    unpack = med(r[launcher].entry) - med(r[alone].entry)
    removal = (med(r[launcher].wall) - med(r[launcher].entry)) - (med(r[alone].wall) - med(r[alone].entry))
    return startup, unpack, removal


def shape_derived(shape, r, bare, phases, files):
    """Per shape: the whole run against the reference reading its input plus a bare start,
    unpacking and removal per file for the launcher and the reference, the parent's peak, and
    the baseline beside the launcher where one was measured."""
    us = 1000.0 / files
    bare_ms = med(bare.wall)
    ratio = med(r["launcher"].wall) / (med(r["reference_read"].wall) + bare_ms)
    _, unpack, removal = launcher_split(r)
    ref_unpack, ref_remove = phase_sums(phases)
    peak = (med(r["launcher"].peak) or 0) / MIB
    reference_peak = (med(r["reference_read"].peak) or 0) / MIB
    lines = [f"| Derived, shape `{shape}`, {files} files | Value | Target |", "|---|---|---|",
             f"| whole run / (reference reading + bare start) | {ratio:.2f} | <= 1.05: {verdict(ratio <= 1.05)} |",
             f"| launcher unpacking per file (entry time - entry DLL alone's, / files) | {unpack * us:.0f} us | - |",
             f"| launcher removal per file (after-entry time - entry DLL alone's, / files) | {removal * us:.0f} us | - |",
             f"| reference unpacking per file (its phases: map to close, / files) | {ref_unpack * us:.0f} us | - |",
             f"| reference removal per file (its phases: deletions, / files) | {ref_remove * us:.0f} us | - |",
             f"| launcher's cost per file (whole run - entry DLL alone's, / files) | "
             f"{(med(r['launcher'].wall) - med(r['launcher_min'].wall)) * us:.0f} us | - |",
             f"| parent's peak - reference's (reading) | {peak:.1f} - {reference_peak:.1f} = "
             f"{peak - reference_peak:+.1f} MiB | - |"]
    for name, label in (("launcher_min", "entry DLL alone"), ("launcher", "`tarvex pack` block"),
                        ("launcher_long", "`--long` block")):
        if name + "_baseline" not in r or name not in r:
            continue
        mine, base = r[name], r[name + "_baseline"]
        memory = ((med(mine.peak) or 0) - (med(base.peak) or 0)) / MIB
        lines.append(f"| {label}: launcher / baseline, whole run; parent's peak - baseline's | "
                     f"{med(mine.wall) / med(base.wall):.3f}; {memory:+.2f} MiB | - |")
    return lines + [""]


def combined(summaries):
    """Across the shapes measured: the headline figures side by side, and the cost per file
    at 24,000 files against 6,000 when both small shapes were measured."""
    baseline = any("launcher_baseline" in s["results"] for s in summaries)
    lines = ["| Shape | Files | Launcher, ms | Reference reading, ms | Bare start, ms | Whole run / "
             "(reference reading + bare start) | Launcher's cost per file, us | Parent's peak, MiB |"
             + (" Launcher / baseline, whole run; peak difference |" if baseline else ""),
             "|---|---|---|---|---|---|---|---|" + ("---|" if baseline else "")]
    per_file = {}
    for s in summaries:
        r, files = s["results"], s["files"]
        cost = (med(r["launcher"].wall) - med(r["launcher_min"].wall)) / files
        per_file[s["shape"]] = cost
        ratio = med(r["launcher"].wall) / (med(r["reference_read"].wall) + med(s["bare"].wall))
        line = (f"| {s['shape']} | {files} | {med(r['launcher'].wall):.0f} | "
                f"{med(r['reference_read'].wall):.0f} | {med(s['bare'].wall):.0f} | {ratio:.2f} | "
                f"{cost * 1000:.0f} | {(med(r['launcher'].peak) or 0) / MIB:.1f} |")
        if baseline:
            base = r["launcher_baseline"]
            line += (f" {med(r['launcher'].wall) / med(base.wall):.3f}; "
                     f"{((med(r['launcher'].peak) or 0) - (med(base.peak) or 0)) / MIB:+.2f} MiB |")
        lines.append(line)
    lines.append("")
    if "small-6k" in per_file and "small-24k" in per_file:
        ratio = per_file["small-24k"] / per_file["small-6k"]
        lines += ["| Derived | Value | Target |", "|---|---|---|",
                  f"| launcher's cost per file, 24,000 files / 6,000 files | "
                  f"{per_file['small-24k'] * 1000:.0f} / {per_file['small-6k'] * 1000:.0f} us = {ratio:.2f} | "
                  f"<= 1.10: {verdict(ratio <= 1.10)} |", ""]
    return lines


def where_time_goes(phases, calls, launcher_phases=None):
    lines = ["| Reference unpacker, one run: calls of each kind | Total, ms | Calls | Per call, us |",
             "|---|---|---|---|"]
    for name, ms, count in phases:
        lines.append(f"| {name} | {ms:.1f} | {count} | {1000 * ms / count if count else 0:.1f} |")
    if launcher_phases is not None:
        by_name, by_tree = (dict((name, (ms, count)) for name, ms, count in p) for p in launcher_phases)
        lines += ["", "| Launcher's own code, one run each: calls of each kind | End of a run (deletion by name "
                  "first), ms | Calls | Removal by listing (as a console handler), ms | Calls |",
                  "|---|---|---|---|---|"]
        for name, _, _ in launcher_phases[0]:
            lines.append(f"| {name} | {by_name[name][0]:.1f} | {by_name[name][1]} | "
                         f"{by_tree.get(name, (0, 0))[0]:.1f} | {by_tree.get(name, (0, 0))[1]} |")
        total = [sum(ms for _, ms, _ in p) for p in launcher_phases]
        lines.append(f"| all of them | {total[0]:.1f} | - | {total[1]:.1f} | - |")
        lines.append(f"| reference, all of them | {sum(ms for _, ms, _ in phases):.1f} | - | - | - |")
    if calls is None:
        return lines + [""]
    lines += ["", "| One call, 1918 files of 4 KiB in 64 directories | Total, ms | Calls | Per call, us |",
              "|---|---|---|---|"]
    for name, ms, count in calls:
        lines.append(f"| {name} | {ms:.1f} | {count} | {1000 * ms / count if count else 0:.1f} |")
    return lines + [""]


def sizes(files, notes):
    lines = ["| File | Size |", "|---|---|"]
    lines += [f"| {label} | {os.path.getsize(path):,} bytes |" for label, path in files]
    for note in notes:
        lines += ["", note]
    return lines
