#!/usr/bin/env python3
"""Writes one release archive of a kit, the same bytes for the same files on every run.

    kit_archive.py --time EPOCH FORMAT ROOT TOP OUT

FORMAT is tar.gz or zip; ROOT/TOP is the kit's folder, stored as TOP/ with everything below
it. Entries go in byte order of their paths, directories before what they hold; every entry
has the time EPOCH, owner and group 0 and the mode 755 (directories and executables) or 644.
"""
import argparse
import gzip
import io
import os
import stat
import sys
import tarfile
import time
import zipfile


def entries(root, top):
    """(archive name, file system path, is directory), sorted, the top folder first."""
    found = [(top, os.path.join(root, top), True)]
    for folder, dirs, files in os.walk(os.path.join(root, top)):
        for name in dirs + files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                sys.exit(f"kit_archive: {path} is a symbolic link; a kit holds none")
            relative = os.path.relpath(path, root).replace(os.sep, "/")
            found.append((relative, path, os.path.isdir(path)))
    return sorted(found, key=lambda e: e[0].encode("utf-8"))


def mode_of(path, is_dir):
    if is_dir or os.stat(path).st_mode & stat.S_IXUSR:
        return 0o755
    return 0o644


def write_tar_gz(items, epoch, out):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, path, is_dir in items:
            info = tarfile.TarInfo(name + ("/" if is_dir else ""))
            info.mtime = epoch
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            info.mode = mode_of(path, is_dir)
            if is_dir:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.size = os.path.getsize(path)
                with open(path, "rb") as f:
                    tar.addfile(info, f)
    with open(out, "wb") as f:
        # No file name and a fixed time in the gzip header.
        with gzip.GzipFile(filename="", mode="wb", fileobj=f, compresslevel=9, mtime=epoch) as gz:
            gz.write(raw.getvalue())


def write_zip(items, epoch, out):
    # A zip stores local time to two seconds, from 1980 on: the commit's UTC time, as is.
    stamp = max(time.gmtime(epoch)[:6], (1980, 1, 1, 0, 0, 0))
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for name, path, is_dir in items:
            info = zipfile.ZipInfo(name + ("/" if is_dir else ""), date_time=stamp)
            info.create_system = 3  # Unix: the mode below is kept
            mode = mode_of(path, is_dir)
            if is_dir:
                info.external_attr = (stat.S_IFDIR | mode) << 16 | 0x10
                info.compress_type = zipfile.ZIP_STORED
                z.writestr(info, b"")
            else:
                info.external_attr = (stat.S_IFREG | mode) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(path, "rb") as f:
                    z.writestr(info, f.read(), compress_type=zipfile.ZIP_DEFLATED, compresslevel=9)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--time", type=int, required=True, help="entry time, seconds since 1970")
    parser.add_argument("format", choices=["tar.gz", "zip"])
    parser.add_argument("root")
    parser.add_argument("top")
    parser.add_argument("out")
    args = parser.parse_args()
    if not os.path.isdir(os.path.join(args.root, args.top)):
        sys.exit(f"kit_archive: no folder {os.path.join(args.root, args.top)}")
    items = entries(args.root, args.top)
    partial = args.out + ".partial"
    (write_tar_gz if args.format == "tar.gz" else write_zip)(items, args.time, partial)
    os.replace(partial, args.out)


if __name__ == "__main__":
    main()
