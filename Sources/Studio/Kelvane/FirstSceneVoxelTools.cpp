// The server's developer tools on the terrain collection (collection 0): fixed test
// scenes and a pattern generator, the two LOD rebuilds after an edit and the debug
// displays of stored normals. They run synchronously on the calling thread; the rebuilds
// spread their own work over the frame pool.
#include "VoxelFirstScene.h"

#include "Core/Log/Log.h"
#include "Database/Private/LayerManager.h"
#include "game_core/KmProjCore.h"
#include "kmRendScene/Shared/KmColourTexels.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "kmRendScene/kmRendKEVV.h"
#include "km_t/Direction15.h"

#include <algorithm>
#include <climits>
#include <string>

namespace ke::studio {

namespace {

using Head = _KmVPlotterHead;

// One RGBA colour for each of eight LODs, picked by the LOD index modulo 8, so LOD 9 shares the
// green of LOD 1.
constexpr float kLodColours[8][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 0, 1},
                                     {1, 0, 1, 1}, {0, 1, 1, 1}, {1, 1, 1, 1}, {0, 0, 0, 1}};
constexpr int32_t kLodColourCount = 20;
constexpr float kOutlineColour[4] = {1, 1, 1, 1};

// The common gate of the tools: it returns the head of collection 0 only when a layer manager is
// present and slot 0 of the LOD 0 record has its lod. Callers test just this pointer and then use
// the manager and the record unchecked, so a condition dropped here has to be added to each of
// them.
Head* TerrainHead()
{
  _KmProjCore* core = KmGetProjCore();
  Head* head = core && core->mHeads.mCount > 0 ? core->mHeads.mHeads[0] : nullptr;
  return head && head->GetLayerManager() && head->GetLodRecord(0).slots[0].lod ? head : nullptr;
}

// A negative layer id means that the slot has no layer and yields null, which callers treat as an
// absent optional layer or as a reason to refuse.
database::ILayer* SlotLayer(const Head& head, int32_t slot)
{
  const int32_t id = head.GetSlotLayerId(slot);
  return id >= 0 && head.GetLayerManager() ? head.GetLayerManager()->GetLayerSafe(id) : nullptr;
}

// Turns a count into the last index, as the rebuild calls take an inclusive end: 5 LODs give 4. A
// missing layer gives -1, an end below any start.
int32_t LastLod(const database::ILayer* layer)
{
  return layer ? int32_t(layer->GetLodCount()) - 1 : -1;
}

// The corners are copied unchanged here and in ToBox, so a box survives the round trip exactly.
KmAabbI ToAabb(const Box3<int>& b)
{
  return {{b.min.x, b.min.y, b.min.z}, {b.max.x, b.max.y, b.max.z}};
}

Box3<int> ToBox(const KmAabbI& b)
{
  Box3<int> out;
  out.min = {b.min[0], b.min[1], b.min[2]};
  out.max = {b.max[0], b.max[1], b.max[2]};
  return out;
}

// Call it after the layers have been changed, since the renderer is told to drop what it derived
// from the old contents. The generators pass mode 3 after plotting, the two LOD rebuilds pass mode
// 1.
void InvalidateTerrain(const KmAabbI& box, uint32_t mode)
{
  uint64_t masks[2] = {0, 0};
  KmBitMask64::Set(masks[0], 0);
  KERendVolume::KevvRenderer().InvalidateEntityData(box, 0, masks, mode, true);
}

// Without an installed debug-draw sink this does nothing, so the tools also run where nothing can
// be shown.
void Line(const float from[3], const float to[3], const float colour[4], int32_t lifetime)
{
  if (FirstSceneDebugDraw* sink = FirstSceneDebugDraw::Get()) sink->DrawLine(from, to, colour, colour, 1.0f, lifetime);
}

void OutlineBox(const KmAabbI& box, const float colour[4], int32_t lifetime)
{
  const float lo[3] = {float(box.min[0]), float(box.min[1]), float(box.min[2])};
  const float hi[3] = {float(box.max[0]), float(box.max[1]), float(box.max[2])};
  // Bit a of the corner number selects the high or low side on axis a: corner 5, binary 101, is
  // high x, low y, high z.
  auto corner = [&](int i, float out[3]) {
    for (int a = 0; a < 3; ++a) out[a] = (i >> a) & 1 ? hi[a] : lo[a];
  };
  // Every pair of corners one axis apart.
  for (int i = 0; i < 8; ++i)
    for (int a = 0; a < 3; ++a) {
      // Edges start only at the corner whose bit is clear, which halves the 24 pairs to the 12
      // edges and draws none twice. From corner 5 only axis 1 is left, giving the edge to corner
      // 7.
      if ((i >> a) & 1) continue;
      float from[3], to[3];
      corner(i, from);
      corner(i | (1 << a), to);
      Line(from, to, colour, lifetime);
    }
}

// A negative count shifts the other way: the coarse levels below 2 have no defined left shift.
int64_t ShiftBy(int64_t value, int32_t count)
{
  // Multiplying instead of shifting keeps negative coordinates well defined: ShiftBy(-3, 2) is
  // -12. The cap keeps the power of two inside a signed 64-bit value.
  if (count >= 0) return value * (int64_t(1) << std::min(count, 62));
  // The right shift rounds towards minus infinity, so -5 by -1 becomes -3 and not -2; neighbouring
  // negative cells thus stay as evenly spaced as positive ones.
  return value >> std::min(-count, 63);
}

// The plotting frame every generator shares: banner, plot, rebuild, invalidation, banner.
struct Generator
{
  const char* start;
  const char* generating;
  const char* filtering;
  const char* end;
};

constexpr Generator kScene1{
    "======================================= Server::GenTestVoxelScene START "
    "=====================================================",
    "Server::GenTestVoxelScene:  generating ....", "Server::GenTestVoxelScene:  filtering ....",
    "======================================= Server::GenTestVoxelScene END "
    "====================================================="};
constexpr Generator kScene2{
    "======================================= Server::GenTestVoxelScene2 START "
    "=====================================================",
    "Server::GenTestVoxelScene2:  generating ....", "Server::GenTestVoxelScene2:  filtering ....",
    "======================================= Server::GenTestVoxelScene2 END "
    "====================================================="};
constexpr Generator kScene3{
    "======================================= Server::GenTestVoxelScene3 START "
    "=====================================================",
    "Server::GenTestVoxelScene3:  generating ....",
    "Server::GenTestVoxelScene3:  filtering and color compression ....",
    "======================================= Server::GenTestVoxelScene3 END "
    "====================================================="};
constexpr Generator kPattern{
    "======================================= Server::MakeVoxelScene started "
    "=====================================================",
    "Server::MakeVoxelScene:  generating ....", "Server::MakeVoxelScene:  filtering ....",
    "======================================= Server::MakeVoxelScene finished "
    "====================================================="};

// Writes a generator's voxels into LOD 0 of the head and gathers the box they cover, which
// RunGenerator then hands to the rebuild and the invalidation. It keeps references only, so it
// must not outlive the head. The members are initialised in the order of their declaration, and
// mShift reads mRecord, so mRecord has to stay declared before it.
class Plotter
{
public:
  explicit Plotter(Head& head) : mHead(head), mRecord(head.GetLodRecord(0)), mShift(mRecord.VoxelShift()) {}

