// MP3 decoding over libmpg123: a whole file in memory to 16-bit interleaved samples.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace ke::audio {

struct Mp3Decoded
{
  std::vector<int16_t> samples; // interleaved, all channels
  int channels = 0;
  int rate = 0;
  int code = 0; // 0, or the decoder's error code
};

Mp3Decoded Mp3DecodeBuffer(std::string_view bytes);

} // namespace ke::audio
