// The asset layer's readers of outside data: sidecars (binary and XML) and "assets.list"
// texts; seeded from the asset tests' hostile inputs.
#include "Core/Asset/AssetFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  ke::FuzzAssetReaders(data, size);
  return 0;
}
