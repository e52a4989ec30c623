#!/usr/bin/env python3
"""Ctrl+C typed at random moments around the end of unpacking, into a pseudo-terminal that runs
a deliverable under Wine (through console_runner.exe, which gives it its own temporary folder
and records its whole exit code).

Two runs without Ctrl+C measure how long unpacking takes: from the moment the target
directory appears until its last file does (the shorter of the two). Each later run types
Ctrl+C at a random moment between half and one and a quarter of that time after its own target
directory appeared: while the last files are written and the console handler's removal races
them, while the child starts, or while the application runs. No run may print a launcher error, none may end with exit code 2 or any code but the
two that an interrupted or finished run gives, and none may leave anything in the temporary
folder.

The seed and every moment are printed; --seed (or TARVEX_CTRL_C_SEED) replays them.
--moments (or TARVEX_CTRL_C_MOMENTS) sets how many moments are tried.

Exit status: 0 pass, 1 fail, 77 skipped (the reason is printed)."""
import argparse
import os
import pty
import random
import re
import select
import shutil
import signal
import sys
import time

SKIP = 77
STATUS_CONTROL_C_EXIT = 0xC000013A
DEFAULT_MOMENTS = 12


def wine_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def screen_text(out):
    """The terminal's bytes as text: Wine's console draws through escape sequences, a blank
    often as a cursor move."""
    text = re.sub(rb"\x1b\[(\d*)C", lambda m: b" " * int(m.group(1) or b"1"), bytes(out))
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07", b"", text)


def drain(fd, seconds, out):
    """Reads the terminal for `seconds`; False once it is closed."""
    end = time.time() + seconds
    while True:
        left = end - time.time()
        r, _, _ = select.select([fd], [], [], max(0.0, min(0.005, left)))
        if r:
            try:
                data = os.read(fd, 65536)
            except OSError:
                return False
            if not data:
                return False
            out.extend(data)
        if left <= 0:
            return True


class Run:
    """One launcher run in a fresh pseudo-terminal and temporary folder."""

    def __init__(self, args, folder):
        self.folder = folder
        shutil.rmtree(folder, ignore_errors=True)
        self.tmp = os.path.join(folder, "tmp")
        os.makedirs(self.tmp)
        self.result = os.path.join(folder, "exit-code.txt")
        self.report = os.path.join(folder, "report.json")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("TARVEX_APP_") and not k.startswith("TOLMAR_")}
        env["TARVEX_APP_REPORT"] = wine_path(self.report)
        self.out = bytearray()
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(args.wine_run, [args.wine_run, args.runner, wine_path(self.result),
                                      wine_path(self.tmp), wine_path(args.launcher)], env)

    def directory_appeared(self):
        try:
            return any(d.startswith("onefile_") for d in os.listdir(self.tmp))
        except OSError:
            return False

    def wait_until(self, predicate, seconds):
        end = time.time() + seconds
        while time.time() < end:
            if predicate():
                return True
            if not drain(self.fd, 0.002, self.out):
                return predicate()
        return False

    def finish(self, seconds):
        """Waits for the runner to end; its exit status, or None when it had to be killed."""
        end = time.time() + seconds
        while time.time() < end:
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done:
                drain(self.fd, 0.05, self.out)
                os.close(self.fd)
                return status
            drain(self.fd, 0.05, self.out)
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        os.close(self.fd)
        return None

    def exit_code(self):
        try:
            with open(self.result) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None


def file_count(top):
    return sum(len(files) for _, _, files in os.walk(top))


def measure(args, folder):
    """Seconds from the target directory's appearance to its last file: the end of unpacking."""
    run = Run(args, folder)
    if not run.wait_until(run.directory_appeared, 120):
        run.finish(1)
        return None, "the target directory never appeared; terminal said: %r" % bytes(run.out[-2000:])
    appeared = time.time()
    count, last_growth = 0, 0.0
    end = appeared + 120
    while not os.path.exists(run.report) and time.time() < end:
        now = file_count(run.tmp)
        if now > count:
            count, last_growth = now, time.time() - appeared
        drain(run.fd, 0.002, run.out)
    if not os.path.exists(run.report):
        run.finish(1)
        return None, "the application never started; terminal said: %r" % bytes(run.out[-2000:])
    run.finish(60)
    code = run.exit_code()
    if code != 0 or os.listdir(run.tmp):
        return None, "the uninterrupted run failed: exit code %r, left %r" % (code, os.listdir(run.tmp))
    return last_growth, None


