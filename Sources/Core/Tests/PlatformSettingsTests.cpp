// The settings store's providers for the platform services below it.
#include "Core/ConfigMapBasic.h"
#include "Core/PlatformSettings.h"
#include "Core/System/CodeEditor.h"
#include "LogCapture.h"
#include "TestRegistry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace ke;

TEST(PlatformSettings, CodeEditorChoiceFollowsTheLuaIDESetting)
{
  test::EnsureBuiltinTypes();
  ConfigMapBasic& config = GlobalConfig::Get();
  // The entry is set while no provider is installed, so the "VS Code" answer shows that the
  // setting is reached only through the provider. Passing null also drops a provider an earlier
  // test may have installed.
  config.Set("UI/LuaIDE", std::string("Cursor"), KETYPE_string);
  system::SetLuaIDESettingProvider(nullptr);
  EXPECT_EQ(system::GetLuaIDESetting(), "VS Code") << "no provider yet";
  InstallPlatformSettingProviders();

  const struct { const char* name; std::optional<std::string> text; bool wrongType; const char* expected; } cases[] = {
      {"Visual Studio", "VS", false, "VS"},
      {"Cursor", "Cursor", false, "Cursor"},
      {"unset", std::nullopt, false, "VS Code"},
      {"empty text", "", false, "VS Code"},
      {"an integer", std::nullopt, true, "VS Code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is global, so each case first removes the previous entry; "unset" would otherwise
    // still read Cursor. The provider is installed once, so it has to read the store at each call.
    config.Remove("UI/LuaIDE");
    if (c.text) config.Set("UI/LuaIDE", *c.text, KETYPE_string);
    if (c.wrongType) config.Set("UI/LuaIDE", 3);
    // Created after the writes, so only lines logged by the read itself count.
    test::LogCapture log;
    EXPECT_EQ(system::GetLuaIDESetting(), c.expected);
    // The choice is read without a word, whatever the entry holds.
    EXPECT_TRUE(log.Texts().empty()) << log.Texts().front();
  }
  config.Remove("UI/LuaIDE");
}
