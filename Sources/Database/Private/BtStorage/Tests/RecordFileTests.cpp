/*
 * Exercises the record file: numbered byte records stored as chains of fixed-size pages, with
 * freed pages kept in a list for reuse. Most tests create a file in a directory of their own,
 * write records through writers that must be closed, and read them back. Others reopen saved
 * files, edit raw bytes to check that damage is reported, or run several threads on one file.
 * Opening checks the header and the chain that maps ids to pages; damage in a record's own chain
 * surfaces when that record is read or deleted.
 */
#include "RecordFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <thread>

using namespace ke::database;
namespace fs = std::filesystem;

namespace {

// Makes bytes that depend on the seed, the position and, through i / 4080, the page they land on,
// so pages joined in the wrong order do not compare equal.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed)
{
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7 + i / 4080);
  return v;
}

std::vector<uint8_t> ReadAll(RecordFile& f, uint64_t id, size_t n)
{
  std::vector<uint8_t> v(n);
  auto r = f.OpenReader(id);
  EXPECT_TRUE(r->Read(v.data(), n)) << id;
  return v;
}

// Replaces the whole content of an existing record. Close is checked as well, since a write counts
// as done only once both calls succeed.
void WriteAll(RecordFile& f, uint64_t id, const std::vector<uint8_t>& v)
{
  auto w = f.OpenWriter(id);
  ASSERT_TRUE(w->Write(v.data(), v.size()));
  ASSERT_TRUE(w->Close());
}

std::vector<uint8_t> FileBytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Overwrites eight bytes in place, low byte first, as the file stores its numbers; the vector must
// already reach at + 8.
void PutU64(std::vector<uint8_t>& b, size_t at, uint64_t v)
{
  for (int i = 0; i < 8; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

void Save(const std::string& path, const std::vector<uint8_t>& b)
{
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()), b.size());
}

class RecordFileTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    mDir = FileAccess::Get().MakeTempPath("");
    // The temporary path may already exist as a file, which would stop a directory of that name
    // from being created.
    fs::remove(mDir);
    fs::create_directories(mDir);
  }
  void TearDown() override
  {
    // Removing the contents needs write and search permission on the directory, so they are
    // restored first.
    fs::permissions(mDir, fs::perms::owner_all);
    fs::remove_all(mDir);
  }
  std::string Path(const char* name) const { return mDir + "/" + name; }
  // Returns null after recording a failure, so callers assert the pointer before using it.
  std::unique_ptr<RecordFile> Make(const char* name = "swap.kedb", bool temporary = true)
  {
    auto f = RecordFile::Create(Path(name), temporary, FileAccess::Get());
    EXPECT_TRUE(f) << (f ? "" : f.error());
    return f ? std::move(*f) : nullptr;
  }

  std::string mDir;
};

TEST_F(RecordFileTest, ReadsAtAndPastTheEnd)
{
  auto f = Make();
  ASSERT_TRUE(f);
  // A new file already has page 0, where the mapping from record ids to head pages starts.
  EXPECT_EQ(f->GetPageCount(), 1u);
  const uint64_t id = *f->CreateNewRecord();
  EXPECT_EQ(id, 0u);
  uint8_t b[8];
  auto r = f->OpenReader(id);
  // The message depends on whether this reader has read before: the first read of an empty record
  // says "past end", one after an earlier read, even of zero bytes, says "past the end". Hence the
  // fresh reader for each check.
  EXPECT_EQ(r->Read(b, 1).error(), "Read past end of the record");
  r = f->OpenReader(id);
  EXPECT_TRUE(r->Read(b, 0));
  EXPECT_EQ(r->Read(b, 1).error(), "Read past the end of the record");

  WriteAll(*f, id, Bytes(8, 1));
  r = f->OpenReader(id);
  EXPECT_TRUE(r->Read(b, 8));
  EXPECT_EQ(r->Read(b, 1).error(), "Read past the end of the record");
  r = f->OpenReader(id);
  EXPECT_TRUE(r->Close());
  EXPECT_EQ(r->Read(b, 1).error(), "RecordReader closed");

  // Opening a reader or writer on an unknown id still returns an object; the error comes from its
  // first use.
  EXPECT_EQ(f->OpenReader(99)->Read(b, 1).error(), "Invalid record id");
  EXPECT_EQ(f->OpenWriter(99)->Write(b, 1).error(), "Invalid record id");
  EXPECT_EQ(f->CreateRecord(id).error(), "Record already exists");
  EXPECT_EQ(f->DeleteRecord(99).error(), "No such record");
}

