/*
 * Checks the KM scene encoding at byte level: tags, packed positions, packed elements, block
 * headers, name lengths and zstd frames. Elements are built by SampleElement, written into a local
 * buffer, then read back both through a memory stream and in place, and the two results are
 * compared with each other and with the input. Refusals are checked by return value and, in most
 * cases, by the last captured log line, so a LogCapture has to exist before the call it observes.
 * The tests share no mutable state and can run in any order.
 */
#include "Core/Tests/LogCapture.h"
#include "KmSceneFormat.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <vector>

using namespace ke::database;

namespace {

// The record stream from memory.
class BufferSource final : public IKmRecordSource
{
public:
  explicit BufferSource(std::vector<uint8_t> bytes) : mBytes(std::move(bytes)) {}
  int32_t Read(void* destination, uint64_t size) override
  {
    // mPos never passes the end, so the subtraction cannot wrap, and a huge size cannot overflow
    // as mPos + size could. A refused read copies nothing and leaves the position where it was.
    if (size > mBytes.size() - mPos) return -1;
    std::memcpy(destination, mBytes.data() + mPos, size);
    mPos += size;
    return 0;
  }
  // Zero after a successful parse proves that the reader took exactly the bytes it was given.
  size_t Left() const { return mBytes.size() - mPos; }

private:
  std::vector<uint8_t> mBytes;
  size_t mPos = 0;
};

// Looks at the newest line only, so the expected message must be the last one logged. An empty log
// gives false instead of reaching back().
bool LastLogHas(const ke::test::LogCapture& log, const std::string& text)
{
  return !log.Lines().empty() && log.Lines().back().text.find(text) != std::string::npos;
}

TEST(KmSceneFormat, TagsAreTheirBytesInOrder)
{
  struct Case
  {
    uint32_t tag;
    const char bytes[5];
  };
  static const Case kCases[] = {
    {kKmScene.first, "KMSC"}, {kKmVoxelManager.first, "KMVM"}, {kKmLayerManager.first, "VLMA"},
    {kKmLayer.first, "VLAY"}, {kKmLod.first, "KMVL"},          {kKmEndScene, "FIL<"},
    {kKmEndLod, "VLO<"},      {kKmBlockRaw, "NOEN"},           {kKmBlockZstd, "ENC1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes);
    // Compares the integer as it lies in memory, so the first character must be at the lowest
    // address: on a little-endian machine "KMSC" is 0x43534D4B. The terminating zero in bytes is
    // left out.
    EXPECT_EQ(std::memcmp(&c.tag, c.bytes, 4), 0);
  }
  // These tags are padded with zero bytes, so they are spelled out as arrays.
  const uint8_t enc[4] = {'E', 'N', 'C', 0}, ene[4] = {'E', 'N', 'E', 0}, n[4] = {'N', 0, 0, 0};
  EXPECT_EQ(std::memcmp(&kKmBlockLzma, enc, 4), 0);
  EXPECT_EQ(std::memcmp(&kKmScene.second, ene, 4), 0);
  EXPECT_EQ(std::memcmp(&kKmLayerManager.second, n, 4), 0);
  EXPECT_EQ(KmBlockEncodingOf(kKmBlockRaw), KmBlockEncoding::Raw);
  EXPECT_EQ(KmBlockEncodingOf(kKmBlockLzma), KmBlockEncoding::Lzma);
  EXPECT_EQ(KmBlockEncodingOf(kKmBlockZstd), KmBlockEncoding::Zstd);
  // A tag that is no block tag maps to None, which KmCheckBlockHeader refuses below.
  EXPECT_EQ(KmBlockEncodingOf(kKmEndScene), KmBlockEncoding::None);
}

TEST(KmSceneFormat, PackedPositions)
{
  struct Case
  {
    int32_t x, y, z;
    uint64_t packed;
  };
  // Each coordinate is a 21-bit two's complement field: x from bit 0, y from bit 21, z from bit
  // 42. So -1 is stored as 0x1FFFFF, -2 as 0x1FFFFE, and the lowest value, -(1 << 20), as
  // 0x100000.
  static const Case kCases[] = {
    {-1, 0, 2, 0x1FFFFFull | 2ull << 42},
    {0, 0, 0, 0},
    {-(1 << 20), (1 << 20) - 1, -1, 0x100000ull | 0xFFFFFull << 21 | 0x1FFFFFull << 42},
    {1, -2, 3, 1ull | 0x1FFFFEull << 21 | 3ull << 42},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << "," << c.z);
    EXPECT_EQ(KmPackBtPosition(c.x, c.y, c.z), c.packed);
    // Three 21-bit fields end at bit 62. A negative z whose sign bits were not masked off would
    // spill into bit 63.
    EXPECT_EQ(KmPackBtPosition(c.x, c.y, c.z) >> 63, 0u);
    int32_t x, y, z;
    // Unpacking has to extend the sign: 0x1FFFFF must come back as -1, not 2097151.
    KmUnpackBtPosition(c.packed, x, y, z);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(z, c.z);
  }
}

// Fills all eight children with a template index, a mask and flags, whatever states says; the two
// state bits per child choose which of them get written. The values differ from child to child, so
// swapped children show up in the comparisons.
KmPackedElement SampleElement(uint16_t states)
{
  KmPackedElement e;
  e.x = -2, e.y = 4, e.z = 1048574;
  e.states = states;
  for (int c = 0; c < 8; ++c) {
    e.templateIndex[c] = 100 + c;
    std::memset(e.masks[c], 0x10 + c, 64);
    e.flags[c] = uint8_t(0xF0 + c);
  }
  return e;
}

TEST(KmSceneFormat, PackedElementLayoutAndRoundTrip)
{
  uint8_t out[kKmPackedElementMaxSize];
  // States 0x0009: child 0 by template (u32), child 1 as a mask, in that order.
  const uint32_t n = KmWritePackedElement(SampleElement(0x0009), false, out);
  // A 4-byte prefix, 8 bytes of position, 2 of states, then 4 for the template index and 64 for
  // the mask: 82 in all. States therefore start at offset 12, the index at 14 and the mask at 18.
  ASSERT_EQ(n, 4u + 8 + 2 + 4 + 64);
  EXPECT_EQ(out[0], 10);
  EXPECT_EQ(out[12], 0x09);
  EXPECT_EQ(out[14], 100);
  EXPECT_EQ(out[18], 0x11);

  // Every child a mask with flags is the largest element there is.
  EXPECT_EQ(KmWritePackedElement(SampleElement(0xAAAA), true, out), kKmPackedElementMaxSize);

  // Two bits per child, lowest pair first. 0xAAAA is all masks, 0x5555 all templates, and 0x9A61
  // mixes them: children 0 to 7 have states 1, 0, 2, 1, 2, 2, 1, 2.
  for (uint16_t states : {uint16_t(0x0009), uint16_t(0xAAAA), uint16_t(0x5555), uint16_t(0x9A61)}) {
    for (bool withFlags : {false, true}) {
      SCOPED_TRACE(testing::Message() << states << (withFlags ? " with flags" : ""));
      const KmPackedElement in = SampleElement(states);
      const uint32_t size = KmWritePackedElement(in, withFlags, out);
      // The readers start after the 4-byte prefix, which the writer counts in its returned size;
      // hence out + 4 here and size - 4 below.
      BufferSource src(std::vector<uint8_t>(out + 4, out + size));
      KmPackedElement back;
      ASSERT_EQ(KmReadPackedElement(src, withFlags, back), 0);
      EXPECT_EQ(src.Left(), 0u);
      // Read in place, the same element in the same bytes.
      KmPackedElementView view;
      ASSERT_EQ(KmPackedElementSize(states, withFlags), size - 4);
      // Returns the number of bytes taken, unlike KmReadPackedElement, which returns 0 on success.
      ASSERT_EQ(KmParsePackedElement(out + 4, withFlags, view), int32_t(size - 4));
      EXPECT_EQ(std::vector<int32_t>({view.x, view.y, view.z}), std::vector<int32_t>({back.x, back.y, back.z}));
      for (int c = 0; c < 8; ++c) {
        // Only fields selected by the state are compared, since the others have no bytes in the
        // record.
        const uint32_t state = in.ChildState(c);
        if (state == 1) { EXPECT_EQ(view.templateIndex[c], back.templateIndex[c]); }
        if (state == 2) { EXPECT_EQ(std::memcmp(view.masks[c], back.masks[c], 64), 0); }
        if (withFlags && (state == 1 || state == 2)) { EXPECT_EQ(view.flags[c], back.flags[c]); }
      }
      EXPECT_EQ(back.x, in.x);
      EXPECT_EQ(back.y, in.y);
      EXPECT_EQ(back.z, in.z);
      EXPECT_EQ(back.states, states);
      for (int c = 0; c < 8; ++c) {
        const uint32_t state = in.ChildState(c);
        if (state == 1) {
          EXPECT_EQ(back.templateIndex[c], in.templateIndex[c]);
        }
        if (state == 2) {
          EXPECT_EQ(std::memcmp(back.masks[c], in.masks[c], 64), 0);
        }
        if (withFlags && (state == 1 || state == 2)) {
          EXPECT_EQ(back.flags[c], in.flags[c]);
        }
      }
    }
  }
}

TEST(KmSceneFormat, HostilePackedElementsAreRefused)
{
  uint8_t out[kKmPackedElementMaxSize];
  const uint32_t full = KmWritePackedElement(SampleElement(0x9A61), true, out);
  // Cut short anywhere, the element fails and reads nothing beyond its bytes.
  for (uint32_t keep = 0; keep + 4 < full; ++keep) {
    SCOPED_TRACE(keep);
    // A new capture for each length, so a message from the previous pass cannot satisfy the check.
    ke::test::LogCapture log;
    BufferSource src(std::vector<uint8_t>(out + 4, out + 4 + keep));
    KmPackedElement e;
    EXPECT_EQ(KmReadPackedElement(src, true, e), -1);
    EXPECT_TRUE(LastLogHas(log, "cut short"));
  }

  // State 3 reads no data: only the other children are taken.
  std::vector<uint8_t> skipped = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // Eight zero position bytes, then states 0xFFFF. With flags on, success and nothing left show
  // that state 3 takes no flags either.
  BufferSource skipSrc(skipped);
  KmPackedElement e;
  EXPECT_EQ(KmReadPackedElement(skipSrc, true, e), 0);
  EXPECT_EQ(skipSrc.Left(), 0u);

  // Template indices at and above the dictionary's private-mask base.
  for (uint32_t index : {kKmMaxTemplateIndex + 1, 0xFFFFFFFFu}) {
    SCOPED_TRACE(index);
    KmPackedElement bad = SampleElement(0x0001);
    bad.templateIndex[0] = index;
    const uint32_t size = KmWritePackedElement(bad, false, out);
    BufferSource src(std::vector<uint8_t>(out + 4, out + size));
    ke::test::LogCapture log;
    EXPECT_EQ(KmReadPackedElement(src, false, e), -1);
    EXPECT_TRUE(LastLogHas(log, "above the cap"));
    KmPackedElementView view;
    EXPECT_EQ(KmParsePackedElement(out + 4, false, view), -1);
    EXPECT_TRUE(LastLogHas(log, "above the cap"));
  }
}

TEST(KmSceneFormat, BlockHeadersAndNamesAgainstCapsAndBytesLeft)
{
  constexpr uint64_t kCap = kKmMaxDecodedBlockSize;
  struct Case
  {
    const char* what;
    KmBlockEncoding encoding;
    uint64_t decoded, payload, left;
    int32_t result;
    const char* log;
  };
  // Raw blocks have the cap applied to their payload, compressed ones to their decoded size, and
  // the cap itself is still allowed. An lzma payload needs at least 5 bytes: 5 passes, 4 is
  // refused. Where left is ~0, the bytes-left check cannot fire, so the cap must be what refuses
  // the block.
  static const Case kCases[] = {
    {"empty raw block", KmBlockEncoding::Raw, 0, 0, 0, 0, nullptr},
    {"raw block", KmBlockEncoding::Raw, 0, 100, 100, 0, nullptr},
    {"raw past the end", KmBlockEncoding::Raw, 0, 101, 100, -1, "bytes left in the file"},
    {"raw above the cap", KmBlockEncoding::Raw, 0, kCap + 1, ~0ull, -1, "above the cap"},
    {"lzma block", KmBlockEncoding::Lzma, 1 << 20, 5, 5, 0, nullptr},
    {"lzma at the cap", KmBlockEncoding::Lzma, kCap, 1000, 1000, 0, nullptr},
    {"lzma decoded 0", KmBlockEncoding::Lzma, 0, 10, 10, -1, "decoded size of 0"},
    {"lzma without properties", KmBlockEncoding::Lzma, 10, 4, 10, -1, "has no properties"},
    {"lzma above the cap", KmBlockEncoding::Lzma, kCap + 1, 10, 10, -1, "above the cap"},
    {"zstd huge payload", KmBlockEncoding::Zstd, 10, ~0ull, 1 << 20, -1, "bytes left in the file"},
    {"zstd decoded 0", KmBlockEncoding::Zstd, 0, 10, 10, -1, "decoded size of 0"},
    {"zstd huge decoded", KmBlockEncoding::Zstd, ~0ull, 10, 10, -1, "above the cap"},
    {"not a block", KmBlockEncoding::None, 1, 1, 1, -1, "not a block encoding"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ke::test::LogCapture log;
    EXPECT_EQ(KmCheckBlockHeader({c.encoding, c.decoded, c.payload}, c.left), c.result);
    // Accepted rows have no expected message, and their log is not examined.
    if (c.log) {
      EXPECT_TRUE(LastLogHas(log, c.log));
    }
  }

  struct NameCase
  {
    int32_t length;
    uint64_t left;
    int32_t result;
  };
  // Negative lengths are accepted even with no bytes left. Otherwise the length must fit both
  // limits, each inclusive: 8 of 8 bytes passes, 9 of 8 does not.
  static const NameCase kNames[] = {
    {-1, 0, 0}, {INT32_MIN, 0, 0}, {0, 0, 0}, {8, 8, 0}, {9, 8, -1}, {kKmMaxNameLength, ~0ull, 0},
    {kKmMaxNameLength + 1, ~0ull, -1}, {INT32_MAX, ~0ull, -1},
  };
  for (const NameCase& c : kNames) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(KmCheckNameLength(c.length, c.left), c.result);
  }
}

} // namespace

