/* Room for the delay-load import table as MSVC's linker lays it out: RVA-based descriptors
   (attributes bit 0 set) in read-only data, closed by an all-zero descriptor. GNU ld leaves
   the delay import data directory empty, and dlltool's delay library keeps its one
   descriptor in code with nothing behind it (its thunks reach it there; the loader never
   reads the directory). After linking, set_delay_directory.py copies that descriptor into
   this table and points data directory 13 at it. */
  .section .rdata,"dr"
  .p2align 3
  .globl delay_import_table
delay_import_table:
  .zero 64
