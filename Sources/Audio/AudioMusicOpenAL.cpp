/*
 * Plays music by streaming it. An AudioStream decodes an Ogg Vorbis or MP3 file held in memory,
 * and an AudioMusicOpenAL passes the samples to one OpenAL source through a small ring of buffers.
 * Play queues the first buffers and marks the start as pending; after that StreamBuffers has to be
 * called regularly to refill what was played. mState holds what was asked for while GetState also
 * asks OpenAL, and the difference tells a queue that ran dry from a track that was stopped.
 */
#include "AudioMusicOpenAL.h"

#include "AudioOpenAL.h"
#include "Core/Asset/Asset.h"
#include "Core/Log/Log.h"
#include "Mp3Decoder.h"

#include <AL/alext.h>

#define STB_VORBIS_HEADER_ONLY
#include <stb/stb_vorbis.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

namespace ke::audio {

namespace {

void CheckOpenAL()
{
  if (const char* name = GetOpenALError()) KE_LOG_WARN("OpenAL error {}", name);
}

// An MP3 frame holds at most this many samples per channel.
constexpr int kMp3FrameFrames = 1152;

} // namespace

namespace {

// True when the comment header (the second packet) holds what its lengths claim. The
// decoder trusts those lengths: a negative or oversized one makes it write outside its
// memory or free pointers it never set.
bool CommentHeaderFits(std::string_view bytes)
{
  std::string packets[2];
  int done = 0;
  // An Ogg page is a 27-byte header whose last byte counts the segments, then one length byte for
  // each segment, then the data. With 2 segments the data starts 29 bytes into the page.
  for (size_t at = 0; done < 2 && at + 27 <= bytes.size() && bytes.compare(at, 4, "OggS") == 0;) {
    const size_t segments = static_cast<unsigned char>(bytes[at + 26]);
    size_t body = at + 27 + segments;
    if (body > bytes.size()) return false;
    for (size_t i = 0; i < segments && done < 2; ++i) {
      const size_t lace = static_cast<unsigned char>(bytes[at + 27 + i]);
      if (body + lace > bytes.size()) return false;
      packets[done].append(bytes.substr(body, lace));
      body += lace;
      // A length of 255 means that the packet goes on in the next segment, perhaps on the next
      // page. A 300-byte packet is stored as 255 and 45, a 255-byte one as 255 and 0.
      if (lace < 255) ++done;
    }
    at = body;
  }
  if (done < 2) return false;
  const std::string& c = packets[1];
  size_t at = 7; // type and "vorbis"
  auto take = [&](uint32_t& out) {
    if (at + 4 > c.size()) return false;
    std::memcpy(&out, c.data() + at, 4);
    at += 4;
    return true;
  };
  uint32_t length = 0, count = 0;
  // After a successful take, at is no larger than the packet, so the unsigned subtraction cannot
  // wrap. The order of the two tests matters.
  if (!take(length) || length > c.size() - at) return false;
  at += length;
  // Each comment needs at least its own 4-byte length: with 40 bytes left, a count above 10 cannot
  // be true.
  if (!take(count) || count > (c.size() - at) / 4) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (!take(length) || length > c.size() - at) return false;
    at += length;
  }
  return true;
}

} // namespace

// The decoder reads from bytes and lives inside arena, so both must outlive the returned pointer.
// On failure arena is released and error, if given, gets the decoder's code.
stb_vorbis* OpenVorbis(std::string_view bytes, std::unique_ptr<char[]>& arena, int* error)
{
  if (!CommentHeaderFits(bytes)) {
    if (error) *error = VORBIS_invalid_setup;
    return nullptr;
  }
  // Half a megabyte holds the setup and decode memory of ordinary files; 32 MB is more
  // than any sound of ours needs.
  constexpr size_t kArenaSizes[] = {size_t(1) << 19, size_t(1) << 22, size_t(1) << 25};
  int code = 0;
  for (size_t size : kArenaSizes) {
    // Left uninitialised: the decoder writes before it reads.
    arena.reset(new char[size]);
    stb_vorbis_alloc alloc{arena.get(), static_cast<int>(size)};
    stb_vorbis* v = stb_vorbis_open_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                           static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX)), &code, &alloc);
    if (v) {
      if (error) *error = 0;
      return v;
    }
    // Only a lack of memory is worth a larger arena; another error would just come back.
    if (code != VORBIS_outofmem) break;
  }
  arena.reset();
  if (error) *error = code;
  return nullptr;
}

// --- Stream ---------------------------------------------------------------------------

