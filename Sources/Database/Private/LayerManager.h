// The voxel layer database of one voxel collection: a layer manager owns
// numbered layers (each one kind of per-voxel data at several LODs), the
// shared BT dictionary and the load limiter. Layers keep their BTs in one BT
// storage each (BtStorage/); users reach voxels through LOD accessors,
// handles, iterators (BtIterator.h) and per-thread voxel access
// (VoxelAccess.h). The voxel world driver makes one manager per collection.
#pragma once

#include "BtIterator.h"
#include "BtStorage/BtStorage.h"
#include "BtStorage/RecordStorage.h"
#include "km_t/TObjRef.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ke {
class FilePath;
}

namespace ke::database {

class BtMaskStore;
class IRecordStorage;
class LoadLimiter;
class Layer;
class PagedBtStorage;
using BtMask = std::array<uint8_t, 64>;
struct BtHandleSlot;
struct ReadBtHandleSlot;

// Name match modes of FindLayerId.
enum LayerMatchMode : uint32_t
{
  kMatchExact = 0,
  kMatchPrefix = 1,
  kMatchContains = 2,
  kMatchSuffix = 3,
  kMatchWord = 4,
};

// One LOD of a layer: stable for the layer's life, so callers keep the pointer.
class LayerLod
{
public:
  LayerLod(uint32_t index, Layer* layer, uint32_t attribBitExponent, uint32_t btEdgeExponent, uint32_t level);
  ~LayerLod();
  LayerLod(const LayerLod&) = delete;
  LayerLod& operator=(const LayerLod&) = delete;

  uint32_t GetLodIndex() const { return mLodIndex; }
  Layer* GetLayer() const { return mLayer; }
  uint32_t GetAttribBitExponent() const { return mAttribBitExponent & 15; }
  uint32_t GetBtEdgeExponent() const { return mBtEdgeExponent; }
  uint32_t GetBtEdge() const { return mBtEdge; }
  uint32_t GetLevel() const { return mLevel; }

  void GetBt(ReadBtHandle& out, const BtKey& key) const;
  void GetBtForWrite(BtHandle& out, const BtKey& key) const;
  void BtIterator(ke::database::BtIterator& out, bool withParents) const;
  void ReadBtIterator(ke::database::ReadBtIterator& out, bool withParents) const;
  void BtIteratorAabb(ke::database::BtIterator& out, const Box3<int>* box, bool withParents) const;
  void ReadBtIteratorAabb(ke::database::ReadBtIterator& out, const Box3<int>* box, bool withParents) const;
  uint64_t GetBtCount() const;
  // Erases the LOD; returns the BT count it had.
  uint64_t Clear();
  // Erases the BTs of the box; returns how many.
  uint64_t EraseBtsInAabb(const Box3<int>& box);

