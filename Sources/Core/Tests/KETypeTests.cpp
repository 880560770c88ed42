/*
 * Pins down the type registry's contract from fixed names through registration and lookups to enum
 * item tables, then checks the memory usage tables. The registry is one table for the whole
 * process and refuses a second registration of an id, so these tests share state that cannot be
 * undone. They therefore claim ids of their own, 128 and 1210 to 1215, and a new test that
 * registers something needs an id no other test uses. The count of built-in enums leaves out ids
 * from 1210 up, so its totals hold whichever tests ran before.
 */
#include "Core/KEType.h"
#include "Core/KETypeNames.h"
#include "Core/MemoryUsage.h"
#include "LogCapture.h"
#include "TestRegistry.h"

#include "Core/Image/PixelFormat.h"
#include "Core/Log/Log.h"
#include "PUI/UIEnums.h"
#include "Render/PreRender/RenderEnums.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>

namespace {

using ke::test::LogCapture;

// Turns a throw into a comparable string. Only runtime_error is caught, so an exception of another
// kind escapes and fails the test, and a call that returns normally yields a marker that matches
// no expected message.
std::string ThrownText(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no exception>";
}

TEST(KETypeNames, FixedNamesAnswerBeforeRegistration)
{
  // Names come from a fixed list, not from the records: 131 answers "Frustum" although no test
  // registers it, while 408 and 1020 answer "Invalid" even once their enums are registered. Ids
  // past the end, such as 5000, also give "Invalid".
  const struct { uint16_t id; const char* name; } cases[] = {
      {0, "Unknown"}, {1, "float"},   {131, "Frustum"}, {128, "Invalid"}, {132, "KEAny"},
      {914, "QvaFile"}, {803, "KE"},  {1020, "Invalid"}, {408, "Invalid"}, {1218, "VoxVisualizationMode"},
      {1299, "Invalid"}, {5000, "Invalid"},
  };
  for (const auto& c : cases) EXPECT_STREQ(KETypeGetName(c.id), c.name) << c.id;
}

TEST(KETypeNames, ListRulesHold)
{
  std::set<uint16_t> ids;
  // Names must differ even when case is ignored, since the extension lookup ignores case; "Mesh"
  // and "mesh" as two entries would fail here.
  std::set<std::string> lower;
  for (const KETypeNamePair& p : KETypeNameList()) {
    EXPECT_LT(p.id, KETYPE_COUNT);
    EXPECT_TRUE(ids.insert(p.id).second) << p.id;
    std::string l = p.name;
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (char& ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(lower.insert(l).second) << p.name;
  }
  EXPECT_EQ(ids.size(), 261u);
  EXPECT_EQ(KETypeFileExtensionList().size(), 38u);
  // The extension lookup also accepts some type names, "voxelobject" for one, so an extension
  // spelled like a lower-case type name would have two meanings.
  for (const KETypeNamePair& e : KETypeFileExtensionList()) EXPECT_EQ(lower.count(e.name), 0u) << e.name;
}

TEST(KETypeRegistry, GetInfoAndCheckRegistered)
{
  LogCapture log;
  // 1299 is the last valid id. An unregistered id in range still yields a record, with type 0 and
  // nothing logged; only an id out of range gives null and an error line.
  ASSERT_NE(KETypeGetInfo(1299), nullptr);
  const KETypeInfo* zero = KETypeGetInfo(0);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->type, 0);
  EXPECT_TRUE(log.Lines().empty());

  EXPECT_EQ(KETypeGetInfo(1300), nullptr);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].text, "KETypeGetInfo - Invalid Type");
  EXPECT_EQ(log.Lines()[0].level, spdlog::level::err);
  EXPECT_EQ(log.Lines()[0].func, "kelogerr"); // the registry's own location, not the caller's

  // In range but type 0 and out of range are told apart by message. The 131 case depends on no
  // test in this process ever registering that id.
  EXPECT_EQ(ThrownText([] { KETypeCheckRegistered(0); }), "KEType is Invalid. Forgot to register this type?");
  EXPECT_EQ(ThrownText([] { KETypeCheckRegistered(5000); }), "KEType out of range");
  EXPECT_EQ(ThrownText([] { KETypeCheckRegistered(131); }), "KEType is Invalid. Forgot to register this type?");
}

