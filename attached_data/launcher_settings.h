#pragma once
// The launcher's settings: what `tarvex link` and `tarvex build` choose for a launcher beyond
// its block, stored in the block section between the descriptor and the block. The
// descriptor's block offset then lies past them; a launcher made with no setting has none,
// and its block starts right behind the descriptor, byte for byte as before settings existed.
//
//   offset  size  content (offsets from the end of the descriptor)
//   0       8     magic "TVXSETNG"
//   8       4     record count N (u32 LE), at most kMaxSettings
//   12      4     zero
//   16      ...   N records: tag (u32 LE), value length L (u32 LE), L value bytes, then zeros
//                 up to a multiple of 8
//   then fewer than 16 zeros, so that the block starts on its alignment
//
// Every tag appears at most once. A tag that this launcher does not know makes the whole
// area invalid: a setting that a launcher would silently ignore (a cache, a target folder)
// could change where its files go. Portable C++, shared by the tool and the launcher.
#include <cstdint>
#include <cstring>

#include "attached_data/format.h"

namespace attached_format {

constexpr unsigned char kSettingsMagic[8] = {'T', 'V', 'X', 'S', 'E', 'T', 'N', 'G'};
constexpr uint64_t kSettingsHeaderSize = 16;
constexpr uint64_t kSettingRecordHeaderSize = 8;
constexpr uint32_t kMaxSettings = 32;
// The version of this layout and its tags that a launcher image's code reads; the image's
// marker names it, so that the tool never writes settings that its launcher would not know.
constexpr uint32_t kSettingsVersion = 1;

// One tag per setting; its value's layout stands beside it.
enum SettingTag : uint32_t {
  // The target directory's spec (--target-dir): UTF-16LE units, no terminator, "\" between
  // parts; in cache mode the spec of the cache's BASE. Checked by attached_data/target_spec.h.
  kSettingTargetDir = 1,
  // Cache mode (--cache): the 16-byte key (XXH3-128 of the block and the format versions, in
  // its canonical big-endian byte order), then NAME as UTF-16LE units, no terminator, "\"
  // between its parts. The launcher never hashes the block: it trusts the key as the tool
  // wrote it, like the rest of its image.
  kSettingCache = 2,
  // No value: the command line is split without wildcard expansion, in the parent and the
  // child alike (--no-wildcards).
  kSettingNoWildcards = 3,
};

// The layout of the cache's folders and marker (launcher/cache/cache.h). Part of every key: a
// launcher that lays the cache out differently never meets another's keys.
constexpr uint32_t kCacheLayoutVersion = 1;

inline bool knownSettingTag(uint32_t tag) {
  return tag == kSettingTargetDir || tag == kSettingCache || tag == kSettingNoWildcards;
}

enum class SettingsStatus {
  Ok,
  BadMagic,     // a non-empty area that does not start with the magic
  Truncated,    // a record or the header runs past the area
  TooMany,      // more than kMaxSettings records
  BadPadding,   // non-zero bytes where zeros belong, or bytes behind the last record
  UnknownTag,
  RepeatedTag,
};

inline const char* describe(SettingsStatus s) {
  switch (s) {
    case SettingsStatus::Ok: return "ok";
    case SettingsStatus::BadMagic: return "the launcher settings do not start with their magic";
    case SettingsStatus::Truncated: return "the launcher settings run past their area";
    case SettingsStatus::TooMany: return "the launcher settings hold too many records";
    case SettingsStatus::BadPadding: return "the launcher settings hold stray bytes";
    case SettingsStatus::UnknownTag: return "the launcher settings hold a setting this launcher does not know";
    case SettingsStatus::RepeatedTag: return "the launcher settings name one setting twice";
  }
  return "unknown";
}

// The bytes that one record with a value of `length` bytes takes, padding included.
constexpr uint64_t settingRecordSize(uint64_t length) { return kSettingRecordHeaderSize + (length + 7) / 8 * 8; }

struct SettingValue {
  const unsigned char* bytes;
  uint32_t length;
};

// Checks the `size` bytes of the settings area (empty: no settings). On Ok, findSetting may
// read the area.
inline SettingsStatus checkSettings(const unsigned char* area, uint64_t size) {
  if (size == 0) return SettingsStatus::Ok;
  const LeFields fields{area, size};
  uint32_t count = 0, zero = 0;
  if (!fields.has(0, kSettingsHeaderSize)) return SettingsStatus::Truncated;
  if (std::memcmp(area, kSettingsMagic, sizeof kSettingsMagic) != 0) return SettingsStatus::BadMagic;
  fields.u32(8, &count);
  fields.u32(12, &zero);
  if (zero != 0) return SettingsStatus::BadPadding;
  if (count > kMaxSettings) return SettingsStatus::TooMany;
  uint32_t seen[kMaxSettings] = {};
  uint64_t at = kSettingsHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t tag = 0, length = 0;
    if (!fields.u32(at, &tag) || !fields.u32(at + 4, &length)) return SettingsStatus::Truncated;
    const uint64_t recordSize = settingRecordSize(length);
    if (!fields.has(at, recordSize)) return SettingsStatus::Truncated;
    if (!knownSettingTag(tag)) return SettingsStatus::UnknownTag;
    for (uint32_t j = 0; j < i; ++j)
      if (seen[j] == tag) return SettingsStatus::RepeatedTag;
    seen[i] = tag;
    for (uint64_t k = at + kSettingRecordHeaderSize + length; k < at + recordSize; ++k)
      if (area[k] != 0) return SettingsStatus::BadPadding;
    at += recordSize;
  }
  // Zeros up to the block's alignment may follow the last record.
  for (uint64_t k = at; k < size; ++k)
    if (area[k] != 0) return SettingsStatus::BadPadding;
  return size - at < 16 ? SettingsStatus::Ok : SettingsStatus::BadPadding;
}

// The value of `tag` in an area that checkSettings accepted; false when it is absent.
inline bool findSetting(const unsigned char* area, uint64_t size, uint32_t tag, SettingValue* value) {
  if (size < kSettingsHeaderSize) return false;
  const uint32_t count = readLe32(area + 8);
  uint64_t at = kSettingsHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t recordTag = readLe32(area + at);
    const uint32_t length = readLe32(area + at + 4);
    if (recordTag == tag) {
      value->bytes = area + at + kSettingRecordHeaderSize;
      value->length = length;
      return true;
    }
    at += settingRecordSize(length);
  }
  return false;
}

// Writers, for the tool: the header of an area of `count` records at `out`, then each record
// at the position the previous call returned. The caller sizes the buffer with
// kSettingsHeaderSize and settingRecordSize, and zero-fills it.
inline unsigned char* writeSettingsHeader(unsigned char* out, uint32_t count) {
  std::memcpy(out, kSettingsMagic, sizeof kSettingsMagic);
  writeLe32(out + 8, count);
  writeLe32(out + 12, 0);
  return out + kSettingsHeaderSize;
}

inline unsigned char* writeSettingRecord(unsigned char* out, uint32_t tag, const unsigned char* value,
                                         uint32_t length) {
  writeLe32(out, tag);
  writeLe32(out + 4, length);
  if (length) std::memcpy(out + kSettingRecordHeaderSize, value, length);
  return out + settingRecordSize(length);
}

}  // namespace attached_format