  // Converts generator grid steps to volume positions: with a voxel shift of 2, (1, 2, 3) becomes
  // (4, 8, 12). The scenes can therefore count in voxels whatever the size of the finest voxel.
  TVector3<int> At(int32_t x, int32_t y, int32_t z) const
  {
    return {int(ShiftBy(x, int32_t(mShift))), int(ShiftBy(y, int32_t(mShift))), int(ShiftBy(z, int32_t(mShift)))};
  }
  // Returns the shifted position so that the caller can pass it on to PlotNormal, which does not
  // shift again.
  TVector3<int> Plot(int32_t x, int32_t y, int32_t z, float r, float g, float b)
  {
    const TVector3<int> p = At(x, y, z);
    KmPlotColoredVoxel(mRecord, p, TVector3<float>(r, g, b), 1);
    mBounds.AddPoint({p.x, p.y, p.z});
    return p;
  }
  // Does nothing when the collection has no normals at LOD 0. The bounds do not grow here, so plot
  // the coloured voxel at the same position as well, or the rebuild may miss the normal.
  void PlotNormal(const TVector3<int>& p, uint16_t n16)
  {
    if (mRecord.slots[Head::kSlotN16].lod) KmPlotVoxel(mRecord, p, n16);
  }

  Head& mHead;
  const Head::LodRecord& mRecord;
  uint32_t mShift;
  // Starts empty, with its minimum above its maximum, and stays so if nothing is plotted.
  Box3<int> mBounds{true};
};

// The rebuild of test scene 1 and the pattern: geometry, hidden voxels, C32 weighted.
void RebuildGeometryAndColour(Head& head, const Box3<int>& bounds)
{
  Head::SpatialList list;
  list.mKind = 1;
  list.AddBox(bounds);
  const int32_t geometry = head.GetSlotLayerId(Head::kSlotVolume);
  const int32_t colour = head.GetSlotLayerId(Head::kSlotColor32);
  head.RebuildLods(geometry, 0, LastLod(SlotLayer(head, Head::kSlotVolume)), true, list, false, 0);
  // The head's default layers: colours, normals, metallicity and roughness.
  head.RemoveHiddenVoxelsInLayers({0, 0}, nullptr, 0, false, false, &bounds, true, 1);
  head.RebuildLods(colour, 0, LastLod(SlotLayer(head, Head::kSlotColor32)), true, list, true, 0);
}

// The colour layer is required up front, so a plot callback can write colours and a rebuild
// callback can use that slot without testing again. The result tells whether the scene was run,
// not whether anything was plotted: an empty plot still returns true.
template <typename PlotFn, typename RebuildFn>
bool RunGenerator(const Generator& texts, const char* member, PlotFn plot, RebuildFn rebuild)
{
  Head* head = TerrainHead();
  if (!head || !SlotLayer(*head, Head::kSlotColor32)) {
    KE_LOG_ERROR("FirstScene::{}: the terrain collection has no colour layer to plot into", member);
    return false;
  }
  KE_LOG_INFO("{}", texts.start);
  KE_LOG_INFO("{}", texts.generating);
  Plotter plotter(*head);
  plot(plotter);
  KE_LOG_INFO("{}", texts.filtering);
  // Skips the rebuild and the invalidation for an empty plot, for example MakeVoxelScene with an
  // extent of 0, whose box is inverted and would be meaningless to both.
  if (plotter.mBounds.min.x <= plotter.mBounds.max.x) {
    rebuild(*head, plotter.mBounds);
    InvalidateTerrain(ToAabb(plotter.mBounds), 3);
  }
  KE_LOG_INFO("{}", texts.end);
  return true;
}

} // namespace

