/*
 * Implements the layer collection: a manager owns the layers, the shared mask dictionary, the load
 * limiter and, unless it lives in memory, a record storage. A layer wraps one BT storage and hands
 * out handles and iterators by LOD, while the per-LOD objects forward to their layer with their
 * own index. On disk, record 0 holds the totals, the dictionary and the list of layers, and a
 * further record per layer holds its settings and page index. Saving writes the same field order
 * that loading parses, so the two must change together. The storages refer to the dictionary,
 * limiter and records, which therefore have to outlive the layers.
 */
#include "LayerManager.h"

#include "BtStorage/BtMaskStore.h"
#include "BtStorage/DiffRecordStorage.h"
#include "BtStorage/FileAccess.h"
#include "BtStorage/LoadLimiter.h"
#include "BtStorage/MemoryBtStorage.h"
#include "BtStorage/PagedBtStorage.h"
#include "BtStorage/RecordFile.h"
#include "Core/File/FilePath.h"
#include "Core/Log/Log.h"
#include "VoxelAccess.h"

#include <algorithm>
#include <cstring>
#include <tl/expected.hpp>
#include <unordered_set>

namespace ke::database {

namespace {

// Caps both the dictionary accepted from a file and the one chosen by a rebuild.
constexpr uint64_t kDictionaryLimit = 16777216;

// A new manager's dictionary starts with these two masks, and LoadRecords refuses a file whose
// entries 0 and 1 differ from them.
std::vector<BtMask> EmptyAndFullMasks()
{
  BtMask full;
  full.fill(0xFF);
  return {BtMask{}, full};
}

bool IsWordSeparator(char c)
{
  // strchr also finds the terminating zero of its string, so '\0' has to be excluded by hand.
  return std::strchr("/\\ \t\n,.:;'`?!\"", c) != nullptr && c != '\0';
}

// Compares case-sensitively and up to the first zero character of the layer name. An empty arg
// matches any name in the prefix, contains and suffix modes. In word mode "wall" matches "old
// wall/top" but not "wallet wall", whose first hit is followed by a letter.
bool NameMatches(const std::string& layerName, const char* arg, uint32_t mode)
{
  const char* name = layerName.c_str();
  const size_t n = std::strlen(name), a = std::strlen(arg);
  switch (mode) {
  case kMatchExact: return std::strcmp(name, arg) == 0;
  case kMatchPrefix: return std::strncmp(name, arg, a) == 0;
  case kMatchContains: return std::strstr(name, arg) != nullptr;
  case kMatchSuffix: return n >= a && std::strcmp(name + n - a, arg) == 0;
  case kMatchWord: {
    // Only the first occurrence counts.
    const char* hit = std::strstr(name, arg);
    if (!hit) return false;
    // The character before the hit is read just when the hit is not at the start of the name.
    const bool before = hit == name || IsWordSeparator(hit[-1]);
    const char after = hit[a];
    return before && (after == '\0' || IsWordSeparator(after));
  }
  default: return false;
  }
}

// The masks of every BT of the manager: layers in slot order, LODs in index
// order, BTs in iterator order; optionally only those a filter passes.
class ManagerMasks final : public IBtMaskIterator
{
public:
  ManagerMasks(const std::vector<std::unique_ptr<Layer>>& layers, const MaskFrequencyFilter* filter)
    : mLayers(layers), mFilter(filter)
  {
    // Moves to the first mask at once, so the iterator is usable, or already at its end, after
    // construction.
    Advance(true);
  }
  bool IsValid() const override { return mIt.IsValid(); }
  const uint8_t* Get() const override { return mIt.GetMask(); }
  void Next() override { Advance(false); }

private:
  // Steps within the current LOD, then opens the next one that yields a mask. Layers with 2, 0 and
  // 1 LODs are opened as (0, 0), (0, 1), (2, 0). When no layer is left, mIt stays invalid, which
  // is how IsValid reports the end.
  void Advance(bool first)
  {
    if (!first) mIt.Next();
    for (;;) {
      while (mIt.IsValid() && (!mIt.Exists() || (mFilter && !mFilter->Contains(mIt.GetMask())))) mIt.Next();
      if (mIt.IsValid()) return;
      // The very first pass must open LOD 0 and not skip to LOD 1, hence the test of both flags.
      if (!first || mStarted) ++mLod;
      mStarted = true;
      first = false;
      // Steps over empty slots of removed layers and over layers whose LODs are used up.
      while (mLayer < mLayers.size() && (!mLayers[mLayer] || mLod >= mLayers[mLayer]->GetLodCount())) {
        ++mLayer;
        mLod = 0;
      }
      if (mLayer >= mLayers.size()) return;
      mLayers[mLayer]->ReadBtIterator(mIt, mLod, false);
    }
  }

