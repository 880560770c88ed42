// The particle script classes: emit parameters, emitters and updaters reached through a
// system, the Particles members with their limits and texts, the emit calls' commands, and
// the listener tables (also when a script has overwritten their globals).
#include "Scene/ParticleSyncWriter.h"
#include "Scene/Particles/Particles.h"
#include "Scene/Tests/ScriptApiTestUtil.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetServices.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Core/Script/LuaScriptSource.h"
#include "Core/Script/LuaState.h"
#include "Core/XFile.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <gtest/gtest.h>

namespace ke::scene::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotConstructible = "sol: cannot call this constructor (tagged as non-constructible)";

class ParticleScriptTest : public ScriptApiTest
{
protected:
  void SetUp() override
  {
    ScriptApiTest::SetUp();
    p = AddSystem("fountain", "ps");
  }
  std::shared_ptr<Particles> AddSystem(const char* name, const char* global)
  {
    auto o = scene->CreateObject(nullptr, name);
    auto s = std::static_pointer_cast<Particles>(o->AddParticles());
    scene->AttachComponent(s.get());
    s->PushToLua(L);
    lua_setglobal(L, global);
    return s;
  }
  // Runs code that must pass.
  void Ok(const std::string& code) { EXPECT_EQ(Run(code), "") << code; }
  // The one command the code queued.
  ParticleEmitCommand Queued(const std::string& code)
  {
    p->queuedEmits.clear();
    EXPECT_EQ(Run(code), "") << code;
    EXPECT_EQ(p->queuedEmits.size(), 1u) << code;
    return p->queuedEmits.empty() ? ParticleEmitCommand{} : p->queuedEmits.back();
  }

  ScenePtr scene = MakeScene();
  std::shared_ptr<Particles> p;
};

TEST_F(ParticleScriptTest, ClassesAreDocumentedTypedAndNotConstructible)
{
  EXPECT_EQ(CheckBindingDocs(L), std::vector<std::string>{});
  const auto& list = LuaDocClass::ClassList();
  const auto doc = std::find_if(list.begin(), list.end(), [](const LuaDocClass& c) { return c.name == "Particles"; });
  ASSERT_NE(doc, list.end());
  EXPECT_EQ(doc->properties.size(), 7u + 30u);
  EXPECT_EQ(doc->functions.size(), 27u);
  EXPECT_EQ(doc->operators.size(), 1u);
  EXPECT_EQ(doc->properties[7].definition, "params : ParticleEmitterParams : readonly");
  EXPECT_EQ(doc->functions[8].params, std::vector<std::string>{"fn : fun(hits : table[], particles : Particles)"});

  const std::pair<const char*, int> classes[] = {
    {"ParticleEmitterParams", 725}, {"ParticleEmitter", 722},         {"ParticleEmitterTime", 723},
    {"ParticleEmitterBurst", 724},  {"ParticleEmitterDistance", 737}, {"ParticleEmitterSub", 736},
    {"ParticleUpdater", 726},       {"ParticleUpdaterDrag", 731},     {"ParticleUpdaterLights", 738},
    {"ParticleUpdaterSpinOverLife", 735}, {"Particles", 721}};
  for (const auto& [name, type] : classes) {
    ExpectError(std::string(name) + ".new()", kNotConstructible);
    Ok("assert(" + std::string(name) + ".ketype == " + std::to_string(type) + " and " + name + ".ketypestr == '" +
       name + "')");
  }
  Ok("assert(ps.type == 'Particles' and getmetatable(ps).__name == 'Particles' and ps == ps and ps.object ~= nil)");
}

TEST_F(ParticleScriptTest, EmitParametersClampConvertAndCopy)
{
  Ok("pp = ps.params\n"
     "pp.spreadAngle = 270; assert(pp.spreadAngle == 180)\n"
     "pp.inheritVelocity = -1; assert(pp.inheritVelocity == 0)\n"
     "pp.size = Range(-1, 2); assert(pp.size.a == 0 and pp.size.b == 2)\n"
     "pp.direction = Vec4(1, 0, 0, 5); assert(pp.direction == Vec3(1, 0, 0))\n"
     "pp.color1 = Vec3(1, 0, 0); local c = pp.color1; assert(c.r == 1 and c.g == 0 and c.a == 1)\n"
     "local s = pp.size; s.b = 9; assert(pp.size.b == 2)\n"
     "pp.shapeSize = Color(-1, 2, 3, 4); assert(pp.shapeSize == Vec3(0, 2, 3))");
  ExpectError("ps.params.direction = 3", "expected Vec3, Vec4 or Color");
  ExpectError("ps.params.color2 = 3", "expected Color, Vec4 or Vec3");
  ExpectError("ps.params.shapeOutward = 1", "boolean");
  ExpectError("ps.params.shape = 'Star'",
              "ParticleEmitterParams.shape: unknown shape 'Star' (Cone, Sphere, Box, Ring, Line)");
  Ok("assert(ps.params.shape == 'Cone')");
  p->params->shape = ParticleEmitterParams::Shape::Line;
  Ok("assert(ps.params.shape == 'Line')");
  // The shared record itself, not a copy.
  Ok("ps.params.shape = 'Box'");
  EXPECT_EQ(p->params->shape, ParticleEmitterParams::Shape::Box);
}