TEST(KETypeRegistry, RegistrationFailuresLeaveRecordsAlone)
{
  LogCapture log;
  // The returned reference points into the table itself, so the later checks through it see what a
  // refused registration did to the record.
  KETypeInfo& first = KETypeRegRecord(1210, nullptr, 0);
  first.Create = [](void** out) { *out = nullptr; };
  EXPECT_EQ(first.name, "VoxMeshMethod");
  EXPECT_NO_THROW(KETypeCheckRegistered(1210));

  // The repeat passes 1 where the first call passed 0. byRef still being 0 and Create still being
  // set show that the refusal comes before anything is written.
  EXPECT_EQ(ThrownText([] { KETypeRegRecord(1210, nullptr, 1); }), "KETypeRegType: KEType already registered: VoxMeshMethod");
  EXPECT_EQ(first.byRef, 0);
  EXPECT_NE(first.Create, nullptr);

  EXPECT_EQ(ThrownText([] { KETypeRegType(1300); }), "KETypeRegType: KEType out of range");
  // The single line comes from the lookup of 1300; the refused duplicate above threw without
  // logging.
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"KETypeGetInfo - Invalid Type"});

  // A record with a name but no type counts as taken too. The name is cleared afterwards so that
  // 1211 is left as it was found.
  KETypeGetInfo(1211)->name = "Leftover";
  EXPECT_EQ(ThrownText([] { KETypeRegType(1211); }), "KETypeRegType: KEType already registered with name: Leftover");
  KETypeGetInfo(1211)->name.clear();

  // An id without a name registers as "Invalid" and still passes the check.
  KETypeRegRecord(128, nullptr, 0);
  EXPECT_EQ(KETypeGetInfo(128)->name, "Invalid");
  EXPECT_NO_THROW(KETypeCheckRegistered(128));
}

TEST(KETypeRegistry, NameMapsAndFileExtensions)
{
  // The maps must be built before the lookups. They can hold several names for one id, as
  // "MeshData" and "Mesh" for 704, and are case-sensitive; 0 stands for not found.
  KETypeBuildNameMaps();
  EXPECT_EQ(KETypeGetIdByName("MeshData"), 704);
  EXPECT_EQ(KETypeGetIdByName("Mesh"), 704);
  EXPECT_EQ(KETypeGetIdByName("mesh"), 0);
  EXPECT_EQ(KETypeGetIdByName("Unknown"), 0);
  EXPECT_EQ(KETypeGetIdByName("Invalid"), 0);
  EXPECT_EQ(KETypeGetIdByName("VoxelObject"), 151);
  EXPECT_EQ(KETypeGetIdByName(nullptr), 0);

  // The leading dot is optional and case is ignored, and several spellings may share an id:
  // "kevv", "km" and "voxelobject" all give 151. A type name after "ke" is not enough by itself:
  // ".keTexture" finds 901, ".keWindow" gives 0.
  const struct { const char* ext; uint16_t id; } cases[] = {
      {"png", 130},        {".png", 130},       {"PNG", 130},     {".keTexture", 901}, {".keScene", 609},
      {".kePrefab", 617},  {"kevv", 151},       {".kevv", 151},   {"KEVV", 151},       {"km", 151},
      {"qva", 914},        {"lua", 152},        {".keWindow", 0}, {"KEWINDOW", 0},     {"Window", 0},
      {"voxelobject", 151}, {".keVoxelObject", 151}, {".kedb", 0}, {"", 0},            {".", 0},
      {"ke", 0},           {"glsl", 1016},      {"mp3", 502},     {"dat", 141},        {"ttf", 142},
  };
  for (const auto& c : cases) EXPECT_EQ(KETypeFromFileExtension(c.ext), c.id) << c.ext;
}

TEST(KETypeRegistry, ComponentSet)
{
  // The set has gaps and is no plain range: 701 and 703 belong to it, 702 does not. The second
  // list holds such gaps and the neighbours of the members.
  for (uint16_t id : {617, 701, 703, 704, 705, 706, 707, 708, 710, 711, 721}) EXPECT_TRUE(KETypeIsComponent(id)) << id;
  for (uint16_t id : {0, 600, 700, 702, 709, 712, 720, 722, 738}) EXPECT_FALSE(KETypeIsComponent(id)) << id;
}

TEST(KETypeRegistry, LogFunctionsWithoutLoggerReturnFalse)
{
  // The logger belongs to the process, so it must exist again before the next test. The log
  // functions return false with and without a logger, so the result says nothing about whether the
  // line was written.
  ke::ShutdownLogger();
  EXPECT_FALSE(kelogerr("nobody listens"));
  EXPECT_FALSE(kelogwarn(std::string("nobody listens")));
  LogCapture log; // a fresh logger for the tests after this one
  EXPECT_FALSE(kelogwarn("now heard"));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].level, spdlog::level::warn);
  EXPECT_EQ(log.Lines()[0].func, "kelogwarn");
}

