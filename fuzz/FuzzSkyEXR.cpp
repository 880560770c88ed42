// The OpenEXR reader of kmImport2D (KmImportEXRFromMemory over tinyexr) on bytes, with
// half channels kept and widened; an accepted image must fill its bitmap as its flags
// describe.
#include "FuzzCommon.h"
#include "kmImport2D/kmImport2D.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  for (bool widen : {true, false}) {
    Bitmap<uint8_t> bitmap;
    if (KmImportEXRFromMemory(bitmap, data, size, widen, "fuzz") == 0) {
      const uint32_t bpp = bitmap.UCharsPerPixel();
      ke::fuzz::Require(bitmap.data && bpp > 0 && bitmap.width % int32_t(bpp) == 0 && bitmap.height > 0,
                        "an accepted EXR fills its bitmap");
    }
    bitmap.Create(0, 0, true, nullptr);
  }
  return 0;
}