TEST_F(RecordFileTest, PagesAreUsedFreedAndReusedLastFreedFirst)
{
  auto f = Make();
  ASSERT_TRUE(f);
  struct Case
  {
    size_t length;
    uint64_t pages;
  };
  // A page is 4096 bytes with 16 taken by its links, leaving 4080 for data. So 4080 bytes fit one
  // page and 4081 need a second.
  for (const Case& c : {Case{4080, 1}, Case{4081, 2}, Case{3 * 4080, 3}}) {
    SCOPED_TRACE(c.length);
    const uint64_t before = f->GetPageCount();
    const uint64_t id = *f->CreateNewRecord();
    WriteAll(*f, id, Bytes(c.length, uint8_t(id)));
    EXPECT_EQ(f->GetPageCount() - before, c.pages);
    EXPECT_EQ(ReadAll(*f, id, c.length), Bytes(c.length, uint8_t(id)));
  }
  // Record 2 is pages 4, 5, 6; 100 bytes keep page 4 and free 5 then 6.
  WriteAll(*f, 2, Bytes(100, 9));
  EXPECT_EQ(ReadAll(*f, 2, 100), Bytes(100, 9));
  // Page 6 was freed after page 5, so it heads the list and is the next one handed out.
  EXPECT_EQ(f->GetFirstEmptyPage(), 6u);
  const uint64_t count = f->GetPageCount();
  const uint64_t id = *f->CreateNewRecord();
  WriteAll(*f, id, Bytes(4081, 3));
  EXPECT_EQ(f->GetPageCount(), count) << "both freed pages reused";
  // The 4081 bytes needed two pages and took both 6 and 5, which empties the list.
  EXPECT_EQ(f->GetFirstEmptyPage(), kNoPage);
  EXPECT_EQ(ReadAll(*f, id, 4081), Bytes(4081, 3));

  // Rewritten empty: the head alone, length 0.
  WriteAll(*f, 1, {});
  // Record 1 had pages 2 and 3; it keeps its head page 2 and gives back 3.
  EXPECT_EQ(f->GetFirstEmptyPage(), 3u);
  uint8_t b;
  EXPECT_EQ(f->OpenReader(1)->Read(&b, 1).error(), "Read past end of the record");

  // Ids of deleted records are not handed out again.
  ASSERT_TRUE(f->DeleteRecord(id));
  EXPECT_EQ(*f->CreateNewRecord(), id + 1);
  EXPECT_EQ(f->ListRecords(), (std::vector<uint64_t>{0, 1, 2, id + 1}));
}

