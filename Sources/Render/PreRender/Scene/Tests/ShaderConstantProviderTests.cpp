// Built-in uniforms: the capture and its refusals, the per-view and fixed-size arrays with
// their messages, the version keys, the computed matrices (orthographic, normal, cube
// faces), the texture bindings (the built-in light-probe and normals textures among them)
// and the reads of the scene source.
#include "Render/PreRender/Scene/ShaderConstantProvider.h"

#include "SceneTestFixture.h"

#include "Core/Tests/LogCapture.h"
#include "Render/PreRender/PointLights.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Resources/Textures/LightProbeTexture.h"
#include "Render/PreRender/Sampler.h"
#include "Render/PreRender/Scene/DrawState.h"
#include "Render/Backend/Common/Tests/RecordingFakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <vector>

namespace ke::render {
namespace {

using Mat4 = TMatrix4<float>;

// Drives ShaderConstantProvider the way a draw does: SetLocalToWorldMatrix captures the frame
// input from a ShaderConstantScene, then GetShaderConstant writes built-in uniforms by name and
// GetConstantVersion gives keys for them. Most tests use this fake scene, whose public members
// they edit directly. Views and light direction come from the capture, so tests capture again
// after changing the input, while shadow state, materials and the light grid are read at query
// time and take effect at once. The last test replaces the fake with the process-wide PreRender
// and real asset files.
class FakeScene : public ShaderConstantScene
{
public:
  bool FillViewUniforms(RenderFrameInput& out) override
  {
    // The input is handed over even when the source refuses, so the provider must go by the return
    // value and not by whether the data looks complete.
    out = input;
    return accept;
  }
  const RenderTargetInfo* GetShadowMapTarget() override { return shadowTarget; }
  const RenderTargetInfo* GetPointShadowTarget() override { return pointShadowTarget; }
  bool AreShadowViewsActive() override { return shadowViews; }
  std::span<const Mat4> GetPointShadowMatrices() override { return pointShadowMatrices; }
  std::span<const std::array<uint32_t, 2>> GetVoxelMaterialEntries() override { return materials; }
  const PointLightGrid* GetPointLightGrid() override { return grid; }

  RenderFrameInput input;
  bool accept = true;
  const RenderTargetInfo* shadowTarget = nullptr;
  const RenderTargetInfo* pointShadowTarget = nullptr;
  bool shadowViews = false;
  std::vector<Mat4> pointShadowMatrices;
  std::vector<std::array<uint32_t, 2>> materials;
  const PointLightGrid* grid = nullptr;
};

Mat4 Translation(float x, float y, float z)
{
  Mat4 m;
  // Matrices here act on row vectors, so the translation sits in the fourth row. In a flattened
  // matrix that is floats 12 to 14, which is why tests read index 12 to recognise an eye:
  // Translation(1, 2, 3) gives 1 there.
  m.row[3] = {x, y, z, 1.0f};
  return m;
}

class Provider : public ::testing::Test
{
protected:
  void SetUp() override
  {
    scene.input.viewCount = 1;
    scene.input.views[0].viewportWidth = 800;
    scene.input.views[0].viewportHeight = 600;
    scene.input.views[0].eye = Translation(1, 2, 3);
    // The second view is filled although the count is 1: some tests raise the count to 2, and the
    // frustum points are written for both views whatever the count.
    scene.input.views[1].eye = Translation(3, 4, 5);
    scene.input.views[0].frustum = Frustum(0.5f, 100.0f, 60.0f, 1.0f);
    scene.input.views[1].frustum = Frustum(1.0f, 50.0f, 60.0f, 1.0f);
    provider.SetScene(&scene);
  }

  // Runs one query into a buffer of `floats` floats pre-filled with a marker.
  std::vector<float> Query(const char* name, uint32_t arraySize, uint32_t floats, bool expectOk = true,
                           uint32_t type = 0)
  {
    // A float still at -7 was not written. Callers ask for more floats than the array size covers
    // when they want to catch a write past the end.
    std::vector<float> out(floats, -7.0f);
    uint8_t flag = 0;
    EXPECT_EQ(provider.GetShaderConstant(name, type, arraySize, flag, out.data()), expectOk) << name;
    return out;
  }
  bool Capture(const Mat4& model = Mat4()) { return provider.SetLocalToWorldMatrix(model); }