AudioStream::AudioStream(Asset* asset)
{
  if (!asset) {
    KE_LOG_WARN("empty audio asset");
    return;
  }
  // The bytes are copied, so the stream no longer depends on the asset. Without bytes mBytes stays
  // empty, and Open logs that.
  if (const std::string* bytes = GetAudioFileBytes(*asset)) mBytes = *bytes;
  Open(asset->mRelPath);
}

AudioStream::AudioStream(std::string bytes, const std::string& path) : mBytes(std::move(bytes))
{
  Open(path);
}

AudioStream::~AudioStream()
{
  // Runs before the members are destroyed, so the arena the decoder lives in still exists.
  if (mVorbis) stb_vorbis_close(mVorbis);
}

// The name decides: a path ending in ".mp3", in lower case, goes to the MP3 decoder, and the rest
// is tried as Ogg Vorbis. After a failure neither decoder is set, and the getters return 0.
void AudioStream::Open(const std::string& path)
{
  if (mBytes.empty()) {
    KE_LOG_WARN("Error opening audio file {}", path);
    return;
  }
  if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".mp3") == 0) {
    auto mp3 = std::make_unique<Mp3Stream>();
    const int code = mp3->Open(mBytes);
    if (code != 0 || mp3->GetChannels() == 0) {
      KE_LOG_WARN("Error opening mp3 file {} {}", code, path);
      return;
    }
    mMp3 = std::move(mp3);
    InitFormat(mMp3->GetChannels());
    return;
  }
  int error = 0;
  mVorbis = OpenVorbis(mBytes, mVorbisArena, &error);
  if (!mVorbis) {
    KE_LOG_WARN("Error opening ogg file {} {}", error, path);
    return;
  }
  const stb_vorbis_info info = stb_vorbis_get_info(mVorbis);
  mVorbisInfo = {info.sample_rate,         info.channels,          info.setup_memory_required,
                 info.setup_temp_memory_required, info.temp_memory_required, info.max_frame_size};
  InitFormat(info.channels);
}

void AudioStream::InitFormat(int channels)
{
  switch (channels) {
    case 1: mFormat = AL_FORMAT_MONO16; break;
    case 2: mFormat = AL_FORMAT_STEREO16; break;
    case 4: mFormat = AL_FORMAT_QUAD16; break;
    case 6: mFormat = AL_FORMAT_51CHN16; break;
    case 7: mFormat = AL_FORMAT_61CHN16; break;
    case 8: mFormat = AL_FORMAT_71CHN16; break;
    default: KE_LOG_ERROR("Invalid number of channels {}", channels); break;
  }
}

int AudioStream::GetChannels() const
{
  if (mVorbis) return mVorbisInfo.channels;
  if (mMp3) return mMp3->GetChannels();
  return 0;
}

int AudioStream::GetRate() const
{
  if (mVorbis) return static_cast<int>(std::min<uint32_t>(mVorbisInfo.sampleRate, INT_MAX));
  if (mMp3) return mMp3->GetRate();
  return 0;
}

// The Vorbis length counts samples per channel, the MP3 total counts them over all channels, hence
// the extra division: 2646000 stereo samples at 44100 Hz are 30 seconds.
float AudioStream::GetLength() const
{
  if (mVorbis) {
    if (mVorbisInfo.sampleRate == 0) return 0.0f;
    return static_cast<float>(stb_vorbis_stream_length_in_samples(mVorbis)) / static_cast<float>(mVorbisInfo.sampleRate);
  }
  if (mMp3) {
    const int channels = mMp3->GetChannels(), rate = mMp3->GetRate();
    const uint64_t total = mMp3->GetTotalSamples();
    if (channels <= 0 || rate <= 0 || total == 0) return 0.0f;
    return static_cast<float>(total) / static_cast<float>(channels) / static_cast<float>(rate);
  }
  return 0.0f;
}

void AudioStream::SeekStart()
{
  if (mVorbis) stb_vorbis_seek_start(mVorbis);
  else if (mMp3) mMp3->SeekToSample(0);
}

void AudioStream::Rewind()
{
  KE_LOG_DEBUG("Rewind");
  SeekStart();
}

// Expects a number that is not negative, since it is converted to an unsigned position;
// SetPlaybackPos sees to that. At 44100 Hz, 2.5 seconds is frame 110250, which for a stereo MP3 is
// sample 220500.
void AudioStream::Seek(float seconds)
{
  if (mVorbis) {
    stb_vorbis_seek(mVorbis, static_cast<unsigned int>(static_cast<float>(mVorbisInfo.sampleRate) * seconds));
  } else if (mMp3) {
    const auto frame = static_cast<uint64_t>(static_cast<float>(mMp3->GetRate()) * seconds);
    mMp3->SeekToSample(frame * static_cast<uint64_t>(mMp3->GetChannels()));
  }
}

