#!/usr/bin/env python3
"""The kit from outside the source tree: installed, archived and used as its users do.

    kit_test.py CASE --source DIR --build DIR --work DIR

CASE:
  ldd          the installed Linux tool links the C library alone and finds its launcher image
  example      the README's first application: its files as shown are examples/hello's;
               its recipe followed with an installed kit and nothing else, the CMake way
               and the command-line way, each launcher run under Wine as the README runs
               it, printing what the README shows; its data file changed, built again, run
               again
  payload      FILES and DIRECTORIES in the payload, and what makes the launcher again
  errors       tarvex_add_executable's and find_package's errors for bad use
  release      scripts/release.sh twice: the same bytes, and the kits' layout
  windows_zip  the Windows kit unpacked into a folder named with a space and a non-ASCII
               letter; its tarvex.exe, under Wine, builds a launcher with no --launcher option
               and the launcher runs
Each case works in WORK/CASE, emptied first. Output of Windows programs is captured through
files: Wine's service processes may hold a pipe open for ever.
"""
import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tarfile
import zipfile

VERSION_PATTERN = re.compile(r"^tarvex (\d+\.\d+\.\d+)$", re.M)


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def run(command, cwd=None, env=None, expect=0, output=None):
    """Runs a program; its output goes to the file `output` (or a scratch file) and is returned."""
    log = output or os.path.join(ARGS.work_dir, "last-command.log")
    with open(log, "wb") as f:
        result = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=f,
                                stderr=subprocess.STDOUT)
    with open(log, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    if expect is not None and result.returncode != expect:
        raise Failure(f"{command!r} ended with {result.returncode}, not {expect}:\n{text}")
    return result.returncode, text


def install_kit(prefix, build=None):
    run(["cmake", "--install", build or ARGS.build, "--prefix", prefix])
    return prefix


def version():
    _, text = run([os.path.join(ARGS.build, "tarvex"), "--version"])
    match = VERSION_PATTERN.search(text)
    check(match, f"no version in: {text}")
    return match.group(1)


def wine(command, cwd, env_extra=None, output=None, expect=None):
    # No TARVEX_LAUNCHER: the kit's tool must find its launcher image by itself.
    env = {k: v for k, v in os.environ.items() if k != "TARVEX_LAUNCHER"}
    env.update(env_extra or {})
    return run([os.path.join(ARGS.build, "wine-run")] + command, cwd=cwd, env=env, expect=expect,
               output=output)


def configure_example(kit, source, binary, extra=()):
    return run(["cmake", "-S", source, "-B", binary, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                f"-DCMAKE_PREFIX_PATH={kit}",
                f"-DCMAKE_TOOLCHAIN_FILE={kit}/share/tarvex/mingw-w64.cmake", *extra], expect=None)


# ------------------------------------------------------------------------------------ cases

def case_ldd():
    kit = install_kit(os.path.join(ARGS.work_dir, "kit"))
    tool = os.path.join(kit, "bin", "tarvex")
    _, text = run(["ldd", tool])
    libraries = [line.split()[0] for line in text.splitlines() if line.strip()]
    # The kernel's vDSO and the dynamic loader come with the C library.
    allowed = re.compile(r"^(linux-vdso\.so\.1|libc\.so\.6|/lib64/ld-linux-x86-64\.so\.2)$")
    others = [name for name in libraries if not allowed.match(name)]
    check("libc.so.6" in libraries and not others, f"the kit's tool links more than the C library:\n{text}")
    # With no option and no variable it takes the kit's own launcher image.
    env = {k: v for k, v in os.environ.items() if k != "TARVEX_LAUNCHER"}
    _, text = run([tool, "--version"], env=env)
    image = os.path.join(kit, "share", "tarvex", "launcher.exe")
    check(f"launcher image: {image}, block descriptor version" in text, f"not the kit's launcher image:\n{text}")
    print(f"ldd {tool}:\n" + "\n".join("  " + name for name in libraries))


# The README's code blocks that carry a name after their language (```c hello.c): the
# recipe's files, named after them, and its steps, named recipe-*.
README_BLOCK = re.compile(r"^```[\w+-]+ ([\w.-]+)\n(.*?)^```$", re.M | re.S)


def readme_blocks():
    with open(os.path.join(ARGS.source, "README.md"), encoding="utf-8") as f:
        text = f.read()
    blocks = {}
    for name, body in README_BLOCK.findall(text):
        check(name not in blocks, f"the README has two blocks named {name}")
        blocks[name] = body
    return blocks


def recipe_files(blocks):
    """The recipe's files as the README shows them, which must be examples/hello's, byte for byte."""
    example = os.path.join(ARGS.source, "examples", "hello")
    files = {name: body for name, body in blocks.items() if not name.startswith("recipe-")}
    check(sorted(files) == sorted(os.listdir(example)),
          f"the README shows {sorted(files)}, examples/hello holds {sorted(os.listdir(example))}")
    for name, body in files.items():
        with open(os.path.join(example, name), encoding="utf-8", newline="") as f:
            check(f.read() == body, f"the README's {name} is not examples/hello/{name}")
    return files


def follow_recipe(blocks, files, way, kit):
    """A fresh folder with the recipe's files, and the README's recipe-WAY commands run in it as
    printed, the kit's folder put in for the one they name."""
    folder = os.path.join(ARGS.work_dir, way)
    for name, body in files.items():
        write(os.path.join(folder, name), body)
    commands = blocks["recipe-" + way]
    printed = f"/opt/tarvex-{version()}"
    check(printed in commands, f"the README's recipe-{way} does not name the kit as {printed}:\n{commands}")
    env = {k: v for k, v in os.environ.items() if k != "TARVEX_LAUNCHER"}
    run(["bash", "-euo", "pipefail", "-c", commands.replace(printed, kit)], cwd=folder, env=env,
        output=os.path.join(ARGS.work_dir, way + ".log"))
    check(os.path.isfile(os.path.join(folder, "build", "hello.exe")), f"recipe-{way} made no build/hello.exe")
    return folder


def run_recipe(blocks, folder, expected):
    """The README's recipe-run in `folder`, its `wine` the build's own: it prints `expected` at
    the end (Wine may say something of its own before, as it makes its prefix)."""
    script = f"wine() {{ {shlex.quote(os.path.join(ARGS.build, 'wine-run'))} \"$@\"; }}\n" + blocks["recipe-run"]
    env = {k: v for k, v in os.environ.items() if k != "TARVEX_LAUNCHER"}
    _, out = run(["bash", "-c", script], cwd=folder, env=env, output=os.path.join(folder, "run.log"))
    check(out.replace("\r\n", "\n").endswith(expected), f"the recipe's run printed:\n{out!r}\nnot:\n{expected!r}")


def case_example():
    blocks = readme_blocks()
    files = recipe_files(blocks)
    expected = blocks["recipe-output"]
    kit = install_kit(os.path.join(ARGS.work_dir, "kit"))

    # The command-line way: the kit's compiler flags, .def file and tool.
    run_recipe(blocks, follow_recipe(blocks, files, "command-line", kit), expected)

    # The CMake way: the kit's package and toolchain file.
    source = follow_recipe(blocks, files, "cmake", kit)
    binary = os.path.join(source, "build")
    exe = os.path.join(binary, "hello.exe")
    run_recipe(blocks, source, expected)

    # The application DLL needs nothing but Windows.
    _, imports = run(["x86_64-w64-mingw32-objdump", "-p", os.path.join(binary, "hello_app.dll")])
    dlls = sorted(set(re.findall(r"DLL Name: (\S+)", imports)))
    check(all(d.lower() in ("kernel32.dll", "msvcrt.dll") for d in dlls), f"hello_app.dll imports {dlls}")
    # The name table gives each name's index in the address table: index 0 is ordinal base + 0.
    check(re.search(r"Ordinal Base\s+1\b", imports) and re.search(r"\[\s*0\] tarvex_main\b", imports),
          "tarvex_main is not exported at ordinal 1:\n" + imports)

    # Nothing changed: nothing is made again.
    before = os.stat(exe).st_mtime_ns
    _, text = run(["cmake", "--build", binary])
    check(os.stat(exe).st_mtime_ns == before, f"hello.exe made again with nothing changed:\n{text}")
    # The data file changed: the launcher is made again and carries the new text.
    write(os.path.join(source, "greeting.txt"), "Changed greeting.\n")
    run(["cmake", "--build", binary])
    check(os.stat(exe).st_mtime_ns != before, "hello.exe not made again after greeting.txt changed")
    run_recipe(blocks, source, expected.replace(files["greeting.txt"], "Changed greeting.\n"))


PAYLOAD_PROJECT = """cmake_minimum_required(VERSION 3.21)
project(payload LANGUAGES C)
find_package(tarvex 1.0 CONFIG REQUIRED)
add_library(app SHARED app.c)
target_link_libraries(app PRIVATE tarvex::entry)
tarvex_add_executable(packed ENTRY app OUTPUT_NAME "Packed App"
  FILES top.txt "${CMAKE_CURRENT_SOURCE_DIR}/more/extra file.txt"
  DIRECTORIES data assets/
  VERSION ${PACKED_VERSION} LEVEL 3 NO_WILDCARDS
  PRODUCT_NAME "Semi;colon $<CONFIG> and $<1:kept>" DESCRIPTION "-h"
  EXCLUDE "data/**/*.tmp" "*;*.skip" ALLOW_MISSING nvcuda.dll
  SPLASH logo.bmp UAC_ADMIN DPI_AWARE system UTF8 CONSOLE HIDE_CONSOLE hide-late
  CACHE "Kit Test/Packed" TARGET_DIR "{CACHE_DIR}/Kit Apps")
"""
# A start-up image of 2 x 1 pixels: a BMP of 24 bits, rows padded to 4 bytes.
LOGO_BMP = (b"BM" + (62).to_bytes(4, "little") + bytes(4) + (54).to_bytes(4, "little") + (40).to_bytes(4, "little") +
            (2).to_bytes(4, "little") + (1).to_bytes(4, "little") + (1).to_bytes(2, "little") +
            (24).to_bytes(2, "little") + bytes(24) + bytes((0, 0, 255, 0, 255, 0, 0, 0)))
APP_SOURCE = "#include <tarvex/entry.h>\nint tarvex_main(int c, wchar_t** v, const wchar_t* p) { (void)v; (void)p; return c; }\n"


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def case_payload():
    kit = install_kit(os.path.join(ARGS.work_dir, "kit"))
    tool = os.path.join(kit, "bin", "tarvex")
    source = os.path.join(ARGS.work_dir, "project")
    write(os.path.join(source, "CMakeLists.txt"), PAYLOAD_PROJECT)
    write(os.path.join(source, "app.c"), APP_SOURCE)
    write(os.path.join(source, "top.txt"), "top\n")
    write(os.path.join(source, "more", "extra file.txt"), "extra\n")
    write(os.path.join(source, "data", "a.txt"), "a\n")
    write(os.path.join(source, "data", "deep", "b.txt"), "b\n")
    write(os.path.join(source, "data", "deep", "left-out.tmp"), "excluded\n")
    write(os.path.join(source, "assets", "c.bin"), "c\n")
    with open(os.path.join(source, "logo.bmp"), "wb") as f:
        f.write(LOGO_BMP)
    binary = os.path.join(ARGS.work_dir, "project-build")
    code, text = configure_example(kit, source, binary, ["-DPACKED_VERSION=1.2.3.4"])
    check(code == 0, f"the project does not configure:\n{text}")
    exe = os.path.join(binary, "Packed App.exe")

    def names():
        _, listing = run([tool, "list", exe, "--json"])
        import json
        return [f["name"].replace("\\", "/") for f in json.loads(listing)["files"]]

    def build(what):
        before = os.stat(exe).st_mtime_ns if os.path.exists(exe) else None
        _, out = run(["cmake", "--build", binary])
        after = os.stat(exe).st_mtime_ns
        return before != after, out

    build("first")
    listed = names()
    check(listed[0] == "libapp.dll", f"the DLL is not the payload's first file: {listed}")
    expected = {"libapp.dll", "top.txt", "extra file.txt", "data/a.txt", "data/deep/b.txt", "assets/c.bin"}
    check(set(listed) == expected, f"payload {sorted(listed)}, not {sorted(expected)}")
    _, listing = run([tool, "list", exe, "--json"])
    launcher = json.loads(listing)["launcher"]
    version = launcher.pop("version")
    check(version["fileVersion"] == "1.2.3.4" and version["strings"]["FileDescription"] == "-h" and
          version["strings"]["OriginalFilename"] == "Packed App.exe", f"VERSION and its texts gave {version}")
    check(launcher.pop("icon") is None and launcher.pop("signature") == {"signed": False},
          f"an icon or a signature where none was asked: {launcher}")
    key = (launcher.get("cache") or {}).get("key")
    wanted = {"executionLevel": "requireAdministrator", "dpiAwareness": "system", "codePage": "UTF-8",
              "hideConsole": "hide-late", "splash": {"width": 2, "height": 1}, "wildcards": False,
              "targetDirectory": "{CACHE_DIR}\\Kit Apps", "cache": {"name": "Kit Test\\Packed", "key": key}}
    check(launcher == wanted and key and len(key) == 32,
          f"the windowed keywords, NO_WILDCARDS, CACHE and TARGET_DIR gave {launcher}, not {wanted}")
    # Values reach the tool as written: a ";" splits none (split, "*;*.skip" would leave out
    # "*", the DLL too, and the build would fail), a "$<...>" is not evaluated, and "-h" is a
    # description, not a request for help.
    _, strings = run(["strings", "-el", "-n", "2", exe])
    for text in ("Semi;colon $<CONFIG> and $<1:kept>", "-h"):
        check(text in strings.splitlines(), f"{text!r} is not among the launcher's texts:\n{strings}")

    # What makes the launcher again, and what does not.
    steps = [
        ("nothing changed", None, False),
        ("a file in a listed directory changed", lambda: write(os.path.join(source, "data", "deep", "b.txt"), "b2\n"), True),
        ("a file added to a listed directory", lambda: write(os.path.join(source, "assets", "new.txt"), "n\n"), True),
        ("a listed file changed", lambda: write(os.path.join(source, "more", "extra file.txt"), "x2\n"), True),
        ("the DLL's source changed", lambda: write(os.path.join(source, "app.c"), APP_SOURCE + "int other;\n"), True),
        ("an option changed", lambda: run(["cmake", "-DPACKED_VERSION=1.2.3.5", binary]), True),
        ("nothing changed again", None, False),
    ]
    for what, change, remade in steps:
        if change:
            change()
        made, out = build(what)
        check(made == remade, f"{what}: the launcher was {'' if made else 'not '}made again:\n{out}")
    check("assets/new.txt" in names(), "the added file is not in the payload")
    _, strings = run(["strings", "-el", exe])
    check("1.2.3.5" in strings, "the changed VERSION is not in the launcher")


# A Tcl/Tk-style layout: the application DLL in bin/ with the DLL it needs beside it (collected
# from the build folder by DLL_PATH), its library in lib/, found relative to the DLL's own
# folder; the payload's PE files and the launcher signed by SIGN_COMMAND, REQUIRE_SIGNED.
LAYOUT_PROJECT = """cmake_minimum_required(VERSION 3.21)
project(wish LANGUAGES C)
find_package(tarvex 1.0 CONFIG REQUIRED)
add_library(tclcore SHARED core.c)
add_library(wishapp SHARED wish.c)
target_link_libraries(wishapp PRIVATE tarvex::entry tclcore)
tarvex_add_executable(wish ENTRY wishapp ENTRY_DESTINATION bin DIRECTORIES lib
  DLL_PATH ${CMAKE_CURRENT_BINARY_DIR} CONSOLE LEVEL 3
  SIGN_COMMAND "${SIGNER}" REQUIRE_SIGNED)
"""
LAYOUT_CORE = "__declspec(dllexport) int core_answer(void) { return 42; }\n"
LAYOUT_WISH = r"""#include <stdio.h>
#include <wchar.h>
#include <tarvex/entry.h>
__declspec(dllimport) int core_answer(void);
int tarvex_main(int argc, wchar_t** argv, const wchar_t* dllPath) {
  wchar_t path[1024];
  (void)argc; (void)argv;
  wcsncpy(path, dllPath, 1000);
  path[1000] = 0;
  *wcsrchr(path, L'\\') = 0;  /* bin */
  *wcsrchr(path, L'\\') = 0;  /* the payload's top */
  wcscat(path, L"\\lib\\tcl8.6\\init.tcl");
  FILE* f = _wfopen(path, L"rb");
  char line[64] = {0};
  if (!f) return 3;
  fgets(line, sizeof line, f);
  fclose(f);
  printf("%s, answer %d\n", line, core_answer());
  return 0;
}
"""


def case_layout():
    kit = install_kit(os.path.join(ARGS.work_dir, "kit"))
    tool = os.path.join(kit, "bin", "tarvex")
    source = os.path.join(ARGS.work_dir, "project")
    write(os.path.join(source, "CMakeLists.txt"), LAYOUT_PROJECT)
    write(os.path.join(source, "core.c"), LAYOUT_CORE)
    write(os.path.join(source, "wish.c"), LAYOUT_WISH)
    write(os.path.join(source, "lib", "tcl8.6", "init.tcl"), "init of tcl 8.6")
    write(os.path.join(source, "lib", "tk8.6", "tk.tcl"), "tk")
    keys = os.path.join(ARGS.work_dir, "keys")
    os.makedirs(keys)
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Kit Signer",
         "-keyout", os.path.join(keys, "key.pem"), "-out", os.path.join(keys, "cert.pem")])
    signer = (f"osslsigncode sign -certs '{keys}/cert.pem' -key '{keys}/key.pem' -h sha256 -time 1700000000 "
              "-in {in} -out {out}")
    binary = os.path.join(ARGS.work_dir, "project-build")
    code, text = configure_example(kit, source, binary, [f"-DSIGNER={signer}"])
    check(code == 0, f"the project does not configure:\n{text}")
    run(["cmake", "--build", binary])
    exe = os.path.join(binary, "wish.exe")
    _, listing = run([tool, "list", exe, "--json"])
    document = json.loads(listing)
    names = [f["name"].replace("\\", "/") for f in document["files"]]
    wanted = ["bin/libwishapp.dll", "bin/libtclcore.dll", "lib/tcl8.6/init.tcl", "lib/tk8.6/tk.tcl"]
    check(names == wanted, f"payload {names}, not {wanted}")
    signatures = [f["signature"] for f in document["files"]]
    mine = {"signed": True, "subject": "CN=Kit Signer"}
    check(signatures == [mine, mine, None, None], f"the PE files are not all signed: {signatures}")
    check(document["launcher"]["signature"] == mine, f"the launcher is not signed: {document['launcher']}")
    _, out = wine([exe], cwd=binary, output=os.path.join(ARGS.work_dir, "run.log"), expect=0)
    check(out.replace("\r\n", "\n").endswith("init of tcl 8.6, answer 42\n"), f"the layout's run printed:\n{out!r}")


