#!/usr/bin/env python3
"""Real console events for a launcher: runs it under Wine inside a pseudo-terminal (through
console_runner.exe, which gives it its own temporary folder and records its whole exit code),
types Ctrl+C into the terminal or closes it, and checks what is left behind.

Exit status: 0 pass, 1 fail, 77 skipped (the reason is printed)."""
import argparse
import os
import pty
import select
import signal
import subprocess
import sys
import time

SKIP = 77
STATUS_CONTROL_C_EXIT = 0xC000013A


def wine_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def drain(fd, seconds, out):
    end = time.time() + seconds
    while time.time() < end:
        r, _, _ = select.select([fd], [], [], 0.05)
        if not r:
            continue
        try:
            data = os.read(fd, 65536)
        except OSError:
            return False
        if not data:
            return False
        out.extend(data)
    return True


def wait_for(predicate, fd, seconds, out):
    end = time.time() + seconds
    while time.time() < end:
        if predicate():
            return True
        if not drain(fd, 0.01, out):
            return predicate()
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--runner", required=True)
    ap.add_argument("--launcher", required=True)
    ap.add_argument("--scratch", required=True)
    ap.add_argument("--case", required=True,
                    choices=["app-ends", "app-ignores", "app-interrupted", "unpacking", "close-terminal"])
    # Launchers with a target directory of their own or a cache: where the run's directory
    # appears (a folder below the temporary folder, and the names' beginning), and, for a cache
    # hit, a first run that fills it, after which the event must leave KEY whole.
    ap.add_argument("--dirs", default="")
    ap.add_argument("--prefix", default="onefile_")
    ap.add_argument("--prime", action="store_true")
    # A run served in one process (a cache hit): no handler of the launcher's, so the event is
    # the application's alone, as for a program started directly.
    ap.add_argument("--single-process", action="store_true")
    a = ap.parse_args()

    scratch = os.path.abspath(a.scratch)
    os.system("rm -rf '%s'" % scratch)
    tmp = os.path.join(scratch, "tmp")
    os.makedirs(tmp)
    result = os.path.join(scratch, "exit-code.txt")
    report = os.path.join(scratch, "report.json")

    env = dict(os.environ)
    for k in list(env):
        if k.startswith("TARVEX_APP_") or k.startswith("TOLMAR_"):
            del env[k]
    if a.case in ("app-ends", "close-terminal"):
        # Ignores the event itself, then ends by itself well within the handler's 5 s.
        env.update(TARVEX_APP_IGNORE_CTRL_C="1", TARVEX_APP_SLEEP_MS="1500", TARVEX_APP_EXIT="5")
    elif a.case == "app-ignores":
        env.update(TARVEX_APP_IGNORE_CTRL_C="1", TARVEX_APP_SLEEP_MS="60000")
    elif a.case == "app-interrupted":
        # Takes the system's handling of the event: it ends at once, long before its sleep.
        env.update(TARVEX_APP_SLEEP_MS="60000", TARVEX_APP_EXIT="5")
    if a.case != "unpacking":
        env["TARVEX_APP_REPORT"] = wine_path(report)

    if a.prime:
        primed = os.path.join(scratch, "primed.txt")
        subprocess.run([a.wine_run, a.runner, wine_path(primed), wine_path(tmp), wine_path(a.launcher)],
                       env={k: v for k, v in env.items() if k not in ("TARVEX_APP_REPORT", "TARVEX_APP_SLEEP_MS")},
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=240)
        keys = [d for d in os.listdir(os.path.join(tmp, a.dirs)) if len(d) == 32]
        if len(keys) != 1:
            print("FAIL: the first run did not fill the cache: %r" % os.listdir(os.path.join(tmp, a.dirs)))
            return 1
        key_files = sorted(os.path.join(r, f) for r, _, fs in os.walk(os.path.join(tmp, a.dirs, keys[0])) for f in fs)

    pid, fd = pty.fork()
    if pid == 0:
        os.execve(a.wine_run, [a.wine_run, a.runner, wine_path(result), wine_path(tmp),
                               wine_path(a.launcher)], env)
    out = bytearray()

    def run_dirs():
        try:
            return [d for d in os.listdir(os.path.join(tmp, a.dirs)) if d.startswith(a.prefix)]
        except OSError:
            return []

    # What may stay below the temporary folder: the folders that hold the run's directory, and
    # with a primed cache the key directory with exactly its files.
    holders = set()
    rel = a.dirs
    while rel:
        holders.add(rel)
        rel = os.path.dirname(rel)

    def leftovers():
        found = []
        for r, ds, fs in os.walk(tmp):
            for n in ds + fs:
                p = os.path.relpath(os.path.join(r, n), tmp)
                if p in holders:
                    continue
                if a.prime and p.startswith(os.path.join(a.dirs, keys[0])):
                    continue
                found.append(p)
        return found

    if a.case == "unpacking":
        ready = wait_for(lambda: run_dirs(), fd, 120, out)
        what = "the target directory to appear"
    else:
        ready = wait_for(lambda: os.path.exists(report), fd, 120, out)
        what = "the application to start"
    if not ready:
        print("FAIL: timed out waiting for %s; terminal said: %r" % (what, bytes(out[-2000:])))
        os.kill(pid, signal.SIGKILL)
        return 1
    if a.case == "unpacking" and os.path.exists(report):
        print("FAIL: the application started before Ctrl+C could be typed during unpacking")
        return 1

    if a.case == "unpacking":
        count = sum(len(files) for _, _, files in os.walk(tmp))
        if count >= 2001:
            print("FAIL: every file was already unpacked when Ctrl+C was typed (%d)" % count)
            return 1
    sent = time.time()
    if a.case == "close-terminal":
        os.close(fd)
    else:
        os.write(fd, b"\x03")
    if a.case != "close-terminal":
        drain(fd, 60, out)
    deadline = time.time() + 90
    status = None
    while time.time() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.05)
    else:
        os.kill(pid, signal.SIGKILL)
        print("FAIL: the run did not end after the event")
        return 1
    elapsed = time.time() - sent

    left = leftovers()
    code = None
    if os.path.exists(result):
        with open(result) as f:
            code = int(f.read().strip())

    if a.case == "close-terminal":
        # Closing the terminal ends the runner as well (a close event ends every process of
        # the console), so no exit code comes back; the launcher's clean-up is what counts.
        end = time.time() + 20
        while left and time.time() < end:
            time.sleep(0.2)
            left = leftovers()
        if left:
            # Seen with Wine 8: the console's processes are killed when the terminal goes away,
            # and no CTRL_CLOSE_EVENT reaches any handler (a plain program that logs its
            # events logs none). On Windows closing the console window delivers the event.
            print("SKIP: Wine did not turn the closed terminal into CTRL_CLOSE_EVENT; the "
                  "processes were ended without it and left %r" % left)
            return SKIP
        print("PASS: close-terminal, the target directory was removed")
        return 0

    failures = []
    if left:
        failures.append("left in the temporary folder: %r" % left)
    # The parent ends through the system's handling of the event (which on Windows gives
    # STATUS_CONTROL_C_EXIT, while Wine's default handler exits with 0), never through its main
    # thread: once the handler cleans up, the main thread waits for it, so neither the
    # application's own code (5 here) nor 1 can come back.
    allowed = {STATUS_CONTROL_C_EXIT, 0}
    if a.single_process and a.case == "app-ends":
        # No launcher's handler: the application ignored the event and ended by itself.
        allowed = {5}
    if a.case == "app-interrupted" and elapsed > 30:
        failures.append("the application was not ended by the event (ended after %.1f s)" % elapsed)
    if code not in allowed:
        failures.append("exit code %r not one of %s" % (code, sorted(allowed)))
    if code == 0:
        print("NOTE: exit code 0 comes from Wine's default console handling; Windows gives 0x%X"
              % STATUS_CONTROL_C_EXIT)
    if a.case == "unpacking" and b"load DLL" in out:
        failures.append("the unpacking had finished: the child ran")
    elif a.case == "unpacking" and b"Error, " in out:
        # Once the handler cleans up, the main thread makes nothing more and ends no run by
        # itself: nothing that the removal does under its feet is reported.
        failures.append("a launcher error was printed")
    if a.case == "app-ignores" and elapsed < 4.5:
        failures.append("the child was not given its five seconds (ended after %.1f s)" % elapsed)
    if a.prime:
        now = sorted(os.path.join(r, f) for r, _, fs in os.walk(os.path.join(tmp, a.dirs, keys[0])) for f in fs)
        if now != key_files:
            failures.append("the cache's key directory changed: %d files before, %d after"
                            % (len(key_files), len(now)))
    if failures:
        print("FAIL: " + "; ".join(failures))
        print("terminal said: %r" % bytes(out[-2000:]))
        return 1
    print("PASS: %s, exit code 0x%X, %.1f s after the event, nothing left" % (a.case, code, elapsed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