TEST_F(RecordFileTest, TemporaryFileGoesAtCloseAndAKeptOneReopensReadOnlyUnchanged)
{
  const std::string swap = Path("swap.kedb");
  {
    auto f = Make("swap.kedb", true);
    ASSERT_TRUE(f);
    EXPECT_TRUE(fs::exists(swap));
    EXPECT_EQ(RecordFile::Create(swap, true, FileAccess::Get()).error(), "File " + swap + " already exists");
  }
  // A temporary file is deleted when its RecordFile is destroyed at the end of the block.
  EXPECT_FALSE(fs::exists(swap));

  const std::string kept = Path("kept.kedb");
  {
    auto f = Make("kept.kedb", false);
    ASSERT_TRUE(f);
    for (size_t n : {size_t(10), size_t(9000), size_t(0)}) WriteAll(*f, *f->CreateNewRecord(), Bytes(n, uint8_t(n)));
    ASSERT_TRUE(f->CreateRecord(1ull << 62)) << "a sparse id needs no table of that size";
    WriteAll(*f, 1ull << 62, Bytes(5, 5));
    // Deleting frees the page for reuse but does not shorten the file, as the size below shows.
    ASSERT_TRUE(f->DeleteRecord(0));
  }
  const std::vector<uint8_t> before = FileBytes(kept);
  // A 24-byte header and seven pages: the mapping, 1 + 3 + 1 for records of 10, 9000 and 0 bytes,
  // and one for the sparse id. The deleted record's page still counts.
  ASSERT_EQ(before.size(), 24 + 7 * 4096u);
  ::chmod(kept.c_str(), 0400);
  {
    auto f = RecordFile::Open(kept, FileAccess::Get());
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ((*f)->ListRecords(), (std::vector<uint64_t>{1, 2, 1ull << 62}));
    EXPECT_EQ(ReadAll(**f, 1, 9000), Bytes(9000, uint8_t(9000)));
    EXPECT_EQ(ReadAll(**f, 1ull << 62, 5), Bytes(5, 5));
    // The file is read-only by now, so opening it must not need write access, and each attempt to
    // change it returns an error.
    EXPECT_EQ((*f)->CreateNewRecord().error(), "Read-only .kedb file");
    EXPECT_EQ((*f)->DeleteRecord(1).error(), "Read-only .kedb file");
    EXPECT_EQ((*f)->OpenWriter(1)->Write("x", 1).error(), "Read-only .kedb file");
  }
  EXPECT_EQ(FileBytes(kept), before) << "an opened base is never written";
}

// A kept file opens only as it was last saved: while it changes (even in
// place, with no page added) its header names no pages and it is refused.
TEST_F(RecordFileTest, AKeptFileOpensOnlyAsLastSaved)
{
  const std::string kept = Path("kept.kedb");
  const std::string refused = "Corrupted .kedb file (file size doesn't match number of pages)";
  auto f = Make("kept.kedb", false);
  ASSERT_TRUE(f);
  const uint64_t id = *f->CreateNewRecord();
  WriteAll(*f, id, Bytes(9000, 1));
  EXPECT_EQ(RecordFile::Open(kept, FileAccess::Get()).error(), refused);
  // Save puts the page count back in the header, after which the size check in Open passes.
  ASSERT_TRUE(f->Save());
  const std::vector<uint8_t> saved = FileBytes(kept);
  ASSERT_TRUE(f->Save()) << "nothing changed";
  EXPECT_EQ(FileBytes(kept), saved);
  {
    auto opened = RecordFile::Open(kept, FileAccess::Get());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(ReadAll(**opened, id, 9000), Bytes(9000, 1));
  }

  WriteAll(*f, id, Bytes(9000, 2));
  // The new content has the same length and reuses the three pages, so the size alone could not
  // reveal the unsaved change.
  EXPECT_EQ(FileBytes(kept).size(), saved.size());
  EXPECT_EQ(RecordFile::Open(kept, FileAccess::Get()).error(), refused);
  ASSERT_TRUE(f->Save());
  auto opened = RecordFile::Open(kept, FileAccess::Get());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(ReadAll(**opened, id, 9000), Bytes(9000, 2));
}

