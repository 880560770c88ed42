/*
 * Checks the one-call LZMA wrapper by round trips, by damaged input and by a second decoder. The
 * tests build repeatable data with SampleStream and pack it with Compress, which keeps the
 * property bytes apart from the stream as the decoder expects them. Output buffers in the decoding
 * tests are larger than the size passed in, so writes past the end show up as changed 0xEE bytes.
 */
#include "LzmaOneCall.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <random>
#include <vector>
#include <unistd.h>

namespace {

// The numeric values of the SDK's SZ_ result codes, written out because the wrapper's header does
// not bring in the SDK's.
constexpr int kOk = 0, kErrorData = 1, kErrorUnsupported = 4, kErrorInputEof = 6, kErrorOutputEof = 7;

// Masks as a scene file holds them: many repeats of a few patterns, some noise.
std::vector<unsigned char> SampleStream(size_t size)
{
  // The fixed seed makes each run compress the same bytes.
  std::mt19937 rng(38);
  std::vector<unsigned char> out(size);
  // Works in blocks of 64 bytes: bytes 0 to 63 are noise, 64 to 447 repeat one pattern, and 448
  // starts the next noise block. As 13 is odd, (i * 13) % 64 takes each value from 0 to 63 once
  // per block.
  for (size_t i = 0; i < size; ++i)
    out[i] = (i / 64) % 7 == 0 ? static_cast<unsigned char>(rng()) : static_cast<unsigned char>((i * 13) % 64);
  return out;
}

struct Packed
{
  std::vector<unsigned char> data;
  unsigned char props[KE_LZMA_PROPS_SIZE];
};

Packed Compress(const std::vector<unsigned char>& src, int level = 5)
{
  Packed p;
  // Leaves room for data that grows: 4096 bytes get 4096 + 1365 + 128 = 5589, and empty input
  // still gets 128 for the bytes the encoder emits anyway.
  p.data.resize(src.size() + src.size() / 3 + 128);
  size_t len = p.data.size(), propsSize = KE_LZMA_PROPS_SIZE;
  // EXPECT rather than ASSERT, since ASSERT returns without a value and this function must return
  // one.
  EXPECT_EQ(LzmaCompress(p.data.data(), &len, src.data(), src.size(), p.props, &propsSize, level, 1 << 20, 3, 0, 2,
                         32, 4),
            kOk);
  EXPECT_EQ(propsSize, size_t(KE_LZMA_PROPS_SIZE));
  p.data.resize(len);
  return p;
}

TEST(LzmaOneCall, RoundTripsAtEveryLevelAndSize)
{
  for (size_t size : {size_t(0), size_t(1), size_t(534), size_t(1) << 18}) {
    const std::vector<unsigned char> src = SampleStream(size);
    for (int level : {0, 5, 9}) {
      SCOPED_TRACE(testing::Message() << size << " bytes, level " << level);
      const Packed p = Compress(src, level);
      // Only the large sample has a predictable ratio: 586 of its 4096 blocks are noise, about 37
      // KB of 256 KB, so less than half must remain.
      if (size == (size_t(1) << 18)) {
        EXPECT_LT(p.data.size(), src.size() / 2);
      }
      std::vector<unsigned char> out(size + 1, 0xEE);
      size_t outLen = size, inLen = p.data.size();
      ASSERT_EQ(LzmaUncompress(out.data(), &outLen, p.data.data(), &inLen, p.props, KE_LZMA_PROPS_SIZE), kOk);
      EXPECT_EQ(outLen, size);
      EXPECT_TRUE(std::equal(src.begin(), src.end(), out.begin()));
      EXPECT_EQ(out[size], 0xEE) << "nothing written past the stated size";
    }
  }
}

TEST(LzmaOneCall, HostileInputFailsWithinItsBuffers)
{
  const std::vector<unsigned char> src = SampleStream(4096);
  const Packed good = Compress(src);

  struct Case
  {
    const char* what;
    size_t keep;        // bytes of the stream handed over
    int flipAt;         // byte to corrupt, -1 none
    unsigned char prop0; // first property byte
    size_t propsSize;
    int expected;       // -1: any failure
  };
  // Each row spoils one thing. The first property byte is (pb * 5 + lp) * 9 + lc with a maximum of
  // 224, so 225 is the first invalid value. A valid stream starts with a zero byte, which the flip
  // turns into 0xA5.
  const Case kCases[] = {
    {"truncated to half", good.data.size() / 2, -1, good.props[0], 5, kErrorInputEof},
    {"no stream", 0, -1, good.props[0], 5, kErrorInputEof},
    {"lc/lp/pb out of range", good.data.size(), -1, 9 * 5 * 5, 5, kErrorUnsupported},
    {"short properties", good.data.size(), -1, good.props[0], 4, kErrorUnsupported},
    {"first byte not zero", good.data.size(), 0, good.props[0], 5, kErrorData},
    {"corrupt middle", good.data.size(), int(good.data.size() / 3), good.props[0], 5, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> in(good.data.begin(), good.data.begin() + c.keep);
    if (c.flipAt >= 0) in[c.flipAt] ^= 0xA5;
    unsigned char props[KE_LZMA_PROPS_SIZE];
    std::copy(good.props, good.props + KE_LZMA_PROPS_SIZE, props);
    props[0] = c.prop0;
    std::vector<unsigned char> out(src.size() + 16, 0xEE);
    size_t outLen = src.size(), inLen = in.size();
    const int res = LzmaUncompress(out.data(), &outLen, in.data(), &inLen, props, c.propsSize);
    if (c.expected >= 0) {
      EXPECT_EQ(res, c.expected);
    } else if (res == kOk) {
      // Raw LZMA carries no checksum, so a corrupt stream may decode without an error; the output
      // must then differ from the source.
      EXPECT_FALSE(std::equal(src.begin(), src.end(), out.begin()));
    }
    EXPECT_LE(outLen, src.size());
    EXPECT_LE(inLen, in.size());
    for (size_t i = src.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE);
  }

  // An encoder out of room says so rather than writing past its buffer.
  std::vector<unsigned char> small(16);
  size_t len = small.size(), propsSize = KE_LZMA_PROPS_SIZE;
  unsigned char props[KE_LZMA_PROPS_SIZE];
  EXPECT_EQ(LzmaCompress(small.data(), &len, src.data(), src.size(), props, &propsSize, 5, 0, -1, -1, -1, -1, 1),
            kErrorOutputEof);
}

} // namespace

namespace {

// The "ENC" payload decodes with an independent raw LZMA1 decoder (Python's
// liblzma binding) given only the property bytes.
TEST(LzmaOneCall, IndependentDecoderReadsOurStream)
{
  const std::vector<unsigned char> src = SampleStream(100000);
  const Packed p = Compress(src, 1);
  const std::string dir = testing::TempDir();
  // Per-process names: suites of several trees may run this test at the same time.
  const std::string tag = std::to_string(::getpid());
  const std::string in = dir + "ke_lzma_payload_" + tag + ".bin", out = dir + "ke_lzma_decoded_" + tag + ".bin";
  {
    FILE* f = std::fopen(in.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The script relies on this layout: 5 property bytes first, then the stream.
    std::fwrite(p.props, 1, KE_LZMA_PROPS_SIZE, f);
    std::fwrite(p.data.data(), 1, p.data.size(), f);
    std::fclose(f);
  }
  // Compress's settings give the property byte (2 * 5 + 0) * 9 + 3 = 93, which the script splits
  // back into lc 3, lp 0 and pb 2.
  const std::string script =
    "import lzma,struct,sys\n"
    "b=open(sys.argv[1],'rb').read()\n"
    "d=b[0]; lc=d%9; d//=9; lp=d%5; pb=d//5; dic=struct.unpack('<I',b[1:5])[0]\n"
    "z=lzma.LZMADecompressor(lzma.FORMAT_RAW,filters=[{'id':lzma.FILTER_LZMA1,'lc':lc,'lp':lp,'pb':pb,"
    "'dict_size':dic}])\n"
    "open(sys.argv[2],'wb').write(z.decompress(b[5:]))\n";
  // The quoted PYEOF keeps the shell from expanding anything in the script.
  ASSERT_EQ(std::system(("python3 - " + in + " " + out + " <<'PYEOF'\n" + script + "PYEOF\n").c_str()), 0);
  FILE* f = std::fopen(out.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // The spare byte lets an overlong result show up as a size mismatch.
  std::vector<unsigned char> decoded(src.size() + 1);
  decoded.resize(std::fread(decoded.data(), 1, decoded.size(), f));
  std::fclose(f);
  std::remove(in.c_str());
  std::remove(out.c_str());
  EXPECT_EQ(decoded, src);
}

} // namespace
