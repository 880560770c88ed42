// The built-in type table after start-up registration: ids, order, names, handler sets,
// and the class forwarders and stubs as generic code sees them.
#include "Core/ConfigMapBasic.h"
#include "Core/KEAny.h"
#include "Core/KEType.h"
#include "Core/KETypeStubs.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "TestRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ke;

namespace {

std::string ThrownText(void (*fn)())
{
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// The table's order as the type table gives it, enums included.
const std::vector<uint16_t> kExpectedOrder = {
  // value block
  1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 11, 103, 105, 106, 104, 147, 107, 109, 110, 108, 148, 111, 113, 114, 112, 149,
  100, 101, 102, 115, 116, 117, 118, 156, 120, 122, 144, 143, 146, 123, 145, 124, 135, 133, 134, 136, 154, 155, 137,
  138, 139, 140, 121, 125, 126, 127, 130, 141, 502, 142, 1016, 150, 119,
  200, 201, 202, 208, 203, 204, 205, 209, 210, 206, 207,
  // scene block
  615, 614, 600, 701, 702, 703, 618, 619, 620, 704, 706, 710, 711, 721, 725, 722, 723, 724, 736, 737, 726, 727, 728,
  729, 730, 731, 732, 733, 734, 735, 738, 712, 713, 617, 601, 602, 603, 606, 607, 715, 716, 717, 718, 719, 720, 610,
  612, 609, 613, 500, 501, 503,
  // UI block
  314, 320, 321, 322, 323, 327, 326, 318, 324, 325, 301, 312, 305, 311, 335, 336, 304, 306, 307, 303, 310, 334, 309,
  308, 300, 302, 316, 317, 400, 410, 401, 402, 403, 405, 406, 407, 409, 411, 412, 413, 408, 404,
  // render and application block
  901, 909, 913, 911, 908, 906, 907, 915, 902, 900, 903, 904, 1012, 1013, 1014, 912, 803, 800, 801,
  // enum block
  1000, 1001, 1002, 1003, 1004, 1006, 1007, 1008, 1009, 1010, 1011, 1015, 331, 905, 1017, 1100, 1101, 1102, 1103,
  1104, 1105, 1018, 1019, 1020, 1021, 1022, 1023, 1024, 1026, 1025, 1200, 1027, 1029, 1030, 1031, 1033, 1034, 1035,
  1036, 1037, 1038, 1041, 1042, 1044, 1045,
};

bool HasSlots(const KETypeInfo& i, const char* pattern)
{
  // One character per slot in record order: 1 filled, 0 empty, . either.
  const void* slots[14] = {(void*)i.Create,     (void*)i.Destroy,     (void*)i.Clone,   (void*)i.XSave,
                           (void*)i.XLoad,      (void*)i.XSer,        (void*)i.ToLua,   (void*)i.FromLua,
                           (void*)i.Reset,      (void*)i.XLoadInto,   (void*)i.FromLuaInto,
                           (void*)i.CollectAssetLinks, (void*)i.SetAssetName, (void*)i.GetFootprint};
  for (int s = 0; s < 14; ++s) {
    if (pattern[s] == '.') continue;
    if ((slots[s] != nullptr) != (pattern[s] == '1')) return false;
  }
  return true;
}

} // namespace

TEST(KETypeTable, StartUpRegistersExactlyTheTableInItsOrder)
{
  test::EnsureBuiltinTypes();
  ASSERT_EQ(kExpectedOrder.size(), 233u);
  std::vector<uint16_t> order = KETypeRegistrationOrder();
  // Records other tests of this process register for themselves are not part of the table.
  std::erase_if(order, [](uint16_t id) { return id == 128 || (id >= 1210 && id <= 1218); });
  EXPECT_EQ(order, kExpectedOrder);

  int registered = 0;
  for (uint16_t id = 0; id < KETYPE_COUNT; ++id) {
    const KETypeInfo& info = *KETypeGetInfo(id);
    if (info.type == 0 || id == 128 || (id >= 1210 && id <= 1218)) continue;
    ++registered;
    EXPECT_EQ(info.type, id);
    EXPECT_EQ(info.name, KETypeGetName(id)) << id;
  }
  EXPECT_EQ(registered, 233);

  EXPECT_EQ(KETypeGetInfo(131)->type, 0);
  EXPECT_EQ(ThrownText([] { KETypeCheckRegistered(131); }), "KEType is Invalid. Forgot to register this type?");
  for (uint16_t unnamed : {408, 411, 412, 413, 1020}) {
    EXPECT_EQ(KETypeGetInfo(unnamed)->name, "Invalid");
    EXPECT_NO_THROW(KETypeCheckRegistered(unnamed));
  }
  const KETypeInfo& scale = *KETypeGetInfo(408);
  EXPECT_EQ(scale.enumValues.size(), 5u);
  EXPECT_EQ(scale.enumNameToValue.count("FrameStretch"), 1u);
  EXPECT_EQ(KETypeGetIdByName("Invalid"), 0);

  EXPECT_EQ(ThrownText([] { KETypeRegisterAll(); }), "KETypeRegType: KEType already registered: float");
}

TEST(KETypeTable, HandlerSets)
{
  test::EnsureBuiltinTypes();
  // Create Destroy Clone XSave XLoad XSer ToLua FromLua Reset XLoadInto FromLuaInto Links AssetName Footprint.
  // The Lua slots are the script layer's and stay empty here.
  const struct { uint16_t id; uint16_t byRef; const char* slots; } cases[] = {
      {KETYPE_int32, 0, "11111100110000"},        {KETYPE_string, 0, "11111100000000"},
      {KETYPE_Vec2f, 0, "11111100110000"},        {KETYPE_Vec3f, 0, "11111100000000"},
      {KETYPE_LuaTable, 0, "11111100110000"},     {KETYPE_AssetLink, 0, "11111100000100"},
      {KETYPE_BufAssetLink, 0, "11100100000100"}, {KETYPE_Vector_uint32, 0, "11100100000000"},
      {KETYPE_Image, 1, "01100000000001"},        {KETYPE_CommandLine, 1, "11111100000000"},
      {KETYPE_ConfigMapBasic, 1, "11111100000001"}, {KETYPE_Asset, 1, "11111100000100"},
      {KETYPE_Window, 1, "11100000000101"},       {KETYPE_Button, 1, "11111100000101"},
      {KETYPE_Camera, 1, "11111100000101"},       {KETYPE_Effect, 1, "11111100000111"},
      {KETYPE_ParticleEmitter, 1, "01100000000001"}, {KETYPE_ParticleEmitterParams, 1, "01100000000001"},
      {KETYPE_Hit, 0, "11111100000000"},          {KETYPE_BlendMode, 1, "00000000000000"},
      {KETYPE_Texture, 1, "11111100000101"},      {KETYPE_ServerScene, 1, "11111100000100"},
  };
  const std::vector<uint16_t> inlineIds = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 100, 103, 104, 105, 118, 133, 134, 135, 147, 148, 149};
  for (uint16_t id = 0; id < KETYPE_COUNT; ++id) {
    const bool listed = std::find(inlineIds.begin(), inlineIds.end(), id) != inlineIds.end();
    EXPECT_EQ(KEAny::IsInlineId(id), listed) << id;
    if (listed) {
      EXPECT_NE(KETypeGetInfo(id)->Reset, nullptr) << id; // all 22 are stored inline
    }
  }
  for (const auto& c : cases) {
    const KETypeInfo& info = *KETypeGetInfo(c.id);
    EXPECT_EQ(info.byRef, c.byRef) << info.name;
    EXPECT_TRUE(HasSlots(info, c.slots)) << info.name << " expected " << c.slots;
  }
}

