/*
 * Exercises the BT storage that keeps its data in pages and writes them as records of a
 * RecordFile. Keys lead to pages, pages to groups of eight BTs, and a limiter evicts and reloads
 * pages as memory runs short. The tests fix the exact bytes of page records and of the storage
 * index, follow pages through loading, saving and deletion, and feed in damaged records. Damage in
 * an index makes LoadIndex fail, whereas damage in a page shows when a handle first loads it, and
 * the page then counts as empty.
 */
#include "BtMaskStore.h"
#include "Core/Tests/LogCapture.h"
#include "PagedBtStorage.h"
#include "RecordFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace ke::database;

namespace {

std::vector<BtMask> EmptyAndFull()
{
  BtMask full;
  full.fill(0xFF);
  return {BtMask{}, full};
}

// Reads a whole record, sized by what the reader says remains; an empty record gives an empty
// vector without a read.
std::vector<uint8_t> RecordBytes(IRecordStorage& s, uint64_t id)
{
  auto r = s.OpenReader(id);
  std::vector<uint8_t> v(r->GetRemaining());
  if (!v.empty()) {
    EXPECT_TRUE(r->Read(v.data(), v.size()));
  }
  return v;
}

// Returns void because the ASSERT macros leave the function with a plain return.
void WriteRecord(IRecordStorage& s, uint64_t id, const std::vector<uint8_t>& v)
{
  auto w = s.OpenWriter(id);
  ASSERT_TRUE(w->Write(v.data(), v.size()));
  ASSERT_TRUE(w->Close());
}

// Appends v low byte first, using as many bytes as T has. The type therefore sets the field's
// width, which is why callers cast their literals: int32_t(-1) gives four 0xFF bytes, uint64_t(1)
// gives eight bytes.
template <typename T>
void Put(std::vector<uint8_t>& b, T v)
{
  for (size_t i = 0; i < sizeof(T); ++i) b.push_back(uint8_t(uint64_t(v) >> (8 * i)));
}

class PagedTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    FileAccess& fa = FileAccess::Get();
    const std::string path = fa.MakeTempPath("");
    // RecordFile::Create refuses a path that already exists, so whatever stands at the temporary
    // path is removed first.
    fa.Remove(path);
    auto f = RecordFile::Create(path, true, fa);
    ASSERT_TRUE(f);
    mFile = std::move(*f);
    mStorage = std::make_unique<PagedBtStorage>(*mDict, *mFile, mLimiter);
  }
  // The storage works on the file, dictionary and limiter, so it is taken down while they still
  // exist.
  void TearDown() override { mStorage.reset(); }

  // The storage index as SaveIndex writes it, through a record of its own.
  std::vector<uint8_t> Index(PagedBtStorage& s)
  {
    const uint64_t id = *mFile->CreateNewRecord();
    auto w = mFile->OpenWriter(id);
    EXPECT_TRUE(s.SaveIndex(*w));
    EXPECT_TRUE(w->Close());
    return RecordBytes(*mFile, id);
  }

  std::unique_ptr<BtMaskStore> mDict = std::make_unique<BtMaskStore>(EmptyAndFull());
  // The highest possible limit keeps eviction out of the way; pages are then written when a test
  // saves them. The eviction test lowers it.
  LoadLimiter mLimiter{~0ull};
  std::unique_ptr<RecordFile> mFile;
  std::unique_ptr<PagedBtStorage> mStorage;
};

} // namespace

TEST_F(PagedTest, EmptyStorageIndex)
{
  const std::vector<uint8_t> b = Index(*mStorage);
  // Box 6 * 4 = 24 bytes, LOD count 4, then 30 LOD entries of 4 + 3 * 8 = 28 bytes: 24 + 4 + 840 =
  // 868.
  ASSERT_EQ(b.size(), 868u);
  std::vector<uint8_t> want;
  for (int i = 0; i < 3; ++i) Put(want, int32_t(2147483647));
  // The lowest int32_t is written as a subtraction because 2147483648 does not fit an int. Min at
  // the highest value and max at the lowest make the empty box, which the first real key replaces
  // on every axis.
  for (int i = 0; i < 3; ++i) Put(want, int32_t(-2147483647 - 1));
  Put(want, uint32_t(30));
  for (uint32_t lod = 0; lod < 30; ++lod) {
    Put(want, lod);
    // BT count, shared BT count and page count; the page list that would follow is empty.
    Put(want, uint64_t(0)), Put(want, uint64_t(0)), Put(want, uint64_t(0));
  }
  EXPECT_EQ(b, want);
}

