// The script class "Object": transform values, flag rules and their errors, the parent
// setter, components, subtree walks, destroyed objects, equality and text form.
#include "ScriptApiTestUtil.h"

#include "Scene/Components.h"
#include "Scene/VoxelDataResource.h"

#include "Core/Script/ScriptObjectCaps.h"

#include <cmath>
#include <sstream>

namespace ke::scene::test {
namespace {

using Ref = Object::Ref;

// Drives the script class Object with short Lua snippets and compares the outcome with the C++
// objects behind it. Objects made in C++ are bound as Lua globals, then read or changed by code
// that must either run through or raise an expected message. Globals and scene contents last for a
// whole test, so snippets build on one another and their order matters. The last two tests also
// install a ledger that counts what scripts create and refuses what would pass its limits.
class ObjectLuaTest : public ScriptApiTest
{
protected:
  void SetUp() override
  {
    ScriptApiTest::SetUp();
    SetGlobalScene(*scene);
  }
  void TearDown() override { scene->ForceDestroyAllObjects(); }
  // Uses the fixture's scene when none is passed, and binds the object to a Lua global of the same
  // name. The name should therefore be a valid Lua identifier, and a later object with the same
  // name takes over the global.
  Ref Make(const char* name, Object* parent = nullptr, Scene* in = nullptr)
  {
    Ref o = (in ? in : scene.get())->CreateObject(parent, name);
    lb::Push(L, o);
    lua_setglobal(L, name);
    return o;
  }
  // Run gives back an empty string when the code finishes, so an assert that fails inside the
  // snippet fails the test and prints the code.
  void Check(const std::string& code) { EXPECT_EQ(Run(code), "") << code; }
  ScenePtr scene = MakeScene();
};

TEST_F(ObjectLuaTest, DocumentationOrderAndClassEntries)
{
  EXPECT_EQ(CheckBindingDocs(L), std::vector<std::string>{});
  const auto& classes = LuaDocClass::ClassList();
  auto it = std::find_if(classes.begin(), classes.end(), [](const LuaDocClass& c) { return c.name == "Object"; });
  ASSERT_NE(it, classes.end());
  // The counts and the index 11 pin the size and order of the documented list; an entry added,
  // removed or moved needs these numbers changed with it.
  ASSERT_EQ(it->functions.size(), 30u);
  EXPECT_EQ(it->functions.front().name, "LocalToWorld");
  EXPECT_EQ(it->functions[11].params, (std::vector<std::string>{"component : Component | string"}));
  EXPECT_EQ(it->functions.back().name, "Destroy");
  ASSERT_EQ(it->properties.size(), 31u) << "preserveOnLuaReset is bound without an entry";
  EXPECT_EQ(it->properties.front().definition, "pos : Vec3");
  EXPECT_EQ(it->properties.back().definition, "rigidBody : RigidBody? : readonly");
  ASSERT_EQ(it->operators.size(), 1u);
  EXPECT_EQ(it->operators.front().name, "__eq");
  EXPECT_EQ(it->operators.front().params, (std::vector<std::string>{"a: Object", "b: Object"}));
  Make("O");
  Check("local mt = getmetatable(O)\n"
        "assert(mt.__name == 'Object' and mt.ketype == 600 and mt.ketypestr == 'Object')");
  ExpectError("return Object.new()", "sol: cannot call this constructor");
}

TEST_F(ObjectLuaTest, TransformValuesUnderAMovedScaledParent)
{
  Ref p = Make("P");
  // With the parent at x 10 and scale 2, world x is 10 + 2 * local x. Setting the child's world
  // position to (1, 2, 3) thus stores (-4.5, 1, 1.5), and a world scale of 3 stores a local scale
  // of 1.5.
  p->GetTransform()->SetLocalPos({10, 0, 0});
  p->GetTransform()->SetLocalScale(2.0f);
  Make("C", p.get());
  // Run in order on one child, each case starting from the values left before it. At the
  // LocalToWorld case the child stands at x 20 with world scale 2, so (1, 0, 0) maps to 20 + 2 =
  // 22; LocalToWorldVec leaves the position out and gives 2, ignoring the fourth component.
  const char* cases[] = {
      "C.pos = Vec3(1, 2, 3); assert((C.pos - Vec3(1, 2, 3)):Length() < 1e-5)",
      "assert((C.localPos - Vec3(-4.5, 1, 1.5)):Length() < 1e-5)",
      "C.posX = 12; assert(math.abs(C.posX - 12) < 1e-5 and math.abs(C.posY - 2) < 1e-5)",
      "C.posY = -1; C.posZ = 4; assert((C.pos - Vec3(12, -1, 4)):Length() < 1e-5)",
      "C.pos = Color(1, 1, 1, 0.5); assert((C.pos - Vec3(1, 1, 1)):Length() < 1e-5)",
      "C.localPos = Vec3(1, 0, 0); assert((C.pos - Vec3(12, 0, 0)):Length() < 1e-5)",
      "C.scale = 3; assert(math.abs(C.scale - 3) < 1e-5 and math.abs(C.localScale - 1.5) < 1e-5)",
      "C.localScale = 1; assert(math.abs(C.scale - 2) < 1e-5)",
      "C.eulerRot = Vec3(0, 90, 0); assert((C.forward - Vec3(-1, 0, 0)):Length() < 1e-5)",
      "assert((C.right - Vec3(0, 0, -1)):Length() < 1e-5)",
      "C.eulerRot = Vec3(0, 30, 0); assert((C.eulerRot - Vec3(0, 30, 0)):Length() < 1e-3)",
      "assert((C.up - Vec3(0, 1, 0)):Length() < 1e-5)",
      "C.localEulerRot = Vec3(0, 45, 0); assert((C.localEulerRot - Vec3(0, 45, 0)):Length() < 1e-3)",
      "C.rot = Quat.identity; C.localRot = Quat.identity; assert((C.forward - Vec3(0, 0, -1)):Length() < 1e-5)",
      "local f = C.transformFingerprint; C.posX = 20; assert(C.transformFingerprint ~= f)",
      "assert((C:LocalToWorld(Vec3(1, 0, 0)) - Vec3(22, 0, 0)):Length() < 1e-4)",
      "assert((C:WorldToLocal(C:LocalToWorld(Vec3(1, 2, 3))) - Vec3(1, 2, 3)):Length() < 1e-4)",
      "assert((C:LocalToWorldVec(Vec4(1, 0, 0, 9)) - Vec3(2, 0, 0)):Length() < 1e-4)",
      "assert((C:WorldToLocalVec(Vec3(2, 0, 0)) - Vec3(1, 0, 0)):Length() < 1e-4)",
      "C:LookAt(C.pos + Vec3(1, 0, 0)); assert((C.forward - Vec3(1, 0, 0)):Length() < 1e-4)",
      "C:LookAt(C.pos + Vec3(0, 0, -1), Vec3(0, 1, 0)); assert((C.forward - Vec3(0, 0, -1)):Length() < 1e-4)",
  };
  for (const char* c : cases) Check(c);
  for (const char* bad : {"C:LocalToWorld({1, 2, 3})", "C:WorldToLocalVec(nil)", "C:LocalToWorldVec(5)"})
    ExpectError(bad, Lua::kExpectedVec3Text);
}

TEST_F(ObjectLuaTest, FlagsOwnerAndTheirErrors)
{
  Ref o = Make("O");
  Make("Kid", o.get());
  // Turning O off changes Kid's activeInHierarchy but not its own active flag, and save does not
  // spread to children. For the owner, nil and 0 mean the same, and the largest id accepted is the
  // top of an unsigned 32-bit value.
  Check("O.name = 'Renamed 2'; assert(O.name == 'Renamed 2')\n"
        "O.active = false; assert(O.active == false and Kid.activeInHierarchy == false and Kid.active == true)\n"
        "O.active = true; O.save = true; assert(O.save == true and Kid.save == false)\n"
        "O.preserveOnLuaReset = true; assert(O.preserveOnLuaReset == true)\n"
        "assert(O.isPrefabObject == false and O.receiveTransform == true and O.owner == 0)\n"
        "assert(O.parent == nil and Kid.parent == O and #O.children == 1 and O.children[1] == Kid)\n"
        "assert(O.siblingIndex == 1 and Kid.siblingIndex == 1)\n"
        "local id = O.id; assert(#id == 32 and O.id == id)\n"
        "O.owner = 3; assert(O.owner == 3); O.owner = nil; assert(O.owner == 0)\n"
        "O.owner = 4294967295; assert(O.owner == 4294967295); O.owner = 0");
  // Refused are an empty name, a leading or trailing space, two spaces in a row and an exclamation
  // mark; the single space and the digit in 'Renamed 2' pass.
  for (const char* name : {"''", "' lead'", "'a  b'", "'bad!'", "'tail '"})
    ExpectError(std::string("O.name = ") + name, "Specified name is not valid. See naming restrictions in manual.");
  for (const char* owner : {"-1", "4294967296", "-9223372036854775807"})
    ExpectError(std::string("O.owner = ") + owner, "Object.owner must be a nonnegative client id or nil");
  ExpectError("O.owner = 1.5", "not a numeric type that fits exactly an integer");

  auto body = o->AddRigidBody();
  ExpectError("O.owner = 2", "Deactivate the RigidBody before assigning Object.owner");
  ExpectError("O.receiveTransform = false", "Deactivate the RigidBody before disabling Object.receiveTransform");
  // The active body objects to a nonzero owner and to switched-off transforms; writing 0 and true
  // still succeeds.
  Check("O.owner = 0; O.receiveTransform = true");
  body->SetActive(false);
  Check("O.receiveTransform = false; assert(O.receiveTransform == false); O.owner = 2; assert(O.owner == 2)");

  // The owner is the server's to set.
  ScenePtr client = MakeScene("ClientScene");
  // Even 0 is refused in a client scene, so the server check does not depend on the value.
  Make("Remote", nullptr, client.get());
  ExpectError("Remote.owner = 0", "Object.owner can only be set on the server");
  // This object belongs to no scene, so its owner cannot be set either and its sibling index is
  // -1. CreateObject did not run for it, which is why mSelf is set by hand.
  auto loose = std::make_shared<Object>();
  loose->mSelf = loose;
  lb::Push(L, loose);
  lua_setglobal(L, "Loose");
  ExpectError("Loose.owner = 1", "Object.owner can only be set on the server");
  Check("assert(Loose.siblingIndex == -1)");
  // TearDown clears only the fixture's scene, so the loose object and the client scene are taken
  // down here.
  loose->OnDestroy();
  client->ForceDestroyAllObjects();
}

TEST_F(ObjectLuaTest, ParentSetterKeepsWorldPlacement)
{
  Ref p = Make("P");
  p->GetTransform()->SetLocalPos({0, 10, 0});
  Ref c = Make("C", p.get());
  Make("G", c.get());
  c->GetTransform()->SetLocalPos({1, 0, 0});
  // The parent's (0, 10, 0) and the child's local (1, 0, 0) add up to (1, 10, 0) in the world,
  // which must survive the change of parent. To a script a top-level object has a nil parent; in
  // C++ its parent is the scene's root object.
  Check("C.parent = nil; assert(C.parent == nil and (C.pos - Vec3(1, 10, 0)):Length() < 1e-5)");
  EXPECT_EQ(c->GetParent(), scene->GetRootObject());
  Check("C.parent = P; assert(C.parent == P and (C.localPos - Vec3(1, 0, 0)):Length() < 1e-5)");
  // G is a child of C, so this would close a loop, as would making C its own parent.
  ExpectError("C.parent = G", "Cannot set specified parent object");
  ExpectError("C.parent = C", "Cannot set specified parent object");
  Ref dead = Make("Dead");
  scene->DestroyObject(dead.get());
  ExpectError("C.parent = Dead", "Cannot set specified parent object because object is destroyed");
  Check("assert(C:RemoveParent() == true and C.parent == nil)");
  Check("C.parent = P; P.siblingIndex = 1; assert(G:GetChild('x') == nil and P:GetChild('C') == C)");
}

TEST_F(ObjectLuaTest, DestroyedObjectsEqualityAndText)
{
  Ref a = Make("A");
  Make("B");
  lb::Push(L, a);
  lua_setglobal(L, "A2");
  Check("assert(A == A2 and A ~= B and tostring(A) == 'Object (A)')\n"
        "assert(A:GetRefCount() >= 3)");
  std::ostringstream live;
  live << *a;
  EXPECT_EQ(live.str(), "Object(\"A\")");
  Check("A:Destroy()");
  EXPECT_TRUE(a->mDestroyed);
  std::ostringstream destroyed;
  destroyed << *a;
  EXPECT_EQ(destroyed.str(), "Destroyed Object(\"A\")");
  Check("assert(A.isDestroyed == true and A:GetRefCount() == 0 and tostring(A) == 'Destroyed Object (A)')");
  // Two different destroyed objects compare equal, yet a destroyed one differs from a live one.
  Check("B:Destroy(); assert(A == B)");
  Make("Live");
  Check("assert(A ~= Live)");
  const char* raising[] = {"return A.name", "return A.pos", "A.active = true", "return A.children", "return A.id",
                           "A:AddMesh()", "return A:WithChildren()", "return A.parent", "A.parent = nil",
                           "return A:GetNetworkFlow()"};
  for (const char* code : raising) ExpectError(code, "Object is destroyed already.");
  ExpectError("A:Destroy()", "Invalid object");

  Ref c = Make("C");
  // Setting the flag by hand stands for a teardown in progress: Destroy then returns without error
  // or effect, while reading the name raises a message of its own.
  c->SetBeingDestroyed();
  EXPECT_EQ(Run("C:Destroy()"), "") << "left to the teardown under way";
  EXPECT_FALSE(c->mDestroyed);
  ExpectError("return C.name", "Object is being destroyed.");
  // Cleared again so that TearDown meets an ordinary live object.
  c->mBeingDestroyed = false;
}

TEST_F(ObjectLuaTest, AddAndFindComponents)
{
  Ref o = Make("O");
  Check("local cam = O:AddComponent('Camera'); assert(cam ~= nil and cam.type == 'Camera')");
  struct Case
  {
    const char* code;
    const char* error; // null: runs through
  };
  // Each case works on the components left by the ones before, so the order is part of the test.
  // At the count of 8 the object holds a camera, two meshes, voxel data, a rigid body, a point
  // light, particles and a script; refused additions left nothing behind.
  const Case cases[] = {
      {"O:AddComponent('Camera')", "Object has camera already"},
      {"O:AddCamera()", "Object has camera already"},
      {"O:AddComponent('camera')", "Unknown component type: camera"},
      {"O:AddComponent('')", "Unknown component type: "},
      {"assert(O:AddComponent('Mesh').type == 'Mesh' and O:AddMesh().type == 'Mesh')", nullptr},
      {"assert(O:AddComponent('VoxelData').type == 'VoxelData' and O.voxelData ~= nil)", nullptr},
      {"O:AddComponent('VoxelData')", "Object has VoxelData already"},
      {"O:AddVoxelData()", "Object has VoxelData already"},
      {"O.owner = 1; O:AddComponent('RigidBody')", "Clear Object.owner and enable Object.receiveTransform"},
      {"O.owner = 0; assert(O:AddComponent('RigidBody').type == 'RigidBody' and O.rigidBody ~= nil)", nullptr},
      {"O:AddComponent('RigidBody')", "Object has RigidBody already"},
      {"assert(O:AddComponent('PointLight').type == 'PointLight')", nullptr},
      {"assert(O:AddComponent('Particles').type == 'Particles')", nullptr},
      {"local s = O:AddComponent('Script'); assert(s.type == 'Script')", nullptr},
      {"O:AddScript(5)", "LuaFile"},
      {"assert(#O.components == 8 and #O:GetComponents('Mesh') == 2 and O:GetComponent('Mesh').id == O.components[2].id)",
       nullptr},
      {"assert(O:GetComponentByType('Nope') == nil and #O:GetComponentsByType('Nope') == 0)", nullptr},
      {"assert(O:MoveComponentBefore(O.components[3], O.components[1]) == true and O.components[1].type == 'Mesh')",
       nullptr},
      {"assert(O:MoveComponentBefore(O.components[1], 'x') == false)", nullptr},
      {"assert(O:RemoveComponent('PointLight') == true and O:GetComponent('PointLight') == nil)", nullptr},
      {"assert(O:RemoveComponent('PointLight') == false and O:RemoveComponent(5) == false)", nullptr},
      {"assert(O:RemoveComponent(O:GetComponent('Particles')) == true)", nullptr},
      {"assert(O:HasScript('') == false and O:FindScript('x') == nil)", nullptr},
  };
  for (const Case& c : cases) {
    if (c.error)
      ExpectError(c.code, c.error);
    else
      Check(c.code);
  }
  // Only AddComponent('Script') left a script, since the call with 5 raised. Without a Lua file it
  // stays uncompiled and its file id is empty.
  ASSERT_EQ(o->GetScripts().size(), 1u);
  EXPECT_FALSE(o->GetScripts()[0]->IsCompiled());
  EXPECT_TRUE(o->GetScripts()[0]->GetLuaFile().mId.IsEmpty());
}

// Every VoxelData volume of the subtree, the start's included and active flags not
// consulted; a descendant carrying the named script is left out with its subtree.
TEST_F(ObjectLuaTest, VolumeWithChildrenStopsAtTheNamedScript)
{
  // Writes a voxel count into a fresh resource and marks its statistics valid, so that the sums
  // below use known figures without real voxel data.
  auto withVolume = [](const Ref& o, uint64_t voxels) {
    auto vd = std::static_pointer_cast<VoxelData>(o->AddVoxelData());
    vd->mResource = std::make_shared<VoxelDataResource>();
    vd->mResource->mStatisticsValid = 1;
    vd->mResource->mVoxelCount = voxels;
  };
  Ref r = Make("R");
  withVolume(r, 10);
  Ref a = Make("A", r.get());
  a->mActive = false;
  withVolume(a, 5);
  withVolume(Make("A1", a.get()), 7);
  Ref b = Make("B", r.get());
  std::static_pointer_cast<Script>(b->AddScript())->mName = "Stop";
  withVolume(b, 100);
  withVolume(Make("B1", b.get()), 1000);
  withVolume(Make("C1", Make("C", r.get()).get()), 20);
  // With 'Stop' the sum is 10 + 5 + 7 + 20 = 42, the inactive A included and B left out with its
  // child's 1000. An empty or unmatched name gives all 1142. Starting at B gives 100 + 1000 =
  // 1100, because the script does not stop the walk at its own start.
  Check("assert(R:GetVolumeWithChildren('Stop') == 42)\n"
        "assert(R:GetVolumeWithChildren('') == 1142 and R:GetVolumeWithChildren('Other') == 1142)\n"
        "assert(B:GetVolumeWithChildren('Stop') == 1100)");
}

// Pre-order from the object itself; inactive subtrees are skipped unless asked for, a
// destroyed one always.
TEST_F(ObjectLuaTest, SubtreeWalks)
{
  Ref r = Make("R");
  Ref a = Make("A", r.get());
  Ref hidden = Make("H", a.get());
  Ref x = Make("X", hidden.get());
  Ref b = Make("B", r.get());
  // X stays active itself; walks that skip inactive objects miss it because its parent H is off.
  hidden->mActive = false;
  x->AddMesh();
  b->AddMesh();
  Ref gone = Make("Gone", b.get());
  // The mesh is added before the object is destroyed, so the component counts below would be one
  // higher if destroyed objects were visited.
  gone->AddMesh();
  scene->DestroyObject(gone.get());
  // The defaults differ: WithChildren and the component lookups skip inactive objects unless given
  // true, while FindObjectWithChildren includes them unless given false. With inactive ones
  // included, the first mesh found is X's and not B's, since the walk finishes A's branch first.
  Check("local function names(list) local t = {} for i, o in ipairs(list) do t[i] = o.name end "
        "return table.concat(t, ' ') end\n"
        "assert(names(R:WithChildren()) == 'R A B')\n"
        "assert(names(R:WithChildren(true)) == 'R A H X B')\n"
        "assert(#H:WithChildren() == 0 and #H:WithChildren(true) == 2)\n"
        "assert(R:FindObjectWithChildren('X') == X and R:FindObjectWithChildren('X', false) == nil)\n"
        "assert(R:FindObjectWithChildren(B) == B and R:FindObjectWithChildren(nil) == nil)\n"
        "assert(R:FindObjectWithChildren('Gone') == nil)\n"
        "assert(R:GetComponentWithChildren('Mesh').object == B)\n"
        "assert(R:GetComponentWithChildren('Mesh', true).object == X)\n"
        "assert(#R:GetComponentsWithChildren('Mesh') == 1 and #R:GetComponentsWithChildren('Mesh', true) == 2)\n"
        "assert(R:FindScriptWithChildren('s') == nil)\n"
        "assert(R:GetNetworkFlow() == '' and R:GetScriptUpdateTime() == '' and R:GetVolumeWithChildren('') == 0)\n"
        "assert(R.subtreeVersion > 0)");
}

TEST_F(ObjectLuaTest, AWorldsObjectsAndParticleSystemsStopAtTheirCapsAndCountAgainOnceDestroyed)
{
  using K = ScriptObjectCaps::Kind;
  ScriptObjectCaps::Limits limits{};
  limits.fill(1000);
  limits[size_t(K::SceneObjects)] = 5;
  limits[size_t(K::ParticleSystems)] = 2;
  // Raised far above the general 1000, which a single default system would use up, so that the
  // limit on systems is the one reached.
  limits[size_t(K::ParticleSlots)] = 1 << 20;
  const auto caps = std::make_shared<ScriptObjectCaps>(limits);
  ScriptObjectCaps::Install(L, caps);
  // Builds the expected message. Its number follows from the kind, 5 for scene objects and 2
  // otherwise, and must match the limits set above.
  const auto refusal = [](const char* what, const char* kind, const char* units) {
    return std::string(what) + ": " + kind + " limit reached: a world's scripts may hold at most " +
           (std::string(kind) == "scene object" ? "5 " : "2 ") + units + ", in 'test'";
  };

  ExpectError("for i = 1, 100000 do Scene:CreateObject('o', false, false) end",
              refusal("Scene:CreateObject", "scene object", "scene objects"));
  EXPECT_EQ(caps->Count(K::SceneObjects), 5u);
  Check("for _, o in ipairs(Scene:GetObjectsByName('o')) do Scene:DestroyObject(o) end");
  EXPECT_EQ(caps->Count(K::SceneObjects), 0u) << "the count goes with the objects, handles or not";

  ExpectError("for i = 1, 10 do Scene:CreateObject('p'):AddComponent('Particles') end",
              refusal("Object:AddComponent", "particle system", "particle systems"));
  EXPECT_EQ(caps->Count(K::ParticleSystems), 2u);
  // The third object was created before its particle system was refused, so it stays, without the
  // component.
  EXPECT_EQ(caps->Count(K::SceneObjects), 3u);
  // A copy brings the systems of its tree: refused whole, nothing of it stays.
  ExpectError("Scene:CloneObject(Scene:GetObjectByName('p'))",
              refusal("Scene:CloneObject", "particle system", "particle systems"));
  EXPECT_EQ(caps->Count(K::SceneObjects), 3u);
  Check("assert(#Scene:GetObjectsByName('p') == 3)");
  Check("local o = Scene:GetObjectByName('p'); o:RemoveComponent(o:GetComponent('Particles'))");
  EXPECT_EQ(caps->Count(K::ParticleSystems), 1u);
  Check("for _, o in ipairs(Scene:GetObjectsByName('p')) do Scene:DestroyObject(o) end");
  EXPECT_EQ(caps->Count(K::SceneObjects), 0u);
  EXPECT_EQ(caps->Count(K::ParticleSystems), 0u);

  // A state without a ledger (the studio's own) is not counted.
  ScriptObjectCaps::Install(L, nullptr);
  Check("for i = 1, 50 do Scene:CreateObject('q'):AddComponent('Particles') end");
}

// Each system holds its maximum's slots: a world's systems share one total, past which a
// new system, a higher maximum, a preset or a copy is refused and changes nothing.
TEST_F(ObjectLuaTest, AWorldsParticleSlotsStopAtTheirTotal)
{
  using K = ScriptObjectCaps::Kind;
  ScriptObjectCaps::Limits limits{};
  limits.fill(1000);
  // Room for two default systems of 1000 slots each, but not for a third.
  limits[size_t(K::ParticleSlots)] = 2500;
  const auto caps = std::make_shared<ScriptObjectCaps>(limits);
  ScriptObjectCaps::Install(L, caps);
  const auto refusal = [](const char* what) {
    return std::string(what) +
           ": particle slot limit reached: a world's scripts may hold at most 2500 particle slots over their "
           "systems, in 'test'";
  };

  ExpectError("for i = 1, 3 do Scene:CreateObject('p' .. i):AddComponent('Particles') end",
              refusal("Object:AddComponent"));
  EXPECT_EQ(caps->Count(K::ParticleSlots), 2000u);
  EXPECT_EQ(caps->Count(K::ParticleSystems), 2u);
  Check("assert(Scene:GetObjectByName('p3'):GetComponent('Particles') == nil)");

  ExpectError("Scene:GetObjectByName('p1'):GetComponent('Particles').maxParticles = 262144",
              refusal("Particles.maxParticles"));
  Check("local s = Scene:GetObjectByName('p1'):GetComponent('Particles')\n"
        "assert(s.maxParticles == 1000)\n"
        "s.maxParticles = 100");
  EXPECT_EQ(caps->Count(K::ParticleSlots), 1100u) << "a lower maximum gives slots back";
  // Raises p2 from 1000 to 2400, which with p1's 100 fills the total of 2500 exactly; reaching the
  // limit is allowed, passing it is not.
  Check("Scene:GetObjectByName('p2'):GetComponent('Particles').maxParticles = 2400");
  EXPECT_EQ(caps->Count(K::ParticleSlots), 2500u);
  // The preset brings a maximum of 1500, as the counts further down show, so p1 and p2 together
  // would need 1500 + 2400 = 3900 slots.
  ExpectError("Scene:GetObjectByName('p1'):GetComponent('Particles'):ApplyPreset('Rain')",
              refusal("Particles:ApplyPreset"));
  Check("assert(Scene:GetObjectByName('p1'):GetComponent('Particles').maxParticles == 100)");
  ExpectError("Scene:CloneObject(Scene:GetObjectByName('p1'))", refusal("Scene:CloneObject"));
  EXPECT_EQ(caps->Count(K::ParticleSlots), 2500u);
  EXPECT_EQ(caps->Count(K::ParticleSystems), 2u);

  Check("Scene:DestroyObject(Scene:GetObjectByName('p2'))");
  EXPECT_EQ(caps->Count(K::ParticleSlots), 100u) << "a destroyed system gives its slots back";
  Check("Scene:CloneObject(Scene:GetObjectByName('p1'))");
  EXPECT_EQ(caps->Count(K::ParticleSlots), 200u);
  // One of the two objects named p1 goes from 100 to 1500 while the other keeps its 100, giving
  // 1600.
  Check("Scene:GetObjectByName('p1'):GetComponent('Particles'):ApplyPreset('Rain')");
  EXPECT_EQ(caps->Count(K::ParticleSlots), 1600u);
  // The copy carries the name of its source, so this finds both and the counts return to zero.
  Check("for _, o in ipairs(Scene:GetObjectsByName('p1')) do Scene:DestroyObject(o) end");
  EXPECT_EQ(caps->Count(K::ParticleSlots), 0u);
  EXPECT_EQ(caps->Count(K::ParticleSystems), 0u);
}

} // namespace
} // namespace ke::scene::test