TEST(KETypeTable, ClassesWithoutABinaryFormLoadAsDefaults)
{
  test::EnsureBuiltinTypes();
  for (uint16_t id : {KETYPE_Texture, KETYPE_Effect, KETYPE_CommandLine, KETYPE_Asset}) {
    KEAny v;
    ASSERT_TRUE(v.CreateDefault(id)) << id;
    XFile file;
    v.XSave(file);
    ASSERT_EQ(file.data.size(), 2u) << id; // only the type id
    EXPECT_EQ(file.ReadU16(), id);
    file.readPos = 0;
    KEAny back;
    back.XLoad(file, KETypeAllowList().Add(id));
    EXPECT_EQ(file.readPos, 2u);
    EXPECT_TRUE(back.HasValue());
    EXPECT_EQ(back.GetType(), id);
  }
}

TEST(KETypeTable, SharedClassesShareTheirObject)
{
  test::EnsureBuiltinTypes();
  KEAny scene;
  ASSERT_TRUE(scene.CreateDefault(KETYPE_Scene));
  auto* copy = new KEAny(scene);
  using SceneStub = typestub::TTypeStub<KETYPE_Scene>;
  std::shared_ptr<SceneStub> object = copy->AsRef<SceneStub>();
  EXPECT_EQ(object.get(), scene.AsRef<SceneStub>().get());
  EXPECT_EQ(object.use_count(), 3);
  delete copy;
  EXPECT_EQ(object.use_count(), 2); // the first variant keeps the scene alive

  // A loaded resource is taken over without another reference.
  using FontStub = typestub::TStubClass<KETYPE_FontFile>::type;
  auto font = std::make_shared<FontStub>();
  FontStub* raw = font.get();
  KEAny resource;
  resource.SetShared(std::move(font), KETYPE_FontFile);
  EXPECT_EQ(resource.AsRef<FontStub>().get(), raw);
  EXPECT_EQ(resource.AsRef<FontStub>().use_count(), 1);
  KEAny sharedCopy(resource); // shared references copy through Clone
  EXPECT_EQ(resource.AsRef<FontStub>().use_count(), 2);

  KEAny map;
  ASSERT_TRUE(map.CreateDefault(KETYPE_ConfigMapBasic));
  KEAny mapCopy(map);
  mapCopy.AsRef<ConfigMapBasic>()->Set("Editor/MasterVolume", 0.5f, KETYPE_float);
  EXPECT_EQ(map.AsRef<ConfigMapBasic>()->Get("Editor/MasterVolume", 1.0f), 0.5f);
}