  FakeScene scene;
  ShaderConstantProvider provider;
};

TEST_F(Provider, TheTableHoldsTheBuiltInNames)
{
  // The count is pinned, so adding or removing a built-in name means updating it here.
  EXPECT_EQ(ShaderConstantProvider::BuiltinCount(), 97u);
  for (const char* name : {"hu_normal_arr", "h_viewProjPerspInv_", "lights[3].position", "viewprojs[5]",
                           "lprobe_uvw0res_arr", "hu_normals_texture", "mat", "lights.color"})
    EXPECT_NE(ShaderConstantProvider::FindHandler(name), nullptr) << name;
  // Lookup is by the exact string, array elements included: a different case, a trailing space or
  // an index past the last element finds nothing.
  for (const char* name : {"H_model", "h_model ", "lights[4].color", "viewprojs[6]", ""})
    EXPECT_EQ(ShaderConstantProvider::FindHandler(name), nullptr) << name;

  ASSERT_TRUE(Capture());
  // This name is known and its query succeeds, yet it writes nothing, so the caller's buffer keeps
  // what it held.
  std::vector<float> untouched = Query("lights.color", 1, 3);
  EXPECT_EQ(untouched, std::vector<float>(3, -7.0f));
  // A rejecting handler answers through the flag; capture's interface turns it into a failure.
  float out[16] = {};
  uint8_t flag = 0;
  EXPECT_TRUE(provider.GetShaderConstant("mat", 0, 1, flag, out));
  EXPECT_EQ(flag, 1);
  uint8_t implicitState = 0;
  EXPECT_FALSE(provider.GetShaderConstant(PipelineConstant{"mat"}, 0, 1, implicitState, out));
  // An unknown name makes the query itself return false, unlike a known name whose handler rejects
  // through the flag.
  Query("not_builtin", 1, 4, false);
}

TEST_F(Provider, RefusedCapturesFailEveryQuery)
{
  using Setup = std::function<void(FakeScene&)>;
  // Each case starts from an input with one view and breaks one thing. Valid view indices run from
  // 0 to the count minus one, so current view 1 of 1 is refused.
  const std::vector<std::pair<const char*, Setup>> cases = {
      {"no views", [](FakeScene& s) { s.input.viewCount = 0; }},
      {"nine views", [](FakeScene& s) { s.input.viewCount = 9; }},
      {"current view past the list", [](FakeScene& s) { s.input.currentView = 1; }},
      {"nine light matrices", [](FakeScene& s) { s.input.lightMatrixCount = 9; }},
      {"source refuses", [](FakeScene& s) { s.accept = false; }},
  };
  for (const auto& [name, setup] : cases) {
    FakeScene s;
    s.input.viewCount = 1;
    setup(s);
    // A new provider for each case means no earlier successful capture can answer the queries
    // below.
    ShaderConstantProvider p;
    p.SetScene(&s);
    ke::test::LogCapture log;
    EXPECT_FALSE(p.SetLocalToWorldMatrix(Mat4())) << name;
    ASSERT_EQ(log.Lines().size(), 1u) << name;
    EXPECT_NE(log.Lines()[0].text.find("Render frame input capture rejected: view/light capacity or current view"),
              std::string::npos);
    float out[16];
    uint8_t flag = 0;
    EXPECT_FALSE(p.GetShaderConstant("h_model", 0, 1, flag, out)) << name;
    // The version is filled beforehand to show that a failed call leaves the caller's key as it
    // was.
    ConstantVersion v{123, 4};
    EXPECT_FALSE(p.GetConstantVersion(9, 0, v)) << name;
    EXPECT_EQ(v.key, 123u);
  }
  ShaderConstantProvider noScene;
  // Without a scene the capture returns false instead of using the null pointer.
  EXPECT_FALSE(noScene.SetLocalToWorldMatrix(Mat4()));
}

TEST_F(Provider, PerViewArraysAndTheirMessages)
{
  scene.input.viewCount = 2;
  ASSERT_TRUE(Capture());
  {
    ke::test::LogCapture log;
    // Each view takes 16 floats, so view 1 starts at float 16 and its x translation is at 28. Four
    // elements are asked for but only two views exist: floats from 32 on stay untouched and one
    // message is logged.
    const std::vector<float> eyes = Query("h_eye_", 4, 64);
    EXPECT_EQ(eyes[12], 1.0f);
    EXPECT_EQ(eyes[16 + 12], 3.0f);
    EXPECT_EQ(eyes[32], -7.0f); // past viewCount: not written
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0].text.find("arraySize > viewCount"), std::string::npos);
  }
  {
    ke::test::LogCapture log;
    // An array smaller than the view count is filled as far as it goes, without a message.
    const std::vector<float> one = Query("h_eye_", 1, 32);
    EXPECT_EQ(one[12], 1.0f);
    EXPECT_EQ(one[16], -7.0f);
    EXPECT_TRUE(log.Lines().empty());
  }
  // The middle of the eyes and the current view's camera.
  const std::vector<float> middle = Query("h_eyeMiddle", 1, 3);
  // Halfway between the eyes at (1, 2, 3) and (3, 4, 5).
  EXPECT_EQ(middle, (std::vector<float>{2, 3, 4}));