// Plots a staircase wedge, 128 deep in z, whose rows widen with y: 4 voxels at y 0 and 512 at y
// 127.
bool VoxelFirstScene::GenTestVoxelScene()
{
  return RunGenerator(
      kScene1, "GenTestVoxelScene",
      [](Plotter& p) {
        for (int32_t z = 0; z < 128; ++z)
          for (int32_t y = 0; y < 128; ++y)
            for (int32_t x = 0; x < 4 * (y + 1); ++x) {
              // Colours the upper half of each column yellow and the rest green. At x 400 the
              // wedge starts at y 100, so the column is 28 high; 127 - 28 / 2 = 113, and the 14
              // voxels from y 114 up are yellow.
              const bool yellow = y > 127 - (128 - x / 4) / 2;
              p.Plot(x, y, z, yellow ? 1.0f : 0.0f, 1.0f, 0.0f);
            }
      },
      RebuildGeometryAndColour);
}

// A block of 4 x 3 x 4 voxels in a checkerboard of two greys, with normals on its middle layer
// only. It is small enough to follow by hand how single voxels average into coarser LODs.
bool VoxelFirstScene::GenTestVoxelScene2()
{
  return RunGenerator(
      kScene2, "GenTestVoxelScene2",
      [](Plotter& p) {
        for (int32_t z = 0; z < 4; ++z)
          for (int32_t y = 0; y < 3; ++y)
            for (int32_t x = 0; x < 4; ++x) {
              // Neighbours along an axis differ by 1 in the sum, so they always get different
              // greys: (0, 0, 0) is 0.5 and (1, 0, 0) is 0.1.
              const float grey = (x + y + z) % 2 ? 0.1f : 0.5f;
              p.Plot(x, y, z, grey, grey, grey);
            }
        const double length = 1.0 + 1e-18;
        const uint16_t n16 = math::PackDirection15(float(1.0 / length), 0.0f, 0.0f);
        for (int32_t z = 0; z < 4; ++z)
          for (int32_t x = 0; x < 4; ++x) {
            // These positions were all plotted by the loop above, so they already lie within the
            // bounds that the rebuild uses.
            const TVector3<int> at = p.At(x, 1, z);
            KE_LOG_INFO("posi={}", std::to_string(at.x) + ", " + std::to_string(at.y) + ", " + std::to_string(at.z));
            p.PlotNormal(at, n16);
          }
      },
      [](Head& head, const Box3<int>& bounds) {
        // A slot without a layer is passed over, so the scene also works on a terrain that stores
        // no normals. Hidden voxels are not removed here, unlike in the first scene.
        for (int32_t slot : {Head::kSlotVolume, Head::kSlotColor32, Head::kSlotN16})
          if (database::ILayer* layer = SlotLayer(head, slot))
            head.RebuildLodsInAabb(head.GetSlotLayerId(slot), 0, LastLod(layer), true, &bounds, false, 0);
      });
}

