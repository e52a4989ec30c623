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


def heading(facts, scale, seed, reps, wine_version, load):
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    now = datetime.datetime.now().astimezone()
    reused = (" Payload, blocks and peer reused from an earlier run of the same scale and seed;"
              " launchers linked anew." if facts.get("reused") else "")
    return [f"Run of {now:%Y-%m-%d %H:%M %Z}: {cpu}, {os.cpu_count()} cores, "
            f"{platform.system()} {platform.release()}, {wine_version}; load average before the "
            f"runs {load}.",
            f"Payload (scale {scale} %, seed {seed}): {facts['payload_summary']}.{reused}",
            f"Repetitions: {reps} rounds of one run of each program, after a warm-up round; memory "
            f"from {min(reps, 3)} sampled runs of each. Times in ms: median (min-max).", ""]


def build_side(facts, peer_path):
    total = facts["payload_bytes"]
    lines = ["| Build side (host, one run) | Wall time | CPU time | Data part | Ratio | Window |",
             "|---|---|---|---|---|---|"]
    for key, label in (("pack", "tarvex pack (level 9)"), ("long", "tarvex pack --long (level 9)")):
        lines.append(f"| {label} | {facts[key + '_s']:.1f} s | {facts[key + '_cpu_s']:.1f} s | "
                     f"{facts[key + '_size'] / MIB:.1f} MiB | {total / facts[key + '_size']:.2f} | "
                     f"{(facts[key + '_window'] or 0) / MIB:.1f} MiB |")
    peer = os.path.getsize(peer_path)
    lines.append(f"| makensis, LZMA solid | {facts['nsis_s']:.1f} s | {facts['nsis_cpu_s']:.1f} s | "
                 f"{peer / MIB:.1f} MiB (whole installer) | {total / peer:.2f} | - |")
    return lines + [""]


def rows(results, labels):
    lines = ["| What | Whole run | To application entry | Peak working set, MiB |", "|---|---|---|---|"]
    for name, label in labels:
        m = results[name]
        lines.append(f"| {label} | {m.wall.cell()} | {m.entry.cell()} | {m.peak.cell(1 / MIB, 1)} |")
    return lines + [""]


def start_up(r):
    overhead = med(r["launcher_min"].wall) - med(r["bare"].wall)
    return rows(r, (("bare", "bare process start"),
                    ("bare_imports", "bare process importing SHELL32 and ADVAPI32"),
                    ("launcher_min", "launcher, entry DLL alone"))) + [
        "| Derived | Value | Target |", "|---|---|---|",
        f"| two-process overhead (launcher, entry DLL alone - bare start) | {overhead:.0f} ms | "
        f"<= 60 ms: {verdict(overhead <= 60)} |", ""]


def unpacking(r, bare, tar_times, facts, scale):
    from bench_measure import Series
    lines = rows(r, (("launcher", "launcher, `tarvex pack` block"),
                     ("launcher_long", "launcher, `tarvex pack --long` block"),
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


def where_time_goes(phases, calls):
    lines = ["| Reference unpacker, one run: calls of each kind | Total, ms | Calls | Per call, us |",
             "|---|---|---|---|"]
    for name, ms, count in phases:
        lines.append(f"| {name} | {ms:.1f} | {count} | {1000 * ms / count if count else 0:.1f} |")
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
