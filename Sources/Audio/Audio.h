// The audio device interface. The base classes are complete on their own: every
// operation has a quiet default, and together they are the silent device handed out
// when no sound output can be opened, so scripts run unchanged without sound.
#pragma once

#include "Core/Math/Vector.h"

#include <cfloat>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct lua_State;

namespace ke {
class Asset;
namespace lb { class Object; }
namespace scene { class Object; }
namespace studio { struct MemoryStatsRecord; }
} // namespace ke

namespace ke::audio {

enum PlaybackState : int32_t
{
  Playing = 0,
  Paused = 1,
  Stopped = 2,
};

inline constexpr float kMaxDistanceDefault = FLT_MAX;

// The decoded sound effects one world's sounds may hold at once.
inline constexpr uint64_t kDefaultSoundMemoryBytes = uint64_t(256) << 20;
// The limit for a setting in MiB: the default for a setting that is no positive number.
uint64_t SoundMemoryLimitFromMiB(double mebibytes);

class AudioPlayback
{
public:
  virtual void Play() {}
  virtual void Pause() {}
  virtual void Stop() {}
  virtual PlaybackState GetState() const { return Stopped; }
  virtual void SetLoop(bool) {}
  virtual bool GetLoop() const { return false; }
  virtual void SetVolume(float) {}
  virtual float GetVolume() const { return 1.0f; }
  virtual void SetPitch(float) {}
  virtual float GetPitch() const { return 1.0f; }
  virtual float GetPlaybackPos() const { return 0.0f; }
  virtual void SetPlaybackPos(float) {}
  virtual float GetPlaybackLength() const { return 0.0f; }
  virtual ~AudioPlayback() = default;

  bool IsPlaying() const { return GetState() == Playing; }
  bool IsPaused() const { return GetState() == Paused; }
  bool IsStopped() const { return GetState() == Stopped; }

protected:
  AudioPlayback() = default;
};

class AudioSource : public AudioPlayback
{
public:
  ~AudioSource() override;

  virtual void SetPos(const TVector3<float>&) {}
  virtual TVector3<float> GetPos() const { return {0.0f, 0.0f, 0.0f}; }
  virtual void SetVelocity(const TVector3<float>&) {}
  virtual TVector3<float> GetVelocity() const { return {0.0f, 0.0f, 0.0f}; }
  std::shared_ptr<scene::Object> GetFollowObject() const { return mFollowObject; }
  // Follows the object's own reference to itself, so a destroyed object (which no
  // longer holds one) leaves nothing to follow; takes its position at once.
  void SetFollowObject(scene::Object* object);
  virtual void SetRelativePos(bool) {}
  virtual bool GetRelativePos() const { return false; }
  virtual void SetMinDistance(float) {}
  virtual float GetMinDistance() const { return 1.0f; }
  virtual void SetMaxDistance(float) {}
  virtual float GetMaxDistance() const { return kMaxDistanceDefault; }
  virtual void SetAttenuation(float) {}
  virtual float GetAttenuation() const { return 1.0f; }
  // Takes the followed object's world position; stops and forgets a destroyed object.
  void UpdateFollow();

protected:
  std::shared_ptr<scene::Object> mFollowObject;
};

class AudioMusic : public AudioPlayback
{
};

class Audio
{
public:
  // The OpenAL device when it opened a device and a context, else the silent device.
  static std::unique_ptr<Audio> Create();

  Audio() = default;
  Audio(const Audio&) = delete;
  Audio& operator=(const Audio&) = delete;
  virtual ~Audio();
  virtual void UpdateListener(const TVector3<float>& position, const TVector3<float>& axisZ,
                              const TVector3<float>& axisY);
  virtual void SetMasterVolume(float) {}
  virtual float GetMasterVolume() const { return 1.0f; }
  virtual void SetSoundVolume(float) {}
  virtual float GetSoundVolume() const { return 1.0f; }
  virtual void SetMusicVolume(float) {}
  virtual float GetMusicVolume() const { return 1.0f; }
  virtual void PauseAll() {}
  virtual void ResumeAll() {}
  virtual void StopAll() {}
  virtual void GetMemoryStats(studio::MemoryStatsRecord&) {}
  virtual void SetSoundMemoryLimit(uint64_t) {}
  virtual std::shared_ptr<AudioSource> CreateSource(std::shared_ptr<Asset> asset, std::string* error, bool loop);
  virtual std::shared_ptr<AudioMusic> CreateMusic(Asset* asset);
  virtual void Update() {}

  // The statistics report's name for GetMemoryStats.
  void AddStats(studio::MemoryStatsRecord& stats) { GetMemoryStats(stats); }

  // The script operations. The sound or music argument is a script value resolved to
  // an AudioFile asset here; script errors are thrown as std::runtime_error. An asset
  // whose file is not on this client yet is requested and gives null.
  // Without a position the sound plays at the listener.
  std::shared_ptr<AudioSource> PlaySound(const lb::Object& sound);
  std::shared_ptr<AudioSource> PlaySound(const lb::Object& sound, const TVector3<float>& position, float volume = 1.0f,
                                         bool loop = false);
  std::shared_ptr<AudioSource> PlaySoundRelative(const lb::Object& sound,
                                                 const TVector3<float>& position = {0.0f, 0.0f, 0.0f},
                                                 float volume = 1.0f, bool loop = false);
  // Without a volume the track takes the device's music volume at the time of the call.
  std::shared_ptr<AudioMusic> PlayMusic(const lb::Object& music);
  std::shared_ptr<AudioMusic> PlayMusic(const lb::Object& music, float volume, bool loop = false);
  std::shared_ptr<AudioMusic> PrepareMusic(const lb::Object& music);
  std::shared_ptr<AudioMusic> PrepareMusic(const lb::Object& music, float volume, bool loop = false);
  // Stops the current track and makes a new one current, its volume (at most 1) also
  // becoming the device's music volume; null when none was made.
  std::shared_ptr<AudioMusic> ReplaceMusic(Asset* asset, float volume, bool loop);
  const std::shared_ptr<AudioMusic>& GetCurrentMusic() const { return mCurrentMusic; }

  // Where a failure found after the call that asked for the sound goes (a sound the decode
  // worker could not make): the scripts' error path, as the call's own error would have.
  using ScriptErrorSink = std::function<void(const std::string& text)>;
  void SetScriptErrorSink(ScriptErrorSink sink) { mScriptErrorSink = std::move(sink); }

protected:
  void ReportToScripts(const std::string& text) const
  {
    if (mScriptErrorSink) mScriptErrorSink(text);
  }

  std::shared_ptr<AudioMusic> mCurrentMusic;
  ScriptErrorSink mScriptErrorSink;
};

// The script error of a sound the device did not make: `error` is the device's reason.
inline std::string SoundLoadFailureText(const std::string& relPath, const std::string& error)
{
  return "Failed to load sound: " + relPath + " (" + error + ")";
}

// The device's reason for a sound file it could not decode: `message` is the decode's.
inline std::string DecodeFailureText(const std::string& path, const std::string& message)
{
  return "failed to decode audio asset: " + path + " (" + message + ")";
}

// The script classes: with client true they are bound and documented, otherwise only
// documented (the server's scripts have no audio). LuaReg_AudioSource registers
// AudioSource, then AudioMusic.
void LuaReg_AudioSource(lua_State* L, bool client);
void LuaReg_Audio(lua_State* L, bool client);

// The sound file bytes of an AudioFile asset (loaded on demand), or null for another
// type, a failed load or a deleted asset.
const std::string* GetAudioFileBytes(Asset& asset);

} // namespace ke::audio
