// The OpenAL device: one playback device and context, the listener, the voice and
// music lists driven each frame, the category volumes, the voice limit and the cache of
// decoded sound buffers shared by all sources of an asset.
#pragma once

#include "Audio.h"
#include "AudioMusicOpenAL.h"

#include <AL/al.h>
#include <AL/alc.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ke::audio {

class AudioOpenAL;

// Reads and clears the pending OpenAL error; its name, or null when there is none.
const char* GetOpenALError();

// The reopen and system-event extension entry points; any may be null.
struct OpenALEntryPoints
{
  using ReopenFn = ALCboolean(ALC_APIENTRY*)(ALCdevice*, const ALCchar*, const ALCint*);
  using EventIsSupportedFn = ALCenum(ALC_APIENTRY*)(ALCenum, ALCenum);
  using EventControlFn = ALCboolean(ALC_APIENTRY*)(ALCsizei, const ALCenum*, ALCboolean);
  using EventCallbackFn = void(ALC_APIENTRY*)(void(ALC_APIENTRY*)(ALCenum, ALCenum, ALCdevice*, ALCsizei,
                                                                   const ALCchar*, void*),
                                               void*);
  ReopenFn reopen = nullptr;
  EventIsSupportedFn eventIsSupported = nullptr;
  EventControlFn eventControl = nullptr;
  EventCallbackFn eventCallback = nullptr;
};

// The values of the system-event extension (not in every OpenAL header).
inline constexpr ALCenum kAlcEventTypeDefaultDeviceChanged = 0x19D6;
inline constexpr ALCenum kAlcPlaybackDevice = 0x19D4;
inline constexpr ALCenum kAlcEventSupported = 0x19D9;

// Longest sound effect accepted: the mono buffer is one allocation that alBufferData
// sizes with a 32-bit integer, and a file of a few kilobytes can state hours.
inline constexpr double kMaxEffectSeconds = 30.0 * 60.0;
inline constexpr int64_t kMaxEffectFrames = INT32_MAX / 2;

struct MonoSound
{
  std::vector<int16_t> samples; // the first channel of every frame
  int rate = 0;
  int channels = 0; // of the file
  int64_t decoded = 0; // frames the decoder delivered, also for a refused file
  int64_t stated = -1; // frames an Ogg Vorbis file states for itself, -1 when unknown
};

// Decodes a whole sound file (MP3 or Ogg Vorbis) to its first channel; false with
// `message` set and the failure logged.
bool DecodeToMono(std::string_view bytes, bool mp3, const std::string& path, MonoSound& out, std::string* message);

struct DecodeBounds
{
  double seconds = kMaxEffectSeconds; // longer is refused as too long
  // More frames than this give up quietly: the caller goes on some other way.
  int64_t capFrames = INT64_MAX;
  const std::atomic<bool>* stop = nullptr; // once set, the decode ends
};

enum class DecodeOutcome
{
  Decoded,
  Failed,  // logged, `message` set
  OverCap, // nothing logged, no samples kept
  Stopped,
};

// DecodeToMono within `bounds`: the decode ends as soon as it passes one of them, and a
// file that states a length past them is not decoded at all.
DecodeOutcome DecodeToMonoWithin(std::string_view bytes, bool mp3, const std::string& path, const DecodeBounds& bounds,
                                 MonoSound& out, std::string* message);

// One decoded sound in OpenAL memory, shared by the buffer cache and the sources that
// play it; the last one to let go deletes it and gives its bytes back to the budget.
struct SoundBuffer
{
  SoundBuffer() = default;
  SoundBuffer(const SoundBuffer&) = delete;
  SoundBuffer& operator=(const SoundBuffer&) = delete;
  ~SoundBuffer();

  ALuint name = 0;
  uint64_t bytes = 0;
  AudioOpenAL* device = nullptr; // null once the device has gone
};

class SoundDecoder;

void ALC_APIENTRY OpenALSystemEventCallback(ALCenum eventType, ALCenum deviceType, ALCdevice* device,
                                            ALCsizei length, const ALCchar* message, void* user);

class AudioSourceOpenAL final : public AudioSource
{
public:
  explicit AudioSourceOpenAL(AudioOpenAL* device);
  ~AudioSourceOpenAL() override;