  // Per-thread cached handles made for this LOD (VoxelAccess.h).
  void RegisterSlot(const std::shared_ptr<BtHandleSlot>& slot);
  void RegisterSlot(const std::shared_ptr<ReadBtHandleSlot>& slot);

private:
  uint32_t mLodIndex;
  Layer* mLayer;
  uint32_t mAttribBitExponent;
  uint32_t mBtEdgeExponent;
  uint32_t mBtEdge;
  uint32_t mLevel;
  std::mutex mWriterMutex;
  std::vector<std::shared_ptr<BtHandleSlot>> mWriters;
  std::mutex mReaderMutex;
  std::vector<std::shared_ptr<ReadBtHandleSlot>> mReaders;
};

class ILayer
{
public:
  virtual ~ILayer() = default;
  virtual uint32_t GetDataType() const = 0;
  virtual void SetDataType(uint32_t code, bool derive) = 0;
  virtual bool IsLodIndexValid(uint32_t lod) const = 0;
  virtual uint32_t GetLodCount() const = 0;
  virtual LayerLod* GetLodUnchecked(uint32_t lod) const = 0;
  virtual LayerLod* GetLod(uint32_t lod) const = 0;
  virtual uint32_t AddLod(uint32_t btEdgeOffset, uint32_t level) = 0;
  virtual uint32_t AddNextLod() = 0;
  virtual bool IsEmpty() const = 0;
  virtual void GetBt(ReadBtHandle& out, uint32_t lod, const BtKey& key) = 0;
  virtual void GetBtForWrite(BtHandle& out, uint32_t lod, const BtKey& key) = 0;
  virtual void BtIterator(ke::database::BtIterator& out, uint32_t lod, bool withParents) = 0;
  virtual void ReadBtIterator(ke::database::ReadBtIterator& out, uint32_t lod, bool withParents) = 0;
  virtual void BtIteratorAabb(ke::database::BtIterator& out, uint32_t lod, const Box3<int>* box,
                              bool withParents) = 0;
  virtual void ReadBtIteratorAabb(ke::database::ReadBtIterator& out, uint32_t lod, const Box3<int>* box,
                                  bool withParents) = 0;
  virtual uint64_t GetBtCount(uint32_t lod) const = 0;
  virtual uint64_t GetSharedBtCount(uint32_t lod) const = 0;
  virtual void ClearAllLods(bool clear) = 0;
  virtual void ClearLod(uint32_t lod) = 0;
  virtual void SetBtSharedMask(IWriteBt& h, uint32_t entry, bool replace, bool& created) = 0;
  virtual bool IsBtMaskShared(const IReadBt& h) const = 0;
  virtual uint32_t GetBtStateWord(const IReadBt& h) const = 0;
  virtual void SetStorageFlag(uint8_t flag) = 0;

  // Outside the operation table.
  virtual const std::string& GetName() const = 0;
  virtual void SetName(const std::string& name) = 0;
  virtual uint32_t GetAttribBitExponent() const = 0;
  // Element exponents are 0 (occupancy) to 9 (512 bits); others are refused.
  virtual bool SetAttribBitExponent(uint32_t exponent) = 0;
  virtual uint32_t GetLodMethodA() const = 0;
  virtual uint32_t GetLodMethodB() const = 0;
  virtual void SetLodMethods(uint32_t a, uint32_t b) = 0;
};

class Layer final : public ILayer
{
public:
  explicit Layer(std::unique_ptr<IBtStorage> storage);
  ~Layer() override;

  uint32_t GetDataType() const override { return mDataType; }
  void SetDataType(uint32_t code, bool derive) override;
  bool IsLodIndexValid(uint32_t lod) const override { return lod < mLodCount; }
  uint32_t GetLodCount() const override { return mLodCount; }
  LayerLod* GetLodUnchecked(uint32_t lod) const override { return mLods[lod].get(); }
  LayerLod* GetLod(uint32_t lod) const override { return IsLodIndexValid(lod) ? mLods[lod].get() : nullptr; }
  uint32_t AddLod(uint32_t btEdgeOffset, uint32_t level) override;
  uint32_t AddNextLod() override;
  bool IsEmpty() const override;
  void GetBt(ReadBtHandle& out, uint32_t lod, const BtKey& key) override;
  void GetBtForWrite(BtHandle& out, uint32_t lod, const BtKey& key) override;
  void BtIterator(ke::database::BtIterator& out, uint32_t lod, bool withParents) override;
  void ReadBtIterator(ke::database::ReadBtIterator& out, uint32_t lod, bool withParents) override;
  void BtIteratorAabb(ke::database::BtIterator& out, uint32_t lod, const Box3<int>* box, bool withParents) override;
  void ReadBtIteratorAabb(ke::database::ReadBtIterator& out, uint32_t lod, const Box3<int>* box,
                          bool withParents) override;
  uint64_t GetBtCount(uint32_t lod) const override { return mStorage->GetBtCount(lod); }
  uint64_t GetSharedBtCount(uint32_t lod) const override { return mStorage->GetSharedBtCount(lod); }
  void ClearAllLods(bool clear) override;
  void ClearLod(uint32_t lod) override;
  void SetBtSharedMask(IWriteBt& h, uint32_t entry, bool replace, bool& created) override
  {
    h.SetSharedMask(entry, replace, created);
  }
  bool IsBtMaskShared(const IReadBt& h) const override { return h.IsMaskShared(); }
  uint32_t GetBtStateWord(const IReadBt& h) const override { return h.GetStateWord(); }
  void SetStorageFlag(uint8_t flag) override { mStorage->SetDeduplicateMasks(flag); }

