// What the audio benchmarks share: the engine types, registered once per process.
#pragma once

#include "Core/Asset/AssetServices.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"

inline void EnsureAudioBenchTypes()
{
  static const bool once = [] {
    ::KETypeInstallAssetRegistrars();
    ::KETypeInstallMathRegistrars();
    ::KETypeRegisterAll();
    return true;
  }();
  (void)once;
}
