// kmImport2D: pictures into legacy bitmaps (LegacyGraphics/LegacyBitmap.h).
// KmImportImage reads any file the images core (Core/Image) loads and stores
// it with 8-bit channels, bottom row first; KmImportEXR keeps an OpenEXR
// file's float, half or integer channels, top row first; KmImportEXRTo8Bit
// joins the two. The voxel world driver loads its sky images with them, and
// the raytracer's tools read sky pictures. Images travel with plexas: every
// size is computed in 64 bits and checked before anything is allocated.
//
// Bitmaps made here hold 1-byte elements with `width` counting bytes per row;
// UCharsPerPixel and TrueComponentC in the flags say how to read a pixel.
// PNG saving of colour bitmaps is KmSaveBitmapPNG, beside Bitmap<T>.
#pragma once

#include "LegacyGraphics/LegacyBitmap.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Sides above this are refused before a bitmap is made.
inline constexpr int64_t kKmImportMaxSide = 16384;
// EXR files above this are refused unread.
inline constexpr uint64_t kKmImportMaxEXRFileBytes = uint64_t(256) << 20;

// 0; -1 no such file; -2 not loaded (or too large); -3 no pixel level; -4 a
// block-compressed format; -5 the format conversion failed. A path whose
// extension is "exr" in any letter case gives KmImportEXRTo8Bit's result.
int32_t KmImportImage(Bitmap<uint8_t>& bitmap, const std::string& path);
// An OpenEXR file as 8-bit channels (1, 3 or 4), clamped, bottom row first.
// 0; KmImportEXR's code; -2 no pixels; -3 not float channels; -4 another
// channel count; -5 an empty image; -6 the output could not be allocated.
int32_t KmImportEXRTo8Bit(Bitmap<uint8_t>& bitmap, const std::string& path);
// An OpenEXR file at its channel precision (half widened to float when
// halfToFloat is set), R, G, B (and A) per pixel or one "A" channel. 0, the
// EXR library's code, -4 (layout) or -999 (inconsistent channel types, too
// large, no memory). Messages go to the engine text log.
int32_t KmImportEXR(Bitmap<uint8_t>& bitmap, const std::string& path, bool halfToFloat);
// The same over bytes in memory; `name` names the source in messages.
int32_t KmImportEXRFromMemory(Bitmap<uint8_t>& bitmap, const uint8_t* data, size_t size, bool halfToFloat,
                              const std::string& name);

// The module's last status text: "OK" at start, "KmImport2D: OK" after an import.
const char* KmImport2DLastStatus();
