// The scene's type records as script values: a held object goes to scripts as its own
// kind's class and comes back sharing the same object; a shape record takes only its kind.
#include "ScriptApiTestUtil.h"

#include "Core/KEAny.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/Tests/LogCapture.h"
#include "Scene/Particles/ParticleEmitter.h"
#include "Scene/Shape.h"
#include "Scene/VoxelApi/VoxelQuery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ke::scene::test {
namespace {

using SceneTypeScriptValues = ScriptApiTest;

// The object behind a record's holder.
template <typename Base>
const void* Held(const KEAny& value)
{
  return static_cast<const std::shared_ptr<Base>*>(value.ValuePtr())->get();
}

lb::Object Global(lua_State* L, const char* name)
{
  lua_getglobal(L, name);
  lb::Object o(L, -1);
  lua_pop(L, 1);
  return o;
}

TEST_F(SceneTypeScriptValues, HeldObjectsCrossAsTheirOwnClassAndComeBackShared)
{
  // Create, push, read back: one object throughout, pushed as the record's class.
  const struct { uint16_t id; const void* (*held)(const KEAny&); } cases[] = {
      {Object::kType, &Held<Object>},
      {BoxShape::kType, &Held<Shape>},
      {CapsuleShape::kType, &Held<Shape>},
      {VoxelDataParams::kType, &Held<VoxelDataParams>},
      {Filter::kType, &Held<Filter>},
      {VVCollision::kType, &Held<VVCollision>},
      {PhysSimEvent::kType, &Held<PhysSimEvent>},
  };
  for (const auto& [id, held_] : cases) {
    SCOPED_TRACE(KETypeGetName(id));
    KEAny held;
    ASSERT_TRUE(held.CreateDefault(id));
    lb::Object pushed = held.ToLuaObj(L);
    ASSERT_TRUE(pushed.State());
    EXPECT_EQ(Lua::GetTypeFromSolObj(pushed), id);
    KEAny back;
    ASSERT_TRUE(back.FromLuaObj(std::move(pushed)));
    EXPECT_EQ(back.GetType(), id);
    EXPECT_EQ(held_(back), held_(held));
  }

  // An emitter held as the family's base still reaches scripts as its own kind.
  KEAny emitter;
  emitter.SetShared<ParticleEmitter>(std::make_shared<ParticleEmitterTime>(), ParticleEmitterTime::kType);
  EXPECT_EQ(Lua::GetTypeFromSolObj(emitter.ToLuaObj(L)), ParticleEmitterTime::kType);

  // An empty holder is nil.
  KEAny empty;
  empty.SetShared<Shape>(nullptr, BoxShape::kType);
  EXPECT_EQ(Lua::GetTypeFromSolObj(empty.ToLuaObj(L)), KETYPE_LuaNil);
}

TEST_F(SceneTypeScriptValues, AShapeRecordRefusesAnotherKind)
{
  ASSERT_EQ(Run("s = Sphere() b = Box()"), "");
  const KETypeInfo& box = *KETypeGetInfo(BoxShape::kType);
  ke::test::LogCapture log;
  void* made = nullptr;
  EXPECT_FALSE(box.FromLua(&made, Global(L, "s")));
  EXPECT_EQ(made, nullptr);
  const std::vector<std::string> texts = log.Texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Type Mismatch - KETypeFromLuaObjSharedImpl"), texts.end());
  ASSERT_TRUE(box.FromLua(&made, Global(L, "b")));
  box.Destroy(made);
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_EQ(lua_gettop(L), 0);
}

} // namespace
} // namespace ke::scene::test