  const std::string& GetName() const override { return mName; }
  void SetName(const std::string& name) override { mName = name; }
  uint32_t GetAttribBitExponent() const override { return mAttribBitExponent; }
  bool SetAttribBitExponent(uint32_t exponent) override;
  uint32_t GetLodMethodA() const override { return mLodMethodA; }
  uint32_t GetLodMethodB() const override { return mLodMethodB; }
  void SetLodMethods(uint32_t a, uint32_t b) override { mLodMethodA = a, mLodMethodB = b; }

  IBtStorage& GetStorage() { return *mStorage; }
  // The layer's record in its manager's record storage; ~0 for in-memory layers.
  uint64_t GetRecordId() const { return mRecordId; }

private:
  friend class LayerManager;
  bool CheckLod(uint32_t lod, const char* op) const;
  std::unique_ptr<BtIteratorImplementation> MakeBoxIterator(uint32_t lod, const Box3<int>* box, bool withParents);

  uint32_t mLodMethodA = 0;
  uint32_t mLodMethodB = 0;
  uint32_t mAttribBitExponent = 0;
  std::string mName = " ";
  std::vector<std::unique_ptr<LayerLod>> mLods;
  std::unique_ptr<IBtStorage> mStorage;
  PagedBtStorage* mPaged = nullptr;
  uint64_t mRecordId = ~0ull;
  // The layer record as last written, so an unchanged layer is not rewritten.
  std::vector<uint8_t> mSavedRecord;
  uint32_t mLodCount = 0;
  uint32_t mDataType = 0;
};

// GetPageStats' record, in the manager's order.
struct PageStats
{
  uint64_t accesses, hits, misses;
  double hitRatio, missRatio;
  uint64_t evicts;
  uint64_t diskReads;
  double readMinMs, readMaxMs, readAvgMs, readTotalMs;
  uint64_t diskWrites;
  double writeMinMs, writeMaxMs, writeAvgMs, writeTotalMs;
  uint64_t accessors, peakAccessors;
};

class ILayerManager
{
public:
  virtual ~ILayerManager();
  virtual void RebuildBtDictionary() = 0;
  // Null for a bad id, like GetLayerSafe.
  virtual ILayer* GetLayer(int32_t id) const = 0;
  virtual ILayer* GetLayerSafe(int32_t id) const = 0;
  virtual int32_t FindLayerId(const char* name, uint32_t mode) const = 0;
  virtual ILayer* FindLayer(const char* name, uint32_t mode) const = 0;
  virtual uint64_t GetLayerCount() const = 0;
  virtual uint64_t GetLayerSlotCount() const = 0;
  virtual uint32_t AddLayer() = 0;
  virtual void RemoveLayer(int32_t id) = 0;
  virtual void RemoveLayerSafe(int32_t id) = 0;
  virtual void RemoveAllLayers() = 0;
  virtual LayerLod* GetLayerLod(uint32_t lod, int32_t id) const = 0;
  virtual void GetStorageStats(uint64_t out[13]) const = 0;
  virtual void GetPageStats(PageStats& out) const = 0;
  virtual uint64_t GetLoadLimit() const = 0;
  virtual void SetLoadLimit(uint64_t bytes) = 0;
  virtual void SavePages(uint64_t maxPages) = 0;

  // Names other parts of the engine call these by.
  int32_t FindLayerIndex(const char* name, uint32_t mode) const { return FindLayerId(name, mode); }
  void GetMemoryUsageInfo(uint64_t out[13]) const { GetStorageStats(out); }
  void GetPerfCounters(PageStats& out) const { GetPageStats(out); }
  uint64_t GetPreferredLoad() const { return GetLoadLimit(); }
  void SetPreferredLoad(uint64_t bytes) { SetLoadLimit(bytes); }

