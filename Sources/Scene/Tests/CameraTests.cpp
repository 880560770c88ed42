// The camera component: projection queries, records and tree form, the script class's
// setters, errors and identity.
#include "SceneTestUtil.h"

#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaMath.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>

namespace ke::scene::test {
namespace {

// Checks the camera natively, through its saved forms and from Lua. The base fixture gives each
// test a fresh scene holding one object, "cam", with a camera on it; the script fixture builds on
// that with a Lua state in which the same camera is the global "cam". Expected numbers rest on the
// default frustum of 60 degrees, near 0.1, far 2000 and aspect 1, so a changed default shows up in
// several tests at once.
class CameraTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { EnsureSceneTypes(); }
  void SetUp() override
  {
    object = scene->CreateObject(nullptr, "cam");
    camera = std::static_pointer_cast<Camera>(object->AddCamera());
  }
  // Initialised with the fixture, before SetUp runs, so SetUp can already create objects in it.
  ScenePtr scene = MakeScene();
  Object::Ref object;
  std::shared_ptr<Camera> camera;
};

void ExpectNear(const TVector3<float>& v, float x, float y, float z)
{
  EXPECT_NEAR(v.x, x, 1e-5f);
  EXPECT_NEAR(v.y, y, 1e-5f);
  EXPECT_NEAR(v.z, z, 1e-5f);
}

TEST_F(CameraTest, ProjectsWorldPointsAndScreenRays)
{
  const Frustum& f = camera->GetFrustum();
  EXPECT_EQ(f.GetFovY(), 60.0f);
  EXPECT_EQ(f.GetNearPlane(), 0.1f);
  EXPECT_EQ(f.GetFarPlane(), 2000.0f);
  EXPECT_EQ(f.GetAspectRatio(), 1.0f);
  EXPECT_EQ(camera->GetMemoryFootprint(), 168u);
  EXPECT_FALSE(camera->IsOnePerObject());

  // The camera looks along -z. The depth is the -1 to 1 projection value at distance 10: 2000.1 /
  // 1999.9 - 400 / (1999.9 * 10) = 1.000100 - 0.020001 = 0.980099, where 400 is 2 * far * near.
  ExpectNear(camera->WorldToScreen3f({0, 0, -10}), 0.5f, 0.5f, 0.980099f);
  ExpectNear(camera->WorldToScreen3f({0, 0, 10}), -1, -1, -1); // behind
  ExpectNear(camera->WorldToScreen3f({1, 0, 0}), -1, -1, -1);  // in the camera plane
  EXPECT_FALSE(camera->IsPointVisible({0, 0, 10}));
  EXPECT_TRUE(camera->IsPointVisible({0, 0, -10}));
  EXPECT_FALSE(camera->IsPointVisible({0, 0, -3000})); // beyond the far plane
  EXPECT_LT(camera->WorldToScreen({0, 1, -10}).y, 0.5f);  // screen y points down
  EXPECT_GT(camera->WorldToScreen({1, 0, -10}).x, 0.5f);
  ExpectNear(camera->ScreenToWorldRay({0.5f, 0.5f}), 0, 0, -1);
  // A ray through a screen point projects back onto that point.
  const TVector3<float> ray = camera->ScreenToWorldRay({0.25f, 0.75f});
  EXPECT_NEAR(ray.Length(), 1.0f, 1e-5f);
  // The scaled ray can stand for a world point only because the camera is still at the origin;
  // after a move its position would have to be added.
  const TVector3<float> back = camera->WorldToScreen3f(ray * 50.0f);
  EXPECT_NEAR(back.x, 0.25f, 1e-4f);
  EXPECT_NEAR(back.y, 0.75f, 1e-4f);

  // The pose is the transform's: moved and turned, the centre ray turns with it.
  object->GetTransform()->SetLocalPos({5, 0, 0});
  // The components are x, y, z, w: sine and cosine of the half angle, 45 degrees, are both 0.7071.
  // The turn takes the view direction from -z to -x.
  object->GetTransform()->SetLocalRot({0, 0.70710677f, 0, 0.70710677f}); // 90 degrees about y
  const TVector3<float> turned = camera->ScreenToWorldRay({0.5f, 0.5f});
  ExpectNear(turned, -1, 0, 0);
  // From x = 5 the point at x = -5 lies 10 units ahead, so the depth equals that of the first
  // projection above.
  ExpectNear(camera->WorldToScreen3f({-5, 0, 0}), 0.5f, 0.5f, 0.980099f);

  // The aspect ratio follows the scene's viewport, 1920 / 1080, with no call on the camera.
  scene->SetViewportSize(1920, 1080);
  EXPECT_FLOAT_EQ(camera->GetAspectRatio(), 1.7777778f);

  Camera loose; // no object: zero answers
  ExpectNear(loose.WorldToScreen3f({0, 0, -10}), 0, 0, 0);
  ExpectNear(loose.ScreenToWorldRay({0.5f, 0.5f}), 0, 0, 0);
}

TEST_F(CameraTest, RecordAndTreeForm)
{
  // Each value differs from its default, so a field that was not saved or not read shows up below.
  camera->mFrustum = Frustum(0.5f, 300.0f, 75.0f, 2.0f);
  camera->mActive = false;
  XFile f;
  camera->XSave(f);
  // Pins the record size, on which the fixed offsets patched below depend.
  ASSERT_EQ(f.data.size(), 45u);
  Camera read;
  read.XLoad(f);
  EXPECT_EQ(read.mUid, camera->mUid);
  EXPECT_FALSE(read.mActive);
  EXPECT_EQ(read.mFrustum.GetNearPlane(), 0.5f);
  EXPECT_EQ(read.mFrustum.GetFarPlane(), 300.0f);
  EXPECT_EQ(read.mFrustum.GetFovY(), 75.0f);
  EXPECT_EQ(read.mFrustum.GetAspectRatio(), 2.0f);
  // Reading new parameters must not leave a projection marked valid that was built from the old
  // ones.
  EXPECT_FALSE(read.mFrustum.IsProjectionValid());

  struct Case
  {
    const char* what;
    std::function<void(XFile&)> spoil;
    const char* error;
  };
  // Offset 0 holds the type, 2 its version and 27 the version of the nested frustum. Cutting the
  // 45 bytes to 40 makes the data run out near the end, after the headers have been accepted.
  const Case cases[] = {
      {"version 2", [](XFile& r) { r.PatchU16(2, 2); }, "XFile: LoadTypeVer: Serializable version mismatch."},
      {"another type", [](XFile& r) { r.PatchU16(0, 702); }, "XFile: LoadTypeVer: Serializable type mismatch."},
      {"frustum version 2", [](XFile& r) { r.PatchU16(27, 2); }, "XFile: LoadTypeVer: Serializable version mismatch."},
      {"ends early", [](XFile& r) { r.data.resize(40); }, "XFile: File data load failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XFile r(f.data.data(), f.data.size());
    c.spoil(r);
    Camera target;
    try {
      target.XLoad(r);
      // Reached only if XLoad accepts the spoiled record. The failure is recorded without leaving
      // the loop, so the other cases still run.
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    // The record holds 75, so 60 can only be the target's own default.
    EXPECT_EQ(target.mFrustum.GetFovY(), 60.0f); // a failed load keeps the frustum whole
  }

  // Goes through real XML text, not just the node tree, so values must survive formatting and
  // parsing. XSer serves both directions.
  XNode doc;
  camera->XSer(doc.AddChild("Cam"));
  std::string xml;
  ASSERT_TRUE(XNode::BuildXMLText(doc, "", xml));
  XNode text;
  ASSERT_TRUE(XNode::LoadXMLFileStr(text, xml, "mem"));
  XNode* node = text.GetRoot().FindChild("Cam");
  ASSERT_NE(node, nullptr);
  ASSERT_NE(node->FindChild("Frustum"), nullptr);
  Camera tree;
  tree.XSer(*node);
  EXPECT_EQ(tree.mFrustum.GetFovY(), 75.0f);
  EXPECT_FALSE(tree.mActive);
  // A loading node without children stands for a document that lacks these entries; the defaults
  // must remain.
  XNode bare;
  bare.loading = true;
  Camera untouched;
  untouched.XSer(bare);
  EXPECT_EQ(untouched.mFrustum.GetFovY(), 60.0f);
}

// The base SetUp has to come first, since it creates the camera pushed here. Registration sits
// between LuaDocBegin and LuaDocEnd so that CheckBindingDocs can compare bindings with
// documentation.
class CameraScriptTest : public CameraTest
{
protected:
  void SetUp() override
  {
    CameraTest::SetUp();
    L = mState.L();
    lb::OpenLibraries(L, {lb::Lib::Base, lb::Lib::String, lb::Lib::Math});
    LuaDocClass::LuaDocBegin();
    ::LuaReg_Vec2(L);
    ::LuaReg_Vec3(L);
    ::LuaReg_Vec4(L);
    Object::LuaReg(L);
    Component::LuaReg(L);
    Camera::LuaReg(L);
    DocumentMissingNeighbours(L);
    LuaDocClass::LuaDocEnd();
    camera->PushToLua(L);
    lua_setglobal(L, "cam");
  }
  void TearDown() override { lua_settop(L, 0); }
  // Returns an empty string on success and the Lua error otherwise, so comparing with "" prints
  // the script's message when a check fails.
  std::string Run(const std::string& code)
  {
    lb::ProtectedResult r = lb::RunText(L, code, "=test", {});
    return r.Valid() ? std::string() : r.ErrorMessage();
  }
  // As a member of the derived fixture it is destroyed before the base's camera and scene.
  lb::State mState;
  lua_State* L = nullptr;
};

TEST_F(CameraScriptTest, SettersIgnoreOutOfRangeValuesAndReachTheRenderCamera)
{
  EXPECT_EQ(CheckBindingDocs(L), std::vector<std::string>{});
  // The rejected angles include both end points, 0 and 180, and 0/0, a NaN for which every ordered
  // comparison is false. Near and far are not checked against each other: 5 and 1 are both kept.
  // The Vec4's w of 7 has no effect on the projection.
  EXPECT_EQ(Run("assert(cam.fovY == 60 and math.abs(cam.zNear - 0.1) < 1e-6 and cam.zFar == 2000 and "
                "cam.aspectRatio == 1)\n"
                "for _, v in ipairs({0, 180, -10, 200, 0/0}) do cam.fovY = v end\n"
                "assert(cam.fovY == 60)\n"
                "cam.zNear = 0; assert(math.abs(cam.zNear - 0.1) < 1e-6)\n"
                "cam.zNear = 5; cam.zFar = 1; assert(cam.zNear == 5 and cam.zFar == 1)\n"
                "local d = cam:WorldToScreen3f(Vec4(0, 0, -10, 7))\n"
                "assert(d.x == 0.5 and d.y == 0.5)\n"
                "assert(cam == cam and cam:IsPointVisible(Vec3(0, 0, 10)) == false)\n"
                "local r = cam:ScreenToWorldRay(Vec2(0.5, 0.5)); assert(math.abs(r.z + 1) < 1e-5)"),
            "");
  EXPECT_NE(Run("cam.aspectRatio = 2"), "");
  EXPECT_NE(Run("cam:WorldToScreen(5)").find("expected Vec3, Vec4 or Color"), std::string::npos);

  // The active camera's change reaches the scene's render camera state.
  CameraState state;
  // The state is declared before the scene that receives its address, so it outlives the scene.
  Scene withState("ServerScene", nullptr, &state, false, nullptr);
  auto active = std::static_pointer_cast<Camera>(withState.CreateObject(nullptr, "a")->AddCamera());
  auto other = std::static_pointer_cast<Camera>(withState.CreateObject(nullptr, "b")->AddCamera());
  withState.SetActiveCamera(active);
  active->PushToLua(L);
  lua_setglobal(L, "active");
  other->PushToLua(L);
  lua_setglobal(L, "other");
  // Both cameras change, but only the active one may reach the state: its angle becomes 90 while
  // the far plane stays 2000 despite the other camera's 50.
  EXPECT_EQ(Run("active.fovY = 90; other.zFar = 50; assert(active ~= other)"), "");
  EXPECT_EQ(state.GetFrustum().GetFovY(), 90.0f);
  EXPECT_EQ(state.GetFrustum().GetFarPlane(), 2000.0f);

  // The Lua globals outlive the objects, so each access must raise an error, reads and method
  // calls as well as writes.
  withState.ForceDestroyAllObjects();
  for (const char* code : {"return active.fovY", "active.zNear = 3", "return active:WorldToScreen(Vec3(0, 0, -1))",
                           "return active.aspectRatio", "return active:ScreenToWorldRay(Vec2(0, 0))"})
    EXPECT_NE(Run(code).find("Component is destroyed"), std::string::npos) << code;
}

} // namespace
} // namespace ke::scene::test