// Plots a white hollow box and then moves its colours from the C32 layer to the compressed C4 one,
// where the coarse levels are built.
bool VoxelFirstScene::GenTestVoxelScene3()
{
  return RunGenerator(
      kScene3, "GenTestVoxelScene3",
      [](Plotter& p) {
        for (int32_t z = 0; z < 8; ++z)
          for (int32_t y = 0; y < 8; ++y)
            for (int32_t x = 0; x < 16; ++x) {
              // Leaves out the inner 14 x 6 x 6 voxels, so a wall one voxel thick remains: 1024 -
              // 504 = 520 voxels.
              if (x >= 1 && x <= 14 && y >= 1 && y <= 6 && z >= 1 && z <= 6) continue;
              p.Plot(x, y, z, 1.0f, 1.0f, 1.0f);
            }
      },
      [](Head& head, const Box3<int>& bounds) {
        head.RebuildLodsInAabb(head.GetSlotLayerId(Head::kSlotVolume), 0, LastLod(SlotLayer(head, Head::kSlotVolume)),
                               true, &bounds, false, 0);
        database::ILayer* c32 = SlotLayer(head, Head::kSlotColor32);
        database::ILayer* c4 = SlotLayer(head, 3);
        // The geometry has been rebuilt by now and the plotted colours stay in C32; RunGenerator
        // still invalidates the box and returns true.
        if (!c4) {
          KE_LOG_ERROR("FirstScene::GenTestVoxelScene3: the terrain collection has no C4 layer ({})",
                       "colour left uncompressed");
          return;
        }
        // The compression reads C32 and so has to come before the clearing below, and the C4
        // rebuild has to follow it, because it starts from the LOD 0 written here.
        head.CompressC32ToC4(head.GetSlotLayerId(Head::kSlotColor32), head.GetSlotLayerId(3), 0, 0, false, nullptr);
        c32->ClearAllLods(true);
        head.RebuildLodsInAabb(head.GetSlotLayerId(3), 0, LastLod(c4), true, &bounds, false, 0);
      });
}

