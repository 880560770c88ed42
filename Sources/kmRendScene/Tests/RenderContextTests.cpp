/*
 * Takes a renderer context through its life: the values it is constructed with, the small
 * calculations it offers (rotation, foveated levels, pixel scale, weight, colour tables), then
 * filling, freeing, releasing and resetting. Records, tsegm cells, quads and transforms hang
 * together by links and indices, so the later tests compare pool and table counts around a call.
 * Loaded prepares a context with one material whose cells are handed to the records.
 */
#include "kmRendVScene.h"
#include "kmRendScene/Shared/KmRendShared.h"

#include "RendTestSupport.h"

#include "Database/Private/ShaderPrograms.h"
#include "km_t/TCont.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace KERendVolume;

namespace {

TEST(RenderContext, ConstructionDefaults)
{
  auto c = std::make_unique<_KmRendVScene>();
  EXPECT_EQ(c->detailLevel, 3200.0f);
  EXPECT_EQ(c->detailLevelI, 3200);
  EXPECT_EQ(c->programSlot, -1);
  EXPECT_EQ(c->foveated.mode, 0u);
  for (const auto& l : c->foveated.levels) {
    EXPECT_EQ(l.flags, 0x6410u);
    EXPECT_FLOAT_EQ(l.values[1], 0.2f);
    EXPECT_FLOAT_EQ(l.values[5], 100.0f);
  }
  for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(c->prepStats.GetKindBudget(k), 30u);
  EXPECT_EQ(c->extInfos.count, 0u);
  EXPECT_EQ(c->tsegmMan.mats.count, 0u);
  EXPECT_FALSE(c->IsRenderScaled());
  EXPECT_EQ(c->display.word, 0x180001u);
  EXPECT_EQ(c->display.codes[0], 6914u);
  EXPECT_EQ(c->display.codes[1], 6912u);
  EXPECT_FLOAT_EQ(c->display.offsets[0], -0.0006f);
  EXPECT_FLOAT_EQ(c->display.range, 1024.0f);
  EXPECT_GT(c->vramBox[0], c->vramBox[3]) << "an empty box";
  EXPECT_EQ(c->vramWord, 0xFA70000u);
  EXPECT_FLOAT_EQ(c->params.f0, 0.99f);
  EXPECT_FLOAT_EQ(c->params.f10, 12288.0f);
  EXPECT_FLOAT_EQ(c->params.f12[1], 8192.0f);
  EXPECT_FALSE(c->clientPass.logClosed[0]);
  EXPECT_EQ(c->views[3].transforms[3][15], 1.0f);
  EXPECT_EQ(c->views[3].transforms[3][14], 0.0f);
  EXPECT_EQ(c->eyeMatrices[1][10], 1.0f);
  EXPECT_EQ(c->stereoEntries[2].scale, 1.0f);
  for (const auto& t : c->debugPrimitives) EXPECT_TRUE(t.Empty());
  // The frame rotation is the reference rotation about the first axis.
  EXPECT_NEAR(c->rotations[0][4], std::cos(-0.5235988f), 1e-6);
  EXPECT_NEAR(c->rotations[0][5], -std::sin(-0.5235988f), 1e-6);
}

TEST(RenderContext, EulerOrderIsZThenXThenY)
{
  // Three different angles without a zero, so a swapped order or a flipped sign changes the
  // result. The expected matrix is Rz * Rx * Ry, stored row by row; zx and want start at zero
  // because the loops add to them.
  const float a[3] = {0.3f, -0.7f, 1.1f};
  float m[9];
  KmEulerToMat3(a, m);
  const float cx = std::cos(a[0]), sx = std::sin(a[0]), cy = std::cos(a[1]), sy = std::sin(a[1]),
              cz = std::cos(a[2]), sz = std::sin(a[2]);
  const float rz[9] = {cz, -sz, 0, sz, cz, 0, 0, 0, 1}, rx[9] = {1, 0, 0, 0, cx, -sx, 0, sx, cx},
              ry[9] = {cy, 0, sy, 0, 1, 0, -sy, 0, cy};
  float zx[9] = {}, want[9] = {};
  for (int r = 0; r < 3; ++r)
    for (int col = 0; col < 3; ++col)
      for (int k = 0; k < 3; ++k) zx[r * 3 + col] += rz[r * 3 + k] * rx[k * 3 + col];
  for (int r = 0; r < 3; ++r)
    for (int col = 0; col < 3; ++col)
      for (int k = 0; k < 3; ++k) want[r * 3 + col] += zx[r * 3 + k] * ry[k * 3 + col];
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], want[i], 1e-6) << i;
}