TEST_F(RecordFileTest, HostileFilesAreRefused)
{
  const std::string good = Path("good.kedb");
  {
    auto f = Make("good.kedb", false);
    ASSERT_TRUE(f);
    // The base file has four pages, 0 to 3, so 4 is the lowest page number that lies outside it.
    WriteAll(*f, *f->CreateNewRecord(), Bytes(5000, 1)); // pages 1, 2
    WriteAll(*f, *f->CreateNewRecord(), Bytes(10, 2));   // page 3
  }
  const std::vector<uint8_t> base = FileBytes(good);
  const std::string mapping = "Corrupted .kedb file (in record Id mapping chain: ";
  // Offset of page p, after the 24-byte header; page 1 starts at 4120.
  auto page = [](uint64_t p) { return size_t(24 + p * 4096); };
  struct Case
  {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> edit;
    std::string error;
  };
  // The header has the magic at 0, version at 4, page count at 8 and first empty page at 16. In a
  // page, word 0 marks a head by its top bit and holds the length, word 8 is the next page, and
  // data starts at 16. For the mapping that is a count followed by pairs of id and head page: 8 +
  // 2 * 16 = 40 bytes, with the head pages at 32 and 48. Writing a bare 40 thus clears only the
  // mark.
  const Case kCases[] = {
    {"wrong magic", [](auto& b) { b[0] = 'X'; }, "Invalid .kedb file (wrong magic number)"},
    {"too short for a header", [](auto& b) { b.resize(3); }, "Invalid .kedb file (wrong magic number)"},
    {"version 2", [](auto& b) { b[4] = 2; },
     "Incompatible verison of .kedb file (file is version 2, I work with version 1)"},
    {"first empty page outside", [](auto& b) { PutU64(b, 16, 4); },
     "Corrupted .kedb file (invalid first empty page pointer)"},
    {"page count below the size", [](auto& b) { PutU64(b, 8, 3); },
     "Corrupted .kedb file (file size doesn't match number of pages)"},
    {"page count that overflows offsets", [](auto& b) { PutU64(b, 8, 1ull << 60); },
     "Corrupted .kedb file (file size doesn't match number of pages)"},
    {"truncated page", [](auto& b) { b.resize(b.size() - 1); },
     "Corrupted .kedb file (file size doesn't match number of pages)"},
    {"mapping head word cleared", [&](auto& b) { PutU64(b, page(0), 40); },
     mapping + "Corrupted record (corrupted head page pointer))"},
    {"huge entry count", [&](auto& b) { PutU64(b, page(0) + 16, 1ull << 62); },
     mapping + "Read past the end of the record)"},
    {"head page 0", [&](auto& b) { PutU64(b, page(0) + 32, 0); }, mapping + "invalid head page Id)"},
    {"head page outside", [&](auto& b) { PutU64(b, page(0) + 32, 4); }, mapping + "invalid head page Id)"},
    {"two records on one page", [&](auto& b) { PutU64(b, page(0) + 48, 1); },
     mapping + "two records start at the same page)"},
    {"mapping next outside", [&](auto& b) { PutU64(b, page(0) + 8, 9); },
     mapping + "Corrupted record (invalid next page pointer))"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each case edits a fresh copy, so one case's damage does not reach the next.
    std::vector<uint8_t> b = base;
    c.edit(b);
    const std::string path = Path("bad.kedb");
    Save(path, b);
    auto f = RecordFile::Open(path, FileAccess::Get());
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), c.error);
    EXPECT_EQ(FileBytes(path), b) << "a refused file is left as it was";
  }
  EXPECT_EQ(RecordFile::Open(Path("none.kedb"), FileAccess::Get()).error(), "Cannot open " + Path("none.kedb"));

  // Chains that loop or lie are met while reading, with no hang.
  struct ChainCase
  {
    const char* what;
    size_t at;
    uint64_t value;
    std::string error;
  };
  // Record 0 runs from page 1 to page 2. The first word of a page after the head names the page
  // before it, so a wrong link is noticed when the two ends disagree.
  const ChainCase kChains[] = {
    {"second page links back elsewhere", page(2), 3, "Corrupted record (corrupted next page pointer)"},
    {"cycle to the head", page(1) + 8, 1, "Corrupted record (corrupted next page pointer)"},
    {"chain too short", page(1) + 8, kNoPage, "Corrupted record (page chain too short)"},
    {"next page outside", page(2) + 8, 77, "Corrupted record (invalid next page pointer)"},
    {"length past the chain", page(1), 0x8000000000000000ull + 9000, "Corrupted record (page chain too short)"},
  };
  for (const ChainCase& c : kChains) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = base;
    PutU64(b, c.at, c.value);
    const std::string path = Path("chain.kedb");
    Save(path, b);
    auto f = RecordFile::Open(path, FileAccess::Get());
    // Opening follows the mapping's chain and not those of the records, so these files open and
    // fail on reading.
    ASSERT_TRUE(f) << f.error();
    std::vector<uint8_t> out(9000);
    auto r = (*f)->OpenReader(0);
    // Two pages hold 2 * 4080 = 8160 bytes, so a false length of 9000 shows only when more than
    // that is read.
    auto res = r->Read(out.data(), c.value > 0x8000000000000000ull ? 9000 : 5000);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), c.error);
  }
}