  // Frustum points of both views always, messages comparing with viewCount x 10.
  scene.input.viewCount = 1;
  ASSERT_TRUE(Capture());
  ke::test::LogCapture log;
  const std::vector<float> points = Query("h_frustumPoints_", 20, 80);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].text.find("arraySize != viewCount * 10"), std::string::npos);
  // Each view owns ten four-float points, with the near centre at 8 and the far centre at 9. Views
  // look down negative z, so a near distance of 0.5 gives -0.5. For view 1 the far centre is point
  // 19, its z is float 78, and a far distance of 50 gives -50.
  EXPECT_FLOAT_EQ(points[8 * 4 + 2], -0.5f);         // view 0 near centre
  EXPECT_FLOAT_EQ(points[(10 + 9) * 4 + 2], -50.0f); // view 1 far centre
  EXPECT_EQ(points[9 * 4 + 3], 0.0f);
  log.Reset();
  Query("h_frustumVectors", 12, 48);
  EXPECT_TRUE(log.Lines().empty());
  // Four points fill 16 floats and stop there. The message appears because 4 is not the expected
  // 10, and the reset above makes it the only line.
  const std::vector<float> partial = Query("h_frustumPoints", 4, 44);
  EXPECT_EQ(partial[16], -7.0f);
  EXPECT_EQ(log.Lines().size(), 1u);

  const std::vector<float> camera = Query("h_cameraPos", 1, 3);
  // With a single view the current camera and the middle of the eyes are the same point.
  EXPECT_EQ(camera, Query("h_eyeMiddle", 1, 3));
}

