#!/usr/bin/env python3
"""The documents against the tree they describe.

    docs_test.py SOURCE_DIR WORK_DIR

- every link of README.md and docs/*.md leads to a file or folder that exists, and a link
  with #anchor to a heading of that document;
- the include listing in docs/developing.md is what scripts/includes.py prints today, and no
  include runs against its rules; the check itself refuses a tree with an include that runs
  back up (a small fixture).
"""
import os
import re
import shutil
import subprocess
import sys

LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#+\s+(.*)$", re.M)
FENCE = re.compile(r"^```.*?^```$", re.M | re.S)
LISTING = re.compile(r"<!-- includes:begin[^>]*-->\n(.*?)<!-- includes:end -->", re.S)


def anchors(path):
    """The anchors the headings of a Markdown file get: lower case, punctuation dropped,
    spaces as hyphens."""
    with open(path, encoding="utf-8") as f:
        text = FENCE.sub("", f.read())
    return {re.sub(r"[^\w\- ]", "", h.strip().lower()).replace(" ", "-") for h in HEADING.findall(text)}


def link_problems(source):
    documents = [os.path.join(source, "README.md")] + sorted(
        os.path.join(source, "docs", n) for n in os.listdir(os.path.join(source, "docs")) if n.endswith(".md"))
    problems = []
    for document in documents:
        with open(document, encoding="utf-8") as f:
            text = FENCE.sub("", f.read())
        shown = os.path.relpath(document, source)
        for target in LINK.findall(text):
            if re.match(r"^[a-z]+:", target):
                continue  # a web address: not this tree's
            path, _, anchor = target.partition("#")
            resolved = os.path.normpath(os.path.join(os.path.dirname(document), path)) if path else document
            if not os.path.exists(resolved):
                problems.append(f"{shown}: {target}: no such file")
            elif anchor and anchor not in anchors(resolved):
                problems.append(f"{shown}: {target}: no heading with that anchor")
    return problems


def includes(source, *arguments):
    result = subprocess.run([sys.executable, os.path.join(source, "scripts", "includes.py"), *arguments],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return result.returncode, result.stdout


def listing_problems(source, work):
    problems = []
    code, printed = includes(source, "--check")
    if code != 0:
        problems.append(f"scripts/includes.py --check ended with {code}:\n{printed}")
    with open(os.path.join(source, "docs", "developing.md"), encoding="utf-8") as f:
        match = LISTING.search(f.read())
    if not match:
        problems.append("docs/developing.md has no include listing between its markers")
    else:
        shown = "\n".join(line[4:] for line in match.group(1).splitlines())
        if shown.strip() != printed.strip():
            problems.append("docs/developing.md's include listing is not today's (python3 scripts/includes.py):\n"
                            f"{shown}\n--- today:\n{printed}")
    # A tree whose block room includes the command line: refused, with the file named.
    fixture = os.path.join(work, "back-up")
    shutil.rmtree(fixture, ignore_errors=True)
    for folder, name, text in (("tools/block", "pack.cpp", '#include "tools/cli/report.h"\n'),
                               ("tools/cli", "tool.cpp", '#include "tools/block/pack.h"\n')):
        os.makedirs(os.path.join(fixture, folder), exist_ok=True)
        with open(os.path.join(fixture, folder, name), "w") as f:
            f.write(text)
    code, printed = includes(source, "--check", "--root", fixture)
    if code != 1 or "tools/block/pack.cpp: includes tools/cli/" not in printed or "tools/cli/tool.cpp" in printed.split("rules:")[-1]:
        problems.append(f"an include that runs back up was not refused as it should be ({code}):\n{printed}")
    return problems


def main():
    source, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    problems = link_problems(source) + listing_problems(source, work)
    for problem in problems:
        print("FAILED: " + problem)
    if not problems:
        print("passed: every link leads somewhere, and the include listing is today's")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
