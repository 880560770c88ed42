// Whole-file sound decoding (ke::audio::DecodeToMono): the first byte picks MP3 (odd) or
// Ogg Vorbis (even), the rest is the file. Any bytes either fail with a message or give a
// first-channel buffer with a positive rate and channel count.
#include "FuzzCommon.h"

#include "AudioOpenAL.h"

#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0) return 0;
  const bool mp3 = (data[0] & 1) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  ke::audio::MonoSound sound;
  std::string message;
  if (ke::audio::DecodeToMono(bytes, mp3, mp3 ? "fuzz.mp3" : "fuzz.ogg", sound, &message)) {
    ke::fuzz::Require(sound.rate > 0 && sound.channels > 0, "a decoded sound has a rate and channels");
    ke::fuzz::Require(!sound.samples.empty(), "a decoded sound has samples");
  } else {
    ke::fuzz::Require(!message.empty(), "a failed decode says why");
  }
  return 0;
}