  // Held by reference, so the layer list must stay alive and unchanged while the masks are walked.
  const std::vector<std::unique_ptr<Layer>>& mLayers;
  const MaskFrequencyFilter* mFilter;
  size_t mLayer = 0;
  uint32_t mLod = 0;
  bool mStarted = false;
  ReadBtIterator mIt;
};

// Data type, two LOD methods, element exponent, LOD count, BT edge offset and level, each stored
// as 32 bits in this order.
constexpr uint32_t kLayerRecordFields = 7;

// Writes the lowest byte first whatever the host's byte order: the 32-bit value 0x1234 becomes 34
// 12 00 00.
template <typename T>
void PutLe(std::vector<uint8_t>& out, T v)
{
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(uint8_t(uint64_t(v) >> (8 * i)));
}

// Checks no length; the caller must have read sizeof(T) bytes at p, which the ReadExact calls
// before it ensure.
template <typename T>
T GetLe(const uint8_t* p)
{
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t(p[i]) << (8 * i);
  return T(v);
}

// Reads exactly n bytes, refusing a count the record is too short for before
// anything is sized from it.
bool ReadExact(RecordReader& reader, std::vector<uint8_t>& out, uint64_t n, std::string& error, const char* what)
{
  if (n > reader.GetRemaining()) {
    error = std::string(what) + " beyond the end of its record";
    return false;
  }
  // In steps, so that a length the record only claims sizes nothing.
  out.clear();
  constexpr uint64_t kChunk = 1 << 20;
  for (uint64_t done = 0; done < n;) {
    const uint64_t step = std::min(kChunk, n - done);
    // Growing the vector keeps the bytes read so far. A length of 2.5 MiB is read in steps of 1, 1
    // and 0.5 MiB, and a length of 0 succeeds with out empty.
    out.resize(size_t(done + step));
    if (RecordStatus r = reader.Read(out.data() + done, step); !r) {
      error = std::string(what) + ": " + r.error();
      return false;
    }
    done += step;
  }
  return true;
}

} // namespace

// ---- LayerLod ----

LayerLod::LayerLod(uint32_t index, Layer* layer, uint32_t attribBitExponent, uint32_t btEdgeExponent,
                   uint32_t level)
  : mLodIndex(index), mLayer(layer), mAttribBitExponent(attribBitExponent & 15), mBtEdgeExponent(btEdgeExponent),
    mBtEdge(1u << (btEdgeExponent & 31)), mLevel(level)
{
}

// Frees the handles cached in the registered slots. The slots are shared, so one may outlive this
// object; its pointer is nulled so that a remaining owner does not find a deleted handle. The two
// locks are taken one after the other, never together.
LayerLod::~LayerLod()
{
  {
    std::lock_guard lock(mWriterMutex);
    for (auto& slot : mWriters) {
      delete slot->mHandle;
      slot->mHandle = nullptr;
      slot->mPeeked = false;
    }
  }
  std::lock_guard lock(mReaderMutex);
  for (auto& slot : mReaders) {
    delete slot->mHandle;
    slot->mHandle = nullptr;
    slot->mPeeked = false;
  }
}

void LayerLod::RegisterSlot(const std::shared_ptr<BtHandleSlot>& slot)
{
  std::lock_guard lock(mWriterMutex);
  mWriters.push_back(slot);
}

void LayerLod::RegisterSlot(const std::shared_ptr<ReadBtHandleSlot>& slot)
{
  std::lock_guard lock(mReaderMutex);
  mReaders.push_back(slot);
}

void LayerLod::GetBt(ReadBtHandle& out, const BtKey& key) const { mLayer->GetBt(out, mLodIndex, key); }
void LayerLod::GetBtForWrite(BtHandle& out, const BtKey& key) const { mLayer->GetBtForWrite(out, mLodIndex, key); }
void LayerLod::BtIterator(ke::database::BtIterator& out, bool p) const { mLayer->BtIterator(out, mLodIndex, p); }
void LayerLod::ReadBtIterator(ke::database::ReadBtIterator& out, bool p) const
{
  mLayer->ReadBtIterator(out, mLodIndex, p);
}
void LayerLod::BtIteratorAabb(ke::database::BtIterator& out, const Box3<int>* box, bool p) const
{
  mLayer->BtIteratorAabb(out, mLodIndex, box, p);
}
void LayerLod::ReadBtIteratorAabb(ke::database::ReadBtIterator& out, const Box3<int>* box, bool p) const
{
  mLayer->ReadBtIteratorAabb(out, mLodIndex, box, p);
}
uint64_t LayerLod::GetBtCount() const { return mLayer ? mLayer->GetBtCount(mLodIndex) : 0; }

uint64_t LayerLod::Clear()
{
  if (!mLayer) return 0;
  // Counted before clearing, since afterwards the number to return would be gone.
  const uint64_t count = GetBtCount();
  mLayer->ClearLod(mLodIndex);
  return count;
}

// Erases whole BTs, not single voxels, and returns how many. A box with min.x above max.x counts
// as empty and erases nothing.
uint64_t LayerLod::EraseBtsInAabb(const Box3<int>& box)
{
  if (!mLayer || box.min.x > box.max.x) return 0;
  ke::database::BtIterator it;
  mLayer->BtIteratorAabb(it, mLodIndex, &box, false);
  uint64_t erased = 0;
  for (; it.IsValid(); it.Next()) {
    // The BT is erased under the running iterator, so Next has to keep working after
    // EraseCurrentBt.
    it.EraseCurrentBt();
    ++erased;
  }
  return erased;
}

// ---- Layer ----

Layer::Layer(std::unique_ptr<IBtStorage> storage) : mStorage(std::move(storage)) {}

Layer::~Layer()
{
  // The accessors free their cached handles before the storage goes.
  mLods.clear();
  mStorage.reset();
}

// With derive the element exponent follows from the code, for example 13 gives 3, and a code not
// listed leaves it as it was. LoadRecords passes false because the file stores the exponent
// itself.
void Layer::SetDataType(uint32_t code, bool derive)
{
  mDataType = code;
  if (!derive) return;
  switch (code) {
  case 10: case 26: mAttribBitExponent = 0; break;
  case 11: case 27: mAttribBitExponent = 1; break;
  case 12: case 20: case 28: case 110: mAttribBitExponent = 2; break;
  case 5: case 13: case 21: case 29: case 40: mAttribBitExponent = 3; break;
  case 14: case 22: mAttribBitExponent = 4; break;
  case 15: case 23: mAttribBitExponent = 5; break;
  case 16: mAttribBitExponent = 6; break;
  case 17: case 120: mAttribBitExponent = 7; break;
  default: break;
  }
}

// Set this before adding LODs: AddLod copies the exponent into the LOD it creates. A value above 9
// is refused and the old one kept.
bool Layer::SetAttribBitExponent(uint32_t exponent)
{
  if (exponent > 9) {
    KE_LOG_ERROR("Layer::SetAttribBitExponent: element exponent {} out of range (0..9)", exponent);
    return false;
  }
  mAttribBitExponent = exponent;
  return true;
}

// Returns 0 on success and ~0u on failure, not the index of the new LOD. The edge exponent is
// offset plus level, so offset 3 at level 2 gives 5, an edge of 32.
uint32_t Layer::AddLod(uint32_t btEdgeOffset, uint32_t level)
{
  if (mLodCount >= mStorage->GetLodCount()) {
    KE_LOG_ERROR("Layer::AddLod: the layer has all {} LODs its storage holds", mStorage->GetLodCount());
    return ~0u;
  }
  // The exponent is used as a shift count on 32-bit values, so 31 is the largest allowed.
  if (btEdgeOffset + level > 31) {
    KE_LOG_ERROR("Layer::AddLod: BT edge exponent {} out of range", btEdgeOffset + level);
    return ~0u;
  }
  mLods.push_back(std::make_unique<LayerLod>(mLodCount, this, mAttribBitExponent, btEdgeOffset + level, level));
  ++mLodCount;
  return 0;
}

uint32_t Layer::AddNextLod()
{
  if (mLodCount == 0) {
    KE_LOG_ERROR("Layer::AddNextLod: the layer has no first LOD");
    return ~0u;
  }
  // Later LODs use offset 3 whatever offset the first one was given, and their level rises by one
  // each time.
  return AddLod(3, mLods.back()->GetLevel() + 1);
}

bool Layer::IsEmpty() const
{
  for (uint32_t i = 0; i < mLodCount; ++i)
    if (mLods[i] && mStorage->GetBtCount(i) != 0) return false;
  return true;
}

bool Layer::CheckLod(uint32_t lod, const char* op) const
{
  // The limit is what the storage holds, not how many LODs the layer has added, so a LOD that was
  // not added can still be reached.
  if (lod < mStorage->GetLodCount()) return true;
  KE_LOG_ERROR("Layer::{}: LOD {} out of range (storage holds {})", op, lod, mStorage->GetLodCount());
  return false;
}

void Layer::GetBt(ReadBtHandle& out, uint32_t lod, const BtKey& key)
{
  // A LOD out of range replaces out with a default handle, so the caller does not keep a handle
  // from an earlier call.
  out = CheckLod(lod, "GetBt") ? mStorage->GetBt(lod, key) : ReadBtHandle();
}

void Layer::GetBtForWrite(BtHandle& out, uint32_t lod, const BtKey& key)
{
  out = CheckLod(lod, "GetBtForWrite") ? mStorage->GetBtForWrite(lod, key) : BtHandle();
}

void Layer::BtIterator(ke::database::BtIterator& out, uint32_t lod, bool withParents)
{
  // Inside Layer the plain name BtIterator means this method, so the type needs its namespace.
  out = ke::database::BtIterator(std::make_unique<BtIteratorImplementation>(*mStorage, lod, withParents));
}

void Layer::ReadBtIterator(ke::database::ReadBtIterator& out, uint32_t lod, bool withParents)
{
  out = ke::database::ReadBtIterator(std::make_unique<BtIteratorImplementation>(*mStorage, lod, withParents));
}

std::unique_ptr<BtIteratorImplementation> Layer::MakeBoxIterator(uint32_t lod, const Box3<int>* box,
                                                                 bool withParents)
{
  // The BT edge of the layer's LOD; LODs the layer has not added use the usual 3 + level.
  const uint32_t s = lod < mLodCount ? mLods[lod]->GetBtEdgeExponent() : 3 + lod;
  BtKey mn{}, mx{};
  if (box) {
    // Turns the box into the lowest and highest BT key, using the edge exponent s. Without a box
    // both limits are passed as null.
    AlignIteratorBox(*box, s, mn, mx);
  }
  return std::make_unique<BtIteratorImplementation>(*mStorage, lod, withParents, box ? &mn : nullptr,
                                                    box ? &mx : nullptr);
}

void Layer::BtIteratorAabb(ke::database::BtIterator& out, uint32_t lod, const Box3<int>* box, bool withParents)
{
  out = ke::database::BtIterator(MakeBoxIterator(lod, box, withParents));
}

void Layer::ReadBtIteratorAabb(ke::database::ReadBtIterator& out, uint32_t lod, const Box3<int>* box,
                               bool withParents)
{
  out = ke::database::ReadBtIterator(MakeBoxIterator(lod, box, withParents));
}

void Layer::ClearAllLods(bool clear)
{
  if (!clear) return;
  for (uint32_t i = 0; i < mLodCount; ++i) ClearLod(i);
}

void Layer::ClearLod(uint32_t lod)
{
  ke::database::BtIterator it;
  BtIterator(it, lod, false);
  // BTs are erased one by one through the iterator, so the cost grows with the number of BTs in
  // the LOD.
  for (; it.IsValid(); it.Next()) it.EraseCurrentBt();
}

// ---- LayerManager ----

ILayerManager::~ILayerManager() { mObjRef.Release(); }

LayerManager::LayerManager(uint64_t loadLimit, int32_t memoryVersion)
  : mDictionary(std::make_unique<BtMaskStore>(EmptyAndFullMasks())),
    mLimiter(std::make_unique<LoadLimiter>(loadLimit)), mMemoryVersion(memoryVersion)
{
  mObjRef.Reset();
}

LayerManager::~LayerManager()
{
  // Saves while layers, dictionary and records all still exist. A destructor cannot return the
  // result, but Save has logged a failure.
  if (mSaveOnDestroy && mRecords) (void)Save();
  // Layers first: their storages count into the limiter, hold dictionary
  // references and keep their pages in the record storage.
  mLayers.clear();
  mLimiter.reset();
  mRecords.reset();
  mDictionary.reset();
}

std::unique_ptr<LayerManager> LayerManager::CreateInMemory(uint32_t version)
{
  if (version != kMemoryStorageVersion) {
    KE_LOG_ERROR("LayerManager::CreateInMemory: no in-memory storage of version {} (only {})", version,
                 kMemoryStorageVersion);
    return nullptr;
  }
  // The largest possible load limit is passed, and no record storage is set, so Save has nothing
  // to write and returns true.
  return std::unique_ptr<LayerManager>(new LayerManager(~0ull, int32_t(version)));
}

// Takes over a record storage that must still be empty: the first record created has to get id 0,
// where SaveRecords puts the header.
std::unique_ptr<LayerManager> LayerManager::CreateOnRecordStorage(std::unique_ptr<IRecordStorage> records,
                                                                 uint64_t loadLimit, bool saveOnDestroy)
{
  std::unique_ptr<LayerManager> manager(new LayerManager(loadLimit, -1));
  manager->mRecords = std::move(records);
  // Record 0 is the manager header; a failure throws the record storage's error.
  (void)manager->mRecords->CreateNewRecord().value();
  manager->mSaveOnDestroy = saveOnDestroy;
  return manager;
}

std::unique_ptr<LayerManager> LayerManager::CreateTemporary(uint64_t loadLimit, const ke::FilePath& swapFolder)
{
  FileAccess& fa = FileAccess::Get();
  const std::string path = fa.MakeTempPath(swapFolder.ToString());
  // A missing path is turned into the same error type as a failed creation, so one test below
  // covers both.
  auto file = path.empty() ? RecordResult<std::unique_ptr<RecordFile>>(tl::unexpected(std::string("no temporary path")))
                           : RecordFile::Create(path, true, fa);
  if (!file) {
    // A failed creation may have left a file behind at the temporary path.
    if (!path.empty()) fa.Remove(path);
    KE_LOG_ERROR("Failed to create storage interface for temporary file");
    return nullptr;
  }
  // Temporary content is not saved at destruction.
  return CreateOnRecordStorage(std::move(*file), loadLimit, false);
}

std::unique_ptr<LayerManager> LayerManager::LoadFromFile(const ke::FilePath& path, uint64_t loadLimit)
{
  auto storage = DiffRecordStorage::Create(path.ToString(), FileAccess::Get());
  if (!storage) {
    KE_LOG_ERROR("Failed to create storage interface for {}", path.ToString());
    return nullptr;
  }
  std::unique_ptr<LayerManager> manager(new LayerManager(loadLimit, -1));
  manager->mRecords = std::move(*storage);
  // On an error the half-filled manager is dropped together with the layers it had already taken
  // in.
  if (std::string error = manager->LoadRecords(); !error.empty()) {
    KE_LOG_ERROR("LayerManager::LoadFromFile: {} cannot be loaded ({})", path.ToString(), error);
    return nullptr;
  }
  // The save at destruction goes to the diff file; the opened file stays as it was.
  manager->mSaveOnDestroy = true;
  return manager;
}

// Returns an empty string on success and the error text otherwise. The whole header is parsed and
// checked before the manager's totals, dictionary or layers are touched.
std::string LayerManager::LoadRecords()
{
  IRecordStorage& records = *mRecords;
  const std::vector<uint64_t> ids = records.ListRecords();
  const std::unordered_set<uint64_t> existing(ids.begin(), ids.end());
  std::string error;
  std::vector<uint8_t> b;
  auto header = records.OpenReader(0);
  // Three 64-bit totals and the 32-bit dictionary count make 28 bytes.
  if (!ReadExact(*header, b, 28, error, "manager header")) return error;
  const uint64_t blocks = GetLe<uint64_t>(&b[0]), btSize = GetLe<uint64_t>(&b[8]), elmSize = GetLe<uint64_t>(&b[16]);
  const uint32_t entries = GetLe<uint32_t>(&b[24]);
  if (entries < 2 || entries > kDictionaryLimit)
    return "dictionary of " + std::to_string(entries) + " entries (2 to 16777216 allowed)";
  // The entry count was limited just above, so this reads at most 1 GiB, and ReadExact checks it
  // against the record first.
  if (!ReadExact(*header, b, uint64_t(entries) * 64, error, "dictionary")) return error;
  std::vector<BtMask> masks(entries);
  for (uint32_t i = 0; i < entries; ++i) std::memcpy(masks[i].data(), &b[size_t(i) * 64], 64);
  const std::vector<BtMask> fixed = EmptyAndFullMasks();
  if (masks[0] != fixed[0] || masks[1] != fixed[1]) return "dictionary entries 0 and 1 are not the empty and full masks";
  if (!ReadExact(*header, b, 4, error, "layer count")) return error;
  const uint32_t layerCount = GetLe<uint32_t>(b.data());
  // A layer entry takes at least 12 bytes, 8 for the id and 4 for the name length. The product is
  // formed in 64 bits so that a large count cannot wrap.
  if (uint64_t(layerCount) * 12 > header->GetRemaining())
    return "layer count " + std::to_string(layerCount) + " beyond the end of its record";

  struct Entry
  {
    uint64_t id;
    std::string name;
  };
  std::vector<Entry> layers;
  // Starts with 0 because that record is the header. Inserting an id twice fails, so two layers
  // cannot share one record.
  std::unordered_set<uint64_t> claimed{0};
  for (uint32_t i = 0; i < layerCount; ++i) {
    if (!ReadExact(*header, b, 12, error, "layer entry")) return error;
    Entry e{GetLe<uint64_t>(b.data()), {}};
    if (!existing.count(e.id) || !claimed.insert(e.id).second)
      return "layer record " + std::to_string(e.id) + " missing or used twice";
    // The name length is taken from b before ReadExact clears b for the name itself; the id was
    // copied out earlier for the same reason.
    if (!ReadExact(*header, b, GetLe<uint32_t>(&b[8]), error, "layer name")) return error;
    e.name.assign(b.begin(), b.end());
    layers.push_back(std::move(e));
  }
  header.reset();

  // The saved totals go in as evicted totals, because SaveRecords and GetStorageStats add current
  // and evicted. The sums thus carry on from the file.
  mLimiter->SetEvictedTotals(blocks, btSize, elmSize);
  // Must come before the loop, as the storages created there are given the dictionary by
  // reference.
  AdoptDictionary(std::make_unique<BtMaskStore>(masks));
  for (Entry& e : layers) {
    auto storage = std::make_unique<PagedBtStorage>(*mDictionary, records, *mLimiter);
    // The layer takes ownership of the storage; this pointer keeps access to LoadIndex and
    // SaveIndex of the paged type.
    PagedBtStorage* paged = storage.get();
    auto layer = std::make_unique<Layer>(std::move(storage));
    layer->mPaged = paged;
    layer->mRecordId = e.id;
    auto reader = records.OpenReader(e.id);
    if (!ReadExact(*reader, b, kLayerRecordFields * 4, error, "layer record")) return error;
    uint32_t f[kLayerRecordFields];
    for (uint32_t i = 0; i < kLayerRecordFields; ++i) f[i] = GetLe<uint32_t>(&b[i * 4]);
    const uint32_t exponent = f[3], lodCount = f[4], offset = f[5], level = f[6];
    // Levels and BT edge exponents are shift counts, kept inside the storage's LODs.
    if (exponent > 9 || lodCount > kStorageLodCount || level + std::max(lodCount, 1u) > kStorageLodCount ||
        offset > 31 - level)
      return "layer record " + std::to_string(e.id) + ": element exponent, LOD count or level out of range";
    layer->SetDataType(f[0], false);
    layer->SetLodMethods(f[1], f[2]);
    // The exponent has to be in place before the LODs are added, since each LOD copies it.
    layer->SetAttribBitExponent(exponent);
    layer->AddLod(offset, level);
    for (uint32_t i = 1; i < lodCount; ++i) layer->AddNextLod();
    // The page index follows the seven fields in the same record, so the reader simply continues.
    if (RecordStatus r = paged->LoadIndex(*reader, claimed); !r)
      return "layer record " + std::to_string(e.id) + ": " + r.error();
    layer->SetName(e.name);
    mLayers.push_back(std::move(layer));
    ++mLiveLayerCount;
  }
  return {};
}

namespace {

// Collects a record's bytes, to be compared with what was last written.
class BytesRecordWriter final : public RecordWriter
{
public:
  RecordStatus Write(const void* buffer, uint64_t size) override
  {
    const auto* p = static_cast<const uint8_t*>(buffer);
    bytes.insert(bytes.end(), p, p + size);
    return {};
  }
  RecordStatus Close() override { return {}; }

