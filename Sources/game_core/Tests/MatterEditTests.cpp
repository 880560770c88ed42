#include "MatterFixture.h"

#include "game_core/Query/KmVolumePyramid.h"

#include "kmRendScene/Shared/KmColourTexels.h"
#include "km_t/Direction15.h"

#include <cstring>
#include <vector>

namespace {

using namespace mtest;

bool InCaps(const Capsulef& c, const TVector3<int>& p)
{
  const float q[3] = {p.x + 4.0f, p.y + 4.0f, p.z + 4.0f};
  return KmCapsuleHasPoint(c, q);
}

bool MaskSet(const LayerLod& lod, const TVector3<int>& p)
{
  return ke::database::VoxelReader::IsVoxelSet(lod, p.x, p.y, p.z);
}

// Set, with an empty face neighbour.
bool Surface(const _KmVPlotterHead& h, const TVector3<int>& p)
{
  if (!IsSet(h, p)) return false;
  const int d[6][3] = {{-8, 0, 0}, {8, 0, 0}, {0, -8, 0}, {0, 8, 0}, {0, 0, -8}, {0, 0, 8}};
  for (const auto& o : d)
    if (!IsSet(h, V(p.x + o[0], p.y + o[1], p.z + o[2]))) return true;
  return false;
}

template <typename F>
void ForVoxels(const Box3<int>& b, F f)
{
  for (int z = b.min.z; z < b.max.z; z += kEdge)
    for (int y = b.min.y; y < b.max.y; y += kEdge)
      for (int x = b.min.x; x < b.max.x; x += kEdge) f(V(x, y, z));
}

const Box3<int> kSlab = KmBoxIMake(0, 0, 0, 512, 64, 512);

// The terrain gets "rend/color16" and the 4-bit palette layer "rend/color4",
// both empty, beside its empty 32-bit colour layers.
void AddLowColourLayers(_KmVPlotterHead& h)
{
  h.PrepareLayer(_KmVPlotterHead::kSlotColor16, "surface0/rend/color16", 0, 0, 14, 4, 1, -1);
  h.PrepareLayer(3, "surface0/rend/color4", 0, 0, 12, 4, 1, -1);
  for (int32_t j = 0; j < _KmVPlotterHead::kLodRecordCount; ++j) h.FillLodRecord(j);
}

uint16_t Word565(int r, int g, int b) { return uint16_t(r | g << 5 | b << 11); }

// One palette cell of the LOD-0 "rend/color4" layer, every voxel of it rgb.
void PlotC4(const _KmVPlotterHead& h, const TVector3<int>& p, const float rgb[3])
{
  const LayerLod& c4 = *h.GetLodRecord(0).slots[3].lod;
  const uint32_t L = c4.GetLevel();
  const ke::database::VoxelAddress a = ke::database::LocateVoxel(p.x, p.y, p.z, L, c4.GetBtEdgeExponent(), 2);
  const int number = int((p.x >> (L + 2)) & 1) + 2 * int((p.y >> (L + 1)) & 1) + 4 * int((p.z >> (L + 1)) & 1);
  float list[16][3];
  for (auto& c : list) std::memcpy(c, rgb, sizeof c);
  const uint64_t cell = KmCompressC4Cell(&list[0][0], 16);
  ke::database::BtHandle& bt = ke::database::VoxelWriter::GetCachedBt(c4, a.bt);
  uint8_t* m = bt.GetMaskForWrite();
  ASSERT_NE(m, nullptr);
  std::memcpy(m + 8 * number, &cell, 8);
}

// ---- material masks

TEST(MaterialMasks, WholeWordNamesAndTheLeadingSlash)
{
  struct Case
  {
    const char* layer;
    int slot;
    bool binds;
  };
  const Case cases[] = {
    {"volume", 0, true},          {"surface0/volume", 0, true},  {"a b/surfmask", 1, true},
    {"myvolume", 0, false},       {"surface0/volumes", 0, false}, {"surface0/sand mask", 3, true},
    {"ground sand mask", 3, true}, {"quicksand mask", 3, false},  {"sand masks", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layer);
    auto m = ke::database::LayerManager::CreateInMemory(13);
    _KmVPlotterHead head(0);
    head.Init(0, nullptr, m.get(), nullptr);
    head.CreateLayer(c.layer, 3, 1, 1, 4, 1);
    _DemoInteract ctx;
    ctx.head = &head;
    ctx.BindMaterialMasks(0);
    EXPECT_EQ(ctx.slots[c.slot].layer != nullptr, c.binds);
    EXPECT_EQ(ctx.slots[c.slot].lod != nullptr, c.binds);
    EXPECT_EQ(KmMaskNameMatches(c.layer, _DemoInteract::kMaskNames[c.slot]), c.binds);
  }
  // The database's own whole-word lookup cannot bind the slash names.
  auto m = ke::database::LayerManager::CreateInMemory(13);
  m->AddLayer();
  m->GetLayerSafe(0)->SetName("surface0/volume");
  EXPECT_EQ(m->FindLayerId("/volume", ke::database::kMatchWord), -1);
}

TEST(MaterialMasks, MissingMasksAreReportedOnTheFirstRunOnly)
{
  World w;
  w.AddMask("surface0/gold mask");
  const int32_t partial = w.terrain->CreateLayer("surface0/silver mask", 3, 1, 1, 4, 1); // lacks LOD 1
  ASSERT_GE(partial, 0);
  KmDemoMaskReportReset();
  kmtest::GLogCapture log;
  {
    _DemoInteract ctx;
    ctx.head = w.terrain;
    ctx.BindMaterialMasks(1);
    EXPECT_NE(ctx.slots[_DemoInteract::kVolume].lod, nullptr);
    EXPECT_NE(ctx.slots[_DemoInteract::kGold].lod, nullptr);
  }
  const std::string first = log.Text();
  EXPECT_EQ(log.Count("WARN: _DemoInteract: material mask '"), 11u) << first;
  EXPECT_NE(first.find("WARN: _DemoInteract: material mask '/surfmask' not loaded!\n"), std::string::npos);
  EXPECT_EQ(first.find("'/volume' not loaded"), std::string::npos);
  EXPECT_NE(first.find("NOTE: _DemoInteract: material mask 'silver mask' highest LOD not present.\n"),
            std::string::npos);
  {
    _DemoInteract ctx;
    ctx.head = w.terrain;
    ctx.BindMaterialMasks(1);
  }
  EXPECT_EQ(log.Text(), first) << "the second run says nothing";
}

// ---- painting

_DemoMatterParams Paint(float r, float g, float b, int material = -1, float noise = 0.0f, float keep = 0.0f)
{
  _DemoMatterParams p;
  p.colour[0] = r, p.colour[1] = g, p.colour[2] = b;
  p.material = material;
  p.noise = noise;
  p.keep = keep;
  return p;
}

TEST(MatterPainting, ColourWords)
{
  const struct
  {
    float rgb[3];
    uint32_t word;
  } cases[] = {{{0, 0, 0}, 1u}, {{1, 1, 1}, 0xFFFFFFFFu}, {{2, -1, 0.5f}, 0x800007FFu}};
  for (const auto& c : cases) EXPECT_EQ(KmDemoColorWord(c.rgb), c.word) << c.rgb[0];
}

// A stroke across the BT border at x = 64 over the flat slab: the top voxel
// layer inside the capsule gets the word, nothing below it.
TEST(MatterPainting, FlatFloorTopLayerAcrossBtBorders)
{
  World w(true, false);
  const Capsulef caps = Caps(30, 60, 100, 1, 0, 0, 80, 20);
  Box3<int> col(true), mat(true), nrm(true);
  const _DemoEditResult r = DemoPaintMatter(w.core.get(), nullptr, 0, caps, Paint(0, 0, 0), nullptr, &col, &mat, &nrm);
  EXPECT_EQ(r.materialLayerId, -1);
  Box3<int> want(true);
  int painted = 0;
  ForVoxels(kSlab, [&](const TVector3<int>& p) {
    const bool expect = Surface(w.T(), p) && InCaps(caps, p);
    EXPECT_EQ(expect, p.y == 56 && InCaps(caps, p)) << "away from the slab's sides only the top is surface";
    ASSERT_EQ(C32(w.T(), p), expect ? 1u : 0u) << p.x << "," << p.y << "," << p.z;
    if (expect) want.AddPoint({p.x, p.y, p.z}), ++painted;
  });
  EXPECT_GT(painted, 20);
  EXPECT_LT(want.min.x, 64);
  EXPECT_GT(want.max.x, 64);
  // The box covers the last voxels whole; the others stay empty.
  EXPECT_EQ(col.min.x, want.min.x);
  EXPECT_EQ(col.max.x, want.max.x + kEdge);
  EXPECT_EQ(col.max.y, 64);
  EXPECT_GT(mat.min.x, mat.max.x);
  EXPECT_GT(nrm.min.x, nrm.max.x);

  // A second stroke that meets no matter still adds the voxel edge to the box.
  DemoPaintMatter(w.core.get(), nullptr, 0, Caps(30, 300, 100, 1, 0, 0, 10, 5), Paint(1, 1, 1), nullptr, &col, &mat,
                  &nrm);
  EXPECT_EQ(col.max.x, want.max.x + 2 * kEdge);
  EXPECT_GT(mat.min.x, mat.max.x);
}

TEST(MatterPainting, MaterialKeepThresholdAndNormalTilt)
{
  World w(true, false);
  const LayerLod* sand = w.AddMask("surface0/sand mask");
  const _KmVPlotterHead::LodRecord& pen = w.T().GetLodRecord(0);
  const uint16_t up = ke::math::PackDirection15(0, 1, 0);
  ForVoxels(KmBoxIMake(0, 56, 0, 256, 64, 256), [&](const TVector3<int>& p) { KmPlotVoxel(pen, p, up); });
  const Capsulef caps = Caps(100, 60, 100, 0, 0, 1, 0, 30);
  Box3<int> col(true), mat(true), nrm(true);
  const _DemoEditResult r =
    DemoPaintMatter(w.core.get(), nullptr, 0, caps, Paint(1, 0, 0, 3, 0.8f, 0.99f), nullptr, &col, &mat, &nrm);
  EXPECT_GE(r.materialLayerId, 0);
  EXPECT_GT(col.min.x, col.max.x) << "keep threshold 0.99: no colour";
  EXPECT_LE(mat.min.x, mat.max.x);
  std::vector<std::pair<TVector3<int>, uint16_t>> tilted;
  int inside = 0;
  ForVoxels(KmBoxIMake(0, 48, 0, 256, 64, 256), [&](const TVector3<int>& p) {
    const bool in = p.y == 56 && InCaps(caps, p);
    EXPECT_EQ(MaskSet(*sand, p), in);
    EXPECT_EQ(C32(w.T(), p), 0u);
    if (!in) {
      if (p.y == 56) {
        EXPECT_EQ(N16(w.T(), p), up) << p.x << "," << p.z;
      }
      return;
    }
    ++inside;
    if (N16(w.T(), p) != up) tilted.push_back({p, N16(w.T(), p)});
  });
  EXPECT_GT(inside, 10);
  EXPECT_GE(tilted.size(), size_t(inside) * 3 / 4) << "first marks tilt the normals";
  // The second paint finds the marks set: no further tilt, and colour now.
  Box3<int> col2(true), mat2(true), nrm2(true);
  DemoPaintMatter(w.core.get(), nullptr, 0, caps, Paint(1, 0, 0, 3, 0.8f, 0.5f), nullptr, &col2, &mat2, &nrm2);
  for (const auto& [p, n] : tilted) EXPECT_EQ(N16(w.T(), p), n);
  EXPECT_GT(nrm2.min.x, nrm2.max.x);
  EXPECT_LE(col2.min.x, col2.max.x);
}

// Capsule boxes just below and at (64 voxel edges)^3 take the direct and the
// coarse walk (the LOD four steps up exists); both paint exactly the top
// voxels inside the capsule.
// Only 32-bit and palette colours count as colour data for the once-per-process
// message of painting and plotting; 16-bit colours alone do not.
TEST(MatterPainting, NoColourDataMessageCountsThirtyTwoBitAndPaletteLayers)
{
  struct Case
  {
    const char* name;
    bool palette;
    size_t lines;
  };
  for (const Case& c : {Case{"16-bit colours only", false, 1}, Case{"16-bit and palette colours", true, 0}}) {
    SCOPED_TRACE(c.name);
    World w(true, false);
    AddLowColourLayers(w.T());
    const _KmVPlotterHead::LodRecord& pen = w.T().GetLodRecord(0);
    ASSERT_EQ(KmPlotVoxelC16(pen, V(8, 56, 8), Word565(20, 40, 10)), 0);
    const float c4[3] = {0.2f, 0.6f, 0.9f};
    if (c.palette) PlotC4(w.T(), V(200, 56, 200), c4);
    KmDemoPaintNoColourReset();
    KmDemoPlotNoColourReset();
    kmtest::GLogCapture log;
    for (int run = 0; run < 2; ++run) {
      Box3<int> col(true), mat(true), nrm(true), occ(true);
      // Keep threshold 1: painting writes no 32-bit colour for the plot to find.
      DemoPaintMatter(w.core.get(), nullptr, 0, Caps(100, 60, 100, 1, 0, 0, 10, 20), Paint(1, 1, 1, 0, 0, 1), nullptr,
                      &col, &mat, &nrm);
      const float sp[4] = {300, 64, 300, 20};
      DemoPlotMatter(w.core.get(), nullptr, 0, sp, Paint(1, 1, 1), nullptr, &occ, &col);
    }
    EXPECT_EQ(log.Count("_DemoInteract::PaintMatterBT: no color data provided!\n"), c.lines);
    EXPECT_EQ(log.Count("_DemoInteractPlotMatter: no color data provided!\n"), c.lines);
  }
}

TEST(MatterPainting, DirectAndCoarseWalksPaintTheSameSet)
{
  for (float radius : {255.0f, 256.5f}) {
    SCOPED_TRACE(radius);
    World w(true, false, 5);
    const Capsulef caps = Caps(256, 60, 256, 1, 0, 0, 0, radius);
    const Box3<int> b = KmCapsuleAabbI(caps);
    const double volume = double(b.max.x - b.min.x) * (b.max.y - b.min.y) * (b.max.z - b.min.z);
    EXPECT_EQ(volume >= 512.0 * 512 * 512, radius > 256.0f);
    Box3<int> col(true), mat(true), nrm(true);
    DemoPaintMatter(w.core.get(), nullptr, 0, caps, Paint(0.5f, 0.5f, 0.5f), nullptr, &col, &mat, &nrm);
    const float grey[3] = {0.5f, 0.5f, 0.5f};
    const uint32_t word = KmDemoColorWord(grey);
    int painted = 0;
    ForVoxels(kSlab, [&](const TVector3<int>& p) {
      const bool expect = Surface(w.T(), p) && InCaps(caps, p);
      ASSERT_EQ(C32(w.T(), p), expect ? word : 0u) << p.x << "," << p.y << "," << p.z;
      painted += expect;
    });
    EXPECT_GT(painted, 3000);
  }
}

TEST(MatterPainting, RefusedCapsulesChangeNothing)
{
  World w(true, false);
  const Capsulef bad[] = {Caps(NAN, 60, 100, 1, 0, 0, 10, 20), Caps(100, 60, 100, 1, 0, 0, INFINITY, 20),
                          Caps(100, 60, 100, 1, 0, 0, 10, -1), Caps(100, 60, 100, 1, 0, 0, 10, 90000),
                          Capsulef{{100, 60, 100}, {0.1f, 0, 0}, 10, 20}, Capsulef{{100, 60, 100}, {3, 0, 0}, 10, 20}};
  for (const Capsulef& c : bad) {
    Box3<int> col(true), mat(true), nrm(true), occ(true);
    const _DemoEditResult r = DemoPaintMatter(w.core.get(), nullptr, 0, c, Paint(1, 1, 1), nullptr, &col, &mat, &nrm);
    EXPECT_EQ(r.materialLayerId, -1);
    DemoRemoveMatter(w.core.get(), nullptr, 0, c, nullptr, &occ, &col);
    EXPECT_GT(col.min.x, col.max.x);
    EXPECT_GT(occ.min.x, occ.max.x);
  }
  EXPECT_TRUE(IsSet(w.T(), V(96, 56, 96)));
  EXPECT_EQ(C32(w.T(), V(96, 56, 96)), 0u);
  // A LOD the head does not have, a box away from the pen's region.
  Box3<int> col(true), mat(true), nrm(true);
  DemoPaintMatter(w.core.get(), nullptr, 7, Caps(100, 60, 100, 1, 0, 0, 10, 20), Paint(1, 1, 1), nullptr, &col, &mat,
                  &nrm);
  DemoPaintMatter(w.core.get(), nullptr, 0, Caps(1e9f, 1e9f, 1e9f, 1, 0, 0, 10, 20), Paint(1, 1, 1), nullptr, &col,
                  &mat, &nrm);
  EXPECT_GT(col.min.x, col.max.x);
}

// ---- removal

TEST(MatterRemoval, WholeBtsErasedAndVoxelsAtTheRadiusRemoved)
{
  World w(true, false);
  // Every corner of the BT [64, 128) x [0, 64) x [64, 128) lies within 120 of the centre.
  Box3<int> occ(true), col(true);
  DemoRemoveMatter(w.core.get(), nullptr, 0, Caps(96, 32, 96, 1, 0, 0, 0, 120), nullptr, &occ, &col);
  ke::database::ReadBtHandle h;
  Vol(w.T()).GetBt(h, {1, 0, 1});
  EXPECT_FALSE(h.Exists()) << "a BT inside the capsule is erased";
  EXPECT_LE(occ.min.x, 64);
  EXPECT_GE(occ.max.x, 128);
  EXPECT_GE(occ.max.y, 64);

  World v(true, false);
  // Voxel (112, 56, 96) has its centre (116, 60, 100) exactly 16 from the axis end.
  Box3<int> occ2(true), col2(true);
  DemoRemoveMatter(v.core.get(), nullptr, 0, Caps(100, 60, 100, 1, 0, 0, 0, 16), nullptr, &occ2, &col2);
  EXPECT_FALSE(IsSet(v.T(), V(112, 56, 96)));
  EXPECT_TRUE(IsSet(v.T(), V(120, 56, 96)));
  ke::database::ReadBtHandle e;
  Vol(v.T()).GetBt(e, {1, 0, 1});
  EXPECT_TRUE(e.Exists());
}

// A horizontal capsule dug into the slab top: the removed voxels and the
// recoloured shell against a brute-force capsule test; the shell takes the
// stored colour, a material's fallback or red, and its normals point into the hole.
TEST(MatterRemoval, ShellRecolouredWithNormalsIntoTheHole)
{
  World w(true, false);
  const LayerLod* gold = w.AddMask("surface0/gold mask");
  const Capsulef caps = Caps(150, 64, 150, 1, 0, 0, 60, 20);
  const Capsulef grown = Caps(150, 64, 150, 1, 0, 0, 60, 20 + 1.9f * kEdge);
  const uint32_t stored = 0x12345678u;
  const _KmVPlotterHead::LodRecord& pen = w.T().GetLodRecord(0);
  // Shell voxels below the axis: one with a stored colour, one gold, one bare.
  const TVector3<int> storedAt = V(176, 32, 144), goldAt = V(192, 32, 144), bareAt = V(160, 32, 144);
  ASSERT_FALSE(InCaps(caps, storedAt));
  ASSERT_TRUE(InCaps(grown, storedAt) && InCaps(grown, goldAt) && InCaps(grown, bareAt));
  PlotColor32(pen, storedAt, stored);
  ke::database::VoxelWriter::SetVoxel(*gold, goldAt.x, goldAt.y, goldAt.z);
  std::vector<TVector3<int>> before;
  ForVoxels(kSlab, [&](const TVector3<int>& p) {
    if (IsSet(w.T(), p)) before.push_back(p);
  });
  Box3<int> occ(true), col(true);
  DemoRemoveMatter(w.core.get(), nullptr, 0, caps, nullptr, &occ, &col);
  Box3<int> wantOcc(true), wantCol(true);
  for (const TVector3<int>& p : before) {
    if (InCaps(caps, p)) {
      wantOcc.AddPoint({p.x, p.y, p.z});
      EXPECT_FALSE(IsSet(w.T(), p));
    } else {
      EXPECT_TRUE(IsSet(w.T(), p));
      if (InCaps(grown, p)) wantCol.AddPoint({p.x, p.y, p.z});
    }
  }
  EXPECT_EQ(occ.min.x, wantOcc.min.x);
  EXPECT_EQ(occ.max.x, wantOcc.max.x);
  EXPECT_EQ(occ.min.y, wantOcc.min.y);
  EXPECT_EQ(occ.max.z, wantOcc.max.z);
  EXPECT_EQ(col.min.x, wantCol.min.x);
  EXPECT_EQ(col.max.x, wantCol.max.x);
  EXPECT_EQ(col.min.y, wantCol.min.y);
  EXPECT_EQ(col.max.z, wantCol.max.z);

  // Not a surface voxel: its colour comes through the pyramid's 8-bit cells.
  const uint32_t got = C32(w.T(), storedAt);
  EXPECT_NEAR(double(got & 2047), double(stored & 2047), 2047.0 / 255);
  EXPECT_NEAR(double((got >> 11) & 2047), double((stored >> 11) & 2047), 2047.0 / 255);
  EXPECT_NEAR(double(got >> 22), double(stored >> 22), 1023.0 / 255);
  const float goldRgb[3] = {0.7f, 0.8f, 0.5f}, red[3] = {1, 0, 0};
  EXPECT_EQ(C32(w.T(), goldAt), KmDemoColorWord(goldRgb));
  EXPECT_EQ(C32(w.T(), bareAt), KmDemoColorWord(red));
  // Below the axis the stored normal points up into the hole.
  const ke::math::Direction3f n = ke::math::UnpackDirection15(N16(w.T(), bareAt));
  EXPECT_GT(n.y, 0.9f);
}


// ---- colour read at one LOD

TEST(ColourAtLod, SixteenBitThenPaletteThenDefaultEachLayerCounted)
{
  World w(true, false);
  AddLowColourLayers(w.T());
  const _KmVPlotterHead::LodRecord& pen = w.T().GetLodRecord(0);
  const TVector3<int> at16 = V(8, 56, 8), at4 = V(200, 56, 200), bare = V(400, 56, 400);
  ASSERT_EQ(KmPlotVoxelC16(pen, at16, Word565(20, 40, 10)), 0);
  const float c4[3] = {0.2f, 0.6f, 0.9f};
  PlotC4(w.T(), at4, c4);
  EXPECT_EQ(KmPenColourBits(pen), 16u | 4u);

  KmPlotterHeadColourSource source(w.T());
  _KmVolumePyramid pyramid;
  pyramid.InitRegion(&source, 0, 0, 0, 0, 0, 0, 0, 20);
  const float def[4] = {0.1f, 0.2f, 0.3f, 0.5f};
  struct Case
  {
    const char* name;
    TVector3<int> p;
    uint32_t bits;
    uint8_t tag;
    uint64_t hits, misses;
    float rgb[3];
  };
  const Case cases[] = {
    {"16-bit after a 32-bit miss", at16, 32 | 16 | 4, 16, 1, 1, {20 / 31.0f, 40 / 63.0f, 10 / 31.0f}},
    {"palette after two misses", at4, 32 | 16 | 4, 4, 1, 2, {c4[0], c4[1], c4[2]}},
    {"palette not asked for", at4, 32 | 16, 0, 0, 2, {def[0], def[1], def[2]}},
    {"16-bit not asked for", at16, 4, 0, 0, 1, {def[0], def[1], def[2]}},
    {"no colour at all", bare, 32 | 16 | 4, 0, 0, 3, {def[0], def[1], def[2]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(pyramid.mStats, 0, sizeof pyramid.mStats);
    const _KmVolumePyramid::ColourAtLod r = pyramid.ReadColorAtLod(0, c.bits, c.p, def);
    EXPECT_EQ(r.tag, c.tag);
    EXPECT_EQ(r.lod, c.tag ? 0 : -1);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(r.rgba[a], c.rgb[a], 1.0f / 31) << a;
    EXPECT_FLOAT_EQ(r.rgba[3], c.tag ? 1.0f : def[3]);
    EXPECT_EQ(pyramid.mStats[0][1], c.hits);
    EXPECT_EQ(pyramid.mStats[0][2], c.misses);
  }
  // The cached lookup resolves at the pen's LOD, not at a coarser one.
  int32_t lod = -2;
  const _KmVolumePyramid::ColourRec r = pyramid.LookupColor(&lod, 16 | 4, at16, 0, KmPenCount(w.T()) - 1, 0);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(lod, 0);
  EXPECT_EQ(r.tag, 16);
  EXPECT_NEAR(r.rgba[1], 40 / 63.0f, 1.0f / 63 + 1.0f / 255);
}

// The shell takes its colour from the palette layer alone; a 16-bit layer alone is no
// colour data for removal (its message comes once) and leaves the shell uncoloured by it.
TEST(MatterRemoval, ShellColourFromThePaletteLayerAloneNotTheSixteenBitOne)
{
  const Capsulef caps = Caps(150, 64, 150, 1, 0, 0, 60, 20);
  const TVector3<int> shell = V(176, 32, 144); // outside the capsule, inside its grown shell
  ASSERT_FALSE(InCaps(caps, shell));
  const float want[3] = {0.2f, 0.6f, 0.9f};
  for (bool palette : {false, true}) {
    SCOPED_TRACE(palette ? "palette only" : "16-bit only");
    World w(true, false);
    AddLowColourLayers(w.T());
    const _KmVPlotterHead::LodRecord& pen = w.T().GetLodRecord(0);
    if (palette) PlotC4(w.T(), shell, want);
    else KmPlotVoxelC16(pen, shell, Word565(int(want[0] * 31 + 0.5f), int(want[1] * 63 + 0.5f), int(want[2] * 31 + 0.5f)));
    Box3<int> occ(true), col(true);
    KmDemoRemoveNoColourReset();
    kmtest::GLogCapture log;
    DemoRemoveMatter(w.core.get(), nullptr, 0, caps, nullptr, &occ, &col);
    ASSERT_TRUE(IsSet(w.T(), shell));
    float got[4];
    KERendVolume::DecodeR11G11B10Unorm(C32(w.T(), shell), got);
    EXPECT_EQ(log.Count("_DemoInteract::RemoveMatterBT: no color data provided!\n"), palette ? 0u : 1u);
    // Through the pyramid's 8-bit cells; without the layer the shell is the bare red.
    bool near = true;
    for (int a = 0; a < 3; ++a) near = near && std::fabs(got[a] - want[a]) <= 1.0f / 31 + 1.0f / 255;
    EXPECT_EQ(near, palette);
  }
}

// Plotting looks the surrounding colour up in the 32-bit and palette layers
// only: matter coloured in the 16-bit layer alone leaves the lookup without a
// colour (green), as painting and removal see it.
TEST(MatterPlotting, SurroundingColourFromThePaletteLayerAloneNotTheSixteenBitOne)
{
  const float want[3] = {0.2f, 0.6f, 0.9f};
  const float sphere[4] = {200.0f, 64.0f, 200.0f, 40.0f};
  const TVector3<int> probe = V(232, 64, 200); // a new voxel of the plotted shell
  for (bool palette : {false, true}) {
    SCOPED_TRACE(palette ? "palette only" : "16-bit only");
    World w(true, false);
    AddLowColourLayers(w.T());
    const _KmVPlotterHead::LodRecord& pen = w.T().GetLodRecord(0);
    ForVoxels(KmBoxIMake(152, 16, 152, 248, 112, 248), [&](const TVector3<int>& p) {
      if (palette) PlotC4(w.T(), p, want);
      else KmPlotVoxelC16(pen, p, Word565(int(want[0] * 31 + 0.5f), int(want[1] * 63 + 0.5f), int(want[2] * 31 + 0.5f)));
    });
    _DemoMatterParams params;
    params.keep = 0.0f;
    Box3<int> occ(true), col(true);
    DemoPlotMatter(w.core.get(), nullptr, 0, sphere, params, nullptr, &occ, &col);
    ASSERT_TRUE(IsSet(w.T(), probe));
    float got[4];
    KERendVolume::DecodeR11G11B10Unorm(C32(w.T(), probe), got);
    const float green[3] = {0, 1, 0};
    const float* expect = palette ? want : green;
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(got[a], expect[a], 1.0f / 31 + 1.0f / 255) << a;
  }
}

} // namespace

// ---- results kept across rewrites of the edit walks

namespace {

uint64_t Fnv(uint64_t h, uint64_t v)
{
  for (int i = 0; i < 8; ++i) h = (h ^ ((v >> (8 * i)) & 0xff)) * 0x100000001b3ull;
  return h;
}

uint64_t FnvBox(uint64_t h, const Box3<int>& b)
{
  for (int v : {b.min.x, b.min.y, b.min.z, b.max.x, b.max.y, b.max.z}) h = Fnv(h, uint64_t(uint32_t(v)));
  return h;
}

// The slab and sphere with stored colours and up normals on the top two
// layers in a pattern, coarser colours below them, and stone and gold marks,
// so that every source of a shell colour takes part.
void Decorate(World& w, const LayerLod& stone, const LayerLod& gold)
{
  const _KmVPlotterHead::LodRecord& pen = w.T().GetLodRecord(0);
  const uint16_t up = ke::math::PackDirection15(0, 1, 0);
  ForVoxels(KmBoxIMake(0, 48, 0, 512, 64, 512), [&](const TVector3<int>& p) {
    const uint32_t k = uint32_t(p.x / 8 + 3 * (p.z / 8) + p.y);
    if (k % 3 == 0) PlotColor32(pen, p, (k * 2654435761u) | 1u);
    if (p.y == 56 && k % 2 == 0) KmPlotVoxel(pen, p, up);
    if (k % 5 == 1) ke::database::VoxelWriter::SetVoxel(stone, p.x, p.y, p.z);
    if (k % 7 == 2) ke::database::VoxelWriter::SetVoxel(gold, p.x, p.y, p.z);
  });
  // Coarser colour for the shell voxels that have none of their own.
  const _KmVPlotterHead::LodRecord& coarse = w.T().GetLodRecord(1);
  for (int z = 0; z < 512; z += 2 * kEdge)
    for (int x = 0; x < 512; x += 2 * kEdge)
      for (int y : {0, 16, 32, 48})
        if ((x / 16 + z / 16 + y / 16) % 4 != 3) PlotColor32(coarse, V(x, y, z), uint32_t(x * 7919 + z * 104729 + y) | 1u);
}

uint64_t HashAround(const World& w, const LayerLod& stone, const LayerLod& gold, const Box3<int>& around)
{
  const _KmVPlotterHead& h = *w.terrain;
  const Box3<int> b = KmBoxIMake(std::max(around.min.x & ~7, -16) - 16, std::max(around.min.y & ~7, -16) - 16,
                                 std::max(around.min.z & ~7, -16) - 16, std::min(around.max.x, 528) + 24,
                                 std::min(around.max.y, 344) + 24, std::min(around.max.z, 528) + 24);
  uint64_t hash = 0xcbf29ce484222325ull;
  ForVoxels(b, [&](const TVector3<int>& p) {
    const uint64_t bits = uint64_t(IsSet(h, p)) | uint64_t(MaskSet(stone, p)) << 1 | uint64_t(MaskSet(gold, p)) << 2;
    hash = Fnv(hash, bits);
    hash = Fnv(hash, uint64_t(C32(h, p)) | uint64_t(C32(h, p, _KmVPlotterHead::kSlotColor32Bck)) << 32);
    hash = Fnv(hash, N16(h, p));
  });
  return hash;
}

} // namespace

// Removal, paint and Blob on a table of capsules: the voxels, colours, normals
// and marks each leaves, and the boxes it reports, hashed against the values
// the voxel-by-voxel walks gave.
TEST(MatterEditResults, RemovalPaintAndBlobKeepTheirVoxelsColoursAndNormals)
{
  struct Case
  {
    const char* name;
    Capsulef caps;
    uint32_t lods;
    uint64_t removal, paint, blob, blobColoured;
  };
  const Case cases[] = {
    {"0.5 m, BT-aligned", Caps(128, 64, 128, 1, 0, 0, 0, 32), 2,
     0x40f571644c1410e8ull, 0x6df9853b0939292eull, 0xd834e27bd58d0558ull, 0x8063876d87bc6258ull},
    {"0.5 m, unaligned stroke", Caps(150.3f, 61.7f, 201.9f, 0.3f, -0.2f, 1, 20, 32), 2,
     0xbc835b3ffdf11dddull, 0x30551285a7e6fe63ull, 0x4e4ba0c1935b80c1ull, 0x3133e5246b437a87ull},
    {"2 m, BT-aligned, into the sphere", Caps(256, 64, 256, 1, 0, 0, 0, 128), 2,
     0x9915c331756275fdull, 0xf82b6dbb7e053162ull, 0x41b9ebd1b0fc3e9bull, 0x7afc0a3699694a1dull},
    {"2 m, unaligned stroke", Caps(300.5f, 40.2f, 180.7f, 1, 0.2f, 0.3f, 60, 128), 2,
     0x9751592af556ebe3ull, 0xa5f3f7ad48a0e31bull, 0x14b0d9ff78c5ab5bull, 0xe3645ae530e67ae9ull},
    {"2 m, over the volume's edge", Caps(4, 30, 508, 0, 0, 1, 0, 128), 2,
     0xee039e15209e564cull, 0x23fc5f073986f009ull, 0xc0b9a0f2e395d212ull, 0xe07a478dc8f8ea22ull},
    {"coarse walk", Caps(250.5f, 60, 262.25f, 1, 0, 0, 0, 260), 5,
     0x280976746c9be240ull, 0x61f8413eeca6ae69ull, 0x54fec4c4cdfc208dull, 0x3dd807279ed16996ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Box3<int> around = KmCapsuleAabbI(c.caps);
    uint64_t got[4] = {};
    for (int op = 0; op < 4; ++op) {
      World w(true, true, c.lods);
      const LayerLod* stone = w.AddMask("surface0/stone mask");
      const LayerLod* gold = w.AddMask("surface0/gold mask");
      Decorate(w, *stone, *gold);
      Box3<int> a(true), b(true), d(true);
      if (op == 0) DemoRemoveMatter(w.core.get(), nullptr, 0, c.caps, nullptr, &a, &b);
      else if (op == 1)
        DemoPaintMatter(w.core.get(), nullptr, 0, c.caps, Paint(0.2f, 0.6f, 0.9f, 5), nullptr, &a, &b, &d);
      else {
        _DemoMatterParams blob = Paint(0.2f, 0.6f, 0.9f, 10, 0.0f, op == 2 ? 1.0f : 0.0f);
        blob.alpha = op == 2 ? 1.0f : 0.0f;
        const float sp[4] = {c.caps.origin.x, c.caps.origin.y, c.caps.origin.z, c.caps.radius};
        DemoPlotMatter(w.core.get(), nullptr, 0, sp, blob, nullptr, &a, &b);
      }
      got[op] = FnvBox(FnvBox(FnvBox(HashAround(w, *stone, *gold, around), a), b), d);
    }
    EXPECT_EQ(got[0], c.removal) << std::hex << "0x" << got[0];
    EXPECT_EQ(got[1], c.paint) << std::hex << "0x" << got[1];
    EXPECT_EQ(got[2], c.blob) << std::hex << "0x" << got[2];
    EXPECT_EQ(got[3], c.blobColoured) << std::hex << "0x" << got[3];
  }
}

// Shell voxels without a colour of their own take their material's, and some
// materials tilt the normal by draws from the random table in the order the
// voxels are visited: concrete and sand marks on a colourless slab, hashed as
// above with the draws started afresh.
TEST(MatterEditResults, RemovalJitteredNormalsKeepTheirOrder)
{
  struct Case
  {
    const char* name;
    Capsulef caps;
    uint64_t removal;
  };
  const Case cases[] = {
    {"0.5 m, BT-aligned", Caps(128, 64, 128, 1, 0, 0, 0, 32), 0xcae72c4d319bd8deull},
    {"2 m, unaligned stroke", Caps(300.5f, 40.2f, 180.7f, 1, 0.2f, 0.3f, 60, 128), 0x738b92fdf04e8f66ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w(true, false, 2);
    const LayerLod* concrete = w.AddMask("surface0/concrete mask");
    const LayerLod* sand = w.AddMask("surface0/sand mask");
    ForVoxels(kSlab, [&](const TVector3<int>& p) {
      const uint32_t k = uint32_t(p.x / 8 + 5 * (p.z / 8) + 3 * (p.y / 8));
      if (k % 3 == 0) ke::database::VoxelWriter::SetVoxel(*concrete, p.x, p.y, p.z);
      else if (k % 3 == 1) ke::database::VoxelWriter::SetVoxel(*sand, p.x, p.y, p.z);
    });
    KmDemoRemoveJitterReset();
    Box3<int> a(true), b(true);
    DemoRemoveMatter(w.core.get(), nullptr, 0, c.caps, nullptr, &a, &b);
    const uint64_t got = FnvBox(FnvBox(HashAround(w, *concrete, *sand, KmCapsuleAabbI(c.caps)), a), b);
    EXPECT_EQ(got, c.removal) << std::hex << "0x" << got;
  }
}

// With the pen's marking on, the removal and the Blob mark exactly the voxels
// whose colour they write (on a colourless world: those with a colour after).
TEST(MatterEditResults, PenMarksTheVoxelsTheEditsWrite)
{
  const Capsulef caps = Caps(300.5f, 40.2f, 180.7f, 1, 0.2f, 0.3f, 60, 128);
  const Box3<int> around = KmCapsuleAabbI(caps);
  const Box3<int> region = KmBoxIMake((around.min.x & ~7) - 16, std::max((around.min.y & ~7) - 16, 0),
                                      (around.min.z & ~7) - 16, around.max.x + 24, around.max.y + 24,
                                      around.max.z + 24);
  for (int op = 0; op < 2; ++op) {
    SCOPED_TRACE(op == 0 ? "removal" : "Blob");
    World w(true, true, 2);
    _KmVPlotterHead& h = w.T();
    h.mSlots[_KmVPlotterHead::kSlotModBT] = h.CreateLayer("surface0/modified", 3, 2, 1, 4, 1);
    for (int32_t j = 0; j < _KmVPlotterHead::kLodRecordCount; ++j) h.FillLodRecord(j);
    h.GetLodRecord(0).markModified = 1;
    const LayerLod* marks = h.GetLodRecord(0).slots[_KmVPlotterHead::kSlotModBT].lod;
    ASSERT_NE(marks, nullptr);
    Box3<int> a(true), b(true);
    if (op == 0) {
      DemoRemoveMatter(w.core.get(), nullptr, 0, caps, nullptr, &a, &b);
    } else {
      const float sp[4] = {caps.origin.x, caps.origin.y, caps.origin.z, caps.radius};
      DemoPlotMatter(w.core.get(), nullptr, 0, sp, Paint(0.2f, 0.6f, 0.9f, 10, 0.0f, 1.0f), nullptr, &a, &b);
    }
    uint64_t written = 0, wrong = 0;
    ForVoxels(region, [&](const TVector3<int>& p) {
      const bool coloured = C32(h, p) != 0;
      written += coloured;
      wrong += coloured != MaskSet(*marks, p);
    });
    EXPECT_GT(written, 0u);
    EXPECT_EQ(wrong, 0u);
  }
}