TEST_F(ParticleScriptTest, EmitterKindsAndTheirLimits)
{
  Ok("t = ps:AddEmitter('Time'); s = ps:AddEmitter('Sub'); d = ps:AddEmitter('Distance'); b = ps:AddEmitter('Burst')\n"
     "assert(getmetatable(t).__name == 'ParticleEmitterTime' and s.type == 'Sub' and t.type == 'Time')\n"
     "t.emitsPerSecond = Range(10, 20)\n"
     "assert(math.abs(t.delay.a - 0.05) < 1e-6 and math.abs(t.delay.b - 0.1) < 1e-6)\n"
     "t.delay = Range(0, 0.1); local r = t.emitsPerSecond\n"
     "assert(math.abs(r.a - 10) < 1e-4 and r.b == 0)\n"
     "t.emitsPerSecond = Range(0, 0); assert(t.delay.a == 0 and t.delay.b == 0)\n"
     "t.count = Rangei(-2, 3); assert(t.count.a == 0 and t.count.b == 3)\n"
     "s.generation = 12; assert(s.generation == 8); s.generation = -3; assert(s.generation == 0)\n"
     "s.trigger = 'Trail'; assert(s.trigger == 'Trail')\n"
     "d.perMeter = 5000; assert(d.perMeter == 1000)\n"
     "assert(ps:GetEmitter(1) == ps.emitters[1] and ps:GetEmitter(1) ~= ps:GetEmitter(2) and t ~= 5)\n"
     "t.params.shape = 'Box'; t.ownParams = true; b:Burst(); t:Restart()");
  ExpectError("s.generation = 1.5", "integer");
  ExpectError("s.generation = 2.0", "integer");
  ExpectError("s.trigger = 'Explode'", "ParticleEmitterSub.trigger: unknown trigger 'Explode' (Death, Bounce, Trail)");
  EXPECT_NE(Run("t.type = 'Burst'"), "");
  ASSERT_EQ(p->emitters.size(), 4u);
  EXPECT_EQ(p->emitters[0]->params->shape, ParticleEmitterParams::Shape::Box);
  EXPECT_TRUE(p->emitters[0]->ownParams);
  EXPECT_EQ(p->params->shape, ParticleEmitterParams::Shape::Cone) << "the emitter's own record, not the shared one";
  EXPECT_TRUE(static_cast<ParticleEmitterBurst&>(*p->emitters[3]).burstPending);
}

TEST_F(ParticleScriptTest, UpdaterKindsAndTheirLimits)
{
  Ok("dr = ps:AddUpdater('Drag'); li = ps:AddUpdater('ParticleUpdaterLights'); sz = ps:AddUpdater('SizeOverLife')\n"
     "ac = ps:AddUpdater('Acceleration'); dr2 = ps:AddUpdater('Drag')\n"
     "assert(dr.type == 'Drag' and getmetatable(li).__name == 'ParticleUpdaterLights')\n"
     "assert(ps:GetUpdater(1) == dr and ps.updaters[1] == dr and dr ~= dr2)\n"
     "dr.drag = -1; assert(dr.drag == 0)\n"
     "li.falloff = 100; assert(li.falloff == 16); li.falloff = 0; assert(math.abs(li.falloff - 0.1) < 1e-6)\n"
     "li.maxLights = 0; assert(li.maxLights == 1); li.maxLights = 1000; assert(li.maxLights == 64)\n"
     "li.selection = 'Brightest'; assert(li.selection == 'Brightest')\n"
     "ac.acceleration = Color(1, 2, 3, 4); assert(ac.acceleration == Vec3(1, 2, 3))\n"
     "local c = sz.curve; c:AddKey(Vec2(0.5, 0.5)); assert(sz.curve.keyCount == 2)\n"
     "sz.curve = c; assert(sz.curve.keyCount == 3)\n"
     "dr.active = false");
  ExpectError("li.maxLights = 2.0", "integer");
  ExpectError("li.selection = 'brightest'",
              "ParticleUpdaterLights.selection: unknown selection 'brightest' (Spread, Brightest)");
  ExpectError("ac.acceleration = 'up'", "expected Vec3, Vec4 or Color");
  EXPECT_EQ(static_cast<ParticleUpdaterLights&>(*p->updaters[1]).selection, ParticleUpdaterLights::Selection::Brightest);
  EXPECT_FALSE(p->updaters[0]->active);
  // A removed updater's handle keeps working.
  Ok("assert(ps:RemoveUpdater(dr) == true and ps:RemoveUpdater(dr) == false); dr.drag = 2; assert(dr.drag == 2)");
}

