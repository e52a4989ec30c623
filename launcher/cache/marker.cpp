/*
 * Writes and verifies the small file that ties a filled directory to one key and one file count.
 * Writing goes to targetDirectory, while verifying reads from cacheRun's keyDirectory, so the two
 * meet only once the filled directory stands at KEY. Both sides use the same fixed layout and must
 * change together.
 */
#include "launcher/cache/marker.h"

#include <cstring>
#include <cwchar>

#include "attached_data/format.h"
#include "base/cleanup_gate.h"
#include "base/file_calls.h"
#include "base/long_path.h"
#include "base/run_state.h"
#include "launcher/cache/state.h"
#include "launcher/settings.h"

namespace {
constexpr unsigned char kMarkerMagic[8] = {'T', 'V', 'X', 'C', 'A', 'C', 'H', 'E'};
}  // namespace

bool writeCacheMarker(uint64_t files) {
  wchar_t path[kPathCapacity];
  wcscpy(path, targetDirectory);
  if (!appendPath(path, kCacheMarkerName)) return false;
  // Filled without gaps: magic at 0 to 7, key at 8 to 23, count at 24 to 31.
  unsigned char bytes[kCacheMarkerSize];
  memcpy(bytes, kMarkerMagic, 8);
  memcpy(bytes + 8, cacheSetting().key, 16);
  attached_format::writeLe64(bytes + 24, files);
  wchar_t longForm[kPathCapacity];
  if (!enterCreation(CreationPoint::File)) waitForConsoleCleanup();
  // CREATE_NEW fails on a marker that already exists instead of overwriting it, and sharing
  // nothing keeps others from opening it half written.
  HANDLE file = fileCalls.createFile(longFormFor(path, longForm, kPathCapacity), GENERIC_WRITE, 0, nullptr,
                                     CREATE_NEW, 0, nullptr);
  DWORD written = 0;
  const bool ok = file != INVALID_HANDLE_VALUE &&
                  fileCalls.writeFile(file, bytes, kCacheMarkerSize, &written, nullptr) && written == kCacheMarkerSize;
  // Closed before the gate is left, on a failed write too, so the clean-up does not meet a file
  // this run still has open.
  if (file != INVALID_HANDLE_VALUE) fileCalls.closeHandle(file);
  leaveCreation();
  return ok;
}

bool cacheMarkerMatches(uint64_t files) {
  wchar_t path[kPathCapacity];
  wcscpy(path, cacheRun.keyDirectory);
  if (!appendPath(path, kCacheMarkerName)) return false;
  wchar_t longForm[kPathCapacity];
  // Sharing only reads makes the open fail while someone has the marker open for writing. A link
  // is opened as itself, not followed.
  HANDLE file = fileCalls.createFile(longFormFor(path, longForm, kPathCapacity), GENERIC_READ,
                                     FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  unsigned char bytes[kCacheMarkerSize];
  DWORD read = 0;
  // A longer file would also yield 32 bytes here; checkKey has already compared the listed size.
  const bool ok = fileCalls.readFile(file, bytes, kCacheMarkerSize, &read, nullptr) && read == kCacheMarkerSize;
  fileCalls.closeHandle(file);
  return ok && memcmp(bytes, kMarkerMagic, 8) == 0 && memcmp(bytes + 8, cacheSetting().key, 16) == 0 &&
         attached_format::readLe64(bytes + 24) == files;
}
