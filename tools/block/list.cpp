/*
 * Checks an attached data block held in memory, gathers what it finds in a BlockListing and prints
 * that listing as text or JSON. inspectBlock runs checkLayout, checkData and checkTrailer in that
 * order, because the later two read the offsets and sizes that checkLayout stores in the listing.
 * The first problem ends the run through fail, and the entries parsed until then stay in the
 * listing for the printers. While checkData decodes, Dispatch cuts the bytes at the file ends
 * given by the index and passes the pieces to an optional observer. blockFigures stops after
 * checkLayout and decodes nothing.
 */
#include "tools/block/list.h"

#include <zstd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <sstream>

#include "tools/block/names.h"

namespace tarvex {

namespace {

using attached_format::readLe64;

// Lets a unique_ptr free the context, so the early returns in checkData need no cleanup of their
// own.
struct FreeDCtx {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// Returns false so that a check can record its problem and leave in one statement. Entries, sizes
// and layout gathered so far are kept.
bool fail(BlockListing* listing, uint64_t offset, std::string problem) {
  listing->ok = false;
  listing->problemOffset = offset;
  listing->problem = std::move(problem);
  return false;
}

uint64_t headerProblemOffset(attached_format::HeaderStatus status) {
  return status == attached_format::HeaderStatus::DataPastEnd ? 8 : 0;
}

// Names that each pass alone but not together: the launcher would not unpack the block as
// listed. Reported at the later entry of the pair.
bool checkNamesTogether(const unsigned char* block, BlockListing* listing) {
  // Filled in entry order, so an index returned by either finder below selects both a name and its
  // entry.
  std::vector<std::u16string> names;
  for (const ListedEntry& entry : listing->entries) names.push_back(entryName(block, entry));
  const auto shown = [&](size_t i) { return "'" + displayUtf16(names[i]) + "'"; };
  size_t first = 0, second = 0;
  if (findCaseConflict(names, &first, &second)) {
    // The file may stand before or after the name that needs the directory, so the later entry is
    // the larger index.
    const uint64_t at = listing->entries[std::max(first, second)].offset;
    // Equal folded names are two files. Otherwise first is a file such as "lib" and second a name
    // such as "LIB\x.dll", whose directory part collides with it.
    if (foldCase(names[first]) == foldCase(names[second])) {
      return fail(listing, at, "names " + shown(first) + " and " + shown(second) +
                                   " differ only in letter case: on Windows the later replaces the earlier");
    }
    return fail(listing, at, "file " + shown(first) + " and the directory that " + shown(second) +
                                 " needs differ only in letter case: Windows cannot create both");
  }
  if (findShortNameAlias(names, &first, &second)) {
    return fail(listing, listing->entries[std::max(first, second)].offset,
                "name " + shown(first) + " has the form of a short (8.3) name, and its folder holds " + shown(second) +
                    ", whose generated short name it may be: on Windows one could replace the other");
  }
  return true;
}

// Walks the index with cursor counting from the start of the index and `at` from the start of the
// block. The entry flagged last must end exactly at indexSize: running out of bytes before the
// flag and having bytes left after it are both problems.
bool checkIndex(const unsigned char* block, BlockListing* listing) {
  const attached_format::BlockLayout& layout = listing->layout;
  if (layout.indexSize == 0) {
    return fail(listing, 0, "the index is empty: there is no application DLL to start");
  }
  const unsigned char* index = block + layout.indexOffset;
  uint64_t cursor = 0;
  for (;;) {
    const uint64_t at = layout.indexOffset + cursor;
    // Tested before parsing, so that parseIndexEntry is not called with no bytes left and the
    // absent flag gets its own message.
    if (cursor == layout.indexSize) {
      return fail(listing, at, "the index ends without an entry flagged last (4)");
    }
    attached_format::IndexEntryView view;
    const attached_format::EntryStatus status =
        attached_format::parseIndexEntry(index, cursor, layout.indexSize, &view);
    if (status != attached_format::EntryStatus::Ok) {
      return fail(listing, at, std::string(attached_format::describe(status)));
    }
    if (view.flags & attached_format::kFlagSecondName) {
      return fail(listing, at, "index entry with a second name (flag 2): the launcher refuses to unpack it");
    }
    const std::u16string name = readUtf16Le(view.name, view.nameUnits);
    const NameCheck check = checkIndexName(name);
    // check.position counts UTF-16 units, hence the factor 2 below. For an entry at offset 100
    // named "a\b?" the position is 3, and the offset reported is 100 + 12 + 6 = 118.
    if (check.problem != NameProblem::None) {
      return fail(listing, at + attached_format::kEntryFixedSize + 2 * check.position,
                  describeNameProblem(check, name));
    }
    // Stored only after checkIndexName accepted the name, but before the sum is tested, so an
    // entry whose size overflows the total is still listed.
    listing->entries.push_back({at, view.flags, view.fileSize, view.nameUnits});
    // Unsigned addition wraps, so a sum below the old total means overflow: 2^64 - 10 plus 20
    // gives 10. checkData and firstIncomplete rely on the total being the true sum.
    if (listing->contentSize + view.fileSize < listing->contentSize) {
      return fail(listing, at + 4, "the file sizes add up to more than 2^64 bytes");
    }
    listing->contentSize += view.fileSize;
    cursor = view.next;
    if (view.flags & attached_format::kFlagLast) break;
  }
  if (cursor != layout.indexSize) {
    return fail(listing, layout.indexOffset + cursor, "index bytes follow the entry flagged last");
  }
  return checkNamesTogether(block, listing);
}

// The entry whose bytes end after `available` decompressed bytes: the first incomplete one.
const ListedEntry* firstIncomplete(const BlockListing& listing, uint64_t available) {
  // With sizes 5, 0 and 7 and 5 bytes available, the ends are 5, 5 and 12, so the third entry is
  // returned. The result is null only when the sizes add up to no more than `available`; checkData
  // calls this after finding fewer bytes than listed, so it gets an entry.
  uint64_t end = 0;
  for (const ListedEntry& entry : listing.entries) {
    end += entry.fileSize;
    if (end > available) return &entry;
  }
  return nullptr;
}

// Hands the decoded bytes to the observer, split at the files' ends.
class Dispatch {
 public:
  Dispatch(const ContentObserver* observer, const BlockListing& listing) : observer_(observer), listing_(listing) {}

