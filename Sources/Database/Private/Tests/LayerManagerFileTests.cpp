/*
 * Tests that a layer collection survives its file: saved and reloaded, read by a separate script,
 * damaged on purpose, cut short during a save or hit by a failing write. Fill builds a repeatable
 * collection and Describe turns one into text, so comparing two texts tells whether two states are
 * equal. For the crash tests a logging file access sits under the record file, and its log is
 * replayed onto an earlier image of the file.
 */
#include "BtStorage/BtMaskStore.h"
#include "BtStorage/RecordFile.h"
#include "Core/File/FilePath.h"
#include "Core/Tests/LogCapture.h"
#include "LayerManager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <tuple>

using namespace ke::database;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> FileBytes(const std::string& path)
{
  // A path that cannot be opened gives an empty vector, not an error.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void SaveBytes(const std::string& path, const std::vector<uint8_t>& b)
{
  // The temporary stream closes at the end of the statement, so the bytes are written out before a
  // caller opens the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()), b.size());
}

// Reads exactly 64 bytes, one BT mask, and writes the high digit first: 0x3A becomes "3a".
std::string Hex(const uint8_t* p)
{
  static const char* d = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 64; ++i) s += d[p[i] >> 4], s += d[p[i] & 15];
  return s;
}

// Everything a collection holds, one line per layer, LOD counter and BT, in
// the order the Python reader prints it.
std::string Describe(LayerManager& m)
{
  std::ostringstream out;
  out << "dictionary " << m.GetBtDictionary().GetDictionaryCount() << "\n";
  for (uint64_t id = 0; id < m.GetLayerSlotCount(); ++id) {
    ILayer* layer = m.GetLayerSafe(int32_t(id));
    // Removed layers are skipped and ids are not printed, so the text stays the same when a reload
    // renumbers the layers.
    if (!layer) continue;
    // Used below without a null test, so a layer needs LOD 0 before it can be described.
    const LayerLod* first = layer->GetLod(0);
    out << "layer " << layer->GetName() << " type=" << layer->GetDataType() << " methods=" << layer->GetLodMethodA()
        << "," << layer->GetLodMethodB() << " exponent=" << layer->GetAttribBitExponent()
        << " lods=" << layer->GetLodCount() << " offset=" << (first->GetBtEdgeExponent() - first->GetLevel())
        << " level=" << first->GetLevel() << "\n";
    std::vector<std::tuple<uint32_t, int32_t, int32_t, int32_t, std::string>> bts;
    // Covers every storage LOD, not just those the layer reports, so BTs in a LOD beyond its count
    // would show up as well.
    for (uint32_t lod = 0; lod < kStorageLodCount; ++lod) {
      out << "  lod " << lod << " bts=" << layer->GetBtCount(lod) << " shared=" << layer->GetSharedBtCount(lod)
          << "\n";
      ReadBtIterator it;
      layer->ReadBtIterator(it, lod, false);
      for (; it.IsValid(); it.Next()) {
        const BtKey k = it.GetBtPosition();
        bts.emplace_back(lod, k.x, k.y, k.z,
                         " flags=" + std::to_string(it.GetFlags()) + (it.IsMaskShared() ? " shared " : " private ") +
                           Hex(it.GetMask()));
      }
    }
    // Sorts by LOD, then by signed x, y and z, which makes the text independent of the iterator's
    // order.
    std::sort(bts.begin(), bts.end());
    for (auto& [lod, x, y, z, rest] : bts)
      out << "  bt " << lod << " " << x << " " << y << " " << z << rest << "\n";
  }
  return out.str();
}