ERROR_CASES = [
    # (what, CMake lines after find_package, text the error holds)
    ("no ENTRY", "tarvex_add_executable(x FILES a.txt)", "ENTRY is missing"),
    ("ENTRY not a target", "tarvex_add_executable(x ENTRY nothing)", "ENTRY 'nothing' is not a target"),
    ("ENTRY a static library",
     "add_library(s STATIC IMPORTED)\ntarvex_add_executable(x ENTRY s)", "ENTRY 's' is a STATIC_LIBRARY, not a SHARED library"),
    ("unknown keyword", "add_library(d SHARED IMPORTED)\ntarvex_add_executable(x ENTRY d ICONN a.ico)",
     "unknown keyword 'ICONN'"),
    ("unknown keyword among FILES", "add_library(d SHARED IMPORTED)\ntarvex_add_executable(x ENTRY d FILES a.txt OPTIMIZE)",
     "unknown keyword 'OPTIMIZE'"),
    ("keyword without its value", "add_library(d SHARED IMPORTED)\ntarvex_add_executable(x ENTRY d ICON)", "ICON needs a value"),
    ("missing file", "add_library(d SHARED IMPORTED)\ntarvex_add_executable(x ENTRY d FILES gone.txt)",
     "FILES 'gone.txt' does not exist"),
    ("missing start-up image", "add_library(d SHARED IMPORTED)\ntarvex_add_executable(x ENTRY d SPLASH gone.png)",
     "SPLASH '"),
    ("missing directory", "add_library(d SHARED IMPORTED)\ntarvex_add_executable(x ENTRY d DIRECTORIES gone)",
     "DIRECTORIES 'gone' is not a directory"),
    ("entry outside the payload", "add_library(d SHARED IMPORTED)\ntarvex_add_executable(x ENTRY d ENTRY_DESTINATION ../up)",
     "ENTRY_DESTINATION '../up' must be a folder inside the payload"),
    ("entry at a drive", "add_library(d SHARED IMPORTED)\ntarvex_add_executable(x ENTRY d ENTRY_DESTINATION C:/bin)",
     "ENTRY_DESTINATION 'C:/bin' must be a folder inside the payload"),
]


