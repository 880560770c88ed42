/*
 * Decodes sound files to mono 16-bit samples, uploads them as OpenAL buffers and runs the device
 * with the voices that play them. CreateSource goes through FindSound, which answers from the
 * cache, decodes a short sound at once or queues a long one for the worker thread. UpdateListener
 * drives each frame: Update first collects finished decodes and hands their buffers to the waiting
 * sources, then sends out deferred starts, refills music and takes idle voices off the list. The
 * sound memory in use, the limit and the worker's reservations together bound how much decoded
 * sound exists.
 */
#include "AudioOpenAL.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetResources.h"
#include "Core/Log/Log.h"
#include "Mp3Decoder.h"
#include "Core/MemoryStats.h"

#define STB_VORBIS_HEADER_ONLY
#include <stb/stb_vorbis.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>

namespace ke::audio {

namespace {

constexpr ALCint kHrtfSoft = 0x1992; // ALC_HRTF_SOFT
// Pairs of attribute and value ended by a zero. The same list goes to the context and to a later
// device reopen, so the HRTF request also holds after the output changes.
const ALCint kContextAttributes[] = {kHrtfSoft, ALC_TRUE, 0};

// Sounds that state (or turn out) no longer than this decode where they are asked for;
// longer ones go to the decode worker. About 3 s at 44.1 kHz. Decoding every sound where
// it is asked for, whole, stalled the frame thread: a world's small file that decodes to
// hours held it for minutes.
constexpr int64_t kInlineFrames = int64_t(1) << 17;

// OpenAL keeps an error until it is read, so what is logged here may come from a call earlier than
// the last one.
void CheckOpenAL()
{
  if (const char* name = GetOpenALError()) KE_LOG_WARN("OpenAL error {}", name);
}

} // namespace

// Reading the error also clears it. Upload and DecodeAudioAsset use that by calling this once with
// the result ignored, so the next reading speaks only of the call in between. Null covers both no
// error and a code not listed.
const char* GetOpenALError()
{
  switch (alGetError()) {
    case AL_INVALID_NAME: return "AL_INVALID_NAME";
    case AL_INVALID_ENUM: return "AL_INVALID_ENUM";
    case AL_INVALID_VALUE: return "AL_INVALID_VALUE";
    case AL_INVALID_OPERATION: return "AL_INVALID_OPERATION";
    case AL_OUT_OF_MEMORY: return "AL_OUT_OF_MEMORY";
    default: return nullptr;
  }
}

// Raises one atomic flag and leaves the reopening to UpdateListener, because this may run on a
// thread of OpenAL's own. The message is cut to the given length instead of relying on a
// terminator.
void ALC_APIENTRY OpenALSystemEventCallback(ALCenum eventType, ALCenum deviceType, ALCdevice*, ALCsizei length,
                                            const ALCchar* message, void* user)
{
  KE_LOG_DEBUG("{} {} {}", eventType, deviceType,
               message ? std::string_view(message, length > 0 ? static_cast<size_t>(length) : 0) : "");
  if (eventType == kAlcEventTypeDefaultDeviceChanged && user)
    static_cast<AudioOpenAL*>(user)->mDeviceChanged.store(1);
}

namespace {

// The frames a bound allows at a rate.
int64_t EffectFrames(double seconds, int rate)
{
  // Without a usable rate only the fixed frame limit applies. Otherwise 10 seconds at 44100 give
  // 441000 frames. The comparison is made in double before the cast, so a product too large for an
  // integer ends at the limit, and a negative bound gives 0.
  if (rate < 1) return kMaxEffectFrames;
  const double frames = std::floor(seconds * rate);
  return frames < static_cast<double>(kMaxEffectFrames) ? std::max<int64_t>(0, static_cast<int64_t>(frames))
                                                        : kMaxEffectFrames;
}

} // namespace

// Keeps the first channel of the file and drops the others; nothing is mixed. Both decoders report
// progress to keepGoing, whose flags pick the outcome afterwards. On any outcome but Decoded the
// samples are freed, while the stated and decoded counts stay in `out` for the caller.
DecodeOutcome DecodeToMonoWithin(std::string_view bytes, bool mp3, const std::string& path, const DecodeBounds& bounds,
                                 MonoSound& out, std::string* message)
{
  const bool isMp3 = mp3;
  std::vector<int16_t>& mono = out.samples;
  int channels = 0;
  int rate = 0;
  const char* kind = isMp3 ? "mp3" : "ogg/vorbis";
  bool tooLong = false, overCap = false, stopped = false;
  // Asked as the samples grow: a hostile file must not fill the memory first.
  auto keepGoing = [&](int64_t decoded, int at) {
    // The first match wins, and too long is tested before the cap. With a bound of 1000000 frames
    // and a cap of 131072, a count of 200000 is over the cap and may be tried again elsewhere, but
    // a stated 1000001 is too long and fails for good.
    if (bounds.stop && bounds.stop->load(std::memory_order_relaxed)) stopped = true;
    else if (decoded > EffectFrames(bounds.seconds, at)) tooLong = true;
    else if (decoded > bounds.capFrames) overCap = true;
    return !stopped && !tooLong && !overCap;
  };
  // Clearing alone would keep the vector's capacity, so shrink_to_fit gives back the memory of a
  // decode that was cut short.
  auto quit = [&](DecodeOutcome outcome) {
    mono.clear();
    mono.shrink_to_fit();
    return outcome;
  };
  if (isMp3) {
    Mp3Decoded decoded = Mp3DecodeBuffer(bytes, keepGoing);
    out.decoded = decoded.channels > 0 ? static_cast<int64_t>(decoded.samples.size()) / decoded.channels : 0;
    // Asked before the decoder's own code is looked at, so a decode that a bound cut short is not
    // reported as a damaged file.
    if (stopped) return quit(DecodeOutcome::Stopped);
    if (overCap) return quit(DecodeOutcome::OverCap);
    if (decoded.code != 0 || decoded.samples.empty()) {
      if (message) *message = "Failed to decode mp3 file: " + path + " (mp3dec error " + std::to_string(decoded.code) + ")";
      KE_LOG_ERROR("Failed to decode mp3 file '{}' (mp3dec error {})", path, decoded.code);
      return quit(DecodeOutcome::Failed);
    }
    if (decoded.channels < 1 || decoded.rate < 1) {
      if (message)
        *message = "Invalid mp3 format: " + path + " (channels=" + std::to_string(decoded.channels) +
                   " hz=" + std::to_string(decoded.rate) + ")";
      KE_LOG_ERROR("Invalid mp3 format '{}' (channels={} hz={})", path, decoded.channels, decoded.rate);
      return quit(DecodeOutcome::Failed);
    }
    KE_LOG_DEBUG("Loading mp3 file {} {} {}", path, decoded.samples.size(), decoded.rate);
    channels = decoded.channels;
    rate = decoded.rate;
    const int64_t frames = static_cast<int64_t>(decoded.samples.size()) / channels;
    // A sound past the time bound skips the copy and falls through to the shared "too long" ending
    // below.
    if (!tooLong) {
      if (channels == 1) {
        mono = std::move(decoded.samples);
      } else {
        mono.resize(static_cast<size_t>(frames));
        // Takes the first sample of each interleaved frame: in stereo, frame 3 comes from index 6.
        for (int64_t i = 0; i < frames; ++i) mono[static_cast<size_t>(i)] = decoded.samples[static_cast<size_t>(i * channels)];
      }
    }
  } else {
    // The whole-file decode of the library, over an arena that holds all its memory.
    std::unique_ptr<char[]> arena;
    int code = 0;
    stb_vorbis* v = OpenVorbis(bytes, arena, &code);
    // Both negative values end as a failure below; the difference shows only in the debug log.
    int count = v ? 0 : (code == VORBIS_outofmem ? -2 : -1);
    if (v) {
      const stb_vorbis_info info = stb_vorbis_get_info(v);
      channels = info.channels;
      // The library's rate is unsigned, so it is clamped before it becomes an int and cannot turn
      // negative.
      rate = static_cast<int>(std::min<unsigned>(info.sample_rate, INT_MAX));
      if (channels >= 1) {
        // What the file states of itself (its last page) is read without decoding: past
        // a bound it is not decoded at all; within, it sizes the buffer once.
        const unsigned stated = stb_vorbis_stream_length_in_samples(v);
        if (stated != 0xffffffffu) out.stated = stated;
        if (out.stated >= 0) keepGoing(out.stated, rate);
        if (!tooLong && !overCap) {
          const size_t room = static_cast<size_t>(std::min(bounds.capFrames, EffectFrames(bounds.seconds, rate)));
          // The smallest of three guesses: the stated length, 64 frames for each encoded byte, and
          // the room the bounds leave. A 1000-byte file that states an hour therefore reserves at
          // most 64001 samples. A guess that is too low costs a reallocation, nothing more.
          mono.reserve(std::min({out.stated >= 0 ? static_cast<size_t>(out.stated) : SIZE_MAX, bytes.size() * 64, room}) +
                       1);
          // Room for the largest frame the file declares, in all channels, and never empty. The
          // library is given this size in samples, while `got` counts frames per channel.
          std::vector<int16_t> frame(static_cast<size_t>(std::max(info.max_frame_size, 1)) * static_cast<size_t>(channels));
          for (int got; (got = stb_vorbis_get_frame_short_interleaved(v, channels, frame.data(),
                                                                       static_cast<int>(frame.size()))) > 0;) {
            if (channels == 1) {
              mono.insert(mono.end(), frame.begin(), frame.begin() + got);
            } else {
              for (int i = 0; i < got; ++i) mono.push_back(frame[static_cast<size_t>(i) * channels]);
            }
            // Tested after each decoded frame, so the samples overshoot a bound by one such frame
            // at most.
            if (!keepGoing(static_cast<int64_t>(mono.size()), rate)) break;
          }
        }
      }
      // The decoder's memory lies inside `arena`, so it is closed while the arena still exists.
      stb_vorbis_close(v);
      count = static_cast<int>(std::min<size_t>(mono.size(), INT_MAX));
    }
    // Recorded before quit empties the vector.
    out.decoded = static_cast<int64_t>(mono.size());
    if (stopped) return quit(DecodeOutcome::Stopped);
    if (overCap) return quit(DecodeOutcome::OverCap);
    KE_LOG_DEBUG("Loading vorbis file {} {} {}", path, count, rate);
    // A file whose stated length is past the time bound was not decoded at all, so its count is 0.
    // It is let through here to get the "too long" message instead of this one.
    if (count < 1 && !tooLong) {
      if (message) *message = "Failed to decode ogg/vorbis file: " + path;
      KE_LOG_ERROR("Failed to decode ogg/vorbis file '{}'", path);
      return quit(DecodeOutcome::Failed);
    }
    if (channels < 1 || rate < 1) {
      if (message)
        *message = "Invalid ogg/vorbis format: " + path + " (channels=" + std::to_string(channels) +
                   " rate=" + std::to_string(rate) + ")";
      KE_LOG_ERROR("Invalid ogg/vorbis format '{}' (channels={} rate={})", path, channels, rate);
      return quit(DecodeOutcome::Failed);
    }
  }
  if (tooLong) {
    if (message) *message = std::string("Failed to decode ") + kind + " file: " + path + " (too long)";
    KE_LOG_ERROR("Failed to decode {} file '{}' (too long)", kind, path);
    return quit(DecodeOutcome::Failed);
  }
  out.rate = rate;
  out.channels = channels;
  return DecodeOutcome::Decoded;
}

// Folds the outcomes into a yes or no for callers that set no bounds of their own.
bool DecodeToMono(std::string_view bytes, bool mp3, const std::string& path, MonoSound& out, std::string* message)
{
  return DecodeToMonoWithin(bytes, mp3, path, DecodeBounds{}, out, message) == DecodeOutcome::Decoded;
}

// --- Decode worker ----------------------------------------------------------------------

namespace {

// The sound file resource of an AudioFile asset (loaded on demand): its bytes stay
// whole while a decode holds it, whatever becomes of the asset meanwhile.
std::shared_ptr<const AudioFileResource> GetAudioFileResource(Asset& asset)
{
  // The call is made for its loading as much as for its answer: the asset's value is read as a
  // sound file resource only after it has succeeded.
  if (!GetAudioFileBytes(asset)) return nullptr;
  return *static_cast<const std::shared_ptr<AudioFileResource>*>(asset.mResource.ValuePtr());
}

// One decimal: 1572864 bytes give "1.5". The largest 64-bit count still fits the array.
std::string MiB(uint64_t bytes)
{
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return text;
}

// Everything a decode needs, carried by value or shared ownership, so the worker has no need to
// touch the asset, which may go away meanwhile.
struct DecodeJob
{
  // Compared with the serial of the pending entry when the result returns. The address in `key`
  // alone could by then belong to a different asset.
  uint64_t serial = 0;
  // Serves as a map key only and is not dereferenced, since the asset may be gone.
  const Asset* key = nullptr;
  std::shared_ptr<const AudioFileResource> resource;
  std::string path;
  bool mp3 = false;
  double seconds = kMaxEffectSeconds;
  int64_t capFrames = INT64_MAX; // what the sound memory had room for when the job ran
};

// A finished job on its way back to the frame thread. It keeps the job so that CollectDecodes can
// match it to its pending entry and store a refusal against the same bytes.
struct DecodeDone
{
  DecodeJob job;
  MonoSound sound;
  DecodeOutcome outcome = DecodeOutcome::Failed;
  std::string message;
  uint64_t reserved = 0; // bytes of the sound memory its samples hold until it is settled
};

} // namespace

// One thread that decodes long sounds in the order asked, so that the frame thread
// never waits for them; started with the first job, stopped and joined by the device.
class SoundDecoder
{
public:
  // mQuit ends the loop between jobs and mStop cuts short the decode that is running. The lock is
  // released before the join because Run must take it again to finish. Jobs still queued are
  // dropped.
  ~SoundDecoder()
  {
    {
      std::lock_guard lock(mMutex);
      mQuit = true;
    }
    mStop.store(true);
    mWake.notify_all();
    if (mThread.joinable()) mThread.join();
  }

