// ETC2 RGB8 with punch-through alpha (ETC2_RGBA_PUNCHTHROUGH_ALPHA): the voxel renderer
// client's slow processor fallback when a texture segment must reach a renderer in that
// format. Searches the differential, T and H modes (not individual nor planar) with an
// effort set by a quality number (0..100): 20 and up try two base colours per channel,
// above 90 every modifier row, below 10 stop after a differential hit, above 20 add H
// mode, 50 (T) and 60 (H) and up try every rounding of the two paint colours.
//
// A pixel is opaque only at alpha 255. Blocks are 8 bytes, most significant byte first,
// in rows of blocks from the top. One thread, caller memory, no state.
#pragma once

#include <cstdint>

namespace ke {

// The best block found so far and its error (sum of |dR| + |dG| + |dB| over the opaque
// pixels). A candidate replaces it only with a strictly smaller error.
struct ETC2PunchThroughBest
{
  uint8_t block[8] = {};
  int32_t error = 0x7FFFFFFF;
};

// Searches the modes for 16 RGBA8888 pixels in row order; returns best.error.
int32_t EncodeETC2PunchThroughBlock(const uint32_t* pixels, uint32_t quality, ETC2PunchThroughBest& best);

// ceil(width / 4) x ceil(height / 4) blocks from width x height packed pixels; edge blocks
// repeat the last column and row. Nothing for a width or height below 1.
void EncodeETC2PunchThroughImage(int32_t width, int32_t height, const uint32_t* pixels, uint8_t* blocks,
                                 uint32_t quality);

} // namespace ke
