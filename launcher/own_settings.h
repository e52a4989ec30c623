#pragma once
// The settings that the tool wrote into this launcher as resources of its own image
// (attached_data/window_settings.h). Found with KERNEL32's resource calls alone: no library is
// loaded for them, and a launcher without a setting pays one lookup in its resource directory.
#include <windows.h>

#include <cstdint>

// The bytes of RCDATA resource `id` of this executable (or of `module`, for tests), mapped with
// its image; false when the launcher has none.
bool ownSettingResource(uint16_t id, const unsigned char** data, DWORD* size, HMODULE module = nullptr);
