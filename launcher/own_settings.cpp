/*
 * Finds, loads and locks one resource, whose bytes need no freeing and stay valid while the module
 * is loaded.
 */
#include "launcher/own_settings.h"

#include "attached_data/window_settings.h"

bool ownSettingResource(uint16_t id, const unsigned char** data, DWORD* size, HMODULE module) {
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(attached_format::kRcDataType));
  if (found == nullptr) return false;
  HGLOBAL loaded = LoadResource(module, found);
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  // Both failures return before the outputs are written, so the caller's values stay untouched.
  if (bytes == nullptr) return false;
  *data = static_cast<const unsigned char*>(bytes);
  *size = SizeofResource(module, found);
  return true;
}
