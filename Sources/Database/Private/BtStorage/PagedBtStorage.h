// The BT storage of layers whose manager works over a record storage. Each
// LOD is cut into DB pages of 32x32x32 BT positions; a page is loaded from and
// saved to one record, and the load limiter unloads pages no handle pins.
// A page's BTs sit in Elms, one per 2x2x2 group, taken from a pooled
// allocator through per-thread batches of 64. The record formats (storage
// index and page record) are in PagedBtStorage.cpp.
#pragma once

#include "BtStorage.h"
#include "LoadLimiter.h"
#include "NodeHashMap.h"
#include "RecordStorage.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace ke::database {

class PagedBtStorage;

inline constexpr uint64_t kNoRecord = 0xFFFFFFFFFFFFFFFFull;

// One 2x2x2 group of BTs of one LOD; child c = (x & 1) | (y & 1) << 1 | (z & 1) << 2.
struct Elm
{
  uint8_t mFlags[8];
  uint32_t mStates[8];
  uint16_t mRefCount;
  uint8_t mBtMask;
  uint8_t mChildMask;
  std::atomic<uint8_t> mModifiedMask;
};

// The BTs of one loaded page: its Elms in four locked tables and the private
// masks of its BTs.
class DbPageContent
{
public:
  static constexpr uint32_t kTables = 4;
  struct Table
  {
    std::mutex mMutex;
    NodeHashMap mMap;
  };

  DbPageContent(BtMaskStore& dictionary, uint64_t privateCapacity);
  ~DbPageContent();
  DbPageContent(const DbPageContent&) = delete;
  DbPageContent& operator=(const DbPageContent&) = delete;

  static uint32_t TableOf(uint64_t hash) { return uint32_t(hash >> 62); }
  uint64_t GetElmCount() const { return mElmCount.load(std::memory_order_relaxed); }

  // The page record; clears the modified flag.
  RecordStatus Write(RecordWriter& writer);
  // One Elm entry of the page record, appended to out.
  void WriteElm(std::vector<uint8_t>& out, uint64_t groupKey, const Elm& elm) const;
  // Reads a page record of the page at (lod, page key); refuses anything the
  // page cannot hold.
  static RecordResult<std::unique_ptr<DbPageContent>> Read(RecordReader& reader, BtMaskStore& dictionary,
                                                           uint32_t lod, uint64_t pageKey);

  BtMaskStore* mDictionary;
  std::unique_ptr<BtMaskStore> mPrivate;
  std::atomic<uint64_t> mElmTableBytes{0};
  std::atomic<uint64_t> mElmCount{0};
  Table mTables[kTables];
  std::atomic<uint8_t> mModified{0};
};

class DbPage final : public LoadLimiter::Handle
{
public:
  DbPage(PagedBtStorage& storage, uint32_t lod, uint64_t pageKey, uint64_t recordId);
  ~DbPage() override;

  bool Load(uint64_t& durationUs) override;
  bool Unload(uint64_t& durationUs) override;
  bool Save(uint64_t& durationUs) override;
  bool Remove(uint64_t& durationUs) override;
  bool IsModified() override;
  void GetSizes(uint64_t& load, uint64_t& btSize, uint64_t& elmSize) override;
  using LoadLimiter::Handle::Remove;
  using LoadLimiter::Handle::Save;

  uint64_t mRecordId;
  PagedBtStorage& mStorage;
  std::unique_ptr<DbPageContent> mContent;
  uint64_t mPageKey;
  uint32_t mLod;
  // Dictionary references of the page's BTs are taken once per session: when
  // the BTs are made, or at the first load of a page that came from a file.
  bool mRefsTaken;
};

class PagedBtStorage final : public IBtStorage
{
public:
  static constexpr uint32_t kPageSubmaps = 64;
  static constexpr uint32_t kPageShift = 5;

  PagedBtStorage(BtMaskStore& dictionary, IRecordStorage& records, LoadLimiter& limiter);
  ~PagedBtStorage() override;

  ReadBtHandle GetBt(uint32_t lod, const BtKey& key) override;
  BtHandle GetBtForWrite(uint32_t lod, const BtKey& key) override;
  uint64_t GetBtCount(uint32_t lod) const override;
  uint64_t GetSharedBtCount(uint32_t lod) const override;
  uint32_t GetLodCount() const override { return kStorageLodCount; }
  Box3<int> GetAabb() const override;
  void SetBtDictionary(BtMaskStore& dictionary) override;
  void RemovePageRecords() override;
  void SetDeduplicateMasks(uint8_t flag) override { mDeduplicateMasks = flag; }
  uint64_t GetMemoryUsage() const override;

  // The storage index, after the layer's own fields in the layer's record.
  RecordStatus SaveIndex(RecordWriter& writer);
  // On a storage just made. Record ids already taken by other layers (and
  // the manager) are in claimed; the index's ids join them.
  RecordStatus LoadIndex(RecordReader& reader, std::unordered_set<uint64_t>& claimed);

  // Page objects of one LOD, and the page at (lod, page coordinates) or null.
  uint64_t GetPageCount(uint32_t lod) const;
  DbPage* FindPage(uint32_t lod, const BtKey& pageCoords) const;

  BtMaskStore& GetDictionary() const { return *mDictionary; }
  IRecordStorage& GetRecords() const { return mRecords; }

private:
  friend class PagedBtHandleImplementation;
  friend class DbPage;

  struct PageSubmap
  {
    std::mutex mMutex;
    NodeHashMap mMap;
  };

  PageSubmap* GetSubmaps(uint32_t lod, bool create) const;
  DbPage* GetPage(uint32_t lod, const BtKey& pageCoords);
  template <typename F>
  void ForEachPage(F&& f) const;
  Elm* AcquireElm(DbPageContent& content, uint64_t groupKey);
  uint64_t ReleaseElm(DbPageContent& content, uint64_t groupKey, Elm* elm);
  void RegisterChild(uint32_t lod, const BtKey& key);
  void UnregisterChild(uint32_t lod, const BtKey& key);

  uint8_t mDeduplicateMasks = 1;
  BtMaskStore* mDictionary;
  IRecordStorage& mRecords;
  LoadLimiter& mLimiter;
  mutable std::mutex mBoxMutex;
  Box3<int> mBox{true};
  mutable std::atomic<PageSubmap*> mPageTables[kStorageLodCount] = {};
  mutable std::mutex mTableCreation;
  mutable std::atomic<uint64_t> mTableBytes{0};
  std::atomic<uint64_t> mPageCount{0};
  std::atomic<uint64_t> mBtCount[kStorageLodCount] = {};
  std::atomic<uint64_t> mSharedBtCount[kStorageLodCount] = {};
};

// Packed keys of three 21-bit fields, and the sign-extended fields back.
uint64_t PackPagedKey(int32_t x, int32_t y, int32_t z);
BtKey UnpackPagedKey(uint64_t key);

} // namespace ke::database