TEST_F(Provider, VersionKeys)
{
  scene.input.viewCount = 2;
  scene.input.currentView = 1;
  scene.input.frameNumber = 5;
  ASSERT_TRUE(Capture());
  ConstantVersion v;
  ASSERT_TRUE(provider.GetConstantVersion(3, kConstantUpdateFrame, v));
  // The key packs the kind into the top three bits, the frame number into the 45 bits from bit 16,
  // and the current view into the low 16. Kind 2, frame 5 and view 1 together make
  // 0x4000000000050001.
  EXPECT_EQ(v.key >> 61, 2u);
  EXPECT_EQ((v.key >> 16) & 0x1FFFFFFFFFFFull, 5u);
  EXPECT_EQ(v.key & 0xFFFF, 1u);
  EXPECT_EQ(v.index, 3u);
  ASSERT_TRUE(provider.GetConstantVersion(7, kConstantUpdateOnce, v));
  // Kind 1 carries neither frame nor view, so the key stays the same from frame to frame and the
  // constant needs no second upload.
  EXPECT_EQ(v.key, 0x2000000000000000ull);
  EXPECT_EQ(v.index, 7u);
  ConstantVersion objectFrame, objectDraw;
  ASSERT_TRUE(provider.GetConstantVersion(0, kConstantUpdateObjectFrame, objectFrame));
  ASSERT_TRUE(provider.GetConstantVersion(0, kConstantUpdateObjectDraw, objectDraw));
  // Kinds 3 and 4, shifted up by 61 bits, give the leading 6 and 8.
  EXPECT_EQ(objectFrame.key, 0x6000000000000001ull);
  EXPECT_EQ(objectDraw.key, 0x8000000000000001ull);
  EXPECT_TRUE(provider.SetModelMatrix(Mat4())); // no capture, versions still advance
  ASSERT_TRUE(provider.GetConstantVersion(0, kConstantUpdateObjectDraw, objectDraw));
  // The low part of the per-draw key went from 1 to 2 with the new model matrix, which is how two
  // draws in one frame are told apart.
  EXPECT_EQ(objectDraw.key, 0x8000000000000002ull);
  // An update kind that is not handled is refused rather than given some default key.
  EXPECT_FALSE(provider.GetConstantVersion(0, 4, v));

  uint64_t key = 0;
  uint32_t detail = 0;
  EXPECT_TRUE(provider.GetBlockKey(2, kConstantUpdateOnce, key, detail));
  EXPECT_EQ(detail, 2u);

  // Whether a constant depends on the object is decided from its name alone, so a new
  // model-dependent built-in must be recognised there too.
  EXPECT_TRUE(ShaderConstantProvider::IsObjectDependent("h_modelView"));
  EXPECT_TRUE(ShaderConstantProvider::IsObjectDependent("h_modelViewProjPersp_"));
  EXPECT_FALSE(ShaderConstantProvider::IsObjectDependent("h_cameraPos"));
  EXPECT_FALSE(ShaderConstantProvider::IsObjectDependent("h_viewProjPersp"));
  PipelineConstant c;
  c.name = "h_normal_t";
  EXPECT_TRUE(provider.IsPerObjectConstant(c));
}

TEST_F(Provider, ComputedMatricesAndVectors)
{
  // Scales of 2, 4 and 8 differ per axis and have exact reciprocals, so a swapped axis or a
  // missing inverse shows up in the results. The last row is the translation (5, 6, 7).
  Mat4 model(2, 0, 0, 0, 0, 4, 0, 0, 0, 0, 8, 0, 5, 6, 7, 1);
  scene.input.lightDirection = {1, 1, 0};
  ASSERT_TRUE(Capture(model));

  const std::vector<float> ortho = Query("h_projOrtho", 1, 16);
  // Maps pixels to clip space with the origin at the top left: for 800 by 600, pixel (0, 0) goes
  // to (-1, 1) and (800, 600) to (1, -1).
  EXPECT_FLOAT_EQ(ortho[0], 2.0f / 800);
  EXPECT_FLOAT_EQ(ortho[5], -2.0f / 600);
  EXPECT_EQ(ortho[10], -1.0f);
  EXPECT_EQ(ortho[12], -1.0f);
  EXPECT_EQ(ortho[13], 1.0f);
  EXPECT_EQ(ortho[15], 1.0f);
  // This element is negative zero. An ordinary comparison treats it as equal to +0, so the bits
  // are compared.
  EXPECT_EQ(std::bit_cast<uint32_t>(ortho[14]), 0x80000000u);

  const std::vector<float> normal = Query("h_normal_t", 1, 16);
  // The diagonal holds the reciprocals of the model's scales, and the model's translation must not
  // appear in the last row.
  EXPECT_FLOAT_EQ(normal[0], 0.5f);
  EXPECT_FLOAT_EQ(normal[5], 0.25f);
  EXPECT_FLOAT_EQ(normal[10], 0.125f);
  for (int i : {3, 7, 11, 12, 13, 14}) EXPECT_EQ(normal[i], 0.0f) << i;
  EXPECT_EQ(normal[15], 1.0f);

  // The light direction through the inverse model: (1,1,0) x diag(1/2, 1/4, 1/8), normalised.
  const std::vector<float> dc = Query("h_lightDirDc", 1, 3);
  // Scaling (1, 1, 0) by the reciprocals gives (0.5, 0.25, 0), whose length is the root of 0.3125,
  // so the result is about (0.894, 0.447, 0).
  const float len = std::sqrt(0.25f + 0.0625f);
  EXPECT_FLOAT_EQ(dc[0], 0.5f / len);
  EXPECT_FLOAT_EQ(dc[1], 0.25f / len);
  // No new capture follows, so the flag is read on each query. It zeroes the object-space
  // direction only; the world-space one keeps its value.
  scene.shadowViews = true;
  EXPECT_EQ(Query("h_lightDirDc", 1, 3), std::vector<float>(3, 0.0f));
  const std::vector<float> dir = Query("h_lightDir", 1, 3);
  EXPECT_FLOAT_EQ(dir[0], std::sqrt(0.5f));

  // model x view matrix, operands in that order.
  scene.input.views[0].eyeInv = Translation(0, 0, -10);
  ASSERT_TRUE(Capture(model));
  const std::vector<float> mv = Query("h_modelView", 1, 16);
  // The model's z of 7 is moved by the view's -10 to -3. With the operands swapped, the -10 would
  // first be scaled by 8 and the result would be -73.
  EXPECT_EQ(mv[14], 7.0f - 10.0f);

  // cam_midpos_eyepos reads view 0 only; a default eye gives (0, 0, 0, 8192).
  scene.input = RenderFrameInput{};
  // Replacing the input also resets the view count, which has to be put back because a capture
  // without views is refused.
  scene.input.viewCount = 1;
  ASSERT_TRUE(Capture());
  EXPECT_EQ(Query("cam_midpos_eyepos", 2, 8), (std::vector<float>{0, 0, 0, 8192, 0, 0, 0, 8192}));
  EXPECT_EQ(Query("h_farPlane", 1, 1)[0], 1000.0f);
  EXPECT_EQ(Query("input_gamma", 1, 1)[0], 1.0f);
  EXPECT_EQ(Query("h_skyIBL", 1, 4), (std::vector<float>{1.0f, 1.5f, 2.2f, 64.0f}));
  EXPECT_EQ(Query("h_userScale", 1, 1)[0], 1.0f);
}

