/*
 * Checks the XFile byte buffer from both ends: what its writers append to data, byte for byte, and
 * what its readers make of hand-built bytes. Writers add at the end of data while readers move
 * readPos, so one object can be written and then read back without a rewind. Short or forged input
 * has to throw one fixed text and leave the caller's variable as it was. The fixture tests carry
 * the same buffer through real files, where a four-byte header precedes the body. The last test
 * covers zstd packing, whose failures are reported by a false result and an emptied output.
 */
#include "Core/XFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <zstd.h>

namespace {

using ke::XFile;

const char* kLoadFailed = "XFile: File data load failed.";

// Built byte by byte, so zeros are kept and values above 127, such as 0xFF, become the char with
// the same bits.
std::string Bytes(std::initializer_list<int> bytes)
{
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

XFile FileOf(const std::string& bytes)
{
  return XFile(bytes.data(), bytes.size());
}

// Gives the exception's text, or a marker equal to none of the expected texts when f returns
// normally. Another exception type is not caught here and fails the test through gtest.
std::string ThrownText(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no exception>";
}

TEST(XFile, StringEncodings)
{
  // Lengths up to 254 take one byte. 0xFF is the mark of the long form, so 255 is the first length
  // that needs the mark and four little-endian bytes: 70000 is 0x00011170, stored as 70 11 01 00.
  const struct { size_t length; std::string prefix; } cases[] = {
      {0, Bytes({0x00})},
      {3, Bytes({0x03})},
      {254, Bytes({0xFE})},
      {255, Bytes({0xFF, 0xFF, 0x00, 0x00, 0x00})},
      {1000, Bytes({0xFF, 0xE8, 0x03, 0x00, 0x00})},
      {70000, Bytes({0xFF, 0x70, 0x11, 0x01, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string text(c.length, 'x');
    XFile file;
    XFile::WriteString(file, text);
    EXPECT_EQ(file.data.size(), c.prefix.size() + c.length);
    EXPECT_EQ(file.data.substr(0, c.prefix.size()), c.prefix);
    // The old content shows that reading the empty string replaces the target.
    std::string back = "old";
    XFile::ReadString(file, back);
    EXPECT_EQ(back, text);
    EXPECT_EQ(file.readPos, file.data.size());
  }
  XFile abc;
  abc.WriteString("abc");
  EXPECT_EQ(abc.data, Bytes({0x03, 'a', 'b', 'c'}));

  // The writer would store this length in one byte, but the reader must take the long form for a
  // short text too.
  XFile longForm = FileOf(Bytes({0xFF, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'}));
  std::string out;
  longForm.ReadString(out);
  EXPECT_EQ(out, "abc");

  // The length is given because a plain literal would end at its first zero.
  const std::string withZeros("a\0b\0", 4);
  XFile zeros;
  zeros.WriteString(withZeros);
  zeros.ReadString(out);
  EXPECT_EQ(out, withZeros);
}

TEST(XFile, ShortDataThrowsTheFixedText)
{
  XFile three = FileOf(Bytes({1, 2, 3}));
  EXPECT_EQ(ThrownText([&] { three.ReadU32(); }), kLoadFailed);
  EXPECT_EQ(three.readPos, 0u);
  // Neither a failed fixed-width read nor its exception may move readPos or touch the target.
  uint32_t raw = 0;
  EXPECT_EQ(ThrownText([&] { XFile::ReadRaw4(three, raw); }), kLoadFailed);
  EXPECT_EQ(raw, 0u);

  XFile four = FileOf(Bytes({1, 0, 0, 0}));
  EXPECT_EQ(XFile::ReadU32(four), 1u);
  EXPECT_EQ(four.readPos, 4u);
  EXPECT_EQ(ThrownText([&] { four.ReadU8(); }), kLoadFailed);

  // The length says five bytes and two follow. The length itself was read before the check, so
  // readPos ends at 1, not 0.
  XFile shortString = FileOf(Bytes({0x05, 'a', 'b'}));
  std::string out = "keep";
  EXPECT_EQ(ThrownText([&] { shortString.ReadString(out); }), kLoadFailed);
  EXPECT_EQ(out, "keep");
  EXPECT_EQ(shortString.readPos, 1u) << "the length byte stays consumed";

  // The long-form mark is consumed, then its four-byte length finds only two bytes.
  XFile shortLong = FileOf(Bytes({0xFF, 0x01, 0x00}));
  EXPECT_EQ(ThrownText([&] { shortLong.ReadString(out); }), kLoadFailed);
  EXPECT_EQ(shortLong.readPos, 1u);

  // With readPos behind the end, an unsigned 2 - 10 would wrap to a huge count; Remaining() must
  // give 0.
  XFile past = FileOf(Bytes({1, 2}));
  past.readPos = 10;
  EXPECT_EQ(ThrownText([&] { past.ReadU8(); }), kLoadFailed);
  EXPECT_EQ(past.Remaining(), 0u);
}

TEST(XFile, StringListsAndByteBlocks)
{
  XFile file;
  // A four-byte count, then each string in its own length form: 4 + 2 + 1 + 4 = 11 bytes.
  file.SaveStringVector({"a", "", "ccc"});
  EXPECT_EQ(file.data, Bytes({3, 0, 0, 0, 1, 'a', 0, 3, 'c', 'c', 'c'}));
  // The target starts longer than the stored list, so loading must also drop elements.
  std::vector<std::string> list = {"x", "y", "z", "w"};
  file.LoadStringVector(list);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "ccc"}));

  XFile two = FileOf(Bytes({2, 0, 0, 0, 1, 'p', 1, 'q'}));
  list = {"1", "2", "3"};
  XFile::LoadStringVector(two, list);
  EXPECT_EQ(list, (std::vector<std::string>{"p", "q"}));

  XFile none = FileOf(Bytes({0, 0, 0, 0}));
  none.LoadStringVector(list);
  EXPECT_TRUE(list.empty());

  // A forged count is refused before the vector is sized.
  XFile forged = FileOf(Bytes({0xFF, 0xFF, 0xFF, 0xFF, 1, 'a'}));
  list = {"kept"};
  EXPECT_EQ(ThrownText([&] { forged.LoadStringVector(list); }), kLoadFailed);
  EXPECT_EQ(list, std::vector<std::string>{"kept"});

  XFile block;
  ASSERT_TRUE(block.WriteBytes(std::string_view("\x00\x01\x02", 3)));
  EXPECT_EQ(block.data, Bytes({3, 0, 0, 0, 0, 1, 2}));
  std::string bytes;
  block.ReadBytes(bytes);
  EXPECT_EQ(bytes, std::string("\x00\x01\x02", 3));
  // The size reads as 0xF0000000, about 4 billion bytes, with two bytes behind it.
  XFile forgedBlock = FileOf(Bytes({0x00, 0x00, 0x00, 0xF0, 1, 2}));
  bytes = "kept";
  EXPECT_EQ(ThrownText([&] { forgedBlock.ReadBytes(bytes); }), kLoadFailed);
  EXPECT_EQ(bytes, "kept");
}

TEST(XFile, FixedWidthPatchesAndRecordHeaders)
{
  XFile file;
  file.WriteRaw4(1.5f);
  file.WriteRaw8(int64_t{-2});
  file.WriteU16(0xBEEF);
  file.WriteRaw1(uint8_t{7});
  EXPECT_EQ(file.data.size(), 15u);
  float f = 0;
  int64_t i = 0;
  file.ReadRaw4(f);
  XFile::ReadRaw8(file, i);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(i, -2);
  EXPECT_EQ(XFile::ReadU16(file), 0xBEEF);
  // The fields sit at offsets 0, 4, 12 and 14, so this slice is the U16, low byte first, and the
  // single byte.
  EXPECT_EQ(file.data.substr(12, 3), Bytes({0xEF, 0xBE, 0x07}));

  file.PatchU32(0, 0x04030201);
  EXPECT_EQ(file.data.substr(0, 4), Bytes({1, 2, 3, 4}));
  const std::string before = file.data;
  // A patch that does not fit wholly inside data is dropped without a throw: offset 12 of 15
  // leaves three bytes for four, offset 14 one for two. With the largest offset, adding the width
  // would wrap round to 1, so a plain sum cannot be the bounds check.
  file.PatchU32(file.data.size() - 3, 0xFFFFFFFF);
  file.PatchU16(file.data.size() - 1, 0xFFFF);
  file.PatchU16(~uint64_t{0}, 0xFFFF);
  EXPECT_EQ(file.data, before);

  XFile rec;
  rec.SaveTypeVer(127, 1);
  rec.SaveTypeVer(127, 0);
  rec.SaveTypeVer(127, 2);
  rec.SaveTypeVer(600, 1);
  EXPECT_EQ(rec.data.substr(0, 4), Bytes({0x7F, 0, 1, 0}));
  // A record header is two 16-bit numbers, type then version. Loading returns the stored version
  // and accepts one up to the given version, so 1 and 0 pass and 2 throws.
  EXPECT_EQ(rec.LoadTypeVer(127, 1), 1);
  EXPECT_EQ(rec.LoadTypeVer(127, 1), 0);
  EXPECT_EQ(ThrownText([&] { rec.LoadTypeVer(127, 1); }), "XFile: LoadTypeVer: Serializable version mismatch.");
  // The failed version check did not rewind, so this call meets the next header, type 600.
  EXPECT_EQ(ThrownText([&] { rec.LoadTypeVer(127, 1); }), "XFile: LoadTypeVer: Serializable type mismatch.");
}

TEST(XFile, Headers)
{
  // Three fixed bytes, a version of 0 or 1, and at least eight bytes in all.
  EXPECT_TRUE(XFile::IsXFileData(Bytes({0xFF, 0xC7, 0xFF, 0x01, 0, 0, 0, 0})));
  EXPECT_TRUE(XFile::IsXFileData(Bytes({0xFF, 0xC7, 0xFF, 0x00, 0, 0, 0, 0})));
  EXPECT_FALSE(XFile::IsXFileData(Bytes({0xFF, 0xC7, 0xFF, 0x02, 0, 0, 0, 0})));
  EXPECT_FALSE(XFile::IsXFileData(Bytes({0xFF, 0xC7, 0xFF, 0x01, 0, 0, 0})));

  // Data too short to hold a header counts as bare content: success, with nothing skipped.
  XFile shortData = FileOf(Bytes({1, 2, 3}));
  EXPECT_TRUE(shortData.ReadHeader());
  EXPECT_EQ(shortData.readPos, 0u);
  XFile bad = FileOf(Bytes({0xFF, 0xC7, 0xFF, 0x02, 0, 0, 0, 0}));
  EXPECT_FALSE(bad.ReadHeader());
  EXPECT_TRUE(bad.data.empty());
}

// Gives each test an empty-handed start in a temporary folder named by process id, so test
// processes running side by side do not share files.
class XFileFiles : public ::testing::Test
{
protected:
  void SetUp() override
  {
    mDir = std::filesystem::temp_directory_path() / ("ke_core_xfile_" + std::to_string(::getpid()));
    std::filesystem::create_directories(mDir);
  }
  void TearDown() override { std::filesystem::remove_all(mDir); }
  std::string Path(const char* name) const { return (mDir / name).string(); }
  // The temporary stream closes at the end of the statement, so the bytes are on file before a
  // test loads them.
  void Write(const char* name, const std::string& bytes) { std::ofstream(Path(name), std::ios::binary) << bytes; }
  std::string Read(const char* name)
  {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path mDir;
};

TEST_F(XFileFiles, LoadChecksTheHeader)
{
  // The header stays in data and only readPos skips it, hence position 4 with the full size. Seven
  // bytes load as bare content, while eight without a valid header are refused and leave the
  // buffer empty.
  const struct { const char* name; std::string bytes; bool ok; uint64_t readPos; size_t size; } cases[] = {
      {"seven", Bytes({9, 9, 9, 9, 9, 9, 9}), true, 0, 7},
      {"v1", Bytes({0xFF, 0xC7, 0xFF, 0x01, 5, 6, 7, 8}), true, 4, 8},
      {"v0", Bytes({0xFF, 0xC7, 0xFF, 0x00, 5, 6, 7, 8, 9}), true, 4, 9},
      {"v2", Bytes({0xFF, 0xC7, 0xFF, 0x02, 5, 6, 7, 8}), false, 0, 0},
      {"junk", Bytes({1, 2, 3, 4, 5, 6, 7, 8}), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.name, c.bytes);
    XFile file;
    // A stale position, which loading must reset on success and on failure.
    file.readPos = 3;
    EXPECT_EQ(XFile::LoadFromFile(file, Path(c.name)), c.ok);
    EXPECT_EQ(file.readPos, c.readPos);
    EXPECT_EQ(file.data.size(), c.size);
  }
  XFile missing = FileOf("stale");
  EXPECT_FALSE(missing.LoadFromFile(Path("none")));
  EXPECT_TRUE(missing.data.empty());
}

TEST_F(XFileFiles, SavesWriteTheHeaderThenTheBody)
{
  XFile file;
  file.WriteString("body");
  ASSERT_TRUE(XFile::SaveToFileAtomic(file, Path("a.bin")));
  EXPECT_EQ(Read("a.bin"), Bytes({0xFF, 0xC7, 0xFF, 0x01, 4, 'b', 'o', 'd', 'y'}));
  ASSERT_TRUE(file.SaveToFile(Path("p.bin")));
  EXPECT_EQ(Read("p.bin"), Read("a.bin"));

  XFile back;
  ASSERT_TRUE(back.LoadFromFile(Path("a.bin")));
  std::string text;
  back.ReadString(text);
  EXPECT_EQ(text, "body");

  // A save that cannot be written reports it and leaves the file in the way untouched.
  EXPECT_FALSE(XFile::SaveToFileAtomic("new", Path("a.bin/x.bin")));
  // a.bin is a regular file, so nothing can be created below it, even by root.
  EXPECT_EQ(Read("a.bin"), Bytes({0xFF, 0xC7, 0xFF, 0x01, 4, 'b', 'o', 'd', 'y'}));
}

TEST(XFile, ZstdRoundTripAndRefusals)
{
  std::string source;
  for (int i = 0; i < 200000; ++i) source += static_cast<char>('a' + i % 7);
  XFile packed;
  ASSERT_TRUE(XFile::CompressZstd(source, packed, 3));
  EXPECT_LT(packed.data.size(), source.size() / 10);
  XFile unpacked;
  ASSERT_TRUE(XFile::DecompressZstd(packed.data, unpacked));
  EXPECT_EQ(unpacked.data, source);

  // Empty input maps to empty output in both directions, with no frame made, and the old content
  // must go.
  XFile empty = FileOf("x");
  EXPECT_TRUE(XFile::CompressZstd("", empty, 3));
  EXPECT_TRUE(empty.data.empty());
  EXPECT_TRUE(XFile::DecompressZstd("", empty));

  // One byte in, one byte out: the smallest frame.
  ASSERT_TRUE(XFile::CompressZstd("z", packed, 1));
  ASSERT_TRUE(XFile::DecompressZstd(packed.data, unpacked));
  EXPECT_EQ(unpacked.data, "z");

  // A frame that does not record its size.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  std::string frame(ZSTD_compressBound(source.size()), '\0');
  ZSTD_inBuffer in{source.data(), source.size(), 0};
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  // 0 means the frame is complete; the buffer of ZSTD_compressBound size lets one call finish it.
  ASSERT_EQ(ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(cctx);
  frame.resize(out.pos);
  unpacked = FileOf("stale");
  // The frame is valid zstd, yet it is refused because its unpacked size cannot be read from it.
  EXPECT_FALSE(XFile::DecompressZstd(frame, unpacked));
  EXPECT_TRUE(unpacked.data.empty());

  // A truncated frame and bytes that are no frame.
  ASSERT_TRUE(XFile::CompressZstd(source, packed, 3));
  EXPECT_FALSE(XFile::DecompressZstd(std::string_view(packed.data).substr(0, packed.data.size() / 2), unpacked));
  EXPECT_TRUE(unpacked.data.empty());
  EXPECT_FALSE(XFile::DecompressZstd("not a frame", unpacked));
}

} // namespace
