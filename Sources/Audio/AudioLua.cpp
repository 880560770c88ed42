// The Audio, AudioSource and AudioMusic script classes and the operations behind
// PlaySound and PlayMusic. Scripts never construct these: they receive the client's
// device as the global "Audio" and sources and tracks from its calls.
#include "Audio.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetResources.h"
#include "Core/KEType.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Scene/Object.h"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <type_traits>

namespace ke::audio {

// --- Script operations ----------------------------------------------------------------

namespace {

// A sound the device did not make. The device logs a refused file once; the script
// gets the error each time without the binding adding a warning line of its own.
struct SoundRefused : std::runtime_error
{
  using std::runtime_error::runtime_error;
};

// Runs one sound call at once and turns a SoundRefused into lb::RaiseError with the same text.
// Other exceptions, such as one thrown for a bad argument, pass through to the binding unchanged.
template <typename Call>
std::shared_ptr<AudioSource> RaiseRefusal(Call&& call)
{
  try {
    return call();
  } catch (const SoundRefused& e) {
    throw lb::RaiseError{e.what()};
  }
}

// The common path of PlaySound and PlaySoundRelative, which differ just in the last argument. It
// resolves the script value, makes sure the file is here, has the device make a source, sets it up
// and plays it. Null means that the file was requested; a source the device did not make is thrown
// as SoundRefused.
std::shared_ptr<AudioSource> StartSound(Audio& audio, const lb::Object& sound, const TVector3<float>& position,
                                        float volume, bool loop, bool relative)
{
  std::shared_ptr<Asset> asset = Lua::GetAssetArg(sound, AudioFileResource::kType);
  // A deleted asset is not requested, since waiting for its file would be pointless; it goes on to
  // CreateSource, and a device that returns null for it leads to the error below.
  if (!asset->IsDeleted() && !asset->IsContentAvailable()) {
    // Nothing here remembers the call, so the sound does not start by itself when the file
    // arrives: the script has to ask again.
    asset->RequestContent();
    return nullptr;
  }
  std::string error;
  std::shared_ptr<AudioSource> source = audio.CreateSource(asset, &error, loop);
  // The device's reason goes in brackets after the path: for "a.ogg" and the reason "bad data" the
  // script reads "Failed to load sound: a.ogg (bad data)".
  if (!source) throw SoundRefused(SoundLoadFailureText(asset->mRelPath, error));
  // The properties are set before Play, so that the sound starts with its own volume and place and
  // not with the defaults of a new source.
  source->SetVolume(volume);
  source->SetPos(position);
  source->SetLoop(loop);
  if (relative) source->SetRelativePos(true);
  source->Play();
  return source;
}

// The common path of PlayMusic and PrepareMusic; play tells them apart. Unlike StartSound it
// throws for a deleted asset, and it hands on a null from ReplaceMusic without an error, so a
// script has to expect nil for two reasons: a file still to come and a track the device did not
// make.
std::shared_ptr<AudioMusic> StartMusic(Audio& audio, const lb::Object& music, float volume, bool loop, bool play)
{
  std::shared_ptr<Asset> asset = Lua::GetAssetArg(music, AudioFileResource::kType);
  // Tested before ReplaceMusic is reached, so a bad argument raises the error and leaves the
  // current track playing.
  if (!asset || asset->IsDeleted()) throw std::runtime_error("Failed to load music: a not available");
  if (!asset->IsContentAvailable()) {
    // The current track keeps playing until the file is here.
    asset->RequestContent();
    return nullptr;
  }
  // From here on the old track is stopped, for PrepareMusic as well: preparing a track already
  // takes the place of the current one, and there is silence until the script calls Play on the
  // result.
  std::shared_ptr<AudioMusic> track = audio.ReplaceMusic(asset.get(), volume, loop);
  if (track && play) track->Play();
  return track;
}

} // namespace

// Goes through the relative form, whose default offset (0, 0, 0) is the listener itself, so the
// sound stays with the listener as it moves.
std::shared_ptr<AudioSource> Audio::PlaySound(const lb::Object& sound) { return PlaySoundRelative(sound); }

std::shared_ptr<AudioSource> Audio::PlaySound(const lb::Object& sound, const TVector3<float>& position, float volume,
                                              bool loop)
{
  return StartSound(*this, sound, position, volume, loop, false);
}

std::shared_ptr<AudioSource> Audio::PlaySoundRelative(const lb::Object& sound, const TVector3<float>& position,
                                                      float volume, bool loop)
{
  return StartSound(*this, sound, position, volume, loop, true);
}

// The volume is read before ReplaceMusic writes it back, so a call without a volume leaves a
// device level of, say, 0.4 at 0.4.
std::shared_ptr<AudioMusic> Audio::PlayMusic(const lb::Object& music) { return PlayMusic(music, GetMusicVolume()); }

std::shared_ptr<AudioMusic> Audio::PlayMusic(const lb::Object& music, float volume, bool loop)
{
  return StartMusic(*this, music, volume, loop, true);
}

std::shared_ptr<AudioMusic> Audio::PrepareMusic(const lb::Object& music)
{
  return PrepareMusic(music, GetMusicVolume());
}

std::shared_ptr<AudioMusic> Audio::PrepareMusic(const lb::Object& music, float volume, bool loop)
{
  return StartMusic(*this, music, volume, loop, false);
}

// The old track is stopped and released before the new one is made, so the device does not hold
// both for this slot. A script that kept the old track still owns a valid, stopped object. A null
// asset simply ends the current music, and a failed CreateMusic leaves no current track either.
std::shared_ptr<AudioMusic> Audio::ReplaceMusic(Asset* asset, float volume, bool loop)
{
  if (mCurrentMusic) mCurrentMusic->Stop();
  mCurrentMusic.reset();
  if (!asset) return nullptr;
  mCurrentMusic = CreateMusic(asset);
  if (!mCurrentMusic) return nullptr;
  // Louder than full level is full level; a NaN passes as it is.
  const float v = std::min(volume, 1.0f);
  // Device and track get the same value: 1.5 is stored as 1.0 in both and 0.3 as 0.3. A later
  // PlayMusic without a volume reads it from the device and so starts at the level of this track.
  SetMusicVolume(v);
  mCurrentMusic->SetVolume(v);
  mCurrentMusic->SetLoop(loop);
  return mCurrentMusic;
}

// --- Registration ---------------------------------------------------------------------

namespace {

using Vec3f = TVector3<float>;

// The tables from here on feed the documentation alone. The bindings are written separately
// further down, so a member that is added, renamed or removed has to be changed in both places.
constexpr LuaDocPropLine kAudioProperties[] = {
  {"masterVolume : number", "The master volume level."},
  {"soundVolume : number", "The sound effects volume level."},
  {"musicVolume : number", "The music volume level."},
};

// A question mark marks an argument that can be left out. The overloads in LuaReg_Audio drop them
// from the right, so a script that wants to pass loop gives the position and the volume too. The
// mark on the result stands for the nil that StartSound and StartMusic return while a file is on
// its way.
constexpr LuaDocFnLine kAudioFunctions[] = {
  {"PlaySound", "sound : Asset, position : Vec3?, volume : float?, loop : bool?", "AudioSource?",
   "Plays an AudioFile Asset at the specified position with the specified volume and loop option. Deferred start: "
   "the voice starts at the end of the current frame, so properties set on the returned AudioSource in the same "
   "frame apply before the first sample plays. Returns nil, and requests the file, when the asset's file is not on "
   "this client yet (asset:IsDownloaded() is false); it arrives via events.assetSyncedIn."},
  {"PlaySoundRelative", "sound : Asset, position : Vec3?, volume : float?, loop : bool?", "AudioSource?",
   "Like PlaySound, but the position is relative to the listener (the sound follows the camera). Same deferred "
   "start, same nil while the file is not on this client yet."},
  {"PlayMusic", "music : Asset, volume : float?, loop : bool?", "AudioMusic?",
   "Plays a music Asset (AudioFile) with volume and loop options. Deferred start: playback begins at the end of the "
   "current frame, so properties set in the same frame apply first. Returns nil, and requests the file, when it is "
   "not on this client yet; the current track keeps playing."},
  {"PrepareMusic", "music : Asset, volume : float?, loop : bool?", "AudioMusic?",
   "Prepares a music Asset with volume and loop options. This will load the music but not play it. Use Play "
   "function on result in the moment when needed. Returns nil, and requests the file, when it is not on this client "
   "yet."},
  {"PauseAudio", "", "", "Pauses all audio playback."},
  {"ResumeAudio", "", "", "Resumes all audio playback."},
  {"StopAudio", "", "", "Stops all audio playback."},
};

// The entries tagged readonly are those that BindPlayback binds with Readonly; the others have a
// setter there or in LuaReg_AudioSource.
constexpr LuaDocPropLine kSourceProperties[] = {
  {"pos : Vec3", ""},
  {"velocity : Vec3", ""},
  {"followObject : Object", ""},
  {"volume : number", ""},
  {"loop : boolean", ""},
  {"relativePos : boolean", ""},
  {"pitch : number", ""},
  {"minDistance : number", ""},
  {"maxDistance : number", ""},
  {"attenuation : number", ""},
  {"playing : boolean : readonly", ""},
  {"paused : boolean : readonly", ""},
  {"stopped : boolean : readonly", ""},
  {"playbackPos : number", "Current playback position in seconds"},
  {"playbackLength : number : readonly", "Total length of the audio in seconds"},
};

constexpr LuaDocFnLine kSourceFunctions[] = {
  {"Play", "", "",
   "Starts (or restarts) the sound. Deferred: the voice starts at the end of the current frame, so properties set in "
   "the same frame apply before the first sample. 'playing' is true immediately; Stop/Pause in the same frame "
   "cancels the pending start."},
  {"Pause", "", "", ""},
  {"Stop", "", "", ""},
};

// Leaves out place, velocity and distances, because BindPlayback binds the distance members for
// AudioSource alone and a track has no such methods.
constexpr LuaDocPropLine kMusicProperties[] = {
  {"volume : number", "Music volume, 0..1"},
  {"loop : boolean", "Whether the music should loop when it reaches the end"},
  {"pitch : number", "Music pitch, 0.5..2.0"},
  {"playing : boolean : readonly", "Returns true if the music is currently playing"},
  {"paused : boolean : readonly", "Returns true if the music is currently paused"},
  {"stopped : boolean : readonly", "Returns true if the music is currently stopped"},
  {"playbackPos : number", "Current playback position in seconds"},
  {"playbackLength : number : readonly", "Total length of the audio in seconds"},
};

constexpr LuaDocFnLine kMusicFunctions[] = {
  {"Play", "", "",
   "Starts (or restarts) the music; paused music resumes. Deferred: playback starts at the end of the current "
   "frame, so properties set in the same frame apply before the first sample. 'playing' is true immediately; "
   "Stop/Pause in the same frame cancels the pending start."},
  {"Pause", "", "", ""},
  {"Stop", "", "", ""},
};

// Builds one class's entry from its two tables and registers it. It touches no usertype, which is
// why it also works where the class is not bound.
void Document(lua_State* L, const char* name, std::span<const LuaDocPropLine> properties,
              std::span<const LuaDocFnLine> functions)
{
  LuaDocClass doc(name, false, true, false);
  doc.AddProperties(properties);
  doc.AddFunctions(functions);
  doc.Register(L);
}

// The playback members both script classes share, bound on T.
template <typename T>
void BindPlayback(lb::Usertype<T>& ut)
{
  // The unary plus turns each lambda into a plain function pointer, which is possible only without
  // captures. State therefore has to come in through the object argument.
  ut.Prop("volume", +[](const T& p) { return p.GetVolume(); }, +[](T& p, float v) { p.SetVolume(v); })
    .Prop("loop", +[](const T& p) { return p.GetLoop(); }, +[](T& p, bool v) { p.SetLoop(v); });
  // The branch has to be constexpr: AudioMusic has no GetRelativePos, so an ordinary if would not
  // compile for it. The source members are split over two such branches to keep the order of
  // kSourceProperties.
  if constexpr (std::is_same_v<T, AudioSource>)
    ut.Prop("relativePos", +[](const T& s) { return s.GetRelativePos(); }, +[](T& s, bool v) { s.SetRelativePos(v); });
  ut.Prop("pitch", +[](const T& p) { return p.GetPitch(); }, +[](T& p, float v) { p.SetPitch(v); });
  if constexpr (std::is_same_v<T, AudioSource>) {
    ut.Prop("minDistance", +[](const T& s) { return s.GetMinDistance(); }, +[](T& s, float v) { s.SetMinDistance(v); })
      .Prop("maxDistance", +[](const T& s) { return s.GetMaxDistance(); }, +[](T& s, float v) { s.SetMaxDistance(v); })
      .Prop("attenuation", +[](const T& s) { return s.GetAttenuation(); }, +[](T& s, float v) { s.SetAttenuation(v); });
  }
  // The three flags compare the result of GetState with one value each, so for a given state
  // exactly one is true.
  ut.Readonly("playing", +[](const T& p) { return p.IsPlaying(); })
    .Readonly("paused", +[](const T& p) { return p.IsPaused(); })
    .Readonly("stopped", +[](const T& p) { return p.IsStopped(); })
    .Prop("playbackPos", +[](const T& p) { return p.GetPlaybackPos(); }, +[](T& p, float v) { p.SetPlaybackPos(v); })
    .Readonly("playbackLength", +[](const T& p) { return p.GetPlaybackLength(); })
    .Fn("Play", +[](T& p) { p.Play(); })
    .Fn("Pause", +[](T& p) { p.Pause(); })
    .Fn("Stop", +[](T& p) { p.Stop(); });
}

} // namespace

// Both classes are bound on their base types and reach the device through virtual calls, so one
// binding serves the OpenAL objects and the silent ones alike.
void LuaReg_AudioSource(lua_State* L, bool client)
{
  if (client) {
    auto ut = Lua::NewTypedUsertype<AudioSource>(L, "AudioSource", KETYPE_AudioSource);
    // Assigning followObject can overwrite pos at once, because SetFollowObject ends by taking the
    // object's world position if it has a transform.
    ut.Prop("pos", +[](const AudioSource& s) { return s.GetPos(); }, +[](AudioSource& s, const Vec3f& v) { s.SetPos(v); })
      .Prop("velocity", +[](const AudioSource& s) { return s.GetVelocity(); },
            +[](AudioSource& s, const Vec3f& v) { s.SetVelocity(v); })
      .Prop("followObject", +[](const AudioSource& s) { return s.GetFollowObject(); },
            +[](AudioSource& s, scene::Object* o) { s.SetFollowObject(o); });
    BindPlayback(ut);
  }
  Document(L, "AudioSource", kSourceProperties, kSourceFunctions);
  if (client) {
    auto ut = Lua::NewTypedUsertype<AudioMusic>(L, "AudioMusic", KETYPE_AudioMusic);
    // Nothing is added to the shared members, since a track is not placed in the world.
    BindPlayback(ut);
  }
  Document(L, "AudioMusic", kMusicProperties, kMusicFunctions);
}

// Each shorter argument list is an overload of its own, because default arguments are lost in a
// function pointer. The lambdas call the C++ methods with just what the script gave, so the
// defaults stay in one place, the declarations in the class.
void LuaReg_Audio(lua_State* L, bool client)
{
  if (client) {
    auto ut = Lua::NewTypedUsertype<Audio>(L, "Audio", KETYPE_Audio);
    ut.Prop("masterVolume", +[](const Audio& a) { return a.GetMasterVolume(); },
            +[](Audio& a, float v) { a.SetMasterVolume(v); })
      .Prop("soundVolume", +[](const Audio& a) { return a.GetSoundVolume(); },
            +[](Audio& a, float v) { a.SetSoundVolume(v); })
      .Prop("musicVolume", +[](const Audio& a) { return a.GetMusicVolume(); },
            +[](Audio& a, float v) { a.SetMusicVolume(v); })
      .Fn("PauseAudio", +[](Audio& a) { a.PauseAll(); })
      .Fn("ResumeAudio", +[](Audio& a) { a.ResumeAll(); })
      .Fn("StopAudio", +[](Audio& a) { a.StopAll(); })
      .Fn("PlaySound",
          lb::Overload(+[](Audio& a, lb::Object s) { return RaiseRefusal([&] { return a.PlaySound(s); }); },
                       +[](Audio& a, lb::Object s, const Vec3f& p) { return RaiseRefusal([&] { return a.PlaySound(s, p); }); },
                       +[](Audio& a, lb::Object s, const Vec3f& p, float v) {
                         // Capturing by reference is sound here because RaiseRefusal calls the
                         // inner lambda before it returns, while the arguments are still alive.
                         return RaiseRefusal([&] { return a.PlaySound(s, p, v); });
                       },
                       +[](Audio& a, lb::Object s, const Vec3f& p, float v, bool l) {
                         return RaiseRefusal([&] { return a.PlaySound(s, p, v, l); });
                       }))
      .Fn("PlaySoundRelative",
          lb::Overload(+[](Audio& a, lb::Object s) { return RaiseRefusal([&] { return a.PlaySoundRelative(s); }); },
                       +[](Audio& a, lb::Object s, const Vec3f& p) {
                         // Wrapped like PlaySound, because this path ends in StartSound too and
                         // can throw SoundRefused.
                         return RaiseRefusal([&] { return a.PlaySoundRelative(s, p); });
                       },
                       +[](Audio& a, lb::Object s, const Vec3f& p, float v) {
                         return RaiseRefusal([&] { return a.PlaySoundRelative(s, p, v); });
                       },
                       +[](Audio& a, lb::Object s, const Vec3f& p, float v, bool l) {
                         // The music functions that follow go without the wrapper: StartMusic does
                         // not throw SoundRefused, and its plain runtime errors are left to the
                         // binding.
                         return RaiseRefusal([&] { return a.PlaySoundRelative(s, p, v, l); });
                       }))
      .Fn("PlayMusic", lb::Overload(+[](Audio& a, lb::Object m) { return a.PlayMusic(m); },
                                    +[](Audio& a, lb::Object m, float v) { return a.PlayMusic(m, v); },
                                    +[](Audio& a, lb::Object m, float v, bool l) { return a.PlayMusic(m, v, l); }))
      .Fn("PrepareMusic", lb::Overload(+[](Audio& a, lb::Object m) { return a.PrepareMusic(m); },
                                       +[](Audio& a, lb::Object m, float v) { return a.PrepareMusic(m, v); },
                                       +[](Audio& a, lb::Object m, float v, bool l) { return a.PrepareMusic(m, v, l); }));
  }
  // Takes the same steps and flags as Document, so the two should change together if the three
  // classes are to be documented alike.
  LuaDocClass doc("Audio", false, true, false);
  doc.AddProperties(std::span<const LuaDocPropLine>(kAudioProperties));
  doc.AddFunctions(std::span<const LuaDocFnLine>(kAudioFunctions));
  doc.Register(L);
}

} // namespace ke::audio
