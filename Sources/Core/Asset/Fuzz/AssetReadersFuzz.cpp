// libFuzzer target of the asset layer's readers (sidecars, "assets.list"). Built only with
// clang and KE_FUZZ=ON:
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DKE_FUZZ=ON && cmake --build build/fuzz --target asset_readers_fuzz
//   build/fuzz/Sources/Core/Asset/asset_readers_fuzz Sources/Core/Asset/Tests/Data/Hostile
#include "Core/Asset/AssetFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  ke::FuzzAssetReaders(data, size);
  return 0;
}
