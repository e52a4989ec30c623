/*
 * Renders a Report as JSON by joining strings in a fixed order, then puts the result on disk. Text
 * values go through jsonString, which works on UTF-16; error messages, already UTF-8, are
 * converted back first so that the same escaping serves them.
 */
#include "app/report.h"

#include <windows.h>

#include <cstdio>

#include "app/text.h"

namespace app {
namespace {

void appendEscape(std::string* out, unsigned unit) {
  // Room for the backslash, the 'u', four hex digits and the NUL. Four digits are enough because
  // callers pass single UTF-16 units, at most 0xFFFF.
  char escape[8];
  std::snprintf(escape, sizeof(escape), "\\u%04x", unit);
  out->append(escape);
}

// Surrogates and values above 0x10FFFF are not checked for here; jsonString passes neither. U+20AC
// takes the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string* out, unsigned long cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string jsonStringUtf8(const std::string& utf8) { return jsonString(fromUtf8(utf8)); }

}  // namespace

std::string jsonString(const std::wstring& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned unit = static_cast<unsigned short>(text[i]);
    if (unit == '"') {
      out += "\\\"";
    } else if (unit == '\\') {
      out += "\\\\";
    } else if (unit == '\n') {
      out += "\\n";
    } else if (unit == '\t') {
      out += "\\t";
    } else if (unit == '\r') {
      out += "\\r";
    } else if (unit < 0x20 || unit == 0x7F) {
      appendEscape(&out, unit);
    } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() &&
               static_cast<unsigned short>(text[i + 1]) >= 0xDC00 &&
               static_cast<unsigned short>(text[i + 1]) <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The increment uses up the low
      // half, which would otherwise come round again and be escaped as a lone surrogate.
      const unsigned low = static_cast<unsigned short>(text[++i]);
      appendUtf8(&out, 0x10000 + ((static_cast<unsigned long>(unit) - 0xD800) << 10) + (low - 0xDC00));
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      // Complete pairs were taken by the branch above, so only a half without its partner gets
      // here; the order of the two tests matters.
      appendEscape(&out, unit);
    } else {
      appendUtf8(&out, unit);
    }
  }
  out += "\"";
  return out;
}

std::string renderReport(const Report& report) {
  std::string out = "{\n  \"argv\": [";
  for (size_t i = 0; i < report.argv.size(); ++i) out += (i ? ", " : "") + jsonString(report.argv[i]);
  out += "],\n  \"dll_path\": " + jsonString(report.dllPath) + ",\n  \"env\": {";
  for (size_t i = 0; i < report.env.size(); ++i) {
    out += std::string(i ? ",\n" : "\n") + "    " + jsonString(report.env[i].first) + ": ";
    // The application fills these from environmentValue, which also returns nothing for an empty
    // variable, so its null covers both absent and empty.
    out += report.env[i].second ? jsonString(*report.env[i].second) : "null";
  }
  out += "\n  },\n  \"pid\": " + std::to_string(report.pid);
  out += ",\n  \"verified_files\": " + std::to_string(report.verify.verifiedFiles);
  out += std::string(",\n  \"verify_ok\": ") + (report.verify.ok ? "true" : "false");
  out += ",\n  \"verify_errors\": [";
  for (size_t i = 0; i < report.verify.errors.size(); ++i)
    out += (i ? ", " : "") + jsonStringUtf8(report.verify.errors[i]);
  out += "]\n}\n";
  return out;
}

bool writeReport(const std::wstring& path, const Report& report) {
  const std::string text = renderReport(report);
  // Written beside the target and renamed over it, so a reader never sees half a report.
  const std::wstring partial = path + L".partial";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // A short write counts as a failure, so a truncated file is not renamed into place.
  const bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size();
  // Closed before the rename: this handle does not share delete access, and the move would fail
  // while it is open.
  CloseHandle(file);
  if (!ok || !MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    // Removes the partial file; an earlier report at the target path stays as it was.
    DeleteFileW(partial.c_str());
    return false;
  }
  return true;
}

}  // namespace app
