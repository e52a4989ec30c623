#pragma once
// The start-up image of a launcher (--splash): a PNG, BMP or JPEG file decoded by the tool,
// checked, and stored in the launcher as premultiplied 32-bit pixels, compressed by zstd, in the resource that
// attached_data/window_settings.h describes. The launcher has no image decoder of its own.
#include <cstdint>
#include <string>

#include "tools/image/resources.h"

namespace tarvex {

// The RCDATA resource holding the image that the bytes of `file` (a whole PNG, BMP or JPEG
// file) hold, at most 2048 x 2048 pixels; its size in `width` and `height`. False with a
// message for anything else: not an image of those kinds, cut short, damaged or too large.
bool splashResource(const Bytes& file, Resource* resource, uint32_t* width, uint32_t* height, std::string* error);

}  // namespace tarvex