  // A file whose last byte has arrived stays open until more bytes come or finish is called. For
  // an observer with all three callbacks set, sizes 3, 0 and 2 and a chunk of four bytes give:
  // start 0, three bytes, end 0, start 1, end 1, start 2, one byte.
  bool feed(const unsigned char* bytes, size_t size) {
    if (!observer_) return true;
    while (size > 0) {
      if (!open_) {
        if (current_ >= listing_.entries.size()) return true;  // more than listed: the check fails
        if (!begin()) return false;
      }
      // Also reached right after begin for an empty file, which thus gets its start and end
      // without a fileBytes call.
      if (left_ == 0) {
        if (!end()) return false;
        continue;
      }
      const size_t take = static_cast<size_t>(std::min<uint64_t>(size, left_));
      if (observer_->fileBytes && !observer_->fileBytes(observer_->context, bytes, take)) return false;
      bytes += take;
      size -= take;
      left_ -= take;
    }
    return true;
  }

  // After the whole data part: the last file's end and those of the empty files behind it.
  bool finish() {
    if (!observer_) return true;
    while (current_ < listing_.entries.size()) {
      if (!open_ && !begin()) return false;
      if (left_ != 0) return true;
      if (!end()) return false;
    }
    return true;
  }

 private:
  bool begin() {
    open_ = true;
    left_ = listing_.entries[current_].fileSize;
    return !observer_->fileStart || observer_->fileStart(observer_->context, current_);
  }
  bool end() {
    open_ = false;
    return !observer_->fileEnd || observer_->fileEnd(observer_->context, current_++);
  }

