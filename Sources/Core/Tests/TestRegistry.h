// Test helper: fills the registry once per test process with the whole built-in table
// (the math values from ke_core_math included). Tests that register records of their own
// use ids that the built-in table never registers (1210 to 1218, 128).
#pragma once

#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"

#include <mutex>

namespace ke::test {

inline void EnsureBuiltinTypes()
{
  static std::once_flag once;
  std::call_once(once, [] {
    KETypeInstallMathRegistrars();
    KETypeRegisterAll();
  });
}

// The enum tables come with the whole table.
inline void EnsureBuiltinEnums() { EnsureBuiltinTypes(); }

} // namespace ke::test
