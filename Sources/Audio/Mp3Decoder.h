// MP3 decoding over libmpg123: a whole file in memory to 16-bit interleaved samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

struct mpg123_handle_struct;

namespace ke::audio {

struct Mp3Decoded
{
  std::vector<int16_t> samples; // interleaved, all channels
  int channels = 0;
  int rate = 0;
  int code = 0; // 0, or the decoder's error code
  bool stopped = false; // the check ended the decode part-way
};

// Asked between pieces of a decode with the frames (per channel) decoded so far and the
// rate; false ends the decode there.
using Mp3DecodeCheck = std::function<bool(int64_t frames, int rate)>;

Mp3Decoded Mp3DecodeBuffer(std::string_view bytes, const Mp3DecodeCheck& keepGoing = {});

// A seekable MP3 stream over bytes the caller keeps alive while the stream is open.
class Mp3Stream
{
public:
  Mp3Stream() = default;
  ~Mp3Stream();
  Mp3Stream(const Mp3Stream&) = delete;
  Mp3Stream& operator=(const Mp3Stream&) = delete;

  // 0 on success, else the decoder's error code (the stream stays closed).
  int Open(std::string_view bytes);
  bool IsOpen() const { return mHandle != nullptr; }
  int GetChannels() const { return mChannels; }
  int GetRate() const { return mRate; }
  // Reads up to `count` interleaved samples; the number read (0 at the end or on error).
  size_t Read(int16_t* out, size_t count);
  // Seeks to interleaved sample `sample` (all channels counted); false on error.
  bool SeekToSample(uint64_t sample);
  // Total interleaved samples (all channels), 0 when unknown.
  uint64_t GetTotalSamples() const { return mTotalSamples; }

private:
  ::mpg123_handle_struct* mHandle = nullptr;
  std::string_view mBytes;
  size_t mPos = 0;
  int mChannels = 0;
  int mRate = 0;
  uint64_t mTotalSamples = 0;

  friend struct Mp3StreamIo;
};

} // namespace ke::audio