// Fills a collection: an occupancy layer with three LODs, a removed layer,
// and a 32-bit layer; private, shared and full BTs with flags, over negative
// and positive keys and several pages.
void Fill(LayerManager& m)
{
  // The three layers get ids 0, 1 and 2. Change() relies on this, as it addresses layers 0 and 2
  // directly.
  const int32_t occ = int32_t(m.AddLayer());
  ILayer* a = m.GetLayer(occ);
  a->SetName("occupancy");
  a->SetDataType(10, true);
  a->AddLod(3, 0);
  a->AddNextLod();
  a->AddNextLod();
  m.GetLayer(int32_t(m.AddLayer()))->SetName("gone");
  const int32_t col = int32_t(m.AddLayer());
  ILayer* c = m.GetLayer(col);
  c->SetName("colour c32");
  c->SetDataType(15, true);
  c->SetLodMethods(4, 7);
  c->AddLod(3, 0);
  c->AddNextLod();
  // Leaves an unused slot between two live layers, which a reload is expected to close.
  m.RemoveLayer(1);
  // A fixed seed gives the same collection on each run, which comparisons between separately
  // written files depend on.
  std::mt19937 rng(11);
  for (int i = 0; i < 400; ++i) {
    // Keys run from -80 to 79 in x, -8 to 71 in y and -35 to 34 in z. The braces fix the order of
    // the three random draws.
    const BtKey k{int32_t(rng() % 160) - 80, int32_t(rng() % 80) - 8, int32_t(rng() % 70) - 35};
    // Odd i go to the 32-bit layer and even i to the occupancy layer. Multiples of 3 land in LOD 1
    // and the rest in LOD 0, so the occupancy layer's third LOD stays empty.
    BtHandle h;
    (i % 2 ? c : a)->GetBtForWrite(h, uint32_t(i % 3 == 0 ? 1 : 0) % (i % 2 ? 2 : 3), k);
    // Every fifth BT refers to dictionary entry 0 or 1; the others carry a random mask of their
    // own.
    if (i % 5 == 0) {
      bool created = false;
      h.SetSharedMask(uint32_t(rng() % 2), true, created);
    } else {
      uint8_t* mask = h.GetMaskForWrite();
      for (int b = 0; b < 64; ++b) mask[b] = uint8_t(rng());
    }
    h.SetFlags(uint8_t(rng() % 4));
  }
}

// Every write and sync that reaches the files opened through it, in order, so
// that a test can rebuild what a crash at any point could leave on disk; and
// writes that start failing after a given number.
struct WriteLog
{
  struct Op
  {
    // A sync entry has no offset or bytes of its own; its place in the list is what counts.
    bool sync;
    int64_t offset;
    std::vector<uint8_t> bytes;
  };
  // Guards both the list and the failure counter; tests take it too when they clear the list or
  // set the counter.
  std::mutex mutex;
  std::vector<Op> ops;
  int64_t writesBeforeFailure = -1; // -1: none fails
};

// Passes each call to the inner stream and records the writes and syncs that succeed. It keeps a
// reference to the log, so the log must outlive every stream opened through it.
class LoggedStream final : public FileAccessStream
{
public:
  LoggedStream(std::unique_ptr<FileAccessStream> inner, WriteLog& log) : mInner(std::move(inner)), mLog(log) {}
  int32_t Seek(int64_t offset, uint32_t origin) override { return mInner->Seek(offset, origin); }
  bool Read(void* buffer, uint64_t size) override { return mInner->Read(buffer, size); }
  int32_t Flush() override { return mInner->Flush(); }
  int64_t Tell() override { return mInner->Tell(); }
  bool Write(const void* buffer, uint64_t size) override
  {
    std::lock_guard lock(mLog.mutex);
    // Refuses before the inner stream is touched, so a failed write leaves nothing in the file.
    // The counter stays at 0 once it gets there: starting from 1, one write passes and all later
    // ones fail.
    if (mLog.writesBeforeFailure == 0) return false;
    if (mLog.writesBeforeFailure > 0) --mLog.writesBeforeFailure;
    // Has to be read before the write, which moves the position. The lock is held across both, so
    // the log keeps the order in which the writes were made.
    const int64_t at = mInner->Tell();
    if (!mInner->Write(buffer, size)) return false;
    const auto* p = static_cast<const uint8_t*>(buffer);
    mLog.ops.push_back({false, at, std::vector<uint8_t>(p, p + size)});
    return true;
  }
  int32_t Sync() override
  {
    // Recorded only on success, since a replay treats the writes before a sync entry as being on
    // disk.
    if (mInner->Sync() != 0) return -1;
    std::lock_guard lock(mLog.mutex);
    mLog.ops.push_back({true, 0, {}});
    return 0;
  }
  std::unique_ptr<FileAccessStream> Duplicate(uint32_t flags) override
  {
    // The duplicate shares the log; otherwise writes made through it would be absent from a
    // replay.
    return std::make_unique<LoggedStream>(mInner->Duplicate(flags), mLog);
  }

private:
  std::unique_ptr<FileAccessStream> mInner;
  WriteLog& mLog;
};

