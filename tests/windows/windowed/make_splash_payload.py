"""The start-up image tests' inputs: a PNG of 96 x 64 pixels with a soft transparent edge,
and a payload that takes a while to unpack (the application DLL, then 300 files of 256 KiB,
mostly zeros so that the block stays small). Usage: make_splash_payload.py APP_DLL PNG PAYLOAD"""
import os
import shutil
import struct
import sys
import zlib


def png(path, width, height):
    rows = b""
    for y in range(height):
        rows += b"\0"
        for x in range(width):
            edge = min(x, y, width - 1 - x, height - 1 - y)
            alpha = min(255, 40 * edge)
            rows += bytes((30, 90 + y, 200, alpha))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) +
                chunk(b"IEND", b""))


def main():
    app, image, payload = sys.argv[1:4]
    png(image, 96, 64)
    shutil.rmtree(payload, ignore_errors=True)
    os.makedirs(os.path.join(payload, "data"))
    shutil.copyfile(app, os.path.join(payload, "app.dll"))
    for i in range(300):
        with open(os.path.join(payload, "data", "f%03d.bin" % i), "wb") as f:
            f.write(b"file %d\n" % i)
            f.write(bytes(262144))


main()