def case_errors():
    kit = install_kit(os.path.join(ARGS.work_dir, "kit"))
    failures = []

    def configure(name, find, body):
        source = os.path.join(ARGS.work_dir, name)
        write(os.path.join(source, "CMakeLists.txt"),
              f"cmake_minimum_required(VERSION 3.21)\nproject(e LANGUAGES NONE)\n{find}\n{body}\n")
        write(os.path.join(source, "a.txt"), "a\n")
        return configure_example(kit, source, os.path.join(ARGS.work_dir, name + "-build"))

    # A good call configures: the table's errors are the calls', not the project's.
    code, text = configure("good", "find_package(tarvex 1.0 CONFIG REQUIRED)",
                           "add_library(d SHARED IMPORTED)\nset_target_properties(d PROPERTIES IMPORTED_LOCATION "
                           "${CMAKE_CURRENT_SOURCE_DIR}/d.dll)\ntarvex_add_executable(x ENTRY d FILES a.txt)")
    check(code == 0, f"a good call fails to configure:\n{text}")
    for i, (what, body, message) in enumerate(ERROR_CASES):
        code, text = configure(f"case{i}", "find_package(tarvex 1.0 CONFIG REQUIRED)", body)
        flat = " ".join(text.split())
        if code == 0 or message not in flat:
            failures.append(f"{what}: exit {code}, no '{message}' in:\n{text}")
    # Package versions: another major version is refused.
    code, text = configure("major", f"find_package(tarvex 2.0 CONFIG REQUIRED)", "")
    if code == 0 or "version: " + version() not in text:
        failures.append(f"find_package(tarvex 2.0) was not refused by version:\n{text}")
    check(not failures, "\n\n".join(failures))


