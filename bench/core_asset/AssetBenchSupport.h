// What the asset benchmarks share: the type registrations they need, and an empty client
// store.
#pragma once

#include "Core/Asset/AssetServices.h"
#include "Core/Asset/Assets.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"

#include <filesystem>
#include <mutex>
#include <string>

namespace ke::bench {

inline void EnsureTypes()
{
  static std::once_flag once;
  std::call_once(once, [] {
    KETypeInstallMathRegistrars();
    KETypeInstallAssetRegistrars();
    KETypeRegisterAll();
  });
}

// base emptied and made the database's only source, "Plexa-Client".
inline void ResetClientStore(const std::string& base)
{
  ke::Assets& db = ke::Assets::Get();
  db.RemoveAllSources();
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  db.AddSource(base + "/", "Plexa-Client", false, true, false, true);
}

} // namespace ke::bench
