// The image import entries of kmImport2D over a file: the first byte picks the extension
// (".png", ".jpg", ".exr"), the rest is the file. KmImportImage, and for ".exr" also
// KmImportEXR and KmImportEXRTo8Bit; an accepted image must fill its bitmap as its flags
// describe, bottom row first within its size.
#include "FuzzCommon.h"
#include "kmImport2D/kmImport2D.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

void Check(Bitmap<uint8_t>& bitmap, int32_t result)
{
  if (result == 0) {
    const uint32_t bpp = bitmap.UCharsPerPixel();
    ke::fuzz::Require(bitmap.data && bpp > 0 && bitmap.width % int32_t(bpp) == 0 && bitmap.height > 0 &&
                          bitmap.size >= uint64_t(bitmap.width) * uint64_t(bitmap.height),
                      "an accepted image fills its bitmap");
  }
  bitmap.Create(0, 0, true, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1) return 0;
  static const char* const kExtensions[] = {".png", ".jpg", ".exr"};
  const char* ext = kExtensions[data[0] % 3];
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("ke-fuzz-import2d-" + std::to_string(::getpid()) + ext))
                               .string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data + 1), std::streamsize(size - 1));
  Bitmap<uint8_t> bitmap;
  Check(bitmap, KmImportImage(bitmap, path));
  if (data[0] % 3 == 2) {
    Check(bitmap, KmImportEXR(bitmap, path, false));
    Check(bitmap, KmImportEXRTo8Bit(bitmap, path));
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return 0;
}