TEST_F(ParticleScriptTest, PropertiesClampAndNameTheirModes)
{
  const std::pair<const char*, const char*> refusals[] = {
    {"renderMode = 'sphere'", "Particles.renderMode: unknown mode 'sphere' (Sphere, Billboard, Cube, Stretched)"},
    {"blendMode = 'Add'", "Particles.blendMode: unknown mode 'Add' (Alpha, Additive, Premultiplied, Screen, Multiply)"},
    {"flipbookMode = 'Loop'", "Particles.flipbookMode: unknown mode 'Loop' (OverLife, Fps, Random)"},
    {"collisionMode = 'Slide'", "Particles.collisionMode: unknown mode 'Slide' (None, Bounce, Stick, Die)"},
    {"simulationMode = 'Both'", "Particles.simulationMode: unknown mode 'Both' (Client, Server)"},
    {"simulationSpace = 'Self'", "Particles.simulationSpace: unknown space 'Self' (World, Local)"},
    {"maxParticles = 'many'", "number"},
    {"renderMode = 1", "string"},
  };
  for (const auto& [code, text] : refusals) ExpectError(std::string("ps.") + code, text);
  Ok("assert(ps.renderMode == 'Sphere' and ps.collisionMode == 'None' and ps.simulationSpace == 'World')");

  const std::pair<const char*, const char*> cases[] = {
    {"renderMode = 'Cube'", "renderMode == 'Cube'"},
    {"blendMode = 'Screen'", "blendMode == 'Screen'"},
    {"flipbookColumns = 0", "flipbookColumns == 1"},
    {"flipbookColumns = 100", "flipbookColumns == 64"},
    {"flipbookRows = -7", "flipbookRows == 1"},
    {"flipbookFrames = -3", "flipbookFrames == 0"},
    {"flipbookFrames = 5000", "flipbookFrames == 4096"},
    {"flipbookFps = -1", "flipbookFps == 0"},
    {"maxParticles = 0", "maxParticles == 1"},
    {"maxParticles = 300000", "maxParticles == 262144"},
    {"bounceLoss = Range(-1, 2)", "bounceLoss.a == 0 and ps.bounceLoss.b == 1"},
    {"bounceLoss = Range(0.8, 0.25)", "bounceLoss.a > 0.79 and ps.bounceLoss.b == 0.25"},
    {"simulationSpeed = 12", "simulationSpeed == 10"},
    {"stretchMax = 0", "stretchMax == 1"},
    {"softDistance = 500", "softDistance == 100"},
    {"bounce = true", "collisionMode == 'Bounce'"},
    {"collisionMode = 'Die'", "bounce == false"},
    {"simulationMode = 'Server'", "simulationMode == 'Server'"},
    {"hitMinSpeed = -2", "hitMinSpeed == 0"},
  };
  for (const auto& [code, check] : cases) Ok(std::string("ps.") + code + "; assert(ps." + check + ")");

  // Setting the columns also brings a stored 0 rows into range.
  p->flipbookRows = 0;
  Ok("ps.flipbookColumns = 4");
  EXPECT_EQ(p->flipbookRows, 1);
  // Lowering the limit below the live count drops the particles beyond it.
  p->pool.Resize(100);
  uint32_t first = 0;
  p->pool.Allocate(50, first);
  Ok("ps.maxParticles = 10; assert(ps.particleCount <= 10)");
  EXPECT_LE(p->pool.count, 10u);
  Ok("ps:ClearParticles(); assert(ps.particleCount == 0)");
  // A stored value out of the list reads as the first name.
  p->renderMode = ParticleRenderMode(9);
  Ok("assert(ps.renderMode == 'Sphere')");
}