  void Play() override;
  void Pause() override;
  void Stop() override;
  PlaybackState GetState() const override;
  void SetLoop(bool loop) override;
  bool GetLoop() const override;
  void SetVolume(float volume) override;
  float GetVolume() const override { return mVolume; }
  void SetPitch(float pitch) override;
  float GetPitch() const override;
  float GetPlaybackPos() const override;
  void SetPlaybackPos(float seconds) override;
  float GetPlaybackLength() const override;
  void SetPos(const TVector3<float>& p) override;
  TVector3<float> GetPos() const override;
  void SetVelocity(const TVector3<float>& v) override;
  TVector3<float> GetVelocity() const override;
  void SetRelativePos(bool relative) override;
  bool GetRelativePos() const override;
  void SetMinDistance(float d) override;
  float GetMinDistance() const override;
  void SetMaxDistance(float d) override;
  float GetMaxDistance() const override;
  void SetAttenuation(float a) override;
  float GetAttenuation() const override;

  bool AcquireVoice();
  void ReleaseVoice();
  void SetBuffer(ALuint buffer);
  ALuint GetVoice() const { return mVoice; }
  ALuint GetBuffer() const { return mBuffer; }
  // True while its sound is still being decoded; a play asked meanwhile starts with it.
  bool IsWaiting() const { return mWaiting != 0; }

private:
  friend class AudioOpenAL;

  // The decoded sound arrived, or will never.
  void TakeSound(std::shared_ptr<SoundBuffer> sound);
  void LoseSound();

  ALuint mVoice = 0;
  ALuint mBuffer = 0;
  std::shared_ptr<SoundBuffer> mSound;
  uint8_t mWaiting = 0;
  AudioOpenAL* mDevice = nullptr;
  std::weak_ptr<AudioSourceOpenAL> mSelf;
  float mVolume = 1.0f;
  float mCategoryVolume = 1.0f;
  uint8_t mPlayPending = 0;
  uint8_t mInVoiceList = 0;
  uint8_t mVoiceGuaranteed = 0;
  TVector3<float> mPosition{0.0f, 0.0f, 0.0f};
  TVector3<float> mVelocity{0.0f, 0.0f, 0.0f};
  uint8_t mLoop = 0;
  uint8_t mRelative = 0;
  float mPitch = 1.0f;
  float mPlaybackPos = 0.0f;
  float mMinDistance = 1.0f;
  float mMaxDistance = kMaxDistanceDefault;
  float mAttenuation = 1.0f;
};

class AudioOpenAL : public Audio
{
public:
  // Opens the default playback device. `entryPoints` replaces the extension lookup
  // (tests drive a device change through it); null looks them up in the library.
  explicit AudioOpenAL(const OpenALEntryPoints* entryPoints = nullptr);
  ~AudioOpenAL() override;

  bool IsUsable() const { return mDevice && mContext; }

  void UpdateListener(const TVector3<float>& position, const TVector3<float>& axisZ,
                      const TVector3<float>& axisY) override;
  void SetMasterVolume(float v) override;
  float GetMasterVolume() const override;
  void SetSoundVolume(float v) override;
  float GetSoundVolume() const override { return mSoundVolume; }
  void SetMusicVolume(float v) override;
  float GetMusicVolume() const override { return mMusicVolume; }
  void PauseAll() override;
  void ResumeAll() override;
  void StopAll() override;
  void GetMemoryStats(studio::MemoryStatsRecord& stats) override;
  std::shared_ptr<AudioSource> CreateSource(std::shared_ptr<Asset> asset, std::string* error, bool loop) override;
  std::shared_ptr<AudioMusic> CreateMusic(Asset* asset) override;
  void Update() override;

  // One mono 16-bit buffer decoded from the asset's sound file; 0 with `message` set.
  // The whole decode runs here; sources decode through the cache instead.
  ALuint DecodeAudioAsset(Asset* asset, std::string* message);

  // The decoded sound effects held at once (the cache's buffers, a shared one counted
  // once) stay within this many bytes; a sound past it is refused.
  void SetSoundMemoryLimit(uint64_t bytes) override;
  uint64_t GetSoundMemoryLimit() const { return mSoundMemoryLimit; }
  uint64_t GetSoundMemoryUsed() const { return mSoundMemoryUsed; }
  // Longest effect accepted (kMaxEffectSeconds unless shortened).
  void SetMaxEffectSeconds(double seconds) { mMaxEffectSeconds = seconds; }
  // Waits until the decode worker has nothing left to do and hands its results over as
  // the next Update would; false when that took longer than `seconds`.
  bool WaitForDecodes(double seconds);

