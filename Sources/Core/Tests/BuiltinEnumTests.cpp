// The built-in enumerations' tables in both directions, the pixel-format lookups and the
// per-pair rules of enum registration (later pairs overwrite, values widen to int64).
#include "Core/BuiltinEnums.h"
#include "Core/Image/PixelFormat.h"
#include "Core/KEType.h"
#include "Core/Tests/TestRegistry.h"
#include "Core/XNode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Checks the enum registry from both directions. Sampled built-in entries are read through the
// type info's list and maps and again through XNode's string conversions, and both routes must
// agree. The pixel-format helpers are held to the same numbering. The last test registers two
// small enums of its own and reads back what each name and value pair left behind. Each test calls
// EnsureBuiltinTypes first, since the lookups work on registered types.
TEST(BuiltinEnums, TablesConvertBothWays)
{
  ke::test::EnsureBuiltinTypes();
  struct Case { uint16_t type; const char* name; int64_t value; size_t count; };
  const Case cases[] = {
      {KETYPE_PixelFormat, "Unknown", 0, 47},      {KETYPE_PixelFormat, "DXT1", 26, 47},
      {KETYPE_PixelFormat, "UInt32", 46, 47},      {KETYPE_Space, "World", 1, 2},
      {KETYPE_System, "ChromeOS", 7, 8},           {KETYPE_CpuArch, "Wasm", 5, 6},
      {KETYPE_Device, "MagicLeap2", 2, 3},         {KETYPE_VRControllerButton, "Trigger", 32, 7},
      {KETYPE_VRControllerButton, "Grip", 64, 7},  {KETYPE_Side, "Right", 1, 2},
      {KETYPE_CoreMessageLevel, "Trace", 5, 6},    {KETYPE_DisplayMode, "Fullscreen", 2, 3},
      {KETYPE_GamepadButton, "Misc6", 25, 26},     {KETYPE_GamepadButton, "DpadLeft", 13, 26},
      {KETYPE_GamepadAxis, "RightTrigger", 5, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KETypeInfo* info = KETypeGetInfo(c.type);
    // The lines below dereference info, so a missing type has to end the test here.
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->name, KETypeGetName(c.type));
    EXPECT_EQ(info->enumValues.size(), c.count);
    EXPECT_EQ(info->enumNameToValue.at(c.name), c.value);
    EXPECT_EQ(info->enumValueToName.at(c.value), c.name);
    // No case expects -1, so a conversion that returned true without writing its result would
    // still be caught.
    int64_t parsed = -1;
    EXPECT_TRUE(ke::XNode::StringToEnumKEType(c.type, c.name, parsed));
    EXPECT_EQ(parsed, c.value);
    EXPECT_EQ(ke::XNode::EnumToStringKEType(c.type, c.value), c.name);
  }
  // Registration order is the table order.
  const std::vector<int64_t>& buttons = KETypeGetInfo(KETYPE_VRControllerButton)->enumValues;
  EXPECT_EQ(buttons, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 64}));
}

TEST(BuiltinEnums, PixelFormatLookups)
{
  ke::test::EnsureBuiltinTypes();
  EXPECT_EQ(ke::PixelFormatTypeId(), KETYPE_PixelFormat);
  EXPECT_EQ(ke::PixelFormatNameTable(26), "DXT1");
  EXPECT_EQ(ke::PixelFormatNameTable(static_cast<uint32_t>(ke::PixelFormat::RGBA8888)), "RGBA8888");
  // Values run from 0 (Unknown) to 46 (UInt32), so 47 is the first one past the end and gives an
  // empty name.
  EXPECT_EQ(ke::PixelFormatNameTable(47), "");
  EXPECT_EQ(ke::PixelFormatNameTable(0xFFFFFFFFu), "");
}

enum class Wide16 : uint16_t { A = 1, B = 1, Max = 65535 };
enum class Narrow8 : int8_t { Minus = -1 };

TEST(BuiltinEnums, PairRegistrationRules)
{
  ke::test::EnsureBuiltinTypes();
  // Ids the built-in table never registers.
  KETypeRegEnum<Wide16>(1216, {{"A", Wide16::A}, {"B", Wide16::B}, {"Max", Wide16::Max}});
  const KETypeInfo* info = KETypeGetInfo(1216);
  // The list grows by one for each pair, even for a repeated value. 65535 would show as -1 if the
  // 16 bits were widened as signed.
  EXPECT_EQ(info->enumValues, (std::vector<int64_t>{1, 1, 65535})); // duplicates kept, no sign
  EXPECT_EQ(info->enumValueToName.at(1), "B");                     // the later name wins
  EXPECT_EQ(info->enumNameToValue.at("A"), 1);
  EXPECT_EQ(info->enumNameToValue.at("B"), 1);

  KETypeRegEnum<Narrow8>(1218, {{"A", Narrow8::Minus}, {"A", static_cast<Narrow8>(2)}});
  const KETypeInfo* narrow = KETypeGetInfo(1218);
  EXPECT_EQ(narrow->enumValues, (std::vector<int64_t>{-1, 2})); // signed widening
  // One name with two values: the name map keeps the later value, 2, while the value map has an
  // entry for both -1 and 2.
  EXPECT_EQ(narrow->enumNameToValue.at("A"), 2);
  EXPECT_EQ(narrow->enumValueToName.at(-1), "A");
  EXPECT_EQ(narrow->enumValueToName.at(2), "A");
}

} // namespace