TEST(RenderContext, FoveatedModes)
{
  struct Case
  {
    bool vr;
    uint32_t mode;
    uint32_t want;
    const char* message;
  };
  // Without VR mode 3 is taken and 4 refused; with VR 2 is taken under a warning and 7 refused.
  // After a refusal the mode reads 1, which is also what it held before the call.
  for (const Case& c : {Case{false, 3, 3, nullptr}, Case{false, 4, 1, "Error: Cannot set foveated rendering mode"},
                        Case{true, 1, 1, nullptr},
                        Case{true, 2, 2, "Warning: The foveated rendering mode specified doesn't match any predefined "
                                         "mode for VR (2 instead of 0 or 1).\n"},
                        Case{true, 7, 1, "Error: Cannot set foveated rendering mode"}}) {
    FoveatedSettings s;
    s.mode = 1;
    s.debug = 0xFF;
    s.after[0] = 5;
    rendtest::LogCapture log;
    SetFoveatedRenderingMode(s, c.vr, c.mode);
    EXPECT_EQ(s.mode, c.want) << c.mode;
    // Clearing the low three bits of debug (0xFF to 0xF8) and filling the levels for VR or not
    // happens for a refused mode as well.
    EXPECT_EQ(s.debug, 0xF8u);
    EXPECT_EQ(s.after[0], 0u);
    if (c.message) EXPECT_NE(log.Text().find(c.message), std::string::npos) << log.Text();
    else EXPECT_EQ(log.Text(), "");
    EXPECT_EQ(s.levels[1].flags, c.vr ? 0x6401u : 0x6410u);
    EXPECT_FLOAT_EQ(s.levels[1].values[1], c.vr ? 0.35f : 0.2f);
    EXPECT_FLOAT_EQ(s.levels[1].values[3], 0.9f);
  }
}

TEST(RenderContext, PixelScaleAndScalingCheck)
{
  auto c = std::make_unique<_KmRendVScene>();
  c->viewportWidth = 200;
  c->viewportHeight = 100;
  ViewScale s = c->PixelToViewScale(50, 50, true);
  EXPECT_FLOAT_EQ(s.x, 0.25f);
  EXPECT_FLOAT_EQ(s.y, 0.5f);
  c->renderScaling = 1;
  struct Case
  {
    const char* code;
    float factor;
  };
  // The code's factor applies with the last argument true; with false the plain quotient remains.
  // The code 8x8 has no factor of its own and counts as 1. For 2x2 the result is 0.25 * 2 = 0.5.
  for (const Case& k : {Case{"1x1b", 1}, Case{"1.5", 1.5f}, Case{"2x2", 2}, Case{"3x3", 3}, Case{"4x4", 4},
                        Case{"8x8", 1}}) {
    c->scaleCode = ScaleCode(k.code);
    s = c->PixelToViewScale(50, 50, true);
    EXPECT_FLOAT_EQ(s.x, 0.25f * k.factor) << k.code;
    EXPECT_FLOAT_EQ(c->PixelToViewScale(50, 50, false).x, 0.25f) << k.code;
  }
  EXPECT_EQ(ScaleCode("2x2"), 0x327832u);
  c->viewportWidth = 0; // no division by zero
  // A width of 0 counts as 1, so 3 pixels give 3.
  EXPECT_FLOAT_EQ(c->PixelToViewScale(3, 0, false).x, 3.0f);

  // What makes the render scaled, one reason at a time.
  const auto scaled = [&](auto change) {
    auto ctx = std::make_unique<_KmRendVScene>();
    ctx->renderScaling = 1;
    change(*ctx);
    return ctx->IsRenderScaled();
  };
  EXPECT_FALSE(scaled([](_KmRendVScene&) {}));
  EXPECT_TRUE(scaled([](_KmRendVScene& x) { x.renderScaleFlag = 1; }));
  EXPECT_TRUE(scaled([](_KmRendVScene& x) { x.paramFlags |= 4; }));
  EXPECT_TRUE(scaled([](_KmRendVScene& x) { x.foveated.levels[0].flags = 0x11; }));
  // 0x31 is 0x11 with bit 0x20 added, and that bit takes the reason away again.
  EXPECT_FALSE(scaled([](_KmRendVScene& x) { x.foveated.levels[0].flags = 0x31; }));
  EXPECT_TRUE(scaled([](_KmRendVScene& x) { x.renderScale.scale = 0.98f; }));
  // NaN fails every ordered comparison, so the check has to ask whether the scale is not within
  // its tolerance of 1; asking whether it is too far away would let NaN pass as unscaled. 1.005
  // lies inside the tolerance, 0.98 outside.
  EXPECT_TRUE(scaled([](_KmRendVScene& x) { x.renderScale.scale = NAN; }));
  EXPECT_FALSE(scaled([](_KmRendVScene& x) { x.renderScale.scale = 1.005f; }));
  EXPECT_TRUE(scaled([](_KmRendVScene& x) { x.stereoMode = 6; }));
  EXPECT_FALSE(scaled([](_KmRendVScene& x) { x.stereoMode = 2; }));
  EXPECT_FALSE(scaled([](_KmRendVScene& x) {
    x.renderScaling = 0;
    x.scaleCode = ScaleCode("2x2");
  }));
}

