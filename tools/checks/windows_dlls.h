#pragma once
// The modules that every Windows the launcher runs on provides, so that a payload never
// carries them: API sets, and the DLLs of System32 that ship with Windows itself. The list,
// with the reason for each family, is the table in windows_dlls.cpp. Names compare without
// regard to letter case.
#include <string>
#include <vector>

namespace tarvex {

struct WindowsDllFamily {
  const char* family;
  const char* reason;
  std::vector<const char*> names;  // lower case, ".dll" or ".drv" included
};

// The table itself, for documentation and tests.
const std::vector<WindowsDllFamily>& windowsDllFamilies();

// The family that provides `module` (any case), or null: an API set (a name beginning with
// "api-ms-win-" or "ext-ms-") or a DLL of the table.
const WindowsDllFamily* windowsModuleFamily(const std::string& module);

}  // namespace tarvex
