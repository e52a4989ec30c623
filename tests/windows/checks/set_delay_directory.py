#!/usr/bin/env python3
"""Lays out the delay-load import table of a PE32+ DLL as MSVC's linker does: copies the one
descriptor that dlltool's delay library made (symbol __DELAY_IMPORT_DESCRIPTOR_<lib>) into
the zeroed 64 bytes at symbol delay_import_table (read-only data), where the zeros behind it
close the table, and points data directory 13 at it.
Usage: set_delay_directory.py NM DLL"""
import struct
import subprocess
import sys

nm, dll = sys.argv[1], sys.argv[2]
symbols = {}
for line in subprocess.run([nm, dll], check=True, capture_output=True, text=True).stdout.splitlines():
    parts = line.split()
    if len(parts) == 3:
        symbols[parts[2]] = int(parts[0], 16)
table = symbols["delay_import_table"]
descriptor = next(v for k, v in symbols.items() if k.startswith("__DELAY_IMPORT_DESCRIPTOR_"))

data = bytearray(open(dll, "rb").read())
nt = struct.unpack_from("<I", data, 0x3C)[0]
optional = nt + 24
assert struct.unpack_from("<H", data, optional)[0] == 0x20B, "not PE32+"
image_base = struct.unpack_from("<Q", data, optional + 24)[0]
assert struct.unpack_from("<I", data, optional + 108)[0] > 13, "no room for data directory 13"
sections_at = optional + struct.unpack_from("<H", data, nt + 20)[0]


def file_offset(rva):
    for i in range(struct.unpack_from("<H", data, nt + 6)[0]):
        _, _, address, raw_size, raw_offset = struct.unpack_from("<8sIIII", data, sections_at + 40 * i)
        if address <= rva < address + raw_size:
            return raw_offset + rva - address
    raise SystemExit("RVA 0x%x is in no section's raw data" % rva)


source, target = file_offset(descriptor - image_base), file_offset(table - image_base)
assert data[target:target + 64] == bytes(64), "the table's room is not zeroed"
assert struct.unpack_from("<I", data, source)[0] & 1, "dlltool's descriptor is not RVA-based"
data[target:target + 32] = data[source:source + 32]
struct.pack_into("<II", data, optional + 112 + 8 * 13, table - image_base, 64)
open(dll, "wb").write(data)