TEST(KETypeTable, ForwardersOfSpecialClasses)
{
  test::EnsureBuiltinTypes();
  // The effect takes its asset's name once.
  KEAny effect;
  ASSERT_TRUE(effect.CreateDefault(KETYPE_Effect));
  effect.info->SetAssetName(effect.ValuePtr(), "Water");
  effect.info->SetAssetName(effect.ValuePtr(), "Other");
  EXPECT_EQ(effect.AsRef<typestub::Effect>()->name, "Water");

  // A size footprint is the same for every value; a holder without object counts 0.
  KEAny blend;
  ASSERT_TRUE(blend.CreateDefault(KETYPE_BlendParameters));
  EXPECT_GT(blend.CallTypeHandler(), 0u);
  blend.AsRef<typestub::TTypeStub<KETYPE_BlendParameters>>().reset();
  EXPECT_EQ(blend.CallTypeHandler(), 0u);

  // The script config map is saved, loaded and serialised through its value map.
  KEAny scriptMap;
  ASSERT_TRUE(scriptMap.CreateDefault(KETYPE_ConfigMap));
  scriptMap.AsRef<typestub::ConfigMap>()->values->Set("Dev/Fog/Density", 0.25f, KETYPE_float);
  XFile file;
  scriptMap.XSave(file);
  KEAny plain;
  plain.Set(int32_t(0), KETYPE_int32);
  XFile plainFile;
  scriptMap.AsRef<typestub::ConfigMap>()->values->XSave(plainFile);
  EXPECT_EQ(file.data.substr(2), plainFile.data);
  KEAny back;
  back.XLoad(file, KETypeAllowList::ConfigValues());
  EXPECT_EQ(back.AsRef<typestub::ConfigMap>()->values->Get("Dev/Fog/Density", 0.0f), 0.25f);
}

// A program without a layer's enum registrations still starts: each of those ids keeps
// its place in the order under its name, without items, and only name lookups fail.
// In a fresh process, since the registry fills once.
TEST(KETypeTable, EnumsOfLayersNotInstalledAreStandIns)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        KETypeInstallMathRegistrars();
        KETypeRegisterAll();
        std::vector<uint16_t> order = KETypeRegistrationOrder();
        bool ok = order == kExpectedOrder;
        for (uint16_t id : {200, 201, 205, 404, 1002, 1020, 1044, 1100, 331}) {
          const KETypeInfo& info = *KETypeGetInfo(id);
          ok = ok && info.type == id && info.byRef == 1 && info.name == KETypeGetName(id) && info.enumValues.empty();
        }
        int64_t value = -1;
        ok = ok && !XNode::StringToEnumKEType(KETYPE_BlendMode, "Normal", value);
        // This library's own enums keep their items.
        ok = ok && KETypeGetInfo(KETYPE_System)->enumValues.size() == 8 &&
             XNode::StringToEnumKEType(KETYPE_CoreMessageLevel, "Trace", value) && value == 5;
        std::fprintf(stderr, ok ? "stand-ins hold\n" : "stand-ins broken\n");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "stand-ins hold");
}
