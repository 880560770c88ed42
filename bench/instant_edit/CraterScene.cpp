/*
 * Counts heap allocations by replacing the global operator new and delete, and runs a crater edit
 * on a voxel world with the means to check the result. LoadWorld reads a scene file, such as the
 * terrain that is generated once into a temporary folder. RunCrater works the cells of the
 * crater's region on worker threads, each cell with its own cache and record from the pool, then
 * flushes them in order on the calling thread; Refresh takes the boxes it merged. Snapshots of one
 * box let Compare set two results against the state before.
 */
#include "CraterScene.h"

#include "Database/Private/ImportExport/KmSceneExport.h"
#include "Database/Private/ImportExport/KmSceneImport.h"
#include "Database/Private/SurfaceStats.h"
#include "Database/Private/VoxelAccess.h"
#include "game_volume/KmBoxI.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <new>
#include <stdexcept>
#include <unistd.h>

// ---- allocation counter: every global operator new goes through here.
namespace {
std::atomic<uint64_t> gCounted{0};
// The total is shared by all threads but the switch is per thread, so a thread that has not
// switched it on adds nothing.
thread_local bool tCounting = false;
} // namespace

// Every form is replaced, so that no memory crosses to another allocator's delete.
namespace {
void* Allocate(size_t size, size_t align)
{
  if (tCounting) gCounted.fetch_add(1, std::memory_order_relaxed);
  // operator new must return a non-null pointer even for size 0, which malloc(0) need not do.
  if (size == 0) size = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(size);
  // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes at 64 become (100 +
  // 63) / 64 = 2 units, so 128 bytes. The plain forms pass alignment 0 and have already gone to
  // malloc.
  return std::aligned_alloc(align, (size + align - 1) / align * align);
}
void* AllocateOrThrow(size_t size, size_t align)
{
  if (void* p = Allocate(size, align)) return p;
  throw std::bad_alloc();
}
} // namespace

void* operator new(size_t n) { return AllocateOrThrow(n, 0); }
void* operator new[](size_t n) { return AllocateOrThrow(n, 0); }
void* operator new(size_t n, std::align_val_t a) { return AllocateOrThrow(n, size_t(a)); }
void* operator new[](size_t n, std::align_val_t a) { return AllocateOrThrow(n, size_t(a)); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return Allocate(n, size_t(a)); }
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return Allocate(n, size_t(a)); }
// Memory from malloc and from aligned_alloc both goes back through free, so the delete forms can
// ignore size and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace iebench {

void CountAllocationsOnThisThread(bool on) { tCounting = on; }
uint64_t CountedAllocations() { return gCounted.load(); }
void ResetCountedAllocations() { gCounted.store(0); }

namespace {

using Clock = std::chrono::steady_clock;
// Gives raw steady_clock ticks without a conversion; they are nanoseconds in libstdc++.
int64_t NsSince(Clock::time_point t0) { return int64_t((Clock::now() - t0).count()); }

// Scans down from the top and returns the first free y above the highest voxel: a top voxel at 30
// gives 31. An empty column gives the content's floor.
int32_t SurfaceY(const World& w, int32_t x, int32_t z)
{
  const auto* lod = w.head->GetLodRecord(0).slots[0].lod;
  for (int32_t y = w.content.max.y - 1; y >= w.content.min.y; --y)
    if (ke::database::VoxelReader::IsVoxelSet(*lod, x, y, z)) return y + 1;
  return w.content.min.y;
}

} // namespace

std::unique_ptr<World> LoadWorld(const std::string& path)
{
  auto w = std::make_unique<World>();
  w->manager = ke::database::LayerManager::CreateInMemory(ke::database::LayerManager::kMemoryStorageVersion);
  if (!w->manager || !ke::database::ImportSceneFile(*w->manager, path.c_str(), &w->content, nullptr))
    throw std::runtime_error("cannot read " + path);
  w->head = std::make_unique<_KmVPlotterHead>(0);
  w->head->Init(0, nullptr, w->manager.get(), nullptr);
  if (w->head->PrepareRenderLayers(1) != 0 || !w->head->GetLodRecord(0).slots[0].lod)
    throw std::runtime_error(path + " has no occupancy layer");
  // Replaces the box that the import wrote. It must not be empty, since Crater takes its centre
  // from it.
  w->head->GetContentAABB(w->content, 0, 0, true, nullptr, nullptr, false);
  if (KmBoxIIsEmpty(w->content)) throw std::runtime_error(path + " holds no voxels");
  return w;
}

