// The fuzz entry of this folder's readers of outside data (effect descriptions and shader
// texts travel with plexas): the bytes are read as an effect description (XML), written
// back and read again; expanded as a shader text by the loader; offered as a
// graphics-options override text; and assembled as a "vpuzzle" stage source. Never throws.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ke::render {

// Fills the type registry once (the fuzz target's process has nobody else to do it).
void FuzzEffectSetUp();
void FuzzEffectReaders(const uint8_t* data, size_t size);

} // namespace ke::render
