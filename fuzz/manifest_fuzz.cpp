// The launcher manifest's reader and editor (tools/image/manifest.cpp) on arbitrary bytes:
// the first byte chooses what to set (the execution level, a DPI mode, the code page), the
// rest is the manifest. Nothing may be read outside the text, no call may take more than time
// in proportion to it (the fuzzer's timeout: the reader's bounds), and:
// - an edit that succeeds leaves a manifest that the reader accepts, whose execution level
//   is the one asked for, and which the same edit leaves as it is;
// - the editor refuses what the reader refuses;
// - a text the reader reports reaches a message only escaped: no control character.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/launcher_walk.h"
#include "tools/block/names.h"
#include "tools/image/manifest.h"

namespace {

using fuzzwalk::require;

bool hasControlCharacter(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  const std::string manifest(reinterpret_cast<const char*>(data + 1), size - 1);

  tarvex::ManifestFacts facts;
  std::string error;
  const bool readable = tarvex::readManifestFacts(manifest, &facts, &error);
  if (readable) {
    for (const std::string* text : {&facts.executionLevel, &facts.dpiAwareness, &facts.codePage})
      require(!hasControlCharacter(tarvex::displayUtf8(*text)));
  } else {
    require(!error.empty());
    require(!hasControlCharacter(error));
  }

  tarvex::ManifestRequest request;
  request.requireAdministrator = (choice & 1) != 0;
  request.dpi = static_cast<tarvex::DpiMode>((choice >> 1) % 5);
  request.utf8 = (choice & 0x10) != 0;
  std::string edited, editError;
  const bool edit = tarvex::editManifest(manifest, request, &edited, &editError);
  if (!readable) require(!edit);
  if (!edit) {
    require(!editError.empty() && !hasControlCharacter(editError));
    return 0;
  }
  if (!request.any()) require(edited == manifest);
  tarvex::ManifestFacts after;
  std::string afterError;
  require(tarvex::readManifestFacts(edited, &after, &afterError));
  if (request.requireAdministrator) require(after.executionLevel == "requireAdministrator");
  std::string again, againError;
  require(tarvex::editManifest(edited, request, &again, &againError));
  require(again == edited);
  return 0;
}