// Wraps each stream it opens around the same log, so the list gives one order for all of them.
class LoggedFileAccess final : public FileAccess
{
public:
  explicit LoggedFileAccess(WriteLog& log) : mLog(log) {}
  std::unique_ptr<FileAccessStream> OpenFile(const std::string& path, bool create, bool temporary) override
  {
    return std::make_unique<LoggedStream>(FileAccess::OpenFile(path, create, temporary), mLog);
  }

private:
  WriteLog& mLog;
};

// Changes after a save. In place: new masks for private BTs that exist, so
// every record keeps its size and pages and the file does not grow. Growing:
// rewritten, erased and new BTs and a new layer with BTs.
void Change(LayerManager& m, bool inPlace)
{
  // A different seed from Fill's, so the new masks do not repeat the old ones.
  std::mt19937 rng(29);
  if (inPlace) {
    // The ids as Fill left them. A reloaded collection has ids 0 and 1 instead, so Change must run
    // on the manager that Fill worked on.
    for (int32_t id : {0, 2}) {
      ILayer* layer = m.GetLayer(id);
      // The keys are gathered first and written afterwards, so the walk is over before any mask
      // changes.
      std::vector<BtKey> keys;
      ReadBtIterator it;
      layer->ReadBtIterator(it, 0, false);
      for (; it.IsValid(); it.Next())
        if (!it.IsMaskShared()) keys.push_back(it.GetBtPosition());
      // Every second BT is rewritten, so changed and unchanged BTs end up side by side.
      for (size_t i = 0; i < keys.size(); i += 2) {
        BtHandle h;
        layer->GetBtForWrite(h, 0, keys[i]);
        for (int b = 0; b < 64; ++b) h.GetMaskForWrite()[b] = uint8_t(rng());
      }
    }
    return;
  }
  ILayer* a = m.GetLayer(0);
  for (int i = 0; i < 150; ++i) {
    // Uses the same key ranges as Fill, so a key may hit an existing BT or create a new one.
    const BtKey k{int32_t(rng() % 160) - 80, int32_t(rng() % 80) - 8, int32_t(rng() % 70) - 35};
    BtHandle h;
    a->GetBtForWrite(h, 0, k);
    for (int b = 0; b < 64; ++b) h.GetMaskForWrite()[b] = uint8_t(rng());
  }
  m.GetLayer(2)->ClearLod(1);
  ILayer* added = m.GetLayer(int32_t(m.AddLayer()));
  added->SetName("added");
  added->SetDataType(10, true);
  added->AddLod(3, 0);
  for (int i = 0; i < 40; ++i) {
    BtHandle h;
    // Keys lie 40 apart and reach x = 1560, well beyond the area Fill uses.
    added->GetBtForWrite(h, 0, {i * 40, 0, -i * 40});
    std::memset(h.GetMaskForWrite(), i + 1, 64);
  }
}

class LayerManagerFile : public ::testing::Test
{
protected:
  void SetUp() override
  {
    FileAccess& fa = FileAccess::Get();
    mPath = fa.MakeTempPath("");
    // Only the name is wanted: a test makes its own file, or a directory, at this path.
    fa.Remove(mPath);
  }
  // Removing a path that does not exist is not an error, so tests may already have deleted it.
  void TearDown() override { fs::remove(mPath); }