TEST_F(RecordFileTest, ThreadsWriteRewriteAndReadTheirOwnRecords)
{
  auto f = Make();
  ASSERT_TRUE(f);
  constexpr int kThreads = 4, kRecords = 12;
  std::vector<std::vector<uint64_t>> ids(kThreads);
  // Each thread writes only its own element, so no lock is needed. With vector<bool> neighbouring
  // flags could share a byte and the threads would race.
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        const uint64_t id = *f->CreateNewRecord();
        ids[t].push_back(id);
        // Lengths run from 7 to 16507 bytes, or one to five pages.
        const auto first = Bytes(size_t(i) * 1500 + 7, uint8_t(id));
        auto w = f->OpenWriter(id);
        // Failures are counted here and checked after the join, which leaves the reporting to the
        // main thread.
        bad[t] += !w->Write(first.data(), first.size()) || !w->Close();
      }
      // Shrink half, grow the rest, so pages move through the empty list.
      for (int i = 0; i < kRecords; ++i) {
        const uint64_t id = ids[t][i];
        // The seed differs from the first round's, so old data left in a page would not pass the
        // comparison.
        const auto next = Bytes(i % 2 ? 9000 : 50, uint8_t(id + 1));
        auto w = f->OpenWriter(id);
        bad[t] += !w->Write(next.data(), next.size()) || !w->Close();
        std::vector<uint8_t> back(next.size());
        bad[t] += !f->OpenReader(id)->Read(back.data(), back.size()) || back != next;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << t;
  EXPECT_EQ(f->ListRecords().size(), size_t(kThreads * kRecords));
}

TEST_F(RecordFileTest, FreeingACyclicChainStops)
{
  auto f = Make();
  ASSERT_TRUE(f);
  const uint64_t id = *f->CreateNewRecord();
  WriteAll(*f, id, Bytes(3 * 4080, 1)); // pages 1, 2, 3
  {
    // Point page 3 back at page 2 through a second stream.
    auto s = FileAccess::Get().OpenFile(Path("swap.kedb"), false, true);
    ASSERT_TRUE(s->IsOpen());
    const uint8_t two[8] = {2};
    // The next-page word of page 3, at 24 + 3 * 4096 + 8 = 12320. The array's other bytes are
    // zero, so it reads as page 2.
    ASSERT_EQ(s->Seek(24 + 3 * 4096 + 8, 0), 0);
    ASSERT_TRUE(s->Write(two, 8));
  }
  // The chain now runs 1, 2, 3, 2, 3 and on without end, so deletion has to notice the repeat and
  // return an error.
  auto res = f->DeleteRecord(id);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "Corrupted record (invalid next page pointer)");
}

} // namespace

namespace {

// The fuzz seed is written by a separate script straight from the format
// (mapping {0 -> 1, 5 -> 3}, a two-page record, an empty page 4).
TEST(RecordFileSeed, IndependentlyWrittenFileReads)
{
  auto f = RecordFile::Open(std::string(KE_SOURCE_ROOT) + "/fuzz/corpus/kedb/two-records.kedb", FileAccess::Get());
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ((*f)->ListRecords(), (std::vector<uint64_t>{0, 5}));
  // The mapping, two pages for record 0, one for record 5 and one empty page.
  EXPECT_EQ((*f)->GetPageCount(), 5u);
  EXPECT_EQ((*f)->GetFirstEmptyPage(), 4u);
  std::vector<uint8_t> rec(5000), expected(5000);
  // Written out because Bytes would add one from byte 4080 on, which this file's pattern does not.
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = uint8_t(i * 7);
  ASSERT_TRUE((*f)->OpenReader(0)->Read(rec.data(), rec.size()));
  EXPECT_EQ(rec, expected);
  char ten[10];
  ASSERT_TRUE((*f)->OpenReader(5)->Read(ten, 10));
  // The array has no terminating zero, so the string is built with its length.
  EXPECT_EQ(std::string(ten, 10), "0123456789");
}

} // namespace
