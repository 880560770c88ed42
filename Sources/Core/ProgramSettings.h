// ke::ProgramSettings: the keys of the global settings store that the program itself
// reads. Every such read names its key with KE_SETTING("...") (or KE_SETTING(kConstant)
// for a constexpr text), which registers the key before main runs in every executable
// that holds the read; the registry is thus the program's reads themselves, not a second
// list to keep. The script "Config" map (Scene/ConfigStore) asks it: a registered key is
// the user's own, and a world's script's change of it stays in that session, never saved.
//
// KE_SETTING yields a std::string_view usable in constant expressions, so a key constant
// may be declared with it (constexpr std::string_view kKey = KE_SETTING("A/B")).
//
// Whose scripts run decides what their changes of the program's settings do. The user's
// own (the studio whose server runs in the process, a server): they change and save as
// any other change. A world's (a client joined to a world over the network): every write
// of the global store made during a script's call (ScriptCall) holds for the session only;
// the store keeps the new value, so the program follows it, and the user's settings file
// keeps the user's value (SaveUserSettings).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ke {

class ConfigMapBasic;
class FilePath;

namespace ProgramSettings {
// Adds key to the registry; always true (the value initialises a registration flag).
bool Register(std::string_view key);
// Whether the program reads key from the settings store (exact, case-sensitive, as the
// store compares keys).
bool IsProgramSetting(std::string_view key);
// The registered keys, sorted.
std::vector<std::string> Keys();

// On for a client joined to a world over the network; switching drops the holds.
void SetScriptsAreAWorlds(bool on);
bool ScriptsAreAWorlds();

// Spans a script's call that may write the global store (UI:SetUserScale, KE:SetVideoMode,
// Client:SetVRUserScale...). Process-wide rather than per thread: a script on the frame
// worker hands its window requests to the frame thread and waits for them.
class ScriptCall
{
public:
  ScriptCall();
  ~ScriptCall();
  ScriptCall(const ScriptCall&) = delete;
  ScriptCall& operator=(const ScriptCall&) = delete;
};
bool InScriptCall();

// Called by the global store before it stores or removes key: inside a world's ScriptCall
// the user's value of key (or its absence) is kept for the settings file, once per
// session; a key already held stays held, whoever writes it afterwards.
void BeforeGlobalWrite(const ConfigMapBasic& store, std::string_view key);
// Holds key as above, outside the store's own writes (a window's placement, which its
// events write once a script's request has changed the window).
void HoldForSession(const ConfigMapBasic& store, std::string_view key);
// The user's own change of a held key (outside a script's call): from here on the
// store's value of key is saved again, as the user's.
void ReleaseHold(std::string_view key);
// Writes store to the user's settings file: as it is when nothing is held, otherwise
// with every held key at the user's value.
bool SaveUserSettings(ConfigMapBasic& store, const FilePath& path);
} // namespace ProgramSettings

// A key's text as a template argument: made at compile time from a literal or a
// constexpr text; a key longer than the capacity does not compile.
struct SettingName {
  static constexpr size_t kCapacity = 96;
  char text[kCapacity]{};
  size_t size = 0;
  consteval SettingName(const char* key)
  {
    while (key[size] != '\0') {
      if (size + 1 >= kCapacity) throw "setting key too long";
      text[size] = key[size];
      ++size;
    }
  }
  constexpr std::string_view View() const { return {text, size}; }
};

// Initialised before main in the unit that names the key (a dynamic initialisation of an
// implicitly instantiated variable), whether or not the read itself ever runs.
template <SettingName K>
inline const bool kSettingRegistered = ProgramSettings::Register(K.View());

template <SettingName K>
constexpr std::string_view ProgramSetting()
{
  (void)&kSettingRegistered<K>;
  return K.View();
}

} // namespace ke

#define KE_SETTING(key) (::ke::ProgramSetting<::ke::SettingName(key)>())