// ---------------------------------------------------------------------------------------
// Enum registration

enum class TestS32 : int32_t { MinusOne = -1, Three = 3 };
// Must widen to 4294967295; a detour through a signed 32-bit value would give -1.
enum class TestU32 : uint32_t { All = 0xFFFFFFFFu };
// 200 does not fit a signed byte and would come back as -56 if the sign were extended.
enum class TestU8 : uint8_t { Big = 200 };
enum class TestDup : int32_t { A = 3, B = 4 };

TEST(KETypeEnums, WideningAndLaterPairsWin)
{
  KETypeRegEnum<TestS32>(1212, {{"MinusOne", TestS32::MinusOne}});
  KETypeRegEnum<TestU32>(1213, {{"All", TestU32::All}});
  KETypeRegEnum<TestU8>(1214, {{"Big", TestU8::Big}});
  EXPECT_EQ(KETypeGetInfo(1212)->enumNameToValue.at("MinusOne"), -1);
  EXPECT_EQ(KETypeGetInfo(1213)->enumNameToValue.at("All"), 4294967295);
  EXPECT_EQ(KETypeGetInfo(1214)->enumNameToValue.at("Big"), 200);
  EXPECT_EQ(KETypeOf<TestU8>(), 1214);

  // Two names for one value, then one name for two values.
  KETypeRegEnum<TestDup>(1215, {{"First", TestDup::A}, {"Second", TestDup::A}, {"Twice", TestDup::A}, {"Twice", TestDup::B}});
  const KETypeInfo& dup = *KETypeGetInfo(1215);
  // The value list keeps each pair in order, while the maps keep the last writer. Value 3 is named
  // First, then Second, then Twice; name Twice maps to 3, then 4. So First gives 3, but 3 gives
  // back Twice.
  EXPECT_EQ(dup.enumValues, (std::vector<int64_t>{3, 3, 3, 4}));
  EXPECT_EQ(dup.enumValueToName.at(3), "Twice");
  EXPECT_EQ(dup.enumValueToName.at(4), "Twice");
  EXPECT_EQ(dup.enumNameToValue.at("First"), 3);
  EXPECT_EQ(dup.enumNameToValue.at("Second"), 3);
  EXPECT_EQ(dup.enumNameToValue.at("Twice"), 4);
  EXPECT_EQ(dup.byRef, 1);

  EXPECT_EQ(ThrownText([] { KETypeRegEnum<TestS32>(1300, {{"Three", TestS32::Three}}); }),
            "KETypeRegType: KEType out of range");
  EXPECT_EQ(ThrownText([] { KETypeRegEnum<TestS32>(1215, {{"Three", TestS32::Three}}); }),
            "KETypeRegType: KEType already registered: VoxRayIsectMode");
  // Still four items: the refused registration added none of its own to the existing record.
  EXPECT_EQ(dup.enumValues.size(), 4u);
}