TEST_F(Provider, CubeFacesLookAlongTheirAxes)
{
  ASSERT_TRUE(Capture());
  const TVector3<float> axes[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  const std::vector<float> all = Query("viewprojs", 6, 96);
  for (int i = 0; i < 6; ++i) {
    const std::string name = "viewprojs[" + std::to_string(i) + "]";
    const std::vector<float> one = Query(name.c_str(), 1, 16);
    // Face i of the whole array must equal the matrix served under its own indexed name, so the
    // two ways of asking cannot drift apart.
    EXPECT_TRUE(std::equal(one.begin(), one.end(), all.begin() + i * 16)) << i;
    const Mat4& m = SystemUniformCubeFaces()[i];
    // A point one unit along the face's axis, multiplied as a row vector, must land in the centre
    // of that face: clip x and y are zero, and a positive w puts it in front of the camera.
    const TVector4<float> p{axes[i], 1.0f};
    const float clip[4] = {p.x * m.row[0].x + p.y * m.row[1].x + p.z * m.row[2].x + m.row[3].x,
                           p.x * m.row[0].y + p.y * m.row[1].y + p.z * m.row[2].y + m.row[3].y,
                           p.x * m.row[0].z + p.y * m.row[1].z + p.z * m.row[2].z + m.row[3].z,
                           p.x * m.row[0].w + p.y * m.row[1].w + p.z * m.row[2].w + m.row[3].w};
    EXPECT_NEAR(clip[0], 0.0f, 1e-5f) << i;
    EXPECT_NEAR(clip[1], 0.0f, 1e-5f) << i;
    EXPECT_GT(clip[3], 0.0f) << i;
  }
  EXPECT_EQ(Query("viewprojs", 2, 48)[32], -7.0f); // never past the array
}

TEST_F(Provider, SceneReadsAndTextureBindings)
{
  auto table = test::FakeHandleTable::Make();
  RenderTargetInfo shadow;
  RenderTargetAttachmentInfo depth;
  depth.attachmentBit = uint64_t(RTAttachmentFlags::Depth);
  depth.texture = test::FakeHandleTable::Issue(table, 77);
  shadow.attachmentInfos = {depth};
  ASSERT_TRUE(Capture());

  // The four words are texture id, texture serial, sampler id and sampler serial. Starting them at
  // 9 shows that an absent target is written as zeros and not left alone.
  std::array<uint64_t, 4> binding{9, 9, 9, 9};
  uint8_t flag = 0;
  ASSERT_TRUE(provider.GetShaderConstant("c_shadowMap", kShaderDataTypeTexture, 1, flag, binding.data()));
  EXPECT_EQ(binding, (std::array<uint64_t, 4>{})); // no target, no sampler asset
  scene.shadowTarget = &shadow;
  // The scene's point shadow target is still null, so this binding takes the depth attachment of
  // the ordinary shadow target; 77 is the serial its handle was issued with.
  ASSERT_TRUE(provider.GetShaderConstant("c_pointShadowMap", kShaderDataTypeTexture, 1, flag, binding.data()));
  EXPECT_EQ(binding[0], depth.texture.GetId());
  EXPECT_EQ(binding[1], 77u);
  EXPECT_EQ(binding[2], 0u);
  // Refilled so that the zeros expected next can only come from this query.
  binding.fill(9);
  ASSERT_TRUE(provider.GetShaderConstant("h_brdfLUT", kShaderDataTypeTexture, 1, flag, binding.data()));
  EXPECT_EQ(binding, (std::array<uint64_t, 4>{})); // no environment lighting: nothing written

  scene.pointShadowMatrices = {Translation(1, 1, 1)};
  const std::vector<float> shadows = Query("h_pointShadowMatrix", 3, 48);
  EXPECT_EQ(shadows[12], 1.0f);
  // One matrix for three elements: the first 16 floats hold it, and the other two elements, 32
  // floats, are cleared and not left stale.
  EXPECT_EQ(std::count(shadows.begin() + 16, shadows.end(), 0.0f), 32);

  ke::test::LogCapture log;
  scene.materials.assign(3, {0x11223344u, 0x55667788u});
  // Each material is two 32-bit words, so 128 entries fill 256 floats. With only three in the
  // scene the size message is logged and just the first six floats are written.
  const std::vector<float> mats = Query("material_arr", 128, 256);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].text.find("pbr materials size mismatch"), std::string::npos);
  uint32_t words[2];
  // The words are raw integers inside a float buffer, so their bits are copied out. Float 4 is
  // where the third entry starts.
  std::memcpy(words, mats.data() + 4, 8);
  EXPECT_EQ(words[1], 0x55667788u);
  EXPECT_EQ(mats[6], -7.0f);

  PointLightGrid grid;
  PointLight light;
  light.radius = 2.0f;
  light.colour[0] = 1.0f;
  grid.Update({&light, 1});
  scene.grid = &grid;
  int32_t count = 0;
  // The count is written as an integer, so it is queried directly; the helper's float buffer would
  // show its bits as a float.
  ASSERT_TRUE(provider.GetShaderConstant("h_pointLightCount", 0, 1, flag, &count));
  EXPECT_EQ(count, 1);
  const std::vector<float> table2 = Query("h_pointLightTable", 4, 24);
  EXPECT_EQ(table2[3], 2.0f); // radius of the first record
  EXPECT_EQ(table2[8], -7.0f); // one light only
}

