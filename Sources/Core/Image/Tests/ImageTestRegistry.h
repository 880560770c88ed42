// Test helper: the whole built-in type table with the image's own registration in place
// of the type library's stand-in, once per test process.
#pragma once

#include "Core/Image/ImageScript.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"

#include <mutex>

namespace ke::test {

inline void EnsureImageTypes()
{
  static std::once_flag once;
  std::call_once(once, [] {
    KETypeInstallMathRegistrars();
    KETypeInstallImageRegistrars();
    KETypeRegisterAll();
  });
}

} // namespace ke::test