def interrupt(args, folder, fraction, unpack_seconds):
    """One run with Ctrl+C `fraction` of the unpacking time after the directory appeared: when
    it came (before or after the application had reported its start) and a list of failures."""
    run = Run(args, folder)
    if not run.wait_until(run.directory_appeared, 120):
        run.finish(1)
        return "?", ["the target directory never appeared; terminal said: %r" % bytes(run.out[-2000:])]
    run.wait_until(lambda: False, fraction * unpack_seconds)
    os.write(run.fd, b"\x03")
    status = run.finish(90)
    failures = []
    if status is None:
        failures.append("the run did not end after Ctrl+C")
    # The runner writes the launcher's code once the launcher has ended; the application
    # may outlive it by a moment when the launcher's main thread returned first.
    left = os.listdir(run.tmp)
    end = time.time() + 5
    while left and time.time() < end:
        time.sleep(0.1)
        left = os.listdir(run.tmp)
    code = run.exit_code()
    phase = "after the application's start" if os.path.exists(run.report) else "before the application's start"
    if left:
        failures.append("left in the temporary folder: %r" % left)
    # An interrupted run ends through the system's handling of the event (STATUS_CONTROL_C_EXIT
    # on Windows, 0 with Wine's default handling) or through its main thread with the
    # application's code: the event's status, or 0 when the application had already finished.
    if code not in (0, STATUS_CONTROL_C_EXIT):
        failures.append("exit code %r" % code)
    text = screen_text(run.out)
    if b"Error," in text:
        failures.append("a launcher error was printed")
    if b"tarvex app:" in text or b"FAILED" in text:
        failures.append("the application found its payload broken")
    if failures:
        failures.append("terminal said: %r" % text[-1500:])
    return phase, failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--runner", required=True)
    ap.add_argument("--launcher", required=True)
    ap.add_argument("--scratch", required=True)
    ap.add_argument("--moments", type=int,
                    default=int(os.environ.get("TARVEX_CTRL_C_MOMENTS", DEFAULT_MOMENTS)))
    ap.add_argument("--seed", type=int, default=os.environ.get("TARVEX_CTRL_C_SEED"))
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 31)
    print("seed %d, %d moments (replay: --seed %d --moments %d)" % (seed, args.moments, seed, args.moments))
    sys.stdout.flush()

    scratch = os.path.abspath(args.scratch)
    shutil.rmtree(scratch, ignore_errors=True)
    # Twice: the first run after a while also pays for Wine's start and cold caches.
    unpack_seconds = None
    for _ in range(2):
        seconds, why = measure(args, os.path.join(scratch, "measure"))
        if seconds is None:
            print("FAIL: " + why)
            return 1
        unpack_seconds = seconds if unpack_seconds is None else min(unpack_seconds, seconds)
    print("unpacking takes %.3f s" % unpack_seconds)

    rng = random.Random(seed)
    fractions = [rng.uniform(0.5, 1.25) for _ in range(args.moments)]
    failed = 0
    phases = {}
    for i, fraction in enumerate(fractions):
        phase, failures = interrupt(args, os.path.join(scratch, "run"), fraction, unpack_seconds)
        phases[phase] = phases.get(phase, 0) + 1
        verdict = "FAIL: " + "; ".join(failures) if failures else "ok"
        print("moment %2d at %.3f of the unpacking time, %s: %s" % (i + 1, fraction, phase, verdict))
        sys.stdout.flush()
        failed += bool(failures)
    shutil.rmtree(scratch, ignore_errors=True)
    print("%d of %d moments failed; Ctrl+C came %s" % (
        failed, len(fractions), ", ".join("%d times %s" % (n, p) for p, n in sorted(phases.items()))))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