def release_into(out):
    run(["bash", os.path.join(ARGS.source, "scripts", "release.sh"), "--no-build", "--out", out],
        env=dict(os.environ, TARVEX_BUILD_DIR=ARGS.build))
    v = version()
    return (os.path.join(out, f"tarvex-{v}-linux-x86_64.tar.gz"),
            os.path.join(out, f"tarvex-{v}-windows-x86_64.zip"))


def case_release():
    first = release_into(os.path.join(ARGS.work_dir, "first"))
    second = release_into(os.path.join(ARGS.work_dir, "second"))
    for a, b in zip(first, second):
        with open(a, "rb") as f, open(b, "rb") as g:
            check(f.read() == g.read(), f"{os.path.basename(a)} differs between two runs")
    top = f"tarvex-{version()}/"
    common = ["README.md", "share/tarvex/launcher.exe", "share/tarvex/mingw-w64.cmake", "include/tarvex/entry.h",
              "lib/cmake/tarvex/tarvexConfig.cmake", "lib/cmake/tarvex/tarvexConfigVersion.cmake",
              "lib/cmake/tarvex/TarvexAddExecutable.cmake", "lib/cmake/tarvex/tarvex_entry.def",
              "share/doc/tarvex/README.md", "share/doc/tarvex/docs/guide.md",
              "share/doc/tarvex/examples/hello/hello.c", "share/doc/tarvex/LICENSE", "share/doc/tarvex/THIRD-PARTY.txt",
              "share/doc/tarvex/licenses/zstd-LICENSE", "share/doc/tarvex/licenses/mingw-w64-copyright",
              "share/doc/tarvex/licenses/gcc-mingw-w64-copyright"]
    with tarfile.open(first[0]) as t:
        members = t.getmembers()
        linux = {m.name.rstrip("/") for m in members}
        check(all(m.uid == 0 and m.gid == 0 for m in members), "an entry of the tar is not owned by 0")
        check(len({m.mtime for m in members}) == 1, "the tar's entries have different times")
        check(t.getmember(top + "bin/tarvex").mode == 0o755, "bin/tarvex is not executable")
    with zipfile.ZipFile(first[1]) as z:
        windows = {n.rstrip("/") for n in z.namelist()}
    for name, kit, own in (("linux", linux, ["bin/tarvex"]), ("windows", windows, ["bin/tarvex.exe"])):
        missing = [n for n in common + own if top + n not in kit]
        check(not missing, f"the {name} kit lacks {missing}")
        strays = [n for n in kit if not n.startswith(top.rstrip("/"))]
        check(not strays, f"the {name} kit has entries outside {top}: {strays}")
    check(any(n.startswith(top + "share/doc/tarvex/licenses/gcc-") and "mingw" not in n for n in linux),
          "the Linux kit lacks the licence of its tool's C++ run-time")
    for path in first:
        print(f"{os.path.basename(path)}: {os.path.getsize(path)} bytes")