  // The thread starts under the lock, so its first look at the queue comes after this job is in
  // it.
  void Push(DecodeJob job)
  {
    std::lock_guard lock(mMutex);
    mQueue.push_back(std::move(job));
    if (!mThread.joinable()) mThread = std::thread(&SoundDecoder::Run, this);
    mWake.notify_one();
  }

  // Leaves an empty list behind. It does not wait for a running decode, as the worker gives up the
  // lock for that time.
  std::vector<DecodeDone> Take()
  {
    std::lock_guard lock(mMutex);
    return std::exchange(mDone, {});
  }

  // Idle means that nothing is queued or being decoded; results may still lie in mDone. Returns
  // false when the time runs out first.
  bool WaitIdle(double seconds)
  {
    std::unique_lock lock(mMutex);
    return mIdle.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return mQueue.empty() && !mBusy; });
  }

  // The device's free sound memory now, and the bytes of a finished decode it has taken
  // over (uploaded or refused), in one step: the worker never sees the one without the
  // other.
  void Settle(uint64_t room, uint64_t released)
  {
    // With 100 MiB of room and 30 reserved, the worker counts on 70. Once those 30 are uploaded
    // the call is Settle(70 MiB, 30 MiB), and it still counts on 70. Done in two steps, it would
    // see 40 or 100 in between. The clamp keeps the unsigned difference from wrapping.
    std::lock_guard lock(mMutex);
    mRoom = room;
    mReserved -= std::min(mReserved, released);
  }

