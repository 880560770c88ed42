// One entry for the fuzz target of the asset layer's readers of outside data: the bytes
// are read as a sidecar (binary and XML) and as an "assets.list" text. Never throws.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ke {

void FuzzAssetReaders(const uint8_t* data, size_t size);

} // namespace ke