TEST_F(ParticleScriptTest, EmitterAndUpdaterLists)
{
  AddSystem("other", "other");
  Ok("assert(ps:AddEmitter('ParticleEmitterTime').type == 'Time')\n"
     "local types = Particles.GetEmitterTypes()\n"
     "assert(#types == 4 and types[1] == 'Time' and types[2] == 'Burst' and types[3] == 'Sub' and types[4] == 'Distance')\n"
     "assert(Particles.GetUpdaterTypes()[1] == 'SizeOverLife' and #Particles.GetUpdaterTypes() == 10)\n"
     "assert(ps:GetEmitter(0) == nil and ps:GetEmitter(2) == nil and ps:RemoveEmitter(0) == false)\n"
     "assert(ps:RemoveEmitter(other:AddEmitter('Burst')) == false)\n"
     "local list = ps.emitters; list[2] = 5; assert(ps.emitterCount == 1 and ps.emitters ~= list)");
  ExpectError("ps:AddEmitter('time')", "Unknown particle emitter type: time");
  ExpectError("ps:AddUpdater('drag')", "Unknown particle updater type: drag");
  ExpectError("ps:RemoveEmitter(1.0)", "Particles:RemoveEmitter expects an index or a ParticleEmitter");
  ExpectError("ps:RemoveEmitter(nil)", "Particles:RemoveEmitter expects an index or a ParticleEmitter");
  ExpectError("ps:RemoveUpdater('x')", "Particles:RemoveUpdater expects an index or a ParticleUpdater");
  ExpectError("ps:ApplyPreset('fire')", "Particles:ApplyPreset: unknown preset 'fire' (see Particles.GetPresets())");

  p->emitters.clear();
  Ok("a = ps:AddEmitter('Time'); b = ps:AddEmitter('Burst'); c = ps:AddEmitter('Sub')\n"
     "assert(ps:MoveEmitter(1, 3) and ps:GetEmitter(1) == b and ps:GetEmitter(2) == c and ps:GetEmitter(3) == a)\n"
     "assert(ps:MoveEmitter(3, 1) and ps:GetEmitter(1) == a and ps:GetEmitter(2) == b and ps:GetEmitter(3) == c)\n"
     "assert(ps:MoveEmitter(0, 1) == false and ps:MoveEmitter(1, 4) == false)\n"
     "assert(ps:MoveEmitter(3, 1) and ps:GetEmitter(1) == c and ps:GetEmitter(2) == a and ps:GetEmitter(3) == b)\n"
     "assert(ps:RemoveEmitter(a) == true and ps:RemoveEmitter(2) == true and ps.emitterCount == 1)");
  p->emitters.clear();
  Ok("for i = 1, 256 do ps:AddEmitter('Burst') end");
  ExpectError("ps:AddEmitter('Burst')", "Particles can hold at most 256 emitters");
  EXPECT_EQ(p->emitters.size(), 256u);

  Ok("ps:ApplyPreset('Sparks'); assert(ps.emitterCount > 0)\n"
     "local names = Particles.GetPresets(); assert(#names == 8 and names[1] == 'Fire')\n"
     "ps:Pause(); assert(ps.paused); ps:Play(); assert(not ps.paused)");
}

TEST_F(ParticleScriptTest, ADestroyedSystemRefusesAllButHitMinSpeed)
{
  Ok("local e = ps:AddEmitter('Time')");
  p->OnDestroy();
  for (const char* code : {"return ps.maxParticles", "ps.renderMode = 'Cube'", "return ps.params", "ps:Emit()",
                           "ps:EmitAt(Vec3(0, 0, 0))", "ps:OnHit(function() end)", "ps:ClearHitListeners()",
                           "ps:AddEmitter('Time')", "return ps.emitters", "ps:Restart()", "return ps.texture"})
    ExpectError(code, "Component is destroyed");
  Ok("ps.hitMinSpeed = 3; assert(ps.hitMinSpeed == 3)\n"
     "assert(#Particles.GetPresets() == 8)");
}