TEST_F(PagedTest, PageRecordBytesSharedThenPrivate)
{
  // Key (1, 0, 1): child 5 of the group at the origin.
  bool created = false;
  mStorage->GetBtForWrite(0, {1, 0, 1}).SetSharedMask(1, false, created);
  ASSERT_TRUE(created);
  // FindPage takes a page key, the BT key shifted right by 5, since a page spans 32 BTs on each
  // axis.
  DbPage* page = mStorage->FindPage(0, {0, 0, 0});
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(page->Save());
  ASSERT_NE(page->mRecordId, kNoRecord);
  // Layout: private mask count, Elm count, then per Elm its origin, ten bytes and eight child
  // slots. The last of the ten bytes has a bit for each child whose mask is stored inline. One Elm
  // with shared masks alone takes 12 + 10 + 32 = 54 bytes after the 8-byte header.
  std::vector<uint8_t> want;
  Put(want, uint32_t(0)), Put(want, uint32_t(1));
  Put(want, int32_t(0)), Put(want, int32_t(0)), Put(want, int32_t(0));
  want.insert(want.end(), 10, 0x00);
  for (int c = 0; c < 8; ++c) Put(want, uint32_t(c == 5 ? 1 : kNoBt));
  EXPECT_EQ(RecordBytes(*mFile, page->mRecordId), want);
  EXPECT_FALSE(page->IsModified());

  // A pattern found nowhere in the dictionary stays private and goes inline.
  uint8_t pattern[64];
  for (int i = 0; i < 64; ++i) pattern[i] = uint8_t(i * 3 + 1);
  // The temporary handle is released at the end of this statement, so the page holds the finished
  // mask before Save runs.
  std::memcpy(mStorage->GetBtForWrite(0, {1, 0, 1}).GetMaskForWrite(), pattern, 64);
  ASSERT_TRUE(page->Save());
  std::vector<uint8_t> priv;
  Put(priv, uint32_t(1)), Put(priv, uint32_t(1));
  priv.insert(priv.end(), 12 + 1 + 8, 0x00);
  // 0x20 is 1 << 5: child 5 is private, so its 64 mask bytes take the place of its 4-byte state
  // word.
  priv.push_back(0x20);
  for (int c = 0; c < 8; ++c) {
    if (c == 5) priv.insert(priv.end(), pattern, pattern + 64);
    else Put(priv, kNoBt);
  }
  const std::vector<uint8_t> stored = RecordBytes(*mFile, page->mRecordId);
  EXPECT_EQ(stored, priv);
  // 8 for the header, 22 for origin and ten bytes, 7 * 4 for state words, 64 for the mask: 122.
  EXPECT_EQ(stored.size(), 122u);

  // Read back and written again: the same bytes.
  auto reader = mFile->OpenReader(page->mRecordId);
  auto content = DbPageContent::Read(*reader, *mDict, 0, page->mPageKey);
  ASSERT_TRUE(content) << content.error();
  const uint64_t copy = *mFile->CreateNewRecord();
  auto w = mFile->OpenWriter(copy);
  ASSERT_TRUE((*content)->Write(*w));
  w->Close();
  EXPECT_EQ(RecordBytes(*mFile, copy), priv);
}

TEST_F(PagedTest, FirstBtRegistersEveryCoarserLodAndTheBox)
{
  mStorage->GetBtForWrite(0, {5, 6, 7}).GetMaskForWrite()[0] = 1;
  for (uint32_t lod = 1; lod < 30; ++lod) {
    const BtKey k{5 >> lod, 6 >> lod, 7 >> lod};
    DbPage* page = mStorage->FindPage(lod, {k.x >> 5, k.y >> 5, k.z >> 5});
    ASSERT_NE(page, nullptr) << lod;
    // The new bit must mark the coarser page as modified too, or eviction would drop it without a
    // write.
    EXPECT_TRUE(page->IsModified()) << lod;
    EXPECT_TRUE(mStorage->GetBt(lod, k).HasBtOrChildren(true)) << lod;
    EXPECT_FALSE(mStorage->GetBt(lod, k).Exists()) << lod;
  }
  Box3<int> box = mStorage->GetAabb();
  EXPECT_EQ(box.min.x, 0);
  // This box grows by whole groups of two: key 0 at LOD 29 belongs to group 0..2. Key -9 becomes
  // -1 there, in group -2..0, so min drops to -2 and max stays.
  EXPECT_EQ(box.max.x, 2);
  EXPECT_EQ(box.max.z, 2);
  mStorage->GetBtForWrite(0, {-9, 0, 0}).GetMaskForWrite()[0] = 1;
  box = mStorage->GetAabb();
  EXPECT_EQ(box.min.x, -2);
  EXPECT_EQ(box.max.x, 2);
  EXPECT_EQ(box.min.y, 0);
}