  // A kept ".kedb" written by a collection from Fill; returns its description.
  std::string WriteCollection(uint64_t loadLimit)
  {
    auto file = RecordFile::Create(mPath, false, FileAccess::Get());
    EXPECT_TRUE(file);
    // No Save is called here. The description is taken first, then the manager is destroyed on
    // return, and callers read the file only after that.
    auto m = LayerManager::CreateOnRecordStorage(std::move(*file), loadLimit, true);
    Fill(*m);
    return Describe(*m);
  }

  std::string mPath;
};

} // namespace

TEST_F(LayerManagerFile, RoundTripGivesIdenticalBtsAndLeavesTheFileAlone)
{
  // Runs once without a practical limit and once with 96 KiB, so the same collection is also
  // handled under a tight load limit.
  for (uint64_t limit : {~uint64_t(0), uint64_t(96 * 1024)}) {
    SCOPED_TRACE(limit);
    const std::string before = WriteCollection(limit);
    // Checks a line of the text itself, since two descriptions that both lacked a layer would
    // still be equal. Exponent 5 fits the 32-bit layer: 2^5 = 32.
    EXPECT_NE(before.find("layer colour c32 type=15 methods=4,7 exponent=5 lods=2"), std::string::npos);
    const std::vector<uint8_t> bytes = FileBytes(mPath);
    {
      auto loaded = LayerManager::LoadFromFile(ke::FilePath(mPath), limit);
      ASSERT_NE(loaded, nullptr);
      // The removed layer's slot is gone: ids come back consecutive.
      EXPECT_EQ(loaded->GetLayerSlotCount(), 2u);
      EXPECT_EQ(Describe(*loaded), before);
      // Changes go to the diff only.
      BtHandle h;
      // Key 500 is outside Fill's ranges, so this adds a BT. The next change clears a LOD of the
      // layer that had id 2 before the reload.
      loaded->GetLayer(0)->GetBtForWrite(h, 0, {500, 500, 500});
      h.GetMaskForWrite()[0] = 1;
      loaded->GetLayer(1)->ClearLod(0);
      loaded->AddLayer();
    }
    // Compared after the changed manager is gone, so anything its destructor wrote to the file
    // would be noticed.
    EXPECT_EQ(FileBytes(mPath), bytes);
    auto again = LayerManager::LoadFromFile(ke::FilePath(mPath), limit);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Describe(*again), before);
    // The manager goes before its file is removed, which frees the path for the next limit.
    again.reset();
    fs::remove(mPath);
  }
}

TEST_F(LayerManagerFile, DictionaryRebuildSurvivesTheRoundTrip)
{
  std::string before;
  {
    auto file = RecordFile::Create(mPath, false, FileAccess::Get());
    ASSERT_TRUE(file);
    auto m = LayerManager::CreateOnRecordStorage(std::move(*file), 128 * 1024, true);
    Fill(*m);
    // Repeat a few patterns so the rebuild has masks worth sharing.
    ILayer* a = m->GetLayer(0);
    // y = 100 is above Fill's highest key, 71, so these BTs are all new. Three patterns, 0x10 to
    // 0x12, are used 20 times each.
    for (int i = 0; i < 60; ++i) {
      BtHandle h;
      a->GetBtForWrite(h, 0, {i, 100, 3});
      std::memset(h.GetMaskForWrite(), 0x10 + i % 3, 64);
    }
    m->RebuildBtDictionary();
    // Entries 0 and 1 are there without a rebuild, so a count above 2 shows that it added shared
    // masks.
    EXPECT_GT(m->GetBtDictionary().GetDictionaryCount(), 2u);
    // Taken after the rebuild, because the text includes the dictionary count and whether each
    // mask is shared.
    before = Describe(*m);
  }
  auto loaded = LayerManager::LoadFromFile(ke::FilePath(mPath), 128 * 1024);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(Describe(*loaded), before);
}