TEST_F(ParticleScriptTest, EmitCallsBuildTheirCommands)
{
  using C = ParticleEmitCommand;
  struct Case
  {
    const char* code;
    uint8_t kind;
    uint8_t flags;
    uint32_t count;
  };
  const Case cases[] = {
    {"ps:Emit()", C::kEmit, 0, 1},
    {"ps:Emit(0)", C::kEmit, 0, 0},
    {"ps:Emit(-5)", C::kEmit, 0, 0},
    {"ps:Emit(2.7)", C::kEmit, 0, 2},
    {"ps:Emit(1e6)", C::kEmit, 0, 262144},
    {"ps:Emit(1 << 40)", C::kEmit, 0, 262144},
    {"ps:Emit(0/0)", C::kEmit, 0, 0},
    {"ps:Emit({count = 4, speed = 3})", C::kEmit, C::HasSpeed, 4},
    {"ps:EmitAt(Vec3(1, 2, 3), 4)", C::kEmit, C::HasPosition, 4},
    {"ps:EmitAt(Vec3(1, 2, 3), Vec3(0, 0, 1))", C::kEmit, C::HasPosition | C::HasDirection, 1},
    {"ps:EmitAt(Vec3(1, 2, 3), Vec3(0, 0, 1), 7)", C::kEmit, C::HasPosition | C::HasDirection, 7},
    {"ps:EmitAt(Color(1, 2, 3, 4), {size = Range(1, 2), lifetime = 3})", C::kEmit,
     C::HasPosition | C::HasSize | C::HasLifetime, 1},
    {"ps:EmitAlong(Vec3(0, 0, 0), Vec3(2.5, 0, 0))", C::kAlong, C::HasPosition, 25},
    {"ps:EmitAlong(Vec3(0, 0, 0), Vec3(10, 0, 0), 0.04)", C::kAlong, C::HasPosition, 0},
    {"ps:EmitAlong(Vec3(0, 0, 0), Vec3(10, 0, 0), -3)", C::kAlong, C::HasPosition, 0},
    {"ps:EmitAlong(Vec3(0, 0, 0), Vec3(10, 0, 0), {count = 3, perMeter = 100})", C::kAlong, C::HasPosition, 3},
    {"ps:EmitAlong(Vec3(0, 0, 0), Vec3(1e30, 0, 0), 1e300)", C::kAlong, C::HasPosition, 262144},
    {"ps:EmitAlong(Vec3(-3e38, 0, 0), Vec3(3e38, 0, 0), 1)", C::kAlong, C::HasPosition, 262144},
  };
  for (const Case& c : cases) {
    const C q = Queued(c.code);
    EXPECT_EQ(q.kind, c.kind) << c.code;
    EXPECT_EQ(q.flags, c.flags) << c.code;
    EXPECT_EQ(q.count, c.count) << c.code;
    EXPECT_EQ(q.emitterIndex, -1) << c.code;
  }

  C q = Queued("ps:EmitAt(Vec3(1, 2, 3), Vec3(0, 0, 1), {dir = Vec4(1, 0, 0, 9), count = 3})");
  EXPECT_EQ(q.position, TVector3<float>(1, 2, 3));
  EXPECT_EQ(q.direction, TVector3<float>(1, 0, 0)) << "the options' dir wins";
  EXPECT_EQ(q.count, 3u);
  q = Queued("ps:EmitAt(Vec3(0, 0, 0), {color = Color(1, 0, 0, 0.5), speed = Range(2, 4)})");
  EXPECT_EQ(q.flags, C::HasPosition | C::HasColors | C::HasSpeed);
  EXPECT_EQ(q.color, Colorf(1, 0, 0, 0.5f));
  EXPECT_EQ(q.color2, q.color);
  EXPECT_EQ(q.speed.a, 2);
  EXPECT_EQ(q.speed.b, 4);
  q = Queued("ps:EmitAt(Vec3(0, 0, 0), {color = Vec3(0, 1, 0), color2 = Color(0, 0, 1, 1)})");
  EXPECT_EQ(q.color, Colorf(0, 1, 0, 1));
  EXPECT_EQ(q.color2, Colorf(0, 0, 1, 1));
  q = Queued("ps:EmitAt(Vec3(0, 0, 0), {color2 = Color(0, 0, 1, 1)})");
  EXPECT_EQ(q.flags, C::HasPosition) << "color2 alone sets no colour";
  EXPECT_EQ(q.color2, Colorf());
  q = Queued("ps:EmitAlong(Vec3(1, 0, 0), Vec3(1, 0, 4), {travelTime = -1})");
  EXPECT_EQ(q.travelTime, 0);
  EXPECT_EQ(q.endPosition, TVector3<float>(1, 0, 4));
  EXPECT_EQ(q.count, 40u);
  EXPECT_EQ(Queued("ps:EmitAlong(Vec3(0, 0, 0), Vec3(1, 0, 0), {travelTime = 0.25})").travelTime, 0.25f);

  Ok("tm = ps:AddEmitter('Time'); bu = ps:AddEmitter('Burst')");
  q = Queued("ps:BurstAt(Vec3(1, 1, 1), 2)");
  EXPECT_EQ(q.kind, C::kBurst);
  EXPECT_EQ(q.count, 0u);
  EXPECT_EQ(q.emitterIndex, 1);
  EXPECT_EQ(Queued("ps:BurstAt(Vec3(1, 1, 1), Vec3(0, 1, 0), bu)").emitterIndex, 1);
  EXPECT_EQ(Queued("ps:BurstAt(Vec3(1, 1, 1), {emitter = 2.9, speed = 1})").emitterIndex, 1);
  EXPECT_EQ(Queued("ps:BurstAt(Vec3(1, 1, 1))").emitterIndex, -1);

  AddSystem("other", "other");
  const std::pair<const char*, const char*> refusals[] = {
    {"ps:Emit('x')", "Particles:Emit: count must be a number"},
    {"ps:EmitAt(Vec3(0, 0, 0), {count = '2'})", "Particles:EmitAt: count must be a number"},
    {"ps:EmitAt(Vec3(0, 0, 0), {speed = 'fast'})", "Particles:EmitAt: speed must be a number or a Range"},
    {"ps:Emit({lifetime = Vec3(1, 1, 1)})", "Particles:Emit: lifetime must be a number or a Range"},
    {"ps:EmitAt(Vec3(0, 0, 0), {dir = 1})", "Particles:EmitAt: dir must be a Vec3"},
    {"ps:EmitAt(Vec3(0, 0, 0), {color = 'red'})", "Particles:EmitAt: color must be a Color"},
    {"ps:EmitAt(Vec3(0, 0, 0), {color = Vec3(1, 1, 1), color2 = 2})", "Particles:EmitAt: color2 must be a Color"},
    {"ps:EmitAt(5)", "expected Vec3, Vec4 or Color"},
    {"ps:EmitAlong(Vec3(0, 0, 0), 'b')", "expected Vec3, Vec4 or Color"},
    {"ps:BurstAt(Vec3(0, 0, 0), other:AddEmitter('Burst'))",
     "Particles:BurstAt: the emitter is not a Burst emitter of this component"},
    {"ps:BurstAt(Vec3(0, 0, 0), 1)", "Particles:BurstAt: the emitter is not a Burst emitter of this component"},
    {"ps:BurstAt(Vec3(0, 0, 0), 3)", "Particles:BurstAt: the emitter is not a Burst emitter of this component"},
    {"ps:BurstAt(Vec3(0, 0, 0), nil)", "Particles:BurstAt: emitter must be an index or a ParticleEmitter"},
    {"ps:BurstAt(Vec3(0, 0, 0), {emitter = 'x'})", "Particles:BurstAt: emitter must be an index or a ParticleEmitter"},
    {"ps:EmitAlong(Vec3(0, 0, 0), Vec3(1, 0, 0), 'x')",
     "Particles:EmitAlong: the third argument must be perMeter or an options table"},
    {"ps:EmitAlong(Vec3(0, 0, 0), Vec3(1, 0, 0), {perMeter = 'x'})", "Particles:EmitAlong: perMeter must be a number"},
    {"ps:EmitAlong(Vec3(0, 0, 0), Vec3(1, 0, 0), {travelTime = true})",
     "Particles:EmitAlong: travelTime must be a number"},
  };
  p->queuedEmits.clear();
  for (const auto& [code, text] : refusals) ExpectError(code, text);
  EXPECT_TRUE(p->queuedEmits.empty()) << "a refused call queues nothing";
  // Numbers that are not finite add no text of their own: the queue refuses the command.
  Ok("ps:EmitAt(Vec3(0/0, 0, 0), 3); ps:Emit({speed = math.huge}); ps:EmitAt(Vec3(0, 0, 0), {color = Color(1/0, 0, 0, 1)})");
  EXPECT_TRUE(p->queuedEmits.empty());
  // The options table is read raw: its metatable runs no code.
  EXPECT_EQ(Queued("ps:Emit(setmetatable({}, {__index = function() error('boom') end}))").count, 1u);
}

