// The start-up image's decoding path (tools/image/splash.cpp: the JPEG marker walk, the
// decoder within its memory budget, the conversion into the launcher's resource) on
// arbitrary bytes. Nothing may be read or written outside the decoder's buffers, no file may
// take more than time in proportion to its size and its header's (the fuzzer's timeout),
// none may hold more memory than its budget (the fuzzer's memory limit stands above it), and:
// - a refusal is one line with no control character (the decoder's reasons may quote bytes
//   of the file);
// - an image accepted is one the launcher shows: at most 2048 x 2048 pixels, in a resource
//   that the launcher's reader accepts with that size.
#include <cstddef>
#include <cstdint>
#include <string>

#include "attached_data/window_settings.h"
#include "fuzz/launcher_walk.h"
#include "tools/image/splash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzzwalk::require;
  const tarvex::Bytes file(data, data + size);
  tarvex::Resource resource;
  uint32_t width = 0, height = 0;
  std::string error;
  if (!tarvex::splashResource(file, &resource, &width, &height, &error)) {
    // One line, with nothing of the file's bytes raw in it.
    require(!error.empty());
    for (char c : error) require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    return 0;
  }
  require(width >= 1 && height >= 1 && width <= attached_format::kSplashMaxSide &&
          height <= attached_format::kSplashMaxSide);
  attached_format::SplashView view;
  require(attached_format::decodeSplash(resource.data.data(), resource.data.size(), &view));
  require(view.width == width && view.height == height);
  return 0;
}