TEST_F(LayerManagerFile, PythonStructReaderReadsWhatWasSaved)
{
  // The writer is finished and its manager destroyed before the script opens the file.
  const std::string before = WriteCollection(~0ull);
  const std::string command = std::string(KE_KEDB_READER) + " " + mPath;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  // The pipe is read to its end before pclose, so the script cannot stall on a full pipe while the
  // test waits for it to exit.
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0) << out;
  EXPECT_EQ(out, before);
}

TEST_F(LayerManagerFile, TemporaryManagerKeepsNothing)
{
  // This test uses the fixture's path as a directory, so that the swap file is the only thing in
  // it.
  const fs::path dir = mPath;
  fs::create_directories(dir);
  {
    auto m = LayerManager::CreateTemporary(64 * 1024, ke::FilePath(dir.string()));
    ASSERT_NE(m, nullptr);
    Fill(*m);
    EXPECT_GT(m->GetBtDictionary().GetDictionaryCount(), 1u);
    PageStats s;
    m->GetPageStats(s);
    // Evictions and disk writes show that the 64 KiB limit really pushed pages out; without them
    // the swap file might never have been used.
    EXPECT_GT(s.evicts, 0u);
    EXPECT_GT(s.diskWrites, 0u);
    // The swap file, while it is open.
    ASSERT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    EXPECT_EQ(fs::directory_iterator(dir)->path().filename().string().rfind("kelvane_", 0), 0u);
  }
  // Destroying the manager must take its swap file with it.
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir);

  ke::test::LogCapture log;
  // A directory that does not exist gives null and a log line.
  EXPECT_EQ(LayerManager::CreateTemporary(1 << 20, ke::FilePath("/nonexistent/kelvane")), nullptr);
  ASSERT_FALSE(log.Texts().empty());
  EXPECT_EQ(log.Texts().back(), "Failed to create storage interface for temporary file");
}

