/*
 * Keeps BTs in pages that are written to records and loaded back on demand. A handle finds its
 * page in the LOD's submaps, acquires it through the limiter, then takes a reference on the Elm of
 * its 2x2x2 group; dropping the last reference frees an empty Elm or deduplicates changed masks.
 * The first BT of an empty group sets a bit in the next coarser LOD, and so on upward, and erasing
 * the last one undoes it. Page content may be used only between Acquire and Release. SaveIndex
 * saves the pages before it lists their record ids, which LoadIndex turns back into unloaded
 * pages.
 */
#include "PagedBtStorage.h"

#include "BtMaskStore.h"
#include "Core/Log/Log.h"
#include "km_t/TCont.h"

#include <bit>
#include <chrono>
#include <cstring>
#include <vector>

namespace ke::database {

// ---- record formats ----
//
// Storage index: box min (3 x i32), box max (3 x i32), u32 LOD count (30),
// then per LOD: u32 LOD, u64 BT count, u64 shared BT count, u64 page count,
// page count x (u64 page key, u64 record id).
//
// Page record: u32 private mask count, u32 Elm count, then per Elm: group
// origin (3 x i32), u8 child mask, 8 x u8 flags, u8 inline mask, and per child
// either 64 mask bytes (inline bit set) or a u32 state word.
// Everything little-endian, no padding.

namespace {

// 4096 groups of eight BTs make the 32768 BTs below, a cube of 32 per axis. Stored counts beyond
// these are rejected on load.
constexpr uint32_t kElmsPerPage = 4096;
constexpr uint64_t kBtsPerPage = 32768;
// An entry is a 22-byte head plus eight children: 22 + 8 * 4 = 54 bytes if each child is a state
// word, 22 + 8 * 64 = 534 if each is an inline mask.
constexpr uint64_t kElmEntryMin = 12 + 1 + 8 + 1 + 8 * 4;
constexpr uint64_t kElmEntryMax = 12 + 1 + 8 + 1 + 8 * 64;
constexpr uint64_t kIndexLodEntry = 4 + 8 + 8 + 8;

// ---- the Elm pool: per-thread batches of 64 over the engine's element pool ----

using ElmPool = TContOf<Elm, false>;
constexpr int32_t kElmBatch = TContThreadCache::kBatch;

// A thread's Elms to take from and its freed Elms, registered with the pool
// so that its counts (allocCount: to take, freedCount: freed) count as free.
struct ElmCache
{
  TContThreadCache mCounts;
  // Two arrays, so a freed Elm passes through the pool before it is handed out again and each
  // array moves as one full batch.
  Elm* mTake[kElmBatch];
  Elm* mFreed[kElmBatch];
  bool mRegistered = false;

  // Registration waits until the thread first needs the shared pool; mRegistered later tells the
  // destructor whether there is something to unregister.
  ElmPool& Pool()
  {
    ElmPool* pool = TCont::Instance<Elm>();
    if (!mRegistered) {
      pool->RegisterBlock(&mCounts);
      mRegistered = true;
    }
    return *pool;
  }