// Room and result are counted in frames, one sample for each channel. The caller must have checked
// that a decoder is open and has channels, because the MP3 path divides by their number.
int AudioStream::Decode(int16_t* out, int roomFrames)
{
  const int channels = GetChannels();
  if (mVorbis) return stb_vorbis_get_frame_short_interleaved(mVorbis, channels, out, roomFrames * channels);
  const size_t samples = mMp3->Read(out, static_cast<size_t>(roomFrames) * static_cast<size_t>(channels));
  return static_cast<int>(samples / static_cast<size_t>(channels));
}

// Fills buffers from the front and returns how many got data. Callers must queue just that many,
// as a track that ends without looping leaves the rest untouched.
uint32_t AudioStream::FillBuffers(int count, const ALuint* buffers, bool loop)
{
  // No decoder fills nothing; a count of all ones would reach OpenAL as -1 buffers.
  if (!HasDecoder()) return 0;
  const int channels = GetChannels();
  if (channels < 1) return 0;
  // A buffer is never cut inside a decoded frame: decoding goes on only while the room
  // left holds a whole one.
  const int frameLimit = mVorbis ? mVorbisInfo.maxFrameSize : kMp3FrameFrames;
  std::vector<int16_t> scratch(static_cast<size_t>(channels) * kStreamChunkFrames);
  uint32_t filled = 0;
  bool exhausted = false;
  for (int b = 0; b < count && !exhausted; ++b) {
    if (mVorbis && mVorbisInfo.maxFrameSize >= kStreamChunkFrames) break;
    int frames = 0;
    bool justRewound = false;
    do {
      const int got = Decode(scratch.data() + static_cast<size_t>(frames) * channels, kStreamChunkFrames - frames);
      if (got <= 0) {
        // What was decoded before the end is still uploaded as a shorter buffer; the next pass
        // then finds no frames and ends the outer loop.
        if (!loop) break;
        // A file with no audio frames would otherwise rewind for ever.
        if (justRewound) {
          exhausted = true;
          break;
        }
        SeekStart();
        justRewound = true;
        continue;
      }
      justRewound = false;
      frames += got;
    } while (kStreamChunkFrames - frames > frameLimit);
    if (frames == 0) break;
    // The size is in bytes, 2 for each sample: 1000 stereo frames are 4000. OpenAL copies the
    // data, so scratch can be reused for the next buffer.
    alBufferData(buffers[b], mFormat, scratch.data(), frames * channels * 2, GetRate());
    ++filled;
  }
  return filled;
}

// --- Track ----------------------------------------------------------------------------

AudioMusicOpenAL::AudioMusicOpenAL(AudioOpenAL* device) : mDevice(device)
{
  // Clears an older error, so that the checks below see just their own calls.
  alGetError();
  alGenSources(1, &mSource);
  if (alGetError() != AL_NO_ERROR) mSource = 0;
  alGenBuffers(kStreamBufferCount, mBuffers);
  if (alGetError() != AL_NO_ERROR) std::fill(std::begin(mBuffers), std::end(mBuffers), 0u);
  if (mSource) alSourcei(mSource, AL_SOURCE_RELATIVE, AL_TRUE);
  CheckOpenAL();
}

AudioMusicOpenAL::~AudioMusicOpenAL()
{
  // The source goes first, because OpenAL refuses to delete buffers that are still queued on one.
  if (mSource) {
    alDeleteSources(1, &mSource);
    CheckOpenAL();
  }
  if (mBuffers[0]) {
    alDeleteBuffers(kStreamBufferCount, mBuffers);
    CheckOpenAL();
  }
  KE_LOG_TRACE("Desructor AudioMusic");
}

void AudioMusicOpenAL::Play()
{
  KE_LOG_DEBUG("Music Play");
  if (mStream && mState == Stopped) {
    if (mFirstFillPending) {
      const uint32_t filled = mStream->FillBuffers(kStreamBufferCount, mBuffers, mLoop != 0);
      // OpenAL refuses a whole queue that holds a never-filled buffer, so a track
      // shorter than the ring would never play: only the filled ones are queued.
      if (filled) alSourceQueueBuffers(mSource, static_cast<ALsizei>(filled), mBuffers);
      CheckOpenAL();
      mFirstFillPending = 0;
    } else {
      mStream->Rewind();
      // Forced because mState is still Stopped here, and StreamBuffers would otherwise return
      // without refilling.
      StreamBuffers(true);
    }
  }
  // The source is not started here. Until the pending start is carried out, GetState answers
  // Playing because of this flag, and Pause or Stop can still cancel it. A paused track keeps its
  // queue and so needs nothing more.
  mPlayPending = 1;
  mState = Playing;
}

