#!/usr/bin/env python3
"""Who includes whom, folder by folder, in the product's sources; and whether every include
runs down.

    python3 scripts/includes.py           prints the listing (docs/developing.md shows it)
    python3 scripts/includes.py --check   also ends with exit code 1, naming the includes,
                                          when one runs against the rules below
    --root DIR                            another source tree (the tests' small fixtures)

A folder is a room of the tool (tools/cli, ...) or a top folder of the launcher (base, ...).
Only includes in quotes count: "folder/file.h" of another folder. Includes within a folder
are its own business and are not listed.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Each folder, top to bottom within its program, with the folders it may include.
RULES = {
    "tools/cli": ["tools/checks", "tools/image", "tools/block", "attached_data"],
    "tools/checks": ["tools/image", "tools/block", "attached_data"],
    "tools/image": ["tools/block", "attached_data"],
    "tools/block": ["attached_data"],
    "launcher": ["attached_data", "environment", "resources", "base"],
    "resources": ["base"],
    "attached_data": ["environment", "base"],
    "environment": ["base"],
    "base": [],
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    """The folder of RULES that a path below ROOT lies in, or None."""
    for folder in RULES:
        if path == folder or path.startswith(folder + "/"):
            return folder
    return None


def edges():
    """{(from folder, to folder): [files that include across]}"""
    found = {}
    for folder in RULES:
        for directory, _, names in os.walk(os.path.join(ROOT, folder)):
            for name in sorted(names):
                if not name.endswith((".h", ".cpp", ".c", ".inc")):
                    continue
                path = os.path.join(directory, name)
                source = os.path.relpath(path, ROOT)
                if folder_of(source) != folder:
                    continue  # a room of its own below this folder
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                for included in INCLUDE.findall(text):
                    target = folder_of(included)
                    if target and target != folder:
                        found.setdefault((folder, target), []).append(source)
    return found


def listing(found):
    lines = []
    for folder in RULES:
        targets = [t for t in RULES if (folder, t) in found]
        lines.append(f"{folder} -> {', '.join(targets) if targets else '(nothing)'}")
    return "\n".join(lines)


def main():
    global ROOT
    arguments = sys.argv[1:]
    if "--root" in arguments:
        ROOT = arguments[arguments.index("--root") + 1]
    found = edges()
    print(listing(found))
    if "--check" in arguments:
        wrong = [f"{source}: includes {to}/, which {frm}/ may not include"
                 for (frm, to), sources in sorted(found.items()) if to not in RULES[frm]
                 for source in sorted(set(sources))]
        if wrong:
            print("\n".join(["", "Includes that run against the rules:"] + wrong))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
