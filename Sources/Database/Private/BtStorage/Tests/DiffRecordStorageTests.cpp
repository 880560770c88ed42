/*
 * Lays a DiffRecordStorage over a ten-record base file and checks reads, rewrites, deletions, new
 * ids and refused creation. The fixture builds the base anew for each test and keeps its bytes,
 * which one test compares with the file afterwards and another damages and writes back.
 */
#include "DiffRecordStorage.h"
#include "RecordFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace ke::database;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> FileBytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Returns a failure as its error text in angle brackets, so one string comparison covers both
// outcomes. A missing id fails at Read, because OpenReader never gives null.
std::string ReadString(IRecordStorage& s, uint64_t id, uint64_t n)
{
  std::string v(n, '\0');
  auto r = s.OpenReader(id);
  auto ok = r->Read(v.data(), n);
  return ok ? v : "<" + ok.error() + ">";
}

// Must return void: a failed ASSERT leaves only this helper, and the caller carries on.
void WriteString(IRecordStorage& s, uint64_t id, const std::string& v)
{
  auto w = s.OpenWriter(id);
  ASSERT_TRUE(w->Write(v.data(), v.size()));
  ASSERT_TRUE(w->Close());
}

// A kept ".kedb" with records 0..9, record i holding "base<i>".
class DiffStorageTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    FileAccess& fa = FileAccess::Get();
    mPath = fa.MakeTempPath("");
    fa.Remove(mPath);
    {
      auto f = RecordFile::Create(mPath, false, fa);
      ASSERT_TRUE(f);
      for (int i = 0; i < 10; ++i) {
        auto id = (*f)->CreateNewRecord();
        ASSERT_TRUE(id);
        WriteString(**f, *id, "base" + std::to_string(i));
      }
    }
    // Taken after the scope above has closed the file, so the copy includes anything written at
    // close.
    mOriginal = FileBytes(mPath);
  }
  void TearDown() override { fs::remove(mPath); }

  std::string mPath;
  std::vector<uint8_t> mOriginal;
};

} // namespace

TEST_F(DiffStorageTest, ChangesGoToTheDiffAndTheBaseStaysAsItWas)
{
  {
    auto s = DiffRecordStorage::Create(mPath, FileAccess::Get());
    ASSERT_TRUE(s) << s.error();
    DiffRecordStorage& d = **s;
    EXPECT_EQ(ReadString(d, 3, 5), "base3");

    // Rewriting a base record replaces it; it is still listed once.
    WriteString(d, 3, "new3");
    EXPECT_EQ(ReadString(d, 3, 4), "new3");
    auto ids = d.ListRecords();
    EXPECT_EQ(ids.size(), 10u);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 3u), 1);

    // New ids follow the base's highest.
    EXPECT_EQ(*d.CreateNewRecord(), 10u);
    EXPECT_EQ(*d.CreateNewRecord(), 11u);
    // Id 11 counts as existing although nothing was ever written to it.
    EXPECT_EQ(d.CreateRecord(11).error(), "Record already exists");

    // Deleting a base record hides it; it may be created again, empty.
    ASSERT_TRUE(d.DeleteRecord(5));
    EXPECT_EQ(ReadString(d, 5, 1), "<Invalid record id>");
    EXPECT_EQ(d.DeleteRecord(5).error(), "No such record");
    ASSERT_TRUE(d.CreateRecord(5));
    // Zero bytes remaining shows that the old "base5" does not show through the new record.
    EXPECT_EQ(d.OpenReader(5)->GetRemaining(), 0u);

    // Deleting a diff record, and an id that never existed.
    ASSERT_TRUE(d.DeleteRecord(10));
    EXPECT_EQ(ReadString(d, 10, 1), "<Invalid record id>");
    EXPECT_EQ(ReadString(d, 99, 1), "<Invalid record id>");
    EXPECT_EQ(d.DeleteRecord(99).error(), "No such record");
    EXPECT_EQ(d.ListRecords(), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11}));
  }
  // The storage is already destroyed here, so a write to the base at close would show up too.
  EXPECT_EQ(FileBytes(mPath), mOriginal);
}

TEST_F(DiffStorageTest, CreationFailures)
{
  auto missing = DiffRecordStorage::Create(mPath + ".none", FileAccess::Get());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Cannot open " + mPath + ".none");

  std::vector<uint8_t> bad = mOriginal;
  bad[0] = 'X';
  // Only the first byte differs. The unnamed stream is destroyed, and so flushed, at the end of
  // this statement, before Create opens the file.
  std::ofstream(mPath, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bad.data()), bad.size());
  auto wrongMagic = DiffRecordStorage::Create(mPath, FileAccess::Get());
  ASSERT_FALSE(wrongMagic);
  EXPECT_EQ(wrongMagic.error(), "Invalid .kedb file (wrong magic number)");
}
