#pragma once
// The launcher's application manifest: the elements that users set (the execution level, DPI
// awareness, the active code page), written into the image's own manifest, and read back
// from a launcher. The launcher's process is the application's process, so its manifest
// decides how Windows treats the application.
//
// Editing changes only the elements asked for and leaves every other byte of the text as it
// was; a manifest that is not well-formed XML is refused, and so is an edit that would leave
// one that is not.
#include <string>

namespace tarvex {

enum class DpiMode { Unchanged, Unaware, System, PerMonitor, PerMonitorV2 };

// "unaware", "system", "per-monitor", "per-monitor-v2"; false for anything else.
bool parseDpiMode(const std::string& text, DpiMode* mode);

// The option value of `mode` ("per-monitor-v2"), or "" for Unchanged.
const char* dpiModeName(DpiMode mode);

struct ManifestRequest {
  bool requireAdministrator = false;  // requestedExecutionLevel level="requireAdministrator"
  DpiMode dpi = DpiMode::Unchanged;   // the dpiAware / dpiAwareness pair Windows documents for it
  bool utf8 = false;                  // activeCodePage UTF-8

  bool any() const { return requireAdministrator || dpi != DpiMode::Unchanged || utf8; }
};

// `manifest` (UTF-8, a byte-order mark kept) with the request's elements set: an element
// that is there gets the new value, one that is not is added where Windows looks for it.
// False with a message for a manifest that is not well-formed or has no <assembly> root.
bool editManifest(const std::string& manifest, const ManifestRequest& request, std::string* edited,
                  std::string* error);

// What a manifest says, as Windows reads it: the defaults where an element is missing.
struct ManifestFacts {
  std::string executionLevel = "asInvoker";  // the level attribute as written
  std::string dpiAwareness = "unaware";      // unaware, system, per-monitor, per-monitor-v2, or the text
  std::string codePage = "ANSI";             // "UTF-8", "ANSI" (the system's), or the text
};

// False with a message for a manifest that is not well-formed.
bool readManifestFacts(const std::string& manifest, ManifestFacts* facts, std::string* error);

}  // namespace tarvex