TEST_F(PagedTest, PageLifeCycle)
{
  // A read at an empty page: the page object stays, the empty Elm goes.
  {
    ReadBtHandle h = mStorage->GetBt(0, {100, 100, 100});
    EXPECT_FALSE(h.Exists());
  }
  DbPage* empty = mStorage->FindPage(0, {3, 3, 3});
  ASSERT_NE(empty, nullptr);
  ASSERT_TRUE(empty->IsLoaded());
  EXPECT_EQ(empty->mContent->GetElmCount(), 0u);
  EXPECT_EQ(empty->mRecordId, kNoRecord);
  uint64_t d = 0;
  // An unmodified page is dropped without touching the disk, and the time reported is the marker
  // for no access.
  EXPECT_TRUE(empty->Unload(d));
  EXPECT_EQ(d, kNoDiskAccess);

  // The last BT erased: the record stays until the save deletes it.
  mStorage->GetBtForWrite(0, {40, 0, 0}).GetMaskForWrite()[3] = 7;
  // 40 >> 5 is 1, so the BT lies in page (1, 0, 0).
  DbPage* page = mStorage->FindPage(0, {1, 0, 0});
  ASSERT_TRUE(page->Save());
  const uint64_t id = page->mRecordId;
  ASSERT_NE(id, kNoRecord);
  // The page and its 29 coarser pages, each with its record.
  EXPECT_EQ(Index(*mStorage).size(), 868u + 30 * 16u);
  mStorage->GetBtForWrite(0, {40, 0, 0}).Erase();
  EXPECT_EQ(mStorage->GetBtCount(0), 0u);
  EXPECT_EQ(page->mRecordId, id);
  // Saving a page with no Elms deletes its record instead of writing an empty one, and the page
  // forgets the id.
  ASSERT_TRUE(page->Save());
  EXPECT_EQ(page->mRecordId, kNoRecord);
  EXPECT_EQ(mFile->OpenReader(id)->GetRemaining(), 0u);
  // Coarser LODs lost their has-data-below bits with it.
  EXPECT_FALSE(mStorage->GetBt(1, {20, 0, 0}).HasBtOrChildren(false));
  // With the BT gone from every LOD, no page has a record to list, so the 30 pairs of page key and
  // record id, 16 bytes each, are gone.
  EXPECT_EQ(Index(*mStorage).size(), 868u);
}

TEST_F(PagedTest, MoveToKeepsWhatItCan)
{
  BtHandle h = mStorage->GetBtForWrite(0, {0, 0, 0});
  DbPage* first = mStorage->FindPage(0, {0, 0, 0});
  EXPECT_EQ(first->GetRefCount(), 1u);
  h.MoveTo({1, 1, 0}); // same group
  h.GetMaskForWrite()[0] = 1;
  h.MoveTo({30, 2, 4}); // same page, another group
  EXPECT_EQ(first->GetRefCount(), 1u);
  h.GetMaskForWrite()[0] = 2;
  // Only here does the page reference change hands, because 32 >> 5 is 1; the earlier moves stayed
  // within 0..31 on each axis. Holding on to the old page would keep it from being evicted.
  h.MoveTo({32, 0, 0}); // another page
  EXPECT_EQ(first->GetRefCount(), 0u);
  EXPECT_EQ(mStorage->FindPage(0, {1, 0, 0})->GetRefCount(), 1u);
  EXPECT_EQ(mStorage->GetBt(0, {1, 1, 0}).GetMask()[0], 1);
  EXPECT_EQ(mStorage->GetBt(0, {30, 2, 4}).GetMask()[0], 2);
  EXPECT_EQ(mStorage->GetBtCount(0), 2u);
}