  const ContentObserver* observer_;
  // Held by reference: the index must be fully parsed before feeding starts, and the listing must
  // outlive this object.
  const BlockListing& listing_;
  size_t current_ = 0;
  bool open_ = false;
  // Bytes of the open file that are still to come; meaningful only while open_ is true.
  uint64_t left_ = 0;
};

// Decodes the data part piece by piece, so the output buffer does not grow with the content. The
// running total is compared with the index before a piece is passed on, so the observer never gets
// a byte beyond the listed sum. No window parameter is set on the context, which leaves zstd's
// default limit in force.
bool checkData(const unsigned char* block, BlockListing* listing, const ContentObserver* observer) {
  Dispatch dispatch(observer, *listing);
  const attached_format::BlockLayout& layout = listing->layout;
  std::unique_ptr<ZSTD_DCtx, FreeDCtx> context(ZSTD_createDCtx());
  if (!context) return fail(listing, layout.dataOffset, "cannot create a zstd decompression context");
  // Reused for each piece, so the pointer given to fileBytes is good only during that call.
  std::vector<unsigned char> window(attached_format::kStreamWindowSize);
  ZSTD_inBuffer in{block + layout.dataOffset, static_cast<size_t>(layout.dataSize), 0};
  size_t pending = 0;  // the decoder's hint: 0 when it stands at a frame boundary
  bool filled = false;
  // The input can be used up while the decoder still holds output that did not fit, so a full
  // buffer asks for another round.
  while (in.pos < in.size || filled) {
    ZSTD_outBuffer out{window.data(), window.size(), 0};
    const size_t before = in.pos;
    const size_t hint = ZSTD_decompressStream(context.get(), &out, &in);
    if (ZSTD_isError(hint)) {
      return fail(listing, layout.dataOffset + in.pos,
                  std::string("the data part does not decode: ") + ZSTD_getErrorName(hint));
    }
    // A call after a frame ended on a full window finds nothing more; its hint is for a
    // next frame that does not exist, so it must not replace the last real one.
    if (out.pos == 0 && in.pos == before) break;
    pending = hint;
    listing->decompressedSize += out.pos;
    if (listing->decompressedSize > listing->contentSize) {
      return fail(listing, layout.dataOffset + in.pos,
                  "the data part decompresses to more than the " +
                      std::to_string(listing->contentSize) + " bytes that the index lists");
    }
    if (!dispatch.feed(window.data(), out.pos)) return fail(listing, layout.dataOffset + in.pos, "stopped");
    filled = out.pos == out.size;
  }
  // Comes before the test of `pending`, because truncated data often meets both conditions and
  // this message names the file that was cut.
  if (listing->decompressedSize < listing->contentSize) {
    const ListedEntry* entry = firstIncomplete(*listing, listing->decompressedSize);
    return fail(listing, layout.dataOffset + in.pos,
                "the data part ends after " + std::to_string(listing->decompressedSize) +
                    " of the " + std::to_string(listing->contentSize) +
                    " bytes that the index lists, inside the file '" +
                    displayUtf16(entryName(block, *entry)) + "'");
  }
  // zstd returns 0 once a frame is completely decoded and flushed. A nonzero hint here means that
  // all content arrived but the end of the frame, for example its checksum, did not.
  if (pending != 0) {
    return fail(listing, layout.dataOffset + in.pos, "the data part ends inside a zstd frame");
  }
  if (!dispatch.finish()) return fail(listing, layout.dataOffset + in.pos, "stopped");
  return true;
}

// The trailer stands at the offset that trailerOffset derives from the end of the data part, and
// holds that offset as a 64-bit little-endian number. The length is tested first because the reads
// of the padding and the trailer depend on it.
bool checkTrailer(const unsigned char* block, uint64_t size, BlockListing* listing) {
  const uint64_t end = listing->layout.dataOffset + listing->layout.dataSize;
  const uint64_t trailer = attached_format::trailerOffset(end);
  if (size < trailer + attached_format::kTrailerSize) {
    return fail(listing, size, "the block ends before its trailer (" +
                                   std::to_string(trailer + attached_format::kTrailerSize) +
                                   " bytes expected)");
  }
  for (uint64_t at = end; at < trailer; ++at) {
    if (block[at] != 0) return fail(listing, at, "padding byte after the data part is not zero");
  }
  if (readLe64(block + trailer) != trailer) {
    return fail(listing, trailer, "the trailer does not hold its own offset " + std::to_string(trailer));
  }
  if (size != trailer + attached_format::kTrailerSize) {
    return fail(listing, trailer + attached_format::kTrailerSize,
                std::to_string(size - trailer - attached_format::kTrailerSize) +
                    " bytes follow the trailer");
  }
  return true;
}

// The header and the index, and the window from the frame header.
bool checkLayout(const unsigned char* block, uint64_t size, BlockListing* listing) {
  const attached_format::HeaderStatus header = attached_format::checkHeader(block, size, &listing->layout);
  if (header != attached_format::HeaderStatus::Ok) {
    return fail(listing, headerProblemOffset(header), attached_format::describe(header));
  }
  // Set before the index is checked, so the printers can show the index and data sizes even when
  // an entry is bad.
  listing->headerValid = true;
  // An unreadable frame header is no failure here: windowKnown stays false and checkData reports
  // what the decoder finds.
  listing->windowKnown = declaredFrameWindow(block + listing->layout.dataOffset,
                                             static_cast<size_t>(listing->layout.dataSize), &listing->window);
  return checkIndex(block, listing);
}

void putJsonString(const std::u16string& text, std::ostream& out) {
  out << '"';
  char escape[8];
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      std::string utf8;
      // Both halves are converted together, since utf16ToUtf8 refuses a surrogate without its
      // partner.
      utf16ToUtf8(text.substr(i, 2), &utf8);
      out << utf8;
      ++i;
    } else if (high || low || unit < 0x20) {
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(unit));
      out << escape;
    } else if (unit == '"' || unit == '\\') {
      out << '\\' << static_cast<char>(unit);
    } else {
      std::string utf8;
      utf16ToUtf8(std::u16string(1, unit), &utf8);
      out << utf8;
    }
  }
  out << '"';
}

}  // namespace