TEST(RenderContext, ReferenceWeight)
{
  auto c = std::make_unique<_KmRendVScene>();
  c->referencePoint[0] = 1.0f;
  // From the reference point (1, 0, 0), one step along x gives 0.002, while two steps along y give
  // (1 - 9) * 0.002 = -0.016. The weight is thus not a distance and can go below zero.
  const int32_t at[3] = {1, 0, 0}, one[3] = {2, 0, 0}, two[3] = {1, 2, 0};
  EXPECT_FLOAT_EQ(c->ReferenceWeight(at), 0.0f);
  EXPECT_FLOAT_EQ(c->ReferenceWeight(one), 0.002f);
  EXPECT_FLOAT_EQ(c->ReferenceWeight(two), (1.0f - 9.0f) * 0.002f);
}

TEST(RenderContext, ColourAndOctantTables)
{
  RenderSceneTables t;
  const float zero[3] = {0, 0, 0}, one[3] = {1, 1, 1};
  BuildRenderSceneTables(t, zero, one, one);
  // Packed colours carry red in the lowest byte and alpha in the highest: 0.508 * 255 is about 130
  // = 0x82, and 0.143 * 255 about 36 = 0x24.
  EXPECT_EQ(t.paletteA8[0], 0xFF242482u); // (0.508, 0.143, 0.143)
  EXPECT_EQ(t.paletteA8[6], 0xFF454545u);
  EXPECT_EQ(t.paletteA8[15], 0xFF242424u);
  // Full scale is 2147483647, so a half is 1073741823, just below the middle, and its byte form is
  // 0x7F rather than 0x80.
  EXPECT_EQ(t.paletteB[1].rgba[1], 1073741823); // orange's half green
  EXPECT_EQ(t.paletteB8[1], 0xFF007FFFu);
  EXPECT_EQ(t.paletteB8[12], 0xFF7F7F7Fu);
  EXPECT_EQ(t.cube8[0], 0xFF000000u);
  EXPECT_EQ(t.cube8[1], 0xFF00002Au); // k fastest: red
  EXPECT_EQ(t.cube8[7], 0xFF002A00u);
  // Red has seven steps, green seven and blue five: the index 6 + 7 * 6 + 49 * 4 = 244 is where
  // all three are full. A step of red or green is 255 / 6, which gives 0x2A.
  EXPECT_EQ(t.cube8[244], 0xFFFFFFFFu);
  EXPECT_FLOAT_EQ(t.cubeF[244][2], 1.0f);

  // The tables map a mask with one bit per octant to the mask after the axes are permuted. octant4
  // holds the value times 4, so 255 becomes 1020.
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(t.octant[p][0], 0);
    EXPECT_EQ(t.octant[p][255], 255);
    EXPECT_EQ(t.octant4[p][255], 1020);
  }
  // An octant's number has x in bit 0, y in bit 1 and z in bit 2. Octant 2 (y) turns into 4 (z),
  // and octant 3 (x and y) into 5 (x and z).
  EXPECT_EQ(t.octant[0][1u << 2], 1u << 4); // y and z swapped
  EXPECT_EQ(t.octant[0][1u << 3], 1u << 5);
  EXPECT_EQ(t.octant[1][1u << 1], 1u << 4); // x and z swapped
  EXPECT_EQ(t.octant[2][1u << 1], 1u << 2); // x -> y
  EXPECT_EQ(t.octant[2][1u << 3], 1u << 6);
  // Table 2 is a cycle of the three axes and needs three passes to come back; the swap in table 0
  // undoes itself in two.
  for (int m = 0; m < 256; ++m) {
    EXPECT_EQ(t.octant[2][t.octant[2][t.octant[2][m]]], m);
    EXPECT_EQ(t.octant[0][t.octant[0][m]], m);
  }

  // Saturation 0 turns palette A grey; brightness lifts it.
  const float none[3] = {0, 0, 0}, lift[3] = {0.25f, 0.25f, 0.25f};
  BuildRenderSceneTables(t, zero, one, none);
  EXPECT_EQ(t.paletteA[0].rgba[0], t.paletteA[0].rgba[1]);
  BuildRenderSceneTables(t, lift, one, one);
  EXPECT_NEAR(t.paletteA[15].rgba[0], 306708478 + 268435456, 256);
}

