// The particle stage's hand-over of recorded deaths and hits to script listeners in the
// scene's Lua state (with the shipped safe-call handler): the event tables, deaths before
// hits, collection turned off where nobody listens, a listener that removes its system or
// raises, and a scene without a live state.
#include "ScriptApiTestUtil.h"

#include "Core/File/FilePath.h"

#include <filesystem>
#include <stdlib.h>
#include <gtest/gtest.h>

namespace ke::scene::test {
namespace {

namespace fs = std::filesystem;

class ParticleEventsTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    EnsureSceneTypes();
    KETypeFillLuaHandlers();
  }
  void SetUp() override
  {
    // mkdtemp replaces the trailing X's in place, so the template must be a writable string. Each
    // test gets a directory of its own, and parallel runs do not collide.
    std::string tmpl = (fs::temp_directory_path() / "ke-particle-events-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    mRoot = tmpl;
    fs::copy(std::string(KE_SOURCE_ROOT) + "/Data/ScriptSys", mRoot + "/ScriptSys", fs::copy_options::recursive);
    fs::create_directories(mRoot + "/Plexa");
    // The order matters: the state is opened and initialised before the classes are registered,
    // and both come before any script runs.
    ASSERT_TRUE(lua.OpenLua(FilePath(mRoot + "/Plexa"), FilePath(mRoot + "/ScriptSys")));
    ASSERT_TRUE(lua.InitLua());
    RegisterSceneScriptClasses(lua.GetL());
    // Callbacks.error receives what the safe-call handler reports, so a test can read a listener's
    // error from the reported table.
    Run("calls = {}; reported = {}; Callbacks = Callbacks or {}; "
        "Callbacks.error = function(msg) reported[#reported + 1] = msg end");
    scene = ScenePtr(new Scene("ClientScene", &lua, nullptr, false, nullptr));
  }
  void TearDown() override
  {
    // The scene holds a pointer to the Lua state, so it has to go before the state is closed.
    scene.reset();
    lua.CloseLua();
    std::error_code ec;
    // The overload with an error code does not throw, so a failed clean-up of the directory does
    // not fail the test.
    fs::remove_all(mRoot, ec);
  }

  std::shared_ptr<Particles> AddSystem(const char* name)
  {
    auto o = scene->CreateObject(nullptr, name);
    auto p = std::static_pointer_cast<Particles>(o->AddParticles());
    // AddParticles leaves the component unattached, so this step, normally the scene's, is done by
    // hand.
    scene->AttachComponent(p.get());
    scene->RegisterComponentUid(p);
    return p;
  }
  void Run(const std::string& code)
  {
    std::string err;
    lua.DoScript(code, err);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(err, "") << code;
  }
  bool Check(const std::string& condition)
  {
    std::string err;
    lua.DoScript("assert(" + condition + ")", err);
    EXPECT_EQ(err, "") << condition;
    return err.empty();
  }
  // Registers `body` (a function of events and system) as listener `id` of the system.
  void Listen(const char* kind, const Particles& p, int id, const std::string& body)
  {
    // The listeners sit in a global table per kind, keyed first by the system's id as text and
    // then by the listener id. Existing tables are reused, so several calls add listeners side by
    // side.
    Run("local t = " + std::string(kind) + " or {}; " + kind + " = t; local k = '" + p.GetUidText() +
        "'; t[k] = t[k] or {}; t[k][" + std::to_string(id) + "] = " + body);
  }

  std::string mRoot;
  LuaState lua{false, nullptr};
  ScenePtr scene;
};

ParticleDeath Death(float x, uint8_t reason)
{
  ParticleDeath d;
  d.position = {x, 0, 0};
  d.velocity = {0, -2, 0};
  // The fractions here are exact in binary, so the Lua checks can compare with == after the
  // conversion from float to Lua's number.
  d.size = 0.5f;
  d.age = 1.5f;
  d.lifetime = 2;
  d.generation = 3;
  d.reason = reason;
  return d;
}

TEST_F(ParticleEventsTest, DeathsThenHitsReachTheirListenersAsTables)
{
  auto p = AddSystem("emitter");
  auto target = scene->CreateObject(nullptr, "target");
  p->deathListenersOn = p->hitListenersOn = true;
  p->pendingDeaths = {Death(1, ParticleDeath::kLifetime), Death(2, ParticleDeath::kHit)};
  ParticleHit surface;
  surface.position = {4, 0, 0};
  surface.normal = {0, 1, 0};
  surface.velocity = {0, -3, 0};
  surface.hasSurface = true;
  surface.surfaceColor = {0.25f, 0.5f, 1, 1};
  surface.material = "stone";
  surface.object = target;
  surface.died = true;
  // The copy keeps its colour, material and object and only loses the flag. The event table must
  // therefore leave all three out because of hasSurface, not because they are empty.
  ParticleHit bare = surface;
  bare.hasSurface = false;
  ParticleHit emptyMaterial = surface;
  emptyMaterial.material.clear();
  emptyMaterial.object = nullptr;
  p->pendingHits = {surface, bare, emptyMaterial};

  Listen("__ParticleDeathListeners", *p, 1, "function(d, s) calls[#calls + 1] = 'death'; deaths = d; sys = s end");
  Listen("__ParticleHitListeners", *p, 1, "function(h, s) calls[#calls + 1] = 'hit'; hits = h end");
  // Lua compares tables by identity, so this shows that both listeners get the same table and that
  // listener 1 ran first.
  Listen("__ParticleHitListeners", *p, 2, "function(h, s) calls[#calls + 1] = 'hit2'; assert(h == hits) end");
  scene->UpdateParticles(0.016f);

  Check("#calls == 3 and calls[1] == 'death' and calls[2] == 'hit' and calls[3] == 'hit2'");
  Check("#deaths == 2 and deaths[1].pos.x == 1 and deaths[1].reason == 'Lifetime' and deaths[2].reason == 'Hit'");
  // Lua treats 3 and 3.0 as equal, so the integer type needs a check of its own.
  Check("math.type(deaths[1].generation) == 'integer' and deaths[1].generation == 3 and deaths[1].size == 0.5");
  Check("deaths[1].velocity.y == -2 and deaths[1].age == 1.5 and deaths[1].lifetime == 2 and deaths[1].color.r == 1");
  Check("sys ~= nil");
  // A velocity of (0, -3, 0) onto a surface with normal (0, 1, 0) gives an impact speed of 3:
  // positive, although the object moves down.
  Check("#hits == 3 and hits[1].impactSpeed == 3 and hits[1].died == true and hits[1].normal.y == 1");
  Check("hits[1].material == 'stone' and hits[1].object ~= nil and hits[1].surfaceColor.g == 0.5");
  Check("hits[2].surfaceColor == nil and hits[2].material == nil and hits[2].object == nil");
  Check("hits[3].surfaceColor ~= nil and hits[3].material == nil and hits[3].object == nil");
  EXPECT_TRUE(p->pendingDeaths.empty());
  EXPECT_TRUE(p->pendingHits.empty());
  EXPECT_TRUE(p->deathListenersOn && p->hitListenersOn) << "listeners exist: collection stays on";

  // Nothing recorded: no call.
  scene->DispatchParticleEvents();
  Check("#calls == 3");
}

TEST_F(ParticleEventsTest, AKindNobodyListensToStopsCollecting)
{
  auto p = AddSystem("a");
  p->deathListenersOn = p->hitListenersOn = true;
  p->pendingDeaths = {Death(1, ParticleDeath::kLifetime)};
  p->pendingHits.resize(2);
  Listen("__ParticleDeathListeners", *p, 1, "function(d) calls[#calls + 1] = #d end");
  // A listener of another system, and a value that is no function, are not this one's.
  Run("__ParticleHitListeners = { other = { function() calls[#calls + 1] = 'wrong' end } }");
  Listen("__ParticleHitListeners", *p, 1, "'not a function'");
  scene->DispatchParticleEvents();
  Check("#calls == 1 and calls[1] == 1");
  EXPECT_TRUE(p->deathListenersOn);
  // Without a usable listener the flag goes off, so the simulation need not record this kind any
  // more, and the hits already recorded are dropped rather than kept waiting.
  EXPECT_FALSE(p->hitListenersOn);
  EXPECT_TRUE(p->pendingHits.empty());

  p->pendingDeaths = {Death(1, ParticleDeath::kLifetime)};
  // A missing global table must count as no listeners and not raise an error when it is indexed.
  Run("__ParticleDeathListeners = nil");
  scene->DispatchParticleEvents();
  EXPECT_FALSE(p->deathListenersOn);
  EXPECT_TRUE(p->pendingDeaths.empty());
}

TEST_F(ParticleEventsTest, ARaisingListenerIsReportedAndARemovedSystemGetsNoMoreCalls)
{
  auto a = AddSystem("a");
  auto b = AddSystem("b");
  for (auto& p : {a, b}) p->pendingDeaths = {Death(1, ParticleDeath::kLifetime)};
  a->pendingHits.resize(1);
  // lua_pushcfunction takes a plain function pointer, so the lambda cannot capture anything;
  // static variables carry the scene and the victim into it.
  static Scene* gScene;
  static Component* gVictim;
  gScene = scene.get();
  gVictim = a.get();
  lua_pushcfunction(lua.GetL(), [](lua_State*) {
    gScene->RemoveComponent(gVictim);
    return 0;
  });
  lua_setglobal(lua.GetL(), "removeA");
  // The first listener removes its own system in the middle of the dispatch. Its second listener
  // and its hits must then be skipped, while b is still served.
  Listen("__ParticleDeathListeners", *a, 1, "function() calls[#calls + 1] = 'a1'; removeA() end");
  Listen("__ParticleDeathListeners", *a, 2, "function() calls[#calls + 1] = 'a2' end");
  Listen("__ParticleHitListeners", *a, 1, "function() calls[#calls + 1] = 'a-hit' end");
  // The error ends only this listener's call: b's second listener still runs.
  Listen("__ParticleDeathListeners", *b, 1, "function() calls[#calls + 1] = 'b1'; error('b1 failed') end");
  Listen("__ParticleDeathListeners", *b, 2, "function() calls[#calls + 1] = 'b2' end");
  scene->DispatchParticleEvents();
  Check("#calls == 3");
  // The order between the two systems is not fixed, so both are accepted. Within one system the
  // listeners run by their id.
  Check("(calls[1] == 'a1' and calls[2] == 'b1' and calls[3] == 'b2') or "
        "(calls[1] == 'b1' and calls[2] == 'b2' and calls[3] == 'a1')");
  // The fourth argument turns patterns off, so the text is searched literally.
  Check("#reported == 1 and reported[1]:find('b1 failed', 1, true) ~= nil");
  EXPECT_EQ(a->pendingHits.size(), 1u) << "a left the scene before its hits";
}

TEST_F(ParticleEventsTest, WithoutALiveLuaStateNothingIsDispatched)
{
  ScenePtr bare = MakeScene("ClientScene");
  auto o = bare->CreateObject(nullptr, "a");
  auto p = std::static_pointer_cast<Particles>(o->AddParticles());
  bare->AttachComponent(p.get());
  bare->RegisterComponentUid(p);
  p->hitListenersOn = true;
  p->pendingHits.resize(1);
  bare->DispatchParticleEvents();
  // With no Lua state there is no way to tell whether anyone listens, so neither the flag nor the
  // recorded hits are touched, unlike the case of a live state without listeners.
  EXPECT_TRUE(p->hitListenersOn);
  EXPECT_EQ(p->pendingHits.size(), 1u);
}

TEST(ParticleUidTextTest, FollowsARemappedId)
{
  Particles p;
  p.mUid = Guid(1, 2);
  const std::string first = p.GetUidText();
  EXPECT_EQ(first, Guid(1, 2).ToString());
  p.mUid = Guid(3, 4);
  // The text is the key under which listeners are found, so it must follow mUid when a loader or
  // clone gives the component another id; a text kept from the first call would miss them.
  EXPECT_EQ(p.GetUidText(), Guid(3, 4).ToString());
}

} // namespace
} // namespace ke::scene::test
