// Streamed music on the OpenAL device: a track decodes its file piece by piece into a
// ring of four buffers queued on its one listener-relative source; the device's
// per-frame update refills the buffers OpenAL has finished with.
#pragma once

#include "Audio.h"

#include <AL/al.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct stb_vorbis;

namespace ke::audio {

// Opens Ogg Vorbis bytes with every decoder allocation inside `arena`, grown while the
// decoder answers out-of-memory up to a fixed limit. The decoder keeps some allocations
// when a corrupt header fails to open, and a file's sizes must not choose how much the
// process allocates: inside the arena nothing outlives it. Null with `error` set.
stb_vorbis* OpenVorbis(std::string_view bytes, std::unique_ptr<char[]>& arena, int* error);

class AudioOpenAL;
class Mp3Stream;

// Sample frames (per channel) one stream buffer holds at most.
inline constexpr int kStreamChunkFrames = 32768;
inline constexpr int kStreamBufferCount = 4;

// The decoder state of one track over its own copy of the encoded file: Ogg Vorbis
// (stb_vorbis) or MP3 (libmpg123) to 16-bit interleaved samples at the file's rate.
class AudioStream
{
public:
  explicit AudioStream(Asset* asset);
  // The same over a file's bytes, the path choosing the decoder as an asset's would.
  AudioStream(std::string bytes, const std::string& path);
  ~AudioStream();
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

  void InitFormat(int channels);
  void Rewind();
  // Decodes into up to count buffers in array order; the number filled. A buffer that
  // is not counted keeps its previous content.
  uint32_t FillBuffers(int count, const ALuint* buffers, bool loop);

  bool HasDecoder() const { return mVorbis || mMp3; }
  ALenum GetFormat() const { return mFormat; }
  int GetChannels() const;
  int GetRate() const;
  // Seconds, 0 when unknown.
  float GetLength() const;
  // Moves the decoder to the sample at seconds (rate x seconds, truncated).
  void Seek(float seconds);

private:
  struct VorbisInfo
  {
    uint32_t sampleRate = 0;
    int channels = 0;
    uint32_t setupMemory = 0;
    uint32_t setupTempMemory = 0;
    uint32_t tempMemory = 0;
    int maxFrameSize = 0; // samples per channel
  };

  void Open(const std::string& path);
  // Frames decoded into out (room for roomFrames frames), 0 at the end.
  int Decode(int16_t* out, int roomFrames);
  void SeekStart();

  std::unique_ptr<char[]> mVorbisArena; // all of the Vorbis decoder's memory
  stb_vorbis* mVorbis = nullptr;
  VorbisInfo mVorbisInfo;
  std::unique_ptr<Mp3Stream> mMp3;
  ALenum mFormat = AL_FORMAT_MONO16;
  std::string mBytes; // both decoders read from it, so it lives as long as the stream
};

class AudioMusicOpenAL final : public AudioMusic
{
public:
  explicit AudioMusicOpenAL(AudioOpenAL* device);
  ~AudioMusicOpenAL() override;

  void Play() override;
  void Pause() override;
  void Stop() override;
  PlaybackState GetState() const override;
  void SetLoop(bool loop) override { mLoop = loop ? 1 : 0; }
  bool GetLoop() const override { return mLoop != 0; }
  void SetVolume(float volume) override;
  float GetVolume() const override;
  void SetPitch(float pitch) override;
  float GetPitch() const override;
  float GetPlaybackPos() const override;
  void SetPlaybackPos(float seconds) override;
  float GetPlaybackLength() const override;

  // Refills and requeues the processed buffers of a playing track (any track when
  // force); false when the stream delivered nothing more.
  bool StreamBuffers(bool force);
  void SetStream(std::unique_ptr<AudioStream> stream) { mStream = std::move(stream); }
  ALuint GetSource() const { return mSource; }
  const ALuint* GetBuffers() const { return mBuffers; }

private:
  friend class AudioOpenAL;

  ALuint mSource = 0;
  ALuint mBuffers[kStreamBufferCount] = {};
  std::unique_ptr<AudioStream> mStream;
  uint8_t mLoop = 0;
  AudioOpenAL* mDevice = nullptr;
  uint32_t mState = Stopped; // what Play, Pause and Stop last asked
  uint8_t mFirstFillPending = 1;
  uint8_t mPlayPending = 0;
};

} // namespace ke::audio