TEST_F(ParticleScriptTest, TextureTakesTexturesAndImages)
{
  const auto files = GetDefaultLuaScriptSource();
  InstallAssetServices();
  SetDefaultLuaScriptSource(files);
  Assets::Get().RemoveAllSources();
  std::string root = (fs::temp_directory_path() / "ke-particle-texture-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(root.data()));
  for (const char* name : {"rock.png", "boom.ogg"}) std::ofstream(root + "/" + name) << "not really one";
  AssetSource* source = Assets::Get().AddSource(root, "Plexa-Client", false, true, false, true);
  ASSERT_TRUE(source);
  AssetPtr rock = source->FindAssetByRelPath("rock.png");
  AssetPtr boom = source->FindAssetByRelPath("boom.ogg");
  ASSERT_TRUE(rock && boom);
  lb::Push(L, rock);
  lua_setglobal(L, "rock");
  lb::Push(L, boom);
  lua_setglobal(L, "boom");

  Ok("ps.texture = rock");
  ASSERT_TRUE(p->texture.mAsset);
  EXPECT_EQ(p->texture.mAsset->mType, 901);
  EXPECT_EQ(p->texture.mAsset->mRelPath, "rock.png.keTexture");
  Ok("assert(ps.texture ~= nil and ps.texture ~= rock)");
  const Guid kept = p->texture.mId;
  for (const char* value : {"boom", "5", "'rock.png'", "Vec3(1, 1, 1)"})
    ExpectError(std::string("ps.texture = ") + value, "Particles.texture expects a Texture or Image asset, or nil");
  EXPECT_EQ(p->texture.mId, kept) << "a refusal keeps the link";
  Ok("ps.texture = nil; assert(ps.texture == nil)");
  EXPECT_EQ(p->texture.mId, Guid());
  EXPECT_EQ(p->texture.mType, 901);

  lua_pushnil(L);
  lua_setglobal(L, "rock");
  lua_pushnil(L);
  lua_setglobal(L, "boom");
  lua_gc(L, LUA_GCCOLLECT, 0);
  p->texture = AssetLink();
  rock.reset();
  boom.reset();
  Assets::Get().RemoveAllSources();
  Lua::SetAssetArgServices({});
  std::error_code ec;
  fs::remove_all(root, ec);
}

// A script's emit call on the server reaches the clients through the particle sync: the
// command itself for a client-simulated system, the births for a server-simulated one.
TEST_F(ParticleScriptTest, AServerCallReachesTheSyncMessage)
{
  ScenePtr client = MakeScene("ClientScene");
  ParticleSyncWriter writer;
  p->mUid = Guid::Generate();
  scene->RegisterComponentUid(p);
  auto authority = AddSystem("authority", "authority");
  authority->mUid = Guid::Generate();
  authority->simulationMode = Particles::SimulationMode::Server;
  scene->RegisterComponentUid(authority);
  const float step = 1.0f / 60.0f;
  auto frame = [&](bool clientSteps) {
    scene->UpdateParticles(step);
    XFile m;
    if (writer.BuildChanges(*scene, m)) client->ApplyRemoteParticles(m);
    if (clientSteps) client->UpdateParticles(step);
  };
  auto remote = [&](const Particles& s) -> Particles* {
    auto it = client->GetRemoteParticles().find(s.GetUid());
    return it == client->GetRemoteParticles().end() ? nullptr : it->second.system.get();
  };
  frame(true);
  ASSERT_TRUE(remote(*p) && remote(*authority));

  Ok("ps.params.lifetime = Range(50, 50); authority.params.lifetime = Range(50, 50)\n"
     "ps:EmitAt(Vec3(1, 2, 3), Vec3(0, 1, 0), {count = 7, color = Color(1, 0, 1, 1)})\n"
     "authority:EmitAt(Vec3(1, 2, 3), 4)");
  frame(false);
  Particles* local = remote(*p);
  ASSERT_TRUE(local);
  ASSERT_EQ(local->queuedEmits.size(), 1u);
  const ParticleEmitCommand& c = local->queuedEmits.front();
  EXPECT_EQ(c.count, 7u);
  EXPECT_EQ(c.position, TVector3<float>(1, 2, 3));
  EXPECT_EQ(c.direction, TVector3<float>(0, 1, 0));
  EXPECT_EQ(c.color, Colorf(1, 0, 1, 1));
  EXPECT_EQ(c.flags, ParticleEmitCommand::HasPosition | ParticleEmitCommand::HasDirection |
                       ParticleEmitCommand::HasColors);
  client->UpdateParticles(step);
  EXPECT_EQ(local->pool.count, 7u);
  frame(true);
  EXPECT_EQ(remote(*authority)->pool.count, 4u) << "replayed from the server's births";
}

// Listeners need the scene's own Lua state: the dispatch and the destroy hook use it.
class ParticleListenerTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    EnsureSceneTypes();
    KETypeFillLuaHandlers();
  }
  void SetUp() override
  {
    std::string tmpl = (fs::temp_directory_path() / "ke-particle-listeners-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    mRoot = tmpl;
    fs::copy(std::string(KE_SOURCE_ROOT) + "/Data/ScriptSys", mRoot + "/ScriptSys", fs::copy_options::recursive);
    fs::create_directories(mRoot + "/Plexa");
    ASSERT_TRUE(lua.OpenLua(FilePath(mRoot + "/Plexa"), FilePath(mRoot + "/ScriptSys")));
    ASSERT_TRUE(lua.InitLua());
    RegisterSceneScriptClasses(lua.GetL());
    scene = ScenePtr(new Scene("ClientScene", &lua, nullptr, false, nullptr));
    auto o = scene->CreateObject(nullptr, "fountain");
    p = std::static_pointer_cast<Particles>(o->AddParticles());
    scene->AttachComponent(p.get());
    scene->RegisterComponentUid(p);
    p->PushToLua(lua.GetL());
    lua_setglobal(lua.GetL(), "ps");
    Run("calls = {}; uid = '" + p->GetUidText() + "'");
  }
  void TearDown() override
  {
    p.reset();
    scene.reset();
    lua.CloseLua();
    std::error_code ec;
    fs::remove_all(mRoot, ec);
  }
  std::string Error(const std::string& code)
  {
    std::string err;
    lua.DoScript(code, err);
    return err;
  }
  void Run(const std::string& code) { EXPECT_EQ(Error(code), "") << code; }

  std::string mRoot;
  LuaState lua{false, nullptr};
  ScenePtr scene;
  std::shared_ptr<Particles> p;
};

