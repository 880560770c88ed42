// The in-memory resources the asset layer makes of its files itself: the file bytes of
// fonts (142), sounds (502) and shader files (1016), and the byte arrays of binary data
// assets (141). Their owners share them (the object outlives an unload of the asset for
// as long as a consumer holds it). The footprint rule: the reserved bytes plus 32 for a
// file resource, plus 24 for a byte array.
//
// Images (130) are decoded by the image library, which this layer does not use: the
// decoder and the header reader reach it through AssetImageServices, installed at
// start-up by Core/AssetImage (InstallAssetImageResources). Until then an image asset
// gets no resource and its image information stays 0 x 0.
#pragma once

#include "Core/KEAny.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ke {

template <uint16_t Id>
struct TFileBytesResource
{
  static constexpr uint16_t kType = Id;
  std::string mBytes;
  uint64_t GetMemoryFootprint() const { return mBytes.capacity() + 32; }
};
using FontFileResource = TFileBytesResource<142>;
using AudioFileResource = TFileBytesResource<502>;
using ShaderFileResource = TFileBytesResource<1016>;

struct BinDataResource
{
  static constexpr uint16_t kType = 141;
  std::vector<uint8_t> mBytes;
  uint64_t GetMemoryFootprint() const { return mBytes.capacity() + 24; }
};

struct AssetImageServices
{
  // A shared image (type 130) decoded from a file's bytes with the file's own channel
  // count, and its format and level-0 size (0 without a level); an image that does not
  // decode is held empty.
  KEAny (*decode)(std::string_view bytes, uint32_t& width, uint32_t& height, uint32_t& format) = nullptr;
  // Size and pixel format from a file's first bytes, without decoding.
  bool (*readInfo)(std::string_view bytes, uint32_t& width, uint32_t& height, uint32_t& format) = nullptr;
};
void SetAssetImageServices(const AssetImageServices& services);
const AssetImageServices& GetAssetImageServices();

// Registers 141, 142, 502 and 1016 with the classes above (before KETypeRegisterAll).
void InstallAssetResourceRegistrars();

} // namespace ke
