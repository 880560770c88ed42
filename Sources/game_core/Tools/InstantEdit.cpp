// ke_instant_edit: applies a crater (removal, then the scorched paint) to a
// ".km" voxel scene through the instant-edit cache: layout, one cache per
// cell on a thread pool, the flush and the LOD refresh. Prints the timing
// lines and the removed count, writes the edited scene and, when asked, a PNG
// slice through the crater's centre. With --stat it prints a scene's voxel count.
//
//   ke_instant_edit <in.km> <out.km> [--radius R] [--threads N] [--png slice.png]
//   ke_instant_edit --stat <file.km>
#include "game_core/Effects/KmEffectCache.h"

#include "Core/Image/Image.h"
#include "Core/Thread/ThreadPool.h"
#include "Database/Private/ImportExport/KmSceneExport.h"
#include "Database/Private/ImportExport/KmSceneImport.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/SurfaceStats.h"
#include "Database/Private/VoxelAccess.h"
#include "game_volume/KmBoxI.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// The head is built over a raw pointer to the manager, so it is declared after it: members are
// destroyed in reverse order and the head goes first.
struct Scene
{
  std::unique_ptr<ke::database::LayerManager> manager;
  std::unique_ptr<_KmVPlotterHead> head;
  Box3<int> content{true};
};

// Fills all three members of the scene, or prints the reason to stderr and returns false; main
// then only has to exit with 1.
bool Load(const char* path, Scene& s)
{
  s.manager = ke::database::LayerManager::CreateInMemory(ke::database::LayerManager::kMemoryStorageVersion);
  if (!s.manager || !ke::database::ImportSceneFile(*s.manager, path, &s.content, nullptr)) {
    std::fprintf(stderr, "ke_instant_edit: cannot read \"%s\"\n", path);
    return false;
  }
  s.head = std::make_unique<_KmVPlotterHead>(0);
  s.head->Init(0, nullptr, s.manager.get(), nullptr);
  // Slot 0 of level 0 holds the occupancy. VoxelCount, WriteSlice and SurfaceY dereference it
  // without a check of their own, so a scene lacking it has to be turned away here.
  if (s.head->PrepareRenderLayers(1) != 0 || !s.head->GetLodRecord(0).slots[0].lod) {
    std::fprintf(stderr, "ke_instant_edit: \"%s\" has no occupancy layer\n", path);
    return false;
  }
  s.head->GetContentAABB(s.content, 0, 0, true, nullptr, nullptr, false);
  return true;
}

// Adds up the finest level block by block: a full block counts as 8 x 8 x 8 = 512 voxels without
// its mask being read, a block without mask data as none, and the others by the set bits of their
// mask.
uint64_t VoxelCount(const Scene& s)
{
  uint64_t n = 0;
  ke::database::ReadBtIterator it;
  s.head->GetLodRecord(0).slots[0].lod->ReadBtIterator(it, false);
  for (; it.IsValid(); it.Next())
    if (it.Exists()) n += it.IsFull() ? 512 : (it.HasNoMaskData() ? 0 : KmCountSetBits(it.GetMask(), 64));
  return n;
}

// A slice through z: set voxels in their colour (grey without one), empty ones black.
// The image keeps its rows bottom first, as images do, so y grows upwards in the file.
bool WriteSlice(const Scene& s, int32_t z, const char* path)
{
  const Box3<int>& b = s.content;
  // The box's max is exclusive, so x from -10 to 30 gives 40 pixels. Beyond 4096 a side is cut,
  // keeping the part nearest the box's minimum corner.
  const int32_t w = std::min(b.max.x - b.min.x, 4096), h = std::min(b.max.y - b.min.y, 4096);
  if (w <= 0 || h <= 0) return false;
  const auto& r = s.head->GetLodRecord(0);
  std::vector<uint8_t> px(size_t(w) * size_t(h) * 4, 0);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * size_t(w) + size_t(x)) * 4];
      // Alpha is set before the occupancy test, so that an empty voxel, skipped by the continue,
      // comes out opaque black from the zero-filled buffer.
      p[3] = 255;
      const TVector3<int> v(b.min.x + x, b.min.y + y, z);
      if (!ke::database::VoxelReader::IsVoxelSet(*r.slots[0].lod, v.x, v.y, v.z)) continue;
      float rgb[3] = {0.5f, 0.5f, 0.5f};
      if (const auto* c32 = r.slots[_KmVPlotterHead::kSlotColor32].lod) {
        // A colour that is missing or stored as zero leaves the grey in place.
        const KmVoxelRead32 c = KmReadVoxel32(*c32, v);
        if (c.found && c.value) KmDecodeC32(c.value, rgb);
      }
      // Adding 0.5 rounds to the nearest step: 0.5 becomes 127.5 + 0.5 = 128. The clamp keeps the
      // result within a byte.
      for (int k = 0; k < 3; ++k) p[k] = uint8_t(std::clamp(rgb[k], 0.0f, 1.0f) * 255.0f + 0.5f);
    }
  const ke::Image image(Vec2ui(uint32_t(w), uint32_t(h)), px.data(), uint32_t(px.size()), ke::PixelFormat::RGBA8888);
  std::vector<uint8_t> png;
  if (!image.SaveAsPNG(w, h, png)) return false;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  return bool(out);
}

