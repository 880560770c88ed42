// ke::CommandLine: the program's option store, parsed once from the command
// line text (without the program name) and never changed. Positional words
// come first, then options written "-name", "--name", "-name value",
// "-name=value" or with a quoted value; '-' and '_' in names are alike. A
// negative value takes the "=" form: after a blank, "-5" is the next option.
// Options are read by name with a typed default where they are used.
// Problems in the text are logged as warnings and never stop the program.
#pragma once

#include "Core/File/FilePath.h"

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

template <typename T> struct TVector2;
template <typename T> struct TVector3;
template <typename T> struct TVector4;

namespace ke {

class CommandLine {
public:
  CommandLine(std::string_view commandLine, std::string_view executablePath);

  // The stored value of the option ('-' in name read as '_'), or null.
  const std::string* FindOption(std::string_view name) const;
  bool HasOption(std::string_view name) const { return FindOption(name) != nullptr; }
  std::string GetOption(std::string_view name, std::string_view defaultValue) const;
  // The voxel code's name for GetOption.
  std::string GetOptionText(std::string_view name, std::string_view defaultValue) const
  {
    return GetOption(name, defaultValue);
  }

  // The number readers give the default when the option is absent or bare; a value that
  // is not a finite number in the type's range gives it too, silently: a reader that must
  // tell the user checks the value itself. A minus sign is never an unsigned value, and
  // "nan"/"inf" are no float value (NaN passes every clamp after it).
  int32_t GetOptionInt(std::string_view name, int32_t defaultValue) const;
  uint32_t GetOptionUInt(std::string_view name, uint32_t defaultValue) const;
  int64_t GetOptionInt64(std::string_view name, int64_t defaultValue) const;
  uint64_t GetOptionUInt64(std::string_view name, uint64_t defaultValue) const;
  float GetOptionFloat(std::string_view name, float defaultValue) const;
  double GetOptionDouble(std::string_view name, double defaultValue) const;
  // False for "false"/"no" (any case) and "0"; true for anything else.
  bool GetOptionBool(std::string_view name, bool defaultValue) const;

  // "x,y" ("x,y,z", "x,y,z,w") scanned as by "%f,%f"; the whole default when fewer
  // components are read or one is not finite. Templates so that this folder needs no
  // math types.
  template <typename TVec = TVector2<float>>
  TVec GetOptionVec2(std::string_view name, const TVec& defaultValue) const
  {
    float v[2];
    if (!ScanFloats(name, 2, v)) return defaultValue;
    TVec out = defaultValue;
    out.x = v[0];
    out.y = v[1];
    return out;
  }
  template <typename TVec = TVector3<float>>
  TVec GetOptionVec3(std::string_view name, const TVec& defaultValue) const
  {
    float v[3];
    if (!ScanFloats(name, 3, v)) return defaultValue;
    TVec out = defaultValue;
    out.x = v[0];
    out.y = v[1];
    out.z = v[2];
    return out;
  }
  template <typename TVec = TVector4<float>>
  TVec GetOptionVec4(std::string_view name, const TVec& defaultValue) const
  {
    float v[4];
    if (!ScanFloats(name, 4, v)) return defaultValue;
    TVec out = defaultValue;
    out.x = v[0];
    out.y = v[1];
    out.z = v[2];
    out.w = v[3];
    return out;
  }

  // The option's value as a path with its separators normalised (not made absolute),
  // or a copy of the default when the option is absent.
  FilePath GetPathOption(std::string_view name, const FilePath& defaultValue) const;

  const FilePath& GetExecutablePath() const { return mExecutablePath; }
  const std::unordered_map<std::string, std::string>& GetOptions() const { return mOptions; }
  const std::vector<std::string>& GetPositionalArguments() const { return mPositional; }
  const std::string& GetCommandLineText() const { return mText; }

  // The text form (the start-up banner's, and a script CommandLine's tostring): one line
  // { "name", "value" } per option in the map's order, positional words left out. The
  // value of an option with a secret name (the log redaction's rule) is written "***":
  // the logger cannot see a secret inside this quoted-pair form.
  std::string ToText() const;
  // A copy without the secret-named options (and with the raw text redacted), so that
  // a script reading one gets its default.
  CommandLine WithoutSecrets() const;

  // Every option name asked for so far (FindOption and all that read through it) is
  // remembered, by this store and all its copies alike, so that the program can name
  // the options it was given but never read (a typo, an option of another version).
  // Readers that ask only late in the run declare their names up front; a declared name
  // ending in '*' covers that name followed by a number ("add_prefab*": "add_prefab3").
  void DeclareOptions(std::initializer_list<std::string_view> names) const;
  // The given option names nobody has asked for or declared, sorted.
  std::vector<std::string> UnreadOptions() const;

  // Registers the script class "CommandLine" (KEType 121) in the Lua state given untyped:
  // method calls on the application's own store, no script constructor. Throws
  // std::runtime_error when the type is not registered or "CommandLine" is already a
  // global of the state. Defined with the script bindings (Core/Script), which link it.
  static void LuaReg(void* state);

  // Reads a quoted value after its opening quote into value; false (with its
  // warning) when the text ends first.
  static bool ReadQuotedValue(const char*& cursor, char quote, std::string& value);

private:
  bool ScanFloats(std::string_view name, int count, float* out) const;
  void Parse();
  void Store(std::string name, std::string value);
  void NoteAsked(std::string name) const;

  struct AskedNames;

  FilePath mExecutablePath;
  std::unordered_map<std::string, std::string> mOptions;
  std::vector<std::string> mPositional;
  std::string mText;
  std::shared_ptr<AskedNames> mAsked;
};

std::ostream& operator<<(std::ostream& out, const CommandLine& commandLine);

} // namespace ke