private:
  // Holds the lock except while decoding, so Push, Take and Settle wait only for the short
  // bookkeeping around a decode.
  void Run()
  {
    std::unique_lock lock(mMutex);
    for (;;) {
      mWake.wait(lock, [&] { return mQuit || !mQueue.empty(); });
      // Tested before the queue is read, so waiting jobs do not delay the shutdown.
      if (mQuit) return;
      DecodeDone done;
      done.job = std::move(mQueue.front());
      mQueue.pop_front();
      mBusy = true;
      // The room is what is free when the job runs, less what the decodes before it hold
      // until the frame thread takes them: fixed when the job was queued, every long sound
      // queued at once was first decoded whole (hundreds of MiB each, one after another)
      // to be refused afterwards.
      done.job.capFrames = static_cast<int64_t>((mRoom - std::min(mRoom, mReserved)) / 2);
      lock.unlock();
      // The cap is half the free bytes because a mono frame takes two: 64 MiB of room with 16
      // reserved leave 48 MiB, which is 25165824 frames.
      const DecodeBounds bounds{done.job.seconds, done.job.capFrames, &mStop};
      // An exception that left the thread function would end the whole process.
      try {
        done.outcome = DecodeToMonoWithin(done.job.resource->mBytes, done.job.mp3, done.job.path, bounds, done.sound,
                                          &done.message);
      } catch (const std::exception& e) {
        // Out of memory for the samples: the sound is refused, the client goes on.
        done.sound = MonoSound{};
        done.outcome = DecodeOutcome::Failed;
        done.message = "Failed to decode audio file: " + done.job.path + " (" + e.what() + ")";
        KE_LOG_ERROR("Failed to decode audio file '{}' ({})", done.job.path, e.what());
      }
      lock.lock();
      mBusy = false;
      if (done.outcome == DecodeOutcome::Decoded) {
        // Added under the same lock that clears mBusy, so the next job's cap already counts these
        // samples. They stay counted until CollectDecodes settles this result.
        done.reserved = static_cast<uint64_t>(done.sound.samples.size()) * 2;
        mReserved += done.reserved;
      }
      // A decode is stopped only by the destructor, when nobody is left to take the result.
      if (done.outcome != DecodeOutcome::Stopped) mDone.push_back(std::move(done));
      mIdle.notify_all();
    }
  }

  // Guards the queue, the results, the flags and both memory counts.
  std::mutex mMutex;
  // mWake calls the worker to a new job or to quit; mIdle tells WaitIdle that a job has ended.
  std::condition_variable mWake, mIdle;
  std::deque<DecodeJob> mQueue;
  std::vector<DecodeDone> mDone;
  // Covers the job that has left mQueue but is not yet in mDone, which an empty queue alone would
  // hide from WaitIdle.
  bool mBusy = false;
  bool mQuit = false;
  uint64_t mRoom = 0;     // the device's free sound memory, as last settled
  uint64_t mReserved = 0; // decoded samples the device has not taken over yet
  std::atomic<bool> mStop{false}; // read inside a decode, which holds no lock
  std::thread mThread;
};

// The device clears this pointer when it goes first, having deleted the OpenAL buffer itself, so
// there is nothing left to release then.
SoundBuffer::~SoundBuffer()
{
  if (device) device->ReleaseSound(*this);
}

// --- Device ---------------------------------------------------------------------------

AudioOpenAL::AudioOpenAL(const OpenALEntryPoints* entryPoints)
{
  const ALCchar* defaultName = alcGetString(nullptr, ALC_DEFAULT_DEVICE_SPECIFIER);
  KE_LOG_DEBUG("Default device: {}", defaultName ? defaultName : "(null)");
  if (const ALCchar* list = alcGetString(nullptr, ALC_DEVICE_SPECIFIER); list && *list) {
    // The list is a run of terminated strings closed by an empty one, so each step moves past one
    // name and its terminator.
    for (const ALCchar* name = list; *name; name += std::strlen(name) + 1) KE_LOG_DEBUG("{}", name);
  }
  // A null name asks for the system's default device. When this or the context fails, the
  // constructor returns with both handles null, which the destructor accepts.
  mDevice = alcOpenDevice(nullptr);
  if (!mDevice) {
    KE_LOG_WARN("OpenAL: no audio playback device available, audio disabled");
    return;
  }
  mContext = alcCreateContext(mDevice, kContextAttributes);
  if (!mContext) {
    KE_LOG_WARN("OpenAL: failed to create audio context (alc error {}), audio disabled", alcGetError(mDevice));
    alcCloseDevice(mDevice);
    // Nulled so that the destructor does not close the device a second time.
    mDevice = nullptr;
    return;
  }
  // The al calls act on the current context, so this comes before the extension query and
  // everything after it.
  alcMakeContextCurrent(mContext);
  const ALCchar* alcExt = alcGetString(mDevice, ALC_EXTENSIONS);
  const ALchar* alExt = alGetString(AL_EXTENSIONS);
  KE_LOG_INFO("Initializing OpenAL audio. Extensions {} # {}", alExt ? alExt : "none", alcExt ? alcExt : "none");
  CheckOpenAL();

  // Entry points passed in take the place of the look-up.
  if (entryPoints) {
    mEntry = *entryPoints;
  } else {
    mEntry.reopen = reinterpret_cast<OpenALEntryPoints::ReopenFn>(alcGetProcAddress(mDevice, "alcReopenDeviceSOFT"));
    mEntry.eventIsSupported = reinterpret_cast<OpenALEntryPoints::EventIsSupportedFn>(
        alcGetProcAddress(mDevice, "alcEventIsSupportedSOFT"));
    mEntry.eventControl =
        reinterpret_cast<OpenALEntryPoints::EventControlFn>(alcGetProcAddress(mDevice, "alcEventControlSOFT"));
    mEntry.eventCallback =
        reinterpret_cast<OpenALEntryPoints::EventCallbackFn>(alcGetProcAddress(mDevice, "alcEventCallbackSOFT"));
  }
  // All four are needed together: the events announce a new default device and the reopen moves to
  // it. With one of them null, the registration is skipped.
  if (mEntry.reopen && mEntry.eventIsSupported && mEntry.eventControl && mEntry.eventCallback) {
    if (mEntry.eventIsSupported(kAlcEventTypeDefaultDeviceChanged, kAlcPlaybackDevice) == kAlcEventSupported) {
      KE_LOG_INFO("OpenAL reopen device and system events supported");
      const ALCenum events[] = {kAlcEventTypeDefaultDeviceChanged};
      mEntry.eventControl(1, events, ALC_TRUE);
      mEntry.eventCallback(&OpenALSystemEventCallback, this);
      // Tells the destructor that there is a registration to undo.
      mEventsEnabled = true;
    } else {
      KE_LOG_INFO("OpenAL reopen device and system events not supported");
    }
  }
  CheckOpenAL();
}