TEST_F(PagedTest, EvictsUnderASmallLimitAndReloadsTheSameData)
{
  // The keys spread over 16 * 8 * 4 = 512 possible pages, far more than 256 KiB can keep loaded,
  // so pages are evicted and reloaded while the test still writes.
  mLimiter.SetPreferredLoad(256 * 1024);
  std::mt19937 rng(7);
  struct Bt
  {
    BtKey key;
    uint8_t mask[64];
    uint8_t flags;
  };
  std::vector<Bt> bts;
  for (int i = 0; i < 600; ++i) {
    Bt b{{int32_t(rng() % 512) - 256, int32_t(rng() % 256), int32_t(rng() % 128) - 64}, {}, uint8_t(rng())};
    for (uint8_t& m : b.mask) m = uint8_t(rng());
    bool dup = false;
    // A repeated key would overwrite the stored mask and leave an outdated expectation in bts, so
    // it is skipped.
    for (const Bt& o : bts) dup |= o.key == b.key;
    if (dup) continue;
    BtHandle h = mStorage->GetBtForWrite(0, b.key);
    std::memcpy(h.GetMaskForWrite(), b.mask, 64);
    h.SetFlags(b.flags);
    bts.push_back(b);
  }
  // Every tenth as a shared full BT.
  for (size_t i = 0; i < bts.size(); i += 10) {
    bool created = false;
    // Replacing the mask must leave the flags alone: the final loop still expects the flags set
    // earlier.
    mStorage->GetBtForWrite(0, bts[i].key).SetSharedMask(1, true, created);
    std::memset(bts[i].mask, 0xFF, 64);
  }
  const LoadLimiterStats s = mLimiter.GetStats();
  EXPECT_GT(s.pageEvicts, 0u);
  EXPECT_GT(s.diskWrites, 0u);
  EXPECT_GT(s.diskReads, 0u);
  EXPECT_EQ(mStorage->GetBtCount(0), bts.size());
  for (const Bt& b : bts) {
    ReadBtHandle h = mStorage->GetBt(0, b.key);
    ASSERT_TRUE(h.Exists());
    EXPECT_EQ(std::memcmp(h.GetMask(), b.mask, 64), 0);
    EXPECT_EQ(h.GetFlags(), b.flags);
  }
  // The figures in s were taken before the reading loop, so a higher count shows that the loop
  // itself loaded pages from disk.
  EXPECT_GT(mLimiter.GetStats().diskReads, s.diskReads);
}

TEST_F(PagedTest, HostilePageRecordsLoadEmptyWithTheirReason)
{
  auto entry = [](std::vector<uint8_t>& b, int32_t x, int32_t y, int32_t z, uint32_t state) {
    Put(b, x), Put(b, y), Put(b, z);
    b.insert(b.end(), 10, 0);
    for (int c = 0; c < 8; ++c) Put(b, c == 0 ? state : kNoBt);
  };
  // The counts in the header are passed apart from the body, so a case can claim more than it
  // holds.
  auto record = [&](uint32_t masks, uint32_t elms, auto&& body) {
    std::vector<uint8_t> b;
    Put(b, masks), Put(b, elms);
    body(b);
    return b;
  };
  struct Case
  {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* reason;
  };
  // Examples of the limits: a page has 16 * 16 * 16 = 4096 groups, so 5000 is refused, and three
  // entries need 3 * 54 = 162 bytes where the record has 54.
  const std::vector<Case> cases = {
    {"truncated header", {1, 0, 0}, "Read past end of the record"},
    {"oversized Elm count", record(0, 5000, [](auto&) {}), "Elm count 5000 beyond a page's 4096"},
    {"Elm count beyond the record", record(0, 3, [&](auto& b) { entry(b, 0, 0, 0, 1); }),
     "Elm count 3 beyond the record's 54 bytes"},
    {"state word past the dictionary", record(0, 1, [&](auto& b) { entry(b, 0, 0, 0, 2); }),
     "state word 2 is no entry of the 2-entry dictionary"},
    {"private index as a state word", record(0, 1, [&](auto& b) { entry(b, 0, 0, 0, kPrivateMaskBase); }),
     "state word 1073741824 is no entry of the 2-entry dictionary"},
    {"origin outside the page", record(0, 1, [&](auto& b) { entry(b, 64, 0, 0, 1); }),
     "Elm origin (64, 0, 0) is not a group of the page"},
    {"odd origin", record(0, 1, [&](auto& b) { entry(b, 1, 0, 0, 1); }),
     "Elm origin (1, 0, 0) is not a group of the page"},
    {"bytes after the entries", record(0, 1, [&](auto& b) { entry(b, 0, 0, 0, 1), b.push_back(9); }),
     "1 bytes after the last Elm entry"},
    {"inline mask cut short", record(1, 1, [&](auto& b) {
       Put(b, int32_t(0)), Put(b, int32_t(0)), Put(b, int32_t(0));
       b.insert(b.end(), 9, 0);
       // All eight children claim inline masks, 512 bytes, but 40 follow. The 62 bytes are enough
       // for the check of the Elm count, so the shortage is found inside the entry.
       b.push_back(0xFF);
       b.insert(b.end(), 40, 0);
     }),
     "Elm entry 0 cut short"},
  };
  for (const Case& c : cases) {
    PagedBtStorage s(*mDict, *mFile, mLimiter);
    const uint64_t id = *mFile->CreateNewRecord();
    WriteRecord(*mFile, id, c.bytes);
    // A page is reached through the index, so each case gets a valid one: box 0..2, one LOD with
    // one BT, and page key 0 pointing at the damaged record.
    std::vector<uint8_t> index;
    for (int i = 0; i < 3; ++i) Put(index, int32_t(0));
    for (int i = 0; i < 3; ++i) Put(index, int32_t(2));
    Put(index, uint32_t(1));
    Put(index, uint32_t(0)), Put(index, uint64_t(1)), Put(index, uint64_t(0)), Put(index, uint64_t(1));
    Put(index, uint64_t(0)), Put(index, id);
    const uint64_t indexId = *mFile->CreateNewRecord();
    WriteRecord(*mFile, indexId, index);
    std::unordered_set<uint64_t> claimed;
    auto reader = mFile->OpenReader(indexId);
    // Loading the index does not read the page, so it succeeds; the damage is met by GetBt below.
    ASSERT_TRUE(s.LoadIndex(*reader, claimed)) << c.name;
    ke::test::LogCapture log;
    EXPECT_FALSE(s.GetBt(0, {0, 0, 0}).Exists()) << c.name;
    ASSERT_EQ(log.Texts().size(), 1u) << c.name;
    EXPECT_EQ(log.Texts()[0], "DbPage::Load: page (0, 0, 0) of LOD 0 cannot be read from record " +
                                std::to_string(id) + " (" + c.reason + "); it loads empty")
      << c.name;
  }
}