// A context with one material of four cells and a program in the registry.
struct Loaded
{
  std::unique_ptr<_KmRendVScene> c = std::make_unique<_KmRendVScene>();
  // 256 by 64 in pieces of 64 by 64 gives the four cells. c has to be declared first, as this
  // initialiser uses it.
  int32_t mat = c->tsegmMan.AddMat(1, 0, {256, 64, 1}, {64, 64, 1});

  int32_t InfoWithTSegms(int n)
  {
    const int32_t ei = c->AddExtendedInfo();
    _RAtomExtendedInfo* info = c->ExtendedInfo(ei);
    int32_t prev = -1;
    for (int i = 0; i < n; ++i) {
      const int32_t cell = c->tsegmMan.TakeTSegm(mat, -1, false);
      _RAtomTSegm* t = c->tsegmMan.TSegm(cell);
      t->owner = ei;
      t->prevOfOwner = prev;
      c->tsegmMan.TouchTSegm(uint32_t(cell), 5);
      prev = cell;
    }
    // Stored as index + 1: with n = 0 prev is still -1 and the field becomes 0, for no cell. The
    // chain runs from here through prevOfOwner to the oldest cell, whose link is -1.
    info->newestTSegm = uint32_t(prev + 1);
    info->tsegmCount = uint16_t(n);
    return ei;
  }
};

TEST(RenderContext, FreeExtendedInfoSlot)
{
  Loaded l;
  auto* pool = TCont::Instance<_RAtomExtendedInfo>();
  const uint32_t used = pool->GetNumUsed();

  const int32_t bare = l.c->AddExtendedInfo(); // no tsegms, quads or chunks
  const int32_t full = l.InfoWithTSegms(3);
  _RAtomExtendedInfo* info = l.c->ExtendedInfo(full);
  info->quads = TCont::Instance<_RAtomQuad>()->Alloc();
  info->quads->next = TCont::Instance<_RAtomQuad>()->Alloc();
  info->quads->next->next = nullptr;
  info->transform = TCont::Instance<_RAtomTransfRec>()->Alloc();
  EXPECT_EQ(l.c->tsegmMan.Mat(l.mat)->used, 3u);
  EXPECT_EQ(pool->GetNumUsed(), used + 2);

  l.c->FreeExtendedInfoSlot(uint32_t(bare));
  EXPECT_EQ(l.c->ExtendedInfo(bare), nullptr);
  EXPECT_EQ(l.c->extInfos.count, 1u);
  EXPECT_EQ(pool->GetNumUsed(), used + 1);

  l.c->FreeExtendedInfoSlot(uint32_t(full));
  EXPECT_EQ(l.c->tsegmMan.Mat(l.mat)->used, 0u);
  EXPECT_EQ(l.c->extInfos.count, 0u);
  EXPECT_EQ(l.c->extInfos.highWater, 1u); // slot 0 went first, below the mark
  EXPECT_EQ(pool->GetNumUsed(), used);
  EXPECT_EQ(TCont::Instance<_RAtomQuad>()->GetNumUsed(), 0u);
  EXPECT_EQ(TCont::Instance<_RAtomTransfRec>()->GetNumUsed(), 0u);
  // Light-probe links go back through the hook, once, and only when there are some.
  std::vector<int32_t> released;
  l.c->releaseProbeLinks = [&](const int32_t links[4]) { released.assign(links, links + 4); };
  const int32_t linked = l.InfoWithTSegms(0);
  l.c->ExtendedInfo(linked)->neighbourPairs[2] = 7;
  const int32_t unlinked = l.InfoWithTSegms(0);
  l.c->FreeExtendedInfoSlot(uint32_t(unlinked));
  EXPECT_TRUE(released.empty());
  l.c->FreeExtendedInfoSlot(uint32_t(linked));
  EXPECT_EQ(released, (std::vector<int32_t>{-1, -1, 7, -1}));
  // released is declared after l and dies before it, so a hook left in place would still refer to
  // the dead vector while the context is destroyed.
  l.c->releaseProbeLinks = nullptr;
  // Free again, out of range: nothing.
  l.c->FreeExtendedInfoSlot(uint32_t(full));
  l.c->FreeExtendedInfoSlot(0xFFFFFFFFu);

  // A tsegm chain that leaves the table ends the walk instead of reading past it.
  const int32_t broken = l.InfoWithTSegms(1);
  l.c->ExtendedInfo(broken)->newestTSegm = 999999;
  l.c->FreeExtendedInfoSlot(uint32_t(broken));
  EXPECT_EQ(l.c->extInfos.count, 0u);
}

