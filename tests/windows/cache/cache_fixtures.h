#pragma once
// What the whole-run cache tests share: the cache launchers this folder builds, the names in a
// cache folder, and the form of a KEY.
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

namespace cachetest {

// A cache launcher built by this directory, e.g. L"tvx_cache_a.exe".
inline std::filesystem::path cacheLauncher(const std::wstring& name) {
  return std::filesystem::path(std::wstring(TARVEX_CACHE_FIXTURE_DIR,
                                            TARVEX_CACHE_FIXTURE_DIR + strlen(TARVEX_CACHE_FIXTURE_DIR))) /
         name;
}

// The names directly below `dir`; empty when it does not exist.
inline std::set<std::wstring> entries(const std::filesystem::path& dir) {
  std::set<std::wstring> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.insert(e.path().filename().wstring());
  return names;
}

// A KEY's name: 32 lower-case hex digits.
inline bool isKeyName(const std::wstring& name) {
  return name.size() == 32 && name.find_first_not_of(L"0123456789abcdef") == std::wstring::npos;
}

}  // namespace cachetest