bool declaredFrameWindow(const unsigned char* frame, size_t size, uint64_t* window) {
  // Four bytes of magic number and the frame descriptor have to be there before the descriptor can
  // be read. `window` is written only when the result is true.
  if (size < 5 || attached_format::readLe32(frame) != 0xFD2FB528u) return false;
  const unsigned descriptor = frame[4];
  const bool singleSegment = (descriptor & 0x20) != 0;
  static const size_t kDictionaryIdSize[] = {0, 1, 2, 4};
  static const size_t kContentSizeSize[] = {0, 2, 4, 8};
  size_t at = 5;
  if (!singleSegment) {
    if (size < at + 1) return false;
    // The upper five bits are the exponent and the lower three count eighths of the base. The byte
    // 0x59 gives exponent 11 and mantissa 1: 2^21 + 2^18 = 2359296 bytes.
    const unsigned exponent = frame[at] >> 3;
    const unsigned mantissa = frame[at] & 7;
    const uint64_t base = uint64_t{1} << (10 + exponent);
    *window = base + (base / 8) * mantissa;
    return true;
  }
  at += kDictionaryIdSize[descriptor & 3];
  // In a single-segment frame the size code 0 still means a field of one byte, which the table
  // alone would give as 0.
  const size_t fieldSize = (descriptor >> 6) == 0 ? 1 : kContentSizeSize[descriptor >> 6];
  if (size < at + fieldSize) return false;
  uint64_t contentSize = 0;
  for (size_t i = 0; i < fieldSize; ++i) contentSize |= static_cast<uint64_t>(frame[at + i]) << (8 * i);
  // The two-byte form stores the size less 256: the bytes 00 01 read as 256 and mean 512.
  if (fieldSize == 2) contentSize += 256;
  *window = contentSize;
  return true;
}

// The observer gets the files before the trailer is checked, so it may have been told the end of
// every file and the listing still comes back with ok false. Its results count only once ok is
// true.
BlockListing inspectBlock(const unsigned char* block, uint64_t size, const ContentObserver* observer) {
  BlockListing listing;
  if (checkLayout(block, size, &listing) && checkData(block, &listing, observer) &&
      checkTrailer(block, size, &listing)) {
    listing.ok = true;
  }
  return listing;
}

bool blockFigures(const unsigned char* block, uint64_t size, BlockFigures* figures) {
  BlockListing listing;
  // checkLayout tolerates an unknown window, but the figures include it, so it is required here.
  // On false, `figures` is left untouched.
  if (!checkLayout(block, size, &listing) || !listing.windowKnown) return false;
  *figures = {listing.entries.size(), listing.contentSize, listing.layout.dataSize, listing.window};
  return true;
}

// The entry must come from a listing of this same block, since its offset and length are not
// checked again.
std::u16string entryName(const unsigned char* block, const ListedEntry& entry) {
  return readUtf16Le(block + entry.offset + attached_format::kEntryFixedSize,
                     static_cast<size_t>(entry.nameUnits));
}

