/*
 * Chooses the sound device and supplies what does not depend on OpenAL. Create keeps the OpenAL
 * device if it is usable and otherwise returns a plain Audio, whose sources and tracks make no
 * sound. The helpers below follow scene objects, turn a setting into a byte limit and find an
 * asset's file bytes.
 */
#include "Audio.h"

#include "AudioOpenAL.h"
#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetResources.h"
#include "Core/Log/Log.h"
#include "Scene/Object.h"
#include "Scene/Transform.h"

#include <algorithm>

namespace ke::audio {

AudioSource::~AudioSource() = default;

void AudioSource::SetFollowObject(scene::Object* object)
{
  if (!object) mFollowObject.reset();
  else mFollowObject = object->mSelf;
  UpdateFollow();
}

void AudioSource::UpdateFollow()
{
  if (!mFollowObject) return;
  // The shared pointer keeps a destroyed object's memory valid, so the flag tells that it is gone,
  // not the pointer.
  if (mFollowObject->mDestroyed) {
    mFollowObject.reset();
    Stop();
    return;
  }
  if (scene::Transform* transform = mFollowObject->GetTransform()) SetPos(transform->GetWorldPosition());
}

Audio::~Audio() = default;

void Audio::UpdateListener(const TVector3<float>&, const TVector3<float>&, const TVector3<float>&) {}

std::shared_ptr<AudioSource> Audio::CreateSource(std::shared_ptr<Asset>, std::string*, bool)
{
  // The base classes only have protected or defaulted constructors; a plain derived
  // shell keeps them out of reach of everything but the silent device.
  struct SilentSource final : AudioSource {};
  return std::make_shared<SilentSource>();
}

std::shared_ptr<AudioMusic> Audio::CreateMusic(Asset*)
{
  struct SilentMusic final : AudioMusic {};
  return std::make_shared<SilentMusic>();
}

std::unique_ptr<Audio> Audio::Create()
{
  auto device = std::make_unique<AudioOpenAL>();
  if (device->IsUsable()) return device;
  KE_LOG_WARN("Audio device unavailable, falling back to silent audio");
  auto silent = std::make_unique<Audio>();
  device.reset();
  return silent;
}

uint64_t SoundMemoryLimitFromMiB(double mebibytes)
{
  // Negated so that NaN also takes the default, as 0.5 does; 64 gives 67108864 bytes.
  if (!(mebibytes >= 1.0)) return kDefaultSoundMemoryBytes;
  // The cap keeps even infinity within the range of uint64_t.
  return static_cast<uint64_t>(std::min(mebibytes, 1048576.0) * 1048576.0);
}

const std::string* GetAudioFileBytes(Asset& asset)
{
  if (!asset.mResource.HasValue()) asset.Load();
  const KEAny& resource = asset.mResource;
  if (!resource.HasValue() || resource.GetType() != AudioFileResource::kType || resource.info->byRef != 1)
    return nullptr;
  const auto* holder = static_cast<const std::shared_ptr<AudioFileResource>*>(resource.ValuePtr());
  if (!holder || !*holder) return nullptr;
  // The pointer is borrowed from the resource, so a caller that outlives it must copy the bytes.
  return &(*holder)->mBytes;
}

} // namespace ke::audio
