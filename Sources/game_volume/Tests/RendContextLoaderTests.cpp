/*
 * Drives the loader that converts a legacy scene and camera into a render context with four camera
 * entries: 0 and 1 for the eyes, 2 for the centre view and 3 spare. The stereo mode picks the
 * path: mono, eyes derived from the centre by separation and angle, or eye matrices given by the
 * scene. Each path ends in integer eye positions and a view box around them. Some warnings are
 * limited per process, so those tests count over whole periods or set an upper bound.
 */
#include "TestSupport.h"
#include "kmVolumeRendContextLoader.h"

#include <cmath>

using namespace gvtest;

namespace {

// The scene points to the camera and the loader to scene and context, all members of the same
// object, so a Legacy must not be copied or moved.
struct Legacy
{
  _KmLegacyCamera camera{};
  _KmLegacyScene scene{};
  // Value-initialised: braces would copy-initialise the boxes through their explicit constructor.
  _RendContext context = _RendContext();
  _KERendContextLoader loader;

  explicit Legacy(uint32_t mode)
  {
    camera.stereo = {0.5f, 0.0f, mode};
    camera.eyeAxis[0] = 1.0f;
    scene.camera = &camera;
    _KmLegacyCamBlock& b = scene.source;
    b.viewRect = {10, 20, 800, 600, 0.0f, 1.0f, {0, 0}};
    const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 100.7f, -50.2f, 8000.0f, 1};
    std::memcpy(b.matrix, m, sizeof m);
    // Planes come in pairs per axis, +1 then -1, each at distance 1000: k = 0 and 1 on x, 2 and 3
    // on y, 4 and 5 on z.
    for (int k = 0; k < 6; ++k) b.planes[k][k / 2] = k % 2 ? -1.0f : 1.0f, b.planes[k][3] = 1000.0f;
    scene.valueA = 77;
    scene.valueB = 88;
    loader.mScene = &scene;
    loader.mContext = &context;
  }
  void Load()
  {
    // Fills the context with junk bytes, so a zero or default found afterwards must have been
    // written by LoadContext.
    std::memset(static_cast<void*>(&context), 0xAB, sizeof context);
    loader.LoadContext();
  }
};

} // namespace

TEST(RendContextLoader, MonoFillsTheCentreCameraAndDefaults)
{
  Legacy l(0);
  l.Load();
  const _RendContext& c = l.context;
  EXPECT_EQ(c.scene, &l.scene);
  EXPECT_EQ(c.camera, &l.camera);
  EXPECT_EQ(c.camCount, 0);
  const _RendContext::CamState& centre = c.cams[2];
  EXPECT_EQ(centre.viewRect.width, 800);
  EXPECT_EQ(centre.pos[0], 100);
  // Positions are truncated towards zero: -50.2 becomes -50, where rounding down would give -51.
  EXPECT_EQ(centre.pos[1], -50);
  EXPECT_EQ(centre.pos[2], 8000);
  // An empty given box becomes the position's point box.
  EXPECT_EQ(centre.box.min.x, 100);
  EXPECT_EQ(centre.box.max.z, 8000);
  EXPECT_EQ(c.viewBox.min.y, -50);
  EXPECT_EQ(c.viewBox.max.y, -50);
  EXPECT_EQ(c.cams[0].matrix[0], 0.0f) << "other entries stay zero";
  EXPECT_FLOAT_EQ(c.colour[2], 0.7f);
  EXPECT_EQ(c.viewSize[1], 1);
  EXPECT_FLOAT_EQ(c.vxPxScale[0], 0.1f);
  EXPECT_EQ(c.sceneValueA, 77u);
  EXPECT_EQ(c.sceneValueB, 88u);
  for (uint16_t v : c.colourTable16) EXPECT_EQ(v, 31);
  for (uint32_t v : c.colourTable32) EXPECT_EQ(v, 2047u + (675u << 22));
  // A given box is kept.
  l.scene.source.box = KmBoxIMake(1, 2, 3, 4, 5, 6);
  l.Load();
  EXPECT_EQ(l.context.cams[2].box.min.x, 1);
  EXPECT_EQ(l.context.cams[2].box.max.z, 6);
}