// The light-probe and normals textures are the provider's own built-in assets: loaded and
// given storage on their first bind (once), each bound with its texture's own sampler.
using BuiltinTextureAssets = test::SceneTest;

TEST_F(BuiltinTextureAssets, TheLightProbeAndNormalsTexturesAreMadeOnTheirFirstBind)
{
  ConnectNull();
  ke::test::LogCapture log;
  // This scene reads the process-wide PreRender, which must be connected first because the
  // textures are created through it.
  PreRenderConstantScene scene(PreRender::Get());
  ShaderConstantProvider provider;
  provider.SetScene(&scene);
  ASSERT_TRUE(provider.SetLocalToWorldMatrix(Mat4()));
  const auto bind = [&](const char* name) {
    std::array<uint64_t, 4> value;
    // All bits are set beforehand, so a zero binding must have been written by the query.
    value.fill(~0ull);
    uint8_t flag = 0;
    EXPECT_TRUE(provider.GetShaderConstant(name, kShaderDataTypeTexture, 1, flag, value.data())) << name;
    return value;
  };
  // A bind that finds no asset gives zeros but is not remembered as a failure: the same provider
  // succeeds further down, once the files are registered.
  EXPECT_EQ(bind("LProbeTexFrame"), (std::array<uint64_t, 4>{})); // no asset yet
  EXPECT_EQ(bind("hu_normals_texture"), (std::array<uint64_t, 4>{}));

  const Guid samplerId = Guid::Generate(), dataId = Guid::Generate();
  // These two ids are fixed because the provider looks its built-in textures up by them. The
  // sampler and data ids are only named inside the files written here, so they can be generated.
  const Guid probeId = Guid::FromString("0cbd9cc7b5c0f0830c915f54339fe871");
  const Guid normalsId = Guid::FromString("6041a832b2d5e4d1295e33c79db2bfe9");
  const std::string samplerLink = "<sampler><id>" + samplerId.ToString() + "</id><type>Sampler</type></sampler>";
  Write("probe.keSampler", "<kelvane type=\"Sampler\"><params><filtering>Linear</filtering></params></kelvane>",
        samplerId, KETYPE_Sampler);
  Write("probe.keLightProbeTexture",
        "<kelvane type=\"LightProbeTexture\">" + samplerLink +
            "<pixelFormat>RGBA8888</pixelFormat><dimensions><x>4</x><y>4</y><z>2</z></dimensions></kelvane>",
        probeId, KETYPE_LightProbeTexture);
  // Four bytes for each pixel of the 2 by 2 image, matching the dimensions given in the texture
  // file.
  Write("normals.dat", std::string(2 * 2 * 4, '\x11'), dataId, KETYPE_BinData);
  Write("normals.keHUNormalsTexture",
        "<kelvane type=\"HUNormalsTexture\">" + samplerLink + "<data><id>" + dataId.ToString() +
            "</id><type>BinData</type></data><dimensions><x>2</x><y>2</y></dimensions></kelvane>",
        normalsId, KETYPE_HUNormalsTexture);
  ASSERT_NE(Scan(), nullptr);

  const auto probe = bind("LProbeTexFrame");
  const auto normals = bind("hu_normals_texture");
  const auto resource = [](const Guid& id) -> KEAny& { return Assets::Get().FindAssetById(id)->mResource; };
  // The type is asserted before the resource is read as a texture, so an asset that did not load
  // ends the test instead of being read as something it is not.
  ASSERT_EQ(resource(probeId).GetType(), KETYPE_LightProbeTexture);
  const LightProbeTexture& probeTexture = *resource(probeId).AsRef<LightProbeTexture>();
  ASSERT_TRUE(probeTexture.texture.IsValid());
  EXPECT_EQ(probe[0], probeTexture.texture.GetId());
  EXPECT_EQ(probe[1], probeTexture.texture.GetSerial());
  ASSERT_EQ(resource(normalsId).GetType(), KETYPE_HUNormalsTexture);
  const HUNormalsTexture& normalsTexture = *resource(normalsId).AsRef<HUNormalsTexture>();
  ASSERT_TRUE(normalsTexture.texture.IsValid());
  EXPECT_EQ(normals[0], normalsTexture.texture.GetId());
  // Both texture files link to the same sampler, so the last two words of both bindings must be
  // its id and serial.
  const ResourceHandle& sampler = resource(samplerId).AsRef<Sampler>()->GetHandle(PreRender::Get());
  ASSERT_TRUE(sampler.IsValid());
  for (const auto& binding : {probe, normals}) {
    EXPECT_EQ(binding[2], sampler.GetId());
    EXPECT_EQ(binding[3], sampler.GetSerial());
  }

  // Made once: later binds give the same textures; the probe, which has no image, said so
  // on its one creation.
  EXPECT_EQ(bind("LProbeTexFrame"), probe);
  EXPECT_EQ(bind("hu_normals_texture"), normals);
  const auto texts = log.Texts();
  // The log has been captured since the start of the test, so a second creation on the later bind
  // would raise this count to 2.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "LightProbeTexture::UpdateByImage: not valid"), 1);
}

} // namespace
} // namespace ke::render