// Hostile or broken files: each is refused with its reason and nothing crashes.
TEST_F(LayerManagerFile, MalformedFilesAreRefused)
{
  WriteCollection(~0ull);
  const std::vector<uint8_t> good = FileBytes(mPath);
  // Reads a little-endian value byte by byte, independent of the machine's byte order; put64 and
  // put32 write the same way.
  auto u64 = [&](const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(b[at + i]) << (8 * i);
    return v;
  };
  auto put64 = [](std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = uint8_t(v >> (8 * i));
  };
  auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  };
  // Page n's offset; the record map in page 0 gives record 0's head page.
  auto page = [](uint64_t n) { return size_t(24 + n * 4096); };
  // kNoPage marks a record as not found, which the assertions below catch before any offset is
  // computed from it.
  uint64_t head0 = kNoPage, head1 = kNoPage;
  // The map is sorted by id, so records 0 and 1 sit in page 0's first entries.
  for (uint64_t i = 0, n = std::min<uint64_t>(u64(good, page(0) + 16), 254); i < n; ++i) {
    // Entries start 24 bytes into the page and take 16 bytes each, id first and head page second.
    // The limit of 254 is what fits: (4096 - 24) / 16, rounded down.
    const uint64_t id = u64(good, page(0) + 24 + 16 * i), head = u64(good, page(0) + 32 + 16 * i);
    if (id == 0) head0 = head;
    if (id == 1) head1 = head;
  }
  ASSERT_NE(head0, kNoPage);
  ASSERT_NE(head1, kNoPage);
  // Skips the 16 bytes at the start of a page, so both offsets point at record contents.
  const size_t header = page(head0) + 16, layer = page(head1) + 16;

  // A null log means the file is refused when the storage is opened, with one fixed message.
  // Otherwise the text must follow the loader's own prefix.
  struct Case
  {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
    const char* log;
  };
  const std::string load = "LayerManager::LoadFromFile: " + mPath + " cannot be loaded (";
  const std::string open = "Failed to create storage interface for " + mPath;
  // The header offsets assume a dictionary of two entries, which holds because Fill does not
  // rebuild it. The count is at 24 and the 64-byte entries start at 28, so the layer count is at
  // 28 + 128 = 156, the first layer's record id at 160 and its name length at 168.
  const std::vector<Case> cases = {
    {"empty file", [](auto& b) { b.clear(); }, nullptr},
    {"truncated", [](auto& b) { b.resize(b.size() - 100); }, nullptr},
    {"wrong magic", [](auto& b) { b[0] = 'X'; }, nullptr},
    {"wrong version", [](auto& b) { b[4] = 2; }, nullptr},
    {"dictionary count", [&](auto& b) { put32(b, header + 24, 0x7FFFFFFF); }, "dictionary of 2147483647 entries"},
    {"dictionary beyond the record", [&](auto& b) { put32(b, header + 24, 1000); }, "dictionary beyond the end"},
    {"dictionary entry 1", [&](auto& b) { b[header + 28 + 64] = 0; }, "dictionary entries 0 and 1"},
    {"layer count", [&](auto& b) { put32(b, header + 28 + 128, 0xFFFFFFFF); }, "layer count 4294967295 beyond"},
    {"layer record id", [&](auto& b) { put64(b, header + 28 + 128 + 4, 12345); }, "layer record 12345 missing"},
    {"layer record reused", [&](auto& b) { put64(b, header + 28 + 128 + 4, 0); }, "layer record 0 missing or used"},
    {"name length", [&](auto& b) { put32(b, header + 28 + 128 + 12, 1u << 30); }, "layer name beyond the end"},
    {"element exponent", [&](auto& b) { put32(b, layer + 12, 10); }, "layer record 1: element exponent, LOD count or level"},
    {"LOD count", [&](auto& b) { put32(b, layer + 16, 31); }, "layer record 1: element exponent, LOD count or level"},
    {"level", [&](auto& b) { put32(b, layer + 24, 29); }, "layer record 1: element exponent, LOD count or level"},
    {"index LOD count", [&](auto& b) { put32(b, layer + 28 + 24, 77); }, "layer record 1: storage index: 77 LODs, more than"},
    {"overstated layer record length", [&](auto& b) { put64(b, page(head1), 0x8000000000000000ull + (1ull << 34)); },
     "layer record 1: storage index: Corrupted record (page chain too short)"},
    {"cyclic record map chain",
     [&](auto& b) {
       // Claims three pages of 4080 bytes, so the reader has to follow the link to the next page,
       // and the line below points that link back at page 0.
       put64(b, page(0), 0x8000000000000000ull + 3 * 4080);
       put64(b, page(0) + 8, 0);
     },
     nullptr},
  };
  for (const Case& c : cases) {
    // Each case starts from the intact bytes, so edits do not add up.
    std::vector<uint8_t> b = good;
    c.edit(b);
    SaveBytes(mPath, b);
    ke::test::LogCapture log;
    EXPECT_EQ(LayerManager::LoadFromFile(ke::FilePath(mPath), ~0ull), nullptr) << c.name;
    ASSERT_FALSE(log.Texts().empty()) << c.name;
    const std::string text = log.Texts().back();
    // rfind with position 0 matches only at the start, which makes this a prefix test.
    if (c.log) EXPECT_EQ(text.rfind(load + c.log, 0), 0u) << c.name << ": " << text;
    else EXPECT_EQ(text, open) << c.name;
    // Refusing a file must not alter it either.
    EXPECT_EQ(FileBytes(mPath), b) << c.name;
  }
}