// Fills a box with bands along z, patternSize voxels thick. With a size of 4, z 0 to 3 is green
// with normals down, z 4 to 7 yellow with normals up, and so on. An extent of 0 or less plots
// nothing and is not an error.
bool VoxelFirstScene::MakeVoxelScene(int32_t maxZ, int32_t maxY, int32_t maxX, int32_t patternSize)
{
  // The bands divide by the pattern size.
  if (patternSize <= 0) {
    KE_LOG_ERROR("FirstScene::MakeVoxelScene: refused ({})", "patternSize must be at least 1");
    return false;
  }
  const uint16_t up = math::PackDirection15(0.0f, 0.0f, 1.0f);
  const uint16_t down = math::PackDirection15(0.0f, 0.0f, -1.0f);
  return RunGenerator(
      kPattern, "MakeVoxelScene",
      [&](Plotter& p) {
        for (int32_t z = 0; z < maxZ; ++z) {
          const bool odd = (z / patternSize) % 2 != 0;
          for (int32_t y = 0; y < maxY; ++y)
            for (int32_t x = 0; x < maxX; ++x)
              p.PlotNormal(p.Plot(x, y, z, odd ? 1.0f : 0.0f, 1.0f, 0.0f), odd ? up : down);
        }
      },
      RebuildGeometryAndColour);
}

// Regenerates the normals in the box, then rebuilds the coarse colours and normals together in one
// call. It returns false only when the terrain or its colour layer is missing, before anything has
// been changed.
bool VoxelFirstScene::RebuildLODsBrightnessMethod(const KmAabbI& box)
{
  Head* head = TerrainHead();
  database::ILayer* c32 = head ? SlotLayer(*head, Head::kSlotColor32) : nullptr;
  if (!c32) return false;
  KE_LOG_INFO("Rebuilding C32 and N16 LODs using the brightness method {} ..... ", KmAabbI::ToText(box));
  const Box3<int> b = ToBox(box);
  // Up to the occupancy's last LOD: colour LODs the geometry has and the colours lack are added.
  if (head->GenNormals(&b, false, nullptr))
    head->RebuildC32N16LodsInAabb(0, LastLod(SlotLayer(*head, Head::kSlotVolume)), true, &b);
  InvalidateTerrain(box, 1);
  OutlineBox(box, kOutlineColour, 300000);
  KE_LOG_INFO("C32 and N16 LODs rebuilt using the brightness method ..... ");
  return true;
}

// Unlike the brightness method, this rebuilds normals and colours separately and over the box that
// GenNormals reports as touched, not over the requested one. Either layer may be absent and is
// then skipped.
bool VoxelFirstScene::RebuildLODsGradientMethod(const KmAabbI& box)
{
  KE_LOG_INFO("Rebuilding C32 and N16 LODs using the gradient method {} ..... ", KmAabbI::ToText(box));
  Head* head = TerrainHead();
  const Box3<int> b = ToBox(box);
  // Starts empty so that GenNormals alone decides its extent; an empty result is kept out of the
  // list below.
  Box3<int> touched(true);
  if (!head || !head->GenNormals(&b, false, &touched)) {
    KE_LOG_INFO("GenNormals failed");
    return false;
  }
  Head::SpatialList list;
  list.mKind = 1;
  if (touched.min.x <= touched.max.x) list.AddBox(touched);
  // From LOD 1: the gradient averages rebuild the coarser levels and leave LOD 1 as it is.
  if (database::ILayer* n16 = SlotLayer(*head, Head::kSlotN16)) {
    KE_LOG_INFO("Rebuilding LODs for N16 ..... ");
    head->RebuildLods(head->GetSlotLayerId(Head::kSlotN16), 1, LastLod(n16), true, list, true, 0);
    KE_LOG_INFO("N16 LODs rebuilt ..... ");
  }
  if (database::ILayer* c32 = SlotLayer(*head, Head::kSlotColor32)) {
    KE_LOG_INFO("Rebuilding LODs for C32 ..... ");
    head->RebuildLods(head->GetSlotLayerId(Head::kSlotColor32), 1, LastLod(c32), true, list, true, 0);
    KE_LOG_INFO("C32 LODs rebuilt ..... ");
  }
  InvalidateTerrain(box, 1);
  OutlineBox(box, kOutlineColour, 300000);
  KE_LOG_INFO("C32 and N16 LODs rebuilt using the gradient method ..... ");
  return true;
}

