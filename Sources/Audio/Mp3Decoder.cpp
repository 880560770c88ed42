/*
 * Turns MP3 data in memory into interleaved signed 16-bit samples through libmpg123.
 * Mp3DecodeBuffer feeds the whole input at once and returns every sample, while Mp3Stream lets the
 * library pull bytes through callbacks so that a caller can read in pieces and seek. Both accept
 * mono or stereo only. A stream yields nothing until Open has succeeded.
 */
#include "Mp3Decoder.h"

#include <mpg123.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace ke::audio {

namespace {

void InitOnce()
{
  // Deprecated as a no-op in newer releases, still required by older ones.
  static std::once_flag once;
  // When two threads arrive together, one runs the initialiser and the other waits for it to
  // finish.
  std::call_once(once, [] {
#if MPG123_API_VERSION < 46
    mpg123_init();
#endif
  });
}

} // namespace

// The first call hands over all input and later calls pass none, so MPG123_NEED_MORE means the end
// here. After an error, the samples decoded before it are still returned beside the code.
Mp3Decoded Mp3DecodeBuffer(std::string_view bytes, const Mp3DecodeCheck& keepGoing)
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
  // Clears the accepted formats, then allows 16-bit output alone: the byte counts below are halved
  // on that assumption.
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
  // Decode straight into the result's tail: no staging copy.
  constexpr size_t kChunkSamples = 32768;
  // A first guess from the bitrate class of typical files keeps regrowth rare.
  out.samples.reserve(std::min<size_t>(bytes.size() * 12, size_t(64) << 20));
  size_t have = 0;
  auto decode = [&](const unsigned char* in, size_t inSize, size_t& done) {
    // Grows past the samples kept so far; the next call overwrites whatever part of the chunk was
    // not filled. With 2304 samples kept, the size becomes 35072.
    out.samples.resize(have + kChunkSamples);
    return mpg123_decode(h, in, inSize, reinterpret_cast<unsigned char*>(out.samples.data() + have),
                         kChunkSamples * 2, &done);
  };
  size_t done = 0;
  int result = decode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), done);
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
    have += done / 2;
    // The check receives frames, not samples: 88200 stereo samples count as 44100. It waits for a
    // known channel count, which also avoids dividing by zero.
    if (keepGoing && out.channels > 0 && !keepGoing(static_cast<int64_t>(have / static_cast<size_t>(out.channels)), out.rate)) {
      out.stopped = true;
      break;
    }
    if (result == MPG123_NEED_MORE || result == MPG123_DONE) break;
    if (result != MPG123_OK && result != MPG123_NEW_FORMAT) {
      out.code = result;
      break;
    }
    result = decode(nullptr, 0, done);
  }
  out.samples.resize(have);
  mpg123_delete(h);
  // Input in which no format was found can run out without an error, so it is given one here.
  if (out.code == 0 && out.samples.empty() && out.rate == 0) out.code = MPG123_ERR;
  return out;
}

struct Mp3StreamIo
{
  static mpg123_ssize_t Read(void* handle, void* out, size_t count)
  {
    auto* self = static_cast<Mp3Stream*>(handle);
    const size_t left = self->mBytes.size() - self->mPos;
    // A short count at the end, then 0, tells the library that the data is finished.
    const size_t n = count < left ? count : left;
    if (n) std::memcpy(out, self->mBytes.data() + self->mPos, n);
    self->mPos += n;
    return static_cast<mpg123_ssize_t>(n);
  }
  static off_t Seek(void* handle, off_t offset, int whence)
  {
    auto* self = static_cast<Mp3Stream*>(handle);
    const off_t size = static_cast<off_t>(self->mBytes.size());
    off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<off_t>(self->mPos) : size;
    const off_t to = base + offset;
    if (to < 0 || to > size) return -1;
    self->mPos = static_cast<size_t>(to);
    return to;
  }
};

Mp3Stream::~Mp3Stream()
{
  if (mHandle) mpg123_delete(mHandle);
}

int Mp3Stream::Open(std::string_view bytes)
{
  InitOnce();
  if (mHandle) mpg123_delete(mHandle);
  mHandle = nullptr;
  mBytes = bytes;
  mPos = 0;
  int err = MPG123_OK;
  mpg123_handle* h = mpg123_new(nullptr, &err);
  if (!h) return err ? err : MPG123_ERR;
  mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
  mpg123_format_none(h);
  const long* rates = nullptr;
  size_t rateCount = 0;
  mpg123_rates(&rates, &rateCount);
  for (size_t i = 0; i < rateCount; ++i) mpg123_format(h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  long rate = 0;
  int channels = 0, encoding = 0;
  // Opening already reads through the callbacks, so the bytes and position are set earlier. The
  // library keeps `this`, so the object must not move while open. The scan walks the whole stream
  // to make the length below exact.
  if ((err = mpg123_replace_reader_handle(h, &Mp3StreamIo::Read, &Mp3StreamIo::Seek, nullptr)) != MPG123_OK ||
      (err = mpg123_open_handle(h, this)) != MPG123_OK || (err = mpg123_scan(h)) != MPG123_OK ||
      (err = mpg123_getformat(h, &rate, &channels, &encoding)) != MPG123_OK) {
    mpg123_delete(h);
    return err;
  }
  if (channels < 1 || rate < 1) {
    mpg123_delete(h);
    return MPG123_BAD_CHANNEL;
  }
  mHandle = h;
  mChannels = channels;
  mRate = static_cast<int>(rate);
  const off_t frames = mpg123_length(h);
  // Counts samples over all channels: 44100 stereo frames give 88200. An unknown length becomes 0.
  mTotalSamples = frames > 0 ? static_cast<uint64_t>(frames) * static_cast<uint64_t>(channels) : 0;
  return 0;
}

size_t Mp3Stream::Read(int16_t* out, size_t count)
{
  if (!mHandle) return 0;
  size_t total = 0;
  while (total < count) {
    size_t done = 0;
    const int r = mpg123_read(mHandle, reinterpret_cast<unsigned char*>(out + total), (count - total) * 2, &done);
    total += done / 2;
    // A format change mid-stream is not followed: the first format stays.
    if (r != MPG123_OK && r != MPG123_NEW_FORMAT) break;
    // A new format may arrive with no data and the loop goes on, but success without data would
    // repeat forever.
    if (done == 0 && r == MPG123_OK) break;
  }
  return total;
}

bool Mp3Stream::SeekToSample(uint64_t sample)
{
  if (!mHandle || mChannels < 1) return false;
  // The library seeks by frame, so an index inside a frame rounds down: stereo sample 88201 goes
  // to frame 44100.
  return mpg123_seek(mHandle, static_cast<off_t>(sample / static_cast<uint64_t>(mChannels)), SEEK_SET) >= 0;
}

} // namespace ke::audio
