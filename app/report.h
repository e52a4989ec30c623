#pragma once
// The machine-readable report that the application writes when TARVEX_APP_REPORT names a
// file: one UTF-8 JSON object, so that a test can see exactly what the application received.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/manifest.h"

namespace app {

struct Report {
  std::vector<std::wstring> argv;
  std::wstring dllPath;
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> env;  // null when absent
  unsigned long pid = 0;
  VerifyResult verify;
};

// A JSON string literal for UTF-16 text: quotes, backslashes and control characters escaped;
// valid text as UTF-8; a lone surrogate as its \uXXXX escape so nothing is lost.
std::string jsonString(const std::wstring& text);

std::string renderReport(const Report& report);

// Writes the rendered report to `path` (replacing it); false when it cannot be written.
bool writeReport(const std::wstring& path, const Report& report);

}  // namespace app