uint64_t VoxelCount(const World& w)
{
  uint64_t n = 0;
  ke::database::ReadBtIterator it;
  w.head->GetLodRecord(0).slots[0].lod->ReadBtIterator(it, false);
  // A full BT adds 8 * 8 * 8 = 512 before its mask is asked for; tested the other way round, a
  // full one without mask data would add 0.
  for (; it.IsValid(); it.Next())
    if (it.Exists()) n += it.IsFull() ? 512 : (it.HasNoMaskData() ? 0 : KmCountSetBits(it.GetMask(), 64));
  return n;
}

uint64_t ContentHash(const World& w, const Box3<int>& box)
{
  uint64_t h = 1469598103934665603ull;
  // Xor and then multiply makes the hash depend on order, so two worlds compare equal only if
  // their BTs are visited in the same order.
  auto mix = [&h](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  const auto& r = w.head->GetLodRecord(0);
  for (int slot : {int(_KmVPlotterHead::kSlotVolume), int(_KmVPlotterHead::kSlotColor32)}) {
    if (!r.slots[slot].lod) continue;
    ke::database::ReadBtIterator it;
    r.slots[slot].lod->ReadBtIteratorAabb(it, &box, false);
    for (; it.IsValid(); it.Next()) {
      if (!it.Exists()) continue;
      const ke::database::BtKey k = it.GetBtPosition();
      // Slot and position go in, so the same mask elsewhere is different input. The inner casts to
      // uint32_t stop sign extension: x = -1 would otherwise fill the upper half, where y goes.
      mix(uint64_t(slot)), mix(uint64_t(uint32_t(k.x)) | uint64_t(uint32_t(k.y)) << 32), mix(uint32_t(k.z));
      mix(it.IsFull());
      if (const uint8_t* m = it.HasNoMaskData() ? nullptr : it.GetMask())
        for (int i = 0; i < 64; ++i) mix(m[i]);
    }
  }
  return h;
}

std::string SampleTerrainPath() { return std::string(KE_BENCH_SOURCE_ROOT) + "/Data/Sdk/Plexa/Voxels/Terrain.km"; }

namespace {

constexpr int32_t kSide = 512;

int32_t HeightAt(int32_t x, int32_t z)
{
  return 300 + int32_t(40.0 * std::sin(x * 0.013) + 30.0 * std::cos(z * 0.017) + 12.0 * std::sin((x + z) * 0.041));
}

struct GeneratedFile
{
  std::filesystem::path dir;
  std::string path;
  GeneratedFile()
  {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/ke_bench_instant_edit_XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("no temporary folder");
    dir = tmpl;
    path = (dir / "generated.km").string();
    auto manager = ke::database::LayerManager::CreateInMemory(ke::database::LayerManager::kMemoryStorageVersion);
    auto head = std::make_unique<_KmVPlotterHead>(0);
    head->Init(0, nullptr, manager.get(), nullptr);
    const int32_t layer = head->CreateLayer("volume", 0, 5, 1, 4, 1);
    head->mSlots[0] = layer;
    for (int j = 0; j < _KmVPlotterHead::kLodRecordCount; ++j) head->FillLodRecord(j);
    const ke::database::LayerLod& lod = *manager->GetLayerSafe(layer)->GetLod(0);
    // Whole BTs at once: a mask per BT from the column heights.
    for (int32_t bz = 0; bz < kSide / 8; ++bz)
      for (int32_t bx = 0; bx < kSide / 8; ++bx) {
        // top is the highest of the 64 columns and bounds the stack of BTs: top = 300 gives by = 0
        // to 37, since 37 * 8 = 296.
        int32_t h[8][8], top = 0;
        for (int z = 0; z < 8; ++z)
          for (int x = 0; x < 8; ++x) top = std::max(top, h[z][x] = HeightAt(bx * 8 + x, bz * 8 + z));
        for (int32_t by = 0; by * 8 < top; ++by) {
          uint8_t mask[64] = {};
          for (int z = 0; z < 8; ++z)
            for (int y = 0; y < 8; ++y)
              for (int x = 0; x < 8; ++x)
                if (by * 8 + y < h[z][x]) {
                  const uint32_t i = ke::database::MortonIndex(uint32_t(x), uint32_t(y), uint32_t(z));
                  mask[i >> 3] |= uint8_t(1u << (i & 7));
                }
          ke::database::BtHandle bt;
          lod.GetBtForWrite(bt, ke::database::BtKey{bx, by, bz});
          std::memcpy(bt.GetMaskForWrite(), mask, 64);
        }
      }
    // The loops above wrote LOD 0 alone, so the coarser LODs are built from it before the export.
    head->RebuildLodsInAabb(layer, 0, 4, true, nullptr, false, 0);
    if (ke::database::KmIEKmExportVScene(*manager, path.c_str(), nullptr, nullptr) != 0)
      throw std::runtime_error("cannot write " + path);
  }
  ~GeneratedFile()
  {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

} // namespace

// The file is written on the first call and removed when statics are destroyed at exit, so the
// path can be used until then.
const std::string& GeneratedTerrainPath()
{
  static const GeneratedFile file;
  return file.path;
}

Crater::Crater(const World& w, float radius, float outerScale)
{
  const int32_t cx = (w.content.min.x + w.content.max.x) / 2, cz = (w.content.min.z + w.content.max.z) / 2;
  const int32_t cy = SurfaceY(w, cx, cz);
  const float c[3] = {float(cx), float(cy), float(cz)};
  for (int a = 0; a < 3; ++a) inner[a] = outer[a] = c[a];
  inner[3] = radius;
  outer[3] = radius * outerScale;
  params.rotationIndex = 1;
  params.tint[0] = 0.35f, params.tint[1] = 0.22f, params.tint[2] = 0.12f;
  // Points at a member of this same object, so params may be used only while this Crater is alive.
  params.shape = &shape;
}

Box3<int> Crater::Region() const
{
  // Rounded up with one unit of margin: an outer radius of 12.5 gives a reach of 14.
  const int32_t reach = int32_t(std::ceil(outer[3])) + 1;
  const int32_t x = int32_t(outer[0]), y = int32_t(outer[1]), z = int32_t(outer[2]);
  return KmBoxIMake(x - reach, y - reach, z - reach, x + reach, y + reach, z + reach);
}

// Cell i uses entry i of both arrays, so 512 is also the largest number of cells RunCrater takes
// before it throws.
CachePool::CachePool() : caches(512), records(512)
{
  for (auto& c : caches) c = std::make_unique<EffectCache<64>>();
}

CraterRun RunCrater(World& w, const Crater& c, CachePool& pool, ke::ThreadPool& workers, bool countCells)
{
  CraterRun run;
  const auto t0 = Clock::now();
  const EffectCacheLayout layout = EffectCache<64>::MakeLayout(0, c.Region(), TVector3<int>(0, 0, 0), false);
  if (!layout.Accepts(int64_t(pool.caches.size()))) throw std::runtime_error("the crater needs too many cells");
  run.cells = int32_t(layout.CellCount());
  const bool coarse = w.head->GetRecordCount() > 3 && w.head->GetLodRecord(3).slots[0].lod;
  workers.ParallelFor(0, run.cells - 1, uint64_t(run.cells), true, [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      EffectCache<64>& cache = *pool.caches[size_t(i)];
      ModifAABBSet& record = pool.records[size_t(i)];
      // Counting covers the cell's work alone. It is switched off again below because the flag
      // stays with the worker thread and would go on counting whatever it does next.
      CountAllocationsOnThisThread(countCells);
      cache.mTiming = {};
      // Records are reused between runs. Clearing comes before Begin, so a cell for which Begin
      // returns non-zero leaves an empty record to the flush and merge below.
      EffectCache<64>::ClearModifAABB(record);
      if (cache.Begin(*w.head, 0, layout.GetCellBox(layout.CellFromIndex(i))) == 0) {
        EffectLoadFilter filter;
        filter.coarseSkip = coarse;
        filter.sphere = c.outer;
        cache.LoadMask(true, true, filter);
        // ProcessSphere reports into its own set, which is joined after ApplySphereEffect has run,
        // so the record ends up with the boxes of both.
        ModifAABBSet removal;
        cache.ProcessSphere(removal, c.outer, c.inner, 0, c.params);
        cache.ApplySphereEffect(record, c.outer, c.inner, c.params);
        record.Merge(removal);
      }
      CountAllocationsOnThisThread(false);
    }
  });
  run.cellNs = NsSince(t0);
  const auto t1 = Clock::now();
  for (int32_t i = 0; i < run.cells; ++i) {
    pool.caches[size_t(i)]->FlushChangesToDB(pool.records[size_t(i)], false, false, false, false, nullptr);
    run.merged.Merge(pool.records[size_t(i)]);
  }
  run.flushNs = NsSince(t1);
  return run;
}

// The world is not handed on: ReconstructDb works from caches[0] and the merged boxes, so this
// belongs after a RunCrater on the same world with the same pool.
void Refresh(World&, CachePool& pool, const ModifAABBSet& merged) { pool.caches[0]->ReconstructDb(merged); }

size_t Snapshot::Index(int32_t x, int32_t y, int32_t z) const
{
  // x runs fastest, then y, then z, in voxel steps. With a box from 0 to 32 and voxel 2, w and h
  // are 16, and (4, 2, 0) gives 1 * 16 + 2 = 18.
  const size_t w = size_t(box.max.x - box.min.x) / size_t(voxel), h = size_t(box.max.y - box.min.y) / size_t(voxel);
  return ((size_t(z - box.min.z) / size_t(voxel)) * h + size_t(y - box.min.y) / size_t(voxel)) * w +
         size_t(x - box.min.x) / size_t(voxel);
}

bool Snapshot::IsSet(int32_t x, int32_t y, int32_t z) const
{
  // Tested before Index is called, whose unsigned arithmetic would wrap for a position below the
  // minimum.
  if (x < box.min.x || y < box.min.y || z < box.min.z || x >= box.max.x || y >= box.max.y || z >= box.max.z)
    return false;
  return set[Index(x, y, z)] != 0;
}

bool Snapshot::IsSurface(int32_t x, int32_t y, int32_t z) const
{
  const int32_t s = voxel;
  return IsSet(x, y, z) && (!IsSet(x - s, y, z) || !IsSet(x + s, y, z) || !IsSet(x, y - s, z) ||
                            !IsSet(x, y + s, z) || !IsSet(x, y, z - s) || !IsSet(x, y, z + s));
}

Snapshot TakeSnapshot(const World& w, const Box3<int>& box)
{
  Snapshot s;
  s.box = box;
  // The box sides must be multiples of this step: a side of 5 with voxel 2 has room for two
  // entries, yet the loops below would visit three positions.
  s.voxel = int32_t(1) << w.head->GetLodRecord(0).VoxelShift();
  const size_t n = size_t(box.max.x - box.min.x) / size_t(s.voxel) * (size_t(box.max.y - box.min.y) / size_t(s.voxel)) *
                   (size_t(box.max.z - box.min.z) / size_t(s.voxel));
  s.set.assign(n, 0);
  s.colour.assign(n, 0);
  const auto& r = w.head->GetLodRecord(0);
  const auto* c32 = r.slots[_KmVPlotterHead::kSlotColor32].lod;
  for (int32_t z = box.min.z; z < box.max.z; z += s.voxel)
    for (int32_t y = box.min.y; y < box.max.y; y += s.voxel)
      for (int32_t x = box.min.x; x < box.max.x; x += s.voxel) {
        if (!ke::database::VoxelReader::IsVoxelSet(*r.slots[0].lod, x, y, z)) continue;
        const size_t i = s.Index(x, y, z);
        s.set[i] = 1;
        // Without a colour layer, or where no value is found, the colour stays 0.
        if (c32) {
          const KmVoxelRead32 v = KmReadVoxel32(*c32, TVector3<int>(x, y, z));
          if (v.found) s.colour[i] = v.value;
        }
      }
  return s;
}

// Returns the first difference in words, or an empty string if there is none. One index serves all
// three snapshots, so they must share box and voxel size. After a difference, recoloured holds
// just the count up to that point.
std::string Compare(const Snapshot& before, const Snapshot& ours, const Snapshot& theirs, uint64_t& recoloured)
{
  recoloured = 0;
  const Box3<int>& b = before.box;
  const int32_t s = before.voxel;
  for (int32_t z = b.min.z; z < b.max.z; z += s)
    for (int32_t y = b.min.y; y < b.max.y; y += s)
      for (int32_t x = b.min.x; x < b.max.x; x += s) {
        const size_t i = before.Index(x, y, z);
        if (ours.set[i] != theirs.set[i]) return fmt::format("occupancy differs at ({}, {}, {})", x, y, z);
        // On the box's border the surface test cannot see the outer neighbours.
        const bool border = x == b.min.x || y == b.min.y || z == b.min.z || x + s == b.max.x || y + s == b.max.y ||
                            z + s == b.max.z;
        // Colour is compared only where the voxel is still set and was surface before the edit;
        // voxels that the crater newly exposed are passed over.
        if (!ours.set[i] || border || !before.IsSurface(x, y, z)) continue;
        if (ours.colour[i] != theirs.colour[i])
          return fmt::format("colour differs at ({}, {}, {}): {:#x} against {:#x}", x, y, z, ours.colour[i],
                             theirs.colour[i]);
        recoloured += ours.colour[i] != before.colour[i];
      }
  return {};
}

} // namespace iebench
