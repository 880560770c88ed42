#include "Mp3Decoder.h"

#include <mpg123.h>

#include <cstring>
#include <mutex>

namespace ke::audio {

namespace {

void InitOnce()
{
  // Deprecated as a no-op in newer releases, still required by older ones.
  static std::once_flag once;
  std::call_once(once, [] {
#if MPG123_API_VERSION < 46
    mpg123_init();
#endif
  });
}

} // namespace

Mp3Decoded Mp3DecodeBuffer(std::string_view bytes)
{
  Mp3Decoded out;
  InitOnce();
  int err = MPG123_OK;
  mpg123_handle* h = mpg123_new(nullptr, &err);
  if (!h) {
    out.code = err ? err : MPG123_ERR;
    return out;
  }
  mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
  mpg123_format_none(h);
  const long* rates = nullptr;
  size_t rateCount = 0;
  mpg123_rates(&rates, &rateCount);
  for (size_t i = 0; i < rateCount; ++i) mpg123_format(h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  if ((err = mpg123_open_feed(h)) != MPG123_OK) {
    out.code = err;
    mpg123_delete(h);
    return out;
  }
  std::vector<unsigned char> chunk(16384);
  size_t done = 0;
  int result = mpg123_decode(h, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                             chunk.data(), chunk.size(), &done);
  for (;;) {
    if (result == MPG123_NEW_FORMAT) {
      long rate = 0;
      int channels = 0, encoding = 0;
      mpg123_getformat(h, &rate, &channels, &encoding);
      // A stream that changes format mid-way keeps the first one: mixing rates into one
      // buffer would only garble it.
      if (out.rate == 0) {
        out.rate = static_cast<int>(rate);
        out.channels = channels;
      }
    }
    const size_t have = out.samples.size();
    out.samples.resize(have + done / 2);
    if (done) std::memcpy(out.samples.data() + have, chunk.data(), (done / 2) * 2);
    if (result == MPG123_NEED_MORE || result == MPG123_DONE) break;
    if (result != MPG123_OK && result != MPG123_NEW_FORMAT) {
      out.code = result;
      break;
    }
    result = mpg123_decode(h, nullptr, 0, chunk.data(), chunk.size(), &done);
  }
  mpg123_delete(h);
  if (out.code == 0 && out.samples.empty() && out.rate == 0) out.code = MPG123_ERR;
  return out;
}

} // namespace ke::audio
