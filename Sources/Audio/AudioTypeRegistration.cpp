/*
 * Supplies the type registry with a registration function for each of three audio classes. The
 * install call pairs every function with its type id; a function fills the class's handler slots
 * and its Lua slots when called with an id.
 */
#include "Audio/AudioTypeRegistration.h"

#include "Audio/Audio.h"
#include "Core/KEType.h"
#include "Core/KETypeHandlerSets.h"
#include "Core/Script/LuaTypeHandlers.h"

namespace {

using namespace ke;
using ke::audio::Audio;
using ke::audio::AudioMusic;
using ke::audio::AudioSource;

void RegisterAudioSource(uint16_t id)
{
  types::FillLuaSharedSlots<AudioSource>(types::TSharedHandlers<AudioSource>::RegisterNoFileForm(id));
}

void RegisterAudioMusic(uint16_t id)
{
  types::FillLuaSharedSlots<AudioMusic>(types::TSharedHandlers<AudioMusic>::RegisterNoFileForm(id));
}

// Registered as a reference, without the default object the other two have.
void RegisterAudio(uint16_t id) { types::FillLuaSharedSlots<Audio>(types::TSharedHandlers<Audio>::RegisterReference(id)); }

} // namespace

void KETypeInstallAudioRegistrars()
{
  KETypeSetRegistrar(KETYPE_AudioSource, &RegisterAudioSource);
  KETypeSetRegistrar(KETYPE_AudioMusic, &RegisterAudioMusic);
  KETypeSetRegistrar(KETYPE_Audio, &RegisterAudio);
}