TEST(KETypeEnums, BuiltinTables)
{
  ke::test::EnsureBuiltinEnums();
  int enumCount = 0;
  size_t itemCount = 0;
  for (uint16_t id = 0; id < KETYPE_COUNT; ++id) {
    const KETypeInfo& info = *KETypeGetInfo(id);
    if (info.type == 0 || info.enumValues.empty() || id >= 1210) continue; // 1210+ belong to the tests above
    ++enumCount;
    itemCount += info.enumValues.size();
    EXPECT_EQ(info.byRef, 1) << id;
    EXPECT_GE(info.enumValues.size(), 2u) << id;
    const KETypeHandlers empty;
    // Enums carry no handlers. Comparing bytes works while KETypeHandlers consists of plain
    // pointers without padding.
    EXPECT_EQ(std::memcmp(static_cast<const KETypeHandlers*>(&info), &empty, sizeof(empty)), 0) << id;
  }
  EXPECT_EQ(enumCount, 70);
  EXPECT_EQ(itemCount, 570u);

  // id, item count, first item with its value, last item with its value
  const struct { uint16_t id; size_t count; const char* first; int64_t firstValue; const char* last; int64_t lastValue; } cases[] = {
      {200, 47, "Unknown", 0, "UInt32", 46},
      {205, 7, "A", 1, "Grip", 64},
      {207, 6, "Critical", 0, "Trace", 5},
      {209, 26, "South", 0, "Misc6", 25},
      {404, 18, "OnHover", 1, "None", 0},
      {413, 2, "Hidden", 0, "Wrap", 1},
      {1002, 26, "Normal", 0, "Luminosity", 25},
      {1018, 10, "Shadows", 1, "DepthPass", 131072},
      {1019, 6, "Depth", 2, "Color3", 64},
      {1020, 7, "Unknown", 0, "Disconnected", 6},
      {1029, 16, "Unknown", 0, "Present", 131072},
      {1036, 51, "Unknown", 0, "DoubleMat4x4", 50},
      {1037, 43, "Unknown", 0, "AccelerationStructure", 42},
      {1042, 12, "UsageTransferSrcBIT", 1, "UsageShaderDeviceAddressBIT", 131072},
      {1101, 3, "None", 0, "Common", 1},
      {1105, 4, "Invalid", 0, "ObjectVoxel", 3},
      {1200, 4, "ClientConnectionRefused", 0, "ClientConnected", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const KETypeInfo& info = *KETypeGetInfo(c.id);
    // ASSERT leaves the test on a mismatch, so front() and back() are not reached with an empty
    // list. First and last mean registration order, not smallest and largest: 404 ends with None,
    // which is 0.
    ASSERT_EQ(info.enumValues.size(), c.count);
    EXPECT_EQ(info.enumValues.front(), c.firstValue);
    EXPECT_EQ(info.enumValueToName.at(c.firstValue), c.first);
    EXPECT_EQ(info.enumValues.back(), c.lastValue);
    EXPECT_EQ(info.enumValueToName.at(c.lastValue), c.last);
  }

  EXPECT_EQ(KETypeGetInfo(404)->enumValues,
            (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 10, 9, 11, 12, 13, 15, 14, 19, 20, 0}));
  EXPECT_EQ(KETypeGetInfo(1101)->enumValues, (std::vector<int64_t>{0, 2, 1}));

  const KETypeInfo& scale = *KETypeGetInfo(408);
  EXPECT_EQ(scale.name, "Invalid");
  EXPECT_EQ(scale.enumValueToName.at(4), "FrameStretch");
  EXPECT_NO_THROW(KETypeCheckRegistered(408));
  // KETypeOf leads from the C++ enum to the id it was registered under, even one without a name,
  // and gives 0 for a type that was not registered as an enum.
  EXPECT_EQ(KETypeOf<ke::ui::UITextureScaleMode>(), 408);
  EXPECT_EQ(KETypeOf<ke::PixelFormat>(), 200);
  EXPECT_EQ(KETypeOf<ke::render::BlendFactor>(), 1003);
  EXPECT_EQ(KETypeOf<ke::CoreMessageLevel>(), 207);
  EXPECT_EQ(KETypeOf<KETypeInfo>(), 0);
  // Item names are per enum: "Normal" means different values in different enums.
  EXPECT_EQ(KETypeGetInfo(1002)->enumNameToValue.at("Normal"), 0);
  EXPECT_EQ(KETypeGetInfo(406)->enumNameToValue.at("Normal"), 2);
}

TEST(MemoryUsage, TablesReplaceTheirOwnEntries)
{
  ke::MemoryUsage usage;
  usage.bytes = {{"UI", 1}, {"Lua", 7}};
  usage.uiBytes = 99;
  usage.assetsCacheBytes = 5;
  usage.counts = {{"Assets - All", 1}, {"Objects", 3}};
  usage.assetsAll = 10;
  usage.assetsLoaded = 4;
  // The dedicated fields win over entries of the same name: UI goes from 1 to 99, while Lua passes
  // through. The size of 5 includes two entries the table adds beyond the three checked.
  const auto bytes = usage.GetBytesTable();
  EXPECT_EQ(bytes.at("UI"), 99u);
  EXPECT_EQ(bytes.at("Lua"), 7u);
  EXPECT_EQ(bytes.at("Assets - Cache"), 5u);
  EXPECT_EQ(bytes.size(), 5u);
  const auto counts = usage.GetCountsTable();
  EXPECT_EQ(counts.at("Assets - All"), 10u);
  EXPECT_EQ(counts.at("Assets - Loaded"), 4u);
  EXPECT_EQ(counts.at("Objects"), 3u);
  EXPECT_EQ(counts.size(), 4u);
}

} // namespace
