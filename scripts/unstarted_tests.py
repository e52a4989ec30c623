#!/usr/bin/env python3
"""Sorts the failed tests of a CTest run into those that Wine failed to start and those that
ran. Prints the number and name of each of the first kind, one a line; exits with 1 when there is a failed test
of the second kind, else 0.

A test that Wine failed to start printed nothing at all: every test program prints before it
can fail (GoogleTest its banner, the scripts their steps). Two more signs of the same fault
one level down, in a process that the test itself starts, count alike:
- CreateProcessW failing with ERROR_INTERNAL_ERROR ("[Error 1359] Internal error."), which
  Wine reports when the new process died while it started, and Windows never does for an
  executable that is there;
- a GoogleTest program whose output ends with a test's "[ RUN      ]" line: the program
  vanished without a word in the middle of a test (as when the child of a death test could not
  be started). A test that crashes that way for a reason of its own crashes again on the rerun.

unstarted_tests.py TESTING_TEMPORARY_DIR
"""
import os
import re
import sys


def outputs(log_path):
    """Each test's output in LastTest.log, by test name."""
    found = {}
    name = None
    lines = []
    inside = False
    with open(log_path, encoding="utf-8", errors="replace") as log:
        for line in log:
            header = re.match(r"^\d+/\d+ Test: (.*)$", line.rstrip("\n"))
            if header:
                name = header.group(1)
                continue
            if line.startswith("<end of output>"):
                if name is not None:
                    found[name] = "".join(lines)
                inside, lines = False, []
                continue
            if inside:
                lines.append(line)
            elif line.startswith("Output:"):
                inside, lines = True, []
                next(log, None)  # the rule under "Output:"
    return found


def not_started(text):
    """Whether a failed test's output shows that Wine failed to start it, or a process of it."""
    lines = [line for line in text.splitlines() if line.strip()]
    if not lines:
        return True
    if "[Error 1359] Internal error." in text:
        return True
    return lines[-1].startswith("[ RUN      ]")


def main():
    temporary = sys.argv[1]
    failed_log = os.path.join(temporary, "LastTestsFailed.log")
    if not os.path.exists(failed_log):
        return 0
    with open(failed_log, encoding="utf-8", errors="replace") as f:
        failed = [line.rstrip("\n").split(":", 1) for line in f if ":" in line]
    output = outputs(os.path.join(temporary, "LastTest.log"))
    ran = False
    for number, name in failed:
        if not_started(output.get(name, "")):
            print(number, name)
        else:
            ran = True
    return 1 if ran else 0


if __name__ == "__main__":
    sys.exit(main())