namespace {

// Lines along the stored normals of one LOD: every non-zero sample of a 4 x 4 x 2 grid
// per block, or only each block's first one.
bool ShowNormals(int32_t lodIndex, bool perBlock, uint64_t& lines)
{
  lines = 0;
  Head* head = TerrainHead();
  database::ILayer* n16 = head ? SlotLayer(*head, Head::kSlotN16) : nullptr;
  if (!n16) {
    KE_LOG_ERROR("N16 layer not initialized");
    return false;
  }
  // The sign is tested before the cast, as a negative index would turn into a huge unsigned one.
  database::LayerLod* lod = lodIndex >= 0 ? n16->GetLod(uint32_t(lodIndex)) : nullptr;
  if (!lod || lodIndex >= kLodColourCount) {
    KE_LOG_ERROR("FirstScene::ShowNormals: LOD {} is outside the N16 layer or the colour table", lodIndex);
    return false;
  }
  const float* colour = kLodColours[lodIndex % 8];
  // A 16-bit block is 4 x 4 x 2 voxels: its key scales by the block edge exponent L less 1
  // (x, y) and less 2 (z); v is the voxel shift.
  const int32_t level = int32_t(lod->GetBtEdgeExponent());
  const int32_t v = int32_t(lod->GetLevel());
  database::ReadBtIterator it;
  lod->ReadBtIterator(it, false);
  for (; it.IsValid(); it.Next()) {
    const database::BtKey key = it.GetBtPosition();
    // With L 3, the key (5, 2, 1) starts at (20, 8, 2), and the next key along each axis lies 4, 4
    // and 2 further on, which fits the 4 x 4 x 2 samples at a step of 1. A small L makes the count
    // negative, which is why ShiftBy is used.
    const int64_t origin[3] = {ShiftBy(int64_t(key.x), level - 1), ShiftBy(int64_t(key.y), level - 1),
                               ShiftBy(int64_t(key.z), level - 2)};
    for (int32_t j = 0; j < 4; ++j) {
      // Stops the two inner loops through their conditions and the outer one through the break
      // below, so the block yields its first non-zero sample in the order j, k, i. It can be
      // declared inside the outer loop because that break comes before it would be reset.
      bool blockDone = false;
      for (int32_t k = 0; k < 2 && !blockDone; ++k)
        for (int32_t i = 0; i < 4 && !blockDone; ++i) {
          const int64_t step = int64_t(1) << std::min(v, 30);
          const TVector3<int> p(int(origin[0] + i * step), int(origin[1] + j * step), int(origin[2] + k * step));
          const KmBTVolume::Located at = KmBTVolume::LocateVoxel(*lod, p);
          // A position without an element counts as 0, the same as a stored zero, and draws
          // nothing.
          const uint16_t value = at.element ? *at.element : 0;
          if (value == 0) continue;
          const math::Direction3f n = math::UnpackDirection15(value);
          const float half = float(v >> 1);
          // Three voxel edges long, so lines grow with the LOD: 3 at a voxel shift of 0 and 12 at
          // a shift of 2.
          const float length = float(int64_t(3) << std::min(v, 40));
          // 16-bit layers keep y and z exchanged; the line is drawn in world axes.
          const float from[3] = {float(p.x) + half, float(p.z) + half, float(p.y) + half};
          const float to[3] = {from[0] + n.x * length, from[1] + n.y * length, from[2] + n.z * length};
          Line(from, to, colour, 40000);
          ++lines;
          blockDone = perBlock;
        }
      if (blockDone) break;
    }
  }
  return true;
}

} // namespace

// Draws one line for each stored normal, which can be a great many on a fine LOD. After a refusal
// the log has the START line without an END line.
bool VoxelFirstScene::ShowAllNormalsPerVoxel(int32_t lod)
{
  KE_LOG_INFO("ShowNormals START");
  uint64_t lines = 0;
  if (!ShowNormals(lod, false, lines)) return false;
  KE_LOG_INFO("ShowNormals END ({}/{})", lines, lines);
  return true;
}

// The sparser display, with at most one line for each block.
bool VoxelFirstScene::ShowAllNormalsPerBT(int32_t lod)
{
  KE_LOG_INFO("ShowNormals2 START");
  uint64_t lines = 0;
  if (!ShowNormals(lod, true, lines)) return false;
  KE_LOG_INFO("ShowNormals2 END");
  return true;
}

} // namespace ke::studio
