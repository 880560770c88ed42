// The type registry of the UI benchmarks, filled once per process: two benchmark files of
// this binary need it, and the registry refuses a second registration of a type.
#pragma once

#include "Core/Asset/AssetServices.h"
#include "Core/Image/ImageScript.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Render/PreRender/RenderTypeRegistration.h"
#include "Render/PreRender/Resources/ResourceTypeRegistration.h"
#include "Render/PreRender/Resources/Textures/TextureTypeRegistration.h"
#include "Render/PreRender/Scene/Effect.h"

#include <mutex>

inline void EnsureBenchTypes()
{
  static std::once_flag once;
  std::call_once(once, [] {
    KETypeInstallAssetRegistrars();
    KETypeInstallMathRegistrars();
    KETypeInstallImageRegistrars();
    KETypeInstallRenderRegistrars();
    ke::render::KETypeInstallEffectRegistrars();
    KETypeInstallTextureRegistrars();
    KETypeInstallResourceRegistrars();
    KETypeRegisterAll();
  });
}
