#include "Core/Image/ImageFuzz.h"

#include "Core/Image/Image.h"

namespace ke {

int ImageFuzzOneInput(const uint8_t* data, size_t size)
{
  if (size > (uint64_t(1) << 26)) return 0; // larger inputs only slow the search
  Image image;
  image.pixels.assign(data, data + size);
  switch (Image::DetectContainerFormat(data, size)) {
  case Image::ContainerKind::DDS: image.LoadDDSFromMemory(); break;
  case Image::ContainerKind::PVR3: image.LoadPVRFromMemory(true); break;
  case Image::ContainerKind::PVR2: image.LoadPVRFromMemory(false); break;
  default: break;
  }
  // Every reader, whatever the signature says: each must refuse what it cannot read.
  Image dds;
  dds.pixels.assign(data, data + size);
  dds.LoadDDSFromMemory();
  Image pvr;
  pvr.pixels.assign(data, data + size);
  pvr.LoadPVRFromMemory(size >= 4 && data[3] == 3);
  if (size > 0) {
    Image decoded;
    decoded.LoadFromMemory(data, uint32_t(size), 0);
    Image grey;
    grey.LoadFromMemory(data, uint32_t(size), 1);
  }
  Vec2ui imageSize;
  PixelFormat format;
  Image::ReadInfoFromMemory(data, int32_t(size), imageSize, format);
  return 0;
}

} // namespace ke