// A save cut anywhere (every write before the last sync kept, any part of the
// writes after it) opens as the saved state before, the state after, or not at
// all; never as a mix of the two.
TEST_F(LayerManagerFile, ACutSaveOpensAsTheOldOrTheNewStateOrIsRefused)
{
  for (bool inPlace : {true, false}) {
    SCOPED_TRACE(inPlace ? "in place" : "growing");
    // Declared before the manager so that it is destroyed after the streams that refer to it.
    WriteLog log;
    LoggedFileAccess fa(log);
    auto file = RecordFile::Create(mPath, false, fa);
    ASSERT_TRUE(file);
    // A small load limit: pages are also written between the saves.
    auto m = LayerManager::CreateOnRecordStorage(std::move(*file), 96 * 1024, true);
    Fill(*m);
    const std::string before = Describe(*m);
    ASSERT_TRUE(m->Save());
    const std::vector<uint8_t> saved = FileBytes(mPath);
    {
      std::lock_guard lock(log.mutex);
      // From here on the log holds only what happens after the first save, including pages written
      // while Change runs. The bytes in saved are the image those writes apply to.
      log.ops.clear();
    }
    Change(*m, inPlace);
    const std::string after = Describe(*m);
    // If the two states had the same description, the test could not tell an old state from a new
    // one.
    ASSERT_NE(after, before);
    ASSERT_TRUE(m->Save());
    // Destroying a manager that was just saved leaves the file alone.
    const std::vector<uint8_t> final = FileBytes(mPath);
    m.reset();
    EXPECT_EQ(FileBytes(mPath), final);
    std::vector<WriteLog::Op> ops;
    {
      std::lock_guard lock(log.mutex);
      ops = std::move(log.ops);
    }

    // An epoch starts after each sync. For the list write, write, sync, write, sync the starts are
    // 0, 3 and 5, and the last epoch is empty.
    std::vector<size_t> epochs{0};
    for (size_t i = 0; i < ops.size(); ++i)
      if (ops[i].sync) epochs.push_back(i + 1);
    ASSERT_GE(epochs.size(), 3u);
    // Replays one write onto an image, growing it with zeros when the write ends past its current
    // size.
    auto apply = [](std::vector<uint8_t>& image, const WriteLog::Op& op) {
      if (op.sync) return;
      if (image.size() < size_t(op.offset) + op.bytes.size()) image.resize(size_t(op.offset) + op.bytes.size());
      std::memcpy(image.data() + op.offset, op.bytes.data(), op.bytes.size());
    };
    const std::string cut = mPath + ".cut";
    std::mt19937 rng(3);
    int olds = 0, news = 0, refused = 0;
    // Holds the image with all finished epochs applied, since writes before a completed sync count
    // as being on disk.
    std::vector<uint8_t> synced = saved;
    for (size_t e = 0; e < epochs.size(); ++e) {
      const size_t begin = epochs[e], end = e + 1 < epochs.size() ? epochs[e + 1] : ops.size();
      // Nothing of the epoch, all of it, and random parts of it.
      for (int attempt = 0; attempt < (end > begin ? 4 : 1); ++attempt) {
        // Attempt 0 applies none of the epoch's writes, attempt 1 all of them, and attempts 2 and
        // 3 a random half. An empty epoch has just one possible image and is tried once.
        SCOPED_TRACE(testing::Message() << "epoch " << e << " of " << epochs.size() << ", attempt " << attempt);
        std::vector<uint8_t> image = synced;
        for (size_t i = begin; i < end; ++i)
          if (attempt == 1 || (attempt > 1 && rng() % 2)) apply(image, ops[i]);
        SaveBytes(cut, image);
        ke::test::LogCapture quiet;
        auto loaded = LayerManager::LoadFromFile(ke::FilePath(cut), ~0ull);
        // Refusing the file is an allowed result at any cut; only a loaded state has to match one
        // of the two descriptions.
        if (!loaded) {
          ++refused;
          continue;
        }
        const std::string state = Describe(*loaded);
        if (state == before) ++olds;
        else if (state == after) ++news;
        else ADD_FAILURE() << "a mix of the two states loaded";
      }
      for (size_t i = begin; i < end; ++i) apply(synced, ops[i]);
    }
    fs::remove(cut);
    fs::remove(mPath);
    // Replaying the whole log must give the real file, which shows that no write went past the
    // log.
    EXPECT_EQ(synced, final);
    // Each outcome has to occur at least once; otherwise a loader that refused every file would
    // pass.
    EXPECT_GT(olds, 0);
    EXPECT_GT(news, 0);
    EXPECT_GT(refused, 0);
  }
}

