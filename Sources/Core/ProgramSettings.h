// ke::ProgramSettings: the keys of the global settings store that the program itself
// reads. Every such read names its key with KE_SETTING("...") (or KE_SETTING(kConstant)
// for a constexpr text), which registers the key before main runs in every executable
// that holds the read; the registry is thus the program's reads themselves, not a second
// list to keep. The script "Config" map (Scene/ConfigStore) asks it: a registered key is
// the user's own, and a script's change of it stays in that script session, never saved.
//
// KE_SETTING yields a std::string_view usable in constant expressions, so a key constant
// may be declared with it (constexpr std::string_view kKey = KE_SETTING("A/B")).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ke {

namespace ProgramSettings {
// Adds key to the registry; always true (the value initialises a registration flag).
bool Register(std::string_view key);
// Whether the program reads key from the settings store (exact, case-sensitive, as the
// store compares keys).
bool IsProgramSetting(std::string_view key);
// The registered keys, sorted.
std::vector<std::string> Keys();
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
