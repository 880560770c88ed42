// The asset transfer's message reader: runs of sync messages as a peer may send them;
// seeded with the messages of a real transfer and the hostile messages the transfer
// tests refuse.
#include "Core/Asset/AssetFuzz.h"
#include "Core/Asset/AssetServices.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/Tests/TestRegistry.h"

#include <mutex>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static std::once_flag once;
  std::call_once(once, [] {
    KETypeInstallMathRegistrars();
    KETypeInstallAssetRegistrars();
    ke::test::InstallEveryLayersEnums(); // texture descriptions store enum names
    KETypeRegisterAll();
  });
  ke::FuzzAssetSyncReader(data, size);
  return 0;
}
