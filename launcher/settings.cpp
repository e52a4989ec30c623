#include "launcher/settings.h"

#include <cwchar>

#include "attached_data/launcher_settings.h"
#include "attached_data/window_settings.h"
#include "base/fatal.h"
#include "environment/spec.h"

namespace {

wchar_t ownSpec[attached_format::kMaxTargetSpecUnits + 1] = {};
bool ownSpecPresent = false;
bool noWildcards = false;
CacheSetting cache = {};
attached_format::ConsoleHiding consoleHiding = attached_format::ConsoleHiding::None;
bool splashPresent = false;
attached_format::SplashView splash = {};
// The caller's pointer, not a copy: the text must stay valid for as long as runDirectorySpec is
// used.
const wchar_t* runSpec = nullptr;

// `value`'s UTF-16LE units into `out` (capacity `capacity` with its NUL); false when they do
// not fit or the length is odd. A NUL inside is refused too: the value would end early.
bool readUnits(const attached_format::SettingValue& value, wchar_t* out, size_t capacity) {
  // The >= keeps room for the NUL: with a capacity of 33, 32 units (64 bytes) fit and 33 do not.
  if (value.length % 2 != 0 || value.length / 2 >= capacity) return false;
  const size_t units = value.length / 2;
  for (size_t k = 0; k < units; ++k) {
    out[k] = static_cast<wchar_t>(attached_format::readLe16(value.bytes + 2 * k));
    if (out[k] == L'\0') return false;
  }
  out[units] = L'\0';
  return true;
}

}  // namespace

void readLauncherSettings(const AttachedBlock& block) {
  forgetLauncherSettings();
  if (block.settingsSize == 0) return;
  attached_format::SettingValue value;
  const bool cacheMode = attached_format::findSetting(block.settings, block.settingsSize,
                                                      attached_format::kSettingCache, &value);
  if (cacheMode) {
    if (value.length < 16 + 2) fatalHeaderError();
    attached_format::SettingValue name = {value.bytes + 16, value.length - 16};
    if (!readUnits(name, cache.name, sizeof(cache.name) / sizeof(cache.name[0])) ||
        attached_format::checkCacheName(cache.name, wcslen(cache.name)).status != attached_format::NameStatus::Ok)
      fatalHeaderError();
    static const wchar_t kHex[] = L"0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
      cache.key[i] = value.bytes[i];
      cache.keyText[2 * i] = kHex[value.bytes[i] >> 4];
      cache.keyText[2 * i + 1] = kHex[value.bytes[i] & 15];
    }
    cache.keyText[32] = L'\0';
    cache.enabled = true;
  }
  if (attached_format::findSetting(block.settings, block.settingsSize, attached_format::kSettingTargetDir, &value)) {
    if (!readUnits(value, ownSpec, sizeof(ownSpec) / sizeof(ownSpec[0])) ||
        attached_format::checkTargetSpec(ownSpec, wcslen(ownSpec), cacheMode).status != attached_format::SpecStatus::Ok)
      fatalHeaderError();
    ownSpecPresent = true;
  }
  noWildcards = attached_format::findSetting(block.settings, block.settingsSize, attached_format::kSettingNoWildcards,
                                             &value);
  // The windowed settings lie in the area that locateAttachedBlock checked against the mapped
  // image: a value inside it that the tool would never have written (an image whose size and
  // frame disagree, a console byte of no meaning) is damage like any other.
  if (attached_format::findSetting(block.settings, block.settingsSize, attached_format::kSettingConsoleHiding,
                                   &value) &&
      !attached_format::decodeConsoleHiding(value.bytes, value.length, &consoleHiding))
    fatalHeaderError();
  if (attached_format::findSetting(block.settings, block.settingsSize, attached_format::kSettingSplash, &value)) {
    if (!attached_format::decodeSplash(value.bytes, value.length, &splash)) fatalHeaderError();
    splashPresent = true;
  }
}

const wchar_t* targetDirectorySpec() { return ownSpecPresent ? ownSpec : kTargetDirectorySpec; }

bool hasOwnTargetSpec() { return ownSpecPresent; }

bool expandsWildcards() { return !noWildcards; }

const CacheSetting& cacheSetting() { return cache; }

attached_format::ConsoleHiding consoleHidingSetting() { return consoleHiding; }

bool splashSetting(attached_format::SplashView* view) {
  if (splashPresent) *view = splash;
  return splashPresent;
}

void setRunDirectorySpec(const wchar_t* spec) { runSpec = spec; }

const wchar_t* runDirectorySpec() { return runSpec; }

void forgetLauncherSettings() {
  ownSpec[0] = L'\0';
  ownSpecPresent = false;
  noWildcards = false;
  cache = CacheSetting{};
  consoleHiding = attached_format::ConsoleHiding::None;
  splashPresent = false;
  splash = attached_format::SplashView{};
  runSpec = nullptr;
}
