// Sidecars in both forms: whatever reads is written as a binary record and as XML, and
// each must read back as the same record (the XML writer may refuse metadata it cannot
// carry when it came as XML, never a name, and never what the binary reader took).
// Seeded from the sidecar tests' records and hostile texts.
#include "FuzzCommon.h"

#include "Core/Asset/AssetFuzz.h"
#include "Core/Asset/AssetServices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const bool sTypes = [] {
    KETypeInstallAssetRegistrars();
    ke::fuzz::EnsureTypes();
    return true;
  }();
  (void)sTypes;
  const char* broken = ke::FuzzSidecarRoundTrip(data, size);
  ke::fuzz::Require(broken == nullptr, broken ? broken : "");
  return 0;
}