  // The name the voxel world gives a collection's manager; empty unless set.
  const std::string& GetManagerName() const { return mManagerName; }
  void SetManagerName(const std::string& name) { mManagerName = name; }

protected:
  TObjRef mObjRef;
  std::string mManagerName;
};

class LayerManager final : public ILayerManager
{
public:
  static constexpr uint32_t kMemoryStorageVersion = 13;

  // Null, with a logged error, for a version without a storage.
  static std::unique_ptr<LayerManager> CreateInMemory(uint32_t version);
  // Paged managers: over a new temporary swap file (deleted when the manager
  // goes), or over a ".kedb" file that is only read, every change going to a
  // temporary diff file. Null with a logged error when the file cannot be
  // made, opened or read.
  static std::unique_ptr<LayerManager> CreateTemporary(uint64_t loadLimit, const ke::FilePath& swapFolder);
  static std::unique_ptr<LayerManager> LoadFromFile(const ke::FilePath& path, uint64_t loadLimit);
  // A new paged manager over an empty record storage, which it takes; with
  // save on destroy it writes its header and layer records there when it goes.
  static std::unique_ptr<LayerManager> CreateOnRecordStorage(std::unique_ptr<IRecordStorage> records,
                                                             uint64_t loadLimit, bool saveOnDestroy);

  // With save on destroy the destructor saves as well, logging a failure.
  ~LayerManager() override;

  // Writes every changed page, the header and the layer records to the record
  // storage and makes them durable there; false with a logged error when any of
  // it failed. Records that did not change since the last save are not
  // rewritten. A manager without record storage has nothing to save. Not to
  // be called while other threads change the collection.
  bool Save();

  void RebuildBtDictionary() override;
  // GetLayer, RemoveLayer and GetLayerLod check the id as their safe forms do: an id
  // past the slots would read and free past the end of the slot array.
  ILayer* GetLayer(int32_t id) const override { return GetLayerSafe(id); }
  ILayer* GetLayerSafe(int32_t id) const override;
  int32_t FindLayerId(const char* name, uint32_t mode) const override;
  ILayer* FindLayer(const char* name, uint32_t mode) const override;
  uint64_t GetLayerCount() const override { return mLiveLayerCount; }
  uint64_t GetLayerSlotCount() const override { return mLayers.size(); }
  uint32_t AddLayer() override;
  void RemoveLayer(int32_t id) override { RemoveLayerSafe(id); }
  void RemoveLayerSafe(int32_t id) override;
  void RemoveAllLayers() override;
  LayerLod* GetLayerLod(uint32_t lod, int32_t id) const override;
  void GetStorageStats(uint64_t out[13]) const override;
  void GetPageStats(PageStats& out) const override;
  uint64_t GetLoadLimit() const override;
  void SetLoadLimit(uint64_t bytes) override;
  void SavePages(uint64_t maxPages) override;

  // Builds a dictionary from the masks, rebinds every layer to it and drops the old one.
  void ReplaceBtDictionary(const std::vector<BtMask>& masks);
  BtMaskStore& GetBtDictionary() { return *mDictionary; }
  LoadLimiter& GetLoadLimiter() { return *mLimiter; }

private:
  LayerManager(uint64_t loadLimit, int32_t memoryVersion);
  void AdoptDictionary(std::unique_ptr<BtMaskStore> dictionary);
  std::string LoadRecords();
  RecordStatus SaveRecords();

  std::unique_ptr<BtMaskStore> mDictionary;
  std::unique_ptr<LoadLimiter> mLimiter;
  std::unique_ptr<IRecordStorage> mRecords;
  std::vector<std::unique_ptr<Layer>> mLayers;
  uint64_t mLiveLayerCount = 0;
  bool mSaveOnDestroy = false;
  int32_t mMemoryVersion = -1;
  std::vector<uint8_t> mSavedHeader;
};

} // namespace ke::database
