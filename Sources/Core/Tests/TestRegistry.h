// Test helper: registers the built-in enums once per test process. Tests that register
// records of their own use ids that the built-in table never registers (1210 to 1218, 128).
#pragma once

#include "Core/KEType.h"

#include <mutex>

namespace ke::test {

inline void EnsureBuiltinEnums()
{
  static std::once_flag once;
  std::call_once(once, [] {
    KETypeBuildNameMaps();
    KETypeRegisterPlatformEnums();
    KETypeRegisterUIEnums();
    KETypeRegisterEngineEnums();
  });
}

} // namespace ke::test
