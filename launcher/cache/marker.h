#pragma once
// The marker, kCacheMarkerName at the top of KEY: 32 bytes, the magic "TVXCACHE", the key (16
// bytes) and the index's file count (u64 little-endian). The fill writes it last; the check
// reads it back.
#include <cstdint>

// Writes the marker into targetDirectory (the staging directory), inside the clean-up gate: a
// console handler that has begun makes the run wait for its end instead. False when it cannot
// be written whole.
bool writeCacheMarker(uint64_t files);

// The size of a whole marker.
constexpr uint64_t kCacheMarkerSize = 32;

// Whether KEY's marker holds the magic, this launcher's key and `files`.
bool cacheMarkerMatches(uint64_t files);