namespace {

TEST(KmSceneFormat, ZstdFrameStatesTheBlockSize)
{
  std::vector<uint8_t> src(3000, 7), frame(ZSTD_compressBound(src.size()));
  // The buffer starts at the worst-case size and is trimmed to what was written. ZSTD_compress
  // records the source size in the frame header, and the cases below depend on that 3000.
  frame.resize(ZSTD_compress(frame.data(), frame.size(), src.data(), src.size(), 7));
  ASSERT_FALSE(ZSTD_isError(frame.size()));
  struct Case
  {
    const char* what;
    size_t keep;
    uint64_t decoded;
    int32_t result;
    const char* log;
  };
  // Not static, unlike the other tables, because its rows use the size of the frame just made. The
  // sizes must match exactly: a header stating less than the frame is refused just like one
  // stating more.
  const Case kCases[] = {
    {"matching frame", frame.size(), 3000, 0, nullptr},
    {"header says more", frame.size(), 3001, -1, "frame states 3000 bytes, block header 3001"},
    {"header says less", frame.size(), 1, -1, "frame states 3000 bytes, block header 1"},
    {"not a frame", 3, 3000, -1, "not a zstd frame"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> payload(frame.begin(), frame.begin() + c.keep);
    // A keep of 3 also marks the row whose bytes are replaced, so that it tests foreign data, not
    // a shortened real frame.
    if (c.keep == 3) payload = {1, 2, 3};
    ke::test::LogCapture log;
    EXPECT_EQ(KmCheckZstdFrame(payload.data(), payload.size(), c.decoded), c.result);
    if (c.log) {
      EXPECT_TRUE(LastLogHas(log, c.log));
    }
  }
}

} // namespace
