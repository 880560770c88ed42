// MP3 over libmpg123: the whole-buffer decode and the seekable stream agree on the
// tone, and bad bytes give a code instead of samples.
#include "AudioTestUtil.h"

#include "Mp3Decoder.h"

namespace ke::audio::test {
namespace {

TEST(Mp3Decoder, StreamReadsSeeksAndMatchesTheWholeDecode)
{
  const std::string bytes = ReadTone("mono-44100-half.mp3");
  const Mp3Decoded whole = Mp3DecodeBuffer(bytes);
  ASSERT_EQ(whole.code, 0);
  EXPECT_EQ(whole.channels, 1);
  EXPECT_EQ(whole.rate, 44100);
  // The encoder's delay and padding may lengthen the half second a little.
  EXPECT_NEAR(double(whole.samples.size()) / 44100.0, 0.5, 0.06);

  Mp3Stream stream;
  ASSERT_EQ(stream.Open(bytes), 0);
  EXPECT_EQ(stream.GetChannels(), 1);
  EXPECT_EQ(stream.GetRate(), 44100);
  EXPECT_NEAR(double(stream.GetTotalSamples()), double(whole.samples.size()), 2304.0);

  std::vector<int16_t> all(stream.GetTotalSamples() + 4096);
  const size_t read = stream.Read(all.data(), all.size());
  EXPECT_NEAR(double(read), double(stream.GetTotalSamples()), 1152.0);
  EXPECT_EQ(stream.Read(all.data(), 16), 0u);

  // Seeking back lands on the same samples as reading from the start.
  ASSERT_TRUE(stream.SeekToSample(10000));
  std::vector<int16_t> part(256);
  ASSERT_EQ(stream.Read(part.data(), part.size()), part.size());
  EXPECT_EQ(part, std::vector<int16_t>(all.begin() + 10000, all.begin() + 10256));
}

TEST(Mp3Decoder, BadBytesGiveACode)
{
  for (const std::string& bytes : {std::string(), std::string(500, '\0'), std::string("ID3")}) {
    EXPECT_NE(Mp3DecodeBuffer(bytes).code, 0);
    Mp3Stream stream;
    EXPECT_NE(stream.Open(bytes), 0);
    EXPECT_FALSE(stream.IsOpen());
    int16_t sample = 0;
    EXPECT_EQ(stream.Read(&sample, 1), 0u);
  }
}

} // namespace
} // namespace ke::audio::test
