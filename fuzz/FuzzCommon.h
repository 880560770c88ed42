// Shared by the fuzz entry functions: the type registry filled once, the input as text,
// and the check that stops the run when a property of a reader does not hold.
#pragma once

#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/Tests/TestRegistry.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace ke::fuzz {

inline void EnsureTypes()
{
  static std::once_flag once;
  std::call_once(once, [] {
    KETypeInstallMathRegistrars();
    // Readers name enum items of every layer.
    ke::test::InstallEveryLayersEnums();
    KETypeRegisterAll();
  });
}

inline std::string Text(const uint8_t* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

// A broken property is a finding like a crash: libFuzzer keeps the input that broke it.
inline void Require(bool ok, const char* what)
{
  if (ok) return;
  std::fprintf(stderr, "fuzz: property broken: %s\n", what);
  std::abort();
}

} // namespace ke::fuzz