TEST_F(ParticleListenerTest, IdsCountOnAndRemovalKeepsTheFlagUntilTheNextHitStep)
{
  Run("a = ps:OnHit(function() end); b = ps:OnHit(function() end); assert(a == 1 and b == 2)\n"
      "assert(type(__ParticleHitListeners[uid][2]) == 'function')\n"
      "ps:ClearHitListeners(); assert(__ParticleHitListeners[uid] == nil)");
  EXPECT_FALSE(p->hitListenersOn);
  Run("c = ps:OnHit(function(h) calls[#calls + 1] = #h end); assert(c == 3)");
  EXPECT_TRUE(p->hitListenersOn);
  Run("assert(ps:OnDeath(function() end) == 1)");
  EXPECT_TRUE(p->deathListenersOn);

  p->pendingHits.resize(2);
  scene->DispatchParticleEvents();
  Run("assert(#calls == 1 and calls[1] == 2)");
  EXPECT_TRUE(p->hitListenersOn);

  Run("ps:RemoveHitListener(3); ps:RemoveHitListener(99); ps:RemoveDeathListener(7)");
  EXPECT_TRUE(p->hitListenersOn) << "removal leaves the flag to the dispatch";
  p->pendingHits.resize(1);
  scene->DispatchParticleEvents();
  EXPECT_FALSE(p->hitListenersOn);
  EXPECT_TRUE(p->pendingHits.empty());
  Run("assert(#calls == 1)");

  for (const char* code : {"ps:OnHit(nil)", "ps:OnHit(5)"})
    EXPECT_NE(Error(code).find("Particles:OnHit expects a function"), std::string::npos) << code;
  EXPECT_NE(Error("ps:OnDeath({})").find("Particles:OnDeath expects a function"), std::string::npos);
  EXPECT_NE(Error("ps:RemoveHitListener(1.5)"), "");
  Run("assert(ps:OnHit(function() end) == 4)");
}

