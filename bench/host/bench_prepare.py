"""Preparing: the payload of one shape, its blocks made by `tarvex pack` as the deliverables
are made (the default window, and for the standard shape --long), the launchers written by
`tarvex link` (also with a baseline stub, when one is given), the NSIS peer and, for the
standard shape, a tar archive. Everything stays in the shape's folder with a record of the
build-side figures, so that `--reuse` can take it up, also after a run that failed later."""

import json
import os
import resource
import shutil
import sys

from bench_common import log, run, timed


def cpu_timed(cmd):
    """(wall seconds, CPU seconds of the command and its children): the CPU time is what the
    build side costs whatever else the machine is doing."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    seconds, _ = timed(cmd)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return seconds, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def data_part(block_path, out_path):
    """Writes the data part of a block (the header's two sizes locate it) to `out_path`, for
    zstd.exe; returns its size."""
    with open(block_path, "rb") as f:
        head = f.read(16)
        index_size = int.from_bytes(head[0:8], "little")
        data_size = int.from_bytes(head[8:16], "little")
        f.seek(16 + index_size)
        data = f.read(data_size)
    if len(data) != data_size:
        sys.exit(f"bench: {block_path} is not a block")
    with open(out_path, "wb") as f:
        f.write(data)
    return data_size


def zstd_window(path):
    """The window that zstd itself reads from the frame header of `path`, in bytes."""
    for line in run(["zstd", "-lv", path]).splitlines():
        if line.strip().startswith("Window Size:"):
            return int(line.split("(")[1].split()[0])
    return None


def check_tools(paths):
    needed = [paths.tool, paths.generator, paths.zstd_exe, paths.runner, paths.wine_run,
              os.path.join(paths.build, "launcher.exe")]
    needed += [paths.win(n) for n in ("bench_app.dll", "tarvex_reference_unpacker.exe",
                                      "tarvex_bare_process.exe", "tarvex_bare_process_imports.exe",
                                      "tarvex_bench_app_host.exe", "tarvex_bench_calls.exe",
                                      "tarvex_bench_launcher_calls.exe")]
    for path in needed:
        if not os.path.exists(path):
            sys.exit(f"bench: {path} is missing: build first")
    for tool in ("zstd", "tar", "makensis"):
        if not shutil.which(tool):
            sys.exit(f"bench: {tool} is not installed (scripts/setup.sh installs it)")


NSIS_SCRIPT = """Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
Name "bench peer"
OutFile "{out}"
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
  File /r "{payload}/*.*"
  File "{host}"
  ExecWait '"$0\\tarvex_bench_app_host.exe" "$0\\bench_app.dll"' $1
  SetOutPath $TEMP
  RMDir /r $0
  SetErrorLevel $1
SectionEnd
"""


def make(paths, scale, seed, peer):
    """Makes every artefact of the shape anew; returns the build-side figures. The small-file
    shapes get no `--long` block and no tar archive (a long window over a few tens of MB of
    small files is the content's size, and the table does not read them there), and the NSIS
    peer only when `peer`."""
    f = paths.run_file
    standard = paths.shape == "standard"
    shutil.rmtree(paths.work, ignore_errors=True)
    os.makedirs(f("tmp"))
    facts = {}
    log(f"generating the {paths.shape} payload" + (f" at {scale} %" if standard else ""))
    command = [paths.generator, "--out", f("payload"), "--entry-dll", paths.win("bench_app.dll"),
               "--shape", paths.shape, "--seed", str(seed)]
    seconds, out = timed(command + (["--scale", str(scale)] if standard else []))
    facts["payload_summary"] = out.strip()
    facts["files"] = int(out.split()[1])
    facts["payload_bytes"] = sum(os.path.getsize(os.path.join(d, name))
                                 for d, _, files in os.walk(f("payload")) for name in files)
    for name, extra in (("pack", []), ("long", ["--long"])) if standard else (("pack", []),):
        log(f"tarvex pack {' '.join(extra)}".strip())
        facts[f"{name}_s"], facts[f"{name}_cpu_s"] = cpu_timed(
            [paths.tool, "pack", f("payload"), "--entry", "bench_app.dll", "-o", f(f"{name}.block")] + extra)
        facts[f"{name}_size"] = data_part(f(f"{name}.block"), f(f"{name}.zst"))
        facts[f"{name}_window"] = zstd_window(f(f"{name}.zst"))
    os.remove(f("pack.zst"))
    # The same folder as one tar, compressed by zstd on every core at the same level: what
    # `tarvex pack` on its workers is measured against (the tar itself is not timed).
    log("zstd -9 -T0 on a tar of the payload")
    run(["tar", "-cf", f("payload.tar"), "-C", f("payload"), "."])
    facts["zstd_t0_s"], facts["zstd_t0_cpu_s"] = cpu_timed(
        ["zstd", "-9", "-T0", "-q", "-f", f("payload.tar"), "-o", f("payload.tar.9.zst")])
    facts["zstd_t0_size"] = os.path.getsize(f("payload.tar.9.zst"))
    os.remove(f("payload.tar"))
    os.remove(f("payload.tar.9.zst"))
    os.makedirs(f("minimal"))
    shutil.copy(paths.win("bench_app.dll"), f("minimal", "bench_app.dll"))
    run([paths.tool, "pack", f("minimal"), "--entry", "bench_app.dll", "-o", f("minimal.block")])

    facts["peer"] = peer
    if peer:
        make_peer(paths, facts)
    if standard:
        log("tar with zstd --long=27")
        run(["sh", "-c", 'tar -cf - -C "$1" . | zstd -19 --long=27 -T0 -q -o "$2"', "sh",
             f("payload"), f("payload.tar.zst")])
    return facts


def make_peer(paths, facts):
    f = paths.run_file
    log("makensis (LZMA, solid)")
    shutil.copy(paths.win("tarvex_bench_app_host.exe"), f("tarvex_bench_app_host.exe"))
    with open(f("peer.nsi"), "w") as script:
        script.write(NSIS_SCRIPT.format(out=f("peer.exe"), payload=f("payload"),
                                        host=f("tarvex_bench_app_host.exe")))
    facts["nsis_s"], facts["nsis_cpu_s"] = cpu_timed(["makensis", "-V2", f("peer.nsi")])


# The cache launchers keep their folders beside themselves, outside the TEMP folder that the
# runner requires empty after each run: BASE is the launcher's folder's `cache`, one NAME each.
CACHE_BASE = "{PROGRAM_DIR}\\cache"
CACHE_LAUNCHERS = (("pack", "launcher_fill", "fill"), ("pack", "launcher_hit", "hit"),
                   ("minimal", "launcher_min_hit", "min"))
SPLASH_LAUNCHERS = (("pack", "launcher_splash"), ("minimal", "launcher_min_splash"))
SPLASH_SIZE = (480, 320)


def splash_image(path, width, height):
    """A 32-bit BMP (bottom-up, BI_BITFIELDS with an alpha mask) of a half-transparent
    gradient: what an author's start-up image costs the launcher does not depend on its
    content, only on its size."""
    import struct
    pixels = bytearray()
    for y in range(height):
        for x in range(width):
            pixels += bytes((x * 255 // width, y * 255 // height, 160, 128 + (x + y) % 128))
    header = struct.pack("<IiiHHIIiiII", 108, width, height, 1, 32, 3, len(pixels), 2835, 2835, 0, 0)
    header += struct.pack("<IIII", 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000) + b"sRGB" + bytes(48)
    offset = 14 + len(header)
    with open(path, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + header + pixels)


def link(paths, baseline):
    """The launchers, written anew on every run so that they are the current launcher's; with
    `baseline` (another build's launcher stub) also the same blocks around that stub, as
    <name>_baseline.exe. Then the launchers in cache mode (a first start each run, a warm
    start, and the entry DLL alone warm) and with a start-up image, around the `pack` block
    and the entry DLL alone."""
    log("tarvex link")
    stubs = (("", []),) + ((("_baseline", ["--launcher", baseline]),) if baseline else ())
    f = paths.run_file
    # The stub's own build links it where that build's tool lies beside it (build/tarvex next
    # to build/launcher.exe): a stub of another settings version is refused by this tool.
    own_tool = os.path.join(os.path.dirname(baseline), "tarvex") if baseline else None
    baseline_tool = own_tool if own_tool and os.access(own_tool, os.X_OK) else paths.tool

    def write(block, exe, extra):
        if os.path.exists(f(exe)):
            os.remove(f(exe))
        tool = baseline_tool if exe.endswith("_baseline.exe") else paths.tool
        run([tool, "link", f(f"{block}.block"), "-o", f(exe), "--quiet"] + extra)

    for block, exe in (("pack", "launcher"), ("long", "launcher_long"), ("minimal", "launcher_min")):
        if not os.path.exists(f(f"{block}.block")):
            continue  # the small-file shapes have no --long block
        for suffix, extra in stubs:
            write(block, f"{exe}{suffix}.exe", extra)
    shutil.rmtree(f("cache"), ignore_errors=True)
    for block, exe, name in CACHE_LAUNCHERS:
        write(block, f"{exe}.exe", ["--cache", name, "--target-dir", CACHE_BASE])
    # The warm starts around the baseline stub too (a NAME of their own), for a warm start of
    # this launcher beside another build's in the same rounds.
    for block, exe, name in CACHE_LAUNCHERS if baseline else ():
        if exe != "launcher_fill":
            write(block, f"{exe}_baseline.exe", ["--cache", name + "_baseline", "--target-dir", CACHE_BASE,
                                                "--launcher", baseline])
    splash_image(f("splash.bmp"), *SPLASH_SIZE)
    for block, exe in SPLASH_LAUNCHERS:
        write(block, f"{exe}.exe", ["--splash", f("splash.bmp")])


def prepare(paths, scale, seed, reuse, peer=True, baseline=None):
    """The build-side figures, with the artefacts of the shape in place: taken from an earlier
    run of the same shape, scale and seed with `reuse`, made anew otherwise. The scale is the
    standard shape's only."""
    check_tools(paths)
    if paths.shape != "standard":
        scale = None
    record = paths.run_file("prepared.json")
    facts = None
    if reuse and os.path.exists(record):
        with open(record) as f:
            saved = json.load(f)
        if saved.get("scale") == scale and saved.get("seed") == seed and saved.get("peer") == peer:
            log(f"reusing the artefacts in {paths.work}")
            facts = saved
            facts["reused"] = True
        else:
            log("the kept artefacts are of another scale or seed: making them anew")
    if facts is None:
        facts = make(paths, scale, seed, peer)
        facts.update(shape=paths.shape, scale=scale, seed=seed)
        with open(record, "w") as f:
            json.dump(facts, f)
    shutil.rmtree(paths.run_file("tmp"), ignore_errors=True)
    os.makedirs(paths.run_file("tmp"))
    link(paths, baseline)
    return facts