TEST_F(PagedTest, HostileIndexesAreRefused)
{
  // A record that really exists, so each index fails for its own edit. It is the first in a new
  // file, hence id 0 in the expected message.
  const uint64_t page = *mFile->CreateNewRecord();
  auto index = [&](auto&& edit) {
    struct Fields
    {
      int32_t box[6] = {0, 0, 0, 2, 2, 2};
      uint32_t lods = 1, lod = 0;
      uint64_t bts = 1, shared = 0, pages = 1, key = 0, id;
      bool twice = false;
      size_t cut = 0;
    } f;
    f.id = page;
    // Starts from valid fields and lets the case spoil what it wants, so a refusal can be traced
    // to that edit.
    edit(f);
    std::vector<uint8_t> b;
    for (int32_t v : f.box) Put(b, v);
    Put(b, f.lods), Put(b, f.lod), Put(b, f.bts), Put(b, f.shared), Put(b, f.pages), Put(b, f.key), Put(b, f.id);
    if (f.twice) Put(b, uint64_t(1)), Put(b, f.id);
    // Cutting 20 of the 72 bytes leaves 24 of the LOD entry's 28, so the entry itself is
    // incomplete.
    b.resize(b.size() - f.cut);
    return b;
  };
  struct Case
  {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;
  };
  // One page holds 32 * 32 * 32 = 32768 BTs, which makes a count of 40000 impossible. The box is
  // refused because LOD 29 keys reach only from -1 to 0.
  const std::vector<Case> cases = {
    {"wide box", index([](auto& f) { f.box[3] = 1 << 20; }), "storage index: box out of the storage's range"},
    {"31 LODs", index([](auto& f) { f.lods = 31; }), "storage index: 31 LODs, more than the storage's 30"},
    {"LOD 30", index([](auto& f) { f.lod = 30; }), "storage index: LOD 30 beyond the storage's 30"},
    {"page count", index([](auto& f) { f.pages = 1ull << 60; }),
     "storage index: 1152921504606846976 pages beyond the record's length"},
    {"BT count", index([](auto& f) { f.bts = 40000; }), "storage index: BT counts beyond what the LOD's pages hold"},
    {"unknown record", index([](auto& f) { f.id = 777; }), "storage index: page record 777 does not exist"},
    {"record used twice", index([](auto& f) { f.pages = 2, f.twice = true; }),
     "storage index: page record 0 used twice"},
    {"key bit 63", index([](auto& f) { f.key = 1ull << 63; }), "storage index: page key with bit 63 set"},
    {"truncated", index([](auto& f) { f.cut = 20; }), "storage index: LOD entry 0 cut short"},
    {"truncated head", std::vector<uint8_t>(10, 0), "storage index: Read past end of the record"},
  };
  for (const Case& c : cases) {
    PagedBtStorage s(*mDict, *mFile, mLimiter);
    const uint64_t id = *mFile->CreateNewRecord();
    WriteRecord(*mFile, id, c.bytes);
    std::unordered_set<uint64_t> claimed;
    auto reader = mFile->OpenReader(id);
    auto r = s.LoadIndex(*reader, claimed);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}
