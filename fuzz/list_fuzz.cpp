// `tarvex list`'s whole-block check on arbitrary bytes, zstd decoding included: nothing may
// be read outside the input, the report must describe itself, and a block that the check
// accepts must be one that the launcher unpacks exactly as listed: every name passes the
// launcher's name rule, no two names are one file on Windows, and the files have exactly the
// listed sizes.
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <vector>

#include "fuzz/launcher_walk.h"
#include "tools/block/list.h"
#include "tools/block/names.h"

namespace {

using fuzzwalk::require;

// The data part read as the launcher reads it: exactly `total` bytes through one stream in
// chunks of at most 32 KiB, with the library's default window limit.
bool launcherDecodes(const unsigned char* data, uint64_t dataSize, uint64_t total) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  require(context != nullptr);
  std::vector<unsigned char> window(attached_format::kStreamWindowSize);
  ZSTD_inBuffer in{data, static_cast<size_t>(dataSize), 0};
  uint64_t produced = 0;
  bool ok = true;
  while (produced < total) {
    const uint64_t want = total - produced < window.size() ? total - produced : window.size();
    ZSTD_outBuffer out{window.data(), static_cast<size_t>(want), 0};
    const size_t before = in.pos;
    const size_t hint = ZSTD_decompressStream(context, &out, &in);
    if (ZSTD_isError(hint) || (out.pos == 0 && in.pos == before)) {
      ok = false;
      break;
    }
    produced += out.pos;
  }
  ZSTD_freeDCtx(context);
  return ok;
}

}  // namespace

// What an observer of the check is told (the files `extract` writes): each file's start, its
// bytes and its end, in index order.
struct Told {
  std::vector<uint64_t> sizes;  // by file, as told
  bool open = false;
  bool inOrder = true;
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Told told;
  tarvex::ContentObserver observer;
  observer.context = &told;
  observer.fileStart = [](void* c, size_t entry) {
    Told& t = *static_cast<Told*>(c);
    t.inOrder = t.inOrder && !t.open && entry == t.sizes.size();
    t.sizes.push_back(0);
    t.open = true;
    return true;
  };
  observer.fileBytes = [](void* c, const unsigned char*, size_t n) {
    Told& t = *static_cast<Told*>(c);
    t.inOrder = t.inOrder && t.open && n > 0;
    if (!t.sizes.empty()) t.sizes.back() += n;
    return true;
  };
  observer.fileEnd = [](void* c, size_t entry) {
    Told& t = *static_cast<Told*>(c);
    t.inOrder = t.inOrder && t.open && entry + 1 == t.sizes.size();
    t.open = false;
    return true;
  };
  const tarvex::BlockListing listing = tarvex::inspectBlock(data, size, &observer);
  // With or without an observer, the same verdict; every file it was told of whole has its
  // listed size, and a file it was told of in part no more than that.
  const tarvex::BlockListing plain = tarvex::inspectBlock(data, size);
  require(plain.ok == listing.ok && plain.problemOffset == listing.problemOffset && plain.problem == listing.problem);
  require(told.inOrder && told.sizes.size() <= listing.entries.size());
  for (size_t i = 0; i < told.sizes.size(); ++i)
    require(told.open && i + 1 == told.sizes.size() ? told.sizes[i] <= listing.entries[i].fileSize
                                                    : told.sizes[i] == listing.entries[i].fileSize);
  if (listing.ok) require(!told.open && told.sizes.size() == listing.entries.size());
  std::ostringstream text;
  tarvex::printListing(data, listing, text);
  if (!listing.ok) {
    require(!listing.problem.empty() && listing.problemOffset <= size);
    require(!tarvex::describeProblem(listing).empty());
    return 0;
  }

  // What the check accepted, the launcher accepts too, entry for entry.
  require(listing.headerValid && !listing.entries.empty());
  require(listing.decompressedSize == listing.contentSize);
  // (Names may be as long as any target directory allows: a launcher in the shortest one,
  // "C:\x", refuses only those above 4091 units.)
  std::vector<fuzzwalk::Entry> walked;
  if (!fuzzwalk::walkIndex(data + listing.layout.indexOffset, listing.layout.indexSize, 4, &walked)) {
    require(walked.size() < listing.entries.size());
    require(listing.entries[walked.size()].nameUnits > attached_format::kMaxTargetPathUnits - 5);
    return 0;
  }
  require(walked.size() == listing.entries.size());
  uint64_t total = 0;
  for (size_t i = 0; i < walked.size(); ++i) {
    const tarvex::ListedEntry& listed = listing.entries[i];
    require(listed.offset == listing.layout.indexOffset + walked[i].cursor);
    require(listed.fileSize == walked[i].fileSize && listed.nameUnits == walked[i].nameUnits);
    require(listed.flags == walked[i].flags);
    total += listed.fileSize;
  }
  require(total == listing.contentSize);
  // One file per listed name: none that Windows would take for another (letter case, a
  // directory's name, a generated short name).
  std::vector<std::u16string> names;
  for (const tarvex::ListedEntry& listed : listing.entries) names.push_back(tarvex::entryName(data, listed));
  size_t first = 0, second = 0;
  require(!tarvex::findCaseConflict(names, &first, &second));
  require(!tarvex::findShortNameAlias(names, &first, &second));
  require(launcherDecodes(data + listing.layout.dataOffset, listing.layout.dataSize, total));
  return 0;
}
