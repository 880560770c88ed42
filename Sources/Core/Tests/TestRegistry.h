// Test helper: fills the registry once per test process with the whole built-in table
// (the math values from ke_core_math and every layer's enum items included; those are
// header-only, so no layer library is linked for them). Tests that register records of their own
// use ids that the built-in table never registers (1210 to 1218, 128).
#pragma once

#include "Core/KEType.h"
#include "Core/Image/ImageEnumRegistration.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/UI/InputEnumRegistration.h"
#include "Database/Private/VoxelEditEnumRegistration.h"
#include "Network/Stream/StreamEnumRegistration.h"
#include "PUI/UIEnumRegistration.h"
#include "Render/Backend/Common/BackendEnumRegistration.h"
#include "Render/PreRender/RenderEnumRegistration.h"
#include "Scene/SceneEnumRegistration.h"
#include "Studio/Server/ServerEnumRegistration.h"

#include <mutex>

namespace ke::test {

// The enum items of every layer, as the studio installs them; before KETypeRegisterAll.
inline void InstallEveryLayersEnums()
{
  KETypeInstallImageEnumRegistrars();
  KETypeInstallInputEnumRegistrars();
  KETypeInstallVoxelEditEnumRegistrars();
  KETypeInstallStreamEnumRegistrars();
  KETypeInstallUIEnumRegistrars();
  KETypeInstallBackendEnumRegistrars();
  KETypeInstallRenderEnumRegistrars();
  KETypeInstallSceneEnumRegistrars();
  KETypeInstallServerEnumRegistrars();
}

inline void EnsureBuiltinTypes()
{
  static std::once_flag once;
  std::call_once(once, [] {
    KETypeInstallMathRegistrars();
    InstallEveryLayersEnums();
    KETypeRegisterAll();
  });
}

// The enum tables come with the whole table.
inline void EnsureBuiltinEnums() { EnsureBuiltinTypes(); }

} // namespace ke::test