  ~ElmCache()
  {
    ElmPool* pool = mRegistered ? TCont::Instance<Elm>() : nullptr;
    if (!pool) return;
    {
      // The pointers go back and both counts drop to zero under one hold of the mutex, so nobody
      // holding it can count an Elm twice, in the free list and in this cache.
      std::lock_guard lock(pool->mFreeListMutex);
      for (int32_t i = 0, n = mCounts.allocCount.load(std::memory_order_relaxed); i < n; ++i) pool->PushFree(mTake[i]);
      for (int32_t i = 0, n = mCounts.freedCount.load(std::memory_order_relaxed); i < n; ++i)
        pool->PushFree(mFreed[i]);
      mCounts.allocCount.store(0, std::memory_order_relaxed);
      mCounts.freedCount.store(0, std::memory_order_relaxed);
    }
    pool->UnregisterCache(&mCounts);
  }
};

thread_local ElmCache tElmCache;

// Hands out an Elm with no BTs, children or references. Usually it takes the last pointer of the
// thread's own array without a lock; the pool's mutex is needed once per 64 Elms.
Elm* NewElm()
{
  ElmCache& c = tElmCache;
  int32_t n = c.mCounts.allocCount.load(std::memory_order_relaxed);
  if (n == 0) {
    ElmPool& pool = c.Pool();
    std::lock_guard lock(pool.mFreeListMutex);
    // AllocBlock64 fills the whole array, so the pool needs at least 64 free Elms first; with 63
    // or fewer a block is added.
    if (pool.mFreeCount < uint32_t(kElmBatch)) pool.AddBlock();
    pool.AllocBlock64(reinterpret_cast<void**>(c.mTake));
    n = kElmBatch;
  }
  Elm* e = c.mTake[--n];
  c.mCounts.allocCount.store(n, std::memory_order_relaxed);
  // A recycled Elm still carries its last user's values, so all fields are reset. The 0xFF fill
  // makes each state word 0xFFFFFFFF, which has to equal kNoBt.
  std::memset(e->mFlags, 0, sizeof(e->mFlags));
  std::memset(e->mStates, 0xFF, sizeof(e->mStates));
  e->mRefCount = 0;
  e->mBtMask = e->mChildMask = 0;
  e->mModifiedMask.store(0, std::memory_order_relaxed);
  return e;
}

// Handles the memory alone: the Elm must already be out of use, and its masks are not released
// here. At most 63 pointers wait on entry, because the 64th sends the whole batch to the pool and
// the count restarts at 0.
void FreeElm(Elm* e)
{
  ElmCache& c = tElmCache;
  int32_t n = c.mCounts.freedCount.load(std::memory_order_relaxed);
  c.mFreed[n++] = e;
  if (n == kElmBatch) {
    ElmPool& pool = c.Pool();
    std::lock_guard lock(pool.mFreeListMutex);
    pool.FreeBlock64(reinterpret_cast<void* const*>(c.mFreed));
    n = 0;
  }
  c.mCounts.freedCount.store(n, std::memory_order_relaxed);
}

// ---- keys ----

uint8_t ChildIndex(const BtKey& k) { return uint8_t((k.x & 1) | (k.y & 1) << 1 | (k.z & 1) << 2); }
// Clearing bit 0 rounds down for negative keys too: -1 has origin -2 and child bit 1, just as 3
// has origin 2 and child bit 1.
BtKey GroupOrigin(const BtKey& k) { return {k.x & ~1, k.y & ~1, k.z & ~1}; }
BtKey Shift(const BtKey& k, int s) { return {k.x >> s, k.y >> s, k.z >> s}; }
// Equals the packed GroupOrigin, so the eight keys of a group share one table key.
uint64_t GroupKey(const BtKey& k) { return PackPagedKey(k.x & ~1, k.y & ~1, k.z & ~1); }
bool ElmEmpty(const Elm& e) { return (e.mBtMask | e.mChildMask) == 0; }
// A group holds at least one key of the LOD's range (the lowest key of a
// coarse LOD is odd, so its group's origin lies just below the range).
bool GroupInRange(uint32_t lod, const BtKey& o)
{
  // At the top LOD the range is -1..0, so lo - 1 admits -2, the origin of the group that holds -1.
  const int32_t lo = kBtKeyMin >> lod, hi = kBtKeyMax >> lod;
  auto axis = [&](int32_t v) { return v >= lo - 1 && v <= hi; };
  return axis(o.x) && axis(o.y) && axis(o.z);
}

uint64_t NowNs()
{
  return uint64_t(
    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// ---- little-endian byte buffers ----

struct ByteWriter
{
  std::vector<uint8_t> mBytes;
  template <typename T>
  void Put(T v)
  {
    // Going through the unsigned type makes the bytes independent of the host's order and of the
    // sign: int32_t -2 is written as FE FF FF FF.
    const auto u = static_cast<std::make_unsigned_t<T>>(v);
    for (size_t i = 0; i < sizeof(T); ++i) mBytes.push_back(uint8_t(u >> (8 * i)));
  }
  void PutBytes(const uint8_t* p, size_t n) { mBytes.insert(mBytes.end(), p, p + n); }
};

struct ByteReader
{
  const uint8_t* mData;
  size_t mSize;
  size_t mPos = 0;
  // Get and Take check nothing, so callers ask Has first. That keeps mPos at or below mSize, and
  // the subtraction cannot wrap even for a huge n.
  bool Has(size_t n) const { return mSize - mPos >= n; }
  template <typename T>
  T Get()
  {
    std::make_unsigned_t<T> u = 0;
    for (size_t i = 0; i < sizeof(T); ++i) u |= std::make_unsigned_t<T>(mData[mPos + i]) << (8 * i);
    mPos += sizeof(T);
    return static_cast<T>(u);
  }
  const uint8_t* Take(size_t n)
  {
    const uint8_t* p = mData + mPos;
    mPos += n;
    return p;
  }
};

tl::unexpected<std::string> Fail(std::string text) { return tl::unexpected<std::string>(std::move(text)); }

// Reads what remains of a record. Nothing is sized from the record's own
// counts, nor from its stated length, which a broken file may overstate:
// the buffer grows by what was really read.
RecordStatus ReadRest(RecordReader& reader, uint64_t limit, std::vector<uint8_t>& out)
{
  const uint64_t n = reader.GetRemaining();
  if (n > limit) return Fail("record longer than its content can be (" + std::to_string(n) + " bytes)");
  out.clear();
  constexpr uint64_t kChunk = 1 << 20;
  for (uint64_t done = 0; done < n;) {
    const uint64_t step = std::min(kChunk, n - done);
    // Grows by at most 1 MiB per step, so a 2.5 MiB record takes three reads. After a failed read,
    // out holds a partial record and must not be parsed.
    out.resize(size_t(done + step));
    if (RecordStatus r = reader.Read(out.data() + done, step); !r) return r;
    done += step;
  }
  return {};
}

} // namespace

// Keeps the low 21 bits of each axis in two's complement, so -1 becomes 0x1FFFFF. Bit 63 stays
// clear, so a packed key never equals the map's all-ones empty marker.
uint64_t PackPagedKey(int32_t x, int32_t y, int32_t z)
{
  return (uint64_t(uint32_t(x)) & 0x1FFFFF) | (uint64_t(uint32_t(y)) & 0x1FFFFF) << 21 |
         (uint64_t(uint32_t(z)) & 0x1FFFFF) << 42;
}

BtKey UnpackPagedKey(uint64_t key)
{
  // The left shift puts bit 20 of the field into the sign bit and the arithmetic shift back
  // spreads it: 0x1FFFFF becomes -1 again, 5 stays 5. Axes outside -1048576..1048575 do not
  // survive the round trip.
  auto field = [](uint64_t v) { return int32_t(uint32_t(v & 0x1FFFFF) << 11) >> 11; };
  return {field(key), field(key >> 21), field(key >> 42)};
}

// ---- page content ----

DbPageContent::DbPageContent(BtMaskStore& dictionary, uint64_t privateCapacity)
  : mDictionary(&dictionary), mPrivate(std::make_unique<BtMaskStore>(privateCapacity))
{
  // No limiter here: the slot bytes are counted in mElmTableBytes, which GetSizes adds to the
  // page's load.
  for (Table& t : mTables) t.mMap.SetAllocator({nullptr, &mElmTableBytes});
}

// The maps do not own their values, so the Elms are handed back to the pool before the slots go.
// Masks need no release one by one, since the private store goes with the content.
DbPageContent::~DbPageContent()
{
  for (Table& t : mTables) {
    t.mMap.ForEach([](uint64_t, void* v) { FreeElm(static_cast<Elm*>(v)); });
    t.mMap.Clear();
  }
}

// Writes the tables one after another in slot order, so the order of Elms in a record means
// nothing. It takes no table lock, so the page must not change meanwhile.
RecordStatus DbPageContent::Write(RecordWriter& writer)
{
  ByteWriter w;
  // A lower bound: an inline mask takes 60 bytes more than the state word counted here, so the
  // buffer may still grow.
  w.mBytes.reserve(size_t(8 + GetElmCount() * kElmEntryMin));
  w.Put(uint32_t(mPrivate->GetLiveCount()));
  w.Put(uint32_t(GetElmCount()));
  for (Table& t : mTables)
    t.mMap.ForEach([&](uint64_t key, void* v) { WriteElm(w.mBytes, key, *static_cast<const Elm*>(v)); });
  RecordStatus r = writer.Write(w.mBytes.data(), w.mBytes.size());
  mModified.store(0, std::memory_order_relaxed);
  return r;
}

// Private masks are stored whole, because their indices mean something only in this page's store;
// dictionary indices are stored as they are. With child 2 alone private, inlineMask is 4 and the
// entry takes 22 + 7 * 4 + 64 = 114 bytes.
void DbPageContent::WriteElm(std::vector<uint8_t>& out, uint64_t groupKey, const Elm& e) const
{
  ByteWriter w;
  // Swapped in here and back out at the end, so the entry is appended without copying what the
  // buffer already holds.
  std::swap(w.mBytes, out);
  const BtKey o = UnpackPagedKey(groupKey);
  w.Put(o.x), w.Put(o.y), w.Put(o.z);
  w.Put(e.mChildMask);
  w.PutBytes(e.mFlags, 8);
  uint8_t inlineMask = 0;
  for (int c = 0; c < 8; ++c)
    if (e.mStates[c] != kNoBt && e.mStates[c] >= kPrivateMaskBase) inlineMask |= uint8_t(1u << c);
  w.Put(inlineMask);
  for (int c = 0; c < 8; ++c) {
    if (inlineMask >> c & 1) w.PutBytes(mPrivate->GetMaskUnchecked(e.mStates[c] - kPrivateMaskBase), 64);
    else w.Put(e.mStates[c]);
  }
  std::swap(w.mBytes, out);
}

// Builds a page's content from its record, or returns an error and keeps nothing. It takes no
// dictionary references; Load adds them after success, so a failed read has none to give back.
RecordResult<std::unique_ptr<DbPageContent>> DbPageContent::Read(RecordReader& reader, BtMaskStore& dictionary,
                                                                 uint32_t lod, uint64_t pageKey)
{
  uint8_t head[8];
  if (RecordStatus r = reader.Read(head, 8); !r) return Fail(r.error());
  ByteReader h{head, 8};
  const uint32_t privateCount = h.Get<uint32_t>(), elmCount = h.Get<uint32_t>();
  if (elmCount > kElmsPerPage) return Fail("Elm count " + std::to_string(elmCount) + " beyond a page's 4096");
  std::vector<uint8_t> bytes;
  // With the count already capped, the rest of the record can be at most 4096 * 534 = 2187264
  // bytes.
  if (RecordStatus r = ReadRest(reader, elmCount * kElmEntryMax, bytes); !r) return Fail(r.error());
  if (bytes.size() < elmCount * kElmEntryMin)
    return Fail("Elm count " + std::to_string(elmCount) + " beyond the record's " + std::to_string(bytes.size()) +
                " bytes");
  // The stored count only sizes the store; it cannot exceed the inline masks the record can hold.
  const uint64_t capacity = std::min<uint64_t>(privateCount, bytes.size() / 64);
  auto content = std::make_unique<DbPageContent>(dictionary, capacity);
  const BtKey page = UnpackPagedKey(pageKey);
  const uint64_t dictCount = dictionary.GetDictionaryCount();
  ByteReader r{bytes.data(), bytes.size()};
  for (uint32_t i = 0; i < elmCount; ++i) {
    // The fixed head: origin 12, child mask 1, flags 8, inline mask 1. The reads down to
    // inlineMask rely on this one check.
    if (!r.Has(22)) return Fail("Elm entry " + std::to_string(i) + " cut short");
    BtKey o;
    o.x = r.Get<int32_t>(), o.y = r.Get<int32_t>(), o.z = r.Get<int32_t>();
    // The origin must be even on each axis, lie in this page and touch the LOD's range; otherwise
    // the Elm would sit under a key that no handle looks up in this page.
    if ((o.x | o.y | o.z) & 1 || !(Shift(o, PagedBtStorage::kPageShift) == page) || !GroupInRange(lod, o))
      return Fail("Elm origin (" + std::to_string(o.x) + ", " + std::to_string(o.y) + ", " + std::to_string(o.z) +
                  ") is not a group of the page");
    Elm* e = NewElm();
    const uint64_t key = GroupKey(o), hash = HashNodeKey(key);
    Table& t = content->mTables[TableOf(hash)];
    if (Elm* old = static_cast<Elm*>(t.mMap.Find(key, hash))) {
      // A key stored twice: the later entry wins.
      for (uint32_t s : old->mStates)
        if (s != kNoBt && s >= kPrivateMaskBase) content->mPrivate->ReleaseMask(s - kPrivateMaskBase);
      // Insert needs an absent key, so the earlier entry has to leave the table first.
      t.mMap.Erase(key, hash);
      FreeElm(old);
      content->mElmCount.fetch_sub(1, std::memory_order_relaxed);
    }
    // Inserted before its children are parsed, so an error return below leaves the Elm to the
    // content's destructor, which frees it.
    t.mMap.Insert(key, hash, e);
    content->mElmCount.fetch_add(1, std::memory_order_relaxed);
    e->mChildMask = r.Get<uint8_t>();
    std::memcpy(e->mFlags, r.Take(8), 8);
    const uint8_t inlineMask = r.Get<uint8_t>();
    for (int c = 0; c < 8; ++c) {
      if (inlineMask >> c & 1) {
        if (!r.Has(64)) return Fail("Elm entry " + std::to_string(i) + " cut short");
        const uint32_t m = content->mPrivate->AllocMask();
        std::memcpy(content->mPrivate->GetMaskForWriteUnchecked(m), r.Take(64), 64);
        e->mStates[c] = m + kPrivateMaskBase;
      } else {
        if (!r.Has(4)) return Fail("Elm entry " + std::to_string(i) + " cut short");
        const uint32_t s = r.Get<uint32_t>();
        // Later lookups by this word are unchecked, so anything but kNoBt or an existing
        // dictionary index fails the page here.
        if (s != kNoBt && s >= dictCount)
          return Fail("state word " + std::to_string(s) + " is no entry of the " + std::to_string(dictCount) +
                      "-entry dictionary");
        e->mStates[c] = s;
      }
      // The record has no exists mask; it is rebuilt from the states, so the two agree after a
      // load.
      if (e->mStates[c] != kNoBt) e->mBtMask |= uint8_t(1u << c);
    }
  }
  if (r.mPos != r.mSize) return Fail(std::to_string(r.mSize - r.mPos) + " bytes after the last Elm entry");
  content->mModified.store(0, std::memory_order_relaxed);
  return content;
}

// ---- page ----

DbPage::DbPage(PagedBtStorage& storage, uint32_t lod, uint64_t pageKey, uint64_t recordId)
  : mRecordId(recordId), mStorage(storage), mPageKey(pageKey), mLod(lod), mRefsTaken(recordId == kNoRecord)
{
}

DbPage::~DbPage() = default;

// Sets mContent on each path, since handles dereference it after Acquire. A page without a record
// starts empty; a failed read also gives an empty page, but returns false.
bool DbPage::Load(uint64_t& durationUs)
{
  BtMaskStore& dict = *mStorage.mDictionary;
  if (mRecordId == kNoRecord) {
    mContent = std::make_unique<DbPageContent>(dict, 0);
    durationUs = kNoDiskAccess;
    return true;
  }
  const uint64_t start = NowNs();
  auto reader = mStorage.mRecords.OpenReader(mRecordId);
  auto content = DbPageContent::Read(*reader, dict, mLod, mPageKey);
  durationUs = (NowNs() - start) / 1000;
  reader->Close();
  if (!content) {
    const BtKey p = UnpackPagedKey(mPageKey);
    KE_LOG_ERROR("DbPage::Load: page ({}, {}, {}) of LOD {} cannot be read from record {} ({}); it loads empty",
                 p.x, p.y, p.z, mLod, mRecordId, content.error());
    mContent = std::make_unique<DbPageContent>(dict, 0);
    return false;
  }
  mContent = std::move(*content);
  // References are counted once per page, not once per load: Unload drops the content without
  // giving them back, so a reload must not add them again. A page born without a record starts
  // with the flag set, because handles take a reference for each shared state they store.
  if (!mRefsTaken) {
    for (DbPageContent::Table& t : mContent->mTables)
      t.mMap.ForEach([&](uint64_t, void* v) {
        // kNoBt and private indices both lie at or above kPrivateMaskBase, so this comparison
        // picks out dictionary entries alone.
        for (uint32_t s : static_cast<Elm*>(v)->mStates)
          if (s < kPrivateMaskBase) dict.AddDictionaryRef(s);
      });
    mRefsTaken = true;
  }
  return true;
}

// Content is dropped only after Save returned true. If no record could be created, the page stays
// in memory with its changes.
bool DbPage::Unload(uint64_t& durationUs)
{
  if (!Save(durationUs)) return false;
  mContent.reset();
  return true;
}

// Does nothing for a page that is not loaded. A page with Elms gets its record on its first save
// and is rewritten only when modified; durationUs stays kNoDiskAccess on paths that touch no
// record.
bool DbPage::Save(uint64_t& durationUs)
{
  durationUs = kNoDiskAccess;
  if (!mContent) return true;
  const bool modified = mContent->mModified.load(std::memory_order_relaxed) != 0;
  if (mContent->GetElmCount() > 0) {
    const uint64_t start = NowNs();
    if (mRecordId == kNoRecord) {
      auto id = mStorage.mRecords.CreateNewRecord();
      if (!id) return false;
      mRecordId = *id;
    } else if (!modified) {
      return true;
    }
    if (modified) {
      auto writer = mStorage.mRecords.OpenWriter(mRecordId);
      if (RecordStatus r = mContent->Write(*writer); !r)
        KE_LOG_ERROR("DbPage::Save: cannot write record {} ({})", mRecordId, r.error());
      writer->Close();
    }
    durationUs = (NowNs() - start) / 1000;
    return true;
  }
  // An empty page gives its record up; one that never changed (a record that
  // could not be read) keeps it.
  if (mRecordId != kNoRecord && modified) {
    const uint64_t start = NowNs();
    (void)mStorage.mRecords.DeleteRecord(mRecordId);
    mRecordId = kNoRecord;
    mContent->mModified.store(0, std::memory_order_relaxed);
    durationUs = (NowNs() - start) / 1000;
  }
  return true;
}

// Gives up the record alone; content that is loaded stays in memory.
bool DbPage::Remove(uint64_t& durationUs)
{
  durationUs = kNoDiskAccess;
  if (mRecordId == kNoRecord) return true;
  const uint64_t start = NowNs();
  (void)mStorage.mRecords.DeleteRecord(mRecordId);
  mRecordId = kNoRecord;
  durationUs = (NowNs() - start) / 1000;
  return true;
}

bool DbPage::IsModified() { return mContent && mContent->mModified.load(std::memory_order_relaxed) != 0; }

// Shared masks belong to the dictionary and are left out, so btSize is 64 bytes per live private
// mask. load adds up the content object, Elms, mask store and table slots.
void DbPage::GetSizes(uint64_t& load, uint64_t& btSize, uint64_t& elmSize)
{
  if (!mContent) {
    load = btSize = elmSize = 0;
    return;
  }
  const uint64_t elms = mContent->GetElmCount() * sizeof(Elm);
  load = sizeof(DbPageContent) + elms + mContent->mPrivate->GetMemoryUsage() +
         mContent->mElmTableBytes.load(std::memory_order_relaxed);
  btSize = 64 * mContent->mPrivate->GetLiveCount();
  elmSize = elms;
}

// ---- handle implementation ----

class PagedBtHandleImplementation final : public BtHandleImplementation
{
public:
  PagedBtHandleImplementation(PagedBtStorage& storage, uint32_t lod, const BtKey& key) : mStorage(storage)
  {
    // The accessor count brackets the handle's life: raised before Stand acquires a page, lowered
    // after Leave has released it.
    mStorage.mLimiter.AddAccessor();
    Stand(lod, key);
  }
  ~PagedBtHandleImplementation() override
  {
    Leave();
    mStorage.mLimiter.RemoveAccessor();
  }

  // Does as little as the distance needs. Inside the group only the child changes: (5, 2, 7) to
  // (4, 3, 6) keeps origin (4, 2, 6) and goes from child 5 to child 2. A new group in the same
  // page swaps the Elm, another page swaps both, and a new LOD or a key out of range starts over.
  void MoveTo(uint32_t lod, const BtKey& key) override
  {
    const BtKey origin = GroupOrigin(key);
    const bool inRange = IsBtKeyInRange(lod, key);
    if (!mElm || !inRange || lod != mLod) {
      Leave();
      Stand(lod, key);
      return;
    }
    mKey = key;
    mChild = ChildIndex(key);
    if (origin == mOrigin) return;
    // The Elm goes back while the page is still acquired, because its content may be evicted after
    // Release. The result is the number of BTs that became shared, which the LOD's count has to
    // follow.
    mStorage.mSharedBtCount[mLod].fetch_add(mStorage.ReleaseElm(*mContent, mGroupKey, mElm),
                                            std::memory_order_relaxed);
    mElm = nullptr;
    if (!(Shift(origin, PagedBtStorage::kPageShift) == Shift(mOrigin, PagedBtStorage::kPageShift))) {
      mStorage.mLimiter.Release(*mPage);
      mPage = mStorage.GetPage(lod, Shift(key, PagedBtStorage::kPageShift));
      mStorage.mLimiter.Acquire(*mPage);
      // Read only after Acquire: a new or evicted page has no content before that.
      mContent = mPage->mContent.get();
    }
    mOrigin = origin;
    mGroupKey = GroupKey(origin);
    mElm = mStorage.AcquireElm(*mContent, mGroupKey);
  }
  void MoveTo(const BtKey& key) override { MoveTo(mLod, key); }

  // Compares the state word with dictionary entries 0 and 1 and never looks at mask bits, so a
  // private mask that happens to be uniform answers false here until it is deduplicated.
  bool IsFull() override { return State() == 1; }
  bool IsEmpty() override { return State() == 0; }
  bool Exists() override { return State() != kNoBt; }
  // Needs the table lock, because handles at finer LODs change mChildMask from other threads
  // through RegisterChild and UnregisterChild.
  bool HasBtOrChildren(bool childrenOnly) override
  {
    if (!mElm) return false;
    std::lock_guard lock(Table().mMutex);
    const uint8_t bits = childrenOnly ? mElm->mChildMask : uint8_t(mElm->mChildMask | mElm->mBtMask);
    return (bits >> mChild) & 1;
  }
  // GetMaskForWrite may move the BT to another mask, so a pointer from here has to be fetched
  // again after it.
  const uint8_t* GetMask() override
  {
    const uint32_t s = State();
    if (s == kNoBt) return nullptr;
    return s < kPrivateMaskBase ? mContent->mDictionary->GetMaskUnchecked(s)
                                : mContent->mPrivate->GetMaskUnchecked(s - kPrivateMaskBase);
  }
  uint8_t GetFlags() override { return mElm ? mElm->mFlags[mChild] : 0; }
  uint32_t GetStateWord() override { return State(); }
  // A missing BT counts as not shared, since kNoBt is not below kPrivateMaskBase.
  bool IsMaskShared() override { return State() < kPrivateMaskBase; }

  // Returns a mask the caller may write, making the BT private first: a missing BT gets a new mask
  // and sets created, a shared one is copied, a private one is used as it is. Out of range it logs
  // and returns null.
  uint8_t* GetMaskForWrite(bool& created) override
  {
    created = false;
    if (!Writable("GetMaskForWrite")) return nullptr;
    // This bit tells ReleaseElm which children to try against the dictionary when the last handle
    // leaves; the page flag below makes Save write the record.
    mElm->mModifiedMask.fetch_or(uint8_t(1u << mChild), std::memory_order_relaxed);
    mContent->mModified.store(1, std::memory_order_relaxed);
    uint32_t& state = mElm->mStates[mChild];
    BtMaskStore& priv = *mContent->mPrivate;
    if (state == kNoBt) {
      state = priv.AllocMask() + kPrivateMaskBase;
      created = true;
      mStorage.mBtCount[mLod].fetch_add(1, std::memory_order_relaxed);
      AddToTree();
    } else if (state < kPrivateMaskBase) {
      const uint32_t m = priv.AllocMask();
      // Copied before ReleaseMask, while this BT still holds its reference on the dictionary
      // entry.
      std::memcpy(priv.GetMaskForWriteUnchecked(m), mContent->mDictionary->GetMaskUnchecked(state), 64);
      mContent->mDictionary->ReleaseMask(state);
      state = m + kPrivateMaskBase;
      // The BT existed before, so only the shared count changes; the BT count and the tree bits
      // stay.
      mStorage.mSharedBtCount[mLod].fetch_sub(1, std::memory_order_relaxed);
    }
    return priv.GetMaskForWriteUnchecked(state - kPrivateMaskBase);
  }

  void Erase() override
  {
    if (!mElm || mElm->mStates[mChild] == kNoBt) return;
    const uint8_t bit = uint8_t(1u << mChild);
    // Withdraws the pending mark, so ReleaseElm does not try to deduplicate a child whose mask is
    // gone.
    mElm->mModifiedMask.fetch_and(uint8_t(~bit), std::memory_order_relaxed);
    const uint32_t state = mElm->mStates[mChild];
    if (state < kPrivateMaskBase) {
      mContent->mDictionary->ReleaseMask(state);
      mStorage.mSharedBtCount[mLod].fetch_sub(1, std::memory_order_relaxed);
    } else {
      mContent->mPrivate->ReleaseMask(state - kPrivateMaskBase);
    }
    mContent->mModified.store(1, std::memory_order_relaxed);
    mStorage.mBtCount[mLod].fetch_sub(1, std::memory_order_relaxed);
    // Clearing the bit and testing for emptiness happen under one hold of the lock, so they cannot
    // interleave with AddToTree in the same group. An emptied Elm stays in the table as long as
    // this handle refers to it, and one with children below keeps its bit in the parent.
    std::lock_guard lock(Table().mMutex);
    mElm->mStates[mChild] = kNoBt;
    mElm->mBtMask &= uint8_t(~bit);
    if (ElmEmpty(*mElm)) mStorage.UnregisterChild(mLod, Shift(mOrigin, 1));
  }

  void SetFlags(uint8_t flags) override
  {
    if (!Writable("SetFlags")) return;
    mElm->mFlags[mChild] = flags;
    mContent->mModified.store(1, std::memory_order_relaxed);
  }

  // Points the BT at a dictionary entry instead of a mask of its own. An existing BT keeps its
  // mask unless replace is set, and created is true only for a BT that was missing.
  void SetSharedMask(uint32_t index, bool replace, bool& created) override
  {
    created = false;
    if (!Writable("SetSharedMask")) return;
    BtMaskStore& dict = *mContent->mDictionary;
    // Mask reads by index are unchecked, so a wrong index is refused before anything changes.
    if (!dict.IsDictionaryIndex(index)) {
      KE_LOG_ERROR("PagedBtStorage::SetSharedMask: {} is not a dictionary entry (dictionary holds {})", index,
                   dict.GetDictionaryCount());
      return;
    }
    mContent->mModified.store(1, std::memory_order_relaxed);
    uint32_t& state = mElm->mStates[mChild];
    if (state == kNoBt) {
      dict.AddDictionaryRef(index);
      state = index;
      mStorage.mBtCount[mLod].fetch_add(1, std::memory_order_relaxed);
      mStorage.mSharedBtCount[mLod].fetch_add(1, std::memory_order_relaxed);
      created = true;
      AddToTree();
      return;
    }
    if (!replace) return;
    if (state < kPrivateMaskBase) {
      dict.ReleaseMask(state);
    } else {
      mContent->mPrivate->ReleaseMask(state - kPrivateMaskBase);
      // Private to shared raises the count; shared to shared, the branch above, leaves it alone.
      mStorage.mSharedBtCount[mLod].fetch_add(1, std::memory_order_relaxed);
    }
    dict.AddDictionaryRef(index);
    state = index;
  }

private:
  // Expects the page, content and Elm pointers to be null, as they are at construction and after
  // Leave. For a key out of range they stay null, so reads report no BT and writes log an error
  // that names the key.
  void Stand(uint32_t lod, const BtKey& key)
  {
    mLod = lod;
    mKey = key;
    mChild = ChildIndex(key);
    mOrigin = GroupOrigin(key);
    mGroupKey = GroupKey(mOrigin);
    if (!IsBtKeyInRange(lod, key)) return;
    mPage = mStorage.GetPage(lod, Shift(key, PagedBtStorage::kPageShift));
    mStorage.mLimiter.Acquire(*mPage);
    mContent = mPage->mContent.get();
    mElm = mStorage.AcquireElm(*mContent, mGroupKey);
  }

  // ReleaseElm works inside the page's content, so the page is released after it. mLod must still
  // be the old LOD here, which is why MoveTo calls this before Stand.
  void Leave()
  {
    if (mElm)
      mStorage.mSharedBtCount[mLod].fetch_add(mStorage.ReleaseElm(*mContent, mGroupKey, mElm),
                                              std::memory_order_relaxed);
    if (mPage) mStorage.mLimiter.Release(*mPage);
    mElm = nullptr;
    mPage = nullptr;
    mContent = nullptr;
  }

  bool Writable(const char* op) const
  {
    if (mElm) return true;
    KE_LOG_ERROR("PagedBtStorage::{}: BT key out of range ({}, {}, {} at LOD {}; LOD 0 keys lie in {}..{})", op,
                 mKey.x, mKey.y, mKey.z, mLod, kBtKeyMin, kBtKeyMax);
    return false;
  }

  uint32_t State() const { return mElm ? mElm->mStates[mChild] : kNoBt; }
  DbPageContent::Table& Table() const { return mContent->mTables[DbPageContent::TableOf(HashNodeKey(mGroupKey))]; }

  // A BT came into existence: its exists bit, and the parent's data-below bit
  // when the group was empty.
  void AddToTree()
  {
    // Emptiness is read before the bit is set, or the Elm would never look empty. The lock stays
    // held through RegisterChild, so an Erase in the same group cannot clear the parent's bit in
    // between. Table locks thus go from finer to coarser LODs, an order new code has to keep.
    std::lock_guard lock(Table().mMutex);
    const bool wasEmpty = ElmEmpty(*mElm);
    mElm->mBtMask |= uint8_t(1u << mChild);
    if (wasEmpty) mStorage.RegisterChild(mLod, Shift(mOrigin, 1));
  }

  PagedBtStorage& mStorage;
  DbPage* mPage = nullptr;
  DbPageContent* mContent = nullptr;
  Elm* mElm = nullptr;
  BtKey mOrigin{};
  BtKey mKey{};
  uint64_t mGroupKey = 0;
  uint32_t mLod = 0;
  uint8_t mChild = 0;
};

// ---- storage ----

PagedBtStorage::PagedBtStorage(BtMaskStore& dictionary, IRecordStorage& records, LoadLimiter& limiter)
  : mDictionary(&dictionary), mRecords(records), mLimiter(limiter)
{
}

// Pages are dropped without saving, so changes worth keeping must be saved before. Each page is
// detached from the limiter before it is deleted.
PagedBtStorage::~PagedBtStorage()
{
  for (auto& table : mPageTables) {
    PageSubmap* submaps = table.load();
    if (!submaps) continue;
    for (uint32_t s = 0; s < kPageSubmaps; ++s) {
      submaps[s].mMap.ForEach([&](uint64_t, void* v) {
        auto* page = static_cast<DbPage*>(v);
        mLimiter.Detach(*page);
        delete page;
      });
    }
    delete[] submaps;
  }
  mLimiter.AddMemory(-int64_t(mPageCount.load() * sizeof(DbPage)));
}

// Returns the LOD's submaps, built on first use if create is set, else null. The array is
// published with a release store after each map has its allocator, so the lock-free load at the
// top sees finished maps. The second load, under the mutex, keeps two threads from both building
// one.
PagedBtStorage::PageSubmap* PagedBtStorage::GetSubmaps(uint32_t lod, bool create) const
{
  PageSubmap* submaps = mPageTables[lod].load(std::memory_order_acquire);
  if (submaps || !create) return submaps;
  std::lock_guard lock(mTableCreation);
  submaps = mPageTables[lod].load(std::memory_order_acquire);
  if (submaps) return submaps;
  submaps = new PageSubmap[kPageSubmaps];
  for (uint32_t s = 0; s < kPageSubmaps; ++s) submaps[s].mMap.SetAllocator({&mLimiter, &mTableBytes});
  mPageTables[lod].store(submaps, std::memory_order_release);
  return submaps;
}

// Lookup and insert share one lock, so threads asking for the same page get the same object. A new
// page is a shell with no record, and no content until it is acquired. lod must be below
// kStorageLodCount.
DbPage* PagedBtStorage::GetPage(uint32_t lod, const BtKey& p)
{
  const uint64_t key = PackPagedKey(p.x, p.y, p.z), hash = HashNodeKey(key);
  // The top six bits pick one of 64 submaps. The map itself uses the low bits, so the keys of one
  // submap still spread over its slots.
  PageSubmap& submap = GetSubmaps(lod, true)[hash >> 58];
  std::lock_guard lock(submap.mMutex);
  if (auto* page = static_cast<DbPage*>(submap.mMap.Find(key, hash))) return page;
  auto* page = new DbPage(*this, lod, key, kNoRecord);
  submap.mMap.Insert(key, hash, page);
  mPageCount.fetch_add(1, std::memory_order_relaxed);
  mLimiter.AddMemory(int64_t(sizeof(DbPage)));
  return page;
}

// Creates nothing, unlike GetPage: an unused LOD, one out of range or an unknown page gives null.
// The page returned may be unloaded.
DbPage* PagedBtStorage::FindPage(uint32_t lod, const BtKey& p) const
{
  PageSubmap* submaps = lod < kStorageLodCount ? GetSubmaps(lod, false) : nullptr;
  if (!submaps) return nullptr;
  const uint64_t key = PackPagedKey(p.x, p.y, p.z), hash = HashNodeKey(key);
  PageSubmap& submap = submaps[hash >> 58];
  std::lock_guard lock(submap.mMutex);
  return static_cast<DbPage*>(submap.mMap.Find(key, hash));
}

// Locks one submap at a time, so the sum is no snapshot while other threads add pages.
uint64_t PagedBtStorage::GetPageCount(uint32_t lod) const
{
  PageSubmap* submaps = lod < kStorageLodCount ? GetSubmaps(lod, false) : nullptr;
  if (!submaps) return 0;
  uint64_t n = 0;
  for (uint32_t s = 0; s < kPageSubmaps; ++s) {
    std::lock_guard lock(submaps[s].mMutex);
    n += submaps[s].mMap.Size();
  }
  return n;
}

template <typename F>
void PagedBtStorage::ForEachPage(F&& f) const
{
  for (uint32_t lod = 0; lod < kStorageLodCount; ++lod) {
    PageSubmap* submaps = GetSubmaps(lod, false);
    if (!submaps) continue;
    // Collected first: the callback may load pages, which may evict others.
    std::vector<DbPage*> pages;
    for (uint32_t s = 0; s < kPageSubmaps; ++s) {
      std::lock_guard lock(submaps[s].mMutex);
      submaps[s].mMap.ForEach([&](uint64_t, void* v) { pages.push_back(static_cast<DbPage*>(v)); });
    }
    // Runs without a submap lock. The pointers stay good through evictions, because unloading
    // drops a page's content and not the DbPage.
    for (DbPage* page : pages) f(lod, *page);
  }
}

// Creates the Elm even for a handle that only reads, so a handle in range has one to stand on;
// ReleaseElm removes it again if it stays empty. The page must be acquired. It is not marked
// modified, since an empty Elm holds nothing to save.
Elm* PagedBtStorage::AcquireElm(DbPageContent& content, uint64_t groupKey)
{
  const uint64_t hash = HashNodeKey(groupKey);
  DbPageContent::Table& t = content.mTables[DbPageContent::TableOf(hash)];
  std::lock_guard lock(t.mMutex);
  auto* e = static_cast<Elm*>(t.mMap.Find(groupKey, hash));
  if (!e) {
    e = NewElm();
    t.mMap.Insert(groupKey, hash, e);
    content.mElmCount.fetch_add(1, std::memory_order_relaxed);
  }
  ++e->mRefCount;
  return e;
}

// Only the last handle does work, under the table lock: an empty Elm is erased and freed,
// otherwise its changed masks are deduplicated. The caller must add the result to the LOD's shared
// count and drop its pointer.
uint64_t PagedBtStorage::ReleaseElm(DbPageContent& content, uint64_t groupKey, Elm* e)
{
  const uint64_t hash = HashNodeKey(groupKey);
  DbPageContent::Table& t = content.mTables[DbPageContent::TableOf(hash)];
  std::lock_guard lock(t.mMutex);
  if (--e->mRefCount != 0) return 0;
  if (ElmEmpty(*e)) {
    t.mMap.Erase(groupKey, hash);
    content.mElmCount.fetch_sub(1, std::memory_order_relaxed);
    FreeElm(e);
    return 0;
  }
  // The exchange takes and clears the marks together, so a change is tried once; with
  // deduplication off the marks are simply dropped.
  uint32_t modified = e->mModifiedMask.exchange(0, std::memory_order_relaxed);
  if (!modified || !mDeduplicateMasks) return 0;
  return DeduplicateModifiedStates(modified, e->mStates, *content.mDictionary, *content.mPrivate);
}

// Sets the bit for k at LOD lod + 1, where k is the origin of the finer group halved. Group (4, 2,
// 6) gives k = (2, 1, 3), which is child 6 of the coarser group (2, 0, 2).
void PagedBtStorage::RegisterChild(uint32_t lod, const BtKey& k)
{
  if (lod + 1 >= kStorageLodCount) {
    // The top LOD has no parent, so the box grows by the whole group instead: k = -1 adds -2..0 on
    // an axis, k = 0 adds 0..2.
    std::lock_guard lock(mBoxMutex);
    mBox.AddPoint({2 * k.x, 2 * k.y, 2 * k.z});
    mBox.AddPoint({2 * k.x + 2, 2 * k.y + 2, 2 * k.z + 2});
    return;
  }
  DbPage* page = GetPage(lod + 1, Shift(k, kPageShift));
  mLimiter.Acquire(*page);
  DbPageContent& content = *page->mContent;
  const uint64_t key = GroupKey(k), hash = HashNodeKey(key);
  DbPageContent::Table& t = content.mTables[DbPageContent::TableOf(hash)];
  {
    std::lock_guard lock(t.mMutex);
    auto* e = static_cast<Elm*>(t.mMap.Find(key, hash));
    if (!e) {
      e = NewElm();
      t.mMap.Insert(key, hash, e);
      content.mElmCount.fetch_add(1, std::memory_order_relaxed);
    }
    // Tested before the bit is set. Only an Elm that was empty is still unknown to its own parent,
    // so the climb ends at the first LOD that already holds something.
    if (ElmEmpty(*e)) RegisterChild(lod + 1, Shift(GroupOrigin(k), 1));
    e->mChildMask |= uint8_t(1u << ChildIndex(k));
  }
  // Marked before Release, because the page may be evicted after it and an unmarked page would
  // lose the new bit.
  content.mModified.store(1, std::memory_order_relaxed);
  mLimiter.Release(*page);
}

// The reverse of RegisterChild: clears the bit for k and climbs on only while the Elm it leaves
// behind is empty.
void PagedBtStorage::UnregisterChild(uint32_t lod, const BtKey& k)
{
  if (lod + 1 >= kStorageLodCount) return; // the box never shrinks
  DbPage* page = GetPage(lod + 1, Shift(k, kPageShift));
  mLimiter.Acquire(*page);
  DbPageContent& content = *page->mContent;
  const uint64_t key = GroupKey(k), hash = HashNodeKey(key);
  DbPageContent::Table& t = content.mTables[DbPageContent::TableOf(hash)];
  {
    std::lock_guard lock(t.mMutex);
    if (auto* e = static_cast<Elm*>(t.mMap.Find(key, hash))) {
      e->mChildMask &= uint8_t(~(1u << ChildIndex(k)));
      if (ElmEmpty(*e)) {
        UnregisterChild(lod + 1, Shift(GroupOrigin(k), 1));
        // A handle may still stand on the emptied Elm; it then stays in the table until ReleaseElm
        // sees the last reference go.
        if (e->mRefCount == 0) {
          t.mMap.Erase(key, hash);
          content.mElmCount.fetch_sub(1, std::memory_order_relaxed);
          FreeElm(e);
        }
      }
    }
  }
  content.mModified.store(1, std::memory_order_relaxed);
  mLimiter.Release(*page);
}

ReadBtHandle PagedBtStorage::GetBt(uint32_t lod, const BtKey& key)
{
  return ReadBtHandle(std::make_unique<PagedBtHandleImplementation>(*this, lod, key));
}

BtHandle PagedBtStorage::GetBtForWrite(uint32_t lod, const BtKey& key)
{
  return BtHandle(std::make_unique<PagedBtHandleImplementation>(*this, lod, key));
}

uint64_t PagedBtStorage::GetBtCount(uint32_t lod) const
{
  return lod < kStorageLodCount ? mBtCount[lod].load(std::memory_order_relaxed) : 0;
}

uint64_t PagedBtStorage::GetSharedBtCount(uint32_t lod) const
{
  return lod < kStorageLodCount ? mSharedBtCount[lod].load(std::memory_order_relaxed) : 0;
}

Box3<int> PagedBtStorage::GetAabb() const
{
  std::lock_guard lock(mBoxMutex);
  return mBox;
}

// Covers the storage object, submap arrays, page table slots and DbPage objects. Page contents are
// left out; DbPage::GetSizes reports those.
uint64_t PagedBtStorage::GetMemoryUsage() const
{
  uint64_t submapBytes = 0;
  for (const auto& t : mPageTables)
    if (t.load()) submapBytes += sizeof(PageSubmap) * kPageSubmaps;
  return sizeof(*this) + submapBytes + mTableBytes.load() + mPageCount.load() * sizeof(DbPage);
}

// Rebinds each BT to the new dictionary by loading the pages one by one. It takes no table locks,
// so no handle may be at work meanwhile, and the old dictionary must still be alive because masks
// are read from it.
void PagedBtStorage::SetBtDictionary(BtMaskStore& dictionary)
{
  uint64_t shared[kStorageLodCount] = {};
  ForEachPage([&](uint32_t lod, DbPage& page) {
    mLimiter.Acquire(page);
    DbPageContent& content = *page.mContent;
    auto fresh = std::make_unique<BtMaskStore>(content.mPrivate->GetLiveCount());
    for (DbPageContent::Table& t : content.mTables) {
      t.mMap.ForEach([&](uint64_t, void* v) {
        for (uint32_t& state : static_cast<Elm*>(v)->mStates) {
          if (state == kNoBt) continue;
          const uint8_t* mask = state < kPrivateMaskBase ? content.mDictionary->GetMaskUnchecked(state)
                                                         : content.mPrivate->GetMaskUnchecked(state - kPrivateMaskBase);
          // Matched by content, not by index: a private mask equal to an entry becomes shared, and
          // a shared one without a match becomes private.
          const uint32_t d = dictionary.FindInDictionary(mask);
          if (d != kNoMask) {
            dictionary.AddDictionaryRef(d);
            state = d;
            ++shared[lod];
          } else {
            const uint32_t m = fresh->AllocMask();
            std::memcpy(fresh->GetMaskForWriteUnchecked(m), mask, 64);
            state = m + kPrivateMaskBase;
          }
        }
      });
    }
    content.mDictionary = &dictionary;
    content.mPrivate = std::move(fresh);
    // The record still holds indices of the old dictionary, so the page has to be written again.
    // The flag is set before Release, after which the page may be evicted.
    content.mModified.store(1, std::memory_order_relaxed);
    // The loop above took the references on the new dictionary, so a later Load must not add them
    // again.
    page.mRefsTaken = true;
    mLimiter.Release(page);
  });
  // Rebinding moves BTs between shared and private; the counts follow.
  for (uint32_t lod = 0; lod < kStorageLodCount; ++lod) mSharedBtCount[lod].store(shared[lod]);
  // Switched last: while the loop runs, pages not yet visited are still loaded with the old
  // dictionary that their records refer to.
  mDictionary = &dictionary;
}

// Loaded pages keep their content in memory; for a page that is not loaded, the record was its
// only copy.
void PagedBtStorage::RemovePageRecords()
{
  ForEachPage([](uint32_t, DbPage& page) { page.Remove(); });
}

// Saves the pages of each LOD and then writes one record that lists them, so the index names only
// ids that are settled by then.
RecordStatus PagedBtStorage::SaveIndex(RecordWriter& writer)
{
  ByteWriter w;
  const Box3<int> box = GetAabb();
  w.Put(box.min.x), w.Put(box.min.y), w.Put(box.min.z);
  w.Put(box.max.x), w.Put(box.max.y), w.Put(box.max.z);
  w.Put(kStorageLodCount);
  for (uint32_t lod = 0; lod < kStorageLodCount; ++lod) {
    w.Put(lod);
    w.Put(GetBtCount(lod));
    w.Put(GetSharedBtCount(lod));
    std::vector<std::pair<uint64_t, uint64_t>> entries;
    if (PageSubmap* submaps = GetSubmaps(lod, false)) {
      std::vector<DbPage*> pages;
      for (uint32_t s = 0; s < kPageSubmaps; ++s) {
        std::lock_guard lock(submaps[s].mMutex);
        submaps[s].mMap.ForEach([&](uint64_t, void* v) { pages.push_back(static_cast<DbPage*>(v)); });
      }
      // Done after the submap locks are gone. Save may give a page its record or take it away, so
      // the id is read only afterwards, and a page without one gets no entry.
      for (DbPage* page : pages)
        if (page->Save() && page->mRecordId != kNoRecord) entries.emplace_back(page->mPageKey, page->mRecordId);
    }
    w.Put(uint64_t(entries.size()));
    for (auto [key, id] : entries) w.Put(key), w.Put(id);
  }
  return writer.Write(w.mBytes.data(), w.mBytes.size());
}

// Recreates the page objects without reading their records; content comes when a page is first
// acquired. claimed outlives the call, so a record id taken in an earlier call with the same set
// is refused too.
RecordStatus PagedBtStorage::LoadIndex(RecordReader& reader, std::unordered_set<uint64_t>& claimed)
{
  uint8_t head[28];
  if (RecordStatus r = reader.Read(head, sizeof head); !r) return Fail("storage index: " + r.error());
  ByteReader h{head, sizeof head};
  Box3<int> box(true);
  box.min.x = h.Get<int32_t>(), box.min.y = h.Get<int32_t>(), box.min.z = h.Get<int32_t>();
  box.max.x = h.Get<int32_t>(), box.max.y = h.Get<int32_t>(), box.max.z = h.Get<int32_t>();
  const uint32_t lodCount = h.Get<uint32_t>();
  // Top-LOD keys are -1 or 0, so a stored box is the empty one or lies in -2..2;
  // anything wider would send iterators over positions no BT can have.
  const Box3<int> empty(true);
  const bool isEmpty = box.min.x == empty.min.x && box.min.y == empty.min.y && box.min.z == empty.min.z &&
                       box.max.x == empty.max.x && box.max.y == empty.max.y && box.max.z == empty.max.z;
  auto axisOk = [](int mn, int mx) { return mn >= -2 && mn < mx && mx <= 2; };
  if (!isEmpty && !(axisOk(box.min.x, box.max.x) && axisOk(box.min.y, box.max.y) && axisOk(box.min.z, box.max.z)))
    return Fail("storage index: box out of the storage's range");
  if (lodCount > kStorageLodCount)
    return Fail("storage index: " + std::to_string(lodCount) + " LODs, more than the storage's 30");
  std::vector<uint8_t> bytes;
  if (RecordStatus r = ReadRest(reader, uint64_t(1) << 36, bytes); !r) return Fail("storage index: " + r.error());
  std::vector<uint64_t> known = mRecords.ListRecords();
  std::unordered_set<uint64_t> existing(known.begin(), known.end());
  ByteReader r{bytes.data(), bytes.size()};
  uint64_t pages = 0;
  for (uint32_t i = 0; i < lodCount; ++i) {
    if (!r.Has(kIndexLodEntry)) return Fail("storage index: LOD entry " + std::to_string(i) + " cut short");
    const uint32_t lod = r.Get<uint32_t>();
    const uint64_t bts = r.Get<uint64_t>(), sharedBts = r.Get<uint64_t>(), pageCount = r.Get<uint64_t>();
    if (lod >= kStorageLodCount) return Fail("storage index: LOD " + std::to_string(lod) + " beyond the storage's 30");
    // Dividing the rest by 16 avoids an overflow in pageCount * 16 and covers the unchecked reads
    // of the page loop. It also bounds the product below: 2^36 bytes hold at most 2^32 pages, and
    // 2^32 * 2^15 is 2^47.
    if (pageCount > (r.mSize - r.mPos) / 16)
      return Fail("storage index: " + std::to_string(pageCount) + " pages beyond the record's length");
    if (bts > pageCount * kBtsPerPage || sharedBts > bts)
      return Fail("storage index: BT counts beyond what the LOD's pages hold");
    mBtCount[lod].store(bts);
    mSharedBtCount[lod].store(sharedBts);
    PageSubmap* submaps = GetSubmaps(lod, true);
    for (uint64_t p = 0; p < pageCount; ++p) {
      const uint64_t key = r.Get<uint64_t>(), id = r.Get<uint64_t>();
      // PackPagedKey leaves bit 63 clear, and a key of all ones would be taken for the map's empty
      // marker.
      if (key >> 63) return Fail("storage index: page key with bit 63 set");
      if (!existing.count(id)) return Fail("storage index: page record " + std::to_string(id) + " does not exist");
      if (!claimed.insert(id).second)
        return Fail("storage index: page record " + std::to_string(id) + " used twice");
      const uint64_t hash = HashNodeKey(key);
      PageSubmap& submap = submaps[hash >> 58];
      std::lock_guard lock(submap.mMutex);
      auto* page = new DbPage(*this, lod, key, id);
      if (auto* old = static_cast<DbPage*>(submap.mMap.Find(key, hash))) {
        // A key stored twice: the later page wins.
        submap.mMap.Erase(key, hash);
        delete old;
        // The later page is counted after its insert, so the replaced one comes off the total
        // here.
        --pages;
      }
      submap.mMap.Insert(key, hash, page);
      ++pages;
    }
  }
  if (r.mPos != r.mSize) return Fail("storage index: " + std::to_string(r.mSize - r.mPos) + " bytes after the last LOD");
  {
    // Set only once the whole index has passed its checks.
    std::lock_guard lock(mBoxMutex);
    mBox = box;
  }
  // These pages did not come through GetPage, which counts its own, so their number and memory are
  // added here.
  mPageCount.fetch_add(pages);
  mLimiter.AddMemory(int64_t(pages * sizeof(DbPage)));
  return {};
}

} // namespace ke::database
