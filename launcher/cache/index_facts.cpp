/*
 * Walks the index once for its totals and a hash table of file names, then matches listed files
 * against that table. A slot keeps half of the hash and the entry's offset, not the name, so a
 * lookup reads the entry from the index again and needs the same header the table was built from.
 * readIndexFacts comes first, seen bits are cleared between checks, and the table is released
 * last. A lookup requires slots to be non-null, because the counts outlive a table that was
 * dropped.
 */
#include "launcher/cache/index_facts.h"

#include <cstring>
#include <cwchar>

#include "attached_data/format.h"
#include "attached_data/unpack.h"
#include "base/file_calls.h"
#include "launcher/cache/cache.h"

namespace {

constexpr uint64_t kSeen = uint64_t{1} << 63;
// A power of two, since slots are picked with hash & (count - 1); doubling keeps it one.
constexpr size_t kFirstSlots = 64;

// Must give the same value as hashName for the same UTF-16 units, or a listed path would miss its
// entry: change both together.
uint32_t hashUnits(const wchar_t* units, size_t count) {
  uint64_t hash = 14695981039346656037ull;
  for (size_t k = 0; k < count; ++k) {
    hash ^= static_cast<uint16_t>(units[k]);
    hash *= 1099511628211ull;
  }
  return static_cast<uint32_t>(hash);
}

uint32_t hashName(const unsigned char* name, uint64_t units) {
  uint64_t hash = 14695981039346656037ull;
  for (uint64_t k = 0; k < units; ++k) {
    hash ^= attached_format::readLe16(name + 2 * k);
    hash *= 1099511628211ull;
  }
  return static_cast<uint32_t>(hash);
}

uint32_t slotHash(uint64_t slot) { return static_cast<uint32_t>(slot); }
// Takes back the 1 that readIndexFacts adds to the offset. Without it, an entry at offset 0 whose
// hash is 0 would make a slot of 0, which means free.
uint64_t slotEntry(uint64_t slot) { return ((slot & ~kSeen) >> 32) - 1; }

void insert(uint64_t* slots, size_t mask, uint64_t slot) {
  size_t at = slotHash(slot) & mask;
  while (slots[at] != 0) at = (at + 1) & mask;
  slots[at] = slot;
}

// Twice the slots, every slot moved over: the table stays at most half full.
bool grow(IndexFacts* facts) {
  const size_t count = facts->mask + 1;
  uint64_t* larger = static_cast<uint64_t*>(fileCalls.allocate(2 * count * sizeof(uint64_t)));
  // The old table is still whole here; the caller decides to drop it.
  if (larger == nullptr) return false;
  memset(larger, 0, 2 * count * sizeof(uint64_t));
  for (size_t i = 0; i < count; ++i)
    if (facts->slots[i] != 0) insert(larger, 2 * count - 1, facts->slots[i]);
  fileCalls.release(facts->slots);
  facts->slots = larger;
  facts->mask = 2 * count - 1;
  return true;
}

// Folds A to Z on the index's side only, so the marker's name has to be spelled without capitals
// to match. The whole relative path is compared, which leaves out files in subdirectories.
bool namedLikeMarker(const attached_format::IndexEntryView& entry) {
  const size_t markerLength = wcslen(kCacheMarkerName);
  if (entry.nameUnits != markerLength) return false;
  for (size_t k = 0; k < markerLength; ++k) {
    uint16_t u = attached_format::readLe16(entry.name + 2 * k);
    if (u >= u'A' && u <= u'Z') u = static_cast<uint16_t>(u + 32);
    if (u != static_cast<uint16_t>(kCacheMarkerName[k])) return false;
  }
  return true;
}

}  // namespace

void readIndexFacts(const AttachedDataHeader& header, IndexFacts* facts) {
  *facts = IndexFacts{0, 0, false, nullptr, 0};
  facts->slots = static_cast<uint64_t*>(fileCalls.allocate(kFirstSlots * sizeof(uint64_t)));
  if (facts->slots != nullptr) {
    memset(facts->slots, 0, kFirstSlots * sizeof(uint64_t));
    facts->mask = kFirstSlots - 1;
  }
  for (uint64_t cursor = 0; cursor < header.indexSize;) {
    const attached_format::IndexEntryView entry = readIndexEntry(header.index, cursor, header.indexSize);
    ++facts->files;
    facts->bytes += entry.fileSize;
    facts->markerNamed = facts->markerNamed || namedLikeMarker(entry);
    // Grows before the insert: with 64 slots the 33rd file gives 66 > 64, and the table becomes
    // 128. The free slots this leaves are what ends the probing loops.
    if (facts->slots != nullptr && 2 * facts->files > facts->mask + 1 && !grow(facts)) releaseIndexFacts(facts);
    if (facts->slots != nullptr) insert(facts->slots, facts->mask, ((cursor + 1) << 32) | hashName(entry.name, entry.nameUnits));
    cursor = entry.next;
    if (entry.flags & attached_format::kFlagLast) break;
  }
}

bool seeIndexFile(const AttachedDataHeader& header, IndexFacts& facts, const wchar_t* path, size_t length,
                  uint64_t size) {
  const uint32_t hash = hashUnits(path, length);
  for (size_t at = hash & facts.mask; facts.slots[at] != 0; at = (at + 1) & facts.mask) {
    uint64_t& slot = facts.slots[at];
    // The hash only sorts out most mismatches; equal hashes still need the length and every unit
    // compared.
    if (slotHash(slot) != hash) continue;
    const attached_format::IndexEntryView entry = readIndexEntry(header.index, slotEntry(slot), header.indexSize);
    if (entry.nameUnits != length) continue;
    bool same = true;
    for (size_t k = 0; k < length && same; ++k)
      same = attached_format::readLe16(entry.name + 2 * k) == static_cast<uint16_t>(path[k]);
    if (!same) continue;
    if ((slot & kSeen) != 0 || entry.fileSize != size) return false;
    slot |= kSeen;
    return true;
  }
  return false;
}

void unseeIndexFiles(IndexFacts& facts) {
  if (facts.slots == nullptr) return;
  for (size_t i = 0; i <= facts.mask; ++i) facts.slots[i] &= ~kSeen;
}

void releaseIndexFacts(IndexFacts* facts) {
  if (facts->slots != nullptr) fileCalls.release(facts->slots);
  facts->slots = nullptr;
  facts->mask = 0;
}