void printListing(const unsigned char* block, const BlockListing& listing, std::ostream& out) {
  // A row needs at most 20 digits of size, 10 of flags and four spaces. Names can be much longer,
  // so they go straight to the stream.
  char line[64];
  // The header names the columns of the rows below it; flags are padded to its width.
  if (listing.headerValid || !listing.entries.empty()) {
    std::snprintf(line, sizeof line, "%15s  %5s  %s\n", "size", "flags", "name");
    out << line;
  }
  for (const ListedEntry& entry : listing.entries) {
    std::snprintf(line, sizeof line, "%15" PRIu64 "  %5" PRIu32 "  ", entry.fileSize, entry.flags);
    out << line << displayUtf16(entryName(block, entry)) << '\n';
  }
  if (!listing.headerValid) return;
  out << listing.entries.size() << (listing.entries.size() == 1 ? " file, " : " files, ")
      << listing.contentSize << " bytes; index " << listing.layout.indexSize << " bytes, data part "
      << listing.layout.dataSize << " bytes\n";
}

void printListingJson(const unsigned char* block, const BlockListing& listing, std::ostream& out,
                      const JsonMembers& launcher, const std::vector<std::string>& signatures) {
  out << "{\n  \"files\": [";
  for (size_t i = 0; i < listing.entries.size(); ++i) {
    const ListedEntry& entry = listing.entries[i];
    out << (i == 0 ? "\n" : ",\n") << "    {\"size\": " << entry.fileSize << ", \"flags\": " << entry.flags
        << ", \"name\": ";
    putJsonString(entryName(block, entry), out);
    // The strings are written as they are, so they must already be JSON text. An entry beyond the
    // end of `signatures` gets null; an empty vector leaves the member out.
    if (!signatures.empty()) out << ", \"signature\": " << (i < signatures.size() ? signatures[i] : "null");
    out << "}";
  }
  out << (listing.entries.empty() ? "],\n" : "\n  ],\n");
  out << "  \"fileCount\": " << listing.entries.size() << ",\n  \"contentSize\": " << listing.contentSize << ",\n";
  if (listing.headerValid) {
    out << "  \"indexSize\": " << listing.layout.indexSize << ",\n  \"dataSize\": " << listing.layout.dataSize << ",\n";
  } else {
    out << "  \"indexSize\": null,\n  \"dataSize\": null,\n";
  }
  out << "  \"window\": ";
  if (listing.windowKnown) {
    out << listing.window;
  } else {
    out << "null";
  }
  out << ",\n  \"launcher\": ";
  if (launcher.empty()) {
    out << "null";
  } else {
    out << "{";
    for (size_t i = 0; i < launcher.size(); ++i)
      out << (i ? ", " : "") << jsonString(launcher[i].first) << ": " << launcher[i].second;
    out << "}";
  }
  out << ",\n  \"ok\": " << (listing.ok ? "true" : "false") << ",\n  \"problem\": ";
  if (listing.ok) {
    out << "null\n}\n";
    return;
  }
  out << "{\"offset\": " << listing.problemOffset << ", \"message\": ";
  std::u16string units;
  // The message is replaced as a whole if it is not valid UTF-8, which keeps the document valid
  // JSON.
  if (!utf8ToUtf16(listing.problem, &units)) units = u"(message not valid UTF-8)";
  putJsonString(units, out);
  out << "}\n}\n";
}

// Goes through UTF-16 to share putJsonString. Malformed input yields a quoted placeholder, not an
// error, so a caller that must tell the two apart has to validate first.
std::string jsonString(const std::string& text) {
  std::u16string units;
  if (!utf8ToUtf16(text, &units)) units = u"(not valid UTF-8)";
  std::ostringstream out;
  putJsonString(units, out);
  return out.str();
}

void printProblemJson(const std::string& message, std::ostream& out) {
  // The members and their order repeat those of printListingJson, so a member added there is
  // needed here too.
  out << "{\n  \"files\": [],\n  \"fileCount\": 0,\n  \"contentSize\": 0,\n  \"indexSize\": null,\n"
         "  \"dataSize\": null,\n  \"window\": null,\n  \"launcher\": null,\n  \"ok\": false,\n  \"problem\": {\"offset\": null, \"message\": ";
  std::u16string units;
  if (!utf8ToUtf16(message, &units)) units = u"(message not valid UTF-8)";
  putJsonString(units, out);
  out << "}\n}\n";
}

std::string describeProblem(const BlockListing& listing) {
  // The longest prefix has 20 decimal digits, 16 hexadecimal ones and 17 other characters, which
  // fits.
  char where[64];
  std::snprintf(where, sizeof where, "at offset %" PRIu64 " (0x%" PRIx64 "): ", listing.problemOffset,
                listing.problemOffset);
  return where + listing.problem;
}

}  // namespace tarvex