// A write that fails during a save fails the save with a log line; the file
// then opens as the state of the save before, or not at all.
TEST_F(LayerManagerFile, AFailedWriteFailsTheSave)
{
  // 0 makes the very first write of the save fail, while larger numbers let it get further before
  // it breaks.
  for (int64_t failAfter : {0, 1, 3, 40}) {
    SCOPED_TRACE(failAfter);
    WriteLog log;
    LoggedFileAccess fa(log);
    auto file = RecordFile::Create(mPath, false, fa);
    ASSERT_TRUE(file);
    auto m = LayerManager::CreateOnRecordStorage(std::move(*file), ~0ull, true);
    Fill(*m);
    const std::string before = Describe(*m);
    // This save must succeed, as it sets the state that the file may still open as afterwards.
    ASSERT_TRUE(m->Save());
    Change(*m, false);
    {
      std::lock_guard lock(log.mutex);
      // Set after Change, so the count starts with the save itself.
      log.writesBeforeFailure = failAfter;
    }
    {
      ke::test::LogCapture capture;
      EXPECT_FALSE(m->Save());
      bool said = false;
      // Other lines may be logged as well, so one match anywhere among them is enough.
      for (const std::string& text : capture.Texts())
        said |= text.rfind("LayerManager::Save: the collection was not saved (", 0) == 0;
      EXPECT_TRUE(said);
    }
    {
      ke::test::LogCapture quiet;
      auto loaded = LayerManager::LoadFromFile(ke::FilePath(mPath), ~0ull);
      // Not loading is accepted, but a loaded collection must be the earlier state: the new one
      // was never reported as saved.
      if (loaded) {
        EXPECT_EQ(Describe(*loaded), before);
      }
      // Destroyed inside the block so that what it logs while writes still fail is captured, and
      // before the file is removed.
      m.reset();
    }
    fs::remove(mPath);
  }
}

// A collection written from the file layout by a script (the fuzz seed), independently of the engine.
TEST(LayerManagerFileSeed, ScriptWrittenCollectionLoads)
{
  // This file belongs to the source tree and is opened in place, not copied, which is why its
  // bytes are compared again at the end.
  const std::string seed = std::string(KE_SOURCE_ROOT) + "/fuzz/corpus/kedb/collection.kedb";
  const std::vector<uint8_t> before = FileBytes(seed);
  {
    auto m = LayerManager::LoadFromFile(ke::FilePath(seed), 1 << 20);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->GetLayerCount(), 1u);
    ILayer* layer = m->GetLayer(0);
    EXPECT_EQ(layer->GetName(), "shell");
    EXPECT_EQ(layer->GetBtCount(0), 3u);
    ReadBtHandle h;
    layer->GetBt(h, 0, {0, 0, 0});
    ASSERT_TRUE(h.Exists());
    EXPECT_FALSE(h.IsMaskShared());
    EXPECT_EQ(h.GetMask()[63], 63);
    layer->GetBt(h, 0, {1, 0, 0});
    EXPECT_TRUE(h.IsFull());
    layer->GetBt(h, 0, {0, 1, 0});
    // This BT exists without mask data, yet it still counts towards the three BTs reported and
    // visited.
    EXPECT_TRUE(h.HasNoMaskData());
    uint32_t visited = 0;
    ReadBtIterator it;
    layer->ReadBtIterator(it, 0, false);
    for (; it.IsValid(); it.Next()) ++visited;
    EXPECT_EQ(visited, 3u);
  }
  EXPECT_EQ(FileBytes(seed), before);
}
