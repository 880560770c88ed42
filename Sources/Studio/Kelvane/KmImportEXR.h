// KmImportEXR: the least of the legacy high-range image import, over tinyexr. One
// single-part scanline image whose colour channels are R, G, B (and A), or one channel
// of any name, becomes a Bitmap<uint8_t> of float (or half) texels: width in bytes,
// UCharsPerPixel = channels x 4 (x 2 for kept half channels), FmtSrc 11 for 32-bit
// float, 10 for half, 6 for 32-bit unsigned. The sky loader of the light-probe agent is
// its caller; sky paths come from scripts and servers, so every size is checked against
// the bitmap's limits before anything is decoded or allocated.
#pragma once

#include "LegacyGraphics/LegacyBitmap.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace ke::studio {

// Files above this are refused unread.
inline constexpr uint64_t kMaxEXRFileBytes = uint64_t(256) << 20;

// The two unnamed arguments are the legacy importer's option records; none is taken here
// (pass null). widenHalf: half channels become 32-bit floats. 0, or -1 with a log line.
int32_t KmImportEXR(Bitmap<uint8_t>& bitmap, const std::string& path, const void* options, const void* extra,
                    bool widenHalf);
// The same over bytes in memory; `name` only names the source in log lines.
int32_t KmImportEXRFromMemory(Bitmap<uint8_t>& bitmap, const uint8_t* data, size_t size, bool widenHalf,
                              const std::string& name);

} // namespace ke::studio