// The order matters. Callers from other threads end first, then tracks and voices let go of their
// buffers, then the buffers are deleted, and the context and device go last because the deletions
// before them need a current context.
AudioOpenAL::~AudioOpenAL()
{
  // The event thread must not reach this object once it is gone.
  if (mEventsEnabled) {
    const ALCenum events[] = {kAlcEventTypeDefaultDeviceChanged};
    mEntry.eventControl(1, events, ALC_FALSE);
    mEntry.eventCallback(nullptr, nullptr);
  }
  // The worker reads files the assets own and reports to this object: it ends first.
  mDecoder.reset();
  // Let go before the use counts are read below, where 1 has to mean that only mMusic holds the
  // track.
  mCurrentMusic.reset();
  // Tracks a script still holds outlive the device: their OpenAL objects go now.
  for (auto& track : mMusic) {
    // Nobody else holds this track, so clearing mMusic destroys it while the context is still
    // current.
    if (track.use_count() == 1) continue;
    if (track->mSource) alDeleteSources(1, &track->mSource);
    if (track->mBuffers[0]) alDeleteBuffers(kStreamBufferCount, track->mBuffers);
    track->mSource = 0;
    std::fill(std::begin(track->mBuffers), std::end(track->mBuffers), 0u);
    // With the names zeroed and the back pointer cut, a surviving track has nothing left that
    // refers to the destroyed device.
    track->mDevice = nullptr;
    track->mStream.reset();
  }
  mMusic.clear();
  // Sources a script still holds outlive the device: cut their back pointer and delete
  // their voices while the context is current.
  for (auto& source : mVoices) {
    if (source->mVoice) {
      alDeleteSources(1, &source->mVoice);
      source->mVoice = 0;
    }
    source->mDevice = nullptr;
    source->mInVoiceList = 0;
  }
  mVoices.clear();
  mPending.clear();
  mRefused.clear();
  // A sound with no other holder is destroyed here, and its ReleaseSound takes it out of mSounds.
  // The loop below therefore meets only sounds that a surviving source still holds.
  mBuffers.clear();
  // Buffers of sources a script still holds (none of which keeps a voice now).
  for (SoundBuffer* sound : mSounds) {
    alDeleteBuffers(1, &sound->name);
    sound->name = 0;
    // Keeps the sound's own destructor from calling back into the destroyed device.
    sound->device = nullptr;
  }
  mSounds.clear();
  if (mContext) {
    // A context must not be current when it is destroyed.
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(mContext);
  }
  if (mDevice) alcCloseDevice(mDevice);
}

// The entry point for a frame. The listener's two settings are made between suspend and process so
// that they can take effect together, and the device change is handled before Update starts any
// sound.
void AudioOpenAL::UpdateListener(const TVector3<float>& position, const TVector3<float>& axisZ,
                                 const TVector3<float>& axisY)
{
  alcSuspendContext(mContext);
  // +Y goes in the "at" place and +Z in the "up" place.
  const ALfloat orientation[6] = {axisY.x, axisY.y, axisY.z, axisZ.x, axisZ.y, axisZ.z};
  alListenerfv(AL_ORIENTATION, orientation);
  alListener3f(AL_POSITION, position.x, position.y, position.z);
  alcProcessContext(mContext);
  // The exchange reads and clears the flag in one step, so a change announced during the reopen
  // stays set for the next frame. The null name selects the new default device.
  if (mDeviceChanged.exchange(0) && mEntry.reopen && mDevice) mEntry.reopen(mDevice, nullptr, kContextAttributes);
  Update();
  CheckOpenAL();
}

void AudioOpenAL::SetMasterVolume(float v)
{
  alListenerf(AL_GAIN, v);
  CheckOpenAL();
}

float AudioOpenAL::GetMasterVolume() const
{
  ALfloat gain = 1.0f;
  alGetListenerf(AL_GAIN, &gain);
  return gain;
}

// The source's own volume is applied again so that OpenAL gets the product: 0.5 on a source under
// 0.4 here gives a gain of 0.2. The stored value also goes to sources made later.
void AudioOpenAL::SetSoundVolume(float v)
{
  std::lock_guard lock(mLock);
  mSoundVolume = v;
  for (auto& source : mVoices) {
    source->mCategoryVolume = v;
    source->SetVolume(source->mVolume);
  }
}

// The value goes straight to each track, without the separate category factor that sounds have.
void AudioOpenAL::SetMusicVolume(float v)
{
  std::lock_guard lock(mLock);
  mMusicVolume = v;
  for (auto& track : mMusic) track->SetVolume(v);
}

void AudioOpenAL::PauseAll()
{
  std::lock_guard lock(mLock);
  for (std::shared_ptr<AudioSourceOpenAL> s : mVoices) s->Pause();
  for (std::shared_ptr<AudioMusicOpenAL> m : mMusic) m->Pause();
}

// Sources get a deferred start, which the next Update sends out.
void AudioOpenAL::ResumeAll()
{
  std::lock_guard lock(mLock);
  // Listed sources have mInVoiceList set, so AcquireVoice returns before it would take mLock,
  // which is already held here.
  for (std::shared_ptr<AudioSourceOpenAL> s : mVoices) s->Play();
  for (std::shared_ptr<AudioMusicOpenAL> m : mMusic) m->Play();
}

void AudioOpenAL::StopAll()
{
  std::lock_guard lock(mLock);
  for (std::shared_ptr<AudioSourceOpenAL> s : mVoices) s->Stop();
  for (std::shared_ptr<AudioMusicOpenAL> m : mMusic) m->Stop();
}

// Adds up the cached buffers by the size OpenAL reports. A sound whose asset is gone has left the
// cache, so it is missing here although it still counts in mSoundMemoryUsed while a source holds
// it.
void AudioOpenAL::GetMemoryStats(studio::MemoryStatsRecord& stats)
{
  std::lock_guard lock(mLock);
  uint64_t bytes = 0;
  for (const auto& [key, entry] : mBuffers) {
    ALint size = 0;
    alGetBufferi(entry.sound->name, AL_SIZE, &size);
    if (size > 0) bytes += static_cast<uint64_t>(size);
  }
  stats.AddMemory("Audio Buffers", bytes);
  stats.AddCounter("Audio Buffers", mBuffers.size());
  stats.AddCounter("Audio Sources", mVoices.size());
}