def case_windows_zip():
    _, archive = release_into(os.path.join(ARGS.work_dir, "release"))
    folder = os.path.join(ARGS.work_dir, "Kit Ä folder")
    with zipfile.ZipFile(archive) as z:
        z.extractall(folder)
    top = os.path.join(folder, f"tarvex-{version()}")
    # The application of the deliverables, with its run-time DLLs and data files.
    payload = os.path.join(ARGS.work_dir, "payload")
    shutil.copytree(os.path.join(ARGS.build, "win", "payloads", "tarvex-a.stage"), payload)
    code, out = wine([os.path.join(top, "bin", "tarvex.exe"), "build", "payload", "--entry", "tarvex_app.dll",
                      "-o", "app.exe", "--console", "--level", "1"],
                     cwd=ARGS.work_dir, output=os.path.join(ARGS.work_dir, "build.log"))
    check(code == 0 and os.path.isfile(os.path.join(ARGS.work_dir, "app.exe")),
          f"tarvex.exe build ended with {code}:\n{out}")
    code, out = wine(["app.exe", "from the kit"], cwd=ARGS.work_dir, env_extra={"TARVEX_APP_EXIT": "7"},
                     output=os.path.join(ARGS.work_dir, "run.log"))
    check(code == 7, f"the launcher ended with {code}, not 7:\n{out}")
    check("Payload: all" in out and "files verified." in out and "from the kit" in out,
          f"the launcher's application did not run as it should:\n{out}")


CASES = {"ldd": case_ldd, "example": case_example, "payload": case_payload, "layout": case_layout, "errors": case_errors,
         "release": case_release, "windows_zip": case_windows_zip}


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    ARGS = parser.parse_args()
    ARGS.source, ARGS.build, ARGS.work = (os.path.abspath(p) for p in (ARGS.source, ARGS.build, ARGS.work))
    ARGS.work_dir = os.path.join(ARGS.work, ARGS.case)
    shutil.rmtree(ARGS.work_dir, ignore_errors=True)
    os.makedirs(ARGS.work_dir)
    try:
        CASES[ARGS.case]()
    except Failure as failure:
        print(f"FAILED: {failure}")
        return 1
    print(f"passed: {ARGS.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
