// Shared set-up of the client benchmarks: a fatal check, the type registry filled once for
// the whole binary, and temporary folders holding an app data folder ("app", with an empty
// "ScriptSys"); the benchmarks name their user data folder ("user") beside it.
#pragma once

#include "Core/Asset/AssetServices.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/Script/AnyVar.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "PUI/Widget/UITypes.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace ke::studio::bench {

inline void Require(bool ok, const char* what)
{
  if (ok) return;
  std::fprintf(stderr, "bench: %s\n", what);
  std::abort();
}

// The registry refuses a second registration of a type, and the benchmarks of this binary
// run in one process.
inline void RegisterTypesOnce()
{
  static std::once_flag once;
  std::call_once(once, [] {
    KETypeInstallMathRegistrars();
    KETypeInstallAssetRegistrars();
    ui::RegisterUITypes();
    KETypeInstallAnyVarRegistrar();
    KETypeRegisterAll();
    KETypeFillLuaHandlers();
  });
}

// A new temporary folder named after tag; every one made is removed when the process exits.
inline std::filesystem::path MakeTempFolder(const char* tag)
{
  // Never freed: the exit handler runs after the static destructors of earlier objects.
  static std::vector<std::filesystem::path>* made = [] {
    auto* list = new std::vector<std::filesystem::path>;
    std::atexit([] {
      std::error_code ec;
      for (const std::filesystem::path& dir : *made) std::filesystem::remove_all(dir, ec);
    });
    return list;
  }();
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(tag) + "_XXXXXX")).string();
  Require(::mkdtemp(pattern.data()) != nullptr, "no temporary folder");
  const std::filesystem::path dir = pattern;
  std::filesystem::create_directories(dir / "app/ScriptSys");
  made->push_back(dir);
  return dir;
}

} // namespace ke::studio::bench