TEST_F(ParticleListenerTest, DeathsComeBeforeHitsAndTheDestroyHookClearsBoth)
{
  Run("ps:OnDeath(function(d, s) calls[#calls + 1] = 'death ' .. d[1].reason .. ' ' .. d[1].generation\n"
      "  assert(s == ps) end)\n"
      "ps:OnHit(function(h) calls[#calls + 1] = 'hit ' .. tostring(h[1].died) end)");
  ParticleDeath death;
  death.reason = ParticleDeath::kHit;
  death.generation = 2;
  p->pendingDeaths = {death};
  ParticleHit hit;
  hit.died = true;
  p->pendingHits = {hit};
  scene->DispatchParticleEvents();
  Run("assert(#calls == 2 and calls[1] == 'death Hit 2' and calls[2] == 'hit true')");

  Run("other = {}; __ParticleHitListeners.other = other");
  ASSERT_TRUE(scene->RemoveComponent(p.get()));
  Run("assert(__ParticleHitListeners[uid] == nil and __ParticleDeathListeners[uid] == nil)\n"
      "assert(__ParticleHitListeners.other == other)");
}

TEST_F(ParticleListenerTest, OverwrittenGlobalsCountAsNoListeners)
{
  Run("ps:OnHit(function() calls[#calls + 1] = 'old' end)\n"
      "__ParticleHitListeners = 5; __ParticleDeathListeners = 'x'");
  // Every member that reads the tables, the dispatch and the destroy hook see no listeners.
  Run("ps:RemoveHitListener(1); ps:RemoveDeathListener(1); ps:ClearHitListeners(); ps:ClearDeathListeners()");
  EXPECT_FALSE(p->hitListenersOn);
  p->hitListenersOn = p->deathListenersOn = true;
  p->pendingHits.resize(1);
  p->pendingDeaths.resize(1);
  scene->DispatchParticleEvents();
  EXPECT_FALSE(p->hitListenersOn);
  EXPECT_FALSE(p->deathListenersOn);
  Run("assert(#calls == 0 and __ParticleHitListeners == 5)");

  // A registration replaces the value with a table, warning once per state and name.
  ke::test::LogCapture log;
  Run("assert(ps:OnHit(function() end) == 2 and type(__ParticleHitListeners) == 'table')\n"
      "__ParticleHitListeners = false; ps:OnHit(function() end); ps:OnDeath(function() end)\n"
      "__ParticleHitListeners[uid] = 'not a table'; assert(ps:OnHit(function() end) == 4)\n"
      "assert(type(__ParticleHitListeners[uid][4]) == 'function')");
  size_t warnings = 0;
  for (const std::string& line : log.Texts()) warnings += line.find("listener table; it is replaced") != std::string::npos;
  EXPECT_EQ(warnings, 2u);

  // Metamethods on the tables run no code from the members.
  Run("local boom = {__index = function() error('boom') end, __newindex = function() error('boom') end}\n"
      "__ParticleHitListeners = setmetatable({}, boom)\n"
      "assert(ps:OnHit(function() calls[#calls + 1] = 'new' end) == 5)\n"
      "assert(type(rawget(__ParticleHitListeners, uid)) == 'table')\n"
      "ps:RemoveHitListener(1)");
  p->pendingHits.resize(1);
  scene->DispatchParticleEvents();
  Run("assert(#calls == 1 and calls[1] == 'new')");
  ASSERT_TRUE(scene->RemoveComponent(p.get()));
  Run("assert(rawget(__ParticleHitListeners, uid) == nil)");
}

} // namespace
} // namespace ke::scene::test
