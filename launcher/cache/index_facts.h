#pragma once
// What the cache needs of the index, read in one pass: the file count (the marker records it),
// the bytes the files take (the room a fill needs), whether a file is named like the marker,
// and the table of the files' names by which the check finds each listed file once.
#include <cstddef>
#include <cstdint>

#include "attached_data/header.h"

struct IndexFacts {
  uint64_t files;
  uint64_t bytes;
  bool markerNamed;  // a top-level file whose name is the marker's, in any case
  // Open addressing by the hash of the names. A slot: the hash's low 32 bits, the entry's
  // offset in the index plus 1 in bits 32 to 62 (an index is at most 256 MiB), and in bit 63
  // whether the check's listing has seen the file. 0: free. Null when there was no memory.
  uint64_t* slots;
  size_t mask;
};

// One walk over the index that `header` located (a malformed entry ends the run, as every walk
// does). The table grows as the walk goes; where memory runs out it is dropped (slots null) and
// the counts are still made.
void readIndexFacts(const AttachedDataHeader& header, IndexFacts* facts);

// Finds the relative path `path` (`length` units) in the table and marks it seen; false when
// the index has no such file, it was seen before, or its size differs.
bool seeIndexFile(const AttachedDataHeader& header, IndexFacts& facts, const wchar_t* path, size_t length,
                  uint64_t size);

// Every file unseen again, for another check.
void unseeIndexFiles(IndexFacts& facts);

// Lets go of the table.
void releaseIndexFacts(IndexFacts* facts);