  size_t GetVoiceCount() const { return mVoices.size(); }
  size_t GetMusicCount() const { return mMusic.size(); }
  ALCdevice* GetDevice() const { return mDevice; }
  void MarkDeviceChanged() { mDeviceChanged.store(1); }

private:
  friend class AudioSourceOpenAL;
  friend class AudioMusicOpenAL;
  friend void ALC_APIENTRY OpenALSystemEventCallback(ALCenum, ALCenum, ALCdevice*, ALCsizei, const ALCchar*,
                                                     void*);

  // A stopped track that nobody but the music list holds can never sound again (only
  // an owner could play it): dropping it frees its source and buffers.
  static bool IsIdleMusic(const std::shared_ptr<AudioMusicOpenAL>& track)
  {
    return track.use_count() == 1 && track->GetState() == Stopped;
  }

  struct CachedBuffer
  {
    std::weak_ptr<Asset> asset;
    std::shared_ptr<SoundBuffer> sound;
  };

  // A file that could not be made a sound: asked again with the same bytes it is refused
  // at once, without a decode or another log line. A refusal for want of memory lasts
  // until a buffer is freed. Not remembered, a world's file that decodes to hours was
  // decoded again (and logged again) on every call that asked for it.
  struct Refusal
  {
    std::weak_ptr<Asset> asset;
    std::weak_ptr<const void> bytes; // the asset's file resource when refused
    std::string message;
    bool memory = false;
  };

  // A sound the worker decodes, and the sources waiting for it.
  struct PendingDecode
  {
    std::weak_ptr<Asset> asset;
    uint64_t serial = 0;
    std::vector<std::weak_ptr<AudioSourceOpenAL>> waiters;
  };

  friend struct SoundBuffer;
  // The sound of a cache miss: decoded here when short, else handed to the worker
  // (`waiting` set, `sound` left null); false with `message` set when refused.
  bool FindSound(const std::shared_ptr<Asset>& asset, std::shared_ptr<SoundBuffer>& sound, bool& waiting,
                 std::string& message);
  std::shared_ptr<SoundBuffer> Upload(MonoSound& mono, const std::string& path, std::string& message, bool& memory);
  std::string RefuseForMemory(const std::string& path, uint64_t bytes, bool atLeast);
  void Refuse(const std::shared_ptr<Asset>& asset, std::weak_ptr<const void> bytes, std::string message, bool memory);
  void ReleaseSound(SoundBuffer& sound);
  // Tells the decode worker the free sound memory, and that `released` bytes of a decode
  // it finished are the device's now.
  void SettleDecodeRoom(uint64_t released);
  // Forgets what belonged to assets that are gone and takes the worker's results.
  void CollectDecodes();

  ALCdevice* mDevice = nullptr;
  ALCcontext* mContext = nullptr;
  std::mutex mLock;
  std::vector<std::shared_ptr<AudioMusicOpenAL>> mMusic;
  std::vector<std::shared_ptr<AudioSourceOpenAL>> mVoices;
  std::atomic<int32_t> mDeviceChanged{0};
  float mSoundVolume = 1.0f;
  float mMusicVolume = 1.0f;
  uint32_t mVoiceLimit = 32;
  // Keyed by the asset's address; the weak reference tells a live asset from a new one
  // that happens to reuse a freed address.
  std::unordered_map<const Asset*, CachedBuffer> mBuffers;
  std::unordered_map<const Asset*, Refusal> mRefused;
  std::unordered_map<const Asset*, PendingDecode> mPending;
  std::unordered_set<SoundBuffer*> mSounds; // every live buffer, detached at shut-down
  uint64_t mSoundMemoryLimit = kDefaultSoundMemoryBytes;
  uint64_t mSoundMemoryUsed = 0;
  double mMaxEffectSeconds = kMaxEffectSeconds;
  uint64_t mDecodeSerial = 0;
  std::unique_ptr<SoundDecoder> mDecoder; // started with the first long sound
  OpenALEntryPoints mEntry;
  bool mEventsEnabled = false;
};

} // namespace ke::audio
