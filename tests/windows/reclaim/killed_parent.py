#!/usr/bin/env python3
"""A launcher's parent killed hard, as "End task" or a crash ends it: kill -9 on the Wine
process of the parent while its application sleeps. The child (the application) must end with
it within a few seconds, the target directory stays behind, and the next run of the launcher in
the same temporary folder removes it.

The launcher runs through console_runner.exe, which gives it its own temporary folder. The
parent and the child are found among the Unix processes by a marker in the environment they
started with (Wine hands it on to the Unix processes of the programs it starts); of the two
launcher processes the parent is the one that started first, the child coming only after the
unpacking. (Wine reparents every Unix process to init, and the Unix environment does not show
what a program set in its own, so neither the parent marker nor the process tree can tell.)

Exit status: 0 pass, 1 fail, 77 skipped (the reason is printed)."""
import argparse
import os
import signal
import subprocess
import sys
import time
import uuid

SKIP = 77
# In the environment of every process this test starts, so that none outlives it.
MARK = "TARVEX_KILL_TEST=" + uuid.uuid4().hex
CHILD_END_LIMIT = 5.0  # seconds; Windows ends the job's processes at once


def wine_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def start_time(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(") ", 1)[1].split()[19])


def launcher_processes(marker, launcher_name):
    """The Unix pids of the launcher processes that carry `marker`, by start time."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                environ = f.read().split(b"\0")
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if marker not in environ or launcher_name.encode() not in cmdline.lower():
            continue
        if b"console_runner" in cmdline.lower():
            continue
        try:
            found[int(entry)] = start_time(int(entry))
        except (OSError, IndexError, ValueError):
            continue
    return sorted(found, key=lambda pid: (found[pid], pid))


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


def run_dirs(tmp):
    return sorted(d for d in os.listdir(tmp) if d.startswith("onefile_"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--runner", required=True)
    ap.add_argument("--launcher", required=True)
    ap.add_argument("--scratch", required=True)
    a = ap.parse_args()

    scratch = os.path.abspath(a.scratch)
    subprocess.call(["rm", "-rf", scratch])
    tmp = os.path.join(scratch, "tmp")
    os.makedirs(tmp)
    report = os.path.join(scratch, "report.json")
    env = dict(os.environ)
    for k in list(env):
        if k.startswith("TARVEX_APP_") or k.startswith("TOLMAR_"):
            del env[k]
    env["TARVEX_KILL_TEST"] = MARK.split("=", 1)[1]
    sleeping = dict(env, TARVEX_APP_SLEEP_MS="120000", TARVEX_APP_REPORT=wine_path(report))

    def start(name, environment):
        out = open(os.path.join(scratch, name + ".out"), "wb")
        return subprocess.Popen([a.wine_run, a.runner, wine_path(os.path.join(scratch, name + ".code")),
                                 wine_path(tmp), wine_path(a.launcher)],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=environment)

    runner = start("killed", sleeping)
    end = time.time() + 120
    while not os.path.exists(report) and time.time() < end:
        time.sleep(0.1)
    if not os.path.exists(report):
        runner.kill()
        print("FAIL: the application did not start")
        return 1
    name = os.path.basename(a.launcher).lower()
    processes = []
    end = time.time() + 20
    while time.time() < end:
        processes = launcher_processes(MARK.encode(), name)
        if len(processes) == 2:
            break
        time.sleep(0.2)
    else:
        runner.kill()
        print("SKIP: the launcher's parent and child were not found among the Unix processes "
              "(%r); Wine did not hand them the environment" % processes)
        return SKIP
    parent, child = processes
    left = run_dirs(tmp)

    killed = time.time()
    os.kill(parent, signal.SIGKILL)
    while alive(child) and time.time() - killed < 30:
        time.sleep(0.02)
    child_end = time.time() - killed
    failures = []
    if alive(child):
        failures.append("the child still runs 30 s after its parent was killed")
        os.kill(child, signal.SIGKILL)
    elif child_end > CHILD_END_LIMIT:
        failures.append("the child ended only %.1f s after its parent was killed" % child_end)
    runner.wait(60)
    if len(left) != 1 or run_dirs(tmp) != left:
        failures.append("the killed run's directory: %r before, %r after" % (left, run_dirs(tmp)))

    # The next run of the launcher, in the same temporary folder, reclaims it.
    started = time.time()
    nxt = start("next", env)
    nxt.wait(120)
    with open(os.path.join(scratch, "next.code")) as f:
        code = int(f.read().strip() or "-1")
    if code != 0:
        failures.append("the next run ended with %d" % code)
    remaining = run_dirs(tmp)
    if remaining:
        failures.append("left after the next run: %r" % remaining)
    if failures:
        print("FAIL: " + "; ".join(failures))
        return 1
    print("PASS: the child ended %.2f s after its parent was killed; the next run (%.1f s) removed %s"
          % (child_end, time.time() - started, left[0]))
    return 0


def end_leftovers():
    for pid in launcher_processes(MARK.encode(), ".exe"):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


if __name__ == "__main__":
    try:
        status = main()
    finally:
        end_leftovers()
    sys.exit(status)