// The top set voxel of the column, or the content's floor.
int32_t SurfaceY(const Scene& s, int32_t x, int32_t z)
{
  const auto* lod = s.head->GetLodRecord(0).slots[0].lod;
  // Scans down from max.y - 1, as max is exclusive, and returns the height just above the hit: a
  // top voxel at y = 9 gives 10. A column with nothing set gives min.y.
  for (int32_t y = s.content.max.y - 1; y >= s.content.min.y; --y)
    if (ke::database::VoxelReader::IsVoxelSet(*lod, x, y, z)) return y + 1;
  return s.content.min.y;
}

} // namespace

int main(int argc, char** argv)
{
  if (argc == 3 && std::strcmp(argv[1], "--stat") == 0) {
    Scene s;
    if (!Load(argv[2], s)) return 1;
    std::printf("voxels=%llu\n", static_cast<unsigned long long>(VoxelCount(s)));
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: ke_instant_edit <in.km> <out.km> [--radius R] [--threads N] [--png slice.png]\n"
                         "       ke_instant_edit --stat <file.km>\n");
    return 2;
  }
  float radius = 32.0f;
  int threads = 4;
  const char* png = nullptr;
  // Options come as name and value pairs after the two paths, hence the step of two.
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--radius") == 0) radius = std::strtof(argv[i + 1], nullptr);
    else if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--png") == 0) png = argv[i + 1];
  }
  // Written as a negated range so that a NaN radius, which strtof accepts, fails too. Thread text
  // that is not a number reads as 0 and is refused by the lower bound.
  if (!(radius > 0.0f && radius <= 1000.0f) || threads < 1 || threads > 64) {
    std::fprintf(stderr, "ke_instant_edit: radius must be in (0, 1000] and threads in 1..64\n");
    return 2;
  }
  Scene s;
  if (!Load(argv[1], s)) return 1;
  if (KmBoxIIsEmpty(s.content)) {
    std::fprintf(stderr, "ke_instant_edit: the scene holds no voxels\n");
    return 1;
  }
  // Has to be counted before the flush, which changes this same scene.
  const uint64_t before = VoxelCount(s);
  const int32_t cx = (s.content.min.x + s.content.max.x) / 2, cz = (s.content.min.z + s.content.max.z) / 2;
  const int32_t cy = SurfaceY(s, cx, cz);
  // Both spheres share a centre on the surface; a radius of 32 gives an outer one of 44.8.
  const float inner[4] = {float(cx), float(cy), float(cz), radius}, outer[4] = {float(cx), float(cy), float(cz), radius * 1.4f};

  // Rounded up with one voxel to spare, so the region encloses the outer sphere: 44.8 becomes 45,
  // then 46 each way from the centre.
  const int32_t reach = int32_t(std::ceil(outer[3])) + 1;
  const Box3<int> region = KmBoxIMake(cx - reach, cy - reach, cz - reach, cx + reach, cy + reach, cz + reach);
  const int32_t margins[3] = {1, 1, 1};
  EffectCacheLayout layout;
  EffectCacheLayout::Create(layout, 0, region, margins, 0);
  if (!layout.Accepts(512)) {
    std::fprintf(stderr, "ke_instant_edit: the crater needs more than 512 cells\n");
    return 1;
  }
  const int32_t cells = int32_t(layout.CellCount());
  // The parameters keep only a pointer to this shape, so it must outlive the parallel work below.
  EffectShape shape(64, 8.0f, -2);
  EffectParams params;
  params.rotationIndex = 1;
  params.tint[0] = 0.35f, params.tint[1] = 0.22f, params.tint[2] = 0.12f;
  params.shape = &shape;
  std::vector<std::unique_ptr<EffectCache<64>>> caches(static_cast<size_t>(cells));
  std::vector<ModifAABBSet> records(static_cast<size_t>(cells));
  for (auto& c : caches) c = std::make_unique<EffectCache<64>>();
  // Coarse skipping is asked for only when level 3 exists and has occupancy.
  const bool coarse = s.head->GetRecordCount() > 3 && s.head->GetLodRecord(3).slots[0].lod;

  ke::ThreadPool pool(threads, "InstantEdit", true);
  pool.Start();
  // Each index uses its own cache and its own record, so the tasks need no lock around them.
  pool.ParallelFor(0, cells - 1, uint64_t(cells), true, [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      EffectCache<64>& c = *caches[size_t(i)];
      // Cleared ahead of Begin, because the timing of a cell that is skipped there is still summed
      // up below.
      c.mTiming = {};
      if (c.Begin(*s.head, 0, layout.GetCellBox(layout.CellFromIndex(i))) < 0) continue;
      EffectLoadFilter filter;
      filter.coarseSkip = coarse;
      // The outer sphere, not the inner, since the effect reaches beyond the removed part.
      filter.sphere = outer;
      c.LoadMask(true, true, filter);
      // Removal runs before the paint and is recorded apart, then joined to the cell's record.
      ModifAABBSet removal;
      c.ProcessSphere(removal, outer, inner, 0, params);
      c.ApplySphereEffect(records[size_t(i)], outer, inner, params);
      records[size_t(i)].Merge(removal);
    }
  });
  pool.Stop(false);
  ModifAABBSet merged;
  // Flushed one cell at a time on this thread, in index order, so the order of writes does not
  // depend on how the pool scheduled the cells.
  for (int i = 0; i < cells; ++i) {
    caches[size_t(i)]->FlushChangesToDB(records[size_t(i)], false, false, false, false, nullptr);
    merged.Merge(records[size_t(i)]);
  }
  // One refresh over the merged changes, after every cell is flushed, so that it sees the finished
  // edit and not a part of it. The first cache merely serves to make the call.
  caches[0]->ReconstructDb(merged);

  EffectCacheTiming sum, low, high;
  // These start values let the first cache take both places; with a single cell, fastest and
  // slowest are the same.
  int64_t lowTotal = INT64_MAX, highTotal = -1;
  for (const auto& c : caches) {
    EffectCacheTiming::Accumulate(sum, c->mTiming);
    const int64_t t = EffectCacheTiming::Total(c->mTiming);
    if (t < lowTotal) lowTotal = t, low = c->mTiming;
    if (t > highTotal) highTotal = t, high = c->mTiming;
  }
  std::printf("instant edit: %d cells at (%d, %d, %d), radius %g\n", cells, cx, cy, cz, double(radius));
  // Fastest cell, slowest cell, the sum and the average, as PrintTimings writes them to the engine log.
  for (const EffectCacheTiming& t : {low, high, sum, EffectCacheTiming::Average(sum, cells)})
    std::fputs(EffectCacheTiming::Format(t).c_str(), stdout);
  std::printf("removed=%lld\n", static_cast<long long>(merged.removed));
  const uint64_t after = VoxelCount(s);
  std::printf("voxels before=%llu after=%llu\n", static_cast<unsigned long long>(before),
              static_cast<unsigned long long>(after));
  // The scene is written before the slice, so a failed PNG exits with 1 but leaves the edited
  // scene on disk.
  if (ke::database::KmIEKmExportVScene(*s.manager, argv[2], nullptr, nullptr) != 0) {
    std::fprintf(stderr, "ke_instant_edit: cannot write \"%s\"\n", argv[2]);
    return 1;
  }
  // The slice still uses the content box measured at load, so its size does not change with the
  // crater.
  if (png && !WriteSlice(s, cz, png)) {
    std::fprintf(stderr, "ke_instant_edit: cannot write \"%s\"\n", png);
    return 1;
  }
  return 0;
}
