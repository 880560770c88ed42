// The entry point of a fuzz driver for the image file readers: one call runs every
// reader that works on bytes (container detection, DDS, PVR 2 and 3, WebP, stb_image and
// the information query) over the same input, the way a file or a network message
// reaches them, and the file loader over it as a ".tga" file (TGA by its extension,
// TIFF through libtiff, which reads a path). fuzz/FuzzImage.cpp is its driver.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ke {

// Always 0, as libFuzzer expects; a reader that misbehaves shows as a crash or a
// sanitizer report, never as a result.
int ImageFuzzOneInput(const uint8_t* data, size_t size);

} // namespace ke