TEST(RendContextLoader, SideBySideStereoEyesAndTheDeprecationCadence)
{
  Legacy l(2);
  LogCapture log;
  l.Load();
  const _RendContext& c = l.context;
  // The separation is scaled by 8192, so each eye sits 4096 from the centre: 100.7 - 4096 gives
  // -3995 and 100.7 + 4096 gives 4196. The view box spans exactly these two.
  const float shift = 0.5f * 8192.0f;
  EXPECT_EQ(c.cams[0].viewRect.x, 10);
  EXPECT_EQ(c.cams[0].viewRect.width, 400);
  // Mode 2 halves the width of 800, and the right eye starts at 10 + 400 = 410. The centre entry
  // keeps the full rectangle.
  EXPECT_EQ(c.cams[1].viewRect.x, 410);
  EXPECT_EQ(c.cams[1].viewRect.width, 400);
  EXPECT_EQ(c.cams[2].viewRect.width, 800);
  // Eyes at minus and plus the separation along x, the centre between them.
  EXPECT_EQ(c.cams[0].pos[0], int32_t(100.7f - shift));
  EXPECT_EQ(c.cams[1].pos[0], int32_t(100.7f + shift));
  EXPECT_EQ(c.cams[1].pos[2], 8000);
  EXPECT_EQ(c.viewBox.min.x, int32_t(100.7f - shift));
  EXPECT_EQ(c.viewBox.max.x, int32_t(100.7f + shift));
  // The x planes move with the eye; the others stay.
  EXPECT_FLOAT_EQ(c.cams[1].planes[0][3], 1000.0f - shift);
  EXPECT_FLOAT_EQ(c.cams[1].planes[2][3], 1000.0f);
  // Stored eye positions when the camera says so.
  l.camera.flags = 2 | 4;
  l.camera.eyePos[0][0] = -7.5, l.camera.eyePos[1][0] = 9.5;
  l.camera.eyePos[0][1] = l.camera.eyePos[1][1] = 3.0;
  l.Load();
  // Stored positions replace the derived ones and are truncated as well, -7.5 to -7 and 9.5 to 9.
  EXPECT_EQ(c.viewBox.min.x, -7);
  EXPECT_EQ(c.viewBox.max.x, 9);
  EXPECT_EQ(c.viewBox.min.y, 3);
  // Toe-in turns the eyes towards each other.
  l.camera.flags = 0;
  l.camera.stereo.angle = 0.1f;
  l.camera.stereo.mode = 1;
  l.Load();
  EXPECT_EQ(c.cams[0].viewRect.width, 800);
  // The two eyes turn by the same angle in opposite directions, so this matrix term differs only
  // in sign.
  EXPECT_NEAR(c.cams[0].matrix[2], -c.cams[1].matrix[2], 1e-6f);
  EXPECT_NEAR(std::fabs(c.cams[0].matrix[2]), std::sin(0.1f), 1e-6f);
  // One warning on the first call and on every 1000th: two in any 2000 calls.
  size_t before = log.Count("Warning: This code is deprecated and can't be used in VR!\n");
  // The loop makes 2000 calls, two full periods, so the count holds even if other tests have moved
  // the counter.
  for (int i = 3; i < 2003; ++i) l.loader.LoadContext();
  EXPECT_EQ(log.Count("Warning: This code is deprecated and can't be used in VR!\n") - before, 2u);
}

TEST(RendContextLoader, ExplicitEyeMatricesAndTheOneTimeNote)
{
  // Bit 4 of the mode selects the eye matrices stored in the scene; rectangles and planes then
  // come from the camera per eye, with no shift applied.
  Legacy l(1 | 4);
  for (int eye = 0; eye < 2; ++eye) {
    // In a 4x4 matrix every fifth element is on the diagonal, so this builds the identity; element
    // 12 then holds the x translation.
    for (int i = 0; i < 16; ++i) l.scene.eyeMatrix[eye][i] = i % 5 == 0 ? 1.0 : 0.0;
    l.scene.eyeMatrix[eye][12] = eye ? 300.9 : -300.9;
    l.scene.eyePos[eye][0] = eye ? 300.9 : -300.9;
    l.camera.eyeViewRect[eye] = {eye * 5, 0, 64, 32, 0, 1, {0, 0}};
    l.camera.eyePlanes[eye][0][3] = float(eye + 1);
  }
  LogCapture log;
  l.Load();
  l.Load();
  const _RendContext& c = l.context;
  EXPECT_EQ(c.cams[0].pos[0], -300);
  EXPECT_EQ(c.cams[1].pos[0], 300);
  EXPECT_EQ(c.cams[1].viewRect.x, 5);
  EXPECT_EQ(c.cams[1].planes[0][3], 2.0f);
  EXPECT_EQ(c.cams[2].pos[2], 8000);
  EXPECT_EQ(c.viewBox.min.x, -300);
  EXPECT_EQ(c.viewBox.max.x, 300);
  // Two loads may log the note at most once, and not at all if another test has already triggered
  // it.
  EXPECT_LE(log.Count("TODO: Need to fix float->dbl transforms"), 1u);
  EXPECT_EQ(log.Count("deprecated"), 0u);
}

TEST(RendContextLoader, SetCamStateRefusesEntriesOutsideTheFour)
{
  _RendContext c = _RendContext();
  const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1};
  const float planes[6][4] = {};
  LogCapture log;
  // Covers both edges, -1 and 4, and values further out. Each refused call logs its own error and
  // leaves all entries at zero.
  for (int32_t entry : {4, 5, -1, 1000}) c.SetCamState(entry, {}, m, planes, Box3<int>(true));
  EXPECT_EQ(log.Count("Error: _RendContext::SetCamState: Cannot set camera, invalid entry id"), 4u);
  for (const _RendContext::CamState& s : c.cams) EXPECT_EQ(s.pos[0], 0);
  EXPECT_EQ(c.camCount, 0);
  // Entry 3 is the last valid one, and its position comes from elements 12 to 14 of the matrix.
  c.SetCamState(3, {}, m, planes, Box3<int>(true));
  EXPECT_EQ(c.cams[3].pos[2], 7);
}
