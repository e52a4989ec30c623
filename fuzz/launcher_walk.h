#pragma once
// The launcher's index walk over format.h's parsers and entry_name.h's rule, without the
// files: the order and the limits of unpackAttachedData, readIndexEntry and buildTargetPath (attached_data/unpack.cpp), whose loop
// is bound to the file system and so cannot run here. Every accepted entry's name is copied
// into a path buffer of the launcher's size behind a target directory of `directoryUnits`
// units, so that a limit that lets a name through a buffer too small for it is caught.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "attached_data/entry_name.h"
#include "attached_data/format.h"

namespace fuzzwalk {

constexpr uint64_t kPathCapacity = 4096;  // the launcher's targetPath, terminator included

struct Entry {
  uint64_t cursor;  // offset of the entry in the index
  uint32_t flags;
  uint64_t fileSize;
  uint64_t nameUnits;
};

// Aborts when a parser's result breaks its own contract; that is what a fuzzer reports.
inline void require(bool condition) {
  if (!condition) std::abort();
}

// What parseIndexEntry promised about an entry it accepted at `cursor`.
inline void checkEntryContract(const unsigned char* index, uint64_t cursor, uint64_t end,
                               const attached_format::IndexEntryView& e) {
  using namespace attached_format;
  require(e.flags <= kMaxFlags && e.flags == readLe32(index + cursor));
  require(e.fileSize == readLe64(index + cursor + 4));
  require(e.name == index + cursor + kEntryFixedSize);
  require(e.nameUnits >= 1 && e.nameUnits <= kMaxNameUnits);
  for (uint64_t k = 0; k < e.nameUnits; ++k) require(readLe16(e.name + 2 * k) != 0);
  require(readLe16(e.name + 2 * e.nameUnits) == 0);
  uint64_t next = cursor + indexEntrySize(e.nameUnits);
  if (e.flags & kFlagSecondName) {
    require(e.secondName == e.name + 2 * e.nameUnits + 2);
    require(e.secondNameUnits >= 1 && e.secondNameUnits <= kMaxNameUnits);
    for (uint64_t k = 0; k < e.secondNameUnits; ++k) require(readLe16(e.secondName + 2 * k) != 0);
    require(readLe16(e.secondName + 2 * e.secondNameUnits) == 0);
    next += 2 * e.secondNameUnits + 2;
  } else {
    require(e.secondName == nullptr && e.secondNameUnits == 0);
  }
  require(e.next == next && e.next <= end);
}

// True when the launcher (parent role) would unpack every entry of this index; `entries`
// receives those it accepted before it stopped.
inline bool walkIndex(const unsigned char* index, uint64_t indexSize, uint64_t directoryUnits,
                      std::vector<Entry>* entries) {
  using namespace attached_format;
  uint64_t cursor = 0;
  if (indexSize != 0) {
    for (;;) {
      IndexEntryView e;
      const EntryStatus status = parseIndexEntry(index, cursor, indexSize, &e);
      if (status != EntryStatus::Ok) {
        require(describe(status)[0] != '\0');
        return false;
      }
      checkEntryContract(index, cursor, indexSize, e);
      const NameVerdict verdict = checkEntryName(e.name, e.nameUnits);
      if (verdict.status != NameStatus::Ok) {
        require(verdict.position <= e.nameUnits && describe(verdict.status)[0] != '\0');
        return false;
      }
      if (directoryUnits + 1 + e.nameUnits > kMaxTargetPathUnits) return false;
      uint16_t path[kPathCapacity];
      uint64_t at = directoryUnits;
      for (uint64_t k = 0; k < directoryUnits; ++k) path[k] = 'd';
      path[at++] = '\\';
      for (uint64_t k = 0; k < e.nameUnits; ++k) path[at++] = readLe16(e.name + 2 * k);
      require(at < kPathCapacity);
      path[at] = 0;
      if (e.flags & kFlagSecondName) return false;
      entries->push_back({cursor, e.flags, e.fileSize, e.nameUnits});
      cursor = e.next;
      if (e.flags & kFlagLast) break;
    }
  }
  return cursor == indexSize;
}

}  // namespace fuzzwalk
