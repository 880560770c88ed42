// The music stream's decode and fill (ke::audio::AudioStream): the first byte picks MP3
// (bit 0) and looping (bit 1), the rest is the file. Any bytes open or fail quietly, and
// every fill stops at its count, also when a looping file has no audio at all. No
// OpenAL context is current here, so the uploads are no-ops.
#include "FuzzCommon.h"

#include "AudioMusicOpenAL.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0) return 0;
  const bool mp3 = (data[0] & 1) != 0;
  const bool loop = (data[0] & 2) != 0;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  ke::audio::AudioStream stream(std::move(bytes), mp3 ? "fuzz.mp3" : "fuzz.ogg");
  const ALuint names[ke::audio::kStreamBufferCount] = {};
  for (int round = 0; round < 3; ++round) {
    const uint32_t filled = stream.FillBuffers(ke::audio::kStreamBufferCount, names, loop);
    ke::fuzz::Require(filled <= uint32_t(ke::audio::kStreamBufferCount), "a fill stays within its buffers");
    if (!stream.HasDecoder()) ke::fuzz::Require(filled == 0, "no decoder fills nothing");
  }
  const float length = stream.GetLength();
  ke::fuzz::Require(length >= 0.0f, "a length is never negative");
  stream.Seek(length / 2);
  stream.FillBuffers(1, names, loop);
  stream.Rewind();
  stream.FillBuffers(1, names, false);
  return 0;
}
