#include "Core/Image/ImageFuzz.h"

#include "Core/Image/Image.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace ke {

namespace {

// TIFF is read by libtiff from a path and TGA is chosen by the ".tga" extension: the
// file loader gets each input through one temporary file per process, removed at exit.
const std::string& FuzzFilePath()
{
  static std::string folder;
  static const std::string path = [] {
    std::string made = (std::filesystem::temp_directory_path() / "ke-image-fuzz-XXXXXX").string();
    if (!::mkdtemp(made.data())) return std::string();
    folder = made;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    });
    return made + "/input.tga";
  }();
  return path;
}

} // namespace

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
  if (!FuzzFilePath().empty()) {
    std::ofstream(FuzzFilePath(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), std::streamsize(size));
    Image file;
    file.LoadFromFile(FilePath(FuzzFilePath()));
  }
  Vec2ui imageSize;
  PixelFormat format;
  Image::ReadInfoFromMemory(data, int32_t(size), imageSize, format);
  return 0;
}

} // namespace ke