void AudioOpenAL::Update()
{
  // Comes first so that a source whose sound has just arrived can start in the loop below, in the
  // same frame. It runs before mLock is taken.
  CollectDecodes();
  std::lock_guard lock(mLock);
  for (size_t i = 0; i < mMusic.size();) {
    std::shared_ptr<AudioMusicOpenAL>& track = mMusic[i];
    if (track->mPlayPending) {
      track->mPlayPending = 0;
      alSourcePlay(track->mSource);
    }
    // Without force, only a playing track has its processed buffers refilled.
    const bool more = track->StreamBuffers(false);
    // A stopped track answers true for ever: it goes too once nobody else holds it,
    // or every replaced track would keep its source until OpenAL has none left.
    if ((!more && track.use_count() == 1) || IsIdleMusic(track))
      mMusic.erase(mMusic.begin() + static_cast<std::ptrdiff_t>(i));
    else
      ++i;
  }
  // The index moves on only when nothing is erased, since erasing shifts the next source into this
  // place.
  for (size_t i = 0; i < mVoices.size();) {
    std::shared_ptr<AudioSourceOpenAL>& source = mVoices[i];
    // A sound still being decoded keeps its start for when it arrives.
    if (source->mPlayPending && !source->mWaiting) {
      source->mPlayPending = 0;
      if (source->mVoice) alSourcePlay(source->mVoice);
    }
    // A requested start already counts as playing, so a source waiting for its sound after Play
    // stays listed. One never asked to play counts as stopped and leaves the list; a later Play
    // lists it again.
    const PlaybackState state = source->GetState();
    // One reference is the list's own. A paused source that nobody else holds could not be resumed
    // by its owner, so it is dropped.
    const bool shared = source.use_count() > 1;
    if (state == Playing || (state == Paused && shared)) {
      source->UpdateFollow();
      ++i;
      continue;
    }
    // A source held elsewhere saves its settings and gives up its voice, which Play can win back.
    // An unshared one is destroyed by the erase, and its destructor deletes the voice.
    if (shared && source->mVoice) source->ReleaseVoice();
    source->mInVoiceList = 0;
    mVoices.erase(mVoices.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

// Returns a silent source that starts only after Play, or null with the reason in `error`. Looping
// sources are exempt from the voice limit, now and whenever they reacquire a voice. The sound maps
// are used here without mLock, so this belongs on the same thread as Update.
std::shared_ptr<AudioSource> AudioOpenAL::CreateSource(std::shared_ptr<Asset> asset, std::string* error, bool loop)
{
  if (!asset) {
    if (error) *error = "audio asset not found";
    KE_LOG_WARN("audio asset not found");
    return nullptr;
  }
  if (!loop) {
    std::lock_guard lock(mLock);
    // Nothing is logged, but the script is told why: without a reason its error ended in
    // an empty "()".
    if (mVoices.size() >= mVoiceLimit) {
      if (error) *error = "no free voice: all " + std::to_string(mVoiceLimit) + " voices are in use";
      return nullptr;
    }
  }
  std::shared_ptr<SoundBuffer> sound;
  bool waiting = false;
  auto found = mBuffers.find(asset.get());
  if (found != mBuffers.end() && !found->second.asset.expired()) {
    sound = found->second.sound;
  } else {
    // A new asset at a freed address: the old sound is not this one's.
    if (found != mBuffers.end()) mBuffers.erase(found);
    std::string message;
    if (!FindSound(asset, sound, waiting, message)) {
      if (error) *error = DecodeFailureText(asset->mRelPath, message);
      return nullptr;
    }
  }
  auto source = std::make_shared<AudioSourceOpenAL>(this);
  if (!source->mVoice) {
    // Said for the same reason as the voice limit.
    if (error) *error = "OpenAL could not make a voice";
    return nullptr;
  }
  // AcquireVoice needs an owning pointer to put the source back into the voice list.
  source->mSelf = source;
  source->mVoiceGuaranteed = loop ? 1 : 0;
  // FindSound succeeding without a sound means that the decode is still running, so the source
  // joins the waiters that CollectDecodes serves.
  if (sound) {
    source->TakeSound(std::move(sound));
  } else {
    source->mWaiting = 1;
    mPending[asset.get()].waiters.push_back(source);
  }
  // Set before SetVolume, which multiplies by it.
  source->mCategoryVolume = mSoundVolume;
  source->SetVolume(source->mVolume);
  std::lock_guard lock(mLock);
  source->mInVoiceList = 1;
  mVoices.push_back(source);
  CheckOpenAL();
  return source;
}

// True with `sound` set means ready, true with `waiting` set means that the worker has it, and
// false comes with a message. The cheap answers come first: a decode already under way, then a
// remembered refusal, then loading, and decoding last.
bool AudioOpenAL::FindSound(const std::shared_ptr<Asset>& asset, std::shared_ptr<SoundBuffer>& sound, bool& waiting,
                            std::string& message)
{
  const Asset* key = asset.get();
  const std::string& path = asset->mRelPath;
  // A second request for the same asset joins the running decode instead of queueing another.
  if (auto pending = mPending.find(key); pending != mPending.end()) {
    if (!pending->second.asset.expired()) {
      waiting = true;
      return true;
    }
    mPending.erase(pending);
  }
  const std::shared_ptr<const AudioFileResource> resource = GetAudioFileResource(*asset);
  if (auto refused = mRefused.find(key); refused != mRefused.end()) {
    // A refusal holds only for the bytes it was given for. If the asset now has another resource,
    // the entry is dropped and the file is tried again. When loading failed, both sides are null
    // and the refusal stands.
    if (!refused->second.asset.expired() && refused->second.bytes.lock().get() == resource.get()) {
      message = refused->second.message;
      return false;
    }
    mRefused.erase(refused);
  }
  if (!resource) {
    message = "Failed to load audio file: " + path;
    KE_LOG_ERROR("Failed to load audio file '{}'", path);
    Refuse(asset, resource, message, false);
    return false;
  }
  const std::string& bytes = resource->mBytes;
  if (bytes.empty()) {
    message = "Audio file is empty: " + path;
    KE_LOG_ERROR("Audio file is empty '{}'", path);
    Refuse(asset, resource, message, false);
    return false;
  }
  // With no room left, nothing is decoded, so the size needed is unknown and is passed as 0.
  if (mSoundMemoryUsed >= mSoundMemoryLimit) {
    message = RefuseForMemory(path, 0, true);
    Refuse(asset, resource, message, true);
    return false;
  }
  // The length test keeps the offset from wrapping below zero on a short path. The comparison is
  // exact, so only a lower-case ending selects the mp3 decoder.
  const bool isMp3 = path.size() >= 4 && path.compare(path.size() - 4, 4, ".mp3") == 0;
  MonoSound mono;
  // At 44.1 kHz, a 2-second sound has 88200 frames and finishes here, while a 10-second one has
  // 441000, passes the cap of 131072 and goes on to the worker. No stop flag is passed, so Stopped
  // cannot come back.
  const DecodeOutcome outcome =
      DecodeToMonoWithin(bytes, isMp3, path, DecodeBounds{mMaxEffectSeconds, kInlineFrames, nullptr}, mono, &message);
  if (outcome == DecodeOutcome::Decoded) {
    bool memory = false;
    sound = Upload(mono, path, message, memory);
    if (!sound) {
      Refuse(asset, resource, message, memory);
      return false;
    }
    // The upload took memory, so the worker's view of the free room is brought up to date.
    SettleDecodeRoom(0);
    mBuffers[key] = CachedBuffer{asset, sound};
    return true;
  }
  if (outcome == DecodeOutcome::Failed) {
    Refuse(asset, resource, message, false);
    return false;
  }
  // Long: a file that states more than the memory left is refused now, any other one
  // decodes on the worker within what is left when its turn comes.
  const uint64_t room = mSoundMemoryLimit - mSoundMemoryUsed;
  // Two bytes for each mono frame: 10000000 stated frames need 20000000 bytes.
  if (mono.stated >= 0 && static_cast<uint64_t>(mono.stated) * 2 > room) {
    message = RefuseForMemory(path, static_cast<uint64_t>(mono.stated) * 2, false);
    Refuse(asset, resource, message, true);
    return false;
  }
  if (!mDecoder) {
    mDecoder = std::make_unique<SoundDecoder>();
    // A new worker starts with a room of 0, so without this its jobs would get a cap of 0 frames.
    SettleDecodeRoom(0);
  }
  const uint64_t serial = ++mDecodeSerial;
  mPending[key] = PendingDecode{asset, serial, {}};
  // The frame cap is left at its default because the worker sets it when the job's turn comes.
  mDecoder->Push(DecodeJob{serial, key, resource, path, isMp3, mMaxEffectSeconds});
  waiting = true;
  return true;
}

// Turns decoded samples into a counted OpenAL buffer, or returns null with a message. `memory`
// marks a refusal that is forgotten once sound memory is freed or the limit changes.
std::shared_ptr<SoundBuffer> AudioOpenAL::Upload(MonoSound& mono, const std::string& path, std::string& message,
                                                 bool& memory)
{
  const uint64_t bytes = static_cast<uint64_t>(mono.samples.size()) * 2;
  // The clamp matters after the limit was lowered below what is in use: the room is then 0 instead
  // of a huge unsigned number.
  if (bytes > mSoundMemoryLimit - std::min(mSoundMemoryUsed, mSoundMemoryLimit)) {
    memory = true;
    message = RefuseForMemory(path, bytes, false);
    return nullptr;
  }
  // Discards an older error so that it is not blamed on the next call.
  GetOpenALError();
  ALuint buffer = 0;
  alGenBuffers(1, &buffer);
  if (const char* name = GetOpenALError()) {
    message = "OpenAL failed to create buffer for " + path + ": " + name;
    KE_LOG_WARN("OpenAL error {}", name);
    memory = true;
    return nullptr;
  }
  alBufferData(buffer, AL_FORMAT_MONO16, mono.samples.data(), static_cast<ALsizei>(bytes), mono.rate);
  // OpenAL has copied the samples, so they are freed now instead of existing twice.
  mono.samples = {};
  if (const char* name = GetOpenALError()) {
    message = "OpenAL failed to upload audio data for " + path + ": " + name;
    KE_LOG_WARN("OpenAL error {}", name);
    alDeleteBuffers(1, &buffer);
    memory = true;
    return nullptr;
  }
  auto sound = std::make_shared<SoundBuffer>();
  sound->name = buffer;
  sound->bytes = bytes;
  sound->device = this;
  // A plain pointer without ownership; ReleaseSound removes it when the last holder lets go.
  mSounds.insert(sound.get());
  mSoundMemoryUsed += bytes;
  return sound;
}

// Logs and returns the text but records nothing; Refuse does that. For 3145728 bytes the need
// reads "3.0 MiB", or "more than 3.0 MiB" when the decode was cut off there, and just "more" for
// 0.
std::string AudioOpenAL::RefuseForMemory(const std::string& path, uint64_t bytes, bool atLeast)
{
  const std::string needs = bytes ? (atLeast ? "more than " : "") + MiB(bytes) + " MiB" : "more";
  KE_LOG_ERROR("Sound memory limit reached: '{}' needs {}, {} of {} MiB of decoded sound in use", path, needs,
               MiB(mSoundMemoryUsed), MiB(mSoundMemoryLimit));
  return "Sound memory limit reached: " + path + " needs " + needs + ", " + MiB(mSoundMemoryUsed) + " of " +
         MiB(mSoundMemoryLimit) + " MiB of decoded sound in use";
}

// Remembered so that a sound asked for again and again is not loaded, decoded and logged as an
// error each time. Both references are weak, so a refusal keeps neither the asset nor its bytes
// alive.
void AudioOpenAL::Refuse(const std::shared_ptr<Asset>& asset, std::weak_ptr<const void> bytes, std::string message,
                         bool memory)
{
  mRefused[asset.get()] = Refusal{asset, std::move(bytes), std::move(message), memory};
}

// Does nothing until a worker exists. `released` is what a collected decode had reserved, and 0
// when only the use or the limit has changed.
void AudioOpenAL::SettleDecodeRoom(uint64_t released)
{
  if (mDecoder) mDecoder->Settle(mSoundMemoryLimit - std::min(mSoundMemoryUsed, mSoundMemoryLimit), released);
}

// Called by the sound's destructor when the cache and all sources have let go, so no voice should
// still have the buffer attached when it is deleted.
void AudioOpenAL::ReleaseSound(SoundBuffer& sound)
{
  alDeleteBuffers(1, &sound.name);
  CheckOpenAL();
  mSoundMemoryUsed -= std::min(mSoundMemoryUsed, sound.bytes);
  mSounds.erase(&sound);
  SettleDecodeRoom(0);
  // Room was made: what the limit refused may fit now.
  std::erase_if(mRefused, [](const auto& entry) { return entry.second.memory; });
}

// Existing sounds stay even when the new limit is below what they use; new ones are refused until
// enough of them have gone.
void AudioOpenAL::SetSoundMemoryLimit(uint64_t bytes)
{
  mSoundMemoryLimit = bytes;
  SettleDecodeRoom(0);
  std::erase_if(mRefused, [](const auto& entry) { return entry.second.memory; });
}

void AudioOpenAL::CollectDecodes()
{
  // Only the cache's hold ends here; a source that still plays the sound keeps it alive.
  std::erase_if(mBuffers, [](const auto& entry) { return entry.second.asset.expired(); });
  std::erase_if(mRefused, [](const auto& entry) { return entry.second.asset.expired(); });
  // Dropping the entry does not stop the worker. Its result finds no matching serial below and is
  // thrown away.
  std::erase_if(mPending, [](const auto& entry) { return entry.second.asset.expired(); });
  if (!mDecoder) return;
  for (DecodeDone& done : mDecoder->Take()) {
    // Whatever becomes of the samples, the worker's hold on the room ends with this one.
    struct Settled {
      AudioOpenAL& device;
      uint64_t bytes;
      // A destructor does this so that the early `continue` paths give the reservation back too.
      // Without it the worker would count that room as taken for good.
      ~Settled() { device.SettleDecodeRoom(bytes); }
    } settled{*this, done.reserved};
    auto pending = mPending.find(done.job.key);
    // The asset is gone, or a later request for the same address has replaced this one.
    if (pending == mPending.end() || pending->second.serial != done.job.serial) continue;
    std::shared_ptr<Asset> asset = pending->second.asset.lock();
    // Moved out before the erase destroys the entry that holds them.
    std::vector<std::weak_ptr<AudioSourceOpenAL>> waiters = std::move(pending->second.waiters);
    mPending.erase(pending);
    if (!asset) continue;
    const std::string& path = done.job.path;
    std::shared_ptr<SoundBuffer> sound;
    bool memory = false;
    if (done.outcome == DecodeOutcome::Decoded) {
      sound = Upload(done.sound, path, done.message, memory);
    } else if (done.outcome == DecodeOutcome::OverCap) {
      memory = true;
      // The decode stopped at its cap, so the true size is unknown and the cap in bytes is
      // reported as a lower bound.
      done.message = RefuseForMemory(path, static_cast<uint64_t>(done.job.capFrames) * 2, true);
    }
    if (sound) mBuffers[done.job.key] = CachedBuffer{asset, sound};
    else Refuse(asset, done.job.resource, done.message, memory);
    // Starts true on success, so that only a failure is reported. With no waiting source left
    // alive, a failure is stored but not sent to the scripts.
    bool told = sound != nullptr;
    for (const std::weak_ptr<AudioSourceOpenAL>& waiter : waiters) {
      if (std::shared_ptr<AudioSourceOpenAL> source = waiter.lock()) {
        if (sound) {
          source->TakeSound(sound);
          continue;
        }
        source->LoseSound();
        // The call that made the source returned before the decode failed: its error goes
        // to the scripts now, once for the file, as the call would have raised it.
        if (!told) {
          ReportToScripts(SoundLoadFailureText(asset->mRelPath, DecodeFailureText(asset->mRelPath, done.message)));
          told = true;
        }
      }
    }
  }
}

// Collects after the wait, so on true the waiting sources already have their sounds or their
// failures. On a time-out nothing is collected.
bool AudioOpenAL::WaitForDecodes(double seconds)
{
  if (mDecoder && !mDecoder->WaitIdle(seconds)) return false;
  CollectDecodes();
  return true;
}

// Returns a track with its stream and volume set but not yet playing. Update then drives it
// through mMusic.
std::shared_ptr<AudioMusic> AudioOpenAL::CreateMusic(Asset* asset)
{
  if (!asset) return nullptr;
  auto track = std::make_shared<AudioMusicOpenAL>(this);
  // Without a source or its buffers the track could never sound.
  if (!track->mSource || !track->mBuffers[0]) return nullptr;
  track->SetStream(std::make_unique<AudioStream>(asset));
  track->SetVolume(mMusicVolume);
  std::lock_guard lock(mLock);
  // Tracks replaced within one frame are dropped before the next one joins.
  std::erase_if(mMusic, &AudioOpenAL::IsIdleMusic);
  mMusic.push_back(track);
  CheckOpenAL();
  return track;
}

// Decodes the whole file within the call and returns a buffer the caller must delete, or 0 with a
// message. This buffer is neither cached nor counted against the sound memory.
ALuint AudioOpenAL::DecodeAudioAsset(Asset* asset, std::string* message)
{
  const std::string& path = asset->mRelPath;
  const std::string* bytes = GetAudioFileBytes(*asset);
  if (!bytes) {
    if (message) *message = "Failed to load audio file: " + path;
    KE_LOG_ERROR("Failed to load audio file '{}'", path);
    return 0;
  }
  if (bytes->empty()) {
    if (message) *message = "Audio file is empty: " + path;
    KE_LOG_ERROR("Audio file is empty '{}'", path);
    return 0;
  }
  const bool isMp3 = path.size() >= 4 && path.compare(path.size() - 4, 4, ".mp3") == 0;
  MonoSound sound;
  if (!DecodeToMono(*bytes, isMp3, path, sound, message)) return 0;
  const int rate = sound.rate;
  const int64_t frames = static_cast<int64_t>(sound.samples.size());
  std::vector<int16_t>& mono = sound.samples;
  GetOpenALError();
  ALuint buffer = 0;
  alGenBuffers(1, &buffer);
  if (const char* name = GetOpenALError()) {
    if (message) *message = "OpenAL failed to create buffer for " + path + ": " + name;
    KE_LOG_WARN("OpenAL error {}", name);
    return 0;
  }
  alBufferData(buffer, AL_FORMAT_MONO16, mono.data(), static_cast<ALsizei>(frames * 2), rate);
  if (const char* name = GetOpenALError()) {
    if (message) *message = "OpenAL failed to upload audio data for " + path + ": " + name;
    KE_LOG_WARN("OpenAL error {}", name);
    alDeleteBuffers(1, &buffer);
    return 0;
  }
  return buffer;
}

// --- Sources --------------------------------------------------------------------------

AudioSourceOpenAL::AudioSourceOpenAL(AudioOpenAL* device) : mDevice(device)
{
  // Clears an older error so that the check below concerns this voice alone. A voice of 0 means
  // that none was made, which CreateSource treats as failure.
  alGetError();
  alGenSources(1, &mVoice);
  if (alGetError() != AL_NO_ERROR) mVoice = 0;
}

// The voice is deleted in the body and mSound is released after it, so the buffer is no longer
// attached when its last holder goes.
AudioSourceOpenAL::~AudioSourceOpenAL()
{
  KE_LOG_TRACE("Destr Source");
  if (mVoice) {
    alDeleteSources(1, &mVoice);
    CheckOpenAL();
  }
}

// The name is kept even without a voice, and AcquireVoice attaches it later. A buffer of 0
// detaches.
void AudioSourceOpenAL::SetBuffer(ALuint buffer)
{
  KE_LOG_DEBUG("Set buffer {}", buffer);
  mBuffer = buffer;
  if (mVoice) {
    alSourcei(mVoice, AL_BUFFER, static_cast<ALint>(buffer));
    CheckOpenAL();
  }
}

void AudioSourceOpenAL::TakeSound(std::shared_ptr<SoundBuffer> sound)
{
  // The voice lets go of the old buffer before the old buffer may go.
  std::shared_ptr<SoundBuffer> old = std::exchange(mSound, std::move(sound));
  SetBuffer(mSound ? mSound->name : 0);
  // A start requested during the wait is still pending, and the next Update may now send it.
  mWaiting = 0;
}

// With the pending start gone, GetState no longer answers Playing, so the next Update takes the
// source off the voice list.
void AudioSourceOpenAL::LoseSound()
{
  mWaiting = 0;
  mPlayPending = 0;
}

// Only marks the start, and Update issues it. When no voice can be had, the request is dropped.
void AudioSourceOpenAL::Play()
{
  KE_LOG_TRACE("Source Play (deferred)");
  if (AcquireVoice()) mPlayPending = 1;
}

void AudioSourceOpenAL::Pause()
{
  // Cancels a start not yet issued; otherwise the next Update would play the source in spite of
  // the pause.
  mPlayPending = 0;
  if (mVoice) alSourcePause(mVoice);
}

void AudioSourceOpenAL::Stop()
{
  mPlayPending = 0;
  if (mVoice) alSourceStop(mVoice);
}

PlaybackState AudioSourceOpenAL::GetState() const
{
  // A pending start answers Playing before OpenAL knows of it, so Update does not retire the
  // source between the request and the start.
  if (mPlayPending) return Playing;
  if (!mVoice) return Stopped;
  ALint state = AL_STOPPED;
  alGetSourcei(mVoice, AL_SOURCE_STATE, &state);
  if (state == AL_PLAYING) return Playing;
  if (state == AL_PAUSED) return Paused;
  return Stopped;
}

// Gives a source that lost its voice a new one and replays the saved settings into it. False means
// over the limit, no owner or device left, or no source to be had from OpenAL.
bool AudioSourceOpenAL::AcquireVoice()
{
  if (mVoice) return true;
  if (mInVoiceList) return false;
  std::shared_ptr<AudioSourceOpenAL> self = mSelf.lock();
  if (!self || !mDevice) return false;
  {
    std::lock_guard lock(mDevice->mLock);
    if (!mVoiceGuaranteed && mDevice->mVoices.size() >= mDevice->mVoiceLimit) return false;
    // Listed before the voice is made. If OpenAL then refuses, the source counts as stopped and
    // the next Update takes it off the list again.
    mInVoiceList = 1;
    mDevice->mVoices.push_back(self);
  }
  alGetError();
  alGenSources(1, &mVoice);
  if (alGetError() != AL_NO_ERROR || mVoice == 0) {
    mVoice = 0;
    return false;
  }
  const float volume = mVolume;
  const TVector3<float> position = mPosition, velocity = mVelocity;
  const bool loop = mLoop, relative = mRelative;
  const float pitch = mPitch, minDistance = mMinDistance, maxDistance = mMaxDistance;
  const float attenuation = mAttenuation, playbackPos = mPlaybackPos;
  // With mVoice set, the setters below write to OpenAL instead of the members. The buffer is
  // attached first because the playback position, set last, is an offset into it.
  alSourcei(mVoice, AL_BUFFER, static_cast<ALint>(mBuffer));
  SetVolume(volume);
  SetPos(position);
  SetVelocity(velocity);
  SetLoop(loop);
  SetRelativePos(relative);
  SetPitch(pitch);
  SetMinDistance(minDistance);
  SetMaxDistance(maxDistance);
  SetAttenuation(attenuation);
  // ReleaseVoice saves 0 here, so a positive value was set while the source had no voice.
  if (playbackPos > 0.0f) SetPlaybackPos(playbackPos);
  CheckOpenAL();
  return true;
}

// The getters answer from OpenAL only while mVoice is set, so the settings are read before the
// deletion. The volume needs no copy because mVolume is kept up to date all along.
void AudioSourceOpenAL::ReleaseVoice()
{
  mPosition = GetPos();
  mVelocity = GetVelocity();
  mLoop = GetLoop();
  mRelative = GetRelativePos();
  mPitch = GetPitch();
  mMinDistance = GetMinDistance();
  mMaxDistance = GetMaxDistance();
  mAttenuation = GetAttenuation();
  // A source that ended starts again from its beginning.
  mPlaybackPos = 0.0f;
  mPlayPending = 0;
  alDeleteSources(1, &mVoice);
  CheckOpenAL();
  mVoice = 0;
}

// The setting lives in OpenAL while there is a voice and in the member otherwise. The setters and
// getters below share this rule, with the volume as the exception.
void AudioSourceOpenAL::SetLoop(bool loop)
{
  if (mVoice) alSourcei(mVoice, AL_LOOPING, loop ? AL_TRUE : AL_FALSE);
  else mLoop = loop;
}

bool AudioSourceOpenAL::GetLoop() const
{
  if (!mVoice) return mLoop;
  ALint value = 0;
  alGetSourcei(mVoice, AL_LOOPING, &value);
  return value != 0;
}

// The source's own volume is stored in either case, because the gain in OpenAL already contains
// the category factor and could not be read back as this value.
void AudioSourceOpenAL::SetVolume(float volume)
{
  mVolume = volume;
  if (mVoice) alSourcef(mVoice, AL_GAIN, volume * mCategoryVolume);
}

void AudioSourceOpenAL::SetPitch(float pitch)
{
  if (mVoice) alSourcef(mVoice, AL_PITCH, pitch);
  else mPitch = pitch;
}

float AudioSourceOpenAL::GetPitch() const
{
  if (!mVoice) return mPitch;
  ALfloat value = 1.0f;
  alGetSourcef(mVoice, AL_PITCH, &value);
  return value;
}

float AudioSourceOpenAL::GetPlaybackPos() const
{
  if (!mVoice) return mPlaybackPos;
  ALfloat value = 0.0f;
  alGetSourcef(mVoice, AL_SEC_OFFSET, &value);
  return value;
}

void AudioSourceOpenAL::SetPlaybackPos(float seconds)
{
  // A position off the sound (or not a number) would be an OpenAL error at best.
  if (std::isnan(seconds)) return;
  // On a 3-second sound, 5 becomes 3 and -1 becomes 0. While the sound is still being decoded its
  // length is 0, so the position becomes 0 as well.
  seconds = std::max(0.0f, std::min(seconds, GetPlaybackLength()));
  if (mVoice) alSourcef(mVoice, AL_SEC_OFFSET, seconds);
  else mPlaybackPos = seconds;
}

// Bytes divided by bytes per second: 88200 bytes of 16-bit mono at 44100 give 1 second. Without a
// buffer the length is 0.
float AudioSourceOpenAL::GetPlaybackLength() const
{
  if (!mBuffer) return 0.0f;
  ALint size = 0, frequency = 0, bits = 0, channels = 0;
  alGetBufferi(mBuffer, AL_SIZE, &size);
  alGetBufferi(mBuffer, AL_FREQUENCY, &frequency);
  alGetBufferi(mBuffer, AL_BITS, &bits);
  alGetBufferi(mBuffer, AL_CHANNELS, &channels);
  // These are factors of the divisor below.
  if (frequency == 0 || bits == 0 || channels == 0) return 0.0f;
  return static_cast<float>(size) / static_cast<float>((bits / 8) * channels * frequency);
}

void AudioSourceOpenAL::SetPos(const TVector3<float>& p)
{
  if (mVoice) alSource3f(mVoice, AL_POSITION, p.x, p.y, p.z);
  else mPosition = p;
}

TVector3<float> AudioSourceOpenAL::GetPos() const
{
  if (!mVoice) return mPosition;
  TVector3<float> p{0.0f, 0.0f, 0.0f};
  alGetSource3f(mVoice, AL_POSITION, &p.x, &p.y, &p.z);
  return p;
}

void AudioSourceOpenAL::SetVelocity(const TVector3<float>& v)
{
  if (mVoice) alSource3f(mVoice, AL_VELOCITY, v.x, v.y, v.z);
  else mVelocity = v;
}

TVector3<float> AudioSourceOpenAL::GetVelocity() const
{
  if (!mVoice) return mVelocity;
  TVector3<float> v{0.0f, 0.0f, 0.0f};
  alGetSource3f(mVoice, AL_VELOCITY, &v.x, &v.y, &v.z);
  return v;
}

// Relative means that OpenAL reads the position as an offset from the listener instead of a place
// in the world.
void AudioSourceOpenAL::SetRelativePos(bool relative)
{
  if (mVoice) alSourcei(mVoice, AL_SOURCE_RELATIVE, relative ? AL_TRUE : AL_FALSE);
  else mRelative = relative;
}

bool AudioSourceOpenAL::GetRelativePos() const
{
  if (!mVoice) return mRelative;
  ALint value = 0;
  alGetSourcei(mVoice, AL_SOURCE_RELATIVE, &value);
  return value != 0;
}

// OpenAL's name for this is the reference distance, from which its distance models start to
// attenuate.
void AudioSourceOpenAL::SetMinDistance(float d)
{
  if (mVoice) alSourcef(mVoice, AL_REFERENCE_DISTANCE, d);
  else mMinDistance = d;
}

float AudioSourceOpenAL::GetMinDistance() const
{
  if (!mVoice) return mMinDistance;
  ALfloat value = 1.0f;
  alGetSourcef(mVoice, AL_REFERENCE_DISTANCE, &value);
  return value;
}

void AudioSourceOpenAL::SetMaxDistance(float d)
{
  if (mVoice) alSourcef(mVoice, AL_MAX_DISTANCE, d);
  else mMaxDistance = d;
}

float AudioSourceOpenAL::GetMaxDistance() const
{
  if (!mVoice) return mMaxDistance;
  ALfloat value = kMaxDistanceDefault;
  alGetSourcef(mVoice, AL_MAX_DISTANCE, &value);
  return value;
}

// Sets the rolloff factor, which scales how strongly distance lowers the gain; 0 turns that off.
void AudioSourceOpenAL::SetAttenuation(float a)
{
  if (mVoice) alSourcef(mVoice, AL_ROLLOFF_FACTOR, a);
  else mAttenuation = a;
}

float AudioSourceOpenAL::GetAttenuation() const
{
  if (!mVoice) return mAttenuation;
  ALfloat value = 1.0f;
  alGetSourcef(mVoice, AL_ROLLOFF_FACTOR, &value);
  return value;
}

} // namespace ke::audio