  std::vector<uint8_t> bytes;
};

// Replaces the record's content with bytes unless it already holds them.
RecordStatus WriteRecordIfChanged(IRecordStorage& records, uint64_t id, std::vector<uint8_t>& bytes,
                                  std::vector<uint8_t>& saved)
{
  // An empty saved copy means the stored content is not known, so the record is written.
  if (!saved.empty() && bytes == saved) return {};
  auto writer = records.OpenWriter(id);
  RecordStatus r = writer->Write(bytes.data(), bytes.size());
  // The writer is closed even if writing failed, and the earlier error is the one kept.
  if (RecordStatus closed = writer->Close(); r && !closed) r = closed;
  if (!r) {
    // After a failure the record may hold anything, so the copy is forgotten and the next save
    // writes the record again.
    saved.clear();
    return tl::unexpected<std::string>("record " + std::to_string(id) + ": " + r.error());
  }
  // Takes the caller's buffer, which must not be read afterwards.
  saved = std::move(bytes);
  return {};
}

} // namespace

bool LayerManager::Save()
{
  if (!mRecords) return true;
  if (RecordStatus r = SaveRecords(); !r) {
    KE_LOG_ERROR("LayerManager::Save: the collection was not saved ({})", r.error());
    return false;
  }
  return true;
}

// Writes the header, then each layer's record, and last has the record storage save itself. The
// first error ends the save before that last step.
RecordStatus LayerManager::SaveRecords()
{
  std::vector<uint8_t> b;
  const LoadLimiterStats s = mLimiter->GetStats();
  PutLe(b, s.currentBlocks + s.evictedBlocks);
  PutLe(b, s.currentBtSize + s.evictedBtSize);
  PutLe(b, s.currentElmSize + s.evictedElmSize);
  const uint32_t entries = uint32_t(mDictionary->GetDictionaryCount());
  PutLe(b, entries);
  for (uint32_t i = 0; i < entries; ++i) {
    const uint8_t* m = mDictionary->GetMaskUnchecked(i);
    b.insert(b.end(), m, m + 64);
  }
  PutLe(b, uint32_t(mLiveLayerCount));
  // Empty slots are left out, so ids can change over a save and load: with slots A, empty, C,
  // layer C has id 2 now and id 1 after loading.
  for (auto& layer : mLayers) {
    if (!layer) continue;
    const std::string& name = layer->GetName();
    // Cuts the name at its first zero character and stores that length, so length and bytes agree.
    // A 5-character name with a zero at index 2 is stored as 2 characters.
    const size_t n = std::min(name.size(), std::strlen(name.c_str()));
    PutLe(b, layer->mRecordId);
    PutLe(b, uint32_t(n));
    b.insert(b.end(), name.begin(), name.begin() + ptrdiff_t(n));
  }
  if (RecordStatus r = WriteRecordIfChanged(*mRecords, 0, b, mSavedHeader); !r) return r;
  for (auto& layer : mLayers) {
    if (!layer || !layer->mPaged) continue;
    BytesRecordWriter record;
    // A layer without LODs stores the usual first LOD, which loading recreates.
    const LayerLod* first = layer->GetLod(0);
    const uint32_t level = first ? first->GetLevel() : 0;
    // Undoes the sum made in AddLod: edge exponent 5 at level 2 gives back offset 3.
    const uint32_t offset = first ? first->GetBtEdgeExponent() - level : 3;
    // The order must match the field indexes 0 to 6 that LoadRecords uses.
    for (uint32_t v : {layer->GetDataType(), layer->GetLodMethodA(), layer->GetLodMethodB(),
                       layer->GetAttribBitExponent(), layer->GetLodCount(), offset, level})
      PutLe(record.bytes, v);
    // Saves the layer's changed pages on the way.
    (void)layer->mPaged->SaveIndex(record);
    if (RecordStatus r = WriteRecordIfChanged(*mRecords, layer->mRecordId, record.bytes, layer->mSavedRecord); !r)
      return tl::unexpected<std::string>("layer '" + layer->GetName() + "', " + r.error());
  }
  return mRecords->Save();
}

// Returns null for a negative id, for one past the end and for the empty slot of a removed layer.
ILayer* LayerManager::GetLayerSafe(int32_t id) const
{
  if (id < 0 || uint64_t(id) >= mLayers.size()) return nullptr;
  return mLayers[size_t(id)].get();
}

// Returns the first match in slot order, or -1, which GetLayerSafe turns into null for FindLayer.
int32_t LayerManager::FindLayerId(const char* name, uint32_t mode) const
{
  if (!name) return -1;
  for (size_t i = 0; i < mLayers.size(); ++i)
    if (mLayers[i] && NameMatches(mLayers[i]->GetName(), name, mode)) return int32_t(i);
  return -1;
}

ILayer* LayerManager::FindLayer(const char* name, uint32_t mode) const { return GetLayerSafe(FindLayerId(name, mode)); }

// Appends a slot and returns its index as the id; empty slots between live layers are not
// refilled. With a record storage the layer's record is created here, but its content is written
// on saving.
uint32_t LayerManager::AddLayer()
{
  if (mRecords) {
    auto storage = std::make_unique<PagedBtStorage>(*mDictionary, *mRecords, *mLimiter);
    PagedBtStorage* paged = storage.get();
    auto layer = std::make_unique<Layer>(std::move(storage));
    layer->mPaged = paged;
    // A failure throws the record storage's error; the layer goes with the stack.
    layer->mRecordId = mRecords->CreateNewRecord().value();
    mLayers.push_back(std::move(layer));
    ++mLiveLayerCount;
    return uint32_t(mLayers.size() - 1);
  }
  auto storage = std::make_unique<MemoryBtStorage>(*mDictionary, *mLimiter);
  mLayers.push_back(std::make_unique<Layer>(std::move(storage)));
  ++mLiveLayerCount;
  return uint32_t(mLayers.size() - 1);
}

// The slot is emptied, not erased, so the ids of other layers stay valid. Of layers 0, 1, 2,
// removing 1 leaves three slots; removing 2 then trims both empty ones, and the next layer added
// gets id 1.
void LayerManager::RemoveLayerSafe(int32_t id)
{
  if (id < 0 || uint64_t(id) >= mLayers.size() || !mLayers[size_t(id)]) {
    KE_LOG_WARN("Cannot remove layer: Invalid Layer ID: {}", id);
    return;
  }
  std::unique_ptr<Layer> layer = std::move(mLayers[size_t(id)]);
  // An id of ~0ull means the layer has no record to delete.
  if (mRecords && layer->mRecordId != ~0ull) (void)mRecords->DeleteRecord(layer->mRecordId);
  // The page records are removed while the storage still exists, before the layer is destroyed.
  layer->GetStorage().RemovePageRecords();
  layer.reset();
  --mLiveLayerCount;
  while (!mLayers.empty() && !mLayers.back()) mLayers.pop_back();
}

void LayerManager::RemoveAllLayers()
{
  // RemoveLayerSafe can shrink the list, so its size is read again on each pass. Removing the last
  // live layer empties the list and ends the loop.
  for (size_t i = 0; i < mLayers.size(); ++i)
    if (mLayers[i]) RemoveLayerSafe(int32_t(i));
}

LayerLod* LayerManager::GetLayerLod(uint32_t lod, int32_t id) const
{
  ILayer* layer = GetLayerSafe(id);
  return layer ? layer->GetLod(lod) : nullptr;
}

// Fills out with four groups of three, each current, peak and current plus evicted, followed by
// the dictionary's size in bytes at 64 per mask. Two masks give 128.
void LayerManager::GetStorageStats(uint64_t out[13]) const
{
  const LoadLimiterStats s = mLimiter->GetStats();
  const uint64_t values[13] = {s.currentLoad,    s.peakLoad,    s.currentLoad + s.evictedLoad,
                               s.currentBlocks,  s.peakBlocks,  s.currentBlocks + s.evictedBlocks,
                               s.currentBtSize,  s.peakBtSize,  s.currentBtSize + s.evictedBtSize,
                               s.currentElmSize, s.peakElmSize, s.currentElmSize + s.evictedElmSize,
                               mDictionary->GetDictionaryCount() * 64};
  std::memcpy(out, values, sizeof(values));
}

void LayerManager::GetPageStats(PageStats& out) const
{
  const LoadLimiterStats s = mLimiter->GetStats();
  const double accesses = double(s.pageAccesses);
  out.accesses = s.pageAccesses;
  // Hits are derived from the other two counters: 100 accesses with 8 misses give 92 hits and a
  // hit ratio of 0.92.
  out.hits = s.pageAccesses - s.pageMisses;
  out.misses = s.pageMisses;
  out.hitRatio = double(out.hits) / accesses;
  out.missRatio = double(out.misses) / accesses;
  out.evicts = s.pageEvicts;
  out.diskReads = s.diskReads;
  // The limiter's times are divided by 1000 to get milliseconds, so 2500 becomes 2.5.
  out.readMinMs = double(s.readMin) / 1000.0;
  out.readMaxMs = double(s.readMax) / 1000.0;
  out.readAvgMs = double(s.readSum) / double(s.diskReads) / 1000.0;
  out.readTotalMs = double(s.readSum) / 1000.0;
  out.diskWrites = s.diskWrites;
  out.writeMinMs = double(s.writeMin) / 1000.0;
  out.writeMaxMs = double(s.writeMax) / 1000.0;
  out.writeAvgMs = double(s.writeSum) / double(s.diskWrites) / 1000.0;
  out.writeTotalMs = double(s.writeSum) / 1000.0;
  out.accessors = s.accessors;
  out.peakAccessors = s.peakAccessors;
}

uint64_t LayerManager::GetLoadLimit() const { return mLimiter->GetPreferredLoad(); }
void LayerManager::SetLoadLimit(uint64_t bytes) { mLimiter->SetPreferredLoad(bytes); }
void LayerManager::SavePages(uint64_t maxPages) { mLimiter->SavePages(maxPages); }

// The storages are switched to the new dictionary while the old one still exists. The assignment
// at the end frees the old one, so the reverse order would leave them referring to a destroyed
// object.
void LayerManager::AdoptDictionary(std::unique_ptr<BtMaskStore> dictionary)
{
  for (auto& layer : mLayers)
    if (layer) layer->GetStorage().SetBtDictionary(*dictionary);
  mDictionary = std::move(dictionary);
}

// Walks the masks of all layers twice: the first pass builds a frequency filter, the second
// selects among the masks that pass it. The BT count gathered first is handed to the filter's
// construction.
void LayerManager::RebuildBtDictionary()
{
  uint64_t bts = 0;
  for (auto& layer : mLayers)
    if (layer)
      for (uint32_t i = 0; i < layer->GetLodCount(); ++i) bts += layer->GetBtCount(i);
  const MaskFrequencyFilter filter =
    BuildMaskFrequencyFilter(std::make_unique<ManagerMasks>(mLayers, nullptr), bts, kDictionaryLimit);
  // This pass holds a pointer to filter, which must therefore live until the selection is done.
  std::vector<BtMask> masks =
    SelectFrequentMasks(std::make_unique<ManagerMasks>(mLayers, &filter), kDictionaryLimit);
  AdoptDictionary(std::make_unique<BtMaskStore>(masks));
}

// Takes the masks from the caller instead of counting them, then swaps dictionaries the same way
// as a rebuild.
void LayerManager::ReplaceBtDictionary(const std::vector<BtMask>& masks)
{
  AdoptDictionary(std::make_unique<BtMaskStore>(masks));
}

} // namespace ke::database
