// The script class "Scene": overloads, lookups, moves, clones, prefab members and the
// physics simulation properties, through a real Lua state.
#include "ScriptApiTestUtil.h"

#include "Core/Script/LuaSandbox.h"

#include "Core/Asset/Assets.h"
#include "Core/Log/Log.h"
#include "Scene/Components.h"
#include "game_core/Vehicles/KmPhysSimControls.h"
#include "kmRendScene/TStopwatch.h"

#include <cmath>
#include <filesystem>
#include <fstream>

namespace ke::scene::test {
namespace {

namespace fs = std::filesystem;
using Ref = Object::Ref;

// Each test gets a new scene, made with the fixture, and reaches it from Lua through the global
// "Scene". The helpers pass objects both ways: SetObject and Make publish one as a global, and
// EvalObject brings a script's result back to C++.
class SceneLuaTest : public ScriptApiTest
{
protected:
  void SetUp() override
  {
    // The base set-up runs first, because publishing the scene needs the script environment it
    // prepares.
    ScriptApiTest::SetUp();
    SetGlobalScene(*scene);
  }
  void TearDown() override { scene->ForceDestroyAllObjects(); }
  void SetObject(const char* name, const Ref& o)
  {
    lb::Push(L, o);
    lua_setglobal(L, name);
  }
  // The object a chunk returns; null for nil (the error is reported).
  Ref EvalObject(const std::string& code)
  {
    // The text is prefixed with "return", so it must be an expression and not a statement.
    lb::ProtectedResult r = lb::RunText(L, "return " + code, "=test", {});
    EXPECT_TRUE(r.Valid()) << code << ": " << r.ErrorMessage();
    // An error, no result and nil all end as a null reference. Only the error also fails the test,
    // so a caller that needs an object has to check the reference itself.
    if (!r.Valid() || r.Count() < 1 || lua_isnil(L, r.Index())) return nullptr;
    return lb::Get<Ref>(L, r.Index());
  }
  // The object and the Lua global share the name, so it should also be a plain Lua identifier. A
  // null parent puts the object directly below the root.
  Ref Make(const char* name, Object* parent = nullptr)
  {
    Ref o = scene->CreateObject(parent, name);
    SetObject(name, o);
    return o;
  }
  // A destroyed object in global "Dead".
  void MakeDead()
  {
    Ref dead = scene->CreateObject(nullptr, "Dead");
    SetObject("Dead", dead);
    // The global still refers to the object after this, which is how scripts come to hold a stale
    // reference; calls with it are expected to fail with a message rather than crash.
    scene->DestroyObject(dead.get());
  }
  ScenePtr scene = MakeScene();
};

// The documentation is compared with the actual binding first, and then spot-checked by position
// and text. The fixed indices mean that inserting a function or property before them requires
// changing this test.
TEST_F(SceneLuaTest, DocumentationMatchesTheBinding)
{
  EXPECT_EQ(CheckBindingDocs(L), std::vector<std::string>{});
  const auto& classes = LuaDocClass::ClassList();
  auto it = std::find_if(classes.begin(), classes.end(), [](const LuaDocClass& c) { return c.name == "Scene"; });
  ASSERT_NE(it, classes.end());
  ASSERT_EQ(it->properties.size(), 3u);
  EXPECT_EQ(it->properties[2].definition, "gravity : float");
  ASSERT_GE(it->functions.size(), 8u);
  EXPECT_EQ(it->functions[5].name, "CreateObject");
  EXPECT_EQ(it->functions[7].params.size(), 3u);
  // Texts a script author reads in the documentation, with the diagnostic tables in their
  // documented places: after GetAllObjects, after MakeNameValid, and last.
  const auto at = [&](const char* name) {
    // This gives the end iterator for an unknown name, so the result has to be checked before it
    // is used.
    return std::find_if(it->functions.begin(), it->functions.end(), [&](const LuaDocFunction& f) { return f.name == name; });
  };
  const struct
  {
    // Each row names a function, the one that must stand directly before it, its return type and
    // the start of its description. An empty return type stands for an empty list, not for a list
    // with an empty string.
    const char* name;
    const char* after;
    const char* returns;
    const char* startsWith;
  } docs[] = {
      {"DestroyObject", "CreateObject", "", "Destroys object from the scene. An object already being destroyed is left"},
      {"GetPointLights", "GetAllObjects", "table[]", "Returns the PointLight components active in the hierarchy as {"},
      {"GetParticleStats", "GetPointLights", "table", "Particle counts in this scene: {systems, remoteSystems,"},
      {"GetParticleSystems", "GetParticleStats", "table[]", "The Particles components active in the hierarchy as {"},
      {"GetMissingAssetRefs", "GetParticleSystems", "table[]", "Returns an array of { object, objectId, component,"},
      {"GetLogCounters", "MakeNameValid", "table", "Returns the legacy-code memory measurement (one row per"},
      {"ResetLogCountersDif", "GetLogCounters", "", "Resets log counters difference tracking."},
      {"GetSimpleStats", "SetProfileScriptsUpdate", "table", "Returns simple scene statistics."},
      {"GetScriptsProfiling", "GetVDRStats", "table", "Returns scripts profiling information."},
  };
  for (const auto& d : docs) {
    SCOPED_TRACE(d.name);
    const auto f = at(d.name);
    ASSERT_NE(f, it->functions.end());
    // A function in first place has no predecessor, and std::prev on it would be undefined.
    ASSERT_NE(f, it->functions.begin());
    EXPECT_EQ(std::prev(f)->name, d.after);
    EXPECT_EQ(f->returns, *d.returns ? std::vector<std::string>{d.returns} : std::vector<std::string>{});
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(f->description.rfind(d.startsWith, 0), 0u) << f->description;
  }
  EXPECT_EQ(it->functions.back().name, "GetScriptsProfiling");
  EXPECT_EQ(Run("local mt = getmetatable(Scene)\n"
                "assert(mt.__name == 'Scene' and mt.ketype == 609 and mt.ketypestr == 'Scene')"),
            "");
}

// The overloads differ in which arguments may be left out. Unset values become the name "New", the
// root as parent, active and not saved.
TEST_F(SceneLuaTest, CreateObjectOverloads)
{
  Ref p = Make("P");
  struct Case
  {
    const char* call;
    const char* name;
    Object* parent; // null: the root
    bool active, save;
  };
  // The calls cover nil as the root, the flags after a parent, and the two flags directly after
  // the name. A single flag after the name is no overload and is expected to fail below.
  const Case cases[] = {
      {"Scene:CreateObject()", "New", nullptr, true, false},
      {"Scene:CreateObject('A')", "A", nullptr, true, false},
      {"Scene:CreateObject(P)", "New", p.get(), true, false},
      {"Scene:CreateObject(nil)", "New", nullptr, true, false},
      {"Scene:CreateObject('B', P)", "B", p.get(), true, false},
      {"Scene:CreateObject('C', nil)", "C", nullptr, true, false},
      {"Scene:CreateObject('D', P, false, true)", "D", p.get(), false, true},
      {"Scene:CreateObject('E', nil, true, true)", "E", nullptr, true, true},
      {"Scene:CreateObject('F', false, true)", "F", nullptr, false, true},
  };
  for (const Case& c : cases) {
    Ref o = EvalObject(c.call);
    ASSERT_TRUE(o) << c.call;
    EXPECT_EQ(o->mName, c.name) << c.call;
    Object* parent = c.parent ? c.parent : scene->GetRootObject().get();
    EXPECT_EQ(o->GetParent().get(), parent) << c.call;
    // New objects go to the end of the parent's children, so the one just made must be the last.
    EXPECT_EQ(parent->GetChildren().back(), o) << c.call;
    EXPECT_EQ(o->mActive, c.active) << c.call;
    EXPECT_EQ(o->mSave, c.save) << c.call;
    EXPECT_EQ(scene->FindObjectByUid(o->mUid), o.get()) << c.call;
  }
  MakeDead();
  // Names are refused when they are empty, begin or end with a space, contain two spaces in a row
  // or use a character such as "!". A destroyed parent is reported as such instead of falling back
  // to the root.
  const std::pair<const char*, const char*> errors[] = {
      {"Scene:CreateObject('')", "Failed to create object. Given name was invalid."},
      {"Scene:CreateObject(' lead')", "Failed to create object. Given name was invalid."},
      {"Scene:CreateObject('trail ')", "Failed to create object. Given name was invalid."},
      {"Scene:CreateObject('two  spaces')", "Failed to create object. Given name was invalid."},
      {"Scene:CreateObject('bad!')", "Failed to create object. Given name was invalid."},
      {"Scene:CreateObject('X', Dead)", "Object is destroyed already."},
      {"Scene:CreateObject('X', Dead, true, true)", "Object is destroyed already."},
      {"Scene:CreateObject(1, 2, 3, 4, 5)", "sol: no matching function call"},
      {"Scene:CreateObject('X', true)", "sol: no matching function call"},
  };
  for (const auto& [code, text] : errors) ExpectError(code, text);

  // A scene without a root makes nothing.
  Scene bare;
  // Without a root there is nowhere to attach an object, so creation raises an error, while the
  // move functions report the same condition by returning false.
  SetGlobalScene(bare);
  ExpectError("Scene:CreateObject('Y')", "Failed to create object.");
  EXPECT_EQ(Run("assert(Scene:GetRootObjects() == nil)\n"
                "assert(Scene:MoveObjectToRoot(P) == false and Scene:MoveObject(P, nil) == false)"),
            "");
}

// Lookups by name and id, and what they do with no match or malformed input, followed by the rules
// for destroying an object.
TEST_F(SceneLuaTest, LookupsAndDestroy)
{
  // A deeper "X" comes first in pre-order; the root's own child wins.
  Ref a = Make("A");
  Ref deep = scene->CreateObject(a.get(), "X");
  Ref top = scene->CreateObject(nullptr, "X");
  Ref withLight = Make("L");
  auto light = withLight->AddPointLight();
  lua_pushstring(L, a->GetUid().ToString().c_str());
  lua_setglobal(L, "idA");
  lua_pushstring(L, light->GetUid().ToString().c_str());
  lua_setglobal(L, "idLight");
  EXPECT_EQ(EvalObject("Scene:GetObjectByName('X')"), top);
  // The list follows pre-order, so the X below A comes before the one at the root, although the
  // single lookup above prefers the latter.
  EXPECT_EQ(EvalObject("Scene:GetObjectsByName('X')[1]"), deep);
  EXPECT_EQ(EvalObject("Scene:GetObjectById(idA)"), a);
  EXPECT_EQ(EvalObject("Scene:GetObjectById('{' .. idA .. '}')"), a);
  // The counts leave out the root itself: A, two X and L make four objects, three of them directly
  // below the root. An unknown but well-formed id gives nil for objects and components alike, and
  // a malformed component id gives nil too.
  EXPECT_EQ(Run("assert(#Scene:GetObjectsByName('X') == 2 and #Scene:GetObjectsByName('none') == 0)\n"
                "assert(Scene:GetObjectByName('none') == nil)\n"
                "assert(#Scene:GetAllObjects() == 4 and #Scene:GetRootObjects() == 3)\n"
                "assert(Scene:GetRootObjects()[3] == Scene:GetObjectByName('L'))\n"
                "assert(Scene:GetComponentById('zz') == nil and Scene:GetComponentById('') == nil)\n"
                "assert(Scene:GetComponentById(idLight) ~= nil)\n"
                "assert(Scene:GetObjectById('0123456789abcdef0123456789abcdef') == nil)\n"
                "assert(Scene:GetComponentById('0123456789abcdef0123456789abcdef') == nil)\n"
                "assert(Scene:GetStaticVoxelData() == nil and Scene:GetActiveCamera() == nil)\n"
                "assert(Scene:GetProcessState() == 'none')"),
            "");
  // Unlike the component lookup, the object lookup raises an error for an id it cannot parse,
  // including an empty one and one that is too short.
  for (const char* bad : {"'zz'", "''", "'0123'"}) ExpectError(std::string("Scene:GetObjectById(") + bad + ")", "invalid id");

  // An unknown type name answers false, the same as a type that may occur several times, so false
  // does not prove that the type exists.
  const std::pair<const char*, bool> onePer[] = {
      {"Script", false}, {"VoxelData", true}, {"RigidBody", true}, {"Camera", false}, {"NoSuchType", false}};
  for (const auto& [name, expected] : onePer)
    EXPECT_EQ(Run(std::string("assert(Scene:IsComponentOnePerObject('") + name + "') == " + (expected ? "true" : "false") +
                  ")"),
              "")
        << name;

  // The repaired name is checked through IsNameValid rather than against a fixed text, which ties
  // the two functions together without fixing how the repair is done.
  EXPECT_EQ(Run("assert(Scene:IsNameValid('Good Name 2') and not Scene:IsNameValid('bad  name'))\n"
                "assert(Scene:IsNameValid(Scene:MakeNameValid(' bad!! name ')))"),
            "");

  MakeDead();
  ExpectError("Scene:DestroyObject(nil)", "Nil Object passed.");
  ExpectError("Scene:DestroyObject(Dead)", "Object is destroyed already.");
  // An object being destroyed (a Detach while the scene closes) is left to its teardown.
  deep->SetBeingDestroyed();
  SetObject("Deep", deep);
  // The call succeeds without an error but must not finish the destruction, as the next check
  // shows.
  EXPECT_EQ(Run("Scene:DestroyObject(Deep)"), "");
  EXPECT_FALSE(deep->mDestroyed);
  // The flag is taken back so that destroying A can reach this child in the normal way.
  deep->mBeingDestroyed = false;
  EXPECT_EQ(Run("Scene:DestroyObject(A)"), "");
  // Destroying an object takes its children with it. The local references keep both objects in
  // memory, so their flags can still be read.
  EXPECT_TRUE(a->mDestroyed && deep->mDestroyed);
  EXPECT_EQ(scene->FindObjectByUid(a->mUid), nullptr);
}

// P sits at x = 10 with scale 2, so its child C at local x = 1 is at 10 + 2 * 1 = 12 in the world.
// The different scales of P and Q show whether a move keeps the world placement or the local
// transform.
TEST_F(SceneLuaTest, MovesKeepWorldPlacementOrLocalTransform)
{
  Ref p = Make("P");
  Ref q = Make("Q");
  p->GetTransform()->SetLocalPos({10, 0, 0});
  p->GetTransform()->SetLocalScale(2.0f);
  q->GetTransform()->SetLocalPos({0, 5, 0});
  Ref c = Make("C", p.get());
  Ref d = Make("D", q.get());
  c->GetTransform()->SetLocalPos({1, 0, 0});
  const auto world = c->GetTransform()->GetWorldPosition();
  EXPECT_FLOAT_EQ(world.x, 12.0f);

  // MoveObject keeps the world placement, also with a nil parent (the root).
  EXPECT_EQ(Run("assert(Scene:MoveObject(C, Q) == true)"), "");
  EXPECT_EQ(c->GetParent(), q);
  EXPECT_NEAR(c->GetTransform()->GetWorldPosition().x, 12.0f, 1e-4);
  // Q has no scale of its own, so C must take over the factor 2 it had inherited from P in order
  // to keep its size.
  EXPECT_NEAR(c->GetTransform()->GetWorldScale(), 2.0f, 1e-5);
  EXPECT_EQ(Run("assert(Scene:MoveObject(C, nil) == true)"), "");
  EXPECT_EQ(c->GetParent(), scene->GetRootObject());
  EXPECT_NEAR(c->GetTransform()->GetWorldPosition().x, 12.0f, 1e-4);
  // D had a zero local position below Q. Keeping its world position gives it the local position
  // (0, 5, 0), which the sibling move below relies on.
  EXPECT_EQ(Run("assert(Scene:MoveObjectToRoot(D) == true)"), "");
  EXPECT_NEAR(d->GetTransform()->GetWorldPosition().y, 5.0f, 1e-4);

  // The sibling moves keep the local transform.
  EXPECT_EQ(Run("Scene:MoveObject(C, P); Scene:MoveObjectBefore(D, C)"), "");
  EXPECT_EQ(p->GetChildren().front(), d);
  EXPECT_NEAR(d->GetTransform()->GetWorldPosition().y, 10.0f, 1e-4); // local (0, 5, 0) scaled by 2
  EXPECT_EQ(Run("assert(Scene:MoveObjectAfter(D, C) == true)"), "");
  EXPECT_EQ(p->GetChildren().back(), d);

  MakeDead();
  // This object is not created through the scene and has no parent, so mSelf is set by hand. It
  // serves for the cases where the target has no parent to insert into.
  auto loose = std::make_shared<Object>();
  loose->mSelf = loose;
  SetObject("Loose", loose);
  // A parenting mismatch means the target lies below the object being moved, which would close a
  // loop in the tree. The order of arguments is moved object first, target second.
  const std::pair<const char*, const char*> errors[] = {
      {"Scene:MoveObject(C, C)", "Unable to move this Object to specified Object."},
      {"Scene:MoveObject(P, C)", "Unable to move this Object to specified Object, parenting mismatch."},
      {"Scene:MoveObject(nil, P)", "Nil Object passed."},
      {"Scene:MoveObject(C, Dead)", "Object is destroyed already."},
      {"Scene:MoveObjectAfter(C, C)", "Unable to move this Object after specified Object."},
      {"Scene:MoveObjectAfter(P, C)", "Unable to move this Object after specified Object, parenting mismatch."},
      {"Scene:MoveObjectAfter(C, Loose)", "Unable to move this Object after specified Object, parent is null."},
      {"Scene:MoveObjectAfter(C, nil)", "Nil Object passed."},
      {"Scene:MoveObjectBefore(C, C)", "Unable to move this Object before specified Object."},
      {"Scene:MoveObjectBefore(P, C)", "Unable to move this Object before specified Object, parenting mismatch."},
      {"Scene:MoveObjectBefore(C, Loose)", "Unable to move this Object before specified Object, parent is null."},
      {"Scene:MoveObjectBefore(Dead, C)", "Object is destroyed already."},
      {"Scene:MoveObjectToRoot(nil)", "Nil Object passed."},
  };
  for (const auto& [code, text] : errors) ExpectError(code, text);

  // The query answers false where the moves raise an error. It also says false for C and its
  // present parent P, and for a nil target, although MoveObject accepts nil as the root.
  const std::pair<const char*, bool> canMove[] = {
      {"C, Q", true}, {"C, P", false}, {"C, nil", false}, {"C, C", false}, {"P, C", false}, {"nil, Q", false},
      {"Loose, Q", false}};
  for (const auto& [args, expected] : canMove)
    EXPECT_EQ(Run(std::string("assert(Scene:CanMoveObject(") + args + ") == " + (expected ? "true" : "false") + ")"), "")
        << args;
  loose->OnDestroy();
}

// A chain as deep as a script likes is refused where the readers' bound is reached, with
// a refusal that says why; moves that would take a subtree below it are refused and leave
// it where it was.
TEST_F(SceneLuaTest, NestingStopsAtTheReadersBound)
{
  const std::string deep = " Objects nest at most 199 levels deep.";
  // The loop count is just an upper limit. The failing call leaves cur and made at their last good
  // values, so Deepest is the object at level 199 and err holds the message of the attempt at
  // level 200.
  EXPECT_EQ(Run("local cur\n"
                "made, err = 0, nil\n"
                "local ok, e = pcall(function() for i = 1, 100000 do cur = Scene:CreateObject('n', cur) made = i end end)\n"
                "err = e Deepest = cur"),
            "");
  EXPECT_EQ(Run("assert(made == 199, made)"), "");
  // Raising the saved error again with level 0 adds no position to the text, so it can be compared
  // like the others.
  ExpectError("error(err, 0)", "Failed to create object." + deep);
  Ref x = Make("X");
  // Y has a child, so Y could stand at level 199 but Y1 would land at 200. That shows the whole
  // subtree is measured, not just the object being moved.
  Ref y = Make("Y");
  Make("Y1", y.get());
  const std::pair<const char*, std::string> errors[] = {
      {"Scene:MoveObject(X, Deepest)", "Unable to move this Object to specified Object." + deep},
      {"Scene:MoveObjectAfter(Y, Deepest)", "Unable to move this Object after specified Object." + deep},
      {"Scene:MoveObjectBefore(Y, Deepest)", "Unable to move this Object before specified Object." + deep},
      {"X.parent = Deepest", "Cannot set specified parent object"},
  };
  for (const auto& [code, text] : errors) ExpectError(code, text);
  EXPECT_EQ(x->GetParent(), scene->GetRootObject());
  EXPECT_EQ(y->GetParent(), scene->GetRootObject());
  // Directly below Deepest, X would be at level 200; below its parent it is at 199, which is still
  // allowed.
  EXPECT_EQ(Run("assert(Scene:CanMoveObject(X, Deepest) == false and Scene:CanMoveObject(X, Deepest.parent) == true)"),
            "");
  // One level fits beside the deepest object; a copy that would not fit is not made.
  EXPECT_EQ(Run("assert(Scene:MoveObjectAfter(X, Deepest) == true)"), "");
  EXPECT_EQ(x->GetDepth(), 199u);
  // This is the parent shared by X and Deepest, at level 198. A copy of Y would fit below it at
  // 199, but the copy of Y1 would not, so no part of the copy is made.
  Object* deepest = x->GetParent().get();
  EXPECT_EQ(scene->CloneObject(y.get(), deepest, "copy", false, true), nullptr);
  EXPECT_NE(scene->CloneObject(y.get(), nullptr, "copy", false, true), nullptr);
}

TEST_F(SceneLuaTest, MovesPayForTheSubtreeTheyWalk)
{
  // A wide object moved back and forth: each move looks a few instructions long, but
  // looks at 5,000 transforms (its world position read between moves keeps it current).
  // A budget that the bare instructions never reach stops it, whether the move is a
  // function or the parent property's setter.
  Ref wide = Make("Wide");
  for (int i = 0; i < 5000; ++i) scene->CreateObject(wide.get(), "leaf");
  Make("A");
  Make("B");
  // Two moves per round over 200 rounds and 5,000 children come to 2,000,000 visits, against a
  // budget of 1,000,000. The script's own instructions would use only a small part of it.
  for (const char* moves : {"for i = 1, 200 do Scene:MoveObject(Wide, A) local p = Wide.pos "
                            "Scene:MoveObject(Wide, B) local q = Wide.pos end",
                            "for i = 1, 200 do Wide.parent = A Wide.parent = B end"}) {
    SCOPED_TRACE(moves);
    {
      // The inner block ends this limit before the next one begins, so each budget is tested
      // alone.
      lb::RunLimits limits(L, 1000000, size_t(1) << 30);
      EXPECT_NE(Run(moves), "");
      EXPECT_TRUE(limits.InstructionsExceeded());
    }
    {
      // Code from a client, under the budget of the chunks it uploaded.
      lb::SourceLimits limits(L, 1000000);
      // The budget counts for the chunk names added here, so this name has to match the one passed
      // to RunText below.
      limits.AddChunk("=upload");
      lb::ProtectedResult r = lb::RunText(L, moves, "=upload", {});
      EXPECT_FALSE(r.Valid());
      EXPECT_TRUE(limits.Exceeded());
    }
  }
  // Without a budget the same moves run through.
  EXPECT_EQ(Run("for i = 1, 20 do Scene:MoveObject(Wide, A) Scene:MoveObject(Wide, B) Wide.parent = A end"), "");
}

TEST_F(SceneLuaTest, TheNestingCheckFollowsChangesBelowTheMovedObject)
{
  // A chain of 150 below the root, and X with a chain of 40 below it: X fits below the
  // chain's end until its own chain grows, and again once the growth is destroyed.
  Object* end = nullptr;
  // The first call gets a null parent and so starts below the root; end finishes at level 150.
  for (int i = 0; i < 150; ++i) end = scene->CreateObject(end, "c").get();
  Ref x = Make("X");
  Object* bottom = x.get();
  for (int i = 0; i < 40; ++i) bottom = scene->CreateObject(bottom, "x").get();
  // X would be at level 151 and its lowest descendant at 151 + 40 = 191, within the bound of 199.
  EXPECT_TRUE(end->CanHoldBelow(*x));
  Ref growth = scene->CreateObject(bottom, "g");
  for (int i = 0; i < 10; ++i) scene->CreateObject(growth.get(), "g");
  // The first new object adds one level and its ten children together add one more, because
  // siblings do not increase the height: 40 + 1 + 1 = 42.
  EXPECT_EQ(x->GetSubtreeHeight(), 42u);
  Object* tip = growth.get();
  for (int i = 0; i < 10; ++i) tip = scene->CreateObject(tip, "t").get();
  // The chain of ten hangs below growth, which is 41 levels under X, so the height is 51. Below
  // end the lowest object would be at 151 + 51 = 202, which is too deep.
  EXPECT_EQ(x->GetSubtreeHeight(), 51u);
  EXPECT_FALSE(end->CanHoldBelow(*x));
  scene->DestroyObject(growth.get());
  // Destroying the branch must lower the height again. If an ancestor kept the old value, moves
  // that fit would go on being refused.
  EXPECT_EQ(x->GetSubtreeHeight(), 40u);
  EXPECT_TRUE(end->CanHoldBelow(*x));
}

// The last flag decides whether the copy is left out of saving: true or no flag clears the save
// mark, and false keeps the one from the source.
TEST_F(SceneLuaTest, CloneOverloadsAndTheSaveFlag)
{
  Ref p = Make("P");
  Ref s = Make("S");
  s->SetSave(true);
  Ref child = scene->CreateObject(s.get(), "Kid");
  // The child is marked too, so the checks can tell whether the flag reaches the whole copied
  // subtree or just its top object.
  child->SetSave(true);
  struct Case
  {
    const char* call;
    const char* name;
    Object* parent;
    bool saved;
  };
  const Case cases[] = {
      {"Scene:CloneObject(S)", "S", nullptr, false},
      {"Scene:CloneObject(S, P)", "S", p.get(), false},
      {"Scene:CloneObject(S, 'N')", "N", nullptr, false},
      {"Scene:CloneObject(S, true)", "S", nullptr, false},
      {"Scene:CloneObject(S, false)", "S", nullptr, true},
      {"Scene:CloneObject(S, 'M', false)", "M", nullptr, true},
      {"Scene:CloneObject(S, 'K', true)", "K", nullptr, false},
  };
  for (const Case& c : cases) {
    Ref o = EvalObject(c.call);
    ASSERT_TRUE(o) << c.call;
    EXPECT_EQ(o->mName, c.name) << c.call;
    EXPECT_EQ(o->GetParent().get(), c.parent ? c.parent : scene->GetRootObject().get()) << c.call;
    EXPECT_NE(o->mUid, s->mUid) << c.call;
    // The copies go below P or the root and not below S, so S still has one child for each case
    // and so does its copy.
    ASSERT_EQ(o->GetChildCount(), 1u) << c.call;
    EXPECT_EQ(o->mSave, c.saved) << c.call;
    EXPECT_EQ(o->GetChildren()[0]->mSave, c.saved) << c.call;
  }
  MakeDead();
  ExpectError("Scene:CloneObject(nil)", "Nil Object passed.");
  ExpectError("Scene:CloneObject(Dead, 'N')", "Object is destroyed already.");
  // The overload with a parent object returns nil for a missing or destroyed source, where the
  // overloads checked above raise an error.
  EXPECT_EQ(Run("assert(Scene:CloneObject(Dead, P) == nil and Scene:CloneObject(nil, P) == nil)"), "");
}

// A prefab object refilled from its asset: fresh ids, the name and local transform kept,
// the registry consistent, and a later destroy leaves nothing reachable.
TEST_F(SceneLuaTest, PrefabMembers)
{
  Assets::Get().RemoveAllSources();
  std::string tmpl = (fs::temp_directory_path() / "ke-scenelua-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  const std::string root = tmpl;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the folder is added as a source and the prefab is looked up in it.
  std::ofstream(root + "/Spinner.kePrefab") << R"(<?xml version="1.0" encoding="utf-8"?>
<kelvane type="Prefab"><Obj><Name>Spinner</Name><Save>true</Save>
  <Components><v type="PointLight"><active>true</active></v></Components>
  <ChildObjects><v><Name>Arm</Name><Save>true</Save></v></ChildObjects></Obj></kelvane>)";
  ASSERT_TRUE(Assets::Get().AddSource(root, "Plexa-Server", false, false, true, true));
  Asset* asset = Assets::Get().FindAssetByPath(root + "/Spinner.kePrefab");
  ASSERT_TRUE(asset);

  Ref o = scene->InstantiatePrefab(Assets::Get().GetServerPlexaSource()->FindAssetById(asset->mId), "Inst", true, true);
  ASSERT_TRUE(o);
  SetObject("O", o);
  Ref plain = Make("Plain");
  o->GetTransform()->SetLocalPos({3, 4, 5});
  // This child is not part of the prefab and must be gone after the reset, which leaves Arm alone.
  scene->CreateObject(o.get(), "Extra");
  // The old ids are noted before the reset, so the test can prove that the registry no longer
  // finds them.
  const Guid oldId = o->mUid;
  const Guid oldArm = o->GetChildren()[0]->mUid;

  // The capture begins here, so that the later check for an empty log covers the reset and the
  // registry check but not the set-up.
  ke::test::LogCapture log;
  EXPECT_EQ(Run("assert(Scene:ResetPrefab(O) == true)"), "");
  EXPECT_EQ(o->mName, "Inst");
  EXPECT_EQ(o->GetTransform()->GetLocalPos(), (TVector3<float>{3, 4, 5}));
  ASSERT_EQ(o->GetChildCount(), 1u);
  EXPECT_EQ(o->GetChildren()[0]->mName, "Arm");
  // The object itself survives and references to it stay valid, but its id changes. Code that
  // stored the id has to read it again after a reset.
  EXPECT_NE(o->mUid, oldId);
  EXPECT_EQ(scene->FindObjectByUid(oldId), nullptr);
  EXPECT_EQ(scene->FindObjectByUid(oldArm), nullptr);
  EXPECT_EQ(scene->FindObjectByUid(o->mUid), o.get());
  EXPECT_EQ(o->mPrefabId, asset->mId);
  scene->CheckObjsAndComponentsReg();
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(log.Texts().empty()) << log.Texts().front();
  scene->DestroyObject(o.get());
  EXPECT_TRUE(scene->GetObjectRegistry().size() == 1 + 1); // the root and "Plain"

  Ref again = scene->InstantiatePrefab(Assets::Get().GetServerPlexaSource()->FindAssetById(asset->mId), "Again", true, true);
  SetObject("Again", again);
  const std::pair<const char*, const char*> errors[] = {
      {"Scene:ResetPrefab(nil)", "Invalid object"},
      {"Scene:UnpackPrefab(nil)", "Invalid object"},
      {"Scene:ResetPrefab(Plain)", "Object is not a prefab"},
      {"Scene:UnpackPrefab(Plain)", "Object is not a prefab"},
      {"Scene:ResetPrefab(O)", "Object is destroyed already."},
  };
  for (const auto& [code, text] : errors) ExpectError(code, text);
  // select('#') counts the returned values, so this tells no result at all apart from a returned
  // nil.
  EXPECT_EQ(Run("assert(select('#', Scene:UnpackPrefab(Again)) == 0)"), "");
  EXPECT_TRUE(again->mPrefabId.IsEmpty());

  // A client scene refuses after the checks.
  ScenePtr client = MakeScene("ClientScene");
  Ref onClient = client->CreateObject(nullptr, "Copy");
  // Setting the prefab id by hand lets the copy pass the prefab check, so the call gets as far as
  // the refusal on the client, which is a false result and not an error.
  onClient->mPrefabId = asset->mId;
  SetGlobalScene(*client);
  SetObject("Copy", onClient);
  EXPECT_EQ(Run("assert(Scene:ResetPrefab(Copy) == false)"), "");
  // Both scenes are emptied while the prefab's source is still registered; the source and its
  // folder go afterwards.
  client->ForceDestroyAllObjects();
  scene->ForceDestroyAllObjects();
  Assets::Get().RemoveAllSources();
  std::error_code ec;
  fs::remove_all(root, ec);
}

// The active camera from scripts, and a camera's change reaching the camera state only
// for the active one.
TEST_F(SceneLuaTest, ActiveCamera)
{
  // Declared before the scene, which receives its address, so that it is destroyed after the
  // scene.
  CameraState state;
  ScenePtr viewed(new Scene("ClientScene", nullptr, &state, false, nullptr));
  SetGlobalScene(*viewed);
  Ref a = viewed->CreateObject(nullptr, "A");
  Ref b = viewed->CreateObject(nullptr, "B");
  auto first = std::static_pointer_cast<Camera>(a->AddCamera());
  auto second = std::static_pointer_cast<Camera>(b->AddCamera());
  first->PushToLua(L);
  lua_setglobal(L, "first");
  second->PushToLua(L);
  lua_setglobal(L, "second");
  lb::Push(L, a);
  lua_setglobal(L, "A");
  // With no camera chosen, the first one is active. Choosing the second replaces it, and choosing
  // nil returns to the first rather than leaving the scene without a camera.
  EXPECT_EQ(Run("assert(Scene:GetActiveCamera().id == first.id)\n"
                "Scene:SetActiveCamera(second); assert(Scene:GetActiveCamera().id == second.id)\n"
                "Scene:SetActiveCamera(nil); assert(Scene:GetActiveCamera().id == first.id)"),
            "");
  ExpectError("Scene:SetActiveCamera(A)", "value at this index does not properly reflect the desired type");
  // The two near planes differ, so the value found in the state tells which camera was copied into
  // it.
  first->SetFrustum(Frustum(0.5f, 100.0f, 1.0f, 2.0f));
  second->SetFrustum(Frustum(0.25f, 50.0f, 1.0f, 2.0f));
  // The second camera is not active at this point, so its change must leave the state alone; the
  // same call for the first one must get through.
  viewed->OnCameraChanged(second.get());
  EXPECT_NE(state.GetFrustum().GetNearPlane(), 0.25f);
  viewed->OnCameraChanged(first.get());
  EXPECT_EQ(state.GetFrustum().GetNearPlane(), 0.5f);
  // A null camera has to be accepted without effect or crash.
  viewed->OnCameraChanged(nullptr);
  viewed->ForceDestroyAllObjects();
}

TEST_F(SceneLuaTest, SimulationProperties)
{
  // Without physics records: running, no gravity (negative zero).
  EXPECT_EQ(Run("assert(Scene.simulationPaused == false and Scene.gravity == 0 and 1 / Scene.gravity < 0)"), "");

  TStopwatch clock;
  KmPhysGravityRecord gravity;
  KmPhysGravityRecord* props[] = {&gravity};
  KmPhysSimBinding binding;
  binding.clocks = &clock;
  binding.clockCount = 1;
  binding.dynamicProps = props;
  binding.dynamicPropsCount = 1;
  // This is the index into dynamicProps, which has one entry here. The binding holds pointers to
  // locals of this test, so it must be replaced before they go out of scope.
  binding.gravityId = 0;
  KmBindPhysicsSimulation(binding);
  // The speed is not part of this scene, so it is kept here and restored at the end for the tests
  // that follow.
  const float speedBefore = GetPhysicsSimulationSpeed();

  struct Case
  {
    const char* code;
    float speed;
  };
  // Finite values are clamped to the range 0 to 5, so 12 becomes 5 and -1 becomes 0. NaN and the
  // infinities are ignored instead of clamped, and those rows depend on the 2.5 set just before
  // them.
  const Case speeds[] = {{"Scene.simulationSpeed = 12", 5.0f},  {"Scene.simulationSpeed = -1", 0.0f},
                         {"Scene.simulationSpeed = 2.5", 2.5f}, {"Scene.simulationSpeed = 0/0", 2.5f},
                         {"Scene.simulationSpeed = math.huge", 2.5f}, {"Scene.simulationSpeed = -math.huge", 2.5f}};
  ke::test::LogCapture log;
  for (const Case& c : speeds) {
    EXPECT_EQ(Run(c.code), "") << c.code;
    EXPECT_EQ(GetPhysicsSimulationSpeed(), c.speed) << c.code;
  }
  // The sign printed for NaN from 0/0 depends on the platform, so both spellings are counted and
  // the sum must be exactly one.
  EXPECT_EQ(CountLine(log, "Scene::simulationSpeed: not a finite value, kept (nan)") +
                CountLine(log, "Scene::simulationSpeed: not a finite value, kept (-nan)"),
            1u);

  EXPECT_EQ(Run("Scene.gravity = 9.81; assert(math.abs(Scene.gravity - 9.81) < 1e-6)"), "");
  // Scripts see gravity as a positive pull, while the record stores a downward vector, so the sign
  // flips on the y axis and the length stays positive.
  EXPECT_FLOAT_EQ(gravity.vector[1], -9.81f);
  EXPECT_EQ(gravity.vector[0], 0.0f);
  EXPECT_FLOAT_EQ(gravity.length, 9.81f);
  // Non-finite values are dropped without a script error, and the vector keeps its last good
  // value. A string, in contrast, raises an error.
  EXPECT_EQ(Run("Scene.gravity = 0/0; Scene.gravity = math.huge"), "");
  EXPECT_FLOAT_EQ(gravity.vector[1], -9.81f);
  ExpectError("Scene.gravity = 'x'", "not a numeric type");

  EXPECT_EQ(Run("Scene.simulationPaused = true; assert(Scene.simulationPaused == true)"), "");
  // Pausing has to reach the bound clock itself, not just a flag that the property reads back.
  EXPECT_TRUE(clock.IsPaused());
  EXPECT_EQ(Run("Scene.simulationPaused = false; assert(Scene.simulationPaused == false)"), "");

  // The two lighting calls are only required to run without an error, and the time functions are
  // checked for their number type, as their values depend on when the test runs.
  EXPECT_EQ(Run("Scene:SetProfileScriptsUpdate(true); assert(Scene:GetProfileScriptsUpdate() == true)\n"
                "Scene:SetProfileScriptsUpdate(false); assert(Scene:GetProfileScriptsUpdate() == false)\n"
                "Scene:RebuildLighting(); Scene:CreateLighting('a', 'b')\n"
                "assert(type(Scene:GetTime()) == 'number' and math.type(Scene:GetCurrentFrame()) == 'integer')\n"
                "assert(Scene:GetDebugTime() > 0 and type(Scene:GetDeltaTime()) == 'number')"),
            "");
  SetPhysicsSimulationSpeed(speedBefore);
  // An empty binding removes the pointers to the local clock and gravity record before this
  // function returns.
  KmBindPhysicsSimulation(KmPhysSimBinding{});
}

} // namespace
} // namespace ke::scene::test