void AudioMusicOpenAL::Pause()
{
  // A track that never started (or was stopped) stays stopped: marked paused, the next
  // Play would only resume a queue that was never filled, and stay silent.
  if (mState == Stopped) return;
  mState = Paused;
  mPlayPending = 0;
  alSourcePause(mSource);
}

void AudioMusicOpenAL::Stop()
{
  KE_LOG_DEBUG("Music Stop");
  // If this stayed Playing, the next StreamBuffers to refill a buffer would take the stop for a
  // dry queue and start the source again.
  mState = Stopped;
  mPlayPending = 0;
  alSourceStop(mSource);
}

PlaybackState AudioMusicOpenAL::GetState() const
{
  if (mPlayPending) return Playing;
  ALint state = AL_STOPPED;
  alGetSourcei(mSource, AL_SOURCE_STATE, &state);
  if (state == AL_PLAYING) return Playing;
  if (state == AL_PAUSED) return Paused;
  return Stopped;
}

void AudioMusicOpenAL::SetVolume(float volume) { alSourcef(mSource, AL_GAIN, volume); }

float AudioMusicOpenAL::GetVolume() const
{
  ALfloat gain = 1.0f;
  alGetSourcef(mSource, AL_GAIN, &gain);
  return gain;
}

void AudioMusicOpenAL::SetPitch(float pitch) { alSourcef(mSource, AL_PITCH, pitch); }

float AudioMusicOpenAL::GetPitch() const
{
  ALfloat pitch = 1.0f;
  alGetSourcef(mSource, AL_PITCH, &pitch);
  return pitch;
}

float AudioMusicOpenAL::GetPlaybackPos() const
{
  ALfloat seconds = 0.0f;
  alGetSourcef(mSource, AL_SEC_OFFSET, &seconds);
  return seconds;
}

void AudioMusicOpenAL::SetPlaybackPos(float seconds)
{
  if (!mStream) return;
  // A script's position off the track (or not a number) seeks nowhere sensible.
  if (std::isnan(seconds)) return;
  // On a 30-second track, 45 becomes 30 and -3 becomes 0.
  seconds = std::max(0.0f, std::min(seconds, GetPlaybackLength()));
  const uint32_t was = mState;
  // Stopping marks the queued buffers as processed, and OpenAL lets go of processed buffers only;
  // they must be off the queue before they are filled again.
  alSourceStop(mSource);
  ALint queued = 0;
  alGetSourcei(mSource, AL_BUFFERS_QUEUED, &queued);
  if (queued > 0) {
    ALuint names[kStreamBufferCount];
    alSourceUnqueueBuffers(mSource, std::min<ALint>(queued, kStreamBufferCount), names);
  }
  mStream->Seek(seconds);
  mFirstFillPending = 0;
  const uint32_t filled = mStream->FillBuffers(kStreamBufferCount, mBuffers, mLoop != 0);
  if (filled) alSourceQueueBuffers(mSource, static_cast<ALsizei>(filled), mBuffers);
  // A start that is still pending is left to come later, so properties set in the meantime apply
  // to it.
  if (was == Playing && !mPlayPending) alSourcePlay(mSource);
  CheckOpenAL();
}

float AudioMusicOpenAL::GetPlaybackLength() const { return mStream ? mStream->GetLength() : 0.0f; }

// Swaps played buffers for freshly decoded ones. It returns false when buffers were free but the
// stream had nothing for them, as at the end of a track that does not loop; having nothing to do
// counts as true.
bool AudioMusicOpenAL::StreamBuffers(bool force)
{
  if (mState != Playing && !force) return true;
  ALint processed = 0;
  alGetSourcei(mSource, AL_BUFFERS_PROCESSED, &processed);
  if (processed <= 0 || !mStream) return true;
  processed = std::min<ALint>(processed, kStreamBufferCount);
  ALuint names[kStreamBufferCount] = {};
  alSourceUnqueueBuffers(mSource, processed, names);
  const uint32_t filled = mStream->FillBuffers(processed, names, mLoop != 0);
  if (filled == 0) {
    KE_LOG_DEBUG("stream buffers stopped?");
    return false;
  }
  // Near the end fewer buffers may go back than came off: with two taken and one filled, just the
  // first is queued.
  alSourceQueueBuffers(mSource, static_cast<ALsizei>(filled), names);
  // OpenAL stops a source whose queue ran dry; a track still meant to play goes on.
  if (GetState() == Stopped && mState == Playing) alSourcePlay(mSource);
  CheckOpenAL();
  return true;
}

} // namespace ke::audio