TEST(RenderContext, ReleaseAndResetEmptyTheVramBlock)
{
  using namespace KE_GLSL_SHADERS;
  Loaded l;
  l.InfoWithTSegms(2);
  l.InfoWithTSegms(1);
  ASSERT_EQ(l.c->quadBuffers.AllocSlot(true) >= 0, true);
  const int32_t program = _Program::Create(ProgramTable(), "ratoms");
  const int32_t shader = _Shader::Create(ShaderTable(), 1);
  _Program::Register(*static_cast<_Program*>(ProgramTable().At(program)), shader, -1, -1);
  l.c->programSlot = program;
  const uint32_t shaders = ShaderTable().count;

  l.c->ReleaseRenderSceneResources();
  EXPECT_EQ(l.c->extInfos.count, 0u);
  EXPECT_EQ(l.c->tsegmMan.mats.count, 0u);
  EXPECT_EQ(l.c->tsegmMan.tsegms.count, 0u);
  EXPECT_EQ(l.c->quadBuffers.usedCount, 0u);
  EXPECT_EQ(l.c->programSlot, -1);
  EXPECT_FALSE(ProgramTable().IsUsed(program));
  EXPECT_EQ(ShaderTable().count, shaders - 1);

  // The context is usable again; a reset of a filled one empties it too.
  l.mat = l.c->tsegmMan.AddMat(2, 0, {128, 64, 1}, {64, 64, 1});
  l.InfoWithTSegms(2);
  l.c->clientPass.slots[4] = 17;
  l.c->clientPass.count = 3;
  ScDbgPrimitive* label = l.c->debugPrimitives[3].Add(0x46); // kind 6 with flags above
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->Kind(), 6u);
  ASSERT_EQ(label->object.Set("marker"), 0);
  // Read before Reset, which gives the reference up. The freed slot is the first to be handed out
  // again, so next landing on it shows that the release took place.
  const int32_t labelSlot = label->object.Index();
  ASSERT_NE(l.c->debugPrimitives[5].Add(2), nullptr);
  l.c->Reset();
  EXPECT_EQ(l.c->extInfos.count, 0u);
  EXPECT_TRUE(l.c->debugPrimitives[3].Empty());
  EXPECT_TRUE(l.c->debugPrimitives[5].Empty());
  TObjRef next;
  ASSERT_EQ(next.Set("next"), 0);
  EXPECT_EQ(next.Index(), labelSlot) << "the primitive's reference went back";
  EXPECT_TRUE(l.c->clientPass.logClosed[0] && l.c->clientPass.logClosed[1]);
  EXPECT_EQ(l.c->clientPass.slots[4], -1) << "the client-pass record is cleared";
  EXPECT_EQ(l.c->clientPass.count, 40);

  // Unlike the 3200 of construction, this goes to 400, in the integer and the float form alike.
  l.c->ResetRenderSceneDetail();
  EXPECT_EQ(l.c->detailLevelI, 400);
  EXPECT_EQ(l.c->detailLevel, 400.0f);
}

} // namespace
