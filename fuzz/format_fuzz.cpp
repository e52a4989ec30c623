// The launcher's reading of a block on arbitrary bytes: the header check, then the index
// walk with the launcher's limits. Nothing may be read outside the input, and every result
// must keep its contract.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "attached_data/format.h"
#include "attached_data/launcher_settings.h"
#include "attached_data/target_spec.h"
#include "attached_data/window_settings.h"
#include "fuzz/launcher_walk.h"

namespace {

// The same bytes as a launcher's settings area, with the windowed settings' values decoded as
// the launcher decodes them, and as a target directory spec whose last part then matches a
// name: the parts of the launcher that read its settings.
void readAsSettingsAndSpec(const uint8_t* data, size_t size) {
  using namespace attached_format;
  if (checkSettings(data, size) == SettingsStatus::Ok) {
    SettingValue value;
    for (uint32_t tag : {uint32_t{kSettingTargetDir}, uint32_t{kSettingCache}, uint32_t{kSettingConsoleHiding},
                         uint32_t{kSettingSplash}})
      if (findSetting(data, size, tag, &value)) fuzzwalk::require(value.bytes >= data && value.bytes + value.length <= data + size);
    ConsoleHiding hiding = ConsoleHiding::None;
    if (findSetting(data, size, kSettingConsoleHiding, &value) && decodeConsoleHiding(value.bytes, value.length, &hiding))
      fuzzwalk::require(hiding != ConsoleHiding::None && static_cast<uint8_t>(hiding) <= 4);
    SplashView splash{};
    if (findSetting(data, size, kSettingSplash, &value) && decodeSplash(value.bytes, value.length, &splash)) {
      fuzzwalk::require(splash.width >= 1 && splash.width <= kSplashMaxSide && splash.height >= 1 &&
                        splash.height <= kSplashMaxSide);
      fuzzwalk::require(splash.frame == value.bytes + kSplashHeaderSize &&
                        splash.frameSize == value.length - kSplashHeaderSize);
    }
  }
  // The same bytes as a windowed setting's value.
  ConsoleHiding hiding = ConsoleHiding::None;
  decodeConsoleHiding(data, size, &hiding);
  SplashView splash{};
  if (decodeSplash(data, size, &splash)) {
    // The launcher then decodes the frame into a bitmap of exactly the pixels' size.
    std::vector<unsigned char> pixels(static_cast<size_t>(splashPixelBytes(splash)));
    const size_t got = ZSTD_decompress(pixels.data(), pixels.size(), splash.frame, static_cast<size_t>(splash.frameSize));
    fuzzwalk::require(ZSTD_isError(got) || got == pixels.size());
  }
  std::vector<uint16_t> units(size / 2);
  for (size_t k = 0; k < units.size(); ++k) units[k] = readLe16(data + 2 * k);
  const size_t half = units.size() / 2;
  const bool cache = size % 2 != 0;
  if (checkTargetSpec(units.data(), half, cache).status == SpecStatus::Ok) {
    std::vector<uint16_t> name(units.begin() + half, units.end());
    name.push_back(0);
    uint32_t id = 0;
    bool hasId = false;
    matchRunName(units.data(), lastPartBegin(units.data(), half), half, name.data(), &id, &hasId);
  }
  checkCacheName(units.data(), units.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace attached_format;
  readAsSettingsAndSpec(data, size);
  BlockLayout layout;
  const HeaderStatus status = checkHeader(data, size, &layout);
  if (status != HeaderStatus::Ok) {
    fuzzwalk::require(describe(status)[0] != '\0');
    return 0;
  }
  fuzzwalk::require(layout.indexOffset == kHeaderSize && layout.dataOffset == kHeaderSize + layout.indexSize);
  fuzzwalk::require(layout.indexSize <= kMaxIndexSize);
  fuzzwalk::require(layout.dataOffset <= size && layout.dataSize <= size - layout.dataOffset);

  // The target directory's length varies with the input, so that the path limit is met from
  // both sides.
  const uint64_t directoryUnits = 3 + size % 97;
  std::vector<fuzzwalk::Entry> entries;
  fuzzwalk::walkIndex(data + layout.indexOffset, layout.indexSize, directoryUnits, &entries);
  return 0;
}
